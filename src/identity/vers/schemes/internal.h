#pragma once
// Helpers that several version schemes share: the epoch, main part and tail
// split of the Debian and RPM families, and a three-way sign. Internal to the
// version module. Header-only so that the comparators inline them.
#include <string_view>

#include "identity/vers/comparators.h"
#include "identity/vers/numeric.h"

namespace tarnwick::vers::detail {

inline int sign(bool less) { return less ? -1 : 1; }

struct threeParts {
  std::string_view epoch, main, tail;
};

// Epoch before the first ":" (empty when none); the rest split at its last
// "-" into the main part and the tail, which is noTail when there is no "-".
inline threeParts splitEpochMainTail(std::string_view v, std::string_view noTail) {
  threeParts p;
  if (size_t colon = v.find(':'); colon != std::string_view::npos) {
    p.epoch = v.substr(0, colon);
    v.remove_prefix(colon + 1);
  }
  if (size_t dash = v.rfind('-'); dash != std::string_view::npos) {
    p.main = v.substr(0, dash);
    p.tail = v.substr(dash + 1);
  } else {
    p.main = v;
    p.tail = noTail;
  }
  return p;
}

// Epochs by number (empty counts as 0), then the main parts, then the tails.
template <typename PartCmp>
int compareThreeParts(const threeParts& x, const threeParts& y, PartCmp&& part) {
  if (int c = cmpNumStr(x.epoch, y.epoch)) return c;
  if (int c = part(x.main, y.main)) return c;
  return part(x.tail, y.tail);
}

// Whether every byte of s is an ASCII letter or digit or one of extra.
inline bool onlyChars(std::string_view s, std::string_view extra) {
  for (char c : s) {
    if (!isAlnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace tarnwick::vers::detail
