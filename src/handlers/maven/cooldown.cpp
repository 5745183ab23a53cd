// The release cooldown for Maven repositories: publish times from the
// database or the Last-Modified of a version's pom, downloads of young
// versions refused, and maven-metadata.xml (with its checksum files)
// answered without them.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "core/artifacts/artifact_url.h"
#include "core/metadata/rewrite_cache.h"
#include "core/metadata/withheld_versions.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "core/requests/upstream_held.h"
#include "handlers/maven/handler.h"
#include "handlers/maven/metadata.h"
#include "identity/purl/ecosystem.h"
#include "net/client.h"
#include "net/status.h"
#include "store/outage.h"

namespace tarnwick::handler {
namespace {

// The last segment of a slash-separated path, or the whole path when it has no slash:
// "com/acme/lib/1.2/lib-1.2.pom" gives "lib-1.2.pom".
std::string_view baseOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Everything before the last slash, or empty when there is none. Applied twice by artifactDirOf,
// "com/acme/lib/1.2/lib-1.2.pom" gives "com/acme/lib/1.2" and then "com/acme/lib".
std::string_view dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The path without its version directory and file name.
std::string_view artifactDirOf(std::string_view path) { return dirOf(dirOf(path)); }

// "yyyymmddHHMMSS" in UTC.
std::optional<base::Time> parseLastUpdated(std::string_view s) {
  // Only fourteen digits are reformatted, so the RFC 3339 text is built from digits alone. For
  // example, "20240131120000" becomes "2024-01-31T12:00:00Z". Out-of-range fields such as month 13
  // are left for ParseRFC3339 to refuse.
  if (s.size() != 14) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string text = fmt::format("{}-{}-{}T{}:{}:{}Z", s.substr(0, 4), s.substr(4, 2), s.substr(6, 2),
                                 s.substr(8, 2), s.substr(10, 2), s.substr(12, 2));
  auto t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

// Pairs a checksum file's suffix with the digest that file carries.
struct checksumKind {
  std::string_view suffix;
  base::HashAlgorithm algorithm;
};
// The checksum files answered beside maven-metadata.xml. serveCooldownMetadata picks one when the
// requested name is exactly "maven-metadata.xml" plus its suffix, for example
// "maven-metadata.xml.sha1".
constexpr checksumKind kMetadataChecksums[] = {{".md5", base::HashAlgorithm::MD5},
                                               {".sha1", base::HashAlgorithm::SHA1},
                                               {".sha256", base::HashAlgorithm::SHA256},
                                               {".sha512", base::HashAlgorithm::SHA512}};

// The filtered document, or the checksum of its bytes when one is asked.
void serveFilteredMetadata(net::ResponseWriter& w, const net::Request& r, const checksumKind* checksum,
                           std::string contentType, const rewrittenMetadata& filtered) {
  // Without a checksum the document itself is sent. A stored variant with no content type, or with
  // "application/json", is answered as text/xml.
  if (checksum == nullptr) {
    if (contentType.empty() || contentType == "application/json") contentType = "text/xml";
    serveRewrittenMetadataAs(w, r, contentType, filtered);
    return;
  }
  // The digest covers the filtered bytes, so it matches the document clients are actually given
  // rather than upstream's copy. When there is no content, the digest of zero bytes is sent.
  metadataBytes content = filtered.content();
  const std::string hex = base::DigestHex(checksum->algorithm, content ? std::string_view(*content) : std::string_view());
  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("Content-Length", std::to_string(hex.size()));
  w.WriteHeader(net::StatusOK);
  // A HEAD request gets the status and headers, including the length of the hex digest, but no
  // body.
  if (r.Method != "HEAD") (void)w.Write(hex);
}

}  // namespace

// ---- shared rules ----

std::optional<std::pair<std::string, std::string>> mavenCoordinates(std::string_view artifactDir) {
  // Splits at the last slash: the group has its slashes turned into dots and the artifact is the
  // last segment, so "com/acme/lib" gives ("com.acme", "lib"). A path with no slash, only a
  // leading slash, or a trailing slash has no coordinates.
  size_t slash = artifactDir.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == artifactDir.size()) return std::nullopt;
  std::string group(artifactDir.substr(0, slash));
  std::replace(group.begin(), group.end(), '/', '.');
  return std::make_pair(std::move(group), std::string(artifactDir.substr(slash + 1)));
}

bool usableMavenVersion(std::string_view version) {
  // The version becomes a path segment of the pom URL and of cache names. Dot segments and
  // characters that would split the path or start a query, fragment or escape are therefore
  // refused.
  if (version.empty() || version == "." || version == "..") return false;
  return version.find_first_of("/\\?#%") == std::string_view::npos;
}

bool isMavenSnapshot(std::string_view version) { return version.ends_with("-SNAPSHOT"); }

std::string mavenPackagePURL(std::string_view group, std::string_view artifact) {
  // The package PURL with no version, used as the key that cooldown policy is looked up by.
  return purl::MakePURLString("maven", std::string(group) + ":" + std::string(artifact), "");
}

std::pair<std::string, std::string> mavenTimeKey(std::string_view group, std::string_view artifact,
                                                 std::string_view version, const mavenSource& src) {
  const std::string name = std::string(group) + ":" + std::string(artifact);
  // The first key names the version and the second the package; the store receives both together.
  std::pair<std::string, std::string> keys{purl::MakePURLString("maven", name, version),
                                           purl::MakePURLString("maven", name, "")};
  // The same coordinates in another repository may be other bytes with
  // another age.
  if (!src.name.empty()) {
    // The qualifier is appended after the PURL is built, with the repository URL query-escaped, so
    // the same coordinates in two named sources keep separate times.
    const std::string q = "?repository_url=" + base::QueryEscape(src.upstreamURL);
    keys.first += q;
    keys.second += q;
  }
  return keys;
}

// ---- publish times ----

base::Result<MavenHandler::pomTime> MavenHandler::pomLastModified(const base::Context& ctx, const std::string& url) {
  // A HEAD for the pom: only its status and Last-Modified are needed, so the body is closed
  // unread.
  net::ClientRequest req = net::NewClientRequest(ctx, "HEAD", url);
  req.Header.Set("User-Agent", "tarnwick-proxy/1.0");
  net::Client fallback;
  // The proxy's shared client is used when it has one, otherwise a default client local to this
  // call.
  const net::Client& client = proxy_->HTTPClient ? *proxy_->HTTPClient : fallback;
  auto resp = client.Do(req);
  if (!resp) return base::Fail(resp.error(), "reading pom time");
  (void)resp->Body->Close();
  const int status = resp->StatusCode;
  // A missing pom is an answer rather than an error: exists stays false and the time zero, which
  // lets publishTime try the fallback repository.
  if (status == 404 || status == 410) return pomTime{};
  // On a 429, a Held failure from the rate limiter is returned as it stands. Otherwise the status
  // falls through to the generic non-2xx failure below.
  if (status == 429 && proxy_->RateLimits) {
    if (auto held = proxy_->RateLimits->Held(url); !held) return base::Fail(held.error());
  }
  if (status < 200 || status > 299) return base::Failf("reading pom time: upstream returned {}", status);
  pomTime out;
  out.exists = true;
  // An absent or unparsable Last-Modified leaves the time zero while still marking the pom as
  // found.
  if (auto t = base::ParseHTTPDate(resp->Header.Get("Last-Modified"))) out.modified = *t;
  return out;
}

base::Result<base::Time> MavenHandler::publishTime(const base::Context& ctx, std::string_view artifactDir,
                                                   std::string_view version, const mavenSource& src) {
  auto coords = mavenCoordinates(artifactDir);
  // A zero time is returned for coordinates or versions that cannot form a pom URL; filterMetadata
  // skips versions whose time is zero.
  if (!coords || !usableMavenVersion(version)) return base::Time{};
  const auto& [group, artifact] = *coords;
  auto [versionKey, packageKey] = mavenTimeKey(group, artifact, version, src);
  // A stored time ends the lookup, so upstream is only asked until a time has been stored for this
  // version key.
  if (auto stored = proxy_->storedPublishTime(versionKey)) return *stored;

  // For example, "com/acme/lib" and "1.2" give "com/acme/lib/1.2/lib-1.2.pom".
  const std::string pom =
      std::string(artifactDir) + "/" + std::string(version) + "/" + artifact + "-" + std::string(version) + ".pom";
  auto found = pomLastModified(ctx, mavenUpstreamURL(src.upstreamURL, pom));
  // The fallback is asked only when the primary answered 404 or 410. A failed request to the
  // primary is returned as a failure without a retry.
  if (found && !found->exists && !src.fallbackURL.empty()) {
    found = pomLastModified(ctx, mavenUpstreamURL(src.fallbackURL, pom));
  }
  if (!found) return base::Fail(found.error());
  // A zero time is not stored, so a later request asks upstream again. A failed store is logged,
  // unless the outage tracking already noted it, and the time is still returned.
  if (!found->modified.IsZero()) {
    if (auto st = proxy_->storePublishTime(versionKey, packageKey, found->modified);
        !st && !outage::Noted(st.error(), outage::Cost::Degraded)) {
      proxy_->log().Warn("cooldown: could not store maven publish time",
                         {{"group", group}, {"artifact", artifact}, {"version", version}, {"error", st.error()}});
    }
  }
  return found->modified;
}

// ---- downloads ----

std::pair<base::Context, bool> MavenHandler::cooldownFromDownload(const base::Context& ctx, std::string_view path,
                                                                  std::string_view version, const mavenSource& src) {
  // Returns the context the download should use, with true when a hook that records the publish
  // time was attached. Snapshots never get one.
  if (!proxy_->cooldownEnabled() || isMavenSnapshot(version)) return {ctx, false};
  auto coords = mavenCoordinates(artifactDirOf(path));
  if (!coords || !usableMavenVersion(version)) return {ctx, false};
  const auto& [group, artifact] = *coords;
  const std::string_view base = baseOf(path);
  const std::string stem = artifact + "-" + std::string(version);
  // Only the version's own pom or Gradle module file carries its time, for example "lib-1.2.pom"
  // for lib 1.2; other files of the version attach nothing.
  if (base != stem + ".pom" && base != stem + ".module") return {ctx, false};
  if (proxy_->DB == nullptr) return {ctx, false};
  auto [versionKey, packageKey] = mavenTimeKey(group, artifact, version, src);
  // With no database, or with a time already stored, there is nothing to record.
  if (proxy_->storedPublishTime(versionKey)) return {ctx, false};
  // The fetch of this very file tells the time; no second request for it.
  auto hook = [proxy = proxy_, versionKey, packageKey, group, artifact, v = std::string(version)](base::Time t) {
    if (auto st = proxy->storePublishTime(versionKey, packageKey, t);
        !st && !outage::Noted(st.error(), outage::Cost::Degraded)) {
      proxy->log().Warn("cooldown: could not store maven publish time",
                        {{"group", group}, {"artifact", artifact}, {"version", v}, {"error", st.error()}});
    }
  };
  return {WithUpstreamLastModified(ctx, hook), true};
}

bool MavenHandler::checkCooldown(net::ResponseWriter& w, net::Request& r, std::string_view path,
                                 std::string_view version, const mavenSource& src) {
  // Returns true once a response has been written, and false to let the caller go on serving the
  // file.
  if (!proxy_->cooldownEnabled() || isMavenSnapshot(version)) return false;
  const std::string_view dir = artifactDirOf(path);
  auto coords = mavenCoordinates(dir);
  if (!coords) return false;
  const auto& [group, artifact] = *coords;
  const std::string packageKey = mavenPackagePURL(group, artifact);
  auto policy = proxy_->cooldown();
  // A period of zero or less means nothing is withheld, so no publish time is looked up.
  if (policy->For("maven", packageKey) <= base::Duration::zero()) return false;

  auto published = publishTime(r.Context(), dir, version, src);
  if (!published) {
    // When the time is unknown, the order is: an upstream-held answer, then a cached copy of the
    // requested file, then a 502.
    if (writeUpstreamHeld(w, published.error())) return true;
    // A file cached before the upstream went away is still served.
    const std::string cacheFile = src.cachePrefix + std::string(baseOf(path));
    if (proxy_->serveCachedDespiteCooldownError(w, r, "maven", group + ":" + artifact, version, cacheFile,
                                                published.error())) {
      return true;
    }
    proxy_->log().Warn("cooldown: could not read maven version time",
                       {{"group", group}, {"artifact", artifact}, {"version", version}, {"error", published.error()}});
    net::Error(w, "failed to check cooldown", net::StatusBadGateway);
    return true;
  }
  // An allowed version returns false and is downloaded as usual; otherwise a 403 naming the
  // version's PURL is written.
  if (policy->IsAllowed("maven", packageKey, *published)) return false;
  proxy_->log().Info("cooldown: withholding maven version",
                     {{"group", group}, {"artifact", artifact}, {"version", version}});
  net::Error(w,
             "version is in cooldown: " + purl::MakePURLString("maven", group + ":" + artifact, version),
             net::StatusForbidden);
  return true;
}

// ---- maven-metadata.xml ----

base::Result<Proxy::rewriteOutput> MavenHandler::filterMetadata(const base::Context& ctx,
                                                                std::string_view artifactDir, std::string_view doc,
                                                                const mavenSource& src) {
  auto parsed = maven::parseMetadata(doc);
  if (!parsed) return base::Fail(parsed.error());
  // The versions kept name the filtered document when it cannot be cached.
  auto keeping = [&](const std::set<std::string>& hidden) {
    std::vector<std::string> kept;
    for (const maven::element& v : parsed->versions) {
      if (!hidden.contains(v.value)) kept.push_back(v.value);
    }
    return kept;
  };
  // The unchanged result copies the upstream bytes and reports every version as kept.
  auto unchanged = [&] { return Proxy::rewriteOutput{std::string(doc), keeping({}), std::nullopt}; };
  auto coords = mavenCoordinates(artifactDir);
  // Without coordinates or versions there is nothing to withhold.
  if (!coords || parsed->versions.empty()) return unchanged();
  const auto& [group, artifact] = *coords;
  const std::string packageKey = mavenPackagePURL(group, artifact);
  auto policy = proxy_->cooldown();
  // No period for this package: nothing can be withheld, nothing to look up.
  if (policy->For("maven", packageKey) <= base::Duration::zero()) return unchanged();
  // A document last changed before the cooldown lists no young version.
  if (auto updated = parseLastUpdated(parsed->lastUpdated)) {
    if (policy->IsAllowed("maven", packageKey, *updated)) return unchanged();
  }
  std::set<std::string> hidden;
  withheldVersions cooled(proxy_->log(), "maven", {"package", group + ":" + artifact});
  // The list is walked from its last entry backwards, and stops at the first non-snapshot version
  // whose known time is allowed. Versions before that one are never looked up.
  for (auto it = parsed->versions.rbegin(); it != parsed->versions.rend(); ++it) {
    const std::string& v = it->value;
    if (isMavenSnapshot(v)) continue;
    auto t = publishTime(ctx, artifactDir, v, src);
    // One failed lookup fails the whole filter rather than serving a partly checked document.
    if (!t) return base::Fail(t.error(), fmt::format("reading time of {}", v));
    // A version whose time is unknown is kept and the walk goes on.
    if (t->IsZero()) continue;
    if (policy->IsAllowed("maven", packageKey, *t)) break;
    // cooled gathers the log lines for the withheld versions of this package.
    cooled.add("cooldown: filtering maven version", {{"group", group}, {"artifact", artifact}, {"version", v}});
    hidden.insert(v);
  }
  if (hidden.empty()) return unchanged();
  return Proxy::rewriteOutput{maven::without(*parsed, doc, hidden), keeping(hidden), std::nullopt};
}

bool MavenHandler::serveCooldownMetadata(net::ResponseWriter& w, net::Request& r, const std::string& path,
                                         const mavenSource& src) {
  const std::string_view base = baseOf(path);
  // Every file named from maven-metadata.xml comes here: the document, its checksums, and anything
  // else such as a signature, which is handled at the end.
  if (!base.starts_with("maven-metadata.xml")) return false;
  const std::string_view dir = dirOf(path);
  const std::string xmlPath = dir.empty() ? std::string("maven-metadata.xml") : std::string(dir) + "/maven-metadata.xml";
  const checksumKind* checksum = nullptr;
  for (const checksumKind& k : kMetadataChecksums) {
    // Only an exact suffix match selects a checksum, so other names keep checksum null.
    if (base == std::string("maven-metadata.xml") + std::string(k.suffix)) checksum = &k;
  }

  // A fresh document already filtered is answered from memory, without
  // reading or hashing the stored copy. A signature needs the source bytes.
  if (base == "maven-metadata.xml" || checksum != nullptr) {
    const std::string key = mavenMetadataCacheKey(src, xmlPath);
    // A hit is served at once, for the document or a checksum. Other files fall through to the
    // fetch because they need the upstream bytes.
    if (auto stored = proxy_->storedRewriteVariant("maven", key, proxyURL_, key, nullptr); stored.hit) {
      serveFilteredMetadata(w, r, checksum, stored.contentType, stored.m);
      return true;
    }
  }

  auto fetched = fetchMetadata(r.Context(), xmlPath, src);
  if (!fetched) {
    writeMetadataError(w, fetched.error());
    return true;
  }
  const metadataResult& doc = fetched->doc;
  std::string decoded;
  auto body = proxy_->decodedMetadataView(doc, decoded);
  if (!body) {
    writeMetadataError(w, body.error());
    return true;
  }
  // The filter outlives a client that leaves: its lookups store times that
  // the next request needs anyway.
  base::Context detached = r.Context().Detached();
  // cachedRewrite runs the filter on the decoded body, keyed by the fetched key and digest, and
  // may return an earlier filtered result.
  auto rewritten =
      proxy_->cachedRewrite(r.Context(), "maven", proxyURL_, fetched->key, *body, doc.digest,
                            [this, detached, dir, &src](std::string_view source) -> base::Result<Proxy::rewriteOutput> {
                              return filterMetadata(detached, dir, source, src);
                            });
  if (!rewritten) {
    // A client that has gone gets no response written.
    if (r.Context().Err()) return true;
    if (writeUpstreamHeld(w, rewritten.error())) return true;
    proxy_->log().Warn("cooldown: could not filter maven metadata", {{"path", xmlPath}, {"error", rewritten.error()}});
    net::Error(w, "failed to check cooldown", net::StatusBadGateway);
    return true;
  }

  if (base == "maven-metadata.xml" || checksum != nullptr) {
    // Staleness is marked on the document only, not on its checksums.
    if (checksum == nullptr) markStale(w, doc.stale);
    serveFilteredMetadata(w, r, checksum, doc.contentType, *rewritten);
    return true;
  }
  // A signature signs the bytes upstream sent: good only while unchanged.
  metadataBytes content = rewritten->content();
  // Another file passes through untouched only when filtering left the bytes identical; otherwise
  // it is answered 404.
  if (content && *content == *body) return false;
  net::Error(w, "not found", net::StatusNotFound);
  return true;
}

}  // namespace tarnwick::handler
