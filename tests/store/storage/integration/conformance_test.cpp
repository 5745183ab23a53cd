// One contract, every backend: every Storage backend stores, reads, seeks,
// sizes, lists, signs and deletes the same way, against a real server on
// loopback (s3rver, azurite, our GCS fake) or a real directory. Azure runs
// twice over: with the account key, and with bearer tokens from each step
// of its credential chain; S3 with long-term keys and with temporary keys
// from the platform steps of its chain.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "store/storage/integration/emulator.h"
#include "store/storage/storage.h"
#include "store/storage/storage_test_util.h"
#include "support/azure_identity_fake.h"
#include "support/gcs_fake.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

using namespace tarnwick;
using storage::ErrBlobNotFound;
using storagetest::TempDir;

namespace {

// Describes one backend under test: its name for test output, how to open it, and whether it is
// expected to sign URLs.
struct Backend {
  std::string name;
  // Opens a store; the returned holder keeps whatever the store needs alive.
  std::function<std::unique_ptr<storage::Storage>(std::shared_ptr<void>& keep)> open;
  // When true, the SignedURL test fetches the URL with curl. When false, it expects
  // ErrSignedURLUnsupported.
  bool signs;
};

// Test names carry the backend's name, not the bytes of the parameter.
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

// A failed open throws a runtime_error. That is not the Unavailable type SetUp turns into a skip,
// so the test fails with the URL and the message.
std::unique_ptr<storage::Storage> mustOpen(const std::string& url) {
  auto s = storage::OpenBucket({}, url);
  if (!s) throw std::runtime_error(url + ": " + s.error().Message());
  return std::move(*s);
}

// Opens the container on the OAuth-checking azurite with no key, so every
// request carries a bearer token from the chain step that configure sets
// up, and makes sure that step is the one the token came from.
std::unique_ptr<storage::Storage> openAzureWithToken(std::shared_ptr<void>& keep, const std::string& step) {
  // Holds the fake identity server and a directory for the federated token file. It is kept alive
  // through keep for as long as the store exists.
  struct Identity {
    testsupport::FakeAzureIdentity id;
    TempDir dir;
  };
  const auto& e = storagetest::AzuriteOAuth();
  storagetest::CreateAzuriteContainer(e, "conformance");
  auto f = std::make_shared<Identity>();
  keep = f;
  // These ScopedEnv objects restore the variables when this function returns. That is why the
  // probe and the hit check must both run here.
  std::vector<std::unique_ptr<storagetest::ScopedEnv>> env;
  auto set = [&](const char* name, std::optional<std::string> v) {
    env.push_back(std::make_unique<storagetest::ScopedEnv>(name, std::move(v)));
  };
  // Clears every variable that another step of the Azure chain reads, so that only the step chosen
  // below can supply the token.
  for (const char* v : {"AZURE_STORAGE_KEY", "AZURE_STORAGE_SAS_TOKEN", "AZURE_STORAGE_CONNECTION_STRING",
                        "AZURE_TENANT_ID", "AZURE_CLIENT_ID", "AZURE_CLIENT_SECRET", "AZURE_FEDERATED_TOKEN_FILE",
                        "IDENTITY_ENDPOINT", "IDENTITY_HEADER"}) {
    set(v, std::nullopt);
  }
  set("AZURE_STORAGE_ACCOUNT", storagetest::kAzuriteAccount);
  set("AZURE_AUTHORITY_HOST", f->id.URL());
  set("AZURE_POD_IDENTITY_AUTHORITY_HOST", f->id.URL());
  // The fake endpoint the token must come from. Service principal and workload identity use the
  // token path, while the other two steps replace it.
  std::string path = f->id.TokenPath();
  if (step == "service principal") {
    set("AZURE_TENANT_ID", f->id.Tenant);
    set("AZURE_CLIENT_ID", f->id.ClientID);
    set("AZURE_CLIENT_SECRET", f->id.ClientSecret);
  } else if (step == "workload identity") {
    std::string file = f->dir.path() + "/token";
    std::ofstream(file) << f->id.Assertion;
    set("AZURE_FEDERATED_TOKEN_FILE", file);
    set("AZURE_TENANT_ID", f->id.Tenant);
    set("AZURE_CLIENT_ID", f->id.ClientID);
  } else if (step == "identity endpoint") {
    set("IDENTITY_ENDPOINT", f->id.URL() + testsupport::FakeAzureIdentity::kIdentityEndpointPath);
    set("IDENTITY_HEADER", f->id.IdentityHeader);
    path = testsupport::FakeAzureIdentity::kIdentityEndpointPath;
  } else {
    path = testsupport::FakeAzureIdentity::kIMDSPath;
  }
  // Neither the URL nor the environment holds a key, so the store must authenticate with a bearer
  // token.
  auto s = mustOpen("azblob://conformance?protocol=http&domain=" + e.host + "&localemu=true");
  // The probe forces a token fetch. An error here names the step, not just the request.
  auto probe = s->Exists({}, "probe");
  if (!probe) throw std::runtime_error(step + ": " + probe.error().Message());
  // Exactly one hit on the step's path shows that the token came from that step, and that it was
  // not fetched twice.
  if (f->id.Hits(path) != 1) throw std::runtime_error(step + ": the token did not come from " + path);
  return s;
}

// Leaves only the given AWS settings in the environment, so that no other
// step of the credential chain answers first.
using AWSEnv = std::vector<std::pair<const char*, std::string>>;
// Unlike the Azure helper, this changes the process environment directly, so the settings outlast
// the call. The entries in set are applied last and override the defaults above, for example to
// re-enable instance metadata.
void onlyAWSEnv(const AWSEnv& set) {
  for (const char* k : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_PROFILE", "AWS_WEB_IDENTITY_TOKEN_FILE",
                        "AWS_ROLE_ARN", "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                        "AWS_EC2_METADATA_SERVICE_ENDPOINT", "AWS_ENDPOINT_URL_STS"}) {
    unsetenv(k);
  }
  // Shared files point at paths that do not exist, so no credentials or config files on the
  // machine can answer.
  setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials", 1);
  setenv("AWS_CONFIG_FILE", "/nonexistent/config", 1);
  setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  for (const auto& [k, v] : set) setenv(k, v.c_str(), 1);
}

// One loopback stand-in for the endpoints temporary keys come from (the
// container agent, the instance metadata service, STS), each handing out
// the emulator's keys with a session token.
struct Platform {
  // One server answers for the container agent, the instance metadata service and STS, and counts
  // the hits on each route.
  testsupport::Upstream agent;
  tarnwick::testing::TempDir dir;

  Platform() {
    const std::string json = R"({"Code":"Success","AccessKeyId":"S3RVER","SecretAccessKey":"S3RVER",)"
                             R"("Token":"session-token","Expiration":"2099-01-01T00:00:00Z"})";
    agent.Route("GET", "/v2/credentials/task", {.status = 200, .body = json});
    // The metadata routes follow the session-token flow: a PUT for a session token, the role list,
    // and then the role's credentials.
    agent.Route("PUT", "/latest/api/token", {.status = 200, .body = "metadata-session"});
    agent.Route("GET", "/latest/meta-data/iam/security-credentials/", {.status = 200, .body = "proxy-role"});
    agent.Route("GET", "/latest/meta-data/iam/security-credentials/proxy-role", {.status = 200, .body = json});
    // STS answers at "/" with an XML AssumeRoleWithWebIdentity result holding the emulator's keys
    // and a session token.
    agent.Route("POST", "/",
                {.status = 200,
                 .body = "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
                         "<AccessKeyId>S3RVER</AccessKeyId><SecretAccessKey>S3RVER</SecretAccessKey>"
                         "<SessionToken>session-token</SessionToken><Expiration>2099-01-01T00:00:00Z</Expiration>"
                         "</Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>"});
  }
};

// The S3 store with its keys from one chain step, set up by env. The
// emulator takes any keys, so where the step's keys are fetched the probe
// also makes sure the fetch happened, not an earlier source's keys.
struct FetchedFrom {
  // When method is left null, no fetch is checked. This suits steps whose keys come from local
  // files or a local command.
  const char* method = nullptr;
  const char* path = nullptr;
};
Backend platformStep(std::string name, AWSEnv (*env)(Platform&), FetchedFrom from = {}) {
  return {name,
          [name, env, from](std::shared_ptr<void>& keep) {
            // The Platform is stored in keep, so its server outlives the store that may call it.
            auto p = std::make_shared<Platform>();
            keep = p;
            onlyAWSEnv(env(*p));
            auto s = mustOpen("s3://conformance?region=us-east-1&endpoint=" + storagetest::S3rver().endpoint +
                              "&use_path_style=true");
            auto probe = s->Exists({}, "probe");
            if (!probe) throw std::runtime_error(name + ": " + probe.error().Message());
            // At least one hit is required, not exactly one, on the route the step's keys must
            // come from.
            if (from.method && p->agent.Hits(from.method, from.path) < 1) {
              throw std::runtime_error(name + ": the keys did not come from " + from.path);
            }
            return s;
          },
          true};
}

// Shared files naming the "conformance" profile.
AWSEnv sharedFiles(Platform& p, std::string_view config, std::string_view credentials) {
  // Names the "conformance" profile, writes both shared files, and sends STS calls to the local
  // agent for profiles that assume a role.
  return {{"AWS_PROFILE", "conformance"},
          {"AWS_CONFIG_FILE", p.dir.Write("config", config)},
          {"AWS_SHARED_CREDENTIALS_FILE", p.dir.Write("credentials", credentials)},
          {"AWS_ENDPOINT_URL_STS", p.agent.URL()}};
}

// Every backend that each Conformance test runs against. Those with signs set to false must refuse
// SignedURL.
const Backend kBackends[] = {
    {"file",
     [](std::shared_ptr<void>& keep) {
       auto dir = std::make_shared<TempDir>();
       keep = dir;
       return mustOpen("file://" + dir->path());
     },
     false},
    {"s3",
     [](std::shared_ptr<void>&) {
       const auto& e = storagetest::S3rver();
       // Long-term keys are set with setenv and stay set. The platform steps clear them again
       // through onlyAWSEnv.
       setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
       setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
       return mustOpen("s3://conformance?region=us-east-1&endpoint=" + e.endpoint + "&use_path_style=true");
     },
     true},
    // The same store with temporary keys, a session token on every request,
    // from the platform steps of the credential chain.
    platformStep("s3_container_credentials",
                 [](Platform& p) -> AWSEnv {
                   return {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", p.agent.URL() + "/v2/credentials/task"}};
                 },
                 {"GET", "/v2/credentials/task"}),
    platformStep("s3_instance_metadata",
                 [](Platform& p) -> AWSEnv {
                   return {{"AWS_EC2_METADATA_DISABLED", "false"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", p.agent.URL()}};
                 },
                 {"GET", "/latest/meta-data/iam/security-credentials/proxy-role"}),
    platformStep("s3_web_identity",
                 [](Platform& p) -> AWSEnv {
                   return {{"AWS_WEB_IDENTITY_TOKEN_FILE", p.dir.Write("token", "service-account-jwt")},
                           {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/proxy"},
                           {"AWS_ENDPOINT_URL_STS", p.agent.URL()}};
                 },
                 {"POST", "/"}),
    platformStep("s3_shared_profile",
                 [](Platform& p) -> AWSEnv {
                   // Plain static keys in a named profile are read from the file, so no fetch is
                   // checked.
                   return sharedFiles(p, "",
                                      "[default]\naws_access_key_id = wrong\naws_secret_access_key = wrong\n"
                                      "[conformance]\naws_access_key_id = S3RVER\naws_secret_access_key = S3RVER\n");
                 }),
    platformStep("s3_assume_role",
                 [](Platform& p) -> AWSEnv {
                   // The base profile's keys call STS on the agent, and the role's keys are
                   // returned from there. The POST to "/" proves the role was assumed.
                   return sharedFiles(p,
                                      "[profile conformance]\nrole_arn = arn:aws:iam::123456789012:role/proxy\n"
                                      "source_profile = base\n",
                                      "[base]\naws_access_key_id = base-key\naws_secret_access_key = base-secret\n");
                 },
                 {"POST", "/"}),
    platformStep("s3_credential_process",
                 [](Platform& p) -> AWSEnv {
                   // The profile runs cat on a JSON answer file written beside the other files.
                   // The credential process's output is the answer.
                   std::string answer = p.dir.Write(
                       "answer.json", R"({"Version":1,"AccessKeyId":"S3RVER","SecretAccessKey":"S3RVER",)"
                                      R"("SessionToken":"session-token","Expiration":"2099-01-01T00:00:00Z"})");
                   return sharedFiles(p, "[profile conformance]\ncredential_process = cat " + answer + "\n", "");
                 }),
    {"azblob",
     [](std::shared_ptr<void>&) {
       const auto& e = storagetest::Azurite();
       setenv("AZURE_STORAGE_ACCOUNT", storagetest::kAzuriteAccount, 1);
       // With the account key, azure URLs can be signed, unlike the token-based entries below.
       setenv("AZURE_STORAGE_KEY", storagetest::kAzuriteKey, 1);
       storagetest::CreateAzuriteContainer(e, "conformance");
       return mustOpen("azblob://conformance?protocol=http&domain=" + e.host + "&localemu=true");
     },
     true},
    {"azblob_service_principal", [](std::shared_ptr<void>& k) { return openAzureWithToken(k, "service principal"); },
     false},
    {"azblob_workload_identity", [](std::shared_ptr<void>& k) { return openAzureWithToken(k, "workload identity"); },
     false},
    {"azblob_identity_endpoint", [](std::shared_ptr<void>& k) { return openAzureWithToken(k, "identity endpoint"); },
     false},
    {"azblob_instance_metadata", [](std::shared_ptr<void>& k) { return openAzureWithToken(k, "instance metadata"); },
     false},
    {"gs",
     [](std::shared_ptr<void>& keep) {
       auto fake = std::make_shared<testsupport::FakeGCS>();
       keep = fake;
       // The emulator host is set only while opening and then unset, so it does not carry over to
       // other backends. The fake is held in keep.
       setenv("STORAGE_EMULATOR_HOST", (fake->Host() + "/").c_str(), 1);
       auto s = mustOpen("gs://conformance");
       unsetenv("STORAGE_EMULATOR_HOST");
       return s;
     },
     false},
};

class Conformance : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // LargeObject tests are skipped before any backend is opened unless TW_STORAGE_LARGE is set.
    if (std::string_view(::testing::UnitTest::GetInstance()->current_test_info()->name()).starts_with("LargeObject") &&
        !getenv("TW_STORAGE_LARGE")) {
      GTEST_SKIP() << "set TW_STORAGE_LARGE=1 to store and read back 1 GiB";
    }
    try {
      s_ = GetParam().open(keep_);
    } catch (const storagetest::Unavailable& e) {
      GTEST_SKIP() << e.what();
    }
    // Every test works below its own prefix, so tests sharing a bucket
    // never see each other's objects.
    p_ = "t" + storage::NewFetchID() + "/";
  }
  void TearDown() override {
    // Close is checked only when opening succeeded. A skipped test leaves s_ empty.
    if (s_) { EXPECT_TRUE(s_->Close()); }
  }
  // On failure this records a test failure and returns an empty StoreResult, so the calling test
  // can continue.
  storage::StoreResult put(const std::string& key, std::string data) {
    auto r = base::NewStringReader(std::move(data));
    auto res = s_->Store({}, key, *r);
    EXPECT_TRUE(res) << key << ": " << res.error().Message();
    return res ? *res : storage::StoreResult{};
  }
  // Errors are returned as "<message>" strings. A comparison with expected bytes then fails and
  // shows the error.
  std::string get(const std::string& key) {
    auto r = s_->Open({}, key);
    if (!r) return "<" + r.error().Message() + ">";
    auto data = base::ReadAll(**r);
    EXPECT_TRUE((*r)->Close());
    return data ? *data : "<" + data.error().Message() + ">";
  }

  std::shared_ptr<void> keep_;
  std::unique_ptr<storage::Storage> s_;
  std::string p_;
};

TEST_P(Conformance, StoreOpenSizeExistsOverwrite) {
  struct Case {
    std::string name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"small", "hello"},
      {"name with spaces/and:colon+plus.tgz", "odd key"},
      // Larger than one 5 MiB part, so the object stores go multipart.
      {"big", storagetest::Pattern(11 * 1024 * 1024 + 5)},
  };
  // Each case uses a fresh fetch ID in its key. The big case is 11 MiB + 5 bytes, which is three 5
  // MiB parts' worth: 5, 5 and 1 MiB + 5.
  for (const auto& c : cases) {
    std::string key = p_ + "npm/x/1.0.0/" + storage::NewFetchID() + "/" + c.name;
    auto res = put(key, c.data);
    EXPECT_EQ(res.Size, static_cast<int64_t>(c.data.size())) << c.name;
    EXPECT_EQ(res.SHA256, base::SHA256Hex(c.data)) << c.name;
    EXPECT_EQ(get(key), c.data) << c.name;
    auto size = s_->Size({}, key);
    ASSERT_TRUE(size) << c.name << ": " << size.error().Message();
    EXPECT_EQ(*size, static_cast<int64_t>(c.data.size())) << c.name;
    auto ex = s_->Exists({}, key);
    ASSERT_TRUE(ex) << ex.error().Message();
    EXPECT_TRUE(*ex) << c.name;
  }
  // Storing over an existing key replaces the content. The size follows the new data, 3 bytes for
  // "2nd".
  std::string key = p_ + "over";
  put(key, "first version");
  put(key, "2nd");
  EXPECT_EQ(get(key), "2nd");
  EXPECT_EQ(*s_->Size({}, key), 3);
}

TEST_P(Conformance, SeekWhenOffered) {
  std::string key = p_ + "seek";
  std::string data = storagetest::Pattern(300000);
  put(key, data);
  auto* seekable = dynamic_cast<storage::SeekableReads*>(s_.get());
  // Seeking is optional, but a backend that offers it must report ReadsSeekable and open readers
  // that are Seekers.
  if (!seekable) GTEST_SKIP() << GetParam().name << " does not offer seekable reads";
  ASSERT_TRUE(seekable->ReadsSeekable());
  auto r = s_->Open({}, key);
  ASSERT_TRUE(r);
  auto* seeker = dynamic_cast<base::Seeker*>(r->get());
  ASSERT_NE(seeker, nullptr);
  char buf[10];
  ASSERT_FALSE(base::ReadFull(**r, buf).err);
  EXPECT_EQ(std::string_view(buf, 10), data.substr(0, 10));
  EXPECT_EQ(*seeker->Seek(250000, base::Whence::Start), 250000);
  ASSERT_FALSE(base::ReadFull(**r, buf).err);
  EXPECT_EQ(std::string_view(buf, 10), data.substr(250000, 10));
  // After reading 10 bytes at offset 250000 the position is 250010. Going back 100 lands at
  // 249910, and ReadAll returns everything from there.
  EXPECT_EQ(*seeker->Seek(-100, base::Whence::Current), 250010 - 100);
  EXPECT_EQ(*base::ReadAll(**r), data.substr(249910));
  // Offset -5 from the end of a 300000-byte object is 299995, leaving exactly five bytes to read.
  EXPECT_EQ(*seeker->Seek(-5, base::Whence::End), 299995);
  EXPECT_EQ(*base::ReadAll(**r), data.substr(299995));
  EXPECT_TRUE((*r)->Close());
}

TEST_P(Conformance, MissingObjectsAndDelete) {
  std::string missing = p_ + "never/stored";
  auto o = s_->Open({}, missing);
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().SameAs(ErrBlobNotFound)) << o.error().Message();
  auto sz = s_->Size({}, missing);
  ASSERT_FALSE(sz);
  EXPECT_TRUE(sz.error().SameAs(ErrBlobNotFound)) << sz.error().Message();
  auto ex = s_->Exists({}, missing);
  // Exists reports a missing object as false, not as an error, while Open and Size return
  // ErrBlobNotFound.
  ASSERT_TRUE(ex) << ex.error().Message();
  EXPECT_FALSE(*ex);
  EXPECT_TRUE(s_->Delete({}, missing));

  std::string key = p_ + "gone";
  put(key, "x");
  ASSERT_TRUE(s_->Delete({}, key));
  EXPECT_FALSE(*s_->Exists({}, key));
  EXPECT_TRUE(s_->Open({}, key).error().SameAs(ErrBlobNotFound));
  // Deleting an object that is already gone still succeeds.
  EXPECT_TRUE(s_->Delete({}, key));
}

TEST_P(Conformance, ListPrefixAndUsedSpace) {
  // Used space is compared before and after, so objects already in a shared bucket do not affect
  // the result.
  auto before = s_->UsedSpace({});
  ASSERT_TRUE(before) << before.error().Message();
  put(p_ + "gradle/a", "1");
  put(p_ + "gradle/b/c", "22");
  put(p_ + "gradle/b/d", "333");
  put(p_ + "gradlex", "4444");
  put(p_ + "npm/y", "55555");
  // Every backend must support prefix listing.
  auto* lister = dynamic_cast<storage::PrefixLister*>(s_.get());
  ASSERT_NE(lister, nullptr);
  struct Case {
    std::string prefix;
    std::vector<std::pair<std::string, int64_t>> want;
  } cases[] = {
      {"gradle/", {{"gradle/a", 1}, {"gradle/b/c", 2}, {"gradle/b/d", 3}}},
      {"gradle/b", {{"gradle/b/c", 2}, {"gradle/b/d", 3}}},
      {"gradle", {{"gradle/a", 1}, {"gradle/b/c", 2}, {"gradle/b/d", 3}, {"gradlex", 4}}},
      {"none/", {}},
  };
  for (const auto& c : cases) {
    auto got = lister->ListPrefix({}, p_ + c.prefix);
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::pair<std::string, int64_t>> seen;
    for (const auto& o : *got) {
      // Listed paths include the test's own prefix, which is stripped before comparing. Results
      // must come back in name order.
      seen.emplace_back(o.Path.substr(p_.size()), o.Size);
      EXPECT_FALSE(o.ModTime.IsZero()) << o.Path;
    }
    EXPECT_EQ(seen, c.want) << c.prefix;
  }
  auto after = s_->UsedSpace({});
  ASSERT_TRUE(after);
  // The five objects hold 1 + 2 + 3 + 4 + 5 = 15 bytes.
  EXPECT_EQ(*after - *before, 15);
}

std::string curlGet(const std::string& url) {
  // The -f option makes an HTTP error status a nonzero exit, and stderr is merged into the output.
  // The URL is single-quoted for the shell.
  std::string cmd = "curl -sS -f '" + url + "' 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int rc = pclose(f);
  // A failed fetch returns "<curl failed: ...>" with curl's output, which callers recognize by its
  // prefix.
  return rc == 0 ? out : "<curl failed: " + out + ">";
}

TEST_P(Conformance, SignedURL) {
  // The key's space and "+" check that signing and fetching agree on how the key is escaped.
  std::string key = p_ + "npm/left pad/1.0.0/" + storage::NewFetchID() + "/left+pad.tgz";
  put(key, "signed bytes");
  auto u = s_->SignedURL({}, key, std::chrono::minutes(5));
  if (!GetParam().signs) {
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().SameAs(storage::ErrSignedURLUnsupported)) << u.error().Message();
    return;
  }
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(curlGet(*u), "signed bytes") << *u;
  // The signature covers the key: another key under the same query fails.
  std::string other = *u;
  // The key may appear literally or with "+" as %2B. Replacing its first four characters, "left",
  // with "xeft" changes the key while leaving the query as it was.
  other.replace(other.find("left+pad.tgz") != std::string::npos ? other.find("left+pad.tgz") : other.find("left%2Bpad.tgz"), 4, "xeft");
  EXPECT_TRUE(curlGet(other).starts_with("<curl failed")) << other;
}

TEST_P(Conformance, FailedStoreCommitsNothing) {
  std::string key = p_ + "keep";
  put(key, "previous");
  const base::Error boom = base::Error::New("upstream went away");
  // Fails after the first part has gone out on the object stores.
  storagetest::PatternReader r(6 * 1024 * 1024 + 100, boom);
  auto res = s_->Store({}, key, r);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), boom)) << res.error().Message();
  EXPECT_EQ(get(key), "previous");

  // A failing store of a new key must leave no object at all.
  storagetest::PatternReader r2(1000, boom);
  std::string fresh = p_ + "fresh";
  ASSERT_FALSE(s_->Store({}, fresh, r2));
  EXPECT_FALSE(*s_->Exists({}, fresh));
}

// Resident set size now, and the peak since the last reset, in bytes.
int64_t statusField(const char* name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // A line such as "VmRSS:    2048 kB" parses as 2048, because stoll skips the spaces and stops
    // at " kB". The result is converted from kB to bytes, and -1 means the field was not found.
    if (line.starts_with(name)) return std::stoll(line.substr(std::strlen(name))) * 1024;
  }
  return -1;
}

// Opt-in (TW_STORAGE_LARGE=1): a 1 GiB object takes minutes on a loaded
// two-core machine, too long for every run.
TEST_P(Conformance, LargeObjectStreamsInBoundedMemory) {
  // The object is 2^30 bytes, which is 1 GiB.
  const int64_t size = int64_t{1} << 30;
  std::string key = p_ + "large";
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the peak
  int64_t base_rss = statusField("VmRSS:");
  storagetest::PatternReader r(size);
  auto res = s_->Store({}, key, r);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Size, size);
  auto rd = s_->Open({}, key);
  ASSERT_TRUE(rd);
  auto h = base::Hasher::New(base::HashAlgorithm::SHA256);
  // The read-back stream is hashed as it is copied. Its digest must equal the SHA256 that Store
  // reported.
  auto n = base::Copy(h, **rd);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, size);
  EXPECT_EQ(base::HexEncode(h.Sum()), res->SHA256);
  int64_t growth = statusField("VmHWM:") - base_rss;
  // Peak memory may grow by at most 64 MiB, one sixteenth of the object, so neither direction can
  // hold the whole object in memory.
  EXPECT_LE(growth, int64_t{64} << 20) << "peak RSS grew by " << (growth >> 20) << " MiB";
  EXPECT_TRUE(s_->Delete({}, key));
}

// Each backend's name becomes the parameter part of its test names.
INSTANTIATE_TEST_SUITE_P(Backends, Conformance, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return info.param.name; });

}  // namespace
