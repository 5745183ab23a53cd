#include "enrichment/spdx/category.h"

#include <boost/json.hpp>

#include <algorithm>
#include <unordered_map>

#include "base/text.h"
#include "enrichment/spdx/expression.h"
#include "enrichment/spdx/registry.h"

namespace tarnwick::embedded {
std::string_view LicenceIndex();
}

namespace tarnwick::spdx {
namespace {

struct licenseEntry {
  std::string LicenseKey;
  std::string Category;
  std::string SPDXLicenseKey;
  std::vector<std::string> OtherSPDXKeys;
  bool IsException = false;
  bool IsDeprecated = false;
};

// A missing or null member reads as empty; any other non-text value throws, which decodeIndex
// turns into a failed decode.
std::string textMember(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) throw std::invalid_argument("not a text");
  return std::string(v->get_string());
}

// decodeIndex reads the JSON array of entries; nullopt when any part of it
// is not in the entry format.
std::optional<std::vector<licenseEntry>> decodeIndex(std::string_view json) {
  try {
    boost::json::value doc = boost::json::parse(json);
    std::vector<licenseEntry> out;
    // as_array and as_object throw on values of another kind, so a document that is not an array
    // of objects also ends in nullopt.
    for (const boost::json::value& v : doc.as_array()) {
      const boost::json::object& o = v.as_object();
      licenseEntry e;
      e.LicenseKey = textMember(o, "license_key");
      e.Category = textMember(o, "category");
      e.SPDXLicenseKey = textMember(o, "spdx_license_key");
      if (const boost::json::value* others = o.if_contains("other_spdx_license_keys"); others && !others->is_null()) {
        // Each further key must be text; one value of another kind fails the whole index.
        for (const boost::json::value& k : others->as_array()) e.OtherSPDXKeys.emplace_back(k.as_string());
      }
      if (const boost::json::value* b = o.if_contains("is_exception"); b && b->is_bool()) e.IsException = b->get_bool();
      if (const boost::json::value* b = o.if_contains("is_deprecated"); b && b->is_bool()) e.IsDeprecated = b->get_bool();
      out.push_back(std::move(e));
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

using categoryMap = std::unordered_map<std::string, Category>;

// initCategoryMap enters, for each entry in order, its SPDX key, its further
// SPDX keys and its own key, all in lower case; a later entry wins.
categoryMap initCategoryMap(std::string_view json) {
  categoryMap m;
  auto entries = decodeIndex(json);
  // An undecodable index leaves the map empty, so every lookup then answers Unknown.
  if (!entries) return m;
  m.reserve(entries->size() * 3);
  for (const licenseEntry& e : *entries) {
    // An entry without a category is filed as Unknown rather than skipped.
    Category c = e.Category.empty() ? Category(CategoryUnknown) : e.Category;
    if (!e.SPDXLicenseKey.empty()) m[base::ToLower(e.SPDXLicenseKey)] = c;
    for (const std::string& k : e.OtherSPDXKeys) {
      // Further keys starting with "LicenseRef-", matched in the case written, are not entered.
      if (!k.starts_with("LicenseRef-")) m[base::ToLower(k)] = c;
    }
    m[base::ToLower(e.LicenseKey)] = c;
  }
  return m;
}

const categoryMap& categories() {
  // A function-local static is initialised once, on the first call, even when calls race.
  static const categoryMap m = initCategoryMap(embedded::LicenceIndex());
  return m;
}

}  // namespace

Category LicenseCategory(std::string_view id) {
  const categoryMap& m = categories();
  // A miss retries without a trailing "-only" or "-or-later": "GPL-2.0-or-later" missing from the
  // map is asked again as "gpl-2.0".
  if (auto it = m.find(base::ToLower(id)); it != m.end()) return it->second;
  base::CutSuffix(id, "-only");
  base::CutSuffix(id, "-or-later");
  if (auto it = m.find(base::ToLower(id)); it != m.end()) return it->second;
  return Category(CategoryUnknown);
}

base::Result<std::vector<std::string>> ExtractLicenses(std::string_view expression) {
  std::string_view text = base::TrimSpace(expression);
  if (text.empty()) return base::Fail(ErrEmptyExpression);
  // Strict parsing only: there is no lax rewrite and no size check here, so text that only Parse
  // accepts fails.
  auto tree = parseStrict(text);
  if (!tree) return base::Fail(tree.error());
  std::vector<std::string> terms;
  // Right is pushed before Left, so the left side is popped first and terms come out in the order
  // written.
  std::vector<const Expression*> stack{tree->get()};
  while (!stack.empty()) {
    const Expression* e = stack.back();
    stack.pop_back();
    std::string term;
    switch (e->kind()) {
      case Expression::Kind::And: {
        auto& a = static_cast<const AndExpression&>(*e);
        stack.push_back(a.Right.get());
        stack.push_back(a.Left.get());
        continue;
      }
      case Expression::Kind::Or: {
        auto& o = static_cast<const OrExpression&>(*e);
        stack.push_back(o.Right.get());
        stack.push_back(o.Left.get());
        continue;
      }
      // NONE and NOASSERTION name no licence and add no term.
      case Expression::Kind::SpecialValue: continue;
      case Expression::Kind::LicenseRef: term = e->String(); break;
      case Expression::Kind::License: {
        auto& l = static_cast<const License&>(*e);
        term = l.ID;
        // An identifier already ending in "-or-later" gets no plus, so the term does not say
        // or-later twice.
        if (l.Plus && !l.ID.ends_with("-or-later")) term += '+';
        if (!l.Exception.empty()) term += " WITH " + l.Exception;
        break;
      }
    }
    // Duplicates are dropped by a linear search that keeps the first place a term appears; "MIT
    // AND (MIT OR BSD-3-Clause)" gives "MIT", "BSD-3-Clause".
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
  }
  return terms;
}

bool IsCopyleft(std::string_view category) { return category == CategoryCopyleft || category == CategoryCopyleftLimited; }
bool IsPermissive(std::string_view category) { return category == CategoryPermissive || category == CategoryPublicDomain; }

bool HasCopyleft(std::string_view expression) {
  auto terms = ExtractLicenses(expression);
  // Text that does not parse counts as having no copyleft.
  if (!terms) return false;
  return std::any_of(terms->begin(), terms->end(), [](const std::string& t) { return IsCopyleft(LicenseCategory(t)); });
}

bool IsFullyPermissive(std::string_view expression) {
  auto terms = ExtractLicenses(expression);
  // No terms, as for "NONE", is not fully permissive.
  if (!terms || terms->empty()) return false;
  return std::all_of(terms->begin(), terms->end(), [](const std::string& t) { return IsPermissive(LicenseCategory(t)); });
}

}  // namespace tarnwick::spdx
