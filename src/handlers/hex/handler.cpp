/*
 * Serves the Hex routes: fixed registry resources go through the proxy's cache, a package document
 * is rebuilt while a cooldown applies, and tarball downloads are checked against a declared
 * checksum. A cooldown request goes through timedPackage, which describes two fetches: the signed
 * registry document and the API release list, which parseHexReleases turns into publish times. The
 * listing lambda and the rewrite lambda each decode the document and extract its payload with the
 * registry helpers. The rewrite goes through cachedRewrite and is served by serveHexPackage with
 * its validators. Downloads try the artifact cache first; on a miss they read the tarball checksum
 * from the same package document before fetching.
 */
#include "handlers/hex/handler.h"

#include <set>

#include "base/time.h"
#include "config/retention.h"
#include "core/artifacts/cache_key.h"
#include "core/artifacts/serve.h"
#include "core/jsonscan/sorted.h"
#include "core/metadata/rewrite_cache.h"
#include "core/metadata/withheld_versions.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "handlers/hex/registry.h"
#include "identity/purl/ecosystem.h"
#include "net/router.h"

namespace tarnwick::handler {
namespace {

// Retention needs to know every ecosystem before the configuration is
// read.
[[maybe_unused]] const bool registered = [] {
  // The lambda runs once, while this file's static objects are initialized; the bool exists only
  // to give that call a place to run.
  retention::DefaultRegistry().MustRegister(
      retention::Spec{.Key = "hex", .ExtraDBEcosystems = {}, .CanonicalPackage = retention::DefaultCanonical("hex")});
  return true;
}();

std::string trimAll(std::string_view url, std::string_view fallback) {
  if (url.empty()) url = fallback;
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

std::pair<std::string, std::string> parseTarballFilename(std::string_view filename) {
  if (filename.ends_with(".tar")) filename.remove_suffix(4);
  const size_t dash = filename.find('-');
  // An input of "-1.0" (empty name), "foo-" (empty version) or one with no dash returns two empty
  // strings, which handleDownload checks.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == filename.size()) return {};
  return {std::string(filename.substr(0, dash)), std::string(filename.substr(dash + 1))};
}

base::Result<publishTimes> parseHexReleases(std::string_view body) {
  // Decoded strictly: a document that is not the API's JSON (an HTML error
  // page, say) must fail the lookup, not read as a package without releases.
  auto fail = [](const base::Error& e) { return base::Fail(e, "parsing hex releases"); };
  auto top = jsonscan::SortedMembers(body);
  if (!top) return fail(top.error());
  publishTimes times;
  const jsonscan::RawMember* releases = jsonscan::FindMember(*top, "releases");
  // A missing or null "releases" member is a package with no releases, so the result is an empty
  // map rather than an error.
  if (!releases || releases->value == "null") return times;
  auto elements = jsonscan::ArrayElements(releases->value);
  if (!elements) return fail(elements.error());
  for (std::string_view el : *elements) {
    // A null element is skipped instead of failing the whole document.
    if (el == "null") continue;
    auto members = jsonscan::SortedMembers(el);
    if (!members) return fail(members.error());
    std::optional<std::string> version, inserted;
    for (const auto& m : *members) {
      // Only these two keys are decoded; other members may hold any type without making the
      // document fail.
      if (m.key != "version" && m.key != "inserted_at") continue;
      if (m.value == "null") continue;
      auto text = jsonscan::StringValue(m.value);
      if (!text) return fail(base::Errorf("{} is not a string", m.key));
      (m.key == "version" ? version : inserted) = std::move(*text);
    }
    // An element without a version adds nothing, even when it has an inserted_at.
    if (!version) continue;
    base::Time t{};
    if (inserted) {
      // An inserted_at that does not parse leaves t at zero instead of failing the document.
      if (auto parsed = base::ParseRFC3339(*inserted)) t = *parsed;
    }
    times[*version] = t;  // a version listed twice: the later one wins
  }
  return times;
}

HexHandler::HexHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL,
                       std::string_view apiURL)
    : proxy_(std::move(proxy)),
      upstreamURL_(trimAll(upstreamURL, kDefaultHexRepository)),
      apiURL_(trimAll(apiURL, kDefaultHexAPI)),
      proxyURL_(baseURL.ends_with('/') ? baseURL.substr(0, baseURL.size() - 1) : baseURL) {}

// Empty upstream strings make the constructor's trimAll pick kDefaultHexRepository and
// kDefaultHexAPI.
std::shared_ptr<HexHandler> NewHexHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL) {
  return std::make_shared<HexHandler>(std::move(proxy), baseURL, "", "");
}

std::shared_ptr<HexHandler> NewHexHandlerWithUpstreams(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                       std::string_view upstreamURL, std::string_view apiURL) {
  return std::make_shared<HexHandler>(std::move(proxy), baseURL, upstreamURL, apiURL);
}

// Each route calls a member function through the captured this pointer, so the returned handler
// must not outlive this object; the whole router is wrapped by rejectQueryChars.
net::Handler HexHandler::Routes() {
  net::Router r;
  auto bind = [this](void (HexHandler::*fn)(net::ResponseWriter&, net::Request&)) {
    return [this, fn](net::ResponseWriter& w, net::Request& req) { (this->*fn)(w, req); };
  };
  r.Get("/tarballs/{filename}", bind(&HexHandler::handleDownload));
  // "names" and "versions" share proxyCached, which derives both the cache key and the upstream
  // path from the request path.
  r.Get("/names", bind(&HexHandler::proxyCached));
  r.Get("/versions", bind(&HexHandler::proxyCached));
  r.Get("/packages/{name}", bind(&HexHandler::handlePackages));
  r.Get("/public_key", bind(&HexHandler::proxyUpstream));
  return rejectQueryChars(r.AsHandler());
}

timedMetadata HexHandler::timedPackage(std::string_view name) const {
  timedMetadata t;
  t.ecosystem = "hex";
  t.docKey = "packages/" + std::string(name);
  t.docURL = upstreamURL_ + "/packages/" + escapeUpstreamSegment(name);
  const std::string apiPath = "api/packages/" + std::string(name);
  // The API document is keyed by hashing the API base together with its path, while its URL
  // escapes the name as a path segment.
  t.timesKey = hashedCacheKey({apiURL_, apiPath});
  t.timesURL = apiURL_ + "/api/packages/" + escapeUpstreamSegment(name);
  t.timesAccept = "application/json";
  t.parseTimes = parseHexReleases;
  return t;
}

void HexHandler::proxyCached(net::ResponseWriter& w, net::Request& r) {
  // Only the fixed routes and validated package names come here.
  std::string_view key = r.Path;
  if (key.starts_with('/')) key.remove_prefix(1);
  // The request path without its leading '/' serves as both the cache key and the path appended to
  // upstreamURL_.
  proxy_->ProxyCached(w, r, upstreamURL_ + "/" + escapeUpstreamPath(key), "hex", key, "*/*");
}

// The public key goes to ProxyUpstream rather than ProxyCached, with "Accept" as the only header
// named.
void HexHandler::proxyUpstream(net::ResponseWriter& w, net::Request& r) {
  proxy_->ProxyUpstream(w, r, upstreamURL_ + "/public_key", {"Accept"});
}

void HexHandler::handlePackages(net::ResponseWriter& w, net::Request& r) {
  const std::string name(r.PathValue("name"));
  // The name is checked before any fetch, so an invalid one never reaches the cache or the
  // upstream.
  if (!validRequestSegment(name)) return net::Error(w, "invalid package name", 400);
  // With no cooldown the document is served as cached, its signature intact.
  if (!proxy_->cooldownApplies("hex", name)) return proxyCached(w, r);

  proxy_->log().Info("hex package request with cooldown", {{"name", name}});
  const int64_t limit = proxy_->metadataSizeLimit();
  // Lists the versions of the fetched registry document so fetchTimedMetadata can pair them with
  // publish times; the payload is gunzipped under the metadata size limit.
  auto listVersions = [this, limit](const metadataResult& doc) -> base::Result<std::vector<std::string>> {
    std::string decoded;
    auto body = proxy_->decodedMetadataView(doc, decoded);
    if (!body) return base::Fail(body.error());
    auto payload = hex::signedPayload(*body, limit);
    if (!payload) return base::Fail(payload.error());
    return hex::packageReleaseVersions(*payload);
  };
  timedDocuments docs;
  // Fills docs with both the registry document and the publish times; an error in either is
  // reported before listed is looked at, each with its own response.
  auto listed = proxy_->fetchTimedMetadata(r.Context(), listVersions, timedPackage(name), docs);
  if (docs.doc.err) return proxy_->writeMetadataFetchError(w, docs.doc.err);
  if (docs.times.err) return proxy_->writeCooldownLookupError(w, "hex", name, docs.times.err);
  if (!listed) {
    proxy_->log().Error("failed to read hex package", {{"name", name}, {"error", listed.error()}});
    return net::Error(w, "failed to filter package metadata", 502);
  }

  // The withheld check is asked per version with this purl, not with the bare name.
  const std::string pkg = purl::MakePURLString("hex", name, "");
  Proxy& p = *proxy_;
  // The lambda builds the served bytes and the kept version list; cachedRewrite receives the
  // document bytes and docs.rewriteDigest() with it, and the lambda captures docs and p by
  // reference.
  auto rewritten = proxy_->cachedRewrite(
      r.Context(), "hex", proxyURL_, "packages/" + name, docs.doc.bytes(), docs.rewriteDigest(),
      [&](std::string_view) -> base::Result<Proxy::rewriteOutput> {
        std::string decoded;
        auto body = p.decodedMetadataView(docs.doc, decoded);
        if (!body) return base::Fail(body.error());
        // The payload is inflated once for both the listing and the filter.
        auto payload = hex::signedPayload(*body, limit);
        if (!payload) return base::Fail(payload.error());
        auto versions = hex::packageReleaseVersions(*payload);
        if (!versions) return base::Fail(versions.error());
        Proxy::rewriteOutput out;
        std::set<std::string> withheld;
        withheldVersions cooled(p.log(), "hex", {"package", name});
        for (auto& v : *versions) {
          // Withheld versions are logged through cooled and collected in a set for the filter; the
          // rest go to out.kept in document order.
          if (docs.withheld(p, "hex", pkg, v)) {
            cooled.add("cooldown: filtering hex version", {{"package", name}, {"version", v}});
            withheld.insert(std::move(v));
          } else {
            out.kept.push_back(std::move(v));
          }
        }
        // With nothing withheld the original gzip bytes are kept, so the repository's signature
        // still verifies.
        if (withheld.empty()) {
          out.body = std::string(*body);  // the repository's own signed bytes
          return out;
        }
        // Drops the withheld release fields, wraps the payload in an envelope holding only field 1
        // and gzips it; with versions 1.0 and 1.1 and only 1.1 cooling, only the 1.0 release
        // remains.
        auto filtered = hex::filterPackageReleases(*payload, withheld, nullptr);
        if (!filtered) return base::Fail(filtered.error(), "filtering releases");
        auto gz = gzipBytes(hex::unsignedEnvelope(*filtered));
        if (!gz) return base::Fail(gz.error());
        out.body = std::move(*gz);
        return out;
      });
  // A null content covers both a failed rewrite and a result with nothing readable in it.
  metadataBytes content = rewritten ? rewritten->content() : nullptr;
  if (!content) {
    // A cancelled request gets no response written.
    if (r.Context().Err()) return;
    proxy_->log().Error("failed to filter hex package",
                        {{"name", name},
                         {"error", rewritten ? base::Error::New("unreadable rewrite") : rewritten.error()}});
    return net::Error(w, "failed to filter package metadata", 502);
  }
  // The response is stale if either the document or the publish times came from a stale copy.
  markStale(w, docs.doc.stale || docs.times.stale);
  serveHexPackage(w, r, *rewritten);
}

// ETag and Last-Modified are set before the conditional check, so a 304 carries them too; the body
// is sent as stored, and a HEAD request gets the headers and length without it.
void HexHandler::serveHexPackage(net::ResponseWriter& w, const net::Request& r, const rewrittenMetadata& m) {
  net::Header& h = w.Header();
  h.Set("ETag", m.validators.etag);
  // A zero last-modified time sends no Last-Modified header.
  if (!m.validators.lastModified.IsZero()) h.Set("Last-Modified", base::FormatHTTPDate(m.validators.lastModified));
  if (notModified(r, m.validators.etag, m.validators.lastModified)) {
    w.WriteHeader(304);
    return;
  }
  metadataBytes body = m.content();
  h.Set("Content-Type", "application/octet-stream");
  // The document is itself a gzip file, sent as the repository sends it.
  h.Set("Content-Encoding", "gzip");
  h.Set("Content-Length", std::to_string(body->size()));
  w.WriteHeader(200);
  if (r.Method != "HEAD") (void)w.Write(*body);
}

void HexHandler::handleDownload(net::ResponseWriter& w, net::Request& r) {
  const std::string filename(r.PathValue("filename"));
  // Only names ending in ".tar" that pass the segment check reach the parser.
  if (filename.empty() || !filename.ends_with(".tar") || !validRequestSegment(filename)) {
    return net::Error(w, "invalid filename", 400);
  }
  auto [name, version] = parseTarballFilename(filename);
  if (name.empty() || version.empty()) return net::Error(w, "could not parse tarball filename", 400);
  proxy_->log().Debug("hex download request", {{"name", name}, {"version", version}, {"filename", filename}});

  // A lookup error is served at once, and a hit is served from the cache without reading the
  // package document.
  auto cached = proxy_->GetCachedArtifact(r.Context(), "hex", name, version, filename);
  if (!cached) return proxy_->serveArtifactError(w, cached.error(), "failed to fetch package");
  if (*cached) return ServeArtifactRequest(w, &r, std::move(**cached));

  // A miss is verified against the checksum the package document declares
  // for the tarball, so a file host that sends other bytes never fills the
  // cache. The document is the one the registry routes cache.
  timedMetadata t = timedPackage(name);
  // The same document key and URL as the package routes, so the check reads the document those
  // routes cached.
  metadataResult doc = proxy_->lookupMetadata(r.Context(), "hex", t.docKey, t.docURL, "*/*", "identity", nullptr);
  if (doc.err) {
    // Upstream not-found becomes 404, a held upstream writes its own response, and any other
    // failure is 502.
    if (base::Is(doc.err, errUpstreamNotFound)) return net::Error(w, "not found", 404);
    if (writeUpstreamHeld(w, doc.err)) return;
    proxy_->log().Error("failed to fetch hex package to verify tarball", {{"name", name}, {"error", doc.err}});
    return net::Error(w, "failed to fetch package", 502);
  }
  std::string digest;
  std::string decoded;
  // A failure to decode the document, extract the payload or find the release leaves digest empty,
  // and the download still goes ahead.
  if (auto body = proxy_->decodedMetadataView(doc, decoded)) {
    if (auto payload = hex::signedPayload(*body, proxy_->metadataSizeLimit())) {
      // The release's 32 checksum bytes become 64 hex digits after "sha256:".
      if (auto sum = hex::releaseOuterChecksum(*payload, version)) digest = "sha256:" + *sum;
    }
  }
  if (digest.empty()) {
    proxy_->log().Debug("hex package declares no tarball checksum", {{"name", name}, {"version", version}});
  }
  const std::string url = upstreamURL_ + "/tarballs/" + escapeUpstreamSegment(filename);
  // The digest is passed on even when empty; the file comes from the repository's "/tarballs/"
  // path with the filename escaped as one segment.
  auto res = proxy_->GetOrFetchArtifactFromURLWithDigest(r.Context(), "hex", name, version, filename, url, digest);
  if (!res) return proxy_->serveArtifactError(w, res.error(), "failed to fetch package");
  ServeArtifactRequest(w, &r, std::move(*res));
}

}  // namespace tarnwick::handler
