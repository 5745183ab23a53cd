/*
 * Serves the archive endpoints. A browse path is split into name, version and an optional file
 * path, resolved to the cached version's stored blob, and read through an archive browser while
 * one of a few browse slots is held. A compare path resolves two versions and reads both blobs
 * into memory. It measures them and reserves memory from a shared budget in two steps, then
 * streams the diff as JSON one file at a time. compareLimiter and memoryBudget are mutex-guarded
 * counters shared by all requests to one ArchiveEndpoints, and each acquire or reserve is undone
 * by a scope guard on every way out. Free functions read blobs under a byte cap, open and root
 * archives over bytes, and encode listings.
 */
#include "web/browse/browse.h"

#include <fmt/format.h>

#include <future>
#include <map>

#include <boost/json.hpp>

#include "archives/diff.h"
#include "base/fs_errors.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "identity/packageurl/keys.h"
#include "net/router.h"
#include "server/json_response.h"
#include "server/package_path.h"
#include "store/database/db.h"
#include "store/storage/storage.h"
#include "web/package_pages.h"

namespace tarnwick::web {
namespace {

using server::writeError;

// Closes a stream on every way out of the scope that opened it.
template <typename T>
struct closeOnExit {
  // The stream to close; a null pointer makes the guard do nothing, and the result of Close is
  // discarded.
  T* p;
  ~closeOnExit() {
    if (p) (void)p->Close();
  }
};

// Passes reads through and keeps the first failure other than the end of
// input, so that a copy that failed can be told apart: the archive broke
// (the client must see a cut transfer) or the client went away.
struct trackedReader : base::Reader {
  // Holds a reference, so the wrapped reader must outlive this one.
  explicit trackedReader(base::Reader& r) : reader(r) {}
  base::IOResult Read(std::span<char> buf) override {
    base::IOResult res = reader.Read(buf);
    // Only the first non-EOF error is kept; later ones, and any EOF, leave err as it is, so
    // writeBrowseFile can tell an archive failure from a failed write to the client.
    if (res.err && !err && !base::Is(res.err, base::ErrEOF)) err = res.err;
    return res;
  }
  base::Reader& reader;
  base::Error err;
};

// An in-memory archive that owns the bytes it reads from.
class ownedArchive : public archives::Reader {
 public:
  ownedArchive(std::unique_ptr<std::string> data, archives::ReaderPtr inner)
      : data_(std::move(data)), inner_(std::move(inner)) {}
  // Every call forwards to inner_; data_ exists only to keep the bytes inner_ reads alive.
  base::Status Close() override { return inner_->Close(); }
  base::Result<base::ReadCloserPtr> Extract(std::string_view path) override { return inner_->Extract(path); }
  base::Result<std::string> Hash(std::string_view algorithm) override { return inner_->Hash(algorithm); }
  base::Result<std::vector<archives::FileInfo>> List() override { return inner_->List(); }
  base::Result<std::vector<archives::FileInfo>> ListDir(std::string_view dir) override {
    return inner_->ListDir(dir);
  }

 private:
  // Declared before inner_, so it is destroyed after it: the reader never outlives the bytes it
  // views.
  std::unique_ptr<std::string> data_;
  archives::ReaderPtr inner_;
};

// A cached version's archive: the first row, in file-name order, whose blob
// is stored and which is not a metadata document.
const database::Artifact* chooseArchive(const std::vector<database::Artifact>& rows) {
  // Rows with no storage path or an empty one are skipped, as are ".metadata" files; example: rows
  // [x.tgz.metadata, x.tgz] with both stored yield x.tgz. The pointer points into rows and is
  // valid only while rows lives.
  for (const database::Artifact& a : rows) {
    if (a.StoragePath && !a.StoragePath->empty() && !a.Filename.ends_with(".metadata")) return &a;
  }
  return nullptr;
}

archives::StreamOptions effectiveLimits(const archives::StreamOptions& l) {
  // Defaults replace the limits only when all four are zero; if any one is set, the others stay as
  // given, zeros included.
  if (l.MaxInputBytes == 0 && l.MaxEntryBytes == 0 && l.MaxExpandedBytes == 0 && l.MaxEntries == 0) {
    return {archives::defaultMaxBytes, archives::defaultMaxBytes, archives::defaultMaxBytes,
            archives::defaultMaxEntries};
  }
  return l;
}

std::string formatModTime(base::Time t) {
  // The zero time is written as year one rather than omitted, so every entry built here has a
  // mod_time.
  if (t.IsZero()) return "0001-01-01 00:00:00";
  base::CivilTime c = base::ToCivil(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

// Also the size of every later read in writeBrowseFile, which reuses the peek buffer.
constexpr size_t kPeekBytes = 65536;

}  // namespace

// Never waits: when all max_ slots are taken it returns false at once. Each true must be matched
// by exactly one release.
bool compareLimiter::tryAcquire() {
  std::lock_guard lock(mu);
  if (active >= max_) return false;
  ++active;
  return true;
}

// Pair with one successful tryAcquire; the releaseSlot guards below do this on every return.
void compareLimiter::release() {
  std::lock_guard lock(mu);
  --active;
}

int compareLimiter::activeForTest() {
  std::lock_guard lock(mu);
  return active;
}

// Succeeds only when n fits in what is left. Example: total 384 MiB, 300 used, n 100 MiB fails; n
// 84 MiB fits exactly.
bool memoryBudget::tryReserve(int64_t n) {
  std::lock_guard lock(mu_);
  if (n > total_ - used_) return false;
  used_ += n;
  return true;
}

// n must be what this caller reserved; compareDiff releases its whole running total once, when it
// exits.
void memoryBudget::release(int64_t n) {
  std::lock_guard lock(mu_);
  used_ -= n;
}

int64_t memoryBudget::usedForTest() {
  std::lock_guard lock(mu_);
  return used_;
}

// compares_ takes its default of two slots and browses_ takes kBrowseSlots; only the memory total
// and the limits come from the arguments.
ArchiveEndpoints::ArchiveEndpoints(database::DB& db, storage::Storage& storage, base::Logger logger,
                                   archives::StreamOptions browseLimits, int64_t compareMemory)
    : db_(db), storage_(storage), logger_(std::move(logger)), compareMemory_(compareMemory),
      browseLimits_(browseLimits) {}

// Each handler holds a shared_ptr to the endpoints, so they live as long as the routes do.
// shared_from_this needs the object to be owned by a shared_ptr already when Routes is called.
void ArchiveEndpoints::Routes(net::Router& r) {
  auto self = shared_from_this();
  r.Get("/api/browse/{ecosystem}/*", [self](net::ResponseWriter& w, net::Request& req) { self->handleBrowsePath(w, req); });
  r.Get("/api/compare/{ecosystem}/*",
        [self](net::ResponseWriter& w, net::Request& req) { self->handleComparePath(w, req); });
}

void ArchiveEndpoints::handleBrowsePath(net::ResponseWriter& w, net::Request& r) {
  std::string ecosystem(r.PathValue("ecosystem"));
  auto segs = server::packagePathSegments(r);
  if (!segs) return writeError(w, 400, "BAD_REQUEST", segs.error().Message());
  const std::vector<std::string>& s = *segs;
  // At least a name and a version segment are needed.
  if (ecosystem.empty() || s.size() < 2) {
    return writeError(w, 400, "BAD_REQUEST", "ecosystem, name, and version required");
  }
  // The search starts at index 1, so the first segment is never the marker and 0 means there is
  // none. Example: lodash/4.17.21/file/package.json gives marker 2.
  size_t marker = 0;
  for (size_t i = 1; i < s.size(); i++) {
    if (s[i] == "file") {
      marker = i;
      break;
    }
  }
  // Joins s[from, to) with '/'.
  auto join = [&](size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; i++) {
      if (i > from) out += '/';
      out += s[i];
    }
    return out;
  };

  if (marker == 0) {
    auto [name, rest] = server::resolvePackageName(db_, ecosystem, s);
    if (name.empty()) {
      // With no resolved name, the last segment is the version and all before it the name;
      // example: @scope/pkg/1.0.0 gives name "@scope/pkg" and version "1.0.0".
      return browseList(w, r, ecosystem, join(0, s.size() - 1), s.back());
    }
    // A resolved name must leave exactly one segment, the version; anything else is 404.
    if (rest.size() != 1) return writeError(w, 404, "NOT_FOUND", "not found");
    return browseList(w, r, ecosystem, name, rest[0]);
  }

  // Everything after the marker is the file path; example: a/1.0/file/src/index.js gives
  // "src/index.js". A marker in last place gives an empty path, which browseFile answers with 400.
  std::string filePath = join(marker + 1, s.size());
  std::vector<std::string> before(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(marker));
  auto [name, rest] = server::resolvePackageName(db_, ecosystem, before);
  if (name.empty()) {
    // The segment before the marker is the version and those before it the name. With the marker
    // at 1, only s[0] precedes it, so it is the version and the name is empty.
    if (marker >= 2) return browseFile(w, r, ecosystem, join(0, marker - 1), s[marker - 1], filePath);
    return browseFile(w, r, ecosystem, "", s[0], filePath);
  }
  if (rest.size() != 1) return writeError(w, 404, "NOT_FOUND", "not found");
  browseFile(w, r, ecosystem, name, rest[0], filePath);
}

void ArchiveEndpoints::handleComparePath(net::ResponseWriter& w, net::Request& r) {
  std::string ecosystem(r.PathValue("ecosystem"));
  auto segs = server::packagePathSegments(r);
  if (!segs) return writeError(w, 400, "BAD_REQUEST", segs.error().Message());
  const std::vector<std::string>& s = *segs;
  // Name segments (which may contain '/') plus from and to. Example: @a/b/1.0.0/2.0.0 gives name
  // "@a/b", from 1.0.0, to 2.0.0; unlike browse, the name is not resolved against the database.
  if (ecosystem.empty() || s.size() < 3) {
    return writeError(w, 400, "BAD_REQUEST", "ecosystem, name, fromVersion, and toVersion required");
  }
  std::string name;
  for (size_t i = 0; i + 2 < s.size(); i++) {
    if (i > 0) name += '/';
    name += s[i];
  }
  compareDiff(w, r, ecosystem, name, s[s.size() - 2], s.back());
}

void ArchiveEndpoints::withVersionBrowser(net::ResponseWriter& w, net::Request& r, const std::string& ecosystem,
                                          const std::string& name, const std::string& version,
                                          const browseFunc& fn) {
  auto purl = cachedVersionPURL(db_, ecosystem, name, version);
  // Only a failure that writeUnavailable answers ends the request here; any other failure
  // continues to the artifact lookup with an empty PURL.
  if (!purl && server::writeUnavailable(w, purl.error())) return;
  auto rows = db_.GetArtifactsByVersionPURL(purl.value_or(""));
  // A failure that writeUnavailable does not answer becomes 404.
  if (!rows) {
    if (server::writeUnavailable(w, rows.error())) return;
    return writeError(w, 404, "NOT_FOUND", "version not found");
  }
  if (rows->empty()) return writeError(w, 404, "NOT_FOUND", "no artifacts cached");
  const database::Artifact* art = chooseArchive(*rows);
  if (!art) return writeError(w, 404, "NOT_FOUND", "artifact not cached");

  // The slot is taken only once an archive is known to exist, so 404 answers never hold one.
  if (!browses_.tryAcquire()) {
    w.Header().Set("Retry-After", "2");
    return writeError(w, 503, "BUSY", "too many archives being browsed, try again shortly");
  }
  // Releases the slot on every return below, after fn has written its reply.
  struct releaseSlot {
    compareLimiter& l;
    ~releaseSlot() { l.release(); }
  } slot{browses_};

  auto blob = storage_.Open(r.Context(), *art->StoragePath);
  if (!blob) {
    if (server::writeUnavailable(w, blob.error())) return;
    logger_.Error("failed to read artifact from storage", {{"error", blob.error()}});
    return writeError(w, 500, "INTERNAL_ERROR", "failed to read artifact");
  }
  // Declared after slot, so the blob is closed before the slot is freed.
  closeOnExit<base::ReadCloser> closeBlob{blob->get()};
  auto browser = openBrowseArchive(r, *art, **blob, ecosystem);
  if (!browser) return browseArchiveError(w, browser.error(), art->Filename);
  // fn runs while both the slot and the open blob are still held.
  fn(**browser, *art);
}

void ArchiveEndpoints::browseList(net::ResponseWriter& w, net::Request& r, const std::string& ecosystem,
                                  const std::string& name, const std::string& version) {
  // The directory comes from the path query parameter; it is passed to ListDir as given and echoed
  // back as the response's path.
  std::string dir = base::ParseQuery(r.RawQuery).values.Get("path");
  withVersionBrowser(w, r, ecosystem, name, version, [&](archives::Browser& browser, const database::Artifact& art) {
    std::map<std::string, std::string> links;
    // links receives symbolic-link targets keyed by entry path.
    auto entries = browser.ListDir(dir, &links);
    if (!entries) {
      // A request whose context has ended gets no body.
      if (r.Context().Err()) return;  // the client went away
      return browseArchiveError(w, entries.error(), art.Filename);
    }
    BrowseListResponse resp{dir, {}};
    resp.Files.reserve(entries->size());
    for (const archives::FileInfo& fi : *entries) {
      resp.Files.push_back(browseFileInfo(fi));
      // The link is attached only to entries whose path has a target.
      if (auto it = links.find(fi.Path); it != links.end()) resp.Files.back().Link = it->second;
    }
    std::string body = browseListJSON(resp);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)base::WriteAll(w, body);
  });
}

void ArchiveEndpoints::browseFile(net::ResponseWriter& w, net::Request& r, const std::string& ecosystem,
                                  const std::string& name, const std::string& version, const std::string& filePath) {
  // Checked before any lookup, so an empty file path never takes a slot.
  if (filePath.empty()) return writeError(w, 400, "BAD_REQUEST", "file path required");
  withVersionBrowser(w, r, ecosystem, name, version, [&](archives::Browser& browser, const database::Artifact& art) {
    auto file = browser.Extract(filePath);
    if (!file) {
      // A missing file or a directory answers 404; any other failure goes through
      // browseArchiveError as a 500.
      if (base::Is(file.error(), base::ErrNotExist) || base::Is(file.error(), archives::ErrIsDirectory)) {
        return writeError(w, 404, "NOT_FOUND", "file not found");
      }
      return browseArchiveError(w, file.error(), art.Filename);
    }
    // Closed before withVersionBrowser's guards close the blob and free the slot.
    closeOnExit<base::ReadCloser> closeFile{file->get()};
    writeBrowseFile(w, **file, filePath, art.Filename);
  });
}

void ArchiveEndpoints::writeBrowseFile(net::ResponseWriter& w, base::Reader& file, std::string_view filePath,
                                       std::string_view artifactFilename) {
  trackedReader tracked(file);
  // Up to 64 KiB is read before anything is sent, so that an archive that
  // fails early still gets an error reply rather than a cut body.
  std::string buf(kPeekBytes, '\0');
  size_t have = 0;
  bool ended = false;
  // Reads until the buffer holds 64 KiB or the input ends, since one Read may return less. Data
  // that arrives with EOF is kept, and ended prevents any further read.
  while (have < buf.size()) {
    base::IOResult res = tracked.Read(std::span<char>(buf.data() + have, buf.size() - have));
    have += res.n;
    if (res.err) {
      if (!base::Is(res.err, base::ErrEOF)) return browseReadError(w, res.err, filePath, artifactFilename);
      ended = true;
      break;
    }
  }

  // The path decides the type when it can; otherwise at most the first 512 peeked bytes are
  // sniffed.
  auto [type, found] = detectContentTypeFromPath(filePath);
  if (!found) type = detectContentTypeFromPrefix(std::string_view(buf.data(), std::min<size_t>(512, have)));
  // With no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  // Example: "src/a.js" gives "a.js" and "README" gives "README".
  std::string_view base = filePath.substr(filePath.rfind('/') + 1);
  w.Header().Set("Content-Type", type);
  // The sandbox policy and nosniff stop the served file from running as a page of this origin or
  // being typed differently by the browser.
  w.Header().Set("Content-Security-Policy", "sandbox; frame-ancestors 'none'");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Disposition", "inline; filename=" + base::Quote(base));
  w.WriteHeader(200);

  int64_t copied = 0;
  bool failed = false;
  // Starts with the peeked bytes. The buffer is reused for each read only after pending has been
  // written in full.
  std::string_view pending(buf.data(), have);
  for (;;) {
    if (!pending.empty()) {
      base::IOResult wr = w.Write(pending);
      copied += static_cast<int64_t>(wr.n);
      // A short write counts as a failure, just like an error.
      if (wr.err || wr.n < pending.size()) {
        failed = true;
        break;
      }
    }
    if (ended) break;
    base::IOResult res = tracked.Read(std::span<char>(buf.data(), buf.size()));
    // Set before err is checked, so bytes that came with EOF are still written on the next pass.
    pending = std::string_view(buf.data(), res.n);
    if (res.err) {
      if (!base::Is(res.err, base::ErrEOF)) {
        // Whatever was read before the failure is not sent: the body is
        // cut either way.
        failed = true;
        break;
      }
      ended = true;
    }
  }
  // Only an archive read failure is logged and aborted, so the client sees a cut transfer. A
  // failed write with no read error ends quietly.
  if (failed && tracked.err) {
    logger_.Error("failed to stream file from archive", {{"error", tracked.err},
                                                         {"path", std::string(filePath)},
                                                         {"filename", std::string(artifactFilename)},
                                                         {"bytes", copied}});
    w.Abort();
  }
}

base::Result<std::unique_ptr<archives::Browser>> ArchiveEndpoints::openBrowseArchive(
    net::Request& r, const database::Artifact& art, base::Reader& blob, const std::string& ecosystem) {
  // ctx, path and a storage pointer are copied into reopen, so the browser can open the blob again
  // without the request or artifact objects.
  base::Context ctx = r.Context();
  std::string path = *art.StoragePath;
  storage::Storage* st = &storage_;
  archives::ReopenFunc reopen = [st, ctx, path]() { return st->Open(ctx, path); };
  return newBrowseArchive(ctx, art.Filename, ecosystem, blob, std::move(reopen), effectiveLimits(browseLimits_));
}

base::Result<std::unique_ptr<archives::Browser>> newBrowseArchive(const base::Context& ctx, std::string_view filename,
                                                                  std::string_view ecosystem, base::Reader& r,
                                                                  archives::ReopenFunc reopen,
                                                                  archives::StreamOptions limits) {
  archives::BrowseOptions opts;
  opts.Limits = limits;
  // npm prefers "package/" as its root, and root detection is on for every ecosystem.
  if (ecosystem == "npm") opts.PreferredRoot = "package/";
  opts.DetectRoot = true;
  return archives::OpenBrowserContext(ctx, filename, r, std::move(reopen), std::move(opts));
}

void ArchiveEndpoints::browseArchiveError(net::ResponseWriter& w, const base::Error& err,
                                          std::string_view artifactFilename) {
  // Limit errors are warnings and other failures are errors; both answer 500 with different
  // messages.
  if (isBrowseLimitError(err)) {
    logger_.Warn("archive exceeds browse limits", {{"error", err}, {"filename", std::string(artifactFilename)}});
    return writeError(w, 500, "INTERNAL_ERROR", "archive exceeds browse limits");
  }
  logger_.Error("failed to open archive", {{"error", err}, {"filename", std::string(artifactFilename)}});
  writeError(w, 500, "INTERNAL_ERROR", "failed to open archive");
}

void ArchiveEndpoints::browseReadError(net::ResponseWriter& w, const base::Error& err, std::string_view filePath,
                                       std::string_view artifactFilename) {
  // The same split for a read failure while peeking, with the file path logged as well.
  if (isBrowseLimitError(err)) {
    logger_.Warn("archive exceeds browse limits",
                 {{"error", err}, {"path", std::string(filePath)}, {"filename", std::string(artifactFilename)}});
    return writeError(w, 500, "INTERNAL_ERROR", "archive exceeds browse limits");
  }
  logger_.Error("failed to read file from archive",
                {{"error", err}, {"path", std::string(filePath)}, {"filename", std::string(artifactFilename)}});
  writeError(w, 500, "INTERNAL_ERROR", "failed to read file");
}

void ArchiveEndpoints::compareDiff(net::ResponseWriter& w, net::Request& r, const std::string& ecosystem,
                                   const std::string& name, const std::string& fromVersion,
                                   const std::string& toVersion) {
  // Both PURLs are looked up before either side's rows, so an unavailable answer can come from
  // either lookup first.
  auto fromPURL = cachedVersionPURL(db_, ecosystem, name, fromVersion);
  if (!fromPURL && server::writeUnavailable(w, fromPURL.error())) return;
  auto toPURL = cachedVersionPURL(db_, ecosystem, name, toVersion);
  if (!toPURL && server::writeUnavailable(w, toPURL.error())) return;
  auto fromRows = db_.GetArtifactsByVersionPURL(fromPURL.value_or(""));
  if (!fromRows && server::writeUnavailable(w, fromRows.error())) return;
  // A row failure that writeUnavailable did not answer, or no rows, is 404 for that side.
  if (!fromRows || fromRows->empty()) {
    return writeError(w, 404, "NOT_FOUND", "from version not found or not cached");
  }
  auto toRows = db_.GetArtifactsByVersionPURL(toPURL.value_or(""));
  if (!toRows && server::writeUnavailable(w, toRows.error())) return;
  if (!toRows || toRows->empty()) return writeError(w, 404, "NOT_FOUND", "to version not found or not cached");
  const database::Artifact* fromArt = chooseArchive(*fromRows);
  const database::Artifact* toArt = chooseArchive(*toRows);
  if (!fromArt || !toArt) return writeError(w, 404, "NOT_FOUND", "one or both versions not cached");

  // Taken only once both archives are known; a busy answer suggests a retry after five seconds.
  if (!compares_.tryAcquire()) {
    w.Header().Set("Retry-After", "5");
    return writeError(w, 503, "BUSY", "too many comparisons in progress, try again shortly");
  }
  struct releaseSlot {
    compareLimiter& l;
    ~releaseSlot() { l.release(); }
  } slot{compares_};

  const base::Context& ctx = r.Context();
  const archives::StreamOptions limits = effectiveLimits(browseLimits_);
  diff::CompareOptions options;
  // Compare runs under the request's context, so a client that leaves stops it.
  options.Ctx = ctx;
  // The diff text and its JSON are a share of the budget, whatever its size.
  options.MaxDiffBytes = std::min(options.MaxDiffBytes, compareMemory_.total() / 8);

  // Memory is reserved in two steps: the two archives as stored, before
  // they are read in, then what comparing them can hold (their expanded
  // content, the largest file of each side, the diff text and its JSON),
  // once a pass over each has measured it.
  int64_t reserved = 0;
  // Holds a reference to reserved, so it releases whatever total was reserved by the time of exit:
  // zero, the stored sizes, or both steps.
  struct releaseMemory {
    memoryBudget& b;
    int64_t& n;
    ~releaseMemory() { b.release(n); }
  } memory{compareMemory_, reserved};
  // A need larger than the budget minus what this comparison already holds can never be met, so
  // 413; otherwise others hold the rest, so 503. Example: budget 384 MiB, 20 held, asking 400
  // gives 413; asking 100 while others hold 300 gives 503.
  auto reserve = [&](int64_t n) {
    if (n > compareMemory_.total() - reserved) {
      writeError(w, 413, "TOO_LARGE",
                 fmt::format("comparison needs more than its memory budget of {} MiB", compareMemory_.total() >> 20));
      return false;
    }
    if (!compareMemory_.tryReserve(n)) {
      w.Header().Set("Retry-After", "5");
      writeError(w, 503, "BUSY", "too many comparisons in progress, try again shortly");
      return false;
    }
    // Grows only after tryReserve succeeds, so the release matches what was taken.
    reserved += n;
    return true;
  };
  auto fromBlob = storage_.Open(ctx, *fromArt->StoragePath);
  if (!fromBlob) {
    if (server::writeUnavailable(w, fromBlob.error())) return;
    logger_.Error("failed to open from artifact", {{"error", fromBlob.error()}});
    return writeError(w, 500, "INTERNAL_ERROR", "failed to read from version");
  }
  // Declared after memory, so both blobs are closed before the memory is given back.
  closeOnExit<base::ReadCloser> closeFrom{fromBlob->get()};
  auto toBlob = storage_.Open(ctx, *toArt->StoragePath);
  if (!toBlob) {
    if (server::writeUnavailable(w, toBlob.error())) return;
    logger_.Error("failed to open to artifact", {{"error", toBlob.error()}});
    return writeError(w, 500, "INTERNAL_ERROR", "failed to read to version");
  }
  closeOnExit<base::ReadCloser> closeTo{toBlob->get()};
  // The stored size, from the open blob when it can seek, else from the
  // store; unknown, it counts as the whole input limit.
  auto sizeOf = [&](base::Reader& blob, const database::Artifact& a) {
    // Seeks to the current position, then to the end, then back. The size is what remains, capped
    // at the limit plus one so an oversize blob still fails the check below. Example: limit 512
    // MiB and blob 2 GiB give 512 MiB + 1.
    if (auto* seeker = dynamic_cast<base::Seeker*>(&blob)) {
      auto at = seeker->Seek(0, base::Whence::Current);
      auto end = at ? seeker->Seek(0, base::Whence::End) : at;
      if (at && end && seeker->Seek(*at, base::Whence::Start)) return std::min(*end - *at, limits.MaxInputBytes + 1);
    }
    auto n = storage_.Size(ctx, *a.StoragePath);
    // A negative or failed size from the store counts as MaxInputBytes, which passes the check but
    // reserves the whole input limit.
    return n && *n >= 0 ? std::min(*n, limits.MaxInputBytes + 1) : limits.MaxInputBytes;
  };
  const int64_t fromStored = sizeOf(**fromBlob, *fromArt), toStored = sizeOf(**toBlob, *toArt);
  // Each side is checked in turn, and the first one over the limit answers 413.
  for (auto [stored, what] : {std::pair{fromStored, "from"}, std::pair{toStored, "to"}}) {
    if (stored > limits.MaxInputBytes) {
      logger_.Warn("archive exceeds compare limits", {{"error", errArtifactTooLarge}});
      return writeError(w, 413, "TOO_LARGE",
                        fmt::format("{} archive exceeds compare limits: {} ({} bytes)", what, errArtifactTooLarge.Message(),
                                    limits.MaxInputBytes + 1));
    }
  }
  // First step: the stored bytes of both archives, before either is read.
  if (!reserve(fromStored + toStored)) return;


  // A limit error answers 413 naming the limit; a client gone away gets
  // nothing and frees its slot at once.
  auto failed = [&](const base::Error& err, std::string_view what) {
    // A request whose context has ended is only logged, with no reply.
    if (ctx.Err()) {
      logger_.Info("comparison abandoned by client", {{"error", err}});
      return;
    }
    if (isBrowseLimitError(err)) {
      logger_.Warn("archive exceeds compare limits", {{"error", err}});
      return writeError(w, 413, "TOO_LARGE", fmt::format("{} archive exceeds compare limits: {}", what, err.Message()));
    }
    logger_.Error(fmt::format("failed to open {} archive", what), {{"error", err}});
    writeError(w, 500, "INTERNAL_ERROR", fmt::format("failed to open {} archive", what));
  };
  // Each blob is read whole into memory, failing above MaxInputBytes.
  auto fromData = readBrowseInput(**fromBlob, limits.MaxInputBytes);
  if (!fromData) return failed(fromData.error(), "from");
  auto toData = readBrowseInput(**toBlob, limits.MaxInputBytes);
  if (!toData) return failed(toData.error(), "to");
  // The two passes are independent reads of bytes in memory: run side by
  // side, they cost the comparison the time of the larger one.
  auto fromMeasured = std::async(std::launch::async, [&] {
    return measureArchive(ctx, fromArt->Filename, *fromData, limits);
  });
  auto toSize = measureArchive(ctx, toArt->Filename, *toData, limits);
  auto fromSize = fromMeasured.get();
  // The from side's failure is reported first when both fail.
  if (!fromSize) return failed(fromSize.error(), "from");
  if (!toSize) return failed(toSize.error(), "to");
  // Second step: both expanded sizes, each side's largest file, and three times MaxDiffBytes for
  // the diff text and its JSON. Example: expanded 10 and 12 MiB, largest 1 and 2 MiB, MaxDiffBytes
  // 48 MiB reserves 169 MiB on top of the stored sizes.
  if (!reserve(fromSize->expanded + toSize->expanded + fromSize->largest + toSize->largest +
               3 * options.MaxDiffBytes)) {
    return;
  }

  // The readers view fromData and toData, which live until the method returns; the close guards
  // declared after them run first.
  auto fromArchive = openArchiveBytes(fromArt->Filename, *fromData, ecosystem);
  if (!fromArchive) return failed(fromArchive.error(), "from");
  closeOnExit<archives::Reader> closeFromArchive{fromArchive->get()};
  auto toArchive = openArchiveBytes(toArt->Filename, *toData, ecosystem);
  if (!toArchive) return failed(toArchive.error(), "to");
  closeOnExit<archives::Reader> closeToArchive{toArchive->get()};

  auto result = diff::Compare(**fromArchive, **toArchive, options);
  if (!result) {
    // A cancelled comparison is logged and gets no reply.
    if (ctx.Err()) return logger_.Info("comparison abandoned by client", {{"error", result.error()}});
    logger_.Error("failed to generate diff", {{"error", result.error()}});
    return writeError(w, 500, "INTERNAL_ERROR", "failed to generate diff");
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  // Sent a file at a time, so the JSON of the whole result is never held.
  std::string chunk = "{\"files\":[";
  // Each file's JSON is appended, then its Diff string is swapped with an empty one to free its
  // memory. Chunks go out once they reach 1 MiB, and a failed write stops quietly because the
  // status has already been sent.
  for (size_t i = 0; i < result->Files.size(); i++) {
    if (i > 0) chunk += ',';
    diff::AppendFileJSON(chunk, result->Files[i]);
    std::string().swap(result->Files[i].Diff);
    if (chunk.size() >= (1 << 20)) {
      if (!base::WriteAll(w, chunk)) return;
      chunk.clear();
    }
  }
  // The totals follow the last file, and the body ends with a newline.
  chunk += diff::TotalsJSON(*result);
  chunk += '\n';
  (void)base::WriteAll(w, chunk);
}

base::Result<archiveSize> measureArchive(const base::Context& ctx, std::string_view filename, std::string_view data,
                                         const archives::StreamOptions& limits) {
  // The limits apply to this pass, so an archive over them fails here before the second
  // reservation.
  auto s = archives::OpenStreamBytesContext(ctx, filename, data, limits);
  if (!s) return base::Fail(s.error());
  archiveSize out;
  for (;;) {
    archives::StreamEntry e;
    // The stream is closed only when Next fails, which is the only way out of the loop.
    auto st = (*s)->Next(e);
    if (!st) {
      (void)(*s)->Close();
      // EOF is the normal end and returns the sums; directories add nothing.
      if (base::Is(st.error(), base::ErrEOF)) return out;
      return base::Fail(st.error());
    }
    if (e.IsDir) continue;
    out.expanded += e.Size;
    out.largest = std::max(out.largest, e.Size);
  }
}

// Reads at most limit + 1 bytes so that going over the limit can be seen. Example: with limit 10,
// an 11th byte read fails the call.
base::Result<std::string> readBrowseInput(base::Reader& r, int64_t limit) {
  std::string out;
  // A blob that says its size is refused before it is read when it is over
  // the limit, and read into one allocation otherwise.
  if (auto* seeker = dynamic_cast<base::Seeker*>(&r)) {
    auto at = seeker->Seek(0, base::Whence::Current);
    auto end = at ? seeker->Seek(0, base::Whence::End) : at;
    if (at && end && seeker->Seek(*at, base::Whence::Start)) {
      // Example: 600 MiB remaining against a 512 MiB limit fails without reading a byte.
      if (*end - *at > limit) {
        return base::Fail(base::Errorf("{} ({} bytes)", errArtifactTooLarge, limit + 1));
      }
      // The extra byte leaves room for the probe read that finds EOF.
      out.reserve(static_cast<size_t>(*end - *at) + 1);
    }
  }
  const size_t cap = static_cast<size_t>(limit) + 1;
  constexpr size_t kChunk = 1 << 20;
  while (out.size() < cap) {
    size_t old = out.size();
    size_t want = std::min(kChunk, cap - old);
    // Grows at least by doubling, so repeated 1 MiB chunks do not reallocate each time.
    if (old + want > out.capacity()) out.reserve(std::max(old + want, out.capacity() * 2));
    // Grown before the read, then cut back to what Read actually returned.
    out.resize(old + want);
    base::IOResult res = r.Read(std::span<char>(out.data() + old, want));
    out.resize(old + res.n);
    if (res.err) {
      if (base::Is(res.err, base::ErrEOF)) break;
      return base::Fail(base::Wrap(res.err, "reading artifact"));
    }
  }
  // Reports the size actually read, which at this point is limit + 1.
  if (static_cast<int64_t>(out.size()) > limit) {
    return base::Fail(base::Errorf("{} ({} bytes)", errArtifactTooLarge, out.size()));
  }
  return out;
}

base::Result<archives::ReaderPtr> openArchive(std::string_view filename, base::Reader& r,
                                              std::string_view ecosystem) {
  // The cap is the archive default, not the endpoints' configured limits.
  auto data = readBrowseInput(r, archives::defaultMaxBytes);
  if (!data) return base::Fail(data.error());
  // The bytes live on the heap, so their address stays fixed when the unique_ptr moves into
  // ownedArchive.
  auto bytes = std::make_unique<std::string>(std::move(*data));
  auto rooted = openArchiveBytes(filename, *bytes, ecosystem);
  if (!rooted) return base::Fail(rooted.error());
  return archives::ReaderPtr(std::make_unique<ownedArchive>(std::move(bytes), std::move(*rooted)));
}

base::Result<archives::ReaderPtr> openArchiveBytes(std::string_view filename, std::string_view data,
                                                   std::string_view ecosystem) {
  auto plain = archives::OpenBytes(filename, data);
  if (!plain) return base::Fail(plain.error());
  auto entries = (*plain)->List();
  std::string root;
  // If List fails, root stays empty and the archive is opened without a prefix; npm prefers
  // "package/".
  if (entries) root = archives::PreferredOrCommonRoot(*entries, ecosystem == "npm" ? "package/" : "");
  return archives::WithPrefix(std::move(*plain), root);
}

std::string detectSingleRootDir(archives::Reader& r) {
  auto entries = r.List();
  // Empty when the entries cannot be listed.
  if (!entries) return "";
  return archives::CommonRoot(*entries);
}

bool isBrowseLimitError(const base::Error& err) {
  // Covers the blob cap here and the four stream limits, so callers answer 413 or a limit message
  // rather than a plain failure.
  return base::Is(err, errArtifactTooLarge) || base::Is(err, archives::ErrInputTooLarge) ||
         base::Is(err, archives::ErrEntryTooLarge) || base::Is(err, archives::ErrDecompressedTooLarge) ||
         base::Is(err, archives::ErrTooManyEntries);
}

BrowseFileInfo browseFileInfo(const archives::FileInfo& fi) {
  // Fields follow BrowseFileInfo's order; Link is left empty for the caller to set.
  return {fi.Path, fi.Name, fi.Size, fi.IsDir, formatModTime(fi.ModTime)};
}

std::string browseListJSON(const BrowseListResponse& resp) {
  boost::json::array files;
  files.reserve(resp.Files.size());
  for (const BrowseFileInfo& f : resp.Files) {
    boost::json::object o;
    o["path"] = f.Path;
    o["name"] = f.Name;
    o["size"] = f.Size;
    o["is_dir"] = f.IsDir;
    // formatModTime never returns empty, so this test only drops mod_time for entries built some
    // other way.
    if (!f.ModTime.empty()) o["mod_time"] = f.ModTime;
    // Invalid UTF-8 in a link target is replaced by the given text, since JSON strings must be
    // valid UTF-8.
    if (!f.Link.empty()) o["link"] = base::ToValidUTF8(f.Link, "\xEF\xBF\xBD");
    files.emplace_back(std::move(o));
  }
  boost::json::object body;
  body["path"] = resp.Path;
  body["files"] = std::move(files);
  auto text = server::encodeJSON(body);
  // If encoding fails the body is "{}", and a newline is appended either way.
  return (text ? *text : std::string("{}")) + "\n";
}

}  // namespace tarnwick::web
