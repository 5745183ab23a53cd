/*
 * Tests a flag set that follows Go's flag package: parsing forms, leftover arguments, error text,
 * number syntax, help and the usage layout. Each test builds a fixture that defines one flag of
 * every kind and collects all printed output in a string. Flags are read through the pointers
 * their definitions return, while IsSet, NFlag and Visit report only flags given on the command
 * line. On a failed Parse, the error line and then the usage go to the output.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace tarnwick::base {
namespace {

// A set like a server command's, writing errors and usage into a string.
struct Fixture {
  // The set's name heads the usage as "Usage of serve:".
  FlagSet fs{"serve"};
  std::string output;
  // Each pointer is the storage its definition returned; Parse and Set write the value there.
  std::string* config;
  std::string* listen;
  bool* version;
  bool* v;
  int* workers;
  int64_t* big;
  base::Duration* timeout;
  std::vector<std::string> tags;

  Fixture() {
    // Errors and usage land in output, so tests can check exactly what would be printed.
    fs.SetOutput([this](std::string_view s) { output += s; });
    config = fs.String("config", "", "Path to configuration file (YAML or JSON)");
    listen = fs.String("listen", ":8080", "Address to listen on");
    version = fs.Bool("version", false, "Print version and exit");
    v = fs.Bool("v", false, "verbose");
    // The backquoted word names the argument in usage: PrintDefaults shows "-workers n" and prints
    // the text without backquotes.
    workers = fs.Int("workers", 4, "number of `n` workers");
    big = fs.Int64("big", 0, "a large number");
    timeout = fs.Duration("timeout", 30 * Second, "request timeout\nper upstream");
    // The callback runs once per occurrence, so repeated -tag values accumulate; a failed Status
    // becomes the parse error for -tag.
    fs.Func("tag", "add a tag", [this](std::string_view s) -> Status {
      if (s.empty()) return Fail("empty tag");
      tags.emplace_back(s);
      return Ok();
    });
  }
};

TEST(FlagSet, ParsesGoForms) {
  Fixture f;
  // One or two dashes, value after "=" or as the next argument; "0x10" is 16, INT64_MIN fits
  // exactly, and "1m30s" is 90 seconds. A bool takes a value only after "=", so a bare "-v" sets
  // true.
  ASSERT_TRUE(f.fs.Parse({"-config", "a.yml", "--listen=:9090", "-v", "-version=false", "--workers", "0x10",
                          "-big=-9223372036854775808", "-timeout", "1m30s", "-tag", "x", "--tag=y", "rest",
                          "-v=true"}));
  EXPECT_EQ(*f.config, "a.yml");
  EXPECT_EQ(*f.listen, ":9090");
  EXPECT_TRUE(*f.v);
  EXPECT_FALSE(*f.version);
  EXPECT_EQ(*f.workers, 16);
  EXPECT_EQ(*f.big, INT64_MIN);
  EXPECT_EQ(*f.timeout, 90 * Second);
  EXPECT_EQ(f.tags, (std::vector<std::string>{"x", "y"}));
  // Parsing stopped at the first non-flag.
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"rest", "-v=true"}));
  // Giving the default value ("-version=false") still counts as set.
  EXPECT_TRUE(f.fs.IsSet("version"));
  EXPECT_TRUE(f.fs.IsSet("timeout"));
  Fixture untouched;
  ASSERT_TRUE(untouched.fs.Parse({"-v"}));
  EXPECT_FALSE(untouched.fs.IsSet("listen"));  // a default is not "set"
  // Only -v was given, so one flag is counted.
  EXPECT_EQ(untouched.fs.NFlag(), 1);
  std::vector<std::string> visited;
  // Visit walks only flags that were given, in name order.
  f.fs.Visit([&](const Flag& fl) { visited.push_back(fl.Name); });
  EXPECT_EQ(visited, (std::vector<std::string>{"big", "config", "listen", "tag", "timeout", "v", "version", "workers"}));
  // A successful parse prints nothing.
  EXPECT_EQ(f.output, "");
}

TEST(FlagSet, TerminatorsAndPositionals) {
  struct Case { std::vector<std::string> args, rest; };
  // A "--" ends the flags and is consumed, but a second one stays. A lone "-" and any plain word
  // are positionals that stop parsing.
  for (const Case& c : std::initializer_list<Case>{
           {{"--", "-v"}, {"-v"}},
           {{"-v", "--", "--", "x"}, {"--", "x"}},
           {{"-", "-v"}, {"-", "-v"}},
           {{"plain", "-v"}, {"plain", "-v"}},
           {{}, {}},
       }) {
    Fixture f;
    ASSERT_TRUE(f.fs.Parse(c.args));
    EXPECT_EQ(f.fs.Args(), c.rest);
  }
}

TEST(FlagSet, ErrorsReadLikeGo) {
  struct Case { std::vector<std::string> args; std::string_view want; };
  // Whatever dashes the input used, errors name the flag with one dash. 99999999999 overflows int
  // and 9223372036854775808 overflows int64. "1__0" has doubled underscores, "5" lacks a duration
  // unit, and "---v" and "-=x" are malformed names.
  for (const Case& c : std::initializer_list<Case>{
           {{"-x"}, "flag provided but not defined: -x"},
           {{"--nope=1"}, "flag provided but not defined: -nope"},
           {{"-config"}, "flag needs an argument: -config"},
           {{"-workers", "abc"}, "invalid value \"abc\" for flag -workers: parse error"},
           {{"-workers", "99999999999"}, "invalid value \"99999999999\" for flag -workers: value out of range"},
           {{"-big=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -big: value out of range"},
           {{"-big=1__0"}, "invalid value \"1__0\" for flag -big: parse error"},
           {{"-timeout=5"}, "invalid value \"5\" for flag -timeout: parse error"},
           {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
           {{"-tag="}, "invalid value \"\" for flag -tag: empty tag"},
           {{"---v"}, "bad flag syntax: ---v"},
           {{"-=x"}, "bad flag syntax: -=x"},
       }) {
    Fixture f;
    auto st = f.fs.Parse(c.args);
    ASSERT_FALSE(st.has_value()) << c.args[0];
    EXPECT_EQ(st.error().Message(), c.want);
    // The error line, then the usage, go to the output.
    EXPECT_TRUE(f.output.starts_with(std::string(c.want) + "\nUsage of serve:\n")) << f.output;
  }
}

TEST(FlagSet, NumberSyntax) {
  struct Case { std::string_view in; int64_t want; };
  // Accepted prefixes: 0x hex, 0o or a leading 0 octal, 0b binary; underscores may sit between
  // digits or after a prefix.
  for (const Case& c : std::initializer_list<Case>{
           {"10", 10}, {"-10", -10}, {"+7", 7}, {"0x1F", 31}, {"0o17", 15}, {"017", 15}, {"0b101", 5},
           {"1_000", 1000}, {"0x_1f", 31}, {"0", 0},
       }) {
    Fixture f;
    ASSERT_TRUE(f.fs.Set("big", c.in)) << c.in;
    EXPECT_EQ(*f.big, c.want) << c.in;
  }
  Fixture f;
  // Rejected: empty, a prefix with no digits, 8 in octal, underscores at either end, exponents and
  // a doubled sign.
  for (std::string_view bad : {"", "0x", "08", "_1", "1_", "1e3", "--1"}) {
    EXPECT_FALSE(f.fs.Set("big", bad).has_value()) << bad;
  }
  EXPECT_EQ(f.fs.Set("nope", "1").error().Message(), "no such flag -nope");
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Reset to false first, so each true spelling is seen to change the value.
    ASSERT_TRUE(f.fs.Set("v", "false"));
    ASSERT_TRUE(f.fs.Set("v", t)) << t;
    EXPECT_TRUE(*f.v) << t;
  }
  EXPECT_FALSE(f.fs.Set("v", "yes").has_value());
}

TEST(FlagSet, HelpIsASentinel) {
  for (std::string_view h : {"-h", "-help", "--help"}) {
    Fixture f;
    auto st = f.fs.Parse({std::string(h)});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), ErrHelp));
    EXPECT_EQ(st.error().Message(), "flag: help requested");
    // The usage is printed before ErrHelp returns, sorted by name, so -big comes first.
    EXPECT_TRUE(f.output.starts_with("Usage of serve:\n  -big int\n"));
  }
}

TEST(FlagSet, PrintDefaultsInGoLayout) {
  Fixture f;
  f.fs.PrintDefaults();
  // A one-letter bool keeps its usage on the same line after a tab. Other flags put it on the next
  // line, indented, one line per text line. A default is shown only when it differs from the zero
  // value: strings quoted, durations in duration form.
  EXPECT_EQ(f.output,
            "  -big int\n"
            "    \ta large number\n"
            "  -config string\n"
            "    \tPath to configuration file (YAML or JSON)\n"
            "  -listen string\n"
            "    \tAddress to listen on (default \":8080\")\n"
            "  -tag value\n"
            "    \tadd a tag\n"
            "  -timeout duration\n"
            "    \trequest timeout\n"
            "    \tper upstream (default 30s)\n"
            "  -v\tverbose\n"
            "  -version\n"
            "    \tPrint version and exit\n"
            "  -workers n\n"
            "    \tnumber of n workers (default 4)\n");
  // DefValue keeps the default as text.
  const Flag* l = f.fs.Lookup("listen");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->DefValue, ":8080");
  EXPECT_EQ(f.fs.Lookup("missing"), nullptr);
}

TEST(FlagSet, RedefinitionFailsParseInsteadOfCrashing) {
  FlagSet fs("cmd");
  fs.SetOutput([](std::string_view) {});
  std::string* a = fs.String("name", "first", "");
  std::string* b = fs.String("name", "second", "");
  *b = "writable";  // the rejected definition still has storage
  EXPECT_EQ(*a, "first");
  // The redefinition surfaces only here, as the Parse error.
  auto st = fs.Parse({});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "cmd flag redefined: name");
}

}  // namespace
}  // namespace tarnwick::base
