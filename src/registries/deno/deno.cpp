/*
 * Reads deno modules from the module API's document at "<base>/v2/modules/<name>", and builds
 * links that point at the public module site. FetchPackage and FetchVersions each fetch the same
 * document through get and read it through core::Document. Each read method checks doc.Ok() at the
 * end, so a field of the wrong type fails the whole call. Dependencies and maintainers come back
 * empty without a request.
 */
#include "registries/deno/deno.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "registries/core/document.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::deno {

namespace {
// Links and the homepage always use this site, even when the client reads a different API base.
constexpr std::string_view kModuleSite = "https://deno.land";
constexpr std::string_view kGitHub = "https://github.com";
}  // namespace

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view version) const {
  // With no version the link is the module page, and otherwise "name@version".
  if (version.empty()) return fmt::format("{}/x/{}", kModuleSite, name);
  return fmt::format("{}/x/{}@{}", kModuleSite, name, version);
}

std::string URLs::Documentation(std::string_view name, std::string_view version) const {
  return Registry(name, version);
}

std::string URLs::Download(std::string_view name, std::string_view version) const {
  // There is no download link without a version; with one, it points at the module's mod.ts on the
  // module site.
  if (version.empty()) return {};
  return fmt::format("{}/x/{}@{}/mod.ts", kModuleSite, name, version);
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  return core::FormatPURL(kEcosystem, name, version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)) {}

// "<base>/v2/modules/<name>", the name one path segment ("a/b" is "a%2Fb").
base::Status Registry::get(const base::Context& ctx, std::string_view name, boost::json::value& dst) const {
  // A name that cannot be escaped as one segment fails before any request is made.
  auto n = core::EscapeRequestSegment(name);
  if (!n) return base::Fail(n.error());
  // The version argument is empty because the module document covers all versions.
  return core::GetDocument(*client_, ctx, fmt::format("{}/v2/modules/{}", baseURL_, *n), kEcosystem, name, {}, dst);
}

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, name, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  core::Fields m = doc.Root();
  core::Fields upload = m.Object("upload_options");
  core::Package p;
  p.Name = m.Text("name");
  p.Description = m.Text("description");
  p.LatestVersion = m.Text("latest_version");
  // The homepage is built from the name the document returns, not the requested one.
  p.Homepage = fmt::format("{}/x/{}", kModuleSite, p.Name);
  const std::string type = upload.Text("type"), repo = upload.Text("repository");
  // Only a GitHub upload names its repository as "owner/repo".
  if (type == "github" && !repo.empty()) p.Repository = urlparser::Parse(fmt::format("{}/{}", kGitHub, repo));
  p.Metadata["upload_type"] = type;
  // These reads discard their results; they are there so that doc.Ok() also reports a wrong type
  // in "ref" and "versions".
  upload.Text("ref");
  m.Texts("versions");
  // Type errors are checked once, after all reads, so one bad field fails the whole package.
  if (!doc.Ok()) return base::Fail(doc.Err());
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, name, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::vector<core::Version> out;
  // Only version numbers are known; the document gives no dates for them here.
  for (std::string& n : doc.Root().Texts("versions")) out.push_back({.Number = std::move(n)});
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

// Both unsupported lookups succeed with empty lists instead of failing.
base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context&, std::string_view,
                                                                        std::string_view) const {
  return std::vector<core::Dependency>{};
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context&, std::string_view) const {
  return std::vector<core::Maintainer>{};
}

// Registers the client under kEcosystem with kDefaultURL as its default base.
core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::deno
