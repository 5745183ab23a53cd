#pragma once
// The time types every module shares. Waits and deadlines inside the
// process use the monotonic clock so a clock step never fires a timer early.
#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>

namespace tarnwick::base {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;

// Time is a wall-clock instant: nanoseconds since 1970-01-01T00:00:00Z in 64
// bits (1677-09-21T00:12:43.145224192Z through 2262-04-11T23:47:16.854775807Z),
// or the zero time. The zero time is Go's zero time, 0001-01-01T00:00:00Z,
// the value of Time{} and what "unknown" or "never" is written as; it sorts
// before every other instant. base/time.h says how it reads and writes as text.
//
// Arithmetic saturates at the ends of the range instead of wrapping. The
// zero time plus or minus a duration stays the zero time (an unknown time
// stays unknown, and it still sorts first); the difference between the zero
// time and any other instant is the most negative or most positive duration,
// as Go's Sub gives for instants too far apart.
class Time {
 public:
  constexpr Time() = default;
  constexpr explicit Time(Duration since_unix_epoch) : set_(true), ns_(since_unix_epoch.count()) {}

  constexpr bool IsZero() const { return !set_; }
  // Nanoseconds since 1970; meaningless for the zero time (test IsZero first).
  constexpr int64_t UnixNano() const { return ns_; }

  // The zero time first, then instants in order.
  constexpr auto operator<=>(const Time&) const = default;

  constexpr Time& operator+=(Duration d) { return *this = *this + d; }
  constexpr Time& operator-=(Duration d) { return *this = *this - d; }

  friend constexpr Time operator+(Time t, Duration d) {
    if (t.IsZero()) return t;
    int64_t ns;
    if (__builtin_add_overflow(t.ns_, d.count(), &ns)) ns = d.count() < 0 ? kMin : kMax;
    return Time(Duration(ns));
  }
  friend constexpr Time operator+(Duration d, Time t) { return t + d; }
  friend constexpr Time operator-(Time t, Duration d) {
    if (t.IsZero()) return t;
    int64_t ns;
    if (__builtin_sub_overflow(t.ns_, d.count(), &ns)) ns = d.count() > 0 ? kMin : kMax;
    return Time(Duration(ns));
  }
  friend constexpr Duration operator-(Time a, Time b) {
    if (a.IsZero() || b.IsZero()) {
      if (a.IsZero() == b.IsZero()) return Duration(0);
      return a.IsZero() ? Duration::min() : Duration::max();
    }
    int64_t ns;
    if (__builtin_sub_overflow(a.ns_, b.ns_, &ns)) return a.ns_ < b.ns_ ? Duration::min() : Duration::max();
    return Duration(ns);
  }

 private:
  static constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // set_ first so the defaulted ordering puts the zero time before the rest.
  bool set_ = false;
  int64_t ns_ = 0;
};

inline Time Now() {
  return Time(std::chrono::duration_cast<Duration>(std::chrono::system_clock::now().time_since_epoch()));
}
inline MonoTime MonoNow() { return std::chrono::steady_clock::now(); }

constexpr Duration Nanosecond = std::chrono::nanoseconds(1);
constexpr Duration Microsecond = std::chrono::microseconds(1);
constexpr Duration Millisecond = std::chrono::milliseconds(1);
constexpr Duration Second = std::chrono::seconds(1);
constexpr Duration Minute = std::chrono::minutes(1);
constexpr Duration Hour = std::chrono::hours(1);

}  // namespace tarnwick::base
