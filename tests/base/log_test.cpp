/*
 * Drives the text and JSON log handlers with fixed records and compares each emitted line byte for
 * byte, pinning down quoting, escaping, and the layout of numbers and times. A Lines collector
 * supplies the sink each handler writes to, and tests read its vector only after writing ends.
 * Later tests check Logger level filtering, attributes carried through With, and the fallback of
 * an empty Logger to the process default. They also check that concurrent threads write whole
 * lines through a real pipe, and the standalone float formatter.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/time.h"

namespace tarnwick::base {
namespace {

// Collects the lines a handler writes.
struct Lines {
  // Taken on every sink call, because a handler may be called from several threads at once.
  std::mutex mu;
  std::vector<std::string> lines;
  // The callable captures this, so the Lines object must outlive every handler built from its
  // sink.
  LineSink sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
};

// Unix nanoseconds with the fraction .123456789; the text handler cuts it to milliseconds (.123)
// while the JSON handler keeps all nine digits.
const Time kT = Time(Duration(1797256800123456789));  // 2026-12-14T14:00:00.123456789Z

TEST(TextHandler, SlogLayoutAndQuoting) {
  Lines out;
  // A value is written bare unless it is empty or holds a space, '=', a quote, a control or
  // non-printing character, or invalid UTF-8; then it is quoted with escapes. Keys follow the same
  // rule, as "my key" shows, while a lone backslash and printable non-ASCII text stay unquoted.
  auto h = NewTextHandler(out.sink());
  std::vector<Attr> attrs = {
      {"listen", ":8080"},
      {"empty", ""},
      {"spaced", "a b"},
      {"eq", "a=b"},
      {"quote", "say \"hi\""},
      {"backslash", "C:\\dir"},
      {"ctl", "a\nb"},
      {"nbsp", "a\xC2\xA0" "b"},
      {"unicode", "caf\xC3\xA9"},
      {"bad", "\xff"},
      {"n", -42},
      {"u", 7u},
      {"ok", true},
      {"f", 1.5},
      {"big", 1e6},
      {"small", 0.00001},
      {"d", Duration(90 * Second)},
      {"t", kT},
      {"err", Error::New("open x: no such file")},
      {"nil", Error()},
      {"my key", 1},
  };
  h->Handle(Record{kT, Level::Info, "starting server", attrs});
  ASSERT_EQ(out.lines.size(), 1u);
  // A Duration prints as 1m30s, a float in shortest %g form (1e+06, 1e-05), an empty Error as
  // <nil> and a set Error by its message.
  EXPECT_EQ(out.lines[0],
            "time=2026-12-14T14:00:00.123Z level=INFO msg=\"starting server\" listen=:8080 empty=\"\" "
            "spaced=\"a b\" eq=\"a=b\" quote=\"say \\\"hi\\\"\" backslash=C:\\dir ctl=\"a\\nb\" "
            "nbsp=\"a\\u00a0b\" unicode=caf\xC3\xA9 bad=\"\\xff\" n=-42 u=7 ok=true f=1.5 big=1e+06 "
            "small=1e-05 d=1m30s t=2026-12-14T14:00:00.123Z err=\"open x: no such file\" nil=<nil> "
            "\"my key\"=1\n");
}

TEST(JSONHandler, SlogLayout) {
  Lines out;
  // Unlike the text handler, HTML characters stay raw by default. A NaN becomes an "!ERROR:"
  // string instead of losing the record, a Duration is integer nanoseconds (90 s is 90000000000),
  // an empty Error is null, and U+2028 is escaped.
  auto h = NewJSONHandler(out.sink());
  std::vector<Attr> attrs = {
      {"listen", ":8080"}, {"html", "<a>&"},   {"n", -42},         {"ok", false},
      {"f", 1.5},          {"tiny", 1e-7},     {"huge", 1e21},     {"nan", std::nan("")},
      {"d", Duration(90 * Second)},            {"t", kT},          {"err", Error::New("boom \"x\"")},
      {"nil", Error()},    {"ls", "\xE2\x80\xA8"},
  };
  h->Handle(Record{kT, Level::Warn, "line\nbreak", attrs});
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0],
            "{\"time\":\"2026-12-14T14:00:00.123456789Z\",\"level\":\"WARN\",\"msg\":\"line\\nbreak\","
            "\"listen\":\":8080\",\"html\":\"<a>&\",\"n\":-42,\"ok\":false,\"f\":1.5,\"tiny\":1e-7,"
            "\"huge\":1e+21,\"nan\":\"!ERROR:json: unsupported value: NaN\",\"d\":90000000000,"
            "\"t\":\"2026-12-14T14:00:00.123456789Z\",\"err\":\"boom \\\"x\\\"\",\"nil\":null,"
            "\"ls\":\"\\u2028\"}\n");

  Lines escaped;
  auto he = NewJSONHandler(escaped.sink(), HandlerOptions{.escape_html = true});
  std::vector<Attr> one = {{"html", "<a>&"}};
  he->Handle(Record{kT, Level::Info, "m", one});
  EXPECT_NE(escaped.lines[0].find("\"html\":\"\\u003ca\\u003e\\u0026\""), std::string::npos) << escaped.lines[0];
}

// JSON numbers as json.Marshal writes them: the shortest digits, padded
// with zeros rather than the exact binary value for large magnitudes.
TEST(JSONHandler, FloatsLikeJSONMarshal) {
  // The digits come from the shortest round-trip form and the rest is zero fill:
  // 8.084035416955502e+17 has 16 significant digits, so two zeros pad it to 18 digits. Plain
  // notation runs up to 1e20, while 1e21 and 1e-7 switch to exponents.
  struct Case { double f; std::string_view want; };
  for (const Case& c : std::initializer_list<Case>{
           {1e-6, "0.000001"},
           {0.00001, "0.00001"},
           {5e-324, "5e-324"},
           {123456789, "123456789"},
           {1e20, "100000000000000000000"},
           {8.084035416955502e+17, "808403541695550200"},
           {7.576256005109634e+19, "75762560051096340000"},
           {-1.4613022811765375e+20, "-146130228117653750000"},
       }) {
    Lines out;
    std::vector<Attr> attrs = {{"f", c.f}};
    NewJSONHandler(out.sink())->Handle(Record{kT, Level::Info, "m", attrs});
    ASSERT_EQ(out.lines.size(), 1u);
    // "}}" in the format string is a literal brace, so the number must be followed by the object's
    // end, which keeps a prefix of a longer number from matching.
    EXPECT_NE(out.lines[0].find(fmt::format("\"f\":{}}}", c.want)), std::string::npos) << out.lines[0];
  }
}

TEST(Logger, LevelsWithAndFiltering) {
  Lines out;
  // At Info, Debug records are dropped before they reach the handler, so only two lines arrive.
  Logger log(NewTextHandler(out.sink(), HandlerOptions{.level = Level::Info}));
  log.Debug("hidden");
  EXPECT_FALSE(log.Enabled(Level::Debug));
  EXPECT_TRUE(log.Enabled(Level::Warn));
  // The child puts its attributes ahead of those given per call, and the parent stays unchanged,
  // as the plain Error line shows.
  Logger child = log.With({{"ecosystem", "npm"}, {"n", 1}});
  child.Warn("fetch failed", {{"error", Error::New("timeout")}});
  log.Error("plain");
  ASSERT_EQ(out.lines.size(), 2u);
  // Everything after the time field is deterministic.
  auto rest = [](const std::string& l) { return l.substr(l.find(" level=")); };
  // timeout prints bare because the error message holds nothing that forces quoting.
  EXPECT_EQ(rest(out.lines[0]), " level=WARN msg=\"fetch failed\" ecosystem=npm n=1 error=timeout\n");
  EXPECT_EQ(rest(out.lines[1]), " level=ERROR msg=plain\n");
  // The time comes from the real clock, so only its first digit is checked.
  EXPECT_TRUE(out.lines[0].starts_with("time=2"));

  Lines js;
  // Each With appends, so attributes come out as a, then b, then the call's own c.
  Logger jlog = Logger(NewJSONHandler(js.sink())).With({{"a", 1}}).With({{"b", "x"}});
  jlog.Info("m", {{"c", true}});
  ASSERT_EQ(js.lines.size(), 1u);
  EXPECT_NE(js.lines[0].find(R"("level":"INFO","msg":"m","a":1,"b":"x","c":true})"), std::string::npos)
      << js.lines[0];

  EXPECT_EQ(LevelString(Level::Debug), "DEBUG");
  // Levels between named ones print as a named level plus or minus an offset; these cases put
  // Debug at -4, Info at 0 and Error at 8, since -6 is DEBUG-2 and 12 is ERROR+4.
  EXPECT_EQ(LevelString(static_cast<Level>(2)), "INFO+2");
  EXPECT_EQ(LevelString(static_cast<Level>(-6)), "DEBUG-2");
  EXPECT_EQ(LevelString(static_cast<Level>(12)), "ERROR+4");
}

TEST(Logger, EmptyLoggerUsesTheProcessDefault) {
  Lines out;
  Logger previous = DefaultLogger();
  SetDefaultLogger(Logger(NewTextHandler(out.sink())));
  // A default-constructed Logger has no handler of its own and uses the process default at each
  // call, and so does a child made from it with With.
  Logger absent;
  absent.Info("via default", {{"k", "v"}});
  absent.With({{"w", 1}}).Info("child");
  // Restored before the assertions, because a failing ASSERT returns early and would leave the
  // default pointing at this test's local sink.
  SetDefaultLogger(previous);
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_NE(out.lines[0].find("msg=\"via default\" k=v"), std::string::npos);
  EXPECT_NE(out.lines[1].find("msg=child w=1"), std::string::npos);
}

TEST(Logger, ConcurrentWritersNeverInterleaveLines) {
  // A real pipe: each record must arrive as one whole line.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  // read returns 0 only once the write end is closed, so the loop ends after close(fds[1]).
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  {
    // The logger lives in this block, so every writer is joined and the logger destroyed before
    // the write end is closed.
    Logger log(NewJSONHandler(FdSink(fds[1])));
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        // 4 writers times 200 records gives the 800 lines expected; the 100-byte pad makes each
        // record long enough that a torn write would show.
        for (int i = 0; i < 200; ++i) log.Info("tick", {{"writer", w}, {"i", i}, {"pad", std::string(100, 'x')}});
      });
    }
    for (auto& t : writers) t.join();
  }
  // Must come before reader.join, or the reader never sees end of file and the join blocks.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  size_t lines = 0, start = 0;
  while (start < received.size()) {
    size_t nl = received.find('\n', start);
    // Every record must end in a newline; a trailing fragment without one fails here.
    ASSERT_NE(nl, std::string::npos);
    std::string_view line(received.data() + start, nl - start);
    EXPECT_TRUE(line.starts_with("{\"time\":") && line.ends_with("}")) << line;
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines, 800u);
}

// Shortest digits in %g style: exponent form starts at 1234567 but not 123456, and at 0.00001 but
// not 0.0001; infinity is +Inf.
TEST(AppendGoFloat, ShortestLikeStrconvG) {
  struct Case { double f; std::string_view want; };
  for (const Case& c : std::initializer_list<Case>{
           {0, "0"}, {1, "1"}, {-2.5, "-2.5"}, {123456, "123456"}, {1234567, "1.234567e+06"},
           {0.0001, "0.0001"}, {0.00001, "1e-05"}, {0.1 + 0.2, "0.30000000000000004"},
           {1e100, "1e+100"}, {std::numeric_limits<double>::infinity(), "+Inf"},
       }) {
    std::string s;
    AppendGoFloat(s, c.f);
    EXPECT_EQ(s, c.want) << c.f;
  }
}

}  // namespace
}  // namespace tarnwick::base
