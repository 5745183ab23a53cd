// The local-directory driver. The blob of a key is the plain file at the
// root joined with the escaped key; writes go to a temp file in the target's
// own directory and are renamed over the key when complete, so a reader sees
// the old object or the new one, never a part, and a failed write leaves
// nothing behind.
#include "store/storage/file_bucket.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/text.h"
#include "base/url.h"
#include "store/storage/bucket.h"
#include "store/storage/storage.h"

namespace tarnwick::storage {

namespace fs = std::filesystem;

namespace {

// A failure of the file system, marked when it says the store cannot be
// used now rather than that the object is wrong: callers answer "come back
// later" and keep their records.
base::Error errnoError(std::string_view op, const std::string& path, int e) {
  std::string msg = fmt::format("{} {}: {}", op, path, std::strerror(e));
  switch (e) {
    case ENOSPC:
    case EDQUOT:
      return base::WrapMany(std::move(msg), {ErrFull});
    case EMFILE:
    case ENFILE:
    case EACCES:
    case EPERM:
    case EROFS:
    case EIO:
      return base::WrapMany(std::move(msg), {ErrUnavailable});
    default:
      return base::Error::New(std::move(msg));
  }
}

base::Error notFound(const std::string& path) {
  return base::WrapMany(fmt::format("no such file {}", path), {ErrCodeNotFound});
}

base::Time modTime(const struct stat& st) {
  return base::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Mappings of kept files: each at most kMaxMappedFile bytes, together at
// most kMappedBudget. A mapping lasts as long as its kept descriptor, so a
// hot blob is mapped once rather than per hit: mapping and unmapping take
// the process's address-space lock and stop every core running one of its
// threads to flush their TLBs. The pages are the page cache's own and count
// as the process's resident memory while mapped, which is what bounds them;
// larger blobs are read through a buffer.
constexpr int64_t kMaxMappedFile = 16 << 20;
constexpr int64_t kMappedBudget = 256 << 20;
std::atomic<int64_t> mappedBytes{0};

// An open descriptor, closed when its last user lets go: a reader, or the
// kept files.
struct openFd {
  openFd(int f, int64_t s) : fd(f), size(s) {}
  openFd(const openFd&) = delete;
  openFd& operator=(const openFd&) = delete;
  ~openFd() {
    unmap(map.load(std::memory_order_acquire));
    ::close(fd);
  }
  // The file mapped whole, made on the first ask; nothing when it may not
  // be or could not be.
  std::optional<std::string_view> mapped() const {
    const char* m = map.load(std::memory_order_acquire);
    if (m == nullptr) m = makeMap();
    if (m == kNoMap) return std::nullopt;
    return std::string_view(m, static_cast<size_t>(size));
  }
  int fd;
  int64_t size;  // when opened

 private:
  // Marks a descriptor asked once and not mapped.
  static inline const char kNoMapMark = 0;
  static constexpr const char* kNoMap = &kNoMapMark;
  const char* makeMap() const {
    const char* made = kNoMap;
    if (size > 0 && size <= kMaxMappedFile) {
      if (mappedBytes.fetch_add(size, std::memory_order_relaxed) + size <= kMappedBudget) {
        // Populated now: the reader is about to touch every page, and one
        // call filling the page tables costs less than a fault per few pages.
        void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
        if (p != MAP_FAILED) made = static_cast<const char*>(p);
      }
      if (made == kNoMap) mappedBytes.fetch_sub(size, std::memory_order_relaxed);
    }
    // Two first readers may both have mapped it; the one that lost the race
    // gives its mapping back.
    const char* expected = nullptr;
    if (map.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
    unmap(made);
    return expected;
  }
  // Gives back a mapping of this file, and its share of the budget.
  void unmap(const char* m) const {
    if (m == nullptr || m == kNoMap) return;
    ::munmap(const_cast<char*>(m), static_cast<size_t>(size));
    mappedBytes.fetch_sub(size, std::memory_order_relaxed);
  }
  mutable std::atomic<const char*> map{nullptr};
};

// Reads at an offset of its own, so that readers may share a descriptor.
class FileReader final : public base::ReadCloser, public base::Seeker, public LocalFile, public VersionedReader {
 public:
  FileReader(std::shared_ptr<const openFd> fd, const struct stat& st, bool kept)
      : fd_(std::move(fd)),
        kept_(kept),
        size_(static_cast<int64_t>(st.st_size)),
        version_{size_, modTime(st).UnixNano(), static_cast<uint64_t>(st.st_ino)} {}
  base::IOResult Read(std::span<char> buf) override {
    if (buf.empty()) return {};
    if (!fd_) return {0, base::Error::New("read of closed file")};
    for (;;) {
      ssize_t n = ::pread(fd_->fd, buf.data(), buf.size(), static_cast<off_t>(off_));
      if (n > 0) {
        off_ += n;
        return {static_cast<size_t>(n), {}};
      }
      if (n == 0) return {0, base::ErrEOF};
      if (errno == EINTR) continue;
      return {0, base::Error::New(fmt::format("read: {}", std::strerror(errno)))};
    }
  }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override {
    int64_t from = whence == base::Whence::Start ? 0 : whence == base::Whence::Current ? off_ : size_;
    if (offset < 0 && from < -offset) return base::Fail(fmt::format("seek: {}", std::strerror(EINVAL)));
    off_ = from + offset;
    return off_;
  }
  int FileDescriptor() const override { return fd_ ? fd_->fd : -1; }
  int64_t SizeWhenOpened() const override { return size_; }
  std::optional<std::string_view> Mapped() const override {
    if (!fd_ || !kept_ || fd_->size != size_) return std::nullopt;
    return fd_->mapped();
  }
  std::optional<ObjectVersion> Version() const override { return version_; }
  base::Status Close() override {
    fd_.reset();
    return base::Ok();
  }

 private:
  std::shared_ptr<const openFd> fd_;
  bool kept_;
  int64_t size_;
  int64_t off_ = 0;
  ObjectVersion version_;
};

// Opens path and checks that it is a regular file: its descriptor and what
// fstat says of it.
base::Result<std::pair<std::shared_ptr<const openFd>, struct stat>> openRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return base::Fail(notFound(path));
    return base::Fail(errnoError("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(notFound(path));
  }
  return std::pair{std::make_shared<const openFd>(fd, static_cast<int64_t>(st.st_size)), st};
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Temp files carry this prefix and suffix; listings skip them.
constexpr std::string_view kTempPrefix = ".tmp-";
constexpr std::string_view kTempSuffix = ".partial";
constexpr std::string_view kAttrsSuffix = ".attrs";

class FileWriter final : public BlobWriter {
 public:
  FileWriter(base::Context ctx, base::UniqueFd fd, std::string tmp, std::string path, std::vector<std::string> made)
      : ctx_(std::move(ctx)), fd_(std::move(fd)), tmp_(std::move(tmp)), path_(std::move(path)), made_(std::move(made)) {}
  ~FileWriter() override {
    if (fd_) discard();
  }
  base::IOResult Write(std::string_view data) override {
    if (!fd_) return {0, base::Error::New("write to closed writer")};
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_.Get(), data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, errnoError("write", tmp_, errno)};
      }
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }
  base::Status Close() override {
    if (!fd_) return base::Fail("close of closed writer");
    if (base::Error e = ctx_.Err()) {
      discard();
      return base::Fail(e);
    }
    if (::fdatasync(fd_.Get()) != 0) {
      int e = errno;
      discard();
      return base::Fail(errnoError("sync", tmp_, e));
    }
    if (int e = fd_.Close(); e != 0) {
      cleanup();
      return base::Fail(errnoError("close", tmp_, e));
    }
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
      int e = errno;
      cleanup();
      return base::Fail(errnoError("rename", path_, e));
    }
    return base::Ok();
  }

 private:
  void discard() {
    fd_.Reset();
    cleanup();
  }
  // Removes the temp file and the directories this write created, deepest
  // first; a directory another writer has filled meanwhile stays.
  void cleanup() {
    ::unlink(tmp_.c_str());
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if (::rmdir(it->c_str()) != 0) break;
    }
  }
  base::Context ctx_;
  base::UniqueFd fd_;
  std::string tmp_, path_;
  std::vector<std::string> made_;
};

class FileBucket final : public Bucket {
 public:
  explicit FileBucket(fs::path root) : root_(std::move(root)) {}

  base::Result<std::unique_ptr<BlobWriter>> NewWriter(const base::Context& ctx, std::string_view key,
                                                      const WriterOptions&) override {
    auto p = path(key);
    if (!p) return base::Fail(p.error());
    fs::path target(*p);
    // Create the missing directories one by one, remembering which were ours.
    std::vector<std::string> made;
    std::vector<fs::path> missing;
    for (fs::path d = target.parent_path(); d != root_ && d.has_relative_path(); d = d.parent_path()) {
      struct stat st;
      if (::stat(d.c_str(), &st) == 0) break;
      missing.push_back(d);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
        int e = errno;
        for (auto m = made.rbegin(); m != made.rend(); ++m) ::rmdir(m->c_str());
        return base::Fail(errnoError("mkdir", it->string(), e));
      }
      made.push_back(it->string());
    }
    auto rnd = base::RandomBytes(8);
    if (!rnd) return base::Fail(rnd.error());
    std::string tmp = (target.parent_path() / fmt::format("{}{}{}", kTempPrefix, base::HexEncode(*rnd), kTempSuffix)).string();
    base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) {
      int e = errno;
      for (auto m = made.rbegin(); m != made.rend(); ++m) ::rmdir(m->c_str());
      return base::Fail(errnoError("create", tmp, e));
    }
    return std::unique_ptr<BlobWriter>(std::make_unique<FileWriter>(ctx, std::move(fd), std::move(tmp), target.string(), std::move(made)));
  }

  base::Result<base::ReadCloserPtr> NewReader(const base::Context&, std::string_view key) override {
    auto p = path(key);
    if (!p) return base::Fail(p.error());
    return OpenLocalFile(*p);
  }

  base::Result<Attributes> GetAttributes(const base::Context&, std::string_view key) override {
    auto p = path(key);
    if (!p) return base::Fail(p.error());
    struct stat st;
    if (::stat(p->c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return base::Fail(notFound(*p));
      return base::Fail(errnoError("stat", *p, errno));
    }
    if (!S_ISREG(st.st_mode)) return base::Fail(notFound(*p));
    return Attributes{static_cast<int64_t>(st.st_size), modTime(st)};
  }

  base::Status Delete(const base::Context&, std::string_view key) override {
    auto p = path(key);
    if (!p) return base::Fail(p.error());
    struct stat st;
    if (::stat(p->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return base::Fail(notFound(*p));
    if (::unlink(p->c_str()) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return base::Fail(notFound(*p));
      return base::Fail(errnoError("remove", *p, errno));
    }
    return base::Ok();
  }

  base::Result<std::string> SignedURL(const base::Context&, std::string_view, std::string_view,
                                      base::Duration) override {
    return base::Fail(base::WrapMany("file storage: signed URLs are not supported", {ErrCodeUnimplemented}));
  }

  base::Status List(const base::Context& ctx, std::string_view prefix,
                    const std::function<void(ListedObject)>& fn) override {
    std::vector<ListedObject> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(root_, fs::directory_options::none, ec);
    if (ec) return base::Fail(fmt::format("listing {}: {}", root_.string(), ec.message()));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) return base::Fail(fmt::format("listing {}: {}", root_.string(), ec.message()));
      if (base::Error e = ctx.Err()) return base::Fail(e);
      if (!it->is_regular_file(ec)) continue;
      std::string name = it->path().filename().string();
      if (name.starts_with(kTempPrefix) && name.ends_with(kTempSuffix)) continue;
      if (name.ends_with(kAttrsSuffix)) continue;
      std::string key = unescapeKey(it->path().lexically_relative(root_).generic_string());
      if (!key.starts_with(prefix)) continue;
      struct stat st;
      if (::stat(it->path().c_str(), &st) != 0) continue;  // removed meanwhile
      found.push_back({std::move(key), static_cast<int64_t>(st.st_size), modTime(st), false});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.Key < b.Key; });
    for (auto& o : found) fn(std::move(o));
    return base::Ok();
  }

  base::Status Close() override { return base::Ok(); }

 private:
  // The file of a key, which must lie below the root: a key whose path would
  // resolve to the root itself or outside it is refused.
  base::Result<std::string> path(std::string_view key) {
    fs::path rel = fs::path(escapeKey(key)).relative_path();
    fs::path p = (root_ / rel).lexically_normal();
    fs::path r = p.lexically_relative(root_);
    if (key.empty() || r.empty() || r == "." || *r.begin() == "..") {
      return base::Fail(fmt::format("file storage: invalid key {}", base::Quote(key)));
    }
    if (p.filename().string().ends_with(kAttrsSuffix)) {
      return base::Fail(fmt::format("file storage: invalid key {}: keys ending in .attrs are reserved", base::Quote(key)));
    }
    return p.string();
  }
  fs::path root_;
};

}  // namespace

base::Result<base::ReadCloserPtr> OpenLocalFile(const std::string& path) {
  auto opened = openRegular(path);
  if (!opened) return base::Fail(opened.error());
  return base::ReadCloserPtr(std::make_unique<FileReader>(std::move(opened->first), opened->second, false));
}

// ---- kept descriptors ----

struct KeptFiles::state {
  struct kept {
    std::string path;
    std::shared_ptr<const openFd> fd;
    struct stat st;
    base::MonoTime used;
  };
  Limits limits;
  std::mutex mu;
  std::list<kept> lru;  // most recently used first
  std::unordered_map<std::string_view, std::list<kept>::iterator> byPath;  // views of the entries' paths

  // Descriptors taken off the list, let go of once the lock is released:
  // closing one may unmap its file, which is slow enough to hold up every
  // other hit waiting on the lock.
  using dropped = std::vector<std::shared_ptr<const openFd>>;
  void eraseLocked(std::list<kept>::iterator it, dropped& out) {
    out.push_back(std::move(it->fd));
    byPath.erase(it->path);
    lru.erase(it);
  }
  // Closes what has been idle too long, from the least recently used on.
  void closeIdleLocked(base::MonoTime now, dropped& out) {
    while (!lru.empty() && now - lru.back().used >= limits.Idle) eraseLocked(std::prev(lru.end()), out);
  }
};

KeptFiles::Limits KeptFiles::Limits::ForOpenFiles(uint64_t openFiles) {
  Limits l;
  l.Files = static_cast<size_t>(std::min<uint64_t>(l.Files, base::KeptFilesShare(openFiles)));
  return l;
}

KeptFiles::Limits KeptFiles::Limits::ForProcess() {
  const uint64_t openFiles = base::OpenFileLimit();
  return openFiles == 0 ? Limits{} : ForOpenFiles(openFiles);
}

KeptFiles::KeptFiles(Limits limits) : s_(std::make_unique<state>()) { s_->limits = limits; }
KeptFiles::~KeptFiles() = default;

base::Result<base::ReadCloserPtr> KeptFiles::Open(const std::string& path) {
  state& s = *s_;
  const base::MonoTime t = base::MonoNow();
  state::dropped dropped;
  std::shared_ptr<const openFd> fd;
  struct stat was;
  {
    std::lock_guard g(s.mu);
    s.closeIdleLocked(t, dropped);
    if (auto it = s.byPath.find(path); it != s.byPath.end()) {
      fd = it->second->fd;
      was = it->second->st;
      it->second->used = t;
      s.lru.splice(s.lru.begin(), s.lru, it->second);
    }
  }
  if (fd) {
    // The descriptor itself tells whether its file is still the blob: one
    // deleted or replaced by a rename has no links left, and one rewritten
    // in place has another size or time. Asking the path instead walked it
    // on every hit, a tenth of a small hit's CPU.
    struct stat now;
    if (::fstat(fd->fd, &now) == 0 && now.st_nlink > 0 && sameFile(was, now)) {
      // A descriptor used again is a hot blob's: only such a reader may map
      // the file, so a blob read once is never mapped.
      return base::ReadCloserPtr(std::make_unique<FileReader>(std::move(fd), now, true));
    }
    Forget(path);
  }
  auto opened = openRegular(path);
  if (!opened) return base::Fail(opened.error());
  if (s.limits.Files > 0) {
    std::lock_guard g(s.mu);
    if (auto it = s.byPath.find(path); it != s.byPath.end()) s.eraseLocked(it->second, dropped);
    while (s.lru.size() >= s.limits.Files) s.eraseLocked(std::prev(s.lru.end()), dropped);
    s.lru.push_front(state::kept{path, opened->first, opened->second, t});
    s.byPath.emplace(s.lru.front().path, s.lru.begin());
  }
  return base::ReadCloserPtr(std::make_unique<FileReader>(std::move(opened->first), opened->second, false));
}

void KeptFiles::Forget(std::string_view path) {
  state::dropped dropped;
  std::lock_guard g(s_->mu);
  if (auto it = s_->byPath.find(path); it != s_->byPath.end()) s_->eraseLocked(it->second, dropped);
}

size_t KeptFiles::Kept() {
  std::lock_guard g(s_->mu);
  return s_->lru.size();
}

base::Result<TempSweep> SweepTempFiles(const base::Context& ctx, const std::string& root, base::Time cutoff) {
  TempSweep out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return base::Fail(fmt::format("listing {}: {}", root, ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail(fmt::format("listing {}: {}", root, ec.message()));
    if (base::Error e = ctx.Err()) return base::Fail(e);
    std::string name = it->path().filename().string();
    if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // gone meanwhile
    const auto size = static_cast<int64_t>(st.st_size);
    if (modTime(st) < cutoff) {
      if (::unlink(it->path().c_str()) == 0) {
        out.Removed++;
        out.RemovedBytes += size;
        continue;
      }
      if (errno == ENOENT) continue;  // its writer finished or gave up meanwhile
    }
    out.KeptBytes += size;
  }
  return out;
}

base::Result<std::unique_ptr<Bucket>> OpenFileBucket(std::string_view url) {
  std::string_view rest = url.substr(7);  // after "file://"
  std::string dir(rest);
  std::string query;
  if (auto q = rest.rfind('?'); q != std::string_view::npos) {
    dir = std::string(rest.substr(0, q));
    query = std::string(rest.substr(q + 1));
  }
  auto pq = base::ParseQuery(query);
  for (const auto& [k, vs] : pq.values.entries) {
    if (k == "no_tmp_dir" || k == "metadata" || k == "create_dir") continue;
    return base::Fail(fmt::format("file storage: unknown query parameter {}", base::Quote(k)));
  }
  if (dir.empty() || dir[0] != '/') return base::Fail(fmt::format("file storage: directory {} is not absolute", base::Quote(dir)));
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(errnoError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(fmt::format("file storage: {} is not a directory", dir));
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return std::unique_ptr<Bucket>(std::make_unique<FileBucket>(fs::path(dir).lexically_normal()));
}

}  // namespace tarnwick::storage
