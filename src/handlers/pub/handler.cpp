/*
 * Serves the pub package API and version archives through the shared proxy. A package document is
 * fetched or taken from the metadata cache and passed to rewriteMetadata. That function parses it
 * once, points each version's archive_url back at this proxy, drops versions the cooldown
 * withholds and may replace "latest". A download first clears a cached archive that was fetched
 * from a URL without the archive suffix, then serves the cached artifact. On a miss it reads the
 * expected SHA-256 from the same cached package document through pubArchiveDigest and fetches the
 * archive with that digest. The handler holds only the proxy and the two base URLs fixed at
 * construction.
 */
#include "handlers/pub/handler.h"

#include <algorithm>

#include "base/text.h"
#include "base/time.h"
#include "config/retention.h"
#include "core/artifacts/cache_key.h"
#include "core/artifacts/serve.h"
#include "core/jsonscan/jsonscan.h"
#include "core/jsonscan/sorted.h"
#include "core/metadata/withheld_versions.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "identity/purl/ecosystem.h"
#include "net/router.h"
#include "store/database/db.h"
#include "store/outage.h"

namespace tarnwick::handler {
namespace {

// Retention needs to know every ecosystem before the configuration is
// read.
[[maybe_unused]] const bool registered = [] {
  // The lambda runs once, during static initialisation of registered, so the pub spec is in the
  // registry before any configuration is read; the bool only anchors the call.
  retention::DefaultRegistry().MustRegister(
      retention::Spec{.Key = "pub", .ExtraDBEcosystems = {}, .CanonicalPackage = retention::DefaultCanonical("pub")});
  return true;
}();

// ^[A-Za-z_][A-Za-z0-9_]*$
bool validPubName(std::string_view name) {
  // Empty names and names longer than kMaxRequestSegment fail before any character is looked at.
  if (name.empty() || name.size() > kMaxRequestSegment) return false;
  // The first character may be a letter or underscore only; later ones may also be digits, so
  // "_a1" passes while "1a" and "a-b" fail.
  auto word = [](char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!word(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return word(c) || (c >= '0' && c <= '9'); });
}



}  // namespace

PubHandler::PubHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL)
    : proxy_(std::move(proxy)), proxyURL_(baseURL.ends_with('/') ? baseURL.substr(0, baseURL.size() - 1) : baseURL) {
  std::string_view up = upstreamURL.empty() ? kDefaultPubUpstream : upstreamURL;
  while (up.ends_with('/')) up.remove_suffix(1);
  upstreamURL_ = std::string(up);
}

std::shared_ptr<PubHandler> NewPubHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL) {
  // The empty upstream makes the constructor pick kDefaultPubUpstream.
  return std::make_shared<PubHandler>(std::move(proxy), baseURL, "");
}

std::shared_ptr<PubHandler> NewPubHandlerWithUpstream(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                      std::string_view upstreamURL) {
  return std::make_shared<PubHandler>(std::move(proxy), baseURL, upstreamURL);
}

net::Handler PubHandler::Routes() {
  net::Router r;
  // Each route closure captures the raw this pointer, so the handler must outlive the returned
  // net::Handler.
  auto bind = [this](void (PubHandler::*fn)(net::ResponseWriter&, net::Request&)) {
    return [this, fn](net::ResponseWriter& w, net::Request& req) { (this->*fn)(w, req); };
  };
  // A bare "/packages/" reaches handleDownload too, which rejects it with 400 because it holds no
  // "/versions/".
  r.Get("/packages/", bind(&PubHandler::handleDownload));
  r.Get("/packages/{rest...}", bind(&PubHandler::handleDownload));
  r.Get("/api/packages/{name}", bind(&PubHandler::handlePackageMetadata));
  return rejectQueryChars(r.AsHandler());
}

std::string PubHandler::archiveURL(std::string_view name, std::string_view version) const {
  return proxyURL_ + "/pub/packages/" + std::string(name) + "/versions/" + std::string(version) + ".tar.gz";
}

// ---- the package document ----

void PubHandler::handlePackageMetadata(net::ResponseWriter& w, net::Request& r) {
  const std::string name(r.PathValue("name"));
  // The name is checked before it is used in the upstream URL and as the cache key.
  if (!validRequestSegment(name)) return net::Error(w, "invalid package name", 400);
  proxy_->log().Debug("pub metadata request", {{"package", name}});
  // The cache key is the bare name with the same URL that handleDownload uses, so both share one
  // cached document.
  auto doc = proxy_->FetchOrCacheMetadata(r.Context(), "pub", name,
                                          upstreamURL_ + "/api/packages/" + escapeUpstreamSegment(name));
  if (!doc) {
    if (base::Is(doc.error(), errUpstreamNotFound)) return net::Error(w, "not found", 404);
    // writeUpstreamHeld writes its own response when the error is one it handles; only other
    // errors become a 502.
    if (writeUpstreamHeld(w, doc.error())) return;
    proxy_->log().Error("upstream request failed", {{"error", doc.error()}});
    return net::Error(w, "upstream request failed", 502);
  }
  std::string decoded;
  // decoded is the storage handed to decodedMetadataView for the body view, so it must stay alive
  // until out has been written.
  auto body = proxy_->decodedMetadataView(*doc, decoded);
  // A decode failure takes the same path as a rewrite failure, so both decide between a 502 and
  // passing the document through.
  base::Result<std::string> rewritten = body ? rewriteMetadata(name, *body) : base::Fail(body.error());
  std::string_view out;
  if (rewritten) {
    out = *rewritten;
  } else if (proxy_->mustFilterMetadata("pub", name)) {
    proxy_->log().Error("failed to filter pub metadata", {{"package", name}, {"error", rewritten.error()}});
    return net::Error(w, "failed to filter package metadata", 502);
  } else {
    proxy_->log().Warn("failed to rewrite metadata, proxying original", {{"error", rewritten.error()}});
    // If decoding also failed, the raw cached bytes are served as they were stored.
    out = body ? *body : doc->bytes();
  }
  // A copy served because upstream failed says so, as every cached
  // document does.
  markStale(w, doc->stale);
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Length", std::to_string(out.size()));
  w.WriteHeader(200);
  // HEAD gets the same status and Content-Length but no body.
  if (r.Method != "HEAD") (void)w.Write(out);
}

bool PubHandler::shouldFilterVersion(std::string_view packagePURL, std::string_view name, std::string_view version,
                                     std::string_view published, withheldVersions& cooled) {
  auto policy = proxy_->cooldown();
  // A version is kept when there is no policy, the policy is off, or the version has no publish
  // date. An unparsable date below also keeps it, so a version is withheld only when it can be
  // dated.
  if (!policy || !policy->Enabled() || published.empty()) return false;
  auto t = base::ParseRFC3339(published);
  if (!t) return false;
  // The check uses the package PURL without a version and the version's publish time.
  if (policy->IsAllowed("pub", packagePURL, *t)) return false;
  cooled.add("cooldown: filtering pub version", {{"package", name}, {"version", version}});
  return true;
}

base::Result<std::string> PubHandler::rewriteMetadata(std::string_view name, std::string_view body) {
  using jsonscan::Document;
  // Checked once as a whole; versions and their members are then walked
  // without reading their bytes again.
  auto parsed = Document::Parse(body);
  // A parse failure goes back to handlePackageMetadata, which then either fails with 502 or serves
  // the original.
  if (!parsed) return base::Fail(parsed.error());
  const Document& d = *parsed;
  if (!d.IsObject(Document::Root)) return base::Fail(jsonscan::errInvalidJSON);
  const std::vector<Document::Member> top = d.Members(Document::Root);
  const Document::Member* versionsMember = Document::Find(top, "versions");
  // Without a versions array the body is returned byte for byte, neither compacted nor sorted.
  if (!versionsMember || !d.IsArray(versionsMember->value)) return std::string(body);

  const std::string pkg = purl::MakePURLString("pub", name, "");
  std::string versions;
  // The reservation is a size hint that allows for rewritten URLs being longer than upstream's.
  versions.reserve(body.size() + body.size() / 8);
  versions.push_back('[');
  std::vector<std::string> kept;
  // Appending may reallocate versions, so only offsets are kept in the loop and the view is taken
  // after the closing bracket.
  std::string_view lastKept;  // its text within versions, set once done
  size_t lastStart = 0, lastEnd = 0;
  std::string urlJSON;
  withheldVersions cooled(proxy_->log(), "pub", {"package", std::string(name)});
  for (Document::Value el : d.Elements(versionsMember->value)) {
    // Non-object elements and entries without a non-empty string "version" are left out of the
    // output entirely.
    if (!d.IsObject(el)) continue;
    std::vector<Document::Member> members = d.Members(el);
    const Document::Member* v = Document::Find(members, "version");
    std::optional<std::string> version = v ? jsonscan::StringValue(d.Raw(v->value)) : std::nullopt;
    if (!version || version->empty()) continue;
    const Document::Member* p = Document::Find(members, "published");
    std::optional<std::string> published = p ? jsonscan::StringValue(d.Raw(p->value)) : std::nullopt;
    // A withheld version is skipped before its URL is built, so it never reaches versions or kept.
    if (shouldFilterVersion(pkg, name, *version, published.value_or(""), cooled)) continue;
    const std::string url = archiveURL(name, *version);
    // urlJSON is reused across elements; clearing it first keeps each URL from being appended to
    // the previous one.
    urlJSON.clear();
    base::AppendJSONString(urlJSON, url, false);
    // Only archive_url is replaced; every other member of the element is written back from the
    // parsed document.
    Document::Set(members, "archive_url", urlJSON);
    // The comma goes before every kept element except the first, so dropped elements leave no
    // stray separators.
    if (kept.size()) versions.push_back(',');
    // After the loop, lastStart and lastEnd bracket the text of the last kept element.
    lastStart = versions.size();
    d.AppendObject(versions, members, true);
    lastEnd = versions.size();
    proxy_->log().Debug("rewrote archive URL", {{"package", name}, {"version", *version}, {"new", url}});
    kept.push_back(std::move(*version));
  }
  versions.push_back(']');
  // For example, with versions "[{a},{b}]" both kept, lastKept is the text of {b} as written into
  // versions.
  if (!kept.empty()) lastKept = std::string_view(versions).substr(lastStart, lastEnd - lastStart);

  // "latest" moves to the last allowed version when its own was withheld.
  std::string_view latest;
  bool replaceLatest = false;
  auto policy = proxy_->cooldown();
  // "latest" is replaced only when a cooldown is on, latest is an object, at least one version was
  // kept, and latest's version string is not among the kept ones. With nothing kept, latest stays
  // as upstream wrote it.
  if (const Document::Member* l = Document::Find(top, "latest");
      l && policy && policy->Enabled() && d.IsObject(l->value) && !kept.empty()) {
    const std::vector<Document::Member> members = d.Members(l->value);
    const Document::Member* v = Document::Find(members, "version");
    std::optional<std::string> version = v ? jsonscan::StringValue(d.Raw(v->value)) : std::nullopt;
    if (version && std::find(kept.begin(), kept.end(), *version) == kept.end()) {
      // The replacement is the last kept element in upstream's array order, not the highest
      // version, and includes its rewritten archive_url.
      latest = lastKept;
      replaceLatest = true;
    }
  }

  std::string out;
  out.reserve(body.size() + kept.size() * 64);
  out.push_back('{');
  // Top-level members keep the order the parser gives in top; each key is encoded again as a JSON
  // string.
  for (size_t i = 0; i < top.size(); ++i) {
    const Document::Member& m = top[i];
    if (i) out.push_back(',');
    base::AppendJSONString(out, m.key, false);
    out.push_back(':');
    if (m.key == "versions") {
      out.append(versions);
    } else if (m.key == "latest" && replaceLatest) {
      out.append(latest);
    } else {
      // Members other than versions, and latest when it is kept, are written in compact form from
      // the parsed value.
      d.AppendCompact(out, m.value, true);
    }
  }
  out.push_back('}');
  return out;
}

// Walks the raw document without a full parse. The first element whose "version" equals version
// decides the result: its archive_sha256 counts only when it is exactly 64 hex digits, and it is
// lower-cased with the "sha256:" prefix. Otherwise the result is empty even if a later duplicate
// entry has a valid sum. Returning a failure from the callback stops EachElement, and the (void)
// discards that error.
std::string pubArchiveDigest(std::string_view document, std::string_view version) {
  auto versions = jsonscan::Lookup(document, {"versions"});
  // A missing or non-array versions member gives an empty digest, and the download then proceeds
  // without one.
  if (!versions || !versions->starts_with('[')) return {};
  std::string digest;
  (void)jsonscan::EachElement(*versions, [&](std::string_view el) -> base::Status {
    if (!el.starts_with('{')) return base::Ok();
    auto v = jsonscan::LookupString(el, {"version"});
    if (!v || !*v || **v != version) return base::Ok();
    auto sum = jsonscan::LookupString(el, {"archive_sha256"});
    if (sum && *sum && (*sum)->size() == 64 &&
        std::all_of((*sum)->begin(), (*sum)->end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      digest = "sha256:" + base::ToLowerASCII(**sum);
    }
    // The walk stops at the first matching version whether or not its digest was well formed.
    return base::Fail(base::Error::New("found"));  // ends the walk
  });
  return digest;
}

// ---- archives ----

void PubHandler::handleDownload(net::ResponseWriter& w, net::Request& r) {
  // Here r.Path is relative to the pub mount, so it starts at "/packages/".
  std::string_view rest = r.Path;
  if (!rest.starts_with("/packages/")) return net::Error(w, "invalid request", 400);
  // 10 is the length of "/packages/".
  rest.remove_prefix(10);
  const size_t sep = rest.find("/versions/");
  // Exactly one "/versions/" is allowed, so "a/versions/b/versions/c.tar.gz" is rejected with 400.
  if (sep == std::string_view::npos || rest.find("/versions/", sep + 1) != std::string_view::npos) {
    return net::Error(w, "invalid request", 400);
  }
  const std::string name(rest.substr(0, sep));
  // Skips the 10 characters of "/versions/".
  std::string_view file = rest.substr(sep + 10);
  // A file without the archive suffix is answered 404, not 400.
  if (!file.ends_with(".tar.gz")) return net::Error(w, "not found", 404);
  // For example, "http/versions/1.2.0.tar.gz" gives name "http", version "1.2.0" and filename
  // "http-1.2.0.tar.gz", after the 7 characters of ".tar.gz" are removed.
  const std::string version(file.substr(0, file.size() - 7));
  // A name containing "/" cannot pass validPubName, so the name cannot contain a "/" in front of
  // "/versions/".
  if (!validPubName(name) || !validRequestSegment(version)) return net::Error(w, "invalid request", 400);
  const std::string filename = name + "-" + version + ".tar.gz";
  proxy_->log().Debug("pub download request", {{"name", name}, {"version", version}});

  // This runs before the cache lookup so that a record discarded now is fetched again in this same
  // request.
  discardVersionPage(name, version, filename);
  auto cached = proxy_->GetCachedArtifact(r.Context(), "pub", name, version, filename);
  if (!cached) return proxy_->serveArtifactError(w, cached.error(), "failed to fetch package");
  // A present artifact is served at once; an empty result is a miss that goes on to the verified
  // fetch.
  if (*cached) return ServeArtifactRequest(w, &r, std::move(**cached));

  // A miss is verified against the SHA-256 the package document declares.
  auto doc = proxy_->FetchOrCacheMetadata(r.Context(), "pub", name,
                                          upstreamURL_ + "/api/packages/" + escapeUpstreamSegment(name));
  if (!doc) {
    if (base::Is(doc.error(), errUpstreamNotFound)) return net::Error(w, "not found", 404);
    if (writeUpstreamHeld(w, doc.error())) return;
    proxy_->log().Error("failed to fetch pub package to verify archive", {{"package", name}, {"error", doc.error()}});
    return net::Error(w, "failed to fetch package", 502);
  }
  std::string decoded;
  auto body = proxy_->decodedMetadataView(*doc, decoded);
  // If decoding fails, the digest is empty.
  const std::string digest = body ? pubArchiveDigest(*body, version) : std::string();
  // Unlike archiveURL, the upstream URL escapes both the name and the version.
  const std::string url = upstreamURL_ + "/packages/" + escapeUpstreamSegment(name) + "/versions/" +
                          escapeUpstreamSegment(version) + ".tar.gz";
  auto res = proxy_->GetOrFetchArtifactFromURLWithDigest(r.Context(), "pub", name, version, filename, url, digest);
  if (!res) return proxy_->serveArtifactError(w, res.error(), "failed to fetch package");
  ServeArtifactRequest(w, &r, std::move(*res));
}

void PubHandler::discardVersionPage(std::string_view name, std::string_view version, std::string_view filename) {
  auto ids = packagePURLStrings("pub", name, version);
  // If no package URL can be formed, nothing is checked or discarded.
  if (!ids) return;
  auto rec = proxy_->DB->GetArtifact(ids->Version, filename);
  if (!rec) {
    // The failure is logged only when outage::Noted returns false for it; either way the record is
    // left alone.
    if (!outage::Noted(rec.error(), outage::Cost::Degraded)) {
      proxy_->log().Warn("failed to read pub cache record",
                         {{"purl", ids->Version}, {"filename", filename}, {"error", rec.error()}});
    }
    return;
  }
  // The record is kept when there is none, it has no stored file, its source is "local", or its
  // upstream URL ends in ".tar.gz". Only fetched records from a URL without the suffix are
  // cleared.
  if (!*rec || !(*rec)->StoragePath || (*rec)->Source == "local" || (*rec)->UpstreamURL.ends_with(".tar.gz")) return;
  proxy_->log().Warn("cached pub archive was fetched without the archive suffix, discarding",
                     {{"purl", ids->Version}, {"filename", filename}, {"upstream_url", (*rec)->UpstreamURL}});
  // The clear is given the record's storage path along with the PURL and filename.
  if (auto cleared = proxy_->DB->ClearArtifactCache(ids->Version, filename, *(*rec)->StoragePath);
      !cleared && !outage::Noted(cleared.error(), outage::Cost::Degraded)) {
    proxy_->log().Warn("failed to discard pub cache record",
                       {{"purl", ids->Version}, {"filename", filename}, {"error", cleared.error()}});
  }
}

}  // namespace tarnwick::handler
