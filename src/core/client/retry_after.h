#pragma once
// Reading a Retry-After header: a number of seconds or an HTTP date.
#include <optional>
#include <string_view>

#include "base/clock.h"

namespace tarnwick::client {

// The wait a Retry-After text asks for, measured from now; nothing when the
// text is empty, zero, unparsable or a date that is not in the future.
// Numbers above 2147483647 (or too long to read) count as 2147483647
// seconds, and so does no date further ahead.
std::optional<base::Duration> parseRetryAfter(std::string_view text, base::Time now);

}  // namespace tarnwick::client
