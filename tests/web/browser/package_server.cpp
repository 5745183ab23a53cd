// A loopback server for the browser checks of the package and version
// pages: the real /ui routes with cache deletion on, over a SQLite database
// in a directory of its own, seeded with one scoped npm package of four
// versions. POST /check/push/<file> turns that file of 1.0.0 into a pushed
// archive, as a push through the hosted API replacing it would, so a page
// rendered before shows a delete button the server then refuses. Prints its
// base URL on the first line of its output and serves until SIGTERM; its
// database lives in a temporary directory of its own, removed then.
#include <cstdio>
#include <filesystem>
#include <string>

#include "net/router.h"
#include "net/server.h"
#include "store/database/db.h"
#include "support/temp_dir.h"
#include "web/browser/check_server.h"
#include "web/ui/ui.h"

using namespace tarnwick;

namespace {

constexpr std::string_view kPackage = "pkg:npm/%40tw/demo";

bool seed(database::DB& db) {
  const base::Time t0(std::chrono::seconds(1'700'000'000));
  bool ok = db.Exec("INSERT INTO packages (purl, ecosystem, name, latest_version, license, description, homepage, "
                    "repository_url) VALUES (?, 'npm', '@tw/demo', '3.0.0', 'MIT', 'A demo package', "
                    "'https://demo.example', 'https://github.com/tw/demo')",
                    {std::string(kPackage)})
                .has_value();
  // Recorded in this order, a second apart: 1.1.0, a fix of the old line,
  // comes last, so the list (newest recorded first) starts with it although
  // 3.0.0 is the newest version.
  int64_t second = 0;
  for (std::string v : {"1.0.0", "2.0.0", "3.0.0", "1.1.0"}) {
    std::string purl = std::string(kPackage) + "@" + v;
    ok = ok && db.Exec("INSERT INTO versions (purl, package_purl, license, published_at, integrity, created_at) "
                       "VALUES (?, ?, 'MIT', ?, 'sha512-demo', ?)",
                       {purl, std::string(kPackage), t0, t0 + base::Duration(std::chrono::seconds(second++))})
                   .has_value();
  }
  for (std::string file : {"demo-1.0.0.tgz", "demo-1.0.0.tgz.sig"}) {
    ok = ok && db.Exec("INSERT INTO artifacts (version_purl, filename, upstream_url, storage_path, content_hash, "
                       "size, fetched_at, hit_count, source) VALUES (?, ?, '', ?, 'abc123', 1234, ?, 7, 'upstream')",
                       {std::string(kPackage) + "@1.0.0", file, "npm/" + file, t0})
                   .has_value();
  }
  ok = ok && db.Exec("INSERT INTO vulnerabilities (vuln_id, ecosystem, package_name, severity, summary, "
                     "fixed_version, cvss_score) VALUES ('GHSA-demo', 'npm', '@tw/demo', 'high', "
                     "'Prototype pollution in demo', '2.0.0', 7.5)")
                 .has_value();
  return ok;
}

}  // namespace

int main() {
  const sigset_t stop = webcheck::BlockStopSignals();
  const std::filesystem::path dir = testsupport::MakeTempDir("package-pages-check-");
  if (dir.empty()) return 1;
  auto db = database::OpenOrCreate((dir / "proxy.db").string());
  if (!db || !seed(**db)) {
    std::fprintf(stderr, "seeding the database failed\n");
    return 1;
  }
  config::Config cfg;
  cfg.CacheDelete = true;
  server::uiServices deps;
  deps.cfg = &cfg;
  deps.db = db->get();

  net::Router root;
  web::MountUI(root, deps);
  root.Post("/check/push/{file}", [&db](net::ResponseWriter& w, net::Request& r) {
    auto n = (*db)->Exec("UPDATE artifacts SET source = 'local' WHERE version_purl = ? AND filename = ?",
                         {std::string(kPackage) + "@1.0.0", std::string(r.PathValue("file"))});
    w.WriteHeader(n ? 204 : 500);
  });

  net::Server srv(root.AsHandler());
  if (!webcheck::ListenAndAnnounce(srv)) return 1;
  webcheck::ServeUntilStopped(srv, stop);
  (void)(*db)->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
