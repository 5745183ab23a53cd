/*
 * Reads PyPI's JSON API. The project document at "{base}/pypi/{name}/json" supplies the package
 * facts and every release's files, and the version document at "{base}/pypi/{name}/{version}/json"
 * supplies "requires_dist", which is parsed by parseRequirement. All fetches go through the
 * anonymous get, which escapes the segments and routes request errors through core::NotFound.
 * Helpers choose a repository from the labelled project URLs, split keywords and turn release
 * files into versions and artifacts. Document errors are checked before any result is returned.
 */
#include "registries/pypi/pypi.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "registries/core/document.h"
#include "registries/core/extract.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::pypi {

namespace {

// Project-URL labels that name the source repository, best first.
constexpr std::string_view repositoryLabels[] = {"Repository", "Source", "Source Code", "Code"};

// "2023-05-22T15:12:44": the index writes upload times in UTC without a zone.
base::Time uploadTime(std::string_view text) {
  // A missing upload time is the zero time.
  if (text.empty()) return {};
  // Appending "Z" makes the zone-less text valid RFC 3339, so "2023-05-22T15:12:44" is read as
  // UTC.
  auto t = base::ParseRFC3339(std::string(text) + "Z");
  // Unlike pub, a time that cannot be parsed does not fail the fetch; it just becomes the zero
  // time.
  return t ? *t : base::Time{};
}

std::vector<std::string> keywords(std::string_view text) {
  std::vector<std::string> out;
  // Text without commas is split on white space, so "web http client" gives three keywords.
  if (text.find(',') == std::string_view::npos) {
    for (std::string_view f : base::Fields(text)) out.emplace_back(f);
    return out;
  }
  // With commas, "web, http client,," gives "web" and "http client": pieces are trimmed and empty
  // ones are dropped.
  for (;;) {
    size_t comma = text.find(',');
    std::string_view piece = base::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    // The piece after the last comma is the final one, so the loop ends here.
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

std::string repository(const std::vector<std::pair<std::string, std::string>>& urls, std::string_view homePage) {
  // Labels are the outer loop, so a "Repository" link beats a "Source" link listed earlier. Labels
  // are compared without regard to ASCII case, and a labelled URL that urlparser::Parse rejects is
  // skipped.
  for (std::string_view label : repositoryLabels) {
    for (const auto& [l, u] : urls) {
      if (u.empty() || !base::EqualFoldASCII(l, label)) continue;
      if (std::string p = urlparser::Parse(u); !p.empty()) return p;
    }
  }
  // Any link to a code-hosting site; a sponsors page is the owner's, not
  // the project's.
  for (const auto& [l, u] : urls) {
    if (u.find("/sponsors") != std::string::npos) continue;
    if (std::string c = urlparser::CanonicalURL(u); !c.empty()) return c;
  }
  // Gives an empty result when neither the project URLs nor the home page name a recognised
  // repository.
  return urlparser::CanonicalURL(homePage);
}

// Only the first exactly matching label counts, and the match is case-sensitive, unlike
// repository.
std::string labelled(const std::vector<std::pair<std::string, std::string>>& urls, std::string_view label) {
  for (const auto& [l, u] : urls) {
    if (l == label) return u;
  }
  return {};
}

std::string digest(const core::Fields& file) {
  // Only a non-empty sha256 digest is used, so a file with only other digest algorithms gets no
  // integrity value.
  for (const auto& [alg, hex] : file.TextMap("digests")) {
    if (alg == "sha256" && !hex.empty()) return "sha256-" + hex;
  }
  return {};
}

std::string afterLastSlash(std::string_view url) {
  size_t i = url.rfind('/');
  return std::string(i == std::string_view::npos ? url : url.substr(i + 1));
}

core::Version makeVersion(const std::string& number, const std::vector<core::Fields>& files) {
  core::Version v;
  v.Number = number;
  // A release with no files keeps only its number, with a zero time and no artifacts.
  if (files.empty()) return v;
  // The version's own facts are its first file's.
  const core::Fields& first = files.front();
  v.PublishedAt = uploadTime(first.Text("upload_time"));
  // Only the first file decides whether the whole version counts as yanked.
  if (first.Bool("yanked")) v.Status = core::VersionStatus::Yanked;
  v.Integrity = digest(first);
  v.Metadata["download_url"] = first.Text("url");
  v.Metadata["requires_python"] = first.Text("requires_python");
  v.Metadata["yanked_reason"] = first.Text("yanked_reason");
  v.Metadata["packagetype"] = first.Text("packagetype");
  v.Metadata["size"] = first.Int("size");
  // Each file becomes an artifact, in document order, whose file name is the last segment of its
  // URL.
  for (const core::Fields& f : files) {
    core::Artifact a;
    a.URL = f.Text("url");
    a.Filename = afterLastSlash(a.URL);
    a.Integrity = digest(f);
    a.Size = f.Int("size");
    a.Metadata["requires_python"] = f.Text("requires_python");
    a.Metadata["yanked"] = f.Bool("yanked");
    a.Metadata["yanked_reason"] = f.Text("yanked_reason");
    a.Metadata["packagetype"] = f.Text("packagetype");
    a.Metadata["python_version"] = f.Text("python_version");
    v.Artifacts.push_back(std::move(a));
  }
  return v;
}

}  // namespace

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view version) const {
  if (version.empty()) return fmt::format("{}/project/{}/", baseURL_, name);
  return fmt::format("{}/project/{}/{}/", baseURL_, name, version);
}

// There is no single download link per version, so the links live on each artifact instead.
std::string URLs::Download(std::string_view, std::string_view) const { return {}; }

std::string URLs::Documentation(std::string_view name, std::string_view version) const {
  // The name is used as given, without normalization, as the Read the Docs subdomain.
  if (version.empty()) return fmt::format("https://{}.readthedocs.io/", name);
  return fmt::format("https://{}.readthedocs.io/en/{}/", name, version);
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  if (version.empty()) return fmt::format("pkg:pypi/{}", normalizedName(name));
  return fmt::format("pkg:pypi/{}@{}", normalizedName(name), version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)), urls_(baseURL_) {}

namespace {

// The project document, or with a version that version's document.
base::Status get(const client::Client& c, const base::Context& ctx, std::string_view baseURL, std::string_view name,
                 std::optional<std::string_view> version, boost::json::value& dst) {
  // A name that cannot be escaped fails before any request is made.
  auto n = core::EscapeRequestSegment(name);
  if (!n) return base::Fail(n.error());
  std::string url = fmt::format("{}/pypi/{}/json", baseURL, *n);
  if (version) {
    auto v = core::EscapeRequestSegment(*version);
    if (!v) return base::Fail(v.error());
    // The versioned URL replaces the project URL whenever a version is given.
    url = fmt::format("{}/pypi/{}/{}/json", baseURL, *n, *v);
  }
  base::Status st = c.GetJSON(ctx, url, dst);
  // Every request error goes through core::NotFound with the ecosystem, the name and the version,
  // which is empty for the project document.
  if (!st) return base::Fail(core::NotFound(st.error(), kEcosystem, name, version.value_or("")));
  return st;
}

}  // namespace

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(*client_, ctx, baseURL_, name, std::nullopt, body); !st) return base::Fail(st.error());

  core::Document doc(body);
  core::Fields info = doc.Root().Object("info");
  // The labelled project links are kept as ordered label and URL pairs, so repository and labelled
  // see them in document order.
  const auto urls = info.TextMap("project_urls");
  const std::string homePage = info.Text("home_page");
  const std::string expression = info.Text("license_expression");
  const std::string license = info.Text("license");
  std::vector<std::string> classifiers = info.Texts("classifiers");

  core::Package p;
  // The name is lower-cased here, while the normalized form with "-" goes into the metadata.
  p.Name = base::ToLower(info.Text("name"));
  p.Description = info.Text("summary");
  p.Repository = repository(urls, homePage);
  // The home page comes from "home_page" first, then from a "Homepage" link, then from a "Home"
  // link.
  p.Homepage = !homePage.empty() ? homePage : labelled(urls, "Homepage");
  if (p.Homepage.empty()) p.Homepage = labelled(urls, "Home");
  // A declared SPDX expression is taken as written; the free-text field is
  // normalised; classifiers are the last resort.
  if (!expression.empty()) {
    p.Licenses = expression;
  } else if (!license.empty()) {
    // The free-text license is wrapped as a JSON string because ExtractLicense takes a JSON value.
    p.Licenses = core::ExtractLicense(boost::json::value(license));
  } else {
    p.Licenses = core::ExtractLicenseFromClassifiers(classifiers);
  }
  p.Keywords = keywords(info.Text("keywords"));
  p.LatestVersion = info.Text("version");
  // The map's range constructor keeps the first URL when a label appears more than once.
  std::map<std::string, std::string, std::less<>> labels(urls.begin(), urls.end());
  p.FundingLinks = core::FundingLinksFromLabels(labels);
  if (!doc.Ok()) return base::Fail(doc.Err());

  boost::json::array cls;
  // The classifiers are moved into the metadata array; they were already used for the license
  // above.
  for (std::string& c : classifiers) cls.emplace_back(std::move(c));
  p.Metadata["classifiers"] = std::move(cls);
  p.Metadata["documentation"] = labelled(urls, "Documentation");
  p.Metadata["normalized_name"] = normalizedName(info.Text("name"));
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(*client_, ctx, baseURL_, name, std::nullopt, body); !st) return base::Fail(st.error());

  core::Document doc(body);
  std::vector<core::Version> out;
  // Each release key comes with its list of file objects, and each pair becomes one version.
  for (const auto& [number, files] : doc.Root().ObjectsMap("releases")) out.push_back(makeVersion(number, files));
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  boost::json::value body;
  if (auto st = get(*client_, ctx, baseURL_, name, version, body); !st) return base::Fail(st.error());

  core::Document doc(body);
  std::vector<std::string> specs = doc.Root().Object("info").Texts("requires_dist");
  if (!doc.Ok()) return base::Fail(doc.Err());
  std::vector<core::Dependency> out;
  out.reserve(specs.size());
  for (const std::string& s : specs) out.push_back(parseRequirement(s));
  return out;
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context&, std::string_view) const {
  return std::vector<core::Maintainer>{};
}

// Registers this registry under "pypi", with pypi.org as its default base URL.
core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::pypi
