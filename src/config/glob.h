#pragma once
// Path globs over slash-separated texts: "*" matches a run of characters
// other than "/", "?" one such character, "[...]" a character class (ranges,
// "^" negation) and "\" escapes the next character. A glob matches a whole
// text.
#include <string_view>

#include "base/result.h"

namespace tarnwick::config {

inline const base::Error ErrBadPattern = base::Error::New("syntax error in pattern");

// Whether name matches pattern; ErrBadPattern when the pattern is malformed
// (detected as far as matching had to read it).
base::Result<bool> PathMatch(std::string_view pattern, std::string_view name);
// Whether the whole pattern is well-formed.
bool ValidPathGlob(std::string_view pattern);

}  // namespace tarnwick::config
