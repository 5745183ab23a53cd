#pragma once
// Publish times of versions as the database stores them, kept in memory:
// the release cooldown asks for one on every download, and a version's
// publish time never changes once the registry has given it, so a time
// once read needs no invalidation.
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"

namespace tarnwick::handler {

class versionTimeCache {
 public:
  std::optional<base::Time> get(std::string_view versionPURL);
  void put(std::string_view versionPURL, base::Time t);

  // Entries per shard; a shard that fills is emptied, which bounds memory
  // without ordering the entries (a dropped time is read again once).
  static constexpr size_t kShardCapacity = 4096;

 private:
  // Looked up by string_view without building a key string per request.
  struct keyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct shard {
    std::mutex mu;
    std::unordered_map<std::string, base::Time, keyHash, std::equal_to<>> times;
  };
  // Downloads of different versions rarely meet on one lock.
  std::array<shard, 16> shards_;
  shard& shardFor(std::string_view key);
};

}  // namespace tarnwick::handler
