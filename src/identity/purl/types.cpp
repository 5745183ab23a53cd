/*
 * Holds the static table of package-URL types and answers lookups against it: type metadata,
 * whether a repository URL points at a type's public registry, OSV ecosystem names and
 * package-page URLs. On the first call to metadata(), toConfig turns each constexpr row of kTypes
 * into a TypeConfig, and the host of each default registry is cached alongside. The map is not
 * modified afterwards, and the type lookups read from it. RegistryURLWithVersion picks one of a
 * type's four URL templates from whether the PURL has a namespace and a version. It then adds the
 * type's namespace prefix and passes the result to expandTemplate.
 */
#include "identity/purl/types.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "base/url.h"
#include "identity/purl/ecosystem.h"
#include "identity/purl/purl.h"
#include "identity/purl/textutil.h"

namespace tarnwick::purl {

namespace {

// One row per package-URL type. The default registry is the type's public
// registry, the host its clients fetch from (empty: the type has none); a
// repository_url on that host or a subdomain of it names no private
// registry. Types with a package page carry its
// URL templates; `withVersion` says whether they can name a version, and
// `nsPrefix` is put in front of a namespace that lacks it.
struct TypeRow {
  // Rows are filled by position, so these fields must keep this order. A row that stops after
  // example leaves hasRegistryConfig false and every later field empty, and toConfig then builds
  // no RegistryConfig for it.
  std::string_view type;
  std::string_view description;
  // Empty means the type has no default registry. toConfig then leaves TypeConfig::DefaultRegistry
  // unset, metadata() caches no host, and IsDefaultRegistry returns false for any non-empty URL of
  // the type.
  std::string_view defaultRegistry;
  // Only "required" feeds RegistryComponents::NamespaceRequired; "optional", "prohibited" and ""
  // all give false there.
  std::string_view namespaceRequirement;
  std::string_view example;
  bool hasRegistryConfig = false;
  std::string_view baseURL;
  // Whether this text contains {namespace} decides RegistryComponents::Namespace in toConfig.
  std::string_view uriTemplate;
  std::string_view uriTemplateNoNamespace;
  std::string_view uriTemplateWithVersion;
  std::string_view uriTemplateWithVersionNoNamespace;
  // The npm row is the only one that sets a prefix, "@".
  std::string_view nsPrefix;
  // When false, RegistryURLWithVersion ignores any requested version and builds the versionless
  // page.
  bool withVersion = false;
};

// Row order does not matter for lookups, because metadata() loads the rows into a sorted map. A
// repeated type name would keep its first row, since emplace does not overwrite.
constexpr TypeRow kTypes[] = {
    {"alpm", "Arch Linux and other distributions using the pacman package manager", "", "required",
     "pkg:alpm/arch/pacman@6.0.1-1?arch=x86_64"},
    {"apk", "APK packages of Alpine Linux and other APK-based distributions", "", "required",
     "pkg:apk/alpine/curl@7.83.0-r0?arch=x86"},
    {"bazel", "Bazel modules of the Bazel Central Registry", "https://bcr.bazel.build", "prohibited",
     "pkg:bazel/rules_java@7.8.0"},
    {"bioconductor", "Bioconductor R packages", "https://bioconductor.org", "", "pkg:bioconductor/BiocGenerics@0.48.1",
     true, "https://bioconductor.org", "https://bioconductor.org/packages/{name}",
     "https://bioconductor.org/packages/{name}", "", "", "", false},
    {"bitbucket", "Bitbucket-based packages", "https://bitbucket.org", "required",
     "pkg:bitbucket/birkenfeld/pygments-main@244fd47e07d1014f0aed9c"},
    {"bitnami", "Bitnami-based packages", "", "prohibited", "pkg:bitnami/wordpress@6.2.0?distro=debian-12"},
    {"brew", "Homebrew formulae", "https://formulae.brew.sh", "optional", "pkg:brew/curl@8.5.0"},
    {"bsd", "Packages of the BSD operating systems", "", "required", "pkg:bsd/freebsd/curl@8.6.0"},
    {"cargo", "Rust crates", "https://crates.io", "prohibited", "pkg:cargo/rand@0.7.2", true, "https://crates.io",
     "https://crates.io/crates/{name}", "https://crates.io/crates/{name}", "https://crates.io/crates/{name}/{version}",
     "https://crates.io/crates/{name}/{version}", "", true},
    {"chrome-extension", "Chrome Web Store extensions", "https://chromewebstore.google.com", "prohibited",
     "pkg:chrome-extension/aapbdbdomjkkjkaonfhkkikfgjllcleb@2.0.0"},
    {"clojars", "Clojure libraries on Clojars", "https://repo.clojars.org", "", "pkg:clojars/ring/ring-core@1.11.0",
     true, "https://clojars.org", "https://clojars.org/{namespace}/{name}", "https://clojars.org/{name}",
     "https://clojars.org/{namespace}/{name}/versions/{version}", "https://clojars.org/{name}/versions/{version}", "",
     true},
    {"cocoapods", "CocoaPods pods", "https://cdn.cocoapods.org", "prohibited", "pkg:cocoapods/AFNetworking@4.0.1", true,
     "https://cocoapods.org", "https://cocoapods.org/pods/{name}", "https://cocoapods.org/pods/{name}", "", "", "",
     false},
    {"composer", "Composer PHP packages", "https://packagist.org", "required", "pkg:composer/laravel/laravel@5.5.0",
     true, "https://packagist.org", "https://packagist.org/packages/{namespace}/{name}",
     "https://packagist.org/packages/{name}", "https://packagist.org/packages/{namespace}/{name}#{version}",
     "https://packagist.org/packages/{name}#{version}", "", true},
    {"conan", "Conan C and C++ packages", "https://center2.conan.io", "optional", "pkg:conan/openssl@3.0.3", true,
     "https://conan.io/center", "https://conan.io/center/recipes/{name}", "https://conan.io/center/recipes/{name}",
     "https://conan.io/center/recipes/{name}?version={version}",
     "https://conan.io/center/recipes/{name}?version={version}", "", true},
    {"conda", "Conda packages", "https://repo.anaconda.com", "prohibited",
     "pkg:conda/absl-py@0.4.1?build=py36h06a4308_0&channel=main&subdir=linux-64&type=tar.bz2", true,
     "https://anaconda.org", "https://anaconda.org/{namespace}/{name}", "https://anaconda.org/conda-forge/{name}", "",
     "", "", false},
    {"cpan", "Perl CPAN distributions and modules", "https://www.cpan.org", "optional",
     "pkg:cpan/OALDERS/libwww-perl@6.76", true, "https://metacpan.org", "https://metacpan.org/dist/{name}",
     "https://metacpan.org/dist/{name}", "https://metacpan.org/release/{namespace}/{name}-{version}",
     "https://metacpan.org/dist/{name}", "", true},
    {"cran", "CRAN R packages", "https://cran.r-project.org", "prohibited", "pkg:cran/A3@1.0.0"},
    {"deb", "Debian, Ubuntu and other Debian-based packages", "", "required",
     "pkg:deb/debian/curl@7.50.3-1?arch=i386&distro=jessie"},
    {"deno", "Deno modules", "https://deno.land", "", "pkg:deno/oak@12.6.1", true, "https://deno.land",
     "https://deno.land/x/{name}", "https://deno.land/x/{name}", "https://deno.land/x/{name}@{version}",
     "https://deno.land/x/{name}@{version}", "", true},
    {"docker", "Docker images", "https://hub.docker.com", "optional", "pkg:docker/library/debian@bookworm"},
    {"elm", "Elm packages", "https://package.elm-lang.org", "", "pkg:elm/elm/core@1.0.5", true,
     "https://package.elm-lang.org", "https://package.elm-lang.org/packages/{namespace}/{name}/latest",
     "https://package.elm-lang.org/packages/{name}/latest",
     "https://package.elm-lang.org/packages/{namespace}/{name}/{version}",
     "https://package.elm-lang.org/packages/{name}/{version}", "", true},
    {"gem", "RubyGems", "https://rubygems.org", "prohibited", "pkg:gem/ruby-advisory-db-check@0.12.4", true,
     "https://rubygems.org", "https://rubygems.org/gems/{name}", "https://rubygems.org/gems/{name}",
     "https://rubygems.org/gems/{name}/versions/{version}", "https://rubygems.org/gems/{name}/versions/{version}", "",
     true},
    {"generic", "Plain, generic packages that fit no other type", "", "optional",
     "pkg:generic/openssl@1.1.10g?download_url=https://openssl.org/source/openssl-1.1.0g.tar.gz"},
    {"git", "Git repositories", "", "required", "pkg:git/codehost/owner/repo@v1.0.0"},
    {"github", "GitHub-based packages", "https://github.com", "required", "pkg:github/acme/widgets@244fd47e"},
    {"golang", "Go modules", "https://proxy.golang.org", "required", "pkg:golang/google.golang.org/genproto@abcdedf", true,
     "https://pkg.go.dev", "https://pkg.go.dev/{namespace}/{name}", "https://pkg.go.dev/{name}",
     "https://pkg.go.dev/{namespace}/{name}@{version}", "https://pkg.go.dev/{name}@{version}", "", true},
    {"hackage", "Haskell packages", "https://hackage.haskell.org", "prohibited", "pkg:hackage/3d-graphics-examples@0.0.0.2",
     true, "https://hackage.haskell.org", "https://hackage.haskell.org/package/{name}",
     "https://hackage.haskell.org/package/{name}", "https://hackage.haskell.org/package/{name}-{version}",
     "https://hackage.haskell.org/package/{name}-{version}", "", true},
    {"hex", "Hex packages of Erlang and Elixir", "https://repo.hex.pm", "optional", "pkg:hex/jason@1.1.2", true,
     "https://hex.pm", "https://hex.pm/packages/{namespace}/{name}", "https://hex.pm/packages/{name}",
     "https://hex.pm/packages/{namespace}/{name}/{version}", "https://hex.pm/packages/{name}/{version}", "", true},
    {"homebrew", "Homebrew formulae", "https://formulae.brew.sh", "", "pkg:homebrew/curl@8.5.0", true,
     "https://formulae.brew.sh", "https://formulae.brew.sh/formula/{name}", "https://formulae.brew.sh/formula/{name}",
     "", "", "", false},
    {"huggingface", "Hugging Face models and datasets", "https://huggingface.co", "required",
     "pkg:huggingface/distilbert/distilbert-base-uncased@043235d6088ecd3dd5fb5ca3592b6913fd516027", true,
     "https://huggingface.co", "https://huggingface.co/{namespace}/{name}", "https://huggingface.co/{name}",
     "https://huggingface.co/{namespace}/{name}/tree/{version}", "https://huggingface.co/{name}/tree/{version}", "",
     true},
    {"julia", "Julia packages", "", "prohibited",
     "pkg:julia/Example@0.5.4?uuid=7876af07-990d-54b4-ab0e-23690620f79a"},
    {"luarocks", "Lua modules on LuaRocks", "https://luarocks.org", "optional", "pkg:luarocks/hisham/luafilesystem@1.8.0-1",
     true, "https://luarocks.org", "https://luarocks.org/modules/{namespace}/{name}",
     "https://luarocks.org/modules/{name}", "https://luarocks.org/modules/{namespace}/{name}/{version}",
     "https://luarocks.org/modules/{name}/{version}", "", true},
    {"maven", "Maven artifacts", "https://repo.maven.apache.org/maven2", "required",
     "pkg:maven/org.apache.xmlgraphics/batik-anim@1.9.1", true, "https://central.sonatype.com",
     "https://central.sonatype.com/artifact/{namespace}/{name}", "https://central.sonatype.com/artifact/{name}",
     "https://central.sonatype.com/artifact/{namespace}/{name}/{version}",
     "https://central.sonatype.com/artifact/{name}/{version}", "", true},
    {"mlflow", "MLflow models", "", "prohibited",
     "pkg:mlflow/creditfraud@3?repository_url=https://westus2.api.azureml.ms/mlflow/v1.0"},
    {"npm", "npm packages", "https://registry.npmjs.org", "optional", "pkg:npm/%40angular/animation@12.3.1", true,
     "https://www.npmjs.com", "https://www.npmjs.com/package/{namespace}/{name}", "https://www.npmjs.com/package/{name}",
     "https://www.npmjs.com/package/{namespace}/{name}/v/{version}", "https://www.npmjs.com/package/{name}/v/{version}",
     "@", true},
    {"nuget", "NuGet .NET packages", "https://www.nuget.org", "prohibited", "pkg:nuget/EnterpriseLibrary.Common@6.0.1304",
     true, "https://www.nuget.org", "https://www.nuget.org/packages/{name}", "https://www.nuget.org/packages/{name}",
     "https://www.nuget.org/packages/{name}/{version}", "https://www.nuget.org/packages/{name}/{version}", "", true},
    {"oci", "Artifacts in OCI registries", "", "prohibited",
     "pkg:oci/debian@sha256%3A244fd47e07d10?repository_url=docker.io/library/debian"},
    {"opam", "OCaml packages", "https://opam.ocaml.org", "prohibited", "pkg:opam/ocamlfind@1.9.8"},
    {"otp", "Erlang/OTP applications", "", "prohibited", "pkg:otp/stdlib@5.2"},
    {"pub", "Dart and Flutter packages", "https://pub.dev", "prohibited", "pkg:pub/characters@1.2.0", true,
     "https://pub.dev", "https://pub.dev/packages/{name}", "https://pub.dev/packages/{name}",
     "https://pub.dev/packages/{name}/versions/{version}", "https://pub.dev/packages/{name}/versions/{version}", "",
     true},
    {"pypi", "Python packages", "https://pypi.org", "prohibited", "pkg:pypi/django@1.11.1", true, "https://pypi.org",
     "https://pypi.org/project/{name}/", "https://pypi.org/project/{name}/", "https://pypi.org/project/{name}/{version}/",
     "https://pypi.org/project/{name}/{version}/", "", true},
    {"qpkg", "QNX packages", "", "required", "pkg:qpkg/blackberry/com.qnx.sdp@7.0.0.SGA201702151847"},
    {"rpm", "RPM packages", "", "required", "pkg:rpm/fedora/curl@7.50.3-1.fc25?arch=i386&distro=fedora-25"},
    {"swid", "Software identification tags", "", "optional",
     "pkg:swid/Acme/example.com/Enterprise+Server@1.0.0?tag_id=75b8c285-fa7b-485b-b199-4745e3004d0d"},
    {"swift", "Swift packages", "https://swiftpackageindex.com", "required", "pkg:swift/github.com/Alamofire/Alamofire@5.4.3",
     true, "https://swiftpackageindex.com", "https://swiftpackageindex.com/{namespace}/{name}",
     "https://swiftpackageindex.com/{name}", "", "", "", false},
    {"vcpkg", "vcpkg C and C++ ports", "", "prohibited", "pkg:vcpkg/zlib@1.3.1"},
    {"vscode-extension", "Visual Studio Code extensions", "https://marketplace.visualstudio.com", "required",
     "pkg:vscode-extension/ms-python/python@2024.2.0"},
    {"yocto", "Yocto Project recipes", "", "optional", "pkg:yocto/openembedded/zlib@1.3.1"},
};

// The vulnerability database's ecosystem names, by package-URL type.
constexpr std::pair<std::string_view, std::string_view> kOSVNames[] = {
    {"gem", "RubyGems"}, {"npm", "npm"},         {"pypi", "PyPI"},         {"cargo", "crates.io"},
    {"conan", "ConanCenter"}, {"cran", "CRAN"},  {"golang", "Go"},         {"hackage", "Hackage"},
    {"maven", "Maven"},  {"julia", "Julia"},     {"nuget", "NuGet"},       {"opam", "opam"},
    {"composer", "Packagist"}, {"hex", "Hex"},   {"pub", "Pub"},           {"swift", "SwiftURL"},
    {"githubactions", "GitHub Actions"},
};

// The tables built from kTypes. std::less<> lets both maps be searched with a string_view without
// building a std::string.
struct Metadata {
  std::map<std::string, TypeConfig, std::less<>> types;
  // Keyed by registry URL rather than by type, so types that share a registry URL share one entry.
  // A registry that does not parse caches an empty host.
  std::map<std::string, std::string, std::less<>> defaultHosts;  // registry URL -> host
};

// Copies one row into owning strings. DefaultRegistry stays unset for an empty registry, and
// RegistryConfig is only created for rows with hasRegistryConfig. RegistryConfig and
// RegistryComponents fields that no row supplies keep their defaults.
TypeConfig toConfig(const TypeRow& row) {
  TypeConfig c;
  c.Description = std::string(row.description);
  if (!row.defaultRegistry.empty()) c.DefaultRegistry = std::string(row.defaultRegistry);
  c.NamespaceRequirement = std::string(row.namespaceRequirement);
  c.Examples = {std::string(row.example)};
  if (row.hasRegistryConfig) {
    purl::RegistryConfig r;
    r.BaseURL = std::string(row.baseURL);
    r.URITemplate = std::string(row.uriTemplate);
    r.URITemplateNoNamespace = std::string(row.uriTemplateNoNamespace);
    r.URITemplateWithVersion = std::string(row.uriTemplateWithVersion);
    r.URITemplateWithVersionNoNamespace = std::string(row.uriTemplateWithVersionNoNamespace);
    // Derived rather than stored: the cargo template has no {namespace}, so this is false; the
    // composer template has one, so it is true.
    r.Components.Namespace = row.uriTemplate.find("{namespace}") != std::string_view::npos;
    r.Components.NamespaceRequired = row.namespaceRequirement == "required";
    r.Components.NamespacePrefix = std::string(row.nsPrefix);
    r.Components.VersionInURL = row.withVersion;
    c.RegistryConfig = std::move(r);
  }
  return c;
}

// The table lives in a function-local static, which C++ initializes exactly once, even when the
// first calls are concurrent. The object is allocated and never deleted, so returned references
// stay valid through program exit.
const Metadata& metadata() {
  static const Metadata* const md = [] {
    auto* m = new Metadata;
    for (const TypeRow& row : kTypes) {
      m->types.emplace(std::string(row.type), toConfig(row));
      if (!row.defaultRegistry.empty()) {
        m->defaultHosts.emplace(std::string(row.defaultRegistry), extractHost(row.defaultRegistry));
      }
    }
    return m;
  }();
  return *md;
}

// Replaces every {namespace}, {name} and {version} with its value escaped as
// a URL path segment.
std::string expandTemplate(std::string_view tpl, std::string_view ns, std::string_view name,
                           std::string_view version) {
  std::string out;
  // Only a size hint: escaping and repeated placeholders can make the result longer.
  out.reserve(tpl.size() + ns.size() + name.size() + version.size());
  while (!tpl.empty()) {
    size_t open = tpl.find('{');
    // Copies the literal text up to the next brace. When there is no brace it copies all that is
    // left and the loop ends.
    out.append(tpl.substr(0, open));
    if (open == std::string_view::npos) break;
    tpl.remove_prefix(open);
    std::string_view value;
    size_t len = 0;
    // The lengths 11, 6 and 9 are the sizes of the placeholder texts, used to step past them.
    if (detail::hasPrefix(tpl, "{namespace}")) {
      value = ns, len = 11;
    } else if (detail::hasPrefix(tpl, "{name}")) {
      value = name, len = 6;
    } else if (detail::hasPrefix(tpl, "{version}")) {
      value = version, len = 9;
    }
    // A brace that starts no known placeholder is copied as it is, and scanning resumes one byte
    // later, so "{x}" survives unchanged.
    if (len == 0) {
      out += '{';
      tpl.remove_prefix(1);
      continue;
    }
    out += base::PathEscape(value);
    tpl.remove_prefix(len);
  }
  return out;
}

}  // namespace

// Returns a copy, so a caller can modify it without touching the shared table.
std::optional<TypeConfig> TypeInfo(std::string_view type) {
  const auto& types = metadata().types;
  auto it = types.find(type);
  if (it == types.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> KnownTypes() {
  std::vector<std::string> out;
  out.reserve(metadata().types.size());
  // Names come out in the map's sorted order, not in the table's order.
  for (const auto& [name, _] : metadata().types) out.push_back(name);
  return out;
}

bool IsKnownType(std::string_view type) { return metadata().types.contains(type); }

// A URL that base::ParseURL rejects gives an empty host, which IsDefaultRegistry treats as not the
// default.
std::string extractHost(std::string_view url) {
  auto u = base::ParseURL(url);
  if (!u) return "";
  return u->Hostname();
}

bool IsDefaultRegistry(std::string_view type, std::string_view url) {
  // A PURL without a repository URL is taken to use its public registry.
  if (url.empty()) return true;
  const Metadata& md = metadata();
  auto it = md.types.find(type);
  // There is nothing to compare against when the type is unknown or its default registry is unset
  // or empty.
  if (it == md.types.end() || !it->second.DefaultRegistry || it->second.DefaultRegistry->empty()) return false;
  const std::string& registry = *it->second.DefaultRegistry;
  auto h = md.defaultHosts.find(registry);
  // Normally answered from the cache built in metadata(); parsing the registry directly covers one
  // that is missing from the cache.
  std::string defaultHost = h != md.defaultHosts.end() ? h->second : extractHost(registry);
  std::string host = extractHost(url);
  // A URL or registry without a host never matches, not even when both sides are empty.
  if (defaultHost.empty() || host.empty()) return false;
  if (host == defaultHost) return true;
  // This is a subdomain test with a dot boundary. With default host "crates.io",
  // "static.crates.io" passes. "notcrates.io" ends with the same bytes but has no '.' before them,
  // so it fails.
  return host.size() > defaultHost.size() && host.ends_with(defaultHost) &&
         host[host.size() - defaultHost.size() - 1] == '.';
}

std::string EcosystemToOSV(std::string_view ecosystem) {
  // The ecosystem is first mapped to a package-URL type, and a linear scan of kOSVNames looks up
  // its OSV name. When nothing matches, the original ecosystem text is returned, not the type.
  std::string type = EcosystemToPURLType(ecosystem);
  for (const auto& [t, osv] : kOSVNames) {
    if (t == type) return std::string(osv);
  }
  return std::string(ecosystem);
}

bool PURL::IsPrivateRegistry() const {
  // Without a repository_url a PURL is never private. With one, any URL whose host is not the
  // default host or a subdomain of it counts as private, and so does every URL of a type that has
  // no default registry.
  std::string repo = RepositoryURL();
  return !repo.empty() && !IsDefaultRegistry(Type, repo);
}

// The empty version makes RegistryURLWithVersion skip the versioned templates.
base::Result<std::string> PURL::RegistryURL() const { return RegistryURLWithVersion(""); }

base::Result<std::string> PURL::RegistryURLWithVersion(std::string_view version) const {
  const auto& types = metadata().types;
  auto it = types.find(Type);
  // Types whose row has no page templates fail here with ErrNoRegistryConfig.
  if (it == types.end() || !it->second.RegistryConfig) return base::Fail(ErrNoRegistryConfig);
  const purl::RegistryConfig& rc = *it->second.RegistryConfig;
  std::string_view tpl;
  // Versioned templates are tried only when a version is given and the type's pages can name one.
  if (!version.empty() && rc.Components.VersionInURL) {
    if (!Namespace.empty() && !rc.URITemplateWithVersion.empty()) {
      tpl = rc.URITemplateWithVersion;
    } else if (Namespace.empty() && !rc.URITemplateWithVersionNoNamespace.empty()) {
      tpl = rc.URITemplateWithVersionNoNamespace;
    } else {
      // When neither template matches, the namespaced one is the fallback. If it is empty, the
      // versionless choice below takes over.
      tpl = rc.URITemplateWithVersion;
    }
  }
  // The namespaced template is used when there is a namespace or no namespace-free variant exists;
  // in the second case {namespace} expands to an empty segment.
  if (tpl.empty()) {
    tpl = !Namespace.empty() || rc.URITemplateNoNamespace.empty() ? std::string_view(rc.URITemplate)
                                                                  : std::string_view(rc.URITemplateNoNamespace);
  }
  // Reached only when the chosen versionless template is itself empty.
  if (tpl.empty()) return base::Fail(ErrNoRegistryConfig);
  std::string ns = Namespace;
  const std::string& prefix = rc.Components.NamespacePrefix;
  // Adds the prefix only once: for npm, "angular" becomes "@angular", while "@angular" is left as
  // it is.
  if (!prefix.empty() && !ns.empty() && !ns.starts_with(prefix)) ns = prefix + ns;
  return expandTemplate(tpl, ns, Name, version);
}

}  // namespace tarnwick::purl
