// The comparison of two real published versions through the compare
// endpoint, over a SQLite file and a file store: its time, the process's
// peak resident size and the line counts beside those of `diff -ruN` over
// the unpacked trees.
//
//   tw_bench_compare_versions [OLD.tgz NEW.tgz] [WORK_DIR]
//
// Without tarballs, lodash 4.17.20 and 4.17.21 are fetched with `npm pack`
// (MIT licensed; the npm registry is reachable from the bench machine).
// The figures it is held to: lodash 4.17.20 -> 4.17.21 in <= 1 s and
// <= 150 MB peak RSS, the counts equal to diff's (+388 / -179).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "net/client.h"
#include "net/router.h"
#include "net/server.h"
#include "store/database/db.h"
#include "store/storage/storage.h"
#include "measure.h"
#include "web/browse/browse.h"

namespace tw = tarnwick;
namespace fs = std::filesystem;

namespace {

using tarnwick::bench::maxRSSMB;
using tarnwick::bench::seconds;

// Runs cmd through the shell and returns everything it wrote to standard output, or an empty
// string if popen fails; the exit status from pclose is not returned, so callers judge the outcome
// by the output or by the files the command leaves.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The lines `diff -ruN` adds and deletes between the two unpacked trees.
std::pair<int64_t, int64_t> diffCounts(const fs::path& work, const fs::path& oldTgz, const fs::path& newTgz) {
  // The old tarball unpacks into a and the new one into b, so diff compares the two trees under
  // matching relative paths.
  fs::create_directories(work / "a");
  fs::create_directories(work / "b");
  // The && runs the second tar only if the first one succeeded.
  run(fmt::format("tar xzf '{}' -C '{}' && tar xzf '{}' -C '{}'", oldTgz.string(), (work / "a").string(),
                  newTgz.string(), (work / "b").string()));
  // With -N, a file present on one side only is compared against an empty file, so every line of
  // an added or removed file is counted.
  std::string out = run(fmt::format("cd '{}' && diff -ruN a b", work.string()));
  std::pair<int64_t, int64_t> c;
  // Walks the output line by line; a last line without a newline is still counted because npos
  // ends the view at the end of the string.
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    std::string_view line(out.data() + at, (nl == std::string::npos ? out.size() : nl) - at);
    // The "+++ " and "--- " file headers are skipped; for example "+++ b/package/x.js" is not
    // counted but "+return a;" counts as one added line.
    if (line.starts_with("+") && !line.starts_with("+++ ")) c.first++;
    if (line.starts_with("-") && !line.starts_with("--- ")) c.second++;
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  // A work directory is taken from the command line only when both tarballs are also given; the
  // default is a temporary directory keyed by the process id, and only that one is removed at the
  // end.
  const fs::path work = argc > 3 ? fs::path(argv[3])
                                  : fs::temp_directory_path() / fmt::format("tw-compare-versions-{}", ::getpid());
  fs::create_directories(work / "store" / "npm");
  fs::path oldTgz, newTgz;
  std::string name = "lodash", oldV = "4.17.20", newV = "4.17.21";
  // Given tarballs are recorded as versions "1" and "2" of a package called "pkg", so the store
  // keys and the compare URL follow the same fixed pattern as lodash.
  if (argc > 2) {
    oldTgz = argv[1];
    newTgz = argv[2];
    oldV = "1";
    newV = "2";
    name = "pkg";
  } else {
    // npm pack names its files name-version.tgz in the work directory; its output is discarded,
    // and the existence check below catches a failed fetch.
    run(fmt::format("cd '{}' && npm pack --silent lodash@4.17.20 lodash@4.17.21 >/dev/null 2>&1", work.string()));
    oldTgz = work / "lodash-4.17.20.tgz";
    newTgz = work / "lodash-4.17.21.tgz";
  }
  if (!fs::exists(oldTgz) || !fs::exists(newTgz)) {
    std::fprintf(stderr, "no tarballs: give OLD.tgz NEW.tgz, or let npm pack fetch lodash\n");
    return 1;
  }

  auto db = tw::database::OpenOrCreate((work / "proxy.db").string());
  auto store = tw::storage::OpenBucket(tw::base::Context(), "file://" + (work / "store").string());
  if (!db || !store) {
    std::fprintf(stderr, "setup: %s\n", (!db ? db.error() : store.error()).Message().c_str());
    return 1;
  }
  // Each tarball is copied under the store key it is recorded with, so the compare endpoint finds
  // it through its version PURL.
  for (auto [path, version] : {std::pair{oldTgz, oldV}, std::pair{newTgz, newV}}) {
    std::string key = fmt::format("npm/{}-{}.tgz", name, version);
    fs::copy_file(path, work / "store" / key, fs::copy_options::overwrite_existing);
    tw::database::Package pkg{.PURL = "pkg:npm/" + name, .Ecosystem = "npm", .Name = name};
    tw::database::Version v{.PURL = fmt::format("pkg:npm/{}@{}", name, version), .PackagePURL = pkg.PURL};
    tw::database::Artifact a;
    a.VersionPURL = v.PURL;
    a.Filename = fmt::format("{}-{}.tgz", name, version);
    a.StoragePath = key;
    a.Size = static_cast<int64_t>(fs::file_size(path));
    if (!(*db)->RecordCachedArtifact(pkg, v, a)) return 1;
  }

  auto endpoints =
      std::make_shared<tw::web::ArchiveEndpoints>(**db, **store, tw::base::Logger(tw::base::NewDiscardHandler()));
  tw::net::Router router;
  router.Route("/ui", [&](tw::net::Router& r) { endpoints->Routes(r); });
  tw::net::Server srv(router.AsHandler());
  // Port 0 lets the system pick a free port; Addr reports the port actually bound.
  if (!srv.Listen("127.0.0.1:0") || !srv.Start()) return 1;
  tw::net::Client client;
  const std::string url = fmt::format("http://{}/ui/api/compare/npm/{}/{}/{}", srv.Addr(), name, oldV, newV);

  // The peak RSS so far includes the setup, so the growth from this value to the one after the
  // loop belongs to the compare requests.
  double rssBefore = maxRSSMB();
  int64_t added = 0, deleted = 0, files = 0;
  bool approximate = false;
  // Starts at 1e9 so the first run always sets it; each timing includes reading the whole body.
  double best = 1e9;
  size_t bodySize = 0;
  for (int i = 0; i < 5; i++) {
    auto t = std::chrono::steady_clock::now();
    auto resp = client.Get(tw::base::Context(), url);
    if (!resp) {
      std::fprintf(stderr, "GET %s: %s\n", url.c_str(), resp.error().Message().c_str());
      return 1;
    }
    auto body = tw::base::ReadAll(*resp->Body);
    (void)resp->Body->Close();
    best = std::min(best, seconds(t));
    if (resp->StatusCode != 200 || !body) {
      std::fprintf(stderr, "GET %s: %d\n", url.c_str(), resp->StatusCode);
      return 1;
    }
    bodySize = body->size();
    // parse, as_object and at throw if the body is not the expected JSON shape; the counts kept
    // are those of the last run.
    boost::json::object v = boost::json::parse(*body).as_object();
    added = v.at("total_added").as_int64();
    deleted = v.at("total_deleted").as_int64();
    files = static_cast<int64_t>(v.at("files").as_array().size());
    // approximate becomes true if any file entry in any of the five runs carries that key.
    for (const auto& f : v.at("files").as_array()) approximate = approximate || f.as_object().contains("approximate");
  }
  double rssAfter = maxRSSMB();
  // The trees are unpacked and diffed only after the peak RSS is read, so the buffered diff output
  // is left out of that reading.
  auto [wantAdded, wantDeleted] = diffCounts(work, oldTgz, newTgz);
  std::printf("compare %s %s -> %s: best of 5 %.3f s, %zu KB of JSON, %lld files, peak RSS %.0f MB (%.0f MB before)"
              "  [goal <= 1 s, <= 150 MB]\n",
              name.c_str(), oldV.c_str(), newV.c_str(), best, bodySize / 1024, static_cast<long long>(files), rssAfter,
              rssBefore);
  std::printf("lines: +%lld / -%lld%s; diff -ruN: +%lld / -%lld  [%s]\n", static_cast<long long>(added),
              static_cast<long long>(deleted), approximate ? " (some approximate)" : "",
              static_cast<long long>(wantAdded), static_cast<long long>(wantDeleted),
              added == wantAdded && deleted == wantDeleted ? "equal" : "DIFFERENT");
  srv.Close();
  (void)(*db)->Close();
  if (argc <= 3) fs::remove_all(work);
  // Exits 0 when the counts equal diff's, 2 when they differ, and 1 on a setup or request failure
  // above.
  return added == wantAdded && deleted == wantDeleted ? 0 : 2;
}
