// Cache hits served from a stored file, end to end: a real database, file
// storage in a temporary directory, a loopback upstream that filled the
// cache, and a loopback server answering with ServeArtifactRequest. The
// client reads raw bytes, so a reset is told apart from a clean end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>

#include "base/crypto.h"
#include "core/artifacts/serve.h"
#include "core/fetch/fetcher.h"
#include "core/fetch/resolver.h"
#include "core/proxy_fixture.h"
#include "core/requests/request_marks.h"
#include "net/server.h"
#include "store/database/db_fixture.h"
#include "store/storage/storage.h"
#include "support/http_test_client.h"
#include "support/upstream.h"

namespace tarnwick::handler {
namespace {

namespace fs = std::filesystem;
using testsupport::RawConn;
using testsupport::SimpleRequest;

using namespace testing::leftpad;

std::string pagedBodyOf(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// What a client saw of one reply, read from the socket until it ended.
struct rawReply {
  std::string head;
  std::string body;
  bool cleanEnd = false;  // the server closed in order; false: reset or error
};

// Sends request and reads until the server closes, after beforeReading
// returns. rcvbuf sets the client's receive buffer; a small one read piece
// bytes at a time keeps the server's sends finding the socket full.
rawReply rawExchange(uint16_t port, std::string_view request, int rcvbuf = 0, size_t piece = 64 * 1024,
                     const std::function<void()>& beforeReading = [] {}) {
  rawReply out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  beforeReading();
  std::string all;
  std::string buf(piece, '\0');
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;  // the read time-out makes a signal end the recv
    if (n > 0) {
      all.append(buf.data(), static_cast<size_t>(n));
      continue;
    }
    out.cleanEnd = n == 0;
    break;
  }
  ::close(fd);
  size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) {
    out.head = all;
    return out;
  }
  out.head = all.substr(0, end);
  out.body = all.substr(end + 4);
  return out;
}

class ServeFileTest : public testing::ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    // Every request to the server is a cache lookup of the one artifact,
    // served as a protocol handler serves it.
    srv_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) {
      base::Context ctx = r.Method == "HEAD" ? WithServingHead(r.Context()) : r.Context();
      auto hit = proxy_->checkCache(ctx, kPkgPURL, kVerPURL, kFile);
      if (!hit || !*hit) return net::Error(w, "not cached", 404);
      ServeArtifactRequest(w, &r, std::move(**hit));
      std::lock_guard lk(servedMu_);
      served_++;
      servedCv_.notify_all();
    });
    ASSERT_TRUE(srv_->Listen("127.0.0.1:0"));
    ASSERT_TRUE(srv_->Start());
  }
  void TearDown() override {
    if (srv_) srv_->Close();
    ProxyTest::TearDown();
  }

  // Fetches body through the proxy so it is stored and recorded; returns
  // the blob's file.
  fs::path cache(const std::string& body) {
    up_.Route("GET", kPath, testsupport::Reply{.body = body});
    fetch::ArtifactInfo info{up_.URL() + std::string(kPath), std::string(kFile), "", 0};
    auto fetched = proxy_->coalesceFetch(
        base::Context(), artifactCoalesceKey(kVerPURL, kFile, "", "", ""),
        [this] { return proxy_->cachedArtifactRecord(kPkgPURL, kVerPURL, kFile, ""); },
        [this, info](const base::Context& c) {
          return proxy_->fetchAndCache(c, kEco, kName, kVersion, kFile, kPkgPURL, kVerPURL, info);
        });
    EXPECT_TRUE(fetched) << fetched.error().Message();
    if (fetched && fetched->Reader) (void)fetched->Reader->Close();
    auto rec = db_->GetCachedArtifact(kPkgPURL, kVerPURL, kFile);
    EXPECT_TRUE(rec && *rec);
    for (const auto& e : fs::recursive_directory_iterator(blobs_)) {
      if (e.is_regular_file()) return e.path();
    }
    ADD_FAILURE() << "no blob stored";
    return {};
  }
  // Waits until n requests have been answered (their handlers returned).
  void awaitServed(int n) {
    std::unique_lock lk(servedMu_);
    servedCv_.wait(lk, [&] { return served_ >= n; });
  }
  bool recorded() {
    auto rec = db_->GetCachedArtifact(kPkgPURL, kVerPURL, kFile);
    return rec && *rec;
  }
  void forget(const fs::path& blob) {
    fs::remove(blob);
    ASSERT_TRUE(db_->Exec("DELETE FROM artifacts"));
  }

  testsupport::Upstream up_;
  std::unique_ptr<net::Server> srv_;
  std::mutex servedMu_;
  std::condition_variable servedCv_;
  int served_ = 0;
};

TEST_P(ServeFileTest, HitsAnswerAsBeforeWhateverTheirSize) {
  // Below and above the size that is sent from the file, exactly one chunk
  // of it, and several chunks with a ragged end.
  for (size_t size : {4u * 1024, 256u * 1024, 1024u * 1024 + 7}) {
    const std::string body = pagedBodyOf(size);
    const fs::path blob = cache(body);
    const std::string etag = "\"" + base::SHA256Hex(body) + "\"";
    auto conn = RawConn::Dial(srv_->Port());
    ASSERT_TRUE(conn);

    // Whole body twice on one connection: the framing held.
    for (int i = 0; i < 2; i++) {
      ASSERT_TRUE(conn->Send(SimpleRequest("GET", "/a")));
      auto r = conn->ReadResponse();
      ASSERT_TRUE(r) << size << ": " << r.error().Message();
      EXPECT_EQ(r->status, 200) << size;
      EXPECT_EQ(r->header.Get("Content-Length"), std::to_string(size)) << size;
      EXPECT_EQ(r->header.Get("ETag"), etag) << size;
      EXPECT_EQ(r->header.Get("Accept-Ranges"), "bytes") << size;
      EXPECT_TRUE(r->body == body) << size << ": got " << r->body.size() << " bytes";
    }

    ASSERT_TRUE(conn->Send(SimpleRequest("HEAD", "/a")));
    auto head = conn->ReadResponse(true);
    ASSERT_TRUE(head) << size << ": " << head.error().Message();
    EXPECT_EQ(head->status, 200) << size;
    EXPECT_EQ(head->header.Get("Content-Length"), std::to_string(size)) << size;
    EXPECT_EQ(head->header.Get("ETag"), etag) << size;

    ASSERT_TRUE(conn->Send(SimpleRequest("GET", "/a", "Range: bytes=1000-2999\r\n")));
    auto part = conn->ReadResponse();
    ASSERT_TRUE(part) << size << ": " << part.error().Message();
    EXPECT_EQ(part->status, 206) << size;
    EXPECT_EQ(part->header.Get("Content-Range"), fmt::format("bytes 1000-2999/{}", size)) << size;
    EXPECT_TRUE(part->body == body.substr(1000, 2000)) << size;

    ASSERT_TRUE(conn->Send(SimpleRequest("GET", "/a", "Range: bytes=-10\r\n")));
    auto tail = conn->ReadResponse();
    ASSERT_TRUE(tail) << size << ": " << tail.error().Message();
    EXPECT_EQ(tail->status, 206) << size;
    EXPECT_TRUE(tail->body == body.substr(size - 10)) << size;
    EXPECT_TRUE(recorded()) << size;
    forget(blob);
  }
}

TEST_P(ServeFileTest, DamagedBlobIsCutOffBeforeItsEndAndForgotten) {
  // A small blob read whole before it is sent, and a large one sent in
  // chunks.
  for (size_t size : {4u * 1024 + 3, 1024u * 1024 + 7}) {
    const std::string body = pagedBodyOf(size);
    auto overwrite = [](size_t at) {
      return [at](const fs::path& f) {
        std::fstream s(f, std::ios::in | std::ios::out | std::ios::binary);
        s.seekp(static_cast<std::streamoff>(at));
        s.put('#');
      };
    };
    struct Case {
      std::string name;
      std::function<void(const fs::path&)> damage;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"first byte changed", overwrite(0)},
             {"last byte changed", overwrite(size - 1)},
             {"truncated by one byte", [&](const fs::path& f) { fs::resize_file(f, size - 1); }},
             {"truncated to half", [&](const fs::path& f) { fs::resize_file(f, size / 2); }},
             {"one byte appended", [](const fs::path& f) {
                std::ofstream(f, std::ios::app | std::ios::binary) << 'x';
              }},
         }) {
      const fs::path blob = cache(body);
      c.damage(blob);
      // Everything the server sends before it gives up must reach the client,
      // not die in the server's queue with the reset: the client's buffer
      // takes the whole blob, and it reads only once the handler is done.
      const int servedBefore = served_;
      rawReply r = rawExchange(srv_->Port(), SimpleRequest("GET", "/a"), 8 << 20, 64 * 1024,
                               [&] { awaitServed(servedBefore + 1); });
      // A blob of the wrong length is refused before anything is sent, the
      // head included; a changed byte shows only once some chunks are out.
      EXPECT_TRUE(r.head.empty() || r.head.starts_with("HTTP/1.1 200"))
          << size << " " << c.name << ": " << r.head;
      EXPECT_LT(r.body.size(), size) << size << " " << c.name << ": the whole body went out";
      EXPECT_FALSE(r.cleanEnd) << size << " " << c.name
                               << ": the connection ended as if the reply were complete";
      // A small blob is checked whole before any of it is sent.
      if (size < 64 * 1024) {
        EXPECT_EQ(r.body, "") << size << " " << c.name;
      }
      EXPECT_TRUE(body.starts_with(r.body) || c.name == "first byte changed") << size << " " << c.name;
      EXPECT_FALSE(recorded()) << size << " " << c.name << ": the damaged blob is still recorded";
      forget(blob);
    }
  }
}

TEST_P(ServeFileTest, LargeBlobReachesAClientThatReadsSlowly) {
  const std::string body = pagedBodyOf(20 * 1024 * 1024);
  cache(body);
  rawReply r = rawExchange(srv_->Port(), SimpleRequest("GET", "/a", "Connection: close\r\n"), 4096, 1024);
  EXPECT_TRUE(r.cleanEnd);
  EXPECT_TRUE(r.head.starts_with("HTTP/1.1 200")) << r.head;
  ASSERT_EQ(r.body.size(), body.size());
  EXPECT_TRUE(r.body == body);
}

// The database plays no part in how bytes are sent.
INSTANTIATE_TEST_SUITE_P(, ServeFileTest, ::testing::Values("sqlite"), [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarnwick::handler
