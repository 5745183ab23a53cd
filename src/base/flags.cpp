/*
 * Implements FlagSet, a command-line parser that follows Go's flag package. Each typed definition
 * wraps its value in a FlagValue and adds it to formal_, the map of known flags sorted by name. A
 * rejected definition is parked in orphans_, and its first error is kept for Parse to return.
 * Parse copies the arguments into args_ and calls parseOne until no further flag is found; each
 * call consumes a flag and its value from the front and records the flag in actual_. On a syntax
 * or value error, failf writes the message and the usage text to the output before the error is
 * returned.
 */
#include "base/flags.h"

#include <cstdio>
#include <limits>

#include "base/text.h"
#include "base/time.h"

namespace tarnwick::base {
namespace {

// The two causes Go's flag package reports for numbers and booleans.
const Error errParse = Error::New("parse error");
const Error errRange = Error::New("value out of range");

// Accepts exactly the twelve spellings below; anything else, such as "yes", is errParse.
Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return Fail(errParse);
}

// Sets the 0x20 bit, which turns an ASCII capital into its lower-case letter and leaves lower-case
// letters and digits as they are. Other characters may change, so callers compare the result only
// against letters.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// underscoreOK reports whether underscores in s sit only between digits
// or between a base prefix and a digit, as Go's number syntax requires.
bool underscoreOK(std::string_view s) {
  // saw holds the class of the last character: '^' for the start, '0' for a digit or a base
  // prefix, '_' for an underscore and '!' for anything else.
  char saw = '^';
  size_t i = 0;
  // The sign is dropped, so what follows counts as the start: "-_1" fails just as "_1" does.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // A base prefix counts as a digit, so "0x_1f" passes. Only in hex do a to f count as digits
  // here.
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore fails: "1_" ends with saw == '_'. "1__2" fails earlier, at the second
  // underscore.
  return saw != '_';
}

// strconv.ParseInt(s, 0, 64): optional sign, then 0x/0o/0b or a leading 0
// (octal), underscores between digits.
Result<int64_t> parseInt(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return Fail(errParse);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return Fail(errParse);
  }
  int base = 10;
  // A leading 0 selects the base. "0b", "0o" and "0x" need at least one more character; otherwise
  // the 0 alone means octal and only it is dropped. So "0" leaves no digits and yields 0, while
  // "0x" parses "x" in base 8 and fails.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false, overflow = false;
  const uint64_t maxVal = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters map to 10 through 35, so a digit too large for the base, like '9' in octal or 'g'
      // in hex, is rejected by the next check as errParse.
      d = lower(c) - 'a' + 10;
    } else {
      return Fail(errParse);
    }
    if (d >= base) return Fail(errParse);
    // After an overflow the loop keeps scanning, so a bad digit later on still reports errParse,
    // which takes priority over errRange.
    if (overflow) continue;
    // This guard stops n * base from wrapping; the n1 < n test below catches the wrap from adding
    // d.
    if (n > maxVal / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    uint64_t n1 = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (n1 < n) {
      overflow = true;
      continue;
    }
    n = n1;
  }
  // Underscore placement is checked on the whole original text, sign and prefix included, and only
  // after the digits themselves were valid.
  if (underscores && !underscoreOK(s0)) return Fail(errParse);
  const uint64_t cutoff = uint64_t{1} << 63;
  // The magnitude may reach 2^63 only when negative: "-9223372036854775808" is accepted, while the
  // same digits without the sign are errRange.
  if (overflow || (!neg && n >= cutoff) || (neg && n > cutoff)) return Fail(errRange);
  // Negating the unsigned magnitude wraps modulo 2^64, so 2^63 converts to the lowest int64_t.
  return neg ? static_cast<int64_t>(-n) : static_cast<int64_t>(n);
}

// The value is held in place, and ptr() is the address handed to callers, so Set writes straight
// into what they read.
class stringValue : public FlagValue {
 public:
  explicit stringValue(std::string v) : v_(std::move(v)) {}
  std::string String() const override { return v_; }
  Status Set(std::string_view s) override {
    v_ = std::string(s);
    return Ok();
  }
  std::string_view TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }
  std::string* ptr() { return &v_; }

 private:
  std::string v_;
};

// IsBoolFlag lets parseOne treat a bare -name as -name=true. The empty TypeName leaves the usage
// line without a type word.
class boolValue : public FlagValue {
 public:
  explicit boolValue(bool v) : v_(v) {}
  std::string String() const override { return v_ ? "true" : "false"; }
  Status Set(std::string_view s) override {
    auto b = parseBool(s);
    // A rejected value leaves v_ unchanged.
    if (!b) return Fail(b.error());
    v_ = *b;
    return Ok();
  }
  bool IsBoolFlag() const override { return true; }
  std::string_view TypeName() const override { return ""; }
  std::string ZeroString() const override { return "false"; }
  bool* ptr() { return &v_; }

 private:
  bool v_;
};

template <typename T>
class intValue : public FlagValue {
 public:
  explicit intValue(T v) : v_(v) {}
  std::string String() const override { return std::to_string(v_); }
  Status Set(std::string_view s) override {
    auto n = parseInt(s);
    if (!n) return Fail(n.error());
    // Every width is parsed as 64 bits and then narrowed: for int, "3000000000" passes parseInt
    // but fails here with errRange.
    if (*n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) return Fail(errRange);
    v_ = static_cast<T>(*n);
    return Ok();
  }
  std::string_view TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }
  T* ptr() { return &v_; }

 private:
  T v_;
};

class durationValue : public FlagValue {
 public:
  explicit durationValue(Duration v) : v_(v) {}
  std::string String() const override { return FormatDuration(v_); }
  Status Set(std::string_view s) override {
    auto d = ParseDuration(s);
    // Any ParseDuration failure is reported as errParse, dropping its own cause.
    if (!d) return Fail(errParse);
    v_ = *d;
    return Ok();
  }
  std::string_view TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }
  Duration* ptr() { return &v_; }

 private:
  Duration v_;
};

// Stores nothing: String is always empty, which equals the inherited ZeroString, so Defaults never
// shows a default for it. With no function, Set succeeds and has no effect.
class funcValue : public FlagValue {
 public:
  explicit funcValue(std::function<Status(std::string_view)> fn) : fn_(std::move(fn)) {}
  std::string String() const override { return ""; }
  Status Set(std::string_view s) override { return fn_ ? fn_(s) : Ok(); }

 private:
  std::function<Status(std::string_view)> fn_;
};

// unquoteUsage takes a `backquoted` word of the usage as the type word.
std::pair<std::string, std::string> unquoteUsage(const Flag& flag) {
  // Example: the usage "a `file` to load" gives ("file", "a file to load"). A lone backquote, or
  // none, falls back to the value's TypeName with the usage unchanged.
  const std::string& usage = flag.Usage;
  size_t i = usage.find('`');
  if (i != std::string::npos) {
    size_t j = usage.find('`', i + 1);
    if (j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
    }
  }
  return {std::string(flag.Value->TypeName()), usage};
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// The value is taken by reference so that on rejection the caller still owns it. Checks run in
// order: leading dash, then '=', then duplicate. Only the first error in the set's life is kept in
// definitionError_.
bool FlagSet::add(std::unique_ptr<FlagValue>& value, std::string_view name, std::string_view usage) {
  Error err;
  if (name.starts_with('-')) {
    err = Error::New(fmt::format("flag {} begins with -", Quote(name)));
  } else if (name.find('=') != std::string_view::npos) {
    err = Error::New(fmt::format("flag {} contains =", Quote(name)));
  } else if (formal_.find(name) != formal_.end()) {
    err = Error::New(name_.empty() ? fmt::format("flag redefined: {}", name)
                                   : fmt::format("{} flag redefined: {}", name_, name));
  }
  if (err) {
    if (!definitionError_) definitionError_ = err;
    return false;
  }
  Flag f;
  f.Name = std::string(name);
  f.Usage = std::string(usage);
  // DefValue is read from the value before any parsing, so it keeps the definition-time default.
  f.DefValue = value->String();
  f.Value = std::move(value);
  formal_.emplace(f.Name, std::move(f));
  return true;
}

void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string_view name, std::string_view usage) {
  if (!add(value, name, usage)) orphans_.push_back(std::move(value));
}

template <typename V, typename T>
T* FlagSet::define(std::string_view name, T value, std::string_view usage) {
  auto v = std::make_unique<V>(std::move(value));
  // The pointer is taken before ownership moves. The value object stays at its heap address when
  // the unique_ptr moves into the map, so p stays valid.
  T* p = v->ptr();
  std::unique_ptr<FlagValue> fv = std::move(v);
  // A rejected definition still gets storage so the caller's pointer is
  // usable; it is just not reachable from the command line.
  if (!add(fv, name, usage)) orphans_.push_back(std::move(fv));
  return p;
}

std::string* FlagSet::String(std::string_view name, std::string_view value, std::string_view usage) {
  return define<stringValue>(name, std::string(value), usage);
}
bool* FlagSet::Bool(std::string_view name, bool value, std::string_view usage) {
  return define<boolValue>(name, value, usage);
}
int* FlagSet::Int(std::string_view name, int value, std::string_view usage) {
  return define<intValue<int>>(name, value, usage);
}
int64_t* FlagSet::Int64(std::string_view name, int64_t value, std::string_view usage) {
  return define<intValue<int64_t>>(name, value, usage);
}
base::Duration* FlagSet::Duration(std::string_view name, base::Duration value, std::string_view usage) {
  return define<durationValue>(name, value, usage);
}
void FlagSet::Func(std::string_view name, std::string_view usage, std::function<Status(std::string_view)> fn) {
  Var(std::make_unique<funcValue>(std::move(fn)), name, usage);
}

void FlagSet::write(std::string_view s) const {
  if (output_) {
    output_(s);
  } else {
    std::fwrite(s.data(), 1, s.size(), stderr);
  }
}

// A custom usage function replaces both the header and the list of defaults.
void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  write(name_.empty() ? std::string("Usage:\n") : fmt::format("Usage of {}:\n", name_));
  PrintDefaults();
}

// Writes the message, then the usage, and returns the error for the caller to pass on. Every error
// parseOne reports goes through here except ErrHelp.
Error FlagSet::failf(std::string message) {
  Error err = Error::New(std::move(message));
  write(err.Message() + "\n");
  Usage();
  return err;
}

// Returns true after consuming one flag, and false when the flags end. They end when no arguments
// are left, when an argument is "-" or does not start with '-', or at "--", which is also removed.
// A non-flag argument stays at the front of args_.
Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t numMinuses = 1;
  if (s[1] == '-') {
    numMinuses++;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(numMinuses);
  // A third dash or an '=' right after the dashes, as in "---x" or "-=1", is bad syntax. The
  // argument is left in args_ in that case.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(failf("bad flag syntax: " + s));

  // From here on, the argument is consumed even if the flag turns out to be unknown or its value
  // invalid.
  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // The search starts at 1 because name[0] cannot be '='. "-x=" gives an empty value that still
  // counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Help is built in only when no flag of that name was defined. It prints the usage without an
    // error line.
    if (name == "help" || name == "h") {
      Usage();
      return Fail(ErrHelp);
    }
    return Fail(failf("flag provided but not defined: -" + name));
  }
  Flag& flag = it->second;
  // Booleans never take the next argument: "-v false" sets v to true and leaves "false" as the
  // first positional argument.
  if (flag.Value->IsBoolFlag()) {
    if (hasValue) {
      if (auto st = flag.Value->Set(value); !st) {
        return Fail(failf(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, st.error())));
      }
    } else if (auto st = flag.Value->Set("true"); !st) {
      return Fail(failf(fmt::format("invalid boolean flag {}: {}", name, st.error())));
    }
  } else {
    // Other flags take the next argument whatever it looks like, so "-n -5" sets n to -5.
    if (!hasValue && !args_.empty()) {
      hasValue = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!hasValue) return Fail(failf("flag needs an argument: -" + name));
    if (auto st = flag.Value->Set(value); !st) {
      return Fail(failf(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, st.error())));
    }
  }
  // Only flags that were set successfully reach actual_. A flag given twice is recorded once and
  // holds its last value.
  actual_[name] = &flag;
  return true;
}

// parsed_ is set even when a definition error makes Parse fail before looking at args. Afterwards,
// args_ holds whatever parseOne did not consume.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  if (definitionError_) return Fail(definitionError_);
  args_ = args;
  for (;;) {
    auto seen = parseOne();
    if (!seen) return Fail(seen.error());
    if (!*seen) break;
  }
  return Ok();
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  if (it == formal_.end()) return nullptr;
  return &it->second;
}

// Unlike Parse, this returns a rejected value's error as it is and writes nothing to the output.
Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Fail(fmt::format("no such flag -{}", name));
  if (auto st = it->second.Value->Set(value); !st) return st;
  actual_[std::string(name)] = &it->second;
  return Ok();
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : actual_) fn(*flag);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) {
    fn(flag);
  }
}

std::string FlagSet::Defaults() const {
  std::string out;
  VisitAll([&](const Flag& flag) {
    // Example: a string flag "name" with usage "who to greet" gives "  -name string", then a
    // newline, an indent and the usage, followed by the quoted default if it is not empty.
    std::string b = "  -" + flag.Name;
    auto [name, usage] = unquoteUsage(flag);
    if (!name.empty()) {
      b.push_back(' ');
      b += name;
    }
    // One-letter booleans keep their usage on the same line.
    if (b.size() <= 4) {
      b.push_back('\t');
    } else {
      b += "\n    \t";
    }
    for (char c : usage) {
      b.push_back(c);
      // Continuation lines of a multi-line usage get the same indent.
      if (c == '\n') b += "    \t";
    }
    // A default equal to the type's ZeroString is hidden, so false, 0, 0s and an empty string show
    // nothing.
    if (flag.DefValue != flag.Value->ZeroString()) {
      if (flag.Value->QuoteDefault()) {
        b += " (default " + Quote(flag.DefValue) + ")";
      } else {
        b += " (default " + flag.DefValue + ")";
      }
    }
    out += b;
    out.push_back('\n');
  });
  return out;
}

void FlagSet::PrintDefaults() const { write(Defaults()); }

}  // namespace tarnwick::base
