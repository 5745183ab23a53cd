/*
 * Serves a cargo registry index. config.json points download URLs back at this proxy. Index files
 * are fetched through the metadata cache and filtered by the denylist and cooldown. Crate
 * downloads are cached as artifacts. When neither cooldown nor a denylist is active, index bytes
 * pass through unchanged; otherwise each JSON line is parsed and withheld versions are dropped. A
 * download that misses the cache first fetches the crate's index line for its declared cksum,
 * which is then handed to the artifact fetch. Routes binds the raw this pointer, so the handler
 * must outlive the handler it returns.
 */
#include "handlers/cargo/handler.h"

#include <cctype>
#include <set>

#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "config/denylist.h"
#include "config/retention.h"
#include "core/artifacts/serve.h"
#include "core/jsonscan/jsonscan.h"
#include "core/metadata/rewrite_cache.h"
#include "core/metadata/withheld_versions.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "identity/purl/ecosystem.h"
#include "net/router.h"

namespace tarnwick::handler {
namespace {

// Runs during static initialization, before main.
[[maybe_unused]] const bool registered = [] {
  retention::DefaultRegistry().MustRegister(retention::Spec{
      .Key = "cargo", .ExtraDBEcosystems = {}, .CanonicalPackage = retention::DefaultCanonical("cargo")});
  return true;
}();

std::string upstreamOrDefault(std::string_view configured, std::string_view fallback) {
  // A blank or all-whitespace setting selects the default. Only one trailing slash is removed.
  if (base::TrimSpace(configured).empty()) return std::string(fallback);
  if (configured.ends_with('/')) configured.remove_suffix(1);
  return std::string(configured);
}

// The three members the filter reads from an index line. A member that is
// present must be a string (or null), as a typed decoder would insist.
struct crateIndexEntry {
  std::string name, version, pubtime;
};

base::Result<crateIndexEntry> parseCrateIndexEntry(std::string_view line) {
  crateIndexEntry e;
  // m.Key returns the raw JSON key token, so the comparisons include the quote marks.
  auto st = jsonscan::EachMember(line, [&](const jsonscan::Member& m) -> base::Status {
    std::string_view key = m.Key(line);
    std::string* into = key == "\"vers\""      ? &e.version
                        : key == "\"pubtime\"" ? &e.pubtime
                        : key == "\"name\""    ? &e.name
                                               : nullptr;
    if (into == nullptr) return base::Ok();
    std::string_view v = m.Value(line);
    // A null value leaves the field empty. A line with no pubtime is therefore never cooled.
    if (v == "null") return base::Ok();
    // Any present member that is not a string fails the whole line. filterCargoIndex then drops
    // that line.
    if (v.size() < 2 || v.front() != '"') return base::Failf("member {} is not a string", key);
    auto text = jsonscan::Key(v);
    if (!text) return base::Fail(text.error());
    *into = std::move(*text);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return e;
}

// The first "cksum" of the line whose "vers" is version, when it is a
// SHA-256 in hex; empty otherwise.
std::string declaredChecksum(std::string_view index, std::string_view version) {
  while (!index.empty()) {
    size_t nl = index.find('\n');
    std::string_view line = index.substr(0, nl);
    index = nl == std::string_view::npos ? std::string_view() : index.substr(nl + 1);
    // Cheap test first: most lines name another version.
    if (line.find(version) == std::string_view::npos) continue;
    auto vers = jsonscan::LookupString(line, {"vers"});
    if (!vers || !*vers || **vers != version) continue;
    auto sum = jsonscan::LookupString(line, {"cksum"});
    // The first line whose vers matches decides the result. A missing cksum, or one of the wrong
    // length, gives an empty result without trying later lines.
    if (!sum || !*sum || (*sum)->size() != 64) return {};
    for (char c : **sum) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    }
    // The checksum is lower-cased, so upper-case and lower-case hex give the same digest.
    return "sha256:" + base::ToLowerASCII(**sum);
  }
  return {};
}

}  // namespace

std::string buildIndexPath(std::string_view name) {
  const std::string lower = base::ToLowerASCII(name);
  // Examples: "a" gives "1/a", "ab" gives "2/ab", "syn" gives "3/s/syn", and "Serde" gives
  // "se/rd/serde". The name is lower-cased first.
  switch (lower.size()) {
    case 1:
      return "1/" + lower;
    case 2:
      return "2/" + lower;
    case 3:
      return "3/" + lower.substr(0, 1) + "/" + lower;
    default:
      return lower.substr(0, 2) + "/" + lower.substr(2, 2) + "/" + lower;
  }
}

std::string cargoConfigDocument(std::string_view proxyURL) {
  std::string out = "{\"dl\":";
  // AppendJSONString quotes and escapes the URL. {crate} and {version} stay literal so the client
  // fills them in.
  base::AppendJSONString(out, std::string(proxyURL) + "/cargo/crates/{crate}/{version}/download");
  out += "}\n";
  return out;
}

size_t filterCargoIndex(std::string_view body, const cargoWithheldFunc& withheld, std::string& out,
                        const base::Logger& log) {
  // The output can be at most the input plus one newline, so a single reserve avoids regrowth.
  out.reserve(out.size() + body.size() + 1);
  size_t dropped = 0;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    // CRLF lines are written back with LF endings.
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto entry = parseCrateIndexEntry(line);
    if (!entry) {
      log.Error("failed to parse json entry in index", {{"error", entry.error()}});
      // Unparseable lines are dropped but not counted. The return value counts only withheld
      // versions.
      continue;
    }
    base::Time published{};
    if (!entry->pubtime.empty()) {
      // A pubtime that is missing or unparseable leaves a zero time, which the cooldown check
      // never withholds.
      if (auto t = base::ParseRFC3339(entry->pubtime)) published = *t;
    }
    // An empty withheld function keeps every line.
    if (withheld && withheld(entry->version, published)) {
      ++dropped;
      continue;
    }
    out.append(line);
    out.push_back('\n');
  }
  return dropped;
}

CargoHandler::CargoHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view indexURL,
                           std::string_view downloadURL)
    : proxy_(std::move(proxy)),
      indexURL_(upstreamOrDefault(indexURL, kDefaultCargoIndex)),
      downloadURL_(upstreamOrDefault(downloadURL, kDefaultCargoDownload)),
      proxyURL_(baseURL.ends_with('/') ? baseURL.substr(0, baseURL.size() - 1) : baseURL) {}

std::shared_ptr<CargoHandler> NewCargoHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                              std::string_view indexURL, std::string_view downloadURL) {
  return std::make_shared<CargoHandler>(std::move(proxy), baseURL, indexURL, downloadURL);
}

net::Handler CargoHandler::Routes() {
  net::Router r;
  auto bind = [this](void (CargoHandler::*fn)(net::ResponseWriter&, net::Request&)) {
    return [this, fn](net::ResponseWriter& w, net::Request& req) { (this->*fn)(w, req); };
  };
  r.Get("/config.json", bind(&CargoHandler::handleConfig));
  r.Get("/1/{name}", bind(&CargoHandler::handleIndex));
  r.Get("/2/{name}", bind(&CargoHandler::handleIndex));
  r.Get("/3/{a}/{name}", bind(&CargoHandler::handleIndex));
  r.Get("/{a}/{b}/{name}", bind(&CargoHandler::handleIndex));
  r.Get("/crates/{name}/{version}/download", bind(&CargoHandler::handleDownload));
  return r.AsHandler();
}

void CargoHandler::handleConfig(net::ResponseWriter& w, net::Request& r) {
  const std::string doc = cargoConfigDocument(proxyURL_);
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Length", std::to_string(doc.size()));
  w.WriteHeader(200);
  // A HEAD request gets the same headers, including Content-Length, but no body.
  if (r.Method != "HEAD") (void)w.Write(doc);
}

void CargoHandler::handleIndex(net::ResponseWriter& w, net::Request& r) {
  const std::string name(r.PathValue("name"));
  if (name.empty()) return net::Error(w, "not found", 404);
  // Refused before anything is fetched: such a name can only be the
  // client's mistake and must never reach, or count against, the upstream.
  if (!validRequestSegment(name)) return net::Error(w, "invalid crate name", 400);
  proxy_->log().Debug("cargo index request", {{"crate", name}});

  const std::string url = indexURL_ + "/" + escapeUpstreamPath(buildIndexPath(name));
  auto doc = proxy_->FetchOrCacheMetadata(r.Context(), "cargo", name, url, "text/plain");
  if (!doc) {
    // A not-found answer maps to 404, and a held upstream is written by writeUpstreamHeld.
    // Anything else becomes a 502.
    if (base::Is(doc.error(), errUpstreamNotFound)) return net::Error(w, "not found", 404);
    if (writeUpstreamHeld(w, doc.error())) return;
    proxy_->log().Error("failed to fetch upstream index", {{"error", doc.error()}});
    return net::Error(w, "failed to fetch from upstream", 502);
  }
  std::string decoded;
  // decoded may own the bytes that body views, so decoded must stay alive for as long as body is
  // used.
  auto body = proxy_->decodedMetadataView(*doc, decoded);
  if (!body) {
    proxy_->log().Error("failed to fetch upstream index", {{"error", body.error()}});
    return net::Error(w, "failed to fetch from upstream", 502);
  }
  std::string_view contentType = doc->contentType;
  if (contentType.empty()) contentType = "text/plain; charset=utf-8";

  auto cd = proxy_->cooldown();
  const bool cooling = cd && cd->Enabled();
  if (!cooling && !proxy_->Denylist) {
    // Passed on byte for byte; the stored copy's digest names these bytes.
    std::string etag = doc->contentEncoding.empty() && doc->digest.starts_with("sha256:")
                           ? "\"" + doc->digest.substr(7) + "\""
                           : metadataETag(*body);
    return writeMetadataBody(w, r, etag, {}, doc->stale, *body, contentType, "");
  }

  const std::string pkg = purl::MakePURLString("cargo", name, "");
  const std::set<std::string> denied = proxy_->Denylist ? proxy_->Denylist->Versions(pkg) : std::set<std::string>{};
  const base::Logger& log = proxy_->log();
  withheldVersions cooled(log, "cargo", {"crate", name});
  auto withheld = [&](std::string_view version, base::Time published) {
    // The denylist is checked before the cooldown. A version with a zero publish time is never
    // cooled.
    if (!denied.empty() && denied.contains(std::string(version))) return true;
    if (!cooling || published.IsZero() || cd->IsAllowed("cargo", pkg, published)) return false;
    cooled.add("cooldown: filtering cargo version",
               {{"crate", name}, {"version", version}, {"published", base::FormatRFC3339(published)}});
    return true;
  };
  std::string out;
  filterCargoIndex(*body, withheld, out, log);
  // The ETag hashes the filtered output, so a change in what is filtered out gives a different
  // ETag.
  writeMetadataBody(w, r, metadataETag(out), {}, doc->stale, out, contentType, "");
}

void CargoHandler::handleDownload(net::ResponseWriter& w, net::Request& r) {
  const std::string name(r.PathValue("name"));
  const std::string version(r.PathValue("version"));
  if (name.empty() || version.empty() || !validRequestSegment(name) || !validRequestSegment(version)) {
    return net::Error(w, "invalid request", 400);
  }
  // For example, "serde" at "1.0.0" gives "serde-1.0.0.crate".
  const std::string filename = name + "-" + version + ".crate";
  proxy_->log().Debug("cargo download request", {{"crate", name}, {"version", version}, {"filename", filename}});

  auto cached = proxy_->GetCachedArtifact(r.Context(), "cargo", name, version, filename);
  if (!cached) return proxy_->serveArtifactError(w, cached.error(), "failed to fetch crate");
  // An error is served as an error, a hit is served from the cache, and an empty result falls
  // through to the fetch.
  if (*cached) return ServeArtifactRequest(w, &r, std::move(**cached));

  // A miss is verified against the checksum the crate's index line
  // declares, so a file host that sends other bytes never fills the cache.
  const std::string indexURL = indexURL_ + "/" + escapeUpstreamPath(buildIndexPath(name));
  auto doc = proxy_->FetchOrCacheMetadata(r.Context(), "cargo", name, indexURL, "text/plain");
  if (!doc) {
    if (base::Is(doc.error(), errUpstreamNotFound)) return net::Error(w, "not found", 404);
    if (writeUpstreamHeld(w, doc.error())) return;
    proxy_->log().Error("failed to fetch index to verify crate", {{"crate", name}, {"error", doc.error()}});
    return net::Error(w, "failed to fetch crate", 502);
  }
  std::string decoded;
  auto index = proxy_->decodedMetadataView(*doc, decoded);
  // A failed decode or a missing checksum leaves the digest empty. The download then goes ahead
  // with no digest to check against.
  std::string digest = index ? declaredChecksum(*index, version) : std::string();
  if (digest.empty()) {
    proxy_->log().Debug("cargo index declares no checksum for version", {{"crate", name}, {"version", version}});
  }

  // Both segments are path-escaped, even though validRequestSegment has already vetted them.
  const std::string url = downloadURL_ + "/" + base::PathEscape(name) + "/" + base::PathEscape(filename);
  auto res = proxy_->GetOrFetchArtifactFromURLWithDigest(r.Context(), "cargo", name, version, filename, url, digest);
  if (!res) return proxy_->serveArtifactError(w, res.error(), "failed to fetch crate");
  ServeArtifactRequest(w, &r, std::move(*res));
}

}  // namespace tarnwick::handler
