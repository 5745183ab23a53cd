/*
 * Turns a request's trailing wildcard into package path segments. wildcardOf recovers the wildcard
 * as it was sent, and splitWildcardPath cuts it at slashes and percent-decodes the segments when
 * escapes were present. validatePackagePath runs checkSegmentForm on each segment twice: as split,
 * and decoded once more. resolvePackageName then matches the longest segment prefixes first
 * against the database.
 */
#include "server/package_path.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "net/request.h"
#include "store/database/db.h"

namespace tarnwick::server {
namespace {

// Fails on a ".." segment between slashes, and then on NUL and on C0, DEL and C1 control
// characters decoded as UTF-8.
base::Status checkSegmentForm(std::string_view form) {
  size_t start = 0;
  for (;;) {
    size_t slash = form.find('/', start);
    if (form.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..") {
      return base::Fail("package path contains parent directory segment");
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (size_t i = 0; i < form.size();) {
    base::DecodedRune d = base::DecodeRune(form.substr(i));
    const char32_t c = d.rune;
    // A byte that is not UTF-8 decodes as RuneError with size 1 and passes.
    if (c == 0 && d.size == 1) return base::Fail("package path contains null byte");
    if ((c >= 0x01 && c <= 0x1f) || c == 0x7f || (c >= 0x80 && c <= 0x9f)) {
      return base::Fail(fmt::format("package path contains control character U+{:04X}", static_cast<uint32_t>(c)));
    }
    // The index advances at least one byte, so a zero size cannot stall the loop.
    i += static_cast<size_t>(d.size > 0 ? d.size : 1);
  }
  return base::Ok();
}

// The wildcard as sent: the raw path after as many "/" as the decoded path
// has before its wildcard, so an escaped slash stays inside its segment.
std::pair<std::string, bool> wildcardOf(const net::Request& r) {
  std::string_view decoded = r.PathValue("*");
  if (r.RawPath.empty() || r.RawPath == r.Path) return {std::string(decoded), false};
  std::string_view path = r.Path;
  // Example: path "/npm/@s/p" with raw path "/npm/@s%2Fp" and wildcard "@s/p". The 5 bytes before
  // the wildcard hold 2 slashes, so the raw text after the second slash, "@s%2Fp", is returned as
  // escaped.
  size_t before = path.size() >= decoded.size() ? path.size() - decoded.size() : 0;
  size_t slashes = 0;
  for (size_t i = 0; i < before; i++) slashes += path[i] == '/';
  std::string_view raw = r.RawPath;
  size_t pos = 0;
  for (size_t seen = 0; seen < slashes && pos != std::string_view::npos;) {
    pos = raw.find('/', pos);
    if (pos == std::string_view::npos) break;
    ++pos;
    ++seen;
  }
  // If the raw path has too few slashes, fall back to the decoded wildcard.
  if (pos == std::string_view::npos) return {std::string(decoded), false};
  return {std::string(raw.substr(pos)), true};
}

}  // namespace

std::string decodePathSegment(std::string_view segment) {
  if (segment.find('%') == std::string_view::npos) return std::string(segment);
  auto d = base::PathUnescape(segment);
  // A malformed escape leaves the segment as it was received.
  return d ? *d : std::string(segment);
}

std::vector<std::string> splitWildcardPath(std::string_view text, bool escaped) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  std::vector<std::string> out;
  // Empty inner segments stay: "a//b" gives "a", "" and "b".
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    std::string_view seg = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    out.push_back(escaped ? decodePathSegment(seg) : std::string(seg));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

base::Status validatePackagePath(std::string_view text, bool escaped) {
  if (text.empty()) return base::Fail("package name required");
  // The limit applies to the text as sent, before any decoding.
  if (text.size() > kMaxPackagePath) return base::Fail(fmt::format("package path exceeds {} bytes", kMaxPackagePath));
  for (const std::string& seg : splitWildcardPath(text, escaped)) {
    if (auto st = checkSegmentForm(seg); !st) return st;
    // The second check catches double encoding: "%252e%252e" splits to "%2e%2e", which decodes
    // here to "..".
    if (auto st = checkSegmentForm(decodePathSegment(seg)); !st) return st;
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> packagePathSegments(const net::Request& r) {
  auto [text, escaped] = wildcardOf(r);
  if (auto st = validatePackagePath(text, escaped); !st) return base::Fail(st.error());
  return splitWildcardPath(text, escaped);
}

std::pair<std::string, std::vector<std::string>> resolvePackageName(database::DB& db, std::string_view ecosystem,
                                                                    const std::vector<std::string>& segments) {
  // Longest prefix first, with one database lookup per length: for a/b/c it tries "a/b/c", then
  // "a/b", then "a". A lookup error counts as not found, and no segments means no lookups.
  for (size_t n = segments.size(); n >= 1; n--) {
    std::string name;
    for (size_t i = 0; i < n; i++) {
      if (i > 0) name += '/';
      name += segments[i];
    }
    auto found = db.GetPackageByEcosystemName(ecosystem, name);
    if (found && *found) return {name, std::vector<std::string>(segments.begin() + static_cast<long>(n), segments.end())};
  }
  // When no prefix is stored, the name is empty and every segment is returned.
  return {"", segments};
}

}  // namespace tarnwick::server
