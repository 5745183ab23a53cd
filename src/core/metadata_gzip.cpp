// gzip for metadata: rewritten documents keep a compressed copy when it is
// smaller, and documents stored gzip-encoded are read back decoded.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "base/io.h"
#include "core/metadata.h"

namespace tarnwick::handler {
namespace {

// 15 is deflate's largest window; adding 16 makes zlib write and expect a gzip header and trailer
// instead of a zlib one.
constexpr int kGzipWindow = 15 + 16;  // zlib's window bits with the gzip wrapper

}  // namespace

base::Result<std::string> gzipBytes(std::string_view plain) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("gzip: cannot start compression");
  }
  // deflateBound is the worst-case output size for this input, so a single deflate with Z_FINISH
  // can finish in one pass; the string is then shrunk to total_out.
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

base::Status gunzipEach(std::string_view compressed, const std::function<base::Status(std::string_view)>& sink) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, kGzipWindow) != Z_OK) return base::Fail("gzip: cannot start decompression");
  // Output is inflated into one pooled buffer at a time and handed to sink, so the whole document
  // is never held here.
  base::BufferPool::Lease lease = base::CopyBuffers().Get();
  std::span<char> buf = lease.span();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  base::Error err;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t n = buf.size() - zs.avail_out;
    if (n > 0) {
      if (auto st = sink(std::string_view(buf.data(), n)); !st) {
        err = st.error();
        break;
      }
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // No progress with room to write: the input ended before the stream.
    if (rc == Z_BUF_ERROR) {
      err = base::Error::New("gzip: unexpected EOF");
      break;
    }
    err = base::Error::New(rc == Z_DATA_ERROR ? "gzip: invalid data" : "gzip: decompression failed");
    break;
  }
  // Every exit from the loop passes here, so the stream is released even when sink fails.
  inflateEnd(&zs);
  if (err) return base::Fail(err);
  return base::Ok();
}

base::Result<std::string> gunzipBytes(std::string_view compressed, int64_t limit, size_t sizeHint) {
  std::string out;
  // Reserves sizeHint when given, else four times the compressed size with a floor of 4096: 1000
  // compressed bytes reserve 4096, 5000 reserve 20000.
  out.reserve(sizeHint > 0 ? sizeHint : std::max<size_t>(compressed.size() * 4, 4096));
  auto st = gunzipEach(compressed, [&](std::string_view chunk) -> base::Status {
    // Checked before appending, so out never grows past limit; this failure stops gunzipEach and
    // comes back as errMetadataTooLarge.
    if (static_cast<int64_t>(out.size() + chunk.size()) > limit) return base::Fail(errMetadataTooLarge);
    out.append(chunk);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace tarnwick::handler
