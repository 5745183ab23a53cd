/*
 * Reads a Git upload-pack request body and answers Git clients by running upload-pack on a cached
 * mirror. ReadRequest keeps a body under 1 MiB in memory and writes a longer one to a new private
 * spool file, with every byte passing a bodyLimit of maxRequestBody. Cache::Open checks the key,
 * takes a Lease on the mirror, and refreshes the mirror when the caller asks or when it is
 * missing. ServeInfoRefs and ServeUploadPack each take a semaphore slot. Each runs upload-pack
 * --stateless-rpc and streams its stdout straight into the response. ServeUploadPack first may
 * gunzip and re-limit the body, fetch wanted objects, and peek at the first pkt-line. Every stage
 * that peeks hands on a replay reader, so upload-pack still sees the whole body.
 */
#include "gitcache/serve.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "archives/decompress.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/process.h"
#include "base/text.h"
#include "gitcache/pktline.h"
#include "gitcache/refresh.h"
#include "gitcache/replay.h"
#include "gitcache/wants.h"
#include "net/status.h"

namespace tarnwick::gitcache {

namespace {

// Bodies shorter than this stay in memory. A body of exactly 1,048,576 bytes fills the buffer,
// fails the rr.n < kMemoryBody test, and is spooled.
constexpr size_t kMemoryBody = 1 << 20;

// Every upload-pack packs with one thread and a bounded window, so the
// number of children, not their appetite, sets what serving costs.
const std::vector<std::string> kUploadPackSettings = {"-c", "pack.threads=1", "-c", "pack.windowMemory=64m"};

// A key names a mirror inside the cache directory: relative, ending in
// ".git", and not climbing out through "..".
bool validKey(const std::string& key) {
  if (key.empty() || !key.ends_with(".git") || key.front() == '/') return false;
  // Normalizing first catches ".." hidden mid-path. "a/../../x.git" becomes "../x.git" and is
  // rejected, while "a/../b.git" becomes "b.git" and passes.
  const std::filesystem::path clean = std::filesystem::path(key).lexically_normal();
  if (clean.empty() || clean.is_absolute()) return false;
  return *clean.begin() != "..";
}

// The spool file read from its first byte, whatever its offset.
class spoolReader : public base::ReadCloser {
 public:
  explicit spoolReader(int fd) : fd_(fd) {}
  // Uses pread with its own offset, so the fd's file position does not matter (fdWriter leaves it
  // at the end). Each reader made from the same Request starts again at byte zero.
  base::IOResult Read(std::span<char> buf) override {
    if (buf.empty()) return {};
    for (;;) {
      const ssize_t n = ::pread(fd_, buf.data(), buf.size(), off_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, base::Error::New(fmt::format("reading request body: {}", std::strerror(errno)))};
      if (n == 0) return {0, base::ErrEOF};
      off_ += n;
      return {static_cast<size_t>(n), {}};
    }
  }
  // The fd belongs to the Request, so closing the reader leaves it open. The Request must outlive
  // every reader it hands out.
  base::Status Close() override { return {}; }

 private:
  int fd_;
  off_t off_ = 0;
};

class fdWriter : public base::Writer {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  // Loops until every byte is written, because write may accept fewer bytes than asked. EINTR
  // retries, and any other error returns the count written so far with the error.
  base::IOResult Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {done, base::Error::New(fmt::format("writing request body: {}", std::strerror(errno)))};
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }

 private:
  int fd_;
};

base::Result<std::pair<int, std::string>> createSpool(const std::string& dir) {
  // Tries up to 10 random 16-hex-digit names. O_EXCL means an existing file is never reused, so
  // EEXIST just tries another name; any other open error stops at once. Mode 0600 keeps the body
  // readable only by the owner.
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto rnd = base::RandomBytes(8);
    if (!rnd) return base::Fail(rnd.error());
    std::string path = dir + "/git-upload-pack-" + base::HexEncode(*rnd);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, std::move(path));
    if (errno != EEXIST) return base::Failf("open {}: {}", path, std::strerror(errno));
  }
  return base::Fail("no unused spool file name found");
}

void setNoCache(net::ResponseWriter& w) {
  w.Header().Set("Expires", "Fri, 01 Jan 1980 00:00:00 GMT");
  w.Header().Set("Pragma", "no-cache");
  w.Header().Set("Cache-Control", "no-cache, max-age=0, must-revalidate");
}

// Builds the argument list: the pack settings, then "upload-pack --stateless-rpc", then extra,
// then the mirror directory. The client's protocol reaches upload-pack only through GIT_PROTOCOL,
// and only when it is non-empty.
void uploadPack(Cache& c, net::ResponseWriter& w, net::Request& r, const repo& rp, const std::string& protocol,
                base::Reader* body, std::vector<std::string> extra) {
  std::vector<std::string> env;
  if (!protocol.empty()) env.push_back("GIT_PROTOCOL=" + protocol);
  std::vector<std::string> args = kUploadPackSettings;
  args.push_back("upload-pack");
  args.push_back("--stateless-rpc");
  for (auto& a : extra) args.push_back(std::move(a));
  args.push_back(rp.dir);
  base::Command cmd = c.command(r.Context(), std::move(env), std::move(args));
  limitedBuffer errOut(4096);
  // Declared before Run so that it outlives the command. Advertisements pass no body, and
  // upload-pack then reads an empty stdin.
  auto empty = base::NewStringReader("");
  cmd.Stdin = body ? body : empty.get();
  cmd.Stdout = &w;
  cmd.Stderr = &errOut;
  // A failure is only logged, at most 4096 bytes of stderr with it, because stdout has been going
  // straight into the response. Failures after the client's context is done are not logged at all.
  if (auto st = base::Run(std::move(cmd)); !st && !r.Context().IsDone()) {
    c.logger().Warn("git cache: upload-pack failed",
                    {{"repository", rp.key}, {"error", st.error()}, {"stderr", base::TrimSpace(errOut.buf)}});
  }
}

// Holds a slot of a semaphore until the end of its scope.
struct slot {
  semaphore* s = nullptr;
  ~slot() {
    if (s) s->release();
  }
};

}  // namespace

// ---- bodies ----

base::IOResult bodyLimit::Read(std::span<char> buf) {
  // Asks the source for at most remaining+1 bytes, so one extra byte shows the overflow. With
  // remaining 10 and a 100-byte buffer it reads up to 11. If 11 arrive, it returns 10 with
  // errRequestBodyTooLarge and marks exceeded. If exactly 10 arrive, they pass and remaining
  // becomes 0.
  if (exceeded.load()) return {0, errRequestBodyTooLarge};
  const int64_t room = remaining + 1;
  if (static_cast<int64_t>(buf.size()) > room) buf = buf.first(static_cast<size_t>(room));
  auto rr = r_.Read(buf);
  if (static_cast<int64_t>(rr.n) <= remaining) {
    remaining -= static_cast<int64_t>(rr.n);
    return rr;
  }
  const size_t n = static_cast<size_t>(remaining);
  remaining = 0;
  exceeded = true;
  return {n, errRequestBodyTooLarge};
}

// Delegates to move assignment; Close on the fresh object has nothing to close yet.
Request::Request(Request&& o) noexcept { *this = std::move(o); }

Request& Request::operator=(Request&& o) noexcept {
  if (this != &o) {
    // Closes and deletes this object's own spool file first. The source's fd is then set to -1 and
    // its path cleared, so its destructor does not close or unlink the file that now belongs here.
    Close();
    gzip = o.gzip;
    data = std::move(o.data);
    file = std::exchange(o.file, -1);
    path = std::move(o.path);
    o.path.clear();
  }
  return *this;
}

// A spooled body gets a spoolReader sharing this fd. An in-memory body is copied into a shared
// string, so that reader does not depend on this Request.
base::ReadCloserPtr Request::reader() const {
  if (file >= 0) return std::make_unique<spoolReader>(file);
  return base::NewSharedReader(std::make_shared<const std::string>(data));
}

// Safe to call again, since fd and path are reset; the destructor and move assignment rely on
// this.
void Request::Close() {
  if (file >= 0) {
    ::close(file);
    file = -1;
  }
  if (!path.empty()) {
    ::unlink(path.c_str());
    path.clear();
  }
}

base::Result<Request> Cache::ReadRequest(net::Request& r) {
  Request req;
  req.gzip = r.Header.Get("Content-Encoding") == "gzip";
  // One limit spans both the in-memory part and the spooled rest, so the whole body is held to
  // maxRequestBody.
  bodyLimit limit(*r.Body, maxRequestBody);
  req.data.resize(kMemoryBody);
  auto rr = base::ReadFull(limit, req.data);
  // EOF and unexpected EOF only mean the body ended before 1 MiB. Any other error, including the
  // limit's, fails the read.
  if (rr.err && !base::Is(rr.err, base::ErrEOF) && !base::Is(rr.err, base::ErrUnexpectedEOF))
    return base::Fail(rr.err);
  req.data.resize(rr.n);
  if (rr.n < kMemoryBody) return req;

  auto spool = createSpool(tmpDir());
  if (!spool) return base::Fail(spool.error());
  req.file = spool->first;
  req.path = std::move(spool->second);
  fdWriter out(req.file);
  // A failed write closes and deletes the file as the request goes.
  if (auto st = base::WriteAll(out, req.data); !st) return base::Fail(st.error());
  // Swapping with an empty string frees the 1 MiB buffer; resize or clear would keep its capacity.
  std::string().swap(req.data);
  // Continues from where ReadFull stopped. On an error, returning drops req, whose destructor
  // closes and unlinks the spool.
  if (auto n = base::Copy(out, limit); !n) return base::Fail(n.error());
  return req;
}

// ---- leases ----

base::Result<Lease> Cache::Open(const base::Context& ctx, const std::string& key, const std::string& url,
                                const OpenOptions& opts) {
  // The key is checked before acquire, so no mirror outside the cache directory is ever touched.
  if (!validKey(key)) return base::Fail(errInvalidRepositoryKey);
  Lease l;
  l.cache = this;
  l.repo_ = acquire(key);
  l.repoURL = url;
  // Recorded before any refresh, so Hit reports whether the mirror was already on disk.
  l.hit = l.repo_->exists();
  l.fetchWants = opts.FetchWants;
  if (opts.Refresh || !l.hit) {
    // A failed refresh gives the mirror back as the lease goes.
    if (auto st = ensureFresh(*this, ctx, l.repo_, url); !st) return base::Fail(st.error());
  }
  return l;
}

// Releases this lease's mirror before taking the other's. Nulling o.cache turns the moved-from
// lease's Release into a no-op.
Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    cache = std::exchange(o.cache, nullptr);
    repo_ = std::move(o.repo_);
    repoURL = std::move(o.repoURL);
    hit = o.hit;
    fetchWants = o.fetchWants;
  }
  return *this;
}

void Lease::Release() {
  if (cache && repo_) cache->release(repo_);
  cache = nullptr;
  repo_.reset();
}

void Lease::ServeInfoRefs(net::ResponseWriter& w, net::Request& r) {
  const base::Context& ctx = r.Context();
  // Shares the refListings semaphore with ls-refs requests. If no slot is obtained, it returns
  // without writing anything.
  if (!cache->refListings->acquire(ctx)) return;
  slot held{cache->refListings.get()};
  const std::string protocol = gitProtocol(r);
  setNoCache(w);
  w.Header().Set("Content-Type", "application/x-git-upload-pack-advertisement");
  // Clients not on v2 need a service pkt-line and a flush before the refs. The announce text is 26
  // bytes, so its length field is 26+4 = 30, giving "001e# service=git-upload-pack\n0000".
  if (!isProtocolV2(protocol)) {
    constexpr std::string_view announce = "# service=git-upload-pack\n";
    if (!base::WriteAll(w, fmt::format("{:04x}{}0000", announce.size() + 4, announce))) return;
  }
  uploadPack(*cache, w, r, *repo_, protocol, nullptr, {"--advertise-refs"});
}

void Lease::ServeUploadPack(net::ResponseWriter& w, net::Request& r, const Request& req) {
  const base::Context& ctx = r.Context();
  base::ReadCloserPtr raw = req.reader();
  base::ReadCloserPtr body;
  base::ReadCloserPtr gz;
  std::unique_ptr<bodyLimit> limit;
  // onExit is declared after raw, gz and limit, so it is destroyed before them. Its destructor can
  // still query the limit and close the decompressor.
  struct onExit {
    Cache& c;
    const std::string& key;
    bodyLimit* limit = nullptr;
    base::ReadCloser* gz = nullptr;
    ~onExit() {
      if (limit && limit->passed())
        c.logger().Warn("git cache: request body passed the limit",
                        {{"repository", key}, {"limit", c.maxRequestBody}});
      if (gz) (void)gz->Close();
    }
  } done{*cache, repo_->key};
  if (req.gzip) {
    auto dec = archives::detail::NewDecompressor(*raw, archives::detail::Compression::Gzip);
    if (!dec) {
      // A body that cannot be set up for gzip is refused with 400 before any slot is taken or
      // header set.
      net::Error(w, "invalid gzip body", net::StatusBadRequest);
      return;
    }
    gz = std::move(*dec);
    done.gz = gz.get();
    // Limited again after decompression, because gzip can expand a body far past the limit checked
    // on its compressed bytes.
    limit = std::make_unique<bodyLimit>(*gz, cache->maxRequestBody);
    done.limit = limit.get();
    // The limited stream stands in front of the raw body, which stays open
    // under it until the answer is done.
    struct chained : base::ReadCloser {
      bodyLimit& l;
      explicit chained(bodyLimit& l) : l(l) {}
      base::IOResult Read(std::span<char> b) override { return l.Read(b); }
      // Close does nothing. gz, limit and raw belong to this function's locals and must stay open
      // while upload-pack reads through them.
      base::Status Close() override { return {}; }
    };
    body = std::make_unique<chained>(*limit);
  } else {
    body = std::move(raw);
  }
  if (fetchWants) {
    auto got = readWants(std::move(body));
    body = std::move(got.replay);
    // A failed wants fetch only logs. Upload-pack still runs on whatever the mirror already holds.
    if (auto st = fetchMissingWants(*cache, ctx, repo_, repoURL, got.wants); !st && !ctx.IsDone()) {
      cache->logger().Warn("git cache: fetching wanted objects failed", {{"repository", repo_->key}, {"error", st.error()}});
    }
  }
  auto [command, replay] = requestCommand(std::move(body));
  // An ls-refs command shares the ref-listing semaphore with info/refs. Every other request, fetch
  // and v0/v1 included, waits on uploadPacks.
  semaphore* sem = command == "ls-refs" ? cache->refListings.get() : cache->uploadPacks.get();
  if (!sem->acquire(ctx)) return;
  slot held{sem};
  setNoCache(w);
  w.Header().Set("Content-Type", "application/x-git-upload-pack-result");
  uploadPack(*cache, w, r, *repo_, gitProtocol(r), replay.get(), {});
}

// ---- protocol ----

std::string gitProtocol(const net::Request& r) {
  const std::string_view v = r.Header.Get("Git-Protocol");
  for (char ch : v) {
    // Any character outside the set drops the whole header. An empty result then leaves
    // upload-pack without GIT_PROTOCOL.
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '=' ||
                    ch == ':' || ch == '.' || ch == '_' || ch == '-';
    if (!ok) return {};
  }
  return std::string(v);
}

bool isProtocolV2(std::string_view protocol) {
  // Splits on colons and needs one segment to equal "version=2" exactly. So "x=1:version=2" is
  // true, but "version=20" is false.
  for (std::string_view rest = protocol;;) {
    const size_t colon = rest.find(':');
    if (rest.substr(0, colon) == "version=2") return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

std::pair<std::string, base::ReadCloserPtr> requestCommand(base::ReadCloserPtr body) {
  std::string command;
  // Copies every byte read, with no cap. The buffered reader may read past the first pkt-line, and
  // those bytes must also be replayed.
  copyingReader cr(*body, INT64_MAX);
  {
    bufferedReader br(cr);
    pktReader pr(br);
    pktLine line;
    if (pr.next(line) && line.kind == pktKind::pktData && line.payload.starts_with("command="))
      command = line.payload.substr(8);
  }
  return {std::move(command), std::make_unique<replayReader>(std::move(cr.copy), std::move(body))};
}

}  // namespace tarnwick::gitcache
