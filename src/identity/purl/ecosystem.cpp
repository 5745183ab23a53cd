/*
 * Maps ecosystem words to package-URL types, splits package names into namespace and name by
 * ecosystem rules, and writes the key text. Every entry normalises the word the same way: it is
 * lower-cased, an alias is substituted, and the type table is consulted. splitForEcosystem yields
 * a SplitName whose views may point into the caller's scratch string and into the name.
 * buildPURLString folds case by the type's rules and writes the escaped text into a buffer sized
 * in advance. MakePURLString and MakePURL both start from that split; one yields text, the other a
 * PURL through New.
 */
#include "identity/purl/ecosystem.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "identity/purl/escape.h"
#include "identity/purl/normalize.h"
#include "identity/purl/textutil.h"
#include "identity/purl/types.h"

namespace tarnwick::purl {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Ecosystem words that other words stand for; consulted first.
constexpr Pair kAliases[] = {{"go", "golang"}, {"gem", "rubygems"}, {"composer", "packagist"}};
// Ecosystem words whose package-URL type is spelled differently.
constexpr Pair kEcosystemTypes[] = {
    {"alpine", "apk"},       {"arch", "alpm"},         {"freebsd", "bsd"},
    {"rubygems", "gem"},     {"packagist", "composer"}, {"github-actions", "githubactions"},
};
// Distributions whose package names carry no namespace of their own.
constexpr Pair kDistroNamespaces[] = {{"alpine", "alpine"}, {"arch", "arch"}, {"freebsd", "freebsd"}};

// Linear scan; the first matching key wins, and a word missing from the table comes back as
// fallback.
template <size_t N>
std::string_view lookup(const Pair (&table)[N], std::string_view key, std::string_view fallback) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return fallback;
}

// NormalizeEcosystem without copying when the word is already lower-case.
std::string_view normalizedView(std::string_view ecosystem, std::string& scratch) {
  // The returned view may point into scratch, so scratch must outlive it.
  if (detail::mayHaveUpper(ecosystem)) {
    scratch = base::ToLower(ecosystem);
    ecosystem = scratch;
  }
  // Aliases are applied after lowering: "Go" becomes "go" and then "golang".
  return lookup(kAliases, ecosystem, ecosystem);
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Letters and digits in groups joined by single separators from seps.
bool alnumGroups(std::string_view s, std::string_view seps) {
  if (s.empty() || !isAlnum(s.front()) || !isAlnum(s.back())) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (isAlnum(s[i])) continue;
    // The last character was checked to be alphanumeric, so s[i + 1] is in range. "swift-nio"
    // passes; "-nio" and "a--b" fail.
    if (seps.find(s[i]) == std::string_view::npos || !isAlnum(s[i + 1])) return false;
  }
  return true;
}

// Swift packages are named either by registry identity ("scope.name") or by
// source-repository location ("host/owner/.../repo").
std::optional<detail::SplitName> splitSwift(std::string_view type, std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    size_t dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view scope = text.substr(0, dot), name = text.substr(dot + 1);
    // Registry form: "apple.swift-nio" splits at the first dot into scope "apple" and name
    // "swift-nio". A second dot lands in the name and fails alnumGroups, because "." is not a name
    // separator.
    if (scope.size() >= 40 || name.size() > 100) return std::nullopt;
    if (!alnumGroups(scope, "-") || !alnumGroups(name, "-_")) return std::nullopt;
    return detail::SplitName{type, scope, name};
  }
  size_t last = text.rfind('/');
  if (last == 0 || last == text.size() - 1) return std::nullopt;
  std::string_view before = text.substr(0, last);
  if (before.find("//") != std::string_view::npos) return std::nullopt;
  size_t inner = before.find('/', 1);
  // A "/" after the host that does not end the text before the last "/".
  if (inner == std::string_view::npos || inner == before.size() - 1) return std::nullopt;
  return detail::SplitName{type, before, text.substr(last + 1)};
}

std::optional<detail::SplitName> splitGit(std::string_view type, std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash == text.size() - 1 || text.back() == '/' ||
      text.find("//") != std::string_view::npos) {
    return std::nullopt;
  }
  // The split is at the first "/", so "owner/repo/sub" gives namespace "owner" and name
  // "repo/sub".
  return detail::SplitName{type, text.substr(0, slash), text.substr(slash + 1)};
}

std::string_view trimmedIfNormalised(std::string_view s, bool normalised) {
  return normalised ? detail::trimSlashes(s) : s;
}

}  // namespace

std::string NormalizeEcosystem(std::string_view ecosystem) {
  std::string scratch;
  return std::string(normalizedView(ecosystem, scratch));
}

// "Alpine" lowers to "alpine" and maps to "apk". "gem" first becomes "rubygems" through the alias,
// then maps back to "gem".
std::string EcosystemToPURLType(std::string_view ecosystem) {
  std::string scratch;
  std::string_view key = normalizedView(ecosystem, scratch);
  return std::string(lookup(kEcosystemTypes, key, key));
}

// Reverse of the type table, with no lower-casing: "gem" gives "rubygems", and a type absent from
// the table comes back unchanged.
std::string PURLTypeToEcosystem(std::string_view type) {
  for (const auto& [eco, t] : kEcosystemTypes) {
    if (t == type) return std::string(eco);
  }
  return std::string(type);
}

std::vector<std::string> SupportedEcosystems() {
  std::vector<std::string> out = KnownTypes();
  auto add = [&](std::string_view word) {
    // Known types come first; alias and ecosystem words are appended only when not already listed.
    if (std::find(out.begin(), out.end(), word) == out.end()) out.emplace_back(word);
  };
  for (const auto& [k, _] : kAliases) add(k);
  for (const auto& [k, _] : kEcosystemTypes) add(k);
  return out;
}

bool MayBePackageName(std::string_view ecosystem, std::string_view name) {
  std::string scratch;
  std::string_view key = normalizedView(ecosystem, scratch);
  const size_t slashes = static_cast<size_t>(std::count(name.begin(), name.end(), '/'));
  // A name without "/" is always accepted. With slashes, npm needs exactly one and a leading "@",
  // packagist needs exactly one, and the flat ecosystems below accept none.
  if (slashes == 0) return true;
  if (key == "npm") return slashes == 1 && name.front() == '@';
  if (key == "packagist") return slashes == 1;
  static constexpr std::string_view kFlat[] = {"pypi", "cargo", "rubygems", "nuget", "hex", "pub", "cran", "maven"};
  // Ecosystems not in kFlat, and not handled above, accept any number of slashes.
  return std::find(std::begin(kFlat), std::end(kFlat), key) == std::end(kFlat);
}

namespace detail {

std::optional<SplitName> splitForEcosystem(std::string_view ecosystem, std::string_view name,
                                           std::string& typeScratch) {
  std::string_view key = normalizedView(ecosystem, typeScratch);
  std::string_view type = lookup(kEcosystemTypes, key, key);
  // Only the distributions in kDistroNamespaces get a default namespace, such as "alpine" for
  // "curl". Every other ecosystem gets an empty one.
  std::string_view defaultNs = lookup(kDistroNamespaces, key, "");
  constexpr size_t npos = std::string_view::npos;

  if (key == "npm") {
    size_t slash = name.find('/');
    // An npm name with no "@" scope falls through to the default split below, with the whole name
    // as the name.
    if (!name.empty() && name.front() == '@' && slash != npos) {
      return SplitName{type, name.substr(0, slash), name.substr(slash + 1)};
    }
  } else if (key == "maven") {
    // "org.example:lib" splits into group "org.example" and artifact "lib"; a name without ":" has
    // no namespace.
    if (size_t colon = name.find(':'); colon != npos) {
      return SplitName{type, name.substr(0, colon), name.substr(colon + 1)};
    }
    return SplitName{type, "", name};
  } else if (key == "golang" || key == "docker") {
    size_t slash = name.rfind('/');
    // The split is at the last "/": "github.com/x/y" gives namespace "github.com/x" and name "y".
    // A "/" at position 0 leaves the whole text as the name.
    if (slash != npos && slash != 0) return SplitName{type, name.substr(0, slash), name.substr(slash + 1)};
    return SplitName{type, "", name};
  } else if (key == "packagist") {
    if (size_t slash = name.find('/'); slash != npos) {
      return SplitName{type, name.substr(0, slash), name.substr(slash + 1)};
    }
    return SplitName{type, "", name};
  } else if (key == "github-actions") {
    // Action references may name a directory inside the repository; the
    // identity is the repository alone.
    if (size_t slash = name.find('/'); slash != npos) {
      std::string_view rest = name.substr(slash + 1);
      // "actions/checkout/sub" keeps only "checkout" as the name; the directory after it is
      // dropped.
      return SplitName{type, name.substr(0, slash), rest.substr(0, rest.find('/'))};
    }
    return SplitName{type, "", name};
  } else if (key == "swift") {
    return splitSwift(type, name);
  } else if (key == "vscode-extension") {
    size_t dot = name.find('.');
    // "publisher.ext" splits at the first dot; a dot at either end, or no dot, gives none.
    if (dot == npos || dot == 0 || dot == name.size() - 1) return std::nullopt;
    return SplitName{type, name.substr(0, dot), name.substr(dot + 1)};
  } else if (key == "git") {
    return splitGit(type, name);
  }
  return SplitName{type, defaultNs, name};
}

std::string buildPURLString(const SplitName& split, std::string_view version, std::string_view repositoryURL) {
  std::string_view type = split.type;
  const unsigned rules = typeRules(type);
  // Case folding and slash trimming apply only to a valid type with a non-empty name.
  const bool normalised = validType(type) && !split.name.empty();
  // Slashes are also trimmed for kKeepCase types, even when they are not normalised.
  std::string_view ns = trimmedIfNormalised(split.ns, normalised || (rules & kKeepCase));
  std::string_view name = split.name;

  // Folded copies live here only when folding changes something; the common
  // already-canonical name is borrowed as it is.
  std::string nsBuf, nameBuf, versionBuf;
  if (normalised && !(rules & kKeepCase)) {
    if ((rules & (kLowerNamespace | kFoldNamespace)) && mayHaveUpper(ns)) {
      nsBuf = base::ToLower(ns);
      ns = nsBuf;
    }
    // kFoldName forces lower case; otherwise nameRule picks the rule, which may depend on
    // repositoryURL.
    NameRule rule = rules & kFoldName ? NameRule::Lower : nameRule(rules, repositoryURL);
    // The name is copied only when the rule would change it; otherwise the caller's text is
    // borrowed.
    if (!nameRuleIsNoop(rule, name)) {
      nameBuf = applyNameRule(rule, name);
      name = nameBuf;
    }
    if ((rules & kLowerVersion) && mayHaveUpper(version)) {
      versionBuf = base::ToLower(version);
      version = versionBuf;
    }
  }

  // Types flagged kGitText are written through PURL::ToString instead of the direct writer below.
  if (rules & kGitText) {
    PURL p{.Type = std::string(type), .Namespace = std::string(ns), .Name = std::string(name),
           .Version = std::string(version)};
    if (!repositoryURL.empty()) p.Qualifiers.push_back(purl::Qualifier{"repository_url", std::string(repositoryURL)});
    return p.ToString();
  }

  // The size is the sum of "pkg:" (4), the type, the escaped namespace, the "/", and the escaped
  // name. The optional version adds "@" and its escaped text. The optional qualifier adds
  // "?repository_url=" (16) and the escaped URL.
  size_t size = 4 + type.size() + namespaceEscapedLength(ns, kComponentSet) + 1 + escapedLength(name, kComponentSet);
  if (!version.empty()) size += 1 + escapedLength(version, kComponentSet);
  if (!repositoryURL.empty()) size += 16 + escapedLength(repositoryURL, kQualifierSet);

  std::string out;
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    char* start = p;
    std::memcpy(p, "pkg:", 4);
    p += 4;
    std::memcpy(p, type.data(), type.size());
    p += type.size();
    p = writeNamespace(p, ns, kComponentSet);
    *p++ = '/';
    p = writeEscaped(p, name, kComponentSet);
    if (!version.empty()) {
      *p++ = '@';
      p = writeEscaped(p, version, kComponentSet);
    }
    if (!repositoryURL.empty()) {
      std::memcpy(p, "?repository_url=", 16);
      p += 16;
      p = writeEscaped(p, repositoryURL, kQualifierSet);
    }
    // The string is cut to the bytes the writers actually advanced, so the precomputed size must
    // be at least that.
    return static_cast<size_t>(p - start);
  });
  return out;
}

}  // namespace detail

std::string MakePURLString(std::string_view ecosystem, std::string_view name, std::string_view version) {
  std::string scratch;
  auto split = detail::splitForEcosystem(ecosystem, name, scratch);
  if (!split) return "";
  // Unlike BuildPURLString, the version is used as given and no repository qualifier is added.
  return detail::buildPURLString(*split, version, "");
}

std::optional<PURL> MakePURL(std::string_view ecosystem, std::string_view name, std::string_view version) {
  std::string scratch;
  auto split = detail::splitForEcosystem(ecosystem, name, scratch);
  if (!split) return std::nullopt;
  // Goes through New with the split parts, so the result is a PURL rather than text.
  return New(split->type, split->ns, split->name, version);
}

}  // namespace tarnwick::purl
