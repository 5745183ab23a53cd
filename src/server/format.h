#pragma once
// Short display texts for counts, byte sizes and ages, shared by /stats,
// the request-sources table and the UI so the same figure reads the same
// everywhere.
#include <cstdint>
#include <string>

#include "base/clock.h"

namespace tarnwick::server {

// 1234567 -> "1,234,567"; a minus sign stays in front.
std::string formatCount(int64_t n);

// Base 1024: "1023 B", "1.5 KB", "1024.0 KB" (the unit is picked from the
// whole quotient, the figure is rounded), up to "8.0 EB". Below 1024,
// negative values included, the plain byte count.
std::string formatSize(int64_t bytes);

// "just now" (under a minute, or in the future), "5 mins ago", "1 hour ago",
// "3 days ago", then from seven days on the date ("Mar 5") in UTC; empty
// for the zero time.
std::string formatTimeAgo(base::Time t, base::Time now = base::Now());

}  // namespace tarnwick::server
