#pragma once
// The artifact rows that cache hits read, kept in memory in front of the
// database: a hit of a row looked up or stored recently costs no query.
//
// Every write of this process that changes or removes a row (or the
// integrity of its version) drops what is kept of it once committed. A
// lookup that read the database while such a drop ran keeps nothing: each
// shard counts its drops, and a row read before the count moved may be the
// old one.
//
// Rows changed by another instance sharing the database are not seen here
// until an entry is older than its age bound. Such a stale entry cannot
// serve wrong bytes, since every hit is verified against the row's digest,
// and a blob that fails to open or to verify drops the entry; but an
// artifact that another instance evicted may still be served from its blob
// until that blob is deleted, for at most the age bound.
#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/clock.h"
#include "store/database/records.h"

namespace tarnwick::database {

struct ArtifactIndexLimits {
  size_t Entries = 16384;
  size_t Bytes = 16 << 20;
  base::Duration MaxAge = 5 * base::Second;
};

class artifactIndex {
 public:
  explicit artifactIndex(ArtifactIndexLimits limits);

  // The shard's drop count, read before a database lookup whose row is
  // then offered to fill.
  uint64_t generation(std::string_view versionPURL);
  // A copy of the kept row of the key, when it is younger than the bound
  // at now.
  std::optional<CachedArtifact> find(std::string_view packagePURL, std::string_view versionPURL,
                                     std::string_view filename, base::Time now);
  // Keeps a row read from the database, unless a drop ran since gen.
  void fill(std::string_view packagePURL, std::string_view versionPURL, std::string_view filename,
            const CachedArtifact& row, uint64_t gen, base::Time now);
  // A row this process has just written, after every other row of its
  // version is dropped (the write may have changed their version's
  // integrity); kept unless a drop ran since gen.
  void replace(std::string_view packagePURL, std::string_view versionPURL, std::string_view filename,
               const CachedArtifact& row, uint64_t gen, base::Time now);
  void drop(std::string_view versionPURL, std::string_view filename);
  // Every row of a version.
  void dropVersion(std::string_view versionPURL);

  size_t entries();
  size_t bytes();

 private:
  struct entry {
    std::string packagePURL, versionPURL, filename;
    CachedArtifact row;
    base::Time filledAt;
    size_t cost = 0;
  };
  struct keyView {
    std::string_view version, filename;
  };
  struct keyHash {
    using is_transparent = void;
    size_t operator()(const keyView& k) const;
    size_t operator()(const std::list<entry>::iterator& it) const {
      return (*this)(keyView{it->versionPURL, it->filename});
    }
  };
  struct keyEq {
    using is_transparent = void;
    static keyView of(const keyView& k) { return k; }
    static keyView of(const std::list<entry>::iterator& it) { return {it->versionPURL, it->filename}; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      keyView x = of(a), y = of(b);
      return x.version == y.version && x.filename == y.filename;
    }
  };
  // Entries most recently used first; the set indexes them by key.
  struct shard {
    std::mutex mu;
    std::list<entry> lru;
    std::unordered_set<std::list<entry>::iterator, keyHash, keyEq> byKey;
    size_t bytes = 0;
    uint64_t gen = 0;
  };
  static constexpr size_t kShards = 16;

  shard& shardOf(std::string_view versionPURL);
  void insertLocked(shard& s, std::string_view packagePURL, std::string_view versionPURL, std::string_view filename,
                    const CachedArtifact& row, base::Time now);
  void eraseLocked(shard& s, std::list<entry>::iterator it);
  void dropVersionLocked(shard& s, std::string_view versionPURL);

  ArtifactIndexLimits limits_;
  std::array<shard, kShards> shards_;
};

}  // namespace tarnwick::database
