// The index of a CRAN repository's current source packages: gzip undone
// under a limit, then the three fields the mirror needs read from each
// record.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/text.h"
#include "mirror/cran.h"

namespace tarnwick::mirror {
namespace {

constexpr size_t kMaxIndexLine = 1 << 20;

}  // namespace

base::Result<std::string> gunzipLimited(std::string_view data) {
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b) {
    return std::string(data);
  }
  // Inflated in place into one buffer, sized first by the trailer's length
  // (modulo 2^32, and no more than deflate can expand the input to, so a
  // false one in a small body costs little) and grown when it runs out, up
  // to one byte past the limit: reaching that byte is how an index too
  // large is told. Read through the metadata cache's pieces instead, every
  // byte was copied once more, a tenth of the read.
  constexpr size_t kCap = static_cast<size_t>(kMaxCRANIndex) + 1;
  uint32_t isize = 0;
  if (data.size() >= 18) std::memcpy(&isize, data.data() + data.size() - 4, 4);
  std::string out;
  // Not cleared first: inflate writes every byte that is kept.
  constexpr size_t kMaxDeflateRatio = 1032;
  const size_t first = std::min(size_t(isize) + 1, data.size() * kMaxDeflateRatio);
  out.resize_and_overwrite(std::clamp<size_t>(first, 4096, kCap), [](char*, size_t n) { return n; });
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return base::Fail("gzip: cannot start decompression");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), UINT32_MAX));
  size_t used = 0;
  base::Error err;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(out.size() - used);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    used = out.size() - zs.avail_out;
    if (used >= kCap) {
      err = base::Errorf("index is larger than {} bytes", kMaxCRANIndex);
      break;
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK && zs.avail_out == 0) {
      out.resize_and_overwrite(std::min(out.size() * 2, kCap), [](char*, size_t n) { return n; });
      continue;
    }
    if (rc == Z_OK) continue;
    err = base::Error::New(rc == Z_BUF_ERROR  ? "gzip: unexpected EOF"
                           : rc == Z_DATA_ERROR ? "gzip: invalid data"
                                                : "gzip: decompression failed");
    break;
  }
  inflateEnd(&zs);
  if (err) return base::Fail(err);
  out.resize(used);
  return out;
}

cranMD5s::cranMD5s()
    : arena_(std::make_unique<std::pmr::monotonic_buffer_resource>(64 << 10)), byFile_(arena_.get()) {}

std::string_view cranMD5s::keep(std::string_view text) {
  if (text.empty()) return {};
  char* p = static_cast<char*>(arena_->allocate(text.size(), 1));
  std::memcpy(p, text.data(), text.size());
  return {p, text.size()};
}

void cranMD5s::set(std::string_view pkg, std::string_view version, std::string_view md5) {
  scratch_.assign(pkg).append("_").append(version).append(".tar.gz");
  if (auto it = byFile_.find(scratch_); it != byFile_.end()) {
    it->second = keep(md5);
    return;
  }
  byFile_.emplace(keep(scratch_), keep(md5));
}

base::Result<cranMD5s> parseCRANPackages(std::string_view data) {
  cranMD5s out;
  std::string_view pkg, version, md5;
  auto finish = [&] {
    if (!pkg.empty() && !version.empty()) out.set(pkg, version, md5);
    pkg = version = md5 = {};
  };
  size_t pos = 0;
  while (pos < data.size()) {
    const char* nl = static_cast<const char*>(std::memchr(data.data() + pos, '\n', data.size() - pos));
    size_t end = nl ? static_cast<size_t>(nl - data.data()) : data.size();
    std::string_view line = data.substr(pos, end - pos);
    pos = nl ? end + 1 : data.size();
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxIndexLine) return base::Failf("line longer than {} bytes", kMaxIndexLine);
    // Most lines begin with a field name; only a line that begins with white
    // space can be blank, and is trimmed to tell.
    const unsigned char first = line.empty() ? ' ' : static_cast<unsigned char>(line[0]);
    if (first <= ' ' || first >= 0x80) {
      if (base::TrimSpace(line).empty()) {
        finish();
        continue;
      }
      if (first == ' ' || first == '\t') continue;  // a continuation
    }
    // Only three of the many fields matter: any other line is passed over
    // by its first letter.
    if (first != 'P' && first != 'V' && first != 'M') continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view* field = nullptr;
    if (key.size() == 7 && key == "Package") field = &pkg;
    else if (key.size() == 7 && key == "Version") field = &version;
    else if (key.size() == 6 && key == "MD5sum") field = &md5;
    if (field) *field = base::TrimSpace(line.substr(colon + 1));
  }
  finish();
  return out;
}

}  // namespace tarnwick::mirror
