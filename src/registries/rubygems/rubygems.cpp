/*
 * Reads the RubyGems JSON API. Gem facts come from "/api/v1/gems/{name}.json", the version list
 * from "/api/v1/versions/{name}.json", one version's dependencies from
 * "/api/v2/rubygems/{name}/versions/{version}.json" and owners from
 * "/api/v1/gems/{name}/owners.json". Every request goes through get, which escapes the name and
 * version, fills the format and routes request errors through core::NotFound. Fields are read
 * through core::Document, and its error is checked before each result is returned.
 */
#include "registries/rubygems/rubygems.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/time.h"
#include "registries/core/document.h"
#include "registries/core/extract.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::rubygems {

namespace {

// Gem documentation lives on its own site, served over plain HTTP.
constexpr std::string_view kDocsSite = "http://www.rubydoc.info";

}  // namespace

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view version) const {
  // Gem pages use the configured base, e.g. "{base}/gems/rails/versions/7.0.0".
  if (version.empty()) return fmt::format("{}/gems/{}", baseURL_, name);
  return fmt::format("{}/gems/{}/versions/{}", baseURL_, name, version);
}

std::string URLs::Download(std::string_view name, std::string_view version) const {
  // A .gem file exists only for a specific version, so without a version there is no download
  // link.
  if (version.empty()) return {};
  // For example, name "rails" and version "7.0.0" give "{base}/downloads/rails-7.0.0.gem".
  return fmt::format("{}/downloads/{}-{}.gem", baseURL_, name, version);
}

std::string URLs::Documentation(std::string_view name, std::string_view version) const {
  // Documentation always uses kDocsSite, whatever registry base is configured.
  if (version.empty()) return fmt::format("{}/gems/{}", kDocsSite, name);
  return fmt::format("{}/gems/{}/{}", kDocsSite, name, version);
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  return core::FormatPURL("gem", name, version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)), urls_(baseURL_) {}

base::Status Registry::get(const base::Context& ctx, std::string_view format, std::string_view name,
                           std::string_view version, boost::json::value& dst) const {
  // Names and versions from package URLs are escaped, so none can add a
  // query or climb to another endpoint.
  auto n = core::EscapeRequestPath(name);
  if (!n) return base::Fail(n.error());
  auto v = core::EscapeRequestPath(version);
  if (!v) return base::Fail(v.error());
  // The format is only known at run time, hence fmt::runtime. Formats with only two placeholders
  // leave the escaped version unused, which fmt accepts.
  const std::string url = fmt::format(fmt::runtime(format), baseURL_, *n, *v);
  base::Status st = client_->GetJSON(ctx, url, dst);
  // The original name and version, not the escaped ones, go into the not-found error.
  if (!st) return base::Fail(core::NotFound(st.error(), kEcosystem, name, version));
  return st;
}

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, "{}/api/v1/gems/{}.json", name, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  core::Fields g = doc.Root();
  core::Package p;
  p.Name = g.Text("name");
  // The gem's "info" text is its description.
  p.Description = g.Text("info");
  p.Homepage = g.Text("homepage_uri");
  const std::string source = g.Text("source_code_uri");
  // When a source URL is present but cannot be parsed, the repository stays empty and the homepage
  // is not tried.
  p.Repository = !source.empty() ? urlparser::Parse(source) : urlparser::CanonicalURL(p.Homepage);
  // The license list is joined into one text by core::JoinLicenses.
  p.Licenses = core::JoinLicenses(g.Texts("licenses"));
  p.LatestVersion = g.Text("version");
  const std::string funding = g.Text("funding_uri");
  p.Metadata["downloads"] = g.Int("downloads");
  p.Metadata["funding_uri"] = funding;
  // The funding link is recorded both in the metadata and in the package's funding links.
  core::AppendFundingLink(p.FundingLinks, funding);
  if (!doc.Ok()) return base::Fail(doc.Err());
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, "{}/api/v1/versions/{}.json", name, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::vector<core::Version> out;
  // The versions document is a top-level array, with one object per build.
  for (const core::Fields& e : doc.RootObjects()) {
    core::Version v;
    const std::string platform = e.Text("platform");
    v.Number = e.Text("number");
    // Each platform build is a version of its own ("1.0-java").
    if (!platform.empty() && platform != "ruby") v.Number += "-" + platform;
    v.PublishedAt = core::PublishedTime(e.Text("created_at"));
    v.Licenses = core::JoinLicenses(e.Texts("licenses"));
    // A non-empty hex "sha" becomes "sha256-<sha>"; without it, the version has no integrity
    // value.
    if (std::string sha = e.Text("sha"); !sha.empty()) v.Integrity = "sha256-" + sha;
    v.Metadata["platform"] = platform;
    v.Metadata["downloads"] = e.Int("downloads_count");
    v.Metadata["ruby_version"] = e.Text("ruby_version");
    v.Metadata["rubygems_version"] = e.Text("rubygems_version");
    v.Metadata["prerelease"] = e.Bool("prerelease");
    out.push_back(std::move(v));
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  boost::json::value body;
  if (auto st = get(ctx, "{}/api/v2/rubygems/{}/versions/{}.json", name, version, body); !st) {
    return base::Fail(st.error());
  }
  core::Document doc(body);
  core::Fields deps = doc.Root().Object("dependencies");
  std::vector<core::Dependency> out;
  // Runtime dependencies are listed first, then development ones; within each group, the array
  // order is kept.
  for (auto [key, scope] : {std::pair{"runtime", core::Scope::Runtime}, {"development", core::Scope::Development}}) {
    for (const core::Fields& d : deps.Objects(key)) {
      // Each dependency keeps the requirement text as the API writes it and is never marked
      // optional.
      out.push_back({d.Text("name"), d.Text("requirements"), std::string(scope), false});
    }
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context& ctx,
                                                                       std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, "{}/api/v1/gems/{}/owners.json", name, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::vector<core::Maintainer> out;
  for (const core::Fields& o : doc.RootObjects()) {
    // The numeric owner id becomes the text UUID, and the handle becomes the login.
    out.push_back({.UUID = std::to_string(o.Int("id")), .Login = o.Text("handle")});
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

// Registers this registry under "rubygems", with its default base URL.
core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::rubygems
