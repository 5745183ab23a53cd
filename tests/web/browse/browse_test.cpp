// The archive endpoints over a real SQLite file, a real file store and a
// loopback server: listings, file responses, comparisons, their failures
// and their limits.
#include "web/browse/browse.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "archives/builders.h"
#include "archives/diff.h"
#include "config/config.h"
#include "base/sync.h"
#include "identity/packageurl/keys.h"
#include "identity/purl/ecosystem.h"
#include "net/router.h"
#include "net/server.h"
#include "server/middleware.h"
#include "store/database/db.h"
#include "store/storage/storage.h"
#include "support/http_test_client.h"
#include "support/cached_version.h"
#include "support/forwarding_storage.h"
#include "support/temp_dir.h"
#include "web/ui/ui.h"

namespace tarnwick::web {
namespace {

namespace at = archives::testing;
namespace json = boost::json;

TEST(BrowseContentType, ByNameThenByFirstBytes) {
  // The explicit lengths keep the NUL bytes inside each literal; without them the string would end
  // at the first NUL, and the png bytes would be too short for the prefix check below.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8) + std::string(20, '\1');
  // Bytes that do not read as text. The likely-text names below pair with them to show that the
  // name wins over the content.
  const std::string binary = std::string("\x7f\x01\x02\x03\x00\xff\xfe\x00", 8) + std::string(64, '\x90');
  struct Case {
    std::string path;
    std::string prefix;
    std::string want;
  };
  // Each case gives a path and a prefix. The prefix is consulted only when the name settles
  // nothing, so cases decided by name leave it empty.
  for (const Case& c : std::vector<Case>{
           {"src/main.C", "", "text/x-c; charset=utf-8"},
           {"lib/a.hpp", "", "text/x-c++; charset=utf-8"},
           {"index.mjs", "", "application/javascript; charset=utf-8"},
           {"package.json", "", "application/json; charset=utf-8"},
           {"x.YAML", "", "text/yaml; charset=utf-8"},
           {"build.Dockerfile", "", "text/x-dockerfile; charset=utf-8"},
           // Markup and images of a package never render as a document.
           {"docs/index.html", "<html><script>alert(1)</script>", "text/plain; charset=utf-8"},
           {"logo.svg", "<svg onload=alert(1)>", "text/plain; charset=utf-8"},
           {"a/b/pic.JPEG", "", "image/jpeg"},
           {"favicon.ico", "", "image/x-icon"},
           {"inner.tar", "", "application/octet-stream"},
           // Likely-text names, alone and with a suffix, in any case.
           {"README", binary, "text/plain; charset=utf-8"},
           {"pkg/Makefile", binary, "text/plain; charset=utf-8"},
           {"LICENSE", binary, "text/plain; charset=utf-8"},
           {"changelog.rst", binary, "text/plain; charset=utf-8"},
           {".npmignore", binary, "text/plain; charset=utf-8"},
           {"readme-first", binary, "application/octet-stream"},
           // No type by name: the bytes decide.
           {"icon.bin", png, "image/png"},
           {"blob.dat", binary, "application/octet-stream"},
           {"notes", "plain words\n", "text/plain; charset=utf-8"},
           {"doc.pdf2", "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n", "application/pdf"},
       }) {
    // The path check reports whether the name alone chose a type. "icon.bin" is not matched, so
    // its png prefix decides and gives image/png. "a/b/pic.JPEG" is matched by name, in any case,
    // before any bytes are seen.
    auto [type, found] = detectContentTypeFromPath(c.path);
    // At most the first 512 bytes are handed over. Every prefix here is shorter than that, so each
    // is passed whole.
    if (!found) type = detectContentTypeFromPrefix(c.prefix.substr(0, 512));
    EXPECT_EQ(type, c.want) << c.path;
  }
  // An empty path, and a path made only of separators, have no name to judge and are not taken as
  // text. A trailing "/" after "LICENSE" still lets the last name decide.
  EXPECT_FALSE(isLikelyText(""));
  EXPECT_FALSE(isLikelyText("///"));
  EXPECT_TRUE(isLikelyText("docs/LICENSE/"));
}

// A store over a directory that can hold back opening chosen keys until
// released, and hand out readers of chosen keys that fail after some bytes.
class testStore : public testsupport::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;

  // From now on, any Open of this key blocks until releaseOpens. An Open that is already past the
  // check is not affected.
  void holdOpens(std::string key) {
    std::lock_guard l(mu_);
    held_.insert(std::move(key));
  }
  // Every held key is cleared at once. The single notify wakes both the blocked Open calls and any
  // waitHeld caller, since they share one condition variable.
  void releaseOpens() {
    std::lock_guard l(mu_);
    held_.clear();
    cv_.notify_all();
  }
  // Waits until n opens are held back.
  void waitHeld(int n) {
    std::unique_lock l(mu_);
    // Open bumps waiting_ and notifies before it parks, so this wait sees each new holder without
    // polling.
    cv_.wait(l, [&] { return waiting_ >= n; });
  }
  // Readers of this key opened after the call fail once n bytes have been delivered. A second call
  // for the same key replaces the earlier budget.
  void failAfter(std::string key, int64_t n) {
    std::lock_guard l(mu_);
    failAfter_[std::move(key)] = n;
  }

  // Holding, then the budget lookup, then the real open, in that order. A held open therefore
  // picks up a budget set while it waited.
  base::Result<base::ReadCloserPtr> Open(const base::Context& ctx, std::string_view key) override {
    // A limit of -1 means no budget, so the reader is returned unwrapped.
    int64_t limit = -1;
    {
      std::unique_lock l(mu_);
      if (held_.contains(std::string(key))) {
        // The count rises and the notify goes out before the wait, so waitHeld(n) returns only
        // once n opens are actually parked here.
        waiting_++;
        cv_.notify_all();
        // The predicate re-checks the set, so a spurious wakeup, or a notify from another key's
        // Open, does not release this open.
        cv_.wait(l, [&] { return !held_.contains(std::string(key)); });
        waiting_--;
      }
      if (auto it = failAfter_.find(std::string(key)); it != failAfter_.end()) limit = it->second;
    }
    // The store is opened outside the lock, so a slow open does not block holds, releases or opens
    // of other keys.
    auto r = ForwardingStorage::Open(ctx, key);
    // A failed open, or a key with no budget, is returned exactly as the wrapped store produced
    // it.
    if (!r || limit < 0) return r;
    return base::ReadCloserPtr(std::make_unique<failingReader>(std::move(*r), limit));
  }

 private:
  // Passes reads through until its byte budget is spent, then reports an error instead of end of
  // stream.
  struct failingReader : base::ReadCloser {
    failingReader(base::ReadCloserPtr r, int64_t n) : inner(std::move(r)), left(n) {}
    base::IOResult Read(std::span<char> buf) override {
      // A spent budget yields zero bytes with an error, never EOF. A caller therefore sees a
      // broken read rather than a short but complete file.
      if (left <= 0) return {0, base::Error::New("disk read error")};
      // Each read is capped at what is left of the budget, so exactly n bytes get through. With a
      // 64 KiB buffer and n of 200 KiB, the reads return 65536, 65536, 65536 and 8192 bytes, and
      // the next read fails.
      auto res = inner->Read(buf.subspan(0, std::min<size_t>(buf.size(), static_cast<size_t>(left))));
      // Only the bytes the inner reader really returned are charged, so a short read leaves the
      // rest of the budget.
      left -= static_cast<int64_t>(res.n);
      return res;
    }
    base::Status Close() override { return inner->Close(); }
    base::ReadCloserPtr inner;
    int64_t left;
  };

  // Guards the three containers and the counter below, and pairs with cv_ for every hold and
  // release.
  std::mutex mu_;
  std::condition_variable cv_;
  // Keys whose opens block until releaseOpens.
  std::set<std::string> held_;
  // Keys mapped to the byte count their future readers may deliver.
  std::map<std::string, int64_t> failAfter_;
  // How many opens are blocked right now, read by waitHeld.
  int waiting_ = 0;
};

struct logLine {
  std::string level, text;
};

class ArchiveEndpointsTest : public ::testing::Test {
 protected:
  // Empty stream options keep the endpoints' default browse limits. The derived test classes call
  // start with smaller ones.
  void SetUp() override { start({}); }

  // Opens a SQLite file and a file bucket in the temp directory, wraps the bucket in testStore,
  // captures every log line, and serves the endpoints on a loopback port. Any failed step aborts
  // the test through ASSERT.
  void start(archives::StreamOptions limits, int64_t compareMemory = defaultCompareMemory) {
    auto opened = database::OpenOrCreate((dir_.path() / "proxy.db").string());
    ASSERT_TRUE(opened) << opened.error().Message();
    db_ = std::move(*opened);
    std::filesystem::create_directories(dir_.path() / "blobs");
    auto files = storage::OpenBucket(base::Context(), "file://" + (dir_.path() / "blobs").string());
    ASSERT_TRUE(files) << files.error().Message();
    store_ = std::make_unique<testStore>(std::move(*files));
    // Server threads log while the test reads logs_, so each formatted line is appended under
    // logMu_. The level is Debug, so nothing the endpoints log is filtered out.
    base::Logger logger(base::NewTextHandler([this](std::string_view line) {
      std::lock_guard l(logMu_);
      logs_.push_back(std::string(line));
    }, {.level = base::Level::Debug}));
    endpoints_ = std::make_shared<ArchiveEndpoints>(*db_, *store_, logger, limits, compareMemory);
    // The endpoints are mounted inside the "/ui" group, so every address the tests use starts with
    // "/ui/api/". denyFraming is added to every route in that group.
    router_.Route("/ui", [this](net::Router& r) {
      r.Use(server::denyFraming());
      endpoints_->Routes(r);
    });
    srv_ = std::make_unique<net::Server>(router_.AsHandler());
    // Port 0 lets the system pick a free port; the tests read it back with Port().
    ASSERT_TRUE(srv_->Listen("127.0.0.1:0"));
    ASSERT_TRUE(srv_->Start());
  }

  void TearDown() override {
    // The server is closed first, then the database. The guards cover a SetUp that stopped early.
    if (srv_) srv_->Close();
    // The close status is discarded on purpose through the void cast.
    if (db_) (void)db_->Close();
  }

  // Records the version with one artifact row per file; a file with empty
  // bytes is a row without a stored blob.
  void put(std::string_view eco, std::string_view name, std::string_view version,
           std::vector<std::pair<std::string, std::string>> files) {
    for (auto& [filename, bytes] : files) {
      // The running counter makes every key unique, even when two versions share a filename. The
      // first npm file, for example, gets the key "npm/0/left-pad-1.0.0.tgz".
      std::string key = fmt::format("{}/{}/{}", eco, blobs_++, filename);
      auto st = testsupport::StoreCachedFile(*db_, *store_, eco, name, version, filename, bytes, key);
      ASSERT_TRUE(st) << st.error().Message();
    }
  }
  // Finds the storage key of a version's named file, so that holds, budgets and deletes can be
  // aimed at one blob. It returns an empty string, and marks the test failed, when no row with a
  // blob matches.
  std::string keyOf(std::string_view eco, std::string_view name, std::string_view version, std::string_view file) {
    auto rows = db_->GetArtifactsByVersionPURL(
        packageurl::WithVersionString(purl::MakePURLString(eco, name, ""), version));
    for (const auto& a : rows.value_or(std::vector<database::Artifact>{})) {
      // Rows without a storage path are skipped, because they have no blob to target.
      if (a.Filename == file && a.StoragePath) return *a.StoragePath;
    }
    ADD_FAILURE() << "no blob for " << file;
    return "";
  }

  testsupport::RawResponse get(std::string_view target) {
    // Every request uses a fresh connection with a 60-second dial limit, so threads calling get
    // concurrently share no connection.
    auto conn = testsupport::RawConn::Dial(srv_->Port(), std::chrono::seconds(60));
    EXPECT_TRUE(conn);
    // A failed dial or read yields a default-constructed response. The caller's status checks then
    // fail instead of touching a missing value.
    if (!conn) return {};
    EXPECT_TRUE(conn->Send(testsupport::SimpleRequest("GET", target)));
    auto resp = conn->ReadResponse();
    EXPECT_TRUE(resp) << target << ": " << (resp ? "" : resp.error().Message());
    return resp ? *resp : testsupport::RawResponse{};
  }
  // Status and Content-Type are checked before parsing. A parse failure is recorded, and callers
  // guard against a non-object value with is_object.
  json::value getJSON(std::string_view target, int status = 200) {
    auto resp = get(target);
    EXPECT_EQ(resp.status, status) << target << " " << resp.body;
    EXPECT_EQ(resp.header.Get("Content-Type"), "application/json") << target;
    boost::system::error_code ec;
    json::value v = json::parse(resp.body, ec);
    EXPECT_FALSE(ec) << target << ": " << resp.body;
    return v;
  }
  // The names of a listing, directories marked with a trailing "/".
  std::vector<std::string> names(std::string_view target) {
    json::value v = getJSON(target);
    std::vector<std::string> out;
    // A body that failed to parse gives an empty list. The failure is already recorded by getJSON.
    if (!v.is_object()) return out;
    for (const auto& f : v.at("files").as_array()) {
      out.push_back(std::string(f.at("name").as_string()) + (f.at("is_dir").as_bool() ? "/" : ""));
    }
    return out;
  }
  // Returns a copy taken under the lock, so callers can scan it while the server keeps logging.
  std::vector<std::string> logs() {
    std::lock_guard l(logMu_);
    return logs_;
  }
  // The log lines holding text.
  std::vector<std::string> logsWith(std::string_view text) {
    std::vector<std::string> out;
    for (auto& l : logs())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

  // Holds proxy.db and the blobs directory for the whole test.
  tarnwick::testing::TempDir dir_;
  database::DBPtr db_;
  std::unique_ptr<testStore> store_;
  std::shared_ptr<ArchiveEndpoints> endpoints_;
  net::Router router_;
  std::unique_ptr<net::Server> srv_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
  // Running counter for the blob keys made by put.
  int blobs_ = 0;
};

// Three entries under "package/". The version goes into package.json and the index text into
// lib/index.js; the doubled braces are literal braces in the format string. For "1.0.0",
// package.json is the 38-byte line {"name":"left-pad","version":"1.0.0"} followed by a newline.
std::string npmTarball(std::string_view version, std::string_view index) {
  return at::Gzip(at::Tar({{"package/package.json", fmt::format("{{\"name\":\"left-pad\",\"version\":\"{}\"}}\n", version)},
                           {"package/lib/index.js", std::string(index)},
                           {"package/README.md", "# left-pad\n"}}));
}

TEST_F(ArchiveEndpointsTest, ListingsStartBelowTheArchivesRoot) {
  // A scoped name holding "/" goes into the URL unescaped, as two path segments.
  put("npm", "@acme/left-pad", "1.0.0", {{"left-pad-1.0.0.tgz", npmTarball("1.0.0", "module.exports = 1;\n")}});
  put("pypi", "demo", "1.0", {{"demo-1.0.tar.gz", at::Gzip(at::Tar({{"demo-1.0/setup.py", "setup()\n"},
                                                                    {"demo-1.0/demo/__init__.py", ""}}))}});
  // A version holding "/", sent as one encoded segment.
  put("golang", "example.com/mod", "v1.0.0/x",
      {{"mod.zip", at::Zip({{"mod@v1/go.mod", "module example.com/mod\n"}, {"mod@v1/a/b.go", "package a\n"}})}});

  // The "package/" root is stripped, and entries come in archive order. "lib/" is listed as a
  // directory because a deeper path lies under it.
  EXPECT_EQ(names("/ui/api/browse/npm/@acme/left-pad/1.0.0"),
            (std::vector<std::string>{"package.json", "lib/", "README.md"}));
  // The path query narrows the listing to one directory below the root.
  EXPECT_EQ(names("/ui/api/browse/npm/@acme/left-pad/1.0.0?path=lib"), std::vector<std::string>{"index.js"});
  // The single top directory "demo-1.0/" of the sdist is stripped in the same way.
  EXPECT_EQ(names("/ui/api/browse/pypi/demo/1.0"), (std::vector<std::string>{"setup.py", "demo/"}));
  // The encoded "%2F" keeps "v1.0.0/x" as one version segment, and the zip's "mod@v1/" top
  // directory is the root.
  EXPECT_EQ(names("/ui/api/browse/golang/example.com/mod/v1.0.0%2Fx"), (std::vector<std::string>{"go.mod", "a/"}));

  // The record's layout: the directory as asked, entries with their times;
  // a directory known only from deeper paths has the zero time.
  json::value v = getJSON("/ui/api/browse/npm/@acme/left-pad/1.0.0?path=lib%2F");
  // The path is echoed as it was asked, trailing "/" included.
  EXPECT_EQ(v.at("path"), "lib/");
  json::value root = getJSON("/ui/api/browse/npm/@acme/left-pad/1.0.0");
  const json::object& pkg = root.at("files").at(0).as_object();
  EXPECT_EQ(pkg.at("path"), "package.json");
  // 38 is the byte length of the package.json that npmTarball writes.
  EXPECT_EQ(pkg.at("size"), 38);
  EXPECT_EQ(pkg.at("is_dir"), false);
  EXPECT_EQ(pkg.at("mod_time"), "2021-01-14 08:25:36");  // the builders' fixed time
  const json::object& lib = root.at("files").at(1).as_object();
  // The tar has no entry for "lib" itself, so its time is the zero value.
  EXPECT_EQ(lib.at("mod_time"), "0001-01-01 00:00:00");
  EXPECT_EQ(lib.at("is_dir"), true);
  std::set<std::string> keys;
  for (const auto& kv : pkg) keys.insert(std::string(kv.key()));
  // A regular file carries exactly these five keys; "link" appears only for symbolic links.
  EXPECT_EQ(keys, (std::set<std::string>{"path", "name", "size", "is_dir", "mod_time"}));

  json::value empty = getJSON("/ui/api/browse/pypi/demo/1.0?path=demo");
  EXPECT_TRUE(empty.at("files").is_array());
  // The "demo" directory holds only the empty "__init__.py". An empty file is still listed, so the
  // count is 1.
  EXPECT_EQ(empty.at("files").as_array().size(), 1u);
  json::value none = getJSON("/ui/api/browse/pypi/demo/1.0?path=nowhere");
  // An unknown directory gives an empty array, not a 404.
  EXPECT_EQ(none.at("files"), json::array());
}

TEST_F(ArchiveEndpointsTest, FilesAreServedSandboxedWithTheirType) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(40, '\0');
  // A quote, a backslash and non-ASCII bytes, among them one byte that is not valid UTF-8, all of
  // which must survive the URL and the Content-Disposition header.
  const std::string hostile = "we\"ird\\na\xffm\xc3\xa9.txt";
  put("cargo", "file", "1.0.0",
      {{"file-1.0.0.crate", at::Gzip(at::Tar({{"file-1.0.0/src/lib.rs", "pub fn f() {}\n"},
                                              {"file-1.0.0/index.html", "<script>alert(1)</script>"},
                                              {"file-1.0.0/icon", png},
                                              {"file-1.0.0/" + hostile, "x"},
                                              {"file-1.0.0/file/inner.txt", "inner"}}))}});
  struct Case {
    std::string target, type, disposition, body;
  };
  // Addresses take the form ecosystem/name/version/file/<path>, with the file path relative to the
  // archive's stripped root.
  for (const Case& c : std::vector<Case>{
           {"/ui/api/browse/cargo/file/1.0.0/file/src/lib.rs", "text/x-rust; charset=utf-8", "inline; filename=\"lib.rs\"",
            "pub fn f() {}\n"},
           {"/ui/api/browse/cargo/file/1.0.0/file/index.html", "text/plain; charset=utf-8",
            "inline; filename=\"index.html\"", "<script>alert(1)</script>"},
           {"/ui/api/browse/cargo/file/1.0.0/file/icon", "image/png", "inline; filename=\"icon\"", png},
           {"/ui/api/browse/cargo/file/1.0.0/file/we%22ird%5Cna%FFm%C3%A9.txt", "text/plain; charset=utf-8",
            "inline; filename=\"we\\\"ird\\\\na\\xffm\xc3\xa9.txt\"", "x"},
           // "file" as the first segment is the package's name; a "file"
           // after the marker is part of the file path.
           {"/ui/api/browse/cargo/file/1.0.0/file/file/inner.txt", "text/plain; charset=utf-8",
            "inline; filename=\"inner.txt\"", "inner"},
       }) {
    auto resp = get(c.target);
    EXPECT_EQ(resp.status, 200) << c.target << " " << resp.body;
    EXPECT_EQ(resp.header.Get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(resp.header.Get("Content-Disposition"), c.disposition) << c.target;
    // The sandbox, nosniff and frame headers are expected on every file, whatever its type.
    EXPECT_EQ(resp.header.Get("Content-Security-Policy"), "sandbox; frame-ancestors 'none'") << c.target;
    EXPECT_EQ(resp.header.Get("X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_EQ(resp.header.Get("X-Frame-Options"), "DENY") << c.target;
    EXPECT_EQ(resp.body, c.body) << c.target;
  }
  // "file" is special only in the marker position. As a directory name it lists like any other.
  EXPECT_EQ(names("/ui/api/browse/cargo/file/1.0.0?path=file"), std::vector<std::string>{"inner.txt"});
}

// Every way a request can fail, with the reply's status, code and message,
// and the log line's level and text (none when empty).
TEST_F(ArchiveEndpointsTest, FailureTable) {
  // Versions 1 and 2 are sound. 3 has only a metadata row and a row without a blob. 4 is not gzip.
  // 5 loses its blob below.
  put("npm", "left-pad", "1.0.0", {{"left-pad-1.0.0.tgz", npmTarball("1.0.0", "a\n")}});
  put("npm", "left-pad", "2.0.0", {{"left-pad-2.0.0.tgz", npmTarball("2.0.0", "b\n")}});
  // Only a metadata document, and a row whose blob was cleared.
  put("npm", "left-pad", "3.0.0", {{"left-pad-3.0.0.metadata", "{}"}, {"left-pad-3.0.0.tgz", ""}});
  put("npm", "left-pad", "4.0.0", {{"left-pad-4.0.0.tgz", "this is not a gzip stream"}});
  put("npm", "left-pad", "5.0.0", {{"left-pad-5.0.0.tgz", npmTarball("5.0.0", "c\n")}});
  // The row keeps pointing at the key after the blob is deleted, so reading from storage fails
  // while the lookup succeeds.
  ASSERT_TRUE(store_->Delete(base::Context(), keyOf("npm", "left-pad", "5.0.0", "left-pad-5.0.0.tgz")));

  struct Case {
    std::string target;
    int status;
    std::string code, message, level, log;
  };
  // Prefixes for the browse and compare addresses of the same package.
  const std::string b = "/ui/api/browse/npm/left-pad/";
  const std::string c = "/ui/api/compare/npm/left-pad/";
  // Cases with four fields leave level and log empty, which means the request must log nothing.
  // "..%2F.." decodes into a single segment that is still refused. 3.0.0 has rows but none with a
  // blob, which is why it differs from 9.9.9's "no artifacts cached". "lib" is a directory, so
  // asking for it as a file is "file not found". Only the 500 cases log, at ERROR.
  for (const Case& t : std::vector<Case>{
           {b + "1.0.0/..%2F..", 400, "BAD_REQUEST", "package path contains parent directory segment"},
           // A control byte never reaches a file name, nor a header.
           {b + "1.0.0/file/a%01b", 400, "BAD_REQUEST", "package path contains control character U+0001"},
           {"/ui/api/browse/npm/left-pad", 400, "BAD_REQUEST", "ecosystem, name, and version required"},
           {b + "1.0.0/file", 400, "BAD_REQUEST", "file path required"},
           {b + "1.0.0/extra", 404, "NOT_FOUND", "not found"},
           {b + "9.9.9", 404, "NOT_FOUND", "no artifacts cached"},
           {"/ui/api/browse/npm/unknown/1.0.0", 404, "NOT_FOUND", "no artifacts cached"},
           {b + "3.0.0", 404, "NOT_FOUND", "artifact not cached"},
           {b + "3.0.0/file/x", 404, "NOT_FOUND", "artifact not cached"},
           {b + "1.0.0/file/missing.js", 404, "NOT_FOUND", "file not found"},
           {b + "1.0.0/file/lib", 404, "NOT_FOUND", "file not found"},
           {b + "4.0.0", 500, "INTERNAL_ERROR", "failed to open archive", "ERROR", "failed to open archive"},
           {b + "5.0.0", 500, "INTERNAL_ERROR", "failed to read artifact", "ERROR",
            "failed to read artifact from storage"},
           {c + "1.0.0", 400, "BAD_REQUEST", "ecosystem, name, fromVersion, and toVersion required"},
           {c + "9.9.9/1.0.0", 404, "NOT_FOUND", "from version not found or not cached"},
           {c + "1.0.0/9.9.9", 404, "NOT_FOUND", "to version not found or not cached"},
           {c + "1.0.0/3.0.0", 404, "NOT_FOUND", "one or both versions not cached"},
           {c + "4.0.0/1.0.0", 500, "INTERNAL_ERROR", "failed to open from archive", "ERROR",
            "failed to open from archive"},
           {c + "1.0.0/4.0.0", 500, "INTERNAL_ERROR", "failed to open to archive", "ERROR", "failed to open to archive"},
           {c + "5.0.0/1.0.0", 500, "INTERNAL_ERROR", "failed to read from version", "ERROR",
            "failed to open from artifact"},
           {c + "1.0.0/5.0.0", 500, "INTERNAL_ERROR", "failed to read to version", "ERROR",
            "failed to open to artifact"},
       }) {
    // Only the lines added since this request are compared, so earlier cases do not leak into
    // later ones.
    size_t before = logs().size();
    json::value v = getJSON(t.target, t.status);
    // A body that failed to parse is already reported by getJSON, so the remaining checks are
    // skipped.
    if (!v.is_object()) continue;
    EXPECT_EQ(v.at("code"), t.code.c_str()) << t.target;
    EXPECT_EQ(v.at("message"), t.message.c_str()) << t.target;
    std::vector<std::string> now = logs();
    std::vector<std::string> added(now.begin() + static_cast<std::ptrdiff_t>(before), now.end());
    if (t.log.empty()) {
      EXPECT_TRUE(added.empty()) << t.target << ": " << (added.empty() ? "" : added[0]);
    } else {
      ASSERT_EQ(added.size(), 1u) << t.target;
      // A logged failure must carry the level, the quoted message and an error attribute.
      EXPECT_NE(added[0].find("level=" + t.level + " msg=\"" + t.log + "\""), std::string::npos) << added[0];
      EXPECT_NE(added[0].find(" error="), std::string::npos) << added[0];
    }
  }
  // None of the failed comparisons above may leave a comparison slot taken.
  EXPECT_EQ(endpoints_->compares().activeForTest(), 0);
}

TEST_F(ArchiveEndpointsTest, CompareAnswersTheDiffOfBothRootedArchives) {
  put("npm", "left-pad", "1.0.0", {{"left-pad-1.0.0.tgz", npmTarball("1.0.0", "module.exports = 1;\n")}});
  put("npm", "left-pad", "1.1.0", {{"left-pad-1.1.0.tgz", npmTarball("1.1.0", "module.exports = 2;\n")}});
  const std::string oldZip = at::Zip({{"demo-1.0/a.py", "x = 1\n"}, {"demo-1.0/gone.py", "y\n"}});
  const std::string newZip = at::Zip({{"demo-2.0/a.py", "x = 2\n"}, {"demo-2.0/new.bin", std::string("\0\1\2", 3)}});
  put("pypi", "demo", "1.0", {{"demo-1.0.zip", oldZip}});
  put("pypi", "demo", "2.0", {{"demo-2.0.zip", newZip}});

  // The expected body is built by opening the same tarballs with the "package/" prefix and running
  // the same diff. The endpoint must match it byte for byte, plus a trailing newline.
  auto resp = get("/ui/api/compare/npm/left-pad/1.0.0/1.1.0");
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.header.Get("Content-Type"), "application/json");
  auto oldR = archives::OpenBytesWithPrefix("a.tgz", npmTarball("1.0.0", "module.exports = 1;\n"), "package/");
  auto newR = archives::OpenBytesWithPrefix("b.tgz", npmTarball("1.1.0", "module.exports = 2;\n"), "package/");
  ASSERT_TRUE(oldR && newR);
  auto want = diff::Compare(**oldR, **newR);
  ASSERT_TRUE(want);
  EXPECT_EQ(resp.body, diff::ToJSON(*want) + "\n");
  EXPECT_NE(resp.body.find("\"path\":\"lib/index.js\""), std::string::npos) << resp.body;
  // "package/" appears nowhere, so every path in the diff is relative to the root.
  EXPECT_EQ(resp.body.find("package/"), std::string::npos) << resp.body;

  // Each zip below its own single top directory, so the same file pairs up.
  json::value v = getJSON("/ui/api/compare/pypi/demo/1.0/2.0");
  // a.py changed, gone.py exists only in the old zip, and new.bin only in the new one: one of
  // each.
  EXPECT_EQ(v.at("files_changed"), 1);
  EXPECT_EQ(v.at("files_added"), 1);
  EXPECT_EQ(v.at("files_deleted"), 1);
  std::map<std::string, std::string> types;
  for (const auto& f : v.at("files").as_array()) types[std::string(f.at("path").as_string())] = f.at("type").as_string();
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"a.py", "modified"}, {"gone.py", "deleted"}, {"new.bin", "added"}}));
}

TEST_F(ArchiveEndpointsTest, AtMostTwoComparisonsRunAndEveryWayOutFreesItsSlot) {
  put("npm", "a", "1.0.0", {{"a-1.0.0.tgz", npmTarball("1.0.0", "1\n")}});
  put("npm", "a", "2.0.0", {{"a-2.0.0.tgz", npmTarball("2.0.0", "2\n")}});
  put("npm", "a", "3.0.0", {{"a-3.0.0.tgz", "broken"}});
  // Every open of the 1.0.0 blob now parks inside the store, and the comparison that made it keeps
  // its slot meanwhile.
  store_->holdOpens(keyOf("npm", "a", "1.0.0", "a-1.0.0.tgz"));

  std::vector<testsupport::RawResponse> slow(2);
  std::vector<std::thread> running;
  // i is captured by value and slow by reference. Each thread writes only its own element, so no
  // lock is needed.
  for (int i = 0; i < 2; i++) running.emplace_back([&, i] { slow[i] = get("/ui/api/compare/npm/a/1.0.0/2.0.0"); });
  // Both comparisons are parked, so both slots are held.
  store_->waitHeld(2);
  EXPECT_EQ(endpoints_->compares().activeForTest(), 2);

  // The reversed pair is refused with 503 and a Retry-After of 5 rather than blocking, because no
  // slot is free.
  auto busy = get("/ui/api/compare/npm/a/2.0.0/1.0.0");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header.Get("Retry-After"), "5");
  EXPECT_EQ(busy.body, "{\"code\":\"BUSY\",\"message\":\"too many comparisons in progress, try again shortly\"}\n");
  // Requests that fail the lookups are answered without a slot.
  EXPECT_EQ(get("/ui/api/compare/npm/a/9.0.0/2.0.0").status, 404);
  EXPECT_EQ(get("/ui/api/compare/npm/a/2.0.0/9.0.0").status, 404);
  // Browsing has slots of its own.
  EXPECT_EQ(get("/ui/api/browse/npm/a/2.0.0").status, 200);

  store_->releaseOpens();
  for (auto& t : running) t.join();
  // Once released, both parked comparisons finish normally.
  for (const auto& r : slow) EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(endpoints_->compares().activeForTest(), 0);

  // Failed comparisons give their slots back: two in a row, then one that succeeds.
  EXPECT_EQ(get("/ui/api/compare/npm/a/3.0.0/2.0.0").status, 500);
  EXPECT_EQ(get("/ui/api/compare/npm/a/2.0.0/3.0.0").status, 500);
  EXPECT_EQ(get("/ui/api/compare/npm/a/1.0.0/2.0.0").status, 200);
  EXPECT_EQ(endpoints_->compares().activeForTest(), 0);
}

TEST_F(ArchiveEndpointsTest, AnArchiveFailingMidFileCutsTheTransfer) {
  // 300 KiB cycling through the 26 lowercase letters.
  std::string big(300 * 1024, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  // One file at the top: finding the root reads no further than its header.
  put("generic", "big", "1", {{"big-1.tar", at::Tar({{"data.txt", big}})}});
  put("generic", "early", "1", {{"early-1.tar", at::Tar({{"data.txt", big}})}});
  // The big file fails after 200 KiB, beyond the first 64 KiB. The early one fails after 20 KiB,
  // within them.
  store_->failAfter(keyOf("generic", "big", "1", "big-1.tar"), 200 * 1024);
  store_->failAfter(keyOf("generic", "early", "1", "early-1.tar"), 20 * 1024);

  // A real client sees an error, never a complete-looking body.
  std::string url = fmt::format("http://127.0.0.1:{}/ui/api/browse/generic/big/1/file/data.txt", srv_->Port());
  // Only curl's exit status counts: output and stderr are discarded. A transfer cut short must
  // make it exit non-zero.
  int rc = std::system(fmt::format("curl -sS -o /dev/null '{}' 2>/dev/null", url).c_str());
  EXPECT_NE(rc, 0) << "curl took the cut transfer for a complete one";
  // The cut transfer is logged exactly once.
  auto lines = logsWith("failed to stream file from archive");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("error=\"disk read error\""), std::string::npos) << lines[0];
  // The log line names the entry path, the archive's filename and a byte count.
  EXPECT_NE(lines[0].find("path=data.txt filename=big-1.tar bytes="), std::string::npos) << lines[0];

  // A failure within the first 64 KiB is still answered as an error.
  json::value v = getJSON("/ui/api/browse/generic/early/1/file/data.txt", 500);
  // A failure this early is answered as a JSON 500, not as a cut body.
  EXPECT_EQ(v.at("message"), "failed to read file");
  lines = logsWith("failed to read file from archive");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("path=data.txt filename=early-1.tar"), std::string::npos) << lines[0];
}

TEST(BrowseInput, ReadsWholeBlobsUpToTheLimit) {
  // Not seekable, as an object store's stream: the bytes are counted.
  struct stream : base::Reader {
    // Returns its data, then either the given error or EOF.
    stream(std::string d, base::Error f) : data(std::move(d)), fail(std::move(f)) {}
    std::string data;
    base::Error fail;
    size_t at = 0;
    base::IOResult Read(std::span<char> buf) override {
      // The error is tested for being set. An unset error means a clean EOF.
      if (at == data.size()) return {0, fail ? fail : base::ErrEOF};
      size_t n = std::min(buf.size(), data.size() - at);
      std::copy_n(data.data() + at, n, buf.data());
      at += n;
      return {n, {}};
    }
  };
  stream fits{std::string(10, 'a'), {}};
  // Exactly the limit is accepted: 10 bytes against a limit of 10.
  EXPECT_EQ(readBrowseInput(fits, 10).value_or("?"), std::string(10, 'a'));
  stream over{std::string(50, 'a'), {}};
  // 50 bytes against a limit of 10. Reading stops at one byte past the limit, which proves the
  // blob too large, so the message reports 11 bytes, not 50.
  auto r = readBrowseInput(over, 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), errArtifactTooLarge));
  EXPECT_TRUE(isBrowseLimitError(r.error()));
  EXPECT_EQ(r.error().Message(), "artifact too large for browsing (11 bytes)");
  // A stream that breaks after three bytes is wrapped with the "reading artifact:" prefix. It is
  // not a limit error, so it is not reported as too large.
  stream broken{"abc", base::Error::New("connection reset")};
  r = readBrowseInput(broken, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "reading artifact: connection reset");
  EXPECT_FALSE(isBrowseLimitError(r.error()));
  // A seekable blob over the limit is refused unread, with the same text.
  auto seekable = base::NewStringReader(std::string(50, 'a'));
  r = readBrowseInput(*seekable, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "artifact too large for browsing (11 bytes)");
}

// The pages put each name segment and the version into the endpoints'
// addresses escaped on its own, keeping the "/" between name segments, and
// show the texts as they are.
TEST_F(ArchiveEndpointsTest, PagesAddressTheEndpointsSegmentBySegment) {
  // The name carries "?", "#" and "%", and the version carries "/". Each needs escaping to stay
  // one segment.
  put("generic", "odd?name#x%y", "1.0/beta", {{"odd.tar", at::Tar({{"odd/a.txt", "a"}})}});
  // The angle brackets must be HTML-escaped in the page text and percent-escaped in the address.
  put("npm", "@acme/w<b>", "2.0.0", {{"w.tgz", npmTarball("2.0.0", "x")}});
  // The pages are mounted on their own router and server, wired to the same database and store, so
  // the API address they print can be checked against the endpoint server.
  config::Config cfg;
  server::uiServices deps;
  deps.cfg = &cfg;
  deps.db = db_.get();
  deps.storage = store_.get();
  net::Router root;
  MountUI(root, deps);
  net::Server pages(root.AsHandler());
  ASSERT_TRUE(pages.Listen("127.0.0.1:0"));
  ASSERT_TRUE(pages.Start());
  // Each fetch expects a 200 and returns the page body, or an empty string on failure.
  auto fetch = [&](std::string_view target) {
    auto conn = testsupport::RawConn::Dial(pages.Port());
    EXPECT_TRUE(conn);
    EXPECT_TRUE(conn->Send(testsupport::SimpleRequest("GET", target)));
    auto resp = conn->ReadResponse();
    EXPECT_TRUE(resp && resp->status == 200) << target << (resp ? resp->body : "");
    return resp ? resp->body : "";
  };
  struct Case {
    std::string target;
    std::vector<std::string> want;
  };
  // The titles show the raw name and version, HTML-escaped where needed. The data-api addresses
  // escape each segment on its own, so "@" becomes "%40" while the "/" after the scope stays. The
  // compare address "1.0%2Fbeta...2.0" is split at "..." into its from and to versions.
  for (const Case& c : std::vector<Case>{
           {"/ui/package/generic/odd%3Fname%23x%25y/1.0%2Fbeta/browse",
            {"<title>Browse odd?name#x%y@1.0/beta - tarnwick proxy</title>",
             "data-api=\"/ui/api/browse/generic/odd%3Fname%23x%25y/1.0%2Fbeta\"", "odd?name#x%y@1.0/beta</p>"}},
           {"/ui/package/generic/odd%3Fname%23x%25y/compare/1.0%2Fbeta...2.0",
            {"data-api=\"/ui/api/compare/generic/odd%3Fname%23x%25y/1.0%2Fbeta/2.0\"", ">1.0/beta</span>",
             "/ui/static/vendor/diff2html-ui.min.js"}},
           {"/ui/package/npm/@acme/w%3Cb%3E/2.0.0/browse",
            {"data-api=\"/ui/api/browse/npm/%40acme/w%3Cb%3E/2.0.0\"", "<title>Browse @acme/w&lt;b&gt;@2.0.0"}},
       }) {
    std::string body = fetch(c.target);
    // Each expected fragment is searched for separately, so one failure names exactly the fragment
    // that is missing.
    for (const std::string& w : c.want) EXPECT_NE(body.find(w), std::string::npos) << c.target << " lacks " << w;
  }
  // The address the page asks reaches the files.
  EXPECT_EQ(names("/ui/api/browse/generic/odd%3Fname%23x%25y/1.0%2Fbeta"), std::vector<std::string>{"a.txt"});
  pages.Close();
}

// Hostile archives stay inside their budgets and are only ever read: the
// browse limits are made small here so a bomb is cheap to make.
class HostileArchiveTest : public ArchiveEndpointsTest {
 protected:
  // Small browse options, under which the 60-entry tar and the 64 MiB bombs below are all refused.
  void SetUp() override { start({1 << 20, 1 << 20, 1 << 20, 50}); }
};

TEST_F(HostileArchiveTest, BombsLinksAndClimbingNamesStayInside) {
  // 64 MiB of gzipped zeros behind a tar header that declares 64 MiB. It is cheap to build and far
  // past the 1 MiB options.
  put("generic", "gzbomb", "1", {{"b.tar.gz", at::GzipZeros(64 << 20, at::TarHeaderBlock("bomb/zeros", 64 << 20))}});
  std::vector<at::TarFile> many;
  // 60 one-byte entries, over the entry count these options allow.
  for (int i = 0; i < 60; i++) many.push_back({fmt::format("many/f{}", i), "x"});
  put("generic", "many", "1", {{"m.tar", at::Tar(many)}});
  // The member's compressed bytes are raw deflate of 64 MiB of zeros, with size and CRC declared
  // to match. Only the limits stop it, not a corrupt header.
  std::vector<at::ZipMember> zipBomb{{"z/zeros", "", true}};
  zipBomb[0].compressedOverride = at::RawDeflateZeros(64 << 20);
  zipBomb[0].declaredSize = 64u << 20;
  zipBomb[0].declaredCRC = at::CRC32Zeros(64 << 20);
  put("generic", "zipbomb", "1", {{"z.zip", at::Zip(zipBomb)}});
  // Tar type '2' is a symbolic link and '1' a hard link, both aimed at /etc/passwd. Beside them
  // sit a name climbing above the root and one ordinary file.
  std::string hostile = at::TarEntry("../../escape.txt", "climbed\n") +
                        at::TarEntry("evil/link", "", '2', "/etc/passwd") +
                        at::TarEntry("evil/hard", "", '1', "/etc/passwd") + at::TarEntry("evil/ok.txt", "ok\n") +
                        at::TarEnd();
  put("generic", "evil", "1", {{"e.tar", hostile}});
  // Every entry under the temp directory is counted before the requests, so any extraction to disk
  // shows up as a difference.
  auto before = std::distance(std::filesystem::recursive_directory_iterator(dir_.path()), {});

  for (std::string_view target : {"/ui/api/browse/generic/gzbomb/1/file/zeros", "/ui/api/browse/generic/many/1",
                                  "/ui/api/browse/generic/zipbomb/1/file/zeros"}) {
    // All three are refused with the same 500 message, each logged once at WARN.
    json::value v = getJSON(target, 500);
    EXPECT_EQ(v.at("message"), "archive exceeds browse limits") << target;
  }
  EXPECT_EQ(logsWith("level=WARN msg=\"archive exceeds browse limits\"").size(), 3u);

  // Links are listed, never followed; a climbing name is only a name.
  auto resp = get("/ui/api/browse/generic/evil/1/file/evil/link");
  // The link's body must not start with the passwd text, nor contain its first line: the target is
  // never read.
  EXPECT_NE(resp.body.find("root:"), 0u);
  EXPECT_EQ(resp.body.find("root:x:0:0"), std::string::npos) << resp.body;
  resp = get("/ui/api/browse/generic/evil/1/file/evil/hard");
  EXPECT_EQ(resp.body.find("root:x:0:0"), std::string::npos) << resp.body;
  EXPECT_EQ(get("/ui/api/browse/generic/evil/1/file/evil/ok.txt").body, "ok\n");
  // Comparing a version with itself succeeds with links and a climbing name present.
  EXPECT_EQ(get("/ui/api/compare/generic/evil/1/1").status, 200);
  auto after = std::distance(std::filesystem::recursive_directory_iterator(dir_.path()), {});
  // No file was added anywhere under the temp directory, and "escape.txt" appears neither in it
  // nor beside it.
  EXPECT_EQ(after, before);
  EXPECT_FALSE(std::filesystem::exists(dir_.path().parent_path() / "escape.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "escape.txt"));
}

// A blob past the in-memory cap of 512 MiB, made sparse in the test's own
// directory: a tar of one file of zeros is a header and then nothing but
// zeros, so the file takes no room on disk.
TEST_F(ArchiveEndpointsTest, ArchivesOverTheCapAreRefused) {
  put("generic", "small", "1", {{"s.tar", at::Tar({{"s/a", "a"}})}});
  // 513 MiB, one MiB past the 512 MiB cap.
  const int64_t size = 513LL << 20;
  std::string path = (dir_.path() / "blobs" / "huge.tar").string();
  {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // The content fills everything after the 512-byte header except the 1024 bytes of the two end
    // blocks: 537919488 − 512 − 1024 bytes.
    std::string header = at::TarHeaderBlock("huge/zeros", size - 512 - 1024);
    // Only the header is written. ftruncate extends the file with zeros that take no disk space.
    ASSERT_EQ(::write(fd, header.data(), header.size()), 512);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  // The row points at the blob written beside the store's own.
  database::Package p{.PURL = "pkg:generic/huge", .Ecosystem = "generic", .Name = "huge"};
  database::Version v{.PURL = "pkg:generic/huge@1", .PackagePURL = "pkg:generic/huge"};
  database::Artifact a;
  a.VersionPURL = v.PURL;
  a.Filename = "huge.tar";
  a.StoragePath = "huge.tar";
  a.Size = size;
  ASSERT_TRUE(db_->RecordCachedArtifact(p, v, a));
  // A small version 2 gives the comparison a valid other side.
  put("generic", "huge", "2", {{"s.tar", at::Tar({{"s/a", "a"}})}});

  // The size stored is enough to refuse a comparison, before any reading.
  EXPECT_EQ(getJSON("/ui/api/compare/generic/huge/1/2", 413).at("message"),
            "from archive exceeds compare limits: artifact too large for browsing (536870913 bytes)");
  EXPECT_EQ(getJSON("/ui/api/compare/generic/huge/2/1", 413).at("message"),
            "to archive exceeds compare limits: artifact too large for browsing (536870913 bytes)");
  // Browsing the same blob answers 500 and logs one WARN line.
  EXPECT_EQ(getJSON("/ui/api/browse/generic/huge/1", 500).at("message"), "archive exceeds browse limits");
  EXPECT_EQ(logsWith("level=WARN msg=\"archive exceeds browse limits\"").size(), 1u);
  // The refused comparisons leave none of the compare memory budget in use.
  EXPECT_EQ(endpoints_->compareMemory().usedForTest(), 0);
  std::filesystem::remove(path);
}

// Every byte but the unreserved ones escaped, as the page escapes a path
// segment.
std::string escapePath(std::string_view path) {
  // Bytes are read as unsigned char, so isalnum never gets a negative value.
  std::string out;
  for (unsigned char c : path) {
    // "/" is kept, so separators survive: "odd\xC3/inner.txt" becomes "odd%C3/inner.txt".
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      // Two uppercase hex digits per escaped byte.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

TEST_F(ArchiveEndpointsTest, EveryListedEntryOpensByTheListedPath) {
  // Names with bytes that are not valid UTF-8, a newline, a directory name ending in an incomplete
  // multibyte sequence, a hard link to real.txt, and a symbolic link that climbs out of the root.
  const std::string tar = at::TarEntry("package/real.txt", "real\n") +
                          at::TarEntry("package/bad\xFF\xFEname.txt", "bad\n") +
                          at::TarEntry("package/new\nline.txt", "newline\n") +
                          at::TarEntry("package/hard_in", "", '1', "package/real.txt") +
                          at::TarEntry("package/sym", "", '2', "../../../etc/passwd") +
                          at::TarEntry("package/odd\xC3/inner.txt", "inner\n") + at::TarEnd();
  put("npm", "odd", "1.0.0", {{"odd-1.0.0.tgz", at::Gzip(tar)}});
  const std::string u = "\xEF\xBF\xBD";  // U+FFFD
  struct Want {
    std::string body, link;
  };
  // Keys are the paths as listed: each invalid byte, and the newline, is shown as one U+FFFD. The
  // two bytes after "bad" therefore become two replacement characters.
  std::map<std::string, Want> want{{"real.txt", {"real\n"}},
                                   {"bad" + u + u + "name.txt", {"bad\n"}},
                                   {"new" + u + "line.txt", {"newline\n"}},
                                   // A hard link gives its target's bytes.
                                   {"hard_in", {"real\n"}},
                                   // A symbolic link is its target text, never followed.
                                   {"sym", {"../../../etc/passwd", "../../../etc/passwd"}},
                                   {"odd" + u + "/inner.txt", {"inner\n"}}};
  // A depth-first walk with a stack, starting at the root "", which gives an empty path query.
  std::set<std::string> listed;
  std::vector<std::string> dirs{""};
  while (!dirs.empty()) {
    std::string d = dirs.back();
    dirs.pop_back();
    // Each directory path is escaped as a page would escape it.
    json::value v = getJSON("/ui/api/browse/npm/odd/1.0.0?path=" + escapePath(d));
    if (!v.is_object()) continue;
    for (const auto& f : v.at("files").as_array()) {
      std::string path(f.at("path").as_string());
      if (f.at("is_dir").as_bool()) {
        dirs.push_back(path);
        continue;
      }
      listed.insert(path);
      auto it = want.find(path);
      ASSERT_NE(it, want.end()) << "listed " << path;
      // The listed path, replacement characters and all, must open the entry and give its original
      // bytes.
      auto resp = get("/ui/api/browse/npm/odd/1.0.0/file/" + escapePath(path));
      EXPECT_EQ(resp.status, 200) << path << ": " << resp.body;
      EXPECT_EQ(resp.body, it->second.body) << path;
      // Only the symbolic link carries a "link" field; the regular files and the hard link have
      // none.
      EXPECT_EQ(f.as_object().contains("link") ? std::string(f.at("link").as_string()) : "", it->second.link) << path;
    }
  }
  // Every listed path was checked against the wanted set, so equal sizes mean every wanted entry
  // was listed.
  EXPECT_EQ(listed.size(), want.size());
  // The stored bytes still name the file too.
  EXPECT_EQ(get("/ui/api/browse/npm/odd/1.0.0/file/bad%FF%FEname.txt").body, "bad\n");
}

TEST_F(ArchiveEndpointsTest, NpmArchivesUnderTheirOwnFolderAreRootedThere) {
  // Packed under the package's own folder rather than "package/".
  auto types = [](std::string_view version, std::string_view index) {
    return at::Gzip(at::Tar({{"node/package.json", fmt::format("{{\"version\":\"{}\"}}\n", version)},
                             {"node/index.d.ts", std::string(index)},
                             {"node/fs.d.ts", "export {};\n"}}));
  };
  put("npm", "@types/node", "1.0.0", {{"node-1.0.0.tgz", types("1.0.0", "a\n")}});
  put("npm", "@types/node", "1.0.1", {{"node-1.0.1.tgz", types("1.0.1", "b\n")}});
  // The single "node/" folder is the root, although it is not "package/".
  EXPECT_EQ(names("/ui/api/browse/npm/@types/node/1.0.0"),
            (std::vector<std::string>{"package.json", "index.d.ts", "fs.d.ts"}));
  EXPECT_EQ(get("/ui/api/browse/npm/@types/node/1.0.1/file/index.d.ts").body, "b\n");
  // The scoped name also works as one encoded segment.
  json::value v = getJSON("/ui/api/compare/npm/%40types%2Fnode/1.0.0/1.0.1");
  // package.json and index.d.ts changed and fs.d.ts did not: two files, one added line each.
  EXPECT_EQ(v.at("files_changed"), 2);
  EXPECT_EQ(v.at("total_added"), 2);
  // Entries beside "package/" do not hide it.
  put("npm", "mixed", "1.0.0",
      {{"m.tgz", at::Gzip(at::Tar({{"package/index.js", "x\n"}, {"extra.txt", "y\n"}}))}});
  // "extra.txt" beside "package/" does not stop "package/" from being the root.
  EXPECT_EQ(names("/ui/api/browse/npm/mixed/1.0.0"), std::vector<std::string>{"index.js"});
}

TEST_F(ArchiveEndpointsTest, BrowsingHasAFewSlotsAndAnswersBusyBeyondThem) {
  put("npm", "a", "1.0.0", {{"a-1.0.0.tgz", npmTarball("1.0.0", "1\n")}});
  put("npm", "a", "2.0.0", {{"a-2.0.0.tgz", npmTarball("2.0.0", "2\n")}});
  // Every open of the 1.0.0 blob now parks, and each request that made it keeps its browse slot.
  store_->holdOpens(keyOf("npm", "a", "1.0.0", "a-1.0.0.tgz"));
  std::vector<std::thread> running;
  // kBrowseSlots requests, alternating between listings and file reads, so both kinds claim slots
  // from the same pool.
  std::vector<int> statuses(kBrowseSlots);
  for (int i = 0; i < kBrowseSlots; i++) {
    std::string target = i % 2 ? "/ui/api/browse/npm/a/1.0.0" : "/ui/api/browse/npm/a/1.0.0/file/lib/index.js";
    // The target is copied into the thread, since the loop's string dies before the thread runs.
    running.emplace_back([&, i, target] { statuses[i] = get(target).status; });
  }
  // Every browse slot is now held by a parked open.
  store_->waitHeld(kBrowseSlots);
  for (std::string_view target : {"/ui/api/browse/npm/a/2.0.0", "/ui/api/browse/npm/a/2.0.0/file/README.md"}) {
    auto busy = get(target);
    EXPECT_EQ(busy.status, 503) << target;
    // A Retry-After of 2 for browsing, against 5 for comparisons.
    EXPECT_EQ(busy.header.Get("Retry-After"), "2");
    EXPECT_EQ(busy.body, "{\"code\":\"BUSY\",\"message\":\"too many archives being browsed, try again shortly\"}\n");
  }
  // Lookups that fail take no slot.
  EXPECT_EQ(get("/ui/api/browse/npm/a/9.0.0").status, 404);
  store_->releaseOpens();
  for (auto& t : running) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  // After release, every slot is back and a new browse succeeds.
  EXPECT_EQ(endpoints_->browses().activeForTest(), 0);
  EXPECT_EQ(get("/ui/api/browse/npm/a/2.0.0").status, 200);
}

// Archives anyone can publish, compared under small limits: the browse
// limits hold for every format, and what the comparison may hold in memory
// is budgeted.
class BudgetedCompareTest : public ArchiveEndpointsTest {
 protected:
  // The browse options of HostileArchiveTest, plus a 4 MiB compare memory budget.
  void SetUp() override { start({1 << 20, 1 << 20, 1 << 20, 50}, 4 << 20); }
};

TEST_F(BudgetedCompareTest, ComparisonsKeepToTheLimitsAndTheMemoryBudget) {
  std::vector<at::ZipMember> large;
  // Three members of 600 KiB each make 1800 KiB decompressed, over the 1 MiB option.
  for (int i = 0; i < 3; i++) large.push_back({fmt::format("z/big{}.txt", i), std::string(600 << 10, 'a')});
  std::vector<at::TarFile> many;
  for (int i = 0; i < 60; i++) many.push_back({fmt::format("many/f{}", i), "x"});
  put("generic", "p", "small", {{"s.tar", at::Tar({{"p/a.txt", "a\n"}})}});
  put("generic", "p", "bigzip", {{"big.zip", at::Zip(large)}});
  put("generic", "p", "many", {{"m.tar", at::Tar(many)}});
  // Nine hundred thousand newlines in a few KiB.
  put("generic", "p", "newlines", {{"n.tar.gz", at::Gzip(at::Tar({{"p/a.txt", std::string(900 << 10, '\n')}}))}});
  // The message names which side broke a limit. starts_with allows further text after it.
  struct Case {
    std::string from, to;
    int status;
    std::string message;
  };
  // Each refusal is a 413 with code TOO_LARGE, whichever side is too large.
  for (const Case& c : std::vector<Case>{
           {"small", "bigzip", 413, "to archive exceeds compare limits: decompressed content exceeds size limit"},
           {"bigzip", "small", 413, "from archive exceeds compare limits: decompressed content exceeds size limit"},
           {"small", "many", 413, "to archive exceeds compare limits: archive entry count exceeds limit"},
       }) {
    json::value v = getJSON("/ui/api/compare/generic/p/" + c.from + "/" + c.to, c.status);
    if (!v.is_object()) continue;
    EXPECT_EQ(v.at("code"), "TOO_LARGE");
    EXPECT_TRUE(std::string(v.at("message").as_string()).starts_with(c.message)) << v.at("message");
  }
  // Too much diff text for the budget: the counts come, the text does not.
  json::value v = getJSON("/ui/api/compare/generic/p/small/newlines");
  ASSERT_TRUE(v.is_object());
  const json::object& f = v.at("files").as_array().at(0).as_object();
  // The root "p/" is stripped on both sides, so the single file pairs up with itself. 921600 lines
  // were added and one removed, so the difference is 921599.
  EXPECT_EQ(f.at("lines_added").as_int64() - f.at("lines_deleted").as_int64(), (900 << 10) - 1);
  // The counts are still reported, but the diff text is dropped and a truncated marker takes its
  // place.
  EXPECT_TRUE(f.contains("truncated")) << json::serialize(f);
  EXPECT_FALSE(f.contains("diff"));
  // The budget and the slots are fully returned afterwards.
  EXPECT_EQ(endpoints_->compareMemory().usedForTest(), 0);
  EXPECT_EQ(endpoints_->compares().activeForTest(), 0);
}

}  // namespace
}  // namespace tarnwick::web
