#pragma once
// Result<T> is what a fallible function returns: a value or an Error. The
// error side is never "no error"; use Status for functions with no value.
#include <expected>

#include "base/error.h"

namespace tarnwick::base {

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error::New(std::move(message))); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}
inline Status Ok() { return {}; }

// The error of a Status, or no error.
inline Error ErrorOf(const Status& s) { return s ? Error{} : s.error(); }

}  // namespace tarnwick::base
