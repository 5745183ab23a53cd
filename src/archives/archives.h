#pragma once
// Reading package archives (tar in its ustar, GNU and PAX forms, compressed
// tars, zip and the package formats built on them) held whole in memory:
// listing, directory listing, extraction and hashing, under fixed budgets
// so that a small hostile archive cannot expand into unbounded memory.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "base/result.h"

namespace tarnwick::archives {

// Budgets of every in-memory reader, and the defaults of the stream budgets.
inline constexpr int64_t defaultMaxBytes = 536870912;
inline constexpr int64_t defaultMaxEntries = 100000;

inline const base::Error ErrInputTooLarge = base::Error::New("archive input exceeds size limit");
inline const base::Error ErrEntryTooLarge = base::Error::New("archive entry exceeds size limit");
inline const base::Error ErrDecompressedTooLarge = base::Error::New("decompressed content exceeds size limit");
inline const base::Error ErrTooManyEntries = base::Error::New("archive entry count exceeds limit");

// Flag bits of FileInfo::Mode above the nine permission bits.
namespace mode {
inline constexpr uint32_t Dir = 1u << 31;
inline constexpr uint32_t Symlink = 1u << 27;
inline constexpr uint32_t Device = 1u << 26;
inline constexpr uint32_t NamedPipe = 1u << 25;
inline constexpr uint32_t Socket = 1u << 24;
inline constexpr uint32_t Setuid = 1u << 23;
inline constexpr uint32_t Setgid = 1u << 22;
inline constexpr uint32_t CharDevice = 1u << 21;
inline constexpr uint32_t Sticky = 1u << 20;
inline constexpr uint32_t Irregular = 1u << 19;  // tar hard links
inline constexpr uint32_t Perm = 0777;
}  // namespace mode

struct FileInfo {
  std::string Path;  // exactly as stored; names are data, never cleaned
  std::string Name;  // last path segment
  int64_t Size = 0;
  base::Time ModTime{};
  bool IsDir = false;
  uint32_t Mode = 0;
  bool HasMode = false;
  int64_t CompressedSize = 0;  // zip only

  bool operator==(const FileInfo&) const = default;
};

// One open archive. Used by one task at a time.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Status Close() = 0;
  // The bytes of the file stored under exactly this path (no cleaning).
  virtual base::Result<base::ReadCloserPtr> Extract(std::string_view path) = 0;
  // Lower-case hex digest of the archive's bytes as opened: md5, sha1,
  // sha256 or sha512, named in any case.
  virtual base::Result<std::string> Hash(std::string_view algorithm) = 0;
  // Every entry in archive order, duplicates included.
  virtual base::Result<std::vector<FileInfo>> List() = 0;
  // Entries directly under dir; deeper entries appear as one directory each.
  virtual base::Result<std::vector<FileInfo>> ListDir(std::string_view dir) = 0;
};

using ReaderPtr = std::unique_ptr<Reader>;

// Opens an archive held in memory; the format comes from the file name, or
// from the bytes when the name says nothing. The reader refers to data
// without copying it: data must outlive it.
base::Result<ReaderPtr> OpenBytes(std::string_view filename, std::string_view data);
// As OpenBytes; a non-empty prefix re-roots the reader below that directory.
base::Result<ReaderPtr> OpenBytesWithPrefix(std::string_view filename, std::string_view data, std::string_view prefix);
// r seen below a directory: a non-empty prefix re-roots it, without reading
// the archive again.
ReaderPtr WithPrefix(ReaderPtr r, std::string_view prefix);

}  // namespace tarnwick::archives
