#pragma once
// Durations, RFC 3339 instants and HTTP dates in the exact text forms Go's
// time and net/http packages use. Instants are UTC or carry a fixed offset;
// no time-zone database is involved.
//
// The zero time (Time{}, see base/clock.h) reads and writes as Go writes its
// zero time: "0001-01-01T00:00:00Z" in RFC 3339 and
// "Mon, 01 Jan 0001 00:00:00 GMT" as an HTTP date, and those texts (or the
// same instant at another offset) parse back to the zero time. Where it is
// kept:
//   - JSON: the RFC 3339 text like any other time, "0001-01-01T00:00:00Z",
//     as Go's encoder writes it, so documents read the same either way.
//   - A database column: NULL, and NULL reads back as the zero time; a time
//     column is therefore nullable, and "is it known" is "IS NOT NULL".
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace tarnwick::base {

// ParseDuration is time.ParseDuration: a signed sequence of decimal numbers
// with optional fractions and units ns, us (or µs), ms, s, m, h.
Result<Duration> ParseDuration(std::string_view s);
// FormatDuration is time.Duration.String: "1h30m0s", "1.5s", "100ms", "0s".
std::string FormatDuration(Duration d);
void AppendDuration(std::string& out, Duration d);

// A calendar date and time of day, proleptic Gregorian.
struct CivilTime {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0, minute = 0, second = 0;
  int nanosecond = 0;
  int weekday = 4;  // 0 = Sunday
};

// Days since 1970-01-01 of a civil date, and back.
int64_t DaysFromCivil(int64_t year, int month, int day);
CivilTime CivilFromUnixSeconds(int64_t seconds);

// t seen at a fixed offset east of UTC.
CivilTime ToCivil(Time t, int offset_seconds = 0);

// RFC 3339 as Go formats time.RFC3339 and time.RFC3339Nano: "Z" for a zero
// offset, otherwise ±hh:mm; the Nano form trims trailing zeros of the
// fraction and drops it when it is zero.
std::string FormatRFC3339(Time t, int offset_seconds = 0);
std::string FormatRFC3339Nano(Time t, int offset_seconds = 0);
// Always three fraction digits ("2006-01-02T15:04:05.000Z07:00"), the form
// the text log handler writes.
void AppendRFC3339Millis(std::string& out, Time t, int offset_seconds = 0);
void AppendRFC3339Nano(std::string& out, Time t, int offset_seconds = 0);

struct ZonedTime {
  Time time;               // the instant
  int offset_seconds = 0;  // the offset it was written with
};

// ParseRFC3339 parses with Go's time.Parse(time.RFC3339, s) rules (a
// fraction of any length after the seconds is accepted, beyond nanoseconds
// it is truncated) and gives Go's error texts, e.g.
//   parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"
// Instants outside what Time can hold (years 1678..2261 are safe, and the
// zero time) fail with ErrTimeOutOfRange rather than wrapping around.
Result<Time> ParseRFC3339(std::string_view s);
Result<ZonedTime> ParseRFC3339Zoned(std::string_view s);

inline const Error ErrTimeOutOfRange = Error::New("time outside the representable range");

// FormatHTTPDate writes the IMF-fixdate "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(Time t);
// ParseHTTPDate accepts the IMF-fixdate, RFC 850 ("Monday, 02-Jan-06
// 15:04:05 GMT", two-digit years 69-99 are 19xx) and asctime ("Mon Jan  2
// 15:04:05 2006") forms like Go's http.ParseTime; on failure it returns the
// error of the last (asctime) attempt, as Go does.
Result<Time> ParseHTTPDate(std::string_view s);

}  // namespace tarnwick::base
