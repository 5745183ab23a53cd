// Debian relations: ">>" and "<<" are the strict comparisons.
#include "identity/vers/parser.h"

namespace tarnwick::vers::detail {

base::Result<Range> parseDebianRange(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    t.push_back(text[i]);
    if ((text[i] == '>' || text[i] == '<') && i + 1 < text.size() && text[i + 1] == text[i]) i++;
  }
  return parseConstraints(t, "deb");
}

}  // namespace tarnwick::vers::detail
