// Client and ClientRequest: what layers stacked on a RoundTripper rely on.
#include <gtest/gtest.h>

#include "net/client.h"
#include "net/client_rawserver.h"
#include "net/curl_transport.h"

namespace tarnwick::net {
namespace {

// A layer that answers without the network, for checking how Client wraps
// what a stacked RoundTripper returns.
class failingLayer : public RoundTripper {
 public:
  explicit failingLayer(base::Error err) : err_(std::move(err)) {}
  base::Result<Response> RoundTrip(ClientRequest&) override { return base::Fail(err_); }

 private:
  base::Error err_;
};

TEST(Client, WrapsLayerErrorsOnceWithMethodAndURL) {
  static const base::Error kHeld = base::Error::New("upstream requests are held");
  Client c;
  c.Transport = std::make_shared<failingLayer>(kHeld);
  ClientRequest req = NewClientRequest({}, "POST", "http://registry.example/a b");
  auto resp = c.Do(req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "Post \"http://registry.example/a b\": upstream requests are held");
  EXPECT_TRUE(base::Is(resp.error(), kHeld));

  // An error that already names the request is not wrapped again.
  c.Transport = std::make_shared<CurlTransport>(CurlTransportOptions{.Proxy = nullptr});
  auto refused = c.Get({}, "http://127.0.0.1:1/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Get \"http://127.0.0.1:1/x\": dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST(ClientRequest, CloneAndReplayableBody) {
  ClientRequest req = NewClientRequest({}, "PUT", "http://h/x");
  req.Header.Set("Authorization", "Basic a");
  req.SetBody("payload");
  ClientRequest copy = req.Clone();
  copy.Header.Set("Authorization", "Bearer t");
  EXPECT_EQ(req.Header.Get("Authorization"), "Basic a") << "the clone has its own header table";
  EXPECT_EQ(copy.Body, nullptr);
  EXPECT_EQ(copy.ContentLength, 7);
  ASSERT_TRUE(copy.GetBody);
  for (int i = 0; i < 2; ++i) {
    auto body = copy.GetBody();
    ASSERT_TRUE(body);
    EXPECT_EQ(base::ReadAll(**body).value(), "payload");
  }
  EXPECT_EQ(base::ReadAll(*req.Body).value(), "payload");
}

TEST(Client, ReplaysABodyThroughTheTransport) {
  using testing::RawConn;
  using testing::RawRequest;
  std::vector<std::string> bodies;
  std::mutex mu;
  testing::RawServer srv([&](RawConn& c) {
    RawRequest r;
    while (c.ReadRequest(r)) {
      {
        std::lock_guard lk(mu);
        bodies.push_back(r.body);
      }
      c.Write(testing::Respond(bodies.size() == 1 ? 401 : 200, "x", ""));
    }
  });
  Client c;
  c.Transport = std::make_shared<CurlTransport>(CurlTransportOptions{.Proxy = nullptr});
  ClientRequest req = NewClientRequest({}, "POST", srv.URL("/upload"));
  req.SetBody("same bytes");
  auto first = c.Do(req);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->StatusCode, 401);
  first->Body->Close();
  ClientRequest retry = req.Clone();
  retry.Body = retry.GetBody().value();
  auto second = c.Do(retry);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->StatusCode, 200);
  std::lock_guard lk(mu);
  EXPECT_EQ(bodies, (std::vector<std::string>{"same bytes", "same bytes"}));
}

}  // namespace
}  // namespace tarnwick::net
