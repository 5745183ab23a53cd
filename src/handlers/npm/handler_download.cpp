// npm tarballs and the audit endpoints.
#include <algorithm>

#include "base/io.h"
#include "base/time.h"
#include "base/url.h"
#include "core/artifacts/serve.h"
#include "core/integrity/integrity_checks.h"
#include "core/integrity/sri.h"
#include "core/jsonscan/jsonscan.h"
#include "core/policy/denylist.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "handlers/npm/handler.h"
#include "identity/purl/ecosystem.h"
#include "net/status.h"
#include "store/database/db.h"
#include "store/outage.h"

namespace tarnwick::handler {
namespace {

// Audit requests are held in memory whole; npm's bulk advisory requests
// stay far below this.
constexpr int64_t kAuditBodyLimit = 16 * 1024 * 1024;

// A body of a declared length, read into a buffer of exactly that size
// (reading to EOF would grow it by doubling, through twice the body).
base::Result<std::string> readDeclared(base::Reader& r, int64_t declared, int64_t limit) {
  // A declared length over the limit is refused before any allocation, so the buffer itself can
  // never exceed the limit the caller passes.
  if (declared > limit) return base::Fail(base::ErrTooLarge);
  std::string buf(static_cast<size_t>(declared), '\0');
  // A declared length of zero returns an empty body without touching the reader.
  if (buf.empty()) return buf;
  auto got = base::ReadFull(r, buf);
  // The error from filling the buffer is passed through unchanged; on success the string has
  // exactly the declared size.
  if (got.err) return base::Fail(got.err);
  return buf;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative
  // values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// ---- paths ----

std::pair<std::string, std::string> parseDownloadPath(std::string_view path) {
  // For example, "/@scope/pkg/-/pkg-1.0.0.tgz" splits at the first "/-/" into "@scope/pkg" and
  // "pkg-1.0.0.tgz". A path without "/-/" yields two empty strings, which handleDownload rejects.
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t at = path.find("/-/");
  if (at == std::string_view::npos) return {};
  // Decoded once already, as every path a handler reads.
  return {std::string(path.substr(0, at)), std::string(path.substr(at + 3))};
}

std::string escapeNPMDownloadPackage(std::string_view name) {
  size_t slash = name.find('/');
  // Only a well-formed scoped name keeps its slash literal. That means "@" plus at least one
  // character, then a slash, then a nonempty own part with no further slash. "@scope/pkg" becomes
  // the escaped scope, "/", and the escaped own part; any other name is escaped as one segment.
  if (slash != std::string_view::npos && slash > 1 && name.starts_with('@')) {
    std::string_view own = name.substr(slash + 1);
    if (!own.empty() && own.find('/') == std::string_view::npos) {
      return base::PathEscape(name.substr(0, slash)) + "/" + base::PathEscape(own);
    }
  }
  return base::PathEscape(name);
}

std::string npmVersionIntegrity(std::string_view packument, std::string_view version) {
  // dist.integrity is preferred, but only when it is present, nonempty and parses as SRI. A lookup
  // error or an unparsable value falls through to dist.shasum, which goes through sha1Checksum. If
  // neither is present, the result is an empty string.
  auto sri = jsonscan::LookupString(packument, {"versions", version, "dist", "integrity"});
  if (sri && *sri && !(*sri)->empty() && integrity::ParseSRI(**sri)) return **sri;
  auto shasum = jsonscan::LookupString(packument, {"versions", version, "dist", "shasum"});
  if (shasum && *shasum) return sha1Checksum(**shasum);
  return {};
}

base::Result<std::string> validateRegistryURL(std::string_view kind, std::string_view url,
                                              std::string_view sourceURL) {
  auto u = base::ParseURL(url);
  if (!u) return base::Fail(u.error(), fmt::format("parsing npm {} URL", kind));
  auto src = base::ParseURL(sourceURL);
  if (!src) return base::Fail(src.error(), "parsing npm upstream URL");
  // The candidate must keep the upstream's scheme and host, compared case-insensitively, and must
  // carry no user info or fragment.
  if (u->User || !u->Fragment.empty() || lower(u->Scheme) != lower(src->Scheme) ||
      lower(u->Host) != lower(src->Host)) {
    return base::Failf("npm {} URL does not match upstream registry", kind);
  }
  if (containsPathTraversal(u->Path) || u->Path.find('\\') != std::string::npos) {
    return base::Failf("npm {} URL contains path traversal", kind);
  }
  std::string_view basePath = src->Path;
  while (basePath.ends_with('/')) basePath.remove_suffix(1);
  if (!basePath.empty() && !u->Path.starts_with(std::string(basePath) + "/")) {
    return base::Failf("npm {} URL is outside upstream base path", kind);
  }
  // The parsed URL is serialized again, so the caller gets the checked form rather than the raw
  // input.
  return u->String();
}

// ---- the packument, once per request ----

void NPMHandler::rememberPackument(std::string_view key, const metadataResult& res) const {
  // A packument is only remembered when the proxy does not cache metadata itself, a TTL is set,
  // and the fetch succeeded fresh. get() reads these only in that same mode.
  if (proxy_->CacheMetadata || proxy_->MetadataTTL <= base::Duration::zero() || res.err || res.stale) return;
  // Each entry is stamped with the proxy clock, so get() can ignore entries older than
  // MetadataTTL.
  recentPackuments_.put(std::string(key), res, proxy_->clock());
}

const base::Result<std::string>& NPMHandler::packumentSource::get() {
  // The first result, a failure included, is memoized, so every later call in the same request
  // returns it without fetching again.
  if (res_) return *res_;
  auto [sourceURL, cacheName] = h_.sourceFor(pkg_);
  // A remembered copy is consulted only when a specific version is asked for and metadata caching
  // is off. Otherwise the fetch path always runs.
  if (!version_.empty() && !h_.proxy_->CacheMetadata) {
    if (auto recent = h_.recentPackuments_.get(cacheName, h_.proxy_->clock() - h_.proxy_->MetadataTTL)) {
      // A version published since is not in it: that one is asked for.
      auto body = h_.proxy_->decodedMetadataBody(*recent);
      if (body) {
        auto listed = jsonscan::Lookup(*body, {"versions", version_});
        if (listed && !listed->empty()) return *(res_ = std::move(body));
      }
    }
  }
  // The packument URL is the source URL plus the escaped package name. A successful fetch is
  // remembered before decoding, and both success and failure land in res_.
  auto doc = h_.proxy_->fetchOrCacheMetadata(ctx_, "npm", cacheName, sourceURL + "/" + base::PathEscape(pkg_), "",
                                             h_.packumentValidator(), h_.packumentAccept());
  if (doc) h_.rememberPackument(cacheName, *doc);
  res_ = doc ? h_.proxy_->decodedMetadataBody(*doc) : base::Fail(doc.error());
  return *res_;
}

// ---- the cooldown of one version ----

base::Result<bool> NPMHandler::versionInCooldown(std::string_view pkg, std::string_view version,
                                                 packumentSource& src) const {
  // A name that makes no package URL leaves both empty.
  return versionInCooldown(pkg, version, packagePURLStrings("npm", pkg, version).value_or(packagePURLs{}), src);
}

base::Result<bool> NPMHandler::versionInCooldown(std::string_view pkg, std::string_view version,
                                                 const packagePURLs& ids, packumentSource& src) const {
  // A package that no cooldown policy covers is never withheld.
  if (!proxy_->cooldownAppliesToPackage("npm", ids.Package)) return false;
  const bool routed = routes_.find(pkg) != nullptr;
  const std::string& versionPURL = ids.Version;
  const std::string& packagePURL = ids.Package;
  auto policy = proxy_->cooldown();
  // Routed packages skip stored publish times both here and when storing below, so their time
  // always comes from the packument.
  if (!routed) {
    if (auto published = proxy_->storedPublishTime(versionPURL)) {
      return !policy->IsAllowed("npm", packagePURL, *published);
    }
  }
  const base::Result<std::string>& doc = src.get();
  if (!doc) {
    // A package the registry does not know is not held back by cooldown; the later fetch reports
    // it missing.
    if (base::Is(doc.error(), errUpstreamNotFound)) return false;
    return base::Fail(doc.error());
  }
  auto entry = jsonscan::LookupString(*doc, {"time", version});
  if (!entry) return base::Fail(entry.error(), "parsing npm metadata");
  // A version with no time entry, or with one that is not RFC 3339, counts as outside the cooldown
  // rather than as an error.
  if (!*entry) return false;
  auto published = base::ParseRFC3339(**entry);
  if (!published) return false;
  // Storing is best effort. A failure is logged, except when the outage tracker has already noted
  // it as degraded.
  if (!routed && proxy_->DB) {
    if (auto st = proxy_->storePublishTime(versionPURL, packagePURL, *published);
        !st && !outage::Noted(st.error(), outage::Cost::Degraded)) {
      proxy_->log().Warn("cooldown: could not store npm publish time",
                         {{"package", std::string(pkg)}, {"version", std::string(version)}, {"error", st.error()}});
    }
  }
  // true means the policy refuses the version at this publish time, so the caller withholds it.
  return !policy->IsAllowed("npm", packagePURL, *published);
}

// ---- tarballs ----

void NPMHandler::handleDownload(net::ResponseWriter& w, net::Request& r) {
  auto [name, filename] = parseDownloadPath(r.Path);
  if (name.empty() || filename.empty() || !clientInputProblem(name).empty() ||
      !clientInputProblem(filename).empty()) {
    return JSONError(w, net::StatusBadRequest, "invalid request");
  }
  const std::string version = npm::VersionFromFilename(name, filename);
  if (version.empty()) return JSONError(w, net::StatusBadRequest, "could not determine version from filename");
  // Its fields are copies: made only for a log that keeps them.
  if (const base::Logger& log = proxy_->log(); log.Enabled(base::Level::Debug)) {
    log.Debug("npm download request", {{"package", name}, {"version", version}, {"filename", filename}});
  }

  // The denylist comes first, so a denied version is refused even when a pushed copy exists.
  if (versionDenied(proxy_->Denylist.get(), "npm", name, version)) {
    return JSONError(w, net::StatusForbidden,
                     ErrVersionDenied.Message() + ": " + purl::MakePURLString("npm", name, version));
  }
  // A pushed copy stands in for the registry's, whatever the cache holds.
  auto pushed = proxy_->GetLocalArtifact(r.Context(), "npm", name, version, filename);
  if (!pushed) return proxy_->serveArtifactError(w, pushed.error(), "failed to read pushed package");
  // A pushed artifact is served at once, bypassing cooldown and the cache.
  if (*pushed) return ServeArtifactRequest(w, &r, std::move(**pushed));
  // A hosted-only scope has nothing the registry may be asked for.
  if (proxy_->hostedOnly("npm", name)) return JSONError(w, net::StatusNotFound, "version not found");

  std::string routedName;
  // cachedName is the key used for the cooldown fallback, the cache lookup and the fetch below.
  const std::string_view cachedName = routes_.cacheFilename(name, filename, routedName);
  // The packument source is shared by the cooldown check and the fetch lambda, so the registry is
  // asked at most once.
  packumentSource src(*this, r.Context(), name, version);
  // Derived once for the cooldown and the cache lookup both.
  const base::Result<packagePURLs> ids = packagePURLStrings("npm", name, version);

  static const packagePURLs kNoPURLs;
  // A failed PURL derivation passes empty identifiers rather than aborting, so the cooldown and
  // the cache still run.
  auto withheld = versionInCooldown(name, version, ids ? *ids : kNoPURLs, src);
  if (!withheld) {
    // On a cooldown error, a cached tarball is served if there is one. Otherwise an upstream-held
    // condition gets its own reply, and only then is a 502 returned.
    if (proxy_->serveCachedDespiteCooldownError(w, r, "npm", name, version, cachedName, withheld.error())) return;
    if (writeUpstreamHeld(w, withheld.error())) return;
    proxy_->log().Warn("cooldown: could not read npm publish time",
                       {{"package", name}, {"version", version}, {"error", withheld.error()}});
    return JSONError(w, net::StatusBadGateway, "failed to check cooldown");
  }
  if (*withheld) {
    proxy_->log().Info("cooldown: withholding npm tarball", {{"package", name}, {"version", version}});
    // A withheld version gets the same 404 as a version that does not exist.
    return JSONError(w, net::StatusNotFound, "version not found");
  }

  auto result = [&]() -> base::Result<CacheResult> {
    // The cache is read only after the cooldown check, so a cached copy of a withheld version is
    // not served here.
    auto cached = proxy_->GetCachedArtifact(r.Context(), ids, cachedName);
    if (!cached) return base::Fail(cached.error());
    if (*cached) return std::move(**cached);
    // Only a cache miss needs the packument, for the tarball URL and its integrity.
    const base::Result<std::string>& doc = src.get();
    if (!doc) return base::Fail(doc.error(), "fetching npm metadata to verify tarball");
    // Only a miss goes upstream: a hit needs no source URL.
    const std::string sourceURL = sourceFor(name).first;
    std::string url;
    auto tarball = jsonscan::LookupString(*doc, {"versions", version, "dist", "tarball"});
    if (tarball && *tarball && !(*tarball)->empty()) {
      // A packument tarball URL that fails validateRegistryURL fails the download; it does not
      // fall back to the conventional path.
      auto checked = validateRegistryURL("tarball", **tarball, sourceURL);
      if (!checked) return base::Fail(checked.error());
      url = std::move(*checked);
    } else {
      // With no dist.tarball, the conventional registry path is built, for example
      // "<source>/@scope/pkg/-/pkg-1.0.0.tgz".
      url = sourceURL + "/" + escapeNPMDownloadPackage(name) + "/-/" + base::PathEscape(filename);
    }
    // The packument's integrity, or an empty string when it has none, is handed to the fetch with
    // the URL.
    return proxy_->getOrFetchArtifactFromURL(r.Context(), "npm", name, version, cachedName, url, {}, "",
                                             npmVersionIntegrity(*doc, version));
  }();
  if (!result) {
    const base::Error& err = result.error();
    // Errors are mapped in order: upstream 404 becomes 404, scan blocks and denials become 403, a
    // held upstream gets its own reply, and anything else is logged and returned as 502.
    if (base::Is(err, errUpstreamNotFound)) return JSONError(w, net::StatusNotFound, "package not found");
    if (base::Is(err, ErrScanBlocked) || base::Is(err, ErrVersionDenied)) {
      return JSONError(w, net::StatusForbidden, err.Message());
    }
    if (writeUpstreamHeld(w, err)) return;
    proxy_->log().Error("failed to get artifact", {{"error", err}});
    return JSONError(w, net::StatusBadGateway, "failed to fetch package");
  }
  ServeArtifactRequest(w, &r, std::move(*result));
}

// ---- audit ----

void NPMHandler::handleSecurity(net::ResponseWriter& w, net::Request& r) {
  if (r.Method != "POST") return JSONError(w, net::StatusMethodNotAllowed, "method not allowed");
  if (containsPathTraversal(r.Path)) return JSONError(w, net::StatusBadRequest, "invalid path");
  membudget::Hold held;  // declared first: released after the body is freed
  std::string body;
  if (r.Body) {
    // The body is held whole until the registry has answered: it waits for
    // room in the memory budget first, at its declared length (or a
    // nominal one when it comes chunked, counted at its real size once read).
    constexpr int64_t kUnknownLength = 1 << 20;
    // A declared length over the limit is refused before reserving memory. Chunked bodies are
    // capped by ReadAll instead.
    if (r.ContentLength > kAuditBodyLimit) {
      return JSONError(w, net::StatusRequestEntityTooLarge, "audit request too large");
    }
    // Reserve may wait for room. For example, a chunked body first reserves the nominal 1 MiB.
    auto hold = proxy_->Memory->Reserve(r.Context(), r.ContentLength >= 0 ? r.ContentLength : kUnknownLength);
    if (!hold) {
      if (writeUpstreamHeld(w, hold.error())) return;
      return;  // the client went away while it waited
    }
    held = std::move(*hold);
    // A declared length reads into an exact buffer. A chunked body goes through ReadAll with the
    // same 16 MiB cap, and its ErrTooLarge becomes a 413 below.
    auto read = r.ContentLength >= 0 ? readDeclared(*r.Body, r.ContentLength, kAuditBodyLimit)
                                     : base::ReadAll(*r.Body, kAuditBodyLimit);
    if (!read) {
      if (base::Is(read.error(), base::ErrTooLarge)) {
        return JSONError(w, net::StatusRequestEntityTooLarge, "audit request too large");
      }
      proxy_->log().Warn("npm audit request body unreadable", {{"path", r.Path}, {"error", read.error()}});
      return JSONError(w, net::StatusBadRequest, "could not read audit request");
    }
    body = std::move(*read);
    // The reservation is then set to the string's capacity, the memory actually held, which for a
    // chunked body can be above or below 1 MiB.
    held.Resize(static_cast<int64_t>(body.capacity()));
  }
  // RawPath keeps the client's original percent-encoding when set; otherwise the decoded path is
  // escaped again.
  std::string url = upstreamURL_ + (r.RawPath.empty() ? base::EscapePath(r.Path) : r.RawPath);
  if (!r.RawQuery.empty()) url += "?" + r.RawQuery;
  proxy_->log().Info("npm audit request", {{"path", r.Path}, {"bytes", static_cast<int64_t>(body.size())}});

  net::ClientRequest req = net::NewClientRequest(r.Context(), "POST", url);
  // Only these four headers are forwarded from the client, and only when they are nonempty.
  for (std::string_view h : {"Content-Type", "Content-Encoding", "Accept", "Accept-Encoding"}) {
    if (std::string_view v = r.Header.Get(h); !v.empty()) req.Header.Set(h, v);
  }
  // A body sent without Content-Type is labelled JSON.
  if (req.Header.Get("Content-Type").empty()) req.Header.Set("Content-Type", "application/json");
  req.SetBody(std::move(body));
  auto resp = proxy_->HTTPClient->Do(req);
  if (!resp) {
    if (writeUpstreamHeld(w, resp.error())) return;
    proxy_->log().Error("npm audit request failed", {{"path", r.Path}, {"error", resp.error()}});
    return JSONError(w, net::StatusBadGateway, "failed to reach upstream registry");
  }
  // The upstream answer is relayed to the client, then its body is closed with the close error
  // ignored.
  proxy_->relayResponse(w, r, *resp, url);
  (void)resp->Body->Close();
}

}  // namespace tarnwick::handler
