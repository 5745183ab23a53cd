/*
 * Tests the table of ecosystem clients: the built-in registrations and New, which builds a client
 * from a name and base URL. It also covers replacement by Register, the 404-to-NotFound
 * conversion, request-path escaping, dependency-line parsing and UnixSeconds limits. The recorded
 * class stands in for a client and hands the base URL its factory received back through
 * URLs().Registry, so tests can see how it was trimmed. registeredCount reads the number of
 * registrations out of New's error for an unknown name, because other tests in this program add
 * names of their own.
 */
#include "registries/core/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tarnwick::core {
namespace {

// A client that only remembers how it was built.
class recorded final : public Registry, public URLBuilder {
 public:
  recorded(std::string eco, std::string base) : eco_(std::move(eco)), base_(std::move(base)) {}
  std::string Ecosystem() const override { return eco_; }
  base::Result<std::vector<Dependency>> FetchDependencies(const base::Context&, std::string_view,
                                                          std::string_view) const override {
    return std::vector<Dependency>{};
  }
  base::Result<std::vector<Maintainer>> FetchMaintainers(const base::Context&, std::string_view) const override {
    return std::vector<Maintainer>{};
  }
  base::Result<std::optional<Package>> FetchPackage(const base::Context&, std::string_view) const override {
    return std::optional<Package>{};
  }
  base::Result<std::vector<Version>> FetchVersions(const base::Context&, std::string_view) const override {
    return std::vector<Version>{};
  }
  const URLBuilder& URLs() const override { return *this; }
  std::string Documentation(std::string_view, std::string_view) const override { return {}; }
  std::string Download(std::string_view, std::string_view) const override { return {}; }
  std::string PURL(std::string_view, std::string_view) const override { return {}; }
  // Returns the stored base, which lets a test observe what TrimBaseURL produced.
  std::string Registry(std::string_view, std::string_view) const override { return base_; }

 private:
  std::string eco_, base_;
};

Factory recordingFactory(std::string tag) {
  return [tag](std::string base, std::shared_ptr<const client::Client>) -> std::unique_ptr<core::Registry> {
    // The client argument is ignored. New passes the registration's default when the caller gives
    // no base, and the replacement test shows that default arriving with its trailing slash
    // trimmed.
    return std::make_unique<recorded>(tag, TrimBaseURL(base, "https://fallback.example"));
  };
}

int registeredCount() {
  auto r = New("no-such-ecosystem", "", nullptr);
  std::smatch m;
  std::string msg = r.error().Message();
  // The count is taken from the capture group, so this depends on the exact wording of New's
  // unknown-ecosystem message.
  EXPECT_TRUE(std::regex_match(msg, m, std::regex(R"(unknown ecosystem "no-such-ecosystem" \((\d+) registered\))"))) << msg;
  return std::stoi(m[1]);
}

TEST(BuiltinClients, EveryEcosystemOnceAndADefaultExceptForPerRepositoryOnes) {
  const std::set<std::string> want = {
      "apk",      "brew",      "cargo",   "clojars", "cocoapods", "composer", "conda", "cpan",
      "cran",     "deno",      "dub",     "elm",     "gem",       "githubactions", "golang", "hackage",
      "haxelib",  "helm",      "hex",     "julia",   "luarocks",  "maven",    "nimble", "npm",
      "nuget",    "pub",       "pypi",    "swift",   "terraform"};
  // These registries exist only where someone runs one: the caller always names the base URL.
  const std::set<std::string> noDefault = {"apk", "helm", "swift"};
  std::set<std::string> seen;
  for (const Registration& r : BuiltinClients()) {
    EXPECT_TRUE(seen.insert(r.Name).second) << "registered twice: " << r.Name;
    // A name lacks a default URL exactly when it is in noDefault, and each built-in must build
    // from an explicit base.
    EXPECT_EQ(DefaultURL(r.Name).empty(), noDefault.contains(r.Name)) << r.Name;
    auto built = New(r.Name, "https://registry.example/base", nullptr);
    ASSERT_TRUE(built) << r.Name << ": " << built.error().Message();
    EXPECT_EQ((*built)->Ecosystem(), r.Name);
  }
  EXPECT_EQ(seen, want);
  // Other tests of this program may have registered names of their own.
  EXPECT_GE(registeredCount(), 29);
}

TEST(New, BuildsRegisteredClientsOnTheirBaseURL) {
  auto npm = New("npm", "", nullptr);
  ASSERT_TRUE(npm) << npm.error().Message();
  EXPECT_EQ((*npm)->Ecosystem(), "npm");
  EXPECT_EQ(DefaultURL("npm"), "https://registry.npmjs.org");
  // The default base gives npm's tarball layout: name/-/name-version.tgz.
  EXPECT_EQ((*npm)->URLs().Download("a", "1.0.0"), "https://registry.npmjs.org/a/-/a-1.0.0.tgz");

  struct Case {
    std::string_view base, want;
  };
  // Only one trailing slash is trimmed. "npm//" keeps one slash and ends up as "npm//a/...".
  for (const Case& c : std::initializer_list<Case>{
           {"https://r.example/npm", "https://r.example/npm/a/-/a-1.0.0.tgz"},
           {"https://r.example/npm/", "https://r.example/npm/a/-/a-1.0.0.tgz"},
           {"https://r.example/npm//", "https://r.example/npm//a/-/a-1.0.0.tgz"},
       }) {
    auto r = New("npm", c.base, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->URLs().Download("a", "1.0.0"), c.want) << c.base;
  }
}

TEST(New, NamesWhatIsMissing) {
  // Names match exactly, and the message counts what is registered.
  const int before = registeredCount();
  EXPECT_GE(before, 1);
  auto upper = New("NPM", "", nullptr);
  ASSERT_FALSE(upper);
  // Names match case-sensitively, so "NPM" is unknown, and the message carries the current count.
  EXPECT_EQ(upper.error().Message(), "unknown ecosystem \"NPM\" (" + std::to_string(before) + " registered)");
  auto quoted = New("a\"b", "", nullptr);
  // A quote inside the name is backslash-escaped in the message.
  EXPECT_THAT(quoted.error().Message(), testing::StartsWith(R"(unknown ecosystem "a\"b")"));

  // A client without a default needs a base URL.
  Register({"test-nodefault", "", recordingFactory("test-nodefault")});
  EXPECT_EQ(registeredCount(), before + 1);
  auto none = New("test-nodefault", "", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no registry URL configured for ecosystem: test-nodefault");
  EXPECT_EQ(DefaultURL("test-nodefault"), "");
  // DefaultURL gives the same empty answer for a no-default client and a name never registered.
  EXPECT_EQ(DefaultURL("never-registered"), "");
  auto given = New("test-nodefault", "https://index.example/main/", nullptr);
  ASSERT_TRUE(given);
  EXPECT_EQ((*given)->URLs().Registry("", ""), "https://index.example/main");
}

TEST(Register, ASecondRegistrationReplacesTheFirst) {
  Register({"test-replace", "https://one.example", recordingFactory("first")});
  Register({"test-replace", "https://two.example/", recordingFactory("second")});
  // DefaultURL returns the registered text as given, while the built client sees it trimmed.
  EXPECT_EQ(DefaultURL("test-replace"), "https://two.example/");
  auto r = New("test-replace", "", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Ecosystem(), "second");
  EXPECT_EQ((*r)->URLs().Registry("", ""), "https://two.example");
}

TEST(NotFound, OnlyABare404BecomesNotFound) {
  base::Error e404 = client::NewHTTPError(404, "https://r.example/x", "");
  // Only an HTTP error whose status is 404 converts. The version part of the message appears only
  // when a version is passed.
  base::Error nf = NotFound(e404, "npm", "@Scope/X", "1.0.0");
  EXPECT_TRUE(base::Is(nf, ErrNotFound));
  EXPECT_EQ(nf.Message(), "npm: package @Scope/X version 1.0.0 not found");
  EXPECT_EQ(NotFound(e404, "npm", "x").Message(), "npm: package x not found");

  base::Error e500 = client::NewHTTPError(500, "https://r.example/x", "");
  EXPECT_TRUE(NotFound(e500, "npm", "x").SameAs(e500));
  base::Error wrapped = base::Wrap(e404, "reading index");
  // Another status, or a 404 wrapped in context, comes back as the very same error object.
  EXPECT_TRUE(NotFound(wrapped, "npm", "x").SameAs(wrapped));
}

// Names and versions reach request paths from package URLs written
// outside: escaped, and never a segment that climbs.
TEST(EscapeRequest, PathsAndSegments) {
  struct Case {
    // An empty expectation means refusal, except for empty input, which both forms accept as
    // empty.
    std::string_view text, path, segment;  // empty: refused
  };
  // The path form keeps "/" and refuses any "." or ".." segment. The segment form escapes "/" to
  // %2F, so "a/.." becomes one inert segment and only a bare "." or ".." is refused. "%" becomes
  // %25, so pre-escaped text cannot smuggle a slash, and "..." is not a climb.
  for (const Case& c : std::initializer_list<Case>{
           {"org.clojure/data.json", "org.clojure/data.json", "org.clojure%2Fdata.json"},
           {"Moose::Util", "Moose::Util", "Moose::Util"},
           {"a b?c=1&d#e", "a%20b%3Fc=1&d%23e", "a%20b%3Fc=1&d%23e"},
           {"a%2F..", "a%252F..", "a%252F.."},
           {"a//c", "a//c", "a%2F%2Fc"},
           {"...", "...", "..."},
           {"", "", ""},
           {"..", "", ""},
           {".", "", ""},
           {"a/..", "", "a%2F.."},
           {"./a", "", ".%2Fa"},
           {"a/./b", "", "a%2F.%2Fb"},
       }) {
    auto path = EscapeRequestPath(c.text);
    auto segment = EscapeRequestSegment(c.text);
    const bool pathRefused = c.path.empty() && !c.text.empty();
    const bool segmentRefused = c.segment.empty() && !c.text.empty();
    EXPECT_EQ(!path, pathRefused) << c.text;
    EXPECT_EQ(!segment, segmentRefused) << c.text;
    if (path) {
      EXPECT_EQ(*path, c.path) << c.text;
    }
    if (segment) {
      EXPECT_EQ(*segment, c.segment) << c.text;
    }
  }
}

TEST(ParseDependency, NameAndConstraint) {
  struct Case {
    std::string_view line, name, constraint;
  };
  // The text is trimmed, then split at the first space; a tab is not a separator, so "nim\t>="
  // stays the name. Text without a space is all name.
  for (const Case& c : std::initializer_list<Case>{
           {"luasocket >= 2.0", "luasocket", ">= 2.0"},
           {"  penlight  ", "penlight", ""},
           {"lua>=5.1", "lua>=5.1", ""},
           {"jester#head", "jester#head", ""},
           {"copas  >=  4.0 ", "copas", ">=  4.0"},
           {"nim\t>= 1.6", "nim\t>=", "1.6"},
           {"", "", ""},
           {"   ", "", ""},
       }) {
    EXPECT_EQ(parseDependency(c.line), std::make_pair(std::string(c.name), std::string(c.constraint))) << c.line;
  }
}

TEST(UnixSeconds, StaysInRange) {
  EXPECT_EQ(UnixSeconds(1700000000).UnixNano(), 1700000000LL * 1'000'000'000);
  EXPECT_EQ(UnixSeconds(-1).UnixNano(), -1'000'000'000);
  EXPECT_FALSE(UnixSeconds(0).IsZero()) << "the epoch is a time";
  // Scaling by 1e9 would overflow here, so the result is clamped to the int64 limits instead of
  // wrapping.
  EXPECT_EQ(UnixSeconds(INT64_MAX / 1000).UnixNano(), INT64_MAX);
  EXPECT_EQ(UnixSeconds(INT64_MIN / 1000).UnixNano(), INT64_MIN);
}

}  // namespace
}  // namespace tarnwick::core
