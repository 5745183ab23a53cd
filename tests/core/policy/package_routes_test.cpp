/*
 * Checks the table that sends package names matching a glob pattern to a chosen upstream URL, and
 * the values derived from a route: an ID hashed from the URL, the cache filename prefix and the
 * cache key. Matching ignores case and prefers the longest pattern, and a name with no route
 * leaves filenames unchanged. The last test pins values the handlers share: two error texts and
 * their wrapped cause, the ecosystems that support a cooldown, and the ETag salt for kept
 * versions.
 */
#include "core/policy/package_routes.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace tarnwick::handler {
namespace {

TEST(PackageRoutes, LongestMatchingPatternWins) {
  auto routes = newPackageRoutes({
      {"@acme/*", "https://acme.example/npm"},
      {"@ACME/internal-*", "https://internal.example/npm/"},
      {"[unclosed", "https://broken.example"},
      {"left-?ad", "https://pads.example"},
  });
  struct Case {
    std::string name;
    std::string wantURL;  // empty: no route
  };
  for (const Case& c : std::initializer_list<Case>{
           {"@acme/internal-tools", "https://internal.example/npm"},
           {"@acme/tools", "https://acme.example/npm"},
           {"@Acme/Tools", "https://acme.example/npm"},
           {"@acme/a/b", ""},  // "*" stops at "/"
           {"left-pad", "https://pads.example"},
           {"[unclosed", ""},
           {"lodash", ""},
       }) {
    // match gives the winning pattern, its URL and its route ID, or nothing when no pattern
    // matches.
    auto m = routes.match(c.name);
    std::string buf;
    if (c.wantURL.empty()) {
      EXPECT_FALSE(m) << c.name << " matched " << m->pattern;
      // With no route the filename comes back as given, and the overload that takes a buffer
      // leaves that buffer empty.
      EXPECT_EQ(routes.cacheFilename(c.name, "x-1.0.0.tgz"), "x-1.0.0.tgz") << c.name;
      EXPECT_EQ(routes.cacheFilename(c.name, "x-1.0.0.tgz", buf), "x-1.0.0.tgz") << c.name;
      EXPECT_EQ(buf, "") << c.name << ": an unrouted name builds nothing";
      continue;
    }
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->url, c.wantURL) << c.name;
    // The ID comes from the URL after its trailing slash is trimmed, so the internal route
    // configured with "npm/" gets the same ID as "npm".
    EXPECT_EQ(m->id, routeID(c.wantURL)) << c.name;
    EXPECT_EQ(routes.cacheFilename(c.name, "x-1.0.0.tgz"), RoutedFilenamePrefix(c.wantURL) + "x-1.0.0.tgz")
        << c.name;
    // The buffer overload must return the same routed name as the one that allocates.
    EXPECT_EQ(routes.cacheFilename(c.name, "x-1.0.0.tgz", buf), RoutedFilenamePrefix(c.wantURL) + "x-1.0.0.tgz")
        << c.name;
  }
  // The longest pattern sits first, and it comes back lower-cased although it was configured as
  // "@ACME/internal-*".
  EXPECT_EQ(routes.routes().front().pattern, "@acme/internal-*");
  // No table routes anything.
  auto none = newPackageRoutes({});
  // find returns a pointer to the route, and null when none applies.
  EXPECT_EQ(none.find("@acme/tools"), nullptr);
  EXPECT_EQ(none.cacheFilename("@acme/tools", "x-1.0.0.tgz"), "x-1.0.0.tgz");
}

TEST(PackageRoutes, IdsIgnoreOneTrailingSlash) {
  // Only one trailing slash is trimmed: "npm//" becomes "npm/", which hashes differently from
  // "npm".
  EXPECT_EQ(routeID("https://r.example/npm/"), routeID("https://r.example/npm"));
  // An ID is the first 16 hex characters of the SHA-256 of the trimmed URL.
  EXPECT_EQ(routeID("https://r.example/npm"), base::SHA256Hex("https://r.example/npm").substr(0, 16));
  EXPECT_NE(routeID("https://r.example/npm//"), routeID("https://r.example/npm"));
  // The routed filename prefix is the ID followed by "/".
  EXPECT_EQ(RoutedFilenamePrefix("https://r.example/npm"), routeID("https://r.example/npm") + "/");

  auto routes = newPackageRoutes({{"@a/*", "https://r.example/npm/"}});
  const packageRoute* r = routes.find("@a/x");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->url, "https://r.example/npm");
  // A route's cache key is "routes/", then its ID, then "/" and the package name as given.
  EXPECT_EQ(r->cacheKey("@a/x"), "routes/" + routeID("https://r.example/npm") + "/@a/x");
  // RoutedPackageURL builds a table from the pairs and returns the trimmed URL, or nullopt when
  // nothing matches.
  EXPECT_EQ(RoutedPackageURL({{"@a/*", "https://r.example/npm/"}}, "@a/x"), "https://r.example/npm");
  EXPECT_EQ(RoutedPackageURL({{"@a/*", "https://r.example/npm/"}}, "b"), std::nullopt);
}

TEST(SharedValues, ErrorsCooldownSetAndSalt) {
  EXPECT_EQ(errUpstreamNotFound.Message(), "upstream: artifact not found");
  // The not-found error wraps the fetch layer's error, so callers testing for that error still
  // catch it.
  EXPECT_TRUE(base::Is(errUpstreamNotFound, fetch::ErrArtifactNotFound));
  EXPECT_EQ(errCachedMetadataMissing.Message(), "upstream returned 304 but cached file is missing");

  for (std::string_view eco : {"cargo", "composer", "conda", "gem", "golang", "helm", "hex", "maven", "npm", "nuget",
                               "pub", "pypi"}) {
    EXPECT_TRUE(CooldownSupported(eco)) << eco;
  }
  // Names must match exactly: "Npm" and "go" are refused, as are unlisted ecosystems and the empty
  // name.
  for (std::string_view eco : {"oci", "deb", "Npm", "go", ""}) EXPECT_FALSE(CooldownSupported(eco)) << eco;

  const std::string& salt = keptVersionsETagSalt();
  EXPECT_EQ(salt.size(), 26u);
  // The salt is 26 characters long and uses only A to Z and 2 to 7.
  EXPECT_EQ(salt.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << salt;
  // Each call returns the same string object, so the salt stays fixed for the life of the process.
  EXPECT_EQ(&keptVersionsETagSalt(), &salt);
}

}  // namespace
}  // namespace tarnwick::handler
