// gzip for metadata: rewritten documents keep a compressed copy when it is
// smaller, and documents stored gzip-encoded are read back decoded.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>
#include <span>

#include "base/file.h"
#include "base/io.h"
#include "base/sync.h"
#include "base/task.h"
#include "core/metadata/metadata.h"

namespace tarnwick::handler {
namespace {

constexpr int kGzipWindow = 15 + 16;  // zlib's window bits with the gzip wrapper

// Documents from this size on are compressed in pieces on several threads.
constexpr size_t kParallelGzipPiece = 1 << 20;
// A streamed document is a large one a client is waiting on: it trades
// about a tenth more compressed bytes for well under half the time of the
// default level.
constexpr int kStreamedGzipLevel = 4;
constexpr size_t kDeflateWindow = 32 * 1024;
// The fixed gzip header: deflate, no name or time, unknown OS (as zlib's).
constexpr std::string_view kGzipHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);

// One piece as raw deflate, primed with dict (the window before it) so
// matches may reach back across the cut as in one stream. A piece that is
// not the last ends byte-aligned with a sync flush, so the pieces joined in
// order form a single deflate stream.
base::Result<std::string> deflatePiece(std::string_view dict, std::string_view piece, bool last, int level) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("gzip: cannot start compression");
  }
  if (!dict.empty()) {
    deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
  }
  // Not cleared first: deflate writes what is kept, and the pages of a
  // bound-sized buffer it never reaches are never touched.
  std::string out;
  out.resize_and_overwrite(deflateBound(&zs, piece.size()) + 16, [](char*, size_t n) { return n; });
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  zs.avail_in = static_cast<uInt>(piece.size());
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

// The window a piece starting at start of all is primed with.
std::string_view windowBefore(std::string_view all, size_t start) {
  const size_t from = start > kDeflateWindow ? start - kDeflateWindow : 0;
  return all.substr(from, start - from);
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
      const size_t start = i * kParallelGzipPiece, end = std::min(plain.size(), start + kParallelGzipPiece);
      parts[i] = deflatePiece(windowBefore(plain, start), plain.substr(start, end - start), end == plain.size(),
                              Z_DEFAULT_COMPRESSION);
    }
  };
  const size_t threads = std::min<size_t>(pieces, std::max(1u, std::thread::hardware_concurrency()));
  // Pooled threads: a new thread per call cost a stack mapping and a fresh
  // malloc arena, whose first touches were page faults on every piece.
  base::WaitGroup helpers;
  for (size_t t = 1; t < threads; ++t) {
    helpers.Add();
    if (!base::TryRunDetached([&] {
          work();
          helpers.Done();
        })) {
      helpers.Done();
      break;  // the caller's own thread takes what is left
    }
  }
  work();
  helpers.Wait();
  std::string out(kGzipHeader);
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

// The pieces of a streamed document are compressed as they fill, each on
// a pooled thread while the writer goes on, so the client waiting on a
// large packument waits for its rewrite and about one piece, not for the
// whole document to pass through deflate on one core. Joined in order they
// form one gzip stream, as gzipParallel's do.
struct gzipWriter::state {
  // Plain buffers of pieces already compressed, handed back for the next
  // pieces to fill. A fresh buffer per piece cost the writer, the thread a
  // client waits on, a page fault for every 4 KiB it appended and its task
  // an unmapping that flushed every core's TLB: together about half of the
  // rewrite of a 20 MB packument. Shared with the tasks, which may outlive
  // a writer dropped halfway.
  struct shelf {
    std::mutex mu;
    std::vector<std::string> kept;
    void give(std::string&& b) {
      std::lock_guard g(mu);
      if (kept.size() < kKeptPieces) kept.push_back(std::move(b));
    }
    std::string take() {
      std::string b;
      {
        std::lock_guard g(mu);
        if (!kept.empty()) {
          b = std::move(kept.back());
          kept.pop_back();
        }
      }
      b.clear();
      // Room beyond a piece: a buffer handed back through Take is written
      // on until it holds a piece and then some.
      b.reserve(2 * kParallelGzipPiece);
      return b;
    }
  };
  static constexpr size_t kKeptPieces = 4;

  struct piece {
    size_t len = 0;
    std::string dict, plain;  // the input, freed once compressed
    uLong crc = 0;
    base::Result<std::string> out = base::Fail("gzip: piece not compressed");
    base::Event finished;  // set by whichever thread compressed it
  };

  std::shared_ptr<shelf> buffers = std::make_shared<shelf>();
  std::string pending = buffers->take();  // plain bytes not handed to a piece yet
  std::string window;   // the last bytes handed over, which prime the next piece
  std::deque<std::shared_ptr<piece>> running;
  std::vector<std::string> done;  // compressed pieces in order, joined once at the end
  uLong crc = crc32_z(0, nullptr, 0);
  uint64_t total = 0;
  base::Error err;
  const size_t maxRunning = std::max(2u, std::thread::hardware_concurrency());

  // Waits for the oldest piece and appends what it made.
  void collect() {
    std::shared_ptr<piece> p = std::move(running.front());
    running.pop_front();
    p->finished.Wait();
    if (!p->out) {
      if (!err) err = p->out.error();
      return;
    }
    done.push_back(std::move(*p->out));
    crc = crc32_combine(crc, p->crc, static_cast<z_off_t>(p->len));
    total += p->len;
  }

  void launch(bool last) {
    if (running.size() >= maxRunning) collect();
    auto p = std::make_shared<piece>();
    p->len = pending.size();
    std::string dict = window;
    if (pending.size() >= kDeflateWindow) {
      window.assign(pending, pending.size() - kDeflateWindow);
    } else {
      window.append(pending);
      if (window.size() > kDeflateWindow) window.erase(0, window.size() - kDeflateWindow);
    }
    // The piece is shared with its task so that a writer dropped halfway
    // (a client gone, an error) never frees what a task still writes.
    p->dict = std::move(dict);
    p->plain = std::move(pending);
    auto work = [p, last, buffers = buffers] {
      p->crc = crc32_z(0, reinterpret_cast<const Bytef*>(p->plain.data()), p->plain.size());
      p->out = deflatePiece(p->dict, p->plain, last, kStreamedGzipLevel);
      buffers->give(std::move(p->plain));
      p->plain = std::string();
      p->dict = std::string();
      p->finished.Set();
    };
    pending = buffers->take();
    // Pooled threads: a thread started per piece cost a stack mapping and a
    // fresh malloc arena whose first touches were page faults.
    if (!base::TryRunDetached(work)) work();  // no thread to be had: compressed here instead
    running.push_back(std::move(p));
  }
};

gzipWriter::gzipWriter() : s_(std::make_unique<state>()) {}

gzipWriter::~gzipWriter() = default;

base::Status gzipWriter::Write(std::string_view piece) {
  if (s_->err) return base::Fail(s_->err);
  while (!piece.empty()) {
    const size_t take = std::min(piece.size(), kParallelGzipPiece - s_->pending.size());
    s_->pending.append(piece.substr(0, take));
    piece.remove_prefix(take);
    if (s_->pending.size() == kParallelGzipPiece) s_->launch(false);
  }
  return base::Ok();
}

base::Status gzipWriter::Take(std::string& piece) {
  if (s_->err) return base::Fail(s_->err);
  // The rewrite of a 20 MB packument, which a cold herd waits on, spent a
  // quarter of its time copying its output into pieces.
  if (!s_->pending.empty() || piece.size() < kParallelGzipPiece / 2) {
    auto st = Write(piece);
    piece.clear();
    return st;
  }
  std::swap(s_->pending, piece);
  s_->launch(false);
  return base::Ok();
}

base::Result<std::string> gzipWriter::Finish() {
  if (!s_->err) s_->launch(true);
  while (!s_->running.empty()) s_->collect();
  if (s_->err) return base::Fail(s_->err);
  size_t size = kGzipHeader.size() + 8;
  for (const std::string& d : s_->done) size += d.size();
  std::string out;
  out.reserve(size);
  // The join of a large document's pieces touched a fresh 4 KiB page for
  // every 4 KiB it copied.
  base::AdviseHugePages(out.data(), out.capacity());
  out.append(kGzipHeader);
  for (std::string& d : s_->done) {
    out.append(d);
    std::string().swap(d);
  }
  appendLE32(out, static_cast<uint32_t>(s_->crc));
  appendLE32(out, static_cast<uint32_t>(s_->total));
  return out;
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
