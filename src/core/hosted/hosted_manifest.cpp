// Reading the package manifest inside a pushed archive: package.json from
// an npm tarball, composer.json from a Composer zip. Only the manifest is
// ever decompressed, and never more than one byte past its size limit, so a
// small hostile archive cannot expand into memory or disk.
//
// The archive readers of the browsing code sit above the core and cannot be
// used here; what this needs of the formats is small (walk tar headers in a
// stream, find one zip member and inflate it), so it is kept to that.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/json_value.h"
#include "base/text.h"
#include "core/hosted/hosted.h"

namespace tarnwick::handler {
namespace {

// Both overloads put ErrUnreadableManifest before the message, so callers can match the sentinel
// while the text keeps the specific reason, e.g. "archive has no readable package manifest: no
// package.json in tarball".
base::Error unreadable(std::string_view why) { return base::Errorf("{}: {}", ErrUnreadableManifest, why); }
base::Error unreadable(const base::Error& cause) { return base::Errorf("{}: {}", ErrUnreadableManifest, cause); }

// ---- gzip ----

// Inflates a gzip stream as it is read. Open reads until the gzip header is
// parsed, so data that is not gzip fails before any tar entry is looked at.
class gzipReader : public base::Reader {
 public:
  // zs_ is zeroed so zlib sees null allocator hooks and uses its default allocation.
  explicit gzipReader(base::Reader& src) : src_(src) { std::memset(&zs_, 0, sizeof zs_); }
  // inflateEnd is owed only after inflateInit2 succeeded in Open, which started_ records.
  ~gzipReader() override {
    if (started_) inflateEnd(&zs_);
  }
  gzipReader(const gzipReader&) = delete;
  gzipReader& operator=(const gzipReader&) = delete;

  base::Status Open() {
    // A window of 15 plus 16 makes zlib accept only a gzip wrapper with the full 32 KiB window, so
    // zlib-framed or raw deflate data fails here or on the first inflate.
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) return base::Fail("gzip: cannot start decompression");
    started_ = true;
    gz_header head;
    std::memset(&head, 0, sizeof head);
    // Registering head lets zlib set head.done once the header is fully parsed; the loop below
    // watches that flag.
    inflateGetHeader(&zs_, &head);
    // Inflate into the pending buffer until zlib has seen the whole header.
    while (head.done == 0) {
      // Bytes inflated while probing for the header land in pending_ and are handed out first by
      // Read, so none are lost; pending_ is 512 bytes, one tar block.
      auto n = step(pending_, sizeof pending_);
      if (!n) return base::Fail(n.error());
      pendingLen_ = *n;
      // Stops once any output appears or the stream has ended; a step that made no output with
      // input still left keeps looping.
      if (*n > 0 || ended_) break;
    }
    // Reached when output came or the stream ended but zlib never marked the header complete.
    if (head.done == 0) return base::Fail("gzip: invalid header");
    return base::Ok();
  }

  base::IOResult Read(std::span<char> buf) override {
    // A zero-length read returns zero with no error, so it never ends the stream.
    if (buf.empty()) return {0, {}};
    // Leftovers from the header probe are drained before any new inflate call, keeping bytes in
    // order.
    if (pendingPos_ < pendingLen_) {
      size_t n = std::min(buf.size(), pendingLen_ - pendingPos_);
      std::memcpy(buf.data(), pending_ + pendingPos_, n);
      pendingPos_ += n;
      return {n, {}};
    }
    // Loops because a step can consume input without producing output; it returns only with data,
    // an error or EOF.
    for (;;) {
      if (ended_) return {0, base::ErrEOF};
      auto n = step(buf.data(), buf.size());
      if (!n) return {0, n.error()};
      if (*n > 0) return {*n, {}};
    }
  }

 private:
  // One inflate call into out; refills input when zlib needs more.
  base::Result<size_t> step(char* out, size_t cap) {
    // Input is refilled only when zlib has used up the last chunk; after the source reports EOF it
    // is not read again.
    if (zs_.avail_in == 0 && !srcDone_) {
      auto r = src_.Read(std::span<char>(in_, sizeof in_));
      // EOF from the source is not an error here: srcDone_ records it and any bytes delivered with
      // it still go to zlib.
      if (r.err && !base::Is(r.err, base::ErrEOF)) return base::Fail(r.err);
      if (r.err) srcDone_ = true;
      zs_.next_in = reinterpret_cast<Bytef*>(in_);
      zs_.avail_in = static_cast<uInt>(r.n);
    }
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = static_cast<uInt>(cap);
    int rc = inflate(&zs_, Z_NO_FLUSH);
    // produced is what inflate wrote into out, e.g. cap 512 with avail_out left at 100 gives 412.
    size_t produced = cap - zs_.avail_out;
    // Inflate stops at the end of the first gzip member; any bytes after it in the source are not
    // inflated.
    if (rc == Z_STREAM_END) {
      ended_ = true;
    } else if (rc == Z_BUF_ERROR) {
      if (srcDone_ && zs_.avail_in == 0) return base::Fail(base::ErrUnexpectedEOF);
    } else if (rc != Z_OK) {
      return base::Fail(fmt::format("gzip: {}", zs_.msg ? zs_.msg : "invalid data"));
    }
    return produced;
  }

  base::Reader& src_;
  z_stream zs_;
  bool started_ = false;
  bool srcDone_ = false;
  bool ended_ = false;
  // Each refill reads up to 16 KiB of compressed input from the source.
  char in_[16384];
  char pending_[512];
  size_t pendingLen_ = 0, pendingPos_ = 0;
};

// ---- tar ----

constexpr size_t kBlock = 512;
// Long names and extended headers are metadata: anything bigger is not a
// package tarball.
constexpr int64_t kMaxTarMeta = 1 << 20;

// A tar text field may fill all n bytes without a NUL; e.g. a 100-byte name with no terminator
// yields all 100 bytes.
std::string_view cstr(const char* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != '\0') len++;
  return {p, len};
}

// With the high bit of the first byte set, the rest of the field is a big-endian base-256 number;
// otherwise it is octal text with optional leading and trailing spaces or NULs, e.g. "00000001750
// " yields 1000.
base::Result<int64_t> tarNumber(const char* p, size_t n) {
  if (static_cast<unsigned char>(p[0]) & 0x80) {  // base-256, for sizes of 8 GiB and more
    int64_t v = static_cast<unsigned char>(p[0]) & 0x7f;
    for (size_t i = 1; i < n; i++) {
      // Checked before each shift so v << 8 cannot pass INT64_MAX; a field holding more than 63
      // bits fails instead of wrapping.
      if (v > (INT64_MAX >> 8)) return base::Fail("tar: size out of range");
      v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
  }
  int64_t v = 0;
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\0')) i++;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; i++) {
    // The same guard for octal: v * 8 + 7 stays within int64 while v is at most INT64_MAX >> 3.
    if (v > (INT64_MAX >> 3)) return base::Fail("tar: size out of range");
    v = v * 8 + (p[i] - '0');
  }
  // Anything but padding after the digits, as in "12a", makes the whole field invalid.
  for (; i < n; i++) {
    if (p[i] != ' ' && p[i] != '\0') return base::Fail("tar: invalid number field");
  }
  return v;
}

// The checksum sums all 512 header bytes as unsigned values, with the checksum field itself
// (offsets 148 to 155) counted as eight spaces, i.e. 8 * 32 = 256.
bool checksumOK(const char* h) {
  auto want = tarNumber(h + 148, 8);
  if (!want) return false;
  int64_t sum = 0;
  for (size_t i = 0; i < kBlock; i++) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  }
  return sum == *want;
}

struct tarEntry {
  std::string name;
  // Defaults to '0', the regular-file type.
  char type = '0';
  int64_t size = 0;
};

// A forward-only walk over tar headers in a stream; after Next the entry's
// bytes are read through Read.
class tarWalk : public base::Reader {
 public:
  explicit tarWalk(base::Reader& src) : src_(src) {}

  // The next entry; none at the end of the archive.
  base::Result<std::optional<tarEntry>> Next() {
    // The unread rest of the previous entry and its block padding are skipped first, so a caller
    // may stop reading an entry partway.
    if (auto st = skip(remaining_ + padding_); !st) return base::Fail(st.error());
    remaining_ = padding_ = 0;
    // A GNU long name ('L') or PAX path ('x') applies only to the next real entry; kept local to
    // this call, neither can carry over to a later one.
    std::string longName, paxPath;
    for (;;) {
      char h[kBlock];
      auto r = base::ReadFull(src_, std::span<char>(h, kBlock));
      // A clean end of stream at a header boundary is taken as the end of the archive.
      if (base::Is(r.err, base::ErrEOF)) return std::optional<tarEntry>();
      if (r.err) return base::Fail(r.err);
      // One all-zero block ends the archive; nothing after it is read.
      if (std::all_of(h, h + kBlock, [](char c) { return c == '\0'; })) return std::optional<tarEntry>();
      if (!checksumOK(h)) return base::Fail("tar: invalid header checksum");
      auto size = tarNumber(h + 124, 12);
      if (!size) return base::Fail(size.error());
      tarEntry e;
      e.type = h[156];
      e.size = *size;
      // These headers describe the following entry; their data is read whole, capped at
      // kMaxTarMeta (1 MiB) so a forged size cannot force a large allocation.
      if (e.type == 'L' || e.type == 'x') {
        if (e.size > kMaxTarMeta) return base::Fail("tar: extended header too large");
        std::string data(static_cast<size_t>(e.size), '\0');
        if (auto rr = base::ReadFull(src_, std::span<char>(data)); rr.err) return base::Fail(base::ErrUnexpectedEOF);
        if (auto st = skip(pad(e.size)); !st) return base::Fail(st.error());
        if (e.type == 'L') {
          longName = std::string(cstr(data.data(), data.size()));
        } else if (auto p = paxValue(data, "path")) {
          paxPath = *p;
        }
        continue;
      }
      if (e.type == 'g') {  // global extended header: nothing a manifest needs
        if (auto st = skip(e.size + pad(e.size)); !st) return base::Fail(st.error());
        continue;
      }
      std::string_view name = cstr(h, 100);
      // The 155-byte prefix at offset 345 is used only when the magic at offset 257 begins with
      // "ustar".
      std::string_view prefix = std::memcmp(h + 257, "ustar", 5) == 0 ? cstr(h + 345, 155) : std::string_view();
      // Precedence is PAX path, then GNU long name, then prefix joined to the 100-byte name, then
      // the name alone; e.g. prefix "pkg" and name "package.json" give "pkg/package.json".
      if (!paxPath.empty()) {
        e.name = std::move(paxPath);
      } else if (!longName.empty()) {
        e.name = std::move(longName);
      } else if (!prefix.empty()) {
        e.name = fmt::format("{}/{}", prefix, name);
      } else {
        e.name = std::string(name);
      }
      // The entry's data is now readable through Read; padding_ lets the next call to Next skip to
      // the following header.
      remaining_ = e.size;
      padding_ = pad(e.size);
      return std::optional<tarEntry>(std::move(e));
    }
  }

  base::IOResult Read(std::span<char> buf) override {
    // Read never goes past the entry's recorded size, so the consumer cannot reach the padding or
    // the next header; a zero-size entry reads as immediate EOF.
    if (remaining_ <= 0) return {0, base::ErrEOF};
    if (static_cast<int64_t>(buf.size()) > remaining_) buf = buf.first(static_cast<size_t>(remaining_));
    auto r = src_.Read(buf);
    remaining_ -= static_cast<int64_t>(r.n);
    // EOF before size bytes were delivered is a truncated archive, reported as ErrUnexpectedEOF.
    if (base::Is(r.err, base::ErrEOF) && remaining_ > 0) r.err = base::ErrUnexpectedEOF;
    return r;
  }

 private:
  // Bytes that round n up to a whole block: pad(700) is 324, since 700 + 324 = 1024, and pad(1024)
  // is 0.
  static int64_t pad(int64_t n) { return (static_cast<int64_t>(kBlock) - n % static_cast<int64_t>(kBlock)) % kBlock; }

  // The value of one key in PAX records ("<len> key=value\n").
  static std::optional<std::string> paxValue(std::string_view data, std::string_view key) {
    // len counts the whole record, digits and newline included. Every record is walked and the
    // last match kept, so a repeated key gives its final value; parsing stops quietly at the first
    // malformed record, returning what was found before it.
    std::optional<std::string> out;
    while (!data.empty()) {
      size_t sp = data.find(' ');
      if (sp == std::string_view::npos) break;
      size_t len = 0;
      for (char c : data.substr(0, sp)) {
        if (c < '0' || c > '9') return out;
        len = len * 10 + static_cast<size_t>(c - '0');
        // Stopping once len exceeds the remaining data also keeps a long digit run from
        // overflowing len.
        if (len > data.size()) return out;
      }
      // A record must reach past its length field and space, and fit in what remains.
      if (len <= sp + 1 || len > data.size()) return out;
      // E.g. "18 path=pkg/a.txt\n": sp is 2, so rec starts at 3 with length 18 - 2 - 2 = 14,
      // giving "path=pkg/a.txt".
      std::string_view rec = data.substr(sp + 1, len - sp - 2);  // without the newline
      size_t eq = rec.find('=');
      if (eq != std::string_view::npos && rec.substr(0, eq) == key) out = std::string(rec.substr(eq + 1));
      data.remove_prefix(len);
    }
    return out;
  }

  // Discards n bytes in reads of up to 4 KiB; EOF before all are gone is ErrUnexpectedEOF, while
  // an error arriving with the last needed byte is ignored.
  base::Status skip(int64_t n) {
    char buf[4096];
    while (n > 0) {
      auto r = src_.Read(std::span<char>(buf, static_cast<size_t>(std::min<int64_t>(n, sizeof buf))));
      n -= static_cast<int64_t>(r.n);
      if (r.err && n > 0) return base::Fail(base::Is(r.err, base::ErrEOF) ? base::ErrUnexpectedEOF : r.err);
      if (r.err) break;
    }
    return base::Ok();
  }

  base::Reader& src_;
  int64_t remaining_ = 0;
  int64_t padding_ = 0;
};

// ---- zip ----

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Zip stores its fixed-width fields little-endian.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// offset is where the member's local header starts, not its data.
struct zipMember {
  std::string name;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint64_t offset = 0;
};

// Loops because pread may return fewer bytes than asked and retries on EINTR; reaching end of file
// (r of 0) is reported as an invalid zip because offsets come from the archive's own records.
base::Status preadFull(int fd, void* buf, size_t n, uint64_t off) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(fmt::format("zip: read: {}", std::strerror(errno)));
    if (r == 0) return base::Fail("zip: not a valid zip file");
    p += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return base::Ok();
}

// The central directory of the zip file of size bytes open as fd.
base::Result<std::vector<zipMember>> zipDirectory(int fd, uint64_t size) {
  const base::Error bad = base::Error::New("zip: not a valid zip file");
  // The end record sits in the last 22 bytes plus a comment of up to 64 KiB.
  uint64_t tail = std::min<uint64_t>(size, 22 + 65535);
  // A file under 22 bytes cannot hold the end record.
  if (tail < 22) return base::Fail(bad);
  std::vector<unsigned char> buf(tail);
  if (auto st = preadFull(fd, buf.data(), tail, size - tail); !st) return base::Fail(st.error());
  int64_t at = -1;
  // Scans backwards so the signature nearest the end wins; starting at tail - 22 guarantees a full
  // 22-byte record after the match.
  for (int64_t i = static_cast<int64_t>(tail) - 22; i >= 0; i--) {
    if (le32(&buf[i]) == 0x06054b50) {
      at = i;
      break;
    }
  }
  if (at < 0) return base::Fail(bad);
  const unsigned char* eocd = &buf[at];
  // Entry count (16-bit, offset 10), directory size (32-bit, 12) and directory offset (32-bit, 16)
  // of the end record.
  uint64_t count = le16(eocd + 10), cdSize = le32(eocd + 12), cdOff = le32(eocd + 16);
  uint64_t eocdPos = size - tail + static_cast<uint64_t>(at);
  // All-ones values mean the real figures live in the zip64 end record, found through the 20-byte
  // locator just before the classic end record, which holds that record's position at offset 8.
  if (eocdPos >= 20 && (count == 0xffff || cdSize == 0xffffffff || cdOff == 0xffffffff)) {
    unsigned char loc[20];
    // Without a readable locator the 32-bit values are kept as they are.
    if (preadFull(fd, loc, 20, eocdPos - 20) && le32(loc) == 0x07064b50) {
      unsigned char z64[56];
      // In the zip64 end record, count, size and offset are 64-bit values at offsets 32, 40 and
      // 48.
      if (auto st = preadFull(fd, z64, 56, le64(loc + 8)); !st || le32(z64) != 0x06064b50) return base::Fail(bad);
      count = le64(z64 + 32);
      cdSize = le64(z64 + 40);
      cdOff = le64(z64 + 48);
    }
  }
  // The directory is bounded inside the file before anything is allocated, with cdOff checked
  // first so size - cdOff cannot underflow; each central header is at least 46 bytes, so e.g. a
  // 460-byte directory admits at most 11 entries.
  if (cdOff > size || cdSize > size - cdOff || count > cdSize / 46 + 1) return base::Fail(bad);
  std::vector<unsigned char> cd(cdSize);
  if (auto st = preadFull(fd, cd.data(), cdSize, cdOff); !st) return base::Fail(st.error());
  std::vector<zipMember> out;
  size_t p = 0;
  for (uint64_t i = 0; i < count; i++) {
    // Each central header has 46 fixed bytes starting with the signature 0x02014b50; the fixed
    // part is checked to fit before any field is read.
    if (p + 46 > cd.size() || le32(&cd[p]) != 0x02014b50) return base::Fail(bad);
    const unsigned char* h = &cd[p];
    // The variable name, extra field and comment follow the fixed part; together they give the
    // stride to the next header.
    size_t nameLen = le16(h + 28), extraLen = le16(h + 30), commentLen = le16(h + 32);
    if (p + 46 + nameLen + extraLen + commentLen > cd.size()) return base::Fail(bad);
    zipMember m;
    // Method at 10, CRC at 16, compressed and uncompressed sizes at 20 and 24, local header offset
    // at 42.
    m.method = le16(h + 10);
    m.crc = le32(h + 16);
    m.compressed = le32(h + 20);
    m.uncompressed = le32(h + 24);
    m.offset = le32(h + 42);
    m.name.assign(reinterpret_cast<const char*>(h + 46), nameLen);
    // Values that do not fit 32 bits continue, in this order, in the zip64 extra.
    const unsigned char* x = h + 46 + nameLen;
    const unsigned char* xend = x + extraLen;
    // Extra blocks are a 2-byte tag and 2-byte length; a block claiming more than remains ends the
    // walk.
    while (x + 4 <= xend) {
      uint16_t tag = le16(x), len = le16(x + 2);
      if (x + 4 + len > xend) break;
      if (tag == 0x0001) {
        const unsigned char* v = x + 4;
        const unsigned char* vend = v + len;
        // Only fields saturated at 0xffffffff take an 8-byte value, in the order uncompressed,
        // compressed, offset; if only the offset is saturated, the block's first 8 bytes are the
        // offset.
        for (uint64_t* field : {&m.uncompressed, &m.compressed, &m.offset}) {
          if (*field != 0xffffffff) continue;
          if (v + 8 > vend) return base::Fail(bad);
          *field = le64(v);
          v += 8;
        }
      }
      x += 4 + len;
    }
    out.push_back(std::move(m));
    p += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}

// One member's uncompressed bytes, inflated as they are read; size and
// CRC-32 are checked at its end.
class zipMemberReader : public base::Reader {
 public:
  // dataOff is the first byte of member data, past the local header, name and extra field.
  zipMemberReader(int fd, uint64_t dataOff, const zipMember& m) : fd_(fd), off_(dataOff), m_(m) {
    std::memset(&zs_, 0, sizeof zs_);
  }
  ~zipMemberReader() override {
    if (started_) inflateEnd(&zs_);
  }
  zipMemberReader(const zipMemberReader&) = delete;
  zipMemberReader& operator=(const zipMemberReader&) = delete;

  base::Status Open() {
    // Only stored (0) and deflate (8) members can be read.
    if (m_.method != 0 && m_.method != 8) return base::Fail("zip: unsupported compression algorithm");
    if (m_.method == 8) {
      // Negative window bits select raw deflate, as zip stores it, with no zlib or gzip wrapper.
      if (inflateInit2(&zs_, -15) != Z_OK) return base::Fail("zip: cannot start decompression");
      started_ = true;
    }
    return base::Ok();
  }

  base::IOResult Read(std::span<char> buf) override {
    if (buf.empty()) return {0, {}};
    if (done_) return {0, base::ErrEOF};
    size_t n = 0;
    if (m_.method == 0) {
      uint64_t left = m_.compressed - consumed_;
      // Once all stored bytes are read, finish checks size and CRC and yields EOF or the checksum
      // error.
      if (left == 0) return finish();
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      if (auto st = preadFull(fd_, buf.data(), want, off_ + consumed_); !st) return {0, st.error()};
      consumed_ += want;
      n = want;
    } else {
      // Loops until inflate yields output, since it can consume a chunk without producing any.
      while (n == 0) {
        if (zs_.avail_in == 0) {
          uint64_t left = m_.compressed - consumed_;
          size_t want = static_cast<size_t>(std::min<uint64_t>(left, sizeof in_));
          // All compressed bytes were used before the deflate stream ended, so the member is
          // truncated.
          if (want == 0) return {0, base::ErrUnexpectedEOF};
          if (auto st = preadFull(fd_, in_, want, off_ + consumed_); !st) return {0, st.error()};
          consumed_ += want;
          zs_.next_in = reinterpret_cast<Bytef*>(in_);
          zs_.avail_in = static_cast<uInt>(want);
        }
        zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
        // avail_out is 32-bit, so one call fills at most UINT32_MAX bytes of the buffer.
        zs_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), UINT32_MAX));
        int rc = inflate(&zs_, Z_NO_FLUSH);
        n = buf.size() - zs_.avail_out;
        // At stream end the last bytes join the CRC and finish checks the totals; a mismatch
        // discards those bytes and returns the error, otherwise they come back with no error, or
        // EOF if there were none.
        if (rc == Z_STREAM_END) {
          crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
          produced_ += n;
          auto end = finish();
          if (end.err && !base::Is(end.err, base::ErrEOF)) return {0, end.err};
          return {n, n > 0 ? base::Error() : base::ErrEOF};
        }
        // Z_BUF_ERROR only means no progress this call; the loop refills input and tries again.
        if (rc != Z_OK && rc != Z_BUF_ERROR) return {0, base::Error::New("zip: invalid compressed data")};
      }
    }
    // The CRC covers every byte handed out, to be compared with the central directory's CRC at the
    // end.
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
    produced_ += n;
    // Fails as soon as output exceeds the recorded size, so a member cannot inflate far beyond
    // what it declares.
    if (produced_ > m_.uncompressed) return {0, base::Error::New("zip: member larger than recorded")};
    return {n, {}};
  }

 private:
  // done_ is set first so every later Read returns EOF without touching the file; the comparison
  // is against the central directory's size and CRC.
  base::IOResult finish() {
    done_ = true;
    if (produced_ != m_.uncompressed || crc_ != m_.crc) return {0, base::Error::New("zip: checksum error")};
    return {0, base::ErrEOF};
  }

  int fd_;
  uint64_t off_;
  zipMember m_;
  z_stream zs_;
  bool started_ = false;
  bool done_ = false;
  // consumed_ counts compressed bytes read from the file, produced_ uncompressed bytes returned.
  uint64_t consumed_ = 0, produced_ = 0;
  // zlib's crc32 of empty input is 0, the starting value.
  uLong crc_ = 0;
  char in_[16384];
};

// Slash-separated path cleaning: repeated "/" collapsed, "." dropped, ".."
// resolved against the element before it, no trailing "/".
std::string cleanPath(std::string_view p) {
  // At a leading "/" root, a ".." has nowhere to go and is dropped.
  const bool rooted = p.starts_with('/');
  std::vector<std::string_view> parts;
  size_t start = 0;
  // "<=" makes the loop visit the empty element after a final slash, so "a/" yields "a".
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string_view el = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      // ".." removes the element before it unless that is itself an unresolved ".."; a relative
      // path keeps extra "..", so "../a/../b" cleans to "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // An empty result becomes ".", e.g. for "a/..".
  return out.empty() ? "." : out;
}

// Whitespace between tokens removed; the document is known to be valid JSON.
std::string compactJSON(std::string_view doc) {
  std::string out;
  out.reserve(doc.size());
  bool inString = false, escaped = false;
  for (char c : doc) {
    // Inside strings every byte is copied; escaped tracks a backslash so \" does not end the
    // string, e.g. {"a": "x y"} becomes {"a":"x y"}.
    if (inString) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    // Only the four JSON whitespace characters are dropped, and only outside strings.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
  return out;
}

// A temporary copy of a pushed archive, closed and removed when it goes.
struct tempFile {
  base::UniqueFd fd;
  std::string path;
  // path is set only after mkstemps succeeds, so a failed create removes nothing.
  ~tempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

base::Result<size_t> composerManifestEntry(const std::vector<archiveEntry>& entries) {
  std::vector<size_t> candidates;
  // A composer.json at the root wins at once; otherwise only files exactly one directory down
  // count, and there must be exactly one, e.g. "pkg/composer.json" alone is chosen, while two such
  // files in different top directories fail.
  for (size_t i = 0; i < entries.size(); i++) {
    if (entries[i].dir) continue;
    if (entries[i].name == "composer.json") return i;
    if (isTopLevelManifest(entries[i].name, "composer.json")) candidates.push_back(i);
  }
  if (candidates.size() == 1) return candidates.front();
  if (candidates.empty()) return base::Fail(unreadable("no composer.json in zip"));
  return base::Fail(
      unreadable(fmt::format("no composer.json at the root and {} in top directories", candidates.size())));
}

// The name is cleaned first and must then have exactly one slash with manifestName after it;
// "pkg//package.json" cleans to "pkg/package.json" and matches, while "package.json" and
// "a/b/package.json" do not.
bool isTopLevelManifest(std::string_view entryName, std::string_view manifestName) {
  std::string cleaned = cleanPath(entryName);
  size_t slash = cleaned.find('/');
  if (slash == std::string::npos || cleaned.find('/', slash + 1) != std::string::npos) return false;
  return std::string_view(cleaned).substr(slash + 1) == manifestName;
}

base::Result<decodedManifest> decodeManifest(base::Reader& r) {
  std::string doc;
  char buf[16384];
  for (;;) {
    auto rr = r.Read(std::span<char>(buf, sizeof buf));
    // Bytes that arrive with an error are kept, and the size check runs before EOF is tested, so a
    // manifest of exactly kMaxManifestBytes (1048576) passes and one byte more fails.
    doc.append(buf, rr.n);
    if (static_cast<int64_t>(doc.size()) > kMaxManifestBytes) {
      return base::Fail(unreadable(fmt::format("manifest exceeds {} bytes", kMaxManifestBytes)));
    }
    if (base::Is(rr.err, base::ErrEOF)) break;
    if (rr.err) return base::Fail(unreadable(rr.err));
  }
  auto v = base::json::DecodeValue(doc);
  auto notObject = [](std::string_view why) {
    return base::Fail(unreadable(fmt::format("manifest is not a JSON object: {}", why)));
  };
  if (!v) return notObject(v.error().Message());
  decodedManifest out;
  // For each field an exact key wins, else the last key equal ignoring ASCII case; a missing or
  // null member leaves the field empty and any other non-string fails.
  if (v->is_object()) {
    // A member named exactly wins over one that matches only without case.
    for (std::string_view field : {"name", "version"}) {
      const boost::json::value* exact = v->as_object().if_contains(field);
      const boost::json::value* chosen = exact;
      if (chosen == nullptr) {
        for (const auto& kv : v->as_object()) {
          if (base::EqualFoldASCII(kv.key(), field)) chosen = &kv.value();
        }
      }
      if (chosen == nullptr || chosen->is_null()) continue;
      if (!chosen->is_string()) {
        return notObject(fmt::format("member {} is not a string", base::Quote(field)));
      }
      (field == "name" ? out.name : out.version) = std::string(chosen->as_string());
    }
  } else if (!v->is_null()) {
    // A top-level null passes with empty name and version; arrays, numbers and other kinds fail.
    return notObject(fmt::format("found {} at the top level", boost::json::to_string(v->kind())));
  }
  // The kept form is the pushed text minus whitespace between tokens, not a re-serialization, so
  // member order and number spelling stay as pushed.
  out.compact = compactJSON(doc);
  return out;
}

base::Result<std::string> readNPMManifest(base::Reader& r, const HostedTarget& target) {
  // The upload is decompressed and walked in one pass; nothing is written to disk.
  gzipReader gz(r);
  if (auto st = gz.Open(); !st) return base::Fail(unreadable(st.error()));
  tarWalk tar(gz);
  for (;;) {
    auto e = tar.Next();
    // A walk error and the end of the archive are both reported as no package.json.
    if (!e || !*e) return base::Fail(unreadable("no package.json in tarball"));
    const tarEntry& entry = **e;
    // Type '0' is a regular file; the NUL type counts too unless the name ends in "/", marking a
    // directory. Links and other types are skipped.
    const bool regular = entry.type == '0' || (entry.type == '\0' && !entry.name.ends_with('/'));
    // The first package.json one directory down, under any top directory, decides.
    if (!regular || !isTopLevelManifest(entry.name, "package.json")) continue;
    auto m = decodeManifest(tar);
    if (!m) return base::Fail(m.error());
    // npm name and version must match exactly, case included, e.g. pushing "left-pad" with a
    // manifest naming "Left-Pad" fails.
    if (m->name != target.Name || m->version != target.Version) {
      return base::Fail(base::Errorf("{}: package.json is {}@{}", ErrManifestMismatch, m->name, m->version));
    }
    return std::move(m->compact);
  }
}

base::Result<std::string> readComposerManifest(base::Reader& r, const HostedTarget& target) {
  // The zip directory sits at the end: the archive goes to local disk once
  // (its size is bounded by the upload limit) and is read from there.
  tempFile tmp;
  // mkstemps replaces the six Xs and keeps the 4-character ".zip" suffix, hence the 4.
  std::string pattern = (std::filesystem::temp_directory_path() / "hosted-composer-XXXXXX.zip").string();
  tmp.fd.Reset(::mkstemps(pattern.data(), 4));
  // On failure path stays empty, so the tempFile destructor removes nothing.
  if (!tmp.fd) return base::Fail(fmt::format("creating temporary file: {}", std::strerror(errno)));
  tmp.path = pattern;
  uint64_t size = 0;
  char buf[65536];
  for (;;) {
    auto rr = r.Read(std::span<char>(buf, sizeof buf));
    // write may be partial; the loop writes the rest and retries on EINTR.
    for (size_t done = 0; done < rr.n;) {
      ssize_t w = ::write(tmp.fd.Get(), buf + done, rr.n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Fail(fmt::format("writing temporary file: {}", std::strerror(errno)));
      done += static_cast<size_t>(w);
    }
    // size counts the bytes written and serves as the file length for zipDirectory.
    size += rr.n;
    if (base::Is(rr.err, base::ErrEOF)) break;
    if (rr.err) return base::Fail(rr.err);
  }

  auto members = zipDirectory(tmp.fd.Get(), size);
  if (!members) return base::Fail(unreadable(members.error()));
  std::vector<archiveEntry> entries;
  entries.reserve(members->size());
  // A zip entry name ending in "/" is a directory.
  for (const zipMember& m : *members) entries.push_back({m.name, m.name.ends_with('/')});
  auto chosen = composerManifestEntry(entries);
  if (!chosen) return base::Fail(chosen.error());
  const zipMember& m = (*members)[*chosen];

  unsigned char local[30];
  // The data offset comes from the local header, whose name and extra lengths (offsets 26 and 28)
  // may differ from the central record's.
  if (auto st = preadFull(tmp.fd.Get(), local, sizeof local, m.offset); !st || le32(local) != 0x04034b50) {
    return base::Fail(unreadable("zip: invalid local file header"));
  }
  // 30 fixed bytes plus the local name and extra lengths locate the data; sizes and CRC still come
  // from the central record m.
  zipMemberReader entry(tmp.fd.Get(), m.offset + 30 + le16(local + 26) + le16(local + 28), m);
  if (auto st = entry.Open(); !st) return base::Fail(unreadable(st.error()));
  auto d = decodeManifest(entry);
  if (!d) return base::Fail(d.error());
  // Composer names compare ignoring case, the version exactly; a composer.json with no version is
  // accepted for any pushed version.
  if (base::ToLower(d->name) != base::ToLower(target.Name) || (!d->version.empty() && d->version != target.Version)) {
    return base::Fail(base::Errorf("{}: composer.json is {} {}", ErrManifestMismatch, d->name, d->version));
  }
  return std::move(d->compact);
}

}  // namespace tarnwick::handler
