// Container-registry tokens: the per-region cache with an injected clock and
// token source, and the token call against a loopback stand-in for the AWS
// service that checks each request's signature the way the service does.
#include "server/ecr_tokens.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/io.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/time.h"
#include "config/config.h"
#include "server/upstream.h"
#include "support/aws_signature.h"
#include "support/upstream.h"

namespace tarnwick::server {
namespace {

using testsupport::splitAuthorization;
using testsupport::verifySignature;

const base::Time kStart = *base::ParseRFC3339("2026-03-01T10:00:00Z");

struct TestClock {
  std::mutex mu;
  base::Time now = kStart;
  base::Time operator()() {
    std::lock_guard lk(mu);
    return now;
  }
  void Advance(base::Duration d) {
    std::lock_guard lk(mu);
    now += d;
  }
};

// Log lines, kept to check what was said and that no token was.
struct Lines {
  std::mutex mu;
  std::string text;
  base::Logger Logger() {
    return base::Logger(base::NewTextHandler([this](std::string_view l) {
      std::lock_guard lk(mu);
      text += l;
    }));
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
};

// A token source whose answers the test scripts; counts its calls.
struct Source {
  std::mutex mu;
  int calls = 0;
  std::vector<std::string> regions;
  std::function<base::Result<ecrAuthorization>(int call)> answer;
  ecrTokenSource Fn() {
    return [this](const base::Context&, std::string_view region) {
      int n;
      {
        std::lock_guard lk(mu);
        n = ++calls;
        regions.emplace_back(region);
      }
      return answer(n);
    };
  }
  int Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
};

struct Harness {
  TestClock clock;
  Lines lines;
  Source source;
  ecrTokens tokens{lines.Logger(), source.Fn(), [this] { return clock(); }};

  // The Authorization value the cache gives for region now, or "".
  std::string Header(std::string_view region = "us-east-1") {
    auto [name, value] = tokens.header(region);
    EXPECT_TRUE(name.empty() == value.empty());
    if (!name.empty()) {
      EXPECT_EQ(name, "Authorization");
    }
    return value;
  }
};

// Token "tok<call>" valid for life after the clock's time of the call.
std::function<base::Result<ecrAuthorization>(int)> tokensLasting(TestClock& clock, base::Duration life) {
  return [&clock, life](int call) -> base::Result<ecrAuthorization> {
    return ecrAuthorization{"tok" + std::to_string(call), clock() + life};
  };
}

TEST(EcrRegion, FindsTheRegionOfRegistryHostsOnly) {
  struct Case {
    std::string url, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://123456789012.dkr.ecr.us-west-2.amazonaws.com/v2/", "us-west-2"},
           {"https://123456789012.dkr.ecr-fips.us-gov-west-1.amazonaws.com", "us-gov-west-1"},
           {"https://123456789012.dkr.ecr.cn-north-1.amazonaws.com.cn/v2/x", "cn-north-1"},
           {"https://123456789012.dkr-ecr.eu-west-1.on.aws/v2/", "eu-west-1"},
           {"https://123456789012.dkr-ecr-fips.us-east-1.on.aws", "us-east-1"},
           {"https://123456789012.DKR.ECR.EU-Central-1.AmazonAWS.com/v2/", "eu-central-1"},
           {"https://123456789012.dkr.ecr.ap-south-1.amazonaws.com:443/v2/", "ap-south-1"},
           // Not registry hosts.
           {"https://dkr.ecr.us-east-1.amazonaws.com/", ""},  // the account label is never the marker
           {"https://1.dkr.ecr.us-east-1.amazonaws.com.evil.test/", ""},
           {"https://1.dkr.ecr.us-east-1.notamazonaws.com/", ""},
           {"https://1.dkr.ecr..amazonaws.com/", ""},
           {"https://1.dkr.ecs.us-east-1.amazonaws.com/", ""},
           {"https://1.dkr-ecr.us-east-1.amazonaws.com/", ""},  // dual-stack form on the public domain
           {"https://1.dkr.ecr.us-east-1.on.aws/", ""},
           {"https://registry-1.docker.io/v2/", ""},
           {"not a url at all\x7f", ""},
       }) {
    EXPECT_EQ(ecrRegion(c.url), c.want) << c.url;
  }
}

TEST(EcrTokens, ManyConcurrentCallersShareOneFetch) {
  Harness h;
  base::Event release;
  h.source.answer = [&](int call) -> base::Result<ecrAuthorization> {
    release.Wait();  // hold the fetch so the others pile up behind it
    return ecrAuthorization{"tok" + std::to_string(call), kStart + std::chrono::hours(12)};
  };
  std::vector<std::string> got(200);
  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      started++;
      got[i] = h.Header();
    });
  }
  while (started.load() < static_cast<int>(got.size())) std::this_thread::yield();
  release.Set();
  for (auto& t : threads) t.join();
  EXPECT_EQ(h.source.Calls(), 1);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "Basic tok1") << "caller " << i;
}

TEST(EcrTokens, RefreshesFiveMinutesBeforeExpiry) {
  Harness h;
  h.source.answer = tokensLasting(h.clock, std::chrono::hours(1));
  EXPECT_EQ(h.Header(), "Basic tok1");
  h.clock.Advance(std::chrono::minutes(54));
  EXPECT_EQ(h.Header(), "Basic tok1");
  EXPECT_EQ(h.source.Calls(), 1);
  h.clock.Advance(std::chrono::minutes(1));  // 5 minutes before expiry: due
  EXPECT_EQ(h.Header(), "Basic tok2");
  EXPECT_EQ(h.source.Calls(), 2);

  // Regions are cached apart; the empty region is a region of its own.
  EXPECT_EQ(h.Header("eu-west-1"), "Basic tok3");
  EXPECT_EQ(h.Header(""), "Basic tok4");
  EXPECT_EQ(h.Header(""), "Basic tok4");
  EXPECT_EQ(h.source.regions, (std::vector<std::string>{"us-east-1", "us-east-1", "eu-west-1", ""}));
}

TEST(EcrTokens, ATokenShorterThanTheMarginIsFetchedOnEveryUse) {
  Harness h;
  h.source.answer = tokensLasting(h.clock, std::chrono::minutes(4));
  EXPECT_EQ(h.Header(), "Basic tok1");
  EXPECT_EQ(h.Header(), "Basic tok2");
  EXPECT_EQ(h.Header(), "Basic tok3");
}

TEST(EcrTokens, AFailedRefreshKeepsServingTheTokenUntilItExpires) {
  Harness h;
  h.source.answer = [&](int call) -> base::Result<ecrAuthorization> {
    if (call == 1) return ecrAuthorization{"good", h.clock() + std::chrono::minutes(10)};
    return base::Fail("service unavailable");
  };
  EXPECT_EQ(h.Header(), "Basic good");
  h.clock.Advance(std::chrono::minutes(8));  // due, 2 minutes left
  EXPECT_EQ(h.Header(), "Basic good");
  EXPECT_EQ(h.source.Calls(), 2);
  h.clock.Advance(std::chrono::seconds(29));
  EXPECT_EQ(h.Header(), "Basic good");
  EXPECT_EQ(h.source.Calls(), 2) << "retried within 30 s";
  h.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(h.Header(), "Basic good");
  EXPECT_EQ(h.source.Calls(), 3);
  // 30 s before expiry the next retry is at expiry, not later; after it,
  // nothing usable is left.
  h.clock.Advance(std::chrono::seconds(60));  // 30 s left
  EXPECT_EQ(h.Header(), "Basic good");
  EXPECT_EQ(h.source.Calls(), 4);
  EXPECT_EQ(h.tokens.cached("us-east-1")->refreshAt, h.clock() + std::chrono::seconds(30));
  h.clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(h.Header(), "");
  EXPECT_EQ(h.source.Calls(), 5);
}

TEST(EcrTokens, FailuresWithNothingCachedAreRememberedForThirtySeconds) {
  struct Case {
    std::string name;
    base::Result<ecrAuthorization> answer;
    std::string wantLog;
  };
  const std::vector<Case> cases = {
      {"error", base::Fail("UnrecognizedClientException"), "msg=\"fetching ECR authorization token\""},
      {"empty answer", ecrAuthorization{}, "msg=\"ECR authorization token response was empty\""},
  };
  for (const Case& c : cases) {
    Harness h;
    h.source.answer = [&](int call) -> base::Result<ecrAuthorization> {
      if (call == 1) return c.answer;
      return ecrAuthorization{"later", h.clock() + std::chrono::hours(1)};
    };
    EXPECT_EQ(h.Header(), "") << c.name;
    h.clock.Advance(std::chrono::seconds(29));
    EXPECT_EQ(h.Header(), "") << c.name;
    EXPECT_EQ(h.source.Calls(), 1) << c.name;
    h.clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(h.Header(), "Basic later") << c.name;
    EXPECT_EQ(h.source.Calls(), 2) << c.name;
    std::string log = h.lines.Text();
    EXPECT_NE(log.find(c.wantLog), std::string::npos) << c.name << ": " << log;
    EXPECT_NE(log.find("level=ERROR"), std::string::npos) << c.name << ": " << log;
    EXPECT_NE(log.find("region=us-east-1"), std::string::npos) << c.name << ": " << log;
    EXPECT_EQ(log.find("later"), std::string::npos) << c.name << ": a token was logged: " << log;
  }
}

// ---- the service call ----

const storage::s3::Credentials kKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

// A loopback stand-in for the registry service's API endpoint.
struct FakeECR {
  testsupport::Upstream up;
  std::mutex mu;
  std::vector<std::string> regions;
  std::vector<std::string> sessionTokens;
  std::string answer = R"({"authorizationData":[{"authorizationToken":"QVdTOnNlY3JldA==",)"
                       R"("expiresAt":1772373600.5,"proxyEndpoint":"https://1.dkr.ecr.us-west-2.amazonaws.com"}]})";

  FakeECR() {
    up.Route("POST", "/", [this](net::ResponseWriter& w, net::Request& r) {
      // The loopback upstream has read the body already; calls come one
      // at a time, so it is the last one it saw.
      std::string body = up.Requests().back().body;
      std::string bad = verifySignature(r, body, kKeys, "ecr");
      if (r.Header.Get("X-Amz-Target") != "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken" ||
          r.Header.Get("Content-Type") != "application/x-amz-json-1.1" || body != "{}") {
        bad = "not a GetAuthorizationToken call";
      }
      {
        std::lock_guard lk(mu);
        auto a = splitAuthorization(r.Header.Get("Authorization"));
        std::string_view cred = a["Credential"];
        regions.emplace_back(cred.substr(cred.find('/', cred.find('/') + 1) + 1).substr(0, 9));
        sessionTokens.emplace_back(r.Header.Get("X-Amz-Security-Token"));
      }
      w.Header().Set("Content-Type", "application/x-amz-json-1.1");
      if (!bad.empty()) {
        w.WriteHeader(400);
        // The real service echoes the canonical request, session token
        // included, in its message.
        (void)w.Write(R"({"__type":"com.amazon.coral.service#InvalidSignatureException","message":")" + bad +
                      " x-amz-security-token:" + std::string(r.Header.Get("X-Amz-Security-Token")) + "\"}");
        return;
      }
      (void)w.Write(answer);
    });
  }
  ecrServiceOptions Options(storage::s3::Credentials keys = kKeys) {
    ecrServiceOptions o;
    o.endpoint = up.URL();
    o.credentials = keys;
    o.now = [] { return kStart; };
    return o;
  }
};

TEST(FetchECRToken, SignedCallReturnsTheFirstTokenAndItsExpiry) {
  FakeECR svc;
  auto r = fetchECRToken({}, "us-west-2", svc.Options());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->token, "QVdTOnNlY3JldA==");
  EXPECT_EQ(base::FormatRFC3339Nano(r->expiresAt), "2026-03-01T14:00:00.5Z");
  EXPECT_EQ(svc.regions, (std::vector<std::string>{"us-west-2"}));

  // A session token is sent and signed with the keys.
  auto keys = kKeys;
  keys.SessionToken = "session-abc";
  ASSERT_TRUE(fetchECRToken({}, "us-west-2", svc.Options(keys))) << "session token call refused";
  EXPECT_EQ(svc.sessionTokens.back(), "session-abc");
}

TEST(FetchECRToken, KeysFromTheDiscoveryChain) {
  // Without keys of its own the call signs with the process's discovered
  // ones: here temporary keys from a container agent, kept for later calls.
  FakeECR svc;
  testsupport::Upstream agent;
  agent.Route("GET", "/creds",
              {.status = 200,
               .body = R"({"AccessKeyId":"AKIDEXAMPLE","SecretAccessKey":"wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",)"
                       R"("Token":"from-the-agent","Expiration":"2099-01-01T00:00:00Z"})"});
  for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY", "AWS_WEB_IDENTITY_TOKEN_FILE",
                           "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"}) {
    unsetenv(name);
  }
  setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials", 1);
  setenv("AWS_CONFIG_FILE", "/nonexistent/config", 1);
  setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", (agent.URL() + "/creds").c_str(), 1);
  auto opts = svc.Options();
  opts.credentials.reset();
  for (int i = 0; i < 2; ++i) {
    auto r = fetchECRToken({}, "us-west-2", opts);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(svc.sessionTokens.back(), "from-the-agent");
  }
  EXPECT_EQ(agent.Requests().size(), 1u);
  unsetenv("AWS_CONTAINER_CREDENTIALS_FULL_URI");
}

TEST(FetchECRToken, AnswersWithoutATokenOrExpiry) {
  struct Case {
    std::string answer;
    std::string wantToken;
    base::Time wantExpiry;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"authorizationData":[]})", "", {}},
           {R"({})", "", {}},
           {R"({"authorizationData":[{"proxyEndpoint":"x"}]})", "", {}},
           {R"({"authorizationData":[{"authorizationToken":"dA=="}]})", "dA==", kStart + std::chrono::hours(12)},
       }) {
    FakeECR svc;
    svc.answer = c.answer;
    auto r = fetchECRToken({}, "us-west-2", svc.Options());
    ASSERT_TRUE(r) << c.answer << ": " << r.error().Message();
    EXPECT_EQ(r->token, c.wantToken) << c.answer;
    EXPECT_EQ(r->expiresAt, c.wantExpiry) << c.answer;
  }
}

TEST(FetchECRToken, FailuresNameTheCauseWithoutSecrets) {
  FakeECR svc;
  auto wrongSecret = kKeys;
  wrongSecret.SecretAccessKey = "not-the-secret";
  wrongSecret.SessionToken = "session-xyz";
  auto refused = fetchECRToken({}, "us-west-2", svc.Options(wrongSecret));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "GetAuthorizationToken: status 400: InvalidSignatureException");

  svc.answer = "not json";
  auto garbled = fetchECRToken({}, "us-west-2", svc.Options());
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().Message().starts_with("decoding GetAuthorizationToken answer: "))
      << garbled.error().Message();

  auto noKeys = svc.Options(storage::s3::Credentials{});
  auto none = fetchECRToken({}, "us-west-2", noKeys);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no AWS credentials");

  for (const auto& r : {refused, garbled, none}) {
    for (std::string_view secret : {"not-the-secret", "session-xyz", "wJalrXUtnFEMI"}) {
      EXPECT_EQ(r.error().Message().find(secret), std::string::npos) << r.error().Message();
    }
  }
}

TEST(UpstreamClients, EcrEntriesSendTheRegistryToken) {
  // The whole road: an "ECR" auth entry, the cache, the signed call to the
  // service, and the token on the registry request.
  FakeECR svc;
  testsupport::Upstream registry;
  registry.Route("GET", "/v2/", {.status = 200, .body = "{}"});
  Lines lines;
  auto opts = svc.Options();
  auto ecr = std::make_shared<ecrTokens>(
      lines.Logger(),
      [opts](const base::Context& ctx, std::string_view region) { return fetchECRToken(ctx, region, opts); },
      [] { return kStart; });
  config::Config cfg;
  cfg.Upstream.AllowLoopback = true;
  cfg.Upstream.Auth[registry.URL() + "/"] = config::AuthConfig{.Type = "ECR", .Region = "us-west-2"};
  auto clients = newUpstreamClients(cfg, upstreamDeps{.ecr = ecr}, {});
  for (int i = 0; i < 2; ++i) {
    auto resp = clients.metadata.Get({}, registry.URL() + "/v2/");
    ASSERT_TRUE(resp) << resp.error().Message();
    (void)resp->Body->Close();
  }
  auto seen = registry.Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) EXPECT_EQ(r.header.Get("Authorization"), "Basic QVdTOnNlY3JldA==");
  EXPECT_EQ(svc.regions, (std::vector<std::string>{"us-west-2"}));

  // Without a token the request goes out anonymous.
  auto failing = std::make_shared<ecrTokens>(lines.Logger(), [](const base::Context&, std::string_view) {
    return base::Result<ecrAuthorization>(base::Fail("no luck"));
  });
  auto anonymous = newUpstreamClients(cfg, upstreamDeps{.ecr = failing}, {});
  auto resp = anonymous.metadata.Get({}, registry.URL() + "/v2/");
  ASSERT_TRUE(resp) << resp.error().Message();
  (void)resp->Body->Close();
  EXPECT_EQ(registry.Requests().back().header.Get("Authorization"), "");
}

TEST(AuthForURL, EcrRegionComesFromTheEntryOrTheHost) {
  TestClock clock;
  Source source;
  source.answer = tokensLasting(clock, std::chrono::hours(1));
  ecrTokens tokens(base::Logger(base::NewDiscardHandler()), source.Fn(), [&] { return clock(); });
  config::UpstreamConfig up;
  up.Auth["https://1.dkr.ecr.eu-west-3.amazonaws.com/"] = config::AuthConfig{.Type = "ecr"};
  up.Auth["https://2.dkr.ecr.eu-west-3.amazonaws.com/"] = config::AuthConfig{.Type = "Ecr", .Region = "us-east-2"};
  up.Auth["https://registry.example.test/"] = config::AuthConfig{.Type = "ecr"};
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(authForURL(up, "https://1.dkr.ecr.eu-west-3.amazonaws.com/v2/", &tokens), P("Authorization", "Basic tok1"));
  EXPECT_EQ(authForURL(up, "https://2.dkr.ecr.eu-west-3.amazonaws.com/v2/", &tokens), P("Authorization", "Basic tok2"));
  EXPECT_EQ(authForURL(up, "https://registry.example.test/v2/", &tokens), P("Authorization", "Basic tok3"));
  EXPECT_EQ(source.regions, (std::vector<std::string>{"eu-west-3", "us-east-2", ""}));
  EXPECT_EQ(authForURL(up, "https://registry.example.test/v2/"), P()) << "no cache, no credential";
}

}  // namespace
}  // namespace tarnwick::server
