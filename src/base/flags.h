#pragma once
// Command-line flags parsed like Go's flag package: -name or --name,
// -name=value or -name value, bare booleans, parsing stops at the first
// non-flag argument or after "--", and errors and usage text read as Go
// prints them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace tarnwick::base {

// Returned by Parse when -h, -help or --help is given and not defined.
inline const Error ErrHelp = Error::New("flag: help requested");

// The value behind a flag (Go's flag.Value).
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual std::string String() const = 0;
  virtual Status Set(std::string_view value) = 0;
  // Boolean flags need no argument.
  virtual bool IsBoolFlag() const { return false; }
  // The word shown after the flag name in usage text ("string", "int",
  // "duration", "value"; empty for booleans).
  virtual std::string_view TypeName() const { return "value"; }
  // String() of a fresh value of this type; defaults equal to it are not shown.
  virtual std::string ZeroString() const { return ""; }
  // Defaults of string flags are shown quoted.
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string Name;
  std::string Usage;
  std::string DefValue;  // the default as text
  std::unique_ptr<FlagValue> Value;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name = "");
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Definitions return a pointer to the value, owned by the set and stable
  // for its lifetime. Defining a name twice keeps the first definition and
  // makes Parse fail with "flag redefined: NAME".
  std::string* String(std::string_view name, std::string_view value, std::string_view usage);
  bool* Bool(std::string_view name, bool value, std::string_view usage);
  // Int holds a C++ int: values beyond its range are "value out of range".
  int* Int(std::string_view name, int value, std::string_view usage);
  int64_t* Int64(std::string_view name, int64_t value, std::string_view usage);
  base::Duration* Duration(std::string_view name, base::Duration value, std::string_view usage);
  // fn is called with each value given; its error is reported as the cause.
  void Func(std::string_view name, std::string_view usage, std::function<Status(std::string_view)> fn);
  void Var(std::unique_ptr<FlagValue> value, std::string_view name, std::string_view usage);

  // Parses args (the program name excluded). On an error the message and
  // the usage go to the output, as Go's ContinueOnError does. A value that
  // fails to parse leaves its flag as it was, where Go stores the zero or
  // clamped number it could not use.
  Status Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  const Flag* Lookup(std::string_view name) const;
  // Sets a flag as if it was given; it then counts as set.
  Status Set(std::string_view name, std::string_view value);
  bool IsSet(std::string_view name) const { return actual_.count(std::string(name)) != 0; }
  // The flags that were set, in name order; VisitAll visits every flag.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  int NFlag() const { return static_cast<int>(actual_.size()); }

  // "  -name type\n    \tusage (default x)\n" for every flag, in name order.
  std::string Defaults() const;
  void PrintDefaults() const;

  // Where errors and usage go; standard error unless replaced.
  void SetOutput(std::function<void(std::string_view)> out) { output_ = std::move(out); }
  // Replaces the default usage ("Usage of NAME:\n" and the defaults).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void Usage() const;
  const std::string& Name() const { return name_; }

 private:
  template <typename V, typename T>
  T* define(std::string_view name, T value, std::string_view usage);
  bool add(std::unique_ptr<FlagValue>& value, std::string_view name, std::string_view usage);
  void write(std::string_view s) const;
  Error failf(std::string message);
  Result<bool> parseOne();

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, const Flag*, std::less<>> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  Error definitionError_;
  std::vector<std::unique_ptr<FlagValue>> orphans_;  // values of rejected definitions
  std::function<void(std::string_view)> output_;
  std::function<void()> usage_;
};

}  // namespace tarnwick::base
