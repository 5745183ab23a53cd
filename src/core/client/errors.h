#pragma once
// The vocabulary by which callers of upstream registries tell a missing
// package, a rate limit and a held host apart. Each typed error travels as
// the payload of a base::Error: find it with base::As<HTTPError>(err), and
// test the sentinels with base::Is.
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace tarnwick::client {

inline const base::Error ErrNotFound = base::Error::New("not found");
inline const base::Error ErrResponseTooLarge = base::Error::New("response body too large");
inline const base::Error ErrHeld = base::Error::New("upstream requests are held by rate limiting");

// An error status from upstream: "HTTP 500: https://registry.example/x".
struct HTTPError {
  int StatusCode = 0;
  std::string URL;   // the URL the caller passed
  std::string Body;  // the first 10 MiB of the error body
  bool IsNotFound() const { return StatusCode == 404; }
};
base::Error NewHTTPError(int status, std::string url, std::string body);

// A package (or one of its versions) that the registry does not have;
// matches ErrNotFound.
struct NotFoundError {
  std::string Ecosystem;
  std::string Name;
  std::string Version;
};
base::Error NewNotFoundError(std::string ecosystem, std::string name, std::string version = {});

// A 429 that said how long to wait, in whole seconds.
struct RateLimitError {
  int64_t RetryAfter = 0;
};
base::Error NewRateLimitError(int64_t retry_after_seconds);

// A request refused without being sent because its host is held after
// rate limiting us; matches ErrHeld.
struct HeldError {
  std::string Host;
  base::Time Until;
  base::Duration RetryAfter{};
};
base::Error NewHeldError(std::string host, base::Time until, base::Duration retry_after);

}  // namespace tarnwick::client
