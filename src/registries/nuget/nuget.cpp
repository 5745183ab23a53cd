/*
 * Answers NuGet queries from a package's registration index. index fetches the index under the
 * lower-cased, escaped id, entries flattens the catalog entries of its inline leaves, and each
 * Fetch method reads those entries through core::Document. Each Fetch method checks doc.Ok() only
 * after reading, so a read error anywhere fails the call. FetchVersions is the only method that
 * makes more requests: one catalog leaf per version, through catalogIntegrity. URLs builds its
 * links from fixed gallery and content hosts instead of the feed's base URL.
 */
#include "registries/nuget/nuget.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "registries/core/document.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::nuget {

namespace {

constexpr std::string_view kGallery = "https://www.nuget.org";
constexpr std::string_view kContentHost = "https://api.nuget.org";

// The catalog entries of every inline leaf, page by page, in order.
std::vector<core::Fields> entries(core::Document& doc) {
  std::vector<core::Fields> out;
  // No page document is fetched here, so only the leaves carried inside the index body are
  // returned.
  for (const core::Fields& page : doc.Root().Objects("items")) {
    for (const core::Fields& leaf : page.Objects("items")) out.push_back(leaf.Object("catalogEntry"));
  }
  return out;
}

// The license expression is used when it is non-empty; otherwise the license URL text is used, and
// an empty string if both are missing.
std::string licenses(const core::Fields& e) {
  std::string expr = e.Text("licenseExpression");
  return expr.empty() ? e.Text("licenseUrl") : expr;
}

}  // namespace

// ---- URLs ----

std::string URLs::Registry(std::string_view id, std::string_view version) const {
  // Gallery links keep the id's case, and an empty version links to the package page instead of a
  // single version.
  if (version.empty()) return fmt::format("{}/packages/{}", kGallery, id);
  return fmt::format("{}/packages/{}/{}", kGallery, id, version);
}

std::string URLs::Download(std::string_view id, std::string_view version) const {
  if (version.empty()) return {};
  // The flat container uses lower-case paths: "Newtonsoft.Json" 13.0.1 gives
  // .../newtonsoft.json/13.0.1/newtonsoft.json.13.0.1.nupkg.
  const std::string i = base::ToLower(id), v = base::ToLower(version);
  return fmt::format("{}/v3-flatcontainer/{}/{}/{}.{}.nupkg", kContentHost, i, v, i, v);
}

std::string URLs::Documentation(std::string_view, std::string_view) const { return {}; }

std::string URLs::PURL(std::string_view id, std::string_view version) const {
  return core::FormatPURL("nuget", id, version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)), urls_(baseURL_) {}

base::Status Registry::index(const base::Context& ctx, std::string_view id, std::string_view version,
                             boost::json::value& dst) const {
  // Registrations are keyed by the lower-case id; ids from package URLs are
  // escaped so that none reaches another document of the feed.
  auto lower = core::EscapeRequestPath(base::ToLower(id));
  if (!lower) return base::Fail(lower.error());
  base::Status st = client_->GetJSON(ctx, fmt::format("{}/registration5-semver1/{}/index.json", baseURL_, *lower), dst);
  // Any fetch failure is passed through core::NotFound, together with the ecosystem, id and
  // version, before it is returned.
  if (!st) return base::Fail(core::NotFound(st.error(), kEcosystem, id, version));
  return st;
}

std::string Registry::catalogIntegrity(const base::Context& ctx, const std::string& url) const {
  if (url.empty()) return {};
  boost::json::value body;
  // A failed catalog fetch gives an empty string instead of an error, so only that version goes
  // without integrity.
  if (!client_->GetJSON(ctx, url, body)) return {};
  core::Document doc(body);
  const std::string hash = doc.Root().Text("packageHash");
  std::string alg = base::ToLower(doc.Root().Text("packageHashAlgorithm"));
  // Both fields are read before doc.Ok() is checked, so a read error discards whatever values they
  // returned.
  if (!doc.Ok() || hash.empty()) return {};
  // A missing algorithm is taken as SHA-512: algorithm "SHA512" with hash "abc==" gives
  // "sha512-abc==".
  if (alg.empty()) alg = "sha512";
  return alg + "-" + hash;
}

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view id) const {
  boost::json::value body;
  if (auto st = index(ctx, id, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::vector<core::Fields> es = entries(doc);
  // Read errors are reported here before the entry count is checked, so a malformed index fails
  // with the document error instead of not-found.
  if (!doc.Ok()) return base::Fail(doc.Err());
  if (es.empty()) return base::Fail(client::NewNotFoundError(std::string(kEcosystem), std::string(id)));
  // The last listed entry describes the package; with none listed, the first.
  const core::Fields* chosen = &es.front();
  for (size_t i = 1; i < es.size(); ++i) {
    if (es[i].Bool("listed")) chosen = &es[i];
  }
  const core::Fields& e = *chosen;
  core::Package p;
  p.Name = e.Text("id");
  p.Description = e.Text("description");
  if (p.Description.empty()) p.Description = e.Text("summary");
  p.Homepage = e.Text("projectUrl");
  p.Repository = urlparser::CanonicalURL(p.Homepage);
  p.Licenses = licenses(e);
  p.Keywords = e.Texts("tags");
  p.Metadata["icon_url"] = e.Text("iconUrl");
  p.Metadata["license_url"] = e.Text("licenseUrl");
  if (!doc.Ok()) return base::Fail(doc.Err());
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view id) const {
  boost::json::value body;
  if (auto st = index(ctx, id, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::vector<core::Version> out;
  std::vector<std::string> catalogs;
  for (const core::Fields& e : entries(doc)) {
    core::Version v;
    v.Number = e.Text("version");
    if (std::string published = e.Text("published"); !published.empty()) {
      if (auto t = base::ParseRFC3339(published)) v.PublishedAt = *t;
    }
    const bool listed = e.Bool("listed");
    const bool deprecated = e.Has("deprecation");
    // Unlisting is how a NuGet package is withdrawn.
    if (!listed) {
      v.Status = core::VersionStatus::Yanked;
    } else if (deprecated) {
      // Deprecation only counts for listed versions. A version that is both unlisted and
      // deprecated stays Yanked, and one with neither keeps the default status.
      v.Status = core::VersionStatus::Deprecated;
    }
    v.Licenses = licenses(e);
    v.Metadata["listed"] = listed;
    if (deprecated) {
      core::Fields d = e.Object("deprecation");
      boost::json::array reasons;
      for (std::string& r : d.Texts("reasons")) reasons.emplace_back(std::move(r));
      v.Metadata["deprecation"] = boost::json::object{{"message", d.Text("message")}, {"reasons", std::move(reasons)}};
    } else {
      v.Metadata["deprecation"] = nullptr;
    }
    // catalogs stays aligned by position with out, one URL per version, so the loop below can pair
    // them by index.
    catalogs.push_back(e.Text("@id"));
    out.push_back(std::move(v));
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  // Catalog requests start only after the index has been read without error, and they run one at a
  // time in entry order.
  for (size_t i = 0; i < out.size(); ++i) out[i].Integrity = catalogIntegrity(ctx, catalogs[i]);
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view id,
                                                                        std::string_view version) const {
  boost::json::value body;
  if (auto st = index(ctx, id, version, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::optional<core::Fields> found;
  for (const core::Fields& e : entries(doc)) {
    // Version strings are compared exactly as given, with no normalization, and the first matching
    // entry is used.
    if (e.Text("version") == version) {
      found = e;
      break;
    }
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  if (!found) return base::Fail(client::NewNotFoundError(std::string(kEcosystem), std::string(id), std::string(version)));
  // One entry per id across all target frameworks; the first range wins.
  std::vector<core::Dependency> out;
  for (const core::Fields& group : found->Objects("dependencyGroups")) {
    for (const core::Fields& d : group.Objects("dependencies")) {
      std::string depID = d.Text("id");
      bool seen = false;
      // Ids are compared case-sensitively. For example, Foo with "[1.0, )" under net6.0 and "[2.0,
      // )" under netstandard2.0 yields a single Foo with "[1.0, )".
      for (const core::Dependency& have : out) seen = seen || have.Name == depID;
      if (!seen) out.push_back({std::move(depID), d.Text("range"), std::string(core::Scope::Runtime), false});
    }
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context& ctx,
                                                                       std::string_view id) const {
  boost::json::value body;
  if (auto st = index(ctx, id, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::string authors;
  for (const core::Fields& e : entries(doc)) {
    // The authors text of the last entry that has any is the one used.
    if (std::string a = e.Text("authors"); !a.empty()) authors = std::move(a);
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  std::vector<core::Maintainer> out;
  if (authors.empty()) return out;
  for (std::string_view rest = authors;;) {
    size_t comma = rest.find(',');
    // Each comma-separated piece is trimmed, so "Alice, Bob" gives Alice and Bob; with npos as the
    // count, substr takes the rest of the text.
    out.push_back({.Name = std::string(base::TrimSpace(rest.substr(0, comma)))});
    if (comma == std::string_view::npos) return out;
    rest.remove_prefix(comma + 1);
  }
}

core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::nuget
