#pragma once
// The readers of size and duration texts, and environment expansion of the
// secret-bearing settings. Sizes are signed byte counts with 1024-step
// suffixes; day durations also accept a count of days written with "d".
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace tarnwick::config {

// A decimal number with one of TB, GB, MB, KB, T, G, M, K, B (either case),
// truncated toward zero, or a plain integer of bytes. Negative sizes are
// returned; callers decide whether they are allowed.
base::Result<int64_t> ParseSize(std::string_view text);

// A cooldown-style duration whose day count stays within 36500 days.
base::Result<base::Duration> parseDayDuration(std::string_view text);
base::Result<base::Duration> parseRetentionDuration(std::string_view field, std::string_view text);
base::Result<int64_t> parseNonNegativeSize(std::string_view field, std::string_view text);
base::Result<base::Duration> parseNonNegativeDuration(std::string_view field, std::string_view text);
// A standard duration of 0 or more, else the fallback.
base::Duration parseRequestTimeout(std::string_view text, base::Duration fallback);

// Replaces every $NAME and ${NAME} with the environment variable's value
// (nothing when unset), as a shell would without quoting.
std::string ExpandEnv(std::string_view text);

namespace detail {
// A 64-bit float read like a strict decimal parser: optional sign, digits,
// fraction and exponent, or inf/infinity/nan in any case; no white space.
// Out-of-range values fail.
bool parseFloat(std::string_view s, double& out);
}  // namespace detail

}  // namespace tarnwick::config
