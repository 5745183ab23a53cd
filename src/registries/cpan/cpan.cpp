/*
 * Answers CPAN lookups from MetaCPAN's JSON API. The package and its maintainer come from the
 * module document, versions from a release search, and dependencies from the document of one
 * release. The module and release documents share one shape, so decodeDistribution reads both.
 * Each fetch checks the reader's Ok() only after all its reads, so one check covers every field. A
 * name given in either spelling is first turned into the spelling each endpoint or link expects.
 */
#include "registries/cpan/cpan.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "registries/core/document.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::cpan {

namespace {

constexpr std::string_view kWebSite = "https://metacpan.org";

// Each occurrence of from is replaced, scanning left to right after the previous match, e.g.
// "Foo-Bar-Baz" with "-" to "::" gives "Foo::Bar::Baz". Text without a match comes back unchanged.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t at; (at = s.find(from)) != std::string_view::npos; s.remove_prefix(at + from.size())) {
    out.append(s.substr(0, at)).append(to);
  }
  return out.append(s);
}

// Either spelling is accepted. "Foo::Bar" passes moduleForm unchanged, and "Foo-Bar" passes
// distributionForm unchanged.
std::string moduleForm(std::string_view name) { return replaceAll(name, "-", "::"); }
std::string distributionForm(std::string_view name) { return replaceAll(name, "::", "-"); }

// The module and the release document share one shape.
struct distribution {
  // Every field is empty when the document lacks it. The licences come already joined.
  std::string name, abstract, licenses, author, homepage, repoWeb, repoURL, bugtracker;
  std::vector<core::Fields> dependencies;
};

base::Result<distribution> decodeDistribution(core::Document& doc) {
  core::Fields root = doc.Root();
  core::Fields res = root.Object("resources");
  core::Fields repo = res.Object("repository");
  distribution d{.name = root.Text("name"),
                 .abstract = root.Text("abstract"),
                 .licenses = core::JoinLicenses(root.Texts("license")),
                 .author = root.Text("author"),
                 .homepage = res.Text("homepage"),
                 .repoWeb = repo.Text("web"),
                 .repoURL = repo.Text("url"),
                 .bugtracker = res.Object("bugtracker").Text("web"),
                 .dependencies = root.Objects("dependency")};
  // The values read here are discarded, so these reads matter only through what doc records about
  // them before the doc.Ok() check below.
  repo.Text("type");
  for (const core::Fields& dep : d.dependencies) {
    for (std::string_view k : {"module", "version", "phase", "relationship"}) dep.Text(k);
  }
  for (std::string_view k : {"version", "date"}) root.Text(k);
  // This one check stands for every read above, including the reads whose values were dropped.
  if (!doc.Ok()) return base::Fail(doc.Err());
  return d;
}

}  // namespace

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view version) const {
  if (!version.empty()) return {};
  return fmt::format("{}/dist/{}", kWebSite, distributionForm(name));
}

std::string URLs::Download(std::string_view, std::string_view) const { return {}; }

std::string URLs::Documentation(std::string_view name, std::string_view version) const {
  if (version.empty()) return fmt::format("{}/pod/{}", kWebSite, moduleForm(name));
  return fmt::format("{}/pod/release/{}-{}/{}", kWebSite, distributionForm(name), version, moduleForm(name));
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  return core::FormatPURL(kEcosystem, distributionForm(name), version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)) {}

base::Status Registry::get(const base::Context& ctx, std::string_view url, std::string_view name,
                           std::string_view version, boost::json::value& dst) const {
  // A 404 becomes a not-found error for cpan with this name and version, and any other failure
  // passes unchanged.
  return core::GetDocument(*client_, ctx, url, kEcosystem, name, version, dst);
}

namespace {
base::Result<std::string> moduleURL(std::string_view base, std::string_view name) {
  // The module endpoint takes the module spelling. A name with a "." or ".." segment fails here,
  // before any request.
  auto m = core::EscapeRequestPath(moduleForm(name));
  if (!m) return base::Fail(m.error());
  return fmt::format("{}/v1/module/{}", base, *m);
}
}  // namespace

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  auto url = moduleURL(baseURL_, name);
  if (!url) return base::Fail(url.error());
  boost::json::value body;
  if (auto st = get(ctx, *url, name, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  auto d = decodeDistribution(doc);
  if (!d) return base::Fail(d.error());
  core::Package p;
  p.Name = d->name;
  p.Description = d->abstract;
  p.Homepage = d->homepage;
  // The web link is preferred. The plain repository URL is used only when there is no web link or
  // when the web link parses to nothing.
  if (!d->repoWeb.empty()) p.Repository = urlparser::Parse(d->repoWeb);
  if (p.Repository.empty() && !d->repoURL.empty()) p.Repository = urlparser::Parse(d->repoURL);
  p.Licenses = d->licenses;
  // Both keys are set even when the document left them empty.
  p.Metadata["author"] = d->author;
  p.Metadata["bugtracker"] = d->bugtracker;
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  // The name is a search term here, so it is escaped as a query value.
  std::string url = fmt::format("{}/v1/release/_search?q=distribution:{}&size=100&sort=date:desc", baseURL_,
                                base::QueryEscape(distributionForm(name)));
  boost::json::value body;
  if (auto st = get(ctx, url, name, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::vector<core::Version> out;
  // Results arrive as hits.hits[]._source, newest first because the query sorts by date in
  // descending order.
  for (const core::Fields& hit : doc.Root().Object("hits").Objects("hits")) {
    core::Fields src = hit.Object("_source");
    core::Version v;
    v.Number = src.Text("version");
    v.PublishedAt = core::PublishedTime(src.Text("date"));
    v.Licenses = core::JoinLicenses(src.Texts("license"));
    // Releases dropped from the mirrors and kept only in the history.
    if (src.Text("status") == "backpan") v.Status = core::VersionStatus::Yanked;
    // The stored value is "sha256-" followed by the sum as MetaCPAN gives it. A release without a
    // sum keeps Integrity empty.
    if (std::string sum = src.Text("checksum_sha256"); !sum.empty()) v.Integrity = "sha256-" + sum;
    for (std::string_view k : {"name", "distribution"}) src.Text(k);
    out.push_back(std::move(v));
  }
  // A malformed reply is reported as that failure before the empty check, so it is never mistaken
  // for an unknown name.
  if (!doc.Ok()) return base::Fail(doc.Err());
  // No hits does not arrive as a 404, so GetDocument cannot produce this error, and it is built
  // here with an empty version.
  if (out.empty()) return base::Fail(client::NewNotFoundError(std::string(kEcosystem), std::string(name), ""));
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  auto dist = core::EscapeRequestPath(distributionForm(name));
  if (!dist) return base::Fail(dist.error());
  // The version is escaped as a single segment because it is joined to the name with "-":
  // "Foo::Bar" at "1.02" requests {base}/v1/release/Foo-Bar-1.02.
  auto ver = core::EscapeRequestSegment(version);
  if (!ver) return base::Fail(ver.error());
  boost::json::value body;
  if (auto st = get(ctx, fmt::format("{}/v1/release/{}-{}", baseURL_, *dist, *ver), name, version, body); !st) {
    return base::Fail(st.error());
  }
  core::Document doc(body);
  auto d = decodeDistribution(doc);
  if (!d) return base::Fail(d.error());
  std::vector<core::Dependency> out;
  for (const core::Fields& dep : d->dependencies) {
    std::string module = dep.Text("module");
    // The interpreter itself, not a module.
    if (module == "perl") continue;
    const std::string phase = dep.Text("phase"), rel = dep.Text("relationship");
    // Either relationship makes a dependency optional whatever its phase, so a test dependency
    // marked "suggests" gets Scope Optional.
    const bool optional = rel == "recommends" || rel == "suggests";
    // A "configure" phase counts as build. The "runtime" phase and any unlisted phase fall to
    // Runtime.
    std::string_view scope = optional                                      ? core::Scope::Optional
                             : phase == "test"                             ? core::Scope::Test
                             : phase == "build" || phase == "configure"   ? core::Scope::Build
                             : phase == "develop"                          ? core::Scope::Development
                                                                           : core::Scope::Runtime;
    // Requirements is the release's version text as written. The order is the document's, with no
    // sorting.
    out.push_back({std::move(module), dep.Text("version"), std::string(scope), optional});
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context& ctx,
                                                                       std::string_view name) const {
  auto url = moduleURL(baseURL_, name);
  if (!url) return base::Fail(url.error());
  boost::json::value body;
  if (auto st = get(ctx, *url, name, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  auto d = decodeDistribution(doc);
  if (!d) return base::Fail(d.error());
  // A module with no author gives an empty list, not a failure.
  if (d->author.empty()) return std::vector<core::Maintainer>{};

  // This is the fallback for every later failure: only the author's ID is filled in, as Login.
  const core::Maintainer idOnly{.Login = d->author};
  auto id = core::EscapeRequestSegment(d->author);
  if (!id) return std::vector<core::Maintainer>{idOnly};
  boost::json::value author;
  // The client is called directly instead of through get, so a 404 or any other failure for the
  // author gives the ID-only result, not an error.
  if (!client_->GetJSON(ctx, fmt::format("{}/v1/author/{}", baseURL_, *id), author)) {
    return std::vector<core::Maintainer>{idOnly};
  }
  core::Document adoc(author);
  core::Fields a = adoc.Root();
  // Both fields are lists, and only their first entries are kept.
  std::vector<std::string> emails = a.Texts("email"), sites = a.Texts("website");
  core::Maintainer m{.UUID = a.Text("pauseid"),
                     .Login = a.Text("pauseid"),
                     .Name = a.Text("name"),
                     .Email = emails.empty() ? "" : emails.front(),
                     .URL = sites.empty() ? "" : sites.front()};
  // A malformed author document also falls back to the ID from the module document.
  if (!adoc.Ok()) return std::vector<core::Maintainer>{idOnly};
  return std::vector<core::Maintainer>{m};
}

core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::cpan
