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
  // Returns the held error from every RoundTrip and never looks at the request.
  explicit failingLayer(base::Error err) : err_(std::move(err)) {}
  base::Result<Response> RoundTrip(ClientRequest&) override { return base::Fail(err_); }

 private:
  base::Error err_;
};

TEST(Client, WrapsLayerErrorsOnceWithMethodAndURL) {
  // One shared object so base::Is can check that the wrapped error still matches what the layer
  // returned.
  static const base::Error kHeld = base::Error::New("upstream requests are held");
  Client c;
  c.Transport = std::make_shared<failingLayer>(kHeld);
  // The space in the URL is kept verbatim inside the quotes of the message.
  ClientRequest req = NewClientRequest({}, "POST", "http://registry.example/a b");
  auto resp = c.Do(req);
  ASSERT_FALSE(resp);
  // The method appears with only its first letter upper-case, then the quoted URL, then the
  // layer's message.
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
  // The clone gets its own headers and no Body, but keeps the ContentLength and GetBody set by
  // SetBody.
  ClientRequest copy = req.Clone();
  copy.Header.Set("Authorization", "Bearer t");
  EXPECT_EQ(req.Header.Get("Authorization"), "Basic a") << "the clone has its own header table";
  EXPECT_EQ(copy.Body, nullptr);
  EXPECT_EQ(copy.ContentLength, 7);
  ASSERT_TRUE(copy.GetBody);
  // Two calls to GetBody each give a fresh reader with the full payload.
  for (int i = 0; i < 2; ++i) {
    auto body = copy.GetBody();
    ASSERT_TRUE(body);
    EXPECT_EQ(base::ReadAll(**body).value(), "payload");
  }
  // The original's Body is still unread after the clone and both GetBody calls.
  EXPECT_EQ(base::ReadAll(*req.Body).value(), "payload");
}

TEST(Client, ReplaysABodyThroughTheTransport) {
  using testing::RawConn;
  using testing::RawRequest;
  std::vector<std::string> bodies;
  std::mutex mu;
  // Serves every request on a connection in turn: the first body recorded gets 401, later ones
  // 200. The handler runs on a server thread, hence the mutex.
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
  // The first response is closed before the retry is sent.
  first->Body->Close();
  ClientRequest retry = req.Clone();
  // The clone has no Body, so it is filled from GetBody; value() expects that to succeed.
  retry.Body = retry.GetBody().value();
  auto second = c.Do(retry);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->StatusCode, 200);
  std::lock_guard lk(mu);
  EXPECT_EQ(bodies, (std::vector<std::string>{"same bytes", "same bytes"}));
}

TEST(Client, FollowsRedirectsOnlyWhenAskedTo) {
  using testing::RawConn;
  using testing::RawRequest;
  std::mutex mu;
  std::vector<RawRequest> seen;
  testing::RawServer srv([&](RawConn& c) {
    RawRequest r;
    while (c.ReadRequest(r)) {
      {
        std::lock_guard lk(mu);
        seen.push_back(r);
      }
      // /see-other answers 303 to an absolute path, /temporary 307 to the relative "landing",
      // /away=<url> 302 to <url>, and /nowhere 302 with no Location; anything else echoes method,
      // target and body.
      if (r.target == "/see-other") {
        c.Write(testing::Respond(303, "See Other", "", "Location: /landing\r\n"));
      } else if (r.target == "/temporary") {
        c.Write(testing::Respond(307, "Temporary Redirect", "", "Location: landing\r\n"));
      } else if (r.target.starts_with("/away")) {
        // substr(6) skips the six characters of "/away=".
        c.Write(testing::Respond(302, "Found", "", "Location: " + r.target.substr(6) + "\r\n"));
      } else if (r.target == "/nowhere") {
        c.Write(testing::Respond(302, "Found", "no location"));
      } else {
        c.Write(testing::Respond(200, "OK", r.method + " " + r.target + " " + r.body));
      }
    }
  });
  CurlTransportOptions o{.Proxy = nullptr};
  // Every name resolves to loopback, so first.test, other.test and api.first.test all reach this
  // one server.
  o.DNS = std::make_shared<DNSCache>([](const base::Context&, std::string_view) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  });
  Client c;
  c.Transport = std::make_shared<CurlTransport>(o);
  std::vector<size_t> hops;
  // Records the number of requests already made at each redirect; the expected hops below are all
  // 1, so each call takes one hop at most.
  c.CheckRedirect = [&](const ClientRequest&, const std::vector<ClientRequest>& via) {
    hops.push_back(via.size());
    return base::Ok();
  };
  // Gives the error message, or the status and the whole body after closing it.
  auto run = [&](const Client& cl, ClientRequest& req) {
    auto resp = cl.Do(req);
    if (!resp) return resp.error().Message();
    auto body = base::ReadAll(*resp->Body);
    (void)resp->Body->Close();
    return std::to_string(resp->StatusCode) + " " + body.value_or("");
  };
  std::string port = std::to_string(srv.port());

  ClientRequest post = NewClientRequest({}, "POST", srv.URL("/see-other"));
  post.SetBody("form");
  post.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  // A 303 turns POST into a GET with no body, and Content-Type is dropped (checked just below).
  EXPECT_EQ(run(c, post), "200 GET /landing ");
  {
    std::lock_guard lk(mu);
    EXPECT_FALSE(seen.back().has("content-type"));
  }

  ClientRequest put = NewClientRequest({}, "PUT", srv.URL("/temporary"));
  put.SetBody("again");
  // A 307 keeps method and body; "landing" resolves against /temporary to /landing.
  EXPECT_EQ(run(c, put), "200 PUT /landing again");

  // A body that cannot be produced again: the redirect is the answer.
  ClientRequest once = NewClientRequest({}, "PUT", srv.URL("/temporary"));
  once.Body = base::NewStringReader("once");
  once.ContentLength = 4;
  // With Body set directly and no GetBody, the 307 and its empty body come back.
  EXPECT_EQ(run(c, once), "307 ");

  ClientRequest nowhere = NewClientRequest({}, "GET", srv.URL("/nowhere"));
  // A 302 without Location comes back as the answer.
  EXPECT_EQ(run(c, nowhere), "302 no location");

  // Credentials stay with the first host and the hosts below it.
  for (std::string host : {"127.0.0.1", "other.test", "api.first.test"}) {
    ClientRequest req = NewClientRequest({}, "GET", "http://first.test:" + port + "/away=http://" + host + ":" + port + "/end");
    req.Header.Set("Authorization", "Bearer secret");
    req.Header.Set("Cookie", "c=1");
    req.Header.Set("X-Keep", "yes");
    EXPECT_EQ(run(c, req), "200 GET /end ");
    std::lock_guard lk(mu);
    bool kept = host == "api.first.test";
    EXPECT_EQ(seen.back().has("authorization"), kept) << host;
    EXPECT_EQ(seen.back().has("cookie"), kept) << host;
    EXPECT_EQ(seen.back().header("x-keep"), "yes") << host;
  }
  // Five hops: the POST, the replayable PUT and the three /away requests; the unreplayable PUT and
  // /nowhere never reach CheckRedirect.
  EXPECT_EQ(hops, (std::vector<size_t>{1, 1, 1, 1, 1}));

  // A refusal ends the call, naming the next URL.
  c.CheckRedirect = [](const ClientRequest&, const std::vector<ClientRequest>&) { return base::Fail("no thanks"); };
  ClientRequest refused = NewClientRequest({}, "GET", srv.URL("/see-other"));
  // The error names the URL the redirect would have gone to, /landing.
  EXPECT_EQ(run(c, refused), "Get \"" + srv.URL("/landing") + "\": no thanks");

  // With no CheckRedirect set, the 303 comes back as the answer (checked below).
  Client plain;
  plain.Transport = c.Transport;
  ClientRequest as_is = NewClientRequest({}, "GET", srv.URL("/see-other"));
  EXPECT_EQ(run(plain, as_is), "303 ");

  // The response names the request that produced it: the last hop taken,
  // or the first request when the redirect was the answer.
  c.CheckRedirect = [](const ClientRequest&, const std::vector<ClientRequest>&) { return base::Ok(); };
  struct Case {
    const Client& client;
    std::string url;
    std::string wantURL;
  };
  // Each case pairs a client and start URL with the URL the response must carry.
  for (const Case& k : std::initializer_list<Case>{
           {c, srv.URL("/see-other"), srv.URL("/landing")},
           {c, "http://first.test:" + port + "/away=http://other.test:" + port + "/end",
            "http://other.test:" + port + "/end"},
           {c, srv.URL("/nowhere"), srv.URL("/nowhere")},
           {plain, srv.URL("/see-other"), srv.URL("/see-other")},
       }) {
    ClientRequest req = NewClientRequest({}, "GET", k.url);
    auto resp = k.client.Do(req);
    ASSERT_TRUE(resp) << k.url << ": " << resp.error().Message();
    EXPECT_EQ(resp->URL, k.wantURL) << k.url;
    (void)resp->Body->Close();
  }
}

}  // namespace
}  // namespace tarnwick::net
