// Source archives: served only as the bytes the release metadata's
// checksum names, with the registry's digest and signature headers.
#include <boost/json.hpp>
#include <charconv>
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "core/artifacts/cache_key.h"
#include "core/artifacts/serve.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "handlers/swift/handler.h"
#include "identity/packageurl/keys.h"
#include "net/client.h"

namespace tarnwick::handler {
namespace {

namespace bj = boost::json;

// Parses the whole text as a non-negative decimal size. Empty text, trailing bytes such as "12a",
// a negative value or an overflow reported by from_chars all give nullopt, and callers then fall
// back to -1.
std::optional<int64_t> parseSize(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Gives the member as an object, or null when the key is missing or holds another JSON type, so a
// "signing" member that is a string counts as absent.
const bj::object* objectMember(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? &it->value().get_object() : nullptr;
}

// A missing member and a non-string member both read as empty text. That is why the resource match
// and the signing check below compare against empty instead of testing for presence.
std::string textMember(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}

}  // namespace

// Builds the cache identity of one archive. The package name is "scope/name", the file name is
// "name-version.zip" (for example "swift-log-1.5.3.zip"), and the package and version PURL strings
// come from MakeCacheStrings. It fails when either of those strings comes back empty.
base::Result<swiftArchiveKey> swiftSourceArchiveKey(std::string_view scope, std::string_view name,
                                                    std::string_view version) {
  swiftArchiveKey key;
  key.packageName = fmt::format("{}/{}", scope, name);
  key.filename = fmt::format("{}-{}.zip", name, version);
  packageurl::CacheStrings ids = packageurl::MakeCacheStrings("swift", key.packageName, version);
  if (ids.Package.empty() || ids.Version.empty()) {
    return base::Fail(base::Errorf("{}: swift {}", errPackageIdentity, base::Quote(key.packageName)));
  }
  key.packagePURL = std::move(ids.Package);
  key.versionPURL = std::move(ids.Version);
  return key;
}

// Accepts only hex that decodes to exactly 32 bytes, and empty text fails too. The bytes are
// re-encoded with HexEncode, so every checksum handed on has the spelling HexEncode gives.
base::Result<std::string> normalizeSwiftChecksum(std::string_view checksum) {
  auto bytes = base::HexDecode(checksum);
  if (!bytes || bytes->size() != 32) return base::Fail("source archive checksum is not a SHA-256 digest");
  return base::HexEncode(*bytes);
}

// Turns a hex SHA-256 into "sha-256=<base64 of the 32 bytes>". Text that does not decode to 32
// bytes gives empty, and the caller then sets no Digest header.
std::string swiftDigestHeader(std::string_view hex) {
  auto bytes = base::HexDecode(hex);
  if (!bytes || bytes->size() != 32) return "";
  return "sha-256=" + base::Base64Std.Encode(*bytes);
}

void setSwiftArchiveHeaders(net::Header& h, std::string_view name, std::string_view version,
                            std::string_view digestHex, std::string_view checksum, std::string_view signature,
                            std::string_view format) {
  h.Set("Cache-Control", "public, immutable");
  h.Set("Content-Disposition", fmt::format("attachment; filename=\"{}-{}.zip\"", name, version));
  h.Set("Content-Version", "1");
  // The release metadata checksum takes precedence over the stored artifact digest. The HEAD path
  // without a cache hit passes an empty digestHex and relies on the checksum alone.
  const std::string digest = swiftDigestHeader(checksum.empty() ? digestHex : checksum);
  if (!digest.empty()) h.Set("Digest", digest);
  // The signature and its format are only sent together; one without the other sends neither.
  if (!signature.empty() && !format.empty()) {
    h.Set("X-Swift-Package-Signature", signature);
    h.Set("X-Swift-Package-Signature-Format", format);
  }
}

// Reads the release document through the metadata cache, using the key handleRelease also uses. It
// takes the first resource named "source-archive" with type application/zip and returns its
// validated checksum plus optional signing data. A missing or null "resources" ends in the
// missing-archive error; any other non-list type is a parse error.
base::Result<swiftArchiveInfo> SwiftHandler::fetchArchiveInfo(const base::Context& ctx, std::string_view scope,
                                                              std::string_view name, std::string_view version) {
  const std::string url = buildUpstreamURL(scope, name, version, "", "");
  auto doc = proxy_->FetchOrCacheMetadata(ctx, "swift", swiftMetadataCacheKey({"release", scope, name, version}),
                                          url, kSwiftJSON);
  if (!doc) return base::Fail(doc.error());
  boost::system::error_code ec;
  bj::value parsed = bj::parse(doc->bytes(), ec);
  if (ec) return base::Failf("parsing release metadata: {}", ec.message());
  if (!parsed.is_object()) return base::Fail("parsing release metadata: not a JSON object");
  const bj::object& meta = parsed.get_object();
  auto resources = meta.find("resources");
  if (resources != meta.end() && !resources->value().is_array() && !resources->value().is_null()) {
    return base::Fail("parsing release metadata: \"resources\" is not a list");
  }
  const bj::object* archive = nullptr;
  if (resources != meta.end() && resources->value().is_array()) {
    for (const bj::value& v : resources->value().get_array()) {
      // Entries that are not objects are skipped rather than failing the whole document.
      if (!v.is_object()) continue;
      const bj::object& res = v.get_object();
      if (textMember(res, "name") == "source-archive" && textMember(res, "type") == "application/zip") {
        archive = &res;
        break;
      }
    }
  }
  if (archive == nullptr) return base::Fail("source archive is missing from release metadata");
  auto checksum = normalizeSwiftChecksum(textMember(*archive, "checksum"));
  if (!checksum) return base::Fail(checksum.error());
  swiftArchiveInfo info;
  info.checksum = std::move(*checksum);
  // A signing object lacking either field fails the request, so the archive is never served with
  // only half of its signing data.
  if (const bj::object* signing = objectMember(*archive, "signing")) {
    info.signature = textMember(*signing, "signatureBase64Encoded");
    info.signatureFormat = textMember(*signing, "signatureFormat");
    if (info.signature.empty() || info.signatureFormat.empty()) {
      return base::Fail("source archive signing metadata is incomplete");
    }
  }
  return info;
}

base::Result<CacheResult> SwiftHandler::fetchSourceArchive(const base::Context& ctx, std::string_view version,
                                                           std::string_view url, const net::Header& headers,
                                                           const swiftArchiveKey& key, const swiftArchiveInfo& info) {
  // The normalized checksum is handed to the core with the request, next to the file name and both
  // PURL strings of the key; the last field is left empty.
  Proxy::urlRequest req{key.filename, key.packagePURL, key.versionPURL, std::string(url), headers, info.checksum, ""};
  return proxy_->getOrFetchArtifactFromURLWithCachePURLs(ctx, "swift", key.packageName, version, req);
}

// Validates and lowercases the reference, builds the key and the upstream URL, then requires
// release metadata before any archive bytes are touched. A metadata failure answers before either
// the HEAD or the GET path runs.
void SwiftHandler::handleSourceArchive(net::ResponseWriter& w, net::Request& r, std::string_view scope,
                                       std::string_view name, std::string_view version) {
  if (!validSwiftPackageReference(scope, name, version)) return writeSwiftProblem(w, 400, "invalid package release");
  auto [cscope, cname] = canonicalSwiftPackage(scope, name);
  auto key = swiftSourceArchiveKey(cscope, cname, version);
  if (!key) return writeArtifactError(w, key.error());
  // Only the URL gets the ".zip" suffix on the version; the key built above uses the bare version.
  const std::string url = buildUpstreamURL(cscope, cname, std::string(version) + ".zip", "", r.RawQuery);
  auto info = fetchArchiveInfo(r.Context(), cscope, cname, version);
  if (!info) return writeArtifactError(w, base::Errorf("fetching release metadata: {}", info.error()));
  std::string_view accept = r.Header.Get("Accept");
  // Requests without an Accept header ask upstream for the archive media type.
  if (accept.empty()) accept = kSwiftZip;
  if (r.Method == "HEAD") return handleSourceArchiveHead(w, r, cname, version, *key, url, *info);
  net::Header headers;
  headers.Set("Accept", accept);
  auto res = fetchSourceArchive(r.Context(), version, url, headers, *key, *info);
  if (!res) return writeArtifactError(w, res.error());
  res->Artifact.MediaType = "application/zip";
  std::string_view digest = res->Artifact.Digest;
  // The stored digest reads "sha256:<hex>"; stripping the prefix leaves the bare hex that
  // swiftDigestHeader decodes.
  base::CutPrefix(digest, "sha256:");
  setSwiftArchiveHeaders(w.Header(), cname, version, digest, info->checksum, info->signature, info->signatureFormat);
  ServeArtifactRequest(w, &r, std::move(*res));
}

// A cached hit is served with the same headers as a GET. On a miss, only the size is asked of
// upstream, and the answer is 200 with headers and no body, so a HEAD never fills the cache.
void SwiftHandler::handleSourceArchiveHead(net::ResponseWriter& w, net::Request& r, std::string_view name,
                                           std::string_view version, const swiftArchiveKey& key,
                                           std::string_view url, const swiftArchiveInfo& info) {
  auto hit = proxy_->getCachedArtifactWithUpstreamHash(r.Context(), key.packagePURL, key.versionPURL, key.filename,
                                                       info.checksum);
  if (!hit) return writeArtifactError(w, hit.error());
  // The outer result carries lookup errors. The inner value is set only when an artifact is cached
  // under this key with the checksum from the metadata.
  if (*hit) {
    CacheResult res = std::move(**hit);
    res.Artifact.MediaType = "application/zip";
    std::string_view digest = res.Artifact.Digest;
    base::CutPrefix(digest, "sha256:");
    setSwiftArchiveHeaders(w.Header(), name, version, digest, info.checksum, info.signature, info.signatureFormat);
    return ServeArtifactRequest(w, &r, std::move(res));
  }
  std::string_view accept = r.Header.Get("Accept");
  auto size = probeSourceArchive(r.Context(), url, accept.empty() ? kSwiftZip : accept);
  if (!size) return writeArtifactError(w, size.error());
  setSwiftArchiveHeaders(w.Header(), name, version, "", info.checksum, info.signature, info.signatureFormat);
  w.Header().Set("Content-Type", "application/zip");
  // A size of -1 means upstream gave none, and Content-Length is then left unset.
  if (*size >= 0) w.Header().Set("Content-Length", std::to_string(*size));
  w.WriteHeader(200);
}

base::Result<int64_t> SwiftHandler::probeSourceArchive(const base::Context& ctx, std::string_view url,
                                                       std::string_view accept) {
  net::Header headers;
  headers.Set("Accept", accept);
  headers.Set("Range", "bytes=0-0");
  int64_t size = -1;
  // The body is never read: only the size is wanted.
  base::Status st = getUpstream(ctx, url, headers, "archive", [&](net::Response& resp) -> base::Status {
    switch (resp.StatusCode) {
      case 404:
        // Mapping to errUpstreamNotFound lets writeArtifactError answer 404 "release not found".
        return base::Fail(errUpstreamNotFound);
      case 200:
        size = resp.ContentLength >= 0 ? resp.ContentLength : parseSize(resp.Header.Get("Content-Length")).value_or(-1);
        return base::Ok();
      case 206: {
        std::string_view range = resp.Header.Get("Content-Range");
        const size_t slash = range.find('/');
        if (slash != std::string_view::npos) size = parseSize(range.substr(slash + 1)).value_or(-1);
        return base::Ok();
      }
      default:
        return base::Failf("upstream archive returned {}", resp.StatusCode);
    }
  });
  if (!st) return base::Fail(st.error());
  return size;
}

}  // namespace tarnwick::handler
