/*
 * Tests MakePURLString, which builds an identity key from an ecosystem word, a package name and a
 * version, along with the ecosystem and type lookups around it. The word is lower-cased and mapped
 * through aliases to a PURL type. The name is then split into namespace and name by rules that
 * depend on the type, folded by case where the type requires it, and escaped with the component
 * set, which keeps sub-delimiters. A name the type cannot represent gives empty text. MakePURL
 * returns the same parts as a value whose ToString uses the formatter, which escapes more.
 */
#include "identity/purl/ecosystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "identity/purl/types.h"

namespace tarnwick::purl {
namespace {

// An empty want means the name is unrepresentable for that ecosystem.
struct KeyCase {
  std::string_view eco, name, version, want;
};

// All three inputs are printed on failure, since one name can succeed under one ecosystem and fail
// under another.
void expectKeys(std::initializer_list<KeyCase> cases) {
  for (const KeyCase& c : cases) {
    EXPECT_EQ(MakePURLString(c.eco, c.name, c.version), c.want)
        << "ecosystem=" << c.eco << " name=" << c.name << " version=" << c.version;
  }
}

TEST(MakePURLString, WorkedExamples) {
  // The splits vary by type. maven turns "group:artifact" into namespace and name; github-actions
  // keeps only owner and repo and drops the deeper path; swift takes "scope.name" but rejects
  // "scope/name"; oci keeps the whole repository as the name, with its slash escaped. pypi turns
  // underscores into hyphens and lower-cases, and cargo escapes "+" in the version.
  expectKeys({
      {"npm", "@babel/core", "7.24.0", "pkg:npm/%40babel/core@7.24.0"},
      {"npm", "lodash", "", "pkg:npm/lodash"},
      {"pypi", "Django_REST.framework", "3.15.1", "pkg:pypi/django-rest.framework@3.15.1"},
      {"pypi", "foo", "1!2.0", "pkg:pypi/foo@1!2.0"},
      {"maven", "org.apache.commons:commons-lang3", "3.14.0", "pkg:maven/org.apache.commons/commons-lang3@3.14.0"},
      {"go", "codehost/Acme/Widgets/client", "v0.11.29", "pkg:golang/codehost/Acme/Widgets/client@v0.11.29"},
      {"composer", "Monolog/Monolog", "3.5.0", "pkg:composer/monolog/monolog@3.5.0"},
      {"gem", "rails", "7.1.3", "pkg:gem/rails@7.1.3"},
      {"cargo", "serde", "1.0.197+build.1", "pkg:cargo/serde@1.0.197%2Bbuild.1"},
      {"nuget", "Newtonsoft.Json", "13.0.3", "pkg:nuget/Newtonsoft.Json@13.0.3"},
      {"alpine", "curl", "8.5.0-r0", "pkg:apk/alpine/curl@8.5.0-r0"},
      {"arch", "linux", "6.7.4.arch1-1", "pkg:alpm/arch/linux@6.7.4.arch1-1"},
      {"freebsd", "Curl", "8.6.0", "pkg:bsd/freebsd/Curl@8.6.0"},
      {"deb", "LibC6", "2.36-9", "pkg:deb/libc6@2.36-9"},
      {"oci", "library/nginx", "sha256:0a1b", "pkg:oci/library%2Fnginx@sha256:0a1b"},
      {"docker", "library/nginx", "1.25", "pkg:docker/library/nginx@1.25"},
      {"github-actions", "actions/checkout/sub/dir", "v4", "pkg:githubactions/actions/checkout@v4"},
      {"vscode-extension", "Acme-Tools.Linter", "2024.2.0", "pkg:vscode-extension/acme-tools/linter@2024.2.0"},
      {"swift", "codehost/acme/swift-kit", "2.64.0", "pkg:swift/codehost/acme/swift-kit@2.64.0"},
      {"swift", "acme.swift-kit", "2.64.0", "pkg:swift/acme/swift-kit@2.64.0"},
      {"swift", "acme/swift-kit", "2.64.0", ""},
      {"git", "codehost/owner/repo", "abc123", "pkg:git/codehost/owner/repo@abc123"},
  });
}

TEST(MakePURLString, EscapesWithTheComponentSet) {
  // A version made only of spaces is still written, so only an empty version drops the "@". maven
  // splits at the first colon only.
  expectKeys({
      // Sub-delimiters stay; "/", "@", "+", space, "%", "?" and "#" are escaped.
      {"generic", "a!$&'()*,;=b", "1", "pkg:generic/a!$&'()*,;=b@1"},
      {"generic", "a/b@c", "1+2 3", "pkg:generic/a%2Fb%40c@1%2B2%203"},
      {"generic", "x%?#", "", "pkg:generic/x%25%3F%23"},
      {"npm", "lodash", "   ", "pkg:npm/lodash@%20%20%20"},
      // Each byte of a multi-byte character is escaped on its own.
      {"npm", "caf\xc3\xa9", "", "pkg:npm/caf%C3%A9"},
      {"maven", "g:a:x", "1", "pkg:maven/g/a:x@1"},
  });
}

TEST(MakePURLString, EcosystemWordsAndAliases) {
  // An unknown ecosystem word becomes the type itself, and its name is neither folded nor split.
  expectKeys({
      {"PyPI", "requests", "", "pkg:pypi/requests"},
      {"rubygems", "rails", "", "pkg:gem/rails"},
      {"GEM", "rails", "", "pkg:gem/rails"},
      {"packagist", "a/b", "", "pkg:composer/a/b"},
      {"golang", "codehost/x", "", "pkg:golang/codehost/x"},
      {"Go", "codehost/x", "", "pkg:golang/codehost/x"},
      {"something-else", "Name", "1", "pkg:something-else/Name@1"},
  });
}

TEST(MakePURLString, NamespaceSplitPerEcosystem) {
  // golang and docker collapse empty path segments, while a leading slash stays in the golang
  // name, escaped. composer splits at the first slash only, and helm and freebsd do not split at
  // all.
  expectKeys({
      {"npm", "@scope", "", "pkg:npm/%40scope"},  // a scope alone stays the name
      {"npm", "a/b", "", "pkg:npm/a%2Fb"},        // only scoped names split
      {"golang", "/leading", "", "pkg:golang/%2Fleading"},
      {"golang", "codehost//acme/", "v1", "pkg:golang/codehost/acme/@v1"},
      {"docker", "a//b/c", "", "pkg:docker/a/b/c"},
      {"composer", "vendor/pkg/extra", "", "pkg:composer/vendor/pkg%2Fextra"},
      {"github-actions", "owner", "", "pkg:githubactions/owner"},
      {"github-actions", "owner/repo", "", "pkg:githubactions/owner/repo"},
      {"helm", "bitnami/nginx", "", "pkg:helm/bitnami%2Fnginx"},
      {"freebsd", "a/b", "", "pkg:bsd/freebsd/a%2Fb"},
  });
}

TEST(MakePURLString, CaseFoldingFollowsTheType) {
  // apk, deb, pypi and composer lower-case the name; golang, bsd, rpm, npm and maven keep its
  // case; huggingface keeps the name but lower-cases the version. The replacement character for
  // invalid bytes is escaped as its three UTF-8 bytes.
  expectKeys({
      {"go", "codehost/Acme/Widgets", "V1", "pkg:golang/codehost/Acme/Widgets@V1"},
      {"freebsd", "Curl", "", "pkg:bsd/freebsd/Curl"},
      {"alpine", "Curl", "", "pkg:apk/alpine/curl"},
      {"deb", "LibC6", "", "pkg:deb/libc6"},
      {"rpm", "Kernel", "", "pkg:rpm/Kernel"},
      {"npm", "@Scope/Pkg", "", "pkg:npm/%40Scope/Pkg"},
      {"maven", "Org.Group:Artifact", "", "pkg:maven/Org.Group/Artifact"},
      {"huggingface", "Org/Model", "ABCDEF", "pkg:huggingface/Org%2FModel@abcdef"},
      // Full Unicode lower-casing, not just ASCII.
      {"deb", "\xc3\x84PFEL", "", "pkg:deb/%C3%A4pfel"},
      {"deb", "\xd4\xb1", "", "pkg:deb/%D5%A1"},  // Armenian capital AYB
      // The folding must not depend on the host's locale files: blocks
      // beyond the common European scripts fold too.
      {"deb", "\xc6\x81", "", "pkg:deb/%C9%93"},              // Latin Extended-B
      {"deb", "\xc7\x85", "", "pkg:deb/%C7%86"},              // title-case digraph
      {"deb", "\xe1\x82\xa0", "", "pkg:deb/%E2%B4%80"},       // Georgian
      {"deb", "\xe1\x8e\xa0", "", "pkg:deb/%EA%AD%B0"},       // Cherokee
      {"deb", "\xe1\xba\x9e", "", "pkg:deb/%C3%9F"},          // capital sharp s
      {"deb", "\xe2\x84\xaa", "", "pkg:deb/k"},               // Kelvin sign
      {"deb", "\xc4\xb0", "", "pkg:deb/i"},                   // dotted capital I
      {"deb", "\xef\xbc\xa1", "", "pkg:deb/%EF%BD%81"},       // fullwidth A
      {"deb", "\xf0\x90\x90\x80", "", "pkg:deb/%F0%90%90%A8"},  // Deseret, four bytes
      {"deb", "\xc3\x9f\xe2\x84\xa2", "", "pkg:deb/%C3%9F%E2%84%A2"},  // no mapping: kept
      // Bytes that are not UTF-8 fold to U+FFFD.
      {"deb", "A\xff", "", "pkg:deb/a%EF%BF%BD"},
  });
}

TEST(MakePURLString, UnrepresentableNamesGiveEmptyText) {
  // git needs at least two segments with no empty one, and vscode-extension needs a non-empty
  // publisher and name around a dot. swift takes either a host path with no empty segments, which
  // two segments do not satisfy, or exactly one dot. The cases show that a scope may not start
  // with a hyphen or contain two hyphens in a row, and that a name may not end in an underscore.
  expectKeys({
      {"git", "codehost", "", ""},
      {"git", "/owner/repo", "", ""},
      {"git", "codehost/", "", ""},
      {"git", "codehost/owner/", "", ""},
      {"git", "codehost//repo", "", ""},
      {"git", "codehost/owner//repo", "", ""},
      {"vscode-extension", "nodot", "", ""},
      {"vscode-extension", ".name", "", ""},
      {"vscode-extension", "pub.", "", ""},
      {"swift", "a//b/c", "", ""},
      {"swift", "/a/b", "", ""},
      {"swift", "a/b/", "", ""},
      {"swift", "a/b/c/", "", ""},
      {"swift", "a.b.c", "", ""},
      {"swift", "-acme.kit", "", ""},
      {"swift", "ac--me.kit", "", ""},
      {"swift", "acme.kit_", "", ""},
      {"swift", "acme.swift.kit", "", ""},
      {"swift", "nodot", "", ""},
  });
}

TEST(MakePURLString, SwiftIdentityLimits) {
  // A scope may be up to 39 characters and a name up to 100; one more character gives empty text.
  // Case is kept, and an underscore inside the name is allowed.
  std::string scope39(39, 'a'), scope40(40, 'a'), name100(100, 'n'), name101(101, 'n');
  EXPECT_EQ(MakePURLString("swift", scope39 + ".kit", ""), "pkg:swift/" + scope39 + "/kit");
  EXPECT_EQ(MakePURLString("swift", scope40 + ".kit", ""), "");
  EXPECT_EQ(MakePURLString("swift", "acme." + name100, ""), "pkg:swift/acme/" + name100);
  EXPECT_EQ(MakePURLString("swift", "acme." + name101, ""), "");
  EXPECT_EQ(MakePURLString("swift", "Acme.My_Kit-2", "1"), "pkg:swift/Acme/My_Kit-2@1");
}

TEST(MakePURLString, EmptyAndInvalidPartsSkipNormalisation) {
  // An empty name still yields "pkg:type/" with any "@version" after it. Normalisation is skipped
  // for empty parts and for a type that is not valid, such as one containing a space.
  expectKeys({
      {"npm", "", "1.0", "pkg:npm/@1.0"},
      {"deb", "", "", "pkg:deb/"},
      // An invalid type keeps the name exactly as given.
      {"bad type", "Na_me", "", "pkg:bad type/Na_me"},
  });
}

TEST(MakePURLString, GitUsesTheFormatterText) {
  // The formatter escapes the sub-delimiters that the other keys keep.
  expectKeys({
      {"git", "codehost/owner/repo", "v(1)", "pkg:git/codehost/owner/repo@v%281%29"},
      {"git", "codehost/repo", "", "pkg:git/codehost/repo"},
  });
}

TEST(EcosystemToPURLType, MapsAliasesAndTypeSpellings) {
  struct Case {
    std::string_view eco, want;
  };
  // These map toward PURL types (alpine to apk), unlike NormalizeEcosystem, which maps toward
  // ecosystem words.
  for (const Case& c : std::initializer_list<Case>{
           {"Go", "golang"}, {"gem", "gem"}, {"rubygems", "gem"}, {"composer", "composer"},
           {"packagist", "composer"}, {"alpine", "apk"}, {"arch", "alpm"}, {"freebsd", "bsd"},
           {"github-actions", "githubactions"}, {"NPM", "npm"}, {"docker", "docker"}, {"vscode-extension", "vscode-extension"},
       }) {
    EXPECT_EQ(EcosystemToPURLType(c.eco), c.want) << c.eco;
  }
}

TEST(NormalizeEcosystem, LowerCasesAndAppliesAliasesOnly) {
  // Aliases go toward ecosystem words (gem to rubygems, composer to packagist), and lower-casing
  // covers non-ASCII letters.
  EXPECT_EQ(NormalizeEcosystem("GO"), "golang");
  EXPECT_EQ(NormalizeEcosystem("gem"), "rubygems");
  EXPECT_EQ(NormalizeEcosystem("composer"), "packagist");
  EXPECT_EQ(NormalizeEcosystem("Alpine"), "alpine");  // the type table is not applied
  EXPECT_EQ(NormalizeEcosystem("\xc3\x9c"), "\xc3\xbc");
}

TEST(PURLTypeToEcosystem, ReadsTheTypeTableBackwards) {
  struct Case {
    std::string_view type, want;
  };
  // Types with no entry in the table come back unchanged.
  for (const Case& c : std::initializer_list<Case>{
           {"apk", "alpine"}, {"alpm", "arch"}, {"bsd", "freebsd"}, {"gem", "rubygems"},
           {"composer", "packagist"}, {"githubactions", "github-actions"}, {"npm", "npm"}, {"golang", "golang"},
       }) {
    EXPECT_EQ(PURLTypeToEcosystem(c.type), c.want) << c.type;
  }
}

TEST(SupportedEcosystems, TypesThenExtraWordsEachOnce) {
  // The list starts with KnownTypes in the same order and then adds ecosystem words that are not
  // themselves types. Comparing the set size with the list size checks that no word appears twice.
  std::vector<std::string> all = SupportedEcosystems();
  std::vector<std::string> types = KnownTypes();
  ASSERT_GE(all.size(), types.size());
  EXPECT_TRUE(std::equal(types.begin(), types.end(), all.begin()));
  std::set<std::string> extra(all.begin() + types.size(), all.end());
  EXPECT_EQ(extra, (std::set<std::string>{"go", "alpine", "arch", "freebsd", "rubygems", "packagist",
                                          "github-actions"}));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
}

TEST(MakePURL, BuildsANormalisedValue) {
  // composer lower-cases both namespace and name, while golang splits at the last slash and keeps
  // case.
  auto p = MakePURL("composer", "Monolog/Monolog", "3.5.0");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Type, "composer");
  EXPECT_EQ(p->Namespace, "monolog");
  EXPECT_EQ(p->Name, "monolog");
  EXPECT_EQ(p->Version, "3.5.0");
  EXPECT_TRUE(p->Qualifiers.empty());

  auto go = MakePURL("go", "codehost/Acme/Widgets", "");
  ASSERT_TRUE(go.has_value());
  EXPECT_EQ(go->Namespace, "codehost/Acme");
  EXPECT_EQ(go->Name, "Widgets");

  // Formatter text: the PEP 440 epoch's "!" is escaped here, not in the key.
  auto py = MakePURL("pypi", "foo", "1!2.0");
  ASSERT_TRUE(py.has_value());
  EXPECT_EQ(py->ToString(), "pkg:pypi/foo@1%212.0");

  // An unrepresentable name gives no value at all rather than an empty one.
  EXPECT_FALSE(MakePURL("swift", "acme/kit", "1").has_value());
  EXPECT_FALSE(MakePURL("git", "nohost", "").has_value());
}

}  // namespace
}  // namespace tarnwick::purl
