#pragma once
// The blobs read whole and found to match their recorded digest, remembered
// so that byte ranges of a blob can be served from it without reading it
// all again. A range cannot be checked on its own: the first range asked of
// a blob costs one full verifying read, every later one only a lookup here.
//
// An entry is found by storage key and reused only while the blob's version
// still holds: the same size, modification time and inode (where the
// backend has one) as when it verified. A blob rewritten, replaced or
// deleted and stored again under the key no longer matches, and is verified
// afresh. Bytes can still change without changing any of those (a disk
// that rots, a write that restores the modification time), so an entry
// also lapses an hour after its verifying read: the next range reads the
// blob whole again. Bounded in entries and in key bytes; the least recently
// used entry goes first.
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "store/storage/storage.h"

namespace tarnwick::handler {

class verifiedBlobs {
 public:
  static constexpr size_t kDefaultMaxEntries = 8192;
  static constexpr size_t kDefaultMaxKeyBytes = 4 << 20;
  static constexpr base::Duration kMaxAge = std::chrono::hours(1);
  using Clock = std::function<base::MonoTime()>;

  explicit verifiedBlobs(size_t maxEntries = kDefaultMaxEntries, size_t maxKeyBytes = kDefaultMaxKeyBytes);

  // Whether the blob verified whole in exactly this version, less than
  // kMaxAge ago; a lapsed entry is dropped.
  bool verified(std::string_view key, const storage::ObjectVersion& version);
  // Records that the blob verified whole in this version, now.
  void remember(std::string_view key, const storage::ObjectVersion& version);
  // Drops what is known of the blob; every path that finds a blob damaged
  // or removes it calls this.
  void forget(std::string_view key);

  size_t size() const;

  // Replaces the monotonic clock entries are aged by (tests move it).
  void setClock(Clock clock);

 private:
  struct entry {
    std::string key;
    storage::ObjectVersion version;
    base::MonoTime verifiedAt;
  };
  void evictLocked();
  void eraseLocked(std::list<entry>::iterator node);

  const size_t maxEntries_;
  const size_t maxKeyBytes_;
  mutable std::mutex mu_;
  std::list<entry> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<entry>::iterator> byKey_;
  size_t keyBytes_ = 0;
  Clock clock_ = base::MonoNow;
};

}  // namespace tarnwick::handler
