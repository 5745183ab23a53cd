#pragma once
// "No time known": the value a publication date has when the registry gave
// none, and the time an access-log entry carries until Write stamps it. Kept
// in one place so the whole module agrees on it.
#include "base/clock.h"

namespace tarnwick::config {

constexpr base::Time ZeroTime() { return base::Time::min(); }
constexpr bool IsZeroTime(base::Time t) { return t == ZeroTime(); }

}  // namespace tarnwick::config
