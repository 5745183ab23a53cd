// The Azure credential chain against a loopback fake of the identity
// endpoints: each step alone, the order of the steps, failures that fall
// through to the next step and are all named at the end, a step that hangs,
// and the bearer tokens on blob requests, refreshed once under load.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include "base/time.h"
#include "store/storage/azure_credentials.h"
#include "store/storage/azure_signer.h"
#include "store/storage/storage_test_util.h"
#include "support/azure_identity_fake.h"
#include "support/upstream.h"

using namespace tarnwick;
using storagetest::ScopedEnv;
using testsupport::FakeAzureIdentity;

namespace {

// Cleared by every AzureEnv so that settings in the process environment cannot choose a step.
constexpr const char* kVars[] = {"AZURE_TENANT_ID",       "AZURE_CLIENT_ID",      "AZURE_CLIENT_SECRET",
                                 "AZURE_FEDERATED_TOKEN_FILE", "IDENTITY_ENDPOINT", "IDENTITY_HEADER",
                                 "AZURE_AUTHORITY_HOST",  "AZURE_POD_IDENTITY_AUTHORITY_HOST",
                                 "AZURE_STORAGE_ACCOUNT", "AZURE_STORAGE_KEY",    "AZURE_STORAGE_SAS_TOKEN",
                                 "AZURE_STORAGE_CONNECTION_STRING"};

// Every test starts from an environment without Azure settings and points
// the login host at the fake; the instance metadata service is the fake
// too, so nothing leaves the machine.
struct AzureEnv {
  // Unsets every variable in `kVars`, then points the login host and the instance metadata
  // endpoint at this fake.
  AzureEnv() {
    for (const char* v : kVars) env_.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    set("AZURE_AUTHORITY_HOST", id_.URL());
    opts_.IMDSEndpoint = id_.URL();
  }
  // Each call adds a scoped override; earlier ones stay in `env_`.
  void set(const char* name, const std::string& value) { env_.push_back(std::make_unique<ScopedEnv>(name, value)); }
  // Uses the fake's own tenant and client ids, so only `secret` decides whether the login
  // succeeds.
  void servicePrincipal(const std::string& secret) {
    set("AZURE_TENANT_ID", id_.Tenant);
    set("AZURE_CLIENT_ID", id_.ClientID);
    set("AZURE_CLIENT_SECRET", secret);
  }
  // Writes the assertion with a trailing newline and sets the file, client and tenant variables.
  // The path is returned so a test can rewrite the file later.
  std::string federatedTokenFile(const std::string& assertion) {
    std::string path = dir_.path() + "/azure-identity-token";
    std::ofstream(path) << assertion << "\n";
    set("AZURE_FEDERATED_TOKEN_FILE", path);
    set("AZURE_CLIENT_ID", id_.ClientID);
    set("AZURE_TENANT_ID", id_.Tenant);
    return path;
  }
  // Points IDENTITY_ENDPOINT at the fake; a `header` that differs from the fake's own gets 401.
  void identityEndpoint(const std::string& header) {
    set("IDENTITY_ENDPOINT", id_.URL() + FakeAzureIdentity::kIdentityEndpointPath);
    set("IDENTITY_HEADER", header);
  }
  // The login token path used by both the service principal and the workload identity steps.
  std::string tokenPath() const { return id_.TokenPath(); }

  std::vector<std::unique_ptr<ScopedEnv>> env_;  // restored last
  FakeAzureIdentity id_;
  storagetest::TempDir dir_;
  storage::azure::CredentialOptions opts_;
};

// Gives every TEST_F its own clean environment and fake, restored after the test.
class AzureCredentials : public ::testing::Test, public AzureEnv {};

TEST_F(AzureCredentials, EachStepAloneAndTheChainOrder) {
  struct Case {
    std::string name;
    std::function<void(AzureEnv&)> setup;
    std::string want_step;
    std::string want_path;
  };
  const std::string imds = FakeAzureIdentity::kIMDSPath, msi = FakeAzureIdentity::kIdentityEndpointPath;
  // An empty `want_path` stands for the login token path, which depends on each case's fake.
  Case cases[] = {
      {"service principal", [](AzureEnv& t) { t.servicePrincipal(t.id_.ClientSecret); },
       "environment service principal", ""},
      {"workload identity", [](AzureEnv& t) { t.federatedTokenFile(t.id_.Assertion); }, "workload identity", ""},
      {"identity endpoint", [](AzureEnv& t) { t.identityEndpoint(t.id_.IdentityHeader); },
       "managed identity (IDENTITY_ENDPOINT)", msi},
      {"instance metadata", [](AzureEnv&) {}, "managed identity (instance metadata)", imds},
      // Every form configured: the first in the chain answers and no
      // later endpoint is reached.
      {"all configured",
       [](AzureEnv& t) {
         t.federatedTokenFile(t.id_.Assertion);
         t.servicePrincipal(t.id_.ClientSecret);
         t.identityEndpoint(t.id_.IdentityHeader);
       },
       "environment service principal", ""},
      {"workload identity before managed identity",
       [](AzureEnv& t) {
         t.federatedTokenFile(t.id_.Assertion);
         t.identityEndpoint(t.id_.IdentityHeader);
       },
       "workload identity", ""},
  };
  for (auto& c : cases) {
    // A separate AzureEnv per case layers its variables over the fixture's, and its own fake
    // receives the requests.
    AzureEnv t;
    c.setup(t);
    std::string want_path = c.want_path.empty() ? t.tokenPath() : c.want_path;
    auto chain = storage::azure::DefaultCredentialChain(t.opts_);
    auto tok = chain->Fetch({});
    ASSERT_TRUE(tok) << c.name << ": " << tok.error().Message();
    // Exactly one token is issued across all endpoints, so no later step ran after the winner.
    ASSERT_EQ(t.id_.Issued().size(), 1u) << c.name;
    EXPECT_EQ(tok->Value, t.id_.Issued()[0]) << c.name;
    EXPECT_EQ(chain->Chosen(), c.want_step) << c.name;
    // The winning path is hit once and the other two never.
    for (const std::string& p : {t.tokenPath(), imds, msi}) {
      EXPECT_EQ(t.id_.Hits(p), p == want_path ? 1 : 0) << c.name << ": " << p;
    }
    // The lifetime the endpoint gave, whichever way it wrote it.
    EXPECT_NEAR(static_cast<double>((tok->Expires - base::Now()) / base::Second), 3600, 5) << c.name;
  }
}

TEST_F(AzureCredentials, FailedStepsFallThroughAndAreAllNamedWithoutSecrets) {
  // These values must not show in the chain's error.
  const std::string wrong_secret = "cs~Wrong.Secret-Value_99";
  const std::string wrong_assertion = "eyJ.stale-assertion.sig";
  servicePrincipal(wrong_secret);
  federatedTokenFile(wrong_assertion);
  identityEndpoint("not-the-header");

  auto chain = storage::azure::DefaultCredentialChain(opts_);
  auto tok = chain->Fetch({});
  ASSERT_FALSE(tok);
  std::string msg = tok.error().Message();
  // Each step's status, error code and reason must appear.
  for (std::string want : {
           "environment service principal: status 401: invalid_client: AADSTS7000215: Invalid client secret provided",
           "workload identity: status 401: invalid_client: AADSTS700024",
           "managed identity (IDENTITY_ENDPOINT): status 401: invalid_request: The X-IDENTITY-HEADER does not match",
       }) {
    EXPECT_NE(msg.find(want), std::string::npos) << "missing " << want << " in " << msg;
  }
  for (const std::string& secret : {wrong_secret, wrong_assertion, std::string("not-the-header")}) {
    EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
  }
  // With an identity endpoint configured the metadata service is not asked.
  EXPECT_EQ(id_.Hits(FakeAzureIdentity::kIMDSPath), 0);

  // Steps that do not apply are named with the reason; a failing step
  // falls through to the next one that does.
  AzureEnv t;
  t.servicePrincipal(wrong_secret);
  auto chain2 = storage::azure::DefaultCredentialChain(t.opts_);
  auto tok2 = chain2->Fetch({});
  ASSERT_TRUE(tok2) << tok2.error().Message();
  EXPECT_EQ(chain2->Chosen(), "managed identity (instance metadata)");
  EXPECT_EQ(t.id_.Hits(t.tokenPath()), 1);

  // Only AZURE_CLIENT_ID is set, and the metadata endpoint points at a path the fake does not
  // route. The exact message pins the wording and lists the missing variables for each step.
  AzureEnv u;
  u.set("AZURE_CLIENT_ID", u.id_.ClientID);
  u.opts_.IMDSEndpoint = u.id_.URL() + "/elsewhere";
  auto none = storage::azure::DefaultCredentialChain(u.opts_)->Fetch({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no credentials found (environment service principal: AZURE_TENANT_ID, AZURE_CLIENT_SECRET not set; "
            "workload identity: AZURE_FEDERATED_TOKEN_FILE, AZURE_TENANT_ID not set; "
            "managed identity (instance metadata): status 404: 404 page not found)");
  // Neither login step reached the login host, since both lacked variables.
  EXPECT_EQ(u.id_.Hits(u.tokenPath()), 0);
}

TEST_F(AzureCredentials, AHangingStepIsCutShortAndTheNextAnswers) {
  servicePrincipal(id_.ClientSecret);
  // The login endpoint hangs, so `StepTimeout` has to cut the service principal step.
  id_.HangTokenEndpoint = true;
  opts_.StepTimeout = std::chrono::milliseconds(300);
  auto chain = storage::azure::DefaultCredentialChain(opts_);
  auto tok = chain->Fetch({});
  ASSERT_TRUE(tok) << tok.error().Message();
  EXPECT_EQ(chain->Chosen(), "managed identity (instance metadata)");
  // The one hit is the request that hung.
  EXPECT_EQ(id_.Hits(tokenPath()), 1);

  // Alone, the hanging step fails with the time-out, named.
  AzureEnv t;
  t.servicePrincipal(t.id_.ClientSecret);
  t.id_.HangTokenEndpoint = true;
  t.opts_.StepTimeout = std::chrono::milliseconds(300);
  // With metadata pointing at an unrouted path, the hanging step's time-out is the reason that is
  // given.
  t.opts_.IMDSEndpoint = t.id_.URL() + "/elsewhere";
  auto failed = storage::azure::DefaultCredentialChain(t.opts_)->Fetch({});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("environment service principal: no answer within 300ms"), std::string::npos)
      << failed.error().Message();
}

TEST_F(AzureCredentials, WorkloadIdentityReadsTheTokenFileOnEveryRefresh) {
  std::string path = federatedTokenFile(id_.Assertion);
  auto chain = storage::azure::DefaultCredentialChain(opts_);
  ASSERT_TRUE(chain->Fetch({}));
  // The platform rotates the projected token; the old one is refused.
  id_.Assertion = "eyJhbGciOiJSUzI1NiJ9.rotated-assertion.sig";
  // Rewrites the file without a newline.
  std::ofstream(path) << id_.Assertion;
  auto again = chain->Fetch({});
  ASSERT_TRUE(again) << again.error().Message();
  // The second hit succeeds only if the file was read again after the rotation.
  EXPECT_EQ(id_.Hits(tokenPath()), 2);
}

// A blob endpoint that answers HEAD of any blob and records what it saw.
struct BlobEndpoint {
  testsupport::Upstream up;
  BlobEndpoint() {
    // Answers any blob under "/acct/c/" with the five-byte body "hello", so a correct Size is 5.
    up.Route("GET", "/acct/c/*",
             {.status = 200, .body = "hello", .headers = {{"Last-Modified", "Wed, 16 Dec 2026 01:00:00 GMT"}}});
  }
};

TEST_F(AzureCredentials, BlobRequestsCarryTheBearerTokenRefreshedOnceUnderLoad) {
  BlobEndpoint blob;
  std::atomic<int64_t> offset{0};
  // The fake and the options share this offset, so moving it makes tokens due or expired for both
  // at once.
  auto clock = [&offset] { return base::Now() + std::chrono::seconds(offset.load()); };
  id_.Now = clock;
  opts_.Now = clock;
  set("AZURE_STORAGE_CONNECTION_STRING", "AccountName=acct;BlobEndpoint=" + blob.up.URL() + "/acct");
  auto b = storage::OpenAzureBucket({}, "azblob://c", opts_);
  ASSERT_TRUE(b) << b.error().Message();

  // The latch releases all 32 threads together, so their token requests overlap.
  auto burst = [&] {
    std::latch start(32);
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 32; i++) {
      ts.emplace_back([&, i] {
        start.arrive_and_wait();
        auto a = (*b)->GetAttributes({}, "k" + std::to_string(i));
        if (a && a->Size == 5) ok++;
        else ADD_FAILURE() << (a ? "size " + std::to_string(a->Size) : a.error().Message());
      });
    }
    for (auto& t : ts) t.join();
    return ok.load();
  };
  EXPECT_EQ(burst(), 32);
  // 32 concurrent first requests lead to exactly one token fetch.
  EXPECT_EQ(id_.Hits(FakeAzureIdentity::kIMDSPath), 1);
  auto issued = id_.Issued();
  for (const auto& r : blob.up.Requests()) {
    EXPECT_EQ(r.header.Get("Authorization"), "Bearer " + issued[0]);
    EXPECT_EQ(r.header.Get("x-ms-version"), storage::azure::kVersion);
  }

  // Shortly before expiry one caller refreshes; the burst is served by the
  // current token and the new one, and nobody fails.
  offset = 3600 - 60;
  EXPECT_EQ(burst(), 32);
  EXPECT_EQ(id_.Hits(FakeAzureIdentity::kIMDSPath), 2);
  issued = id_.Issued();
  ASSERT_EQ(issued.size(), 2u);
  int fresh = 0;
  auto reqs = blob.up.Requests();
  // Only the 32 requests of the latest burst are checked.
  for (size_t i = reqs.size() - 32; i < reqs.size(); i++) {
    std::string auth(reqs[i].header.Get("Authorization"));
    EXPECT_TRUE(auth == "Bearer " + issued[0] || auth == "Bearer " + issued[1]) << auth;
    fresh += auth == "Bearer " + issued[1];
  }
  EXPECT_GE(fresh, 1);

  // Past expiry of every token the next burst waits for one new token.
  offset = 3 * 3600;
  EXPECT_EQ(burst(), 32);
  EXPECT_EQ(id_.Hits(FakeAzureIdentity::kIMDSPath), 3);
  reqs = blob.up.Requests();
  for (size_t i = reqs.size() - 32; i < reqs.size(); i++) EXPECT_EQ(reqs[i].header.Get("Authorization"), "Bearer " + id_.Issued()[2]);
}

TEST_F(AzureCredentials, AKeyOrSASTokenStaysFirst) {
  BlobEndpoint blob;
  set("AZURE_STORAGE_CONNECTION_STRING", "AccountName=acct;BlobEndpoint=" + blob.up.URL() + "/acct");
  servicePrincipal(id_.ClientSecret);
  {
    // The scope ends the key before the SAS case runs.
    ScopedEnv key("AZURE_STORAGE_KEY", "a2V5");
    auto b = storage::OpenAzureBucket({}, "azblob://c", opts_);
    ASSERT_TRUE(b);
    ASSERT_TRUE((*b)->GetAttributes({}, "k"));
    // A storage key signs with SharedKey for the account, ahead of the configured service
    // principal.
    EXPECT_TRUE(blob.up.Requests().back().header.Get("Authorization").starts_with("SharedKey acct:"));
  }
  {
    ScopedEnv sas("AZURE_STORAGE_SAS_TOKEN", "sv=2021-08-06&sig=abc");
    auto b = storage::OpenAzureBucket({}, "azblob://c", opts_);
    ASSERT_TRUE(b);
    ASSERT_TRUE((*b)->GetAttributes({}, "k"));
    // A SAS token goes without an Authorization header.
    EXPECT_FALSE(blob.up.Requests().back().header.Has("Authorization"));
  }
  // Neither the key nor the SAS bucket reached the login endpoint.
  EXPECT_EQ(id_.Hits(tokenPath()), 0);
}

}  // namespace
