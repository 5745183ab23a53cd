// Registry authentication against a loopback registry and token service.
#include "core/httpclient/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/io.h"
#include "base/time.h"
#include "core/client/errors.h"
#include "core/client/ratelimit.h"
#include "net/curl_transport.h"
#include "net/response_writer.h"
#include "support/upstream.h"

namespace tarnwick::httpclient {
namespace {

// Each call builds a fresh curl transport with no proxy, so requests reach the loopback upstreams
// directly and no connection state is shared between transports in one test.
std::shared_ptr<net::RoundTripper> direct() {
  return std::make_shared<net::CurlTransport>(net::CurlTransportOptions{.Proxy = nullptr});
}

// The status goes out before the body. The write result is dropped, so a short write shows up only
// as a wrong body in the test's own assertion.
void reply(net::ResponseWriter& w, int status, std::string_view body) {
  w.WriteHeader(status);
  (void)base::WriteAll(w, body);
}

// A registry that wants "Bearer <token>" and a token service that mints it.
struct Registry {
  // Routes under /v2/ answer 200 or 201 only to the exact current bearer token; anything else,
  // including no Authorization at all, gets 401 plus the challenge.
  testsupport::Upstream reg;
  // Serves /token. Some tests replace that route with a fixed answer or add a /busy route on the
  // same host.
  testsupport::Upstream auth;
  // Minted by the token service and demanded by the registry, so a token from the service is
  // always the one the registry accepts.
  std::string token = "tok-1";
  // Read on each 401 rather than fixed at setup, so a test can change it between requests and the
  // next refusal carries the new challenge.
  std::string challenge;  // WWW-Authenticate of a 401
  // Guards tokenRequests and the step from tokenCalls to tokenStatuses, so the recorded requests
  // and the statuses they got stay in the same order.
  std::mutex mu;
  std::vector<testsupport::SeenRequest> tokenRequests;
  // Call n is answered with tokenStatuses[n] while n is in range and with 200 after that; {503,
  // 503, 503} makes the fourth call succeed.
  std::vector<int> tokenStatuses;  // answered in turn; then 200
  // Atomic so the test thread can load the count without taking mu.
  std::atomic<int> tokenCalls{0};

  Registry() {
    // The realm carries its own query (x=1), and the scope asks for push. The first test checks
    // that both reach the token request rewritten: the query is kept and the access is pull.
    challenge = "Bearer realm=\"" + auth.URL() + "/token?x=1\",service=\"registry.test\",scope=\"repository:library/alpine:push\"";
    reg.Route("GET", "/v2/*", [this](net::ResponseWriter& w, net::Request& r) {
      if (r.Header.Get("Authorization") == "Bearer " + token) return reply(w, 200, "content of " + r.Path);
      w.Header().Set("WWW-Authenticate", challenge);
      reply(w, 401, "unauthorized");
    });
    reg.Route("POST", "/v2/*", [this](net::ResponseWriter& w, net::Request& r) {
      if (r.Header.Get("Authorization") == "Bearer " + token) return reply(w, 201, "accepted");
      w.Header().Set("WWW-Authenticate", challenge);
      reply(w, 401, "unauthorized");
    });
    // Records every token request before choosing its status, so refused calls are counted too.
    auth.Route("GET", "/token", [this](net::ResponseWriter& w, net::Request& r) {
      int status = 200;
      {
        std::lock_guard lk(mu);
        tokenRequests.push_back({r.Method, r.RequestURI, r.Header, ""});
        // Post-increment hands back the old count: the first call sees n = 0 and takes
        // tokenStatuses[0].
        size_t n = tokenCalls++;
        if (n < tokenStatuses.size()) status = tokenStatuses[n];
      }
      // The refusal body is padded with spaces and a newline, while the expected error texts end
      // in "no token for you", so the transport reports the body trimmed.
      if (status != 200) return reply(w, status, "  no token for you \n");
      reply(w, 200, "{\"token\":\"" + token + "\",\"expires_in\":300}");
    });
  }
};

// The status and body of one request through t.
std::string send(net::RoundTripper& t, net::ClientRequest& req) {
  auto resp = t.RoundTrip(req);
  // An error from the round trip comes back as its bare message, so one EXPECT_EQ can check either
  // an answer or a failure.
  if (!resp) return resp.error().Message();
  // A failed body read leaves the text as just the status and a space, not an error.
  auto body = base::ReadAll(*resp->Body);
  (void)resp->Body->Close();
  return std::to_string(resp->StatusCode) + " " + (body ? *body : "");
}

std::string get(net::RoundTripper& t, const std::string& url) {
  net::ClientRequest req = net::NewClientRequest({}, "GET", url);
  return send(t, req);
}

TEST(Transport, AnswersTheChallengeOnceAndReusesTheToken) {
  Registry r;
  auto t = NewTransport(direct(), nullptr);
  net::ClientRequest req = net::NewClientRequest({}, "GET", r.reg.URL() + "/v2/library/alpine/manifests/3.19");
  req.Header.Set("Accept", "application/vnd.oci.image.index.v1+json");
  EXPECT_EQ(send(*t, req), "200 content of /v2/library/alpine/manifests/3.19");
  EXPECT_FALSE(req.Header.Has("Authorization"));  // the caller's request is untouched
  ASSERT_EQ(r.tokenRequests.size(), 1u);
  // The realm's own query stays; only pull access is asked for.
  EXPECT_EQ(r.tokenRequests[0].target,
            "/token?client_id=tarnwick-proxy&scope=repository%3Alibrary%2Falpine%3Apull&service=registry.test&x=1");

  // Same repository, so the cached token is sent up front and the token service is not asked
  // again.
  EXPECT_EQ(get(*t, r.reg.URL() + "/v2/library/alpine/blobs/sha256:abc"), "200 content of /v2/library/alpine/blobs/sha256:abc");
  EXPECT_EQ(r.tokenCalls.load(), 1);
  // The three requests are the bare manifest request that drew the 401, its retry carrying the
  // token and the caller's Accept header, and the blob request.
  auto seen = r.reg.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header.Get("Authorization"), "");
  EXPECT_EQ(seen[1].header.Get("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[1].header.Get("Accept"), "application/vnd.oci.image.index.v1+json");
  EXPECT_EQ(seen[2].header.Get("Authorization"), "Bearer tok-1");  // no 401 round trip

  // Another repository needs its own token.
  EXPECT_EQ(get(*t, r.reg.URL() + "/v2/other/tags/list"), "200 content of /v2/other/tags/list");
  // A different repository is a different cache entry, which costs a second token call. The
  // registry sees entries 3 and 4: a 401, then the retry.
  EXPECT_EQ(r.tokenCalls.load(), 2);

  // A replayable body is sent again with the token.
  net::ClientRequest post = net::NewClientRequest({}, "POST", r.reg.URL() + "/v2/third/blobs/uploads/");
  post.SetBody("payload");
  EXPECT_EQ(send(*t, post), "201 accepted");
  // The seven requests are the three above, the two for the other repository, the POST's 401 at 5,
  // and its replay at 6, which must carry the same body.
  seen = r.reg.Requests();
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[6].body, "payload");
  EXPECT_EQ(seen[6].header.Get("Authorization"), "Bearer tok-1");
}

TEST(Transport, LeavesSomeUnauthorizedAnswersAlone) {
  Registry r;
  r.reg.Route("GET", "/v2/", {.status = 401, .headers = {{"WWW-Authenticate", r.challenge}}});
  r.reg.Route("GET", "/elsewhere/x/manifests/1", {.status = 401, .headers = {{"WWW-Authenticate", r.challenge}}});
  auto t = NewTransport(direct(), nullptr);
  struct Case {
    std::string name, method, path, challenge;
    bool caller_auth = false;
    bool body_without_source = false;
  };
  // Each case must come back as the registry's own 401: the caller sent its own Authorization, the
  // path is the API root or lies outside /v2/, the challenge is not a usable Bearer one, or the
  // body cannot be sent twice.
  for (const Case& c : std::initializer_list<Case>{
           {"caller's own Authorization", "GET", "/v2/a/manifests/1", r.challenge, true},
           {"the API root", "GET", "/v2/", r.challenge},
           {"outside /v2/", "GET", "/elsewhere/x/manifests/1", r.challenge},
           {"only Basic", "GET", "/v2/a/manifests/1", "Basic realm=\"registry\""},
           {"unterminated quote", "GET", "/v2/a/manifests/1", "Bearer realm=\"" + r.auth.URL() + "/token"},
           {"body without source", "POST", "/v2/a/blobs/uploads/", r.challenge, false, true},
       }) {
    r.challenge = c.challenge;
    net::ClientRequest req = net::NewClientRequest({}, c.method, r.reg.URL() + c.path);
    if (c.caller_auth) req.Header.Set("Authorization", "Bearer mine");
    // Unlike SetBody in the POST above, a body given only as a reader with a length cannot be
    // replayed after the 401.
    if (c.body_without_source) {
      req.Body = base::NewStringReader("once");
      req.ContentLength = 4;
    }
    std::string got = send(*t, req);
    EXPECT_TRUE(got.starts_with("401 ")) << c.name << ": " << got;
  }
  // None of the six cases may reach the token service.
  EXPECT_EQ(r.tokenCalls.load(), 0);
}

TEST(Transport, ReadsBearerChallenges) {
  struct Case {
    std::vector<std::string_view> values;
    // Only the first scope is compared.
    std::string want;  // realm|service|scope, or "none"
  };
  // The expected results mean the following. The scheme and parameter names match in any case, and
  // a Bearer challenge may follow others in the same value. Quoted values are unescaped, and
  // spaces around "=" are allowed. A later scheme ends the Bearer parameters, and a repeated realm
  // keeps the last one. An unterminated quote, an empty or missing realm, or no space after the
  // scheme gives no challenge. An unusable value lets a later header value be tried.
  for (const Case& c : std::initializer_list<Case>{
           {{R"(Basic realm="x", Bearer realm="https://auth.example/token",service="reg")"}, "https://auth.example/token|reg|"},
           {{R"(BEARER REALM="https://a/t", SERVICE=reg, Scope="repository:x:pull")"}, "https://a/t|reg|repository:x:pull"},
           {{R"(Bearer realm="https://a/t?q=\"x\"",service="s")"}, "https://a/t?q=\"x\"|s|"},
           {{R"(Bearer realm = "https://a/t" , service = s)"}, "https://a/t|s|"},
           {{R"(Bearer realm="https://a/t", Basic realm="other")"}, "https://a/t||"},
           {{R"(Bearer realm="https://one", realm="https://two")"}, "https://two||"},
           {{R"(Basic realm="Bearer x")"}, "none"},
           {{R"(Basic realm="registry")"}, "none"},
           {{R"(Bearer realm="https://a/t)"}, "none"},
           {{R"(Bearer realm=, service=x)"}, "none"},
           {{R"(Bearer service="s")"}, "none"},
           {{R"(Bearerrealm="x")"}, "none"},
           {{R"(Bearer realm="")", R"(Bearer realm="https://second")"}, "https://second||"},
       }) {
    auto ch = parseBearerChallenge(c.values);
    std::string got = ch ? ch->realm + "|" + ch->service + "|" + (ch->scopes.empty() ? "" : ch->scopes[0]) : "none";
    EXPECT_EQ(got, c.want) << c.values[0];
  }
}

TEST(Transport, NamesRepositoriesAndTokenLifetimes) {
  struct Repo {
    std::string_view url;
    std::optional<std::string> want;
  };
  // The repository is everything between /v2/ and the first manifests, blobs, tags or referrers
  // segment. An empty name, an unknown segment such as catalog, or a path outside /v2/ gives no
  // repository.
  for (const Repo& c : std::initializer_list<Repo>{
           {"https://r/v2/library/alpine/manifests/3", "library/alpine"},
           {"https://r/v2/a/b/c/blobs/sha256:1", "a/b/c"},
           {"https://r/v2/x/tags/list", "x"},
           {"https://r/v2/x/referrers/sha256:1", "x"},
           {"https://r/v2/x/blobs/uploads/manifests/1", "x"},
           {"https://r/v2/", std::nullopt},
           {"https://r/v2//manifests/1", std::nullopt},
           {"https://r/v2/x/catalog", std::nullopt},
           {"https://r/v3/x/manifests/1", std::nullopt},
       }) {
    EXPECT_EQ(registryRepository(c.url), c.want) << c.url;
  }

  const base::Time now = base::Time(std::chrono::seconds(1'800'000'000));
  struct Life {
    int64_t expires_in;
    std::string issued_at;
    base::Duration want;  // from now
  };
  // Worked values: 300s issued 100s ago leaves 200s and gives 195s. An unparseable issued_at is
  // ignored, giving 295s. 5s gives 4.5s. 86400s is cut to just under an hour. A zero or negative
  // lifetime gives 55s.
  for (const Life& c : std::initializer_list<Life>{
           {0, "", std::chrono::seconds(55)},
           {-3, "", std::chrono::seconds(55)},
           {5, "", std::chrono::milliseconds(4500)},
           {86400, "", std::chrono::hours(1) - std::chrono::seconds(5)},
           {300, base::FormatRFC3339(now - std::chrono::seconds(100)), std::chrono::seconds(195)},
           {300, "yesterday", std::chrono::seconds(295)},
       }) {
    EXPECT_EQ(tokenExpiry(c.expires_in, c.issued_at, now) - now, c.want) << c.expires_in << " " << c.issued_at;
  }
}

TEST(Transport, RetriesTheTokenServiceOnlyWhenItMayRecover) {
  Registry r;
  // Three 503s and then 200. The recorded waits double from 500ms: 500ms, 1s, 2s.
  r.tokenStatuses = {503, 503, 503};
  auto t = NewTransport(direct(), nullptr);
  std::vector<base::Duration> waits;
  t->SetRetryWait([&](const base::Context&, base::Duration d) {
    waits.push_back(d);
    return base::Ok();
  });
  EXPECT_EQ(get(*t, r.reg.URL() + "/v2/a/manifests/1"), "200 content of /v2/a/manifests/1");
  EXPECT_EQ(waits, (std::vector<base::Duration>{std::chrono::milliseconds(500), std::chrono::seconds(1),
                                                 std::chrono::seconds(2)}));

  Registry refusing;
  refusing.tokenStatuses = {401};
  auto t2 = NewTransport(direct(), nullptr);
  // Any retry would call this wait, and its failure would change the error text. The exact 401
  // message therefore also proves that a 401 is not retried.
  t2->SetRetryWait([&](const base::Context&, base::Duration) -> base::Status { return base::Fail("no wait expected"); });
  EXPECT_EQ(get(*t2, refusing.reg.URL() + "/v2/a/manifests/1"),
            "registry authentication: token service returned 401: no token for you");

  Registry failing;
  // Four 5xx answers: the test counts four calls in all, and the last status is the one reported.
  failing.tokenStatuses = {500, 502, 503, 504};
  auto t3 = NewTransport(direct(), nullptr);
  t3->SetRetryWait([](const base::Context&, base::Duration) { return base::Ok(); });
  EXPECT_EQ(get(*t3, failing.reg.URL() + "/v2/a/manifests/1"),
            "registry authentication: token service returned 504: no token for you");
  EXPECT_EQ(failing.tokenCalls.load(), 4);

  Registry badRealm;
  // A non-HTTP realm is refused before any request goes to it.
  badRealm.challenge = R"(Bearer realm="ftp://auth.example/token")";
  auto t4 = NewTransport(direct(), nullptr);
  EXPECT_EQ(get(*t4, badRealm.reg.URL() + "/v2/a/manifests/1"),
            "registry authentication: invalid token realm \"ftp://auth.example/token\"");
}

TEST(Transport, TokenDocuments) {
  Registry r;
  auto t = NewTransport(direct(), nullptr);
  struct Case {
    std::string doc, want;
  };
  int i = 0;
  // Each case asks for a new repository (repo0, repo1, and so on), so no token cached from an
  // earlier case answers the challenge. The token service is therefore consulted every time.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"access_token":"tok-1"})", "200"},
           {R"({"token":"","access_token":""})", "registry authentication: token response did not contain a token"},
           {R"({"token":5})", "registry authentication: decoding token response: \"token\" is not a string"},
           {"not json", "registry authentication: decoding token response: "},
       }) {
    std::string repo = "/v2/repo" + std::to_string(i++) + "/manifests/1";
    // The fixed route replaces the counting handler. The first document's access_token equals
    // r.token, so the registry accepts it.
    r.auth.Route("GET", "/token", {.body = c.doc});
    std::string got = get(*t, r.reg.URL() + repo);
    // The parse case is checked only up to the prefix, so the decoder's own wording is not pinned
    // down.
    EXPECT_TRUE(got.starts_with(c.want)) << c.doc << ": " << got;
  }
}

TEST(Transport, TokensGoOnlyWhereTheirCredentialsMayGo) {
  // Credentials configured for the token service only: a registry on
  // another host must not receive the token minted with them.
  Registry r;
  std::string realm_prefix = r.auth.URL();
  std::string reg_prefix = r.reg.URL();
  bool both = false;
  // Returns a header only for URLs starting with the token service's address, or with the
  // registry's while both is set. Both servers are on loopback but on different ports, so they
  // count as different places.
  auto auth = [&](std::string_view url) -> std::pair<std::string, std::string> {
    if (url.starts_with(realm_prefix)) return {"Authorization", "Basic c2VjcmV0"};
    if (both && url.starts_with(reg_prefix)) return {"Authorization", "Basic c2VjcmV0"};
    return {};
  };
  auto t = NewTransport(direct(), auth);
  // With credentials only for the token service, the transport neither fetches a token nor
  // forwards one, so the caller sees the registry's 401.
  EXPECT_TRUE(get(*t, r.reg.URL() + "/v2/a/manifests/1").starts_with("401 "));
  EXPECT_EQ(r.tokenCalls.load(), 0);

  both = true;
  EXPECT_EQ(get(*t, r.reg.URL() + "/v2/a/manifests/1"), "200 content of /v2/a/manifests/1");
  ASSERT_EQ(r.tokenRequests.size(), 1u);
  EXPECT_EQ(r.tokenRequests[0].header.Get("Authorization"), "Basic c2VjcmV0");

  struct Case {
    std::string_view registry, realm;
    bool want;
  };
  // Distinct hosts are accepted only as the specific pairs the true cases list, and only over
  // https with no port written. The same host and port match ignoring case, but not across http
  // and https. An unparseable realm never matches.
  for (const Case& c : std::initializer_list<Case>{
           {"https://registry-1.docker.io/v2/x/manifests/1", "https://auth.docker.io/token", true},
           {"https://index.docker.io/v2/x/manifests/1", "https://AUTH.docker.io/token", true},
           {"https://registry.gitlab.com/v2/x/manifests/1", "https://gitlab.com/jwt/auth", true},
           {"https://registry-1.docker.io:443/v2/x/manifests/1", "https://auth.docker.io/token", false},
           {"https://registry-1.docker.io/v2/x/manifests/1", "https://auth.docker.io:443/token", false},
           {"http://registry-1.docker.io/v2/x/manifests/1", "http://auth.docker.io/token", false},
           {"https://registry.gitlab.com/v2/x/manifests/1", "https://auth.docker.io/token", false},
           {"https://Reg.Example:5000/v2/x/manifests/1", "https://reg.example:5000/auth", true},
           {"https://reg.example:5000/v2/x/manifests/1", "http://reg.example:5000/auth", false},
           {"https://reg.example/v2/x/manifests/1", "::not a url", false},
       }) {
    EXPECT_EQ(sameTokenService(c.registry, c.realm), c.want) << c.registry << " " << c.realm;
  }
}

TEST(Transport, TokenCacheKeepsTheLongestLived) {
  auto t = NewTransport(direct(), nullptr);
  const base::Time now = base::Time(std::chrono::seconds(1'800'000'000));
  // Entry ki expires 100 + i seconds from now, so k0 is the soonest to expire and k1 comes next.
  for (int i = 0; i < 1024; ++i) {
    t->cacheToken("k" + std::to_string(i), {"v", now + std::chrono::seconds(100 + i)}, now);
  }
  // Rewriting an existing key only moves its expiry to 5000s, which leaves k1 as the
  // soonest-expiring entry when "new" arrives.
  t->cacheToken("k0", {"again", now + std::chrono::seconds(5000)}, now);  // a known key replaces
  t->cacheToken("new", {"v", now + std::chrono::seconds(4000)}, now);
  EXPECT_EQ(t->cachedTokenValue("k0", now), "again");
  EXPECT_FALSE(t->cachedTokenValue("k1", now));  // expired first, pushed out
  EXPECT_TRUE(t->cachedTokenValue("k2", now));
  EXPECT_TRUE(t->cachedTokenValue("new", now));
  // k2 expires at exactly now + 102s; a lookup at that instant already misses.
  EXPECT_FALSE(t->cachedTokenValue("k2", now + std::chrono::seconds(102)));  // expired
}

TEST(Transport, HeldTokenServiceFailsAtOnce) {
  Registry r;
  r.auth.Route("GET", "/busy", {.status = 429});
  auto gate = client::NewRateLimitGate(direct());
  // The gate sits under the transport, so token requests pass through it.
  auto t = NewTransport(gate, nullptr);
  std::vector<base::Duration> waits;
  t->SetRetryWait([&](const base::Context&, base::Duration d) {
    waits.push_back(d);
    return base::Ok();
  });
  // A 429 from the token service's host puts that whole host on hold. The later /token request is
  // refused by the gate without reaching the server, wraps ErrHeld, and is not retried.
  EXPECT_EQ(get(*gate, r.auth.URL() + "/busy"), "429 ");
  net::ClientRequest req = net::NewClientRequest({}, "GET", r.reg.URL() + "/v2/a/manifests/1");
  auto resp = t->RoundTrip(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), client::ErrHeld)) << resp.error().Message();
  EXPECT_TRUE(resp.error().Message().starts_with("registry authentication: requesting token: Get ")) << resp.error().Message();
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(r.tokenCalls.load(), 0);
}

}  // namespace
}  // namespace tarnwick::httpclient
