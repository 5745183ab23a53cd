// The archive endpoints of the UI under load of a big package: the
// comparison of two versions of a 10,000-file .tgz of which 1 % of the files
// changed, and the root listing of a big .tar.gz, both through the HTTP
// endpoints over a SQLite file and a file store. The archives are written
// here as streams (nothing of them is held in memory while they are made),
// so the peak resident size of the process is the comparison's.
//
//   tw_bench_archive_browse [FILES] [MB_PER_VERSION] [text|random] [WORK_DIR]
//
// The figures the endpoints are held to:
//   tw_bench_archive_browse 10000 100 text     (compare <= 2 s, <= 300 MB;
//                                               root listing >= 300 MB/s)
// "text" files are lines of words, as sources are (the .tgz is about a
// third of the size); "random" files do not compress at all.
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "archives/builders.h"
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
namespace at = tw::archives::testing;

namespace {

struct rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// One file's bytes: lines of words from a small vocabulary, or noise.
std::string content(uint64_t seed, size_t size, bool text) {
  static const char* words[] = {"return", "const", "function", "value", "index", "module", "export", "import",
                                "if", "else", "for", "while", "buffer", "length", "result", "error", "options",
                                "default", "string", "number", "object", "callback", "this", "null", "true"};
  rng r{seed | 1};
  std::string out;
  out.reserve(size + 64);
  if (!text) {
    while (out.size() < size) {
      uint64_t v = r.next();
      out.append(reinterpret_cast<const char*>(&v), 8);
    }
  } else {
    while (out.size() < size) {
      int n = 3 + int(r.next() % 9);
      out.append(std::string(2 * (r.next() % 4), ' '));
      for (int i = 0; i < n; i++) {
        out += words[r.next() % std::size(words)];
        out += i + 1 < n ? ' ' : ';';
      }
      out += '\n';
    }
  }
  out.resize(size);
  return out;
}

// Writes a gzip-compressed tar of files under "package/"; files whose index
// is a multiple of changeEvery (when not 0) get other bytes.
int64_t writeTgz(const fs::path& path, size_t files, size_t fileSize, bool text, size_t changeEvery) {
  gzFile gz = gzopen(path.c_str(), "wb6");
  for (size_t i = 0; i < files; i++) {
    uint64_t seed = i * 2654435761u + 1;
    if (changeEvery && i % changeEvery == 0) seed += 7;
    std::string name = fmt::format("package/src/d{:03d}/f{:05d}.{}", i % 100, i, text ? "js" : "bin");
    std::string body = content(seed, fileSize, text);
    if (changeEvery && i % changeEvery == 0 && text) {
      // A changed text file differs in a few lines, as an update does.
      std::string old = content(i * 2654435761u + 1, fileSize, text);
      body = old;
      body.replace(fileSize / 2, 40, std::string(40, 'x'));
    }
    std::string entry = at::TarEntry(name, body);
    gzwrite(gz, entry.data(), unsigned(entry.size()));
  }
  std::string end = at::TarEnd();
  gzwrite(gz, end.data(), unsigned(end.size()));
  gzclose(gz);
  return static_cast<int64_t>(fs::file_size(path));
}

using tarnwick::bench::cpuSeconds;
using tarnwick::bench::maxRSSMB;
using tarnwick::bench::seconds;

// GETs url and reads the whole body; the status and the body's size.
std::pair<int, int64_t> fetch(const tw::net::Client& client, const std::string& url) {
  auto resp = client.Get(tw::base::Context(), url);
  if (!resp) {
    std::fprintf(stderr, "GET %s: %s\n", url.c_str(), resp.error().Message().c_str());
    return {0, 0};
  }
  auto body = tw::base::ReadAll(*resp->Body);
  (void)resp->Body->Close();
  if (resp->StatusCode != 200) std::fprintf(stderr, "GET %s: %d %s\n", url.c_str(), resp->StatusCode, body ? body->substr(0, 200).c_str() : "");
  return {resp->StatusCode, body ? static_cast<int64_t>(body->size()) : 0};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::stoul(argv[1]) : 10000;
  const size_t mb = argc > 2 ? std::stoul(argv[2]) : 100;
  const bool text = argc > 3 ? std::string(argv[3]) != "random" : true;
  const fs::path work =
      argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path() / fmt::format("tw-archive-browse-{}", ::getpid());
  fs::create_directories(work / "store");
  const size_t fileSize = mb * 1000 * 1000 / files;

  auto db = tw::database::OpenOrCreate((work / "proxy.db").string());
  auto store = tw::storage::OpenBucket(tw::base::Context(), "file://" + (work / "store").string());
  if (!db || !store) {
    std::fprintf(stderr, "setup: %s\n", (!db ? db.error() : store.error()).Message().c_str());
    return 1;
  }

  // Both versions, and a third archive for the listing, made as streams
  // and then stored as the proxy stores a fetched file.
  auto t0 = std::chrono::steady_clock::now();
  struct version {
    const char* v;
    size_t changeEvery;
    int64_t size = 0;
  } versions[] = {{"1.0.0", 0}, {"1.1.0", 100}};
  for (auto& ver : versions) {
    fs::path p = work / fmt::format("big-{}.tgz", ver.v);
    ver.size = writeTgz(p, files, fileSize, text, ver.changeEvery);
    std::string key = fmt::format("npm/big/{}", p.filename().string());
    fs::create_directories(work / "store" / "npm" / "big");
    fs::rename(p, work / "store" / key);
    tw::database::Package pkg{.PURL = "pkg:npm/big", .Ecosystem = "npm", .Name = "big"};
    tw::database::Version v{.PURL = fmt::format("pkg:npm/big@{}", ver.v), .PackagePURL = "pkg:npm/big"};
    tw::database::Artifact a;
    a.VersionPURL = v.PURL;
    a.Filename = p.filename().string();
    a.StoragePath = key;
    a.Size = ver.size;
    if (!(*db)->RecordCachedArtifact(pkg, v, a)) return 1;
  }
  // The listing's archive: one top directory, as an sdist has, so the root
  // is found from the entries.
  fs::path listing = work / "store" / "pypi-big.tar.gz";
  int64_t listingSize = writeTgz(listing, files, fileSize, false, 0);
  {
    tw::database::Package pkg{.PURL = "pkg:pypi/big", .Ecosystem = "pypi", .Name = "big"};
    tw::database::Version v{.PURL = "pkg:pypi/big@1.0", .PackagePURL = "pkg:pypi/big"};
    tw::database::Artifact a;
    a.VersionPURL = v.PURL;
    a.Filename = "big-1.0.tar.gz";
    a.StoragePath = "pypi-big.tar.gz";
    a.Size = listingSize;
    if (!(*db)->RecordCachedArtifact(pkg, v, a)) return 1;
  }
  std::printf("made the archives in %.1f s: two versions of %zu files, %.1f MB uncompressed each, .tgz %.1f and %.1f MB; listing .tar.gz %.1f MB\n",
              seconds(t0), files, double(fileSize * files) / 1e6, double(versions[0].size) / 1e6,
              double(versions[1].size) / 1e6, double(listingSize) / 1e6);

  auto endpoints = std::make_shared<tw::web::ArchiveEndpoints>(**db, **store, tw::base::Logger(tw::base::NewDiscardHandler()));
  tw::net::Router router;
  router.Route("/ui", [&](tw::net::Router& r) { endpoints->Routes(r); });
  tw::net::Server srv(router.AsHandler());
  if (!srv.Listen("127.0.0.1:0") || !srv.Start()) return 1;
  const std::string base = "http://" + srv.Addr() + "/ui/api";
  tw::net::Client client;

  double rssBefore = maxRSSMB();
  double cpu0 = cpuSeconds();
  auto t1 = std::chrono::steady_clock::now();
  auto [status, bytes] = fetch(client, base + "/compare/npm/big/1.0.0/1.1.0");
  double compareSecs = seconds(t1);
  double compareCPU = cpuSeconds() - cpu0;
  double rssAfter = maxRSSMB();
  std::printf("compare: status %d, %.1f KB of JSON, %.2f s (CPU %.2f s), peak RSS %.0f MB (%.0f MB before)  [goal <= 2 s, <= 300 MB]\n",
              status, double(bytes) / 1e3, compareSecs, compareCPU, rssAfter, rssBefore);

  for (int i = 0; i < 3; i++) {
    auto t2 = std::chrono::steady_clock::now();
    auto [ls, lb] = fetch(client, base + "/browse/pypi/big/1.0");
    double s = seconds(t2);
    std::printf("root listing: status %d, %.1f KB, %.3f s, %.0f MB/s of archive  [goal >= 300 MB/s]\n", ls,
                double(lb) / 1e3, s, double(listingSize) / 1e6 / s);
  }
  srv.Close();
  (void)(*db)->Close();
  if (argc <= 4) fs::remove_all(work);
  return 0;
}
