/*
 * Tests conversions between text and time values: durations parsed and formatted, RFC 3339 and
 * HTTP dates in both directions with exact error messages, and day counts against civil dates.
 * Time behaves as signed nanoseconds since the Unix epoch plus a separate zero value. That zero
 * value formats as year one, sorts before every instant and absorbs arithmetic. Several cases sit
 * on both ends of the int64 range to show that conversions fail with ErrTimeOutOfRange or saturate
 * rather than wrap.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <initializer_list>
#include <vector>

namespace tarnwick::base {
namespace {

// Builds a Time from Unix nanoseconds; unixNano(0) is the epoch, which is not the zero Time.
Time unixNano(int64_t ns) { return Time(Duration(ns)); }

TEST(ParseDuration, AcceptsGoSyntax) {
  struct Case { std::string_view in; int64_t want; };
  for (const Case& c : std::initializer_list<Case>{
           {"0", 0},
           {"+0", 0},
           {"-0", 0},
           {"1.5h", 5400000000000},
           {"1h30m", 5400000000000},
           {".5s", 500000000},
           {"5.s", 5000000000},
           {"-1.5m", -90000000000},
           {"1\xC2\xB5s", 1000},  // micro sign
           {"1\xCE\xBCs", 1000},  // Greek mu
           {"3us", 3000},
           {"1ms2ns", 1000002},
           {"1.0000000001s", 1000000000},
           {"0.0000000001s", 0},
           {"1.9999999999ns", 1},
           {"9223372036854775807ns", INT64_MAX},
           {"-9223372036854775808ns", INT64_MIN},
           {"2562047h", 9223369200000000000},
       }) {
    // Fractions count in nanoseconds and anything smaller is cut off: 1.5h is 1.5*3600e9 =
    // 5400000000000, 1.0000000001s loses its last digit and 1.9999999999ns gives 1. A sign may
    // lead, and the micro sign, Greek mu and "us" all mean microseconds. 2562047h is
    // 9223369200000000000, just under INT64_MAX.
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.want) << c.in;
  }
}

TEST(ParseDuration, ErrorsReadLikeGo) {
  struct Case { std::string_view in, want; };
  for (const Case& c : std::initializer_list<Case>{
           {"", R"(time: invalid duration "")"},
           {"x", R"(time: invalid duration "x")"},
           {"-", R"(time: invalid duration "-")"},
           {".s", R"(time: invalid duration ".s")"},
           {"1", R"(time: missing unit in duration "1")"},
           {"1s1", R"(time: missing unit in duration "1s1")"},
           {"1d", R"(time: unknown unit "d" in duration "1d")"},
           {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
           {"1h-1m", R"(time: unknown unit "h-" in duration "1h-1m")"},
           {"1\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
           {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
           {"2562048h", R"(time: invalid duration "2562048h")"},
           {"100000000000000000000ns", R"(time: invalid duration "100000000000000000000ns")"},
       }) {
    // Text without digits is an invalid duration, and a number with no unit is missing its unit. A
    // unit runs until the next digit or '.', so "1h-1m" reports "h-" and "1e3s" reports "e". A
    // non-ASCII unit is quoted with \x escapes, and any overflow, such as 2562048h, is reported as
    // invalid.
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Message(), c.want);
  }
}

// Below one second, the largest fitting unit of ns, microseconds or ms carries a fraction. From
// one second up it writes h, m and s, keeping zero minutes and seconds once a larger unit appears
// (1h30m0s). INT64_MAX is 9223372036.854775807 s, which is 2562047 h with 2836 s, or 47m16s, left
// over.
TEST(FormatDuration, MatchesDurationString) {
  struct Case { int64_t ns; std::string_view want; };
  for (const Case& c : std::initializer_list<Case>{
           {0, "0s"},
           {1, "1ns"},
           {999, "999ns"},
           {1000, "1\xC2\xB5s"},
           {1500, "1.5\xC2\xB5s"},
           {1000000, "1ms"},
           {1500000, "1.5ms"},
           {100000000, "100ms"},
           {1000000000, "1s"},
           {1500000000, "1.5s"},
           {61000000000, "1m1s"},
           {5400000000000, "1h30m0s"},
           {-60000000000, "-1m0s"},
           {360000000000000, "100h0m0s"},
           {3600000000001, "1h0m0.000000001s"},
           {INT64_MAX, "2562047h47m16.854775807s"},
           {INT64_MIN, "-2562047h47m16.854775808s"},
       }) {
    EXPECT_EQ(FormatDuration(Duration(c.ns)), c.want) << c.ns;
    // Each formatted string must parse back to the same count, so formatting and parsing stay
    // inverse across the whole range, INT64_MIN included.
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->count(), c.ns) << c.want;
  }
}

TEST(RFC3339, FormatsLikeGo) {
  // offset is seconds east of UTC applied to the wall clock: -(7*3600+1800) = -27000 writes
  // -07:30. The plain form drops the fraction, the Nano form trims trailing zeros (".5",
  // ".0000001"), and the millis form always writes three digits, truncated rather than rounded.
  struct Case { int64_t ns; int offset; std::string_view plain, nano, millis; };
  for (const Case& c : std::initializer_list<Case>{
           {0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
           {1136214245123000000, 0, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.123Z", "2006-01-02T15:04:05.123Z"},
           {1136214245000000100, -(7 * 3600 + 1800), "2006-01-02T07:34:05-07:30",
            "2006-01-02T07:34:05.0000001-07:30", "2006-01-02T07:34:05.000-07:30"},
           {-1, 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999Z"},
           {951868799500000000, 0, "2000-02-29T23:59:59Z", "2000-02-29T23:59:59.5Z", "2000-02-29T23:59:59.500Z"},
           {1136214245000000000, 3600, "2006-01-02T16:04:05+01:00", "2006-01-02T16:04:05+01:00",
            "2006-01-02T16:04:05.000+01:00"},
           // The ends of what Time holds format and parse back without overflow.
           {INT64_MIN, 0, "1677-09-21T00:12:43Z", "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145Z"},
           {INT64_MAX, 0, "2262-04-11T23:47:16Z", "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854Z"},
       }) {
    EXPECT_EQ(FormatRFC3339(unixNano(c.ns), c.offset), c.plain);
    // For -1 ns the second rounds down to the one before the epoch, so the fraction reads
    // .999999999, and .999 in the millis form.
    EXPECT_EQ(FormatRFC3339Nano(unixNano(c.ns), c.offset), c.nano);
    std::string millis;
    AppendRFC3339Millis(millis, unixNano(c.ns), c.offset);
    EXPECT_EQ(millis, c.millis);
    // The zoned parse returns both the instant and the offset written, so a round trip keeps the
    // offset too.
    auto back = ParseRFC3339Zoned(c.nano);
    ASSERT_TRUE(back.has_value()) << c.nano;
    EXPECT_EQ(back->time, unixNano(c.ns)) << c.nano;
    EXPECT_EQ(back->offset_seconds, c.offset) << c.nano;
  }
}

// A fraction may use ',' and is cut after nine digits, a short one is scaled, and the hour may
// have one digit. The instant is the wall clock minus the offset: 15:04:05 at +07:00 is 25200 s
// before 15:04:05Z, so 1136214245 - 25200 = 1136189045 seconds.
TEST(RFC3339, ParsesWhatGoAccepts) {
  struct Case { std::string_view in; int64_t ns; int offset; };
  for (const Case& c : std::initializer_list<Case>{
           {"2006-01-02T15:04:05Z", 1136214245000000000, 0},
           {"2006-01-02T15:04:05.123456789+07:00", 1136189045123456789, 25200},
           {"2006-01-02T15:04:05.1234567891Z", 1136214245123456789, 0},  // beyond ns truncated
           {"2006-01-02T15:04:05,5Z", 1136214245500000000, 0},
           {"2006-01-02T1:04:05Z", 1136163845000000000, 0},  // the hour may have one digit
           {"2024-02-29T00:00:00-00:30", 1709166600000000000, -1800},
           {"2006-01-02T15:04:05.5+00:00", 1136214245500000000, 0},  // a short fraction is scaled
           {"2006-01-02T15:04:05.000000001Z", 1136214245000000001, 0},
           {"2000-02-29T23:59:59-23:59", 951955139000000000, -86340},
           {"2006-01-02T15:04:05+24:00", 1136127845000000000, 86400},  // an hour of 24 passes, as in Go
       }) {
    auto t = ParseRFC3339Zoned(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->time.UnixNano(), c.ns) << c.in;
    EXPECT_EQ(t->offset_seconds, c.offset) << c.in;
    // ParseRFC3339 yields the same instant and drops the offset.
    auto instant = ParseRFC3339(c.in);
    ASSERT_TRUE(instant.has_value()) << c.in;
    EXPECT_EQ(instant->UnixNano(), c.ns) << c.in;
  }
}

// A layout mismatch names the remaining input and the layout element it failed against. Input that
// matches the layout but not the calendar or clock gets a short "out of range" reason instead. Day
// limits follow the month and leap year, so a 29th day in the second month fails outside leap
// years, and lowercase t or z is a mismatch.
TEST(RFC3339, ErrorsReadLikeGo) {
  struct Case { std::string_view in, want; };
  const std::string_view L = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  // Builds the shared prefix of every layout-mismatch message, with the input and the full layout
  // quoted.
  auto p = [&](std::string_view value, std::string_view rest) {
    return "parsing time \"" + std::string(value) + "\"" + std::string(L) + std::string(rest);
  };
  std::vector<std::pair<std::string, std::string>> cases = {
      {"2006-01-02 15:04:05Z", p("2006-01-02 15:04:05Z", R"(" 15:04:05Z" as "T")")},
      {"2006-01-02T15:04:05", p("2006-01-02T15:04:05", R"("" as "Z07:00")")},
      {"2006-01-02T15:04:05+0700", p("2006-01-02T15:04:05+0700", R"("+0700" as "Z07:00")")},
      {"2006-01-02T15:04:05.Z", p("2006-01-02T15:04:05.Z", R"(".Z" as "Z07:00")")},
      {"06-01-02T15:04:05Z", p("06-01-02T15:04:05Z", R"("1-02T15:04:05Z" as "2006")")},
      {"abcd-01-02T15:04:05Z", p("abcd-01-02T15:04:05Z", R"("abcd-01-02T15:04:05Z" as "2006")")},
      {"", p("", R"("" as "2006")")},
      {"2006-01-02t15:04:05z", p("2006-01-02t15:04:05z", R"("t15:04:05z" as "T")")},
      {"2006-02-30T15:04:05Z", R"(parsing time "2006-02-30T15:04:05Z": day out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T15:60:00Z", R"(parsing time "2006-01-02T15:60:00Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-01-02T15:04:05+25:00", R"(parsing time "2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
  };
  // An offset hour of 24 passes but 25 does not, while a clock hour of 24 is rejected; text after
  // the zone is reported as extra text.
  for (const auto& [in, want] : cases) {
    auto t = ParseRFC3339(in);
    ASSERT_FALSE(t.has_value()) << in;
    EXPECT_EQ(t.error().Message(), want);
  }
}

// Only instants inside Time's nanosecond range parse. The whole second at the lower end lies
// before INT64_MIN's fraction .145224192, so it fails, as does one nanosecond past either end.
// Year one parses only at the exact zero instant; one nanosecond later is neither zero nor
// representable.
TEST(RFC3339, OutOfRangeInstantsFailInsteadOfWrapping) {
  for (std::string_view in : {"0001-01-01T00:00:00.000000001Z", "0001-01-01T00:00:01Z", "9999-12-31T23:59:59Z", "1677-09-21T00:12:43Z",
                              "1677-09-21T00:12:43.145224191Z", "2262-04-11T23:47:16.854775808Z"}) {
    auto t = ParseRFC3339(in);
    ASSERT_FALSE(t.has_value()) << in;
    EXPECT_TRUE(Is(t.error(), ErrTimeOutOfRange)) << t.error().Message();
  }
  // The whole second just below INT64_MAX's fraction still fits.
  EXPECT_TRUE(ParseRFC3339("2262-04-11T23:47:16Z").has_value());
}

// Always written in GMT with the fraction dropped, so .999999999 s still shows :05, and -1 ns
// falls in the last second of the previous day.
TEST(HTTPDate, FormatsIMFFixdate) {
  EXPECT_EQ(FormatHTTPDate(unixNano(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(unixNano(1136214245999999999)), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(FormatHTTPDate(unixNano(-1)), "Wed, 31 Dec 1969 23:59:59 GMT");
  EXPECT_EQ(FormatHTTPDate(unixNano(951868799000000000)), "Tue, 29 Feb 2000 23:59:59 GMT");
}

// Accepts a fixed-date form, a form with a full day name and a two-digit year, and an asctime form
// with a space-padded day. Two-digit years from 69 up are 19xx and those below 69 are 20xx, so
// "70" is the epoch year and gives 0.
TEST(HTTPDate, ParsesTheThreeForms) {
  struct Case { std::string_view in; int64_t unix; };
  for (const Case& c : std::initializer_list<Case>{
           {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
           {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
           {"Sun Nov  6 08:49:37 1994", 784111777},
           {"Sun Nov 16 08:49:37 1994", 784975777},
           {"sun, 06 nov 1994 08:49:37 GMT", 784111777},  // names match without case
           {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
           {"Friday, 31-Dec-68 00:00:00 GMT", 3124137600},  // two-digit years below 69 are 20xx
       }) {
    auto t = ParseHTTPDate(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    // Expected Unix seconds are scaled to nanoseconds.
    EXPECT_EQ(t->UnixNano(), c.unix * 1000000000) << c.in;
  }
}

// Forms are tried in turn, and a failure reports the error of the last, asctime, form, even when
// the input is closer to another form, as with a UTC zone or an impossible day.
TEST(HTTPDate, FailureReportsTheLastForm) {
  struct Case { std::string_view in, want; };
  for (const Case& c : std::initializer_list<Case>{
           {"garbage", R"(parsing time "garbage" as "Mon Jan _2 15:04:05 2006": cannot parse "garbage" as "Mon")"},
           {"", R"(parsing time "" as "Mon Jan _2 15:04:05 2006": cannot parse "" as "Mon")"},
           {"Sun, 06 Nov 1994 08:49:37 UTC",
            R"(parsing time "Sun, 06 Nov 1994 08:49:37 UTC" as "Mon Jan _2 15:04:05 2006": cannot parse ", 06 Nov 1994 08:49:37 UTC" as " ")"},
           {"Sun, 31 Feb 1994 08:49:37 GMT",
            R"(parsing time "Sun, 31 Feb 1994 08:49:37 GMT" as "Mon Jan _2 15:04:05 2006": cannot parse ", 31 Feb 1994 08:49:37 GMT" as " ")"},
       }) {
    auto t = ParseHTTPDate(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

// A well-formed date Time cannot hold is out of range, not blamed on the
// asctime form it was never written in.
TEST(HTTPDate, OutOfRangeDatesSayWhy) {
  // A date that fits a form but not Time's range reports ErrTimeOutOfRange instead of a layout
  // mismatch.
  for (std::string_view in : {"Sat, 01 Jan 0000 00:00:00 GMT", "Fri, 31 Dec 9999 23:59:59 GMT",
                              "Sat Jan  1 00:00:00 1000"}) {
    auto t = ParseHTTPDate(in);
    ASSERT_FALSE(t.has_value()) << in;
    EXPECT_TRUE(Is(t.error(), ErrTimeOutOfRange)) << t.error().Message();
  }
}

// Go's zero time is Time{}: it writes and reads back as Go writes it, and
// it is not the Unix epoch.
TEST(ZeroTime, WritesAndReadsAsGoDoes) {
  // The zero Time is distinct from the epoch and from INT64_MIN.
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_FALSE(unixNano(0).IsZero());
  EXPECT_FALSE(unixNano(INT64_MIN).IsZero());
  // Formats as year one at midnight; an offset moves the wall clock shown, but the value is still
  // zero.
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(zero, 3600), "0001-01-01T01:00:00+01:00");
  std::string millis;
  AppendRFC3339Millis(millis, zero);
  EXPECT_EQ(millis, "0001-01-01T00:00:00.000Z");
  EXPECT_EQ(FormatHTTPDate(zero), "Mon, 01 Jan 0001 00:00:00 GMT");

  // Year one at midnight, in any offset, parses back to the zero Time instead of failing as out of
  // range.
  for (std::string_view in : {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z", "0001-01-01T01:00:00+01:00"}) {
    auto t = ParseRFC3339(in);
    ASSERT_TRUE(t.has_value()) << in << ": " << t.error().Message();
    EXPECT_TRUE(t->IsZero()) << in;
  }
  for (std::string_view in : {"Mon, 01 Jan 0001 00:00:00 GMT", "Mon Jan  1 00:00:00 0001"}) {
    auto t = ParseHTTPDate(in);
    ASSERT_TRUE(t.has_value()) << in << ": " << t.error().Message();
    EXPECT_TRUE(t->IsZero()) << in;
  }
  auto back = ParseRFC3339(FormatRFC3339Nano(zero));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, zero);
}

TEST(ZeroTime, SortsFirstAndStaysZero) {
  const Time zero;
  const Time earliest = unixNano(INT64_MIN), latest = unixNano(INT64_MAX);
  // Zero sorts before every instant, INT64_MIN included.
  std::vector<Time> times = {Now(), latest, unixNano(0), zero, earliest};
  std::sort(times.begin(), times.end());
  EXPECT_EQ(times.front(), zero);
  EXPECT_EQ(times[1], earliest);
  EXPECT_EQ(times.back(), latest);
  EXPECT_LT(zero, earliest);
  EXPECT_EQ(zero, Time{});

  // Adding to or subtracting from the zero Time leaves it zero.
  EXPECT_TRUE((zero + Hour).IsZero());
  EXPECT_TRUE((zero - Hour).IsZero());
  EXPECT_EQ(zero - zero, Duration(0));
  // A difference with the zero Time saturates at the Duration limits instead of overflowing.
  EXPECT_EQ(Now() - zero, Duration::max());
  EXPECT_EQ(zero - Now(), Duration::min());
  // The ends of the range saturate; the earliest instant never becomes zero.
  EXPECT_EQ(latest + Second, latest);
  EXPECT_EQ(earliest - Second, earliest);
  EXPECT_FALSE((earliest - Second).IsZero());
  // The span from INT64_MIN to INT64_MAX does not fit in int64, so it saturates too.
  EXPECT_EQ(latest - earliest, Duration::max());
  // Ordinary differences are exact and may be negative.
  EXPECT_EQ(unixNano(5) - unixNano(7), Duration(-2));
}

TEST(Civil, RoundTripsDaysAcrossEras) {
  // Day counts far before and after the epoch must map to a civil date and back unchanged.
  for (int64_t days : {-719468LL, -1LL, 0LL, 11016LL, 2932896LL}) {
    CivilTime c = CivilFromUnixSeconds(days * 86400);
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), days);
  }
  CivilTime c = CivilFromUnixSeconds(0);
  EXPECT_EQ(c.year, 1970);
  // Day 0 has weekday 4, so the count puts Sunday at 0.
  EXPECT_EQ(c.weekday, 4);
}

}  // namespace
}  // namespace tarnwick::base
