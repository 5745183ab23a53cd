#pragma once
// The Go module proxy protocol's names: module paths and versions in the
// escaped form the protocol carries ("!" before a lower-cased capital, so
// paths differing only in case never share a file name), the module
// version rules (canonical versions and their order), the checksum
// database's paths and records, and the vulnerability database's files.
// Plain functions over text: the handler and its tests share them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace tarnwick::handler::golang {

// The module path as the protocol writes it, read leniently: "!x" becomes
// the capital of x, every other byte (a final "!" too) stays. Never fails;
// the strict reading is unescapeModulePath.
std::string decodeGoModule(std::string_view escaped);

// The strict readings: every "!" followed by a lower-case letter, no
// capital, nothing outside ASCII. Empty when the text breaks the rule.
std::optional<std::string> unescapeString(std::string_view escaped);
// A capital becomes "!" and its lower case; "!" and bytes outside ASCII
// cannot be written. Empty when the text cannot be escaped.
std::optional<std::string> escapeString(std::string_view s);

// Why a module path read from a request is refused before anything is
// asked of an upstream; empty when it is acceptable. The path is the
// escaped form, so a capital or a "!" not before a lower-case letter is a
// fault, and so are control bytes, empty, "." and ".." elements, a leading
// or trailing "/", and over-long elements or paths.
std::string moduleRequestFault(std::string_view escaped);

inline constexpr size_t kMaxModulePath = 1024;

inline constexpr size_t kMaxPathElement = 255;

// The module path rules a checksum database record is made for: elements
// of ASCII letters, digits and "-._~", none empty, none beginning or ending
// with ".", a first element of lower-case letters, digits, "-" and "." that
// holds a dot and does not begin with "-", and a major version suffix
// "/vN" only for N >= 2.
bool validModulePath(std::string_view path);

// A version as the protocol escapes it in file names; empty when it does
// not unescape or is no valid file name element.
std::optional<std::string> unescapeVersion(std::string_view escaped);
std::optional<std::string> escapeVersion(std::string_view version);

// The module version rules: "v", one to three numbers without leading
// zeros (a shortened form may carry nothing more), an optional pre-release
// and optional build metadata.
bool validSemver(std::string_view v);
// "v" major.minor.patch, the pre-release, and "+incompatible" when that is
// the build metadata; empty for an invalid version.
std::string canonicalSemver(std::string_view v);
// -1, 0 or 1 under the module version order; invalid versions sort first.
int compareSemver(std::string_view a, std::string_view b);
bool isPrerelease(std::string_view v);

// A version file's version never changes upstream: the escaped text
// unescapes to a version already in its canonical form.
bool goVersionImmutable(std::string_view escapedVersion);

// The newest of a version list: the greatest release, else the greatest
// pre-release; the first listed of equal ones; empty when none is valid.
std::string newestGoVersion(const std::vector<std::string>& versions);

// "<last element>@<version>.zip", with "~" and 16 hex digits of the path's
// SHA-256 before ".zip" when the path has capitals.
std::string goZipFilename(std::string_view module, std::string_view version);

// A version information document: "Version" and "Time".
struct goInfo {
  std::string Version;
  base::Time Time{};
};
// Fails on anything but a JSON object whose "Version" is a string (or
// absent) and whose "Time" is an RFC 3339 string (or absent).
base::Result<goInfo> parseGoInfo(std::string_view body);

// ---- the checksum database ----

inline constexpr std::string_view kSignedTreePrefix = "go.sum database tree\n";

// A tile path of the checksum database: "tile/H/L/N[.p/W]" with N written
// in groups of three digits ("x123/456"), H 1 to 30, L a level number or
// "data", W below 2^H. Only the canonical spelling parses.
struct sumTile {
  int height = 0;
  int level = 0;  // -1: a data tile
  int64_t index = 0;
  int64_t width = 0;
  bool full() const { return width == (int64_t{1} << height); }
};
std::optional<sumTile> parseSumTilePath(std::string_view path);

// "<escaped module>@<escaped version>", both reading as a valid module
// path and a valid version.
bool validSumLookup(std::string_view text);

// A record answer: its number on a line, the record's lines, an empty
// line, and what follows (the signed tree). Fails on any other shape.
base::Result<std::string_view> sumRecordRest(std::string_view body);

// ---- the vulnerability database ----

// "index/db", "index/modules", "index/vulns" or "ID/<1 to 128 letters,
// digits, "-" and "_">", followed by ".json" or ".json.gz".
bool validGoVulnDBPath(std::string_view path);

}  // namespace tarnwick::handler::golang
