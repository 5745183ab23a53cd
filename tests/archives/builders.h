/*
 * Builds archives and compressed streams in memory as strings, for tests that need exact or
 * malformed bytes. Tar headers are written field by field, with their checksum computed at the
 * end. Zip archives are written as local headers and data, then the central directory and end
 * records, and each member's options can set declared sizes, checksums, names and header offsets
 * apart from the real data. The compressors wrap single zlib, zstd and bzip2 calls. The *Zeros
 * helpers make streams that decode to long runs of zeros from a bounded buffer, and CRC32Zeros
 * gives the matching checksum.
 */
#pragma once
// Archives built byte by byte, for the cases the command-line tools refuse
// to make: hostile names, lying sizes and checksums, huge directories.
#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::archives::testing {

// Fills a 512-byte ustar header. Name and linkname are cut at 100 bytes, and numbers are written
// as zero-padded octal: a size of 100 writes "00000000144" and mode 0644 writes "0000644".
inline std::string TarHeaderBlock(std::string_view name, int64_t size, char type = '0',
                                  std::string_view linkname = "", int mode = 0644) {
  std::string h(512, '\0');
  h.replace(0, std::min<size_t>(name.size(), 100), name.substr(0, 100));
  char buf[32];
  snprintf(buf, sizeof buf, "%07o", mode);
  h.replace(100, 7, buf);
  h.replace(108, 7, "0000000");
  h.replace(116, 7, "0000000");
  snprintf(buf, sizeof buf, "%011llo", static_cast<unsigned long long>(size));
  h.replace(124, 11, buf);
  h.replace(136, 11, "14000000000");
  h[156] = type;
  h.replace(157, std::min<size_t>(linkname.size(), 100), linkname.substr(0, 100));
  h.replace(257, 6, std::string_view("ustar\0", 6));
  h.replace(263, 2, "00");
  unsigned sum = 0;
  // While summing, the checksum field's own eight bytes count as spaces, so the field can be
  // filled in afterwards. The sum is written as six octal digits, then a NUL and a space.
  for (size_t i = 0; i < 512; i++) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  snprintf(buf, sizeof buf, "%06o", sum);
  h.replace(148, 6, buf);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

// Pads content with NULs to a whole number of 512-byte blocks: 5 bytes of content get 507 zeros,
// and 512 bytes get none.
inline std::string TarEntry(std::string_view name, std::string_view content, char type = '0',
                            std::string_view linkname = "", int mode = 0644) {
  std::string out = TarHeaderBlock(name, int64_t(content.size()), type, linkname, mode);
  out += content;
  out.append((512 - content.size() % 512) % 512, '\0');
  return out;
}

// Two zero blocks end the archive.
inline std::string TarEnd() { return std::string(1024, '\0'); }

struct TarFile {
  std::string name, content;
  char type = '0';
};
// A TarFile with type '5' and empty content writes a directory entry.
inline std::string Tar(const std::vector<TarFile>& files) {
  std::string out;
  for (const auto& f : files) out += TarEntry(f.name, f.content, f.type);
  return out + TarEnd();
}

inline std::string Gzip(std::string_view data) {
  z_stream z{};
  // Window bits of 15+16 ask zlib for a gzip wrapper around the deflate data.
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // out is sized at deflateBound plus slack, so a single Z_FINISH call writes the whole stream. It
  // is then cut to total_out.
  std::string out(deflateBound(&z, uLong(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string RawDeflate(std::string_view data) {
  z_stream z{};
  // Negative window bits give raw deflate with no header or trailer, the form a zip member stores.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, uLong(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string Zstd(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  // Level 3; out is cut to the size of the frame written.
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

// A zstd frame that leaves its decoded size out, as the tool writes when it
// compresses a pipe.
inline std::string ZstdUnsized(std::string_view data) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // With the content size flag off, the frame header leaves out the decoded size.
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size()));
  ZSTD_freeCCtx(c);
  return out;
}

// Deflate of head followed by n zero bytes, made without holding the zeros:
// gzip-wrapped with window bits 31, raw with -15.
inline std::string DeflateZeros(int64_t n, std::string_view head, int windowBits) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // zeros is a 1 MiB source fed over and over, and chunk a 64 KiB output buffer, so memory stays
  // fixed whatever n is.
  std::string zeros(1 << 20, '\0'), out, chunk(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(head.data()));
  z.avail_in = uInt(head.size());
  // head is fed with Z_NO_FLUSH until zlib has taken all of it.
  do {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = uInt(chunk.size());
    deflate(&z, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - z.avail_out);
  } while (z.avail_in > 0);
  // Each round feeds up to 1 MiB of zeros, and the round that brings n to 0 finishes the stream.
  // For n of 2.5 MiB the rounds take 1, 1 and 0.5 MiB. An n of 0 still runs one round, which only
  // finishes the stream.
  for (;;) {
    size_t take = size_t(std::min<int64_t>(n, int64_t(zeros.size())));
    n -= int64_t(take);
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = uInt(take);
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = uInt(chunk.size());
      deflate(&z, n == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(chunk.data(), chunk.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (n == 0) break;
  }
  deflateEnd(&z);
  return out;
}

inline std::string GzipZeros(int64_t n, std::string_view head = "") { return DeflateZeros(n, head, 15 + 16); }
inline std::string RawDeflateZeros(int64_t n) { return DeflateZeros(n, "", -15); }

// Runs crc32 over the 1 MiB zero buffer until n bytes are covered, the last pass taking only the
// remainder. An n of 0 gives the checksum of no bytes.
inline uint32_t CRC32Zeros(int64_t n) {
  static const std::string zeros(1 << 20, '\0');
  uLong crc = crc32(0, nullptr, 0);
  for (; n > 0; n -= int64_t(zeros.size())) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), uInt(std::min<int64_t>(n, int64_t(zeros.size()))));
  }
  return uint32_t(crc);
}

inline std::string Bzip2(std::string_view data) {
  // The destination is 1% larger than the input plus 600 bytes, and len comes back holding the
  // bytes actually written. The arguments after the input ask for block size 9, no output and the
  // default work factor.
  unsigned len = unsigned(data.size() + data.size() / 100 + 600);
  std::string out(len, '\0');
  BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()), unsigned(data.size()), 9, 0, 0);
  out.resize(len);
  return out;
}

// Bzip2 of head followed by n zero bytes, as streams one after another (they
// decode as one): a stream of 64 MiB of zeros is made once and repeated,
// where compressing all of them would take seconds.
inline std::string Bzip2Zeros(int64_t n, std::string_view head = "") {
  // For n of 100 MiB, out gets one 64 MiB stream and then a 36 MiB stream compressed from a prefix
  // of zeros. head always becomes its own leading stream, even when empty.
  const int64_t chunk = 64 << 20;
  std::string out = Bzip2(head), zeros(size_t(std::min(n, chunk)), '\0');
  const std::string whole = Bzip2(zeros);
  for (; n >= chunk; n -= chunk) out += whole;
  if (n > 0) out += Bzip2(std::string_view(zeros).substr(0, size_t(n)));
  return out;
}

// Little-endian, the byte order of every zip field written below.
inline void put16(std::string& s, uint32_t v) {
  s += char(v & 0xff);
  s += char((v >> 8) & 0xff);
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}
inline void put64(std::string& s, uint64_t v) {
  put32(s, uint32_t(v));
  put32(s, uint32_t(v >> 32));
}

// One zip member and the ways a test can make its records disagree with its data. By default it is
// a deflated Unix file with real sizes and checksum.
struct ZipMember {
  std::string name;
  std::string content;
  bool deflate = true;
  // The high byte of the central record's "version made by" field.
  uint16_t creator = 3;  // Unix
  // The Unix mode 0100644, a regular file, sits in the upper 16 bits.
  uint32_t externalAttrs = 0100644u << 16;
  std::optional<uint32_t> declaredSize;  // lie about the uncompressed size
  std::optional<uint32_t> declaredCRC;
  std::string compressedOverride;  // stored bytes instead of content's compression
  std::optional<uint32_t> declaredCompressed;  // lie about the stored size
  std::optional<std::string> localName;        // the local header names another file
  // Must name an earlier member, because its offset is read from offsets as members are written.
  int sharesLocalOf = -1;  // no local header of its own: the record points at member k's
};

// A zip written the plain way: local header, data, central directory. With
// zip64End the directory's end goes through a zip64 record, as archives of
// more than 65535 members need.
inline std::string Zip(const std::vector<ZipMember>& members, bool zip64End = false) {
  std::string out, dir;
  std::vector<uint32_t> offsets;
  for (const auto& m : members) {
    // compressedOverride replaces the stored bytes, while the method field still follows deflate.
    std::string data = !m.compressedOverride.empty() ? m.compressedOverride
                       : m.deflate                   ? RawDeflate(m.content)
                                                     : m.content;
    // The checksum and sizes default to the real values. A declared value goes into both the local
    // header and the central record.
    uint32_t crc = m.declaredCRC.value_or(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(m.content.data()), uInt(m.content.size()))));
    uint32_t usize = m.declaredSize.value_or(uint32_t(m.content.size()));
    uint32_t csize = m.declaredCompressed.value_or(uint32_t(data.size()));
    // A member that shares a header reuses member k's offset and writes no local header or data.
    uint32_t offset = m.sharesLocalOf >= 0 ? offsets[size_t(m.sharesLocalOf)] : uint32_t(out.size());
    offsets.push_back(offset);
    if (m.sharesLocalOf < 0) {
      std::string_view local = m.localName ? *m.localName : m.name;
      put32(out, 0x04034b50);
      put16(out, 20);
      put16(out, 0);
      put16(out, m.deflate ? 8 : 0);
      put16(out, 0);
      put16(out, 0x21);
      put32(out, crc);
      put32(out, csize);
      put32(out, usize);
      // The local name length, then an extra field length of zero.
      put16(out, uint16_t(local.size()));
      put16(out, 0);
      out += local;
      out += data;
    }
    put32(dir, 0x02014b50);
    // The creator in the high byte and 20 in the low.
    put16(dir, uint16_t(m.creator << 8 | 20));
    put16(dir, 20);
    put16(dir, 0);
    put16(dir, m.deflate ? 8 : 0);
    put16(dir, 0);
    put16(dir, 0x21);
    put32(dir, crc);
    put32(dir, csize);
    put32(dir, usize);
    put16(dir, uint16_t(m.name.size()));
    // Extra field length, comment length, starting disk and internal attributes, all zero.
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put32(dir, m.externalAttrs);
    put32(dir, offset);
    dir += m.name;
  }
  uint64_t dirOffset = out.size();
  out += dir;
  // Writes the zip64 end record and then a locator pointing back to it. The classic end record
  // that follows has its counts, size and offset set to all-ones, which sends readers to the zip64
  // record.
  if (zip64End) {
    uint64_t at = out.size();
    put32(out, 0x06064b50);
    // The record's size excluding its first 12 bytes, the signature and this field.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, members.size());
    put64(out, members.size());
    put64(out, dir.size());
    put64(out, dirOffset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, at);
    // The total number of disks.
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  uint32_t count = zip64End ? 0xFFFF : uint32_t(members.size());
  put16(out, count);
  put16(out, count);
  put32(out, zip64End ? 0xFFFFFFFF : uint32_t(dir.size()));
  put32(out, zip64End ? 0xFFFFFFFF : uint32_t(dirOffset));
  put16(out, 0);
  return out;
}

}  // namespace tarnwick::archives::testing
