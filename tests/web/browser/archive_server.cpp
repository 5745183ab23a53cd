// A loopback server for the browser checks of the source browser and the
// version comparison: the real /ui routes over a SQLite file and a file
// store holding a few package versions made here. Opening a blob stored
// under "slow/" waits until GET /ui-check/release, so a check can hold two
// comparisons open; GET /ui-check/held says how many opens wait and GET
// /ui-check/hold makes the next opens wait again. Prints its
// base URL on the first line of its output and serves until SIGTERM, then
// removes its directory.
#include <zlib.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "archives/builders.h"
#include "config/config.h"
#include "identity/packageurl/keys.h"
#include "identity/purl/ecosystem.h"
#include "net/router.h"
#include "net/server.h"
#include "store/database/db.h"
#include "store/storage/storage.h"
#include "support/cached_version.h"
#include "support/forwarding_storage.h"
#include "support/temp_dir.h"
#include "web/browser/check_server.h"
#include "web/ui/ui.h"

using namespace tarnwick;
namespace at = archives::testing;

namespace {

class gatedStore : public testsupport::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  void hold() {
    std::lock_guard l(mu_);
    released_ = false;
  }
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int held() {
    std::lock_guard l(mu_);
    return held_;
  }
  base::Result<base::ReadCloserPtr> Open(const base::Context& ctx, std::string_view key) override {
    if (key.starts_with("slow/")) {
      std::unique_lock l(mu_);
      held_++;
      cv_.wait(l, [&] { return released_; });
      held_--;
    }
    return ForwardingStorage::Open(ctx, key);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int held_ = 0;
};

void be32(std::string& out, uint32_t v) {
  out += char(v >> 24);
  out += char(v >> 16);
  out += char(v >> 8);
  out += char(v);
}

void chunk(std::string& out, const char* type, const std::string& data) {
  be32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// A 32 by 32 picture: an indigo square on white.
std::string png() {
  const int w = 32, h = 32;
  std::string raw;
  for (int y = 0; y < h; y++) {
    raw += '\0';
    for (int x = 0; x < w; x++) {
      bool in = x >= 8 && x < 24 && y >= 8 && y < 24;
      raw += char(in ? 0x4f : 0xff), raw += char(in ? 0x46 : 0xff), raw += char(in ? 0xe5 : 0xff);
    }
  }
  uLongf size = compressBound(uLong(raw.size()));
  std::string z(size, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()));
  z.resize(size);
  std::string ihdr = {0, 0, 0, char(w), 0, 0, 0, char(h), 8, 2, 0, 0, 0};
  std::string out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

std::string widget(bool newer) {
  std::vector<at::TarFile> files{
      {"package/package.json", newer ? "{\n  \"name\": \"@acme/widget\",\n  \"version\": \"1.1.0\"\n}\n"
                                     : "{\n  \"name\": \"@acme/widget\",\n  \"version\": \"1.0.0\"\n}\n"},
      {"package/README.md", "# widget\n\nAdds numbers.\n"},
      {"package/lib/index.js", newer ? "// Adds two numbers.\nfunction add(a, b) {\n  return Number(a) + Number(b);\n}\n\nmodule.exports = { add };\n"
                                     : "function add(a, b) {\n  return a + b;\n}\n\nmodule.exports = add;\n"},
      {"package/evil.html", "<script>alert(1)</script>\n"},
      {"package/logo.png", png()},
      {"package/data.bin", std::string("\x00\x01\x02\xff\xfe", 5) + std::string(newer ? 700 : 600, '\x90')},
      {"package/big.txt", std::string(2048, 'x')},
      {"package/Zeta.txt", "z\n"},
      {"package/alpha.txt", "a\n"},
      {"package/\xc3\x84pfel.txt", "\xc3\xa4\n"},
      {"package/empty/", "", '5'},
  };
  files.push_back(newer ? at::TarFile{"package/lib/new.js", "exports.fresh = true;\n"}
                        : at::TarFile{"package/lib/old.js", "exports.stale = true;\n"});
  return at::Gzip(at::Tar(files));
}

// A release the size of a popular utility library's patch release: one
// source file of 17,000 lines changed in fifteen places, a few files
// added, and an added file whose name holds a line break and a fake diff
// header, which must stay one file in the drawn diff.
std::string utility(bool newer) {
  std::string lib;
  int changed = 0;
  for (int i = 1; i <= 17000; i++) {
    bool edit = newer && i % 1100 == 0;
    if (edit) changed++;
    lib += fmt::format("  function helper{}(value, index) {{ return baseGet(value, index + {}); }}\n", i, edit ? i + 1 : i);
    if (edit) {
      for (int k = 0; k < 15; k++) lib += fmt::format("  // note {} of change {}\n", k, changed);
    }
  }
  std::vector<at::TarFile> files{
      {"package/package.json", newer ? "{\n  \"name\": \"utility\",\n  \"version\": \"4.17.21\"\n}\n"
                                     : "{\n  \"name\": \"utility\",\n  \"version\": \"4.17.20\"\n}\n"},
      {"package/utility.js", lib},
  };
  if (newer) {
    for (int f = 0; f < 5; f++) {
      std::string text;
      for (int i = 0; i < 30; i++) text += fmt::format("var trimmed{} = value.slice({});\n", i, f);
      files.push_back({fmt::format("package/_trim{}.js", f), text});
    }
    files.push_back({"package/phantom\ndiff --git a/ghost.js b/ghost.js\n.js", "exports.ghost = 1;\n"});
  }
  return at::Gzip(at::Tar(files));
}

// A text file that grows from one line to 33 MiB of empty lines: counted
// in full, but more diff text than a comparison sends, so its text is left
// out.
std::string huge(bool newer) {
  return at::Gzip(at::Tar({{"package/package.json", "{\"name\": \"huge\"}\n"},
                           {"package/data.txt", newer ? std::string(33 << 20, '\n') : std::string("small\n")}}));
}

bool put(database::DB& db, storage::Storage& st, std::string_view eco, std::string_view name, std::string_view version,
         std::string_view filename, const std::string& bytes, std::string_view keyPrefix = "") {
  static int n = 0;
  return bool(testsupport::StoreCachedFile(db, st, eco, name, version, filename, bytes,
                                           fmt::format("{}{}/{}/{}", keyPrefix, eco, n++, filename)));
}

}  // namespace

int main() {
  const sigset_t stop = webcheck::BlockStopSignals();

  std::filesystem::path dir = testsupport::MakeTempDir("browse-check-");
  if (dir.empty()) return 1;
  auto db = database::OpenOrCreate((dir / "proxy.db").string());
  std::filesystem::create_directories(dir / "blobs");
  auto files = storage::OpenBucket(base::Context(), "file://" + (dir / "blobs").string());
  if (!db || !files) {
    std::fprintf(stderr, "fixture: %s\n", (!db ? db.error() : files.error()).Message().c_str());
    return 1;
  }
  gatedStore store(std::move(*files));
  const std::string same = at::Gzip(at::Tar({{"package/index.js", "module.exports = 1;\n"}}));
  const std::string slower = at::Gzip(at::Tar({{"package/index.js", "// Two now.\nmodule.exports = 2;\n"}}));
  bool ok = put(**db, store, "npm", "@acme/widget", "1.0.0", "widget-1.0.0.tgz", widget(false)) &&
            put(**db, store, "npm", "@acme/widget", "1.1.0", "widget-1.1.0.tgz", widget(true)) &&
            put(**db, store, "npm", "utility", "4.17.20", "utility-4.17.20.tgz", utility(false)) &&
            put(**db, store, "npm", "utility", "4.17.21", "utility-4.17.21.tgz", utility(true)) &&
            put(**db, store, "npm", "same", "1.0.0", "same-1.0.0.tgz", same) &&
            put(**db, store, "npm", "same", "1.0.1", "same-1.0.1.tgz", same) &&
            put(**db, store, "npm", "slow", "1.0.0", "slow-1.0.0.tgz", same, "slow/") &&
            put(**db, store, "npm", "slow", "2.0.0", "slow-2.0.0.tgz", slower, "slow/") &&
            put(**db, store, "npm", "huge", "1.0.0", "huge-1.0.0.tgz", huge(false)) &&
            put(**db, store, "npm", "huge", "2.0.0", "huge-2.0.0.tgz", huge(true)) &&
            put(**db, store, "generic", "odd?name#x%y", "1.0", "odd.tar.gz",
                at::Gzip(at::Tar({{"odd-1.0/hello.txt", "hello from an odd name\n"}})));
  if (!ok) {
    std::fprintf(stderr, "fixture: could not store the packages\n");
    return 1;
  }

  config::Config cfg;
  server::uiServices deps;
  deps.cfg = &cfg;
  deps.db = db->get();
  deps.storage = &store;
  deps.logger = base::Logger(base::NewDiscardHandler());
  deps.buildInfo = {"0.1.0-test", "abc1234"};
  net::Router root;
  web::MountUI(root, deps);
  root.Get("/ui-check/release", [&store](net::ResponseWriter& w, net::Request&) {
    store.release();
    w.Write("released\n");
  });
  root.Get("/ui-check/hold", [&store](net::ResponseWriter& w, net::Request&) {
    store.hold();
    w.Write("holding\n");
  });
  root.Get("/ui-check/held", [&store](net::ResponseWriter& w, net::Request&) { w.Write(std::to_string(store.held())); });

  net::Server srv(root.AsHandler());
  if (!webcheck::ListenAndAnnounce(srv)) return 1;
  webcheck::ServeUntilStopped(srv, stop, [&store] { store.release(); });
  (void)(*db)->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
