// The Swift handler's plain rules: identifiers, cache keys, links, digests,
// identities and retention keys.
#include <gtest/gtest.h>

#include "handlers/swift/handler.h"
#include "identity/purl/purl.h"

namespace tarnwick::handler {
namespace {

// Each row checks a scope and a name together. Scopes take 39 characters but not 40, and names
// take 100 but not 101. A single hyphen may join alphanumeric runs in both, and a single
// underscore may do so only in names. Both validators refuse doubled, leading or trailing
// separators, empty strings, non-ASCII bytes, dots, spaces and percent signs.
TEST(SwiftRules, Identifiers) {
  struct Case {
    std::string scope, name;
    bool scopeOK, nameOK;
  } cases[] = {
      {"mona", "LinkedList", true, true},
      {std::string(39, 'a'), std::string(100, 'b'), true, true},
      {std::string(40, 'a'), std::string(101, 'b'), false, false},
      {"a-b", "a-b_c", true, true},
      {"a_b", "a__b", false, false},
      {"a--b", "a-_b", false, false},
      {"-ab", "_ab", false, false},
      {"ab-", "ab_", false, false},
      {"", "", false, false},
      {"caf\xc3\xa9", "na\xc3\xafve", false, false},
      {"a.b", "a.b", false, false},
      {"a b", "a%20b", false, false},
  };
  for (const Case& c : cases) {
    // The trace labels any failure with its row's pair, so that one table can hold every case.
    SCOPED_TRACE(c.scope + " / " + c.name);
    EXPECT_EQ(validSwiftScope(c.scope), c.scopeOK);
    EXPECT_EQ(validSwiftName(c.name), c.nameOK);
  }
}

// The version check refuses empty values, "." and "..", slashes, backslashes and CR LF. It accepts
// "..." and "v 1", so it screens for path and header breakage rather than demanding a version
// syntax.
TEST(SwiftRules, PackageReferences) {
  struct Case {
    std::string version;
    bool ok;
  } cases[] = {
      {"1.0.0", true}, {"1.0.0-beta.1+exp", true}, {"", false},       {".", false},
      {"..", false},   {"1/0", false},             {"1\\0", false},  {"1.0\r\nX: y", false},
      {"...", true},   {"v 1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(validSwiftPackageReference("mona", "LinkedList", c.version), c.ok);
  }
  // The whole reference fails when the scope or the name fails, even with a good version.
  EXPECT_FALSE(validSwiftPackageReference("my_org", "pkg", "1.0.0"));
  EXPECT_FALSE(validSwiftPackageReference("mona", "a.b", "1.0.0"));
}

TEST(SwiftRules, ManifestKeys) {
  const std::string five = swiftManifestCacheKey("mona", "ll", "1.0.0", "swift-version=5");
  struct Case {
    std::string query;
    bool same;
  } cases[] = {
      {"swift-version=5.0", true},
      {"swift-version=5.0.0", true},
      {"swift-version=5&swift-version=4", true},
      {"swift-version=5.10", false},
      {"swift-version=5.1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(swiftManifestCacheKey("mona", "ll", "1.0.0", c.query) == five, c.same);
  }
  // Parameters are ordered before keying, so the same pairs sent in any order share a key.
  EXPECT_EQ(swiftManifestCacheKey("mona", "ll", "1.0.0", "b=2&a=1"), swiftManifestCacheKey("mona", "ll", "1.0.0", "a=1&b=2"));
  // A query that does not parse is kept as sent.
  EXPECT_NE(swiftManifestCacheKey("mona", "ll", "1.0.0", "a=1;b=2"), swiftManifestCacheKey("mona", "ll", "1.0.0", "a=1&b=2"));
  // A manifest key is the general metadata key over the parts "manifest", scope, name, version and
  // the raw query.
  EXPECT_EQ(swiftManifestCacheKey("mona", "ll", "1.0.0", "a=1;b=2"),
            swiftMetadataCacheKey({"manifest", "mona", "ll", "1.0.0", "a=1;b=2"}));
  // The parts are separated, so moving a byte between them changes the key.
  EXPECT_NE(swiftMetadataCacheKey({"releases", "ab", "c", ""}), swiftMetadataCacheKey({"releases", "a", "bc", ""}));
  // The key has a fixed length of 64 characters, whatever the parts' sizes.
  EXPECT_EQ(swiftMetadataCacheKey({"a", "b"}).size(), 64u);
}

TEST(SwiftRules, RegistryURLsPointAtTheProxy) {
  // As the two getters show, the constructor drops the trailing slash from both URLs.
  SwiftHandler h(nullptr, "https://proxy.example/", "https://reg.example/api/");
  EXPECT_EQ(h.upstreamURL(), "https://reg.example/api");
  EXPECT_EQ(h.proxyURL(), "https://proxy.example");
  const std::string base = "https://reg.example/api/mona/ll";
  // Each target is resolved against base first, so "1.0.0" replaces the last segment and gives
  // .../mona/1.0.0. Results at or under the upstream URL move under the proxy's "/swift"; scheme
  // and host match case-insensitively, and the fragment is kept. Another host, another scheme, a
  // sibling like "/apis", an outside path or a target that fails to parse comes back exactly as
  // sent.
  struct Case {
    std::string target, want;
  } cases[] = {
      {"https://reg.example/api/mona/ll?page=2", "https://proxy.example/swift/mona/ll?page=2"},
      {"HTTPS://REG.example/api/mona/ll/1.0.0#frag", "https://proxy.example/swift/mona/ll/1.0.0#frag"},
      {"?page=3", "https://proxy.example/swift/mona/ll?page=3"},
      {"/api", "https://proxy.example/swift"},
      {"1.0.0", "https://proxy.example/swift/mona/1.0.0"},
      {"https://other.example/api/mona/ll", "https://other.example/api/mona/ll"},
      {"http://reg.example/api/mona/ll", "http://reg.example/api/mona/ll"},
      {"https://reg.example/apis/mona", "https://reg.example/apis/mona"},
      {"/elsewhere/mona", "/elsewhere/mona"},
      {"%zz", "%zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(h.rewriteRegistryURL(c.target, base), c.want);
  }
  // Every bracketed target in the header goes through the same rewrite, and its parameters are
  // copied unchanged.
  EXPECT_EQ(h.rewriteLinkHeader(R"(<https://reg.example/api/mona/ll/2.0.0>; rel="latest-version", <?page=2>; rel=next)", base),
            R"(<https://proxy.example/swift/mona/ll/2.0.0>; rel="latest-version", <https://proxy.example/swift/mona/ll?page=2>; rel=next)");
  // Unbalanced brackets: the rest is copied as it stands.
  EXPECT_EQ(h.rewriteLinkHeader("<?page=2>; rel=next, <?page=3", base),
            "<https://proxy.example/swift/mona/ll?page=2>; rel=next, <?page=3");
  // The version is percent-encoded as a path segment: the space becomes %20 and "+" stays. The
  // query follows "?" unchanged.
  EXPECT_EQ(h.buildUpstreamURL("mona", "ll", "1.0.0+a b", "Package.swift", "swift-version=5"),
            "https://reg.example/api/mona/ll/1.0.0+a%20b/Package.swift?swift-version=5");
}

TEST(SwiftRules, ReleaseListsAreReencodedSorted) {
  SwiftHandler h(nullptr, "https://proxy.example", "https://reg.example");
  auto out = h.rewriteReleaseURLs(
      "mona", "ll",
      R"({"z": 1.50, "releases": {"2.0.0": {"url": "https://reg.example/mona/ll/2.0.0", "b": {"y": 1e3, "x": 0}},)"
      R"( "1.0.0 beta": {"url": "x"}, "0.9.0": {"problem": {"status": 410}}}, "a": "\u00e9"})");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out,
            R"({"a":"\u00e9","releases":{"0.9.0":{"problem":{"status":410}},)"
            R"("1.0.0 beta":{"url":"https://proxy.example/swift/mona/ll/1.0.0%20beta"},)"
            R"("2.0.0":{"b":{"x":0,"y":1e3},"url":"https://proxy.example/swift/mona/ll/2.0.0"}},"z":1.50})");
  // When "releases" is an array, the input comes back byte for byte, spacing included, so nothing
  // is re-encoded.
  const std::string array = R"({"releases": ["1.0.0"], "b": 1})";
  EXPECT_EQ(h.rewriteReleaseURLs("mona", "ll", array).value(), array);
  // The 600-deep array is well-formed JSON yet fails, so nesting is limited below that depth.
  for (const std::string& bad : std::vector<std::string>{"not json", "[1]", "{\"releases\": {", std::string(600, '[') + std::string(600, ']')}) {
    EXPECT_FALSE(h.rewriteReleaseURLs("mona", "ll", bad)) << bad.substr(0, 20);
  }
}

// A link yields its query only when it carries the asked rel and its target, resolved against
// base, is base itself plus a query. Rel names match case-insensitively among space-separated
// values, and spacing around ";" and "=" is tolerated. A repeated rel parameter, a comma inside a
// quoted value, a missing rel, another host or path, no query, or a target that fails to parse
// each yield nothing.
TEST(SwiftRules, LinkQueries) {
  const std::string base = "https://reg.example/api/mona/ll";
  struct Case {
    std::string link, rel;
    std::vector<std::string> want;
  } cases[] = {
      {R"(<?page=2>; rel="next")", "next", {"page=2"}},
      {R"(<https://reg.example/api/mona/ll?page=2>; rel=next, <?page=9>; rel="last")", "next", {"page=2"}},
      {R"(<?page=2>; rel="prev NEXT")", "next", {"page=2"}},
      {R"(<?page=2>; REL = "Next" ; x=y)", "next", {"page=2"}},
      {R"(<?page=2> ; rel="next")", "next", {"page=2"}},
      {R"(<?page=2>; rel="next"; rel="next")", "next", {}},
      {R"(<?page=3>; title="a, <?page=2>; rel=next"; rel="prev")", "next", {}},
      {R"(<?page=2>)", "next", {}},
      {R"(<https://other.example/api/mona/ll?page=2>; rel="next")", "next", {}},
      {R"(<https://reg.example/api/mona/other?page=2>; rel="next")", "next", {}},
      {R"(<https://reg.example/api/mona/ll>; rel="next")", "next", {}},
      {R"(<%zz>; rel="next")", "next", {}},
      {R"(<https://reg.example/api/mona/ll/1.0.0/Package.swift?swift-version=5.7>; rel="alternate", <?swift-version=4>; rel=alternate)",
       "alternate", {"swift-version=4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(swiftLinkQueries(c.link, c.rel, base), c.want);
  }
  // A base that fails to parse yields no queries at all.
  EXPECT_TRUE(swiftLinkQueries("<?page=2>; rel=next", "next", "%zz").empty());
}

TEST(SwiftRules, ChecksumsAndDigests) {
  const std::string hex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Normalizing lower-cases a 64-digit hex digest.
  EXPECT_EQ(normalizeSwiftChecksum(upper).value(), hex);
  // The header is "sha-256=" followed by the base64 of the 32 raw digest bytes, not of the hex
  // text.
  EXPECT_EQ(swiftDigestHeader(hex), "sha-256=n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=");
  EXPECT_EQ(swiftDigestHeader(upper), swiftDigestHeader(hex));
  // Empty, 62-digit and 66-digit values and non-hex digits each fail to normalize and give an
  // empty header.
  for (const std::string& bad : std::vector<std::string>{"", hex.substr(2), hex + "00", "zz" + hex.substr(2)}) {
    EXPECT_FALSE(normalizeSwiftChecksum(bad));
    EXPECT_EQ(swiftDigestHeader(bad), "");
  }
  EXPECT_EQ(normalizeSwiftChecksum("x").error().Message(), "source archive checksum is not a SHA-256 digest");
}

TEST(SwiftRules, Identities) {
  const std::string src = "https://github.com/mona/ll";
  // Each identifier splits at its first dot, so "octo.ll.extra" becomes scope octo and name
  // ll.extra, and case is kept. Other top-level members are ignored.
  auto two = SwiftIdentitiesOf(R"({"identifiers": ["Mona.LinkedList", "octo.ll.extra"], "x": 1})", src);
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(*two, (std::vector<SwiftIdentity>{{"Mona", "LinkedList"}, {"octo", "ll.extra"}}));
  // SwiftIdentityOf returns the first identity of the list.
  EXPECT_EQ(SwiftIdentityOf(R"({"identifiers": ["a.b", "c.d"]})", src).value(), (SwiftIdentity{"a", "b"}));
  // An empty or missing list reads as no package. One entry without a dot, or with an empty side,
  // fails the whole list even after valid entries, and the error quotes that entry.
  struct Case {
    std::string doc, want;
  } cases[] = {
      {R"({"identifiers": []})", "the Swift registry has no package for " + src},
      {R"({})", "the Swift registry has no package for " + src},
      {R"({"identifiers": ["a.b", "nodot"]})",
       "the Swift registry answered " + src + " with the invalid identity \"nodot\""},
      {R"({"identifiers": [".b"]})", "the Swift registry answered " + src + " with the invalid identity \".b\""},
      {R"({"identifiers": ["a."]})", "the Swift registry answered " + src + " with the invalid identity \"a.\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto got = SwiftIdentitiesOf(c.doc, src);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // A non-object document, a non-array list, a non-string entry or 100-deep nesting each fail with
  // the parse prefix naming the source URL.
  for (const std::string& bad : std::vector<std::string>{"nope", "[]", R"({"identifiers": "a.b"})", R"({"identifiers": [1]})",
                          std::string(100, '[') + std::string(100, ']')}) {
    auto got = SwiftIdentitiesOf(bad, src);
    ASSERT_FALSE(got) << bad.substr(0, 20);
    EXPECT_TRUE(got.error().Message().starts_with("parsing the Swift registry's identifiers for " + src + ": "))
        << got.error().Message();
  }
}

TEST(SwiftRules, SourceURLsAndRetentionKeys) {
  EXPECT_EQ(SwiftSourceURL("github.com/mona/ll"), "https://github.com/mona/ll");
  EXPECT_EQ(SwiftSourceURL("mona/ll"), "");
  EXPECT_EQ(SwiftSourceURL("github.com"), "");
  // A pkg:swift URL with a host namespace yields a source URL but no retention key. Registry-style
  // swift and generic swift-registry URLs share one lower-cased key "scope.name". A dotless entry,
  // another generic namespace, an invalid scope or another type yields no key.
  struct Case {
    std::string purl, source;
    std::optional<std::string> key;
  } cases[] = {
      {"pkg:swift/github.com/mona/ll@1.0.0", "https://github.com/mona/ll", std::nullopt},
      {"pkg:swift/Mona/LinkedList", "", "pkg:generic/swift-registry/mona.linkedlist"},
      {"pkg:generic/swift-registry/Mona.LinkedList", "", "pkg:generic/swift-registry/mona.linkedlist"},
      {"pkg:generic/swift-registry/nodot", "", std::nullopt},
      {"pkg:generic/other/mona.ll", "", std::nullopt},
      {"pkg:swift/my_org/pkg", "", std::nullopt},
      {"pkg:npm/mona/ll", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.purl);
    auto p = purl::Parse(c.purl);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(SwiftSourcePURL(*p), c.source);
    EXPECT_EQ(swiftRetentionKey(&*p), c.key);
  }
  // A null package URL yields no key rather than failing.
  EXPECT_EQ(swiftRetentionKey(nullptr), std::nullopt);
}

TEST(SwiftRules, ArchiveIdentity) {
  // The archive key joins scope and name with "/" for the package name and with "." for the
  // generic swift-registry package URL. The file name is "name-version.zip", and the version URL
  // appends "@version".
  auto key = swiftSourceArchiveKey("mona", "linkedlist", "1.0.0");
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->packageName, "mona/linkedlist");
  EXPECT_EQ(key->filename, "linkedlist-1.0.0.zip");
  EXPECT_EQ(key->packagePURL, "pkg:generic/swift-registry/mona.linkedlist");
  EXPECT_EQ(key->versionPURL, "pkg:generic/swift-registry/mona.linkedlist@1.0.0");
}

}  // namespace
}  // namespace tarnwick::handler
