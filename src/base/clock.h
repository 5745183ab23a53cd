#pragma once
// The time types every module shares. Wall-clock instants are system_clock
// time points with nanosecond resolution; waits and deadlines inside the
// process use the monotonic clock so a clock step never fires a timer early.
#include <chrono>

namespace tarnwick::base {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using MonoTime = std::chrono::steady_clock::time_point;

inline Time Now() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }
inline MonoTime MonoNow() { return std::chrono::steady_clock::now(); }

constexpr Duration Nanosecond = std::chrono::nanoseconds(1);
constexpr Duration Microsecond = std::chrono::microseconds(1);
constexpr Duration Millisecond = std::chrono::milliseconds(1);
constexpr Duration Second = std::chrono::seconds(1);
constexpr Duration Minute = std::chrono::minutes(1);
constexpr Duration Hour = std::chrono::hours(1);

}  // namespace tarnwick::base
