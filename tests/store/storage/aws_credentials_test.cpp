// The AWS credential chain against loopback stand-ins of the endpoints it
// calls: STS (signed AssumeRole, unsigned AssumeRoleWithWebIdentity, XML
// answers and error documents), the container agent (which checks its
// Authorization header) and the instance metadata service (which wants a
// session token on every read and answers 401 without it, unless it is
// configured to refuse sessions).
#include "store/storage/aws_credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/time.h"
#include "base/url.h"
#include "support/aws_signature.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace tarnwick::storage::s3 {
namespace {

// Fake time starts here, and every fake expiry is one hour after it, so `Expires` can be compared
// exactly while the clock is not advanced.
const base::Time kStart = *base::ParseRFC3339("2026-03-01T10:00:00Z");

// Every secret the fakes know; none may show in an error.
constexpr std::string_view kSecrets[] = {"secret-env",       "secret-source", "secret-sts",
                                         "token-sts",        "secret-web",    "token-web",
                                         "web-identity-jwt", "secret-container", "token-container",
                                         "container-auth",   "secret-imds",   "token-imds",
                                         "imds-session",     "secret-proc",   "token-proc"};

// The atomic lets the test thread move time while handler threads and provider threads read it.
// `Options` passes this object by `std::ref`, so the chain sees every `Advance`.
struct Clock {
  std::atomic<int64_t> ns{kStart.UnixNano()};
  base::Time operator()() const { return base::Time(base::Duration(ns.load())); }
  // Moves time forward for every reader at once. The provider test uses it to step into the
  // refresh window and then past expiry.
  void Advance(base::Duration d) { ns += d.count(); }
};

// Builds an STS success document. `action` names both the Response and Result elements, so
// "AssumeRole" gives `<AssumeRoleResponse>…<AssumeRoleResult>`. The expiry is written as RFC 3339,
// which the chain has to parse back to the same instant.
std::string xmlCredentials(std::string_view action, std::string_view id, std::string_view secret,
                           std::string_view token, base::Time exp) {
  return fmt::format(
      R"(<{0}Response xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><{0}Result>)"
      R"(<AssumedRoleUser><Arn>arn:aws:sts::123456789012:assumed-role/r/s</Arn></AssumedRoleUser>)"
      R"(<Credentials><AccessKeyId>{1}</AccessKeyId><SecretAccessKey>{2}</SecretAccessKey>)"
      R"(<SessionToken>{3}</SessionToken><Expiration>{4}</Expiration></Credentials></{0}Result>)"
      R"(<ResponseMetadata><RequestId>r-1</RequestId></ResponseMetadata></{0}Response>)",
      action, id, secret, token, base::FormatRFC3339(exp));
}

// Builds an STS error document. The chain's error text is expected to carry `Code` but not
// `Message`, because several handlers below put secrets into `Message`.
std::string xmlError(std::string_view code, std::string_view message) {
  return fmt::format(
      R"(<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><Error><Type>Sender</Type>)"
      R"(<Code>{}</Code><Message>{}</Message></Error><RequestId>r-2</RequestId></ErrorResponse>)",
      code, message);
}

// Builds the JSON that the container agent and the metadata service return. The doubled braces are
// fmt escapes for literal braces.
std::string jsonCredentials(std::string_view id, std::string_view secret, std::string_view token, base::Time exp) {
  return fmt::format(R"({{"Code":"Success","Type":"AWS-HMAC","AccessKeyId":"{}","SecretAccessKey":"{}",)"
                     R"("Token":"{}","Expiration":"{}"}})",
                     id, secret, token, base::FormatRFC3339(exp));
}

// The three endpoints, the shared files and the environment of one test.
struct FakeAWS {
  // Used as `Home` in `Options`, so "~/.aws/credentials" and "~/.aws/config" are written under
  // this directory.
  testing::TempDir dir;
  // This map is the only environment the chain sees, through `Getenv`; the process environment is
  // never read or changed.
  std::map<std::string, std::string> env;
  Clock clock;

  testsupport::Upstream sts, container, imds;
  // Guards `stsCalls` and `containerCalls`, which handler threads write.
  std::mutex mu;
  // Keys STS accepts signatures from, by key id.
  std::map<std::string, Credentials> known = {
      {"AKIDENV", {"AKIDENV", "secret-env", ""}},
      {"AKIDSOURCE", {"AKIDSOURCE", "secret-source", ""}},
      {"ASIACONTAINER1", {"ASIACONTAINER1", "secret-container", "token-container"}},
      {"ASIAIMDS", {"ASIAIMDS", "secret-imds", "token-imds"}},
  };
  // One entry for each STS POST that was parsed. It is recorded before any check, so rejected
  // calls are listed too.
  std::vector<std::string> stsCalls;  // "Action RoleArn RoleSessionName"
  // The exact `Authorization` value the container agent accepts. Changing it makes every container
  // call fail with 401.
  std::string containerToken = "container-auth";
  // Counts every container GET, rejected ones included. The count also numbers the key it returns:
  // the first call gives ASIACONTAINER1, the second ASIACONTAINER2, so tests can tell refreshes
  // apart.
  int containerCalls = 0;
  // What the metadata service does with a session token request: 200 gives
  // one; 403/404/405 refuse sessions; 0 never answers.
  int tokenStatus = 200;

  FakeAWS() {
    // Reads the form from the body of the upstream's latest recorded request. It then logs the
    // call and checks Version, action, signature, session token and role, in that order.
    sts.Route("POST", "/", [this](net::ResponseWriter& w, net::Request& r) {
      std::string body = sts.Requests().back().body;
      auto form = base::ParseQuery(body).values;
      std::string action = form.Get("Action");
      std::lock_guard lk(mu);
      stsCalls.push_back(action + " " + form.Get("RoleArn") + " " + form.Get("RoleSessionName"));
      w.Header().Set("Content-Type", "text/xml");
      // Writes the status and an XML error body; Content-Type was set just before.
      auto fail = [&](int status, std::string_view code, std::string_view message) {
        w.WriteHeader(status);
        (void)w.Write(xmlError(code, message));
      };
      // The Version check applies to both actions.
      if (form.Get("Version") != "2011-06-15") return fail(400, "InvalidAction", "no version");
      if (action == "AssumeRoleWithWebIdentity") {
        // AssumeRoleWithWebIdentity has to arrive unsigned; any Authorization header is refused.
        if (!r.Header.Get("Authorization").empty()) return fail(400, "InvalidRequest", "signed web identity call");
        // The real service quotes what it could not accept.
        if (form.Get("WebIdentityToken") != "web-identity-jwt") {
          // This echoes the rejected token. A chain that copied `Message` into its error would
          // then show "web-identity-jwt", which ExpectNoSecret catches.
          return fail(400, "InvalidIdentityToken", "bad token " + form.Get("WebIdentityToken"));
        }
        (void)w.Write(xmlCredentials(action, "ASIAWEB", "secret-web", "token-web", clock() + base::Hour));
        return;
      }
      // Any action other than the two handled here is refused.
      if (action != "AssumeRole") return fail(400, "InvalidAction", action);
      // The key id is the Credential field up to its first '/', so "Credential=AKIDSOURCE/…" looks
      // up AKIDSOURCE in `known`.
      auto a = testsupport::splitAuthorization(r.Header.Get("Authorization"));
      std::string id = a["Credential"].substr(0, a["Credential"].find('/'));
      auto k = known.find(id);
      if (k == known.end()) return fail(403, "InvalidClientTokenId", "unknown key " + id);
      // `verifySignature` returns empty when the signature matches. The security token header must
      // then equal the key's token exactly: long-term keys, whose token is empty, send none, and
      // container or instance keys send theirs.
      std::string bad = testsupport::verifySignature(r, body, k->second, "sts");
      if (bad.empty() && r.Header.Get("X-Amz-Security-Token") != k->second.SessionToken) bad = "session token";
      // The message quotes the expected session token, so passing it through would put a secret in
      // the chain's error.
      if (!bad.empty()) return fail(403, "SignatureDoesNotMatch", bad + " token " + k->second.SessionToken);
      // Only role ARNs ending in ":role/allowed" succeed, so "role/forbidden" gets 403
      // AccessDenied.
      if (!form.Get("RoleArn").ends_with(":role/allowed")) return fail(403, "AccessDenied", "not allowed");
      (void)w.Write(xmlCredentials(action, "ASIASTS", "secret-sts", "token-sts", clock() + base::Hour));
    });

    container.Route("GET", "/v2/credentials/task", [this](net::ResponseWriter& w, net::Request& r) {
      int n;
      {
        std::lock_guard lk(mu);
        // The count is taken under the lock, so 32 concurrent callers each get a distinct key
        // number.
        n = ++containerCalls;
      }
      w.Header().Set("Content-Type", "application/json");
      // On a mismatch the JSON body echoes the header that was sent. The chain must report status
      // and code without this text, because "container-auth" is a listed secret.
      if (r.Header.Get("Authorization") != containerToken) {
        w.WriteHeader(401);
        (void)w.Write(R"({"code":"AccessDenied","message":"Authorization header )" +
                      std::string(r.Header.Get("Authorization")) + R"( rejected"})");
        return;
      }
      (void)w.Write(jsonCredentials("ASIACONTAINER" + std::to_string(n), "secret-container", "token-container",
                                    clock() + base::Hour));
    });

    // Handles the metadata session token request, following `tokenStatus`.
    imds.Route("PUT", "/latest/api/token", [this](net::ResponseWriter& w, net::Request& r) {
      if (tokenStatus == 0) {
        // Hangs until the client gives up.
        (void)r.Context().WaitFor(std::chrono::minutes(1));
        return;
      }
      // Any status other than 200 is answered with that status and no body.
      if (tokenStatus != 200) return w.WriteHeader(tokenStatus);
      // A session request without a TTL header gets 400. The sessions test expects the value
      // "21600".
      if (r.Header.Get("X-aws-ec2-metadata-token-ttl-seconds").empty()) return w.WriteHeader(400);
      (void)w.Write("imds-session");
    });
    // Builds a read handler that serves a fixed body. While sessions are offered (`tokenStatus`
    // 200), a read without the session token gets 401; in every other mode no token is checked.
    auto read = [this](std::string body) {
      return [this, body](net::ResponseWriter& w, net::Request& r) {
        bool sessions = tokenStatus == 200;
        if (sessions && r.Header.Get("X-aws-ec2-metadata-token") != "imds-session") return w.WriteHeader(401);
        (void)w.Write(body);
      };
    };
    // Lists the role name with a trailing newline, which the chain has to drop to build the next
    // path. Token, list and role make the three requests in "0 0 3".
    imds.Route("GET", "/latest/meta-data/iam/security-credentials/", read("instance-role\n"));
    // The expiry is fixed at one hour after `kStart` rather than taken from the clock.
    imds.Route("GET", "/latest/meta-data/iam/security-credentials/instance-role",
               read(jsonCredentials("ASIAIMDS", "secret-imds", "token-imds", kStart + base::Hour)));
    // Supplies the region "eu-west-3". `ResolveRegion` reaches it with two requests: the token
    // request and this read.
    imds.Route("GET", "/latest/dynamic/instance-identity/document",
               read(R"({"accountId":"123456789012","region":"eu-west-3","instanceId":"i-1"})"));
  }

  // Points the chain at this fake: variables from `env`, home from `dir`, the three loopback
  // endpoints, and time from `clock` by reference. The FakeAWS must outlive these options and any
  // provider built from them.
  ChainOptions Options() {
    ChainOptions o;
    // An unset variable reads as an empty string.
    o.Getenv = [this](std::string_view k) {
      auto it = env.find(std::string(k));
      return it == env.end() ? std::string() : it->second;
    };
    o.Home = dir.path().string();
    o.MetadataEndpoint = imds.URL();
    o.ContainerEndpoint = container.URL();
    o.STSEndpoint = sts.URL();
    o.Now = std::ref(clock);
    return o;
  }

  // Requests that reached each endpoint: "sts container imds".
  std::string Traffic() const {
    // Counts every request, rejected ones included, since this FakeAWS was built, so counts
    // accumulate across rounds that share one fake.
    return fmt::format("{} {} {}", sts.Requests().size(), container.Requests().size(), imds.Requests().size());
  }

  void ExpectNoSecret(std::string_view text, std::string_view what) {
    // Matches substrings, so a secret embedded in a longer word is caught too.
    for (std::string_view s : kSecrets) EXPECT_EQ(text.find(s), std::string::npos) << what << " shows " << s << ": " << text;
  }
};

// Each case configures one source of credentials on a fresh fake. It checks the key, token,
// expiry, requests per endpoint and STS calls.
TEST(CredentialChain, EachStepAnswersOnItsOwn) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string credentials, config;  // shared files under ~/.aws
    std::string wantID, wantToken;
    bool expires;
    std::string wantTraffic;  // requests to "sts container imds"
    std::vector<std::string> wantSTS;
  };
  // A command that prints a Version 1 document. Its Expiration is one hour after `kStart`, which
  // the expiry check below requires.
  const std::string process = "printf '%s' '{\"Version\": 1, \"AccessKeyId\": \"ASIAPROC\", "
                              "\"SecretAccessKey\": \"secret-proc\", \"SessionToken\": \"token-proc\", "
                              "\"Expiration\": \"2026-03-01T11:00:00Z\"}'";
  for (const Case& c : std::initializer_list<Case>{
           {"environment keys",
            {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "secret-env"}, {"AWS_SESSION_TOKEN", "t"}},
            "", "", "AKIDENV", "t", false, "0 0 0"},
           {"credentials file, default profile",
            {},
            "[other]\naws_access_key_id = AKIDOTHER\naws_secret_access_key = x\n"
            "[default]\naws_access_key_id = AKIDSOURCE\naws_secret_access_key = secret-source\n",
            "", "AKIDSOURCE", "", false, "0 0 0"},
           {"config file profile chosen by AWS_PROFILE",
            {{"AWS_PROFILE", "dev"}},
            "", "[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = x\n"
            "[profile dev]\nregion = eu-west-1\naws_access_key_id = AKIDDEV\naws_secret_access_key = y\n",
            "AKIDDEV", "", false, "0 0 0"},
           {"role with a source profile",
            {{"AWS_PROFILE", "deploy"}},
            "[base]\naws_access_key_id = AKIDSOURCE\naws_secret_access_key = secret-source\n",
            "[profile deploy]\nrole_arn = arn:aws:iam::123456789012:role/allowed\nsource_profile = base\n"
            "role_session_name = deployer\n",
            "ASIASTS", "token-sts", true, "1 0 0", {"AssumeRole arn:aws:iam::123456789012:role/allowed deployer"}},
           {"role from the container's keys",
            {{"AWS_PROFILE", "r"},
             {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/task"},
             {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth"}},
            "", "[profile r]\nrole_arn = arn:aws:iam::1:role/allowed\nrole_session_name = s\ncredential_source = EcsContainer\n",
            "ASIASTS", "token-sts", true, "1 1 0", {"AssumeRole arn:aws:iam::1:role/allowed s"}},
           {"role from the instance's keys",
            {{"AWS_PROFILE", "r"}},
            "", "[profile r]\nrole_arn = arn:aws:iam::1:role/allowed\nrole_session_name = s\n"
            "credential_source = Ec2InstanceMetadata\n",
            "ASIASTS", "token-sts", true, "1 0 3", {"AssumeRole arn:aws:iam::1:role/allowed s"}},
           {"credential_process", {}, "", "[default]\ncredential_process = " + process + "\n", "ASIAPROC", "token-proc",
            true, "0 0 0"},
           {"web identity",
            {{"AWS_WEB_IDENTITY_TOKEN_FILE", "TOKENFILE"},
             {"AWS_ROLE_ARN", "arn:aws:iam::1:role/pods"},
             {"AWS_ROLE_SESSION_NAME", "pod-a"}},
            "", "", "ASIAWEB", "token-web", true, "1 0 0", {"AssumeRoleWithWebIdentity arn:aws:iam::1:role/pods pod-a"}},
           {"container, relative URI",
            {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/task"},
             {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth"}},
            "", "", "ASIACONTAINER1", "token-container", true, "0 1 0"},
           {"container, full URI with a token file",
            {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "CONTAINER/v2/credentials/task"},
             {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "AUTHFILE"},
             {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "ignored-when-a-file-is-set"}},
            "", "", "ASIACONTAINER1", "token-container", true, "0 1 0"},
           {"instance metadata", {}, "", "", "ASIAIMDS", "token-imds", true, "0 0 3"},
       }) {
    // A fresh fake per case keeps files, counters and requests from leaking between cases.
    FakeAWS f;
    f.env = c.env;
    // Replaces placeholders. TOKENFILE and AUTHFILE become paths to files that end in a newline,
    // so the chain must trim them. A value starting with "CONTAINER" (9 characters) becomes the
    // container fake's URL plus the rest, so "CONTAINER/v2/credentials/task" becomes URL +
    // "/v2/credentials/task".
    for (auto& [k, v] : f.env) {
      if (v == "TOKENFILE") v = f.dir.Write("token", "web-identity-jwt\n");
      if (v == "AUTHFILE") v = f.dir.Write("auth", "container-auth\n");
      if (v.starts_with("CONTAINER")) v = f.container.URL() + v.substr(9);
    }
    if (!c.credentials.empty()) f.dir.Write(".aws/credentials", c.credentials);
    if (!c.config.empty()) f.dir.Write(".aws/config", c.config);
    // The same call serves every case; only the environment and the files differ.
    auto got = ResolveCredentials({}, f.Options());
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Value.AccessKeyID, c.wantID) << c.name;
    EXPECT_EQ(got->Value.SessionToken, c.wantToken) << c.name;
    // Static keys carry a zero expiry. Every expiring answer must be exactly one hour after
    // `kStart`, since the clock never moves here.
    EXPECT_EQ(got->Expires.IsZero(), !c.expires) << c.name;
    if (c.expires) {
      EXPECT_EQ(got->Expires, kStart + base::Hour) << c.name;
    }
    // Proves no step reached an endpoint it did not need. For example, "role from the instance's
    // keys" is "1 0 3": three metadata reads, then one STS call signed with ASIAIMDS.
    EXPECT_EQ(f.Traffic(), c.wantTraffic) << c.name;
    // Cases without STS leave `wantSTS` empty, so any STS call fails them.
    EXPECT_EQ(f.stsCalls, c.wantSTS) << c.name;
  }
}

TEST(CredentialChain, AnEarlierStepThatAnswersLeavesLaterEndpointsAlone) {
  // Every step is configured; taking away the winner each time hands the
  // answer to the next one, and no endpoint after it is ever called.
  struct Case {
    std::string drop;  // environment variables removed before this round
    std::string wantID;
    std::string wantTraffic;  // "sts container imds", cumulative
  };
  // One fake serves every round, so the traffic strings are cumulative.
  FakeAWS f;
  // Every step is configured at once. The web identity token file has no trailing newline, unlike
  // the one in the first test.
  f.env = {{"AWS_ACCESS_KEY_ID", "AKIDENV"},
           {"AWS_SECRET_ACCESS_KEY", "secret-env"},
           {"AWS_SHARED_CREDENTIALS_FILE", f.dir.Write("creds", "[default]\naws_access_key_id = AKIDSOURCE\n"
                                                                "aws_secret_access_key = secret-source\n")},
           {"AWS_WEB_IDENTITY_TOKEN_FILE", f.dir.Write("token", "web-identity-jwt")},
           {"AWS_ROLE_ARN", "arn:aws:iam::1:role/pods"},
           {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/task"},
           {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth"}};
  // In round two only AWS_SECRET_ACCESS_KEY is left, and the chain is expected to move on to the
  // credentials file. Each later round adds requests only to the step that now answers.
  for (const Case& c : std::initializer_list<Case>{
           {"", "AKIDENV", "0 0 0"},
           {"AWS_ACCESS_KEY_ID", "AKIDSOURCE", "0 0 0"},
           {"AWS_SHARED_CREDENTIALS_FILE", "ASIAWEB", "1 0 0"},
           {"AWS_WEB_IDENTITY_TOKEN_FILE", "ASIACONTAINER1", "1 1 0"},
           {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "ASIAIMDS", "1 1 3"},
       }) {
    // The variable is pointed at a path that does not exist instead of being removed. The chain is
    // then expected to move on to web identity rather than stop.
    if (c.drop == "AWS_SHARED_CREDENTIALS_FILE") f.env[c.drop] = "/nonexistent/credentials";
    else if (!c.drop.empty()) f.env.erase(c.drop);
    auto got = ResolveCredentials({}, f.Options());
    ASSERT_TRUE(got) << c.drop << ": " << got.error().Message();
    EXPECT_EQ(got->Value.AccessKeyID, c.wantID) << "without " << c.drop;
    EXPECT_EQ(f.Traffic(), c.wantTraffic) << "without " << c.drop;
  }
}

// Checks how the instance metadata step treats each answer to its session token request.
TEST(CredentialChain, InstanceMetadataSessions) {
  struct Case {
    int tokenStatus;
    bool ok;
    std::string wantTokenHeader;  // on the reads
  };
  for (const Case& c : std::initializer_list<Case>{
           {200, true, "imds-session"},
           // A service that refuses sessions is read without one.
           {403, true, ""},
           {404, true, ""},
           {405, true, ""},
           // Anything else is a failure, not a reason to drop the token.
           {500, false, ""},
           // A service that never answers is not read at all.
           {0, false, ""},
       }) {
    // A fresh fake per status keeps the request log to this case alone.
    FakeAWS f;
    f.tokenStatus = c.tokenStatus;
    auto o = f.Options();
    // Keeps the case that never answers to 200 ms.
    o.MetadataTimeout = std::chrono::milliseconds(200);
    auto got = ResolveCredentials({}, o);
    ASSERT_EQ(bool(got), c.ok) << c.tokenStatus << ": " << (got ? "" : got.error().Message());
    auto seen = f.imds.Requests();
    // A failing case must have made exactly one request, the token PUT. No read follows a 500 or a
    // time-out, and the error names the session token.
    if (!c.ok) {
      EXPECT_EQ(seen.size(), 1u) << c.tokenStatus << ": only the token was asked for";
      std::string msg = got.error().Message();
      EXPECT_NE(msg.find("instance metadata: session token"), std::string::npos) << msg;
      continue;
    }
    EXPECT_EQ(got->Value.AccessKeyID, "ASIAIMDS");
    ASSERT_EQ(seen.size(), 3u) << c.tokenStatus;
    EXPECT_EQ(seen[0].method, "PUT");
    // Even when sessions are then refused, the first request asks for one, with a TTL of 21600
    // seconds.
    EXPECT_EQ(seen[0].header.Get("X-aws-ec2-metadata-token-ttl-seconds"), "21600");
    // Both reads carry the issued token when sessions are offered and an empty header when they
    // are refused.
    for (size_t i = 1; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].header.Get("X-aws-ec2-metadata-token"), c.wantTokenHeader) << c.tokenStatus << " " << seen[i].target;
    }
  }

  // Disabling metadata must stop the step before any request, the token PUT included, and the
  // error names the variable.
  FakeAWS off;
  off.env["AWS_EC2_METADATA_DISABLED"] = "true";
  auto got = ResolveCredentials({}, off.Options());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("instance metadata: disabled by AWS_EC2_METADATA_DISABLED"), std::string::npos);
  EXPECT_EQ(off.Traffic(), "0 0 0");
}

TEST(CredentialChain, AHangingStepFailsOverToTheNext) {
  FakeAWS f;
  // Adds a container route that answers only after an hour. No authorization token is set, so only
  // the delay matters here.
  f.container.Route("GET", "/v2/credentials/slow", {.status = 200, .delay = std::chrono::hours(1)});
  f.env = {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/slow"}};
  auto o = f.Options();
  // Every step has this long, the instance-metadata step after the hanging
  // one included, whose three requests must fit in it on a loaded machine.
  o.StepTimeout = std::chrono::seconds(2);
  auto got = ResolveCredentials({}, o);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Value.AccessKeyID, "ASIAIMDS");
  // One container request, cut short by `StepTimeout`, then the three metadata requests that
  // answered.
  EXPECT_EQ(f.Traffic(), "0 1 3");
}

// Every step is set to fail in its own way, and the error has to give each step's reason without
// quoting what the fakes echoed.
TEST(CredentialChain, TotalFailureNamesEveryStepAndNoSecret) {
  FakeAWS f;
  // The metadata token request hangs, and `MetadataTimeout` below ends it.
  f.tokenStatus = 0;
  // The container agent now refuses "container-auth" and echoes it in the 401 body.
  f.containerToken = "something-else";
  f.env = {{"AWS_ACCESS_KEY_ID", "AKIDENV"},  // no secret beside it
           {"AWS_PROFILE", "deploy"},
           {"AWS_WEB_IDENTITY_TOKEN_FILE", f.dir.Write("token", "not-the-web-identity-jwt")},
           {"AWS_ROLE_ARN", "arn:aws:iam::1:role/pods"},
           {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/task"},
           {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth"}};
  f.dir.Write(".aws/credentials", "[base]\naws_access_key_id = AKIDSOURCE\naws_secret_access_key = secret-source\n");
  // The deploy profile assumes a role that STS refuses with AccessDenied, after a valid signature
  // with AKIDSOURCE.
  f.dir.Write(".aws/config", "[profile deploy]\nrole_arn = arn:aws:iam::1:role/forbidden\nsource_profile = base\n");
  auto o = f.Options();
  o.MetadataTimeout = std::chrono::milliseconds(200);
  auto got = ResolveCredentials({}, o);
  ASSERT_FALSE(got);
  std::string msg = got.error().Message();
  // Each fragment carries its "; " separators, so each reason is checked as its own segment of the
  // joined message.
  for (std::string_view want : {
           "no AWS credentials: environment: AWS_ACCESS_KEY_ID is set without AWS_SECRET_ACCESS_KEY; ",
           "; shared files: profile \"deploy\": AssumeRole: status 403: AccessDenied; ",
           "; web identity: AssumeRoleWithWebIdentity: status 400: InvalidIdentityToken; ",
           "; container: status 401: AccessDenied; ",
           "; instance metadata: session token: ",
       }) {
    EXPECT_NE(msg.find(want), std::string::npos) << "missing " << want << " in " << msg;
  }
  // The web identity file holds "not-the-web-identity-jwt", which contains a listed secret, and
  // the container body echoes "container-auth". Both must stay out of the message.
  f.ExpectNoSecret(msg, "the chain's error");
  // The source profile's key id is kept out of the message too, although it is not in `kSecrets`.
  EXPECT_EQ(msg.find("AKIDSOURCE"), std::string::npos) << msg;
}

// A named profile that is absent ends the chain; the unnamed default profile does not.
TEST(CredentialChain, ANamedProfileThatIsMissingEndsTheChain) {
  // Signing as the instance's role instead of the profile the operator
  // named would be a silent change of identity.
  struct Case {
    std::map<std::string, std::string> env;
    bool stops;
  };
  // "prod" is absent whether it is named through AWS_PROFILE or AWS_DEFAULT_PROFILE, or the config
  // file path does not exist. With no name, the chain reaches the metadata fake, which answers.
  for (const Case& c : std::initializer_list<Case>{
           {{{"AWS_PROFILE", "prod"}}, true},
           {{{"AWS_PROFILE", "prod"}, {"AWS_CONFIG_FILE", "/nonexistent/config"}}, true},
           {{{"AWS_DEFAULT_PROFILE", "prod"}}, true},
           {{}, false},  // the default profile may be absent
       }) {
    FakeAWS f;
    f.env = c.env;
    f.dir.Write(".aws/credentials", "[dev]\naws_access_key_id = A\naws_secret_access_key = B\n");
    auto got = ResolveCredentials({}, f.Options());
    EXPECT_EQ(!got, c.stops) << (got ? got->Value.AccessKeyID : got.error().Message());
    // Stopping means the metadata service was never asked.
    EXPECT_EQ(f.imds.Requests().empty(), c.stops);
    if (!got) {
      std::string msg = got.error().Message();
      EXPECT_NE(msg.find("; shared files: no profile \"prod\" in "), std::string::npos) << msg;
      // No later step is named once the profile is found missing.
      EXPECT_EQ(msg.find("web identity"), std::string::npos) << msg;
    }
  }
}

// Each case breaks the config file in one way. Metadata is disabled, so the chain fails and the
// shared files step's reason can be checked.
TEST(CredentialChain, SharedFileFaults) {
  struct Case {
    std::string name;
    std::string config;
    std::string want;  // in the shared files step's reason
  };
  // The process cases print "secret-proc" on standard output, or in a Version 2 document, which
  // must not show in the error. The last case writes 1000000 bytes, over the 65536 limit.
  for (const Case& c : std::initializer_list<Case>{
           {"missing profile", "[profile other]\naws_access_key_id = A\naws_secret_access_key = B\n",
            "shared files: no profile \"default\" in "},
           {"role without a source", "[default]\nrole_arn = arn:aws:iam::1:role/allowed\n",
            "has role_arn without source_profile or credential_source"},
           {"unknown source", "[default]\nrole_arn = arn:aws:iam::1:role/allowed\ncredential_source = Magic\n",
            "unknown credential_source \"Magic\""},
           {"source loop",
            "[default]\nrole_arn = arn:aws:iam::1:role/allowed\nsource_profile = b\n"
            "[profile b]\nrole_arn = arn:aws:iam::1:role/allowed\nsource_profile = default\n",
            "source profiles form a loop"},
           {"key without secret", "[default]\naws_access_key_id = A\n", "has aws_access_key_id without aws_secret_access_key"},
           {"process that fails", "[default]\ncredential_process = sh -c 'echo secret-proc; exit 3'\n",
            "credential_process: exit status 3"},
           {"process answering another version",
            "[default]\ncredential_process = echo '{\"Version\": 2, \"AccessKeyId\": \"A\", \"SecretAccessKey\": \"secret-proc\"}'\n",
            "credential_process: answer is not a Version 1 JSON document"},
           {"process writing too much", "[default]\ncredential_process = head -c 1000000 /dev/zero\n",
            "credential_process: output over 65536 bytes"},
       }) {
    FakeAWS f;
    // Disables metadata; otherwise the metadata fake would answer and the chain would succeed.
    f.env["AWS_EC2_METADATA_DISABLED"] = "true";
    f.dir.Write(".aws/config", c.config);
    auto got = ResolveCredentials({}, f.Options());
    ASSERT_FALSE(got) << c.name;
    // The "missing profile" case shows that an absent default profile is still given as the step's
    // reason when the chain fails.
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << c.name << ": " << got.error().Message();
    f.ExpectNoSecret(got.error().Message(), c.name);
  }
}

TEST(CredentialChain, ACredentialProcessThatHangsIsKilled) {
  FakeAWS f;
  f.env["AWS_EC2_METADATA_DISABLED"] = "true";
  // The process would run for ten minutes; `ProcessTimeout` has to end it.
  f.dir.Write(".aws/config", "[default]\ncredential_process = sleep 600\n");
  auto o = f.Options();
  o.ProcessTimeout = std::chrono::milliseconds(200);
  auto got = ResolveCredentials({}, o);
  ASSERT_FALSE(got);
  // The limit is named in the message in the form "200ms".
  EXPECT_NE(got.error().Message().find("credential_process: no answer within 200ms"), std::string::npos)
      << got.error().Message();
}

TEST(CredentialChain, ContainerFullURIHosts) {
  // The authorization token goes only to the container agent: plain http
  // reaches loopback and the agents' own addresses, nothing else.
  struct Case {
    std::string uri;
    bool allowed;
  };
  // Only the first six hosts pass the check. The rest must be refused before any request, and the
  // error names the variable.
  for (const Case& c : std::initializer_list<Case>{
           {"http://127.0.0.1:1/creds", true},
           {"http://127.9.9.9:1/creds", true},
           {"http://[::1]:1/creds", true},
           {"http://localhost:1/creds", true},
           {"http://169.254.170.23:1/creds", true},
           {"http://[fd00:ec2::23]:1/creds", true},
           {"http://10.0.0.1/creds", false},
           {"http://169.254.169.254/creds", false},
           {"http://example.com/creds", false},
           {"ftp://127.0.0.1/creds", false},
       }) {
    FakeAWS f;
    // Metadata is disabled, so every case fails. Allowed hosts fail on connecting to port 1 or an
    // unreachable address, with a reason that does not name the variable.
    f.env = {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", c.uri}, {"AWS_EC2_METADATA_DISABLED", "true"}};
    auto o = f.Options();
    // Keeps allowed hosts that do not answer to 200 ms.
    o.StepTimeout = std::chrono::milliseconds(200);
    auto got = ResolveCredentials({}, o);
    ASSERT_FALSE(got) << c.uri;
    std::string msg = got.error().Message();
    bool refused = msg.find("container: AWS_CONTAINER_CREDENTIALS_FULL_URI") != std::string::npos;
    EXPECT_EQ(refused, !c.allowed) << c.uri << ": " << msg;
  }
}

TEST(CredentialChain, RegionFromEnvironmentProfileOrInstance) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string config;
    std::string want;
    int imdsRequests;
  };
  // AWS_REGION wins over AWS_DEFAULT_REGION, which wins over the profile's region. The profile is
  // chosen by AWS_PROFILE. With nothing set, the region comes from the identity document in two
  // metadata requests; with metadata disabled it is empty and no request is made.
  for (const Case& c : std::initializer_list<Case>{
           {{{"AWS_REGION", "us-west-2"}, {"AWS_DEFAULT_REGION", "x"}}, "[default]\nregion = y\n", "us-west-2", 0},
           {{{"AWS_DEFAULT_REGION", "ap-south-1"}}, "[default]\nregion = y\n", "ap-south-1", 0},
           {{{"AWS_PROFILE", "p"}}, "[default]\nregion = y\n[profile p]\nregion = sa-east-1\n", "sa-east-1", 0},
           {{}, "", "eu-west-3", 2},
           {{{"AWS_EC2_METADATA_DISABLED", "true"}}, "", "", 0},
       }) {
    FakeAWS f;
    f.env = c.env;
    if (!c.config.empty()) f.dir.Write(".aws/config", c.config);
    EXPECT_EQ(ResolveRegion({}, f.Options()), c.want) << c.want;
    EXPECT_EQ(f.imds.Requests().size(), size_t(c.imdsRequests)) << c.want;
  }
}

TEST(CredentialProvider, ThirtyTwoCallersAtExpiryMakeOneRefresh) {
  FakeAWS f;
  f.env = {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/task"},
           {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth"}};
  // The provider caches the chain's answer and refreshes it by the fake clock.
  CredentialProvider p(f.Options());
  auto first = p.Get({});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->AccessKeyID, "ASIACONTAINER1");
  // The second Get is served from the cache, so `containerCalls` stays at 1.
  EXPECT_EQ(p.Get({})->AccessKeyID, "ASIACONTAINER1");
  EXPECT_EQ(f.containerCalls, 1);

  struct Phase {
    base::Duration advance;
    std::set<std::string> allowed;  // what callers may get
    int wantCalls;
  };
  // ASIACONTAINER1 expires one hour after `kStart`. At +57 minutes three minutes are left and
  // exactly one refresh happens. ASIACONTAINER2 was fetched at +57 minutes and expires at +1h57;
  // after two more hours the clock is at +2h57, so every caller must wait for ASIACONTAINER3.
  for (const Phase& ph : std::initializer_list<Phase>{
           // Due: one caller refreshes, the others may still sign with the old keys.
           {std::chrono::minutes(57), {"ASIACONTAINER1", "ASIACONTAINER2"}, 2},
           // Expired: nobody may sign with the old keys; all wait for one fetch.
           {std::chrono::hours(2), {"ASIACONTAINER3"}, 3},
       }) {
    f.clock.Advance(ph.advance);
    // Each thread writes only its own slot, so no lock is needed. An error message stored there
    // fails the `contains` check and is printed.
    std::vector<std::string> got(32);
    std::vector<std::thread> ts;
    for (int i = 0; i < 32; ++i) {
      ts.emplace_back([&, i] {
        auto c = p.Get({});
        got[i] = c ? c->AccessKeyID : c.error().Message();
      });
    }
    for (auto& t : ts) t.join();
    // Read after every thread has joined, so the count is final.
    EXPECT_EQ(f.containerCalls, ph.wantCalls);
    for (const auto& g : got) EXPECT_TRUE(ph.allowed.contains(g)) << g;
  }
}

}  // namespace
}  // namespace tarnwick::storage::s3
