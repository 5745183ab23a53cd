#pragma once
// Composer (PHP) version constraints: OR lists ("||" or "|"), AND lists
// (comma or space), caret, tilde, wildcards, hyphen ranges, stability flags
// ("@beta"), branch names ("dev-main") and inline aliases ("... as 1.0.5").
// Bounds are canonical Composer versions ordered by compareComposer, where
// "-dev" is the lowest version of a release line.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "identity/vers/range.h"

namespace tarnwick::vers::detail {

inline const base::Error ErrEmptyComposerConstraint = base::Error::New("empty composer constraint");

base::Result<Range> parseComposerRange(std::string_view text);
base::Result<Range> parseComposerConjunction(std::string_view text);
base::Result<Range> parseComposerConstraint(std::string_view text);
// The constraint without its stability flag, and the flag lower-cased (empty
// for none or "stable").
std::pair<std::string, std::string> splitComposerStabilityFlag(std::string_view text);
base::Result<Range> parseComposerCaretRange(std::string_view version);
base::Result<Range> parseComposerTildeRange(std::string_view version);
base::Result<Range> parseComposerWildcardRange(std::string_view version);
base::Result<Range> parseComposerHyphenRange(std::string_view lower, std::string_view upper);
// The numbers before the wildcard of "1.2.*", and whether the text is a
// wildcard at all.
std::pair<std::vector<std::string>, bool> composerWildcardReleaseParts(std::string_view text);
// The exclusive "-dev" upper bound that raises numbers[position].
std::string incrementComposerRelease(std::vector<std::string> numbers, size_t position);

}  // namespace tarnwick::vers::detail
