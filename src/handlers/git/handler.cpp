/*
 * Serves Git clones and fetches through the Git cache. serve first diverts any path containing
 * "/info/lfs/" to the LFS code; otherwise parse turns the path, method and headers into a mirror
 * key, an upstream URL and open options, using repository. For upload-pack posts the request body
 * is read before the cache is opened, while info/refs requests carry no body. During streaming,
 * the connection's deadlines are raised to two hours, stallWriter bounds each single write, and a
 * scope guard shortens the write deadline again when serve returns.
 */
#include "handlers/git/handler.h"

#include "base/log.h"
#include "base/url.h"
#include "core/metrics/metrics.h"
#include "core/proxy.h"
#include "gitcache/refresh.h"
#include "gitcache/upstream.h"
#include "net/response_controller.h"
#include "net/status.h"

namespace tarnwick::handler {

namespace {

// Clones of large repositories stream for a long time: the connection's
// deadlines are lifted this far, while every single write stays bounded by
// the write stall.
constexpr base::Duration kRequestDeadline = std::chrono::hours(2);

// Removes at most one trailing "/".
std::string_view trimOneSlash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// Control bytes, DEL and backslash are refused inside repository path segments.
bool badSegmentByte(unsigned char ch) { return ch < 0x20 || ch == 0x7f || ch == '\\'; }

// Bounds each write to the client by the stall time, then puts the
// request's long deadline back, so a client that stops reading is cut off
// while one that keeps reading may take hours.
class stallWriter final : public net::ResponseWriterWrapper {
 public:
  stallWriter(net::ResponseWriter& w, net::ResponseController& rc, base::Duration stall, base::MonoTime deadline)
      : ResponseWriterWrapper(w), rc_(rc), stall_(stall), deadline_(deadline) {}
  // Both deadline calls ignore failures, so the write goes ahead under whatever deadline is in
  // force.
  base::IOResult Write(std::string_view data) override {
    (void)rc_.SetWriteDeadline(base::MonoNow() + stall_);
    auto res = inner_.Write(data);
    (void)rc_.SetWriteDeadline(deadline_);
    return res;
  }

 private:
  net::ResponseController& rc_;
  base::Duration stall_;
  base::MonoTime deadline_;
};

}  // namespace

GitHandler::GitHandler(std::shared_ptr<Proxy> proxy, std::shared_ptr<gitcache::Cache> cache,
                       const config::UpstreamConfig& upstream)
    : proxy_(std::move(proxy)), cache_(std::move(cache)) {
  for (const auto& [name, entry] : upstream.Git) {
    gitUpstream u;
    u.GitUpstream = entry;
    // The trimmed URL is used both for the cache directory and for every repository URL built in
    // repository.
    u.GitUpstream.URL = std::string(trimOneSlash(entry.URL));
    u.dir = gitcache::UpstreamDir(name, u.GitUpstream.URL);
    // True only when the configuration holds no credentials within this URL; each request to this
    // upstream passes it on as OpenOptions.FetchWants.
    u.fetchWants = !upstream.HasAuthWithin(u.GitUpstream.URL);
    upstreams_.emplace(name, std::move(u));
  }
}

std::shared_ptr<GitHandler> NewGitHandler(std::shared_ptr<Proxy> proxy, std::shared_ptr<gitcache::Cache> cache,
                                          const config::UpstreamConfig& upstream) {
  return std::make_shared<GitHandler>(std::move(proxy), std::move(cache), upstream);
}

GitHandler& GitHandler::WithBaseURL(std::string_view baseURL) {
  baseURL_ = std::string(trimOneSlash(baseURL));
  return *this;
}

parsed<gitRepository> GitHandler::repository(std::string_view text) const {
  parsed<gitRepository> out;
  const size_t slash = text.find('/');
  const std::string name(text.substr(0, slash));
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  // An unknown upstream is a 404 before the repository path is looked at.
  auto up = upstreams_.find(name);
  if (up == upstreams_.end()) return {{}, net::StatusNotFound, "unknown upstream"};

  std::vector<std::string_view> segments;
  // Empty pieces are kept, so a bare "<upstream>" yields one empty segment and "a//b" an empty
  // middle one; both are refused below.
  for (std::string_view r = rest;;) {
    const size_t s = r.find('/');
    segments.push_back(r.substr(0, s));
    if (s == std::string_view::npos) break;
    r.remove_prefix(s + 1);
  }
  bool carriedGit = false;
  // Only the last segment may carry ".git", and it is removed once: "org/repo.git" becomes
  // "org/repo", while "org.git/repo" is refused in the loop.
  if (segments.back().ends_with(".git")) {
    segments.back().remove_suffix(4);
    carriedGit = true;
  }
  std::string path, escaped;
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view seg = segments[i];
    const bool bad = seg.empty() || seg == "." || seg == ".." || (i + 1 < segments.size() && seg.ends_with(".git")) ||
                     std::any_of(seg.begin(), seg.end(), [](char ch) { return badSegmentByte(ch); });
    if (bad) return {{}, net::StatusNotFound, "invalid repository path"};
    if (i > 0) {
      path += '/';
      escaped += '/';
    }
    path += seg;
    // path keeps the raw segments for the allow-list and the cache key; escaped holds each segment
    // path-escaped for the upstream URL and the LFS links.
    escaped += base::PathEscape(seg);
  }
  const gitUpstream& u = up->second;
  // The allow-list sees the path without ".git".
  if (!u.GitUpstream.AllowsRepo(path)) return {{}, net::StatusNotFound, "repository not found"};
  out.value.upstreamName = name;
  out.value.upstream = &u;
  // With dir "d", both "org/repo" and "org/repo.git" give key "d/org/repo.git", so the two
  // spellings share one mirror. The URL keeps ".git" only when the request carried it.
  out.value.key = u.dir + "/" + path + ".git";
  out.value.url = u.GitUpstream.URL + "/" + escaped + (carriedGit ? ".git" : "");
  out.value.path = std::move(path);
  out.value.escapedPath = std::move(escaped);
  return out;
}

parsed<gitRequest> GitHandler::parse(const net::Request& r) const {
  std::string_view path = r.Path;
  if (path.starts_with('/')) path.remove_prefix(1);
  gitRequest req;
  // info/refs sets Refresh. The service is checked before the method, so a POST with an unknown
  // service gets 403, not 405.
  if (path.ends_with("/info/refs")) {
    path.remove_suffix(std::string_view("/info/refs").size());
    req.open.Refresh = true;
    const auto query = base::ParseQuery(r.RawQuery);
    const std::string service = query.values.Get("service");
    // receive-pack is matched separately only to give the push-specific message.
    if (service == "git-receive-pack") return {{}, net::StatusForbidden, "pushing is not supported"};
    if (service != "git-upload-pack") return {{}, net::StatusForbidden, "only the smart HTTP protocol is supported"};
    if (r.Method != "GET") return {{}, net::StatusMethodNotAllowed, "method not allowed"};
  } else if (path.ends_with("/git-upload-pack")) {
    path.remove_suffix(std::string_view("/git-upload-pack").size());
    if (r.Method != "POST") return {{}, net::StatusMethodNotAllowed, "method not allowed"};
    // An exact string comparison, so a Content-Type carrying parameters is refused with 415.
    if (r.Header.Get("Content-Type") != "application/x-git-upload-pack-request")
      return {{}, 415, "unsupported content type"};
  } else if (path.ends_with("/git-receive-pack")) {
    // Pushes are refused whatever the method.
    return {{}, net::StatusForbidden, "pushing is not supported"};
  } else {
    return {{}, net::StatusNotFound, "not found"};
  }
  auto repo = repository(path);
  if (repo.status != 0) return {{}, repo.status, std::move(repo.message)};
  req.open.FetchWants = repo.value.upstream->fetchWants;
  req.key = std::move(repo.value.key);
  req.url = std::move(repo.value.url);
  return {std::move(req), 0, {}};
}

void GitHandler::serve(net::ResponseWriter& w, net::Request& r) {
  std::string_view path = r.Path;
  if (path.starts_with('/')) path.remove_prefix(1);
  // Split at the first "/info/lfs/": the part before it is parsed as "<upstream>/<repository
  // path>" and may end in ".git".
  if (const size_t at = path.find("/info/lfs/"); at != std::string_view::npos) {
    serveLFS(w, r, path.substr(0, at), path.substr(at + std::string_view("/info/lfs/").size()));
    return;
  }
  auto parsedReq = parse(r);
  if (parsedReq.status != 0) {
    net::Error(w, parsedReq.message, parsedReq.status);
    return;
  }
  const gitRequest& req = parsedReq.value;
  std::optional<gitcache::Request> body;
  // The body is read only for upload-pack. This happens before the deadlines are raised and before
  // the cache is opened, so a bad or oversized body is answered without touching the mirror.
  if (!req.open.Refresh) {
    auto read = cache_->ReadRequest(r);
    if (!read) {
      serveRequestError(w, req, read.error());
      return;
    }
    body.emplace(std::move(*read));
  }

  // Computed once and shared by the connection deadlines and by stallWriter, which restores it
  // after each write.
  const base::MonoTime deadline = base::MonoNow() + kRequestDeadline;
  net::ResponseController rc(w);
  {
    auto readSt = rc.SetReadDeadline(deadline);
    auto writeSt = rc.SetWriteDeadline(deadline);
    // Failing to raise the deadlines is only logged; the request proceeds under the server's
    // existing deadlines.
    if (!readSt || !writeSt) {
      base::Error joined = base::Join({readSt ? base::Error() : readSt.error(), writeSt ? base::Error() : writeSt.error()});
      proxy_->Logger.Warn("git: cannot extend the request deadlines", {{"error", joined}});
    }
  }
  // Every later write goes through sw, error replies included.
  stallWriter sw(w, rc, writeStall, deadline);
  // Whatever the server still writes after the handler returns is bounded
  // by one stall again. Declared after the body, so it runs before the
  // spooled body is closed, and before the lease (below) is released.
  struct resetDeadline {
    net::ResponseController& rc;
    base::Duration stall;
    ~resetDeadline() { (void)rc.SetWriteDeadline(base::MonoNow() + stall); }
  } reset{rc, writeStall};

  auto lease = cache_->Open(r.Context(), req.key, req.url, req.open);
  if (!lease) {
    serveError(sw, r, lease.error());
    return;
  }
  if (req.open.Refresh) {
    // Hit and miss are counted only on info/refs, so upload-pack posts are not counted.
    if (lease->Hit()) metrics::RecordArtifactCacheHit("git");
    else metrics::RecordArtifactCacheMiss("git");
    lease->ServeInfoRefs(sw, r);
  } else {
    lease->ServeUploadPack(sw, r, *body);
  }
  // Release is reached only on the success path; every earlier return happens before a lease
  // exists.
  lease->Release();
}

void GitHandler::serveRequestError(net::ResponseWriter& w, const gitRequest& req, const base::Error& err) {
  // Only an oversized body is logged and answered with 413; any other read failure gets 400.
  if (base::Is(err, gitcache::errRequestBodyTooLarge)) {
    proxy_->Logger.Warn("git: request body passed the limit", {{"repository", req.key}});
    net::Error(w, "request body too large", net::StatusRequestEntityTooLarge);
    return;
  }
  net::Error(w, "cannot read the request body", net::StatusBadRequest);
}

void GitHandler::serveError(net::ResponseWriter& w, net::Request& r, const base::Error& err) {
  // Nothing is written once the client's context is done.
  if (r.Context().IsDone()) return;
  if (base::Is(err, gitcache::errNotFoundUpstream)) return net::Error(w, "repository not found", net::StatusNotFound);
  if (base::Is(err, gitcache::errUpstreamRefused))
    return net::Error(w, "upstream refused the request", net::StatusBadGateway);
  // Both size-limit errors map to 507 and reuse the error's own message.
  if (base::Is(err, gitcache::errRepoTooLarge))
    return net::Error(w, gitcache::errRepoTooLarge.Message(), 507);
  if (base::Is(err, gitcache::errCacheFull))
    return net::Error(w, gitcache::errCacheFull.Message(), 507);
  net::Error(w, "upstream unavailable", net::StatusBadGateway);
}

}  // namespace tarnwick::handler
