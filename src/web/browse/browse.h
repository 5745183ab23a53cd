#pragma once
// The UI's archive endpoints: one directory of a cached version's archive
// as JSON, one file of it under sandboxing headers, and the file-by-file
// comparison of two cached versions. The archive is always the blob the
// database records for the version; nothing is fetched and nothing written.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archives/archives.h"
#include "archives/browser.h"
#include "archives/stream.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::database {
class DB;
struct Artifact;
}  // namespace tarnwick::database
namespace tarnwick::storage {
class Storage;
}
namespace tarnwick::net {
class Router;
}

namespace tarnwick::web {

inline const base::Error errArtifactTooLarge = base::Error::New("artifact too large for browsing");

// A fixed number of slots, taken without waiting: work that finds them all
// busy is refused at once rather than queued. Comparisons hold both
// archives in memory, so at most two run at once in the process; browse
// listings and file reads each read an archive through, so a few at once
// leave the cached downloads their share of the machine.
class compareLimiter {
 public:
  explicit compareLimiter(int max = 2) : max_(max) {}
  bool tryAcquire();
  void release();
  int activeForTest();

 private:
  std::mutex mu;
  int active = 0;
  int max_;
};

// The bytes the comparisons of the process may hold together: each
// reserves its estimate before it reads an archive into memory, and gives
// it back when it has answered.
class memoryBudget {
 public:
  explicit memoryBudget(int64_t total) : total_(total) {}
  bool tryReserve(int64_t n);
  void release(int64_t n);
  int64_t total() const { return total_; }
  int64_t usedForTest();

 private:
  std::mutex mu_;
  int64_t total_;
  int64_t used_ = 0;
};

inline constexpr int64_t defaultCompareMemory = int64_t(384) << 20;
inline constexpr int kBrowseSlots = 4;

struct BrowseFileInfo {
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  bool IsDir = false;
  std::string ModTime;  // "2006-01-02 15:04:05"; the zero time when unknown
  std::string Link;     // a symbolic link's target text ("link"), omitted when empty
};

struct BrowseListResponse {
  std::string Path;
  std::vector<BrowseFileInfo> Files;
};

// Lives as long as the routes it registers (they hold it), and with it the
// comparison counter.
class ArchiveEndpoints : public std::enable_shared_from_this<ArchiveEndpoints> {
 public:
  // db and storage outlive the endpoints. Zero limits take the archive
  // defaults.
  ArchiveEndpoints(database::DB& db, storage::Storage& storage, base::Logger logger,
                   archives::StreamOptions browseLimits = {}, int64_t compareMemory = defaultCompareMemory);

  // GET /api/browse/{ecosystem}/* and /api/compare/{ecosystem}/*.
  void Routes(net::Router& r);
  compareLimiter& compares() { return compares_; }
  compareLimiter& browses() { return browses_; }
  memoryBudget& compareMemory() { return compareMemory_; }

  void handleBrowsePath(net::ResponseWriter& w, net::Request& r);
  void handleComparePath(net::ResponseWriter& w, net::Request& r);

 private:
  void browseList(net::ResponseWriter& w, net::Request& r, const std::string& ecosystem, const std::string& name,
                  const std::string& version);
  void browseFile(net::ResponseWriter& w, net::Request& r, const std::string& ecosystem, const std::string& name,
                  const std::string& version, const std::string& filePath);
  void writeBrowseFile(net::ResponseWriter& w, base::Reader& file, std::string_view filePath,
                       std::string_view artifactFilename);
  void compareDiff(net::ResponseWriter& w, net::Request& r, const std::string& ecosystem, const std::string& name,
                   const std::string& fromVersion, const std::string& toVersion);
  base::Result<std::unique_ptr<archives::Browser>> openBrowseArchive(net::Request& r, const database::Artifact& art,
                                                                     base::Reader& blob,
                                                                     const std::string& ecosystem);
  // Runs fn over the browser of the version's archive, or answers why
  // there is none.
  using browseFunc = std::function<void(archives::Browser&, const database::Artifact&)>;
  void withVersionBrowser(net::ResponseWriter& w, net::Request& r, const std::string& ecosystem,
                          const std::string& name, const std::string& version, const browseFunc& fn);
  void browseArchiveError(net::ResponseWriter& w, const base::Error& err, std::string_view artifactFilename);
  void browseReadError(net::ResponseWriter& w, const base::Error& err, std::string_view filePath,
                       std::string_view artifactFilename);

  database::DB& db_;
  storage::Storage& storage_;
  base::Logger logger_;
  compareLimiter compares_;
  compareLimiter browses_{kBrowseSlots};
  memoryBudget compareMemory_;
  archives::StreamOptions browseLimits_;
};

// The browser over an opened blob: the format from the artifact's file
// name; for npm the root "package/" when entries lie under it, otherwise
// (and for every other ecosystem) the detected common root. The archive is
// read under ctx, the request's, so a client that goes away stops it.
base::Result<std::unique_ptr<archives::Browser>> newBrowseArchive(const base::Context& ctx, std::string_view filename,
                                                                  std::string_view ecosystem, base::Reader& r,
                                                                  archives::ReopenFunc reopen,
                                                                  archives::StreamOptions limits);

// The whole blob in memory, as a reader rooted the way the browser roots
// it; more than 512 MiB fails with errArtifactTooLarge.
base::Result<archives::ReaderPtr> openArchive(std::string_view filename, base::Reader& r, std::string_view ecosystem);
// The same over bytes already read, which must outlive the reader.
base::Result<archives::ReaderPtr> openArchiveBytes(std::string_view filename, std::string_view data,
                                                   std::string_view ecosystem);
base::Result<std::string> readBrowseInput(base::Reader& r, int64_t limit);
std::string detectSingleRootDir(archives::Reader& r);

// What one pass over an archive held in memory finds under the limits: the
// bytes of all its files expanded and of the largest one.
struct archiveSize {
  int64_t expanded = 0, largest = 0;
};
base::Result<archiveSize> measureArchive(const base::Context& ctx, std::string_view filename, std::string_view data,
                                         const archives::StreamOptions& limits);

// Content types of archive files: by name first, then by the first bytes.
// Markup and SVG are served as plain text so that nothing a package holds
// renders as a document of this origin.
std::pair<std::string, bool> detectContentTypeFromPath(std::string_view path);
std::string detectContentTypeFromPrefix(std::string_view prefix);
bool isLikelyText(std::string_view path);

bool isBrowseLimitError(const base::Error& err);

// The JSON of a listing: the directory as asked and the entries in the
// order given.
std::string browseListJSON(const BrowseListResponse& resp);
BrowseFileInfo browseFileInfo(const archives::FileInfo& fi);

}  // namespace tarnwick::web
