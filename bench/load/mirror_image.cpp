// Mirroring one image from a loopback registry into file storage: the
// layers are generated here (pseudo-random, so nothing compresses them
// away), served from files by a registry in this process, and mirrored by
// MirrorImage into a fresh SQLite database and file store. Prints the
// throughput end to end, the growth of peak resident memory during the
// mirror (blobs must stream, never be held) and, for scale, what one core
// hashes with SHA-256.
//
//   tw_bench_mirror_image [LAYERS] [MIB_PER_LAYER] [WORK_DIR]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/io.h"
#include "base/log.h"
#include "core/fetch/fetcher.h"
#include "core/proxy.h"
#include "handlers/oci/handler.h"
#include "net/client.h"
#include "net/router.h"
#include "net/server.h"
#include "store/database/db.h"
#include "store/storage/storage.h"

namespace tw = tarnwick;
namespace fs = std::filesystem;

namespace {

// Generates pseudo-random layers on disk, serves them with a manifest from a loopback HTTP
// registry in this process, and times MirrorImage copying the image into a fresh database and file
// store. The serving thread reads the layer files and the manifest strings, which stay valid
// because the server is closed and joined before main returns. Peak resident memory is reset just
// before the mirror and read just after it, so the growth covers the mirror alone. A separate
// SHA-256 loop gives the single-core hashing rate to compare the throughput against.
constexpr size_t kChunk = 1 << 20;

// The peak resident set since the last reset, in KiB.
long peakRSS() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // A line reads like "VmHWM:    81234 kB"; dropping the six-character key leaves "    81234
    // kB", which stol turns into 81234 by skipping the spaces and stopping at the unit. With no
    // such line the result is -1.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}
void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Writes a layer of n MiB and returns its digest.
std::string writeLayer(const fs::path& path, size_t mib, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> chunk(kChunk / sizeof(uint64_t));
  auto h = tw::base::Hasher::New(tw::base::HashAlgorithm::SHA256);
  std::ofstream out(path, std::ios::binary);
  // Each MiB is generated, hashed and written in one pass, so the digest matches the file without
  // reading it back. Only one 1 MiB chunk of 131,072 64-bit words is held at a time.
  for (size_t i = 0; i < mib; ++i) {
    for (auto& v : chunk) v = rng();
    std::string_view bytes(reinterpret_cast<const char*>(chunk.data()), kChunk);
    h.Update(bytes);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return "sha256:" + tw::base::HexEncode(h.Finish());
}

// Serves the file named by the digest in the URL, with its fstat size as Content-Length. A missing
// file gives 404, and HEAD gets the headers only.
void serveBlob(const fs::path& dir, tw::net::ResponseWriter& w, tw::net::Request& r) {
  const std::string digest(r.PathValue("digest"));
  const fs::path path = dir / digest;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tw::net::NotFound(w, r);
  struct stat st{};
  ::fstat(fd, &st);
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Length", std::to_string(st.st_size));
  w.Header().Set("Docker-Content-Digest", digest);
  w.WriteHeader(200);
  if (r.Method != "HEAD") {
    std::vector<char> buf(256 * 1024);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      // Copies 256 KiB at a time and stops at end of file, on a read error, or when the client
      // write fails, so memory stays at one buffer whatever the blob size.
      if (n <= 0 || w.Write(std::string_view(buf.data(), static_cast<size_t>(n))).err) break;
    }
  }
  ::close(fd);
}

// Hashes 512 MiB of one repeated buffer. For example, 536,870,912 bytes hashed in 0.5 s give about
// 1074 MB/s, in decimal megabytes like the mirror figure.
double sha256Rate() {
  std::string buf(kChunk, 'x');
  const auto start = std::chrono::steady_clock::now();
  auto h = tw::base::Hasher::New(tw::base::HashAlgorithm::SHA256);
  for (int i = 0; i < 512; ++i) h.Update(buf);
  (void)h.Finish();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 512.0 * kChunk / secs / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  // The defaults are 4 layers of 64 MiB. Without a WORK_DIR, a directory named by the process id
  // is used and is removed at the end.
  const size_t layers = argc > 1 ? std::stoul(argv[1]) : 4;
  const size_t mib = argc > 2 ? std::stoul(argv[2]) : 64;
  const fs::path work = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / fmt::format("tw-mirror-{}", ::getpid());
  fs::create_directories(work / "registry");
  fs::create_directories(work / "store");

  // The image: a config and the generated layers, by digest on disk.
  std::vector<std::string> digests;
  for (size_t i = 0; i < layers; ++i) {
    // The digest is known only after writing, so each layer goes to a temporary name and is then
    // renamed to its digest, the name serveBlob looks up.
    const fs::path tmp = work / "registry" / "layer.tmp";
    const std::string d = writeLayer(tmp, mib, 0x5eed + i);
    fs::rename(tmp, work / "registry" / d);
    digests.push_back(d);
  }
  const std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers"}})";
  // The file holds exactly the hashed bytes, so the digest and size the manifest gives for the
  // config match what is served.
  const std::string configDigest = "sha256:" + tw::base::SHA256Hex(config);
  std::ofstream(work / "registry" / configDigest, std::ios::binary) << config;
  std::string manifest = fmt::format(
      R"({{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{{"mediaType":)"
      R"("application/vnd.oci.image.config.v1+json","digest":"{}","size":{}}},"layers":[)",
      configDigest, config.size());
  for (size_t i = 0; i < digests.size(); ++i) {
    // A comma precedes every entry but the first. Each size is mib * kChunk, e.g. 64 MiB =
    // 67,108,864 bytes, the length writeLayer produced.
    manifest += fmt::format(R"({}{{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":"{}","size":{}}})",
                            i ? "," : "", digests[i], mib * kChunk);
  }
  manifest += "]}";
  const std::string manifestDigest = "sha256:" + tw::base::SHA256Hex(manifest);

  tw::net::Router router;
  const fs::path blobs = work / "registry";
  router.Get("/v2/bench/image/blobs/{digest}",
             [blobs](tw::net::ResponseWriter& w, tw::net::Request& r) { serveBlob(blobs, w, r); });
  // Any reference returns the one manifest. The captured strings live in main and outlive the
  // server.
  router.Get("/v2/bench/image/manifests/{ref}", [&](tw::net::ResponseWriter& w, tw::net::Request& r) {
    w.Header().Set("Content-Type", "application/vnd.oci.image.manifest.v1+json");
    w.Header().Set("Docker-Content-Digest", manifestDigest);
    w.Header().Set("Content-Length", std::to_string(manifest.size()));
    w.WriteHeader(200);
    if (r.Method != "HEAD") (void)w.Write(manifest);
  });
  tw::net::Server srv(router.AsHandler());
  // Port 0 lets the system pick a free port, and Addr gives the bound address afterwards.
  if (auto s = srv.Listen("127.0.0.1:0"); !s) {
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    return 1;
  }
  // Serving needs its own thread because MirrorImage blocks this one while requesting from it.
  std::thread serving([&] { (void)srv.Serve(); });
  const std::string registryURL = "http://" + srv.Addr();

  auto db = tw::database::OpenOrCreate((work / "cache.db").string());
  if (!db) {
    std::fprintf(stderr, "database: %s\n", db.error().Message().c_str());
    return 1;
  }
  auto store = tw::storage::OpenBucket(tw::base::Context(), "file://" + (work / "store").string());
  if (!store) {
    std::fprintf(stderr, "storage: %s\n", store.error().Message().c_str());
    return 1;
  }
  tw::net::Client client;
  auto proxy = tw::handler::NewProxy(db->get(), store->get(), tw::fetch::NewFetcher({tw::fetch::WithHTTPClient(client)}),
                                     nullptr, tw::base::Logger(tw::base::NewDiscardHandler()));
  proxy->HTTPClient = std::make_shared<tw::net::Client>(client);
  proxy->CacheMetadata = true;
  proxy->MetadataTTL = tw::base::Minute * 5;
  auto containers = tw::handler::NewContainerHandlerWithRegistry(proxy, "http://bench", registryURL);

  // Resetting first keeps the memory used to generate the layers out of the measured growth.
  resetPeakRSS();
  const long before = peakRSS();
  const auto start = std::chrono::steady_clock::now();
  auto [res, err] = containers->MirrorImage(tw::base::Context::Background(),
                                            tw::handler::ImageRef{"", "bench/image", {"1"}}, {});
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long after = peakRSS();
  if (err) {
    std::fprintf(stderr, "mirror failed: %s\n", err.Message().c_str());
    return 1;
  }
  // The rate is Bytes over wall time in decimal MB; for example, 268,435,456 bytes in 0.8 s print
  // 336 MB/s.
  std::printf("mirrored %zu layers x %zu MiB: %d items, %lld bytes in %.2f s = %.0f MB/s (target >= 300)\n", layers,
              mib, res.Fetched, static_cast<long long>(res.Bytes), secs, static_cast<double>(res.Bytes) / secs / 1e6);
  // peakRSS is in KiB, so 40,960 KiB of growth prints 40.0 MiB.
  std::printf("peak RSS growth during the mirror: %.1f MiB (target <= 64)\n", (after - before) / 1024.0);
  std::printf("one core hashes SHA-256 at %.0f MB/s\n", sha256Rate());

  // The server stops and its thread joins before the proxy is released. The proxy goes before the
  // store and database whose pointers it was given are closed.
  srv.Close();
  serving.join();
  proxy.reset();
  (void)(*store)->Close();
  (void)(*db)->Close();
  if (argc <= 3) fs::remove_all(work);
  return 0;
}
