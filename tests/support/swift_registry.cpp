/*
 * Serves a Swift package registry from in-memory packages through a loopback Upstream. The
 * constructor routes every GET to State::serve, which strips "/registry", rejects another API
 * version named in Accept, and asks answer for a served value while holding the mutex. answer
 * checks the overrides first and then builds identifier lookups, paged release lists, release
 * metadata, manifests or archives from the maps that Add, PublishChecksum and CorruptArchive fill.
 * serve writes that value, adding ETags and 304s to non-archive answers and a one-byte 206 to
 * archives. The route's closure shares State, so Stop can drop the Upstream while the URL and
 * recorded requests remain.
 */
#include "support/swift_registry.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/url.h"
#include "net/request.h"

namespace testsupport {

namespace tw = tarnwick;

namespace {

constexpr std::string_view kPrefix = "/registry";

struct served {
  int status = 200;
  std::string body;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Returns s as a quoted, escaped JSON string literal, for splicing into hand-built bodies.
std::string jsonText(std::string_view s) {
  std::string out;
  tw::base::AppendJSONString(out, s, false);
  return out;
}

// Writes an error as a problem document whose only member is detail.
void problem(tw::net::ResponseWriter& w, int status, std::string_view detail) {
  w.Header().Set("Content-Type", "application/problem+json");
  w.WriteHeader(status);
  (void)w.Write("{\"detail\":" + jsonText(detail) + "}");
}

}  // namespace

std::string SwiftChecksum(std::string_view bytes) { return tw::base::SHA256Hex(bytes); }

struct SwiftRegistry::State {
  std::mutex mu;
  size_t pageSize = 0;
  std::string url;  // with the prefix
  bool hideSize = false;
  std::map<std::string, SwiftPackage> packages;  // "scope.name", lower case
  std::map<std::string, std::string> checksums;  // "scope.name@version"
  std::map<std::string, std::string> corrupt;    // "scope.name@version" -> bytes served
  std::map<std::string, served> overrides;        // target

  // Keys ignore letter case: "Mona" and "LinkedList" become "mona.linkedlist", so a request in any
  // case finds the package.
  static std::string id(std::string_view scope, std::string_view name) {
    return tw::base::ToLowerASCII(scope) + "." + tw::base::ToLowerASCII(name);
  }

  // Linear search for the first release whose version matches exactly; nullptr when there is none.
  const SwiftRelease* release(const SwiftPackage& p, std::string_view version) const {
    for (const SwiftRelease& r : p.releases) {
      if (r.version == version) return &r;
    }
    return nullptr;
  }

  // The release list, newest first, one page of it.
  served releases(const SwiftPackage& p, const std::string& base, size_t page) const {
    std::vector<const SwiftRelease*> all;
    for (const SwiftRelease& r : p.releases) all.push_back(&r);
    // Releases are stored oldest first, so reversing puts the newest first, as the list is served.
    std::reverse(all.begin(), all.end());
    const size_t size = pageSize == 0 ? all.size() : pageSize;
    // Example: five releases with pageSize 2 give three pages, and page 3 holds only index 4. With
    // no releases, pages becomes 0, but the max below still allows page 1, which answers an empty
    // list.
    const size_t pages = size == 0 ? 1 : (all.size() + size - 1) / size;
    if (page < 1 || page > std::max<size_t>(pages, 1)) return {404, "", ""};
    // Members in the registry's own order, with white space, as a server's
    // encoder writes them.
    std::string body = "{\n  \"releases\": {";
    for (size_t i = (page - 1) * size; i < std::min(all.size(), page * size); ++i) {
      // A comma goes before every entry but the first of this page.
      if (i != (page - 1) * size) body += ",";
      body += "\n    " + jsonText(all[i]->version) + ": {\"url\": " +
              jsonText(base + "/" + tw::base::PathEscape(all[i]->version)) + "}";
    }
    body += "\n  }\n}\n";
    served s{200, body, "application/json"};
    std::string link;
    // The latest-version link names the newest release on every page, not just the first.
    if (!all.empty()) link = "<" + base + "/" + tw::base::PathEscape(all.front()->version) + ">; rel=\"latest-version\"";
    auto pageLink = [&](size_t n, std::string_view rel) {
      // Relative, as the registry writes its paging links.
      link += std::string(link.empty() ? "" : ", ") + "<?page=" + std::to_string(n) + ">; rel=\"" + std::string(rel) + "\"";
    };
    // "next" is omitted on the last page, and "last" appears only when there is more than one
    // page.
    if (page < pages) pageLink(page + 1, "next");
    if (pages > 1) pageLink(pages, "last");
    if (!link.empty()) s.headers.push_back({"Link", link});
    return s;
  }

  served metadata(const SwiftPackage& p, const SwiftRelease& r, const std::string& base) const {
    const std::string key = id(p.scope, p.name) + "@" + r.version;
    // A checksum published through PublishChecksum replaces the archive's real SHA-256 in the
    // metadata.
    auto published = checksums.find(key);
    std::string body = "{\"id\": " + jsonText(p.scope + "." + p.name) + ", \"version\": " + jsonText(r.version) +
                       ", \"resources\": [{\"name\": \"source-archive\", \"type\": \"application/zip\", \"checksum\": " +
                       jsonText(published != checksums.end() ? published->second : SwiftChecksum(r.archive));
    if (!r.signature.empty()) {
      body += ", \"signing\": {\"signatureBase64Encoded\": " + jsonText(r.signature) +
              ", \"signatureFormat\": \"cms-1.0.0\"}";
    }
    body += "}], \"metadata\": {\"repositoryURLs\": [";
    for (size_t i = 0; i < p.repositoryURLs.size(); ++i) body += (i ? ", " : "") + jsonText(p.repositoryURLs[i]);
    body += "]}, \"publishedAt\": \"2024-01-01T00:00:00Z\"}";
    served s{200, body, "application/json"};
    // p.releases cannot be empty here, because r was found in it. Its last entry is the newest,
    // since releases are kept oldest first.
    s.headers.push_back({"Link", "<" + base + "/" + tw::base::PathEscape(p.releases.back().version) +
                                     ">; rel=\"latest-version\""});
    return s;
  }

  served manifest(const SwiftRelease& r, std::string_view releaseURL, std::string_view swiftVersion) const {
    if (!swiftVersion.empty()) {
      // A swift-version with no alternate redirects with 303 to the plain manifest instead of
      // failing.
      auto it = r.alternates.find(std::string(swiftVersion));
      if (it == r.alternates.end()) {
        served s{303, "", ""};
        s.headers.push_back({"Location", std::string(releaseURL) + "/Package.swift"});
        return s;
      }
      served s{200, it->second, "text/x-swift"};
      s.headers.push_back({"Content-Disposition", "attachment; filename=\"Package@swift-" + it->first + ".swift\""});
      return s;
    }
    served s{200, r.manifest, "text/x-swift"};
    s.headers.push_back({"Content-Disposition", "attachment; filename=\"Package.swift\""});
    std::string link;
    // Alternates are listed in the map's key order, one Link entry per Swift version.
    for (const auto& [v, text] : r.alternates) {
      if (!link.empty()) link += ", ";
      link += "<" + std::string(releaseURL) + "/Package.swift?swift-version=" + v +
              ">; rel=\"alternate\"; filename=\"Package@swift-" + v + ".swift\"; swift-tools-version=\"" + v + "\"";
    }
    if (!link.empty()) s.headers.push_back({"Link", link});
    return s;
  }

  // What the registry answers on a path below its prefix.
  served answer(tw::net::Request& r, std::string_view path, bool& archive) {
    std::string target = std::string(kPrefix) + std::string(path);
    if (!r.RawQuery.empty()) target += "?" + r.RawQuery;
    // Overrides match the whole target, including its query, so "/mona/LinkedList?page=2" can be
    // overridden separately from page 1.
    if (auto o = overrides.find(target); o != overrides.end()) return o->second;
    tw::base::Values query = tw::base::ParseQuery(r.RawQuery).values;
    if (path == "/identifiers") {
      // Repository URLs are compared case-insensitively against the url query parameter.
      const std::string repo = tw::base::ToLowerASCII(query.Get("url"));
      std::string ids;
      for (const auto& [key, p] : packages) {
        for (const std::string& u : p.repositoryURLs) {
          if (tw::base::ToLowerASCII(u) == repo) ids += std::string(ids.empty() ? "" : ", ") + jsonText(p.scope + "." + p.name);
        }
      }
      if (ids.empty()) return {404, "{\"detail\":\"no identifiers for " + repo + "\"}", "application/problem+json"};
      return {200, "{\"identifiers\": [" + ids + "]}", "application/json"};
    }
    std::vector<std::string_view> parts;
    // Example: "/mona/LinkedList/1.0.0/Package.swift" splits into four parts; "/mona/LinkedList"
    // into two.
    std::string_view rest = path.substr(1);
    while (!rest.empty()) {
      const size_t slash = rest.find('/');
      parts.push_back(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    if (parts.size() < 2 || parts.size() > 4) return {404, "{\"detail\":\"not found\"}", "application/problem+json"};
    std::string_view name = parts[1];
    // "/scope/name.json" is the same release list as "/scope/name".
    if (parts.size() == 2 && name.ends_with(".json")) name.remove_suffix(5);
    auto pkg = packages.find(id(parts[0], name));
    if (pkg == packages.end()) return {404, "{\"detail\":\"package not found\"}", "application/problem+json"};
    const SwiftPackage& p = pkg->second;
    // Links are written in the letter case of the request, as a registry
    // that builds them from the request URL does.
    const std::string base =
        url + "/" + tw::base::PathEscape(std::string(parts[0])) + "/" + tw::base::PathEscape(std::string(name));
    if (parts.size() == 2) {
      const std::string page = query.Get("page");
      // A page value that is not a number parses to 0, which releases rejects with 404.
      return releases(p, base, page.empty() ? 1 : static_cast<size_t>(std::atoi(page.c_str())));
    }
    std::string version(parts[2]);
    // With three parts, "1.0.0.zip" is the archive and "1.0.0.json" or "1.0.0" is the metadata of
    // version 1.0.0.
    const bool zip = parts.size() == 3 && version.ends_with(".zip");
    if (zip) version.resize(version.size() - 4);
    if (parts.size() == 3 && version.ends_with(".json")) version.resize(version.size() - 5);
    const SwiftRelease* rel = release(p, version);
    if (rel == nullptr) return {404, "{\"detail\":\"release not found\"}", "application/problem+json"};
    const std::string releaseURL = base + "/" + tw::base::PathEscape(version);
    if (parts.size() == 4) {
      if (parts[3] != "Package.swift") return {404, "{\"detail\":\"not found\"}", "application/problem+json"};
      return manifest(*rel, releaseURL, query.Get("swift-version"));
    }
    if (!zip) return metadata(p, *rel, base);
    archive = true;
    // CorruptArchive swaps the bytes sent, but the Digest below is still computed from the
    // release's real archive, so the two disagree.
    auto bad = corrupt.find(id(p.scope, p.name) + "@" + version);
    served s{200, bad != corrupt.end() ? bad->second : rel->archive, "application/zip"};
    s.headers.push_back({"Content-Disposition", "attachment; filename=\"" + p.name + "-" + version + ".zip\""});
    s.headers.push_back({"Digest", "sha-256=" + tw::base::Base64Std.Encode(tw::base::Digest(
                                                    tw::base::HashAlgorithm::SHA256, rel->archive))});
    return s;
  }

  void serve(tw::net::ResponseWriter& w, tw::net::Request& r) {
    // Set first, so even 404s for paths outside the prefix carry it.
    w.Header().Set("Content-Version", "1");
    std::string_view path = r.Path;
    if (!path.starts_with(kPrefix)) return problem(w, 404, "not found");
    path.remove_prefix(kPrefix.size());
    // Only version 1 of the API is spoken; a client naming another gets
    // the registry's refusal.
    std::string_view accept = r.Header.Get("Accept");
    const size_t v = accept.find("application/vnd.swift.registry.v");
    // The 32 characters skipped are the media type prefix up to its "v". For example,
    // "...registry.v1+json" passes, while "...registry.v2+json" gets 400. An Accept that names no
    // registry version passes.
    if (v != std::string_view::npos && accept.substr(v + 32, 2) != "1+") {
      return problem(w, 400, "unsupported API version");
    }
    served s;
    bool archive = false;
    bool hide = false;
    {
      // Only answer and the hideSize read run under the lock; writing to the client happens after
      // it is released.
      std::lock_guard lk(mu);
      s = answer(r, path, archive);
      hide = hideSize;
    }
    for (const auto& [k, v2] : s.headers) w.Header().Add(k, v2);
    if (!s.contentType.empty()) w.Header().Set("Content-Type", s.contentType);
    // Non-200 answers, overrides among them, go out as built, with no ETag, 304 or range handling.
    if (s.status != 200) {
      w.WriteHeader(s.status);
      if (r.Method != "HEAD") (void)w.Write(s.body);
      return;
    }
    if (archive) {
      w.Header().Set("Accept-Ranges", "bytes");
      // Only the exact range "bytes=0-0" is honoured; any other Range gets the full archive with
      // 200.
      if (r.Header.Get("Range") == "bytes=0-0" && !s.body.empty()) {
        w.Header().Set("Content-Range", "bytes 0-0/" + (hide ? std::string("*") : std::to_string(s.body.size())));
        w.WriteHeader(206);
        if (r.Method != "HEAD") (void)w.Write(s.body.substr(0, 1));
        return;
      }
    } else {
      // Archives carry no ETag; every other 200 answer gets one computed from its body, checked
      // against If-None-Match.
      const std::string etag = "\"" + tw::base::SHA256Hex(s.body) + "\"";
      w.Header().Set("ETag", etag);
      if (r.Header.Get("If-None-Match") == etag) {
        w.WriteHeader(304);
        return;
      }
    }
    w.WriteHeader(200);
    if (r.Method != "HEAD") (void)w.Write(s.body);
  }
};

SwiftRegistry::SwiftRegistry(size_t pageSize) : st_(std::make_shared<State>()), up_(std::make_unique<Upstream>()) {
  st_->pageSize = pageSize;
  // url_ keeps the prefix, so URL and Root both stay valid after Stop discards the Upstream.
  url_ = up_->URL() + std::string(kPrefix);
  st_->url = url_;
  auto st = st_;
  up_->Route("GET", "/*", [st](tw::net::ResponseWriter& w, tw::net::Request& r) { st->serve(w, r); });
}

SwiftRegistry::~SwiftRegistry() = default;

void SwiftRegistry::Add(const SwiftPackage& p) {
  std::lock_guard lk(st_->mu);
  st_->packages[State::id(p.scope, p.name)] = p;
}

void SwiftRegistry::PublishChecksum(std::string_view scope, std::string_view name, std::string_view version,
                                    std::string checksum) {
  std::lock_guard lk(st_->mu);
  st_->checksums[State::id(scope, name) + "@" + std::string(version)] = std::move(checksum);
}

void SwiftRegistry::CorruptArchive(std::string_view scope, std::string_view name, std::string_view version) {
  std::lock_guard lk(st_->mu);
  st_->corrupt[State::id(scope, name) + "@" + std::string(version)] = "these are not the published bytes";
}

void SwiftRegistry::Override(std::string_view target, int status, std::string body, std::string contentType,
                             std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard lk(st_->mu);
  st_->overrides[std::string(kPrefix) + std::string(target)] =
      served{status, std::move(body), std::move(contentType), std::move(headers)};
}

void SwiftRegistry::HideArchiveSize(bool hide) {
  std::lock_guard lk(st_->mu);
  st_->hideSize = hide;
}

void SwiftRegistry::Stop() {
  if (!up_) return;
  // Requests are copied before the Upstream is destroyed, so Requests and Hits keep answering
  // after Stop.
  seenBeforeStop_ = up_->Requests();
  up_.reset();
}

std::string SwiftRegistry::URL() const { return url_; }
// Root drops the "/registry" suffix from url_.
std::string SwiftRegistry::Root() const { return url_.substr(0, url_.size() - kPrefix.size()); }

std::vector<SeenRequest> SwiftRegistry::Requests() const { return up_ ? up_->Requests() : seenBeforeStop_; }

int SwiftRegistry::Hits(std::string_view suffix) const {
  const std::string want = std::string(kPrefix) + std::string(suffix);
  int n = 0;
  // Counting is by prefix of the recorded target, so requests with a query string also count.
  for (const SeenRequest& r : Requests()) n += r.target.starts_with(want) ? 1 : 0;
  return n;
}

}  // namespace testsupport
