// Replies sent straight from a file: only a body of declared length can be,
// the head and any buffered bytes go first, the connection stays usable
// afterwards, and anything else is refused before a byte is sent.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "net/conn_io.h"
#include "net/server.h"
#include "support/http_test_client.h"
#include "support/temp_dir.h"

namespace tarnwick::net {
namespace {

using testsupport::RawConn;
using testsupport::SimpleRequest;

// Deterministic filler of 61 distinct characters from 'A' onward, stepping by 13. Bytes taken from
// a wrong offset will not compare equal.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('A' + (i * 13) % 61);
  return s;
}

// Each case runs its serve function in a live handler against one shared open file. The test
// checks the returned Status and the body the client read, and, for complete replies, that a
// second request on the same connection gets the same answer.
TEST(SendFile, SendsADeclaredLengthBodyAndRefusesOtherReplies) {
  tarnwick::testing::TempDir dir;
  const std::string content = pattern(300 * 1024);
  const int fd = ::open(dir.Write("blob", content).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int64_t size = static_cast<int64_t>(content.size());

  struct Case {
    std::string name;
    std::string method;
    // Runs in the handler; returns what SendFile said.
    std::function<base::Status(ResponseWriter&)> serve;
    const base::Error* wantErr;  // nullptr: SendFile succeeded
    std::string wantBody;
    bool wantComplete;  // the reply reads as whole and the connection carries another
  };
  const std::vector<Case> cases = {
      {"whole file", "GET",
       [&](ResponseWriter& w) {
         w.Header().Set("Content-Length", std::to_string(size));
         // The length is declared before SendFile. Without it SendFile refuses, as the "no
         // declared length" case shows.
         return w.SendFile(fd, 0, size);
       },
       nullptr, content, true},
      {"after buffered bytes, from an offset", "GET",
       [&](ResponseWriter& w) {
         w.Header().Set("Content-Length", "12");
         (void)w.Write("ab");
         // The two buffered bytes go out ahead of the file data: 2 + 10 bytes fill the declared
         // 12.
         return w.SendFile(fd, 1000, 10);
       },
       nullptr, "ab" + content.substr(1000, 10), true},
      {"in pieces", "GET",
       [&](ResponseWriter& w) {
         w.Header().Set("Content-Length", std::to_string(size));
         if (auto st = w.SendFile(fd, 0, 70000); !st) return st;
         // 70000 bytes and then the remaining 237200 add up to the declared 307200.
         return w.SendFile(fd, 70000, size - 70000);
       },
       nullptr, content, true},
      {"no declared length", "GET",
       [&](ResponseWriter& w) {
         base::Status st = w.SendFile(fd, 0, 5);
         (void)w.Write("fallback");
         return st;
       },
       &ErrSendFileUnsupported, "fallback", true},
      {"HEAD", "HEAD",
       [&](ResponseWriter& w) {
         w.Header().Set("Content-Length", "5");
         // A HEAD reply carries no body, so SendFile is refused even with a declared length.
         return w.SendFile(fd, 0, 5);
       },
       &ErrSendFileUnsupported, "", true},
      {"past the declared length", "GET",
       [&](ResponseWriter& w) {
         w.Header().Set("Content-Length", "5");
         // Asking for 6 bytes against a declared 5 is refused, and the 5-byte Write that follows
         // still fits the declared length.
         base::Status st = w.SendFile(fd, 0, 6);
         (void)w.Write("12345");
         return st;
       },
       &ErrContentLength, "12345", true},
      {"file shorter than asked", "GET",
       [&](ResponseWriter& w) {
         w.Header().Set("Content-Length", "100");
         // Only 40 bytes remain from size - 40, so the file ends 60 bytes short of the declared
         // 100. The client must see this reply as cut short.
         return w.SendFile(fd, size - 40, 100);
       },
       &ErrFileEnded, "", false},
  };

  // The mutex guards current and got, which the test thread sets and reads while a server thread
  // runs the handler.
  std::mutex mu;
  const Case* current = nullptr;
  base::Status got;
  Server srv([&](ResponseWriter& w, Request&) {
    std::lock_guard lk(mu);
    got = current->serve(w);
  });
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  ASSERT_TRUE(srv.Start());
  for (const Case& c : cases) {
    {
      std::lock_guard lk(mu);
      current = &c;
    }
    auto conn = RawConn::Dial(srv.Port());
    ASSERT_TRUE(conn) << c.name;
    const bool head = c.method == "HEAD";
    ASSERT_TRUE(conn->Send(SimpleRequest(c.method, "/f"))) << c.name;
    // head tells ReadResponse not to wait for body bytes.
    auto r = conn->ReadResponse(head);
    {
      std::lock_guard lk(mu);
      if (c.wantErr == nullptr) {
        EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
      } else {
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(base::Is(got.error(), *c.wantErr)) << c.name << ": " << got.error().Message();
      }
    }
    // A short reply must fail to read, and its connection is not reused.
    if (!c.wantComplete) {
      EXPECT_FALSE(r) << c.name << ": a body cut short was framed as complete";
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->status, 200) << c.name;
    EXPECT_TRUE(r->body == c.wantBody) << c.name << ": " << r->body.size() << " bytes";
    // The framing was right: the connection carries the next request.
    ASSERT_TRUE(conn->Send(SimpleRequest(c.method, "/f"))) << c.name;
    auto again = conn->ReadResponse(head);
    ASSERT_TRUE(again) << c.name << ": " << again.error().Message();
    EXPECT_TRUE(again->body == c.wantBody) << c.name;
  }
  srv.Close();
  ::close(fd);
}

}  // namespace
}  // namespace tarnwick::net
