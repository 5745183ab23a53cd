/*
 * Reads zip archives held in memory through their central directory. Open finds the end record,
 * and its zip64 counterpart when one is present. It then works out where the directory starts and
 * how far data prepended to the archive shifts the recorded offsets, parses each directory record
 * into a ZipFile, and keeps the sorted local header offsets. OpenFile has Body check an entry's
 * local header and the span its bytes may fill, then wraps a stored or deflate reader in
 * ChecksumReader, which checks size and CRC-32 as the bytes are read.
 * checkZipEntryCountLimitContext walks the directory on its own, counting records against a limit
 * without building the list.
 */
#include "archives/zip.h"

#include <algorithm>
#include <cstring>

#include "archives/archives.h"
#include "archives/decompress.h"
#include "archives/internal.h"
#include "base/time.h"

namespace tarnwick::archives::detail {
namespace {

// These are the record signatures, followed by the fixed lengths of the end record, a central
// directory record and a local header before their variable parts.
constexpr uint32_t kEndSig = 0x06054b50, kEnd64Sig = 0x06064b50, kLocatorSig = 0x07064b50;
constexpr uint32_t kDirSig = 0x02014b50, kLocalSig = 0x04034b50;
constexpr size_t kEndLen = 22, kDirLen = 46, kLocalLen = 30;

// Zip stores integers little-endian; the bytes are read as unsigned so that high bits do not
// sign-extend.
uint16_t le16(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return uint16_t(u[0] | u[1] << 8);
}
uint32_t le32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}
uint64_t le64(const char* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

struct DirBounds {
  uint64_t start = 0;   // first record
  uint64_t end = 0;     // end of the directory area
  uint64_t records = 0;  // as recorded in the end record
  uint64_t offset = 0;   // recorded offset
  bool zip64 = false;
};

// The end record: searched backwards from the last place it can start, the
// comment length must fit in what follows it.
bool findEnd(std::string_view d, size_t window, size_t& at) {
  if (d.size() < kEndLen) return false;
  // Candidates start at the last place a 22-byte record fits and go backwards no further than
  // window bytes from the end, so the last valid record wins. In 100 bytes with no comment, the
  // first candidate is 78, whose zero comment length ends exactly at 100.
  size_t lo = d.size() > window ? d.size() - window : 0;
  for (size_t i = d.size() - kEndLen + 1; i-- > lo;) {
    if (le32(d.data() + i) != kEndSig) continue;
    // A candidate whose comment would run past the data is not taken as the end record.
    if (i + kEndLen + le16(d.data() + i + 20) > d.size()) continue;
    at = i;
    return true;
  }
  return false;
}

bool zipCentralDirectoryBounds(std::string_view d, DirBounds& b) {
  size_t i = 0;
  if (!findEnd(d, 66560, i)) return false;
  uint64_t records = le16(d.data() + i + 10);
  uint64_t size = le32(d.data() + i + 12);
  uint64_t offset = le32(d.data() + i + 16);
  uint64_t end = i;
  // A saturated field means the real values are in the zip64 end record. That record is found
  // through the locator 20 bytes before the end record, whose offset field sits 12 bytes before
  // it; without the locator, no bounds are reported.
  if (records == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) {
    if (i < 20 || le32(d.data() + i - 20) != kLocatorSig) return false;
    uint64_t rec = le64(d.data() + i - 12);
    // The zip64 record must leave 56 bytes for the fields read from it.
    if (d.size() < 56 || rec > d.size() - 56 || le32(d.data() + rec) != kEnd64Sig) return false;
    records = le64(d.data() + rec + 32);
    size = le64(d.data() + rec + 40);
    offset = le64(d.data() + rec + 48);
    end = rec;
    b.zip64 = true;
  }
  if (end < size) return false;
  // The recorded offset is used when a directory record starts there, ahead of where the size puts
  // the directory. Otherwise the directory is taken to end at the end record, which allows for
  // data prepended to the archive.
  b.start = (offset < end - size && d.size() >= 4 && offset <= d.size() - 4 && le32(d.data() + offset) == kDirSig)
                ? offset
                : end - size;
  b.end = end;
  b.records = records;
  b.offset = offset;
  return true;
}

base::Time dosTime(uint16_t date, uint16_t time) {
  // DOS dates keep the year from 1980 in bits 9 to 15, the month in bits 5 to 8 and the day in
  // bits 0 to 4, and a zero month or day becomes 1. Times keep hours, minutes and halved seconds,
  // so (12<<11)|(30<<5)|10 gives 45020 seconds; no time zone is applied.
  int64_t days = base::DaysFromCivil(1980 + (date >> 9), std::max(1, (date >> 5) & 0xF), std::max(1, date & 0x1F));
  int64_t secs = days * 86400 + int64_t(time >> 11) * 3600 + int64_t((time >> 5) & 0x3F) * 60 + int64_t(time & 0x1F) * 2;
  return base::Time(std::chrono::seconds(secs));
}

// Checks size and CRC-32 of a member as it is read.
class ChecksumReader : public base::ReadCloser {
 public:
  ChecksumReader(base::ReadCloserPtr inner, const ZipFile& f)
      : inner_(std::move(inner)), size_(f.UncompressedSize64), crc_(f.CRC32),
        checkCRC_(!((f.Flags & 8) && f.CRC32 == 0)) {}

  base::IOResult Read(std::span<char> buf) override {
    if (err_) return {0, err_};
    if (buf.empty()) return {};
    base::IOResult r = inner_->Read(buf);
    if (r.n > 0) {
      sum_ = CRC32(sum_, buf.first(r.n));
      read_ += r.n;
    }
    // More bytes than declared fail at once, while the count and the CRC are judged only when the
    // inner reader reports ErrEOF.
    if (read_ > size_) return fail(r.n, ErrZipFormat);
    if (r.err) {
      if (!base::Is(r.err, base::ErrEOF)) return fail(r.n, r.err);
      if (read_ != size_) return fail(r.n, base::ErrUnexpectedEOF);
      if (checkCRC_ && sum_ != crc_) return fail(r.n, ErrZipChecksum);
      // ErrEOF itself is kept in err_, so later reads repeat it without touching the inner reader.
      return fail(r.n, base::ErrEOF);
    }
    return r;
  }

  base::Status Close() override { return inner_->Close(); }

 private:
  base::IOResult fail(size_t n, base::Error err) {
    err_ = err;
    return {n, err};
  }
  base::ReadCloserPtr inner_;
  uint64_t size_, read_ = 0;
  uint32_t crc_, sum_ = 0;
  bool checkCRC_;
  base::Error err_;
};

}  // namespace

base::Status checkZipEntryCountLimitContext(const base::Context& ctx, std::string_view data, int64_t limit) {
  DirBounds b;
  // When no directory is found, nothing is counted and the check passes.
  if (!zipCentralDirectoryBounds(data, b)) return base::Ok();
  int64_t count = 0;
  uint64_t pos = b.start;
  // Counts the records actually present rather than the end record's count, stopping at the first
  // record that lacks its signature or runs past the directory. Cancellation is checked every 1024
  // records, and with limit 1000 the 1001st record fails.
  while (b.end >= kDirLen && pos <= b.end - kDirLen) {
    if ((count & 1023) == 0) {
      if (base::Error e = ctx.Err()) return base::Fail(e);
    }
    const char* p = data.data() + pos;
    if (le32(p) != kDirSig) break;
    uint64_t len = kDirLen + uint64_t(le16(p + 28)) + le16(p + 30) + le16(p + 32);
    if (pos + len > b.end) break;
    pos += len;
    if (++count > limit) return base::Failf("{}: count {} exceeds {}", ErrTooManyEntries, count, limit);
  }
  return base::Ok();
}

base::Result<ZipArchive> ZipArchive::Open(std::string_view d, const base::Context* ctx) {
  size_t at = 0;
  // The window is the end record plus the longest comment its 16-bit length field allows.
  if (!findEnd(d, kEndLen + 65535, at)) return base::Fail(ErrZipFormat);
  uint64_t records = le16(d.data() + at + 10);
  uint64_t size = le32(d.data() + at + 12);
  uint64_t offset = le32(d.data() + at + 16);
  uint64_t end = at;
  bool zip64 = false;
  if (records == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) {
    // Without a zip64 locator, the saturated 32-bit values are kept as they are.
    if (at >= 20 && le32(d.data() + at - 20) == kLocatorSig) {
      uint64_t rec = le64(d.data() + at - 12);
      if (d.size() < 56 || rec > d.size() - 56 || le32(d.data() + rec) != kEnd64Sig) return base::Fail(ErrZipFormat);
      records = le64(d.data() + rec + 32);
      size = le64(d.data() + rec + 40);
      offset = le64(d.data() + rec + 48);
      end = rec;
      zip64 = true;
    }
  }
  if (size > end) return base::Fail(ErrZipFormat);
  ZipArchive z;
  z.data_ = d;
  // Data prepended to the archive (a self-extracting stub) shifts every
  // recorded offset by the same amount.
  // zip64 records may stand between the directory and the end record, so a
  // directory found where its offset says wins over the computed shift.
  uint64_t dirStart = offset;
  // A directory signature at the recorded offset is taken as the start and leaves base_ at 0.
  bool atOffset = offset <= end && end - offset >= 4 && le32(d.data() + offset) == kDirSig;
  // Otherwise the directory is placed to end at the end record, and the difference becomes base_.
  // A recorded offset of 5000 and size of 300, with the end record found at 5400, put the
  // directory at 5100 and base_ at 100, which DataOffset adds to every header offset.
  if (!atOffset && offset + size != end) {
    dirStart = end - size;
    if (dirStart >= offset) z.base_ = dirStart - offset; else return base::Fail(ErrZipFormat);
  }
  // A record is at least 46 bytes: no directory of this size holds more.
  if (records > size / kDirLen + 1) return base::Fail(ErrZipFormat);
  // With the count bounded above, reserve asks for at most one slot per 46 directory bytes plus
  // one.
  z.files_.reserve(size_t(records));
  uint64_t pos = dirStart;
  // The walk stops at the first position without a record signature; the count check after the
  // loop catches a directory that stops early.
  while (pos + kDirLen <= end && le32(d.data() + pos) == kDirSig) {
    if (ctx && (z.files_.size() & 1023) == 0) {
      if (base::Error e = ctx->Err()) return base::Fail(e);
    }
    const char* p = d.data() + pos;
    uint64_t nameLen = le16(p + 28), extraLen = le16(p + 30), commentLen = le16(p + 32);
    if (pos + kDirLen + nameLen + extraLen + commentLen > end) return base::Fail(ErrZipFormat);
    ZipFile f;
    f.CreatorVersion = le16(p + 4);
    f.Flags = le16(p + 8);
    f.Method = le16(p + 10);
    uint16_t mtime = le16(p + 12), mdate = le16(p + 14);
    f.CRC32 = le32(p + 16);
    f.CompressedSize64 = le32(p + 20);
    f.UncompressedSize64 = le32(p + 24);
    f.ExternalAttrs = le32(p + 38);
    f.HeaderOffset = le32(p + 42);
    f.Name = std::string_view(p + kDirLen, nameLen);
    f.Modified = dosTime(mdate, mtime);
    // A saturated 32-bit size or offset is replaced from the zip64 extra field.
    bool needU = f.UncompressedSize64 == 0xFFFFFFFF, needC = f.CompressedSize64 == 0xFFFFFFFF,
         needO = f.HeaderOffset == 0xFFFFFFFF;
    std::string_view extra(p + kDirLen + nameLen, extraLen);
    // An extra block whose length runs past the rest of the field ends the walk without failing.
    while (extra.size() >= 4) {
      uint16_t tag = le16(extra.data()), len = le16(extra.data() + 2);
      if (len > extra.size() - 4) break;
      std::string_view body = extra.substr(4, len);
      extra.remove_prefix(4 + size_t(len));
      if (tag == 0x0001) {
        // zip64 values appear only for saturated fields, in the order uncompressed size,
        // compressed size, header offset, and a body too short for a needed value fails. Any later
        // zip64 block finds nothing still needed.
        auto take = [&](bool need, uint64_t& v) {
          if (!need) return true;
          if (body.size() < 8) return false;
          v = le64(body.data());
          body.remove_prefix(8);
          return true;
        };
        if (!take(needU, f.UncompressedSize64) || !take(needC, f.CompressedSize64) || !take(needO, f.HeaderOffset))
          return base::Fail(ErrZipFormat);
        needU = needC = needO = false;
      } else if (tag == 0x5455 && body.size() >= 5 && (body[0] & 1)) {
        f.Modified = base::Time(std::chrono::seconds(int64_t(int32_t(le32(body.data() + 1)))));
      }
    }
    z.files_.push_back(std::move(f));
    pos += kDirLen + nameLen + extraLen + commentLen;
  }
  // The end record's count must agree (only its low 16 bits outside zip64).
  uint64_t found = z.files_.size();
  if (zip64 ? found != records : (found & 0xFFFF) != (records & 0xFFFF)) return base::Fail(ErrZipFormat);
  z.dirStart_ = dirStart;
  z.offsets_.reserve(z.files_.size());
  // Sorted header offsets let spanEnd find where the next entry's local header begins.
  for (const ZipFile& f : z.files_) z.offsets_.push_back(f.HeaderOffset);
  std::sort(z.offsets_.begin(), z.offsets_.end());
  return z;
}

base::Result<uint64_t> ZipArchive::DataOffset(const ZipFile& f) const {
  // base_ moves recorded offsets past any prepended data.
  uint64_t at = base_ + f.HeaderOffset;
  if (at > data_.size() || data_.size() - at < kLocalLen || le32(data_.data() + at) != kLocalSig)
    return base::Fail(ErrZipFormat);
  // The local header's own name and extra lengths, at 26 and 28, decide where the data begins;
  // they need not match the directory's.
  uint64_t body = at + kLocalLen + le16(data_.data() + at + 26) + le16(data_.data() + at + 28);
  if (body > data_.size()) return base::Fail(ErrZipFormat);
  return body;
}

base::Result<uint64_t> ZipArchive::spanEnd(const ZipFile& f) const {
  // Header offsets are sorted, so equal_range finds this entry's offset and hi the next larger
  // one. With offsets {0, 200, 900}, the entry at 200 may run to base_ + 900, and the last entry
  // may run to the directory start.
  auto [lo, hi] = std::equal_range(offsets_.begin(), offsets_.end(), f.HeaderOffset);
  if (hi - lo > 1) return base::Failf("{}: {} shares its local header with another entry", ErrZipFormat, f.Name);
  uint64_t end = dirStart_;
  if (hi != offsets_.end()) end = std::min(end, base_ + *hi);
  return end;
}

base::Result<std::string_view> ZipArchive::Body(const ZipFile& f) const {
  auto off = DataOffset(f);
  if (!off) return base::Fail(off.error());
  if (f.CompressedSize64 > data_.size() - *off) return base::Fail(ErrZipFormat);
  // Every entry is read through its central record, but its bytes start
  // after the local header: a local header naming another file, or stored
  // bytes that run into the next entry, is how one stretch of deflated data
  // is made to count as many entries (and inflate many times over).
  const char* local = data_.data() + base_ + f.HeaderOffset;
  // DataOffset has already placed the local name within the data, so this comparison stays inside
  // it.
  if (std::string_view(local + kLocalLen, le16(local + 26)) != f.Name)
    return base::Failf("{}: local header of {} names another file", ErrZipFormat, f.Name);
  auto end = spanEnd(f);
  if (!end) return base::Fail(end.error());
  if (*off + f.CompressedSize64 > *end) {
    if (*end == dirStart_) return base::Failf("{}: {} runs into the central directory", ErrZipFormat, f.Name);
    return base::Failf("{}: {} overlaps another entry", ErrZipFormat, f.Name);
  }
  return data_.substr(size_t(*off), size_t(f.CompressedSize64));
}

base::Result<base::ReadCloserPtr> ZipArchive::OpenFile(const ZipFile& f) const {
  auto b = Body(f);
  if (!b) return base::Fail(b.error());
  std::string_view body = *b;
  base::ReadCloserPtr inner;
  // Only stored (0) and deflate (8) entries are read.
  if (f.Method == 0) {
    inner = viewReader(body);
  } else if (f.Method == 8) {
    inner = NewFlateReader(body);
  } else {
    return base::Fail(ErrZipAlgorithm);
  }
  // Every reader is wrapped so that size and CRC-32 are checked as the bytes come through.
  return base::ReadCloserPtr(std::make_unique<ChecksumReader>(std::move(inner), f));
}

}  // namespace tarnwick::archives::detail
