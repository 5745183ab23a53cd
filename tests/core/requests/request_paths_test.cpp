/*
 * Checks the helpers that request handlers share. They cover finding ".." in a path, matching
 * If-None-Match against an ETag, hashing cache-key parts with a length prefix, building package
 * PURLs, looking up a version in the denylist and refusing paths with encoded query characters.
 * The last test covers writeUpstreamHeld, which answers 503 with Retry-After for a held upstream,
 * an unavailable database or storage, or a full storage, and writes nothing for any other error.
 */
#include "core/requests/request_paths.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "config/denylist.h"
#include "core/artifacts/cache_key.h"
#include "core/client/errors.h"
#include "core/policy/denylist.h"
#include "core/requests/upstream_held.h"
#include "net/client.h"
#include "store/database/sql.h"
#include "store/storage/storage.h"
#include "support/upstream.h"

namespace tarnwick::handler {
namespace {

TEST(ContainsPathTraversal, CatchesDotDotAsSentAndDecodedOnce) {
  struct Case {
    std::string path;
    bool want;
  };
  // ".." counts only as a whole segment, split by "/" or "\", either raw or after one round of
  // percent-decoding. A path with a bad escape is judged undecoded, a doubly encoded dot stays
  // encoded, and "...", "..b" and "b.." are ordinary names.
  for (const Case& c : std::initializer_list<Case>{
           {"a/../b", true},
           {"..", true},
           {"/a/..", true},
           {"a\\..\\b", true},
           {"a/%2e%2e/b", true},
           {"a/%2E%2e", true},
           {"a%5c..%5cb", true},  // encoded backslashes beside ".."
           {"%zz/../x", true},    // a bad escape: judged as sent
           {"a/.../b", false},
           {"a/..b", false},
           {"a/b..", false},
           {"a/%252e%252e/b", false},  // doubly encoded stays encoded
           {"a/%zz", false},
           {"a//b/", false},
           {"", false},
           {"a/./b", false},
       }) {
    EXPECT_EQ(containsPathTraversal(c.path), c.want) << c.path;
  }
}

TEST(IfNoneMatchHits, ComparesWeakAndStrongTagsAlike) {
  struct Case {
    std::string header, etag;
    bool want;
  };
  // A "W/" prefix is ignored on either side, and list entries may be split by commas with or
  // without spaces. "*" hits only as the whole header and only against a non-empty ETag, and an
  // empty ETag never hits.
  for (const Case& c : std::initializer_list<Case>{
           {"\"abc\"", "\"abc\"", true},
           {"W/\"abc\"", "\"abc\"", true},
           {"\"abc\"", "W/\"abc\"", true},
           {"\"x\", \"abc\"", "\"abc\"", true},
           {"\"x\",W/\"abc\" ", "\"abc\"", true},
           {"*", "\"abc\"", true},
           {" *", "\"abc\"", false},
           {"abc", "\"abc\"", false},  // quotes are part of the tag
           {"\"abc\"", "", false},
           {"*", "", false},
           {"", "\"abc\"", false},
       }) {
    EXPECT_EQ(ifNoneMatchHits(c.header, c.etag), c.want) << "[" << c.header << "] vs [" << c.etag << "]";
  }
}

TEST(HashedCacheKey, PrefixesEachPartWithItsLength) {
  // Each part becomes its length, a colon and the part, so ["ab","c"] hashes "2:ab1:c" and cannot
  // collide with ["a","bc"], which hashes "1:a2:bc". An empty list hashes "".
  EXPECT_EQ(hashedCacheKey({"abc"}), base::SHA256Hex("3:abc"));
  EXPECT_EQ(hashedCacheKey({}), base::SHA256Hex(""));
  EXPECT_EQ(hashedCacheKey({"ab", "c"}), base::SHA256Hex("2:ab1:c"));
  EXPECT_NE(hashedCacheKey({"ab", "c"}), hashedCacheKey({"a", "bc"}));
  EXPECT_EQ(hashedCacheKey({"", ""}), base::SHA256Hex("0:0:"));
}

TEST(PackagePURLStrings, GivesBothURLsOrAnIdentityError) {
  auto p = packagePURLStrings("npm", "@scope/pkg", "1.0.0");
  ASSERT_TRUE(p) << p.error().Message();
  // The "@" of a scoped name is encoded as %40.
  EXPECT_EQ(p->Package, "pkg:npm/%40scope/pkg");
  EXPECT_EQ(p->Version, "pkg:npm/%40scope/pkg@1.0.0");
  auto bare = packagePURLStrings("npm", "left-pad", "");
  ASSERT_TRUE(bare);
  // With no version, the version PURL is the same as the package PURL.
  EXPECT_EQ(bare->Package, bare->Version);

  // A vscode-extension name with no dot cannot form a PURL, so the error carries
  // errPackageIdentity and quotes the name.
  auto bad = packagePURLStrings("vscode-extension", "nodot", "1.0");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), errPackageIdentity));
  EXPECT_EQ(bad.error().Message(), "package identity cannot be represented as a PURL: vscode-extension \"nodot\"");
}

TEST(VersionDenied, AsksTheDenylistByPackageURL) {
  auto list = denylist::Policy::New({"pkg:npm/left-pad@1.3.0"});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(versionDenied(&*list, "npm", "left-pad", "1.3.0"));
  EXPECT_FALSE(versionDenied(&*list, "npm", "left-pad", "1.2.0"));
  // With no denylist, no version is denied.
  EXPECT_FALSE(versionDenied(nullptr, "npm", "left-pad", "1.3.0"));
}

TEST(RejectQueryChars, RefusesEncodedQueryAndFragmentCharacters) {
  testsupport::Upstream up;
  up.Route("GET", "/simple/*", rejectQueryChars([](net::ResponseWriter& w, net::Request& r) {
             (void)w.Write("served " + r.Path);
           }));
  struct Case {
    std::string target;
    int wantStatus;
    std::string wantBody;
  };
  // A real query string is not part of the path and passes, but an encoded "?" (%3F) or "#" (%23)
  // inside the path gets 400.
  for (const Case& c : std::initializer_list<Case>{
           {"/simple/pkg/", 200, "served /simple/pkg/"},
           {"/simple/pkg/?x=1", 200, "served /simple/pkg/"},
           {"/simple/a%3Fb/", 400, "invalid path\n"},
           {"/simple/a%23b/", 400, "invalid path\n"},
       }) {
    net::Client client;
    auto resp = client.Get({}, up.URL() + c.target);
    ASSERT_TRUE(resp) << c.target;
    auto body = base::ReadAll(*resp->Body);
    (void)resp->Body->Close();
    EXPECT_EQ(resp->StatusCode, c.wantStatus) << c.target;
    EXPECT_EQ(body.value_or(""), c.wantBody) << c.target;
    if (c.wantStatus == 400) {
      // The 400 reply is plain text marked nosniff.
      EXPECT_EQ(resp->Header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(resp->Header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(WriteUpstreamHeld, AnswersHeldHostsWithRetryAfterInWholeSeconds) {
  struct Case {
    base::Duration left;
    std::string wantRetryAfter;
  };
  // Retry-After is the time left rounded up to whole seconds, never less than 1: 200 ms gives 1,
  // 2010 ms gives 3, exactly 2 s gives 2, and zero or negative gives 1.
  for (const Case& c : std::initializer_list<Case>{{std::chrono::milliseconds(200), "1"},
                                                   {std::chrono::milliseconds(2010), "3"},
                                                   {std::chrono::seconds(2), "2"},
                                                   {base::Duration::zero(), "1"},
                                                   {-std::chrono::seconds(5), "1"}}) {
    base::Error held = client::NewHeldError("registry.example", base::Now() + c.left, c.left);
    // The held error sits under two wraps, so writeUpstreamHeld has to look through them.
    base::Error wrapped = base::Wrap(base::Wrap(held, "fetching artifact"), "fetching upstream");
    testsupport::Upstream up;
    up.Route("GET", "/x", [&](net::ResponseWriter& w, net::Request&) {
      // The stale Content-Length of 99 must not reach the client, or the body would not read back
      // as the error message.
      w.Header().Set("Content-Length", "99");
      EXPECT_TRUE(writeUpstreamHeld(w, wrapped));
    });
    auto resp = net::Client{}.Get({}, up.URL() + "/x");
    ASSERT_TRUE(resp);
    auto body = base::ReadAll(*resp->Body);
    (void)resp->Body->Close();
    EXPECT_EQ(resp->StatusCode, 503);
    EXPECT_EQ(resp->Header.Get("Retry-After"), c.wantRetryAfter) << held.Message();
    EXPECT_EQ(body.value_or(""), held.Message() + "\n");
  }

  // A database or a storage that cannot be used now is "come back later"
  // too, under whatever wrapping, with a text naming which and no detail of
  // the cause.
  struct Unavailable {
    base::Error cause;
    std::string_view body;
  };
  // The database and storage errors come with causes in their messages, yet each reply carries
  // only a fixed text and a Retry-After of 5. Storage full is matched through WrapMany and gets
  // its own text.
  for (const Unavailable& c : std::initializer_list<Unavailable>{
           {base::Errorf("{}: connection refused", database::ErrUnavailable), "database unavailable\n"},
           {base::Errorf("{}: open /srv/x: Too many open files", storage::ErrUnavailable), "storage unavailable\n"},
           {base::WrapMany("write /srv/x: No space left on device", {storage::ErrFull}), "storage is full\n"},
       }) {
    testsupport::Upstream up;
    up.Route("GET", "/z", [&](net::ResponseWriter& w, net::Request&) {
      EXPECT_TRUE(writeUpstreamHeld(w, base::Wrap(base::Wrap(c.cause, "checking artifact cache"), "fetching")));
    });
    auto resp = net::Client{}.Get({}, up.URL() + "/z");
    ASSERT_TRUE(resp);
    auto body = base::ReadAll(*resp->Body);
    (void)resp->Body->Close();
    EXPECT_EQ(resp->StatusCode, 503) << c.body;
    EXPECT_EQ(resp->Header.Get("Retry-After"), "5") << c.body;
    EXPECT_EQ(body.value_or(""), c.body);
  }

  // Any other error is left to the caller: nothing is written.
  testsupport::Upstream up;
  up.Route("GET", "/y", [](net::ResponseWriter& w, net::Request&) {
    // Both a plain error and an empty error return false, and the handler is still free to send
    // its own 200 reply.
    EXPECT_FALSE(writeUpstreamHeld(w, base::Error::New("boom")));
    EXPECT_FALSE(writeUpstreamHeld(w, base::Error()));
    EXPECT_FALSE(w.WroteHeader());
    (void)w.Write("own reply");
  });
  auto resp = net::Client{}.Get({}, up.URL() + "/y");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->StatusCode, 200);
  (void)resp->Body->Close();
}

}  // namespace
}  // namespace tarnwick::handler
