// Hostile request bytes against a real server: random noise and mutations of
// valid requests, each sent on its own connection. Whatever arrives, the
// server answers with a well-formed status line or closes, never hangs a
// connection, never crashes, and keeps serving afterwards.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/io.h"
#include "net/server.h"
#include "support/http_test_client.h"

namespace tarnwick::net {
namespace {

// Valid requests to mutate: every framing the parser knows.
const std::vector<std::string>& seeds() {
  static const std::vector<std::string> s = {
      "GET /a/b?x=1 HTTP/1.1\r\nHost: t\r\n\r\n",
      "HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello",
      "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5;e=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
      "PUT /e HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
      "GET http://h.test:81/abs%20x?q HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /flush?f HTTP/1.1\r\nHost: t\r\n\r\nGET /second HTTP/1.1\r\nHost: t\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n",
  };
  return s;
}

class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}

  std::string Next() {
    if (pick(8) == 0) return noise(pick(400));
    std::string s = seeds()[pick(seeds().size())];
    for (size_t k = 1 + pick(4); k > 0; --k) mutate(s);
    return s;
  }

 private:
  size_t pick(size_t n) { return n == 0 ? 0 : rng_() % n; }
  std::string noise(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }
  // Bytes that matter to an HTTP parser, more likely than noise to reach
  // its corners.
  char interesting() {
    static constexpr std::string_view kBytes = ":\r\n \t0fF-;%/?*\x00\x7f\xff,\"=9";
    return kBytes[pick(kBytes.size())];
  }
  std::string_view token() {
    static constexpr std::string_view kTokens[] = {
        "\r\n",         "\r\n\r\n", "Content-Length: 3\r\n", "Transfer-Encoding: chunked\r\n", "ffffffffffffffffff",
        "Host: x\r\n",  "%",        "%zz",                   "-1",                             "HTTP/1.1",
        "Content-Length: 99999999999999999999\r\n", "Trailer: X\r\n", "Transfer-Encoding: gzip, chunked\r\n",
        "Connection: close\r\n", "Expect: 100-continue\r\n",
    };
    return kTokens[pick(std::size(kTokens))];
  }
  void mutate(std::string& s) {
    size_t at = pick(s.size() + 1);
    switch (pick(6)) {
      case 0:
        if (at < s.size()) s[at] = static_cast<char>(rng_());
        break;
      case 1:
        s.insert(at, 1, interesting());
        break;
      case 2:
        s.insert(at, token());
        break;
      case 3:
        s.erase(at, pick(16));
        break;
      case 4: {  // repeat a stretch, growing lines and headers
        std::string part = s.substr(at, pick(32));
        for (size_t k = pick(64); k > 0; --k) s.insert(at, part);
        break;
      }
      default:
        s.append(seeds()[pick(seeds().size())]);  // pipelined follower
        break;
    }
  }

  std::mt19937 rng_;
};

TEST(ServerHostileInput, NeverCrashesHangsOrAnswersGarbage) {
  ServerOptions o;
  o.MaxHeaderBytes = 2048;
  Server srv(
      [](ResponseWriter& w, Request& r) {
        auto body = base::ReadAll(*r.Body);
        if (r.RawQuery == "f") {
          w.Header().Set("Trailer", "X-Sum");
          (void)w.Write(r.Path);
          (void)w.Flush();
          w.Header().Set("X-Sum", std::to_string(body ? body->size() : 0));
        }
        (void)w.Write(body && !body->empty() ? *body : r.Path);
      },
      o);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  srv.Start();

  Mutator m(20240601);
  for (int i = 0; i < 800; ++i) {
    std::string input = m.Next();
    auto c = testsupport::RawConn::Dial(srv.Port(), std::chrono::seconds(5));
    ASSERT_TRUE(c) << c.error().Message();
    // Sending may fail once the server has refused and reset; what matters
    // is what comes back.
    (void)c->Send(input);
    c->ShutdownWrite();
    auto got = c->ReadToEOF();
    if (!got) {
      // A reset is a refusal; a time-out is a hung connection.
      EXPECT_EQ(got.error().Message().find(std::strerror(EAGAIN)), std::string::npos)
          << "input " << i << " " << fmt::format("{:?}", input) << ": " << got.error().Message();
      continue;
    }
    if (!got->empty()) {
      EXPECT_TRUE(got->starts_with("HTTP/1.1 ")) << "input " << i << " " << fmt::format("{:?}", input);
    }
  }

  auto c = testsupport::RawConn::Dial(srv.Port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(testsupport::SimpleRequest("GET", "/still")));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "/still");
}

}  // namespace
}  // namespace tarnwick::net
