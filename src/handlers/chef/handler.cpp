/*
 * Serves the read-only Supermarket API: four GET routes share one handler object, and every
 * request is validated before anything is fetched. Document routes go through serveDocument, which
 * first looks for a stored rewritten variant, then fetches or reuses the upstream document through
 * the metadata cache and runs a route-specific rewrite through the rewrite cache. The rewrites
 * point every link at apiBase(). Tarball downloads go to the artifact cache under a file name that
 * embeds upstreamKey_, just as document cache keys are prefixed with it.
 */
#include "handlers/chef/handler.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/splice.h"
#include "base/text.h"
#include "base/url.h"
#include "core/artifacts/serve.h"
#include "core/jsonscan/sorted.h"
#include "core/metadata/rewrite_cache.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "net/router.h"

namespace tarnwick::handler {
namespace {

constexpr std::string_view kJSON = "application/json";

// Removes at most one trailing slash, so "x//" becomes "x/" and "x" is returned unchanged.
std::string_view trimOne(std::string_view s) { return s.ends_with('/') ? s.substr(0, s.size() - 1) : s; }

// ^[A-Za-z0-9_-][A-Za-z0-9_.-]*$, no ".." segment, not over-long.
bool validCookbookName(std::string_view name) {
  // A leading '.' is rejected, which rules out "." and "..". The length limit keeps the name
  // usable as one cache-key and path segment.
  if (name.empty() || name.size() > kMaxRequestSegment || name[0] == '.') return false;
  auto ok = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  };
  // Besides the character whitelist, whatever containsPathTraversal flags is refused. A name like
  // "a..b" passes the whitelist and still goes through that check.
  return std::all_of(name.begin(), name.end(), ok) && !containsPathTraversal(name);
}

// Returns the value as a complete JSON string literal, quotes included; jsonText depends on the
// quotes being the first and last bytes.
std::string jsonString(std::string_view s) {
  std::string out;
  base::AppendJSONString(out, s, false);
  return out;
}

}  // namespace

// Underscores are turned into dots first, so "1_2_3", "1.2.3" and the mixed "1_2.3" all give
// "1.2.3". Leading zeros are kept, so "01.2" stays "01.2".
std::optional<std::string> normalizeChefVersion(std::string_view version) {
  std::string v(version);
  std::replace(v.begin(), v.end(), '_', '.');
  int parts = 0;
  size_t i = 0;
  // Each pass reads one run of digits and then expects either the end of the string or a single
  // '.'.
  while (true) {
    const size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    // An empty run rejects the input. This covers an empty string, a leading or trailing dot
    // ("1."), and a doubled dot ("1..2").
    if (i == start) return std::nullopt;
    ++parts;
    if (i == v.size()) break;
    // Any byte other than a digit or a dot, such as the "-" in "1.0-rc", makes the version
    // invalid.
    if (v[i] != '.') return std::nullopt;
    ++i;
  }
  if (parts < 2 || parts > 3) return std::nullopt;
  return v;
}

// upstreamKey_ is computed from upstreamURL_, so it depends on upstreamURL_ being declared before
// it. The URL is trimmed before hashing, so "u/" and "u" get the same 16-hex-digit key.
ChefHandler::ChefHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL)
    : proxy_(std::move(proxy)),
      proxyURL_(trimOne(baseURL)),
      upstreamURL_(trimOne(upstreamURL)),
      upstreamKey_(base::SHA256Hex(upstreamURL_).substr(0, 16)) {}

std::shared_ptr<ChefHandler> NewChefHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                            std::string_view upstreamURL) {
  return std::make_shared<ChefHandler>(std::move(proxy), baseURL, upstreamURL);
}

// Each route lambda holds the raw this pointer, so this ChefHandler must live longer than the
// handler returned here.
net::Handler ChefHandler::Routes() {
  net::Router r;
  auto bind = [this](void (ChefHandler::*fn)(net::ResponseWriter&, net::Request&)) {
    return [this, fn](net::ResponseWriter& w, net::Request& req) { (this->*fn)(w, req); };
  };
  r.Get("/universe", bind(&ChefHandler::handleUniverse));
  r.Get("/api/v1/cookbooks/{name}", bind(&ChefHandler::handleCookbook));
  r.Get("/api/v1/cookbooks/{name}/versions/{version}", bind(&ChefHandler::handleVersion));
  r.Get("/api/v1/cookbooks/{name}/versions/{version}/download", bind(&ChefHandler::handleDownload));
  return rejectQueryChars(r.AsHandler());
}

// Builds the proxy-side link. For name "apt" and version "1.2.3" it gives proxyURL_ +
// "/chef/api/v1/cookbooks/apt/versions/1.2.3", with both segments escaped.
std::string ChefHandler::versionURL(std::string_view name, std::string_view version) const {
  return apiBase() + "/cookbooks/" + escapeUpstreamSegment(name) + "/versions/" + escapeUpstreamSegment(version);
}

// Builds the same path on the upstream. handleVersion uses it for the document, and handleDownload
// uses it with "/download" appended.
std::string ChefHandler::upstreamVersionURL(std::string_view name, std::string_view version) const {
  return upstreamURL_ + "/api/v1/cookbooks/" + escapeUpstreamSegment(name) + "/versions/" +
         escapeUpstreamSegment(version);
}

// ---- routes ----

void ChefHandler::handleUniverse(net::ResponseWriter& w, net::Request& r) {
  // The universe is cached under the document key "universe", which serveDocument prefixes with
  // upstreamKey_.
  serveDocument(w, r, "universe", upstreamURL_ + "/universe",
                [this](std::string_view doc) { return rewriteUniverse(doc); });
}

void ChefHandler::handleCookbook(net::ResponseWriter& w, net::Request& r) {
  const std::string name(r.PathValue("name"));
  if (!validCookbookName(name)) return net::Error(w, "invalid cookbook name", 400);
  serveDocument(w, r, "cookbooks/" + name, upstreamURL_ + "/api/v1/cookbooks/" + escapeUpstreamSegment(name),
                [this, &name](std::string_view doc) { return rewriteCookbook(name, doc); });
}

void ChefHandler::handleVersion(net::ResponseWriter& w, net::Request& r) {
  const std::string name(r.PathValue("name"));
  // Normalizing before building the key and URL means "1_2_3" and "1.2.3" share one cache entry
  // and one upstream request.
  auto version = normalizeChefVersion(r.PathValue("version"));
  if (!validCookbookName(name) || !version) return net::Error(w, "invalid cookbook version", 400);
  serveDocument(w, r, "cookbooks/" + name + "/versions/" + *version, upstreamVersionURL(name, *version),
                [&](std::string_view doc) { return rewriteVersion(name, *version, doc); });
}

void ChefHandler::handleDownload(net::ResponseWriter& w, net::Request& r) {
  const std::string name(r.PathValue("name"));
  auto version = normalizeChefVersion(r.PathValue("version"));
  if (!validCookbookName(name) || !version) return net::Error(w, "invalid cookbook version", 400);
  // For example "apt-1.2.3-" plus the 16-hex-digit key plus ".tgz". Because the upstream key is
  // part of the name, an archive cached for a previous upstream is never picked up.
  const std::string filename = name + "-" + *version + "-" + upstreamKey_ + ".tgz";
  auto res = proxy_->GetOrFetchArtifactFromURL(r.Context(), "chef", name, *version, filename,
                                               upstreamVersionURL(name, *version) + "/download");
  if (!res) return proxy_->serveArtifactError(w, res.error(), "failed to fetch cookbook");
  // The gzip type is set only when the cached artifact records no media type of its own.
  if (res->Artifact.MediaType.empty()) w.Header().Set("Content-Type", "application/gzip");
  ServeArtifactRequest(w, &r, std::move(*res));
}

// The cache key has the form upstreamKey_ + "/" + documentKey, for example
// "<key>/cookbooks/apt/versions/1.2.3". The same key is used both for the stored variant and for
// the metadata lookup.
void ChefHandler::serveDocument(net::ResponseWriter& w, net::Request& r, const std::string& documentKey,
                                const std::string& upstreamURL, const rewriteFn& rewrite) {
  const std::string key = upstreamKey_ + "/" + documentKey;
  // A stored rewritten variant is served as it is, without contacting the upstream or running the
  // rewrite again.
  if (auto stored = proxy_->storedRewriteVariant("chef", key, proxyURL_, key, nullptr); stored.hit) {
    return serveRewrittenMetadataAs(w, r, kJSON, stored.m);
  }
  metadataResult doc = proxy_->lookupMetadata(r.Context(), "chef", key, upstreamURL, kJSON, "", nullptr);
  if (doc.err) {
    // Upstream 404 is passed on as 404. A held upstream gets whatever response writeUpstreamHeld
    // writes. Every other failure is logged and answered with 502.
    if (base::Is(doc.err, errUpstreamNotFound)) return net::Error(w, "not found", 404);
    if (writeUpstreamHeld(w, doc.err)) return;
    proxy_->log().Error("Chef Supermarket request failed", {{"url", upstreamURL}, {"error", doc.err}});
    return net::Error(w, "upstream request failed", 502);
  }
  // The rewrite is cached against doc.digest. The callback decodes the stored bytes into a local
  // buffer and only then applies the route's rewrite, so the rewrite always sees decoded JSON.
  auto rewritten = proxy_->cachedRewrite(r.Context(), "chef", proxyURL_, key, doc.bytes(), doc.digest,
                                         [&](std::string_view) -> base::Result<Proxy::rewriteOutput> {
                                           std::string decoded;
                                           auto body = proxy_->decodedMetadataView(doc, decoded);
                                           if (!body) return base::Fail(body.error());
                                           auto out = rewrite(*body);
                                           if (!out) return base::Fail(out.error());
                                           return Proxy::rewriteOutput{std::move(*out), {}};
                                         });
  if (!rewritten) {
    // If the request context has already ended, nothing is written or logged.
    if (r.Context().Err()) return;
    proxy_->log().Warn("failed to rewrite Chef Supermarket document", {{"url", upstreamURL}, {"error", rewritten.error()}});
    return net::Error(w, "invalid Chef Supermarket response", 502);
  }
  // The stale mark is a header, so it has to be set before the body is served.
  markStale(w, doc.stale);
  serveRewrittenMetadataAs(w, r, kJSON, *rewritten);
}

// ---- rewrites ----

namespace {

// Bytes a path segment keeps as they are when escaped, and a JSON string
// when encoded.
bool plainSegment(std::string_view s) {
  // Only ASCII letters, digits, '-', '.' and '_' count as plain, which lets rewriteUniverse append
  // such a version key as it is.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// Text as it is written inside a JSON string.
std::string jsonText(std::string_view text) {
  // Strips the surrounding quotes. For example a"b encodes as "a\"b", and this returns a\"b.
  std::string s = jsonString(text);
  return s.substr(1, s.size() - 2);
}

}  // namespace

// Input and output share one shape: an object of cookbooks, each an object of versions, each an
// object of members. The rewrite changes only two members per version: download_url and
// location_path.
base::Result<std::string> ChefHandler::rewriteUniverse(std::string_view doc) const {
  auto fail = [](const base::Error& e) { return base::Fail(base::Errorf("{}: universe: {}", errUnexpectedChefDocument, e)); };
  using jsonscan::Document;
  // Checked once as a whole; the levels below are walked without reading
  // their bytes again.
  auto parsed = Document::Parse(doc);
  if (!parsed) return fail(parsed.error());
  const Document& d = *parsed;
  if (!d.IsObject(Document::Root)) return fail(jsonscan::errInvalidJSON);
  const std::string location = jsonString(apiBase());
  // A universe runs to tens of megabytes, nearly all of it copied as it
  // came, so the answer is reserved once at an upper bound of its size and
  // written straight into it: each member kept takes at most the bytes it
  // was written in, and each version gains at most its two links in full.
  const size_t api = jsonText(apiBase()).size();
  // Two bytes cover the outer braces. For a book key "apt", link is api + 21 + 9. Each version
  // then adds the fixed member text, that link, three bytes per byte of the version key (full
  // percent-escaping), and the quoted location.
  size_t bound = doc.size() + 2;
  for (Document::Value b = Document::Root + 1; b < d.Next(Document::Root); b = d.Next(b)) {
    if (!d.IsObject(b)) continue;
    const size_t link = api + std::string_view("/cookbooks//versions/").size() + 3 * d.Key(b).size();
    for (Document::Value v = b + 1; v < d.Next(b); v = d.Next(v)) {
      bound += std::string_view(",\"download_url\":\"/download\",\"location_path\":{}").size() + link +
               3 * d.Key(v).size() + location.size();
    }
  }
  base::Splice out(bound);
  std::vector<Document::Member> books, versions, members;
  // Keys go out as written.
  auto key = [&](Document::Value m) {
    out.Keep(d.RawKey(m));
    out.Add(':');
  };
  // A member copied as written, key included, in one piece where no white
  // space is to go.
  auto member = [&](const Document::Member& m) {
    // The raw member text is copied whole only when its value is already compact. Otherwise the
    // key is copied and the value is re-encoded compactly.
    if (std::string_view raw = d.RawMember(m.value); !raw.empty() && d.IsCompact(m.value)) return out.Keep(raw);
    key(m.value);
    out.AddWith([&](std::string& s) { d.AppendCompact(s, m.value, false); });
  };
  out.Add('{');
  d.Members(Document::Root, books);
  for (size_t b = 0; b < books.size(); ++b) {
    const Document::Member& book = books[b];
    if (b) out.Add(',');
    key(book.value);
    // A null cookbook or version stays null. Any other non-object value fails the whole rewrite.
    if (d.IsNull(book.value)) {
      out.Add("null");
      continue;
    }
    if (!d.IsObject(book.value)) return fail(jsonscan::errInvalidJSON);
    // Holds the escaped link prefix for this cookbook, in JSON-string form and without quotes, so
    // only the version and "/download" are appended per version.
    const std::string bookLink = jsonText(apiBase() + "/cookbooks/" + escapeUpstreamSegment(book.key) + "/versions/");
    out.Add('{');
    d.Members(book.value, versions);
    for (size_t v = 0; v < versions.size(); ++v) {
      const Document::Member& ver = versions[v];
      if (v) out.Add(',');
      key(ver.value);
      if (d.IsNull(ver.value)) {
        out.Add("null");
        continue;
      }
      if (!d.IsObject(ver.value)) return fail(jsonscan::errInvalidJSON);
      d.Members(ver.value, members);
      // The two links take their place in key order among the members kept.
      const auto at = [&](std::string_view k) {
        return std::lower_bound(members.begin(), members.end(), k,
                                [](const Document::Member& m, std::string_view k) { return m.key < k; });
      };
      // "download_url" sorts before "location_path", so download is never after locationAt. This
      // lets one forward walk place both links.
      const auto download = at("download_url");
      const auto locationAt = at("location_path");
      out.Add('{');
      bool first = true;
      auto sep = [&] {
        if (!first) out.Add(',');
        first = false;
      };
      // For example, members dependencies, download_url and location_type come out as
      // dependencies, the new download_url, the new location_path, and then location_type.
      auto it = members.begin();
      for (; it != download; ++it) {
        sep();
        member(*it);
      }
      sep();
      out.Add("\"download_url\":\"");
      out.Add(bookLink);
      // A plain version key reads the same after escaping and JSON encoding. Any other key is
      // percent-escaped first and then JSON-encoded.
      if (plainSegment(ver.key)) {
        out.Add(ver.key);
      } else {
        out.Add(jsonText(escapeUpstreamSegment(ver.key)));
      }
      out.Add("/download\"");
      // An existing upstream download_url is skipped, because the new one takes its place. The
      // same is done for location_path below.
      if (it != members.end() && it->key == "download_url") ++it;
      for (; it != locationAt; ++it) {
        sep();
        member(*it);
      }
      sep();
      out.Add("\"location_path\":");
      // Every version's location_path is the same quoted apiBase() string.
      out.Add(location);
      if (it != members.end() && it->key == "location_path") ++it;
      for (; it != members.end(); ++it) {
        sep();
        member(*it);
      }
      out.Add('}');
    }
    out.Add('}');
  }
  out.Add('}');
  return out.Write();
}

// Takes the last path segment of the URL, after dropping one trailing slash. For a path ending
// "/versions/2_0_0/" that gives "2_0_0", which normalizes to "2.0.0". The result links to that
// version under the requested name, not the name written in the URL.
std::string ChefHandler::rewriteVersionURL(std::string_view name, std::string_view raw) const {
  auto text = jsonscan::StringValue(raw);
  if (text) {
    if (auto u = base::ParseURL(*text)) {
      std::string_view path = u->Path;
      if (path.ends_with('/')) path.remove_suffix(1);
      const size_t slash = path.rfind('/');
      if (auto version = normalizeChefVersion(slash == std::string_view::npos ? path : path.substr(slash + 1))) {
        return jsonString(versionURL(name, *version));
      }
    }
  }
  // Values that are not such a URL are re-encoded compactly. If even that fails, the raw bytes are
  // returned unchanged.
  std::string out;
  if (!jsonscan::AppendCompact(out, raw, false)) return std::string(raw);
  return out;
}

base::Result<std::string> ChefHandler::rewriteCookbook(std::string_view name, std::string_view doc) const {
  auto members = jsonscan::SortedMembers(doc);
  if (!members) {
    return base::Fail(base::Errorf("{}: cookbook {}: {}", errUnexpectedChefDocument, name, members.error()));
  }
  std::string latest, versions;
  // Only latest_version and the elements of versions are rewritten. Every other member is written
  // back as it was read.
  if (auto* m = jsonscan::FindMember(*members, "latest_version")) {
    latest = rewriteVersionURL(name, m->value);
    m->value = latest;
  }
  if (auto* m = jsonscan::FindMember(*members, "versions")) {
    auto elements = jsonscan::ArrayElements(m->value);
    // A versions member that is not an array fails the whole document.
    if (!elements) {
      return base::Fail(
          base::Errorf("{}: cookbook {} versions: {}", errUnexpectedChefDocument, name, elements.error()));
    }
    versions.push_back('[');
    for (size_t i = 0; i < elements->size(); ++i) {
      if (i) versions.push_back(',');
      versions.append(rewriteVersionURL(name, (*elements)[i]));
    }
    versions.push_back(']');
    m->value = versions;
  }
  std::string out;
  // Members absent from the upstream document stay absent; nothing is added.
  if (auto st = jsonscan::AppendObject(out, *members, false); !st) {
    return base::Fail(base::Errorf("{}: cookbook {}: {}", errUnexpectedChefDocument, name, st.error()));
  }
  return out;
}

base::Result<std::string> ChefHandler::rewriteVersion(std::string_view name, std::string_view version,
                                                      std::string_view doc) const {
  auto members = jsonscan::SortedMembers(doc);
  if (!members) {
    return base::Fail(base::Errorf("{}: cookbook {} version {}: {}", errUnexpectedChefDocument, name, version,
                                   members.error()));
  }
  const std::string cookbook = jsonString(apiBase() + "/cookbooks/" + escapeUpstreamSegment(name));
  const std::string file = jsonString(versionURL(name, version) + "/download");
  // cookbook and file are replaced only when present. file points at the route that handleDownload
  // serves.
  if (auto* m = jsonscan::FindMember(*members, "cookbook")) m->value = cookbook;
  if (auto* m = jsonscan::FindMember(*members, "file")) m->value = file;
  std::string out;
  if (auto st = jsonscan::AppendObject(out, *members, false); !st) {
    return base::Fail(base::Errorf("{}: cookbook {} version {}: {}", errUnexpectedChefDocument, name, version,
                                   st.error()));
  }
  return out;
}

}  // namespace tarnwick::handler
