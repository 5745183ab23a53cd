/*
 * Tests the package-type metadata and the registry helpers built on it. KnownTypes lists every
 * type name in sorted order, and TypeInfo returns a type's record: its namespace requirement,
 * optional default registry, optional registry URL template and example package URLs. extractHost
 * pulls the host out of a URL, and IsDefaultRegistry and PURL::IsPrivateRegistry use it to judge a
 * repository_url qualifier. RegistryURL fills the type's template from a record, and
 * EcosystemToOSV maps ecosystem names to vulnerability-database names.
 */
#include "identity/purl/types.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "identity/purl/purl.h"

namespace tarnwick::purl {
namespace {

TEST(TypeMetadata, KnownTypesAndRequirements) {
  std::vector<std::string> types = KnownTypes();
  // The four requirement lists below hold 15, 18, 10 and 5 types, which is 48, so together they
  // cover the whole table.
  EXPECT_EQ(types.size(), 48u);
  EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));
  EXPECT_EQ(types.front(), "alpm");
  EXPECT_EQ(types.back(), "yocto");

  struct Case {
    std::string_view requirement;
    std::vector<std::string_view> types;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"required", {"alpm", "apk", "bitbucket", "bsd", "composer", "deb", "git", "github", "golang", "huggingface",
                         "maven", "qpkg", "rpm", "swift", "vscode-extension"}},
           {"prohibited", {"bazel", "bitnami", "cargo", "chrome-extension", "cocoapods", "conda", "cran", "gem",
                           "hackage", "julia", "mlflow", "nuget", "oci", "opam", "otp", "pub", "pypi", "vcpkg"}},
           {"optional", {"brew", "conan", "cpan", "docker", "generic", "hex", "luarocks", "npm", "swid", "yocto"}},
           {"", {"bioconductor", "clojars", "deno", "elm", "homebrew"}},
       }) {
    for (std::string_view t : c.types) {
      auto info = TypeInfo(t);
      ASSERT_TRUE(info) << t;
      EXPECT_EQ(info->NamespaceRequirement, c.requirement) << t;
      // An empty requirement means neither required nor prohibited.
      EXPECT_EQ(info->NamespaceRequired(), c.requirement == "required") << t;
      EXPECT_EQ(info->NamespaceProhibited(), c.requirement == "prohibited") << t;
    }
  }
}

TEST(TypeMetadata, RegistriesAndTemplates) {
  // The 16 types listed here have no default registry; every other known type must have one.
  const std::vector<std::string_view> noRegistry = {"alpm", "apk", "bitnami", "bsd", "deb", "generic",
                                                    "git", "julia", "mlflow", "oci", "otp", "qpkg",
                                                    "rpm", "swid", "vcpkg", "yocto"};
  // These 23 types carry a URL template. That is separate from having a default registry: composer
  // has both, while generic has neither.
  const std::vector<std::string_view> withConfig = {
      "bioconductor", "cargo", "clojars", "cocoapods", "composer", "conan", "conda", "cpan",
      "deno",         "elm",   "gem",     "golang",    "hackage",  "hex",   "homebrew", "huggingface",
      "luarocks",     "maven", "npm",     "nuget",     "pub",      "pypi",  "swift"};
  for (const std::string& t : KnownTypes()) {
    auto info = TypeInfo(t);
    ASSERT_TRUE(info) << t;
    bool wantRegistry = std::find(noRegistry.begin(), noRegistry.end(), t) == noRegistry.end();
    EXPECT_EQ(info->DefaultRegistry.has_value(), wantRegistry) << t;
    if (wantRegistry) {
      // Each default registry must be a URL with an authority host, since the default-registry
      // match is done on hosts.
      EXPECT_FALSE(extractHost(*info->DefaultRegistry).empty()) << t;
    }
    bool wantConfig = std::find(withConfig.begin(), withConfig.end(), t) != withConfig.end();
    EXPECT_EQ(info->RegistryConfig.has_value(), wantConfig) << t;
    if (wantConfig) {
      EXPECT_FALSE(info->RegistryConfig->URITemplate.empty()) << t;
      // npm is the only type whose template adds a prefix to the namespace.
      EXPECT_EQ(info->RegistryConfig->Components.NamespacePrefix, t == "npm" ? "@" : "") << t;
    }
    // Every example is itself valid package-URL text of its type.
    for (const std::string& ex : info->Examples) {
      auto p = Parse(ex);
      ASSERT_TRUE(p) << ex << ": " << p.error().Message();
      EXPECT_EQ(p->Type, t) << ex;
    }
  }
  // Type lookup is case-sensitive, so the uppercase spelling is unknown.
  EXPECT_FALSE(TypeInfo("NPM"));
  EXPECT_FALSE(IsKnownType("NPM"));
  EXPECT_TRUE(IsKnownType("npm"));
  EXPECT_FALSE(IsKnownType("githubactions"));
}

TEST(ExtractHost, TakesTheAuthorityHost) {
  struct Case {
    std::string_view url, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://registry.npmjs.org/", "registry.npmjs.org"},
           {"https://user:pw@host.example:8443/path?q#f", "host.example"},
           {"http://[::1]:8080/x", "::1"},
           {"//host/path", "host"},
           {"registry.npmjs.org", ""},
           {"registry.npmjs.org/path", ""},
           {"mailto:someone@host", ""},
           {"https://host:port/", ""},
           {"https://[::1/", ""},
           {"https://bad host/", ""},
           {"file:///tmp/x", ""},
           {"", ""},
       }) {
    EXPECT_EQ(extractHost(c.url), c.want) << c.url;
  }
}

TEST(IsDefaultRegistry, MatchesTheDefaultHostAndSubdomains) {
  struct Case {
    std::string_view type, url;
    bool want;
  };
  // An empty URL counts as the default, even for an unknown type. Otherwise the host must equal
  // the default host or end with "." plus it, so evilregistry.npmjs.org fails. The comparison is
  // case-sensitive, and port and path are ignored. Types without a default registry, such as deb,
  // never match a URL.
  for (const Case& c : std::initializer_list<Case>{
           {"npm", "", true},
           {"unknown", "", true},
           {"npm", "https://registry.npmjs.org", true},
           {"npm", "https://registry.npmjs.org:8443/some/path", true},
           {"npm", "http://mirror.registry.npmjs.org/", true},
           {"npm", "https://evilregistry.npmjs.org", false},
           {"npm", "https://registry.npmjs.org.evil.example", false},
           {"npm", "https://REGISTRY.NPMJS.ORG", false},
           {"npm", "registry.npmjs.org", false},
           {"npm", "https://npm.internal.example", false},
           {"pypi", "https://pypi.org/simple", true},
           {"maven", "https://repo.maven.apache.org/maven2", true},
           // Go modules are fetched from the module proxy; the documentation
           // site is no registry.
           {"golang", "https://proxy.golang.org", true},
           {"golang", "https://pkg.go.dev/codehost/acme", false},
           {"deb", "https://deb.debian.org", false},
           {"unknown", "https://x", false},
       }) {
    EXPECT_EQ(IsDefaultRegistry(c.type, c.url), c.want) << c.type << " " << c.url;
  }
}

TEST(PURL, IsPrivateRegistry) {
  // With no repository_url a record is never private; it becomes private once the URL is not the
  // type's default.
  EXPECT_FALSE(New("npm", "", "a", "").IsPrivateRegistry());
  EXPECT_FALSE(New("npm", "", "a", "", {{"repository_url", "https://registry.npmjs.org"}}).IsPrivateRegistry());
  EXPECT_TRUE(New("npm", "", "a", "", {{"repository_url", "https://npm.corp.example"}}).IsPrivateRegistry());
  EXPECT_TRUE(New("deb", "debian", "a", "", {{"repository_url", "https://deb.debian.org"}}).IsPrivateRegistry());
}

TEST(PURL, RegistryURL) {
  struct Case {
    PURL p;
    std::string_view version, want;
  };
  // npm adds the @ to a bare namespace and inserts /v/ before a version. pypi shows the name
  // already lowercased by New. Template values are escaped as single path segments, so the golang
  // namespace slash becomes %2F. generic has no template and fails with ErrNoRegistryConfig.
  for (const Case& c : std::initializer_list<Case>{
           {New("npm", "@babel", "core", ""), "", "https://www.npmjs.com/package/@babel/core"},
           {New("npm", "babel", "core", ""), "", "https://www.npmjs.com/package/@babel/core"},
           {New("npm", "", "lodash", ""), "", "https://www.npmjs.com/package/lodash"},
           {New("npm", "@babel", "core", ""), "7.24.0", "https://www.npmjs.com/package/@babel/core/v/7.24.0"},
           {New("npm", "", "lodash", ""), "4.17.21", "https://www.npmjs.com/package/lodash/v/4.17.21"},
           {New("cargo", "", "serde", ""), "1.0.0+x", "https://crates.io/crates/serde/1.0.0+x"},
           {New("pypi", "", "Django", ""), "", "https://pypi.org/project/django/"},
           // Values are escaped as single path segments.
           {New("golang", "codehost/acme", "w", ""), "v1", "https://pkg.go.dev/codehost%2Facme/w@v1"},
           {New("generic", "", "a b", ""), "", ""},
           // Templates that cannot name a version ignore it.
           {New("cocoapods", "", "AFNetworking", ""), "4.0.1", "https://cocoapods.org/pods/AFNetworking"},
       }) {
    // An empty version in the table selects the plain RegistryURL call.
    auto got = c.version.empty() ? c.p.RegistryURL() : c.p.RegistryURLWithVersion(c.version);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.p.ToString();
      EXPECT_TRUE(base::Is(got.error(), ErrNoRegistryConfig));
      EXPECT_EQ(got.error().Message(), "no registry configuration for this type");
      continue;
    }
    ASSERT_TRUE(got) << c.p.ToString() << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.p.ToString();
  }
  // An empty version gives the same URL as asking without one.
  auto same = New("npm", "", "lodash", "").RegistryURLWithVersion("");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "https://www.npmjs.com/package/lodash");
  PURL unknown = New("npm", "", "x", "");
  // Changing Type after New points the lookup at a missing entry, so no URL is built.
  unknown.Type = "nosuchtype";
  EXPECT_FALSE(unknown.RegistryURL());
}

TEST(EcosystemToOSV, NamesTheVulnerabilityDatabaseEcosystem) {
  struct Case {
    std::string_view eco, want;
  };
  // Several aliases map to one name: gem and rubygems, go and golang, composer and packagist. Both
  // conda spellings come back as written, so no case folding is applied.
  for (const Case& c : std::initializer_list<Case>{
           {"gem", "RubyGems"}, {"rubygems", "RubyGems"}, {"npm", "npm"}, {"pypi", "PyPI"},
           {"cargo", "crates.io"}, {"conan", "ConanCenter"}, {"cran", "CRAN"}, {"go", "Go"},
           {"golang", "Go"}, {"hackage", "Hackage"}, {"maven", "Maven"}, {"julia", "Julia"},
           {"nuget", "NuGet"}, {"opam", "opam"}, {"composer", "Packagist"}, {"packagist", "Packagist"},
           {"hex", "Hex"}, {"pub", "Pub"}, {"swift", "SwiftURL"}, {"github-actions", "GitHub Actions"},
           {"conda", "conda"}, {"Conda", "Conda"},
       }) {
    EXPECT_EQ(EcosystemToOSV(c.eco), c.want) << c.eco;
  }
}

}  // namespace
}  // namespace tarnwick::purl
