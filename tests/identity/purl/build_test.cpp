#include "identity/purl/build.h"

#include <gtest/gtest.h>

#include "identity/purl/ecosystem.h"

namespace tarnwick::purl {
namespace {

TEST(CleanVersion, ReplacesRequirementsByTheirSmallestVersion) {
  struct Case {
    std::string_view version, type, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "npm", ""},
           {"^1.2.3", "npm", "1.2.3"},
           {"~1.4.0", "npm", "1.4.0"},
           {">=2.0.0 <3.0.0", "npm", "2.0.0"},
           {"  ^1.2.3", "npm", "1.2.3"},
           {"1.2.3", "npm", "1.2.3"},
           {"[1.0,2.0)", "maven", "1.0"},
           {"1.0", "maven", "1.0"},
           {"=1.2.3", "npm", "1.2.3"},
           // Conan's own requirement shapes: open pre-release ranges, lists
           // and alternatives.
           {"1.0-", "conan", "1.0"},
           {"1.0, 2.0", "conan", "1.0"},
           {"1.0 || 2.0", "conan", "1.0"},
           {"1.2.3", "conan", "1.2.3"},
           // No smallest contained version: kept as written.
           {"<2.0.0", "npm", "<2.0.0"},
           {">1.0.0", "npm", ">1.0.0"},
           {"(1.0,2.0]", "maven", "(1.0,2.0]"},
           // Rejected by the scheme's range parser: kept as written.
           {"^not a version", "npm", "^not a version"},
           {">=", "npm", ">="},
       }) {
    EXPECT_EQ(CleanVersion(c.version, c.type), c.want) << c.type << " " << c.version;
  }
}

TEST(BuildPURLString, CleansVersionsAndQualifiesPrivateRegistries) {
  struct Case {
    std::string_view eco, name, version, repo, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"npm", "left-pad", "^1.3.0", "https://npm.corp.example/registry/",
            "pkg:npm/left-pad@1.3.0?repository_url=https:%2F%2Fnpm.corp.example%2Fregistry%2F"},
           {"npm", "left-pad", "^1.3.0", "https://registry.npmjs.org", "pkg:npm/left-pad@1.3.0"},
           {"npm", "left-pad", "^1.3.0", "", "pkg:npm/left-pad@1.3.0"},
           {"npm", "@scope/pkg", "1.0.0", "https://npm.corp.example",
            "pkg:npm/%40scope/pkg@1.0.0?repository_url=https:%2F%2Fnpm.corp.example"},
           // A URL without a scheme has no host and is never the default.
           {"npm", "a", "1.0.0", "registry.npmjs.org", "pkg:npm/a@1.0.0?repository_url=registry.npmjs.org"},
           {"helm", "nginx", "1.0.0", "https://charts.example", "pkg:helm/nginx@1.0.0"},
           {"swift", "acme/kit", "1.0.0", "", ""},
           {"git", "codehost/owner/repo", "v1", "https://mirror.example",
            "pkg:git/codehost/owner/repo@v1?repository_url=https:%2F%2Fmirror.example"},
           // The qualifier set escapes what the component set keeps.
           {"npm", "a", "", "https://h.example/x(1)", "pkg:npm/a?repository_url=https:%2F%2Fh.example%2Fx%281%29"},
       }) {
    EXPECT_EQ(BuildPURLString(c.eco, c.name, c.version, c.repo), c.want) << c.eco << " " << c.name << " " << c.repo;
  }
  // Without a requirement or a repository it is the identity key.
  EXPECT_EQ(BuildPURLString("pypi", "Foo_Bar", "1!2.0", ""), MakePURLString("pypi", "Foo_Bar", "1!2.0"));
}

}  // namespace
}  // namespace tarnwick::purl
