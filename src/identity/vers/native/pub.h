#pragma once
// Dart Pub constraints: the small language of pubspec files ("any",
// "^1.2.3", ">=1.0.0 <2.0.0"). The versions themselves are read in
// schemes/pub.h.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "identity/vers/interval.h"
#include "identity/vers/range.h"

namespace tarnwick::vers::detail {

inline const base::Error ErrEmptyPubConstraint = base::Error::New("empty pub constraint");

base::Result<Range> parsePubRange(std::string_view text);
base::Result<std::vector<std::string>> tokenizePubConstraints(std::string_view text);
base::Result<Range> parsePubConstraint(std::string_view token);
base::Result<Range> parsePubCaretRange(std::string_view version);
Range adjustPubExclusiveUpperBounds(Range r);
bool pubUpperNeedsFirstPrerelease(const Interval& i);

}  // namespace tarnwick::vers::detail
