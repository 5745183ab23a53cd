#pragma once
// The registry interface that every upstream registry client implements,
// the records the clients return, and the table through which a caller gets
// a client for an ecosystem name. Callers never hold a client for long: they
// build one with New for a lookup (or a few) and drop it.
//
// Writing a client: a folder under src/registries/ with a `Registry` class
// (base URL without its trailing "/", the shared client::Client, a `URLs`
// builder), a function returning its core::Registration, and one line in
// the start-up list of src/registries/clients.cpp. A 404 from upstream is
// NotFound(...) below; every other failure is returned unchanged. The npm
// client (src/registries/npm/) is the model.
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "core/client/client.h"
#include "core/fetch/registry_records.h"

namespace tarnwick::core {

// The failures callers test for, the very values the HTTP client uses, so
// that callers need not depend on it.
inline const base::Error& ErrNotFound = client::ErrNotFound;
inline const base::Error& ErrResponseTooLarge = client::ErrResponseTooLarge;
// Wrapped by a client whose upstream protocol cannot answer an operation.
inline const base::Error ErrUnsupported = base::Error::New("unsupported operation");

struct Maintainer {
  std::string UUID, Login, Name, Email, URL, Role;
  bool operator==(const Maintainer&) const = default;
};

struct Package {
  std::string Name;
  std::string Description;
  std::string Homepage;
  std::string Repository;  // normalised repository URL, or empty
  std::string Licenses;    // an SPDX identifier or expression, or empty
  std::vector<std::string> Keywords;
  std::string Namespace;      // scope, group, vendor or owner; empty if none
  std::string LatestVersion;  // as the registry marks it; empty if it does not
  core::Metadata Metadata;
  std::vector<Maintainer> Maintainers;
  std::vector<std::string> FundingLinks;  // each once
};

// Metadata, Artifact, Version and URLBuilder: core/fetch/registry_records.h.

// Why a version should not be chosen; empty for a normal version.
namespace VersionStatus {
inline constexpr std::string_view None = "";
inline constexpr std::string_view Yanked = "yanked";
inline constexpr std::string_view Deprecated = "deprecated";
inline constexpr std::string_view Retracted = "retracted";
}  // namespace VersionStatus

namespace Scope {
inline constexpr std::string_view Runtime = "runtime";
inline constexpr std::string_view Development = "development";
inline constexpr std::string_view Optional = "optional";
inline constexpr std::string_view Build = "build";
inline constexpr std::string_view Test = "test";
}  // namespace Scope

struct Dependency {
  std::string Name;
  std::string Requirements;  // exactly as the registry writes it
  std::string Scope;         // one of Scope
  bool Optional = false;
  bool operator==(const Dependency&) const = default;
};

// Names are full names: the plain name, or namespace and name joined by "/"
// (by ":" for maven). Every request runs under ctx.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual std::string Ecosystem() const = 0;
  virtual base::Result<std::vector<Dependency>> FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                  std::string_view version) const = 0;
  virtual base::Result<std::vector<Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                                 std::string_view name) const = 0;
  // No value (and no failure) when the registry answers without a package.
  virtual base::Result<std::optional<Package>> FetchPackage(const base::Context& ctx, std::string_view name) const = 0;
  virtual base::Result<std::vector<Version>> FetchVersions(const base::Context& ctx, std::string_view name) const = 0;
  virtual const URLBuilder& URLs() const = 0;
};

// Offered by a client that can answer for one version without listing them
// all; callers ask with dynamic_cast.
class VersionFetcher {
 public:
  virtual ~VersionFetcher() = default;
  virtual base::Result<Version> FetchVersion(const base::Context& ctx, std::string_view name,
                                             std::string_view version) const = 0;
};

// Builds a client on a base URL (never empty through New). Never fails.
using Factory = std::function<std::unique_ptr<Registry>(std::string baseURL, std::shared_ptr<const client::Client>)>;

// What a client module hands the table: its name, its default base URL
// (possibly empty) and its factory.
struct Registration {
  std::string Name;
  std::string DefaultURL;
  core::Factory Factory;
};

// The registration of a client class R constructed as R(baseURL, client).
template <class R>
Registration RegistrationOf(std::string_view name, std::string defaultURL) {
  return {std::string(name), std::move(defaultURL),
          [](std::string baseURL, std::shared_ptr<const client::Client> c) -> std::unique_ptr<core::Registry> {
            return std::make_unique<R>(baseURL, std::move(c));
          }};
}

// The clients this program is built with, in one explicit list
// (src/registries/clients.cpp): the table is filled from it before its
// first use, so no client can be missing from a lookup.
std::vector<Registration> BuiltinClients();

// Registers (or replaces) the factory and default base URL of a name.
void Register(Registration r);

// A fresh client for an exactly spelled ecosystem name, on baseURL (the
// registered default when empty) and c (DefaultClient() when null).
base::Result<std::unique_ptr<Registry>> New(std::string_view ecosystem, std::string_view baseURL,
                                            std::shared_ptr<const client::Client> c);
// The registered default base URL; empty for names without one or unknown.
std::string DefaultURL(std::string_view ecosystem);

// The base URL a factory keeps: its own default when empty, then one
// trailing "/" removed.
std::string TrimBaseURL(std::string_view baseURL, std::string_view fallback);

// What a client returns for a failure of an upstream request: an HTTP 404
// (the failure itself, not one wrapped in another) becomes a NotFoundError
// of this ecosystem, name and version; anything else passes unchanged.
base::Error NotFound(const base::Error& err, std::string_view ecosystem, std::string_view name,
                     std::string_view version = {});

// "pkg:<type>/<name>", with "@<version>" when there is one: the package
// URL of registries whose names need no splitting or escaping.
std::string FormatPURL(std::string_view type, std::string_view name, std::string_view version);

// A registry's publication time: RFC 3339 (fractional seconds accepted);
// the zero time when empty or unreadable, which is no failure.
base::Time PublishedTime(std::string_view text);

// A registry's list of licences as it wrote them, joined by "," without
// blanks and not normalised.
std::string JoinLicenses(std::span<const std::string> licenses);

// A time given as whole seconds since the Unix epoch; beyond what Time
// holds it stays at the end of the range rather than wrapping around.
base::Time UnixSeconds(int64_t seconds);

// Dependencies in ascending byte order of their names, equal names kept in
// the order they came.
void SortByName(std::vector<Dependency>& deps);

// A dependency line of the "name constraint" form ("luasocket >= 2.0"):
// trimmed, cut at its first space, the constraint trimmed (empty without a
// space).
std::pair<std::string, std::string> parseDependency(std::string_view line);

// GETs a registry's JSON document into dst; a 404 is NotFound(...) for this
// ecosystem, name and version, any other failure is returned unchanged.
base::Status GetDocument(const client::Client& c, const base::Context& ctx, std::string_view url,
                         std::string_view ecosystem, std::string_view name, std::string_view version,
                         boost::json::value& dst);

// A name or version as it goes into a registry request path: each byte that
// is not plain in a path segment escaped, "/" kept (vendor/package names
// span two segments). Names reach us from package URLs written outside, so
// a "." or ".." segment, which would point the request at another resource
// of the registry, fails before any request is made; valid names are
// unchanged.
base::Result<std::string> EscapeRequestPath(std::string_view text);
// The same for a name or version that is one path segment ("/" escaped too).
base::Result<std::string> EscapeRequestSegment(std::string_view text);

// A request URL: format's first "{}" takes baseURL as it is, each further
// "{}" the next part through EscapeRequestPath. Fails, before any request,
// for a part with a "." or ".." segment.
base::Result<std::string> RequestURL(std::string_view format, std::string_view baseURL,
                                     std::initializer_list<std::string_view> parts);

// GetDocument of RequestURL(format, baseURL, parts): a part the request URL
// refuses fails before any request.
base::Status GetDocument(const client::Client& c, const base::Context& ctx, std::string_view format,
                         std::string_view baseURL, std::initializer_list<std::string_view> parts,
                         std::string_view ecosystem, std::string_view name, std::string_view version,
                         boost::json::value& dst);

}  // namespace tarnwick::core
