// gzip for metadata: rewritten documents keep a compressed copy when it is
// smaller, and documents stored gzip-encoded are read back decoded.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>
#include <span>

#include "base/io.h"
#include "core/metadata/metadata.h"

namespace tarnwick::handler {
namespace {

constexpr int kGzipWindow = 15 + 16;  // zlib's window bits with the gzip wrapper

// Documents from this size on are compressed in pieces on several threads.
constexpr size_t kParallelGzipPiece = 1 << 20;
constexpr size_t kDeflateWindow = 32 * 1024;

// One piece as raw deflate at the default level, primed with the window
// before it so matches may reach back across the cut as in one stream. A
// piece that is not the last ends byte-aligned with a sync flush, so the
// pieces joined in order form a single deflate stream.
base::Result<std::string> deflatePiece(std::string_view all, size_t start, size_t end) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("gzip: cannot start compression");
  }
  const bool last = end == all.size();
  if (start > 0) {
    size_t from = start > kDeflateWindow ? start - kDeflateWindow : 0;
    deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(all.data() + from), static_cast<uInt>(start - from));
  }
  std::string out(deflateBound(&zs, end - start) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(all.data() + start));
  zs.avail_in = static_cast<uInt>(end - start);
  int rc = Z_OK;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (last ? rc == Z_STREAM_END : (rc == Z_OK && zs.avail_in == 0 && zs.avail_out > 0)) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    out.resize(out.size() * 2);
  }
  const size_t written = zs.total_out;
  deflateEnd(&zs);
  if (last ? rc != Z_STREAM_END : rc != Z_OK) return base::Fail("gzip: compression did not finish");
  out.resize(written);
  // The buffer was sized for incompressible input; a piece of JSON keeps
  // a fraction of it, and the rest would stay allocated beside it.
  out.shrink_to_fit();
  return out;
}

void appendLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A large document is what a cold request for a big packument waits on:
// its pieces are compressed at once, on up to one thread per core.
base::Result<std::string> gzipParallel(std::string_view plain) {
  const size_t pieces = (plain.size() + kParallelGzipPiece - 1) / kParallelGzipPiece;
  std::vector<base::Result<std::string>> parts(pieces, base::Fail("gzip: piece not compressed"));
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < pieces;) {
      parts[i] = deflatePiece(plain, i * kParallelGzipPiece, std::min(plain.size(), (i + 1) * kParallelGzipPiece));
    }
  };
  const size_t threads = std::min<size_t>(pieces, std::max(1u, std::thread::hardware_concurrency()));
  {
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  // The fixed gzip header: deflate, no name or time, unknown OS (as zlib's).
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  size_t total = out.size() + 8;
  for (const auto& p : parts) {
    if (!p) return base::Fail(p.error());
    total += p->size();
  }
  out.reserve(total);
  for (const auto& p : parts) out.append(*p);
  uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(plain.data()), plain.size());
  appendLE32(out, static_cast<uint32_t>(crc));
  appendLE32(out, static_cast<uint32_t>(plain.size()));
  return out;
}

}  // namespace

namespace {

// Deflate's state (window, hash chains, pending buffer) is 256 KiB at the
// default sizes, allocated, cleared and given back on every call. For a
// document smaller than the window that costs far more than compressing
// it, and a window no larger than the document finds the same matches: the
// state is sized to the document instead (about 20 KiB for 2 KiB).
std::pair<int, int> deflateSizesFor(size_t n) {
  int bits = 9;
  while (bits < 15 && (size_t{1} << bits) < n) ++bits;
  return {bits + 16, std::clamp(bits - 7, 1, 8)};
}

}  // namespace

base::Result<std::string> gzipBytes(std::string_view plain) {
  if (plain.size() >= 2 * kParallelGzipPiece) return gzipParallel(plain);
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  const auto [window, memLevel] = deflateSizesFor(plain.size());
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window, memLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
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
  // Kept in the rewrite cache, which counts the compressed length: the
  // bound-sized buffer must not outlive the compression.
  out.shrink_to_fit();
  return out;
}

struct gzipWriter::state {
  z_stream zs{};
  bool ok = false;
  std::string out;

  // Runs deflate over what next_in holds, growing out as it fills.
  int run(int flush) {
    int rc = Z_OK;
    do {
      if (out.size() - zs.total_out < 64 * 1024) out.resize(std::max<size_t>(out.size() * 2, 256 * 1024));
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
      zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - zs.total_out, UINT32_MAX));
      rc = deflate(&zs, flush);
    } while (rc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0 || flush == Z_FINISH));
    return rc;
  }
};

gzipWriter::gzipWriter() : s_(std::make_unique<state>()) {
  s_->ok = deflateInit2(&s_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

gzipWriter::~gzipWriter() {
  if (s_->ok) deflateEnd(&s_->zs);
}

base::Status gzipWriter::Write(std::string_view piece) {
  if (!s_->ok) return base::Fail("gzip: cannot start compression");
  s_->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  s_->zs.avail_in = static_cast<uInt>(piece.size());
  const int rc = s_->run(Z_NO_FLUSH);
  if (rc != Z_OK && rc != Z_BUF_ERROR) return base::Fail("gzip: compression failed");
  return base::Ok();
}

base::Result<std::string> gzipWriter::Finish() {
  if (!s_->ok) return base::Fail("gzip: cannot start compression");
  s_->zs.next_in = nullptr;
  s_->zs.avail_in = 0;
  if (s_->run(Z_FINISH) != Z_STREAM_END) return base::Fail("gzip: compression did not finish");
  s_->out.resize(s_->zs.total_out);
  s_->out.shrink_to_fit();
  return std::move(s_->out);
}

base::Status gunzipEach(std::string_view compressed, const std::function<base::Status(std::string_view)>& sink) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, kGzipWindow) != Z_OK) return base::Fail("gzip: cannot start decompression");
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
  inflateEnd(&zs);
  if (err) return base::Fail(err);
  return base::Ok();
}

base::Result<std::string> gunzipBytes(std::string_view compressed, int64_t limit, size_t sizeHint) {
  std::string out;
  out.reserve(sizeHint > 0 ? sizeHint : std::max<size_t>(compressed.size() * 4, 4096));
  auto st = gunzipEach(compressed, [&](std::string_view chunk) -> base::Status {
    if (static_cast<int64_t>(out.size() + chunk.size()) > limit) return base::Fail(errMetadataTooLarge);
    out.append(chunk);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace tarnwick::handler
