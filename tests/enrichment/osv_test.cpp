/*
 * Tests the OSV source against a fake of its API: Query posts one package query and returns the
 * records of the answer, QueryBatch posts queries in chunks and returns one list per input, and
 * Get fetches one record by identifier. The fixture preloads the fake with a lodash advisory, and
 * source() builds a fresh Source for each call, pointed at the fake with its own user agent. Later
 * tests feed it broken, oversized and slow answers to show each ends in an error with a fixed
 * prefix, and that cancelling the caller closes the connection.
 */
#include "enrichment/osv/osv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/sync.h"
#include "enrichment/exchange.h"
#include "enrichment/fakes.h"

namespace tarnwick::osv {
namespace {

using enrichment::testing::answerJSON;
using enrichment::testing::OSVFake;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The advisory covers npm lodash from version 0 up to but not including 4.17.21, so 4.17.20 and
// 4.0.0 match and 4.17.21 does not.
constexpr std::string_view kLodashRecord = R"({
  "id": "GHSA-35jh-r3h4-6jhm", "summary": "Command injection in lodash", "modified": "2024-01-01T00:00:00Z",
  "aliases": ["CVE-2021-23337"],
  "affected": [{"package": {"ecosystem": "npm", "name": "lodash"},
                "ranges": [{"type": "SEMVER", "events": [{"introduced": "0"}, {"fixed": "4.17.21"}]}]}],
  "severity": [{"type": "CVSS_V3", "score": "CVSS:3.1/AV:N/AC:L/PR:H/UI:N/S:U/C:H/I:H/A:H"}]})";

// Only well-formed literals are passed here, and the parse result is dereferenced directly.
purl::PURL parse(std::string_view text) { return *purl::Parse(text); }

class OSVTest : public ::testing::Test {
 protected:
  OSVTest() { fake.Add(std::string(kLodashRecord)); }
  std::shared_ptr<Source> source() { return New({WithUserAgent("enrichment"), WithBaseURL(fake.BaseURL() + "/")}); }
  OSVFake fake;
  base::Context ctx;
};

TEST_F(OSVTest, QueryBodiesNameThePackageAsTheAPIDoes) {
  struct Case {
    std::string_view purl, body;
  };
  // The cases show how a query names a package: a Go module path as the name, the deb namespace
  // and name joined by a slash, the Maven group and artifact joined by a colon, and no version
  // member at all when the URL has none.
  for (const Case& c : std::initializer_list<Case>{
           {"pkg:golang/github.com/foo/bar@v1.2.3",
            R"({"version":"v1.2.3","package":{"ecosystem":"Go","name":"github.com/foo/bar"}})"},
           {"pkg:deb/debian/curl@7.88.1", R"({"version":"7.88.1","package":{"ecosystem":"deb","name":"debian/curl"}})"},
           {"pkg:maven/org.apache.commons/commons-text@1.9",
            R"({"version":"1.9","package":{"ecosystem":"Maven","name":"org.apache.commons:commons-text"}})"},
           {"pkg:npm/lodash", R"({"package":{"ecosystem":"npm","name":"lodash"}})"},
       }) {
    auto got = source()->Query(ctx, parse(c.purl));
    ASSERT_TRUE(got) << c.purl << ": " << got.error().Message();
    // back() is the request this pass just made, since the fake keeps them all.
    auto sent = fake.up.Requests().back();
    EXPECT_EQ(sent.body, c.body) << c.purl;
    EXPECT_EQ(sent.header.Get("Content-Type"), "application/json") << c.purl;
    EXPECT_EQ(sent.header.Get("User-Agent"), "enrichment") << c.purl;
  }
}

TEST_F(OSVTest, QueryReturnsTheRecordsOfTheAnswer) {
  auto hit = source()->Query(ctx, parse("pkg:npm/lodash@4.17.20"));
  ASSERT_TRUE(hit) << hit.error().Message();
  ASSERT_EQ(hit->size(), 1u);
  EXPECT_EQ((*hit)[0].ID, "GHSA-35jh-r3h4-6jhm");
  EXPECT_EQ((*hit)[0].Aliases, std::vector<std::string>{"CVE-2021-23337"});
  // The answer came gzipped, as the API sends it to a client that asks.
  EXPECT_THAT(fake.up.Requests().back().header.Get("Accept-Encoding"), HasSubstr("gzip"));

  // A fixed version and an unknown package both answer "{}": no records.
  for (std::string_view p : {"pkg:npm/lodash@4.17.21", "pkg:npm/left-pad@1.0.0"}) {
    auto none = source()->Query(ctx, parse(p));
    ASSERT_TRUE(none) << p << ": " << none.error().Message();
    EXPECT_TRUE(none->empty()) << p;
  }
}

TEST_F(OSVTest, DefaultsAreThePublicAPIAndItsOwnUserAgent) {
  // A default-built Source, not the fixture's, shows the values used when no options are given.
  Source s;
  EXPECT_EQ(s.baseURL, DefaultBaseURL);
  EXPECT_EQ(s.userAgent, "vulns");
  EXPECT_EQ(s.httpClient.Timeout, std::chrono::seconds(30));
  EXPECT_EQ(s.Name(), "osv");
}

TEST_F(OSVTest, QueryBatchSendsChunksOfAThousandInOrder) {
  std::vector<purl::PURL> many;
  // Index 1700 lands at position 700 of the second chunk; its single record coming back at 1700
  // shows the lists follow input order across chunks.
  for (int i = 0; i < 2500; ++i) many.push_back(parse(i == 1700 ? "pkg:npm/lodash@4.0.0" : fmt::format("pkg:npm/p{}@1.0.0", i)));
  auto lists = source()->QueryBatch(ctx, many);
  ASSERT_TRUE(lists) << lists.error().Message();
  ASSERT_EQ(lists->size(), 2500u);
  for (size_t i = 0; i < lists->size(); ++i) EXPECT_EQ((*lists)[i].size(), i == 1700 ? 1u : 0u) << i;

  std::vector<size_t> sizes;
  for (const auto& r : fake.up.Requests()) {
    EXPECT_EQ(r.target, "/v1/querybatch");
    sizes.push_back(boost::json::parse(r.body).at("queries").as_array().size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));

  // A failing third chunk fails the call: what the first two gave is dropped.
  int calls = 0;
  // Only the third chunk gets the 503; the first two are answered normally.
  fake.hook = [&](net::ResponseWriter& w, net::Request& r) {
    if (++calls == 3) {
      answerJSON(w, r, 503, R"({"code":14,"message":"unavailable"})");
      return true;
    }
    return false;
  };
  auto failed = source()->QueryBatch(ctx, many);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), R"(batch query failed with status 503: {"code":14,"message":"unavailable"})");
}

TEST_F(OSVTest, QueryBatchOfNothingSendsNothing) {
  auto lists = source()->QueryBatch(ctx, {});
  ASSERT_TRUE(lists);
  EXPECT_TRUE(lists->empty());
  EXPECT_TRUE(fake.up.Requests().empty());
}

TEST_F(OSVTest, GetFindsOneRecordOrNone) {
  auto found = source()->Get(ctx, "GHSA-35jh-r3h4-6jhm");
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Summary, "Command injection in lodash");
  // Get sends no body, so it sets no Content-Type.
  EXPECT_EQ(fake.up.Requests().back().header.Get("Content-Type"), "");

  // The fake holds no record under this identifier, which gives an empty optional, not an error;
  // the target below shows each slash escaped as %2F.
  auto missing = source()->Get(ctx, "GHSA/../x");
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_FALSE(missing->has_value());
  // The identifier is one path segment, however it is spelled.
  EXPECT_EQ(fake.up.Requests().back().target, "/v1/vulns/GHSA%2F..%2Fx");
}

// Answers that a broken or hostile service might send: each ends in the
// API client's error text, never in a crash or unbounded memory.
TEST_F(OSVTest, HostileAnswersEndInErrors) {
  struct Case {
    std::string_view what;
    std::function<bool(net::ResponseWriter&, net::Request&)> answer;
    std::string_view wantPrefix;
  };
  // reply builds a hook that writes the given content type, status and body and claims the
  // request.
  auto reply = [](int status, std::string body, std::string type = "application/json") {
    return [=](net::ResponseWriter& w, net::Request&) {
      w.Header().Set("Content-Type", type);
      w.WriteHeader(status);
      (void)w.Write(body);
      return true;
    };
  };
  const std::vector<Case> cases = {
      {"malformed JSON", reply(200, R"({"vulns":[{"id":)"), "decoding response: "},
      {"vulns of the wrong kind", reply(200, R"({"vulns":"GHSA-1"})"), "decoding response: "},
      {"record member of the wrong kind", reply(200, R"({"vulns":[{"id":7}]})"), "decoding response: "},
      {"not an object", reply(200, R"([1,2])"), "decoding response: "},
      {"error status quotes its document", reply(400, R"({"code":3,"message":"Invalid query."})"),
       R"(query failed with status 400: {"code":3,"message":"Invalid query."})"},
      {"truncated body",
       [](net::ResponseWriter& w, net::Request&) {
         // The declared length is 1000 but only a few bytes go out before the connection is cut,
         // so the decoder sees an unfinished document.
         w.Header().Set("Content-Length", "1000");
         w.WriteHeader(200);
         (void)w.Write(R"({"vulns":[)");
         (void)w.Flush();
         w.Abort();
         return true;
       },
       "decoding response: "},
      {"a 2 GB body",
       [](net::ResponseWriter& w, net::Request&) {
         // The header declares 2 GiB (2 << 30) and the loop would send 2048 chunks of 1 MiB
         // beginning with a brace; the client stops reading at 67108864 bytes, 64 MiB, and the
         // loop ends once a write fails after the client hangs up.
         w.Header().Set("Content-Length", std::to_string(int64_t{2} << 30));
         w.WriteHeader(200);
         std::string chunk(1 << 20, ' ');
         chunk[0] = '{';
         for (int i = 0; i < 2048; ++i) {
           if (w.Write(chunk).err) break;
         }
         return true;
       },
       "decoding response: response body exceeds 67108864 bytes"},
  };
  for (const Case& c : cases) {
    fake.hook = c.answer;
    auto got = source()->Query(ctx, parse("pkg:npm/lodash@1.0.0"));
    ASSERT_FALSE(got) << c.what;
    EXPECT_THAT(got.error().Message(), StartsWith(std::string(c.wantPrefix))) << c.what;
  }
}

// Reading a whole error body into the error text would let one answer fill
// memory and logs: only its first 64 KiB are kept.
TEST_F(OSVTest, ErrorBodiesAreQuotedUpTo64KiB) {
  fake.hook = [](net::ResponseWriter& w, net::Request& r) {
    // A 1 MiB body of x characters, far past the part that is kept.
    answerJSON(w, r, 500, std::string(1 << 20, 'x'));
    return true;
  };
  const std::string_view prefix = "query failed with status 500: ";
  auto got = source()->Query(ctx, parse("pkg:npm/lodash@1.0.0"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith(std::string(prefix)));
  // The message is the prefix plus exactly maxErrorBody bytes, so the body is cut at that size,
  // not dropped.
  EXPECT_EQ(got.error().Message().size(), prefix.size() + enrichment::detail::maxErrorBody);
}

TEST_F(OSVTest, CancellingTheCallerEndsTheRequest) {
  base::Event arrived, clientGone;
  // The handler signals it has the request, then waits up to ten seconds for its request context
  // to end, which happens when the client closes the connection.
  fake.hook = [&](net::ResponseWriter&, net::Request& r) {
    arrived.Set();
    if (r.Context().WaitFor(std::chrono::seconds(10))) clientGone.Set();
    return true;
  };
  auto [cctx, cancel] = base::WithCancel(ctx);
  // Structured bindings cannot be captured by a lambda before C++20, so cancel is copied in by an
  // init-capture.
  std::thread canceller([&, cancel = cancel] {
    arrived.WaitFor(std::chrono::seconds(10));
    cancel();
  });
  auto got = source()->Query(cctx, parse("pkg:npm/lodash@1.0.0"));
  // Joining before the assertions keeps the thread from outliving the locals it refers to when an
  // ASSERT returns early.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("executing request: "));
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Message();
  EXPECT_TRUE(clientGone.WaitFor(std::chrono::seconds(10))) << "the fake never saw the connection close";
}

}  // namespace
}  // namespace tarnwick::osv
