#pragma once
// The metadata rows that fresh hits of rewritten documents read (the cached
// document's row and the rewritten document's date), kept in memory in
// front of the database, so such a hit costs no query.
//
// Entries are found by key and leave least recently used, within a bound on
// entries and bytes. Every write of this process to a kept row drops its
// entry once committed; a lookup that read the database while a drop ran
// keeps nothing, so a row read before a commit cannot linger after it.
//
// Rows written by another instance sharing the database are not seen here
// until an entry is older than the age bound. The document row is read
// from here only to find a rewrite already made from its digest, so a row
// kept too long serves the rewrite of the document it names, for at most
// that bound; the date is only the Last-Modified of such a rewrite.
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "store/database/metadata.h"

namespace tarnwick::database {

struct MetadataIndexLimits {
  size_t Entries = 4096;
  size_t Bytes = 4 << 20;
  base::Duration MaxAge = 5 * base::Second;
};

template <typename Row>
class keptMetadataRows {
 public:
  explicit keptMetadataRows(MetadataIndexLimits limits) : limits_(limits) {}

  // The drop count, read before a database lookup whose row is then
  // offered to fill.
  uint64_t generation() {
    std::lock_guard g(mu_);
    return gen_;
  }
  std::optional<Row> find(const std::string& key, base::Time now) {
    std::lock_guard g(mu_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return std::nullopt;
    auto e = it->second;
    if (now - e->filledAt >= limits_.MaxAge || now < e->filledAt) {
      erase(e);
      return std::nullopt;
    }
    lru_.splice(lru_.begin(), lru_, e);
    return e->row;
  }
  // Keeps a row read from the database, unless a drop ran since gen.
  void fill(const std::string& key, const Row& row, size_t cost, uint64_t gen, base::Time now) {
    std::lock_guard g(mu_);
    if (gen != gen_) return;
    cost += key.size() + kEntryOverhead;
    if (cost > limits_.Bytes || limits_.Entries == 0) return;
    if (auto it = byKey_.find(key); it != byKey_.end()) erase(it->second);
    while (!lru_.empty() && (lru_.size() >= limits_.Entries || bytes_ + cost > limits_.Bytes)) {
      erase(std::prev(lru_.end()));
    }
    lru_.push_front(entry{key, row, now, cost});
    byKey_.emplace(lru_.front().key, lru_.begin());
    bytes_ += cost;
  }
  void drop(const std::string& key) {
    std::lock_guard g(mu_);
    ++gen_;
    if (auto it = byKey_.find(key); it != byKey_.end()) erase(it->second);
  }
  void clear() {
    std::lock_guard g(mu_);
    ++gen_;
    byKey_.clear();
    lru_.clear();
    bytes_ = 0;
  }

 private:
  // Bytes an entry costs beyond its texts: the list node, the map's node
  // and bucket, the row's fixed fields.
  static constexpr size_t kEntryOverhead = 256;
  struct entry {
    std::string key;
    Row row;
    base::Time filledAt;
    size_t cost = 0;
  };
  void erase(typename std::list<entry>::iterator e) {
    byKey_.erase(e->key);
    bytes_ -= e->cost;
    lru_.erase(e);
  }

  const MetadataIndexLimits limits_;
  std::mutex mu_;
  std::list<entry> lru_;  // most recently used first
  std::unordered_map<std::string, typename std::list<entry>::iterator> byKey_;
  size_t bytes_ = 0;
  uint64_t gen_ = 0;
};

}  // namespace tarnwick::database
