// The GCS client against our loopback fake of the JSON API: URL checks, the
// emulator switch, the credential paths (local RSA signing, IAM signBlob,
// the JWT token exchange), paging, name encoding and error reporting.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <fstream>

#include "base/encoding.h"
#include "base/text.h"
#include "base/url.h"
#include "store/storage/gcs.h"
#include "store/storage/gcs_storage.h"
#include "store/storage/storage_test_util.h"
#include "support/gcs_fake.h"

using namespace tarnwick;

namespace {

using storagetest::ScopedEnv;

// Each instance generates a fresh 2048-bit RSA key. The PEM form goes into credentials files, and
// the EVP handle checks the signatures the client produces with that key.
struct RSAKey {
  std::string pem;  // PKCS#8 private key
  EVP_PKEY* pkey = nullptr;
  RSAKey() {
    pkey = EVP_RSA_gen(2048);
    BIO* b = BIO_new(BIO_s_mem());
    // No cipher or passphrase is given, so the PEM is unencrypted and can be placed directly into
    // a JSON credentials document.
    PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    char* data;
    // BIO_get_mem_data points data at the BIO's own buffer and returns its length. The bytes are
    // therefore copied into pem before BIO_free releases that buffer.
    long n = BIO_get_mem_data(b, &data);
    pem.assign(data, static_cast<size_t>(n));
    BIO_free(b);
  }
  ~RSAKey() { EVP_PKEY_free(pkey); }
  // Checks an RS256 signature, meaning SHA-256 with the RSA key's default PKCS#1 v1.5 padding.
  // Both OpenSSL calls must return exactly 1, and any other result gives false.
  bool Verify(std::string_view data, std::string_view sig) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
              EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
  }
};

// Writes the document as JSON to creds.json in the temporary directory and returns the path, ready
// for GOOGLE_APPLICATION_CREDENTIALS. The ofstream is a temporary, so it is flushed and closed
// before the path is returned.
std::string writeCredentials(const storagetest::TempDir& d, boost::json::object doc) {
  std::string path = d.path() + "/creds.json";
  std::ofstream(path) << boost::json::serialize(doc);
  return path;
}

// Gives the value of one query parameter from a URL, or an empty string when the URL does not
// parse.
std::string queryParam(const std::string& url, std::string_view key) {
  auto u = base::ParseURL(url);
  return u ? u->Query().Get(key) : "";
}

TEST(GCSOpen, URLChecks) {
  testsupport::FakeGCS fake;
  // Pointing the emulator switch at the fake lets the accepted URLs open without any credentials.
  ScopedEnv emu("STORAGE_EMULATOR_HOST", fake.Host());
  // The URL may name only a bucket. A single trailing slash is accepted, but any longer path is
  // rejected with the first message below.
  for (std::string ok : {"gs://my-bucket", "gs://my-bucket/"}) {
    EXPECT_TRUE(gcs::OpenBucket({}, ok)) << ok;
  }
  struct Case {
    std::string url, err;
  } bad[] = {
      {"gs://my-bucket/dir", R"(GCS URL must name a bucket, got path "/dir")"},
      {"gs:///", R"(invalid GCS URL "gs:///")"},
      {"s3://my-bucket", R"(invalid GCS URL "s3://my-bucket")"},
  };
  for (const auto& c : bad) {
    auto b = gcs::OpenBucket({}, c.url);
    ASSERT_FALSE(b) << c.url;
    EXPECT_EQ(b.error().Message(), c.err);
  }
  // "%zz" is not a valid escape, so the URL parser fails first. That failure is reported with the
  // "parsing GCS URL: " prefix rather than one of the shape messages above.
  auto bad_parse = gcs::OpenBucket({}, "gs://bucket/%zz");
  ASSERT_FALSE(bad_parse);
  EXPECT_TRUE(bad_parse.error().Message().starts_with("parsing GCS URL: ")) << bad_parse.error().Message();
}

TEST(GCSOpen, EmulatorHasNoCredentialsAndCannotSign) {
  testsupport::FakeGCS fake;
  {
    // The bare host with two trailing slashes still becomes the fake's URL plus "/storage/v1", so
    // the slashes are dropped.
    ScopedEnv emu("STORAGE_EMULATOR_HOST", fake.Host() + "//");
    auto b = gcs::OpenBucket({}, "gs://bkt");
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->APIBase(), fake.URL() + "/storage/v1");
    // A missing object gives a value of false, not an error, which is why the value is compared
    // with false.
    EXPECT_TRUE(*(*b)->Exists({}, "x") == false);
    ASSERT_FALSE(fake.Requests().empty());
    // In emulator mode no token is fetched, so requests go out with no Authorization header.
    EXPECT_FALSE(fake.Requests().back().header.Has("Authorization"));
    // With no credentials there is nothing to sign with, so SignedURL fails with ErrCannotSign
    // instead of producing a URL.
    auto u = (*b)->SignedURL({}, "x", std::chrono::minutes(1));
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().SameAs(gcs::ErrCannotSign));

    // The storage-level wrapper maps ErrCannotSign to ErrSignedURLUnsupported. It also does not
    // offer seekable reads.
    auto s = storage::OpenBucket({}, "gs://bkt");
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->URL(), "gs://bkt");
    EXPECT_TRUE((*s)->SignedURL({}, "x", std::chrono::minutes(1)).error().SameAs(storage::ErrSignedURLUnsupported));
    EXPECT_EQ(dynamic_cast<storage::SeekableReads*>(s->get()), nullptr);
  }
  // A host that already carries a scheme and port keeps both, and only the trailing slash goes.
  ScopedEnv emu("STORAGE_EMULATOR_HOST", "https://gcs.example:4443/");
  EXPECT_EQ((*gcs::OpenBucket({}, "gs://bkt"))->APIBase(), "https://gcs.example:4443/storage/v1");
}

TEST(GCSCredentials, ServiceAccountKeySignsLocallyAndAuthenticatesWithAJWT) {
  testsupport::FakeGCS fake;
  storagetest::TempDir d;
  RSAKey key;
  ScopedEnv creds("GOOGLE_APPLICATION_CREDENTIALS",
                  writeCredentials(d, {{"type", "service_account"},
                                       {"client_email", "cache@proj.iam.gserviceaccount.com"},
                                       {"private_key", key.pem},
                                       {"token_uri", fake.URL() + "/token"}}));
  gcs::Endpoints ep{fake.URL(), fake.URL(), ""};
  auto b = gcs::OpenBucket({}, "gs://cache-bucket", ep);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ((*b)->AccessID(), "cache@proj.iam.gserviceaccount.com");

  // Requests carry the token the JWT was traded for.
  auto r = base::NewStringReader("data");
  ASSERT_TRUE((*b)->Write({}, "a/b", *r));
  // The first request is the token exchange, and the upload that follows carries the token the
  // fake returned.
  auto seen = fake.Requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/token");
  EXPECT_EQ(seen[1].header.Get("Authorization"), "Bearer fake-token");
  // The token request body is form-encoded, so it is parsed as a query string.
  auto form = base::ParseQuery(seen[0].body).values;
  EXPECT_EQ(form.Get("grant_type"), "urn:ietf:params:oauth:grant-type:jwt-bearer");
  std::string jwt = form.Get("assertion");
  // A JWT is header.payload.signature. The last dot separates the signed input from the unpadded
  // base64url signature.
  auto dot2 = jwt.rfind('.');
  auto sig = base::Base64RawURL.Decode(jwt.substr(dot2 + 1));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(key.Verify(jwt.substr(0, dot2), *sig)) << "JWT signature does not verify";
  // The payload lies between the first and last dots. For example, in "h.p.s" find gives 1 and
  // rfind gives 3, so substr(2, 1) is "p".
  auto claims = boost::json::parse(*base::Base64RawURL.Decode(jwt.substr(jwt.find('.') + 1, dot2 - jwt.find('.') - 1)));
  EXPECT_EQ(claims.at("iss").as_string(), "cache@proj.iam.gserviceaccount.com");
  EXPECT_EQ(claims.at("aud").as_string(), fake.URL() + "/token");
  EXPECT_EQ(claims.at("scope").as_string(), "https://www.googleapis.com/auth/cloud-platform");

  // A V2 signed URL over the resource path, signed with the key.
  std::string name = "npm/left pad/1.0.0/0123456789abcdef/x.tgz";
  auto u = (*b)->SignedURL({}, name, std::chrono::minutes(10));
  ASSERT_TRUE(u) << u.error().Message();
  // Even with the endpoints pointed at the fake, the signed URL names the public storage host. The
  // space becomes %20 while the slashes stay literal.
  EXPECT_TRUE(u->starts_with("https://storage.googleapis.com/cache-bucket/npm/left%20pad/1.0.0/0123456789abcdef/x.tgz?Expires="))
      << *u;
  // The @ in the access ID is percent-escaped as %40 in the query.
  EXPECT_NE(u->find("&GoogleAccessId=cache%40proj.iam.gserviceaccount.com&Signature="), std::string::npos) << *u;
  int64_t expires = std::stoll(queryParam(*u, "Expires"));
  // A V2 string to sign has the method, empty Content-MD5 and Content-Type lines, the expiry in
  // seconds, and then /bucket/object with the same escaping as the URL path.
  std::string want = "GET\n\n\n" + std::to_string(expires) + "\n/cache-bucket/npm/left%20pad/1.0.0/0123456789abcdef/x.tgz";
  EXPECT_EQ((*b)->stringToSign(name, expires), want);
  // The URL signature is standard base64 once queryParam has undone the percent-encoding, unlike
  // the URL-safe form used inside the JWT.
  auto usig = base::Base64Std.Decode(queryParam(*u, "Signature"));
  ASSERT_TRUE(usig);
  EXPECT_TRUE(key.Verify(want, *usig));
}

TEST(GCSCredentials, EmailWithoutKeySignsThroughIAM) {
  testsupport::FakeGCS fake;
  storagetest::TempDir d;
  RSAKey key;  // only to obtain a token; the signing identity has no key
  // An authorized_user document with an email but an empty private key gets its token through the
  // refresh-token grant. It must then sign remotely, through the IAM signBlob call on the fake.
  ScopedEnv creds("GOOGLE_APPLICATION_CREDENTIALS",
                  writeCredentials(d, {{"type", "authorized_user"},
                                       {"client_id", "id"},
                                       {"client_secret", "secret"},
                                       {"refresh_token", "refresh"},
                                       {"client_email", "signer@proj.iam.gserviceaccount.com"},
                                       {"private_key", ""},
                                       {"token_uri", fake.URL() + "/token"}}));
  gcs::Endpoints ep{fake.URL(), fake.URL(), ""};
  auto b = gcs::OpenBucket({}, "gs://bkt", ep);
  ASSERT_TRUE(b) << b.error().Message();
  auto u = (*b)->SignedURL({}, "a/b.tgz", std::chrono::minutes(1));
  ASSERT_TRUE(u) << u.error().Message();
  int64_t expires = std::stoll(queryParam(*u, "Expires"));
  // The fake's signBlob answers "signed:" followed by its input. Decoding the Signature parameter
  // therefore proves that the exact string to sign was sent to IAM.
  EXPECT_EQ(*base::Base64Std.Decode(queryParam(*u, "Signature")), "signed:" + (*b)->stringToSign("a/b.tgz", expires));
  auto seen = fake.Requests();
  // Exactly two requests are made: the refresh exchange and then signBlob, which is authorized
  // with the token it produced.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(base::ParseQuery(seen[0].body).values.Get("grant_type"), "refresh_token");
  EXPECT_EQ(seen[1].target, "/v1/projects/-/serviceAccounts/signer@proj.iam.gserviceaccount.com:signBlob");
  EXPECT_EQ(seen[1].header.Get("Authorization"), "Bearer fake-token");
}

// The account is taken from the path segment after "serviceAccounts/". It is percent-decoded and
// loses any ":generateAccessToken" suffix. A path without that segment, or an unparseable URL,
// gives an empty string.
TEST(GCSCredentials, ImpersonationURL) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://iamcredentials.googleapis.com/v1/projects/-/serviceAccounts/sa@p.iam.gserviceaccount.com:generateAccessToken",
       "sa@p.iam.gserviceaccount.com"},
      {"https://h/v1/projects/-/serviceAccounts/sa%40p.iam:generateAccessToken", "sa@p.iam"},
      {"https://h/v1/projects/-/serviceAccounts/plain", "plain"},
      {"https://h/v1/projects/-/accounts/x", ""},
      {"", ""},
      {"%zz", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gcs::serviceAccountFromImpersonationURL(c.url), c.want) << c.url;
}

TEST(GCSCredentials, PrivateKeyForms) {
  RSAKey key;
  auto sig = gcs::signRS256(key.pem, "data");
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_TRUE(key.Verify("data", *sig));
  // PKCS#1 DER works as well.
  unsigned char* der = nullptr;
  // For an RSA key, i2d_PrivateKey writes the traditional PKCS#1 DER form. OpenSSL allocates that
  // buffer because der starts as null, so it must be freed with OPENSSL_free.
  int n = i2d_PrivateKey(key.pkey, &der);
  std::string pkcs1(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  auto sig1 = gcs::signRS256(pkcs1, "data");
  ASSERT_TRUE(sig1) << sig1.error().Message();
  EXPECT_TRUE(key.Verify("data", *sig1));

  // An EC key parses as a private key but has the wrong type, which produces the exact "not RSA"
  // message, not a parse error.
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, ec, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long len = BIO_get_mem_data(b, &data);
  std::string ec_pem(data, static_cast<size_t>(len));
  BIO_free(b);
  EVP_PKEY_free(ec);
  auto not_rsa = gcs::signRS256(ec_pem, "data");
  ASSERT_FALSE(not_rsa);
  EXPECT_EQ(not_rsa.error().Message(), "private key is not RSA");
  // Input that is not a key in any form just fails, and the message is not pinned.
  EXPECT_FALSE(gcs::signRS256("garbage", "data"));
}

// Each test gets a bucket opened against the fake in emulator mode. The ScopedEnv ends with SetUp,
// so the bucket relies on the API base it captured at open time.
class GCSBucket : public ::testing::Test {
 protected:
  void SetUp() override {
    ScopedEnv emu("STORAGE_EMULATOR_HOST", fake_.Host());
    auto b = gcs::OpenBucket({}, "gs://bkt");
    ASSERT_TRUE(b);
    b_ = std::move(*b);
  }
  // Writes the data and asserts that the reported byte count equals its length.
  void put(const std::string& name, const std::string& data) {
    auto r = base::NewStringReader(data);
    auto n = b_->Write({}, name, *r);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, static_cast<int64_t>(data.size()));
  }
  // fake_ is declared before b_, so members are destroyed in reverse order and the bucket goes
  // away before the server it talks to.
  testsupport::FakeGCS fake_;
  std::unique_ptr<gcs::Bucket> b_;
};

TEST_F(GCSBucket, ListingFollowsEveryPage) {
  // Six objects of three bytes each are written, five of them under "p/".
  for (std::string n : {"p/1", "p/2", "p/3", "p/4", "p/5", "q/1"}) put(n, n);
  // With two items per page, the five matches take three pages (2 + 2 + 1), hence three requests.
  fake_.SetPageSize(2);
  size_t before = fake_.Requests().size();
  auto list = b_->ListPrefix({}, "p/");
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> names;
  for (const auto& o : *list) {
    names.push_back(o.Name);
    EXPECT_EQ(o.Size, 3);
    EXPECT_FALSE(o.ModTime.IsZero());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"p/1", "p/2", "p/3", "p/4", "p/5"}));
  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size() - before, 3u);
  // The first request asks only for the fields the listing reads, and "p/" is escaped as "p%2F".
  EXPECT_EQ(seen[before].target, "/storage/v1/b/bkt/o?fields=nextPageToken%2Citems%28name%2Csize%2Cupdated%29&prefix=p%2F");
  // Each follow-up request carries the page token from the previous reply.
  EXPECT_NE(seen[before + 1].target.find("pageToken=2&"), std::string::npos) << seen[before + 1].target;
  // UsedSpace counts every object, including q/1, so it is 6 × 3 = 18 and not limited to the
  // prefix.
  EXPECT_EQ(*b_->UsedSpace({}), 18);

  // A failure on a later page gives no list.
  fake_.FailNext(503, "busy");
  auto failed = b_->ListPrefix({}, "p/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "listing GCS objects: status 503: busy");
}

TEST_F(GCSBucket, NamesAreOneEscapedPathSegment) {
  put("npm/a b/x;y.tgz", "z");
  auto seen = fake_.Requests();
  // On upload the name is a query parameter: "/" becomes %2F, the space becomes "+", and ";"
  // becomes %3B.
  EXPECT_EQ(seen.back().target, "/upload/storage/v1/b/bkt/o?name=npm%2Fa+b%2Fx%3By.tgz&uploadType=media");
  ASSERT_TRUE(b_->Exists({}, "npm/a b/x;y.tgz"));
  // In object paths the whole name is one segment, so "/" is %2F and the space is %20.
  EXPECT_EQ(fake_.Requests().back().target, "/storage/v1/b/bkt/o/npm%2Fa%20b%2Fx%3By.tgz");
  // The string to sign keeps "/" and ";" literal and escapes only the space, here with an expiry
  // of 7.
  EXPECT_EQ(b_->stringToSign("npm/a b/x;y.tgz", 7), "GET\n\n\n7\n/bkt/npm/a%20b/x;y.tgz");
}

TEST_F(GCSBucket, ErrorsCarryStatusAndTheStartOfTheBody) {
  // The body is 5004 bytes. The message keeps only 4094 of the 5000 x's, and none of the
  // surrounding spaces.
  fake_.FailNext(500, "  " + std::string(5000, 'x') + "  ");
  auto a = b_->Size({}, "k");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "getting GCS object attributes: status 500: " + std::string(4094, 'x'));

  struct Case {
    std::function<base::Error()> op;
    std::string prefix;
  } cases[] = {
      {[&] { auto r = base::NewStringReader("x"); return b_->Write({}, "k", *r).error(); }, "uploading GCS object: status 403: no"},
      {[&] { return b_->Open({}, "k").error(); }, "opening GCS object: status 403: no"},
      {[&] { return b_->Delete({}, "k").error(); }, "deleting GCS object: status 403: no"},
      {[&] { return b_->UsedSpace({}).error(); }, "listing GCS objects: status 403: no"},
  };
  for (const auto& c : cases) {
    // FailNext affects only the next request, so it is armed again for each operation. Each
    // operation puts its own verb in front of the status.
    fake_.FailNext(403, "no");
    EXPECT_EQ(c.op().Message(), c.prefix);
  }
  // Missing objects: not found for reads, success for delete.
  EXPECT_TRUE(b_->Open({}, "missing").error().SameAs(gcs::ErrObjectNotFound));
  EXPECT_TRUE(b_->Size({}, "missing").error().SameAs(gcs::ErrObjectNotFound));
  // Deleting an object that is not there succeeds, so deletes can be repeated.
  EXPECT_TRUE(b_->Delete({}, "missing"));
}

TEST_F(GCSBucket, AFailingSourceCommitsNothing) {
  const base::Error boom = base::Error::New("source broke");
  // The reader produces part of 200000 bytes and then fails with boom. Store must pass that same
  // error through, where base::Is matches it, and leave no object under "k".
  storagetest::PatternReader r(200000, boom);
  // The bucket is moved into the storage wrapper, so the fixture's b_ is empty for the rest of
  // this test.
  storage::GCS s(std::move(b_), "gs://bkt");
  auto res = s.Store({}, "k", r);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), boom)) << res.error().Message();
  EXPECT_FALSE(*s.Exists({}, "k"));
}

}  // namespace
