/*
 * Looks up the per-type normalisation bits in a constant table and turns them into a rule for
 * names. A caller passes a lower-case type to typeRules once, gives those bits and the
 * repository_url value to nameRule, then rewrites the name with applyNameRule or first asks
 * nameRuleIsNoop whether the text can be kept as it is. validType checks a type's spelling before
 * any lookup is worth making.
 */
#include "identity/purl/normalize.h"

#include <algorithm>

#include "base/text.h"
#include "identity/purl/textutil.h"

namespace tarnwick::purl::detail {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct TypeRules {
  std::string_view type;
  unsigned rules;
};

// Every type with a rule of its own. Folding rules are part of the stored
// key format: changing a row orphans existing rows.
constexpr TypeRules kTypeRules[] = {
    {"alpm", kLowerNamespace | kLowerName},
    {"apk", kLowerNamespace | kLowerName},
    {"bitbucket", kLowerNamespace | kLowerName},
    {"bitnami", kLowerName},
    {"brew", kLowerNamespace | kLowerName},
    {"bsd", kFoldNamespace},
    {"chrome-extension", kLowerName},
    {"composer", kLowerNamespace | kLowerName},
    {"deb", kLowerNamespace | kLowerName},
    {"git", kGitText},
    {"github", kLowerNamespace | kLowerName},
    {"golang", kLowerNamespace | kLowerName | kKeepCase},
    {"huggingface", kLowerVersion},
    {"mlflow", kMLflowName},
    {"pypi", kPyPIName},
    {"qpkg", kLowerNamespace},
    {"rpm", kLowerNamespace},
    {"vscode-extension", kFoldNamespace | kFoldName},
};

}  // namespace

// An empty type is rejected; a digit may not come first, so "3d" fails and "x3d" passes. Any byte
// outside ASCII letters, digits and ".+-" fails.
bool validType(std::string_view type) {
  if (type.empty()) return false;
  for (size_t i = 0; i < type.size(); ++i) {
    char c = type[i];
    bool ok = isLetter(c) || c == '.' || c == '+' || c == '-' || (i > 0 && isDigit(c));
    if (!ok) return false;
  }
  return true;
}

// A linear, exact and case-sensitive search, so an upper-case type finds no row and gets 0, the
// same as an unknown type.
unsigned typeRules(std::string_view type) {
  for (const TypeRules& row : kTypeRules) {
    if (row.type == type) return row.rules;
  }
  return 0;
}

// PyPI is tested before the plain lower-case bit, so it wins if a row ever carries both. mlflow
// names fold only when the repository URL contains "databricks" anywhere in it; otherwise they
// fall through to Keep.
NameRule nameRule(unsigned rules, std::string_view repositoryURL) {
  if (rules & kPyPIName) return NameRule::PyPI;
  if (rules & kLowerName) return NameRule::Lower;
  if ((rules & kMLflowName) && repositoryURL.find("databricks") != std::string_view::npos) return NameRule::Lower;
  return NameRule::Keep;
}

std::string applyNameRule(NameRule rule, std::string_view name) {
  switch (rule) {
    case NameRule::Keep:
      return std::string(name);
    case NameRule::Lower:
      return base::ToLower(name);
    // Folds first and then swaps underscores, so "Foo_Bar" becomes "foo-bar".
    case NameRule::PyPI: {
      std::string out = base::ToLower(name);
      std::replace(out.begin(), out.end(), '_', '-');
      return out;
    }
  }
  // Reached only for a value outside the three enumerators; the name is then copied unchanged.
  return std::string(name);
}

// Mirrors applyNameRule case by case: a PyPI name counts as unchanged only when mayHaveUpper
// reports false and it also holds no underscore.
bool nameRuleIsNoop(NameRule rule, std::string_view name) {
  switch (rule) {
    case NameRule::Keep:
      return true;
    case NameRule::Lower:
      return !mayHaveUpper(name);
    case NameRule::PyPI:
      return !mayHaveUpper(name) && name.find('_') == std::string_view::npos;
  }
  return true;
}

}  // namespace tarnwick::purl::detail
