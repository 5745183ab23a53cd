// Request signing against published reference values: a wrong byte in a
// canonical form shows up here before it shows up as a 403 from a service.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "base/time.h"
#include "store/storage/azure_signer.h"
#include "store/storage/s3_signer.h"
#include "store/storage/storage.h"

using namespace tarnwick;
using namespace tarnwick::storage;

namespace {

const s3::Credentials kAWS{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
const base::Time kAWSTime = *base::ParseRFC3339("2013-05-24T00:00:00Z");
const std::string kEmptySHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SigV4, HeaderSignatures) {
  struct Case {
    std::string name;
    s3::SigningRequest req;
    std::string want;
  } cases[] = {
      {"GET with range",
       {"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {{"Range", "bytes=0-9"}}, kEmptySHA},
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
       "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"list with query",
       {"GET", "examplebucket.s3.amazonaws.com", "/", {{"max-keys", "2"}, {"prefix", "J"}}, {}, kEmptySHA},
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    auto h = s3::SignHeaders(c.req, kAWS, "us-east-1", kAWSTime);
    std::string auth;
    for (const auto& [k, v] : h) {
      if (k == "Authorization") auth = v;
    }
    EXPECT_EQ(auth, c.want) << c.name;
  }
}

// The same signer serves other services: the reference requests of AWS's
// Signature Version 4 test suite, signed for the service "service". Only S3
// gets the x-amz-content-sha256 header, so these sign host and date alone.
TEST(SigV4, OtherServicesSignTheirOwnScope) {
  const s3::Credentials key{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  const base::Time when = *base::ParseRFC3339("2015-08-30T12:36:00Z");
  struct Case {
    std::string name;
    s3::SigningRequest req;
    std::string wantSignature;
  } cases[] = {
      {"get-vanilla",
       {"GET", "example.amazonaws.com", "/", {}, {}, kEmptySHA, "service"},
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla",
       {"POST", "example.amazonaws.com", "/", {}, {}, kEmptySHA, "service"},
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case",
       {"GET", "example.amazonaws.com", "/", {{"Param2", "value2"}, {"Param1", "value1"}}, {}, kEmptySHA, "service"},
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
  };
  for (const auto& c : cases) {
    auto h = s3::SignHeaders(c.req, key, "us-east-1", when);
    std::map<std::string, std::string> got(h.begin(), h.end());
    EXPECT_FALSE(got.contains("X-Amz-Content-Sha256")) << c.name;
    EXPECT_EQ(got["X-Amz-Date"], "20150830T123600Z") << c.name;
    EXPECT_EQ(got["Authorization"],
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
              "SignedHeaders=host;x-amz-date, Signature=" + c.wantSignature)
        << c.name;
  }
}

TEST(SigV4, PresignedURL) {
  s3::SigningRequest req{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {}, "UNSIGNED-PAYLOAD"};
  EXPECT_EQ(s3::PresignQuery(req, kAWS, "us-east-1", kAWSTime, std::chrono::hours(24)),
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(AzureSharedKey, BadKeyIsAnError) {
  azure::SigningRequest req{"GET", "/acct/c/b", {}, {}, 0};
  auto r = azure::SharedKeyAuthorization("acct", "not base64!", req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("decoding the storage account key: ")) << r.error().Message();
}

}  // namespace

namespace {

// A SAS token rides in every request URL; a failed request must not carry
// it into an error text that ends up in a log.
TEST(AzureSAS, TokenStaysOutOfErrors) {
  const std::string sas = "sv=2021-08-06&sig=SECRETSIGNATURE";
  setenv("AZURE_STORAGE_ACCOUNT", "acct", 1);
  setenv("AZURE_STORAGE_SAS_TOKEN", sas.c_str(), 1);
  unsetenv("AZURE_STORAGE_KEY");
  unsetenv("AZURE_STORAGE_CONNECTION_STRING");
  // Port 1 on loopback: nothing listens, the connection is refused.
  auto s = storage::OpenBucket({}, "azblob://c?protocol=http&domain=127.0.0.1:1&localemu=true");
  unsetenv("AZURE_STORAGE_SAS_TOKEN");
  unsetenv("AZURE_STORAGE_ACCOUNT");
  ASSERT_TRUE(s) << s.error().Message();
  auto r = (*s)->Size({}, "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find("SECRETSIGNATURE"), std::string::npos) << r.error().Message();
  EXPECT_NE(r.error().Message().find("REDACTED"), std::string::npos) << r.error().Message();
  // Nor can a URL be signed without the key.
  EXPECT_TRUE((*s)->SignedURL({}, "k", std::chrono::minutes(1)).error().SameAs(storage::ErrSignedURLUnsupported));
}

}  // namespace
