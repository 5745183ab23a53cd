#pragma once
// Structured logging shaped like Go's log/slog: a Logger carries a Handler
// and attributes added with With; handlers write one text or JSON line per
// record. Lines are formatted by the calling thread and only the write of a
// finished line is serialised.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tarnwick::base {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; levels in between print as "INFO+2".
std::string LevelString(Level l);

// An attribute value. Integers, floats, booleans, durations, instants and
// errors keep their kind so each handler can print them its own way.
class Value {
 public:
  enum class Kind { String, Int64, Uint64, Bool, Float64, Duration, Time, Error };

  Value() : v_(std::string()) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(Time t) : v_(t) {}
  Value(const base::Error& e) : v_(e) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const std::string& str() const { return std::get<std::string>(v_); }
  int64_t int64() const { return std::get<int64_t>(v_); }
  uint64_t uint64() const { return std::get<uint64_t>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  double float64() const { return std::get<double>(v_); }
  Duration duration() const { return std::get<Duration>(v_); }
  Time time() const { return std::get<Time>(v_); }
  const base::Error& error() const { return std::get<base::Error>(v_); }

 private:
  std::variant<std::string, int64_t, uint64_t, bool, double, Duration, Time, base::Error> v_;
};

struct Attr {
  std::string key;
  Value value;
};

struct Record {
  Time time;
  Level level = Level::Info;
  std::string_view message;
  std::span<const Attr> attrs;
};

// Handler formats and writes records. Implementations are safe for
// concurrent use.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const Record& r) = 0;
  // A handler that writes attrs (already formatted once) on every record.
  virtual std::shared_ptr<Handler> WithAttrs(std::span<const Attr> attrs) const = 0;
};

// Where finished lines go; each call receives one whole line ending in '\n'.
using LineSink = std::function<void(std::string_view line)>;
// Writes and flushes each line to f (which must outlive the sink).
LineSink FileSink(std::FILE* f);
// Writes each line to the file descriptor, retrying short writes.
LineSink FdSink(int fd);

struct HandlerOptions {
  Level level = Level::Info;  // records below it are dropped
  // Escape <, > and & in JSON strings. Off by default, as slog writes them.
  bool escape_html = false;
};

// text: time=2026-12-14T14:00:00.000Z level=INFO msg="starting server" listen=:8080
std::shared_ptr<Handler> NewTextHandler(LineSink sink, HandlerOptions opts = {});
// JSON: {"time":"2026-12-14T14:00:00Z","level":"INFO","msg":"starting server","listen":":8080"}
std::shared_ptr<Handler> NewJSONHandler(LineSink sink, HandlerOptions opts = {});
// A handler that drops everything.
std::shared_ptr<Handler> NewDiscardHandler();

// Logger is a cheap value. An empty Logger (default-constructed) sends its
// records to the process default logger at the time of each call, so
// components whose logger is absent still log.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  explicit operator bool() const { return handler_ != nullptr; }
  const std::shared_ptr<Handler>& handler() const { return handler_; }

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }

  // A logger that adds attrs to every record.
  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(std::span<const Attr> attrs) const;

 private:
  std::shared_ptr<Handler> handler_;
};

// The process default logger: a text handler on standard error at Info
// until SetDefaultLogger replaces it. An empty logger restores that.
Logger DefaultLogger();
void SetDefaultLogger(Logger logger);

// Exposed for tests and other writers of slog-shaped text.
// Go's strconv.AppendFloat(f, 'g', -1, 64).
void AppendGoFloat(std::string& out, double f);
// encoding/json's text of a float64; false for NaN and infinities, which
// JSON cannot carry (nothing is written then).
bool AppendJSONFloat(std::string& out, double f);
// Whether the text handler quotes s.
bool LogNeedsQuoting(std::string_view s);

}  // namespace tarnwick::base
