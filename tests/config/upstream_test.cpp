/*
 * Tests the upstream part of the configuration: picking credentials for a request URL, building
 * auth headers, spotting dot segments, path globs for git and generic upstreams, generic artifact
 * regexes, absolute-URL checks, OCI mirror host keys, and the errors UpstreamConfig::Validate
 * reports. Most tests are tables of cases run through one loop. The Validate table starts each
 * case from an empty UpstreamConfig, applies one mutation, and expects either success or the first
 * problem's exact message, so the order of checks is part of what is tested. Two cases use real
 * environment variables, set and unset in the test.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <cstdlib>

#include "base/text.h"
#include "config/glob.h"
#include "config/upstream.h"

namespace tarnwick::config {
namespace {

// Each prefix gets a bearer credential whose token is the given string.
UpstreamConfig withAuth(std::initializer_list<std::pair<std::string, std::string>> prefixes) {
  UpstreamConfig u;
  for (const auto& [prefix, token] : prefixes) u.Auth[prefix] = AuthConfig{"bearer", token};
  return u;
}

TEST(AuthForURL, PrefixMatching) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> prefixes;
    std::string request;
    std::string wantToken;  // empty: no credential
  };
  // Of a root and an org prefix, the org one wins for URLs under it. Scheme and host compare
  // case-insensitively and port 443 equals no port, but another scheme or port misses. A prefix
  // with a query needs that exact query, while one without matches any query. Paths match only at
  // segment boundaries ("/org" misses "/organisation"), and any dot segment in the request, plain,
  // encoded, with ';' or with backslashes, gets nothing. Userinfo and fragment in a prefix are
  // ignored, an unparsable prefix is skipped, and a request without a scheme gets nothing.
  for (const Case& c : std::initializer_list<Case>{
           {{{"https://h.example.com", "root"}, {"https://h.example.com/org/", "org"}}, "https://h.example.com/org/repo", "org"},
           {{{"https://h.example.com", "root"}, {"https://h.example.com/org/", "org"}}, "https://h.example.com/other", "root"},
           {{{"https://h.example.com:443/x", "t"}}, "https://h.example.com/x/y", "t"},
           {{{"https://H.Example.com/x", "t"}}, "HTTPS://h.example.com/x", "t"},
           {{{"http://h.example.com/x", "t"}}, "https://h.example.com/x/y", ""},
           {{{"https://h.example.com:8443/x", "t"}}, "https://h.example.com/x/y", ""},
           {{{"https://h.example.com/x?a=1", "t"}}, "https://h.example.com/x?a=1", "t"},
           {{{"https://h.example.com/x?a=1", "t"}}, "https://h.example.com/x?a=2", ""},
           {{{"https://h.example.com/x?a=1", "t"}}, "https://h.example.com/x", ""},
           {{{"https://h.example.com/x", "t"}}, "https://h.example.com/x?any=thing", "t"},
           {{{"https://h.example.com/org", "t"}}, "https://h.example.com/organisation", ""},
           {{{"https://h.example.com/org", "t"}}, "https://h.example.com/org", "t"},
           {{{"https://h.example.com/org", "t"}}, "https://h.example.com/org/../secret", ""},
           {{{"https://h.example.com/org", "t"}}, "https://h.example.com/org/%2e%2e/secret", ""},
           {{{"https://h.example.com/org", "t"}}, "https://h.example.com/org/..;x/secret", ""},
           {{{"https://h.example.com/org", "t"}}, "https://h.example.com/org\\..\\secret", ""},
           {{{"https://u:p@h.example.com/org#frag", "t"}}, "https://h.example.com/org/a", "t"},
           {{{"not a url", "t"}, {"https://h.example.com", "ok"}}, "https://h.example.com/a", "ok"},
           {{{"https://h.example.com", "t"}}, "h.example.com/a", ""},
           {{}, "https://h.example.com/a", ""},
       }) {
    UpstreamConfig u;
    for (const auto& [prefix, token] : c.prefixes) u.Auth[prefix] = AuthConfig{"bearer", token};
    auto got = u.AuthForURL(c.request);
    if (c.wantToken.empty()) {
      // The unexpected token is printed to show which prefix matched.
      EXPECT_FALSE(got) << c.request << " got " << (got ? got->Token : "");
    } else {
      ASSERT_TRUE(got) << c.request;
      EXPECT_EQ(got->Token, c.wantToken) << c.request;
    }
  }
}

TEST(AuthForURL, ReturnsACopy) {
  UpstreamConfig u = withAuth({{"https://h.example.com", "t"}});
  auto got = u.AuthForURL("https://h.example.com/a");
  ASSERT_TRUE(got);
  got->Token = "changed";
  // Changing the returned token leaves the stored one as it was.
  EXPECT_EQ(u.Auth.at("https://h.example.com").Token, "t");
}

TEST(AuthConfig, HeaderByType) {
  // Header expands these variables; TW_CFG_NONE is removed so it reads as unset.
  ASSERT_EQ(::setenv("TW_CFG_PASS", "pa:ss", 1), 0);
  ::unsetenv("TW_CFG_NONE");
  struct Case {
    AuthConfig auth;
    std::string name, value;
  };
  // AuthConfig's fields run type, token, username, password, header name, header value. The type
  // is case-insensitive. Both "${NAME}" and "$NAME" are expanded, and a credential that expands
  // from an unset variable yields no header. The header type sends its value even when empty but
  // needs a name. The ecr type yields no header here.
  for (const Case& c : std::initializer_list<Case>{
           {{"basic", "", "user", "${TW_CFG_PASS}"}, "Authorization", "Basic dXNlcjpwYTpzcw=="},
           {{"BASIC", "", "$TW_CFG_NONE", "x"}, "", ""},
           {{"Bearer", "tok"}, "Authorization", "Bearer tok"},
           {{"bearer", "$TW_CFG_NONE"}, "", ""},
           {{"header", "", "", "", "X-Api-Key", "$TW_CFG_PASS"}, "X-Api-Key", "pa:ss"},
           {{"header", "", "", "", "X-Api-Key", ""}, "X-Api-Key", ""},
           {{"header", "", "", "", "", "v"}, "", ""},
           {{"ecr", "tok"}, "", ""},
       }) {
    auto [name, value] = c.auth.Header();
    EXPECT_EQ(name, c.name) << c.auth.Type;
    EXPECT_EQ(value, c.value) << c.auth.Type;
  }
  ::unsetenv("TW_CFG_PASS");
}

// True when a credential prefix lies under the URL or the URL lies under a prefix; a URL that does
// not parse gives false.
TEST(HasAuthWithin, BothDirections) {
  UpstreamConfig org = withAuth({{"https://h.example.com/org/", "t"}});
  EXPECT_TRUE(org.HasAuthWithin("https://h.example.com"));
  EXPECT_TRUE(org.HasAuthWithin("https://h.example.com/org/repo"));
  EXPECT_FALSE(org.HasAuthWithin("https://h.example.com/other"));
  EXPECT_FALSE(org.HasAuthWithin("https://other.example.com"));
  EXPECT_FALSE(org.HasAuthWithin("no url"));
  UpstreamConfig root = withAuth({{"https://h.example.com", "t"}});
  EXPECT_TRUE(root.HasAuthWithin("https://h.example.com/org/repo"));
}

TEST(HasDotSegment, Forms) {
  // A "." or ".." segment counts whether percent-encoded in either case, followed by ';'
  // parameters, or split by backslashes.
  for (std::string_view p : {"/a/./b", "/a/../b", "..", "/a/%2e%2E/b", "/a/..;x/b", "a\\..\\b", "/a/.", "/%2e"}) {
    EXPECT_TRUE(HasDotSegment(p)) << p;
  }
  // "..." and ".b" are not dot segments, and "/%zz/a", whose escape is not valid, is not reported
  // as one.
  for (std::string_view p : {"/a/b", "/a/...", "/a/.b/", "/a/b..", "", "/%zz/a"}) EXPECT_FALSE(HasDotSegment(p)) << p;
}

TEST(PathGlobs, RepoPatternsAndGenericGate) {
  struct Case {
    std::string_view pattern, text;
    bool want;
  };
  // "**" needs the slash before it but allows an empty rest ("org/" matches, "org" does not); "*"
  // stays within one segment; a malformed pattern such as "org/[" matches nothing; a backslash
  // escapes '*'.
  for (const Case& c : std::initializer_list<Case>{
           {"org/**", "org/repo", true},
           {"org/**", "org/a/b", true},
           {"org/**", "org/", true},
           {"org/**", "org", false},
           {"org/**", "other/app", false},
           {"*/**", "a/b", true},
           {"*/**", "a", false},
           {"org/app", "org/app", true},
           {"org/*", "org/a/b", false},
           {"org/[a-c]pp", "org/bpp", true},
           {"org/[", "org/[", false},
           {"org/\\*", "org/*", true},
       }) {
    EXPECT_EQ(matchRepoPattern(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
  }
  // With no patterns every path is allowed, even one with an encoded slash.
  EXPECT_TRUE(GenericPathAllowed({}, "a%2fb"));
  for (std::string_view p : {"files/a%2e", "files/a?b", "files/a#b", "files\\a"}) {
    // An encoded dot, '?', '#' or a backslash is refused even by "**".
    EXPECT_FALSE(GenericPathAllowed({"files/**", "**"}, p)) << p;
  }
  // Matching any one pattern is enough.
  EXPECT_TRUE(GenericPathAllowed({"docs/*", "files/**"}, "files/v1/x.tgz"));
  EXPECT_FALSE(GenericPathAllowed({"docs/*"}, "files/v1/x.tgz"));

  GitUpstream plain{"https://git.example.com", {}};
  // A git upstream with no repos patterns allows every repository.
  EXPECT_TRUE(plain.AllowsRepo("anything/here"));
  GitUpstream fenced{"https://git.example.com", {"org/**"}};
  EXPECT_TRUE(fenced.AllowsRepo("org/app"));
  EXPECT_FALSE(fenced.AllowsRepo("other/app"));
  EXPECT_FALSE(fenced.AllowsRepo("org"));
}

TEST(CompileGenericArtifactPattern, NeedsBothGroups) {
  auto ok = CompileGenericArtifactPattern(R"(tool-(?P<version>[0-9.]+)/(?P<file>.+))");
  ASSERT_TRUE(ok) << ok.error().Message();
  std::string version, file;
  // The match is anchored at both ends, so "xtool-1.2/..." fails below.
  EXPECT_TRUE(RE2::FullMatch("tool-1.2/tool.tgz", **ok, &version, &file));
  EXPECT_EQ(version, "1.2");
  EXPECT_FALSE(RE2::FullMatch("xtool-1.2/tool.tgz", **ok));

  EXPECT_EQ(CompileGenericArtifactPattern("(?P<version>.+)").error().Message(), "missing (?P<file>...) group");
  EXPECT_EQ(CompileGenericArtifactPattern("(?P<file>.+)").error().Message(), "missing (?P<version>...) group");
  // With both groups missing, the version group is the one reported.
  EXPECT_EQ(CompileGenericArtifactPattern(".+").error().Message(), "missing (?P<version>...) group");
  EXPECT_FALSE(CompileGenericArtifactPattern("(unclosed"));
}

TEST(ValidateAbsoluteURL, SchemeAndHost) {
  EXPECT_TRUE(validateAbsoluteURL("f", "https://h.example.com/x"));
  EXPECT_TRUE(validateAbsoluteURL("f", "http://:8080"));
  for (std::string_view bad : {"h.example.com", "/path/only", "", "https://", "%zz://x"}) {
    auto st = validateAbsoluteURL("ui_base_url", bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "invalid ui_base_url " + base::Quote(bad) + ": must be an absolute URL");
  }
}

TEST(OCIMirrorHostKey, SpellingsOfOneHost) {
  struct Case {
    std::string_view in, want;
  };
  // Hosts are lowercased, port 443 is dropped, and a bare IPv6 address gets brackets: "::1" and
  // "[::1]:443" both become "[::1]".
  for (const Case& c : std::initializer_list<Case>{
           {"Mirror.Example.com", "mirror.example.com"},
           {"mirror.example.com:443", "mirror.example.com"},
           {"mirror.example.com:5000", "mirror.example.com:5000"},
           {"[::1]:5000", "[::1]:5000"},
           {"[::1]:443", "[::1]"},
           {"::1", "[::1]"},
           {"[FE80::1]", "[fe80::1]"},
       }) {
    EXPECT_EQ(ociMirrorHostKey(c.in), c.want) << c.in;
  }
}

TEST(UpstreamValidate, FirstProblemReported) {
  using Mut = std::function<void(UpstreamConfig&)>;
  struct Case {
    std::string name;
    Mut mutate;
    std::string want;  // empty: valid
  };
  const std::string hubHostMsg =
      "must be a registry host such as mirror.gcr.io or registry.example.com:5000";
  // Each case applies one mutation to an empty UpstreamConfig; the last case shows helm entries
  // are checked before apk names.
  for (const Case& c : std::vector<Case>{
           {"auth url", [](UpstreamConfig& u) { u.Auth["h.example.com"] = {}; },
            "invalid upstream.auth URL \"h.example.com\": invalid authentication URL"},
           {"helm url", [](UpstreamConfig& u) { u.Helm["stable"] = "charts"; },
            "invalid upstream.helm.stable \"charts\": must be an absolute URL"},
           {"route pattern", [](UpstreamConfig& u) { u.NpmRoutes["@acme/["] = "https://r.example.com"; },
            "invalid upstream.npm_routes pattern \"@acme/[\""},
           {"empty route", [](UpstreamConfig& u) { u.ComposerRoutes[""] = "https://r.example.com"; },
            "invalid upstream.composer_routes pattern \"\""},
           {"route url", [](UpstreamConfig& u) { u.NpmRoutes["@acme/*"] = "r"; },
            "invalid upstream.npm_routes.@acme/* \"r\": must be an absolute URL"},
           {"apk dotdot", [](UpstreamConfig& u) { u.APK[".."] = "https://a.example.com"; },
            "invalid upstream.apk name \"..\""},
           {"apk slash", [](UpstreamConfig& u) { u.APK["a/b"] = "https://a.example.com"; },
            "invalid upstream.apk name \"a/b\""},
           {"apk hidden ok", [](UpstreamConfig& u) { u.APK[".hidden"] = "https://a.example.com"; }, ""},
           {"mirror without oci", [](UpstreamConfig& u) { u.OCIMirrors["hub"] = {"m.example.com"}; },
            "invalid upstream.oci_mirrors name \"hub\": no upstream.oci entry of that name"},
           {"mirror scheme",
            [](UpstreamConfig& u) {
              u.OCI["hub"] = "https://registry-1.docker.io";
              u.OCIMirrors["hub"] = {"https://m.example.com"};
            },
            "invalid upstream.oci_mirrors.hub host \"https://m.example.com\": " + hubHostMsg},
           {"mirror path",
            [](UpstreamConfig& u) {
              u.OCI["hub"] = "https://registry-1.docker.io";
              u.OCIMirrors["hub"] = {"m.example.com/v2"};
            },
            "invalid upstream.oci_mirrors.hub host \"m.example.com/v2\": " + hubHostMsg},
           {"mirror twice",
            [](UpstreamConfig& u) {
              // Both entries share one upstream URL so only the mirror hosts differ.
              u.OCI["a"] = u.OCI["b"] = "https://r.example.com";
              // "M.example.com:443" has the same host key as a's "m.example.com", so b's entry is
              // reported as already listed for a.
              u.OCIMirrors["b"] = {"M.example.com:443"};
              u.OCIMirrors["a"] = {"m.example.com", "m.example.com"};
            },
            "invalid upstream.oci_mirrors.b host \"M.example.com:443\": already listed for a"},
           {"mirror other port",
            [](UpstreamConfig& u) {
              u.OCI["a"] = u.OCI["b"] = "https://r.example.com";
              u.OCIMirrors["a"] = {"m.example.com"};
              // The same host on port 5000 has a different key, so no clash.
              u.OCIMirrors["b"] = {"m.example.com:5000"};
            },
            ""},
           {"artifacts without generic", [](UpstreamConfig& u) { u.GenericArtifacts["x"] = {"(?P<version>.)(?P<file>.)"}; },
            "invalid upstream.generic_artifacts name \"x\": no upstream.generic entry"},
           {"artifact pattern",
            [](UpstreamConfig& u) {
              u.Generic["x"] = "https://files.example.com";
              u.GenericArtifacts["x"] = {"(?P<version>.+)"};
            },
            "invalid upstream.generic_artifacts.x pattern \"(?P<version>.+)\": missing (?P<file>...) group"},
           {"paths without generic", [](UpstreamConfig& u) { u.GenericPaths["x"] = {"a/**"}; },
            "invalid upstream.generic_paths name \"x\": no upstream.generic entry"},
           {"path pattern",
            [](UpstreamConfig& u) {
              u.Generic["x"] = "https://files.example.com";
              u.GenericPaths["x"] = {"a/[/**"};
            },
            "invalid upstream.generic_paths.x pattern \"a/[/**\""},
           {"generic under auth",
            [](UpstreamConfig& u) {
              // A generic upstream lying under an auth prefix needs generic_paths.
              u.Generic["x"] = "https://files.example.com/pub";
              u.Auth["https://files.example.com"] = {"bearer", "t"};
            },
            "upstream.generic.x needs upstream.generic_paths.x: upstream.auth has credentials for "
            "https://files.example.com/pub, and everyone who can reach the proxy could send any request with them"},
           {"generic containing auth",
            [](UpstreamConfig& u) {
              u.Generic["x"] = "https://files.example.com";
              u.Auth["https://files.example.com/private/"] = {"bearer", "t"};
              // An auth prefix under the generic URL needs generic_paths as well, and an empty
              // pattern list does not count as having them.
              u.GenericPaths["x"] = {};
            },
            "upstream.generic.x needs upstream.generic_paths.x: upstream.auth has credentials for "
            "https://files.example.com, and everyone who can reach the proxy could send any request with them"},
           {"generic fenced",
            [](UpstreamConfig& u) {
              u.Generic["x"] = "https://files.example.com";
              u.Auth["https://files.example.com"] = {"bearer", "t"};
              u.GenericPaths["x"] = {"releases/**"};
            },
            ""},
           {"git name", [](UpstreamConfig& u) { u.Git[".git"] = {"https://g.example.com", {}}; },
            "invalid upstream.git name \".git\""},
           {"git ssh", [](UpstreamConfig& u) { u.Git["gh"] = {"ssh://git@g.example.com/org", {}}; },
            "invalid upstream.git.gh \"ssh://git@g.example.com/org\": only http and https are supported"},
           {"git repos pattern", [](UpstreamConfig& u) { u.Git["gh"] = {"https://g.example.com", {""}}; },
            "invalid upstream.git.gh.repos pattern \"\""},
           {"git needs repos",
            [](UpstreamConfig& u) {
              // A git upstream sharing its host with credentials must list repos, by the same rule
              // as the generic upstreams above.
              u.Git["gh"] = {"https://g.example.com/org", {}};
              u.Auth["https://g.example.com"] = {"bearer", "t"};
            },
            "upstream.git.gh needs repos: upstream.auth has credentials for https://g.example.com/org, and everyone "
            "who can reach the proxy could read every repository they allow"},
           {"maven form", [](UpstreamConfig& u) { u.MavenRepositories["_abc"] = "https://m.example.com"; },
            "invalid upstream.maven_repositories name \"_abc\": use letters, digits, '.', '_' and '-', starting with a "
            "letter or digit, so the name works as a URL path segment"},
           {"maven short", [](UpstreamConfig& u) { u.MavenRepositories["ab"] = "https://m.example.com"; },
            "invalid upstream.maven_repositories name \"ab\": names of two characters or less could hide country-code "
            "group IDs in the default repository"},
           {"maven com", [](UpstreamConfig& u) { u.MavenRepositories["com"] = "https://m.example.com"; },
            "invalid upstream.maven_repositories name \"com\": it would hide group IDs starting with \"com\" in the "
            "default repository; use a name such as \"com-repo\""},
           {"maven android", [](UpstreamConfig& u) { u.MavenRepositories["android"] = "https://m.example.com"; },
            "invalid upstream.maven_repositories name \"android\": it would hide group IDs starting with \"android\" "
            "in the default repository; use a name such as \"android-repo\""},
           {"maven old group", [](UpstreamConfig& u) { u.MavenRepositories["junit"] = "https://m.example.com"; },
            "invalid upstream.maven_repositories name \"junit\": it would hide group IDs starting with \"junit\" in "
            "the default repository; use a name such as \"junit-repo\""},
           {"maven ok",
            [](UpstreamConfig& u) {
              u.MavenRepositories["1abc"] = "https://m.example.com";
              u.MavenRepositories["com-repo"] = "https://m.example.com";
            },
            ""},
           {"maven without checksums",
            [](UpstreamConfig& u) {
              u.Maven = "https://central.example.com/m2/";
              u.MavenRepositories["internal"] = "https://m.example.com/repo";
              // A trailing slash is ignored when matching these entries against the configured
              // URLs.
              u.MavenWithoutChecksums = {"https://central.example.com/m2", "https://m.example.com/repo/"};
            },
            ""},
           {"maven without checksums, unknown",
            [](UpstreamConfig& u) { u.MavenWithoutChecksums = {"https://other.example.com"}; },
            "invalid upstream.maven_without_checksums entry \"https://other.example.com\": not the URL of "
            "upstream.maven or of an upstream.maven_repositories entry"},
           {"debian pool", [](UpstreamConfig& u) { u.DebianRepositories["pool"] = "https://d.example.com"; },
            "invalid upstream.debian_repositories name \"pool\": reserved for the upstream.debian archive"},
           {"debian dists", [](UpstreamConfig& u) { u.DebianRepositories["dists"] = "https://d.example.com"; },
            "invalid upstream.debian_repositories name \"dists\": reserved for the upstream.debian archive"},
           {"order: helm before apk",
            [](UpstreamConfig& u) {
              u.APK[".."] = "https://a.example.com";
              u.Helm["s"] = "x";
            },
            "invalid upstream.helm.s \"x\": must be an absolute URL"},
       }) {
    UpstreamConfig u;
    c.mutate(u);
    auto st = u.Validate();
    if (c.want.empty()) {
      // On success error() is never read, because the stream is only evaluated when the
      // expectation fails.
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

TEST(UpstreamValidate, CredentialsNeverInMessages) {
  UpstreamConfig u;
  // A credential in every field, each marked so any leak into the message can be found.
  u.Auth["https://files.example.com"] = {"basic", "tok-SECRET", "user-SECRET", "pw-SECRET", "X-H", "hv-SECRET"};
  u.Generic["x"] = "https://files.example.com";
  // The generic upstream under an auth prefix without generic_paths makes Validate fail.
  auto st = u.Validate();
  ASSERT_FALSE(st);
  // The message names the URL only, never a token, username, password or header value.
  EXPECT_EQ(st.error().Message().find("SECRET"), std::string::npos) << st.error().Message();
}

TEST(PathMatch, MalformedPatterns) {
  // An unclosed or empty bracket set, a trailing backslash, or a range with no end is malformed.
  for (std::string_view bad : {"[", "a[", "[a-", "[]", "\\", "a*[", "[a-]"}) {
    EXPECT_FALSE(ValidPathGlob(bad)) << bad;
  }
  // The empty pattern is valid, and a backslash can escape ']' inside a bracket set.
  for (std::string_view good : {"", "*", "a/*/b", "[a-z]?", "\\*", "[^/]", "[\\]]"}) {
    EXPECT_TRUE(ValidPathGlob(good)) << good;
  }
}

}  // namespace
}  // namespace tarnwick::config
