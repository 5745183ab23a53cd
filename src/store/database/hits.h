#pragma once
// The in-memory batch of artifact and metadata hits that the handle writes
// once per interval instead of once per request.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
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
using HitMap = std::map<hitKey, hitEntry>;
using MetadataHitMap = std::map<metadataHitKey, base::Time>;

struct hitBatch {
  void add(const std::string& versionPURL, const std::string& filename, int64_t count, base::Time at);
  void addMetadata(const std::string& ecosystem, const std::string& name, base::Time at);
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
