/*
 * Proxies a RubyGems source. Gem downloads become cached artifacts; on a cache miss the bytes are
 * checked against the SHA-256 checksum declared on the gem's compact index line. The spec indexes
 * and "/versions" are cached documents, and API and Marshal paths are relayed. Compact index
 * "/info/{name}" files are cached and, when a denylist or cooldown applies, rewritten without the
 * lines of withheld versions. serveCompact serves every compact answer from one cached rewrite,
 * with ETag and digest headers taken from the plain body, conditional requests answered 304 and a
 * single byte range answered 206. Routes binds members through lambdas that capture this, so the
 * handler must outlive the router it returns.
 */
#include "handlers/rubygems/handler.h"

#include <cctype>
#include <charconv>
#include <optional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "config/denylist.h"
#include "config/retention.h"
#include "core/artifacts/serve.h"
#include "core/jsonscan/jsonscan.h"
#include "core/metadata/rewrite_cache.h"
#include "core/metadata/withheld_versions.h"
#include "core/policy/denylist.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "identity/purl/ecosystem.h"
#include "net/router.h"

namespace tarnwick::handler {
namespace {

// Registers the "gem" retention spec with the default canonical form while statics are
// initialised.
[[maybe_unused]] const bool registered = [] {
  retention::DefaultRegistry().MustRegister(
      retention::Spec{.Key = "gem", .ExtraDBEcosystems = {}, .CanonicalPackage = retention::DefaultCanonical("gem")});
  return true;
}();

// parseGemFilename refuses longer names. Its scan checks the whole remainder again at every
// candidate split, so this length bounds that work.
constexpr size_t kMaxFilename = 512;
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ^[0-9]+(\.[0-9A-Za-z]+)*$
bool gemVersionPart(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && isDigit(v[i])) ++i;
  // Fails on an empty string or on one that starts with a dot or a letter. "1.0.rc1" passes; "1."
  // and "1..0" fail at the empty-segment test below.
  if (i == 0) return false;
  while (i < v.size()) {
    if (v[i] != '.') return false;
    size_t start = ++i;
    while (i < v.size() && isAlnum(v[i])) ++i;
    if (i == start) return false;
  }
  return true;
}

// ^[A-Za-z][0-9A-Za-z_]*(-[0-9A-Za-z_]+)*$
bool gemPlatformPart(std::string_view p) {
  // "x86_64-linux" passes, while "x86_64-" fails because the word after the dash is empty.
  if (p.empty() || !std::isalpha(static_cast<unsigned char>(p[0]))) return false;
  size_t i = 1;
  auto word = [&] {
    while (i < p.size() && (isAlnum(p[i]) || p[i] == '_')) ++i;
  };
  word();
  while (i < p.size()) {
    if (p[i] != '-') return false;
    size_t start = ++i;
    word();
    if (i == start) return false;
  }
  return true;
}

bool gemVersionAndPlatform(std::string_view candidate) {
  // Only the first dash splits version from platform. "1.0-x86_64-linux" checks "1.0" as the
  // version and "x86_64-linux" as the platform; with no dash the whole string must be a version.
  size_t dash = candidate.find('-');
  if (dash == std::string_view::npos) return gemVersionPart(candidate);
  return gemVersionPart(candidate.substr(0, dash)) && gemPlatformPart(candidate.substr(dash + 1));
}

// The lines of a compact index file: cut at "\n", a last line without one
// counts, a final "\n" adds no empty line.
template <typename Fn>
void eachLine(std::string_view body, Fn&& fn) {
  while (!body.empty()) {
    size_t nl = body.find('\n');
    // With no newline, substr returns the rest of the body as the last line.
    fn(body.substr(0, nl));
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
}

// A single "bytes=N-" or "bytes=N-M" range of a body of size bytes, as
// (first, last); none when the header asks for anything else or for bytes
// the body does not have, and the whole body is sent instead.
std::optional<std::pair<size_t, size_t>> singleRange(std::string_view header, size_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = base::TrimSpace(header.substr(6));
  size_t dash = spec.find('-');
  // Suffix ranges such as "bytes=-500" (dash at index 0) and any list with a comma give no range,
  // so the whole body is sent.
  if (dash == std::string_view::npos || dash == 0 || spec.find(',') != std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<size_t> {
    size_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars must consume the whole field, so "5x", an empty field or a value past size_t
    // fails.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
  };
  auto first = number(spec.substr(0, dash));
  // A first byte at or past the end yields no range. The whole body is then sent with 200 rather
  // than an error.
  if (!first || *first >= size) return std::nullopt;
  size_t last = size - 1;
  if (std::string_view tail = spec.substr(dash + 1); !tail.empty()) {
    auto l = number(tail);
    if (!l || *l < *first) return std::nullopt;
    // The last byte is clamped to the body: for a 100-byte body, "bytes=90-200" gives (90, 99).
    last = std::min(*l, last);
  }
  return std::make_pair(*first, last);
}

// RawPath keeps the client's own escaping. Without it, the decoded Path is escaped again.
std::string relayPath(const net::Request& r) { return r.RawPath.empty() ? base::EscapePath(r.Path) : r.RawPath; }

}  // namespace

// ---- file names and compact index lines ----

std::pair<std::string, std::string> parseGemFilename(std::string_view filename) {
  if (filename.size() > kMaxFilename) return {};
  if (filename.ends_with(".gem")) filename.remove_suffix(4);
  // Candidate splits are each "-" followed by a digit, tried from the left. The first split whose
  // remainder is a valid version and optional platform wins. For "foo-2-bar-1.0", the remainder
  // "2-bar-1.0" fails on the platform "bar-1.0", and the split before "1.0" gives ("foo-2-bar",
  // "1.0").
  size_t firstSplit = std::string_view::npos;
  for (size_t i = 0; i + 1 < filename.size(); ++i) {
    if (filename[i] != '-' || !isDigit(filename[i + 1])) continue;
    if (firstSplit == std::string_view::npos) firstSplit = i;
    if (gemVersionAndPlatform(filename.substr(i + 1))) {
      return {std::string(filename.substr(0, i)), std::string(filename.substr(i + 1))};
    }
  }
  // When no remainder validates, the first dash-digit split is used anyway. With no dash-digit at
  // all, both parts are empty and handleDownload answers 400.
  if (firstSplit == std::string_view::npos) return {};
  return {std::string(filename.substr(0, firstSplit)), std::string(filename.substr(firstSplit + 1))};
}

std::string_view gemVersionToken(std::string_view line) {
  size_t sp = line.find(' ');
  // A line with no space, or one starting with a space, is its own token, so the "---" header line
  // compares as "---".
  if (sp == std::string_view::npos || sp == 0) return line;
  return line.substr(0, sp);
}

std::vector<std::string> filterGemInfo(std::string_view body, std::string_view gem,
                                       const std::function<bool(std::string_view version)>& withheld,
                                       std::string& out, const base::Logger& log) {
  // The extra byte allows for the newline appended to a last line that lacks one; every copied
  // line ends in "\n".
  out.reserve(out.size() + body.size() + 1);
  std::vector<std::string> kept;
  withheldVersions cooled(log, "gem", {"gem", gem});
  eachLine(body, [&](std::string_view line) {
    std::string_view token = gemVersionToken(line);
    // Empty lines and the "---" line are copied but are not versions. A withheld line is left out
    // of out entirely and recorded on cooled; every other version goes into kept in file order.
    if (!line.empty() && token != "---") {
      if (withheld && withheld(token)) {
        cooled.add("cooldown: filtering gem version", {{"gem", gem}, {"version", token}});
        return;
      }
      kept.emplace_back(token);
    }
    out.append(line);
    out.push_back('\n');
  });
  return kept;
}

std::vector<std::string> gemInfoVersions(std::string_view body) {
  std::vector<std::string> out;
  eachLine(body, [&](std::string_view line) {
    std::string_view token = gemVersionToken(line);
    // Same line rule as filterGemInfo, listing every version without filtering.
    if (!line.empty() && token != "---") out.emplace_back(token);
  });
  return out;
}

base::Result<publishTimes> parseGemVersions(std::string_view body) {
  publishTimes times;
  auto st = jsonscan::EachElement(body, [&](std::string_view el) -> base::Status {
    auto number = jsonscan::LookupString(el, {"number"});
    // A lookup error fails the whole parse, while an element without a "number" string is skipped.
    if (!number) return base::Fail(number.error());
    if (!*number) return base::Ok();
    auto platform = jsonscan::LookupString(el, {"platform"});
    auto created = jsonscan::LookupString(el, {"created_at"});
    std::string key = **number;
    // Keys are built the way the compact index writes versions. Number "1.0" with platform
    // "x86_64-linux" gives "1.0-x86_64-linux"; a missing, empty or "ruby" platform gives "1.0".
    if (platform && *platform && !(*platform)->empty() && **platform != "ruby") key += "-" + **platform;
    base::Time t{};
    if (created && *created) {
      // A missing or non-RFC 3339 "created_at" leaves a zero time. A later element with the same
      // key overwrites an earlier one.
      if (auto parsed = base::ParseRFC3339(**created)) t = *parsed;
    }
    times[std::move(key)] = t;
    return base::Ok();
  });
  if (!st) return base::Fail(st.error(), "parsing gem versions");
  return times;
}

std::string gemInfoChecksum(std::string_view info, std::string_view version) {
  std::string out;
  eachLine(info, [&](std::string_view line) {
    // Only the first line yielding a checksum counts. A line that is just the bare version token
    // is skipped, as is any line whose version differs.
    if (!out.empty() || gemVersionToken(line) != version || line.size() == version.size()) return;
    size_t bar = line.find('|');
    if (bar == std::string_view::npos) return;
    std::string_view reqs = line.substr(bar + 1);
    while (!reqs.empty()) {
      size_t comma = reqs.find(',');
      std::string_view req = base::TrimSpace(reqs.substr(0, comma));
      // Requirements after the first "|" are comma-separated. For "1.0 |checksum:ABC…(64 hex),
      // ruby:>= 2" the result is "sha256:abc…". A value of the wrong length or with a non-hex
      // digit ends this line with no result.
      if (req.starts_with("checksum:")) {
        std::string_view hex = req.substr(9);
        if (hex.size() != 64) return;
        for (char c : hex) {
          if (!std::isxdigit(static_cast<unsigned char>(c))) return;
        }
        out = "sha256:" + base::ToLowerASCII(hex);
        return;
      }
      if (comma == std::string_view::npos) break;
      reqs.remove_prefix(comma + 1);
    }
  });
  return out;
}

// ---- the handler ----

GemHandler::GemHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL)
    : proxy_(std::move(proxy)), proxyURL_(baseURL.ends_with('/') ? baseURL.substr(0, baseURL.size() - 1) : baseURL) {
  // An empty upstream falls back to the default. All trailing slashes are dropped, whereas the
  // proxy URL loses only one.
  std::string_view up = upstreamURL.empty() ? kDefaultGemUpstream : upstreamURL;
  while (up.ends_with('/')) up.remove_suffix(1);
  upstreamURL_ = std::string(up);
}

std::shared_ptr<GemHandler> NewGemHandlerWithUpstream(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                      std::string_view upstreamURL) {
  return std::make_shared<GemHandler>(std::move(proxy), baseURL, upstreamURL);
}

net::Handler GemHandler::Routes() {
  net::Router r;
  // Each bound lambda captures the raw this, with no shared ownership.
  auto bind = [this](void (GemHandler::*fn)(net::ResponseWriter&, net::Request&)) {
    return [this, fn](net::ResponseWriter& w, net::Request& req) { (this->*fn)(w, req); };
  };
  r.Get("/gems/{filename}", bind(&GemHandler::handleDownload));
  r.Get("/specs.4.8.gz", bind(&GemHandler::proxyCached));
  r.Get("/latest_specs.4.8.gz", bind(&GemHandler::proxyCached));
  r.Get("/prerelease_specs.4.8.gz", bind(&GemHandler::proxyCached));
  r.Get("/versions", bind(&GemHandler::handleVersions));
  r.Get("/info/{name}", bind(&GemHandler::handleCompactIndex));
  r.Get("/quick/Marshal.4.8/{filename}", bind(&GemHandler::proxyUpstream));
  r.Get("/api/v1/gems/", bind(&GemHandler::proxyUpstream));
  r.Get("/api/v1/gems/{rest...}", bind(&GemHandler::proxyUpstream));
  r.Get("/api/v1/dependencies", bind(&GemHandler::proxyUpstream));
  return r.AsHandler();
}

void GemHandler::handleDownload(net::ResponseWriter& w, net::Request& r) {
  const std::string filename(r.PathValue("filename"));
  // Besides the ".gem" suffix, validRequestSegment must accept the name before it is parsed or
  // used in any URL.
  if (filename.empty() || !filename.ends_with(".gem") || !validRequestSegment(filename)) {
    return net::Error(w, "invalid filename", 400);
  }
  auto [name, version] = parseGemFilename(filename);
  if (name.empty() || version.empty()) return net::Error(w, "could not parse gem filename", 400);
  proxy_->log().Debug("gem download request", {{"name", name}, {"version", version}, {"filename", filename}});

  auto cached = proxy_->GetCachedArtifact(r.Context(), "gem", name, version, filename);
  // The lookup has three outcomes: an error is answered through serveArtifactError, a hit is
  // served at once without the compact index, and only a miss goes on.
  if (!cached) return proxy_->serveArtifactError(w, cached.error(), "failed to fetch gem");
  if (*cached) return ServeArtifactRequest(w, &r, std::move(**cached));

  // A miss is verified against the checksum the gem's compact index line
  // declares, so a file host that sends other bytes never fills the cache.
  metadataResult info = proxy_->lookupMetadata(r.Context(), "gem", "info/" + name,
                                               upstreamURL_ + "/info/" + base::PathEscape(name), "*/*", "identity",
                                               nullptr);
  if (info.err) {
    // An index the upstream does not have means the gem is unknown, so 404. A held upstream is
    // answered by writeUpstreamHeld; other failures give 502.
    if (base::Is(info.err, errUpstreamNotFound)) return net::Error(w, "not found", 404);
    if (writeUpstreamHeld(w, info.err)) return;
    proxy_->log().Error("failed to fetch compact index to verify gem", {{"gem", name}, {"error", info.err}});
    return net::Error(w, "failed to fetch gem", 502);
  }
  std::string decoded;
  auto body = proxy_->decodedMetadataView(info, decoded);
  // An undecodable index, or a version with no declared checksum, leaves the digest empty; the
  // fetch below is still made, with that empty digest.
  const std::string digest = body ? gemInfoChecksum(*body, version) : std::string();
  if (digest.empty()) {
    proxy_->log().Debug("gem compact index declares no checksum for version", {{"gem", name}, {"version", version}});
  }
  const std::string url = upstreamURL_ + "/gems/" + base::PathEscape(filename);
  auto res = proxy_->GetOrFetchArtifactFromURLWithDigest(r.Context(), "gem", name, version, filename, url, digest);
  if (!res) return proxy_->serveArtifactError(w, res.error(), "failed to fetch gem");
  ServeArtifactRequest(w, &r, std::move(*res));
}

void GemHandler::proxyCached(net::ResponseWriter& w, net::Request& r) {
  std::string_view key = r.Path;
  // The cache key is the request path without its leading "/", for example "specs.4.8.gz".
  if (key.starts_with('/')) key.remove_prefix(1);
  proxy_->proxyCachedWithEncoding(w, r, upstreamURL_ + r.Path, "gem", key, "identity", "*/*");
}

void GemHandler::proxyUpstream(net::ResponseWriter& w, net::Request& r) {
  for (unsigned char c : r.Path) {
    // Control bytes in the decoded path are refused before anything is relayed.
    if (c < 0x20 || c == 0x7f) return net::Error(w, "invalid path", 400);
  }
  std::string url = upstreamURL_ + relayPath(r);
  if (!r.RawQuery.empty()) url += "?" + r.RawQuery;
  // Only the four listed request headers go upstream, and the query is passed on as received.
  proxy_->ProxyUpstream(w, r, url, {"Accept", "Accept-Encoding", "If-None-Match", "If-Modified-Since"});
}

void GemHandler::handleVersions(net::ResponseWriter& w, net::Request& r) {
  // Never filtered: Bundler takes versions from the info files alone.
  metadataResult doc =
      proxy_->lookupMetadata(r.Context(), "gem", "versions", upstreamURL_ + "/versions", "*/*", "identity", nullptr);
  if (doc.err) return proxy_->writeMetadataFetchError(w, doc.err);
  // A null predicate makes serveCompact copy the decoded body unchanged.
  serveCompact(w, r, "versions", doc, doc.digest, nullptr, doc.stale);
}

void GemHandler::handleCompactIndex(net::ResponseWriter& w, net::Request& r) {
  const std::string name(r.PathValue("name"));
  if (name.empty() || !validRequestSegment(name)) return net::Error(w, "invalid gem name", 400);
  const std::string key = "info/" + name;
  const std::string docURL = upstreamURL_ + "/info/" + base::PathEscape(name);
  const std::string pkg = purl::MakePURLString("gem", name, "");
  // The denylist is consulted for each version only when it lists versions for this gem's purl;
  // otherwise isDenied is false without lookups.
  const bool denying = proxy_->Denylist && !proxy_->Denylist->Versions(pkg).empty();
  auto isDenied = [&](std::string_view v) {
    return denying && versionDenied(proxy_->Denylist.get(), "gem", name, v);
  };

  if (!proxy_->cooldownApplies("gem", name)) {
    metadataResult doc = proxy_->lookupMetadata(r.Context(), "gem", key, docURL, "*/*", "identity", nullptr);
    if (doc.err) return proxy_->writeMetadataFetchError(w, doc.err);
    // A denylist rewrite gets a digest varied with "denylist", so the filtered body is cached
    // apart from the plain one under the same key.
    std::string digest = denying ? variantDigest(doc.digest, doc.bytes(), {"denylist"}) : doc.digest;
    std::function<bool(std::string_view)> withheld;
    if (denying) withheld = isDenied;
    return serveCompact(w, r, key, doc, digest, withheld, doc.stale);
  }

  proxy_->log().Info("gem compact index request with cooldown", {{"name", name}});
  // Under cooldown both the info file and the gem's versions JSON, which carries publish times,
  // are fetched. The lambda lists the versions found in the info file.
  timedMetadata t;
  t.ecosystem = "gem";
  t.docKey = key;
  t.docURL = docURL;
  t.timesKey = "api/v1/versions/" + name + ".json";
  t.timesURL = upstreamURL_ + "/api/v1/versions/" + base::PathEscape(name + ".json");
  t.timesAccept = "application/json";
  t.parseTimes = parseGemVersions;
  timedDocuments docs;
  auto listed = proxy_->fetchTimedMetadata(
      r.Context(),
      [this](const metadataResult& doc) -> base::Result<std::vector<std::string>> {
        std::string decoded;
        auto body = proxy_->decodedMetadataView(doc, decoded);
        if (!body) return base::Fail(body.error());
        return gemInfoVersions(*body);
      },
      t, docs);
  // Errors from the info file come first; errors from the timestamp document are reported as
  // cooldown lookup failures.
  if (docs.doc.err) return proxy_->writeMetadataFetchError(w, docs.doc.err);
  if (docs.times.err) return proxy_->writeCooldownLookupError(w, "gem", name, docs.times.err);
  if (!listed) {
    proxy_->log().Error("failed to read gem compact index", {{"gem", name}, {"error", listed.error()}});
    return net::Error(w, "failed to read upstream response", 502);
  }
  // The digest comes from both documents, plus the denylist variant when needed. Lines are
  // withheld if either the denylist or the cooldown withholds them, and the answer is stale if
  // either document was.
  std::string digest = docs.rewriteDigest();
  if (denying) digest = variantDigest(digest, "", {"denylist"});
  Proxy& p = *proxy_;
  serveCompact(
      w, r, key, docs.doc, digest,
      [&](std::string_view v) { return isDenied(v) || docs.withheld(p, "gem", pkg, v); },
      docs.doc.stale || docs.times.stale);
}

void GemHandler::serveCompact(net::ResponseWriter& w, net::Request& r, std::string_view key,
                              const metadataResult& doc, std::string_view digest,
                              const std::function<bool(std::string_view version)>& withheld, bool stale) {
  // "info/rails" yields "rails", while "versions" stays "versions".
  const std::string name(key.starts_with("info/") ? key.substr(5) : key);
  // The rewrite is cached by key and digest. The callback decodes the stored document itself and
  // either copies it or filters it through withheld.
  auto rewritten = proxy_->cachedRewrite(
      r.Context(), "gem", proxyURL_, key, doc.bytes(), digest,
      [&](std::string_view source) -> base::Result<Proxy::rewriteOutput> {
        // source is doc's bytes as stored, possibly still compressed.
        (void)source;
        std::string decoded;
        auto body = proxy_->decodedMetadataView(doc, decoded);
        if (!body) return base::Fail(body.error());
        if (!withheld) return Proxy::rewriteOutput{std::string(*body), {}};
        Proxy::rewriteOutput out;
        out.kept = filterGemInfo(*body, name, withheld, out.body, proxy_->log());
        return out;
      });
  // The rewrite can succeed and still have no content, so both cases end here.
  metadataBytes plain = rewritten ? rewritten->content() : nullptr;
  if (!plain) {
    // When the client's context is already done, nothing is logged or written.
    if (r.Context().Err()) return;
    proxy_->log().Error("failed to filter gem compact index",
                        {{"gem", name}, {"error", rewritten ? base::Error::New("unreadable rewrite") : rewritten.error()}});
    return net::Error(w, "failed to read upstream response", 502);
  }

  // Bundler compares the ETag with the MD5 of the body it ends up holding,
  // and newer clients the SHA-256 digests: both name the identity body as
  // served here, whatever the transfer encoding of this answer.
  const std::string etag = "\"" + base::MD5Hex(*plain) + "\"";
  const std::string sha = base::Base64Std.Encode(base::Digest(base::HashAlgorithm::SHA256, *plain));
  std::string_view contentType = doc.contentType;
  // Empty or JSON content types are replaced with plain UTF-8 text, the type of a compact index.
  if (contentType.empty() || contentType == "application/json") contentType = "text/plain; charset=utf-8";
  net::Header& h = w.Header();
  ensureVary(h, "Accept-Encoding");
  h.Set("ETag", etag);
  h.Set("Repr-Digest", "sha-256=:" + sha + ":");
  h.Set("Digest", "sha-256=" + sha);
  h.Set("Accept-Ranges", "bytes");
  // rewritten holds a value here, because plain is non-null only when it does.
  const base::Time lastModified = rewritten->validators.lastModified;
  if (!lastModified.IsZero()) h.Set("Last-Modified", base::FormatHTTPDate(lastModified));
  // The 304 check comes before the stale mark and the Content-Type, so a not-modified answer
  // carries only the validators.
  if (notModified(r, etag, lastModified)) {
    w.WriteHeader(304);
    return;
  }
  markStale(w, stale);
  h.Set("Content-Type", contentType);
  const bool head = r.Method == "HEAD";
  // Ranges are cut from the plain body and never gzipped, so the offsets match the bytes the ETag
  // names.
  if (auto range = singleRange(r.Header.Get("Range"), plain->size())) {
    // Bytes of exactly the body the ETag names; a client whose copy differs
    // finds out from the MD5 and asks for the whole file.
    const auto [first, last] = *range;
    h.Set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                               std::to_string(plain->size()));
    h.Set("Content-Length", std::to_string(last - first + 1));
    w.WriteHeader(206);
    if (!head) (void)w.Write(std::string_view(*plain).substr(first, last - first + 1));
    return;
  }
  // Gzip is sent only when the rewrite kept a gzipped form and the request accepts gzip.
  const bool gzip = rewritten->gzipped && acceptsGzip(r);
  std::string_view body = gzip ? std::string_view(*rewritten->gzipped) : std::string_view(*plain);
  if (gzip) h.Set("Content-Encoding", "gzip");
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  // HEAD gets every header, including the true Content-Length, but no body.
  if (!head) (void)w.Write(body);
}

}  // namespace tarnwick::handler
