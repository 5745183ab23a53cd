// The generic version reading, its process-wide cache, and the dispatch from a
// scheme name to its comparator.
#include "identity/vers/version.h"

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "identity/vers/numeric.h"
#include "identity/vers/semver.h"

namespace tarnwick::vers {

namespace {

using detail::allDigits;
using detail::isAlpha;
using detail::isDigit;

// A number part as a signed decimal: its saturated machine value and its
// canonical text. Text that is not an optionally signed digit run reads as 0.
struct numberPart {
  int64_t value = 0;
  std::string text = "0";
};

numberPart valueOf(std::string_view s) {
  numberPart out;
  // Text that fails isSignedDigits keeps the defaults: value 0, text "0".
  if (!detail::isSignedDigits(s)) return out;
  bool neg = s.front() == '-';
  if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  // Zero is returned with the default unsigned text, so "-0" and "+00" both read as 0 with text
  // "0".
  if (s == "0") return out;
  out.text = neg ? "-" + std::string(s) : std::string(s);
  // Saturate instead of overflowing; the text keeps the exact magnitude.
  constexpr uint64_t kMaxPos = uint64_t(std::numeric_limits<int64_t>::max());
  // 2^63, the magnitude of the most negative int64, which a negative number may reach exactly.
  constexpr uint64_t kMaxNeg = kMaxPos + 1;
  const uint64_t limit = neg ? kMaxNeg : kMaxPos;
  uint64_t v = 0;
  bool saturated = false;
  for (char c : s) {
    uint64_t d = uint64_t(c - '0');
    // This tests v*10+d > limit without overflowing. With the positive limit, v=922337203685477580
    // and d=7 gives (limit-7)/10 = v, so the digit is taken and v becomes the limit; d=8 gives a
    // bound one lower, so v saturates.
    if (v > (limit - d) / 10) {
      saturated = true;
      break;
    }
    v = v * 10 + d;
  }
  if (saturated) {
    out.value = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  } else {
    // Unsigned negation followed by the conversion yields the negative value, including exactly
    // -2^63 when v is kMaxNeg.
    out.value = neg ? int64_t(0 - v) : int64_t(v);
  }
  return out;
}

void setMajor(VersionInfo& v, std::string_view s) {
  numberPart n = valueOf(s);
  v.Major = n.value;
  v.MajorText = std::move(n.text);
}
void setMinor(VersionInfo& v, std::string_view s) {
  numberPart n = valueOf(s);
  v.Minor = n.value;
  v.MinorText = std::move(n.text);
}
void setPatch(VersionInfo& v, std::string_view s) {
  numberPart n = valueOf(s);
  v.Patch = n.value;
  v.PatchText = std::move(n.text);
}

// "12rc3" is 12 with suffix "rc3"; a part whose first non-digit is not a
// letter is read whole as a number (usually 0) with no suffix.
std::pair<std::string_view, std::string_view> splitAlphaSuffix(std::string_view part) {
  size_t n = 0;
  while (n < part.size() && isDigit(part[n])) ++n;
  // An all-digit part has no suffix: "12" yields {"12", ""}.
  if (n == part.size()) return {part, {}};
  // A leading letter counts too: "rc1" yields an empty number and suffix "rc1".
  if (isAlpha(part[n])) return {part.substr(0, n), part.substr(n)};
  return {part, {}};
}

void parseDotSeparated(std::string_view text, VersionInfo& v) {
  std::string_view parts[3];
  size_t count = 0;
  std::string_view rest = text;
  // On a fourth part, rest still begins at that part, so tail holds everything from there with its
  // dots. For example, "1.2.3.4.5" gives tail "4.5".
  std::string_view tail;  // P3 onwards, joined by "." as written
  while (true) {
    detail::dotPart p = detail::nextDotPart(rest);
    if (count < 3) {
      parts[count++] = p.part;
    } else {
      tail = rest;
      break;
    }
    if (!p.found) break;
    rest = p.rest;
  }
  setMajor(v, parts[0]);
  // A minor part that contains "-" is not read at all, so Minor stays 0 and no pre-release comes
  // from it.
  if (count > 1 && parts[1].find('-') == std::string_view::npos) {
    auto [num, suffix] = splitAlphaSuffix(parts[1]);
    setMinor(v, num);
    v.Prerelease = suffix;
  }
  // The patch is read only when the minor gave no suffix: "1.2rc.3" keeps Patch 0 and Prerelease
  // "rc".
  if (count > 2 && v.Prerelease.empty()) {
    // "1.2.3-beta" splits at the dash into patch "3" and pre-release "beta". Only parts without a
    // dash go through the letter split.
    size_t dash = parts[2].find('-');
    if (dash == std::string_view::npos) {
      auto [num, suffix] = splitAlphaSuffix(parts[2]);
      setPatch(v, num);
      v.Prerelease = suffix;
    } else {
      setPatch(v, parts[2].substr(0, dash));
      v.Prerelease = parts[2].substr(dash + 1);
    }
  }
  // Parts past the third become the pre-release only when nothing earlier set one.
  if (!tail.empty() && v.Prerelease.empty()) v.Prerelease = tail;
}

base::Result<VersionInfo> parseVersionUncached(std::string_view text) {
  VersionInfo v;
  v.Original = text;
  // Checks run in this order because a digit run would also pass the semver scan and the dot or
  // dash paths. A bare number such as "42" sets only Major.
  if (allDigits(text)) {
    setMajor(v, text);
    return v;
  }
  // A semver-shaped text, with or without a leading "v", keeps its dashes and dots inside the
  // pre-release and also records its build.
  if (auto sv = detail::parseSemverValue(text)) {
    setMajor(v, sv->major);
    setMinor(v, sv->minor);
    setPatch(v, sv->patch);
    v.Prerelease = sv->prerelease;
    v.Build = detail::semverBuild(text);
    return v;
  }
  if (text.find('.') != std::string_view::npos) {
    parseDotSeparated(text, v);
    return v;
  }
  // A dash-only form such as "5-beta" gives Major 5 and Prerelease "beta". Text with neither a dot
  // nor a dash, such as "abc", falls through to the error.
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    setMajor(v, text.substr(0, dash));
    v.Prerelease = text.substr(dash + 1);
    return v;
  }
  return base::Failf("invalid version format: {}", text);
}

// The process-wide parse cache. Bounded and dropped wholesale when full, so it
// needs no per-entry bookkeeping; results are immutable and shared.
struct stringHash {
  using is_transparent = void;
  // is_transparent, together with std::equal_to<>, lets find take a string_view without building a
  // std::string key.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct parseCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, VersionInfoPtr, stringHash, std::equal_to<>> entries;
};

parseCache& cache() {
  // The function-local static is initialised once even under concurrent first calls, and the
  // object is never deleted.
  static parseCache* c = new parseCache();  // never destroyed: usable during exit
  return *c;
}

}  // namespace

// Numbers are ordered by their canonical texts, not by the saturated int64 fields. Build and
// Original play no part.
int VersionInfo::Compare(const VersionInfo& other) const {
  if (int c = detail::cmpSignedNumStr(MajorText, other.MajorText)) return c;
  if (int c = detail::cmpSignedNumStr(MinorText, other.MinorText)) return c;
  if (int c = detail::cmpSignedNumStr(PatchText, other.PatchText)) return c;
  if (Prerelease.empty() && other.Prerelease.empty()) return 0;
  if (Prerelease.empty()) return 1;
  if (other.Prerelease.empty()) return -1;
  return detail::comparePrerelease(Prerelease, other.Prerelease);
}

base::Result<VersionInfoPtr> ParseVersion(std::string_view text) {
  if (text.empty()) return base::Fail(ErrEmptyVersion);
  parseCache& c = cache();
  {
    std::shared_lock lock(c.mu);
    // The lock is released before the miss is parsed, so two threads may parse the same text.
    // insert_or_assign then keeps the later result, whose content is the same.
    if (auto it = c.entries.find(text); it != c.entries.end()) return it->second;
  }
  auto parsed = parseVersionUncached(text);
  // Failed parses are not cached, so invalid text is re-parsed on each call.
  if (!parsed) return base::Fail(parsed.error());
  auto value = std::make_shared<const VersionInfo>(std::move(*parsed));
  if (text.size() > detail::kParseCacheMaxText) return value;
  {
    std::unique_lock lock(c.mu);
    if (c.entries.size() >= detail::kParseCacheLimit) {
      // Clearing drops only the map's references; results already handed out stay alive through
      // their shared_ptr.
      c.entries = {};
    }
    c.entries.insert_or_assign(std::string(text), value);
  }
  return value;
}

int CompareVersions(std::string_view a, std::string_view b) {
  // Identical texts are equal without parsing, and an empty text ranks below any other. No
  // trimming happens here.
  if (a == b) return 0;
  if (a.empty()) return -1;
  if (b.empty()) return 1;
  auto sa = detail::parseSemverValue(a);
  // b is parsed only if a is semver-shaped. This branch orders the same way compareCore does.
  auto sb = sa ? detail::parseSemverValue(b) : std::nullopt;
  if (sa && sb) {
    if (int c = detail::cmpNumStr(sa->major, sb->major)) return c;
    if (int c = detail::cmpNumStr(sa->minor, sb->minor)) return c;
    if (int c = detail::cmpNumStr(sa->patch, sb->patch)) return c;
    return detail::compareSemverPrereleaseStrings(sa->prerelease, sb->prerelease);
  }
  // Reached when either text is not semver-shaped: both take the generic parse. Two unparsable
  // texts fall back to byte order, and an unparsable text ranks below a parsable one.
  auto va = ParseVersion(a);
  auto vb = ParseVersion(b);
  if (!va && !vb) return detail::cmpBytes(a, b);
  if (!va) return -1;
  if (!vb) return 1;
  return (*va)->Compare(**vb);
}

Comparator compareFuncFor(std::string_view s) {
  using namespace detail;
  // Switching on the length first limits each lookup to the names of that length. Names must match
  // exactly in lower case.
  switch (s.size()) {
    case 2:
      if (s == "go") return compareGo;
      break;
    case 3:
      if (s == "apk") return compareAPK;
      if (s == "deb") return compareDebian;
      if (s == "gem") return compareGem;
      if (s == "rpm") return compareRPM;
      if (s == "npm") return compareSemver;
      if (s == "hex") return compareSemver;
      if (s == "pub") return comparePub;
      break;
    case 4:
      if (s == "alpm") return compareALPM;
      if (s == "pypi") return comparePyPI;
      break;
    case 5:
      if (s == "bazel") return compareBazel;
      if (s == "conan") return compareConan;
      if (s == "nginx") return compareSemver;
      if (s == "cargo") return compareCargo;
      if (s == "maven") return compareMaven;
      if (s == "nuget") return compareNuGet;
      break;
    case 6:
      if (s == "alpine") return compareAPK;
      if (s == "gentoo") return compareGentoo;
      if (s == "debian") return compareDebian;
      if (s == "intdot") return compareIntDot;
      if (s == "elixir") return compareSemver;
      if (s == "semver") return compareSemver;
      if (s == "golang") return compareGo;
      break;
    case 7:
      if (s == "openssl") return compareOpenSSL;
      break;
    case 8:
      if (s == "rubygems") return compareGem;
      if (s == "composer") return compareComposer;
      if (s == "datetime") return compareDatetime;
      break;
    case 13:
      if (s == "lexicographic") return cmpString;
      break;
    default:
      break;
  }
  return CompareVersions;
}

int CompareWithScheme(std::string_view a, std::string_view b, std::string_view scheme) {
  if (a == b) return 0;
  // These schemes' comparators receive empty texts themselves. Under every other scheme an empty
  // text ranks lowest before any comparator runs.
  bool comparatorOrdersEmpty = scheme == "bazel" || scheme == "gem" || scheme == "rubygems" ||
                               scheme == "go" || scheme == "golang";
  if (!comparatorOrdersEmpty) {
    if (a.empty()) return -1;
    if (b.empty()) return 1;
  }
  return compareFuncFor(scheme)(a, b);
}

namespace {

bool hasBlank(std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos; }

}  // namespace

bool validVersionForScheme(std::string_view text, std::string_view scheme) {
  using namespace detail;
  // Bazel text is checked untrimmed, so surrounding blanks reach validBazelVersion. Every other
  // scheme is checked after trimming, and empty text is invalid.
  if (scheme == "bazel") return !text.empty() && validBazelVersion(text);
  std::string_view v = detail::trimSpace(text);
  if (v.empty()) return false;
  if (scheme == "go" || scheme == "golang" || scheme == "npm" || scheme == "hex" ||
      scheme == "cargo" || scheme == "elixir" || scheme == "semver") {
    return validSemverLike(v);
  }
  if (scheme == "apk" || scheme == "alpine") return validAPKVersion(v);
  if (scheme == "deb" || scheme == "debian") return validDebianVersion(v);
  if (scheme == "rpm") return validRPMVersion(v);
  if (scheme == "pub") return validPubVersion(v);
  if (scheme == "composer") return validComposerVersion(v);
  if (scheme == "openssl") return validOpenSSLVersion(v);
  if (scheme == "gem" || scheme == "rubygems") return validGemVersion(v);
  if (scheme == "pypi") return validPEP440Version(v);
  if (scheme == "nuget") return validNuGetVersion(v);
  if (scheme == "intdot") return validIntDotVersion(v);
  if (scheme == "alpm" || scheme == "conan" || scheme == "maven" || scheme == "gentoo" ||
      scheme == "datetime" || scheme == "lexicographic") {
    // These schemes accept any non-empty text with no inner blank.
    return !hasBlank(v);
  }
  // Unknown schemes accept any text the generic parse reads, and a successful parse also lands in
  // the cache.
  return ParseVersion(v).has_value();
}

namespace detail {

int comparePrerelease(std::string_view a, std::string_view b) {
  // Past its end a list yields the empty identifier.
  return compareDotListsPadded(a, b, [](std::string_view x, std::string_view y) {
    // Two empty identifiers are equal at their position: putting the left one
    // first regardless would make the result depend on argument order, which
    // breaks every sort built on it.
    if (x.empty() && y.empty()) return 0;
    // A list past its end yields the empty identifier, which ranks lowest. So "1" against "1.0"
    // compares "" with "0" and gives -1. A numeric identifier against a non-numeric one falls to
    // byte order, so "2" ranks below "a".
    if (x.empty()) return -1;
    if (y.empty()) return 1;
    // By value at any length; byte order would put 99999999999999999999
    // above 100000000000000000000.
    if (isSignedDigits(x) && isSignedDigits(y)) return cmpSignedNumStr(x, y);
    return cmpBytes(x, y);
  });
}

size_t parseCacheSize() {
  parseCache& c = cache();
  // Taken shared so the count is read consistently with concurrent inserts and clears.
  std::shared_lock lock(c.mu);
  return c.entries.size();
}

}  // namespace detail

}  // namespace tarnwick::vers
