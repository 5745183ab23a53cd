/*
 * Reads modules of a Terraform module registry, each named "namespace/name/provider".
 * parseModuleName splits such a name, and the other methods here parse it before doing anything
 * else. URLs turns it into web-page links under kWebURL, download endpoints under the client's
 * base URL and a package URL. Registry::get escapes each name part and an optional tail into
 * "<base>/v1/modules/..." and fetches the JSON through core::GetDocument. The fetch methods then
 * read fields through core::Document and report its error only once all reads are done.
 */
#include "registries/terraform/terraform.h"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "registries/core/document.h"
#include "registries/urlparser/urlparser.h"

namespace tarnwick::terraform {

namespace {

struct moduleName {
  std::string ns, name, provider;
};

// Exactly three parts between slashes; empty parts are allowed.
std::optional<moduleName> parseModuleName(std::string_view name) {
  // Splits at the first and second slash and rejects a third: "a/b/c" gives {a, b, c} and "a//c"
  // gives {a, "", c}, while "a/b" and "a/b/c/d" give nothing.
  size_t first = name.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = name.find('/', first + 1);
  if (second == std::string_view::npos || name.find('/', second + 1) != std::string_view::npos) return std::nullopt;
  return moduleName{std::string(name.substr(0, first)), std::string(name.substr(first + 1, second - first - 1)),
                    std::string(name.substr(second + 1))};
}

base::Error invalidName() {
  return base::Error::New("terraform module name must be in format 'namespace/name/provider'");
}

std::string modulePage(const moduleName& m) {
  return fmt::format("{}/modules/{}/{}/{}", kWebURL, m.ns, m.name, m.provider);
}

}  // namespace

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view version) const {
  auto m = parseModuleName(name);
  // URLBuilder methods return plain strings, so a malformed name yields an empty one rather than
  // an error.
  if (!m) return {};
  if (version.empty()) return modulePage(*m);
  return fmt::format("{}/{}", modulePage(*m), version);
}

std::string URLs::Documentation(std::string_view name, std::string_view version) const {
  return Registry(name, version);
}

std::string URLs::Download(std::string_view name, std::string_view version) const {
  auto m = parseModuleName(name);
  // A download link needs a version; without one, or with a malformed name, the result is empty.
  // Unlike the page links, it uses the client's base URL.
  if (!m || version.empty()) return {};
  return fmt::format("{}/v1/modules/{}/{}/{}/{}/download", baseURL_, m->ns, m->name, m->provider, version);
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  auto m = parseModuleName(name);
  if (!m) return {};
  return core::FormatPURL(kEcosystem, fmt::format("{}/{}/{}", m->ns, m->name, m->provider), version);
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)), urls_(baseURL_) {}

// "<base>/v1/modules/<namespace>/<name>/<provider>", then "/" and the tail
// when there is one (even an empty one).
base::Status Registry::get(const base::Context& ctx, std::string_view name, std::optional<std::string_view> tail,
                           std::string_view version, boost::json::value& dst) const {
  auto m = parseModuleName(name);
  if (!m) return base::Fail(invalidName());
  std::string url = baseURL_ + "/v1/modules";
  std::vector<std::string_view> parts{m->ns, m->name, m->provider};
  if (tail) parts.push_back(*tail);
  for (std::string_view part : parts) {
    // Each part, the tail included, is escaped on its own before joining, and an escaping failure
    // aborts the request.
    auto p = core::EscapeRequestSegment(part);
    if (!p) return base::Fail(p.error());
    url += "/" + *p;
  }
  return core::GetDocument(*client_, ctx, url, kEcosystem, name, version, dst);
}

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  if (auto st = get(ctx, name, std::nullopt, {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  core::Fields m = doc.Root();
  core::Package p;
  const std::string ns = m.Text("namespace"), provider = m.Text("provider");
  p.Name = fmt::format("{}/{}/{}", ns, m.Text("name"), provider);
  p.Namespace = ns;
  p.Description = m.Text("description");
  p.Repository = urlparser::Parse(m.Text("source"));
  // get has already rejected a malformed name, so the optional is engaged here. The homepage comes
  // from the asked name, not the answered one.
  p.Homepage = modulePage(*parseModuleName(name));
  p.Metadata["provider"] = provider;
  p.Metadata["downloads"] = m.Int("downloads");
  p.Metadata["verified"] = m.Bool("verified");
  // The values read here are discarded; these reads count only through what they leave in doc,
  // which is checked next.
  for (std::string_view k : {"id", "version", "published_at"}) m.Text(k);
  // Errors recorded by any of the reads above surface here and fail the whole call.
  if (!doc.Ok()) return base::Fail(doc.Err());
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  boost::json::value body;
  // The tail "versions" makes the request ".../<namespace>/<name>/<provider>/versions".
  if (auto st = get(ctx, name, "versions", {}, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  std::vector<core::Fields> modules = doc.Root().Objects("modules");
  std::vector<core::Version> out;
  // Only the first module's list: the registry answers one module here.
  if (!modules.empty()) {
    for (const core::Fields& v : modules.front().Objects("versions")) out.push_back({.Number = v.Text("version")});
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  // This is a plain string comparison, not version ordering: "1.9.0" sorts before "1.10.0" because
  // '9' beats '1' at the third byte.
  std::sort(out.begin(), out.end(), [](const core::Version& a, const core::Version& b) { return a.Number > b.Number; });
  return out;
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  boost::json::value body;
  // The version serves as the tail, so the document fetched is ".../<provider>/<version>"; an
  // empty version still adds a trailing "/".
  if (auto st = get(ctx, name, version, version, body); !st) return base::Fail(st.error());
  core::Document doc(body);
  // Only entries under "root" are read.
  core::Fields root = doc.Root().Object("root");
  std::vector<core::Dependency> out;
  const std::string runtime(core::Scope::Runtime);
  // Module dependencies keep the name and version text that the document gives, and both kinds get
  // the runtime scope.
  for (const core::Fields& d : root.Objects("dependencies")) out.push_back({d.Text("name"), d.Text("version"), runtime});
  for (const core::Fields& pr : root.Objects("providers")) {
    const std::string ns = pr.Text("namespace"), n = pr.Text("name");
    // A provider with a namespace becomes "namespace/name", so "hashicorp" and "aws" give
    // "hashicorp/aws"; without a namespace it is just its name.
    out.push_back({ns.empty() ? n : fmt::format("{}/{}", ns, n), pr.Text("version"), runtime});
  }
  if (!doc.Ok()) return base::Fail(doc.Err());
  core::SortByName(out);
  return out;
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context&,
                                                                       std::string_view name) const {
  auto m = parseModuleName(name);
  // A malformed name gives an empty list rather than an error, unlike the fetch methods.
  if (!m) return std::vector<core::Maintainer>{};
  return std::vector<core::Maintainer>{{.Login = m->ns, .URL = fmt::format("{}/namespaces/{}", kWebURL, m->ns)}};
}

// Registered with the public registry as its default base URL.
core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::terraform
