/*
 * Serves the NuGet v3 feed. Routes binds each path pattern to a member handler, and each handler
 * checks the client's path pieces with refuseInput before any upstream URL is built. The service
 * index comes through the proxy's metadata cache, with each resource @id pointed back at this
 * proxy according to its @type. Package downloads (.nupkg) go through the artifact cache, while
 * other flat-container files, search and autocomplete are relayed with a fresh GET. When the
 * cooldown is on, a download is checked against it before anything is fetched.
 */
#include "handlers/nuget/handler.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "base/json_value.h"
#include "base/text.h"
#include "base/url.h"
#include "config/retention.h"
#include "core/artifacts/serve.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "core/requests/relay.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "identity/vers/version.h"
#include "net/client.h"
#include "net/router.h"

namespace tarnwick::handler {

namespace bj = boost::json;

namespace {

// Retention needs to know every ecosystem before the configuration is
// validated, which happens before any handler is built.
[[maybe_unused]] const bool registered = [] {
  // This runs during static initialization of this file, so the nuget spec is in the default
  // registry before main runs; nugetRetentionKey below supplies its canonical package key.
  retention::DefaultRegistry().MustRegister(retention::Spec{
      .Key = "nuget", .ExtraDBEcosystems = {}, .CanonicalPackage = nugetRetentionKey, .SourcePackage = {}});
  return true;
}();

// With all set, every trailing slash goes ("a//" becomes "a"); otherwise at most one goes ("a//"
// becomes "a/"). The constructor strips all slashes from the upstreams but only one from the base
// URL.
std::string trimTrailing(std::string_view s, bool all) {
  if (all) {
    while (s.ends_with('/')) s.remove_suffix(1);
  } else if (s.ends_with('/')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// NuGet ids are at most 100 characters and versions shorter still; a
// longer piece is no package and is refused before it reaches upstream.
constexpr size_t kMaxSegment = 255;

// A segment longer than any id, version or file name NuGet allows.
bool overLongSegment(std::string_view path) {
  // Each segment's length is the distance from start to the next slash, or to the end. For "/a/b"
  // the segments are "", "a" and "b", and a trailing slash adds an empty last segment that always
  // passes.
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    if ((slash == std::string_view::npos ? path.size() : slash) - start > kMaxSegment) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

struct typeRoute {
  std::string_view type, path;
};
// Matched by exact @type string, and the first match wins. Types not listed keep upstream's @id.
// The registration paths are the three bases of kNuGetRegistrationBases, under the /nuget prefix.
constexpr typeRoute kResourceRoutes[] = {
    {"SearchQueryService", "/nuget/query"},
    {"SearchQueryService/3.0.0-rc", "/nuget/query"},
    {"SearchQueryService/3.5.0", "/nuget/query"},
    {"SearchAutocompleteService", "/nuget/autocomplete"},
    {"SearchAutocompleteService/3.5.0", "/nuget/autocomplete"},
    {"RegistrationsBaseUrl", "/nuget/v3/registration5-semver1/"},
    {"RegistrationsBaseUrl/3.0.0-rc", "/nuget/v3/registration5-semver1/"},
    {"RegistrationsBaseUrl/3.0.0-beta", "/nuget/v3/registration5-semver1/"},
    {"RegistrationsBaseUrl/3.4.0", "/nuget/v3/registration5-gz-semver1/"},
    {"RegistrationsBaseUrl/3.6.0", "/nuget/v3/registration5-gz-semver2/"},
    {"RegistrationsBaseUrl/Versioned", "/nuget/v3/registration5-gz-semver2/"},
    {"PackageBaseAddress/3.0.0", "/nuget/v3-flatcontainer/"},
};

}  // namespace

// ---- construction and routes ----

NuGetHandler::NuGetHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL,
                           std::string_view searchURL)
    : proxy_(std::move(proxy)),
      upstreamURL_(trimTrailing(upstreamURL.empty() ? kDefaultNuGetAPI : upstreamURL, true)),
      searchURL_(trimTrailing(searchURL.empty() ? kDefaultNuGetSearch : searchURL, true)),
      proxyURL_(trimTrailing(baseURL, false)),
      links_(upstreamURL_, proxyURL_) {}

std::shared_ptr<NuGetHandler> NewNuGetHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL) {
  return std::make_shared<NuGetHandler>(std::move(proxy), baseURL, "", "");
}

std::shared_ptr<NuGetHandler> NewNuGetHandlerWithUpstreams(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                           std::string_view upstreamURL, std::string_view searchURL) {
  return std::make_shared<NuGetHandler>(std::move(proxy), baseURL, upstreamURL, searchURL);
}

net::Handler NuGetHandler::Routes() {
  net::Router r;
  // Each route captures this as a raw pointer, so the NuGetHandler must outlive every use of the
  // handler that Routes returns.
  auto bind = [this](void (NuGetHandler::*fn)(net::ResponseWriter&, net::Request&)) {
    return [this, fn](net::ResponseWriter& w, net::Request& req) { (this->*fn)(w, req); };
  };
  r.Get("/v3/index.json", bind(&NuGetHandler::handleServiceIndex));
  r.Get("/v3-flatcontainer/{id}/{version}/{filename}", bind(&NuGetHandler::handleDownload));
  r.Get("/v3-flatcontainer/{id}/index.json", bind(&NuGetHandler::handleVersionList));
  // Each registration base gets a catch-all pattern, and everything below any of them goes to
  // handleRegistration.
  for (std::string_view base : kNuGetRegistrationBases) {
    r.Get(std::string(base) + "{rest...}", bind(&NuGetHandler::handleRegistration));
  }
  // Search and autocomplete share proxyUpstream, which sends them to searchURL_ because of their
  // path prefix.
  r.Get("/query", bind(&NuGetHandler::proxyUpstream));
  r.Get("/autocomplete", bind(&NuGetHandler::proxyUpstream));
  return r.AsHandler();
}

// Pieces are checked in order, and the first bad one is answered with 400 and logged. The length
// check runs only when clientInputProblem found nothing, so its reason takes priority. Callers
// return as soon as this returns true.
bool NuGetHandler::refuseInput(net::ResponseWriter& w, std::initializer_list<std::string_view> pieces) const {
  for (std::string_view piece : pieces) {
    std::string_view why = clientInputProblem(piece);
    if (why.empty() && overLongSegment(piece)) why = "has an over-long segment";
    if (!why.empty()) {
      proxy_->log().Debug("nuget request refused", {{"input", std::string(piece)}, {"reason", std::string(why)}});
      net::Error(w, "invalid request", 400);
      return true;
    }
  }
  return false;
}

// The name is folded with ComparisonForm, then only type, namespace and name are copied, so
// version, qualifiers and subpath never reach the canonical function. That function is built once,
// on the first call.
std::optional<std::string> nugetRetentionKey(const purl::PURL& p) {
  purl::PURL folded = p.ComparisonForm();
  purl::PURL bare;
  bare.Type = folded.Type;
  bare.Namespace = folded.Namespace;
  bare.Name = folded.Name;
  static const retention::CanonicalFunc canonical = retention::DefaultCanonical("nuget");
  return canonical(bare);
}

// ---- the service index ----

std::string NuGetHandler::rewriteNuGetURL(std::string_view type, std::string_view id) const {
  for (const typeRoute& route : kResourceRoutes) {
    if (route.type == type) return proxyURL_ + std::string(route.path);
  }
  return std::string(id);
}

// A root that is not an object is an error. When "resources" is missing or is not an array, the
// body is returned byte for byte. Entries that are not objects, or that lack a non-empty string
// @id, are left as they are. Every other result is re-encoded.
base::Result<std::string> NuGetHandler::rewriteServiceIndex(std::string_view body) const {
  auto v = base::json::DecodeValue(body);
  if (!v) return base::Fail(v.error());
  bj::object* root = v->if_object();
  if (root == nullptr) {
    return base::Fail(base::Error::New("json: cannot unmarshal non-object into Go value of type map[string]interface {}"));
  }
  bj::value* resources = root->if_contains("resources");
  if (resources == nullptr || !resources->is_array()) return std::string(body);
  for (bj::value& res : resources->get_array()) {
    bj::object* o = res.if_object();
    if (o == nullptr) continue;
    const bj::value* id = o->if_contains("@id");
    const bj::value* type = o->if_contains("@type");
    std::string_view idText = id != nullptr && id->is_string() ? std::string_view(id->get_string()) : "";
    std::string_view typeText = type != nullptr && type->is_string() ? std::string_view(type->get_string()) : "";
    if (!idText.empty()) {
      std::string rewritten = rewriteNuGetURL(typeText, idText);
      (*o)["@id"] = rewritten;
    }
  }
  return base::json::EncodeValue(*v);
}

void NuGetHandler::handleServiceIndex(net::ResponseWriter& w, net::Request& r) {
  proxy_->log().Debug("nuget service index request");
  // This is read through the metadata cache under one fixed name, so a cached index can still be
  // served, marked stale, when upstream fails.
  auto res = proxy_->FetchOrCacheMetadata(r.Context(), "nuget", "_service_index", upstreamURL_ + "/v3/index.json");
  if (!res) {
    // Upstream's 404 is passed on, held errors are answered by writeUpstreamHeld, and any other
    // failure becomes a 502.
    if (base::Is(res.error(), errUpstreamNotFound)) return net::Error(w, "not found", 404);
    if (writeUpstreamHeld(w, res.error())) return;
    proxy_->log().Error("upstream request failed", {{"error", res.error()}});
    return net::Error(w, "upstream request failed", 502);
  }
  std::string decoded;
  // decoded is handed over as storage for the view, so it must stay alive while body is used.
  auto body = proxy_->decodedMetadataView(*res, decoded);
  base::Result<std::string> rewritten = body ? rewriteServiceIndex(*body) : base::Fail(body.error());
  // With the cooldown on, a document that cannot be rewritten is an error; with it off, upstream's
  // bytes are served below instead.
  if (!rewritten && proxy_->cooldownEnabled()) return nugetMetadataError(w, rewritten.error());
  w.Header().Set("Content-Type", "application/json");
  // A copy served because upstream is down says so, as every cached
  // document does.
  markStale(w, res->stale);
  // The fallback relays the cached bytes with their Content-Encoding and sets no Content-Length.
  if (!rewritten) {
    proxy_->log().Warn("failed to rewrite service index, proxying original", {{"error", rewritten.error()}});
    if (!res->contentEncoding.empty()) w.Header().Set("Content-Encoding", res->contentEncoding);
    w.WriteHeader(200);
    if (r.Method != "HEAD") (void)w.Write(res->bytes());
    return;
  }
  // Content-Length is set for HEAD too, so a HEAD reports the size of the body it omits.
  w.Header().Set("Content-Length", std::to_string(rewritten->size()));
  w.WriteHeader(200);
  if (r.Method != "HEAD") (void)w.Write(*rewritten);
}

// ---- package files ----

void NuGetHandler::handleDownload(net::ResponseWriter& w, net::Request& r) {
  const std::string_view id = r.PathValue("id");
  const std::string_view version = r.PathValue("version");
  const std::string_view filename = r.PathValue("filename");
  if (id.empty() || version.empty() || filename.empty()) return net::Error(w, "invalid request", 400);
  if (refuseInput(w, {id, version, filename})) return;
  // Flat-container paths carry versions as NuGet writes them; anything else
  // names no package file and would only cost an upstream round trip.
  if (!vers::validVersionForScheme(version, "nuget")) return net::Error(w, "invalid request", 400);

  // The cooldown is judged before the file type, so every file under a withheld version gets a
  // 404, not only the .nupkg.
  if (proxy_->cooldownEnabled()) {
    auto allowed = nugetDownloadAllowed(r.Context(), id, version);
    if (!allowed) return nugetMetadataError(w, allowed.error());
    if (!*allowed) return JSONError(w, 404, "version not found");
  }
  // Non-package files are relayed uncached, and their request path is used as the client wrote it,
  // without lower-casing.
  if (!filename.ends_with(".nupkg")) return proxyUpstream(w, r);

  proxy_->log().Debug("nuget download request", {{"id", std::string(id)},
                                                 {"version", std::string(version)},
                                                 {"filename", std::string(filename)}});
  // The id is lower-cased both in the upstream URL and in the cache name, so "Foo.Bar" and
  // "foo.bar" share one artifact. The version keeps its case.
  const std::string lower = base::ToLower(id);
  const std::string url = upstreamURL_ + "/v3-flatcontainer/" + escapeUpstreamSegment(lower) + "/" +
                          escapeUpstreamSegment(version) + "/" + escapeUpstreamSegment(filename);
  auto result =
      proxy_->getOrFetchArtifactFromURL(r.Context(), "nuget", lower, version, filename, url, net::Header{}, "", "");
  if (!result) return proxy_->serveArtifactError(w, result.error(), "failed to fetch package");
  ServeArtifactRequest(w, &r, std::move(*result));
}

// ---- pass-through ----

void NuGetHandler::proxyUpstream(net::ResponseWriter& w, net::Request& r) {
  if (refuseInput(w, {r.Path})) return;
  std::string url;
  // Only the search paths keep the client's query string. For example, "/query" with query "q=x"
  // becomes searchURL_ + "/query?q=x". Other paths go to upstreamURL_ without their query.
  if (r.Path.starts_with("/query") || r.Path.starts_with("/autocomplete")) {
    url = searchURL_ + escapeUpstreamPath(r.Path) + "?" + r.RawQuery;
  } else {
    url = upstreamURL_ + escapeUpstreamPath(r.Path);
  }
  proxy_->log().Debug("proxying to upstream", {{"url", url}});
  // Always a GET: a HEAD from the client is answered from the GET's head
  // without its body, so upstreams that treat HEAD apart cannot differ.
  net::ClientRequest req = net::NewClientRequest(r.Context(), "GET", url);
  // Only Accept-Encoding is forwarded, so upstream may compress the body in any encoding the
  // client accepts.
  if (std::string_view enc = r.Header.Get("Accept-Encoding"); !enc.empty()) req.Header.Set("Accept-Encoding", enc);
  net::Client fallback;
  // When the proxy has no client configured, a default one is used; it lives only in this call.
  const net::Client& client = proxy_->HTTPClient ? *proxy_->HTTPClient : fallback;
  auto resp = client.Do(req);
  if (!resp) {
    if (writeUpstreamHeld(w, resp.error())) return;
    proxy_->log().Error("upstream request failed", {{"error", resp.error()}});
    return net::Error(w, "upstream request failed", 502);
  }
  // relayResponse writes the status, headers and body to the client, and the upstream body is
  // closed only after that.
  proxy_->relayResponse(w, r, *resp, url);
  (void)resp->Body->Close();
}

}  // namespace tarnwick::handler
