#include "archives/tar.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tarnwick::archives::detail {
namespace {

constexpr size_t kBlock = 512;
// GNU long names and PAX records are held in memory; cap them.
constexpr int64_t kMaxSpecial = 1 << 20;

std::string_view field(const char* b, size_t off, size_t len) {
  std::string_view f(b + off, len);
  size_t nul = f.find('\0');
  return nul == std::string_view::npos ? f : f.substr(0, nul);
}

// Numeric fields: octal text, or base-256 when the top bit is set.
bool parseNumeric(std::string_view f, int64_t& out) {
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
    bool neg = static_cast<unsigned char>(f[0]) & 0x40;
    uint64_t v = 0;
    for (size_t i = 0; i < f.size(); i++) {
      unsigned char c = static_cast<unsigned char>(f[i]);
      if (neg) c ^= 0xff;
      if (i == 0) c &= 0x7f;
      if (v >> 56) return false;
      v = v << 8 | c;
    }
    if (v >> 63) return false;
    out = neg ? -int64_t(v) - 1 : int64_t(v);
    return true;
  }
  size_t i = 0, j = f.size();
  while (i < j && (f[i] == ' ' || f[i] == '\0')) i++;
  while (j > i && (f[j - 1] == ' ' || f[j - 1] == '\0')) j--;
  uint64_t v = 0;
  for (size_t k = i; k < j; k++) {
    if (f[k] < '0' || f[k] > '7') return false;
    if (v >> 60) return false;
    v = v * 8 + uint64_t(f[k] - '0');
  }
  if (v >> 63) return false;
  out = int64_t(v);
  return true;
}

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
  u += 8 * ' ';
  s += 8 * ' ';
  return want == int64_t(u) || want == int64_t(s);
}

bool allZero(const char* b) {
  return std::all_of(b, b + kBlock, [](char c) { return c == 0; });
}

struct PaxOverrides {
  bool hasPath = false, hasLink = false, hasSize = false, hasMtime = false;
  std::string path, link;
  int64_t size = 0, mtime = 0;
};

// Records are "<length> <key>=<value>\n".
base::Status parsePax(std::string_view data, PaxOverrides& pax) {
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 20) return base::Fail(ErrTarHeader);
    int64_t len = 0;
    for (size_t i = 0; i < sp; i++) {
      if (data[i] < '0' || data[i] > '9') return base::Fail(ErrTarHeader);
      len = len * 10 + (data[i] - '0');
    }
    if (len <= int64_t(sp) + 1 || uint64_t(len) > data.size() || data[size_t(len) - 1] != '\n') return base::Fail(ErrTarHeader);
    std::string_view rec = data.substr(sp + 1, size_t(len) - sp - 2);
    data.remove_prefix(size_t(len));
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return base::Fail(ErrTarHeader);
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") {
      pax.hasPath = true, pax.path = value;
    } else if (key == "linkpath") {
      pax.hasLink = true, pax.link = value;
    } else if (key == "size" || key == "mtime") {
      // mtime may carry a fraction; the whole seconds are what we keep.
      std::string_view digits = value.substr(0, value.find('.'));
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

base::IOResult TarReader::readRaw(char* p, size_t n) {
  if (!src_) {
    size_t k = std::min(n, mem_.size());
    std::memcpy(p, mem_.data(), k);
    mem_.remove_prefix(k);
    if (k == n) return {k, {}};
    return {k, k == 0 ? base::ErrEOF : base::ErrUnexpectedEOF};
  }
  return base::ReadFull(*src_, {p, n});
}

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
  char scratch[16384];
  while (n > 0) {
    size_t k = size_t(std::min<int64_t>(n, sizeof scratch));
    base::IOResult r = base::ReadFull(*src_, {scratch, k});
    n -= int64_t(r.n);
    if (r.err) return base::Fail(base::Is(r.err, base::ErrEOF) ? base::ErrUnexpectedEOF : r.err);
  }
  return base::Ok();
}

base::Result<std::string> TarReader::readSpecial(int64_t size) {
  if (size > kMaxSpecial) return base::Fail(ErrTarFieldTooLong);
  std::string data(size_t(size), '\0');
  base::IOResult r = readRaw(data.data(), data.size());
  if (r.err) return base::Fail(base::Is(r.err, base::ErrEOF) ? base::ErrUnexpectedEOF : r.err);
  if (auto st = skip((kBlock - size % kBlock) % kBlock); !st) return base::Fail(st.error());
  return data;
}

base::Result<TarHeader> TarReader::Next() {
  if (err_) return base::Fail(err_);
  auto fail = [&](base::Error e) {
    err_ = e;
    return base::Fail(std::move(e));
  };
  if (auto st = skip(remaining_ + padding_); !st) return fail(st.error());
  remaining_ = padding_ = 0;
  PaxOverrides pax;
  bool hasLongName = false, hasLongLink = false;
  std::string longName, longLink;
  char b[kBlock];
  for (;;) {
    base::IOResult r = readRaw(b, kBlock);
    if (r.err) return fail(r.err);
    if (allZero(b)) {
      // End of archive: a second zero block, or the input's end.
      r = readRaw(b, kBlock);
      if (r.err) return fail(r.err);
      if (allZero(b)) return fail(base::ErrEOF);
      return fail(ErrTarHeader);
    }
    if (!checksumOK(b)) return fail(ErrTarHeader);
    int64_t size = 0;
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
    h.Typeflag = type == '\0' ? '0' : type;
    h.Name = std::string(field(b, 0, 100));
    h.Linkname = std::string(field(b, 157, 100));
    std::string_view magic(b + 257, 6), version(b + 263, 2);
    if (magic == std::string_view("ustar\0", 6) && version == "00") {
      std::string_view prefix = field(b, 345, 155);
      if (!prefix.empty()) h.Name = std::string(prefix) + "/" + h.Name;
    }
    if (!parseNumeric(std::string_view(b + 100, 8), h.Mode) || !parseNumeric(std::string_view(b + 136, 12), h.ModTime))
      return fail(ErrTarHeader);
    h.Size = size;
    if (hasLongName) h.Name = std::move(longName);
    if (hasLongLink) h.Linkname = std::move(longLink);
    if (pax.hasPath) h.Name = pax.path;
    if (pax.hasLink) h.Linkname = pax.link;
    if (pax.hasSize) h.Size = pax.size;
    if (pax.hasMtime) h.ModTime = pax.mtime;
    // Links, directories and devices have no content, whatever the size says.
    int64_t stored = h.Size;
    if (h.Typeflag >= '1' && h.Typeflag <= '6') stored = 0;
    if (h.Typeflag == 'g') {
      // A global header is handed out as an entry of its own, content consumed.
      if (auto data = readSpecial(h.Size); !data) return fail(data.error());
      h.Size = 0;
      stored = 0;
    }
    remaining_ = stored;
    padding_ = (int64_t(kBlock) - stored % int64_t(kBlock)) % int64_t(kBlock);
    return h;
  }
}

base::IOResult TarReader::Read(std::span<char> buf) {
  if (err_) return {0, err_};
  if (buf.empty()) return {};
  if (remaining_ == 0) return {0, base::ErrEOF};
  size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), remaining_));
  base::IOResult r;
  if (!src_) {
    size_t k = std::min(want, mem_.size());
    std::memcpy(buf.data(), mem_.data(), k);
    mem_.remove_prefix(k);
    r = {k, k < want ? base::ErrUnexpectedEOF : base::Error{}};
  } else {
    r = src_->Read(buf.first(want));
    // The source may end together with the entry's last bytes.
    if (base::Is(r.err, base::ErrEOF)) r.err = int64_t(r.n) == remaining_ ? base::Error{} : base::ErrUnexpectedEOF;
  }
  remaining_ -= int64_t(r.n);
  if (r.err) {
    err_ = r.err;
    return r;
  }
  return {r.n, remaining_ == 0 ? base::ErrEOF : base::Error{}};
}

base::Result<std::string_view> TarReader::View() {
  if (err_) return base::Fail(err_);
  if (uint64_t(remaining_) > mem_.size()) {
    err_ = base::ErrUnexpectedEOF;
    mem_ = {};
    return base::Fail(err_);
  }
  std::string_view v = mem_.substr(0, size_t(remaining_));
  mem_.remove_prefix(size_t(remaining_));
  remaining_ = 0;
  return v;
}

}  // namespace tarnwick::archives::detail
