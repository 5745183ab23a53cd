/*
 * Lower-cases strings, but skips base::ToLower when a quick byte scan shows that nothing could
 * change.
 */
#include "identity/purl/textutil.h"

#include "base/text.h"

namespace tarnwick::purl::detail {

bool mayHaveUpper(std::string_view s) {
  for (unsigned char c : s) {
    // Any byte of 0x80 or above counts because lower-casing a multi-byte character might change
    // it, so such text always takes the slow path.
    if ((c >= 'A' && c <= 'Z') || c >= 0x80) return true;
  }
  return false;
}

void lowerInPlace(std::string& s) {
  if (mayHaveUpper(s)) s = base::ToLower(s);
}

}  // namespace tarnwick::purl::detail
