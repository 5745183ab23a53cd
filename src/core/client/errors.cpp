/*
 * Builds the base::Error values for the client's typed errors. Each constructor formats a readable
 * message and attaches the matching struct as the error's payload, so callers can recover it with
 * base::As. The not-found and held errors also carry their sentinel, so base::Is(err, ErrNotFound)
 * and base::Is(err, ErrHeld) match them.
 */
#include "core/client/errors.h"

#include <fmt/format.h>

#include "base/time.h"

namespace tarnwick::client {

base::Error NewHTTPError(int status, std::string url, std::string body) {
  std::string msg = fmt::format("HTTP {}: {}", status, url);
  return base::Error::WithPayload(std::move(msg), HTTPError{status, std::move(url), std::move(body)});
}

// An empty version picks the shorter message: ("e", "p", "") gives "e: package p not found", while
// ("e", "p", "1.0") adds "version 1.0".
base::Error NewNotFoundError(std::string ecosystem, std::string name, std::string version) {
  std::string msg = version.empty() ? fmt::format("{}: package {} not found", ecosystem, name)
                                    : fmt::format("{}: package {} version {} not found", ecosystem, name, version);
  return base::Error::WithPayload(std::move(msg), NotFoundError{std::move(ecosystem), std::move(name), std::move(version)},
                                  {ErrNotFound});
}

base::Error NewRateLimitError(int64_t retry_after_seconds) {
  return base::Error::WithPayload(fmt::format("rate limited, retry after {} seconds", retry_after_seconds),
                                  RateLimitError{retry_after_seconds});
}

base::Error NewHeldError(std::string host, base::Time until, base::Duration retry_after) {
  // Rounded to the nearest second, halves away from zero.
  int64_t ns = retry_after.count();
  // Worked numbers: 1.5 s gives (1'500'000'000 + 500'000'000) / 1e9 = 2, and 1.4 s gives 1. For
  // -1.5 s the negative branch gives -2.
  int64_t s = ns >= 0 ? (ns + 500'000'000) / 1'000'000'000 : -((-ns + 500'000'000) / 1'000'000'000);
  std::string msg = fmt::format("{} is rate limiting requests, holding for {}", host, base::FormatDuration(std::chrono::seconds(s)));
  // Only the message is rounded; the payload keeps the exact retry_after and until.
  return base::Error::WithPayload(std::move(msg), HeldError{std::move(host), until, retry_after}, {ErrHeld});
}

}  // namespace tarnwick::client
