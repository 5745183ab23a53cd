// The in-memory readers: tar (decompressed whole at open), zip (members
// inflated on demand), the nested gem and Hex readers, single compressed
// files, conda packages and the prefix-stripping wrapper.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <sys/mman.h>

#include "archives/internal.h"
#include "base/file.h"
#include "base/position_index.h"

namespace tarnwick::archives {
namespace detail {
namespace {

// Caps what members may expand to: reads past the budget fail instead of
// filling memory. The budget is shared by every member read from one opened
// archive, so that extracting the same (or overlapping) data again and again
// cannot inflate more in all than one archive may.
class budgetReader : public base::ReadCloser {
 public:
  budgetReader(base::ReadCloserPtr inner, std::shared_ptr<int64_t> left) : inner_(std::move(inner)), left_(std::move(left)) {}
  base::IOResult Read(std::span<char> buf) override {
    if (err_) return {0, err_};
    if (buf.empty()) return {};
    // One byte beyond the budget is enough to know it is exceeded.
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), *left_ + 1));
    base::IOResult r = inner_->Read(buf.first(want));
    if (int64_t(r.n) > *left_) {
      err_ = base::Errorf("{}: exceeds {} bytes", ErrDecompressedTooLarge, defaultMaxBytes);
      size_t n = size_t(*left_);
      *left_ = 0;
      return {n, err_};
    }
    *left_ -= int64_t(r.n);
    return r;
  }
  base::Status Close() override { return inner_->Close(); }

 private:
  base::ReadCloserPtr inner_;
  std::shared_ptr<int64_t> left_;
  base::Error err_;
};

// Decoded archives of several megabytes live in regions of whole 2 MiB
// pages mapped for them. Writing a hundred megabytes into fresh pages costs
// a page fault per page and, on a virtual machine whose host takes back the
// memory its guest frees, a fault in the host as well: there it costs a
// sixth of decoding those bytes with bzip2. So the last large region
// released is kept for the next large decode, its pages marked free
// (MADV_FREE): the kernel takes them back when memory runs short, and until
// then the next decode writes over them without a fault. At most one region
// of at most kMaxSpare bytes is kept.
class spareRegion {
 public:
  static constexpr size_t kHuge = 2u << 20;
  static constexpr size_t kMinSpare = 4 * kHuge;
  static constexpr size_t kMaxSpare = 128u << 20;

  // A region of bytes (a multiple of 2 MiB) on a 2 MiB boundary, backed by
  // huge pages where the system gives them; nullptr when none can be had.
  static char* take(size_t bytes) {
    auto [q, size] = instance().swap(nullptr, 0);
    if (q != nullptr) {
      if (size > bytes) munmap(q + bytes, size - bytes);
      if (size >= bytes) return q;
      if (char* g = grow(q, size, bytes)) return g;
      munmap(q, size);
    }
    char* p = base::MapHugeAligned(bytes, PROT_READ | PROT_WRITE);
    if (p != nullptr) base::AdviseHugePages(p, bytes);
    return p;
  }

  // Region q of size bytes made bytes long, its contents kept: in place when
  // the address space after it is free, else moved (page tables only, no
  // copy) to a new 2 MiB boundary. nullptr when neither can be done; q is
  // then unchanged.
  static char* grow(char* q, size_t size, size_t bytes) {
    if (mremap(q, size, bytes, 0) != MAP_FAILED) return q;
    char* dest = base::MapHugeAligned(bytes, PROT_NONE);
    if (dest == nullptr) return nullptr;
    void* r = mremap(q, size, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, dest);
    if (r == MAP_FAILED) {
      munmap(dest, bytes);
      return nullptr;
    }
    return dest;
  }

  // Hands a region from take or grow back.
  static void give(char* p, size_t size) {
    if (size > kMaxSpare) {
      munmap(p + kMaxSpare, size - kMaxSpare);
      size = kMaxSpare;
    }
    if (size < kMinSpare || madvise(p, size, MADV_FREE) != 0) {
      munmap(p, size);
      return;
    }
    auto [old, oldSize] = instance().swap(p, size);
    if (old != nullptr) munmap(old, oldSize);
  }

 private:
  static spareRegion& instance() {
    static spareRegion s;
    return s;
  }
  std::pair<char*, size_t> swap(char* p, size_t size) {
    std::lock_guard lock(mu_);
    std::pair<char*, size_t> old{p_, size_};
    p_ = p;
    size_ = size;
    return old;
  }
  std::mutex mu_;
  char* p_ = nullptr;
  size_t size_ = 0;
};

// Entry content: small buffers on the heap, grown with realloc (large
// blocks are remapped rather than copied, so a growing entry never holds
// two copies of itself); large ones in a region of their own.
struct heapBuffer {
  char* p = nullptr;
  size_t len = 0, cap = 0;
  size_t mapped = 0;  // set when p is a region from spareRegion, not the heap
  heapBuffer() = default;
  heapBuffer(const heapBuffer&) = delete;
  ~heapBuffer() {
    if (mapped) spareRegion::give(p, mapped); else std::free(p);
  }
  static constexpr size_t kHuge = spareRegion::kHuge;
  static size_t roundHuge(size_t n) { return (n + kHuge - 1) / kHuge * kHuge; }
  // Address space for up to n bytes, of which the system supplies only the
  // pages that are written: output of unknown size goes straight to where it
  // stays, with no growth that copies it and no limit guessed up front.
  // False when the system will not reserve that much; nothing is changed.
  bool reserve(size_t n) {
    if (!toRegion(roundHuge(n))) return false;
    cap = n;
    return true;
  }
  // Gives back the reserved space past the written bytes.
  void trim() {
    if (!mapped) return;
    size_t keep = roundHuge(std::max<size_t>(len, 1));
    if (keep >= mapped) return;
    munmap(p + keep, mapped - keep);
    mapped = keep;
    cap = std::min(cap, keep);
  }
  // Room for n bytes in fresh memory that is written once from start to
  // end. Faulting it in 4 KiB at a time costs more than decoding into it on
  // some machines, so large blocks go to a region of huge pages.
  bool allocate(size_t n) {
    if (n < spareRegion::kMinSpare) return grow(n);
    if (!toRegion(roundHuge(n))) return false;
    cap = mapped;
    return true;
  }
  bool grow(size_t want) {
    if (mapped) {
      if (want > mapped) {
        char* q = spareRegion::grow(p, mapped, roundHuge(want));
        if (q == nullptr) return false;
        p = q;
        mapped = roundHuge(want);
      }
      cap = want;
      return true;
    }
    char* q = static_cast<char*>(std::realloc(p, want));
    if (!q) return false;
    p = q;
    cap = want;
    if (cap >= spareRegion::kMinSpare) base::AdviseHugePages(p, cap);
    return true;
  }

 private:
  // Gives a buffer that holds nothing yet a region of bytes; false, with
  // nothing changed, when none can be had.
  bool toRegion(size_t bytes) {
    char* q = spareRegion::take(bytes);
    if (q == nullptr) return false;
    std::free(p);
    p = q;
    mapped = bytes;
    return true;
  }
};

// readTarEntry: at most left + 1 bytes; more than left marks the entry as
// over the budget.
base::Status readTarEntry(TarReader& tr, int64_t declared, int64_t left, heapBuffer& out, bool& over) {
  const size_t limit = size_t(left) + 1;
  if (declared >= 513 && declared <= 65536 && !out.grow(size_t(std::min(declared, left)) + 512))
    return base::Fail("out of memory");
  while (out.len < limit) {
    if (out.cap == out.len && !out.grow(std::min(std::max<size_t>(out.len * 2, 4096), limit)))
      return base::Fail("out of memory");
    size_t room = std::min(out.cap, limit) - out.len;
    base::IOResult r = tr.Read({out.p + out.len, room});
    out.len += r.n;
    if (r.err) {
      if (base::Is(r.err, base::ErrEOF)) break;
      return base::Fail(r.err);
    }
  }
  over = int64_t(out.len) > left;
  return base::Ok();
}

}  // namespace

// ---- tarReader ----

base::Status tarReader::Close() {
  files_.clear();
  index_.clear();
  raw_ = {};
  return base::Ok();
}

base::Result<base::ReadCloserPtr> tarReader::Extract(std::string_view path) {
  auto it = index_.find(std::string(path));
  if (it == index_.end()) return base::Failf("file not found: {}", path);
  const tarFileEntry& e = files_[it->second];
  if (e.info.IsDir) return base::Failf("path is a directory: {}", path);
  return viewReader(e.data);
}

base::Result<std::string> tarReader::Hash(std::string_view algorithm) { return hashRaw(raw_, algorithm); }

base::Result<std::vector<FileInfo>> tarReader::List() {
  std::vector<FileInfo> out;
  out.reserve(files_.size());
  for (const tarFileEntry& e : files_) out.push_back(e.info);
  return out;
}

base::Result<std::vector<FileInfo>> tarReader::ListDir(std::string_view dir) {
  auto all = List();
  return listDir(*all, dir);
}

void tarReader::buildIndex() {
  index_.clear();
  index_.reserve(files_.size());
  for (size_t i = 0; i < files_.size(); i++) index_.emplace(files_[i].info.Path, i);
}

namespace {

// A .tar.zst written by a tool that knew its input's size declares how large
// it decodes to. Within the byte budget it is decoded in one pass into one
// buffer of exactly that size, which the entries then view: no copy out of a
// decoder window, no buffer per entry, nothing zero-filled first. Anything
// else (sizes left out, over the budget, a decoding error) gives null, and
// the streaming path reads it and reports where and why it stops.
std::shared_ptr<heapBuffer> decodeZstdWhole(std::string_view data) {
  int64_t n = ZstdDeclaredSize(data);
  if (n < 0 || n > defaultMaxBytes) return nullptr;
  auto buf = std::make_shared<heapBuffer>();
  if (n > 0 && !buf->allocate(size_t(n))) return nullptr;
  if (!ZstdDecodeAll(data, {buf->p, size_t(n)})) return nullptr;
  buf->len = size_t(n);
  return buf;
}

// What the other compressed tars decode to, read whole and as far as the
// byte budget allows: each decoder writes straight into the one buffer the
// entries view, instead of into a buffer per entry through a copy. complete says whether the stream ended cleanly
// within the budget; null when the decoder cannot even start.
struct decodedTar {
  std::shared_ptr<heapBuffer> buf;
  bool complete = false;
};

decodedTar decodeWhole(std::string_view data, Compression c) {
  auto content = tarContentBytes(data, c);
  if (!content) return {};
  const size_t limit = size_t(defaultMaxBytes);
  // The buffer starts at the size the stream gives where it gives one:
  // gzip ends with the size of its last member modulo 4 GiB and xz with an
  // index of its last stream's blocks, both exact for the usual single
  // member or stream. bzip2 records no size anywhere (nor does xz without
  // an index): a large output goes into address space reserved up to the
  // budget, which costs only the pages written.
  size_t hint = data.size() * 4;
  bool exact = true;
  if (c == Compression::Gzip && data.size() >= 18) {
    const auto* t = reinterpret_cast<const unsigned char*>(data.data() + data.size() - 4);
    hint = size_t(t[0]) | size_t(t[1]) << 8 | size_t(t[2]) << 16 | size_t(t[3]) << 24;
  } else if (int64_t n = c == Compression::Xz ? XzLastStreamSize(data) : -1; n >= 0) {
    hint = size_t(std::min(n, defaultMaxBytes));
  } else {
    exact = false;
  }
  // How much each call decodes. inflate copies the last 32 KiB of every call
  // into its window, so it wants long calls; xz and bzip2 decode into their
  // own buffers and copy each call's output from there, which is still in
  // cache only while a call is short.
  const size_t span = c == Compression::Gzip ? size_t(1) << 20 : size_t(64) << 10;
  decodedTar out;
  auto buf = std::make_shared<heapBuffer>();
  // Small inputs keep to the heap: a few pages need no reservation.
  bool reserved = !exact && hint >= spareRegion::kMinSpare && buf->reserve(limit);
  if (!reserved && !buf->allocate(std::clamp<size_t>(hint, 64 * 1024, limit))) return {};
  for (;;) {
    if (buf->len == buf->cap) {
      if (buf->cap >= limit) break;  // over the budget: stopped short
      if (!buf->grow(std::min(buf->cap * 2, limit))) return {};
    }
    base::IOResult r = (*content)->Read({buf->p + buf->len, std::min(buf->cap - buf->len, span)});
    buf->len += r.n;
    if (r.err) {
      out.complete = base::Is(r.err, base::ErrEOF);
      break;
    }
  }
  (void)(*content)->Close();
  buf->trim();
  out.buf = std::move(buf);
  return out;
}

// Reads every entry of tr into out. Entries of a tar in memory are views of
// it, kept alive by owner when that is set.
base::Status readTarEntries(TarReader& tr, int64_t initial, const std::shared_ptr<const void>& owner,
                            tarReader& out) {
  int64_t total = 0;
  int64_t count = initial;
  for (;;) {
    auto h = tr.Next();
    if (!h) {
      if (base::Is(h.error(), base::ErrEOF)) break;
      return base::Fail(h.error(), "reading tar");
    }
    if (auto st = checkArchiveEntryCount(++count); !st) return base::Fail(st.error());
    tarFileEntry e;
    e.info = fileInfoFromTar(*h);
    if (!e.info.IsDir) {
      // Charged as the header declares, before anything is read: an entry
      // that cannot fit fails alike whether or not its bytes follow.
      int64_t left = defaultMaxBytes - total;
      if (tr.Remaining() > left) return base::Failf("{}: exceeds {} bytes", ErrDecompressedTooLarge, defaultMaxBytes);
      // A sparse member's holes are not stored: it is read out, not viewed.
      if (tr.InMemory() && !tr.Sparse()) {
        auto v = tr.View();
        if (!v) return base::Failf("reading file {}: {}", h->Name, v.error());
        e.data = *v;
        e.owned = owner;
      } else {
        auto buf = std::make_shared<heapBuffer>();
        bool over = false;
        if (auto st = readTarEntry(tr, h->Size, left, *buf, over); !st)
          return base::Failf("reading file {}: {}", h->Name, st.error());
        if (over) return base::Failf("{}: exceeds {} bytes", ErrDecompressedTooLarge, defaultMaxBytes);
        e.data = std::string_view(buf->p, buf->len);
        e.owned = std::move(buf);
      }
      total += int64_t(e.data.size());
    }
    out.add(std::move(e));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<tarReader>> openTarWithInitialEntryCount(std::string_view data, Compression c,
                                                                      int64_t initial) {
  auto out = std::make_unique<tarReader>(data);
  if (c == Compression::None) {
    TarReader tr(data);  // entries are views of data, not copies
    if (auto st = readTarEntries(tr, initial, nullptr, *out); !st) return base::Fail(st.error());
  } else {
    decodedTar whole;
    if (c == Compression::Zstd) whole = {decodeZstdWhole(data), true};
    if (!whole.buf) whole = decodeWhole(data, c);
    // A decoder that stopped early (over the budget, or an error) leaves a
    // prefix that may end on a header boundary and so read as a whole
    // archive; that input is read again as a stream, which reports exactly
    // where and why it stops.
    if (whole.buf && whole.complete) {
      TarReader tr(std::string_view(whole.buf->p, whole.buf->len));
      if (auto st = readTarEntries(tr, initial, whole.buf, *out); !st) return base::Fail(st.error());
      out->buildIndex();
      return out;
    }
    whole = {};
    auto content = tarContentBytes(data, c);
    if (!content) return base::Fail(content.error());
    TarReader tr(**content);
    auto st = readTarEntries(tr, initial, nullptr, *out);
    (void)(*content)->Close();
    if (!st) return base::Fail(st.error());
  }
  out->buildIndex();
  return out;
}

namespace {

// ---- zipReader ----

// Member numbers by name, the first of duplicates winning. The names are
// views into the archive, not copies.
class zipNameIndex {
 public:
  void build(const std::vector<ZipFile>& files) {
    index_ = std::make_unique<base::PositionIndex>(files.size());
    for (size_t i = 0; i < files.size(); i++) {
      std::string_view name = files[i].Name;
      (void)index_->FindOrInsert(base::HashText(name), uint32_t(i), [&](uint32_t k) { return files[k].Name == name; });
    }
  }
  bool built() const { return index_ != nullptr; }
  const ZipFile* find(const std::vector<ZipFile>& files, std::string_view name) const {
    int64_t at = index_->Find(base::HashText(name), [&](uint32_t k) { return files[k].Name == name; });
    return at < 0 ? nullptr : &files[size_t(at)];
  }

 private:
  std::unique_ptr<base::PositionIndex> index_;
};

class zipReader : public Reader {
 public:
  zipReader(std::string_view raw, ZipArchive z)
      : raw_(raw), zip_(std::move(z)), left_(std::make_shared<int64_t>(defaultMaxBytes)) {}
  base::Status Close() override {
    // The names are views into raw_: nothing may reach them once closed.
    zip_ = {};
    index_ = {};
    raw_ = {};
    return base::Ok();
  }
  base::Result<base::ReadCloserPtr> Extract(std::string_view path) override {
    // Built on the first lookup: opening to list needs no index.
    if (!index_.built()) index_.build(zip_.Files());
    const ZipFile* f = index_.find(zip_.Files(), path);
    if (!f) return base::Failf("file not found: {}", path);
    bool hasMode = false;
    if (zipMode(*f, hasMode) & mode::Dir) return base::Failf("path is a directory: {}", path);
    auto r = zip_.OpenFile(*f);
    if (!r) return base::Fail(r.error());
    return base::ReadCloserPtr(std::make_unique<budgetReader>(std::move(*r), left_));
  }
  base::Result<std::string> Hash(std::string_view algorithm) override { return hashRaw(raw_, algorithm); }
  base::Result<std::vector<FileInfo>> List() override {
    std::vector<FileInfo> out;
    out.reserve(zip_.Files().size());
    for (const ZipFile& f : zip_.Files()) out.push_back(fileInfoFromZip(f));
    return out;
  }
  base::Result<std::vector<FileInfo>> ListDir(std::string_view dir) override { return listDir(*List(), dir); }

 private:
  std::string_view raw_;
  ZipArchive zip_;
  zipNameIndex index_;
  std::shared_ptr<int64_t> left_;  // bytes that extractions may still inflate
};

base::Result<ReaderPtr> openZip(std::string_view data) {
  if (auto st = checkZipEntryCountLimitContext(base::Context::Background(), data, defaultMaxEntries); !st)
    return base::Fail(st.error());
  auto z = ZipArchive::Open(data);
  if (!z) return base::Fail(z.error(), "opening zip");
  if (auto st = checkArchiveEntryCount(int64_t(z->Files().size())); !st) return base::Fail(st.error());
  return ReaderPtr(std::make_unique<zipReader>(data, std::move(*z)));
}

// ---- nested tar (gem, Hex) ----

class nestedTarReader : public Reader {
 public:
  nestedTarReader(std::string_view raw, std::unique_ptr<tarReader> inner) : raw_(raw), dataReader_(std::move(inner)) {}
  base::Status Close() override {
    raw_ = {};
    if (!dataReader_) return base::Ok();
    auto st = dataReader_->Close();
    dataReader_.reset();
    return st;
  }
  base::Result<base::ReadCloserPtr> Extract(std::string_view path) override { return dataReader_->Extract(path); }
  base::Result<std::string> Hash(std::string_view algorithm) override { return hashRaw(raw_, algorithm); }
  base::Result<std::vector<FileInfo>> List() override { return dataReader_->List(); }
  base::Result<std::vector<FileInfo>> ListDir(std::string_view dir) override { return dataReader_->ListDir(dir); }

 private:
  std::string_view raw_;
  std::unique_ptr<tarReader> dataReader_;
};

base::Result<ReaderPtr> openNestedTar(std::string_view data, std::string_view member, std::string_view kind) {
  TarReader tr(data);
  int64_t count = 0;
  for (;;) {
    auto h = tr.Next();
    if (!h) {
      if (base::Is(h.error(), base::ErrEOF)) return base::Failf("{} not found in {}", member, kind);
      return base::Failf("reading {} tar: {}", kind, h.error());
    }
    if (auto st = checkArchiveEntryCount(++count); !st) return base::Fail(st.error());
    if (h->Name != member) continue;
    if (tr.Remaining() > defaultMaxBytes)
      return base::Failf("{}: {} exceeds {} bytes", ErrDecompressedTooLarge, member, defaultMaxBytes);
    auto content = tr.View();
    if (!content) return base::Failf("reading {}: {}", member, content.error());
    auto inner = openTarWithInitialEntryCount(*content, Compression::Gzip, 0);
    if (!inner) return base::Failf("opening {}: {}", member, inner.error());
    return ReaderPtr(std::make_unique<nestedTarReader>(data, std::move(*inner)));
  }
}

// ---- single compressed file ----

base::Result<ReaderPtr> openCompressed(std::string_view data) {
  auto s = OpenStreamBytesContext(base::Context::Background(), "", data, {});
  if (!s) return base::Fail(s.error());
  Stream& stream = **s;
  auto out = std::make_unique<tarReader>(data);
  std::unordered_map<std::string, size_t> seen;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    StreamEntry e;
    if (auto st = stream.Next(e); !st) {
      if (base::Is(st.error(), base::ErrEOF)) break;
      (void)stream.Close();
      return base::Fail(st.error());
    }
    auto buf = std::make_unique<std::string>();
    if (e.Size > 0) buf->reserve(size_t(std::min<int64_t>(e.Size, 65536)));
    for (;;) {
      base::IOResult r = stream.Read(chunk);
      buf->append(chunk.data(), r.n);
      if (r.err) {
        if (base::Is(r.err, base::ErrEOF)) break;
        (void)stream.Close();
        return base::Fail(r.err);
      }
    }
    tarFileEntry te;
    te.info = static_cast<const FileInfo&>(e);
    if (te.info.Size < 0) te.info.Size = int64_t(buf->size());
    te.data = *buf;
    te.owned = std::shared_ptr<const std::string>(std::move(buf));
    out->add(std::move(te));
  }
  (void)stream.Close();
  out->buildIndex();
  return ReaderPtr(std::move(out));
}

// ---- conda ----

bool condaMember(std::string_view name) {
  return name.ends_with(".tar.zst") && (name.starts_with("pkg-") || name.starts_with("info-"));
}

base::Result<std::string_view> condaMemberBytes(const ZipArchive& z, const ZipFile& f, const std::shared_ptr<int64_t>& left,
                                                std::unique_ptr<std::string>& owned) {
  if (f.Method == 0) {
    if (auto body = z.Body(f)) return *body;
  }
  auto r = z.OpenFile(f);
  if (!r) return base::Failf("opening {}: {}", f.Name, r.error());
  budgetReader limited(std::move(*r), left);
  owned = std::make_unique<std::string>();
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    base::IOResult rr = limited.Read(chunk);
    owned->append(chunk.data(), rr.n);
    if (rr.err) {
      (void)limited.Close();
      if (base::Is(rr.err, base::ErrEOF)) break;
      if (base::Is(rr.err, ErrDecompressedTooLarge))
        return base::Failf("{}: {} exceeds {} bytes", ErrDecompressedTooLarge, f.Name, defaultMaxBytes);
      return base::Failf("reading {}: {}", f.Name, rr.err);
    }
  }
  return std::string_view(*owned);
}

class condaReader : public tarReader {
 public:
  using tarReader::tarReader;
  std::vector<std::unique_ptr<std::string>> members;  // inflated members the entries point into
};

base::Result<ReaderPtr> openConda(std::string_view data) {
  if (auto st = checkZipEntryCountLimitContext(base::Context::Background(), data, defaultMaxEntries); !st)
    return base::Fail(st.error());
  auto z = ZipArchive::Open(data);
  if (!z) return base::Fail(z.error(), "opening conda zip");
  if (auto st = checkArchiveEntryCount(int64_t(z->Files().size())); !st) return base::Fail(st.error());
  auto out = std::make_unique<condaReader>(data);
  int64_t total = 0, count = 0;
  auto inflateLeft = std::make_shared<int64_t>(defaultMaxBytes);
  for (const ZipFile& f : z->Files()) {
    if (!condaMember(f.Name)) continue;
    std::unique_ptr<std::string> owned;
    auto bytes = condaMemberBytes(*z, f, inflateLeft, owned);
    if (!bytes) return base::Fail(bytes.error());
    auto member = openTarWithInitialEntryCount(*bytes, Compression::Zstd, count);
    if (!member) return base::Failf("opening {}: {}", f.Name, member.error());
    for (tarFileEntry& e : (*member)->files()) total += int64_t(e.data.size());
    if (total > defaultMaxBytes) return base::Failf("{}: exceeds {} bytes", ErrDecompressedTooLarge, defaultMaxBytes);
    for (tarFileEntry& e : (*member)->files()) {
      out->add(std::move(e));
      count++;
    }
    if (owned) out->members.push_back(std::move(owned));
  }
  if (out->files().empty()) return base::Fail("no pkg-*.tar.zst or info-*.tar.zst member in conda package");
  out->buildIndex();
  return ReaderPtr(std::move(out));
}

// ---- prefix stripping ----

class prefixStripper : public Reader {
 public:
  prefixStripper(ReaderPtr r, std::string prefix) : reader_(std::move(r)), prefix_(std::move(prefix)) {}
  base::Status Close() override { return reader_->Close(); }
  base::Result<base::ReadCloserPtr> Extract(std::string_view path) override {
    return reader_->Extract(prefix_ + std::string(path));
  }
  base::Result<std::string> Hash(std::string_view algorithm) override { return reader_->Hash(algorithm); }
  base::Result<std::vector<FileInfo>> List() override {
    auto all = reader_->List();
    if (!all) return base::Fail(all.error());
    return stripFilePrefix(*all, prefix_);
  }
  base::Result<std::vector<FileInfo>> ListDir(std::string_view dir) override {
    auto all = reader_->ListDir(prefix_ + std::string(dir));
    if (!all) return base::Fail(all.error());
    return stripFilePrefix(*all, prefix_);
  }

 private:
  ReaderPtr reader_;
  std::string prefix_;
};

}  // namespace
}  // namespace detail

base::Result<ReaderPtr> OpenBytes(std::string_view filename, std::string_view data) {
  using namespace detail;
  std::string_view format = detectFormat(filename);
  if (format.empty()) format = detectContentFormat(data);
  if (format.empty()) return base::Failf("unsupported archive format: {}", filename);
  auto tarOf = [&](Compression c) -> base::Result<ReaderPtr> {
    auto r = openTarWithInitialEntryCount(data, c, 0);
    if (!r) return base::Fail(r.error());
    return ReaderPtr(std::move(*r));
  };
  if (format == "tar.gz" || format == "tgz") return tarOf(Compression::Gzip);
  if (format == "tar.bz2") return tarOf(Compression::Bzip2);
  if (format == "tar.xz") return tarOf(Compression::Xz);
  if (format == "tar.zst") return tarOf(Compression::Zstd);
  if (format == "tar") {
    auto in = viewReader(data);
    auto hex = isHex(*in, StreamOptions{defaultMaxBytes, 0, 0, defaultMaxEntries});
    if (!hex) return base::Fail(hex.error());
    if (*hex) return openNestedTar(data, "contents.tar.gz", "Hex");
    return tarOf(Compression::None);
  }
  if (format == "gem") return openNestedTar(data, "data.tar.gz", "gem");
  if (format == "zip") return openZip(data);
  if (format == "conda") return openConda(data);
  return openCompressed(data);
}

base::Result<ReaderPtr> OpenBytesWithPrefix(std::string_view filename, std::string_view data, std::string_view prefix) {
  auto r = OpenBytes(filename, data);
  if (!r) return r;
  return WithPrefix(std::move(*r), prefix);
}

ReaderPtr WithPrefix(ReaderPtr r, std::string_view prefix) {
  if (prefix.empty()) return r;
  return ReaderPtr(std::make_unique<detail::prefixStripper>(std::move(r), std::string(prefix)));
}

}  // namespace tarnwick::archives
