/*
 * Tests the key helpers built on package URL text. PolicyPackageKey lower-cases Go module keys and
 * leaves every other key as it is. Its View variant returns a view of the input itself for keys
 * that are not Go modules' and may place a folded key in the caller's buffer. WithVersionString
 * parses a key and formats it again with a new version, and returns empty text when parsing fails.
 * MakeCacheStrings builds the package and version keys from an ecosystem word, a name and a
 * version through the formatter, whose escaping differs from MakePURLString only on
 * sub-delimiters.
 */
#include "identity/packageurl/keys.h"

#include <gtest/gtest.h>

#include <cctype>

#include "identity/purl/ecosystem.h"

namespace tarnwick::packageurl {
namespace {

TEST(PolicyPackageKey, FoldsGoModulesOnly) {
  struct Case {
    std::string_view in, want;
  };
  // Only the exact prefix "pkg:golang/" triggers folding; an upper-case scheme or type, or a
  // longer type, is left alone. Folding also covers non-ASCII letters, and empty input gives empty
  // output.
  for (const Case& c : std::initializer_list<Case>{
           {"pkg:golang/codehost/Acme/Widgets@v1.0.0", "pkg:golang/codehost/acme/widgets@v1.0.0"},
           {"pkg:golang/codehost/\xc3\x84pfel", "pkg:golang/codehost/\xc3\xa4pfel"},
           {"pkg:npm/Foo", "pkg:npm/Foo"},
           {"PKG:golang/X", "PKG:golang/X"},
           {"pkg:Golang/X", "pkg:Golang/X"},
           {"pkg:golangx/X", "pkg:golangx/X"},
           {"", ""},
       }) {
    EXPECT_EQ(PolicyPackageKey(c.in), c.want) << c.in;
    std::string buf;
    // buf must outlive view, because a folded key may live in it.
    std::string_view view = PolicyPackageKeyView(c.in, buf);
    EXPECT_EQ(view, c.want) << c.in;
    // A key that is not a Go module's is the text itself, not a copy.
    if (!c.in.starts_with("pkg:golang/")) {
      EXPECT_EQ(view.data(), c.in.data()) << c.in;
    }
  }
}

TEST(WithVersionString, ReformatsWithAnotherVersion) {
  struct Case {
    std::string_view in, version, want;
  };
  // An empty version drops the "@" part. Text that is not a PURL, or that has no name, yields
  // empty text. The pypi epoch "!" stays unescaped here, as in MakePURLString.
  for (const Case& c : std::initializer_list<Case>{
           {"pkg:npm/foo@1.0.0", "2.0.0", "pkg:npm/foo@2.0.0"},
           {"pkg:npm/foo@1.0.0", "", "pkg:npm/foo"},
           {"pkg:npm/foo", "1.0", "pkg:npm/foo@1.0"},
           {"pkg:npm/%40scope/foo", "1.0", "pkg:npm/%40scope/foo@1.0"},
           {"pkg:pypi/foo@1!2.0", "1!3.0", "pkg:pypi/foo@1!3.0"},
           {"pkg:generic/swift-registry/acme.kit", "1.2.0", "pkg:generic/swift-registry/acme.kit@1.2.0"},
           {"pkg:git/codehost/owner/repo@a", "b", "pkg:git/codehost/owner/repo@b"},
           {"not a purl", "1", ""},
           {"pkg:npm/", "1", ""},
       }) {
    EXPECT_EQ(WithVersionString(c.in, c.version), c.want) << c.in;
  }
}

// The version pages look a version row up by the stored package row's key
// and a version: the key must be the one the cache wrote for that version,
// whatever punctuation the name or the version holds.
TEST(WithVersionString, FindsTheStoredVersionKeyOfEveryPunctuatedName) {
  // Covers every printable ASCII punctuation byte from 0x21 to 0x7e, in both the name and the
  // version, under seven ecosystem words.
  for (std::string_view eco : {"generic", "npm", "pypi", "cargo", "maven", "golang", "packagist"}) {
    for (char c = 0x21; c < 0x7f; ++c) {
      if (std::isalnum(static_cast<unsigned char>(c))) continue;
      const std::string name = std::string("odd") + c + "name", version = std::string("1.0") + c + "x";
      const std::string pkg = purl::MakePURLString(eco, name, ""), stored = purl::MakePURLString(eco, name, version);
      // Skips names that the ecosystem cannot represent, for which MakePURLString returns empty
      // text.
      if (pkg.empty()) continue;
      EXPECT_EQ(WithVersionString(pkg, version), stored) << eco << " " << name << " " << version;
    }
  }
}

TEST(MakeCacheStrings, FormatterKeys) {
  struct Case {
    std::string_view eco, name, version, pkg, ver;
  };
  // A swift name in "scope.name" form maps to pkg:generic with a swift-registry namespace and is
  // lower-cased. A name with a host path uses pkg:swift. A name of neither shape, or a git name
  // without a host, gives empty text for both keys. The ecosystem word is case-insensitive.
  for (const Case& c : std::initializer_list<Case>{
           {"npm", "@scope/pkg", "1.0.0", "pkg:npm/%40scope/pkg", "pkg:npm/%40scope/pkg@1.0.0"},
           {"swift", "Acme/Kit", "1.2.0", "pkg:generic/swift-registry/acme.kit",
            "pkg:generic/swift-registry/acme.kit@1.2.0"},
           {"Swift", "ACME.Kit", "", "pkg:generic/swift-registry/acme.kit", "pkg:generic/swift-registry/acme.kit"},
           {"swift", "codehost/acme/kit", "2", "pkg:swift/codehost/acme/kit", "pkg:swift/codehost/acme/kit@2"},
           {"swift", "a.b.c", "1", "", ""},
           {"swift", "acme/", "1", "", ""},
           {"go", "codehost/Acme/W", "v1", "pkg:golang/codehost/Acme/W", "pkg:golang/codehost/Acme/W@v1"},
           {"pypi", "Foo_Bar", "1!2", "pkg:pypi/foo-bar", "pkg:pypi/foo-bar@1%212"},
           {"git", "nohost", "1", "", ""},
       }) {
    CacheStrings got = MakeCacheStrings(c.eco, c.name, c.version);
    EXPECT_EQ(got.Package, c.pkg) << c.eco << " " << c.name;
    EXPECT_EQ(got.Version, c.ver) << c.eco << " " << c.name;
  }
}

TEST(MakeCacheStrings, MatchesIdentityKeysUnlessSubDelimitersOccur) {
  auto [pkg, ver] = MakeCacheStrings("npm", "@scope/pkg", "1.0.0");
  EXPECT_EQ(pkg, purl::MakePURLString("npm", "@scope/pkg", ""));
  EXPECT_EQ(ver, purl::MakePURLString("npm", "@scope/pkg", "1.0.0"));

  // The formatter escapes "(" and ")" in the version while the identity key keeps them, so the two
  // keys differ here.
  auto withParen = MakeCacheStrings("npm", "pkg", "1.0.0(x)");
  EXPECT_EQ(withParen.Version, "pkg:npm/pkg@1.0.0%28x%29");
  EXPECT_EQ(purl::MakePURLString("npm", "pkg", "1.0.0(x)"), "pkg:npm/pkg@1.0.0(x)");
}

}  // namespace
}  // namespace tarnwick::packageurl
