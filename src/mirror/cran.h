#pragma once
// A CRAN repository's index of current source packages, as the mirror reads
// it: which tarballs are current, and the MD5 sum each should have.
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace tarnwick::mirror {

// The decompressed index may hold at most this many bytes.
inline constexpr int64_t kMaxCRANIndex = 64 << 20;

// Gzip data decompressed under kMaxCRANIndex; anything else (an index
// served uncompressed) unchanged.
base::Result<std::string> gunzipLimited(std::string_view data);

// Tarball file name to MD5 hex. An index names some tens of thousands of
// packages: their texts live in one arena, allocated by bumping a pointer
// and freed at once, rather than three allocations an entry.
class cranMD5s {
 public:
  using map = std::pmr::unordered_map<std::string_view, std::string_view>;
  cranMD5s();
  // The map's texts live in the arena that moves with it; a copy or an
  // assignment would keep views into an arena about to go away.
  cranMD5s(cranMD5s&&) = default;
  cranMD5s(const cranMD5s&) = delete;
  cranMD5s& operator=(const cranMD5s&) = delete;
  cranMD5s& operator=(cranMD5s&&) = delete;

  // The entry of "<pkg>_<version>.tar.gz", replaced when there is one.
  void set(std::string_view pkg, std::string_view version, std::string_view md5);
  map::const_iterator find(std::string_view file) const { return byFile_.find(file); }
  map::const_iterator begin() const { return byFile_.begin(); }
  map::const_iterator end() const { return byFile_.end(); }
  size_t size() const { return byFile_.size(); }

 private:
  std::string_view keep(std::string_view text);
  // Declared first: the map's nodes live in it.
  std::unique_ptr<std::pmr::monotonic_buffer_resource> arena_;
  map byFile_;
  std::string scratch_;
};

// "<Package>_<Version>.tar.gz" of every record that names both, mapped to
// its "MD5sum" ("" when it has none). Lines may be at most 1 MiB long.
base::Result<cranMD5s> parseCRANPackages(std::string_view data);

}  // namespace tarnwick::mirror
