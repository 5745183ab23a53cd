#pragma once
// Errors are plain values shaped like Go's: a message, any number of wrapped
// causes, an identity that sentinels are compared by, and an optional typed
// payload. A default-constructed Error is "no error", so functions shaped like
// Go's (n, err) can return one beside a value and callers write `if (err)`.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::base {

class Error {
 public:
  Error() = default;  // no error

  // A fresh error with its own identity.
  static Error New(std::string message);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text; empty for no error.
  const std::string& Message() const;
  // The errors this one wraps (Go's Unwrap() []error).
  const std::vector<Error>& Causes() const;

  // Identity: two Errors are the same error when they share one origin, the
  // way Go compares error pointers. Wrapping creates a new identity.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  // Attaches a typed value; As<T>() finds it anywhere in the chain.
  template <typename T>
  static Error WithPayload(std::string message, T value, std::vector<Error> causes = {});

  template <typename T>
  const T* Payload() const;

 private:
  struct Rep {
    std::string message;
    std::vector<Error> causes;
    const void* payload_type = nullptr;
    std::shared_ptr<const void> payload;
  };
  template <typename T>
  static const void* typeTag() {
    static const char tag = 0;
    return &tag;
  }
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  static Error make(std::string message, std::vector<Error> causes, const void* type,
                    std::shared_ptr<const void> payload);

  std::shared_ptr<const Rep> rep_;

  friend Error Wrap(const Error& cause, std::string_view context);
  friend Error WrapMany(std::string message, std::vector<Error> causes);
};

// "context: cause" with cause reachable by Is/As; no error stays no error.
Error Wrap(const Error& cause, std::string_view context);
// An error with the given full message wrapping every non-nil cause
// (Go's fmt.Errorf with several %w verbs).
Error WrapMany(std::string message, std::vector<Error> causes);
// Joins the non-nil errors with newlines (Go's errors.Join); nil when none.
Error Join(const std::vector<Error>& errs);

// Is reports whether err or anything it wraps is target.
bool Is(const Error& err, const Error& target);

// As finds the first payload of type T in err's chain, depth first.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const T* p = err.Payload<T>()) return p;
  for (const Error& c : err.Causes()) {
    if (const T* p = As<T>(c)) return p;
  }
  return nullptr;
}

// Errorf formats a message with {fmt}; Error arguments print their message.
// Every Error argument is also wrapped, like %w: use Errorf when the cause
// should stay reachable, fmt::format(...) with .Message() when it should not.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args);

// ---- implementation ----

template <typename T>
Error Error::WithPayload(std::string message, T value, std::vector<Error> causes) {
  return make(std::move(message), std::move(causes), typeTag<T>(),
              std::make_shared<const T>(std::move(value)));
}

template <typename T>
const T* Error::Payload() const {
  if (!rep_ || rep_->payload_type != typeTag<T>()) return nullptr;
  return static_cast<const T*>(rep_->payload.get());
}

namespace detail {
inline void collectErrors(std::vector<Error>&) {}
template <typename A, typename... Rest>
void collectErrors(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (a) out.push_back(a);
  }
  collectErrors(out, rest...);
}
}  // namespace detail

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  detail::collectErrors(causes, args...);
  return WrapMany(fmt::format(f, std::forward<Args>(args)...), std::move(causes));
}

}  // namespace tarnwick::base

template <>
struct fmt::formatter<tarnwick::base::Error> : fmt::formatter<std::string_view> {
  auto format(const tarnwick::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Message()) : std::string_view("<nil>"), ctx);
  }
};
