#pragma once
// Keeping mirrors close to their upstreams. All requests for one repository
// share one refresh, a detached task that a client going away does not
// stop; a request waits for it only as long as its cached copy cannot serve.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gitcache/cache.h"
#include "gitcache/upstream.h"

namespace tarnwick::gitcache {

inline const base::Error errNoFetchAnswer = base::Error::New("upstream did not answer the fetch");

// One running refresh of one repository. done and checked are one-shot
// signals; err and fetching are written before the signal that publishes them.
struct refreshCall {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool checked = false;
  bool fetching = false;
  base::Error err;

  void markChecked(bool f);
  void finish(base::Error e);
};

base::Status ensureFresh(Cache& c, const base::Context& ctx, const std::shared_ptr<repo>& r, const std::string& url);
std::shared_ptr<refreshCall> startRefresh(Cache& c, const std::shared_ptr<repo>& r, const std::string& url);
base::Status refresh(Cache& c, const base::Context& ctx, const std::shared_ptr<repo>& r, const std::string& url,
                     refreshCall& call);
base::Status fetch(Cache& c, const base::Context& ctx, const std::string& dir, const std::string& url, int64_t limit,
                   reservation* budget, const std::vector<std::string>& options,
                   const std::vector<std::string>& refspecs);

struct localRefList {
  std::map<std::string, std::string> refs;  // heads and tags
  std::vector<std::string> wanted;          // refs/proxy/wanted/... in output order
};
// The lines of for-each-ref's "%(objectname) %(refname)" output.
localRefList parseLocalRefs(std::string_view out);
base::Result<localRefList> localRefs(Cache& c, const base::Context& ctx, const std::string& dir);

bool servesStale(const base::Error& err);
std::string_view errorType(const base::Error& err);
bool isTooLarge(Cache& c, const std::string& key);
void markTooLarge(Cache& c, const std::string& key);

}  // namespace tarnwick::gitcache
