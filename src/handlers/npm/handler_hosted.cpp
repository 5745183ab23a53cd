// Pushed (hosted) npm versions: their packument entries, merged into the
// registry's packument or served alone.
#include <boost/json.hpp>

#include "base/json_value.h"
#include "base/time.h"
#include "core/artifacts/serve.h"
#include "core/metadata/rewrite_cache.h"
#include "core/proxy.h"
#include "core/requests/upstream_held.h"
#include "handlers/npm/handler.h"
#include "net/status.h"

namespace tarnwick::handler {
namespace {

namespace bj = boost::json;

// A version in the lenient reading of semantic versions: an optional "v",
// minor and patch may be missing, leading zeros allowed.
struct looseSemver {
  // The numbers are kept as digit strings rather than integers, so cmpNumeric orders numbers of
  // any length without overflow.
  std::vector<std::string_view> nums;  // always three
  // pre holds the prerelease after the first '-' and is empty for a release. Build metadata is
  // checked and then dropped, so it never affects order.
  std::string_view pre;
};

bool allDigits(std::string_view s) {
  // An empty string is not all digits, so "1..2" fails at its empty part.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validIdents(std::string_view s) {
  // Each dot-separated identifier must be nonempty and made only of std::isalnum characters or
  // '-'. "rc.1" passes, while "rc..1", "rc." and "" fail.
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<looseSemver> parseLoose(std::string_view v) {
  // Strings over 256 bytes are rejected before any scanning.
  if (v.size() > 256) return std::nullopt;
  if (v.starts_with('v')) v.remove_prefix(1);
  looseSemver out;
  // Build metadata after '+' is cut first, so a '-' inside it is not taken as a prerelease.
  if (size_t plus = v.find('+'); plus != std::string_view::npos) {
    if (!validIdents(v.substr(plus + 1))) return std::nullopt;
    v = v.substr(0, plus);
  }
  // The first '-' starts the prerelease, so "1.0.0-rc-1" has prerelease "rc-1".
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    out.pre = v.substr(dash + 1);
    if (!validIdents(out.pre)) return std::nullopt;
    v = v.substr(0, dash);
  }
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    std::string_view n = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!allDigits(n) || out.nums.size() == 3) return std::nullopt;
    out.nums.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  while (out.nums.size() < 3) out.nums.push_back("0");
  // For example, "v1.2-beta.1+b5" ends with nums {"1","2","0"} and pre "beta.1".
  return out;
}

int cmpNumeric(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
  while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
  // With zeros stripped, more digits means larger. Equal lengths compare bytewise: "9" < "10" by
  // length, and "12" < "13" by bytes.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int cmpLoose(const looseSemver& a, const looseSemver& b) {
  for (size_t i = 0; i < 3; ++i) {
    if (int c = cmpNumeric(a.nums[i], b.nums[i])) return c;
  }
  // A release ranks above any prerelease of the same numbers, so "1.0.0" > "1.0.0-rc.1".
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  std::string_view x = a.pre, y = b.pre;
  for (;;) {
    size_t dx = x.find('.'), dy = y.find('.');
    std::string_view px = x.substr(0, dx), py = y.substr(0, dy);
    bool nx = allDigits(px), ny = allDigits(py);
    // Numeric identifiers compare by value and rank below alphanumeric ones; two alphanumeric
    // identifiers compare bytewise, so "beta.2" < "beta.11".
    int c = nx && ny ? cmpNumeric(px, py) : nx ? -1 : ny ? 1 : (px < py ? -1 : (px == py ? 0 : 1));
    if (c) return c;
    // When one list runs out with all earlier identifiers equal, the shorter list ranks lower, so
    // "alpha" < "alpha.1".
    if (dx == std::string_view::npos || dy == std::string_view::npos) {
      return (dx == std::string_view::npos) == (dy == std::string_view::npos) ? 0
                                                                               : (dx == std::string_view::npos ? -1 : 1);
    }
    x.remove_prefix(dx + 1);
    y.remove_prefix(dy + 1);
  }
}

}  // namespace

base::Result<std::vector<npm::LocalVersion>> NPMHandler::npmLocalEntries(std::string_view pkg) const {
  // The proxy URL is passed through so each entry's tarball link points at this proxy.
  auto pushed = proxy_->localVersions("npm", pkg);
  if (!pushed) return base::Fail(pushed.error());
  return npmLocalEntriesFrom(proxyURL_, pkg, *pushed);
}

base::Result<std::vector<npm::LocalVersion>> npmLocalEntriesFrom(std::string_view proxyURL, std::string_view pkg,
                                                                 const std::vector<localVersion>& pushed) {
  std::vector<npm::LocalVersion> out;
  // A single manifest that does not decode to a JSON object fails the whole list, naming the
  // package and version.
  for (const localVersion& p : pushed) {
    auto manifest = base::json::DecodeValue(p.Manifest);
    if (!manifest || !manifest->is_object()) {
      base::Error cause = manifest ? base::Error::New("manifest is not a JSON object") : manifest.error();
      return base::Fail(cause, fmt::format("decoding manifest of {}@{}", pkg, p.Version));
    }
    bj::object& m = manifest->as_object();
    // name, version and _id are overwritten from the push record; other manifest fields pass
    // through as stored.
    m["name"] = pkg;
    m["version"] = p.Version;
    m["_id"] = fmt::format("{}@{}", pkg, p.Version);
    // dist is replaced entirely, leaving only the pushed integrity and a tarball URL on this
    // proxy.
    m["dist"] = bj::object{{"integrity", p.Integrity},
                           {"tarball", npm::TarballURL(proxyURL, pkg, p.Version, p.Filename)}};
    auto entry = base::json::EncodeValue(*manifest);
    if (!entry) return base::Fail(entry.error());
    // The push time is stored already formatted, so the packument's time map uses it verbatim.
    out.push_back({p.Version, std::move(*entry), base::FormatRFC3339(p.PushedAt)});
  }
  return out;
}

const npm::LocalVersion* findNPMLocalEntry(const std::vector<npm::LocalVersion>& entries, std::string_view version) {
  for (const npm::LocalVersion& e : entries) {
    // This is an exact string match with no normalization, so "v1.0.0" does not find "1.0.0". The
    // first match wins.
    if (e.Version == version) return &e;
  }
  return nullptr;
}

std::string latestNPMVersion(const std::vector<npm::LocalVersion>& entries) {
  if (entries.empty()) return {};
  std::vector<looseSemver> parsed;
  for (const npm::LocalVersion& e : entries) {
    // A single unparsable version switches the whole choice to push time.
    auto v = parseLoose(e.Version);
    if (!v) {
      // Not every version orders by number: the one pushed last wins.
      const npm::LocalVersion* best = &entries.front();
      for (const npm::LocalVersion& c : entries) {
        // PublishedAt strings are compared directly, and ties keep the entry listed earliest.
        if (c.PublishedAt > best->PublishedAt) best = &c;
      }
      return best->Version;
    }
    parsed.push_back(std::move(*v));
  }
  size_t best = 0;
  for (size_t i = 1; i < parsed.size(); ++i) {
    // Only strictly greater replaces, so among equal versions such as "1.0" and "1.0.0" the first
    // listed wins.
    if (cmpLoose(parsed[i], parsed[best]) > 0) best = i;
  }
  return entries[best].Version;
}

base::Result<std::string> localNPMPackument(std::string_view pkg, const std::vector<npm::LocalVersion>& entries) {
  // Written by hand rather than encoded, so the pushed entries go out
  // byte for byte as they were built.
  std::string out = "{\"dist-tags\":{\"latest\":" + base::JSONString(latestNPMVersion(entries)) +
                    "},\"name\":" + base::JSONString(pkg) + ",\"time\":{";
  // Versions are ordered by their string bytes, so "10.0.0" comes before "9.0.0"; stable_sort
  // keeps duplicates in input order.
  std::vector<const npm::LocalVersion*> sorted;
  for (const npm::LocalVersion& e : entries) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const npm::LocalVersion* a, const npm::LocalVersion* b) { return a->Version < b->Version; });
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) out += ',';
    out += base::JSONString(sorted[i]->Version) + ":" + base::JSONString(sorted[i]->PublishedAt);
  }
  out += "},\"versions\":{";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) out += ',';
    // Each entry's JSON is spliced in unchanged, after its version key.
    out += base::JSONString(sorted[i]->Version) + ":" + sorted[i]->Entry;
  }
  // The result has the shape
  // {"dist-tags":{"latest":...},"name":...,"time":{...},"versions":{...}}.
  out += "}}";
  return out;
}

// ---- answers ----

bool NPMHandler::serveLocalMetadata(net::ResponseWriter& w, net::Request& r, std::string_view pkg,
                                    std::string_view versionOrTag, bool versionDoc, std::string_view upstreamURL,
                                    std::string_view accept, std::string_view key) {
  // Returns true whenever it wrote a reply, and false to let the caller continue with the plain
  // registry path.
  auto entries = npmLocalEntries(pkg);
  if (!entries) {
    if (writeUpstreamHeld(w, entries.error())) return true;
    proxy_->log().Error("failed to read pushed npm versions", {{"package", std::string(pkg)}, {"error", entries.error()}});
    JSONError(w, net::StatusInternalServerError, "failed to read pushed versions");
    return true;
  }
  if (versionDoc) {
    // A version document for a pushed version is answered from the push alone, even when the
    // registry has that version.
    if (const npm::LocalVersion* e = findNPMLocalEntry(*entries, versionOrTag)) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(net::StatusOK);
      (void)w.Write(e->Entry);
      return true;
    }
  }
  // For hosted-only packages every request ends here, even when nothing was pushed.
  if (proxy_->hostedOnly("npm", pkg)) {
    serveHostedOnlyMetadata(w, r, pkg, versionOrTag, versionDoc, key, *entries);
    return true;
  }
  // With nothing pushed, or with a version document the push lacks, the registry handles the
  // request unchanged.
  if (entries->empty() || versionDoc) return false;
  serveMetadataWithLocal(w, r, pkg, upstreamURL, accept, key, std::move(*entries));
  return true;
}

void NPMHandler::serveMetadataWithLocal(net::ResponseWriter& w, net::Request& r, std::string_view pkg,
                                        std::string_view upstreamURL, std::string_view accept, std::string_view key,
                                        std::vector<npm::LocalVersion> entries) {
  metadataResult res = proxy_->lookupMetadata(r.Context(), "npm", key, upstreamURL, accept, "", packumentValidator());
  base::Result<std::string> merged;
  // A package the registry does not have is served from the pushed versions alone.
  if (res.err && base::Is(res.err, errUpstreamNotFound)) {
    merged = localNPMPackument(pkg, entries);
  } else if (res.err) {
    if (writeUpstreamHeld(w, res.err)) return;
    proxy_->log().Error("failed to fetch npm metadata", {{"error", res.err}});
    return JSONError(w, net::StatusBadGateway, "failed to fetch from upstream");
  } else {
    auto body = proxy_->decodedMetadataBody(res);
    auto out = body ? rewriteMetadataWithLocal(pkg, *body, std::move(entries)) : base::Fail(body.error());
    merged = out ? base::Result<std::string>(std::move(out->Document)) : base::Fail(out.error());
  }
  if (!merged) {
    // A denial raised while merging becomes a 403 carrying its message.
    if (base::Is(merged.error(), ErrVersionDenied)) return JSONError(w, net::StatusForbidden, merged.error().Message());
    proxy_->log().Error("failed to add pushed versions to npm metadata",
                        {{"package", std::string(pkg)}, {"error", merged.error()}});
    return JSONError(w, net::StatusBadGateway, "failed to rewrite package metadata");
  }
  markStale(w, res.stale);
  // The merged document goes out through uncachedRewrite rather than the rewrite cache, after
  // marking a stale upstream copy.
  serveRewrittenMetadataAs(w, r, "application/json", proxy_->uncachedRewrite("npm", proxyURL_, key, std::move(*merged)));
}

void NPMHandler::serveHostedOnlyMetadata(net::ResponseWriter& w, net::Request& r, std::string_view pkg,
                                         std::string_view versionOrTag, bool versionDoc, std::string_view key,
                                         const std::vector<npm::LocalVersion>& entries) {
  if (entries.empty()) return JSONError(w, net::StatusNotFound, "package not found");
  if (versionDoc) {
    // Only "latest" is resolved as a tag; any other tag name is looked up as a version and gives
    // 404.
    std::string version = versionOrTag == "latest" ? latestNPMVersion(entries) : std::string(versionOrTag);
    const npm::LocalVersion* e = findNPMLocalEntry(entries, version);
    if (!e) return JSONError(w, net::StatusNotFound, "version not found");
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(net::StatusOK);
    (void)w.Write(e->Entry);
    return;
  }
  // Every other hosted-only request gets the packument built from the pushed versions.
  auto doc = localNPMPackument(pkg, entries);
  if (!doc) {
    proxy_->log().Error("failed to build npm metadata from pushed versions",
                        {{"package", std::string(pkg)}, {"error", doc.error()}});
    return JSONError(w, net::StatusInternalServerError, "failed to build package metadata");
  }
  serveRewrittenMetadataAs(w, r, "application/json", proxy_->uncachedRewrite("npm", proxyURL_, key, std::move(*doc)));
}

}  // namespace tarnwick::handler
