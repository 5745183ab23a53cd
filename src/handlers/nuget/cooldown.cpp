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
struct decodedDocument {
  const char* source = nullptr;
  bj::object doc;
};

}  // namespace

base::Result<bj::object> decodeNuGetMetadata(std::string_view body, int64_t limit) {
  std::string plain;
  if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1f && static_cast<unsigned char>(body[1]) == 0x8b) {
    auto out = gunzipBytes(body, limit);
    if (!out) return base::Fail(out.error());
    plain = std::move(*out);
    body = plain;
  }
  auto v = base::json::DecodeValue(body);
  if (!v) return base::Fail(v.error(), "parsing NuGet metadata");
  if (v->is_null()) return base::Fail(errNuGetEmptyMetadata);
  if (!v->is_object()) {
    return base::Fail(
        base::Error::New("parsing NuGet metadata: json: cannot unmarshal non-object into Go value of type "
                         "map[string]interface {}"));
  }
  return std::move(v->get_object());
}

std::string nugetMetadataKey(std::string_view url) { return "_cooldown/" + base::SHA256Hex(url); }

void NuGetHandler::proxyCachedDocument(net::ResponseWriter& w, net::Request& r) {
  const std::string url = upstreamURL_ + escapeUpstreamPath(r.Path);
  proxy_->ProxyCached(w, r, url, "nuget", nugetMetadataKey(url));
}

base::Result<bj::object> NuGetHandler::nugetMetadata(const base::Context& ctx, std::string_view path, bool* stale) {
  const std::string url = upstreamURL_ + std::string(path);
  const std::string key = nugetMetadataKey(url);
  const int64_t limit = proxy_->metadataSizeLimit();
  decodedDocument kept;
  auto res = proxy_->fetchOrCacheMetadata(ctx, "nuget", key, url, "", [&kept, limit](std::string_view body) -> base::Status {
    auto doc = decodeNuGetMetadata(body, limit);
    if (!doc) return base::Fail(doc.error());
    kept.source = body.data();
    kept.doc = std::move(*doc);
    return {};
  });
  if (!res) return base::Fail(res.error());
  if (stale != nullptr && res->stale) *stale = true;
  // The check ran on these very bytes unless another request fetched them.
  if (kept.source != nullptr && kept.source == res->bytes().data()) return std::move(kept.doc);
  return decodeNuGetMetadata(res->bytes(), limit);
}

bool NuGetHandler::nugetCooldownApplies(std::string_view id) {
  return proxy_->cooldownApplies("nuget", base::ToLower(id));
}

bool NuGetHandler::nugetLeafAllowed(const bj::object& node, std::string_view id) {
  if (!proxy_->cooldownEnabled()) return true;
  const bj::object& entry = nuget::nugetCatalogEntry(node);
  std::string name(id);
  if (name.empty()) {
    if (const bj::value* eid = entry.if_contains("id"); eid != nullptr && eid->is_string()) {
      name = std::string(eid->get_string());
    }
  }
  const bj::value* published = entry.if_contains("published");
  if (published == nullptr || !published->is_string()) return true;
  auto t = base::ParseRFC3339(std::string_view(published->get_string()));
  if (!t) return true;
  return proxy_->cooldown()->IsAllowed("nuget", purl::MakePURLString("nuget", base::ToLower(name), ""), *t);
}

std::string nugetRegistrationID(std::string_view path) {
  for (std::string_view base : kNuGetRegistrationBases) {
    if (!path.starts_with(base)) continue;
    std::string_view rest = path.substr(base.size());
    return std::string(rest.substr(0, rest.find('/')));
  }
  return {};
}

base::Result<std::string> NuGetHandler::nugetRegistrationMetadata(const base::Context& ctx, std::string_view rest,
                                                                   bj::object& out, bool* stale) {
  constexpr std::string_view first = "/v3/registration5-gz-semver2/";
  std::string path = std::string(first) + std::string(rest);
  auto doc = nugetMetadata(ctx, path, stale);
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
      std::string base = rewriteNuGetURL(std::string_view(type->get_string()), std::string_view(id->get_string()));
      if (!base.starts_with(proxyPrefix)) continue;
      base.erase(0, proxyPrefix.size());
      bool known = false;
      for (std::string_view b : kNuGetRegistrationBases) known = known || b == base;
      if (!known || !tried.insert(base).second) continue;
      path = base + std::string(rest);
      auto found = nugetMetadata(ctx, path, stale);
      if (!found && base::Is(found.error(), errUpstreamNotFound)) {
        last = found.error();
        continue;
      }
      if (!found) return base::Fail(found.error());
      out = std::move(*found);
      return path;
    }
  }
  return base::Fail(last);
}

base::Status NuGetHandler::expandNuGetPages(const base::Context& ctx, bj::object& doc, std::string_view path,
                                            bool* stale) {
  if (!path.ends_with("/index.json")) return {};
  bj::value* items = doc.if_contains("items");
  if (items == nullptr || !items->is_array()) return base::Fail(errNuGetMissingPages);
  auto baseURL = base::ParseURL(upstreamURL_ + std::string(path));
  if (!baseURL) return base::Fail(baseURL.error());
  std::string_view basePath = baseURL->Path;
  basePath.remove_suffix(std::string_view("index.json").size());
  const std::string pagePrefix = std::string(basePath) + "page/";
  auto upstream = base::ParseURL(upstreamURL_);
  const std::string upstreamPath = upstream ? upstream->Path : std::string();
  for (bj::value& item : items->get_array()) {
    bj::object* page = item.if_object();
    if (page == nullptr) return base::Fail(errNuGetInvalidPage);
    if (const bj::value* leaves = page->if_contains("items"); leaves != nullptr && leaves->is_array()) continue;
    const bj::value* idv = page->if_contains("@id");
    const std::string id = idv != nullptr && idv->is_string() ? std::string(idv->get_string()) : std::string();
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
    if (!upstreamPath.empty() && pagePath.starts_with(upstreamPath)) pagePath.erase(0, upstreamPath.size());
    auto pageDoc = nugetMetadata(ctx, pagePath, stale);
    if (!pageDoc) return base::Fail(pageDoc.error());
    bj::value* leaves = pageDoc->if_contains("items");
    if (leaves == nullptr || !leaves->is_array()) return base::Fail(errNuGetMissingLeaves);
    (*page)["items"] = std::move(*leaves);
  }
  return {};
}

base::Result<bool> NuGetHandler::nugetDownloadAllowed(const base::Context& ctx, std::string_view id,
                                                      std::string_view version) {
  if (!nugetCooldownApplies(id)) return true;
  const std::string rest = escapeUpstreamSegment(base::ToLower(id)) + "/" +
                           escapeUpstreamSegment(nuget::nugetVersionKey(version)) + ".json";
  bj::object leaf;
  auto found = nugetRegistrationMetadata(ctx, rest, leaf);
  if (!found) return base::Fail(found.error());
  return nugetLeafAllowed(leaf, id);
}

void NuGetHandler::nugetMetadataError(net::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, errUpstreamNotFound)) return JSONError(w, 404, "package metadata not found");
  if (writeUpstreamHeld(w, err)) return;
  proxy_->log().Warn("failed to process NuGet metadata", {{"error", err}});
  JSONError(w, 502, "failed to process package metadata");
}

void NuGetHandler::writeJSONDocument(net::ResponseWriter& w, const net::Request& r, const bj::value& doc,
                                     bool stale) {
  auto out = base::json::EncodeValue(doc);
  if (!out) return nugetMetadataError(w, out.error());
  out->push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  markStale(w, stale);
  w.Header().Set("Content-Length", std::to_string(out->size()));
  w.WriteHeader(200);
  if (r.Method != "HEAD") (void)w.Write(*out);
}

void NuGetHandler::handleVersionList(net::ResponseWriter& w, net::Request& r) {
  if (refuseInput(w, {r.Path})) return;
  if (!proxy_->cooldownEnabled()) return proxyCachedDocument(w, r);
  const std::string id = base::ToLower(r.PathValue("id"));
  bool stale = false;
  auto doc = nugetMetadata(r.Context(), "/v3-flatcontainer/" + escapeUpstreamSegment(id) + "/index.json", &stale);
  if (!doc) return nugetMetadataError(w, doc.error());

  std::set<std::string> blocked;
  if (nugetCooldownApplies(id)) {
    bj::object reg;
    auto regPath = nugetRegistrationMetadata(r.Context(), escapeUpstreamSegment(id) + "/index.json", reg, &stale);
    if (!regPath) return nugetMetadataError(w, regPath.error());
    if (auto st = expandNuGetPages(r.Context(), reg, *regPath, &stale); !st) return nugetMetadataError(w, st.error());
    nuget::collectNuGetBlockedVersions(reg, [&](const bj::object& leaf) { return nugetLeafAllowed(leaf, id); }, blocked);
  }
  bj::value* versions = doc->if_contains("versions");
  if (versions == nullptr || !versions->is_array()) return nugetMetadataError(w, errNuGetMissingVersions);
  bj::array& list = versions->get_array();
  for (const bj::value& v : list) {
    if (!v.is_string()) return nugetMetadataError(w, errNuGetInvalidVersion);
  }
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (blocked.contains(nuget::nugetVersionKey(std::string_view(list[i].get_string())))) continue;
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.resize(kept);
  writeJSONDocument(w, r, bj::value(std::move(*doc)), stale);
}

// Registration documents are rewritten whether or not a cooldown is on:
// their page, leaf and package links would otherwise send a client that
// only reaches the proxy (or one restoring offline) to the upstream.
void NuGetHandler::handleRegistration(net::ResponseWriter& w, net::Request& r) {
  if (refuseInput(w, {r.Path})) return;
  const std::string id = nugetRegistrationID(r.Path);
  const bool applies = nugetCooldownApplies(id);
  const std::string path = escapeUpstreamPath(r.Path);
  bool stale = false;
  auto doc = nugetMetadata(r.Context(), path, &stale);
  if (!doc) return nugetMetadataError(w, doc.error());
  if (applies) {
    if (auto st = expandNuGetPages(r.Context(), *doc, path, &stale); !st) return nugetMetadataError(w, st.error());
    const bool isLeaf = !doc->contains("items");
    const bool left =
        nuget::filterNuGetRegistration(*doc, [&](const bj::object& leaf) { return nugetLeafAllowed(leaf, id); });
    if (!left && isLeaf) return JSONError(w, 404, "version not found");
  }
  bj::value tree(std::move(*doc));
  links_.rewriteNuGetRegistrationLinks(tree);
  writeJSONDocument(w, r, tree, stale);
}

}  // namespace tarnwick::handler
