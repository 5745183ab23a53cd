#pragma once
// Metadata documents the upstream answered 404 for. Clients that try a
// channel's newest index forms first move on to the next form only on a
// 404; remembered, that 404 is answered again without asking the upstream
// while it is fresh, and for as long as the upstream cannot be reached after
// that, so such an install works offline as it did online.
//
// Entries are found by cache key and hold when the 404 was seen; the
// identity checked on reuse is that key alone. At most a bounded number are
// kept, the least recently seen dropped first; a key is dropped through
// Forget as soon as the upstream serves the document.
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"

namespace tarnwick::handler {

class absentDocuments {
 public:
  explicit absentDocuments(size_t maxEntries = 4096) : max_(maxEntries) {}

  void Remember(std::string_view key, base::Time seen);
  void Forget(std::string_view key);
  // When the upstream last answered 404 for the key; none when it has not,
  // or has served the document since.
  std::optional<base::Time> Seen(std::string_view key) const;

 private:
  using order = std::list<std::string>;
  struct entry {
    base::Time seen;
    order::iterator at;
  };
  size_t max_;
  mutable std::mutex mu_;
  order order_;  // most recently seen first
  std::unordered_map<std::string, entry> entries_;
};

}  // namespace tarnwick::handler
