/*
 * Serves Conda channel paths. Routes binds each pattern to a member through a wrapper that runs
 * refuseInput first, so no handler sees a path that failed the segment checks. Package files go to
 * the artifact cache under channel/name and version. Compressed repodata goes through proxyCached,
 * and anything else is relayed upstream. proxyCached, answerAbsent and fetchDocument share
 * absent_, which records upstream 404s per cache key. A recorded 404 is repeated within the
 * metadata TTL, and it is also given in place of an upstream failure. At static initialization the
 * file also registers the "conda" retention spec, whose canonical keys come from
 * condaRetentionKey.
 */
#include "handlers/conda/handler.h"

#include "base/text.h"
#include "config/retention.h"
#include "core/artifacts/cache_key.h"
#include "core/artifacts/serve.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "handlers/conda/shard_index.h"
#include "net/router.h"

namespace tarnwick::handler {
namespace {

// Retention needs to know every ecosystem before the configuration is
// validated, which happens before any handler is built.
[[maybe_unused]] const bool registered = [] {
  // MustRegister runs once, when the static initializer runs; `registered` is only there to force
  // that call.
  retention::DefaultRegistry().MustRegister(retention::Spec{
      .Key = "conda", .ExtraDBEcosystems = {}, .CanonicalPackage = condaRetentionKey, .SourcePackage = {}});
  return true;
}();


// The compressed forms of a repodata document that clients try before the
// plain one.
bool isCompressedRepodata(std::string_view filename) {
  // The plain document is not in this list: "repodata.json.bz2" and "repodata.json.zst" match, but
  // "repodata.json" and "repodata_shards.msgpack.zst" do not.
  for (std::string_view suffix : {".json.zst", ".json.bz2", ".json.gz", ".json.xz"}) {
    if (filename.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace

CondaHandler::CondaHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL)
    : proxy_(std::move(proxy)),
      upstreamURL_(configuredUpstreamURL(upstreamURL, kDefaultCondaUpstream)),
      proxyURL_(baseURL.ends_with('/') ? baseURL.substr(0, baseURL.size() - 1) : baseURL) {}

std::shared_ptr<CondaHandler> NewCondaHandlerWithUpstream(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                          std::string_view upstreamURL) {
  return std::make_shared<CondaHandler>(std::move(proxy), baseURL, upstreamURL);
}

net::Handler CondaHandler::Routes() {
  net::Router r;
  // The returned lambdas capture this by pointer, so the CondaHandler must outlive the
  // net::Handler that Routes returns.
  auto bind = [this](void (CondaHandler::*fn)(net::ResponseWriter&, net::Request&)) {
    return [this, fn](net::ResponseWriter& w, net::Request& req) {
      if (refuseInput(w, req)) return;
      (this->*fn)(w, req);
    };
  };
  // Each route goes through bind, so refuseInput runs before every member below.
  r.Get("/{channel}/{arch}/repodata.json", bind(&CondaHandler::handleRepodata));
  r.Get("/{channel}/{arch}/repodata.json.bz2", bind(&CondaHandler::handleRepodataVariant));
  r.Get("/{channel}/{arch}/current_repodata.json", bind(&CondaHandler::handleRepodata));
  r.Get("/{channel}/{arch}/repodata_from_packages.json", bind(&CondaHandler::handleRepodata));
  r.Get("/{channel}/{arch}/repodata_shards.msgpack.zst", bind(&CondaHandler::handleShardIndex));
  r.Get("/{channel}/{arch}/shards/{filename}", bind(&CondaHandler::handleShard));
  r.Get("/{channel}/{arch}/cooldown-shards/{bucket}/{rest...}", bind(&CondaHandler::handleCooldownShard));
  // Names with no literal route above, such as "repodata.json.zst" or "foo-1.0-0.conda", can reach
  // handleDownload through this pattern, which is why it checks the filename again.
  r.Get("/{channel}/{arch}/{filename}", bind(&CondaHandler::handleDownload));
  return r.AsHandler();
}

bool CondaHandler::cooldownActive() const { return proxy_->cooldownEnabled(); }

bool CondaHandler::refuseInput(net::ResponseWriter& w, const net::Request& r) const {
  // Every segment of the path names a channel, a subdirectory or a file;
  // none may carry control bytes, climb with "..", or outgrow any name a
  // channel uses. Refused here, a request never reaches the upstream.
  // No channel, subdirectory or file name holds a "/", so an escaped one
  // could only move the request elsewhere in the upstream's tree.
  std::string_view why = requestPathProblem(r.Path);
  // The escaped-slash check sees RawPath, because r.Path is already decoded; "a%2Fb" would
  // otherwise read as the two segments "a" and "b".
  if (why.empty() && hasEncodedSlash(r.RawPath)) why = "has an escaped slash in a segment";
  if (why.empty()) return false;
  proxy_->log().Debug("conda request refused", {{"path", std::string(r.Path)}, {"reason", std::string(why)}});
  net::Error(w, "invalid path", 400);
  return true;
}

// Example: path "/conda-forge/noarch/repodata.json" gives the configured upstream followed by that
// same path, each segment escaped.
std::string CondaHandler::upstreamFor(std::string_view path) const { return upstreamURL_ + escapeUpstreamPath(path); }

// The upstream URL is hashed along with the path, so handlers with different upstreams never share
// a cache entry for the same path.
std::string CondaHandler::cacheKey(std::string_view path) const { return hashedCacheKey({upstreamURL_, path}); }

// ---- package files and other files of a subdirectory ----

std::pair<std::string, std::string> CondaFilenameIdentity(std::string_view filename) {
  std::string_view rest = filename;
  // ".conda" is tried first. A name with neither suffix is split whole.
  if (!base::CutSuffix(rest, ".conda")) base::CutSuffix(rest, ".tar.bz2");
  std::vector<std::string_view> fields;
  // Splits on every "-". "scikit-learn-1.4.0-py312_0.tar.bz2" gives
  // ["scikit","learn","1.4.0","py312_0"].
  for (size_t start = 0;;) {
    const size_t dash = rest.find('-', start);
    fields.push_back(rest.substr(start, dash == std::string_view::npos ? rest.npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // Fewer than three fields leaves no room for name, version and build, so the result is the empty
  // pair.
  if (fields.size() < 3) return {};
  // The version is the next-to-last field, so dashes inside the name are kept: in the example
  // above it is "1.4.0".
  const std::string_view version = fields[fields.size() - 2];
  if (version.empty() || version[0] < '0' || version[0] > '9') return {};
  // The offset of version inside rest, minus one for its leading dash, ends the name. For
  // "numpy-1.26.4-py312_0" the offset is 6, so the name is "numpy".
  const size_t nameEnd = static_cast<size_t>(version.data() - rest.data()) - 1;
  return {std::string(rest.substr(0, nameEnd)), std::string(version)};
}

void CondaHandler::handleDownload(net::ResponseWriter& w, net::Request& r) {
  const std::string_view channel = r.PathValue("channel");
  const std::string_view arch = r.PathValue("arch");
  const std::string_view filename = r.PathValue("filename");
  // A shard file addressed straight under the subdirectory is handled as a shard, not as a
  // download.
  if (filename.size() > 11 && filename.ends_with(".msgpack.zst")) return handleShard(w, r);

  if (filename.ends_with(".tar.bz2") || filename.ends_with(".conda")) {
    auto [name, version] = CondaFilenameIdentity(filename);
    // An empty name means the filename could not be parsed. The request then falls through to the
    // plain relay at the end.
    if (!name.empty()) {
      proxy_->log().Debug("conda download request", {{"channel", std::string(channel)},
                                                     {"arch", std::string(arch)},
                                                     {"name", name},
                                                     {"version", version}});
      // Example: channel "conda-forge", arch "noarch" and "numpy-1.26.4-py312_0.conda" become
      // package "conda-forge/numpy", version "1.26.4" and file
      // "noarch/numpy-1.26.4-py312_0.conda".
      auto result = proxy_->getOrFetchArtifactFromURL(r.Context(), "conda", std::string(channel) + "/" + name,
                                                      version, std::string(arch) + "/" + std::string(filename),
                                                      upstreamFor(r.Path), net::Header{}, "", "");
      if (!result) return proxy_->serveArtifactError(w, result.error(), "failed to fetch package");
      ServeArtifactRequest(w, &r, std::move(*result));
      return;
    }
  } else if (filename.starts_with("repodata") || filename.starts_with("current_repodata")) {
    // Under cooldown, any repodata name that lands here is a form the filter does not serve, so it
    // gets a 404 with the explanatory text. The plain forms have their own routes.
    if (cooldownActive()) return net::Error(w, kCondaOnlyRepodata, 404);
    // The compressed forms of repodata are index documents like the others:
    // kept as sent, so that clients that read them work offline too.
    if (isCompressedRepodata(filename)) return proxyCached(w, r);
  }
  // Reached by everything else, including package names that did not parse, and by repodata names
  // outside the compressed list. None of these is cached.
  proxy_->ProxyUpstream(w, r, upstreamFor(r.Path), {"Accept-Encoding"});
}

void CondaHandler::proxyCached(net::ResponseWriter& w, net::Request& r) {
  // JSON documents are asked for gzip-encoded and kept so; the rest are
  // compressed already.
  const std::string_view encoding = r.Path.ends_with(".json") ? "gzip" : "identity";
  const std::string url = upstreamFor(r.Path);
  const std::string key = cacheKey(r.Path);
  // With metadata caching off, no 404s are remembered and no stored copy is consulted.
  if (!proxy_->CacheMetadata) return proxy_->proxyCachedWithEncoding(w, r, url, "conda", key, encoding, "*/*");
  // Order matters: a recent 404 is answered before the stored copy is looked at, and the upstream
  // is asked only when both miss.
  if (answerAbsent(w, key) || proxy_->serveStoredMetadata(w, r, "conda", key, false)) return;
  auto res = fetchDocument(r, key, url, encoding);
  if (!res) return proxy_->writeMetadataFetchError(w, res.error());
  proxy_->writeMetadataCachedResponseWithEncoding(w, r, "conda", key, res->bytes(), res->contentType,
                                                  res->contentEncoding);
}

bool CondaHandler::answerAbsent(net::ResponseWriter& w, std::string_view key) const {
  if (!proxy_->CacheMetadata) return false;
  std::optional<base::Time> seen = absent_.Seen(key);
  // Example: with a TTL of 5 minutes, a 404 seen 2 minutes ago is repeated. One seen 6 minutes ago
  // is not, and the upstream is asked again.
  if (!seen || !(proxy_->clock() - *seen < proxy_->MetadataTTL)) return false;
  net::Error(w, "not found", 404);
  return true;
}

base::Result<metadataResult> CondaHandler::fetchDocument(const net::Request& r, const std::string& key,
                                                         const std::string& url, std::string_view acceptEncoding) {
  auto res = proxy_->fetchOrCacheMetadata(r.Context(), "conda", key, url, acceptEncoding, nullptr, "*/*");
  if (res) {
    // Success clears the record, so a document that reappears upstream is never answered with its
    // old 404.
    absent_.Forget(key);
    return res;
  }
  if (!proxy_->CacheMetadata) return res;
  // Only the upstream's own 404 is recorded. Other failures leave the record as it was.
  if (base::Is(res.error(), errUpstreamNotFound)) {
    absent_.Remember(key, proxy_->clock());
  } else if (absent_.Seen(key)) {
    proxy_->log().Debug("conda upstream unavailable, answering its last 404",
                        {{"url", url}, {"error", res.error()}});
    return base::Fail(errUpstreamNotFound);
  }
  return res;
}

// ---- retention ----

std::optional<std::string> condaRetentionKey(const purl::PURL& p) {
  // Both spellings give the same text. Namespace "conda-forge" with name "NumPy", and an empty
  // namespace with name "conda-forge/NumPy", each yield "conda-forge/NumPy".
  const std::string full = p.Namespace.empty() ? p.Name : p.Namespace + "/" + p.Name;
  const size_t slash = full.find('/');
  // The text needs exactly one "/" with something on each side. "a/b/c", "/b" and "a/" are all
  // rejected.
  if (slash == std::string::npos || slash == 0 || slash + 1 == full.size() ||
      full.find('/', slash + 1) != std::string::npos) {
    return std::nullopt;
  }
  // Only the package part is lowered and the channel keeps its case. "conda-forge/NumPy" becomes
  // "conda-forge/numpy".
  const std::string name = full.substr(0, slash + 1) + base::ToLower(full.substr(slash + 1));
  // Built on the first call and reused afterward. The default canonical form is then applied to a
  // PURL whose name holds channel/name and whose namespace and version are empty.
  static const retention::CanonicalFunc canonical = retention::DefaultCanonical("conda");
  return canonical(purl::New(p.Type, "", name, ""));
}

}  // namespace tarnwick::handler
