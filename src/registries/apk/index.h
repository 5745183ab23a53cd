#pragma once
// An Alpine-style repository's index: the archive the repository publishes
// ("APKINDEX.tar.gz", a signature member and the index member, each its own
// gzip member) and the index text inside it, one record per package
// version, records separated by empty lines, one "X:value" field a line.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace tarnwick::apk {

// Every index failure wraps one of these, so callers can tell a broken
// index from a transport failure.
inline const base::Error ErrMalformedIndex = base::Error::New("malformed APKINDEX");
inline const base::Error ErrUnsupportedV3Index = base::Error::New("apk v3 Packages.adb indexes are not supported");

// The decompressed stream is read up to this many bytes, so a small archive
// that inflates without end (or to gigabytes) is refused, not held.
inline constexpr int64_t kMaxIndexArchive = int64_t{64} << 20;
// One index line, its line end included.
inline constexpr size_t kMaxIndexLine = size_t{1} << 20;

struct record {
  std::string name, version, arch, description, url, license, maintainer, origin, commit, checksum;
  base::Time buildTime{};  // zero when the index gives none
  int64_t size = 0, installedSize = 0, providerPriority = 0;
  std::vector<std::string> depends, provides, replaces, installIf;
};

// The parsed index: each package's records newest first, and which package
// was chosen to provide each provided name.
struct repoIndex {
  std::map<std::string, std::vector<record>, std::less<>> packages;
  std::map<std::string, std::string, std::less<>> providers;
};

// The index text of an index archive's "APKINDEX" member, parsed.
base::Result<std::vector<record>> parseIndexArchive(std::string_view archive);
// Index text to records, in index order.
base::Result<std::vector<record>> parseIndex(std::string_view text);
// Groups the records per package, newest first, and chooses the providers.
repoIndex buildIndex(std::vector<record> records);

}  // namespace tarnwick::apk
