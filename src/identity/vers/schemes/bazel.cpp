// Bazel module versions: RELEASE[-PRERELEASE][+BUILD], where RELEASE is made of
// letters, digits and dots and the other two may also hold "-".
#include "identity/vers/schemes/bazel.h"

#include <algorithm>
#include <limits>

#include "identity/vers/comparators.h"
#include "identity/vers/numeric.h"
#include "identity/vers/semver.h"

namespace tarnwick::vers::detail {
namespace {

// The release may not hold "-", so the first "-" after it starts the pre-release. Pre-release and
// build may hold "-".
bool isReleaseChar(char c) { return isAlnum(c) || c == '.'; }
bool isTailChar(char c) { return isAlnum(c) || c == '.' || c == '-'; }

size_t runOf(std::string_view s, size_t from, bool (*pred)(char)) {
  size_t n = 0;
  while (from + n < s.size() && pred(s[from + n])) ++n;
  return n;
}

// Fits in 64 bits: the value; otherwise no value.
std::optional<uint64_t> parseU64(std::string_view digits) {
  // Same overflow test as a saturating parse, but an overflow gives no value.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t v = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// An empty text gives an empty list. Any empty part fails. The loop goes on from dp.rest while
// dp.found is set, so every identifier is checked before true.
bool parseBazelIdentifiers(std::string_view s, bool parseNumbers, std::vector<bazelIdentifier>& out) {
  out.clear();
  if (s.empty()) return true;
  for (;;) {
    dotPart dp = nextDotPart(s);
    if (dp.part.empty()) return false;
    bazelIdentifier id;
    id.text = dp.part;
    id.numeric = allDigits(dp.part);
    // The build is parsed with parseNumbers false, so long digit runs are accepted there.
    if (id.numeric && parseNumbers) {
      std::optional<uint64_t> n = parseU64(dp.part);
      if (!n) return false;
      id.number = *n;
    }
    out.push_back(id);
    if (!dp.found) return true;
    s = dp.rest;
  }
}

// "1.0-rc.1+b-2" gives release "1.0", pre "rc.1" and build "b-2". Each tail is optional, but if
// its sign is present it needs at least one byte. "+" may follow the release directly, and
// leftover bytes fail at the end check.
std::optional<bazelVersion> parseBazelVersion(std::string_view v) {
  bazelVersion out;
  if (v.empty()) {
    out.empty = true;
    return out;
  }
  size_t rel = runOf(v, 0, isReleaseChar);
  if (rel == 0) return std::nullopt;
  size_t p = rel;
  std::string_view pre, build;
  if (p < v.size() && v[p] == '-') {
    size_t n = runOf(v, p + 1, isTailChar);
    if (n == 0) return std::nullopt;
    pre = v.substr(p + 1, n);
    p += 1 + n;
  }
  if (p < v.size() && v[p] == '+') {
    size_t n = runOf(v, p + 1, isTailChar);
    if (n == 0) return std::nullopt;
    build = v.substr(p + 1, n);
    p += 1 + n;
  }
  if (p != v.size()) return std::nullopt;
  // Build identifiers are parsed only to check them and are then dropped.
  std::vector<bazelIdentifier> buildIds;
  if (!parseBazelIdentifiers(v.substr(0, rel), true, out.release) ||
      !parseBazelIdentifiers(pre, true, out.prerelease) || !parseBazelIdentifiers(build, false, buildIds)) {
    return std::nullopt;
  }
  return out;
}

// A numeric identifier sorts below a non-numeric one. Equal values then fall through to bytes, so
// "01" < "1". When one list is a prefix of the other, the shorter list is lower.
int compareBazelIdentifiers(std::span<const bazelIdentifier> a, std::span<const bazelIdentifier> b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const bazelIdentifier& x = a[i];
    const bazelIdentifier& y = b[i];
    if (x.numeric != y.numeric) return x.numeric ? -1 : 1;
    if (x.numeric && x.number != y.number) return x.number < y.number ? -1 : 1;
    if (int c = cmpBytes(x.text, y.text); c != 0) return c;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

// If either side fails to parse, the whole texts compare as bytes. The empty version sorts above
// all others, and a pre-release sorts below its release. Build metadata is ignored, so "1.0+a"
// equals "1.0+b".
int compareBazel(std::string_view a, std::string_view b) {
  std::optional<bazelVersion> va = parseBazelVersion(a);
  std::optional<bazelVersion> vb = parseBazelVersion(b);
  if (!va || !vb) return cmpBytes(a, b);
  if (va->empty || vb->empty) {
    if (va->empty == vb->empty) return 0;
    return va->empty ? 1 : -1;
  }
  if (int c = compareBazelIdentifiers(va->release, vb->release); c != 0) return c;
  bool preA = !va->prerelease.empty(), preB = !vb->prerelease.empty();
  if (preA != preB) return preA ? -1 : 1;
  return compareBazelIdentifiers(va->prerelease, vb->prerelease);
}

bool validBazelVersion(std::string_view v) { return !v.empty() && parseBazelVersion(v).has_value(); }

}  // namespace tarnwick::vers::detail
