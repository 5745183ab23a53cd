#pragma once
// Result<T> is what a fallible function returns: a value or an Error. The
// error side is never "no error"; use Status for functions with no value.
//
// One rule for "failed or not" everywhere: a Result or Status is true when the
// call succeeded. No function returns a bare Error; an Error appears only as
// the error side of a Result, as a field beside a value (a read's {n, err},
// where a set err means failure), or as an accessor that reports a recorded
// state (Context::Err()).
#include <expected>

#include "base/error.h"

namespace tarnwick::base {

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error::New(std::move(message))); }
// Wraps a cause with lower-case context and fails in one step:
// `return base::Fail(db.error(), "opening database");` reads
// "opening database: <cause>", and the cause stays reachable by Is and As.
inline std::unexpected<Error> Fail(const Error& cause, std::string_view context) {
  return std::unexpected<Error>(Wrap(cause, context));
}
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}
inline Status Ok() { return {}; }

// The error of a Status, or no error.
inline Error ErrorOf(const Status& s) { return s ? Error{} : s.error(); }

}  // namespace tarnwick::base
