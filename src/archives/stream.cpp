/*
 * Opens an archive as a sequence of entries, each read in turn, while enforcing input, per-entry,
 * expanded-size and entry-count limits. openStream picks the format from the filename or, failing
 * that, from the first 512 bytes, and builds a streamSource. The source is a plain tar (probed for
 * a Hex package), a compressed tar, a gem, a zip or conda package, or a bare compressed file. The
 * source is wrapped in a Stream, which checks limits and cancellation and keeps the first error
 * sticky. Callers alternate Next and Read. Skip and Recover only work on zip sources. Helper
 * readers handed to Stream::Own live until Close, after the source is released.
 */
#include "archives/stream.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include "archives/internal.h"
#include "archives/magic.h"
#include "base/fs_errors.h"

namespace tarnwick::archives {
namespace detail {

// Interface behind Stream. Next moves to the next entry, Read returns bytes of the entry Next last
// produced, and Close releases what the source holds. The sources below report the end with ErrEOF
// from Next, or with whatever their underlying reader reports.
class streamSource {
 public:
  virtual ~streamSource() = default;
  virtual base::Status Close() = 0;
  virtual base::Status Next(StreamEntry& e) = 0;
  virtual base::IOResult Read(std::span<char> buf) = 0;
};

namespace {

// Consults the context around every read.
class contextReader : public base::Reader {
 public:
  contextReader(base::Context ctx, base::Reader& r) : ctx_(std::move(ctx)), r_(r) {}
  base::IOResult Read(std::span<char> buf) override {
    if (base::Error e = ctx_.Err()) return {0, e};
    base::IOResult r = r_.Read(buf);
    // Bytes already read are still returned with the cancellation error, so the caller's count
    // stays right.
    if (base::Error e = ctx_.Err()) return {r.n, e};
    return r;
  }

 private:
  base::Context ctx_;
  base::Reader& r_;
};

// Enforces the raw input budget.
class streamInput : public base::Reader {
 public:
  // remaining_ is the number of input bytes still allowed. It only shrinks by what was actually
  // read, so it never goes below zero.
  streamInput(base::Reader& r, int64_t remaining) : r_(r), remaining_(remaining) {}
  base::IOResult Read(std::span<char> buf) override {
    // An empty request returns at once, so it never triggers the over-budget probe below.
    if (buf.empty()) return {};
    if (remaining_ > 0) {
      // The request is clamped to the budget. For example, with 10 bytes left, a 4096-byte buffer
      // reads at most 10.
      base::IOResult r = r_.Read(buf.first(size_t(std::min<int64_t>(int64_t(buf.size()), remaining_))));
      remaining_ -= int64_t(r.n);
      return r;
    }
    // With the budget spent, one more byte is attempted. If nothing comes, the reader's own error
    // (such as EOF) passes through, so an input of exactly the budget ends normally. A byte that
    // does arrive is dropped and the input is reported as too large.
    char one;
    base::IOResult r = r_.Read({&one, 1});
    if (r.n == 0) return {0, r.err};
    return {0, ErrInputTooLarge};
  }

 private:
  base::Reader& r_;
  int64_t remaining_;
};

// Replays bytes looked at before, then reads on from the source.
class peekReader : public base::Reader {
 public:
  peekReader(base::Reader& r, std::string head, base::Error tailErr = {})
      : r_(r), head_(std::move(head)), tailErr_(std::move(tailErr)) {}
  base::IOResult Read(std::span<char> buf) override {
    if (buf.empty()) return {};
    if (pos_ < head_.size()) {
      size_t n = std::min(buf.size(), head_.size() - pos_);
      std::memcpy(buf.data(), head_.data() + pos_, n);
      pos_ += n;
      // Once the head has been fully replayed its memory is released. The emptied string makes the
      // check above false from then on.
      if (pos_ == head_.size()) std::string().swap(head_), pos_ = 0;
      return {n, {}};
    }
    // An error seen while the head was captured is reported here instead of reading the source
    // again. It is returned on every later read.
    if (tailErr_) return {0, tailErr_};
    return r_.Read(buf);
  }
  const std::string& head() const { return head_; }

 private:
  base::Reader& r_;
  std::string head_;
  size_t pos_ = 0;
  base::Error tailErr_;
};

// Reads up to n bytes without failing at end of input.
base::Result<std::string> peek(base::Reader& r, size_t n) {
  std::string head(n, '\0');
  base::IOResult res = base::ReadFull(r, head);
  head.resize(res.n);
  if (res.err && !base::Is(res.err, base::ErrEOF) && !base::Is(res.err, base::ErrUnexpectedEOF))
    return base::Fail(res.err);
  return head;
}

StreamEntry entryFromTar(const TarHeader& h) {
  StreamEntry e;
  static_cast<FileInfo&>(e) = fileInfoFromTar(h);
  // Only hard links ('1') and symbolic links ('2') carry a link target.
  if (h.Typeflag == '1' || h.Typeflag == '2') e.Linkname = h.Linkname;
  e.IsHardlink = h.Typeflag == '1';
  return e;
}

// ---- tarStream ----

class tarStream : public streamSource {
 public:
  // Builds the chain input → context check → decompressor (if any) → context check → TarReader.
  // For Compression::None the reader returned by tarContentReader is dropped and the tar reads the
  // context-checked input directly. Otherwise the decompressor is kept in closer_ so Close can
  // close it.
  static base::Result<std::unique_ptr<tarStream>> make(const base::Context& ctx, base::Reader& in, Compression c) {
    auto s = std::unique_ptr<tarStream>(new tarStream);
    s->inCtx_ = std::make_unique<contextReader>(ctx, in);
    auto view = tarContentReader(*s->inCtx_, c);
    if (!view) return base::Fail(view.error());
    if (c != Compression::None) s->closer_ = std::move(*view);
    base::Reader& content = c == Compression::None ? static_cast<base::Reader&>(*s->inCtx_) : *s->closer_;
    s->viewCtx_ = std::make_unique<contextReader>(ctx, content);
    s->tar_ = std::make_unique<TarReader>(*s->viewCtx_);
    return s;
  }
  // Takes ownership of a decompressor already opened over in.
  static std::unique_ptr<tarStream> over(const base::Context& ctx, std::unique_ptr<base::Reader> in,
                                         base::ReadCloserPtr decompressor) {
    auto s = std::unique_ptr<tarStream>(new tarStream);
    s->ownedIn_ = std::move(in);
    s->closer_ = std::move(decompressor);
    s->viewCtx_ = std::make_unique<contextReader>(ctx, *s->ownedIn_);
    s->tar_ = std::make_unique<TarReader>(*s->viewCtx_);
    return s;
  }
  // Close can be called twice. The second call finds tar_ and closer_ empty and returns Ok.
  ~tarStream() override { (void)Close(); }

  base::Status Next(StreamEntry& e) override {
    if (!tar_) return base::Fail(base::ErrClosed);
    auto h = tar_->Next();
    if (!h) return base::Fail(h.error());
    e = entryFromTar(*h);
    return base::Ok();
  }
  base::IOResult Read(std::span<char> buf) override {
    if (!tar_) return {0, base::ErrClosed};
    return tar_->Read(buf);
  }
  // After Close, tar_ is empty, so Next and Read report ErrClosed. The decompressor's close status
  // is what gets returned.
  base::Status Close() override {
    tar_.reset();
    if (!closer_) return base::Ok();
    auto st = closer_->Close();
    closer_.reset();
    return st;
  }

 private:
  tarStream() = default;
  // tar_ and viewCtx_ read from the members declared above them. They are declared last so
  // destruction removes them first.
  std::unique_ptr<base::Reader> ownedIn_;
  std::unique_ptr<contextReader> inCtx_;
  base::ReadCloserPtr closer_;
  std::unique_ptr<contextReader> viewCtx_;
  std::unique_ptr<TarReader> tar_;
};

// Limits for the outer stream of a nested archive are built only from the input budget and the
// entry count. The real per-entry and expanded limits are enforced by the Stream that wraps the
// whole result.
StreamOptions outerOptions(const StreamOptions& o) {
  return StreamOptions{o.MaxInputBytes, o.MaxInputBytes, o.MaxInputBytes, o.MaxEntries};
}

// ---- nested tar (gem, Hex) and conda: an outer stream whose members are
// opened as inner tar streams ----

// What both kinds share: the outer stream, the inner tar stream open on its
// current member, reads from that member, and closing both.
class outerInnerStream : public streamSource {
 public:
  // The inner tar reads from outer_ itself, a Stream, so the member's bytes pass through the outer
  // stream's limits and cancellation checks.
  outerInnerStream(base::Context ctx, StreamPtr outer) : ctx_(std::move(ctx)), outer_(std::move(outer)) {}
  // The call is qualified so the base Close runs even though this is a destructor. A repeated
  // close of outer_ is harmless because Stream::Close returns Ok once closed.
  ~outerInnerStream() override { (void)outerInnerStream::Close(); }

  base::IOResult Read(std::span<char> buf) override {
    if (!inner_) return {0, base::ErrEOF};
    return inner_->Read(buf);
  }
  // The inner stream is closed before the outer one because it reads from it.
  base::Status Close() override {
    base::Status innerSt = base::Ok();
    if (inner_) innerSt = inner_->Close();
    inner_.reset();
    base::Status outerSt = outer_ ? outer_->Close() : base::Ok();
    // The inner error wins. If the inner close succeeded, the outer status is returned.
    return innerSt ? outerSt : innerSt;
  }

 protected:
  base::Context ctx_;
  StreamPtr outer_;
  std::unique_ptr<tarStream> inner_;
};

class nestedTarStream : public outerInnerStream {
 public:
  nestedTarStream(base::Context ctx, StreamPtr outer, std::string member, std::string kind)
      : outerInnerStream(std::move(ctx), std::move(outer)), member_(std::move(member)), kind_(std::move(kind)) {}

  // Outer entries are scanned until one whose Path equals member_. That member is opened as a gzip
  // tar and its entries are returned. Once inner_ is set the outer stream is not consulted again,
  // so only the first matching member is used and the inner stream's end is the end. If the outer
  // stream ends with no match, the result is a not-found error naming the member and the package
  // kind.
  base::Status Next(StreamEntry& e) override {
    while (!inner_) {
      StreamEntry o;
      if (auto st = outer_->Next(o); !st) {
        if (base::Is(st.error(), base::ErrEOF)) return base::Failf("{} not found in {}", member_, kind_);
        return st;
      }
      if (o.Path != member_) continue;
      // The outer stream is now positioned on the member, so reading from it yields the member's
      // compressed bytes.
      auto in = tarStream::make(ctx_, *outer_, Compression::Gzip);
      if (!in) return base::Failf("opening {}: {}", member_, in.error());
      inner_ = std::move(*in);
    }
    return inner_->Next(e);
  }

 private:
  std::string member_, kind_;
};

// Walks the archive's directory by index, and opens a member's data only on the first Read after
// Next.
class zipStream : public streamSource {
 public:
  zipStream(base::Context ctx, ZipArchive z) : ctx_(std::move(ctx)), zip_(std::move(z)) {}
  ~zipStream() override { (void)Close(); }

  base::Status Next(StreamEntry& e) override {
    if (!zip_) return base::Fail(base::ErrClosed);
    if (file_) {
      // Members are found through the directory, not by reading past the
      // one before: what was left unread is not inflated just to be thrown
      // away. So a damaged member fails only whoever reads it, as it does
      // through the in-memory reader, and a listing goes on past it.
      if (current_) {
        // A close error of the previous member is returned, but current_ is dropped first so it is
        // not closed twice.
        auto st = current_->Close();
        current_.reset();
        if (!st) return st;
      }
      file_ = nullptr;
    }
    // index_ only grows, so after the last member every Next reports ErrEOF.
    if (index_ >= zip_->Files().size()) return base::Fail(base::ErrEOF);
    file_ = &zip_->Files()[index_++];
    e = StreamEntry{};
    static_cast<FileInfo&>(e) = fileInfoFromZip(*file_);
    return base::Ok();
  }
  base::IOResult Read(std::span<char> buf) override {
    if (base::Error err = ctx_.Err()) return {0, err};
    if (!file_) return {0, base::ErrEOF};
    if (!current_) {
      auto r = zip_->OpenFile(*file_);
      // An EOF while opening means the data ended before the member did. It becomes
      // ErrUnexpectedEOF so Stream::Read does not mistake it for a clean end of the member and
      // stores it as an error.
      if (!r) return {0, base::Is(r.error(), base::ErrEOF) ? base::ErrUnexpectedEOF : r.error()};
      current_ = std::move(*r);
    }
    return current_->Read(buf);
  }
  base::Status Close() override {
    zip_.reset();
    file_ = nullptr;
    if (!current_) return base::Ok();
    auto st = current_->Close();
    current_.reset();
    return st;
  }
  // Drops the current member, ignoring any close error. index_ is left as is, so the next Next
  // moves on to the following member. Stream::Skip and Stream::Recover use this.
  void recover() {
    if (current_) (void)current_->Close();
    current_.reset();
    file_ = nullptr;
  }

 private:
  base::Context ctx_;
  // Being optional lets Close drop the archive, after which Next reports ErrClosed.
  std::optional<ZipArchive> zip_;
  size_t index_ = 0;
  // Points into zip_->Files(). It is cleared whenever zip_ is reset.
  const ZipFile* file_ = nullptr;
  base::ReadCloserPtr current_;
};

class condaStream : public outerInnerStream {
 public:
  condaStream(base::Context ctx, StreamPtr outer) : outerInnerStream(std::move(ctx), std::move(outer)) {}

  // Each zip member named pkg-*.tar.zst or info-*.tar.zst is opened as a zstd tar, and its entries
  // are returned before moving on. When an inner tar ends with ErrEOF it is closed and the scan of
  // the outer zip resumes. Any other inner error is returned as is.
  base::Status Next(StreamEntry& e) override {
    for (;;) {
      if (inner_) {
        auto st = inner_->Next(e);
        if (st || !base::Is(st.error(), base::ErrEOF)) return st;
        auto cst = inner_->Close();
        inner_.reset();
        if (!cst) return cst;
      }
      StreamEntry m;
      if (auto st = outer_->Next(m); !st) {
        // Running out of members is an error only if no matching member was seen. Otherwise the
        // outer ErrEOF ends the stream.
        if (base::Is(st.error(), base::ErrEOF) && !found_)
          return base::Fail("no pkg-*.tar.zst or info-*.tar.zst member in conda package");
        return st;
      }
      std::string_view p = m.Path;
      if (!(p.ends_with(".tar.zst") && (p.starts_with("pkg-") || p.starts_with("info-")))) continue;
      found_ = true;
      auto in = tarStream::make(ctx_, *outer_, Compression::Zstd);
      if (!in) return base::Failf("opening {}: {}", m.Path, in.error());
      inner_ = std::move(*in);
    }
  }

 private:
  bool found_ = false;
};

// ---- plain tar: a Hex package is recognised by its first four members ----

// Records what the Hex test reads so that it can be read again.
class hexProbe : public base::Reader {
 public:
  explicit hexProbe(base::Reader& r) : r_(r) {}
  // Every byte the reader returns is appended to prefix. err keeps only the last read's error.
  base::IOResult Read(std::span<char> buf) override {
    base::IOResult res = r_.Read(buf);
    prefix.append(buf.data(), res.n);
    err = res.err;
    return res;
  }
  std::string prefix;
  base::Error err;

 private:
  base::Reader& r_;
};

class plainTarStream : public streamSource {
 public:
  plainTarStream(base::Context ctx, base::Reader& content, StreamOptions options)
      : ctx_(std::move(ctx)), content_(&content), options_(options) {}
  ~plainTarStream() override { (void)Close(); }

  base::Status Next(StreamEntry& e) override {
    // Detection runs once, on the first Next. content_ is cleared afterwards, and a closed stream
    // also has no source_, so a Next after Close reports ErrClosed.
    if (!source_) {
      if (!content_) return base::Fail(base::ErrClosed);
      hexProbe probe(*content_);
      auto hex = isHex(probe, options_);
      // isHex fails only when a Hex-shaped package breaks the limits. A non-Hex tar yields false,
      // not an error.
      if (!hex) return base::Fail(hex.error());
      // The bytes the probe consumed are replayed ahead of the rest of the input. The probe's last
      // error is replayed after them.
      replay_ = std::make_unique<peekReader>(*content_, std::move(probe.prefix), probe.err);
      content_ = nullptr;
      if (*hex) {
        auto outerSrc = tarStream::make(ctx_, *replay_, Compression::None);
        if (!outerSrc) return base::Fail(outerSrc.error());
        auto outer = std::make_unique<Stream>(ctx_, std::move(*outerSrc), outerOptions(options_));
        // A Hex package is an outer tar whose contents.tar.gz member holds the real entries.
        source_ = std::make_unique<nestedTarStream>(ctx_, std::move(outer), "contents.tar.gz", "Hex");
      } else {
        auto t = tarStream::make(ctx_, *replay_, Compression::None);
        if (!t) return base::Fail(t.error());
        source_ = std::move(*t);
      }
    }
    return source_->Next(e);
  }
  // Before the first Next there is no source, so reads see only ErrEOF.
  base::IOResult Read(std::span<char> buf) override {
    if (!source_) return {0, base::ErrEOF};
    return source_->Read(buf);
  }
  base::Status Close() override {
    content_ = nullptr;
    if (!source_) return base::Ok();
    auto st = source_->Close();
    source_.reset();
    return st;
  }

 private:
  base::Context ctx_;
  base::Reader* content_;
  StreamOptions options_;
  // Declared before source_ so it is destroyed after the source that reads from it.
  std::unique_ptr<peekReader> replay_;
  std::unique_ptr<streamSource> source_;
};

// ---- a bare compressed file: the tar inside it, or one entry "content" ----

class compressedStream : public streamSource {
 public:
  compressedStream(std::unique_ptr<base::Reader> view, base::ReadCloserPtr closer)
      : view_(std::move(view)), closer_(std::move(closer)) {}
  ~compressedStream() override { (void)Close(); }
  // Produces a single entry named "content" with size -1 (unknown). Stream then counts its bytes
  // as they are read. A second call reports ErrEOF.
  base::Status Next(StreamEntry& e) override {
    if (started_) return base::Fail(base::ErrEOF);
    started_ = true;
    e = StreamEntry{};
    e.Path = e.Name = "content";
    e.Size = -1;
    return base::Ok();
  }
  base::IOResult Read(std::span<char> buf) override {
    // Reads before Next, or after Close, see ErrEOF.
    if (!started_ || !view_) return {0, base::ErrEOF};
    return view_->Read(buf);
  }
  base::Status Close() override {
    view_.reset();
    if (!closer_) return base::Ok();
    auto st = closer_->Close();
    closer_.reset();
    return st;
  }

 private:
  std::unique_ptr<base::Reader> view_;
  base::ReadCloserPtr closer_;
  bool started_ = false;
};

// Owns a borrowed-reader wrapper chain: the decompressor reads contextReader
// which reads the input.
class ownedChain : public base::Reader {
 public:
  // Reads go only to top_. base_ is held so that what top_ reads from stays alive, and it is
  // destroyed after top_ because it is declared first.
  ownedChain(std::unique_ptr<base::Reader> base, std::unique_ptr<base::Reader> top)
      : base_(std::move(base)), top_(std::move(top)) {}
  base::IOResult Read(std::span<char> buf) override { return top_->Read(buf); }

 private:
  std::unique_ptr<base::Reader> base_;
  std::unique_ptr<base::Reader> top_;
};

// Decompresses the first 512 bytes (one tar header block) to decide between a tar inside and a
// single opaque entry. The answer is yes if the magic check says tar, or if a TarReader over just
// those bytes can parse a header. The peeked bytes are then replayed ahead of the rest of the
// decompressed data.
base::Result<std::unique_ptr<streamSource>> newCompressedStream(const base::Context& ctx, base::Reader& in,
                                                                Compression c) {
  auto inCtx = std::make_unique<contextReader>(ctx, in);
  auto view = tarContentReader(*inCtx, c);
  if (!view) return base::Fail(view.error());
  base::ReadCloserPtr decompressor = std::move(*view);
  // Reads from the decompressor are cancellation-checked as well as reads from the input.
  auto viewCtx = std::make_unique<contextReader>(ctx, *decompressor);
  auto head = peek(*viewCtx, 512);
  if (!head) {
    (void)decompressor->Close();
    return base::Fail(head.error());
  }
  bool isTar = magic::DetectPrefix(*head).Format == "tar";
  if (!isTar) {
    TarReader probe{std::string_view(*head)};
    isTar = probe.Next().has_value();
  }
  auto buffered = std::make_unique<peekReader>(*viewCtx, std::move(*head));
  // The chain owns, from the bottom: the input's context reader, the
  // decompressor's context reader and the replaying buffer.
  auto chain = std::make_unique<ownedChain>(
      std::make_unique<ownedChain>(std::move(inCtx), std::move(viewCtx)), std::move(buffered));
  if (isTar) return std::unique_ptr<streamSource>(tarStream::over(ctx, std::move(chain), std::move(decompressor)));
  return std::unique_ptr<streamSource>(std::make_unique<compressedStream>(std::move(chain), std::move(decompressor)));
}

base::Result<std::unique_ptr<streamSource>> newZipStream(const base::Context& ctx, std::string_view data,
                                                         const StreamOptions& o, bool conda) {
  // The entry count is checked before the archive is parsed, and again against the parsed
  // directory below.
  if (auto st = checkZipEntryCountLimitContext(ctx, data, o.MaxEntries); !st) return base::Fail(st.error());
  auto z = ZipArchive::Open(data, &ctx);
  if (!z) {
    // A cancelled context is reported as cancellation, not as a zip error.
    if (base::Error e = ctx.Err()) return base::Fail(e);
    return base::Fail(z.error(), "opening zip");
  }
  if (int64_t(z->Files().size()) > o.MaxEntries) return base::Fail(ErrTooManyEntries);
  auto zs = std::make_unique<zipStream>(ctx, std::move(*z));
  if (!conda) return std::unique_ptr<streamSource>(std::move(zs));
  // For conda, the zip stream becomes the outer stream with outer limits. condaStream then opens
  // its tar members.
  auto outer = std::make_unique<Stream>(ctx, std::move(zs), outerOptions(o));
  return std::unique_ptr<streamSource>(std::make_unique<condaStream>(ctx, std::move(outer)));
}

struct Detected {
  std::string_view format;
  // Null when the filename alone decided the format.
  std::unique_ptr<peekReader> buffered;  // when the content was looked at
};

// The filename is tried first, and no bytes are read if it decides. Otherwise up to 512 bytes are
// peeked and matched against known prefixes. Unknown content fails with ErrUnsupported naming the
// file.
base::Result<Detected> streamFormat(std::string_view filename, base::Reader& r) {
  Detected d;
  d.format = detectFormat(filename);
  if (!d.format.empty()) return d;
  auto head = peek(r, 512);
  if (!head) return base::Fail(head.error(), "reading archive content");
  d.format = detectContentPrefixFormat(*head);
  if (d.format.empty()) return base::Failf("{}: archive format: {}", base::ErrUnsupported, filename);
  d.buffered = std::make_unique<peekReader>(r, std::move(*head));
  return d;
}

base::Status checkOptions(const StreamOptions& o) {
  if (o.MaxInputBytes < 0 || o.MaxEntryBytes < 0 || o.MaxExpandedBytes < 0 || o.MaxEntries < 0)
    return base::Fail("stream limits must not be negative");
  return base::Ok();
}

}  // namespace

// Shared with the browser: detection over an already wrapped input.
base::Result<std::pair<std::string, std::unique_ptr<base::Reader>>> detectStreamFormat(std::string_view filename,
                                                                                       base::Reader& r) {
  // The returned reader is null when detection read nothing. The caller then reads from r
  // directly.
  auto d = streamFormat(filename, r);
  if (!d) return base::Fail(d.error());
  return std::make_pair(std::string(d->format), std::unique_ptr<base::Reader>(std::move(d->buffered)));
}

// bytes is the whole archive when the caller already has it in memory. Zip and conda then parse it
// directly instead of reading input to the end.
base::Result<StreamPtr> openStream(const base::Context& ctx, std::string_view filename, base::Reader& input,
                                   std::optional<std::string_view> bytes, const StreamOptions& o) {
  if (base::Error e = ctx.Err()) return base::Fail(e);
  std::vector<std::unique_ptr<base::Reader>> owned;
  auto inCtx = std::make_unique<contextReader>(ctx, input);
  auto det = streamFormat(filename, *inCtx);
  if (!det) return base::Fail(det.error());
  // Everything after detection reads through what detection looked at.
  base::Reader* in = det->buffered ? static_cast<base::Reader*>(det->buffered.get()) : &input;
  std::string_view f = det->format;
  // Every branch below either assigns src or returns.
  base::Result<std::unique_ptr<streamSource>> src = base::Fail("unreachable");
  std::unique_ptr<std::string> held;
  auto tarOver = [&](Compression c) -> base::Result<std::unique_ptr<streamSource>> {
    auto t = tarStream::make(ctx, *in, c);
    if (!t) return base::Fail(t.error());
    return std::unique_ptr<streamSource>(std::move(*t));
  };
  if (f == "tar") {
    src = std::unique_ptr<streamSource>(std::make_unique<plainTarStream>(ctx, *in, o));
  } else if (f == "tgz" || f == "tar.gz") {
    src = tarOver(Compression::Gzip);
  } else if (f == "tar.bz2") {
    src = tarOver(Compression::Bzip2);
  } else if (f == "tar.xz") {
    src = tarOver(Compression::Xz);
  } else if (f == "tar.zst") {
    src = tarOver(Compression::Zstd);
  } else if (f == "gem") {
    auto t = tarStream::make(ctx, *in, Compression::None);
    if (!t) {
      src = base::Fail(t.error());
    } else {
      auto outer = std::make_unique<Stream>(ctx, std::move(*t), outerOptions(o));
      src = std::unique_ptr<streamSource>(
          std::make_unique<nestedTarStream>(ctx, std::move(outer), "data.tar.gz", "gem"));
    }
  } else if (f == "zip" || f == "conda") {
    std::string_view data;
    // A zip needs the whole archive. Without bytes, the rest of the input is read through a
    // MaxInputBytes limit, and held keeps that copy alive for the stream.
    if (bytes) {
      data = *bytes;
    } else {
      streamInput limited(*in, o.MaxInputBytes);
      auto all = base::ReadAll(limited);
      if (!all) return base::Fail(all.error());
      held = std::make_unique<std::string>(std::move(*all));
      data = *held;
    }
    src = newZipStream(ctx, data, o, f == "conda");
  } else if (f == "gzip" || f == "bzip2" || f == "xz" || f == "zstd") {
    Compression c = f == "gzip" ? Compression::Gzip : f == "bzip2" ? Compression::Bzip2 : f == "xz" ? Compression::Xz : Compression::Zstd;
    src = newCompressedStream(ctx, *in, c);
  } else {
    return base::Failf("{}: archive format: {}", base::ErrUnsupported, filename);
  }
  if (!src) {
    // Cancellation takes precedence over the source's own error.
    if (base::Error e = ctx.Err()) return base::Fail(e);
    return base::Fail(src.error());
  }
  auto s = std::make_unique<Stream>(ctx, std::move(*src), o);
  // Released after the source, in reverse order of creation.
  s->Own(std::move(inCtx));
  if (det->buffered) s->Own(std::move(det->buffered));
  // Own ignores a null pointer, so held may be empty.
  s->Own(std::move(held));
  return s;
}

// Returns true only if the tar's first four entries are regular files ('0') named VERSION,
// CHECKSUM, metadata.config and contents.tar.gz, in any order. VERSION must be the single byte
// '3', and CHECKSUM must be 64 characters of 0-9 or A-F. Any other or repeated name, a failed
// header read, or a bad value yields false. Limit checks use outer limits. The first failure is
// remembered and returned only if the package otherwise matches, so an ordinary tar is never
// rejected here.
base::Result<bool> isHex(base::Reader& r, const StreamOptions& options) {
  StreamOptions priv = outerOptions(withDefaults(options));
  std::set<std::string, std::less<>> want = {"VERSION", "CHECKSUM", "metadata.config", "contents.tar.gz"};
  TarReader tr(r);
  base::Error budget;
  int64_t entries = 0, expanded = 0;
  while (!want.empty()) {
    auto h = tr.Next();
    if (!h) return false;
    auto it = want.find(h->Name);
    if (it == want.end() || h->Typeflag != '0') return false;
    if (!budget) {
      FileInfo fi = fileInfoFromTar(*h);
      // Once a limit has failed, later entries are no longer counted.
      if (auto st = checkEntry(priv, entries, expanded, fi); !st) {
        budget = st.error();
      } else {
        entries++;
        expanded += fi.Size;
      }
    }
    if (h->Name == "VERSION") {
      char c = 0;
      // The short-circuit means the byte is read only when the size is exactly 1.
      if (h->Size != 1 || base::ReadFull(tr, {&c, 1}).err || c != '3') return false;
    } else if (h->Name == "CHECKSUM") {
      if (h->Size != 64) return false;
      char sum[64];
      if (base::ReadFull(tr, sum).err) return false;
      for (char c : sum) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
      }
    }
    // Erasing the name makes a duplicate fail the find above.
    want.erase(it);
  }
  if (budget) return base::Fail(budget);
  return true;
}

}  // namespace detail

// ---- Stream ----

Stream::Stream(base::Context ctx, std::unique_ptr<detail::streamSource> source, StreamOptions options)
    : ctx_(std::move(ctx)), source_(std::move(source)), options_(options) {}

Stream::~Stream() { (void)Close(); }

// Null pointers are not stored. Close releases owned_ from the back.
void Stream::Own(std::shared_ptr<void> p) {
  if (p) owned_.push_back(std::move(p));
}

// True only for a plain zip. Conda wraps its zip in condaStream, so it gives false.
bool Stream::IsZipSource() const { return dynamic_cast<detail::zipStream*>(source_.get()) != nullptr; }

// A cancellation seen here becomes the sticky error, so every later call fails the same way.
base::Error Stream::storeCancel() {
  if (base::Error e = ctx_.Err()) {
    err_ = e;
    return e;
  }
  return {};
}

base::Status Stream::Next(StreamEntry& entry) {
  if (closed_) return base::Fail(base::ErrClosed);
  if (err_) return base::Fail(err_);
  if (base::Error e = storeCancel()) return base::Fail(e);
  // Bytes left unread in an unknown-size entry are read and discarded through Read, so they count
  // against the limits. A limit or read error from that draining is returned here.
  if (unknownSize_) {
    char scratch[16384];
    for (;;) {
      base::IOResult r = Read(scratch);
      if (r.err) {
        if (base::Is(r.err, base::ErrEOF)) break;
        return base::Fail(r.err);
      }
    }
  }
  hasPending_ = false;
  reserved_ = 0;
  entryRead_ = false;
  StreamEntry e;
  if (auto st = source_->Next(e); !st) {
    err_ = st.error();
    return st;
  }
  hasPending_ = true;
  auto check = detail::checkEntry(options_, entries_, expanded_, e);
  // A failure for too many entries does not count the entry. Any other outcome does.
  if (check || !base::Is(check.error(), ErrTooManyEntries)) entries_++;
  if (!check) {
    err_ = check.error();
    // The rejected entry is still handed back so the caller can see which one failed. The error
    // stays sticky.
    entry = std::move(e);
    return check;
  }
  // A known size is reserved against the expanded total up front. An unknown size (-1) is charged
  // byte by byte in readUnknownSize.
  unknownSize_ = e.Size == -1;
  entryBytes_ = 0;
  entryPath_ = e.Path;
  if (!unknownSize_) {
    expanded_ += e.Size;
    reserved_ = e.Size;
  }
  entry = std::move(e);
  return base::Ok();
}

base::IOResult Stream::Read(std::span<char> buf) {
  if (closed_) return {0, base::ErrClosed};
  if (err_) return {0, err_};
  if (base::Error e = storeCancel()) return {0, e};
  // Records that the entry's data was touched, which stops Skip from working on it.
  if (!buf.empty()) entryRead_ = true;
  base::IOResult r = unknownSize_ ? readUnknownSize(buf) : source_->Read(buf);
  // EOF is the normal end of an entry, so it is not stored.
  if (r.err && !base::Is(r.err, base::ErrEOF)) err_ = r.err;
  return r;
}

base::IOResult Stream::readUnknownSize(std::span<char> buf) {
  if (buf.empty()) return {};
  // The allowance is the smaller of the entry's and the whole stream's remaining budgets. For
  // example, with MaxEntryBytes 100 and 90 bytes read, and MaxExpandedBytes 1000 with 500 used, it
  // is 10, so a 4096-byte buffer reads at most 10.
  int64_t allowance = std::min(options_.MaxEntryBytes - entryBytes_, options_.MaxExpandedBytes - expanded_);
  if (allowance > 0) {
    base::IOResult r = source_->Read(buf.first(size_t(std::min<int64_t>(int64_t(buf.size()), allowance))));
    entryBytes_ += int64_t(r.n);
    expanded_ += int64_t(r.n);
    return r;
  }
  // With no allowance left, one byte is attempted. If none comes the entry really ended. If one
  // does, the error names the entry limit when that is the one reached, and the expanded limit
  // otherwise.
  char one;
  base::IOResult r = source_->Read({&one, 1});
  if (r.n == 0) return {0, r.err};
  if (entryBytes_ == options_.MaxEntryBytes)
    return {0, base::Errorf("{}: {} exceeds {} bytes", ErrEntryTooLarge, entryPath_, options_.MaxEntryBytes)};
  return {0, base::Errorf("{}: {} exceeds {} expanded bytes", ErrDecompressedTooLarge, entryPath_,
                          options_.MaxExpandedBytes)};
}

// Only a zip entry that Next returned and that has not been read can be skipped. Its reserved size
// is given back to the expanded total and its error is cleared. The only errors that can be
// cleared this way are the two size-limit errors, or none at all.
base::Status Stream::Skip() {
  if (closed_) return base::Fail(base::ErrClosed);
  if (base::Error e = ctx_.Err()) return base::Fail(e);
  // A sticky EOF means the archive has ended, so there is nothing to skip.
  if (err_ && base::Is(err_, base::ErrEOF)) return base::Fail(base::ErrUnsupported);
  if (err_ && !base::Is(err_, ErrEntryTooLarge) && !base::Is(err_, ErrDecompressedTooLarge)) return base::Fail(err_);
  auto* zs = dynamic_cast<detail::zipStream*>(source_.get());
  if (zs && hasPending_ && !entryRead_) {
    zs->recover();
    expanded_ -= reserved_;
    hasPending_ = false;
    reserved_ = 0;
    err_ = {};
    return base::Ok();
  }
  return base::Fail(base::ErrUnsupported);
}

// Clears a non-limit error, such as a damaged zip member's read failure, so listing continues with
// the next member. Limit errors and end of archive stay. expanded_ is not adjusted here.
base::Status Stream::Recover() {
  if (closed_) return base::Fail(base::ErrClosed);
  if (base::Error e = ctx_.Err()) return base::Fail(e);
  if (!err_ || base::Is(err_, base::ErrEOF)) return base::Fail(base::ErrUnsupported);
  for (const base::Error* b : {&ErrInputTooLarge, &ErrEntryTooLarge, &ErrDecompressedTooLarge, &ErrTooManyEntries}) {
    if (base::Is(err_, *b)) return base::Fail(err_);
  }
  if (auto* zs = dynamic_cast<detail::zipStream*>(source_.get())) {
    zs->recover();
    err_ = {};
    hasPending_ = false;
    return base::Ok();
  }
  return base::Fail(base::ErrUnsupported);
}

base::Status Stream::Close() {
  // A second Close returns Ok.
  if (closed_) return base::Ok();
  closed_ = true;
  base::Status st = base::Ok();
  // The source is closed before the owned helpers because it reads through them.
  if (source_) st = source_->Close();
  source_.reset();
  while (!owned_.empty()) owned_.pop_back();
  return st;
}

base::Result<StreamPtr> OpenStreamContext(const base::Context& ctx, std::string_view filename, base::Reader& r,
                                          StreamOptions options) {
  // Limits are checked before defaults are applied, so negative values are rejected as given.
  if (auto st = detail::checkOptions(options); !st) return base::Fail(st.error());
  options = detail::withDefaults(options);
  // Every byte of the input passes through the MaxInputBytes budget, including the zip path's read
  // to the end.
  auto input = std::make_unique<detail::streamInput>(r, options.MaxInputBytes);
  auto s = detail::openStream(ctx, filename, *input, std::nullopt, options);
  if (!s) return s;
  (*s)->Own(std::move(input));
  return s;
}

base::Result<StreamPtr> OpenStreamBytesContext(const base::Context& ctx, std::string_view filename,
                                               std::string_view data, StreamOptions options) {
  if (auto st = detail::checkOptions(options); !st) return base::Fail(st.error());
  options = detail::withDefaults(options);
  // In-memory input is checked against the budget in one step, since the whole size is known.
  if (int64_t(data.size()) > options.MaxInputBytes) return base::Fail(ErrInputTooLarge);
  auto input = detail::viewReader(data);
  auto s = detail::openStream(ctx, filename, *input, data, options);
  if (!s) return s;
  (*s)->Own(std::move(input));
  return s;
}

}  // namespace tarnwick::archives

namespace tarnwick::archives::detail {
// Exposes the input-budget reader outside this file.
std::unique_ptr<base::Reader> newStreamInput(base::Reader& r, int64_t limit) {
  return std::make_unique<streamInput>(r, limit);
}
// Exposes the cancellation-checking reader outside this file.
std::unique_ptr<base::Reader> newContextReader(const base::Context& ctx, base::Reader& r) {
  return std::make_unique<contextReader>(ctx, r);
}
}  // namespace tarnwick::archives::detail
