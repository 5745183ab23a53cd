// Registry identities of source repositories, and the mirror's filling of
// every cache one release needs.
#include <boost/json.hpp>
#include <set>

#include "base/text.h"
#include "base/url.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "handlers/swift/handler.h"
#include "identity/purl/purl.h"

namespace tarnwick::handler {
namespace {

namespace bj = boost::json;

// A registry's release list has at most this many pages worth following.
constexpr int kMaxReleasePages = 100;

}  // namespace

// ---- identities ----

base::Result<std::vector<SwiftIdentity>> SwiftIdentitiesOf(std::string_view doc, std::string_view sourceURL) {
  // The document is parsed and its shape checked in one pass, with every shape fault stored in ec
  // so all share one error message. A missing or null "identifiers" field is not a fault here: it
  // leaves list null and is reported below as no package.
  boost::system::error_code ec;
  bj::value parsed = bj::parse(doc, ec);
  if (!ec && !parsed.is_object()) ec = bj::error::not_object;
  const bj::value* list = nullptr;
  if (!ec) {
    auto it = parsed.get_object().find("identifiers");
    if (it != parsed.get_object().end() && !it->value().is_null()) {
      if (!it->value().is_array()) {
        ec = bj::error::not_array;
      } else {
        list = &it->value();
        // Each entry must be a string. The loop keeps going after a bad entry, and nothing clears
        // ec, so one bad entry fails the whole document.
        for (const bj::value& v : list->get_array()) {
          if (!v.is_string()) ec = bj::error::not_string;
        }
      }
    }
  }
  if (ec) return base::Failf("parsing the Swift registry's identifiers for {}: {}", sourceURL, ec.message());
  // An empty array and an absent or null field both mean the registry knows no package for this
  // source URL.
  if (list == nullptr || list->get_array().empty()) {
    return base::Failf("the Swift registry has no package for {}", sourceURL);
  }
  std::vector<SwiftIdentity> out;
  for (const bj::value& v : list->get_array()) {
    std::string_view entry = v.get_string();
    // The split is at the first dot, so "a.b.c" gives scope "a" and name "b.c". A missing dot, or
    // an empty scope or name, fails the whole list rather than skipping the entry.
    const size_t dot = entry.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == entry.size()) {
      return base::Failf("the Swift registry answered {} with the invalid identity {}", sourceURL, base::Quote(entry));
    }
    out.push_back({std::string(entry.substr(0, dot)), std::string(entry.substr(dot + 1))});
  }
  return out;
}

base::Result<SwiftIdentity> SwiftIdentityOf(std::string_view doc, std::string_view sourceURL) {
  auto all = SwiftIdentitiesOf(doc, sourceURL);
  if (!all) return base::Fail(all.error());
  // SwiftIdentitiesOf fails on an empty list, so a success always has a first entry; any further
  // identities are dropped.
  return all->front();
}

base::Result<std::vector<SwiftIdentity>> SwiftHandler::ResolveIdentities(const base::Context& ctx,
                                                                         std::string_view sourceURL) {
  // The escaped query feeds both the cache key and the upstream URL, so a cached answer is keyed
  // by exactly the query sent upstream.
  const std::string query = "url=" + base::QueryEscape(sourceURL);
  auto doc = proxy_->FetchOrCacheMetadata(ctx, "swift", swiftMetadataCacheKey({"identifiers", query}),
                                          upstreamURL_ + "/identifiers?" + query, kSwiftJSON);
  if (!doc) {
    // An upstream 404 gets the same "no package" message as an empty identifiers list.
    if (base::Is(doc.error(), errUpstreamNotFound)) {
      return base::Failf("the Swift registry has no package for {}", sourceURL);
    }
    return base::Fail(doc.error());
  }
  return SwiftIdentitiesOf(doc->bytes(), sourceURL);
}

base::Result<SwiftIdentity> SwiftHandler::ResolveIdentity(const base::Context& ctx, std::string_view sourceURL) {
  auto all = ResolveIdentities(ctx, sourceURL);
  if (!all) return base::Fail(all.error());
  return all->front();
}

base::Result<std::vector<std::string>> SwiftHandler::ResolveSourcePURL(const base::Context& ctx,
                                                                       const purl::PURL& p) {
  // SwiftSourcePURL gives "" for a package URL that is not a source-repository one, and such a URL
  // comes back alone and unchanged.
  const std::string source = SwiftSourcePURL(p);
  if (source.empty()) return std::vector<std::string>{p.ToString()};
  auto identities = ResolveIdentities(ctx, source);
  if (!identities) return base::Fail(identities.error());
  std::vector<std::string> out;
  // Each identity becomes a swift package URL with the original version, so a repository published
  // under two identities yields two entries.
  for (const SwiftIdentity& id : *identities) out.push_back(purl::New("swift", id.Scope, id.Name, p.Version).ToString());
  return out;
}

// ---- mirroring ----

base::Status SwiftHandler::mirrorReleaseList(const base::Context& ctx, std::string_view scope, std::string_view name) {
  // The empty query stands for the first page. The visited set stops a cycle of next links, and
  // kMaxReleasePages caps a chain that never repeats. Either way, the pages fetched so far stay
  // stored and the result is Ok.
  std::string query;
  std::set<std::string> visited;
  for (int pages = 0; pages < kMaxReleasePages && !visited.contains(query); ++pages) {
    visited.insert(query);
    const std::string url = buildUpstreamURL(scope, name, "", "", query);
    // Each page is keyed by scope, name and its own query, so every page reached through next
    // links gets its own cached copy.
    auto page = fetchDocument(ctx, swiftMetadataCacheKey({"releases", scope, name, query}), url, kSwiftJSON);
    if (!page) return base::Fail(page.error());
    // Only the first next link is followed. swiftLinkQueries drops links to another host or path.
    std::vector<std::string> next = swiftLinkQueries(page->link, "next", url);
    if (next.empty()) break;
    query = next.front();
  }
  return base::Ok();
}

base::Status SwiftHandler::mirrorManifests(const base::Context& ctx, std::string_view scope, std::string_view name,
                                           std::string_view version) {
  auto fetch = [&](std::string_view query) {
    return fetchDocument(ctx, swiftManifestCacheKey(scope, name, version, query),
                         buildUpstreamURL(scope, name, version, "Package.swift", query), kSwiftManifest);
  };
  // The plain manifest comes first because its alternate links name the other manifest variants.
  // Each variant is then fetched and stored under the normalised manifest key.
  auto manifest = fetch("");
  if (!manifest) return base::Fail(manifest.error());
  const std::string base = buildUpstreamURL(scope, name, version, "Package.swift", "");
  for (const std::string& query : swiftLinkQueries(manifest->link, "alternate", base)) {
    // The failing variant's query prefixes the error.
    if (auto alternate = fetch(query); !alternate) return base::Fail(base::Errorf("{}: {}", query, alternate.error()));
  }
  return base::Ok();
}

base::Result<CacheResult> SwiftHandler::MirrorRelease(const base::Context& ctx, std::string_view scope,
                                                      std::string_view name, std::string_view version) {
  // Validation runs on the text as given; the caches are then filled under the lower-cased scope
  // and name.
  if (!validSwiftPackageReference(scope, name, version)) {
    return base::Failf("invalid Swift registry release {}.{}@{}", scope, name, version);
  }
  auto [cscope, cname] = canonicalSwiftPackage(scope, name);
  auto key = swiftSourceArchiveKey(cscope, cname, version);
  if (!key) return base::Fail(key.error());
  // With the document cache off, the release list and manifests are skipped, but release metadata
  // and the archive are still fetched.
  if (documentCacheOn()) {
    if (auto st = mirrorReleaseList(ctx, cscope, cname); !st) {
      return base::Fail(base::Errorf("fetching release list: {}", st.error()));
    }
    if (auto st = mirrorManifests(ctx, cscope, cname, version); !st) {
      return base::Fail(base::Errorf("fetching manifest: {}", st.error()));
    }
  }
  // The release metadata supplies the checksum and signature handed to fetchSourceArchive, so it
  // has to be fetched before the archive.
  auto info = fetchArchiveInfo(ctx, cscope, cname, version);
  if (!info) return base::Fail(base::Errorf("fetching release metadata: {}", info.error()));
  net::Header headers;
  headers.Set("Accept", kSwiftZip);
  // The ".zip" is appended to the version segment and the file is left empty, so the archive URL
  // ends in "<version>.zip".
  return fetchSourceArchive(ctx, version, buildUpstreamURL(cscope, cname, std::string(version) + ".zip", "", ""),
                            headers, *key, *info);
}

}  // namespace tarnwick::handler
