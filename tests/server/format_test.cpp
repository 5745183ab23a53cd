// Display texts of counts, sizes and ages.
#include "server/format.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/time.h"

namespace tarnwick::server {
namespace {

// The minimum int64 case checks that grouping still works for the one value whose negation does
// not fit in int64.
TEST(Format, Counts) {
  struct Case {
    int64_t n;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0, "0"}, {999, "999"}, {1000, "1,000"}, {100, "100"}, {100000, "100,000"}, {-100000, "-100,000"},
           {-1234, "-1,234"}, {1234567, "1,234,567"},
           {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
       }) {
    EXPECT_EQ(formatCount(c.n), c.want) << c.n;
  }
}

// Below 1024 the figure prints as whole bytes; from 1024 up it is divided into the largest unit
// the quotient reaches and shown to one decimal, e.g. 1536 / 1024 gives 1.5 KB. The minimum int64
// stays in plain bytes.
TEST(Format, Sizes) {
  struct Case {
    int64_t n;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0, "0 B"}, {-5, "-5 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"},
           {1048575, "1024.0 KB"},  // the unit comes from the whole quotient, the figure is rounded
           {1048576, "1.0 MB"}, {3435973837, "3.2 GB"}, {int64_t{1} << 40, "1.0 TB"}, {int64_t{1} << 50, "1.0 PB"},
           {std::numeric_limits<int64_t>::max(), "8.0 EB"}, {std::numeric_limits<int64_t>::min(), "-9223372036854775808 B"},
       }) {
    EXPECT_EQ(formatSize(c.n), c.want) << c.n;
  }
}

TEST(Format, Ages) {
  base::Time now = *base::ParseRFC3339("2026-03-12T10:00:00Z");
  struct Case {
    base::Duration age;
    std::string_view want;
  };
  using std::chrono::hours, std::chrono::minutes, std::chrono::seconds;
  // Under a minute, and any time in the future, reads "just now". Minutes and hours are truncated,
  // so 119 s is "1 min ago". From seven days on, the text is the month and day of the time itself,
  // e.g. 7 days before the fixed now gives "Mar 5".
  for (const Case& c : std::initializer_list<Case>{
           {seconds(0), "just now"}, {seconds(59), "just now"}, {-hours(1), "just now"},
           {seconds(60), "1 min ago"}, {seconds(119), "1 min ago"}, {seconds(120), "2 mins ago"},
           {minutes(59) + seconds(59), "59 mins ago"}, {hours(1), "1 hour ago"},
           {hours(23) + minutes(59), "23 hours ago"}, {hours(24), "1 day ago"},
           {hours(6 * 24 + 23), "6 days ago"}, {hours(7 * 24), "Mar 5"}, {hours(70 * 24), "Jan 1"},
       }) {
    EXPECT_EQ(formatTimeAgo(now - c.age, now), c.want) << base::FormatDuration(c.age);
  }
  // A zero time has no age to show and yields empty text.
  EXPECT_EQ(formatTimeAgo(base::Time{}, now), "");
}

}  // namespace
}  // namespace tarnwick::server
