// gzip for metadata: rewritten documents keep a compressed copy when it is
// smaller, and documents stored gzip-encoded are read back decoded.
#include <zlib.h>

#include <cstring>

#include "core/metadata.h"

namespace tarnwick::handler {
namespace {

constexpr int kGzipWindow = 15 + 16;  // zlib's window bits with the gzip wrapper

}  // namespace

base::Result<std::string> gzipBytes(std::string_view plain) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("gzip: cannot start compression");
  }
  std::string out(deflateBound(&zs, plain.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Fail("gzip: compression did not finish");
  out.resize(written);
  return out;
}

base::Result<std::string> gunzipBytes(std::string_view compressed, int64_t limit, size_t sizeHint) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, kGzipWindow) != Z_OK) return base::Fail("gzip: cannot start decompression");
  std::string out;
  out.resize(sizeHint > 0 ? sizeHint : std::max<size_t>(compressed.size() * 4, 4096));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  base::Error err;
  while (true) {
    if (zs.total_out == out.size()) {
      if (static_cast<int64_t>(out.size()) > limit) {
        err = errMetadataTooLarge;
        break;
      }
      out.resize(out.size() * 2);
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_out > 0) {
      err = base::Error::New("gzip: unexpected EOF");
      break;
    }
    if (rc == Z_BUF_ERROR) continue;
    err = base::Error::New(rc == Z_DATA_ERROR ? "gzip: invalid data" : "gzip: decompression failed");
    break;
  }
  const size_t n = zs.total_out;
  inflateEnd(&zs);
  if (err) return base::Fail(err);
  if (static_cast<int64_t>(n) > limit) return base::Fail(errMetadataTooLarge);
  out.resize(n);
  return out;
}

}  // namespace tarnwick::handler
