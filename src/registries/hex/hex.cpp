/*
 * Reads Hex packages from the registry's web API: the package document gives the package, its
 * owners and its list of releases, and each release document gives a version's checksum,
 * retirement, downloads and requirements. Every request goes through get, which passes the name,
 * or the name and version, to core::GetDocument. Each method reads its fields through
 * core::Document and checks the document only after all reads, so a field of the wrong kind fails
 * the whole call once. The URLs builder puts download and documentation links on the public sites,
 * whatever base URL the registry has.
 */
#include "registries/hex/hex.h"

#include <map>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "registries/core/document.h"
#include "registries/core/extract.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::hex {

namespace {

constexpr std::string_view kRepoSite = "https://repo.hex.pm";
constexpr std::string_view kDocsSite = "https://hexdocs.pm";
// Each format takes the base URL first, then the name, and for releases the version, in the order
// get passes them.
constexpr std::string_view kPackageDoc = "{}/api/packages/{}";
constexpr std::string_view kReleaseDoc = "{}/api/packages/{}/releases/{}";

// Labels whose link names the source repository, most telling first.
constexpr std::string_view kRepoLabels[] = {"github", "repository", "source", "source code", "code"};

// An owner's username serves as both UUID and Login, since the owner object gives no separate id.
std::vector<core::Maintainer> owners(const core::Fields& pkg) {
  std::vector<core::Maintainer> out;
  for (const core::Fields& o : pkg.Objects("owners")) {
    std::string user = o.Text("username");
    out.push_back({.UUID = user, .Login = user, .Email = o.Text("email")});
  }
  return out;
}

}  // namespace

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view version) const {
  if (version.empty()) return fmt::format("{}/packages/{}", baseURL_, name);
  return fmt::format("{}/packages/{}/{}", baseURL_, name, version);
}

std::string URLs::Download(std::string_view name, std::string_view version) const {
  if (version.empty()) return {};
  return fmt::format("{}/tarballs/{}-{}.tar", kRepoSite, name, version);
}

std::string URLs::Documentation(std::string_view name, std::string_view version) const {
  if (version.empty()) return fmt::format("{}/{}", kDocsSite, name);
  return fmt::format("{}/{}/{}", kDocsSite, name, version);
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  return core::FormatPURL("hex", name, version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)), urls_(baseURL_) {}

base::Status Registry::get(const base::Context& ctx, std::string_view format, std::string_view name,
                           std::string_view version, boost::json::value& dst) const {
  // An empty version sends only the name as a segment, so the package format, with one segment
  // after the base, must be the one used.
  if (version.empty()) return core::GetDocument(*client_, ctx, format, baseURL_, {name}, kEcosystem, name, {}, dst);
  return core::GetDocument(*client_, ctx, format, baseURL_, {name, version}, kEcosystem, name, version, dst);
}

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, kPackageDoc, name, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  core::Fields pkg = doc.Root();
  core::Fields meta = pkg.Object("meta");
  const auto links = meta.TextMap("links");

  // Labels are matched without regard to case; of two labels that differ
  // only in case, the first keeps its link.
  std::vector<std::pair<std::string, std::string>> lowered;
  for (const auto& [label, url] : links) {
    std::string l = base::ToLower(label);
    bool seen = false;
    for (const auto& kv : lowered) seen = seen || kv.first == l;
    if (!seen) lowered.emplace_back(std::move(l), url);
  }
  auto link = [&](std::string_view label) -> std::string {
    for (const auto& [l, url] : lowered) {
      if (l == label) return url;
    }
    return {};
  };

  core::Package p;
  // Labels are tried in kRepoLabels order; a link that urlparser::Parse cannot turn into a
  // repository is skipped, and the next label is tried.
  for (std::string_view label : kRepoLabels) {
    std::string url = link(label);
    if (url.empty()) continue;
    p.Repository = urlparser::Parse(url);
    if (!p.Repository.empty()) break;
  }
  // When no known label gave a repository, each link in turn is put through CanonicalURL until one
  // yields a non-empty value.
  for (const auto& [l, url] : lowered) {
    if (!p.Repository.empty()) break;
    p.Repository = urlparser::CanonicalURL(url);
  }
  // The homepage is the first non-empty link not labelled "github", so a package whose only link
  // is its GitHub page gets no homepage.
  for (const auto& [l, url] : lowered) {
    if (l != "github" && !url.empty()) {
      p.Homepage = url;
      break;
    }
  }
  p.Name = pkg.Text("name");
  p.Description = meta.Text("description");
  p.Licenses = core::JoinLicenses(meta.Texts("licenses"));
  p.Maintainers = owners(pkg);
  // Funding links are found from the original labels, in their original case, copied into the map
  // type FundingLinksFromLabels takes.
  p.FundingLinks = core::FundingLinksFromLabels(std::map<std::string, std::string, std::less<>>(links.begin(), links.end()));
  p.Metadata["downloads"] = pkg.Object("downloads").Int("all");
  p.Metadata["links"] = meta.AnyObject("links");
  if (!doc.Ok()) return base::Fail(doc.Err());
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, kPackageDoc, name, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::vector<core::Version> out;
  for (const core::Fields& rel : doc.Root().Objects("releases")) {
    core::Version v;
    v.Number = rel.Text("version");
    v.PublishedAt = core::PublishedTime(rel.Text("inserted_at"));
    // Once the package document has failed, no more release requests are made; the error is
    // returned after the loop.
    if (!doc.Ok()) break;

    boost::json::value relBody;
    // When a release request fails, v keeps the number and date from the package document, unless
    // the context was cancelled, which ends the whole call.
    if (get(ctx, kReleaseDoc, name, v.Number, relBody)) {
      core::Document relDoc(relBody);
      core::Fields r = relDoc.Root();
      // Working on a copy keeps the publish date from the package document and leaves v untouched
      // if the release document turns out malformed.
      core::Version full = v;
      full.Number = r.Text("version");
      if (std::string sum = r.Text("checksum"); !sum.empty()) full.Integrity = "sha256-" + sum;
      if (r.Has("retirement")) full.Status = core::VersionStatus::Retracted;
      full.Metadata["downloads"] = r.Int("downloads");
      // Absent retirement is stored as null, so the key is always present.
      full.Metadata["retirement"] = r.Has("retirement") ? boost::json::value(r.AnyObject("retirement")) : nullptr;
      // A release document of another shape counts as a failed request.
      if (relDoc.Ok()) v = std::move(full);
    } else if (ctx.Err()) {
      return base::Fail(ctx.Err());
    }
    out.push_back(std::move(v));
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  boost::json::value body;
  if (auto st = get(ctx, kReleaseDoc, name, version, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::vector<core::Dependency> out;
  // Requirements map each dependency name to an object whose "optional" flag picks both the scope
  // and the optional marker.
  for (const auto& [dep, req] : doc.Root().ObjectMap("requirements")) {
    const bool optional = req.Bool("optional");
    out.push_back({dep, req.Text("requirement"),
                   std::string(optional ? core::Scope::Optional : core::Scope::Runtime), optional});
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context& ctx,
                                                                       std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, kPackageDoc, name, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::vector<core::Maintainer> out = owners(doc.Root());
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

// The registration ties the ecosystem name to the default URL, with Registry as the type it
// builds.
core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::hex
