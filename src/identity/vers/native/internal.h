#pragma once
// Helpers that several native range syntaxes share. Internal to the version
// module.
#include <string_view>

#include "identity/vers/parser.h"
#include "identity/vers/range_text.h"

namespace tarnwick::vers::detail {

// Splits text at every sep, parses each trimmed part and intersects the
// results left to right; the first error ends it.
template <typename ParseFn>
base::Result<Range> intersectParts(std::string_view text, std::string_view sep, ParseFn parse) {
  return intersectEach(rangetext::splitAll(text, sep),
                       [&](std::string_view part) { return parse(rangetext::trimSpace(part)); });
}

}  // namespace tarnwick::vers::detail
