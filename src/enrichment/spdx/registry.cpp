/*
 * Builds, once and on first use, two case-insensitive lookup tables from an embedded identifier
 * list: one for licences and one for exceptions. Each lookup returns the canonical spelling as a
 * view into that list, or an empty view when nothing matches. A lookup tries the exact spelling
 * first. For ASCII text it then probes buckets keyed by a case-folding FNV-1a hash and confirms
 * each candidate by comparison, and for other text it uses a map keyed by the lower-cased form.
 * lookupLicenseWithSuffix probes the same buckets with a hash carried across two pieces, so it
 * never joins them.
 */
#include "enrichment/spdx/registry.h"

#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/text.h"

namespace tarnwick::embedded {
// The tables keep views into this text rather than copies.
std::string_view SPDXIdentifiers();
}

namespace tarnwick::spdx {
namespace {

// The hash is already well mixed: use it as its own bucket index.
struct identityHash {
  size_t operator()(uint64_t h) const { return static_cast<size_t>(h); }
};

// One kind of identifier (licences or exceptions): the exact set, the
// lower-case table for non-ASCII lookups and the fold index that serves
// ASCII lookups without allocating.
struct table {
  std::unordered_set<std::string_view> exact;
  std::unordered_map<std::string, std::string_view> lower;
  // A bucket is a vector because different identifiers can share a hash.
  std::unordered_map<uint64_t, std::vector<std::string_view>, identityHash> fold;

  void add(std::string_view id) {
    exact.insert(id);
    // try_emplace keeps the first identifier for a lower-case key, which is why insertion order
    // matters in initMaps.
    lower.try_emplace(base::ToLower(id), id);
  }
  // Must run after every add. It is built from lower, so each case-folded spelling lands in at
  // most one bucket entry.
  void makeFoldMap() {
    for (const auto& [key, id] : lower) fold[foldHash(id)].push_back(id);
  }
  std::string_view lookup(std::string_view s) const {
    if (auto it = exact.find(s); it != exact.end()) return *it;
    return lookupFolded(s);
  }
  std::string_view lookupFolded(std::string_view s) const {
    // foldHash and EqualFoldASCII fold only ASCII letters, so non-ASCII text takes the allocating
    // ToLower path.
    if (hasNonASCII(s)) {
      auto it = lower.find(base::ToLower(s));
      return it == lower.end() ? std::string_view() : it->second;
    }
    auto it = fold.find(foldHash(s));
    if (it == fold.end()) return {};
    // Confirms the candidate, since a shared hash alone does not prove a match.
    for (std::string_view id : it->second) {
      if (base::EqualFoldASCII(id, s)) return id;
    }
    return {};
  }
};

struct registry {
  table licenses, exceptions;
};

// initMaps reads the embedded identifier list ("L id", "D id", "E id" lines):
// current licences first, so that a deprecated identifier differing from a
// current one only in case never takes its lower-case key.
registry initMaps() {
  registry r;
  std::vector<std::string_view> current, deprecated;
  std::string_view data = embedded::SPDXIdentifiers();
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    // A last line without a trailing newline is still read, and the loop then ends.
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    // Skips any line without a one-letter tag, a blank and at least one identifier character.
    if (line.size() < 3 || line[1] != ' ') continue;
    std::string_view id = line.substr(2);
    switch (line[0]) {
      case 'L': current.push_back(id); break;
      case 'D': deprecated.push_back(id); break;
      case 'E': r.exceptions.add(id); break;
      default: break;
    }
  }
  for (std::string_view id : current) r.licenses.add(id);
  for (std::string_view id : deprecated) r.licenses.add(id);
  r.licenses.makeFoldMap();
  r.exceptions.makeFoldMap();
  return r;
}

const registry& theRegistry() {
  // Built once on the first call; initialisation of a function-local static is thread-safe.
  static const registry r = initMaps();
  return r;
}

}  // namespace

// Carrying h forward makes foldHash(b, foldHash(a)) equal to the hash of a followed by b, which
// lookupLicenseWithSuffix relies on.
uint64_t foldHash(std::string_view s, uint64_t h) {
  for (char c : s) {
    h ^= static_cast<uint8_t>(lowerASCII(c));
    h *= 1099511628211ull;
  }
  return h;
}

bool hasNonASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<uint8_t>(c) >= 0x80) return true;
  }
  return false;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

std::string_view lookupLicense(std::string_view s) { return theRegistry().licenses.lookup(s); }
std::string_view lookupException(std::string_view s) { return theRegistry().exceptions.lookup(s); }

std::string_view lookupLicenseWithSuffix(std::string_view base, std::string_view suffix) {
  if (hasNonASCII(base)) return lookupLicense(std::string(base) + std::string(suffix));
  const auto& fold = theRegistry().licenses.fold;
  auto it = fold.find(foldHashParts(base, suffix));
  if (it == fold.end()) return {};
  for (std::string_view id : it->second) {
    // The length check plus the two folded comparisons amount to comparing id with the joined
    // text.
    if (id.size() == base.size() + suffix.size() && base::EqualFoldASCII(id.substr(0, base.size()), base) &&
        base::EqualFoldASCII(id.substr(base.size()), suffix)) {
      return id;
    }
  }
  return {};
}

std::string upgradeGPL(std::string_view id) {
  static constexpr std::string_view kOnly[] = {"GPL-1.0", "GPL-2.0", "LGPL-1.0", "LGPL-2.0", "LGPL-2.1", "AGPL-1.0", "AGPL-2.0"};
  static constexpr std::string_view kLater[] = {"GPL-3.0", "LGPL-3.0", "AGPL-3.0"};
  static constexpr std::string_view kPlus[] = {"GPL-1.0+", "GPL-2.0+", "GPL-3.0+", "LGPL-2.0+",
                                               "LGPL-2.1+", "LGPL-3.0+", "AGPL-1.0+", "AGPL-3.0+"};
  for (std::string_view s : kOnly) {
    if (id == s) return std::string(id) + "-only";
  }
  for (std::string_view s : kLater) {
    if (id == s) return std::string(id) + "-or-later";
  }
  for (std::string_view s : kPlus) {
    // Drops the trailing '+', so "GPL-2.0+" becomes "GPL-2.0-or-later", while "GPL-2.0" becomes
    // "GPL-2.0-only". Matching is case-sensitive.
    if (id == s) return std::string(id.substr(0, id.size() - 1)) + "-or-later";
  }
  return std::string(id);
}

bool validIdentifier(std::string_view s) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // For example, "MIT" passes, while "", "-MIT" and "MIT." fail.
  if (s.empty() || !alnum(s.front()) || !alnum(s.back())) return false;
  for (char c : s) {
    if (!alnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace tarnwick::spdx
