/*
 * Tests the HTTP side of the cache: the info/refs advertisement, reading and answering upload-pack
 * requests, the limits on concurrent commands, spooling of large request bodies, and the refusal
 * of bad repository keys. Recorder stands in for the response writer and captures the status,
 * headers and body. requestWith builds a request whose body reader it owns. ServeTest creates
 * org/app.git on a local forge before each test; its helpers open a lease on that repository and
 * pass a body through ReadRequest and then ServeUploadPack.
 */
#include "gitcache/serve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/metadata/metadata.h"
#include "gitcache/cache_fixture.h"
#include "gitcache/upstream.h"

namespace tarnwick::gitcache::testing {
namespace {

namespace fs = std::filesystem;

// code stays 0 until something is written, which lets a test show that no response was started at
// all.
class Recorder : public net::ResponseWriter {
 public:
  net::Header& Header() override { return hdr; }
  void WriteHeader(int c) override {
    // Only the first status counts. A later call, including the implicit one from Write, leaves it
    // unchanged.
    if (code == 0) code = c;
  }
  base::IOResult Write(std::string_view d) override {
    // Writing a body without a status first records 200.
    WriteHeader(200);
    body.append(d);
    return {d.size(), {}};
  }
  base::Status Flush() override { return {}; }
  void Abort() override {}
  bool WroteHeader() const override { return code != 0; }

  net::Header hdr;
  int code = 0;
  std::string body;
};

// r.Body points at the reader held in body, so r is only usable while this struct lives.
struct requestWith {
  net::Request r;
  base::ReadCloserPtr body;
  requestWith(std::string method, std::string content, const base::Context& ctx = base::Context())
      : body(base::NewStringReader(std::move(content))) {
    r.Method = std::move(method);
    r.Body = body.get();
    r.SetContext(ctx);
  }
};

class ServeTest : public CacheTest {
 protected:
  void SetUp() override { forge.MakeRepo("org/app.git"); }
  // Both waits are set to an hour, which is longer than any test runs.
  std::shared_ptr<Cache> openWith(Options o) {
    o.RefreshWait = base::Hour;
    o.StaleMaxAge = base::Hour;
    return open(std::move(o));
  }
  std::string url() { return forge.URL() + "/org/app.git"; }
  // The two flags are passed to OpenOptions in this order: refresh, then wants.
  base::Result<Lease> lease(Cache& c, bool refresh = false, bool wants = false) {
    return c.Open(base::Context(), key("org/app.git"), url(), OpenOptions{refresh, wants});
  }
  // Reads an upload-pack body and answers it from the mirror.
  Recorder uploadPack(Cache& c, std::string body, bool gzip = false, const base::Context& ctx = base::Context()) {
    requestWith in("POST", std::move(body), ctx);
    if (gzip) in.r.Header.Set("Content-Encoding", "gzip");
    in.r.Header.Set("Git-Protocol", "version=2");
    auto req = c.ReadRequest(in.r);
    EXPECT_TRUE(req) << req.error().Message();
    auto l = lease(c);
    EXPECT_TRUE(l) << l.error().Message();
    Recorder w;
    if (req && l) l->ServeUploadPack(w, in.r, *req);
    return w;
  }

  testsupport::GitForge forge;
};

// The first pkt-line's prefix counts itself: "# service=git-upload-pack\n" is 26 bytes, plus 4
// gives 30, which is "001e". A flush "0000" follows.
constexpr std::string_view kAnnouncement = "001e# service=git-upload-pack\n0000";

TEST_F(ServeTest, AdvertisementFollowsTheClientsProtocol) {
  auto c = openWith(options());
  ASSERT_TRUE(c);
  {
    // The first lease asks for a refresh and clones the mirror. Every later lease in the loop
    // finds it on disk, so Hit is true.
    auto first = lease(*c, true);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_FALSE(first->Hit()) << "cloned during Open, but not on disk before it";
  }
  struct Case {
    std::string_view header;
    bool announced;      // the service announcement comes first
    std::string_view then;  // what git's own output starts with
  };
  // With no header or with version=1, the service announcement comes first. version=2 in any
  // position among colon-separated keys gives git's v2 output with no announcement. A malformed
  // value is dropped and answered like no header; an empty "then" matches any start.
  for (const Case& tc : std::initializer_list<Case>{
           {"", true, ""},
           {"version=2", false, "000eversion 2\n"},
           {"version=2:object-format=sha1", false, "000eversion 2\n"},
           {"object-format=sha1:version=2", false, "000eversion 2\n"},
           {"version=1", true, "000eversion 1\n"},
           // Values git would never send are not passed to it at all.
           {"version=2 x", true, ""},
           {"version=2/x", true, ""},
       }) {
    auto l = lease(*c, true);
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->Hit());
    requestWith in("GET", "");
    if (!tc.header.empty()) in.r.Header.Set("Git-Protocol", tc.header);
    Recorder w;
    l->ServeInfoRefs(w, in.r);
    // The status and the no-cache headers are the same for every protocol.
    EXPECT_EQ(w.code, 200) << tc.header;
    EXPECT_EQ(w.hdr.Get("Content-Type"), "application/x-git-upload-pack-advertisement");
    EXPECT_EQ(w.hdr.Get("Cache-Control"), "no-cache, max-age=0, must-revalidate");
    EXPECT_EQ(w.hdr.Get("Pragma"), "no-cache");
    EXPECT_EQ(w.hdr.Get("Expires"), "Fri, 01 Jan 1980 00:00:00 GMT");
    std::string_view body = w.body;
    EXPECT_EQ(body.starts_with(kAnnouncement), tc.announced) << tc.header << ": " << body.substr(0, 60);
    if (tc.announced) body.remove_prefix(kAnnouncement.size());
    EXPECT_TRUE(body.starts_with(tc.then)) << tc.header << ": " << body.substr(0, 60);
    // Version 2 advertises commands; the others advertise the refs.
    const bool v2 = tc.then.starts_with("000eversion 2");
    EXPECT_NE(body.find(v2 ? "ls-refs" : "refs/heads/main"), std::string_view::npos) << tc.header;
  }
}

TEST_F(ServeTest, UploadPackAnswersFromTheMirrorAlone) {
  Options o = options();
  o.maxRequestBody = 4096;
  auto c = openWith(o);
  ASSERT_TRUE(c);
  ASSERT_TRUE(lease(*c, true));
  // This counts the forge requests made by the clone, so the later check sees only new contact.
  const size_t before = forge.Requests().size();

  Recorder plain = uploadPack(*c, lsRefsRequestBody());
  EXPECT_EQ(plain.code, 200);
  EXPECT_EQ(plain.hdr.Get("Content-Type"), "application/x-git-upload-pack-result");
  EXPECT_NE(plain.body.find("refs/heads/main"), std::string::npos) << plain.body;

  // The same request gzipped is inflated on its way to git.
  Recorder zipped = uploadPack(*c, *handler::gzipBytes(lsRefsRequestBody()), true);
  EXPECT_EQ(zipped.body, plain.body);
  EXPECT_EQ(forge.Requests().size(), before) << "no upstream contact without wanted objects";

  // A body marked gzip that does not inflate gets 400 and this one-line text.
  Recorder bad = uploadPack(*c, "not gzip at all", true);
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.body, "invalid gzip body\n");

  // Inflated past the limit: git's input ends there and the cut is logged.
  std::string big = "0014command=ls-refs\n0001";
  for (int i = 0; i < 600; ++i) big += "0009peel\n";
  big += "0000";
  (void)uploadPack(*c, *handler::gzipBytes(big), true);
  EXPECT_EQ(log.count("git cache: request body passed the limit"), 1) << log.text();
}

TEST_F(ServeTest, SlotsAreTakenPerCommandAndNotByGoneRequests) {
  Options o = options();
  o.maxUploadPacks = 1;
  auto c = openWith(o);
  ASSERT_TRUE(c);
  ASSERT_TRUE(lease(*c, true));
  // The slot is taken directly from the limiter, so every upload-pack command that needs it has to
  // wait.
  ASSERT_TRUE(c->uploadPacks->tryAcquire());  // every upload-pack slot taken

  // ls-refs waits on the ref listings instead. The time-out only ends a
  // test that would otherwise hang.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(60));
  // ls-refs draws on a separate limit, so it is answered while the upload-pack slot is held.
  Recorder refs = uploadPack(*c, lsRefsRequestBody(), false, ctx);
  EXPECT_EQ(refs.code, 200);
  EXPECT_NE(refs.body.find("refs/heads/main"), std::string::npos);

  // A fetch must wait; its client is gone, so nothing is written.
  auto [gone, stop] = base::WithCancel(base::Context());
  stop();
  // The context is cancelled before the call, so the fetch gives up while waiting for the slot,
  // and the Recorder keeps code 0 and an empty body.
  Recorder fetch = uploadPack(*c, "0011command=fetch0001000fno-progress0009done\n0000", false, gone);
  EXPECT_EQ(fetch.code, 0);
  EXPECT_TRUE(fetch.body.empty());
  // Gives back the slot taken above.
  c->uploadPacks->release();
  cancel();
}

TEST_F(ServeTest, BodiesStayInMemoryBelowOneMiBAndAreSpooledFromIt) {
  Options o = options();
  // The limit is inclusive: 1 MiB + 100 is read, and 1 MiB + 101 is refused.
  o.maxRequestBody = (1 << 20) + 100;
  auto c = openWith(o);
  ASSERT_TRUE(c);
  auto spooled = [&] {
    int n = 0;
    // Spool files are recognised by their name prefix in the cache's temporary directory; the bool
    // adds as 0 or 1.
    for (const auto& e : fs::directory_iterator(c->tmpDir())) n += e.path().filename().string().starts_with("git-upload-pack-");
    return n;
  };
  struct Case {
    size_t size;
    bool inFile;
    bool tooLarge;
  };
  // Bodies under 1 MiB stay in memory. From exactly 1 MiB they are spooled to a file.
  for (const Case& tc : std::initializer_list<Case>{
           {(1 << 20) - 1, false, false},
           {1 << 20, true, false},
           {(1 << 20) + 100, true, false},  // exactly the limit
           {(1 << 20) + 101, false, true},
       }) {
    std::string content(tc.size, 'x');
    // One differing byte in the middle means a read that starts or stops at the wrong offset
    // produces different text.
    content[tc.size / 2] = 'y';
    requestWith in("POST", content);
    auto req = c->ReadRequest(in.r);
    if (tc.tooLarge) {
      ASSERT_FALSE(req) << tc.size;
      // A refused body leaves no spool file, even though a body this large would have been
      // spooled.
      EXPECT_TRUE(base::Is(req.error(), errRequestBodyTooLarge));
      EXPECT_EQ(spooled(), 0) << "no spool file left behind";
      continue;
    }
    ASSERT_TRUE(req) << req.error().Message();
    // A file descriptor of 0 or more means the body was spooled; an in-memory body has a negative
    // one.
    EXPECT_EQ(req->file >= 0, tc.inFile) << tc.size;
    if (tc.inFile) {
      struct stat sb{};
      ASSERT_EQ(::stat(req->path.c_str(), &sb), 0);
      // The spool file is private to the owner and lies directly in the cache's temporary
      // directory.
      EXPECT_EQ(sb.st_mode & 0777, 0600u);
      EXPECT_EQ(fs::path(req->path).parent_path(), fs::path(c->tmpDir()));
    }
    // Read twice: the spool file is read from its start each time.
    for (int i = 0; i < 2; ++i) {
      auto r = req->reader();
      auto got = base::ReadAll(*r);
      ASSERT_TRUE(got);
      EXPECT_TRUE(*got == content) << tc.size;
    }
    req->Close();
    // Close removes the spool file. For in-memory bodies this shows that none was created.
    EXPECT_EQ(spooled(), 0) << tc.size;
  }
}

TEST_F(ServeTest, OpenRefusesKeysOutsideTheCache) {
  auto c = openWith(options());
  ASSERT_TRUE(c);
  // Each of these keys is refused with errInvalidRepositoryKey.
  for (std::string_view k : {"", "/abs/x.git", "../x.git", "a/../../x.git", "forge/app", ".git/.."}) {
    auto l = c->Open(base::Context(), std::string(k), url(), OpenOptions{true, false});
    ASSERT_FALSE(l) << k;
    EXPECT_TRUE(base::Is(l.error(), errInvalidRepositoryKey)) << k;
  }
  // The keys are refused before any upstream request is made.
  EXPECT_TRUE(forge.Requests().empty());
}

}  // namespace
}  // namespace tarnwick::gitcache::testing
