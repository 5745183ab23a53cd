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

// Comparisons hold both archives whole in memory, so at most two run at
// once in the process; a third is refused at once rather than queued.
class compareLimiter {
 public:
  bool tryAcquire();
  void release();
  int activeForTest();

 private:
  std::mutex mu;
  int active = 0;
};

struct BrowseFileInfo {
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  bool IsDir = false;
  std::string ModTime;  // "2006-01-02 15:04:05"; the zero time when unknown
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
                   archives::StreamOptions browseLimits = {});

  // GET /api/browse/{ecosystem}/* and /api/compare/{ecosystem}/*.
  void Routes(net::Router& r);
  compareLimiter& compares() { return compares_; }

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
  archives::StreamOptions browseLimits_;
};

// The browser over an opened blob: the format from the artifact's file
// name, npm's fixed "package/" root, otherwise the detected common root.
base::Result<std::unique_ptr<archives::Browser>> newBrowseArchive(std::string_view filename,
                                                                  std::string_view ecosystem, base::Reader& r,
                                                                  archives::ReopenFunc reopen,
                                                                  archives::StreamOptions limits);

// The whole blob in memory, as a reader rooted the way the browser roots
// it; more than 512 MiB fails with errArtifactTooLarge.
base::Result<archives::ReaderPtr> openArchive(std::string_view filename, base::Reader& r, std::string_view ecosystem);
base::Result<std::string> readBrowseInput(base::Reader& r, int64_t limit);
std::string detectSingleRootDir(archives::Reader& r);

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
