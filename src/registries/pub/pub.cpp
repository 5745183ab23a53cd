/*
 * Fetches Dart package data from a pub registry's JSON API and maps it onto the core package,
 * version and dependency types. FetchPackage and FetchVersions both read the package document at
 * "{base}/api/packages/{name}", and FetchDependencies reads one version's document. All three
 * requests go through the private get, which hands the format and the name and version segments to
 * core::GetDocument. Fields are read through a core::Document, and its collected error is checked
 * only after every field has been read. A "published" value of the wrong shape fails a call early.
 */
#include "registries/pub/pub.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "registries/core/document.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::pub {

namespace {

// Download and documentation links are always built on this site, never on the configured base
// URL.
constexpr std::string_view kPublicSite = "https://pub.dev";
// Its placeholders are the base URL and the name; get passes only the name as a segment for this
// format.
constexpr std::string_view kPackageDoc = "{}/api/packages/{}";
// Its placeholders are the base URL, the name and the version, matching the two segments get
// passes when a version is given.
constexpr std::string_view kVersionDoc = "{}/api/packages/{}/versions/{}";

// The "published" time of a version: absent or null is no time, but a value
// that is not an RFC 3339 text makes the document unreadable, as a typed
// decoder would find it.
base::Result<base::Time> published(const core::Fields& v) {
  // Whatever Raw returns for a missing member is treated the same as an explicit null.
  const boost::json::value& raw = v.Raw("published");
  if (raw.is_null()) return base::Time{};
  // A number, boolean or object is rejected, and the serialized value is put into the message so
  // the bad input can be seen.
  if (!raw.is_string()) return base::Failf("published: not a time: {}", boost::json::serialize(raw));
  auto t = base::ParseRFC3339(std::string_view(raw.get_string()));
  // The parse error is wrapped under "published", so the failure names the field that caused it.
  if (!t) return base::Fail(base::Wrap(t.error(), "published"));
  return *t;
}

// An archive hash "ab12…" becomes "sha256-ab12…"; an absent or empty hash stays empty, so that
// version gets no integrity value.
std::string sha256(const core::Fields& v) {
  std::string sum = v.Text("archive_sha256");
  return sum.empty() ? sum : "sha256-" + sum;
}

}  // namespace

// The shapes are tried in a fixed order: plain string, "version", "git", "hosted", then "path".
// When a map has both "version" and "git", the version wins. For example, {"git":{"url":"u"}}
// gives "git:u" and {"sdk":"flutter"} gives "".
std::string requirementText(const boost::json::value& v) {
  if (const auto* s = v.if_string()) return std::string(*s);
  const auto* o = v.if_object();
  if (!o) return {};
  // Gives the member as a string only when it exists and is a string; a missing member or one of
  // another type gives null.
  auto text = [&](const boost::json::object& obj, std::string_view key) -> const boost::json::string* {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : it->value().if_string();
  };
  if (const auto* version = text(*o, "version")) return std::string(*version);
  if (auto git = o->find("git"); git != o->end()) {
    if (const auto* g = git->value().if_object()) {
      if (const auto* url = text(*g, "url")) return "git:" + std::string(*url);
    } else if (const auto* g = git->value().if_string()) {
      return "git:" + std::string(*g);
    }
  }
  if (auto hosted = o->find("hosted"); hosted != o->end()) {
    // A "hosted" value that is a plain string matches nothing here, so the lookup falls through to
    // "path".
    if (const auto* h = hosted->value().if_object()) {
      if (const auto* hostedName = text(*h, "name")) return "hosted:" + std::string(*hostedName);
    }
  }
  if (const auto* path = text(*o, "path")) return "path:" + std::string(*path);
  return {};
}

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view version) const {
  // With no version, the link is the package's page on the configured base.
  if (version.empty()) return fmt::format("{}/packages/{}", baseURL_, name);
  return fmt::format("{}/packages/{}/versions/{}", baseURL_, name, version);
}

std::string URLs::Download(std::string_view name, std::string_view version) const {
  // An archive exists only for a specific version, so without a version there is no download link.
  if (version.empty()) return {};
  return fmt::format("{}/packages/{}/versions/{}.tar.gz", kPublicSite, name, version);
}

std::string URLs::Documentation(std::string_view name, std::string_view version) const {
  // An empty version becomes the "latest" path segment, e.g. "…/documentation/http/latest/".
  return fmt::format("{}/documentation/{}/{}/", kPublicSite, name, version.empty() ? "latest" : version);
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  return core::FormatPURL("pub", name, version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)), urls_(baseURL_) {}

base::Status Registry::get(const base::Context& ctx, std::string_view format, std::string_view name,
                           std::string_view version, boost::json::value& dst) const {
  // An empty version selects the one-segment form, which fits the package document's format.
  if (version.empty()) return core::GetDocument(*client_, ctx, format, baseURL_, {name}, kEcosystem, name, {}, dst);
  return core::GetDocument(*client_, ctx, format, baseURL_, {name, version}, kEcosystem, name, version, dst);
}

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, kPackageDoc, name, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  // The package facts come only from the "latest" version's entry and its pubspec.
  core::Fields latest = doc.Root().Object("latest");
  // The time itself is not used here; this call only makes a malformed "published" in the latest
  // entry fail the whole fetch.
  if (auto t = published(latest); !t) return base::Fail(t.error());
  core::Fields spec = latest.Object("pubspec");
  core::Package p;
  p.Name = doc.Root().Text("name");
  p.Description = spec.Text("description");
  p.Homepage = spec.Text("homepage");
  p.Repository = urlparser::Parse(spec.Text("repository"));
  if (p.Repository.empty()) p.Repository = urlparser::CanonicalURL(p.Homepage);
  p.Licenses = spec.Text("license");
  p.LatestVersion = latest.Text("version");
  // A type mismatch in any field read above surfaces here, after all the reads.
  if (!doc.Ok()) return base::Fail(doc.Err());
  // On success this returns a package and never an empty optional.
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, kPackageDoc, name, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::vector<core::Version> out;
  // Versions are kept in the document's array order, each read from its own entry.
  for (const core::Fields& e : doc.Root().Objects("versions")) {
    auto t = published(e);
    if (!t) return base::Fail(t.error());
    core::Version v;
    v.Number = e.Text("version");
    v.PublishedAt = *t;
    // Each version's license comes from that version's own pubspec, not from the latest one.
    v.Licenses = e.Object("pubspec").Text("license");
    v.Integrity = sha256(e);
    out.push_back(std::move(v));
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  boost::json::value body;
  if (auto st = get(ctx, kVersionDoc, name, version, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  // The version document's own "published" time is validated, so a malformed value fails the
  // dependency fetch as well.
  if (auto t = published(doc.Root()); !t) return base::Fail(t.error());
  core::Fields spec = doc.Root().Object("pubspec");
  std::vector<core::Dependency> out;
  for (auto [key, scope] : {std::pair{"dependencies", core::Scope::Runtime},
                            std::pair{"dev_dependencies", core::Scope::Development}}) {
    // A missing section gives no entries, and boost::json objects keep the document's key order.
    // Each key is the package name, and no dependency is marked optional.
    for (const auto& kv : spec.AnyObject(key)) {
      out.push_back({std::string(kv.key()), requirementText(kv.value()), std::string(scope), false});
    }
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  return out;
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context&, std::string_view) const {
  return std::vector<core::Maintainer>{};
}

// Registers this registry under "pub", with the public site as its default base URL.
core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::pub
