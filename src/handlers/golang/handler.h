#pragma once
// The Go module proxy protocol under /go: version lists, version
// information, go.mod files, @latest and module zips, plus the checksum
// database and the vulnerability database passed through under "sumdb/"
// and "vulndb/".
//
// Lists, @latest and documents of versions that may still change are
// cached for the metadata TTL; documents of canonical versions never
// change and are stored once. Zips are cached artifacts. The protocol
// carries no links, so every document reaches the client byte for byte.
// With a release cooldown, young versions leave lists and @latest and
// their files are refused; a version's publish time is the Time of its
// .info document, remembered in the database once known.
//
// One handler serves every request at once; its only mutable state is the
// checksum databases' reachability memory, under its own lock.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "core/proxy.h"
#include "handlers/golang/module.h"
#include "identity/purl/purl.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

// The public services, used when nothing else is configured.
inline constexpr std::string_view kDefaultGoProxy = "https://proxy.golang.org";
inline constexpr std::string_view kDefaultGoSumDBName = "sum.golang.org";
inline constexpr std::string_view kDefaultGoSumDBURL = "https://sum.golang.org";
inline constexpr std::string_view kDefaultGoVulnDB = "https://vuln.go.dev";

// The reachability memory of the checksum databases.
class goSumDBProbes {
 public:
  // A database whose last failure is younger than this counts as failing.
  static constexpr base::Duration kWindow = base::Second * 60;

  explicit goSumDBProbes(std::function<base::Time()> now) : now_(std::move(now)) {}
  bool recentlyFailed(const std::string& name);
  void record(const std::string& name, bool success);
  // A failure of an attempt begun at start, unless a success was recorded
  // since then by another request.
  void recordFailure(const std::string& name, base::Time start);

  base::Duration timeout{};  // zero: 5 seconds

 private:
  std::function<base::Time()> now_;
  std::mutex mu_;
  std::map<std::string, base::Time> failed_, succeeded_;
};

class GoHandler {
 public:
  GoHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL);

  // Every path below the mount prefix, in one function.
  net::Handler Routes();
  void handleRequest(net::ResponseWriter& w, net::Request& r);

  // Names to base URLs; an empty table keeps the public database.
  void SetSumDBs(const std::map<std::string, std::string>& dbs);
  void SetSumDBOffline(bool offline) { sumDBOffline_ = offline; }
  void SetVulnDB(std::string_view url);

  const std::string& upstreamURL() const { return upstreamURL_; }
  const std::string& proxyURL() const { return proxyURL_; }
  const std::map<std::string, std::string>& sumDBs() const { return sumDBs_; }
  const std::string& vulnDBURL() const { return vulnDBURL_; }
  goSumDBProbes& sumDBProbes() { return probes_; }

  // ---- the module routes ----
  void proxyVersionFile(net::ResponseWriter& w, net::Request& r, std::string_view escapedModule,
                        std::string_view module, std::string_view file);
  void handleDownload(net::ResponseWriter& w, net::Request& r, std::string_view escapedModule,
                      std::string_view escapedVersion);
  void discardOtherModulesZip(std::string_view escapedModule, std::string_view module, std::string_view version,
                              std::string_view filename);

  // ---- the cooldown ----
  bool checkCooldown(net::ResponseWriter& w, net::Request& r, std::string_view escapedModule,
                     std::string_view module, std::string_view version);
  void serveCooldownList(net::ResponseWriter& w, net::Request& r, std::string_view escapedModule,
                         std::string_view module);
  void serveCooldownInfo(net::ResponseWriter& w, net::Request& r, std::string_view escapedModule,
                         std::string_view module, std::string_view file);
  void serveCooldownLatest(net::ResponseWriter& w, net::Request& r, std::string_view escapedModule,
                           std::string_view module);
  base::Result<std::vector<std::string>> allowedVersions(const base::Context& ctx, std::string_view escapedModule,
                                                         std::string_view module);
  base::Result<base::Time> publishTime(const base::Context& ctx, std::string_view escapedModule,
                                       std::string_view module, std::string_view version);
  bool allowedAt(std::string_view module, base::Time t);
  base::Result<metadataResult> fetchGoMetadata(const base::Context& ctx, std::string_view escapedModule,
                                               std::string_view module, std::string_view file);
  void storePublishTime(std::string_view module, std::string_view version, base::Time t);

  // ---- the checksum and vulnerability databases ----
  void handleSumDB(net::ResponseWriter& w, net::Request& r, std::string_view rest);
  void handleVulnDB(net::ResponseWriter& w, net::Request& r, std::string_view path);
  bool sumDBReachable(const net::Request& r, const std::string& name, const std::string& baseURL);

 private:
  bool cooldownOn() const;
  void writeGoMetadataError(net::ResponseWriter& w, const base::Error& err);
  void refuseCooldown(net::ResponseWriter& w, std::string_view module, std::string_view version);
  void writeInfo(net::ResponseWriter& w, std::string_view body);
  std::string upstreamPath(std::string_view escapedModule, std::string_view file) const;

  void serveCachedSumDBTile(net::ResponseWriter& w, net::Request& r, const std::string& name,
                            const std::string& url, const Proxy::metadataCheckFunc& check, const std::string& key);
  void proxySumDB(net::ResponseWriter& w, net::Request& r, const std::string& name, const std::string& url,
                  const Proxy::metadataCheckFunc& check, const std::string& key, bool refresh);
  base::Status probeSumDB(const base::Context& ctx, const std::string& name, const std::string& baseURL);
  bool cachedTreeServes(const base::Context& ctx, const std::string& key, const Proxy::metadataCheckFunc& check);
  std::optional<metadataResult> readCachedSumDB(const base::Context& ctx, const std::string& key,
                                                const Proxy::metadataCheckFunc& check, base::Time* fetchedAt);

  std::shared_ptr<Proxy> proxy_;
  std::string upstreamURL_;
  std::string proxyURL_;
  std::map<std::string, std::string> sumDBs_;
  bool sumDBOffline_ = false;
  goSumDBProbes probes_;
  std::string vulnDBURL_;
};

std::shared_ptr<GoHandler> NewGoHandlerWithUpstream(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                    std::string_view upstreamURL);

// Cache keys of the databases: the name (or URL) and path hashed, so a
// changed base URL never reuses another database's answers.
std::string goSumDBCacheKey(std::string_view name, std::string_view baseURL, std::string_view path);
std::string goVulnDBCacheKey(std::string_view baseURL, std::string_view path);
// The test of a checksum database answer for the database path; empty for
// paths whose answers are not checked.
Proxy::metadataCheckFunc goSumDBResponseCheck(std::string_view path);
Proxy::metadataCheckFunc goVulnDBResponseCheck(bool compressed, std::string_view path);

// The retention key of a module package URL: lower-cased whole, as the
// policy compares Go modules.
std::optional<std::string> golangRetentionKey(const purl::PURL& p);

}  // namespace tarnwick::handler
