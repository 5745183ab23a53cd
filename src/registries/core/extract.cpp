#include "registries/core/extract.h"

#include <algorithm>

#include <boost/json.hpp>

#include "base/text.h"
#include "enrichment/spdx/expression.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::core {

namespace {

// Keeps empty parts, so {"MIT", ""} gives "MIT AND ".
std::string joinAnd(std::span<const std::string> parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += " AND ";
    out += parts[i];
  }
  return out;
}

// Operators need a space on each side and match in any case, so "mit and bsd" counts but "ANDROID"
// does not.
bool hasOperator(std::string_view raw) {
  std::string upper = base::ToUpperASCII(raw);
  for (std::string_view op : {" AND ", " OR ", " WITH "}) {
    if (upper.find(op) != std::string::npos) return true;
  }
  return false;
}

bool isExpression(std::string_view raw) { return hasOperator(raw) || raw.find('(') != std::string_view::npos; }

// A failure is dropped: a licence that cannot be mapped is no licence. The
// single-name normaliser would keep one name of "MIT AND Apache-2.0" (what a
// list of licences joins to, and what registries write as an expression),
// so expressions go through the expression normaliser whole. A name that
// merely looks like one ("The MIT License (MIT)": a parenthesis, no
// operator) is then still read as a name.
std::string normalize(std::string_view raw) {
  // An empty raw text skips both normalisers.
  if (raw.empty()) return {};
  // When the lax expression normaliser fails and the text has an operator, the result is empty and
  // the single-name normaliser is never tried. When the text only has a parenthesis, the
  // single-name normaliser gets a second chance.
  if (isExpression(raw)) {
    auto n = spdx::NormalizeExpressionLax(raw);
    if (n || hasOperator(raw)) return n ? *n : std::string();
  }
  auto n = spdx::Normalize(raw);
  return n ? *n : std::string();
}

constexpr std::string_view licenseKeys[] = {"type", "name", "spdx_id", "license"};
constexpr std::string_view repositoryKeys[] = {"url", "git", "http"};
constexpr std::string_view fundingWords[] = {"fund", "sponsor", "donat"};

}  // namespace

std::string extractLicenseRaw(std::span<const std::string> texts) { return joinAnd(texts); }

std::string extractLicenseRaw(const boost::json::value& v) {
  // A bare text is taken as it is, even when it is empty.
  if (const auto* s = v.if_string()) return std::string(s->data(), s->size());
  if (const auto* o = v.if_object()) {
    // Keys are tried in the order of licenseKeys, and the first non-empty text wins. A key holding
    // a non-text value is skipped rather than failing.
    for (std::string_view k : licenseKeys) {
      auto it = o->find(k);
      if (it != o->end() && it->value().is_string() && !it->value().get_string().empty()) {
        return std::string(it->value().get_string());
      }
    }
    return {};
  }
  // Elements are read recursively, so nested lists flatten. Unlike the span overload, it drops
  // empty results before joining.
  if (const auto* a = v.if_array()) {
    std::vector<std::string> parts;
    for (const auto& e : *a) {
      if (std::string r = extractLicenseRaw(e); !r.empty()) parts.push_back(std::move(r));
    }
    return joinAnd(parts);
  }
  // Numbers, booleans and null give no licence.
  return {};
}

std::string ExtractLicense(const boost::json::value& v) { return normalize(extractLicenseRaw(v)); }
std::string ExtractLicense(std::span<const std::string> texts) { return normalize(extractLicenseRaw(texts)); }

std::string ExtractLicenseFromClassifiers(std::span<const std::string> classifiers) {
  for (const std::string& c : classifiers) {
    // Only the first licence classifier is used; if its name does not normalise, the result is
    // empty and later ones are not tried. For "License :: OSI Approved :: MIT License", the text
    // after the last " :: " is "MIT License".
    if (!c.starts_with("License :: ")) continue;
    size_t at = c.rfind(" :: ");
    return normalize(std::string_view(c).substr(at + 4));
  }
  return {};
}

std::string extractRepoURL(std::span<const std::string> texts) {
  for (const std::string& t : texts) {
    if (std::string p = urlparser::Parse(t); !p.empty()) return p;
  }
  return {};
}

std::string extractRepoURL(const boost::json::value& v) {
  if (const auto* s = v.if_string()) return urlparser::Parse(std::string_view(s->data(), s->size()));
  if (const auto* o = v.if_object()) {
    // A key whose text does not parse falls through to the next key, in the order url, git, http.
    for (std::string_view k : repositoryKeys) {
      auto it = o->find(k);
      if (it == o->end() || !it->value().is_string() || it->value().get_string().empty()) continue;
      if (std::string p = urlparser::Parse(std::string_view(it->value().get_string())); !p.empty()) return p;
    }
    return {};
  }
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (std::string p = extractRepoURL(e); !p.empty()) return p;
    }
  }
  return {};
}

// Null pointers are skipped; the first value that yields a URL wins, so callers list their sources
// in order of preference.
std::string ExtractRepoURLWithFallback(std::initializer_list<const boost::json::value*> values) {
  for (const boost::json::value* v : values) {
    if (!v) continue;
    if (std::string p = extractRepoURL(*v); !p.empty()) return p;
  }
  return {};
}

bool IsFundingLabel(std::string_view label) {
  std::string lower = base::ToLower(label);
  // The stems match anywhere in the lower-cased label, so "Donations" and "GitHub Sponsors" both
  // count.
  return std::any_of(std::begin(fundingWords), std::end(fundingWords),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

void AppendFundingLink(std::vector<std::string>& links, std::string_view link) {
  std::string_view t = base::TrimSpace(link);
  // Duplicates are found by a linear scan of the trimmed text, so a link that differs only in
  // surrounding spaces is not added twice.
  if (t.empty() || std::find(links.begin(), links.end(), t) != links.end()) return;
  links.emplace_back(t);
}

std::vector<std::string> FundingLinksFromLabels(const std::map<std::string, std::string, std::less<>>& labels) {
  std::vector<std::string> out;
  for (const auto& [label, url] : labels) {
    if (IsFundingLabel(label)) AppendFundingLink(out, url);
  }
  // The map yields URLs in label order; sorting makes the result follow the URLs' byte order
  // instead.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarnwick::core
