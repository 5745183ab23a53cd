#pragma once
// Documents fetched from upstream while metadata is not cached, kept in
// memory for a short while so the requests that follow a document's own
// read it instead of asking upstream again: a tarball miss needs its
// packument's digest moments after the client read that packument.
// Bounded by bytes, least recently stored first out; the bytes stay
// counted in the memory budget while kept. Safe for concurrent use.
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "core/metadata/metadata.h"

namespace tarnwick::handler {

class recentMetadata {
 public:
  static constexpr int64_t kDefaultMaxBytes = 64 << 20;
  explicit recentMetadata(int64_t maxBytes = kDefaultMaxBytes) : maxBytes_(maxBytes) {}

  // Keeps res (a fresh answer from upstream) under key, replacing what
  // was there. A document larger than the bound is not kept.
  void put(const std::string& key, const metadataResult& res, base::Time fetchedAt);
  // The document under key fetched at or after since.
  std::optional<metadataResult> get(const std::string& key, base::Time since);

 private:
  struct entry {
    std::string key;
    metadataResult res;
    base::Time fetchedAt;
  };
  void dropLocked(std::list<entry>::iterator it);

  const int64_t maxBytes_;
  std::mutex mu_;
  int64_t size_ = 0;
  std::list<entry> order_;  // newest first
  std::unordered_map<std::string, std::list<entry>::iterator> entries_;
};

}  // namespace tarnwick::handler
