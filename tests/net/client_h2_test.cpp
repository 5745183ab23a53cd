// HTTP/2 over TLS, against a real nginx on a loopback port.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "net/curl_transport.h"
#include "support/nginx.h"
#include "support/temp_dir.h"

namespace tarnwick::net {
namespace {

namespace fs = std::filesystem;

class NginxH2 : public ::testing::Test {
 protected:
  void SetUp() override {
    // scripts/setup installs openssl and nginx; a machine without them is a
    // broken set-up, and saying so beats a silent skip.
    ASSERT_EQ(std::system("command -v openssl >/dev/null 2>&1"), 0)
        << "openssl is not installed (scripts/setup installs it)";
    // A fresh directory per test, removed in TearDown.
    dir_ = testsupport::MakeTempDir("tw-client-h2-");
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ / "www");
    std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost"
                      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                      (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(gen.c_str()), 0);

    std::ofstream(dir_ / "www" / "hello.txt") << "hello over h2";
    // 8 << 20 is 8 MiB, filled with a shifting byte pattern so lost or reordered pieces make the
    // comparison fail.
    big_.resize(8 << 20);
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>((i * 7) % 253);
    std::ofstream(dir_ / "www" / "big.bin", std::ios::binary) << big_;

    std::string d = dir_.string();
    // nginx gets the certificate, key and www root; "ssl http2" makes it serve HTTP/2 over TLS.
    auto web = testsupport::Nginx::Start(dir_, "ssl_certificate " + d + "/cert.pem; ssl_certificate_key " + d +
                                                   "/key.pem;\n    root " + d + "/www;",
                                         "ssl http2");
    ASSERT_TRUE(web) << web.error();
    nginx_ = std::move(*web);
    port_ = nginx_->Port();
  }

  void TearDown() override {
    // On failure the nginx error log is attached before nginx is stopped.
    if (HasFailure() && nginx_) ADD_FAILURE() << "nginx error log:\n" << nginx_->ErrorLog();
    // nginx stops before its directory is removed.
    nginx_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  std::string URL(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  fs::path dir_;
  uint16_t port_ = 0;
  std::unique_ptr<testsupport::Nginx> nginx_;
  std::string big_;
};

TEST_F(NginxH2, NegotiatesHTTP2AndStreamsTheBody) {
  CurlTransportOptions o;
  o.Proxy = nullptr;
  o.CAFile = (dir_ / "cert.pem").string();
  // 16 KiB is far below the 8 MiB file, so the body must be streamed through the buffer.
  o.BodyBufferSize = 16 * 1024;
  CurlTransport t(o);
  // One 20-second deadline covers all three requests.
  base::Context ctx = base::WithTimeout({}, std::chrono::seconds(20)).first;

  ClientRequest hello = NewClientRequest(ctx, "GET", URL("/hello.txt"));
  auto r1 = t.RoundTrip(hello);
  ASSERT_TRUE(r1) << r1.error().Message();
  // "HTTP/2.0" here shows that h2 was negotiated, not HTTP/1.1.
  EXPECT_EQ(r1->Proto, "HTTP/2.0");
  EXPECT_EQ(r1->Status, "200 OK");
  EXPECT_EQ(r1->ContentLength, 13);
  EXPECT_EQ(base::ReadAll(*r1->Body).value(), "hello over h2");

  // A body far larger than the buffer, read in small pieces over the same
  // h2 connection.
  ClientRequest big = NewClientRequest(ctx, "GET", URL("/big.bin"));
  auto r2 = t.RoundTrip(big);
  ASSERT_TRUE(r2) << r2.error().Message();
  std::string got;
  char buf[3000];
  for (;;) {
    // Bytes that come with an error are appended before the error is checked; only EOF may end the
    // loop.
    auto [n, err] = r2->Body->Read(buf);
    got.append(buf, n);
    if (err) {
      EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err.Message();
      break;
    }
  }
  // Compared with == so a mismatch does not print 8 MiB.
  EXPECT_TRUE(got == big_) << "got " << got.size() << " bytes";

  ClientRequest missing = NewClientRequest(ctx, "GET", URL("/missing"));
  auto r3 = t.RoundTrip(missing);
  ASSERT_TRUE(r3) << r3.error().Message();
  // A 404 is a normal response, not a RoundTrip error.
  EXPECT_EQ(r3->StatusCode, 404);
  EXPECT_EQ(r3->Status, "404 Not Found");
}

TEST_F(NginxH2, UntrustedCertificateFails) {
  CurlTransportOptions o;
  o.Proxy = nullptr;
  CurlTransport t(o);  // the system store does not know the test's certificate
  ClientRequest req = NewClientRequest(base::WithTimeout({}, std::chrono::seconds(20)).first, "GET", URL("/hello.txt"));
  auto resp = t.RoundTrip(req);
  ASSERT_FALSE(resp);
  // Searched with find because the TLS details follow "tls: ".
  EXPECT_NE(resp.error().Message().find("Get \"" + URL("/hello.txt") + "\": tls: "), std::string::npos)
      << resp.error().Message();
}

}  // namespace
}  // namespace tarnwick::net
