#pragma once
// The case and spelling rules that package-URL normalisation applies per
// type. Shared by the record (New, Parse, Normalize) and by the identity-key
// builder, which applies the same rules to borrowed text without building a
// record.
#include <string>
#include <string_view>

namespace tarnwick::purl::detail {

// A type is a letter, "." , "+" or "-" followed by letters, digits, ".", "+"
// and "-".
bool validType(std::string_view type);

// The per-type rules of package-URL normalisation, as bits, so that a
// caller looks the type up once instead of testing it against each list.
enum TypeRule : unsigned {
  kLowerNamespace = 1u << 0,  // the record normalisation folds the namespace
  kLowerName = 1u << 1,       // ... and the name
  kPyPIName = 1u << 2,        // pypi: "_" -> "-", then folded
  kMLflowName = 1u << 3,      // folded only on databricks registries
  kLowerVersion = 1u << 4,    // huggingface revisions
  kFoldNamespace = 1u << 5,   // folded after the record normalisation (bsd, vscode-extension)
  kFoldName = 1u << 6,        // ... and the name (vscode-extension)
  kKeepCase = 1u << 7,        // golang: module paths keep the caller's case
  kGitText = 1u << 8,         // git: the host alone is the namespace
};
// The rules of a lower-case type; 0 for types without any.
unsigned typeRules(std::string_view type);

enum class NameRule { Keep, Lower, PyPI };
// How the record normalisation rewrites a name of a type with these rules;
// repositoryURL is the repository_url qualifier.
NameRule nameRule(unsigned rules, std::string_view repositoryURL);

// Applies a name rule to text: lower-casing, or for pypi "_" -> "-" and
// lower-casing.
std::string applyNameRule(NameRule rule, std::string_view name);

// True when applying the rule would change nothing, so a caller can keep
// borrowing the text instead of copying it.
bool nameRuleIsNoop(NameRule rule, std::string_view name);

}  // namespace tarnwick::purl::detail
