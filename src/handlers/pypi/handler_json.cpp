// The JSON API documents and distribution downloads of the PyPI handler.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/json_value.h"
#include "base/text.h"
#include "core/artifacts/cache_key.h"
#include "core/artifacts/serve.h"
#include "core/artifacts/unverified_relay.h"
#include "core/metadata/rewrite_cache.h"
#include "core/policy/denylist.h"
#include "core/policy/package_routes.h"
#include "core/requests/request_paths.h"
#include "core/proxy.h"
#include "core/requests/upstream_held.h"
#include "handlers/pypi/declared_digest.h"
#include "handlers/pypi/handler.h"
#include "identity/purl/ecosystem.h"
#include "identity/purl/purl.h"
#include "store/database/db.h"
#include "store/outage.h"

namespace tarnwick::handler {
namespace {

// Gives the key's string value, or an empty string when the object is null, the key is absent or
// the value is not a string.
std::string textMember(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return {};
  const boost::json::value* v = o->if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Reads "info"."name"; empty when "info" is missing or not an object, which later leaves the
// document without a package PURL.
std::string extractPyPIName(const boost::json::object& doc) {
  const boost::json::value* info = doc.if_contains("info");
  return textMember(info == nullptr ? nullptr : info->if_object(), "name");
}

// Marks a rewrite whose "urls" kept files, so that emptying them changes
// the validators even when no release left "releases".
constexpr std::string_view kURLsMarker{"\0urls", 5};

}  // namespace

// ---- documents ----

void PyPIHandler::handleJSON(net::ResponseWriter& w, net::Request& r) {
  // The cache key name + "/json" is the same key that declaredSHA256 reads the JSON document
  // under, so a document cached here also serves digest checks on downloads.
  const std::string name(r.PathValue("name"));
  if (name.empty() || !clientInputProblem(name).empty()) return net::Error(w, "invalid package name", 400);
  proxy_->log().Debug("pypi json request", {{"package", name}});
  proxyAndRewriteJSON(w, r, projectJSONURL(name), name + "/json");
}

void PyPIHandler::handleVersionJSON(net::ResponseWriter& w, net::Request& r) {
  const std::string name(r.PathValue("name"));
  const std::string version(r.PathValue("version"));
  if (name.empty() || version.empty() || !clientInputProblem(name).empty() ||
      !clientInputProblem(version).empty()) {
    return net::Error(w, "invalid request", 400);
  }
  // A denied version gets 404 before any cache lookup or upstream fetch.
  if (versionDenied(proxy_->Denylist.get(), "pypi", name, version)) return net::Error(w, "not found", 404);
  proxy_->log().Debug("pypi version json request", {{"package", name}, {"version", version}});
  proxyAndRewriteJSON(w, r,
                      upstreamURL_ + "/pypi/" + escapeUpstreamSegment(name) + "/" + escapeUpstreamSegment(version) +
                          "/json",
                      name + "/" + version);
}

// Serves a stored rewrite if one matches; otherwise it fetches the document through the metadata
// cache and rewrites it keyed by its digest. On a rewrite failure it either refuses with 502, when
// the project must be filtered, or passes the original bytes through unfiltered.
void PyPIHandler::proxyAndRewriteJSON(net::ResponseWriter& w, net::Request& r, const std::string& url,
                                      const std::string& key) {
  // A hit is served without contacting upstream or decoding the document again.
  if (auto stored = proxy_->storedRewriteVariant("pypi", key, proxyURL_, key, nullptr); stored.hit) {
    return serveRewrittenMetadataAs(w, r, "application/json", stored.m);
  }
  metadataResult doc = proxy_->lookupMetadata(r.Context(), "pypi", key, url, "application/json", "", nullptr);
  if (doc.err) return writeLookupError(w, doc.err);
  // The lambda runs only when no rewrite for this digest is cached; it repacks the body and kept
  // list into the proxy's rewrite output, where the kept list feeds the validators.
  auto rewritten = proxy_->cachedRewrite(r.Context(), "pypi", proxyURL_, key, doc.bytes(), doc.digest,
                                         [this](std::string_view src) -> base::Result<Proxy::rewriteOutput> {
                                           auto out = rewriteJSONMetadata(src);
                                           if (!out) return base::Fail(out.error());
                                           return Proxy::rewriteOutput{std::move(out->body), std::move(out->kept)};
                                         });
  if (!rewritten) {
    // When the request was cancelled, nothing is written, since no client is waiting.
    if (r.Context().Err()) return;
    if (proxy_->mustFilterMetadata("pypi", r.PathValue("name"))) {
      proxy_->log().Error("failed to filter pypi metadata", {{"url", url}, {"error", rewritten.error()}});
      return net::Error(w, "failed to filter package metadata", 502);
    }
    proxy_->log().Warn("failed to rewrite metadata, proxying original", {{"error", rewritten.error()}});
    // The fallback keeps the stale marking of the fetched document, so a client can still tell it
    // came from an old copy.
    markStale(w, doc.stale);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(doc.bytes());
    return;
  }
  markStale(w, doc.stale);
  serveRewrittenMetadataAs(w, r, "application/json", *rewritten);
}

// Decodes the document, filters and rewrites it in place, and re-encodes it. JSON that is not an
// object is re-encoded unchanged with an empty kept list. With no "info"."name", the package PURL
// stays empty, so shouldFilterRelease never applies cooldown, while denylist checks still run.
base::Result<PyPIHandler::rewrittenJSON> PyPIHandler::rewriteJSONMetadata(std::string_view bytes) {
  auto v = base::json::DecodeValue(bytes);
  if (!v) return base::Fail(v.error());
  boost::json::object* doc = v->if_object();
  rewrittenJSON out;
  if (doc != nullptr) {
    const std::string name = extractPyPIName(*doc);
    const std::string pkg = name.empty() ? std::string() : purl::MakePURLString("pypi", name, "");
    filterAndRewriteReleases(*doc, name, pkg);
    filterAndRewriteURLs(*doc, pkg);
    // The kept list is built after filtering, so it names only surviving releases, in document
    // order: releases {1.0, 2.0} with 2.0 cooling gives kept ["1.0"].
    if (const boost::json::value* rel = doc->if_contains("releases"); rel != nullptr && rel->is_object()) {
      for (const auto& m : rel->get_object()) out.kept.emplace_back(m.key());
    }
    // If "urls" still holds files, the marker is appended, e.g. ["1.0", marker]; emptying "urls"
    // later drops it and so changes the validators.
    if (const boost::json::value* urls = doc->if_contains("urls");
        urls != nullptr && urls->is_array() && !urls->get_array().empty()) {
      out.kept.emplace_back(kURLsMarker);
    }
  }
  auto encoded = base::json::EncodeValue(*v);
  if (!encoded) return base::Fail(encoded.error());
  out.body = std::move(*encoded);
  return out;
}

// Removes each release that is denied or still in cooldown, together with all of its files, and
// points the file URLs of the remaining releases at the proxy.
void PyPIHandler::filterAndRewriteReleases(boost::json::object& doc, std::string_view name,
                                           std::string_view packagePURL) {
  boost::json::value* rel = doc.if_contains("releases");
  if (rel == nullptr || !rel->is_object()) return;
  boost::json::object& releases = rel->get_object();
  // The iterator comes from erase, so the loop does not step past the entry that follows a removed
  // one.
  for (auto it = releases.begin(); it != releases.end();) {
    const std::string version(it->key());
    if (versionDenied(proxy_->Denylist.get(), "pypi", name, version) || shouldFilterRelease(packagePURL, it->value())) {
      proxy_->log().Info("policy: filtering pypi version", {{"package", name}, {"version", version}});
      it = releases.erase(it);
      continue;
    }
    rewriteFileEntries(it->value());
    ++it;
  }
}

// "urls" holds the files of the document's own version ("info"."version"). It is emptied rather
// than removed, so clients still find an array.
void PyPIHandler::filterAndRewriteURLs(boost::json::object& doc, std::string_view packagePURL) {
  boost::json::value* urls = doc.if_contains("urls");
  if (urls == nullptr || !urls->is_array()) return;
  const boost::json::value* infoV = doc.if_contains("info");
  const boost::json::object* info = infoV == nullptr ? nullptr : infoV->if_object();
  const std::string version = textMember(info, "version");
  const std::string name = textMember(info, "name");
  if (versionDenied(proxy_->Denylist.get(), "pypi", name, version) || shouldFilterRelease(packagePURL, *urls)) {
    *urls = boost::json::array();
  }
  // After emptying, this rewrite has nothing to do; otherwise every kept file URL is pointed at
  // the proxy.
  rewriteFileEntries(*urls);
}

// Leaves a value that is not an array untouched and skips entries that are not objects.
void PyPIHandler::rewriteFileEntries(boost::json::value& files) const {
  boost::json::array* arr = files.if_array();
  if (arr == nullptr) return;
  for (boost::json::value& f : *arr) {
    if (boost::json::object* o = f.if_object()) pages_.rewriteURLEntry(*o);
  }
}

// A release is kept when cooldown is off, the PURL is empty, the files are not an array, or no
// file has a readable upload time. Otherwise it is judged by its newest file: upload times of
// 10:00 and 12:00 are judged at 12:00.
bool PyPIHandler::shouldFilterRelease(std::string_view packagePURL, const boost::json::value& files) {
  if (!proxy_->cooldownEnabled() || packagePURL.empty() || !files.is_array()) return false;
  const base::Time t = newestUploadTime(files.get_array());
  if (t.IsZero()) return false;
  return !proxy_->cooldown()->IsAllowed("pypi", packagePURL, t);
}

// ---- downloads ----

void PyPIHandler::handleDownload(net::ResponseWriter& w, net::Request& r) {
  const std::string path(r.PathValue("path"));
  // At least two slashes are needed, as in "ab/cd/pkg-1.0.tar.gz"; the filename is the last
  // segment.
  if (path.empty() || std::count(path.begin(), path.end(), '/') < 2 || !clientInputProblem(path).empty()) {
    return net::Error(w, "invalid path", 400);
  }
  const std::string filename = path.substr(path.rfind('/') + 1);
  pypi::FilenameIdentity id = parseFilename(filename);
  std::string name = std::move(id.Name);
  std::string version = std::move(id.Version);
  const bool named = !name.empty();

  // Only files whose names yield a project are checked for cooldown. Any other file is named
  // "_hash_" plus hashPath of its whole path, gets version "0", and skips cooldown.
  if (!name.empty()) {
    auto [withheld, decided] = storedCooldown(r, name, version, filename);
    // When the stored publish time cannot settle the case, upstream release times are asked. If
    // that lookup fails, a cached copy may still be served before the cooldown error is written.
    if (!decided) {
      auto cooling = versionInCooldown(r, name, version);
      if (!cooling) {
        if (proxy_->serveCachedDespiteCooldownError(w, r, "pypi", name, version, filename, cooling.error())) return;
        return proxy_->writeCooldownLookupError(w, "pypi", name, cooling.error());
      }
      withheld = *cooling;
    }
    // A withheld file answers 404, as if it did not exist.
    if (withheld) {
      proxy_->log().Info("cooldown: withholding pypi file",
                         {{"name", name}, {"version", version}, {"filename", filename}});
      return net::Error(w, "not found", 404);
    }
  } else {
    name = "_hash_" + hashPath(path);
    version = "0";
  }
  proxy_->log().Debug("pypi download request", {{"name", name}, {"version", version}, {"filename", filename}});

  const std::string url = downloadURL_ + "/" + escapeUpstreamPath(path);
  auto res = [&]() -> base::Result<CacheResult> {
    // Unnamed files are fetched and cached with no expected digest.
    if (!named) return proxy_->getOrFetchArtifactFromURL(r.Context(), "pypi", name, version, filename, url,
                                                                  net::Header{}, "", "");
    // Only a miss reads the project's document: a hit was verified when stored.
    auto cached = proxy_->GetCachedArtifact(r.Context(), "pypi", name, version, filename);
    if (!cached) return base::Fail(cached.error());
    if (*cached) return std::move(**cached);
    // The digest is looked up only on a cache miss, because a hit was verified when it was stored.
    const std::string sha256 = declaredSHA256(r, name, filename);
    // Bytes no digest vouches for reach the client but never the cache.
    if (sha256.empty()) return relayUnverifiedArtifact(*proxy_, r.Context(), "pypi", name, version, filename, url);
    return proxy_->getOrFetchArtifactFromURL(r.Context(), "pypi", name, version, filename, url, net::Header{}, sha256,
                                             "");
  }();
  if (!res) return proxy_->serveArtifactError(w, res.error(), "failed to fetch package");
  ServeArtifactRequest(w, &r, std::move(*res));
}

std::string PyPIHandler::declaredSHA256(const net::Request& r, std::string_view name, std::string_view filename) {
  // The project's page comes first: it is what clients pick files from, so
  // it is usually in the metadata cache already, and it declares the digest
  // of every link. It is read in the form and under the key that clients
  // asking for the JSON form fill, by the name as pages are addressed.
  const std::string project = purl::New("pypi", "", name, "").ComparisonForm().Name;
  auto page = proxy_->FetchOrCacheMetadata(r.Context(), "pypi", pypiSimpleCacheKey(project, kPyPISimpleJSON),
                                           upstreamURL_ + "/simple/" + escapeUpstreamSegment(project) + "/",
                                           kPyPISimpleJSON);
  if (page) {
    // Whether the body is parsed as JSON follows the content type it was stored with. A page that
    // reads but declares no digest for this file falls through to the JSON document.
    if (std::string d = pypi::SimplePageSHA256(page->bytes(), isJSONMediaType(page->contentType), filename);
        !d.empty()) {
      return d;
    }
  } else if (!base::Is(page.error(), errUpstreamNotFound) && !outage::Noted(page.error(), outage::Cost::Degraded)) {
    proxy_->log().Warn("pypi: could not read declared digest", {{"package", name}, {"error", page.error()}});
  }
  auto doc = proxy_->FetchOrCacheMetadata(r.Context(), "pypi", std::string(name) + "/json", projectJSONURL(name),
                                          "application/json");
  if (!doc) {
    if (!base::Is(doc.error(), errUpstreamNotFound) && !outage::Noted(doc.error(), outage::Cost::Degraded)) {
      proxy_->log().Warn("pypi: could not read declared digest", {{"package", name}, {"error", doc.error()}});
    }
    return {};
  }
  return pypi::JSONDocumentSHA256(doc->bytes(), filename);
}

// Returns (withheld, decided). It gives (true, true) when the stored publish time is still in
// cooldown, and (false, true) only when that time allows the file and the file is already cached.
// Every other case, including a missing database, a database error or no stored time, gives
// (false, false) and leaves the decision to upstream.
std::pair<bool, bool> PyPIHandler::storedCooldown(const net::Request& r, std::string_view name,
                                                  std::string_view version, std::string_view filename) {
  if (proxy_->DB == nullptr || !proxy_->cooldownApplies("pypi", name)) return {false, false};
  auto purls = packagePURLStrings("pypi", name, version);
  if (!purls) return {false, false};
  auto row = proxy_->DB->GetVersionByPURL(purls->Version);
  if (!row || !*row || !(*row)->PublishedAt) return {false, false};
  if (!proxy_->cooldown()->IsAllowed("pypi", purls->Package, *(*row)->PublishedAt)) return {true, true};
  // A file not cached yet has its release timed afresh, so a release that
  // gained a newer file since is judged by that file.
  auto cached = proxy_->HasCachedArtifact(r.Context(), "pypi", name, version, filename);
  if (cached && *cached) return {false, true};
  return {false, false};
}

base::Result<bool> PyPIHandler::versionInCooldown(const net::Request& r, std::string_view name,
                                                  std::string_view version) {
  // Not withheld when cooldown does not apply, upstream does not know the project, the version is
  // not listed, or its time is zero.
  if (!proxy_->cooldownApplies("pypi", name)) return false;
  auto times = fetchReleaseTimes(r, name);
  if (!times) return base::Fail(times.error());
  if (!*times) return false;
  auto it = (*times)->find(std::string(version));
  if (it == (*times)->end() || it->second.IsZero()) return false;
  // Storing the time lets storedCooldown decide later downloads of this version without asking
  // upstream.
  storeUploadTime(name, version, it->second);
  // Judged against the package PURL without a version, as the document filtering is.
  return !proxy_->cooldown()->IsAllowed("pypi", purl::MakePURLString("pypi", name, ""), it->second);
}

// Without a database this does nothing. A failed store is only logged, and the download goes on.
void PyPIHandler::storeUploadTime(std::string_view name, std::string_view version, base::Time t) {
  if (proxy_->DB == nullptr) return;
  auto purls = packagePURLStrings("pypi", name, version);
  if (!purls) return;
  if (auto st = proxy_->DB->SetVersionPublishedAt(purls->Version, purls->Package, t);
      !st && !outage::Noted(st.error(), outage::Cost::Degraded)) {
    proxy_->log().Warn("cooldown: could not store pypi upload time",
                       {{"package", name}, {"version", version}, {"error", st.error()}});
  }
}

}  // namespace tarnwick::handler
