// The release cooldown over the NuGet protocol: a version's publish time is
// the "published" member of its catalog entry in the upstream's
// registration data, read through the metadata cache.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "base/crypto.h"
#include "base/json_value.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "core/artifacts/serve.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "handlers/nuget/handler.h"
#include "identity/purl/ecosystem.h"

namespace tarnwick::handler {

namespace bj = boost::json;

namespace {

// What a decode of a document yielded, kept by the metadata check so the
// body the lookup returns is not parsed twice.
template <typename T>
struct decodedDocument {
  // The body the check decoded. It is compared with the returned bytes by pointer and length, not
  // by content.
  std::string_view source;
  std::optional<T> doc;
};

// Checks for the two-byte gzip header signature; shorter bodies are never treated as gzipped.
bool gzipped(std::string_view body) {
  return body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1f && static_cast<unsigned char>(body[1]) == 0x8b;
}

const base::Error errNuGetNotObject = base::Error::New(
    "parsing NuGet metadata: json: cannot unmarshal non-object into Go value of type map[string]interface {}");

// Reads a document through the metadata cache with decode as the check,
// keeping what the check decoded when the lookup returns those very bytes
// (unless another request fetched them, they are). own then ties the
// document to the bytes the lookup holds, for documents that point into
// them.
template <typename T, typename Decode, typename Own>
base::Result<T> cachedDocument(Proxy& proxy, const base::Context& ctx, const std::string& url, bool* stale,
                               const Decode& decode, const Own& own) {
  // Filled by the check callback while the fetch runs; it stays empty when the check does not run.
  decodedDocument<T> kept;
  // The check's error makes the lookup fail, so bytes that do not decode are reported as a
  // failure.
  auto res = proxy.fetchOrCacheMetadata(ctx, "nuget", nugetMetadataKey(url), url, "",
                                        [&kept, &decode](std::string_view body) -> base::Status {
                                          auto doc = decode(body);
                                          if (!doc) return base::Fail(doc.error());
                                          kept.source = body;
                                          kept.doc.emplace(std::move(*doc));
                                          return {};
                                        });
  if (!res) return base::Fail(res.error());
  if (stale != nullptr && res->stale) *stale = true;
  const std::string_view bytes = res->bytes();
  // When the check did not run, or it saw other bytes than the ones returned, the returned bytes
  // are decoded again.
  if (!kept.doc || kept.source.data() != bytes.data() || kept.source.size() != bytes.size()) {
    auto doc = decode(bytes);
    if (!doc) return base::Fail(doc.error());
    kept.doc.emplace(std::move(*doc));
  }
  // Ties the document to the body the lookup holds, for documents that point into those bytes.
  own(*kept.doc, res->body);
  return std::move(*kept.doc);
}

}  // namespace

// Gzipped bodies are gunzipped within limit first. A JSON null gives errNuGetEmptyMetadata, and
// any other non-object gives errNuGetNotObject.
base::Result<bj::object> decodeNuGetMetadata(std::string_view body, int64_t limit) {
  std::string plain;
  if (gzipped(body)) {
    auto out = gunzipBytes(body, limit);
    if (!out) return base::Fail(out.error());
    plain = std::move(*out);
    // body now views plain, which lives until return; the object is moved out by value.
    body = plain;
  }
  auto v = base::json::DecodeValue(body);
  if (!v) return base::Fail(v.error(), "parsing NuGet metadata");
  if (v->is_null()) return base::Fail(errNuGetEmptyMetadata);
  if (!v->is_object()) return base::Fail(errNuGetNotObject);
  return std::move(v->get_object());
}

// The parsed document views text. A gunzipped copy is owned through got.text; for a plain body
// text stays unset, and the caller's own step fills it with the lookup's bytes.
base::Result<nuget::registrationDocument> decodeNuGetRegistration(std::string_view body, int64_t limit) {
  nuget::registrationDocument got;
  std::string_view text = body;
  if (gzipped(body)) {
    auto out = gunzipBytes(body, limit);
    if (!out) return base::Fail(out.error());
    got.text = std::make_shared<const std::string>(std::move(*out));
    text = *got.text;
  }
  auto doc = jsonscan::Document::Parse(text);
  if (!doc) return base::Fail(doc.error(), "parsing NuGet metadata");
  if (doc->IsNull(jsonscan::Document::Root)) return base::Fail(errNuGetEmptyMetadata);
  if (!doc->IsObject(jsonscan::Document::Root)) return base::Fail(errNuGetNotObject);
  got.doc = std::move(*doc);
  return got;
}

// The key is a hash of the full upstream URL, so the pass-through path and the decoded reads of
// one URL share a cache entry.
std::string nugetMetadataKey(std::string_view url) { return "_cooldown/" + base::SHA256Hex(url); }

// Serves the upstream document as cached, with no decoding.
void NuGetHandler::proxyCachedDocument(net::ResponseWriter& w, net::Request& r) {
  const std::string url = upstreamURL_ + escapeUpstreamPath(r.Path);
  proxy_->ProxyCached(w, r, url, "nuget", nugetMetadataKey(url));
}

// A generic object owns its data, so the own step does nothing.
base::Result<bj::object> NuGetHandler::nugetMetadata(const base::Context& ctx, std::string_view path, bool* stale) {
  const int64_t limit = proxy_->metadataSizeLimit();
  return cachedDocument<bj::object>(
      *proxy_, ctx, upstreamURL_ + std::string(path), stale,
      [limit](std::string_view body) { return decodeNuGetMetadata(body, limit); },
      [](bj::object&, const metadataBytes&) {});
}

base::Result<nuget::registrationDocument> NuGetHandler::nugetRegistrationDocument(const base::Context& ctx,
                                                                                   std::string_view path,
                                                                                   bool* stale) {
  const int64_t limit = proxy_->metadataSizeLimit();
  // A plain document points into the bytes the lookup returned, which it
  // then keeps alive; a gzipped one owns its gunzipped text.
  return cachedDocument<nuget::registrationDocument>(
      *proxy_, ctx, upstreamURL_ + std::string(path), stale,
      [limit](std::string_view body) { return decodeNuGetRegistration(body, limit); },
      [](nuget::registrationDocument& doc, const metadataBytes& bytes) {
        // Only a plain document needs the lookup's bytes kept; a gzipped one already owns its
        // text.
        if (!doc.text) doc.text = bytes;
      });
}

// Package ids are lower-cased before the policy sees them.
bool NuGetHandler::nugetCooldownApplies(std::string_view id) {
  return proxy_->cooldownApplies("nuget", base::ToLower(id));
}

// Allows the leaf when the cooldown is off, or when the catalog entry has no "published" or an
// unparseable one. An empty id falls back to the entry's own "id".
bool NuGetHandler::nugetLeafAllowed(const jsonscan::Document& d, jsonscan::Document::Value node, std::string_view id) {
  if (!proxy_->cooldownEnabled()) return true;
  const jsonscan::Document::Value entry = nuget::nugetCatalogEntry(d, node);
  std::string name(id);
  if (name.empty()) name = nuget::nugetMemberText(d, entry, "id").value_or("");
  const auto published = nuget::nugetMemberText(d, entry, "published");
  if (!published) return true;
  auto t = base::ParseRFC3339(*published);
  if (!t) return true;
  return proxy_->cooldown()->IsAllowed("nuget", purl::MakePURLString("nuget", base::ToLower(name), ""), *t);
}

// Returns the path segment after the first matching registration base, or empty when no base
// matches.
std::string nugetRegistrationID(std::string_view path) {
  for (std::string_view base : kNuGetRegistrationBases) {
    if (!path.starts_with(base)) continue;
    std::string_view rest = path.substr(base.size());
    return std::string(rest.substr(0, rest.find('/')));
  }
  return {};
}

// Tries the newest registration base first. Only a not-found error moves on to the other bases the
// service index lists, each tried once; any other error stops at once. Returns the path that was
// found.
base::Result<std::string> NuGetHandler::nugetRegistrationMetadata(const base::Context& ctx, std::string_view rest,
                                                                   nuget::registrationDocument& out, bool* stale) {
  constexpr std::string_view first = "/v3/registration5-gz-semver2/";
  std::string path = std::string(first) + std::string(rest);
  auto doc = nugetRegistrationDocument(ctx, path, stale);
  if (doc || !base::Is(doc.error(), errUpstreamNotFound)) {
    if (!doc) return base::Fail(doc.error());
    out = std::move(*doc);
    return path;
  }
  base::Error last = doc.error();
  // Not every feed has the newest base: try the others it advertises, in
  // the order of its service index, each once.
  auto index = nugetMetadata(ctx, "/v3/index.json");
  if (!index) return base::Fail(index.error());
  // Seeded with the first base so it is not fetched a second time.
  std::set<std::string, std::less<>> tried{std::string(first)};
  const bj::value* resources = index->if_contains("resources");
  if (resources != nullptr && resources->is_array()) {
    const std::string proxyPrefix = proxyURL_ + "/nuget";
    for (const bj::value& res : resources->get_array()) {
      const bj::object* o = res.if_object();
      if (o == nullptr) continue;
      const bj::value* id = o->if_contains("@id");
      const bj::value* type = o->if_contains("@type");
      if (id == nullptr || !id->is_string() || id->get_string().empty()) continue;
      if (type == nullptr || !type->is_string() || !std::string_view(type->get_string()).starts_with("RegistrationsBaseUrl")) {
        continue;
      }
      // A resource counts only if its proxy form lies under this proxy's "/nuget" prefix and, with
      // that prefix stripped, matches a known registration base.
      std::string base = rewriteNuGetURL(std::string_view(type->get_string()), std::string_view(id->get_string()));
      if (!base.starts_with(proxyPrefix)) continue;
      base.erase(0, proxyPrefix.size());
      bool known = false;
      for (std::string_view b : kNuGetRegistrationBases) known = known || b == base;
      // insert returns false for a base already tried, which skips duplicates in the index.
      if (!known || !tried.insert(base).second) continue;
      path = base + std::string(rest);
      auto found = nugetRegistrationDocument(ctx, path, stale);
      if (!found && base::Is(found.error(), errUpstreamNotFound)) {
        last = found.error();
        continue;
      }
      if (!found) return base::Fail(found.error());
      out = std::move(*found);
      return path;
    }
  }
  // Every candidate was not found, so the last not-found error is returned.
  return base::Fail(last);
}

// Only an index document has pages. Pages that carry their leaves inline are kept as they are; the
// others are fetched, and each must hold an "items" array.
base::Status NuGetHandler::expandNuGetPages(const base::Context& ctx, nuget::registration& reg, std::string_view path,
                                            bool* stale) {
  using jsonscan::Document;
  if (!path.ends_with("/index.json")) return {};
  const Document& doc = reg.main.doc;
  const Document::Value items = nuget::nugetMember(doc, Document::Root, "items");
  if (items == Document::None || !doc.IsArray(items)) return base::Fail(errNuGetMissingPages);
  auto baseURL = base::ParseURL(upstreamURL_ + std::string(path));
  if (!baseURL) return base::Fail(baseURL.error());
  std::string_view basePath = baseURL->Path;
  // Leaves the trailing slash, so "/v3/r/pkg/index.json" gives the page prefix "/v3/r/pkg/page/".
  basePath.remove_suffix(std::string_view("index.json").size());
  const std::string pagePrefix = std::string(basePath) + "page/";
  auto upstream = base::ParseURL(upstreamURL_);
  const std::string upstreamPath = upstream ? upstream->Path : std::string();
  // Elements follow the array node, and Next steps past a whole subtree, so this walks each page
  // exactly once.
  for (Document::Value page = items + 1; page < doc.Next(items); page = doc.Next(page)) {
    if (!doc.IsObject(page)) return base::Fail(errNuGetInvalidPage);
    const Document::Value leaves = nuget::nugetMember(doc, page, "items");
    if (leaves != Document::None && doc.IsArray(leaves)) continue;
    const std::string id = nuget::nugetMemberText(doc, page, "@id").value_or("");
    // A page link must stay below this package's registration on the same
    // host: a document from upstream never steers the proxy elsewhere.
    auto ref = base::ParseURL(id);
    std::optional<base::URL> resolved;
    if (ref) resolved = baseURL->ResolveReference(*ref);
    if (!resolved || resolved->Scheme != baseURL->Scheme || resolved->Host != baseURL->Host ||
        !resolved->Path.starts_with(pagePrefix) || containsPathTraversal(resolved->EscapedPath()) ||
        hasDotDotSegment(resolved->Path) || !resolved->RawQuery.empty() || resolved->ForceQuery ||
        !resolved->Fragment.empty() || id.find('#') != std::string::npos) {
      return base::Fail(base::Error::New("invalid registration page URL: " + base::Quote(id)));
    }
    std::string pagePath = resolved->EscapedPath();
    // nugetRegistrationDocument prepends upstreamURL_, so that URL's own path is taken off first.
    if (!upstreamPath.empty() && pagePath.starts_with(upstreamPath)) pagePath.erase(0, upstreamPath.size());
    auto pageDoc = nugetRegistrationDocument(ctx, pagePath, stale);
    if (!pageDoc) return base::Fail(pageDoc.error());
    const Document& pd = pageDoc->doc;
    const Document::Value list = nuget::nugetMember(pd, Document::Root, "items");
    if (list == Document::None || !pd.IsArray(list)) return base::Fail(errNuGetMissingLeaves);
    // Keeps the page node, the fetched page and its leaf list together for the writer.
    reg.pages.push_back({page, std::move(*pageDoc), list});
  }
  return {};
}

// Fetches the leaf for the lower-cased id and normalized version and judges it like a listed leaf;
// fetch errors propagate.
base::Result<bool> NuGetHandler::nugetDownloadAllowed(const base::Context& ctx, std::string_view id,
                                                      std::string_view version) {
  if (!nugetCooldownApplies(id)) return true;
  const std::string rest = escapeUpstreamSegment(base::ToLower(id)) + "/" +
                           escapeUpstreamSegment(nuget::nugetVersionKey(version)) + ".json";
  nuget::registrationDocument leaf;
  auto found = nugetRegistrationMetadata(ctx, rest, leaf);
  if (!found) return base::Fail(found.error());
  return nugetLeafAllowed(leaf.doc, jsonscan::Document::Root, id);
}

// Not-found becomes 404 and a held upstream answers through writeUpstreamHeld; anything else is
// logged and becomes 502.
void NuGetHandler::nugetMetadataError(net::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, errUpstreamNotFound)) return JSONError(w, 404, "package metadata not found");
  if (writeUpstreamHeld(w, err)) return;
  proxy_->log().Warn("failed to process NuGet metadata", {{"error", err}});
  JSONError(w, 502, "failed to process package metadata");
}

void NuGetHandler::handleVersionList(net::ResponseWriter& w, net::Request& r) {
  if (refuseInput(w, {r.Path})) return;
  // Without a cooldown the version list is passed through unchanged.
  if (!proxy_->cooldownEnabled()) return proxyCachedDocument(w, r);
  const std::string id = base::ToLower(r.PathValue("id"));
  bool stale = false;
  auto doc = nugetMetadata(r.Context(), "/v3-flatcontainer/" + escapeUpstreamSegment(id) + "/index.json", &stale);
  if (!doc) return nugetMetadataError(w, doc.error());

  std::set<std::string> blocked;
  if (nugetCooldownApplies(id)) {
    nuget::registration reg;
    auto regPath =
        nugetRegistrationMetadata(r.Context(), escapeUpstreamSegment(id) + "/index.json", reg.main, &stale);
    if (!regPath) return nugetMetadataError(w, regPath.error());
    if (auto st = expandNuGetPages(r.Context(), reg, *regPath, &stale); !st) return nugetMetadataError(w, st.error());
    auto st = nuget::collectNuGetBlockedVersions(
        reg, [&](const jsonscan::Document& d, jsonscan::Document::Value leaf) { return nugetLeafAllowed(d, leaf, id); },
        blocked);
    if (!st) return nugetMetadataError(w, st.error());
  }
  bj::value* versions = doc->if_contains("versions");
  // Every entry is checked to be a string before any are removed, so a bad list fails whole.
  if (versions == nullptr || !versions->is_array()) return nugetMetadataError(w, errNuGetMissingVersions);
  bj::array& list = versions->get_array();
  for (const bj::value& v : list) {
    if (!v.is_string()) return nugetMetadataError(w, errNuGetInvalidVersion);
  }
  // In-place compaction that keeps order: [a, b, c] with b blocked becomes [a, c].
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    // Entries are compared by their normalized version key, the same form the blocked set holds.
    if (blocked.contains(nuget::nugetVersionKey(std::string_view(list[i].get_string())))) continue;
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.resize(kept);
  auto out = base::json::EncodeValue(bj::value(std::move(*doc)));
  if (!out) return nugetMetadataError(w, out.error());
  out->push_back('\n');
  writeJSONDocument(w, r, *out, stale);
}

// A HEAD request gets the same headers and length but no body.
void NuGetHandler::writeJSONDocument(net::ResponseWriter& w, const net::Request& r, std::string_view body, bool stale) {
  w.Header().Set("Content-Type", "application/json");
  markStale(w, stale);
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.Method != "HEAD") (void)w.Write(body);
}

// Registration documents are rewritten whether or not a cooldown is on:
// their page, leaf and package links would otherwise send a client that
// only reaches the proxy (or one restoring offline) to the upstream. They
// go out as the upstream wrote them but for what the filter and the links
// change.
void NuGetHandler::handleRegistration(net::ResponseWriter& w, net::Request& r) {
  // Pages are expanded only when a cooldown applies to the id; otherwise the writer gets no
  // predicate and only rewrites links.
  if (refuseInput(w, {r.Path})) return;
  const std::string id = nugetRegistrationID(r.Path);
  const bool applies = nugetCooldownApplies(id);
  const std::string path = escapeUpstreamPath(r.Path);
  bool stale = false;
  nuget::registration reg;
  auto doc = nugetRegistrationDocument(r.Context(), path, &stale);
  if (!doc) return nugetMetadataError(w, doc.error());
  reg.main = std::move(*doc);
  const nuget::leafPredicate allowed = [&](const jsonscan::Document& d, jsonscan::Document::Value leaf) {
    return nugetLeafAllowed(d, leaf, id);
  };
  if (applies) {
    if (auto st = expandNuGetPages(r.Context(), reg, path, &stale); !st) return nugetMetadataError(w, st.error());
  }
  auto out = nuget::writeNuGetRegistration(reg, applies ? &allowed : nullptr, links_);
  if (!out) return nugetMetadataError(w, out.error());
  // A leaf document whose own version is withheld is answered as not found.
  if (out->withheldLeaf) return JSONError(w, 404, "version not found");
  writeJSONDocument(w, r, out->text, stale);
}

}  // namespace tarnwick::handler
