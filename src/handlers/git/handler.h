#pragma once
// Git over smart HTTP under /git: clones and fetches of the configured Git
// upstreams' repositories, answered from the Git cache's bare mirrors, and
// the Git LFS download API beside them. Pushes are refused.
//
//   /<upstream>/<repository path>/info/refs?service=git-upload-pack  GET
//   /<upstream>/<repository path>/git-upload-pack                     POST
//   /<upstream>/<repository path>/info/lfs/...                        LFS
//
// The handler keeps no state per repository; the only shared mutable state
// is the table of upstream LFS download links kept for a short while.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/time.h"
#include "config/upstream.h"
#include "core/artifacts/artifacts.h"
#include "gitcache/serve.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class Proxy;

// ---- LFS documents ----

struct lfsObject {
  std::string oid;
  int64_t size = 0;
};

struct lfsAction {
  std::string href;
  std::map<std::string, std::string> header;
  int64_t expires_in = 0;
  std::string expires_at;
};

struct lfsObjectError {
  int code = 0;
  std::string message;
};

struct lfsObjectResponse {
  std::string oid;
  int64_t size = 0;
  bool authenticated = false;
  std::map<std::string, lfsAction> actions;
  std::optional<lfsObjectError> error;
};

struct lfsBatchResponse {
  std::string transfer;
  std::vector<lfsObjectResponse> objects;
  std::string hash_algo;
};

// Upstream download links handed out by batch answers, kept so that the
// download that usually follows needs no second batch call. Bounded in
// entries, and each lives until shortly before the upstream said it ends.
class lfsDownloads {
 public:
  static constexpr size_t kMax = 4096;
  void put(const std::string& repo, const std::string& oid, int64_t size, base::Time now, const lfsAction& action);
  std::optional<lfsAction> get(const std::string& repo, const std::string& oid, int64_t size, base::Time now);
  void drop(const std::string& repo, const std::string& oid);
  size_t size();

 private:
  struct kept {
    int64_t size = 0;
    lfsAction action;
    base::Time expires;
  };
  std::mutex mu_;
  std::optional<std::map<std::pair<std::string, std::string>, kept>> entries_;
};

bool validLFSHref(std::string_view href);

// ---- the handler ----

struct gitUpstream {
  config::GitUpstream GitUpstream;  // URL without its trailing "/"
  std::string dir;                  // the upstream's directory in the cache
  bool fetchWants = false;          // no credentials configured for it
};

struct gitRepository {
  std::string upstreamName;
  std::string path;  // segments joined by "/", without ".git"
  const gitUpstream* upstream = nullptr;
  std::string key;  // "<dir>/<path>.git"
  std::string url;
  std::string escapedPath;
};

struct gitRequest {
  gitcache::OpenOptions open;
  std::string key;
  std::string url;
};

// What parse and repository give back: the result, or the reply instead.
template <class T>
struct parsed {
  T value;
  int status = 0;
  std::string message;
};

class GitHandler {
 public:
  GitHandler(std::shared_ptr<Proxy> proxy, std::shared_ptr<gitcache::Cache> cache,
             const config::UpstreamConfig& upstream);

  GitHandler& WithBaseURL(std::string_view baseURL);
  void serve(net::ResponseWriter& w, net::Request& r);

  parsed<gitRequest> parse(const net::Request& r) const;
  parsed<gitRepository> repository(std::string_view text) const;

  // The longest one write to a Git client may take; tests shorten it.
  base::Duration writeStall = std::chrono::seconds(120);
  // The wall clock of the kept-link table; tests move it.
  std::function<base::Time()> now = [] { return base::Now(); };
  lfsDownloads& keptDownloads() { return lfsDownloads_; }

 private:
  void serveRequestError(net::ResponseWriter& w, const gitRequest& req, const base::Error& err);
  void serveError(net::ResponseWriter& w, net::Request& r, const base::Error& err);

  // Git LFS (lfs.cpp).
  void serveLFS(net::ResponseWriter& w, net::Request& r, std::string_view repoPart, std::string_view rest);
  void serveLFSBatch(net::ResponseWriter& w, net::Request& r, const gitRepository& repo);
  base::Result<lfsBatchResponse> lfsBatch(const base::Context& ctx, std::string_view ref,
                                          const std::vector<lfsObject>& objects, const gitRepository& repo);
  std::optional<std::vector<lfsObjectResponse>> lfsBatchFromCache(net::Request& r,
                                                                  const std::vector<lfsObject>& objects,
                                                                  const base::Error& failure,
                                                                  const gitRepository& repo);
  void serveLFSUpstreamError(net::ResponseWriter& w, net::Request& r, const base::Error& failure,
                             const gitRepository& repo);
  std::string lfsObjectURL(std::string_view oid, int64_t size, const gitRepository& repo) const;
  void serveLFSObject(net::ResponseWriter& w, net::Request& r, const std::string& oid, int64_t size,
                      const gitRepository& repo);
  std::optional<lfsAction> lfsFreshDownload(net::ResponseWriter& w, net::Request& r, const std::string& oid,
                                            int64_t size, const gitRepository& repo);
  std::optional<CacheResult> fetchLFSObject(net::ResponseWriter& w, net::Request& r, const std::string& oid,
                                            int64_t size, const gitRepository& repo);
  base::Result<CacheResult> cacheLFSObject(const base::Context& ctx, const std::string& oid, int64_t size,
                                           const gitRepository& repo, const lfsAction& action);

  std::shared_ptr<Proxy> proxy_;
  std::shared_ptr<gitcache::Cache> cache_;
  std::map<std::string, gitUpstream> upstreams_;
  std::string baseURL_;
  lfsDownloads lfsDownloads_;
};

std::shared_ptr<GitHandler> NewGitHandler(std::shared_ptr<Proxy> proxy, std::shared_ptr<gitcache::Cache> cache,
                                          const config::UpstreamConfig& upstream);

}  // namespace tarnwick::handler
