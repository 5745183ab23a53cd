#pragma once
// Dart Pub: strict semantic versions (build metadata counts in the order)
// and the small constraint language of pubspec files ("any", "^1.2.3",
// ">=1.0.0 <2.0.0"). comparePub and validPubVersion are declared with the
// other comparators (comparators.h).
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "identity/vers/interval.h"
#include "identity/vers/range.h"

namespace tarnwick::vers::detail {

inline const base::Error ErrEmptyPubConstraint = base::Error::New("empty pub constraint");

// The length of the Pub version that starts s (MAJOR.MINOR.PATCH, optional
// "-" pre-release and "+" build identifiers), 0 when none does.
size_t pubVersionPrefixLen(std::string_view s);
// The text after the first "+", empty when none.
std::string_view pubBuildIdentifier(std::string_view v);

base::Result<Range> parsePubRange(std::string_view text);
base::Result<std::vector<std::string>> tokenizePubConstraints(std::string_view text);
base::Result<Range> parsePubConstraint(std::string_view token);
base::Result<Range> parsePubCaretRange(std::string_view version);
Range adjustPubExclusiveUpperBounds(Range r);
bool pubUpperNeedsFirstPrerelease(const Interval& i);

}  // namespace tarnwick::vers::detail
