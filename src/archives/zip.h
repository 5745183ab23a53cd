#pragma once
// A zip reader over bytes held in memory: the end record and central
// directory (zip64 included) parsed once, members opened as streams that
// inflate while read and check size and CRC-32 at their end. It hands out
// what general archive libraries hide: creator system, external attributes
// and each member's data offset.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"

namespace tarnwick::archives::detail {

inline const base::Error ErrZipFormat = base::Error::New("zip: not a valid zip file");
inline const base::Error ErrZipChecksum = base::Error::New("zip: checksum error");
inline const base::Error ErrZipAlgorithm = base::Error::New("zip: unsupported compression algorithm");

struct ZipFile {
  std::string_view Name;  // into the archive's bytes, which outlive the reader
  uint16_t CreatorVersion = 0;  // "version made by": creator system in the high byte
  uint16_t Flags = 0;
  uint16_t Method = 0;
  uint32_t CRC32 = 0;
  uint64_t CompressedSize64 = 0;
  uint64_t UncompressedSize64 = 0;
  uint32_t ExternalAttrs = 0;
  uint64_t HeaderOffset = 0;  // of the local header, from the archive's base
  base::Time Modified{};
};

class ZipArchive {
 public:
  // Parses the directory; ctx (may be null) is consulted while parsing.
  static base::Result<ZipArchive> Open(std::string_view data, const base::Context* ctx = nullptr);

  const std::vector<ZipFile>& Files() const { return files_; }
  // Where the member's stored bytes start within data, after its local header.
  base::Result<uint64_t> DataOffset(const ZipFile& f) const;
  // The member's stored bytes, once its local header agrees with its
  // central record and they overlap no other member: ErrZipFormat otherwise.
  base::Result<std::string_view> Body(const ZipFile& f) const;
  // A stream of the member's uncompressed bytes: ErrZipFormat when its local
  // header names another file or its bytes overlap another member's, or
  // when it inflates past its recorded size; ErrUnexpectedEOF when short,
  // ErrZipChecksum on a CRC mismatch, ErrZipAlgorithm for methods other than
  // stored and deflate.
  base::Result<base::ReadCloserPtr> OpenFile(const ZipFile& f) const;

 private:
  // Where the member's local header and stored bytes may extend to: the
  // next other member's local header, or the directory. Fails when another
  // record shares the member's local header.
  base::Result<uint64_t> spanEnd(const ZipFile& f) const;

  std::string_view data_;
  uint64_t base_ = 0;
  uint64_t dirStart_ = 0;  // absolute
  std::vector<ZipFile> files_;
  std::vector<uint64_t> offsets_;  // every record's HeaderOffset, sorted
};

// The number of central-directory records, counted from the raw bytes
// without parsing them, so that an oversized directory is refused before a
// header is allocated per record. Fails with ErrTooManyEntries once the
// count passes limit; a directory it cannot locate is left to the reader.
base::Status checkZipEntryCountLimitContext(const base::Context& ctx, std::string_view data, int64_t limit);

}  // namespace tarnwick::archives::detail
