/*
 * Reads tar archives block by block. Next skips whatever the previous entry left unread, along
 * with its padding. It then gathers PAX, GNU long-name and long-link headers until a real header
 * arrives, applies their overrides, and through sparseMember turns a sparse member into the file
 * it stands for. Read then serves the current entry from its stored bytes, filling the holes of a
 * sparse member with zeros; View hands the stored bytes out in place when the archive is in
 * memory. readRaw and skip move over the archive itself, while readStored counts down stored_, the
 * entry's bytes still in the archive. Failures in Next and Read are kept in err_ and returned by
 * every later call.
 */
#include "archives/tar.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace tarnwick::archives::detail {
namespace {

// Tar data comes in 512-byte blocks: each header fills one, and each entry's bytes are padded up
// to a multiple of one.
constexpr size_t kBlock = 512;
// GNU long names and PAX records are held in memory; cap them.
constexpr int64_t kMaxSpecial = 1 << 20;

// Cuts a fixed-width header field at its first NUL; a field that fills its whole width has no
// terminator and is kept whole.
std::string_view field(const char* b, size_t off, size_t len) {
  std::string_view f(b + off, len);
  size_t nul = f.find('\0');
  return nul == std::string_view::npos ? f : f.substr(0, nul);
}

// Numeric fields: octal text, or base-256 when the top bit is set.
bool parseNumeric(std::string_view f, int64_t& out) {
  // When the first byte's top bit is set, the field is a big-endian binary number whose sign is
  // the next bit. A negative one is complemented byte by byte and then taken as -v-1, its two's
  // complement value.
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
    bool neg = static_cast<unsigned char>(f[0]) & 0x40;
    uint64_t v = 0;
    for (size_t i = 0; i < f.size(); i++) {
      unsigned char c = static_cast<unsigned char>(f[i]);
      if (neg) c ^= 0xff;
      if (i == 0) c &= 0x7f;
      // Refuses before shifting whenever the next byte would push bits out of 64, and the bit-63
      // check after the loop keeps the result within int64_t. For example, 0x80 followed by ten
      // zero bytes and 0x01 gives 1.
      if (v >> 56) return false;
      v = v << 8 | c;
    }
    if (v >> 63) return false;
    out = neg ? -int64_t(v) - 1 : int64_t(v);
    return true;
  }
  // Octal text may be padded with spaces or NULs on either side, and a field of only padding
  // parses as 0; "0000644" followed by a NUL gives 420.
  size_t i = 0, j = f.size();
  while (i < j && (f[i] == ' ' || f[i] == '\0')) i++;
  while (j > i && (f[j - 1] == ' ' || f[j - 1] == '\0')) j--;
  uint64_t v = 0;
  for (size_t k = i; k < j; k++) {
    if (f[k] < '0' || f[k] > '7') return false;
    // Checked before multiplying by 8, so the value never wraps.
    if (v >> 60) return false;
    v = v * 8 + uint64_t(f[k] - '0');
  }
  if (v >> 63) return false;
  out = int64_t(v);
  return true;
}

// The stored checksum is the sum of all 512 bytes with its own 8-byte field counted as spaces; a
// sum taken over the bytes as signed values is accepted as well.
bool checksumOK(const char* b) {
  int64_t want = 0;
  if (!parseNumeric(std::string_view(b + 148, 8), want)) return false;
  // Both sums over the whole block in one branch-free pass (it vectorises;
  // this runs once per entry), then the checksum field counted as spaces.
  uint32_t u = 0;
  int32_t s = 0;
  for (size_t i = 0; i < kBlock; i++) {
    u += static_cast<unsigned char>(b[i]);
    s += static_cast<signed char>(b[i]);
  }
  for (size_t i = 148; i < 156; i++) {
    u -= static_cast<unsigned char>(b[i]);
    s -= static_cast<signed char>(b[i]);
  }
  // The eight spaces add 256, so a block that is otherwise all zero must carry 256 in its checksum
  // field.
  u += 8 * ' ';
  s += 8 * ' ';
  return want == int64_t(u) || want == int64_t(s);
}

bool allZero(const char* b) {
  return std::all_of(b, b + kBlock, [](char c) { return c == 0; });
}

// A decimal count or offset: digits only, few enough not to overflow.
bool parseDecimal(std::string_view v, int64_t& out) {
  // Eighteen digits stay below 10^18, far from the int64_t limit, so the loop cannot overflow;
  // empty text is refused.
  if (v.empty() || v.size() > 18) return false;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  out = n;
  return true;
}

}  // namespace

// The records GNU tar writes for a sparse member in PAX form. Form 0.0
// repeats GNU.sparse.offset and GNU.sparse.numbytes once per fragment;
// they are gathered into map, as form 0.1 writes it.
struct SparseRecords {
  // Each record is kept as text; sparseMember decides from which records are present which form
  // applies, and parses the numbers.
  std::optional<std::string> major, minor, name, size, realsize, map, numblocks;
  size_t pairs = 0;  // offset and numbytes records seen
};

namespace {

struct PaxOverrides {
  bool hasPath = false, hasLink = false, hasSize = false, hasMtime = false;
  std::string path, link;
  int64_t size = 0, mtime = 0;
  SparseRecords sparse;
};

// The GNU.sparse records among the PAX records; false when they break the
// order form 0.0 gives them.
bool parseSparseRecord(std::string_view key, std::string_view value, SparseRecords& sp) {
  // Offsets must arrive at an even count and numbytes at an odd one, so the records alternate. A
  // value holding a comma would corrupt the joined map and is refused. Records 0, 512, 4096, 10
  // give map "0,512,4096,10" and pairs 4.
  if (key == "GNU.sparse.offset" || key == "GNU.sparse.numbytes") {
    if ((sp.pairs % 2 == 0) != (key == "GNU.sparse.offset") || value.find(',') != std::string_view::npos) return false;
    std::string& map = sp.map ? *sp.map : sp.map.emplace();
    if (sp.pairs++ > 0) map += ',';
    map += value;
    return true;
  }
  // Any other GNU.sparse key is ignored, and a repeated key keeps its last value; a GNU.sparse.map
  // record replaces whatever form 0.0 pairs were gathered before it.
  std::optional<std::string>* slot = key == "GNU.sparse.major"       ? &sp.major
                                     : key == "GNU.sparse.minor"     ? &sp.minor
                                     : key == "GNU.sparse.name"      ? &sp.name
                                     : key == "GNU.sparse.size"      ? &sp.size
                                     : key == "GNU.sparse.realsize"  ? &sp.realsize
                                     : key == "GNU.sparse.map"       ? &sp.map
                                     : key == "GNU.sparse.numblocks" ? &sp.numblocks
                                                                     : nullptr;
  if (slot) *slot = std::string(value);
  return true;
}

// Fragments must lie in order, apart, within the file, and hold exactly the
// bytes stored for it.
bool validFragments(const std::vector<TarReader::Fragment>& fs, int64_t size, int64_t stored) {
  // A negative real size fails, as does a fragment that starts before the previous one ends. The
  // length is compared with size - offset so the check itself cannot overflow. The lengths must
  // add up to the stored bytes, so an empty list fits only a member that stores nothing.
  if (size < 0) return false;
  int64_t end = 0, sum = 0;
  for (const TarReader::Fragment& f : fs) {
    if (f.offset < 0 || f.length < 0 || f.offset < end || f.length > size - f.offset) return false;
    end = f.offset + f.length;
    sum += f.length;
  }
  return sum == stored;
}

// Records are "<length> <key>=<value>\n".
base::Status parsePax(std::string_view data, PaxOverrides& pax) {
  while (!data.empty()) {
    size_t sp = data.find(' ');
    // The length is at most 20 digits before the first space; a record without a space, or
    // starting with one, fails the header.
    if (sp == std::string_view::npos || sp == 0 || sp > 20) return base::Fail(ErrTarHeader);
    int64_t len = 0;
    for (size_t i = 0; i < sp; i++) {
      if (data[i] < '0' || data[i] > '9') return base::Fail(ErrTarHeader);
      len = len * 10 + (data[i] - '0');
    }
    // The length counts the whole record, digits, space and newline included. "20
    // path=a/b/c/d.txt\n" is 2 + 1 + 16 + 1 = 20 bytes, and rec is the 16 bytes between the space
    // and the newline.
    if (len <= int64_t(sp) + 1 || uint64_t(len) > data.size() || data[size_t(len) - 1] != '\n') return base::Fail(ErrTarHeader);
    std::string_view rec = data.substr(sp + 1, size_t(len) - sp - 2);
    data.remove_prefix(size_t(len));
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return base::Fail(ErrTarHeader);
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    // Later records replace earlier ones, even across several PAX headers before the same entry,
    // since pax lives for the whole Next call; keys not named here are ignored.
    if (key == "path") {
      pax.hasPath = true, pax.path = value;
    } else if (key == "linkpath") {
      pax.hasLink = true, pax.link = value;
    } else if (key.starts_with("GNU.sparse.")) {
      if (!parseSparseRecord(key, value, pax.sparse)) return base::Fail(ErrTarHeader);
    } else if (key == "size" || key == "mtime") {
      // mtime may carry a fraction; the whole seconds are what we keep.
      std::string_view digits = value.substr(0, value.find('.'));
      // Only mtime may be negative. The fraction is cut off before the sign is read, so "-1.5"
      // gives -1, and at most 18 digits are taken, as in parseDecimal.
      bool neg = !digits.empty() && digits[0] == '-';
      if (neg) digits.remove_prefix(1);
      if (digits.empty() || digits.size() > 18) return base::Fail(ErrTarHeader);
      int64_t v = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return base::Fail(ErrTarHeader);
        v = v * 10 + (c - '0');
      }
      if (key == "size") {
        if (neg) return base::Fail(ErrTarHeader);
        pax.hasSize = true, pax.size = v;
      } else {
        pax.hasMtime = true, pax.mtime = neg ? -v : v;
      }
    }
  }
  return base::Ok();
}

}  // namespace

base::IOResult TarReader::readStored(char* p, size_t n) {
  // Never reads past the entry's stored bytes, and counts them down in stored_, which Next skips
  // the rest of and View reads from.
  n = size_t(std::min<int64_t>(int64_t(n), stored_));
  if (!src_) {
    // In memory, a short copy means the archive ends inside the entry.
    size_t k = std::min(n, mem_.size());
    std::memcpy(p, mem_.data(), k);
    mem_.remove_prefix(k);
    stored_ -= int64_t(k);
    return {k, k < n ? base::ErrUnexpectedEOF : base::Error{}};
  }
  base::IOResult r = src_->Read({p, n});
  // The source may end together with the entry's last bytes.
  if (base::Is(r.err, base::ErrEOF)) r.err = int64_t(r.n) == stored_ ? base::Error{} : base::ErrUnexpectedEOF;
  stored_ -= int64_t(r.n);
  return r;
}

base::Status TarReader::readOldGNUSparseMap(const char* block, std::vector<Fragment>& out) {
  // Four fragments in the header, 21 in each extension block that follows
  // it; an offset field starting with NUL ends a block's list.
  const char* b = block;
  // Each fragment is two 12-byte numeric fields, offset then length, 24 bytes in all. The header's
  // list starts at 386 with its extension flag at 482; an extension block's list starts at 0 with
  // its flag at 504.
  size_t at = 386, count = 4, extendedAt = 482;
  char ext[kBlock];
  for (int64_t blocks = 0;; blocks++) {
    for (size_t i = 0; i < count; i++, at += 24) {
      if (b[at] == '\0') break;
      Fragment f;
      if (!parseNumeric(std::string_view(b + at, 12), f.offset) || !parseNumeric(std::string_view(b + at + 12, 12), f.length))
        return base::Fail(ErrTarHeader);
      out.push_back(f);
    }
    // A zero extension flag ends the map. Extension blocks come from the archive ahead of the
    // member's data through readRaw, so stored_ is not touched.
    if (b[extendedAt] == 0) return base::Ok();
    // Caps the extension blocks at kMaxSpecial / 512, that is 2048.
    if (blocks >= kMaxSpecial / int64_t(kBlock)) return base::Fail(ErrTarFieldTooLong);
    base::IOResult r = readRaw(ext, kBlock);
    if (r.err) return base::Fail(base::Is(r.err, base::ErrEOF) ? base::ErrUnexpectedEOF : r.err);
    b = ext;
    at = 0, count = 21, extendedAt = 504;
  }
}

// Form 1.0 keeps the map at the start of the member's bytes: decimal
// numbers each ending in a line feed (the count, then offset and length of
// each fragment), padded to whole blocks. Returns the bytes it took.
base::Result<int64_t> TarReader::readSparseMap10(int64_t stored, std::vector<Fragment>& out) {
  // text holds the map blocks read so far and pos marks the next unread line; next reads another
  // 512-byte block only when no complete line remains in what is held.
  std::string text;
  size_t pos = 0;
  int64_t taken = 0;
  auto next = [&](int64_t& v) -> base::Status {
    for (;;) {
      size_t nl = text.find('\n', pos);
      if (nl != std::string::npos) {
        bool ok = parseDecimal(std::string_view(text).substr(pos, nl - pos), v);
        pos = nl + 1;
        return ok ? base::Ok() : base::Fail(ErrTarHeader);
      }
      // The map may not take more blocks than the member stores, nor grow past kMaxSpecial.
      if (taken + int64_t(kBlock) > stored) return base::Fail(ErrTarHeader);
      if (taken >= kMaxSpecial) return base::Fail(ErrTarFieldTooLong);
      char blk[kBlock];
      base::IOResult r = readRaw(blk, kBlock);
      if (r.err) return base::Fail(base::Is(r.err, base::ErrEOF) ? base::ErrUnexpectedEOF : r.err);
      text.append(blk, kBlock);
      taken += int64_t(kBlock);
    }
  };
  int64_t count = 0;
  if (auto st = next(count); !st) return base::Fail(st.error());
  for (int64_t i = 0; i < count; i++) {
    Fragment f;
    if (auto st = next(f.offset); !st) return base::Fail(st.error());
    if (auto st = next(f.length); !st) return base::Fail(st.error());
    out.push_back(f);
  }
  // taken is a whole number of blocks, which sparseMember subtracts from stored_ because readRaw
  // drew these bytes without counting them. The map "2\n0\n512\n4096\n10\n" fits in one block, so
  // 512 is returned.
  return taken;
}

base::IOResult TarReader::readRaw(char* p, size_t n) {
  // In memory, ErrEOF comes only when nothing at all is left and a partial read gives
  // ErrUnexpectedEOF, so Next can tell the end of input from a cut header.
  if (!src_) {
    size_t k = std::min(n, mem_.size());
    std::memcpy(p, mem_.data(), k);
    mem_.remove_prefix(k);
    if (k == n) return {k, {}};
    return {k, k == 0 ? base::ErrEOF : base::ErrUnexpectedEOF};
  }
  return base::ReadFull(*src_, {p, n});
}

// Passes over n archive bytes without keeping them; in memory, a skip past the end empties the
// view so that later reads see the end.
base::Status TarReader::skip(int64_t n) {
  if (n <= 0) return base::Ok();
  if (!src_) {
    if (uint64_t(n) > mem_.size()) {
      mem_ = {};
      return base::Fail(base::ErrUnexpectedEOF);
    }
    mem_.remove_prefix(size_t(n));
    return base::Ok();
  }
  // A stream cannot seek, so it is drained through a 16 KiB scratch buffer.
  char scratch[16384];
  while (n > 0) {
    size_t k = size_t(std::min<int64_t>(n, sizeof scratch));
    base::IOResult r = base::ReadFull(*src_, {scratch, k});
    n -= int64_t(r.n);
    if (r.err) return base::Fail(base::Is(r.err, base::ErrEOF) ? base::ErrUnexpectedEOF : r.err);
  }
  return base::Ok();
}

// Reads a special header's body whole, then skips its padding: a 700-byte body is followed by (512
// - 188) % 512 = 324 bytes, ending on the 1024 boundary.
base::Result<std::string> TarReader::readSpecial(int64_t size) {
  if (size > kMaxSpecial) return base::Fail(ErrTarFieldTooLong);
  std::string data(size_t(size), '\0');
  base::IOResult r = readRaw(data.data(), data.size());
  if (r.err) return base::Fail(base::Is(r.err, base::ErrEOF) ? base::ErrUnexpectedEOF : r.err);
  if (auto st = skip((kBlock - size % kBlock) % kBlock); !st) return base::Fail(st.error());
  return data;
}

base::Result<TarHeader> TarReader::Next() {
  // A stored error, ErrEOF included, ends every later call.
  if (err_) return base::Fail(err_);
  auto fail = [&](base::Error e) {
    err_ = e;
    return base::Fail(std::move(e));
  };
  // Skips what Read left of the previous entry plus its padding before the per-entry state is
  // reset.
  if (auto st = skip(stored_ + padding_); !st) return fail(st.error());
  remaining_ = stored_ = padding_ = 0;
  sparse_ = false;
  fragments_.clear();
  fragment_ = 0;
  PaxOverrides pax;
  bool hasLongName = false, hasLongLink = false;
  std::string longName, longLink;
  char b[kBlock];
  // Special headers loop back here, so their overrides gather until a real header arrives.
  for (;;) {
    base::IOResult r = readRaw(b, kBlock);
    // An input that ends on a block boundary without zero blocks returns readRaw's error here,
    // which in memory is ErrEOF.
    if (r.err) return fail(r.err);
    if (allZero(b)) {
      // End of archive: a second zero block, or the input's end.
      r = readRaw(b, kBlock);
      if (r.err) return fail(r.err);
      if (allZero(b)) return fail(base::ErrEOF);
      // A single zero block followed by anything other than a second zero block is refused.
      return fail(ErrTarHeader);
    }
    if (!checksumOK(b)) return fail(ErrTarHeader);
    int64_t size = 0;
    // The size is parsed before the type is looked at, since special headers need it to find the
    // end of their bodies.
    if (!parseNumeric(std::string_view(b + 124, 12), size) || size < 0) return fail(ErrTarHeader);
    char type = b[156];
    if (type == 'x' || type == 'L' || type == 'K') {
      auto data = readSpecial(size);
      if (!data) return fail(data.error());
      if (type == 'x') {
        if (auto st = parsePax(*data, pax); !st) return fail(st.error());
      } else {
        std::string v = std::move(*data);
        while (!v.empty() && v.back() == '\0') v.pop_back();
        (type == 'L' ? longName : longLink) = std::move(v);
        (type == 'L' ? hasLongName : hasLongLink) = true;
      }
      continue;
    }
    TarHeader h;
    // A NUL type flag is taken as a regular file.
    h.Typeflag = type == '\0' ? '0' : type;
    h.Name = std::string(field(b, 0, 100));
    h.Linkname = std::string(field(b, 157, 100));
    std::string_view magic(b + 257, 6), version(b + 263, 2);
    // Only the POSIX magic and version join the prefix; GNU's "ustar  " magic uses that area for
    // other fields, such as the sparse map read from 386.
    if (magic == std::string_view("ustar\0", 6) && version == "00") {
      std::string_view prefix = field(b, 345, 155);
      if (!prefix.empty()) h.Name = std::string(prefix) + "/" + h.Name;
    }
    if (!parseNumeric(std::string_view(b + 100, 8), h.Mode) || !parseNumeric(std::string_view(b + 136, 12), h.ModTime))
      return fail(ErrTarHeader);
    h.Size = size;
    // Precedence runs from the header, to the GNU long name and link, to the PAX records, each
    // overriding the one before.
    if (hasLongName) h.Name = std::move(longName);
    if (hasLongLink) h.Linkname = std::move(longLink);
    if (pax.hasPath) h.Name = pax.path;
    if (pax.hasLink) h.Linkname = pax.link;
    if (pax.hasSize) h.Size = pax.size;
    if (pax.hasMtime) h.ModTime = pax.mtime;
    // Links, directories and devices have no content, whatever the size says.
    int64_t stored = h.Size;
    // Types '1' to '6' store nothing in the archive even when the size, or a PAX size, says
    // otherwise, so no bytes or padding are skipped for them.
    if (h.Typeflag >= '1' && h.Typeflag <= '6') stored = 0;
    if (h.Typeflag == 'g') {
      // A global header is handed out as an entry of its own, content consumed.
      if (auto data = readSpecial(h.Size); !data) return fail(data.error());
      h.Size = 0;
      stored = 0;
    }
    // Padding follows all the stored bytes, a form 1.0 map included, so it is figured before
    // sparseMember takes the map out of stored_; a 1000-byte member is followed by 24 padding
    // bytes.
    padding_ = (int64_t(kBlock) - stored % int64_t(kBlock)) % int64_t(kBlock);
    stored_ = remaining_ = stored;
    // sparseMember may read the map and replace Size, Name and Typeflag; a failure there is sticky
    // like any other.
    if (auto st = sparseMember(b, pax.sparse, h); !st) return fail(st.error());
    return h;
  }
}

base::Status TarReader::sparseMember(const char* block, const SparseRecords& sp, TarHeader& h) {
  // PAX sparse records count only on regular files, and type '7' is treated as one.
  bool regular = h.Typeflag == '0' || h.Typeflag == '7';
  int64_t size = h.Size, mapBytes = 0;
  std::vector<Fragment> fragments;
  if (h.Typeflag == 'S') {
    // GNU's own form; another tar gives this flag a different layout.
    if (std::string_view(block + 257, 8) != std::string_view("ustar  \0", 8)) return base::Fail(ErrTarHeader);
    // The GNU header keeps the real size at 483 while its size field holds the stored bytes, and
    // the member is handed out as a regular file.
    if (!parseNumeric(std::string_view(block + 483, 12), size)) return base::Fail(ErrTarHeader);
    if (auto st = readOldGNUSparseMap(block, fragments); !st) return st;
    h.Typeflag = '0';
  } else if (regular && (sp.major || sp.minor || sp.map)) {
    bool form10;
    // A PAX form is chosen by its version records: 0.0 and 0.1 carry the map in the records, 1.0
    // in the data, and any other version leaves the entry as stored.
    if (sp.major == "0" && (sp.minor == "0" || sp.minor == "1")) {
      form10 = false;
    } else if (sp.major == "1" && sp.minor == "0") {
      form10 = true;
    } else if (sp.major || sp.minor) {
      return base::Ok();  // a form this reader does not know: the bytes as stored
    } else {
      form10 = false;  // forms 0.0 and 0.1 carry no version
    }
    if (sp.name) h.Name = *sp.name;
    // GNU.sparse.size wins over GNU.sparse.realsize; with neither, the real size stays the
    // header's size.
    if (const std::optional<std::string>& v = sp.size ? sp.size : sp.realsize; v && !parseDecimal(*v, size))
      return base::Fail(ErrTarHeader);
    if (form10) {
      auto taken = readSparseMap10(stored_, fragments);
      if (!taken) return base::Fail(taken.error());
      mapBytes = *taken;
    } else {
      int64_t blocks = 0;
      // Forms 0.x need a block count, and the map must hold exactly two values per block: map
      // "0,512,4096,10" with numblocks 2 gives fragments {0,512} and {4096,10}. An empty or
      // missing map fits only numblocks 0.
      if (!sp.numblocks || !parseDecimal(*sp.numblocks, blocks)) return base::Fail(ErrTarHeader);
      std::string_view map = sp.map ? std::string_view(*sp.map) : std::string_view();
      std::vector<int64_t> values;
      while (!map.empty()) {
        size_t comma = map.find(',');
        int64_t v = 0;
        if (!parseDecimal(map.substr(0, comma), v)) return base::Fail(ErrTarHeader);
        values.push_back(v);
        map = comma == std::string_view::npos ? std::string_view() : map.substr(comma + 1);
        // A trailing comma would leave an empty last value, and is refused rather than read as the
        // end of the map.
        if (comma != std::string_view::npos && map.empty()) return base::Fail(ErrTarHeader);
      }
      if (int64_t(values.size()) != 2 * blocks) return base::Fail(ErrTarHeader);
      for (size_t i = 0; i < values.size(); i += 2) fragments.push_back({values[i], values[i + 1]});
    }
  } else {
    return base::Ok();
  }
  // From here stored_ counts only the fragments' data.
  stored_ -= mapBytes;
  if (!validFragments(fragments, size, stored_)) return base::Fail(ErrTarHeader);
  sparse_ = true;
  // Read serves size_ bytes from here on, holes included, and the entry reports the real size.
  size_ = remaining_ = h.Size = size;
  fragments_ = std::move(fragments);
  return base::Ok();
}

base::IOResult TarReader::Read(std::span<char> buf) {
  if (err_) return {0, err_};
  // An empty buffer returns nothing, even at the entry's end.
  if (buf.empty()) return {};
  if (remaining_ == 0) return {0, base::ErrEOF};
  size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), remaining_));
  base::IOResult r;
  if (!sparse_) {
    r = readStored(buf.data(), want);
  } else {
    // pos is how far into the real file reading has come; fragment_ only moves forward, past
    // fragments that end at or before pos.
    int64_t pos = size_ - remaining_;
    while (fragment_ < fragments_.size() && fragments_[fragment_].offset + fragments_[fragment_].length <= pos) ++fragment_;
    // Each call serves one fragment or one hole only, so reads may come back short. With size 8192
    // and fragments {0,512}, {8191,1}, a 4096-byte buffer gets 512 stored bytes, then 4096 zeros,
    // then 3583 zeros, then the last stored byte.
    if (fragment_ < fragments_.size() && pos >= fragments_[fragment_].offset) {
      const Fragment& f = fragments_[fragment_];
      r = readStored(buf.data(), size_t(std::min<int64_t>(int64_t(want), f.offset + f.length - pos)));
    } else {
      int64_t holeEnd = fragment_ < fragments_.size() ? fragments_[fragment_].offset : size_;
      size_t n = size_t(std::min<int64_t>(int64_t(want), holeEnd - pos));
      std::memset(buf.data(), 0, n);
      r = {n, {}};
    }
  }
  remaining_ -= int64_t(r.n);
  if (r.err) {
    err_ = r.err;
    return r;
  }
  // The last bytes come back together with ErrEOF.
  return {r.n, remaining_ == 0 ? base::ErrEOF : base::Error{}};
}

base::Result<std::string_view> TarReader::View() {
  if (err_) return base::Fail(err_);
  if (sparse_) return base::Fail("tar: a sparse member is not stored as one stretch of bytes");
  // stored_ is what readStored has not yet taken, so a partly read entry hands out only the rest;
  // an archive cut short fails for good.
  if (uint64_t(stored_) > mem_.size()) {
    err_ = base::ErrUnexpectedEOF;
    mem_ = {};
    return base::Fail(err_);
  }
  std::string_view v = mem_.substr(0, size_t(stored_));
  mem_.remove_prefix(size_t(stored_));
  // The padding stays in place for Next to skip.
  remaining_ = stored_ = 0;
  return v;
}

}  // namespace tarnwick::archives::detail
