// Normalize: free-form licence names to SPDX identifiers, through the
// registry first and then a fixed order of rewriting rules.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "base/text.h"
#include "enrichment/spdx/expression.h"
#include "enrichment/spdx/registry.h"

namespace tarnwick::spdx {
namespace {

// White space of the name rules: the five bytes that "\s" matches in the
// patterns (vertical tab excluded).
bool isRegexpSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

long indexFoldASCII(std::string_view s, std::string_view part, size_t start) {
  if (part.size() > s.size()) return -1;
  for (size_t i = start; i + part.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < part.size() && lowerASCII(s[i + k]) == lowerASCII(part[k])) ++k;
    if (k == part.size()) return static_cast<long>(i);
  }
  return -1;
}

bool containsFold(std::string_view s, std::string_view part) {
  if (part.empty()) return true;
  if (hasNonASCII(s)) return base::ToUpper(s).find(base::ToUpper(part)) != std::string::npos;
  return indexFoldASCII(s, part, 0) >= 0;
}

bool hasASCIILower(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Letters make up words, and so does every byte of a non-ASCII character.
bool isWordByte(char c) { return isASCIILetter(c) || static_cast<unsigned char>(c) >= 0x80; }

// The keys of transpositions and last resorts match only as whole words,
// or "ISC" would be found in "Misc" and "IST" in "Distribution": where a key
// begins (ends) with a letter, no letter may stand right before (after) it.
// A version marker may follow directly, as in "GPLv3".
bool wholeWordAt(std::string_view s, size_t at, std::string_view key) {
  if (isASCIILetter(key.front()) && at > 0 && isWordByte(s[at - 1])) return false;
  size_t end = at + key.size();
  if (!isASCIILetter(key.back()) || end == s.size() || !isWordByte(s[end])) return true;
  return (s[end] == 'v' || s[end] == 'V') && end + 1 < s.size() && isDigit(s[end + 1]);
}

// The first whole-word occurrence of key at or after start, ignoring ASCII
// case; -1 when there is none.
long indexWordFold(std::string_view s, std::string_view key, size_t start) {
  for (long at = indexFoldASCII(s, key, start); at >= 0; at = indexFoldASCII(s, key, size_t(at) + 1)) {
    if (wholeWordAt(s, size_t(at), key)) return at;
  }
  return -1;
}

bool containsWordFold(std::string_view s, std::string_view key) { return indexWordFold(s, key, 0) >= 0; }

struct transposition {
  std::string from, to;
};

struct lastResort {
  std::string substring, license;
};

// Longer keys first, equal lengths in byte order.
bool longerFirst(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() > b.size();
  return a < b;
}

struct rules {
  std::vector<transposition> transpositions;
  std::vector<lastResort> lastResorts;
  std::unique_ptr<RE2> p1, p2, p3, p4, p5, p6, p7, p8;
};

const rules& theRules() {
  static const rules r = [] {
    rules r;
    static constexpr std::pair<std::string_view, std::string_view> kTranspositions[] = {
        {"The Apache Software License, Version 2.0", "Apache-2.0"}, {"Apache Software License, Version 2.0", "Apache-2.0"},
        {"The Apache License, Version 2.0", "Apache-2.0"}, {"Apache License, Version 2.0", "Apache-2.0"},
        {"GNU Lesser General Public License v2.0", "LGPL-2.0"}, {"GNU Lesser General Public License v2", "LGPL-2.0"},
        {"GNU Lesser General Public License v2.1", "LGPL-2.1"}, {"GNU LESSER GENERAL PUBLIC LICENSE", "LGPL-2.1"},
        {"GNU Lesser General Public License", "LGPL-2.1"}, {"LESSER GENERAL PUBLIC LICENSE", "LGPL-2.1"},
        {"Lesser General Public License", "LGPL-2.1"}, {"GNU Lesser General Public License v3.0", "LGPL-3.0"},
        {"GNU Lesser General Public License v3", "LGPL-3.0"}, {"GNU AFFERO GENERAL PUBLIC LICENSE", "AGPL"},
        {"AFFERO GENERAL PUBLIC LICENSE", "AGPL"}, {"APGL", "AGPL"}, {"Universal Permissive License", "UPL"},
        {"The Apache Software License", "Apache"}, {"Apache Software License", "Apache"}, {"APL", "Apache"},
        {"GNU GENERAL PUBLIC LICENSE", "GPL"}, {"GNU General Public License", "GPL"}, {"GNU Public License", "GPL"},
        {"Gnu public license", "GPL"}, {"GNU GLP", "GPL"}, {"GNU GPL", "GPL"}, {"GNU/GPL", "GPL"}, {"GLP", "GPL"},
        {"GNU", "GPL"}, {"GUN", "GPL"}, {"Gpl", "GPL"}, {"Eclipse Public License", "EPL"},
        {"Mozilla Public License", "MPL"}, {"The MIT License", "MIT"}, {"MTI", "MIT"}, {" International", ""},
        {" License", ""}, {"-License", ""}, {"+", ""}, {" or later", "+"}, {"-or-later", "+"}, {"GNU LGPL", "LGPL"},
        {"GNU/GPLv", "GPLv"}, {"Claude", "Clause"}, {"WTFGPL", "WTFPL"}, {"APLv", "Apache-"}, {"ISD", "ISC"},
        {"IST", "ISC"}, {"WTH", "WTF"},
    };
    for (const auto& [from, to] : kTranspositions) r.transpositions.push_back({std::string(from), std::string(to)});
    std::stable_sort(r.transpositions.begin(), r.transpositions.end(),
                     [](const transposition& a, const transposition& b) { return longerFirst(a.from, b.from); });

    static constexpr std::pair<std::string_view, std::array<std::string_view, 7>> kLastResorts[] = {
        {"EPL-2.0", {"ECLIPSE PUBLIC LICENSE, VERSION 2", "ECLIPSE PUBLIC LICENSE V2", "ECLIPSE PUBLIC LICENSE 2", "EPL 2", "EPL-2", "EPL2"}},
        {"PSF-2.0", {"PYTHON SOFTWARE FOUNDATION", "PSF-2", "PSF"}},
        {"EPL-1.0", {"ECLIPSE PUBLIC LICENSE 1", "ECLIPSE", "EPL 1", "EPL-1", "EPL1", "EPL"}},
        {"EUPL-1.2", {"EUROPEAN UNION PUBLIC", "EUPL"}},
        {"MITNFA", {"MIT +NO-FALSE-ATTRIBS"}},
        // The whole word: "UNLICENSED" is no licence at all (see normalizeName).
        {"Unlicense", {"PUBLIC DOMAIN", "PUBLIC-DOMAIN", "PUBLICDOMAIN", "UNLICENSE"}},
        // The names the licence list gives these; without their own rows the
        // shorter "MIT" and "BSD" rows would take them.
        {"MIT-0", {"MIT NO ATTRIBUTION"}},
        {"0BSD", {"ZERO CLAUSE", "ZERO-CLAUSE"}},
        // Unversioned, read like the unversioned GPL and LGPL rows below (the
        // latest version, or later); without it "GNU" made these the GPL.
        {"GFDL-1.3-or-later", {"FREE DOCUMENTATION", "GFDL"}},
        // The Library GPL was published in version 2.0 only (2.1 was renamed
        // the Lesser GPL), read like the "LGPLV2" row.
        {"LGPL-2.0-only", {"LIBRARY GENERAL PUBLIC"}},
        {"Artistic-1.0", {"ARTISTIC 1", "ARTISTIC-1", "ARTISTIC_1"}},
        {"Artistic-2.0", {"ARTISTIC 2", "ARTISTIC-2", "ARTISTIC_2", "ARTISTIC"}},
        {"OFL-1.1", {"OPEN FONT", "OFL"}},
        {"wxWindows", {"WXWIDGETS", "WXWINDOWS"}},
        {"BSD-2-Clause", {"2 CLAUSE", "2-CLAUSE", "BSD"}},
        {"BSD-3-Clause", {"3 CLAUSE", "3-CLAUSE"}},
        {"LGPL-2.1-or-later", {"LGPL2.1+"}},
        {"LGPL-2.1-only", {"LGPLV2.1", "LGPL2.1"}},
        {"AGPL-3.0-or-later", {"AFFERO", "AGPL"}},
        {"Apache-2.0", {"APACHE", "ASL 2", "ASL-2", "ALV2", "ASL2", "AL2", "ASL"}},
        // There never was an LGPL 1.0: the row keeps these names from the
        // bare "LGPL" row, and its value, which is not on the licence list,
        // makes normalizeName refuse them.
        {"LGPL-1.0-only", {"LGPL-1", "LGPLV1"}},
        {"LGPL-2.0-only", {"LGPL-2", "LGPLV2"}},
        {"Artistic-1.0-Perl", {"PERL 5", "PERL_5", "PERL5"}},
        {"Python-2.0", {"PYTHON"}},
        {"BSL-1.0", {"BOOST"}},
        {"GPL-1.0-only", {"GPL-1", "GPLV1"}},
        {"GPL-2.0-only", {"GPL-2", "GPLV2"}},
        {"PHP-3.01", {"PHP-3", "PHP"}},
        {"Beerware", {"BEER"}},
        {"CDDL-1.1", {"CDDL"}},
        {"WTFPL", {"FUCK", "WTF"}},
        {"ISC", {"ISCL", "ICS", "ISC"}},
        {"LGPL-3.0-or-later", {"LGPL"}},
        {"Zlib", {"ZLIB"}},
        {"CC0-1.0", {"CC0"}},
        {"GPL-3.0-or-later", {"GNU", "GPL"}},
        {"MIT", {"MIT"}},
        {"MPL-2.0", {"MPL"}},
        {"UPL-1.0", {"UPL"}},
        {"X11", {"X11"}},
        {"ZPL-2.1", {"ZPL"}},
    };
    for (const auto& [license, subs] : kLastResorts) {
      for (std::string_view s : subs) {
        if (!s.empty()) r.lastResorts.push_back({std::string(s), std::string(license)});
      }
    }
    std::stable_sort(r.lastResorts.begin(), r.lastResorts.end(),
                     [](const lastResort& a, const lastResort& b) { return longerFirst(a.substring, b.substring); });

    r.p1 = std::make_unique<RE2>(R"((?i)(-|\s)clause(-|\s)(\d))");
    r.p2 = std::make_unique<RE2>(R"((?i)\b(Modified|New|Revised)(-|\s)?BSD((-|\s)License)?)");
    r.p3 = std::make_unique<RE2>(R"((?i)\bSimplified(-|\s)?BSD((-|\s)License)?)");
    r.p4 = std::make_unique<RE2>(R"((?i)\b(Free|Net)(-|\s)?BSD((-|\s)Licen[sc]e)?)");
    r.p5 = std::make_unique<RE2>(R"((?i)\bClear(-|\s)?BSD((-|\s)License)?)");
    r.p6 = std::make_unique<RE2>(R"((?i)\b(Old|Original)(-|\s)?BSD((-|\s)License)?)");
    r.p7 = std::make_unique<RE2>(R"(\s+(\d))");
    r.p8 = std::make_unique<RE2>(R"(\d\.\d)");
    return r;
  }();
  return r;
}

std::string replaceAll(std::string_view s, const RE2& re, std::string_view rewrite) {
  std::string out(s);
  RE2::GlobalReplace(&out, re, rewrite);
  return out;
}

std::string replaceWhitespace(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (!isRegexpSpace(s[i])) {
      out += s[i++];
      continue;
    }
    while (i < s.size() && isRegexpSpace(s[i])) ++i;
    out += replacement;
  }
  return out;
}

// The end of the text before a digit at end, less the white space directly
// before it and then at most one comma, never reaching back before floor.
size_t trimBeforeDigit(std::string_view s, size_t end, size_t floor) {
  while (end > floor && isRegexpSpace(s[end - 1])) --end;
  if (end > floor && s[end - 1] == ',') --end;
  return end;
}

std::string replaceSeparatedDigits(std::string_view s, bool finalOnly) {
  if (finalOnly) {
    if (s.empty() || !isDigit(s.back())) return std::string(s);
    std::string out(s.substr(0, trimBeforeDigit(s, s.size() - 1, 0)));
    out += '-';
    out += s.back();
    out += ".0";
    return out;
  }
  std::string out;
  size_t prev = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!isDigit(s[i])) continue;
    out.append(s.substr(prev, trimBeforeDigit(s, i, prev) - prev));
    out += '-';
    out += s[i];
    prev = i + 1;
  }
  out.append(s.substr(prev));
  return out;
}

// Where a version match begins: before the white space and the one comma or
// dash (and the white space before that) that set the marker off, as in
// "Apache License, Version 2.0" and "Eclipse Public License - v 2.0".
size_t trimBeforeVersion(std::string_view s, size_t p, size_t floor) {
  while (p > floor && isRegexpSpace(s[p - 1])) --p;
  if (p > floor && (s[p - 1] == ',' || s[p - 1] == '-')) {
    --p;
    while (p > floor && isRegexpSpace(s[p - 1])) --p;
  }
  return p;
}

bool hasVersionWord(std::string_view s) { return containsFold(s, "v") || containsFold(s, "version"); }

struct versionMatch {
  size_t start = 0, end = 0;
  char digit = 0;
  bool found = false;
};

versionMatch findVersion(std::string_view s, size_t start, bool finalOnly) {
  for (size_t p = start; p < s.size(); ++p) {
    size_t m;
    if (p + 7 <= s.size() && base::EqualFoldASCII(s.substr(p, 7), "version")) {
      m = p + 7;
    } else if (s[p] == 'v' || s[p] == 'V') {
      m = (p + 1 < s.size() && s[p + 1] == '.') ? p + 2 : p + 1;
    } else {
      continue;
    }
    while (m < s.size() && isRegexpSpace(s[m])) ++m;
    if (m >= s.size() || !isDigit(s[m])) continue;
    if (finalOnly && m + 1 != s.size()) continue;
    return {trimBeforeVersion(s, p, start), m + 1, s[m], true};
  }
  return {};
}

std::string replaceVersion(std::string_view s, bool finalOnly) {
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    versionMatch m = findVersion(s, pos, finalOnly);
    if (!m.found) break;
    out.append(s.substr(pos, m.start - pos));
    out += '-';
    out += m.digit;
    if (finalOnly) out += ".0";
    pos = m.end;
  }
  out.append(s.substr(pos));
  return out;
}

std::string normalizeNumberedClause(std::string_view s) {
  if (s.empty() || !isDigit(s.back())) return std::string(s);
  char d = s.back();
  std::string_view base = s.substr(0, s.size() - 1);
  if (!base.empty() && (base.back() == '-' || isRegexpSpace(base.back()))) base.remove_suffix(1);
  const std::string suffix = std::string("-") + d + "-Clause";
  std::string_view hit = lookupLicenseWithSuffix(base, suffix);
  return hit.empty() ? std::string(s) : std::string(hit);
}

bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return containsFold(s, p); });
}

void replaceExact(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// One transform of the name rules; nullopt when its condition fails.
std::optional<std::string> applyTransform(int n, std::string_view s) {
  const rules& r = theRules();
  auto has = [&](char c) { return s.find(c) != std::string_view::npos; };
  auto hasSpace = [&] { return std::any_of(s.begin(), s.end(), isRegexpSpace); };
  auto hasDigit = [&] { return std::any_of(s.begin(), s.end(), isDigit); };
  switch (n) {
    case 1:
      if (!hasNonASCII(s)) return std::nullopt;
      return base::ToUpper(s);
    case 2: {
      if (!has('.')) return std::nullopt;
      std::string out;
      for (char c : s) {
        if (c != '.') out += c;
      }
      return out;
    }
    case 3:
      if (!hasSpace()) return std::nullopt;
      return replaceWhitespace(s, "");
    case 4:
      if (!hasSpace()) return std::nullopt;
      return replaceWhitespace(s, "-");
    case 5: {
      size_t v = s.find('v');
      if (v == std::string_view::npos) return std::nullopt;
      std::string out(s);
      out.replace(v, 1, "-");
      return out;
    }
    case 6:
    case 7:
      if (!hasDigit()) return std::nullopt;
      return replaceSeparatedDigits(s, n == 7);
    case 8:
    case 9:
      if (!hasVersionWord(s)) return std::nullopt;
      return replaceVersion(s, n == 9);
    case 10: {
      if (!has('/')) return std::nullopt;
      std::string out(s);
      std::replace(out.begin(), out.end(), '/', '-');
      return out;
    }
    case 11: {
      std::string_view suffix = s.find("3.0") != std::string_view::npos ? "-or-later" : "-only";
      std::string_view hit = lookupLicenseWithSuffix(s, suffix);
      return hit.empty() ? std::string(s) : std::string(hit);
    }
    case 12:
      if (!s.ends_with('-')) return std::nullopt;
      return std::string(s) + "only";
    case 13: {
      if (s.empty() || !isDigit(s.back())) return std::nullopt;
      std::string out(s.substr(0, s.size() - 1));
      out += '-';
      out += s.back();
      out += ".0";
      return out;
    }
    case 14: return normalizeNumberedClause(s);
    case 15:
      if (!containsFold(s, "clause")) return std::nullopt;
      return replaceAll(s, *r.p1, "-\\3-Clause");
    case 16:
      if (!containsFold(s, "BSD") || !containsAny(s, {"Modified", "New", "Revised"})) return std::nullopt;
      return replaceAll(s, *r.p2, "BSD-3-Clause");
    case 17:
      if (!containsFold(s, "BSD") || !containsFold(s, "Simplified")) return std::nullopt;
      return replaceAll(s, *r.p3, "BSD-2-Clause");
    case 18: {
      if (!containsFold(s, "BSD") || !containsAny(s, {"Free", "Net"})) return std::nullopt;
      std::string group;
      if (!RE2::PartialMatch(s, *r.p4, &group) || group.empty()) return std::nullopt;
      std::string out = "BSD-2-Clause-";
      out += static_cast<char>(group[0] >= 'a' && group[0] <= 'z' ? group[0] - 32 : group[0]);
      out += base::ToLowerASCII(group.substr(1));
      out += "BSD";
      return out;
    }
    case 19:
      if (!containsFold(s, "BSD") || !containsFold(s, "Clear")) return std::nullopt;
      return replaceAll(s, *r.p5, "BSD-3-Clause-Clear");
    case 20:
      if (!containsFold(s, "BSD") || !containsAny(s, {"Old", "Original"})) return std::nullopt;
      return replaceAll(s, *r.p6, "BSD-4-Clause");
    case 21:
      if (!hasPrefixFold(s, "BY-")) return std::nullopt;
      return "CC-" + std::string(s);
    case 22: {
      bool any = false;
      for (std::string_view w : {"Attribution", "NonCommercial", "NoDerivatives", "ShareAlike"}) {
        any = any || s.find(w) != std::string_view::npos;
      }
      if (!any) return std::nullopt;
      std::string out(s);
      replaceExact(out, "Attribution", "BY");
      replaceExact(out, "NonCommercial", "NC");
      replaceExact(out, "NoDerivatives", "ND");
      replaceExact(out, "ShareAlike", "SA");
      RE2::GlobalReplace(&out, *r.p7, "-\\1");
      replaceExact(out, " International", "");
      if (out != s && !out.starts_with("CC-")) {
        out = "CC-" + out;
        if (!RE2::PartialMatch(out, *r.p8)) out += "-4.0";
      }
      return out;
    }
    default: return std::nullopt;
  }
}

constexpr int kTransforms = 22;

std::string tryTransforms(std::string_view s) {
  bool plus = s.ends_with('+');
  std::string_view base = plus ? s.substr(0, s.size() - 1) : s;
  if (plus && hasASCIILower(base)) {
    std::string_view hit = lookupLicense(base);
    if (!hit.empty()) return upgradeGPL(std::string(hit) + "+");
  }
  for (int n = 1; n <= kTransforms; ++n) {
    if (auto t = applyTransform(n, s)) {
      std::string_view r = base::TrimSpace(*t);
      if (r != s) {
        std::string_view hit = lookupLicense(r);
        if (!hit.empty()) return upgradeGPL(hit);
      }
    }
    if (!plus) continue;
    if (auto t = applyTransform(n, base)) {
      std::string_view r = base::TrimSpace(*t);
      if (r != base) {
        std::string_view hit = lookupLicense(r);
        if (!hit.empty()) return upgradeGPL(std::string(hit) + "+");
      }
    }
  }
  return {};
}

// replaceAllFold replaces every whole-word occurrence of the
// transposition's key, found ignoring ASCII case, by its replacement.
std::string replaceAllFold(std::string_view s, const transposition& t) {
  std::string out;
  size_t pos = 0;
  for (long at = indexWordFold(s, t.from, 0); at >= 0; at = indexWordFold(s, t.from, pos)) {
    out.append(s.substr(pos, static_cast<size_t>(at) - pos));
    out += t.to;
    pos = static_cast<size_t>(at) + t.from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string tryTranspositions(std::string_view s) {
  for (const transposition& t : theRules().transpositions) {
    if (!containsWordFold(s, t.from)) continue;
    std::string r = replaceAllFold(s, t);
    std::string_view hit = lookupLicense(r);
    if (!hit.empty()) return upgradeGPL(hit);
    std::string viaTransforms = tryTransforms(r);
    if (!viaTransforms.empty()) return viaTransforms;
  }
  return {};
}

std::string tryLastResorts(std::string_view s) {
  for (const lastResort& l : theRules().lastResorts) {
    if (containsWordFold(s, l.substring)) return upgradeGPL(l.license);
  }
  return {};
}

std::string tryTranspositionsWithLastResorts(std::string_view s) {
  for (const transposition& t : theRules().transpositions) {
    if (!containsWordFold(s, t.from)) continue;
    std::string r = tryLastResorts(replaceAllFold(s, t));
    if (!r.empty()) return r;
  }
  return {};
}

// The registry and the rules in their order; empty when none applies.
std::string resolveName(std::string_view s) {
  if (std::string_view hit = lookupLicense(s); !hit.empty()) return upgradeGPL(hit);
  if (s.ends_with('+')) {
    std::string_view hit = lookupLicense(s.substr(0, s.size() - 1));
    if (!hit.empty()) return upgradeGPL(std::string(hit) + "+");
  }
  for (auto attempt : {tryTransforms, tryTranspositions, tryLastResorts, tryTranspositionsWithLastResorts}) {
    std::string r = attempt(s);
    if (!r.empty()) return r;
  }
  return {};
}

// An identifier on the licence list as the list writes it, or that and "+".
bool onLicenseList(std::string_view id) {
  if (id.ends_with('+')) id.remove_suffix(1);
  return !id.empty() && lookupLicense(id) == id;
}

// The text Normalize hands to the name rules: the words as the lax rewrite
// joins a run of them, so that both read a name alike ("GPL V2 +" is
// "GPL V2+" to both).
std::string canonicalName(const std::vector<tokenForNorm>& tokens) {
  std::string out;
  bool wordBefore = false;  // a plus sign joins only a word
  for (const tokenForNorm& t : tokens) {
    if (t.isPlus) {
      if (wordBefore) out += '+';
      continue;
    }
    if (t.value != ")" && !out.empty() && !out.ends_with('(')) out += ' ';
    out += t.value;
    wordBefore = !t.isParen;
  }
  return out;
}

}  // namespace

base::Result<std::string> normalizeName(std::string_view name) {
  name = base::TrimSpace(name);
  if (name.empty()) return base::Fail(ErrInvalidLicense);
  // npm's "UNLICENSED" says that no licence is granted: read as the
  // public-domain Unlicense, a proprietary package would pass for free.
  if (base::EqualFoldASCII(name, "UNLICENSED")) return base::Fail(ErrInvalidLicense);
  std::string id = resolveName(name);
  if (id.empty() && name.ends_with('+')) {
    std::string base = resolveName(name.substr(0, name.size() - 1));
    if (!base.empty()) id = upgradeGPL(base + "+");
  }
  // A rule may name a licence that the list does not hold; such a name is
  // refused rather than passed on as an identifier that does not exist.
  if (id.empty() || !onLicenseList(id)) return base::Fail(ErrInvalidLicense);
  return id;
}

base::Result<std::string> Normalize(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return base::Fail(ErrInvalidLicense);
  std::vector<tokenForNorm> tokens = tokenizeForNormalization(s);
  // Metadata fields often hold a whole expression: it is read as one, so
  // that no licence of it is dropped.
  if (std::any_of(tokens.begin(), tokens.end(), [](const tokenForNorm& t) { return t.isOp; })) {
    auto r = NormalizeExpressionLax(s);
    if (!r) return base::Fail(ErrInvalidLicense);
    return r;
  }
  return normalizeName(canonicalName(tokens));
}

}  // namespace tarnwick::spdx
