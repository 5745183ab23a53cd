#pragma once
// The in-memory batch of artifact and metadata hits that the handle writes
// once per interval instead of once per request.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/sync.h"

namespace tarnwick::database {

struct hitEntry {
  int64_t count = 0;
  base::Time last{};
};

// Keys are (version PURL, filename) and (ecosystem, name); the ordered maps
// give the byte-wise key order that flushes write in, so concurrent flushers
// take row locks in one order.
using hitKey = std::pair<std::string, std::string>;
using metadataHitKey = std::pair<std::string, std::string>;
// Orders the keys byte-wise and finds one by views of its two parts, so a
// hit on a key already pending copies no strings.
struct hitKeyLess {
  using is_transparent = void;
  using view = std::pair<std::string_view, std::string_view>;
  static view of(const hitKey& k) { return {k.first, k.second}; }
  static view of(const view& k) { return k; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return of(a) < of(b);
  }
};
using HitMap = std::map<hitKey, hitEntry, hitKeyLess>;
using MetadataHitMap = std::map<metadataHitKey, base::Time, hitKeyLess>;

struct hitBatch {
  void add(std::string_view versionPURL, std::string_view filename, int64_t count, base::Time at);
  void addMetadata(std::string_view ecosystem, std::string_view name, base::Time at);
  HitMap take();
  MetadataHitMap takeMetadata();

  std::mutex mu;
  HitMap pending;
  MetadataHitMap metadata;
  std::once_flag stopOnce;
  base::Event stop;
  base::Event done;
  base::Logger logger;
};

}  // namespace tarnwick::database
