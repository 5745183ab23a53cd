/*
 * Answers CRAN lookups from a package's current DESCRIPTION file, fetched and parsed by
 * description(). FetchPackage, FetchDependencies and FetchMaintainers read only that file.
 * FetchVersions also reads the HTML listing of the package's archive folder. Web links and
 * requests share baseURL_, trimmed in the constructor, and urls_ is built from baseURL_ after
 * trimming because baseURL_ is declared first.
 */
#include "registries/cran/cran.h"


#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.h"
#include "base/time.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::cran {

namespace {

// "2024-03-01" as midnight UTC; the zero time for any other form (a date
// with a time of day included).
base::Time publishedDate(std::string_view s) {
  if (s.size() != 10) return {};
  // The date becomes an RFC 3339 midnight: "2024-03-01" becomes "2024-03-01T00:00:00Z".
  auto t = base::ParseRFC3339(std::string(s) + "T00:00:00Z");
  // A ten-character text that does not parse also gives the zero time.
  return t ? *t : base::Time{};
}

}  // namespace

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view) const {
  // The version is ignored, so "ggplot2" gives {base}/web/packages/ggplot2/index.html.
  return fmt::format("{}/web/packages/{}/index.html", baseURL_, name);
}

std::string URLs::Download(std::string_view name, std::string_view version) const {
  if (version.empty()) return {};
  // A link is built only when a version is given: "ggplot2" at "3.4.0" gives
  // {base}/src/contrib/ggplot2_3.4.0.tar.gz.
  return fmt::format("{}/src/contrib/{}_{}.tar.gz", baseURL_, name, version);
}

std::string URLs::Documentation(std::string_view name, std::string_view) const {
  // The manual is the PDF named after the package, whatever the version.
  return fmt::format("{}/web/packages/{}/{}.pdf", baseURL_, name, name);
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  return core::FormatPURL("cran", name, version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)), urls_(baseURL_) {}

base::Result<descriptionFields> Registry::description(const base::Context& ctx, std::string_view name,
                                                      std::string_view version) const {
  // The name is escaped into the path, and a "." or ".." segment fails here before any request.
  auto url = core::RequestURL("{}/web/packages/{}/DESCRIPTION", baseURL_, {name});
  if (!url) return base::Fail(url.error());
  auto body = client_->GetBody(ctx, *url);
  // The requested version is passed along, so a 404 is reported for that version even though the
  // current file was asked for.
  if (!body) return base::Fail(core::NotFound(body.error(), kEcosystem, name, version));
  return parseDescription(*body);
}

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  auto d = description(ctx, name, {});
  if (!d) return base::Fail(d.error());
  core::Package p;
  p.Name = d->Package;
  p.Description = d->Title;
  p.Homepage = base::TrimSpace(std::string_view(d->URL).substr(0, d->URL.find(',')));
  // Every entry is tried in order, and the first that CanonicalURL accepts becomes the repository.
  for (std::string_view url : commaEntries(d->URL)) {
    p.Repository = urlparser::CanonicalURL(url);
    if (!p.Repository.empty()) break;
  }
  p.Licenses = d->License;
  p.Metadata["author"] = d->Author;
  p.Metadata["maintainer"] = d->Maintainer;
  p.Metadata["bug_reports"] = d->BugReports;
  p.Metadata["needs_compilation"] = d->NeedsCompilation;
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  auto d = description(ctx, name, {});
  if (!d) return base::Fail(d.error());
  std::vector<core::Version> out;
  // The current version comes first and is the only one with a date and a licence.
  out.push_back({.Number = d->Version, .PublishedAt = publishedDate(d->Published), .Licenses = d->License});
  // The archive only adds older numbers: a package never archived has no
  // folder, and any failure here leaves the current version alone.
  auto url = core::RequestURL("{}/src/contrib/Archive/{}/", baseURL_, {name});
  if (!url) return out;
  auto listing = client_->GetBody(ctx, *url);
  if (!listing) return out;
  for (std::string& v : archiveVersions(*listing, name)) {
    // The current number is skipped if the listing also shows it. Archived entries carry only
    // their number.
    if (v != d->Version) out.push_back({.Number = std::move(v)});
  }
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  auto d = description(ctx, name, version);
  if (!d) return base::Fail(d.error());
  std::vector<core::Dependency> out;
  // Fields are read in this order, so their dependencies follow it. Depends and Imports both count
  // as runtime, Suggests as optional and LinkingTo as build.
  for (auto [field, scope] : {std::pair{&d->Depends, core::Scope::Runtime}, std::pair{&d->Imports, core::Scope::Runtime},
                              std::pair{&d->Suggests, core::Scope::Optional}, std::pair{&d->LinkingTo, core::Scope::Build}}) {
    for (core::Dependency& dep : parseDependencyField(*field, scope)) out.push_back(std::move(dep));
  }
  return out;
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context& ctx,
                                                                       std::string_view name) const {
  auto d = description(ctx, name, {});
  if (!d) return base::Fail(d.error());
  static const RE2 nameAndAddress(R"(^([^<]+)?<?([^>]+@[^>]+)?>?$)");
  std::vector<core::Maintainer> out;
  std::string who, address;
  // An empty field or a text of another form gives an empty list, not a failure.
  if (d->Maintainer.empty() || !RE2::PartialMatch(base::TrimSpace(d->Maintainer), nameAndAddress, &who, &address)) {
    return out;
  }
  core::Maintainer m{.Name = std::string(base::TrimSpace(who)), .Email = std::string(base::TrimSpace(address))};
  // A match that leaves both name and address empty adds no maintainer.
  if (!m.Name.empty() || !m.Email.empty()) out.push_back(std::move(m));
  return out;
}

core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::cran
