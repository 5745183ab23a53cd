/*
 * Formats log records as slog-shaped text or JSON lines and routes them through a process-wide
 * default handler. Logger::Log checks Enabled and then passes a Record to a Handler. baseHandler
 * builds the whole line in a local string; only the sink call runs under the lock held in the
 * shared sinkState. WithAttrs formats the added attributes once into preformatted_ and returns a
 * handler on the same sinkState, so derived handlers share one level, sink and lock. The float and
 * quoting helpers reproduce Go's strconv and encoding/json spellings.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>

#include "base/text.h"
#include "base/time.h"

namespace tarnwick::base {
namespace {

// Everything a handler and the handlers derived from it with WithAttrs
// share: the sink, its lock and the minimum level.
struct sinkState {
  LineSink sink;
  std::mutex mu;
  std::atomic<int> level;
  bool escape_html = false;

  // Serialises the sink calls so lines from concurrent threads never interleave. An empty sink
  // discards the line.
  void write(std::string_view line) {
    std::lock_guard lock(mu);
    if (sink) sink(line);
  }
};

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest round-trip digits of f in scientific form, split into the
// decimal exponent.
int decimalExponent(const char* sci, const char* end) {
  // The exponent follows the 'e' that scientific to_chars always writes. from_chars accepts a
  // leading '-' but not '+', hence the skip: "1.5e+21" gives 21 and "1e-07" gives -7.
  const char* e = std::find(sci, end, 'e');
  int exp = 0;
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exp);
  return exp;
}

}  // namespace

bool AppendJSONFloat(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) return false;
  double abs = std::fabs(f);
  char buf[64];
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // Go writes e-7 rather than e-07.
    size_t n = s.size();
    // Only a two-digit exponent with a leading zero is shortened, so e-07 becomes e-7, while e-100
    // and e+21 stay as written.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out += s;
    return true;
  }
  if (abs >= 1e16) {
    // Past 2^53 the fixed form of to_chars spells out the exact binary
    // value (75762560051096338432); Go pads the shortest digits with zeros
    // (75762560051096340000). From 1e16 up such a value has no fraction.
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    // Worked example: 75762560051096338432 prints as 7.576256005109634e+19, which gives 16 digits
    // and exponent 19. The sign and digits are copied without the point, then 19 + 1 - 16 = 4
    // zeros are appended. The shortest form has at most 17 digits and the exponent here is at
    // least 16, so the count is never negative.
    int exp = decimalExponent(buf, r.ptr);
    const char* e = std::find(buf, r.ptr, 'e');
    int digits = 0;
    for (const char* p = buf; p != e; ++p) {
      if (*p == '-' || (*p >= '0' && *p <= '9')) {
        out.push_back(*p);
        if (*p != '-') ++digits;
      }
    }
    out.append(static_cast<size_t>(exp + 1 - digits), '0');
    return true;
  }
  // Every other value takes the shortest fixed form, e.g. 123.5 prints as 123.5, and zero prints
  // as 0.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  out.append(buf, r.ptr);
  return true;
}

namespace {

// The string written in place of a float that a JSON line cannot carry, e.g. "!ERROR:json:
// unsupported value: NaN".
std::string floatErrorText(double f) {
  std::string s = "!ERROR:json: unsupported value: ";
  AppendGoFloat(s, f);
  return s;
}

class baseHandler : public Handler {
 public:
  baseHandler(std::shared_ptr<sinkState> st, bool json, std::string pre)
      : state_(std::move(st)), json_(json), preformatted_(std::move(pre)) {}

  bool Enabled(Level level) const override { return static_cast<int>(level) >= state_->level.load(); }

  // Each JSON attribute begins with its own comma, so preformatted_ and the record's attrs follow
  // msg directly, inside the closing brace.
  void Handle(const Record& r) override {
    std::string line;
    line.reserve(128 + preformatted_.size());
    if (json_) {
      line += "{\"time\":\"";
      AppendRFC3339Nano(line, r.time);
      line += "\",\"level\":\"";
      line += LevelString(r.level);
      line += "\",\"msg\":";
      AppendJSONString(line, r.message, state_->escape_html);
      line += preformatted_;
      for (const Attr& a : r.attrs) appendJSONAttr(line, a);
      line += "}\n";
    } else {
      line += "time=";
      AppendRFC3339Millis(line, r.time);
      line += " level=";
      line += LevelString(r.level);
      line += " msg=";
      appendTextString(line, r.message);
      line += preformatted_;
      for (const Attr& a : r.attrs) appendTextAttr(line, a);
      line.push_back('\n');
    }
    state_->write(line);
  }

  // Attributes are formatted once here, in this handler's format, and later records only append
  // the cached text. state_ is shared with the new handler, not copied.
  std::shared_ptr<Handler> WithAttrs(std::span<const Attr> attrs) const override {
    std::string pre = preformatted_;
    for (const Attr& a : attrs) {
      if (json_) {
        appendJSONAttr(pre, a);
      } else {
        appendTextAttr(pre, a);
      }
    }
    return std::make_shared<baseHandler>(state_, json_, std::move(pre));
  }

 private:
  static void appendTextString(std::string& out, std::string_view s) {
    if (LogNeedsQuoting(s)) {
      AppendQuote(out, s);
    } else {
      out += s;
    }
  }

  static void appendTextAttr(std::string& out, const Attr& a) {
    out.push_back(' ');
    appendTextString(out, a.key);
    out.push_back('=');
    const Value& v = a.value;
    switch (v.kind()) {
      case Value::Kind::String: appendTextString(out, v.str()); break;
      case Value::Kind::Int64: appendInt(out, v.int64()); break;
      case Value::Kind::Uint64: appendUint(out, v.uint64()); break;
      case Value::Kind::Bool: out += v.boolean() ? "true" : "false"; break;
      case Value::Kind::Float64: AppendGoFloat(out, v.float64()); break;
      case Value::Kind::Duration: AppendDuration(out, v.duration()); break;
      // Text lines show instants to the millisecond, JSON to the nanosecond.
      case Value::Kind::Time: AppendRFC3339Millis(out, v.time()); break;
      case Value::Kind::Error: appendTextString(out, v.error() ? v.error().Message() : "<nil>"); break;
    }
  }

  void appendJSONAttr(std::string& out, const Attr& a) const {
    bool html = state_->escape_html;
    out.push_back(',');
    AppendJSONString(out, a.key, html);
    out.push_back(':');
    const Value& v = a.value;
    switch (v.kind()) {
      case Value::Kind::String: AppendJSONString(out, v.str(), html); break;
      case Value::Kind::Int64: appendInt(out, v.int64()); break;
      case Value::Kind::Uint64: appendUint(out, v.uint64()); break;
      case Value::Kind::Bool: out += v.boolean() ? "true" : "false"; break;
      case Value::Kind::Float64:
        // A NaN or an infinity becomes a string value, which keeps the line valid JSON.
        if (!AppendJSONFloat(out, v.float64())) AppendJSONString(out, floatErrorText(v.float64()), html);
        break;
      // A duration is a number of nanoseconds in JSON, as json.Marshal writes it.
      case Value::Kind::Duration: appendInt(out, v.duration().count()); break;
      case Value::Kind::Time:
        out.push_back('"');
        AppendRFC3339Nano(out, v.time());
        out.push_back('"');
        break;
      case Value::Kind::Error:
        if (v.error()) {
          AppendJSONString(out, v.error().Message(), html);
        } else {
          out += "null";
        }
        break;
    }
  }

  std::shared_ptr<sinkState> state_;
  bool json_;
  std::string preformatted_;
};

// Enabled is false, so Logger::Log returns before it builds a Record. WithAttrs keeps dropping as
// well.
class discardHandler : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  void Handle(const Record&) override {}
  std::shared_ptr<Handler> WithAttrs(std::span<const Attr>) const override {
    return std::make_shared<discardHandler>();
  }
};

// Each call creates its own sinkState. Two handlers made by separate calls over one sink therefore
// hold separate locks, and their lines are not serialised against each other.
std::shared_ptr<Handler> newHandler(LineSink sink, HandlerOptions opts, bool json) {
  auto st = std::make_shared<sinkState>();
  st->sink = std::move(sink);
  st->level.store(static_cast<int>(opts.level));
  st->escape_html = opts.escape_html;
  return std::make_shared<baseHandler>(std::move(st), json, std::string());
}

// Guards the default handler slot. DefaultLogger copies the shared_ptr while holding it, so a
// logger fetched earlier keeps the old handler after SetDefaultLogger replaces the slot.
std::mutex defaultMu;
std::shared_ptr<Handler>& defaultHandler() {
  static std::shared_ptr<Handler> h = NewTextHandler(FileSink(stderr));
  return h;
}

}  // namespace

// Names the band a level falls in, plus its offset from that band's base. For example, Level(2)
// gives INFO+2, Level(-6) gives DEBUG-2 and Level(10) gives ERROR+2. The format {:+d} always
// prints the sign.
std::string LevelString(Level l) {
  auto str = [](const char* base, int delta) {
    if (delta == 0) return std::string(base);
    return fmt::format("{}{:+d}", base, delta);
  };
  int v = static_cast<int>(l);
  if (v < 0) return str("DEBUG", v + 4);
  if (v < 4) return str("INFO", v);
  if (v < 8) return str("WARN", v - 4);
  return str("ERROR", v - 8);
}

void AppendGoFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  // Worked example: 1234567 has exponent 6 and prints as 1.234567e+06. 0.0001 has exponent -4 and
  // prints in fixed form as 0.0001. 0.00001 prints as 1e-05.
  int exp = decimalExponent(buf, r.ptr);
  // Shortest 'g': exponent form below 1e-4 and from 1e6 (Go uses a
  // precision of 6 for this decision when printing the shortest digits).
  if (f != 0 && (exp < -4 || exp >= 6)) {
    out.append(buf, r.ptr);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// An empty string always needs quoting. ASCII is checked byte by byte and everything else rune by
// rune.
bool LogNeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    // Worked example: a\b passes, while "a b" and k=v need quoting. DEL (0x7f) passes too, since
    // it is not below 0x20.
    if (b < 0x80) {
      // Anything JSON would escape, except a backslash, and space and '='.
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20)) return true;
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // Invalid UTF-8 decodes to RuneError and forces quoting, as do Unicode spaces and runes that
    // do not print.
    if (d.rune == RuneError || IsSpace(d.rune) || !IsPrint(d.rune)) return true;
    i += static_cast<size_t>(d.size);
  }
  return false;
}

LineSink FileSink(std::FILE* f) {
  return [f](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  };
}

// Loops until the whole line is written, resuming after a partial write and retrying when a signal
// interrupts the call. The sink does not own fd, so fd must stay open for as long as the sink is
// used.
LineSink FdSink(int fd) {
  return [fd](std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a log line that cannot be written is dropped
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

std::shared_ptr<Handler> NewTextHandler(LineSink sink, HandlerOptions opts) {
  return newHandler(std::move(sink), opts, false);
}

std::shared_ptr<Handler> NewJSONHandler(LineSink sink, HandlerOptions opts) {
  return newHandler(std::move(sink), opts, true);
}

std::shared_ptr<Handler> NewDiscardHandler() { return std::make_shared<discardHandler>(); }

// An empty logger asks the current default logger. The default handler is never null, because
// SetDefaultLogger substitutes a stderr handler for an empty logger.
bool Logger::Enabled(Level level) const {
  if (!handler_) return DefaultLogger().Enabled(level);
  return handler_->Enabled(level);
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  if (!handler_) {
    Logger def = DefaultLogger();
    if (def.handler_) def.Log(level, msg, attrs);
    return;
  }
  if (!handler_->Enabled(level)) return;
  // The Record holds views of msg and attrs that are valid only during Handle. Now() is read only
  // for enabled levels.
  handler_->Handle(Record{Now(), level, msg, attrs});
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  return With(std::span<const Attr>(attrs.begin(), attrs.size()));
}

// Unlike Log, With binds the default handler at this point, so the result keeps writing there even
// after SetDefaultLogger changes the default. With no attrs, the bound handler is returned
// unchanged.
Logger Logger::With(std::span<const Attr> attrs) const {
  const std::shared_ptr<Handler> h = handler_ ? handler_ : DefaultLogger().handler_;
  if (!h || attrs.empty()) return Logger(h);
  return Logger(h->WithAttrs(attrs));
}

Logger DefaultLogger() {
  std::lock_guard lock(defaultMu);
  return Logger(defaultHandler());
}

void SetDefaultLogger(Logger logger) {
  // The replacement handler is built before the lock is taken. An empty logger installs a fresh
  // stderr text handler at Info.
  std::shared_ptr<Handler> h = logger.handler() ? logger.handler() : NewTextHandler(FileSink(stderr));
  std::lock_guard lock(defaultMu);
  defaultHandler() = std::move(h);
}

}  // namespace tarnwick::base
