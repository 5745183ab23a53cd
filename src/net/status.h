#pragma once
// HTTP status codes and their reason phrases, with the same texts as Go's
// net/http so that status lines and plain-text error bodies read identically.
#include <string_view>

namespace tarnwick::net {

constexpr int StatusContinue = 100;
constexpr int StatusSwitchingProtocols = 101;
constexpr int StatusOK = 200;
constexpr int StatusCreated = 201;
constexpr int StatusAccepted = 202;
constexpr int StatusNoContent = 204;
constexpr int StatusResetContent = 205;
constexpr int StatusPartialContent = 206;
constexpr int StatusMovedPermanently = 301;
constexpr int StatusFound = 302;
constexpr int StatusSeeOther = 303;
constexpr int StatusNotModified = 304;
constexpr int StatusTemporaryRedirect = 307;
constexpr int StatusPermanentRedirect = 308;
constexpr int StatusBadRequest = 400;
constexpr int StatusUnauthorized = 401;
constexpr int StatusForbidden = 403;
constexpr int StatusNotFound = 404;
constexpr int StatusMethodNotAllowed = 405;
constexpr int StatusConflict = 409;
constexpr int StatusGone = 410;
constexpr int StatusRequestEntityTooLarge = 413;
constexpr int StatusUnsupportedMediaType = 415;
constexpr int StatusRequestedRangeNotSatisfiable = 416;
constexpr int StatusTooManyRequests = 429;
constexpr int StatusRequestHeaderFieldsTooLarge = 431;
constexpr int StatusInternalServerError = 500;
constexpr int StatusNotImplemented = 501;
constexpr int StatusBadGateway = 502;
constexpr int StatusServiceUnavailable = 503;
constexpr int StatusGatewayTimeout = 504;

// The reason phrase of code ("Not Found"), or "" for a code without one.
std::string_view StatusText(int code);

// Whether a response with this status may carry a body (not 1xx, 204, 304).
inline bool BodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != StatusNoContent && code != StatusNotModified;
}

}  // namespace tarnwick::net
