/*
 * Implements the Cargo client against a crates registry's web API. Each fetch goes through get,
 * which builds "<base>/api/v1/crates/<name>[/<version>]<tail>" with escaped segments, asks the
 * shared client for JSON, and sends any failure through core::NotFound. The body is then read
 * through core::Document, and doc.Ok() is checked once after all field reads, so one bad field
 * fails the whole call. FetchPackage and FetchVersions read the same crate document, while the URL
 * builder uses the same trimmed base for registry links.
 */
#include "registries/cargo/cargo.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/time.h"
#include "registries/core/document.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::cargo {

namespace {

// These hosts are fixed whatever base URL the registry was given.
constexpr std::string_view kDownloadSite = "https://static.crates.io";
constexpr std::string_view kDocsSite = "https://docs.rs";

// Moves the strings into a JSON array for Metadata.
boost::json::value texts(std::vector<std::string> v) {
  boost::json::array a;
  for (std::string& s : v) a.emplace_back(std::move(s));
  return a;
}

}  // namespace

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view version) const {
  if (version.empty()) return fmt::format("{}/crates/{}", baseURL_, name);
  return fmt::format("{}/crates/{}/{}", baseURL_, name, version);
}

std::string URLs::Download(std::string_view name, std::string_view version) const {
  // With no version there is no file to name, so the result is empty.
  if (version.empty()) return {};
  return fmt::format("{}/crates/{}/{}-{}.crate", kDownloadSite, name, name, version);
}

std::string URLs::Documentation(std::string_view name, std::string_view version) const {
  if (version.empty()) return fmt::format("{}/{}", kDocsSite, name);
  return fmt::format("{}/{}/{}", kDocsSite, name, version);
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  return core::FormatPURL("cargo", name, version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)), urls_(baseURL_) {}

// "<base>/api/v1/crates/<name>[/<version>]<tail>", name and version one
// path segment each.
base::Status Registry::get(const base::Context& ctx, std::string_view name, std::string_view version,
                           std::string_view tail, boost::json::value& dst) const {
  // Escaping keeps name and version to one path segment each; an escape failure returns before any
  // request is made.
  auto n = core::EscapeRequestSegment(name);
  if (!n) return base::Fail(n.error());
  std::string url = fmt::format("{}/api/v1/crates/{}", baseURL_, *n);
  if (!version.empty()) {
    auto v = core::EscapeRequestSegment(version);
    if (!v) return base::Fail(v.error());
    url += "/" + *v;
  }
  // tail is appended unescaped and comes only from this file's own constants.
  url += tail;
  base::Status st = client_->GetJSON(ctx, url, dst);
  // Every transport or decode failure is handed to core::NotFound along with ecosystem, name and
  // version, and whatever that returns becomes the error.
  if (!st) return base::Fail(core::NotFound(st.error(), kEcosystem, name, version));
  return st;
}

// A success always holds a package; the empty optional is never produced here.
base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, name, {}, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  core::Fields crate = doc.Root().Object("crate");
  std::vector<core::Fields> versions = doc.Root().Objects("versions");
  core::Package p;
  p.Name = crate.Text("id");
  p.Description = crate.Text("description");
  p.Homepage = crate.Text("homepage");
  // The free-text repository field is normalized through urlparser::Parse.
  p.Repository = urlparser::Parse(crate.Text("repository"));
  // The licence is the newest version's, which the registry lists first.
  if (!versions.empty()) p.Licenses = versions.front().Text("license");
  p.Keywords = crate.Texts("keywords");
  p.Metadata["categories"] = texts(crate.Texts("categories"));
  p.Metadata["downloads"] = crate.Int("downloads");
  // Field reads above record problems instead of failing; this is the single point where they
  // surface.
  if (!doc.Ok()) return base::Fail(doc.Err());
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, name, {}, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::vector<core::Version> out;
  for (const core::Fields& e : doc.Root().Objects("versions")) {
    core::Version v;
    v.Number = e.Text("num");
    v.PublishedAt = core::PublishedTime(e.Text("created_at"));
    v.Licenses = e.Text("license");
    // The checksum text is prefixed as it stands; an absent or empty checksum leaves Integrity
    // unset.
    if (std::string sum = e.Text("checksum"); !sum.empty()) v.Integrity = "sha256-" + sum;
    if (e.Bool("yanked")) v.Status = core::VersionStatus::Yanked;
    v.Metadata["id"] = e.Int("id");
    v.Metadata["downloads"] = e.Int("downloads");
    v.Metadata["features"] = e.TextListMap("features");
    v.Metadata["rust_version"] = e.Text("rust_version");
    v.Metadata["crate_size"] = e.Int("crate_size");
    v.Metadata["published_by"] = e.AnyObject("published_by");
    v.Metadata["yank_message"] = e.Text("yank_message");
    out.push_back(std::move(v));
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  boost::json::value body;
  if (auto st = get(ctx, name, version, "/dependencies", body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::vector<core::Dependency> out;
  for (const core::Fields& d : doc.Root().Objects("dependencies")) {
    // "dev" maps to Development and "build" to Build; anything else, including an absent kind,
    // maps to Runtime.
    const std::string kind = d.Text("kind");
    std::string_view scope = kind == "dev" ? core::Scope::Development
                             : kind == "build" ? core::Scope::Build
                                               : core::Scope::Runtime;
    // The fields are the crate name, the requirement text, the scope and the optional flag, in
    // that order.
    out.push_back({d.Text("crate_id"), d.Text("req"), std::string(scope), d.Bool("optional")});
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context& ctx,
                                                                       std::string_view name) const {
  boost::json::value body;
  // The owner_user list holds user owners only, so other kinds of owner never appear in the
  // result.
  if (auto st = get(ctx, name, {}, "/owner_user", body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::vector<core::Maintainer> out;
  for (const core::Fields& u : doc.Root().Objects("users")) {
    // The numeric id is written as decimal text to fill UUID.
    out.push_back(
        {.UUID = std::to_string(u.Int("id")), .Login = u.Text("login"), .Name = u.Text("name"), .URL = u.Text("url")});
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

// Registers the client under "cargo" with crates.io as the default base URL.
core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::cargo
