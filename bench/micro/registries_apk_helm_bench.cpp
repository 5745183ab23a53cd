// The repository-index clients' hot paths, one core:
//  - APK: a generated index of 20,000 records, from the archive's bytes (a
//    signature member and the index member, each its own gzip member) to
//    the grouped, sorted index with its providers; bytes are index text.
//  - Helm: a generated 10 MB index.yaml decoded into chart records. The
//    Helm handler's benchmark (BM_HelmLibyamlEventsOnly) gives libyaml's
//    parser alone over an index of the same shape, the floor beneath this.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "registries/apk/index.h"
#include "registries/helm/index.h"

namespace {

using namespace tarnwick;

// One ustar member: a 512-byte header, then the content padded with zeros to a multiple of 512.
// The name is copied unchecked, so it must be under 100 bytes.
std::string ustarMember(std::string_view name, std::string_view content) {
  char h[512] = {};
  std::memcpy(h, name.data(), name.size());
  // Header fields are NUL-terminated octal text: mode 0644, owner and group 0, size, and mtime, at
  // their fixed ustar offsets.
  std::snprintf(h + 100, 8, "%07o", 0644);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(content.size()));
  std::snprintf(h + 136, 12, "%011o", 1700000000u);
  // Type flag '0' marks a regular file.
  h[156] = '0';
  // The adjacent literals join into "ustar", a NUL and "00": the eight bytes of magic and version.
  std::memcpy(h + 257, "ustar\0" "00", 8);
  // The checksum is taken with its own field set to spaces, then written as six octal digits and a
  // NUL, leaving the eighth byte a space.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  std::string out(h, 512);
  out += content;
  // The padding is (512 - size % 512) % 512: 503 zero bytes for the 9-byte "benchmark", none for a
  // size already a multiple of 512.
  out.append((512 - content.size() % 512) % 512, '\0');
  return out;
}

std::string gzip(std::string_view in) {
  z_stream z{};
  // windowBits 31 is 15 plus 16, which makes zlib write a gzip wrapper instead of a zlib one.
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // The output is sized from deflateBound with some margin, so a single Z_FINISH call compresses
  // everything, and it is then cut to total_out.
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct apkInput {
  std::string text, archive;
};

const apkInput& apkIndex() {
  static const apkInput in = [] {
    apkInput a;
    // 5,000 packages of four versions each, fields as a real index has them.
    for (int p = 0; p < 5000; ++p) {
      const std::string name = "pkg-" + std::to_string(p);
      for (int v = 0; v < 4; ++v) {
        // For p = 0 and v = 0 the version is "1.0.0-r0"; 5,000 packages with 4 versions each give
        // 20,000 records, each ending in a blank line.
        const std::string ver = std::to_string(1 + p % 7) + "." + std::to_string(v) + "." + std::to_string(p % 13) + "-r" + std::to_string(v);
        // Each package depends on package p + 1 and on so:libpkg(p + 2).so.1, which package p + 2
        // provides, so building the index has providers to resolve.
        a.text += "C:Q1" + std::string(26, static_cast<char>('A' + p % 26)) + "AA=\nP:" + name + "\nV:" + ver +
                  "\nA:x86_64\nS:" + std::to_string(10000 + p * 7) + "\nI:" + std::to_string(40000 + p * 11) +
                  "\nT:Generated package number " + std::to_string(p) + " for the index benchmark\nU:https://example.org/" + name +
                  "\nL:MIT AND (Apache-2.0 OR BSD-3-Clause)\no:" + name + "\nm:Builder Person <builder@example.org>\nt:" +
                  std::to_string(1700000000 + p) + "\nc:" + std::string(40, 'f') + "\nD:so:libc.musl-x86_64.so.1 pkg-" +
                  std::to_string((p + 1) % 5000) + ">=1.0 so:libpkg" + std::to_string((p + 2) % 5000) + ".so.1\np:so:libpkg" +
                  std::to_string(p) + ".so.1=1 cmd:" + name + "=" + ver + "\n\n";
      }
    }
    // The signature is the only member of the first gzip stream.
    std::string sig = ustarMember(".SIGN.RSA.builder@example.org-61a0d0ef.rsa.pub", std::string(256, 'Z'));
    // The index stream holds DESCRIPTION, then APKINDEX, then 1,024 zero bytes: two zero blocks,
    // which end a tar archive.
    std::string idx = ustarMember("DESCRIPTION", "benchmark") + ustarMember("APKINDEX", a.text) + std::string(1024, '\0');
    a.archive = gzip(sig) + gzip(idx);
    return a;
  }();
  return in;
}

void BM_APKIndexFromArchive20000(benchmark::State& state) {
  const apkInput& in = apkIndex();
  for (auto _ : state) {
    auto records = apk::parseIndexArchive(in.archive);
    // Anything but exactly 20,000 records stops the run, so a partial parse is never timed as a
    // success.
    if (!records || records->size() != 20000) {
      state.SkipWithError("parse failed");
      break;
    }
    apk::repoIndex idx = apk::buildIndex(std::move(*records));
    benchmark::DoNotOptimize(idx);
  }
  // Throughput is measured in bytes of index text, not compressed archive bytes.
  state.SetBytesProcessed(state.iterations() * int64_t(in.text.size()));
  state.counters["index_MB"] = double(in.text.size()) / (1 << 20);
  state.counters["archive_MB"] = double(in.archive.size()) / (1 << 20);
}
BENCHMARK(BM_APKIndexFromArchive20000)->Unit(benchmark::kMillisecond);

const std::string& helmIndex() {
  static const std::string doc = [] {
    std::string y = "apiVersion: v1\nentries:\n";
    // 700 charts with 20 versions each make 14,000 entries; v runs to versions 0.0.0 through 3.4.0
    // by v / 5 and v % 5.
    for (int c = 0; c < 700; ++c) {
      const std::string name = "chart-" + std::to_string(c);
      y += "  " + name + ":\n";
      for (int v = 0; v < 20; ++v) {
        const std::string ver = std::to_string(v / 5) + "." + std::to_string(v % 5) + ".0";
        y += "  - annotations:\n      category: Infrastructure\n      licenses: Apache-2.0\n"
             "    apiVersion: v2\n    appVersion: " + ver + "\n    created: \"2024-0" + std::to_string(1 + v % 9) +
             "-12T10:21:33.123456789Z\"\n    dependencies:\n    - name: common\n      repository: "
             "oci://registry-1.docker.io/bitnamicharts\n      tags:\n      - bitnami-common\n      version: 2.x.x\n"
             "    description: A generated chart for the decoding benchmark\n"
             "    digest: " + std::string(60, 'a') + std::to_string(1000 + v) +
             "\n    home: https://example.com/charts/" + name + "\n    keywords:\n    - demo\n    - web\n"
             "    maintainers:\n    - email: team@example.com\n      name: Team\n    name: " + name +
             "\n    sources:\n    - https://github.com/example/" + name + "\n    urls:\n    - https://charts.example.com/" + name +
             "-" + ver + ".tgz\n    version: " + ver + "\n";
      }
    }
    // "generated" follows the entries, so a decoder reads all of them before the top-level key
    // that ends the document.
    return y + "generated: \"2024-06-01T00:00:00Z\"\n";
  }();
  return doc;
}

void BM_HelmIndexDecode10MB(benchmark::State& state) {
  const std::string& in = helmIndex();
  for (auto _ : state) {
    auto idx = helm::decodeIndex(in);
    // A decode that does not yield all 700 chart names stops the run.
    if (!idx || idx->Entries.size() != 700) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(idx);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(in.size()));
  state.counters["index_MB"] = double(in.size()) / (1 << 20);
}
BENCHMARK(BM_HelmIndexDecode10MB)->Unit(benchmark::kMillisecond);

}  // namespace
