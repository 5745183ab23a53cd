#include "archives/decompress.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstring>
#include <mutex>
#include <vector>

namespace tarnwick::archives::detail {
namespace {

constexpr size_t kInputBuffer = 64 * 1024;

// Input side shared by the stream decompressors: a buffer refilled from the
// source, with end of input remembered. Input already in memory is used in
// place, as one chunk, so the decompressor never waits on a copy of it.
class Input {
 public:
  explicit Input(base::Reader& src) : src_(&src), owned_(new char[kInputBuffer]), buf_(owned_.get()) {}
  explicit Input(std::string_view mem) : buf_(const_cast<char*>(mem.data())), len_(mem.size()), eof_(true) {}

  // Refills when empty; false at end of input or on an error (see err()).
  bool fill() {
    if (pos_ < len_) return true;
    if (eof_ || err_) return false;
    pos_ = len_ = 0;
    while (len_ == 0) {
      base::IOResult r = src_->Read({buf_, kInputBuffer});
      len_ = r.n;
      if (r.err) {
        if (base::Is(r.err, base::ErrEOF)) eof_ = true; else err_ = r.err;
        break;
      }
    }
    return len_ > 0;
  }
  // Reads until at least n bytes are buffered (n <= buffer size) or input ends.
  void fillAtLeast(size_t n) {
    if (!src_) return;  // in memory: everything is buffered
    if (pos_ > 0) {
      std::memmove(buf_, buf_ + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    while (len_ < n && !eof_ && !err_) {
      base::IOResult r = src_->Read({buf_ + len_, kInputBuffer - len_});
      len_ += r.n;
      if (r.err) {
        if (base::Is(r.err, base::ErrEOF)) eof_ = true; else err_ = r.err;
      }
    }
  }
  const char* data() const { return buf_ + pos_; }
  size_t avail() const { return len_ - pos_; }
  void consume(size_t n) { pos_ += n; }
  bool eof() const { return eof_ && pos_ == len_; }
  const base::Error& err() const { return err_; }

 private:
  base::Reader* src_ = nullptr;
  std::unique_ptr<char[]> owned_;
  char* buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  base::Error err_;
};

// The error to report when compressed input stops early.
base::Error inputEnded(const Input& in) { return in.err() ? in.err() : base::ErrUnexpectedEOF; }

#if defined(__x86_64__)
// x carried forward by k's distance, with next added: the low half times
// the low constant, the high half times the high one.
__attribute__((target("pclmul,sse4.1"))) inline __m128i foldBy(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

// CRC-32 by folding: four 128-bit lanes are carried forward 64 bytes at a
// time by carry-less multiplication with x^(512±64) mod P, folded into one,
// then reduced to 32 bits (Barrett). The constants are those powers of x for
// the reflected gzip polynomial. crc is the register as it stands (the
// inverted CRC); len is at least 64 and a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) uint32_t foldCRC(const char* p, size_t len, uint32_t crc) {
  alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0};
  alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};
  auto load = [](const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(crc)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  len -= 64;
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  for (; len >= 64; p += 64, len -= 64) {
    x1 = foldBy(x1, k, load(p));
    x2 = foldBy(x2, k, load(p + 16));
    x3 = foldBy(x3, k, load(p + 32));
    x4 = foldBy(x4, k, load(p + 48));
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = foldBy(x1, k, x2);
  x1 = foldBy(x1, k, x3);
  x1 = foldBy(x1, k, x4);
  for (; len >= 16; p += 16, len -= 16) x1 = foldBy(x1, k, load(p));
  // 128 bits to 64, then Barrett reduction to 32.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), _mm_srli_si128(x1, 4));
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10), low32);
  x1 = _mm_xor_si128(x1, _mm_clmulepi64_si128(t, k, 0x00));
  return uint32_t(_mm_extract_epi32(x1, 1));
}

bool haveFoldCRC() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  }();
  return have;
}
#endif

class GzipReader : public base::ReadCloser {
 public:
  template <class Source>
  explicit GzipReader(Source&& src) : in_(src) {}
  ~GzipReader() override { end(); }

  base::Status open() {
    in_.fillAtLeast(10);
    if (in_.avail() == 0) return base::Fail(in_.err() ? in_.err() : base::ErrEOF);
    if (in_.avail() < 10) return base::Fail(inputEnded(in_));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in_.data());
    if (p[0] != 0x1f || p[1] != 0x8b || p[2] != 8) return base::Fail(ErrHeader());
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit2(&z_, 15 + 16) != Z_OK) return base::Fail("gzip: out of memory");
    live_ = true;
    // zlib parses the members' headers and trailers; the trailer's CRC and
    // size are checked here, with a CRC two to three times faster than zlib's.
    // (A header's own optional CRC goes unchecked; the data's is what
    // vouches for the content.)
    if (inflateValidate(&z_, 0) != Z_OK) return base::Fail("gzip: cannot skip zlib's check");
    return base::Ok();
  }

  base::IOResult Read(std::span<char> buf) override {
    if (err_) return {0, err_};
    if (buf.empty()) return {};
    buf = buf.first(std::min<size_t>(buf.size(), 1u << 30));
    z_.next_out = reinterpret_cast<Bytef*>(buf.data());
    z_.avail_out = static_cast<uInt>(buf.size());
    while (z_.avail_out > 0) {
      if (in_.avail() == 0 && !in_.fill()) {
        // Input ended: fine only between members.
        if (!inMember_ && in_.eof()) return finish(buf, base::ErrEOF);
        return finish(buf, inputEnded(in_));
      }
      if (!inMember_) {
        inflateReset(&z_);
        inMember_ = true;
        crc_ = 0;
      }
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
      z_.avail_in = static_cast<uInt>(in_.avail());
      const char* out = reinterpret_cast<const char*>(z_.next_out);
      int rc = inflate(&z_, Z_NO_FLUSH);
      const size_t used = in_.avail() - z_.avail_in;
      keepTail(in_.data(), used);
      in_.consume(used);
      crc_ = CRC32(crc_, {out, size_t(reinterpret_cast<const char*>(z_.next_out) - out)});
      if (rc == Z_STREAM_END) {
        if (!trailerMatches()) return finish(buf, base::Error::New("gzip: invalid checksum"));
        inMember_ = false;
        // Another member may follow; anything else after the trailer is an error
        // reported when inflate reads it as a header.
        if (in_.avail() == 0 && !in_.fill()) {
          if (in_.err()) return finish(buf, in_.err());
          return finish(buf, base::ErrEOF);
        }
        if (produced(buf) > 0) return {produced(buf), {}};
        continue;
      }
      if (rc == Z_BUF_ERROR) continue;  // needs more input
      if (rc != Z_OK) return finish(buf, inflateError(rc));
    }
    return {produced(buf), {}};
  }

  base::Status Close() override {
    end();
    return base::Ok();
  }

  static const base::Error& ErrHeader() {
    static const base::Error e = base::Error::New("gzip: invalid header");
    return e;
  }

 private:
  size_t produced(std::span<char> buf) const { return buf.size() > z_.avail_out ? buf.size() - z_.avail_out : 0; }
  base::IOResult finish(std::span<char> buf, base::Error err) {
    size_t n = buf.size() - z_.avail_out;
    err_ = err;
    return {n, err};
  }
  base::Error inflateError(int rc) {
    if (rc == Z_DATA_ERROR && z_.msg && std::strstr(z_.msg, "header")) return ErrHeader();
    if (rc == Z_DATA_ERROR && z_.msg && std::strstr(z_.msg, "check")) return base::Error::New("gzip: invalid checksum");
    return base::Error::New(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data"));
  }
  void end() {
    if (live_) inflateEnd(&z_);
    live_ = false;
  }

  // The last 8 bytes inflate consumed: at a member's end, its trailer
  // (CRC-32 and size mod 2^32, little-endian), which may have come in two
  // reads.
  void keepTail(const char* p, size_t n) {
    if (n >= sizeof tail_) {
      std::memcpy(tail_, p + n - sizeof tail_, sizeof tail_);
    } else if (n > 0) {
      std::memmove(tail_, tail_ + n, sizeof tail_ - n);
      std::memcpy(tail_ + sizeof tail_ - n, p, n);
    }
  }
  bool trailerMatches() const {
    auto le32 = [&](int at) {
      uint32_t v = 0;
      for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(tail_[at + i]);
      return v;
    };
    return le32(0) == crc_ && le32(4) == static_cast<uint32_t>(z_.total_out);
  }

  Input in_;
  z_stream z_{};
  bool live_ = false;
  bool inMember_ = false;
  uint32_t crc_ = 0;
  char tail_[8] = {};
  base::Error err_;
};

class Bzip2Reader : public base::ReadCloser {
 public:
  template <class Source>
  explicit Bzip2Reader(Source&& src) : in_(src) {}
  ~Bzip2Reader() override { end(); }

  base::IOResult Read(std::span<char> buf) override {
    if (err_) return {0, err_};
    if (buf.empty()) return {};
    size_t want = std::min<size_t>(buf.size(), 1u << 30);
    size_t n = 0;
    while (n < want) {
      if (in_.avail() == 0 && !in_.fill()) {
        if (!live_ && in_.eof()) return fail(n, base::ErrEOF);
        return fail(n, inputEnded(in_));
      }
      if (!live_) {
        std::memset(&bz_, 0, sizeof bz_);
        if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) return fail(n, base::Error::New("bzip2: out of memory"));
        live_ = true;
      }
      bz_.next_in = const_cast<char*>(in_.data());
      bz_.avail_in = static_cast<unsigned>(in_.avail());
      bz_.next_out = buf.data() + n;
      bz_.avail_out = static_cast<unsigned>(want - n);
      int rc = BZ2_bzDecompress(&bz_);
      in_.consume(in_.avail() - bz_.avail_in);
      n = want - bz_.avail_out;
      if (rc == BZ_STREAM_END) {
        end();
        if (in_.avail() == 0 && !in_.fill()) return fail(n, in_.err() ? in_.err() : base::ErrEOF);
        if (n > 0) return {n, {}};
        continue;
      }
      if (rc != BZ_OK) return fail(n, base::Error::New("bzip2 data invalid"));
    }
    return {n, {}};
  }

  base::Status Close() override {
    end();
    return base::Ok();
  }

 private:
  base::IOResult fail(size_t n, base::Error err) {
    err_ = err;
    return {n, err};
  }
  void end() {
    if (live_) BZ2_bzDecompressEnd(&bz_);
    live_ = false;
  }
  Input in_;
  bz_stream bz_{};
  bool live_ = false;
  base::Error err_;
};

class XzReader : public base::ReadCloser {
 public:
  template <class Source>
  explicit XzReader(Source&& src) : in_(src) {}
  ~XzReader() override { lzma_end(&lz_); }

  base::Status open() {
    in_.fillAtLeast(6);
    if (in_.avail() == 0) return base::Fail(in_.err() ? in_.err() : base::ErrEOF);
    if (in_.avail() < 6) return base::Fail(inputEnded(in_));
    if (std::memcmp(in_.data(), "\xFD" "7zXZ\0", 6) != 0) return base::Fail("xz: invalid header magic bytes");
    if (lzma_stream_decoder(&lz_, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) return base::Fail("xz: out of memory");
    return base::Ok();
  }

  base::IOResult Read(std::span<char> buf) override {
    if (err_) return {0, err_};
    if (buf.empty()) return {};
    lz_.next_out = reinterpret_cast<uint8_t*>(buf.data());
    lz_.avail_out = buf.size();
    while (lz_.avail_out > 0) {
      lzma_action action = LZMA_RUN;
      if (in_.avail() == 0 && !in_.fill()) {
        if (in_.err()) return fail(buf, in_.err());
        action = LZMA_FINISH;
      }
      lz_.next_in = reinterpret_cast<const uint8_t*>(in_.data());
      lz_.avail_in = in_.avail();
      lzma_ret rc = lzma_code(&lz_, action);
      in_.consume(in_.avail() - lz_.avail_in);
      if (rc == LZMA_STREAM_END) return fail(buf, base::ErrEOF);
      if (rc == LZMA_BUF_ERROR) return fail(buf, base::ErrUnexpectedEOF);
      if (rc != LZMA_OK) return fail(buf, base::Error::New(fmt::format("xz: corrupt data (code {})", int(rc))));
      if (action == LZMA_FINISH && lz_.avail_out > 0) return fail(buf, base::ErrUnexpectedEOF);
    }
    return {buf.size(), {}};
  }

  base::Status Close() override { return base::Ok(); }

 private:
  base::IOResult fail(std::span<char> buf, base::Error err) {
    err_ = err;
    return {buf.size() - lz_.avail_out, err};
  }
  Input in_;
  lzma_stream lz_ = LZMA_STREAM_INIT;
  base::Error err_;
};

class ZstdReader : public base::ReadCloser {
 public:
  template <class Source>
  explicit ZstdReader(Source&& src) : in_(src), dctx_(ZSTD_createDCtx()) {}
  ~ZstdReader() override { ZSTD_freeDCtx(dctx_); }

  base::IOResult Read(std::span<char> buf) override {
    if (err_) return {0, err_};
    if (buf.empty()) return {};
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    while (out.pos < out.size) {
      if (in_.avail() == 0 && !in_.fill()) {
        if (in_.err()) return fail(out.pos, in_.err());
        return fail(out.pos, frameOpen_ ? base::ErrUnexpectedEOF : base::ErrEOF);
      }
      ZSTD_inBuffer in{in_.data(), in_.avail(), 0};
      size_t rc = ZSTD_decompressStream(dctx_, &out, &in);
      in_.consume(in.pos);
      if (ZSTD_isError(rc)) return fail(out.pos, base::Error::New(std::string("zstd: ") + ZSTD_getErrorName(rc)));
      frameOpen_ = rc != 0;
      // A full output buffer may hide buffered output; come back for it.
      if (out.pos == out.size) break;
    }
    return {out.pos, {}};
  }

  base::Status Close() override { return base::Ok(); }

 private:
  base::IOResult fail(size_t n, base::Error err) {
    err_ = err;
    return {n, err};
  }
  Input in_;
  ZSTD_DCtx* dctx_;
  bool frameOpen_ = false;
  base::Error err_;
};

// ---- pooled raw deflate ----

struct FlateState {
  z_stream z{};
};

class FlatePool {
 public:
  std::unique_ptr<FlateState> get() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        inflateReset(&s->z);
        return s;
      }
    }
    auto s = std::make_unique<FlateState>();
    if (inflateInit2(&s->z, -15) != Z_OK) return nullptr;
    return s;
  }
  void put(std::unique_ptr<FlateState> s) {
    std::lock_guard lock(mu_);
    if (idle_.size() < 64) {
      idle_.push_back(std::move(s));
      return;
    }
    inflateEnd(&s->z);
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<FlateState>> idle_;
};

FlatePool& flatePool() {
  static FlatePool* pool = new FlatePool;  // lives for the process; states outlive static destruction order
  return *pool;
}

class PooledFlateReader : public base::ReadCloser {
 public:
  explicit PooledFlateReader(std::string_view in) : in_(in), state_(flatePool().get()) {}
  ~PooledFlateReader() override { (void)Close(); }

  base::IOResult Read(std::span<char> buf) override {
    if (!state_) return {0, base::ErrClosedPipe};
    if (err_) return {0, err_};
    if (buf.empty()) return {};
    z_stream& z = state_->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
    z.avail_in = static_cast<uInt>(std::min<size_t>(in_.size(), 1u << 30));
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
    const uInt want = z.avail_out;
    int rc = inflate(&z, Z_NO_FLUSH);
    in_.remove_prefix(size_t(reinterpret_cast<const char*>(z.next_in) - in_.data()));
    size_t n = want - z.avail_out;
    if (rc == Z_STREAM_END) {
      err_ = base::ErrEOF;
      return {n, err_};
    }
    if (rc == Z_OK) return {n, {}};
    if (rc == Z_BUF_ERROR) {
      if (in_.empty()) {
        err_ = base::ErrUnexpectedEOF;
        return {n, err_};
      }
      return {n, {}};
    }
    err_ = base::Error::New(std::string("flate: corrupt input: ") + (z.msg ? z.msg : "invalid data"));
    return {n, err_};
  }

  base::Status Close() override {
    if (state_) flatePool().put(std::move(state_));
    return base::Ok();
  }

 private:
  std::string_view in_;
  std::unique_ptr<FlateState> state_;
  base::Error err_;
};

// Tar reads 512-byte headers and entry-sized pieces; decompressors run far
// faster filling large buffers, so small reads are served from one.
class ReadAhead : public base::ReadCloser {
 public:
  explicit ReadAhead(base::ReadCloserPtr inner) : inner_(std::move(inner)), buf_(new char[kSize]) {}
  base::IOResult Read(std::span<char> out) override {
    if (out.empty()) return {};
    if (pos_ == len_) {
      if (err_) return {0, err_};
      if (out.size() >= kSize / 2) {
        base::IOResult r = inner_->Read(out);
        err_ = r.err;
        return r;
      }
      base::IOResult r = inner_->Read({buf_.get(), kSize});
      pos_ = 0;
      len_ = r.n;
      err_ = r.err;
      if (len_ == 0) return {0, err_};
    }
    size_t n = std::min(out.size(), len_ - pos_);
    std::memcpy(out.data(), buf_.get() + pos_, n);
    pos_ += n;
    return {n, pos_ == len_ ? err_ : base::Error{}};
  }
  base::Status Close() override { return inner_->Close(); }

 private:
  static constexpr size_t kSize = 128 * 1024;
  base::ReadCloserPtr inner_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, len_ = 0;
  base::Error err_;
};

// Each decompressor keeps its own window and copies out of it, so a reader
// that asks for a header or an entry at a time costs little more per call;
// ReadAhead pays one more copy to serve them from large reads, which only
// inflate needs (its small calls fall off the fast path and copy everything
// into its window). Readers that skip data through small scratch buffers
// (the stream) keep it for every format.
template <class Source>
base::Result<base::ReadCloserPtr> makeDecompressor(Source&& src, Compression c, bool readAhead) {
  auto wrap = [&](base::ReadCloserPtr r) -> base::ReadCloserPtr {
    if (!readAhead) return r;
    return std::make_unique<ReadAhead>(std::move(r));
  };
  switch (c) {
    case Compression::None:
      break;
    case Compression::Gzip: {
      auto r = std::make_unique<GzipReader>(src);
      if (auto st = r->open(); !st) return base::Fail(st.error(), "opening gzip");
      return base::ReadCloserPtr(std::make_unique<ReadAhead>(std::move(r)));
    }
    case Compression::Bzip2:
      return wrap(std::make_unique<Bzip2Reader>(src));
    case Compression::Xz: {
      auto r = std::make_unique<XzReader>(src);
      if (auto st = r->open(); !st) return base::Fail(st.error(), "opening xz");
      return wrap(std::move(r));
    }
    case Compression::Zstd:
      return wrap(std::make_unique<ZstdReader>(src));
  }
  return base::Fail("unknown compression");
}

}  // namespace

base::Result<base::ReadCloserPtr> NewDecompressor(base::Reader& src, Compression c) {
  if (c == Compression::None) return base::NopCloser(src);
  return makeDecompressor(src, c, true);
}

uint32_t CRC32(uint32_t crc, std::span<const char> data) {
#if defined(__x86_64__)
  if (data.size() >= 64 && haveFoldCRC()) {
    size_t bulk = data.size() & ~size_t(15);
    crc = ~foldCRC(data.data(), bulk, ~crc);
    data = data.subspan(bulk);
  }
#endif
  return uint32_t(crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

base::Result<base::ReadCloserPtr> NewBytesDecompressor(std::string_view data, Compression c) {
  return makeDecompressor(data, c, false);
}

int64_t ZstdDeclaredSize(std::string_view data) {
  if (data.empty()) return -1;
  uint64_t total = 0;
  while (!data.empty()) {
    unsigned long long n = ZSTD_getFrameContentSize(data.data(), data.size());
    if (n == ZSTD_CONTENTSIZE_UNKNOWN || n == ZSTD_CONTENTSIZE_ERROR || n > uint64_t(INT64_MAX) - total) return -1;
    size_t frame = ZSTD_findFrameCompressedSize(data.data(), data.size());
    if (ZSTD_isError(frame)) return -1;
    total += n;
    data.remove_prefix(frame);
  }
  return int64_t(total);
}

int64_t XzLastStreamSize(std::string_view data) {
  // A stream ends with its index and a footer giving the index's size.
  if (data.size() < 2 * LZMA_STREAM_HEADER_SIZE) return -1;
  const auto* end = reinterpret_cast<const uint8_t*>(data.data() + data.size());
  lzma_stream_flags flags;
  if (lzma_stream_footer_decode(&flags, end - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) return -1;
  if (flags.backward_size > data.size() - 2 * LZMA_STREAM_HEADER_SIZE) return -1;
  lzma_index* index = nullptr;
  uint64_t memlimit = 16 << 20;  // a hint is not worth more
  size_t pos = 0;
  const uint8_t* start = end - LZMA_STREAM_HEADER_SIZE - flags.backward_size;
  if (lzma_index_buffer_decode(&index, &memlimit, nullptr, start, &pos, size_t(flags.backward_size)) != LZMA_OK)
    return -1;
  uint64_t n = lzma_index_uncompressed_size(index);
  lzma_index_end(index, nullptr);
  return n > uint64_t(INT64_MAX) ? -1 : int64_t(n);
}

base::Status ZstdDecodeAll(std::string_view data, std::span<char> out) {
  // One context per thread: a context holds a few hundred KiB of tables, not
  // worth allocating again for every archive opened.
  thread_local std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return base::Fail("zstd: out of memory");
  size_t n = ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) return base::Fail(std::string("zstd: ") + ZSTD_getErrorName(n));
  if (n != out.size()) return base::Fail("zstd: content shorter than declared");
  return base::Ok();
}

base::ReadCloserPtr NewFlateReader(std::string_view compressed) { return std::make_unique<PooledFlateReader>(compressed); }

}  // namespace tarnwick::archives::detail
