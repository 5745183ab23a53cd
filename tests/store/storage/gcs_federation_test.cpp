// Google Cloud Storage credentials that are traded for other credentials:
// impersonated service accounts (IAM Credentials generateAccessToken with
// delegates) and external accounts (a subject token from a file or a URL
// exchanged at the security token service, then optionally impersonated),
// against loopback fakes of the token, STS and IAM endpoints.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/sync.h"
#include "base/time.h"
#include "base/url.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "store/storage/gcs.h"
#include "store/storage/storage_test_util.h"
#include "support/gcs_fake.h"
#include "support/upstream.h"

using namespace tarnwick;
using storagetest::ScopedEnv;
namespace json = boost::json;

namespace {

// The scope the token-exchange route requires in its form, and the single entry the impersonation
// test expects in the IAM request's scope array.
constexpr std::string_view kScope = "https://www.googleapis.com/auth/cloud-platform";
// The only account the IAM route grants for. impersonationURL builds its path from it, and a
// bucket that impersonates is expected to report it as its AccessID.
constexpr std::string_view kTarget = "target@proj.iam.gserviceaccount.com";
// The exchange route compares the form's audience with this. externalAccount writes it into every
// credential file, so an audience refusal only comes from a wrong subject token.
constexpr std::string_view kAudience =
    "//iam.googleapis.com/projects/123/locations/global/workloadIdentityPools/pool/providers/prov";

// Every JSON reply, success or error, goes through here. The only exception is the subject route's
// bare 403.
void answer(net::ResponseWriter& w, int status, const json::value& doc) {
  w.Header().Set("Content-Type", "application/json; charset=UTF-8");
  w.WriteHeader(status);
  (void)w.Write(json::serialize(doc));
}

// Google's OAuth token endpoint (refresh-token grant), the security token
// service and IAM Credentials on one loopback server, with the checks and
// error documents of the real ones.
struct GoogleIdentity {
  // One loopback server for all four routes. Its URL goes into the credential files as token_uri,
  // token_url and the impersonation URL, and its Hits counts let tests count exchanges.
  testsupport::Upstream up;
  std::string refreshToken = "1//refresh-token-secret";
  // The only subject token the exchange accepts, also served by /subject. The failure test checks
  // that it never shows up in an error message.
  std::string subject = "eyJhbGciOiJSUzI1NiJ9.subject-token.sig";
  // Clock for the impersonated token's expireTime; the refresh test replaces it with the bucket's
  // shifted clock so both agree on expiry.
  std::function<base::Time()> now = base::Now;
  // When set, the exchange route never answers: it blocks until closing is set or the request's
  // context ends.
  bool hangSTS = false;
  // Set by the destructor body, which runs before up is destroyed, so a hanging handler returns
  // before the server shuts down.
  base::Event closing;
  // Guards issued and the last IAM request, since handlers run on server threads while the test
  // reads these fields.
  std::mutex mu;
  // One counter for every kind of token, so the numbers show order. For example, an exchange
  // followed by impersonation issues federated-1, then ya29.impersonated-2.
  int issued = 0;
  json::value lastIAMBody;
  std::string lastIAMAuth;

  // Increments and formats under the lock, so concurrent handlers never hand out the same token
  // name.
  std::string next(std::string_view prefix) {
    std::lock_guard lk(mu);
    return std::string(prefix) + std::to_string(++issued);
  }

  GoogleIdentity() {
    up.Route("POST", "/token", [this](net::ResponseWriter& w, net::Request& r) {
      auto form = base::ParseQuery(*base::ReadAll(*r.Body)).values;
      // Any other grant type or refresh token gets the invalid_grant error the real endpoint
      // gives.
      if (form.Get("grant_type") != "refresh_token" || form.Get("refresh_token") != refreshToken) {
        return answer(w, 400, json::object{{"error", "invalid_grant"}, {"error_description", "Bad Request"}});
      }
      answer(w, 200, json::object{{"access_token", next("ya29.source-")}, {"expires_in", 3599}, {"token_type", "Bearer"}});
    });
    up.Route("POST", "/v1/token", [this](net::ResponseWriter& w, net::Request& r) {
      // Blocks without writing anything, so the caller sees neither status nor body and only its
      // own timeout ends the call.
      if (hangSTS) {
        (void)closing.Wait(r.Context());
        return;
      }
      auto form = base::ParseQuery(*base::ReadAll(*r.Body)).values;
      // The shape of the request is checked first (invalid_request); only a well-formed request
      // reaches the audience and subject check that yields invalid_grant.
      if (form.Get("grant_type") != "urn:ietf:params:oauth:grant-type:token-exchange" ||
          form.Get("requested_token_type") != "urn:ietf:params:oauth:token-type:access_token" ||
          form.Get("scope") != kScope || form.Get("subject_token_type") != "urn:ietf:params:oauth:token-type:jwt") {
        return answer(w, 400, json::object{{"error", "invalid_request"}, {"error_description", "Invalid token exchange request"}});
      }
      if (form.Get("audience") != kAudience || form.Get("subject_token") != subject) {
        return answer(w, 400, json::object{{"error", "invalid_grant"},
                                           {"error_description", "The audience in ID Token does not match the expected audience."}});
      }
      answer(w, 200, json::object{{"access_token", next("federated-")},
                                  {"issued_token_type", "urn:ietf:params:oauth:token-type:access_token"},
                                  {"token_type", "Bearer"},
                                  {"expires_in", 3600}});
    });
    // The wildcard matches any account; the exact path is checked below, so a wrong account gets
    // the 403 document instead of a missing route.
    up.Route("POST", "/v1/projects/-/serviceAccounts/*", [this](net::ResponseWriter& w, net::Request& r) {
      std::string want = "/v1/projects/-/serviceAccounts/" + std::string(kTarget) + ":generateAccessToken";
      boost::system::error_code ec;
      // A malformed body sets ec instead of throwing and falls into the 403 branch.
      json::value body = json::parse(*base::ReadAll(*r.Body), ec);
      std::string auth(r.Header.Get("Authorization"));
      {
        std::lock_guard lk(mu);
        lastIAMBody = body;
        lastIAMAuth = auth;
      }
      // A bearer containing "denied" is also refused; any failed condition gives the same
      // PERMISSION_DENIED document.
      if (r.Path != want || ec || !auth.starts_with("Bearer ") || auth.find("denied") != std::string::npos) {
        return answer(w, 403, json::object{{"error", json::object{{"code", 403},
                                                                  {"message", "Permission 'iam.serviceAccounts.getAccessToken' denied on resource (or it may not exist)."},
                                                                  {"status", "PERMISSION_DENIED"}}}});
      }
      // Expires one hour after now(), so moving that clock moves the expiry.
      answer(w, 200, json::object{{"accessToken", next("ya29.impersonated-")},
                                  {"expireTime", base::FormatRFC3339(now() + base::Hour)}});
    });
    up.Route("GET", "/subject", [this](net::ResponseWriter& w, net::Request& r) {
      // Without the header the reply is a bare 403 with no body, which the "subject URL refuses"
      // case relies on.
      if (r.Header.Get("Metadata-Flavor") != "Google") {
        w.WriteHeader(403);
        return;
      }
      answer(w, 200, json::object{{"id_token", subject}});
    });
  }
  ~GoogleIdentity() { closing.Set(); }

  std::string impersonationURL() const {
    return up.URL() + "/v1/projects/-/serviceAccounts/" + std::string(kTarget) + ":generateAccessToken";
  }
  json::object authorizedUser() const {
    return {{"type", "authorized_user"},
            {"client_id", "cid.apps.googleusercontent.com"},
            {"client_secret", "d-LD10L33j2OZaIlf0vXE2Di"},
            {"refresh_token", refreshToken},
            {"token_uri", up.URL() + "/token"}};
  }
  // The source is moved in unchanged, so an empty object gives credential_source {} (the "no
  // source" case). Impersonation is added only on request.
  json::object externalAccount(json::object source, bool impersonate) const {
    json::object o{{"type", "external_account"},
                   {"audience", kAudience},
                   {"subject_token_type", "urn:ietf:params:oauth:token-type:jwt"},
                   {"token_url", up.URL() + "/v1/token"},
                   {"credential_source", std::move(source)}};
    if (impersonate) o["service_account_impersonation_url"] = impersonationURL();
    return o;
  }
};

class GCSFederation : public ::testing::Test {
 public:
  // Writes creds to a file, points the credentials variable at it and opens a bucket. The bucket's
  // clock and token timeout come from offset_ and timeout_ at this call, so a test must set
  // timeout_ before calling open.
  std::unique_ptr<gcs::Bucket> open(const json::object& creds) {
    std::string path = dir_.path() + "/creds.json";
    std::ofstream(path) << json::serialize(creds);
    env_.reset();  // restores the variable before it is set again
    env_ = std::make_unique<ScopedEnv>("GOOGLE_APPLICATION_CREDENTIALS", path);
    gcs::Endpoints ep{storage_.URL(), storage_.URL(), ""};
    // offset_ is read on every call, so a test can move the clock while bucket threads are
    // running.
    ep.Now = [this] { return base::Now() + std::chrono::seconds(offset_.load()); };
    ep.TokenTimeout = timeout_;
    auto b = gcs::OpenBucket({}, "gs://bkt", ep);
    // The failure is recorded and nullptr returned, so the caller's ASSERT_TRUE stops the test.
    if (!b) ADD_FAILURE() << b.error().Message();
    return b ? std::move(*b) : nullptr;
  }
  // One upload, which makes the bucket fetch a token; its error is returned unchanged for message
  // checks.
  base::Status write(gcs::Bucket& b) {
    auto r = base::NewStringReader("data");
    auto n = b.Write({}, "obj", *r);
    if (!n) return base::Fail(n.error());
    return base::Ok();
  }
  // The Authorization of the latest request the storage fake saw, showing which token the bucket
  // sent.
  std::string lastStorageAuth() { return std::string(storage_.Requests().back().header.Get("Authorization")); }
  // Overwrites any earlier file of the same name; cases reuse "tok".
  std::string file(const std::string& name, const std::string& content) {
    std::string p = dir_.path() + "/" + name;
    std::ofstream(p) << content;
    return p;
  }

  // Declared first, so it is destroyed last, after env_ has restored the variable and dir_ has
  // gone.
  GoogleIdentity id_;
  testsupport::FakeGCS storage_;
  storagetest::TempDir dir_;
  std::unique_ptr<ScopedEnv> env_;
  // Atomic because the burst threads read it through the bucket's clock while the test thread
  // changes it.
  std::atomic<int64_t> offset_{0};
  base::Duration timeout_ = std::chrono::seconds(10);
};

TEST_F(GCSFederation, ImpersonatedServiceAccountThroughDelegates) {
  json::object creds{{"type", "impersonated_service_account"},
                     {"service_account_impersonation_url", id_.impersonationURL()},
                     {"delegates", json::array{"middle@proj.iam.gserviceaccount.com",
                                               "projects/-/serviceAccounts/last@proj.iam.gserviceaccount.com"}},
                     {"source_credentials", id_.authorizedUser()}};
  auto b = open(creds);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->AccessID(), kTarget);
  ASSERT_TRUE(write(*b));
  // source-1 came from the refresh grant and was spent on the IAM call, so the second issued token
  // is the one storage sees.
  EXPECT_EQ(lastStorageAuth(), "Bearer ya29.impersonated-2");
  EXPECT_EQ(id_.lastIAMAuth, "Bearer ya29.source-1");
  // A bare address gets the projects/-/serviceAccounts/ prefix; the entry that already has it is
  // passed through unchanged.
  EXPECT_EQ(id_.lastIAMBody.at("delegates"),
            (json::array{"projects/-/serviceAccounts/middle@proj.iam.gserviceaccount.com",
                         "projects/-/serviceAccounts/last@proj.iam.gserviceaccount.com"}));
  EXPECT_EQ(id_.lastIAMBody.at("scope"), json::array{kScope});

  // The signing identity is the impersonated account, signing through IAM.
  auto u = b->SignedURL({}, "obj", std::chrono::minutes(1));
  ASSERT_TRUE(u) << u.error().Message();
  // The "@" of the account is percent-encoded as %40 in the query.
  EXPECT_NE(u->find("GoogleAccessId=target%40proj.iam.gserviceaccount.com"), std::string::npos) << *u;

  // Only the two kinds of source credentials Google issues are taken.
  creds["source_credentials"] = json::object{{"type", "impersonated_service_account"}};
  std::string path = file("nested.json", json::serialize(creds));
  ScopedEnv env("GOOGLE_APPLICATION_CREDENTIALS", path);
  // Opened directly with this test's own variable, outside open, so the failure is seen at load
  // time.
  auto nested = gcs::OpenBucket({}, "gs://bkt", gcs::Endpoints{storage_.URL(), storage_.URL(), ""});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Message(),
            R"(loading GCS default credentials: source credentials: unsupported credentials type "impersonated_service_account")");
}

TEST_F(GCSFederation, ExternalAccountSubjectTokenSources) {
  struct Case {
    std::string name;
    std::function<json::object(GCSFederation&)> source;
    bool impersonate;
    std::string want_bearer;
  };
  Case cases[] = {
      {"text file", [](GCSFederation& t) { return json::object{{"file", t.file("tok", t.id_.subject + "\n")}}; }, false,
       "Bearer federated-1"},
      {"json file",
       [](GCSFederation& t) {
         return json::object{{"file", t.file("tok.json", R"({"id_token":")" + t.id_.subject + R"("})")},
                             {"format", json::object{{"type", "json"}, {"subject_token_field_name", "id_token"}}}};
       },
       true, "Bearer ya29.impersonated-2"},
      {"url with headers",
       [](GCSFederation& t) {
         return json::object{{"url", t.id_.up.URL() + "/subject"},
                             {"headers", json::object{{"Metadata-Flavor", "Google"}}},
                             {"format", json::object{{"type", "json"}, {"subject_token_field_name", "id_token"}}}};
       },
       true, "Bearer ya29.impersonated-2"},
  };
  for (auto& c : cases) {
    {
      // Token names must start at 1 again for each case, since id_ is shared by all cases.
      std::lock_guard lk(id_.mu);
      id_.issued = 0;
    }
    auto b = open(id_.externalAccount(c.source(*this), c.impersonate));
    ASSERT_TRUE(b) << c.name;
    ASSERT_TRUE(write(*b)) << c.name;
    EXPECT_EQ(lastStorageAuth(), c.want_bearer) << c.name;
    if (c.impersonate) {
      EXPECT_EQ(id_.lastIAMAuth, "Bearer federated-1") << c.name;
      EXPECT_EQ(b->AccessID(), kTarget) << c.name;
    } else {
      // Without impersonation there is no account to sign as, so AccessID is empty.
      EXPECT_EQ(b->AccessID(), "") << c.name;
    }
  }
}

TEST_F(GCSFederation, FailuresSayWhereAndNeverQuoteTokens) {
  struct Case {
    std::string name;
    std::function<json::object(GCSFederation&)> creds;
    // At open when it starts with "open: ", else in the first request's
    // error, after the URL of the request the token was wanted for.
    std::string want;
  };
  Case cases[] = {
      {"subject refused",
       [](GCSFederation& t) {
         // A subject the exchange does not know; it is also in the list of secrets that must not
         // appear in the error.
         auto c = t.id_.externalAccount({{"file", t.file("tok", "eyJ.some-other-subject.sig")}}, false);
         return c;
       },
       "exchanging the subject token: status 400: invalid_grant: The audience in ID Token does "
       "not match the expected audience."},
      {"impersonation refused",
       [](GCSFederation& t) {
         auto c = t.id_.externalAccount({{"file", t.file("tok", t.id_.subject)}}, true);
         // Names an account other than kTarget, so the path check fails and IAM answers 403.
         c["service_account_impersonation_url"] =
             t.id_.up.URL() + "/v1/projects/-/serviceAccounts/other@proj.iam.gserviceaccount.com:generateAccessToken";
         return c;
       },
       R"(impersonating "other@proj.iam.gserviceaccount.com": status 403: PERMISSION_DENIED: )"
       "Permission 'iam.serviceAccounts.getAccessToken' denied on resource (or it may not exist)."},
      {"missing token file",
       [](GCSFederation& t) { return t.id_.externalAccount({{"file", t.dir_.path() + "/absent"}}, false); },
       "reading subject token file \""},
      {"subject URL refuses",
       [](GCSFederation& t) { return t.id_.externalAccount({{"url", t.id_.up.URL() + "/subject"}}, false); },
       "fetching subject token from \""},
      {"json without the field",
       [](GCSFederation& t) {
         return t.id_.externalAccount({{"file", t.file("tok.json", "{}")},
                                       {"format", json::object{{"type", "json"}, {"subject_token_field_name", "id_token"}}}},
                                      false);
       },
       "subject token from \""},
      {"aws source",
       [](GCSFederation& t) { return t.id_.externalAccount({{"environment_id", "aws1"}}, false); },
       "open: loading GCS default credentials: external account credential_source: only file and url sources are supported"},
      {"no source",
       [](GCSFederation& t) { return t.id_.externalAccount({}, false); },
       "open: loading GCS default credentials: external account credential_source needs a file or a url"},
  };
  for (auto& c : cases) {
    std::string path = file("creds.json", json::serialize(c.creds(*this)));
    ScopedEnv env("GOOGLE_APPLICATION_CREDENTIALS", path);
    // Opened without open(), so the real clock and the default timeout apply.
    auto b = gcs::OpenBucket({}, "gs://bkt", gcs::Endpoints{storage_.URL(), storage_.URL(), ""});
    std::string msg;
    if (!b) {
      msg = "open: " + b.error().Message();
    } else {
      auto st = write(**b);
      ASSERT_FALSE(st) << c.name;
      msg = st.error().Message();
    }
    if (c.want.starts_with("open: ")) {
      EXPECT_TRUE(msg.starts_with(c.want)) << c.name << ": " << msg;
    } else {
      // Failures at request time come wrapped in the upload error, which starts with the POST and
      // its quoted URL; the cause follows after the closing quote and ": ".
      EXPECT_TRUE(msg.starts_with("uploading GCS object: Post ")) << c.name << ": " << msg;
      EXPECT_NE(msg.find("\": " + c.want), std::string::npos) << c.name << ": " << msg;
    }
    // "federated-" is a prefix, so it catches any issued federated token, whatever its number.
    for (const std::string& secret : {id_.subject, std::string("eyJ.some-other-subject.sig"), std::string("federated-")}) {
      EXPECT_EQ(msg.find(secret), std::string::npos) << c.name << ": " << msg;
    }
  }
}

TEST_F(GCSFederation, OneExchangeServesABurstAndRefreshesBeforeExpiry) {
  // Gives the fake IAM the same shifted clock as the bucket, so the expireTime it issues moves
  // with the offset.
  id_.now = [this] { return base::Now() + std::chrono::seconds(offset_.load()); };
  auto b = open(id_.externalAccount({{"file", file("tok", id_.subject)}}, true));
  ASSERT_TRUE(b);
  auto burst = [&] {
    // All 32 threads are released together, so they race for the first token and the test checks
    // that one exchange serves them all.
    std::latch start(32);
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 32; i++) {
      ts.emplace_back([&] {
        start.arrive_and_wait();
        auto e = b->Exists({}, "obj");
        if (e) ok++;
        else ADD_FAILURE() << e.error().Message();
      });
    }
    for (auto& t : ts) t.join();
    return ok.load();
  };
  auto exchanges = [&] { return id_.up.Hits("POST", "/v1/token"); };
  auto impersonations = [&] { return id_.up.Hits("POST", "/v1/projects/-/serviceAccounts/*"); };
  EXPECT_EQ(burst(), 32);
  EXPECT_EQ(exchanges(), 1);
  EXPECT_EQ(impersonations(), 1);
  // Within the last minutes of the token's life one caller refreshes.
  offset_ = 3600 - 60;
  EXPECT_EQ(burst(), 32);
  EXPECT_EQ(exchanges(), 2);
  EXPECT_EQ(impersonations(), 2);
  // Same offset and a fresh token: this burst must not cause another exchange.
  EXPECT_EQ(burst(), 32);
  EXPECT_EQ(exchanges(), 2);
}

TEST_F(GCSFederation, AHangingExchangeEndsWithATimeOut) {
  id_.hangSTS = true;
  // The bound appears in the expected error as "300ms"; it must be set before open reads timeout_.
  timeout_ = std::chrono::milliseconds(300);
  auto b = open(id_.externalAccount({{"file", file("tok", id_.subject)}}, false));
  ASSERT_TRUE(b);
  auto st = write(*b);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().ends_with("\": fetching access token: no answer within 300ms")) << st.error().Message();
}

}  // namespace
