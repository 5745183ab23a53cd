// Upstream access-log lines written to a real file.
#include "core/httpclient/access_log.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "net/curl_transport.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace tarnwick::httpclient {
namespace {

std::vector<boost::json::object> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<boost::json::object> out;
  for (std::string line; std::getline(in, line);) out.push_back(boost::json::parse(line).as_object());
  return out;
}

TEST(AccessLogTransport, OneLinePerHopWithoutSecrets) {
  testing::TempDir dir;
  std::string path = (dir.path() / "access.log").string();
  auto log = accesslog::Logger::Open(path);
  ASSERT_TRUE(log) << log.error().Message();
  testsupport::Upstream up;
  up.Route("GET", "/moved", {.status = 302, .headers = {{"Location", "/here?sig=abc"}}});
  up.Route("GET", "/here", {.status = 200, .body = "ok"});

  net::Client c;
  c.Transport = NewAccessLogTransport(std::make_shared<net::CurlTransport>(net::CurlTransportOptions{.Proxy = nullptr}),
                                      log->get(), {});
  c.CheckRedirect = [](const net::ClientRequest&, const std::vector<net::ClientRequest>&) { return base::Ok(); };

  base::Context ctx = base::WithValue(base::Context{}, accesslog::kRequestIDKey, std::string("req-42"));
  std::string with_secrets = "http://alice:s3cret@127.0.0.1:" + std::to_string(up.Port()) + "/moved?token=t0k#frag";
  auto resp = c.Get(ctx, with_secrets);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
  (void)resp->Body->Close();

  // A refused connection records the error, with the URL cleaned in it too.
  auto refused = c.Get({}, "http://bob:pw@127.0.0.1:1/x?key=k");
  ASSERT_FALSE(refused);

  auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].at("event").as_string(), "upstream");
  EXPECT_EQ(lines[0].at("request_id").as_string(), "req-42");
  EXPECT_EQ(lines[0].at("method").as_string(), "GET");
  EXPECT_EQ(lines[0].at("url").as_string(), up.URL() + "/moved");
  EXPECT_EQ(lines[0].at("status_code").as_int64(), 302);
  EXPECT_EQ(lines[1].at("request_id").as_string(), "req-42");
  EXPECT_EQ(lines[1].at("url").as_string(), up.URL() + "/here");
  EXPECT_EQ(lines[1].at("status_code").as_int64(), 200);
  EXPECT_FALSE(lines[2].contains("status_code"));
  EXPECT_EQ(lines[2].at("error").as_string(), "Get \"http://127.0.0.1:1/x\": dial tcp 127.0.0.1:1: connect: connection refused");
  for (const auto& l : lines) {
    std::string text = boost::json::serialize(l);
    for (std::string_view secret : {"s3cret", "t0k", "sig=abc", "pw@", "key=k", "frag"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
}

// A transport error that quotes the request URL must not leak it into the log.
class quotingLayer : public net::RoundTripper {
 public:
  base::Result<net::Response> RoundTrip(net::ClientRequest& req) override {
    return base::Fail(net::NewURLError(req.Method, req.URL, base::Error::New("proxyconnect refused")));
  }
};

TEST(AccessLogTransport, ErrorTextLosesTheURLsSecrets) {
  testing::TempDir dir;
  std::string path = (dir.path() / "access.log").string();
  auto log = accesslog::Logger::Open(path);
  ASSERT_TRUE(log);
  auto t = NewAccessLogTransport(std::make_shared<quotingLayer>(), log->get(), {});
  net::ClientRequest req = net::NewClientRequest({}, "GET", "https://u:p@registry.example/pkg?token=abc");
  ASSERT_FALSE(t->RoundTrip(req));
  auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("error").as_string(), "Get \"https://registry.example/pkg\": proxyconnect refused");
  EXPECT_EQ(lines[0].at("url").as_string(), "https://registry.example/pkg");
}

}  // namespace
}  // namespace tarnwick::httpclient
