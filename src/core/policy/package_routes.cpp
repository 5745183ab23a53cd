/*
 * Routes package names to other upstream registries and gives each route's cached files and keys
 * their own space. newPackageRoutes lower-cases every pattern, strips one trailing slash from each
 * URL, derives the route ID from the URL and orders routes longest pattern first. find lower-cases
 * the name and returns the first route whose glob matches, and match, cacheFilename and
 * RoutedPackageURL build their answers from that route. The file also holds the cooldown ecosystem
 * list and a per-process random ETag salt.
 */
#include "core/policy/package_routes.h"

#include <algorithm>
#include <array>
#include <random>

#include "base/crypto.h"
#include "base/text.h"
#include "config/glob.h"

namespace tarnwick::handler {
namespace {

std::string_view trimOneSlash(std::string_view url) {
  if (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

}  // namespace

// The trim means a URL with a trailing slash and the same URL without one share an ID.
std::string routeID(std::string_view url) { return base::SHA256Hex(trimOneSlash(url)).substr(0, 16); }

std::string RoutedFilenamePrefix(std::string_view url) { return routeID(url) + "/"; }

std::string packageRoute::cacheKey(std::string_view name) const {
  return "routes/" + id + "/" + std::string(name);
}

packageRoutes newPackageRoutes(const std::map<std::string, std::string>& table) {
  packageRoutes out;
  for (const auto& [pattern, url] : table) {
    out.routes_.push_back(packageRoute{base::ToLower(pattern), std::string(trimOneSlash(url)), routeID(url)});
  }
  // Longer patterns are more specific: "@acme/internal-*" before "@acme/*".
  std::sort(out.routes_.begin(), out.routes_.end(), [](const packageRoute& a, const packageRoute& b) {
    if (a.pattern.size() != b.pattern.size()) return a.pattern.size() > b.pattern.size();
    // Patterns of equal length are ordered alphabetically, which keeps the walk order fixed
    // whatever order the map gives.
    return a.pattern < b.pattern;
  });
  return out;
}

const packageRoute* packageRoutes::find(std::string_view name) const {
  // Most proxies route nothing: no name need be lower-cased for them.
  if (routes_.empty()) return nullptr;
  // Patterns were lower-cased when the table was built, so matching ignores ASCII case on both
  // sides.
  std::string lower = base::ToLower(name);
  for (const packageRoute& r : routes_) {
    // A malformed pattern matches nothing and the walk goes on.
    auto m = config::PathMatch(r.pattern, lower);
    if (m && *m) return &r;
  }
  return nullptr;
}

std::optional<routeMatch> packageRoutes::match(std::string_view name) const {
  const packageRoute* r = find(name);
  if (!r) return std::nullopt;
  return routeMatch{r->pattern, r->url, r->id};
}

std::string packageRoutes::cacheFilename(std::string_view name, std::string_view filename) const {
  std::string buf;
  return std::string(cacheFilename(name, filename, buf));
}

std::string_view packageRoutes::cacheFilename(std::string_view name, std::string_view filename,
                                              std::string& buf) const {
  const packageRoute* r = find(name);
  if (!r) return filename;
  buf = r->id + "/" + std::string(filename);
  return buf;
}

std::optional<std::string> RoutedPackageURL(const std::map<std::string, std::string>& table,
                                            std::string_view name) {
  // Builds a fresh route table on every call, lower-casing and hashing every entry.
  auto m = newPackageRoutes(table).match(name);
  if (!m) return std::nullopt;
  return m->url;
}

bool CooldownSupported(std::string_view ecosystem) {
  // The comparison is exact, so "NPM" is not supported.
  static constexpr std::array<std::string_view, 12> kSupported = {
      "cargo", "composer", "conda", "gem", "golang", "helm", "hex", "maven", "npm", "nuget", "pub", "pypi"};
  return std::find(kSupported.begin(), kSupported.end(), ecosystem) != kSupported.end();
}

const std::string& keptVersionsETagSalt() {
  static const std::string salt = [] {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string raw;
    // Takes 26 random bytes from base::RandomBytes when it succeeds, otherwise from
    // std::random_device, keeping only the low byte of each value.
    if (auto b = base::RandomBytes(26)) {
      raw = std::move(*b);
    } else {
      std::random_device rd;
      for (int i = 0; i < 26; ++i) raw.push_back(static_cast<char>(rd()));
    }
    std::string s;
    // 256 is a multiple of 32, so every letter is equally likely.
    for (unsigned char c : raw) s.push_back(kAlphabet[c % kAlphabet.size()]);
    return s;
  }();
  return salt;
}

}  // namespace tarnwick::handler
