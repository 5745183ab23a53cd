// CRAN mirroring: the index reader, its size limit, and the route against a
// loopback repository laid out as a CRAN mirror is (current tarballs under
// /src/contrib/, older ones in the archive, the index beside them).
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>

#include <fmt/format.h>

#include "base/crypto.h"
#include "core/metadata/metadata.h"
#include "core/proxy.h"
#include "core/proxy_fixture.h"
#include "identity/purl/ecosystem.h"
#include "mirror/cran.h"
#include "mirror/mirror.h"
#include "mirror/versions.h"
#include "support/fake_registry.h"
#include "support/registry_files.h"
#include "support/upstream.h"

namespace cran_mirror {

using namespace tarnwick;
using mirror::PackageVersion;
using Index = std::map<std::string, std::string>;

// Each case feeds one index text to parseCRANPackages and compares the file names it derives, as
// name_version.tar.gz, with the MD5 of each; a record with no MD5sum field maps to an empty sum.
TEST(CRANIndex, ReadsPackageVersionAndMD5OfEachRecord) {
  struct Case {
    std::string name, text;
    Index want;
  };
  // Cases cover the layout the reader accepts: blank lines split records, only a field name
  // spelled exactly at the start of a line counts, and a record lacking Package or Version yields
  // no entry.
  for (const Case& c : std::initializer_list<Case>{
           {"two records, the last without a blank line after it",
            "Package: A3\nVersion: 1.0.0\nDepends: R (>= 2.15.0), xtable, pbapply\nMD5sum: 027ebdd8affce8f0effaecfcd5f5ade2\n"
            "NeedsCompilation: no\n\nPackage: abc\nVersion: 2.2.1\nMD5sum: 0fd2c10be4e2b8aa1a3d4a3b5d2a0c7e",
            Index{{"A3_1.0.0.tar.gz", "027ebdd8affce8f0effaecfcd5f5ade2"},
                  {"abc_2.2.1.tar.gz", "0fd2c10be4e2b8aa1a3d4a3b5d2a0c7e"}}},
           {"no MD5sum, blanks around the name, CRLF line ends",
            "Package:   hello  \r\nVersion: 1.0-2\r\n\r\n", Index{{"hello_1.0-2.tar.gz", ""}}},
           {"continuation lines and fields in other cases are not fields",
            "Package: x\nImports: a,\n    Version: 9.9\nversion: 8\nVersion: 1.0\nmd5sum: ff\n", Index{{"x_1.0.tar.gz", ""}}},
           {"a repeated field: the last counts; a line without a colon is skipped",
            "Package: x\nVersion: 1\nVersion: 2\ngarbage\nMD5sum: aa\n", Index{{"x_2.tar.gz", "aa"}}},
           {"a record without a version, and blank-only lines between records",
            "Package: lonely\n \t \nPackage: y\nVersion: 3\n\n\n", Index{{"y_3.tar.gz", ""}}},
           {"nothing", "", Index{}},
       }) {
    auto got = mirror::parseCRANPackages(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    Index read;
    // Copying into a std::map makes the comparison independent of the order the result is iterated
    // in.
    for (const auto& [file, md5] : *got) read.emplace(file, md5);
    EXPECT_EQ(read, c.want) << c.name;
  }
  // A single field line of 1 << 20 bytes, one mebibyte, makes the whole index fail, while the 1
  // KiB lines of the next test pass.
  std::string longLine = "Package: x\nDescription: " + std::string(1 << 20, 'a') + "\nVersion: 1\n";
  EXPECT_FALSE(mirror::parseCRANPackages(longLine));
}

// Gzip at the fastest level: the large indexes below compress in a blink.
std::string quickGzip(std::string_view plain) {
  z_stream z{};
  // Level 1 is the fastest; windowBits 31 is zlib's 15 plus 16, which asks deflate for a gzip
  // wrapper instead of a zlib one; memLevel 9 is the largest.
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  // Sizes the buffer to deflateBound's worst case without zeroing it, so one deflate call with
  // Z_FINISH can finish the stream; the resize after deflate trims it to total_out.
  out.resize_and_overwrite(deflateBound(&z, plain.size()), [](char*, size_t n) { return n; });
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_STREAM_END rather than Z_OK shows all input was consumed and the trailer written within the
  // one buffer.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(CRANIndex, DecompressesUpToSixtyFourMebibytes) {
  // A record first, so the largest accepted index still parses; then long
  // lines of another field, which the reader passes over quickly.
  std::string text = "Package: big\nVersion: 1.0\n\n";
  // Each filler line is 6 + 1017 + 1 = 1024 bytes.
  const std::string filler = "Note: " + std::string(1017, 'x') + "\n";
  // One byte of spare capacity lets the later push_back of the over-limit byte go without
  // reallocating the 64 MiB text.
  text.reserve(mirror::kMaxCRANIndex + 1);
  while (text.size() < static_cast<size_t>(mirror::kMaxCRANIndex)) text += filler;
  // The loop overshoots by part of a filler line; cutting back leaves the text exactly
  // kMaxCRANIndex bytes, its last line unterminated.
  text.resize(mirror::kMaxCRANIndex);
  auto out = mirror::gunzipLimited(quickGzip(text));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->size(), text.size());
  auto parsed = mirror::parseCRANPackages(*out);
  ASSERT_TRUE(parsed);
  // The record at the head still parses after 64 MiB of other fields.
  EXPECT_NE(parsed->find("big_1.0.tar.gz"), parsed->end());

  // One byte past the limit; the error text gives the limit as 67108864 bytes, which is 64 × 1024
  // × 1024.
  text.push_back('x');
  out = mirror::gunzipLimited(quickGzip(text));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "index is larger than 67108864 bytes");

  // Served uncompressed, the index is read as it is; a broken stream is an error.
  EXPECT_EQ(*mirror::gunzipLimited("Package: a\n"), "Package: a\n");
  // A gzip header (its flags byte is a NUL) followed by garbage; sized from
  // the array so the NUL is kept and nothing past the literal is read.
  constexpr char broken[] = "\x1f\x8b\x08\x00 broken";
  EXPECT_FALSE(mirror::gunzipLimited(std::string(broken, sizeof broken - 1)));
}

class CRANRoute : public handler::testing::ProxyTest {
 protected:
  // Every GET on the loopback repository is answered from files, so publishIndex and tarball place
  // content at CRAN paths before a run.
  void SetUp() override {
    ProxyTest::SetUp();
    repo.Route("GET", "/*", files.Handler());
    auto versions = std::make_shared<mirror::RegistryVersions>();
    versions->Client = testsupport::NoWaitClient();
    // The version lookup is pointed at the loopback repository, and it fails the test if asked
    // about any type other than cran.
    versions->URL = [this](std::string_view type, std::string_view) -> base::Result<std::string> {
      EXPECT_EQ(type, "cran");
      return repo.URL() + "/";
    };
    m = mirror::Mirror::New(proxy_, db_.get(), store_.get(), base::Logger(base::NewDiscardHandler()), 2);
    m->Versions = versions;
    // The mirror's clock is a fixed instant plus offset, so tests move time forward only by adding
    // to offset.
    m->now = [this] { return base::Time(std::chrono::hours(480'000)) + base::Duration(offset.load()); };
  }

  void publishIndex(const std::string& text) {
    // The index is published only gzipped, at the path the route reads it from.
    files.Put("/src/contrib/PACKAGES.gz", *handler::gzipBytes(text), "application/x-gzip");
  }
  std::string tarball(const std::string& path, const std::string& bytes) {
    files.Put(path, bytes, "application/x-gzip");
    return bytes;
  }

  // Wraps the list in a Source that yields each item in order and stops at the first failing
  // yield, runs the mirror over it, and returns an empty Progress when Run itself fails.
  mirror::Progress run(std::vector<PackageVersion> list) {
    struct src : mirror::Source {
      std::vector<PackageVersion> l;
      base::Status Enumerate(const base::Context&, const mirror::Yield& y) override {
        for (auto& i : l) {
          if (auto st = y(i); !st) return st;
        }
        return base::Ok();
      }
    } s;
    s.l = std::move(list);
    auto p = m->Run(base::Context(), s);
    EXPECT_TRUE(p);
    return p ? *p : mirror::Progress{};
  }
  // Returns the error recorded for the named item, or an empty string when it has none; with
  // several errors for one name, the first wins.
  std::string errorOf(const mirror::Progress& p, std::string_view name) {
    for (const auto& e : p.Errors) {
      if (e.Name == name) return e.Error;
    }
    return "";
  }
  // Looks up the artifact by its PURL and the file name name_version.tar.gz; true only when the
  // lookup succeeds and finds a row.
  bool stored(std::string_view name, std::string_view version) {
    auto a = db_->GetArtifact(purl::MakePURLString("cran", name, version), fmt::format("{}_{}.tar.gz", name, version));
    return a && a->has_value();
  }
  int sent(std::string_view path) { return repo.Sent(path); }

  testsupport::RegistryFiles files;
  testsupport::Upstream repo;
  std::shared_ptr<mirror::Mirror> m;
  std::atomic<int64_t> offset{0};
};

INSTANTIATE_TEST_SUITE_P(, CRANRoute, ::testing::Values("sqlite"));

// hello 1.0 and plain 2.0-1 are current under /src/contrib/; hello 0.9 is absent from the index
// and lives only in the archive; bad's published MD5 is of other bytes; gone exists nowhere.
TEST_P(CRANRoute, CurrentVersionsByTheirMD5AndOlderOnesFromTheArchive) {
  const std::string hello = tarball("/src/contrib/hello_1.0.tar.gz", "hello 1.0 tarball");
  tarball("/src/contrib/Archive/hello/hello_0.9.tar.gz", "hello 0.9 tarball");
  tarball("/src/contrib/bad_1.0.tar.gz", "not what the index says");
  tarball("/src/contrib/plain_2.0-1.tar.gz", "no sum for this one");
  // plain's record has blanks around the name, no MD5sum, and no final newline; its tarball is
  // still taken, with no sum to check.
  publishIndex(fmt::format(
      "Package: hello\nVersion: 1.0\nMD5sum: {}\n\nPackage: bad\nVersion: 1.0\nMD5sum: {}\n\n"
      "Package:  plain \nVersion: 2.0-1",
      base::DigestHex(base::HashAlgorithm::MD5, hello), base::DigestHex(base::HashAlgorithm::MD5, "the real bytes")));

  auto p = run({{"cran", "hello", "1.0", std::nullopt, {}},
                {"cran", "hello", "0.9", std::nullopt, {}},
                {"cran", "bad", "1.0", std::nullopt, {}},
                {"cran", "plain", "2.0-1", std::nullopt, {}},
                {"cran", "gone", "1.0", std::nullopt, {}}});
  // 3 completed (hello 1.0, hello 0.9, plain) and 2 failed (bad, gone) account for all five items.
  EXPECT_EQ(p.Completed, 3);
  EXPECT_EQ(p.Failed, 2);
  EXPECT_TRUE(stored("hello", "1.0"));
  EXPECT_TRUE(stored("hello", "0.9"));
  EXPECT_TRUE(stored("plain", "2.0-1"));
  EXPECT_EQ(sent("/src/contrib/Archive/hello/hello_0.9.tar.gz"), 1);
  // A tarball that fails its sum is refused and kept nowhere.
  EXPECT_NE(errorOf(p, "bad"), "");
  EXPECT_FALSE(stored("bad", "1.0"));
  size_t blobs = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(blobs_)) blobs += e.is_regular_file();
  // One blob per stored tarball: hello twice and plain once; nothing of bad remains.
  EXPECT_EQ(blobs, 3u);
  // Neither current nor archived: the archive's 404.
  EXPECT_EQ(sent("/src/contrib/Archive/gone/gone_1.0.tar.gz"), 1);
  EXPECT_NE(errorOf(p, "gone"), "");
  // Five items, yet the index was fetched once.
  EXPECT_EQ(sent("/src/contrib/PACKAGES.gz"), 1);
}

// Each item fails with its own text, and across the four runs the repository must record no
// request at all.
TEST_P(CRANRoute, RefusesNamesAndVersionsBeforeAskingTheRepository) {
  struct Case {
    std::string name, version, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"2fast", "not looked at", "invalid CRAN package name \"2fast\""},
           {"data_table", "1.0", "invalid CRAN package name \"data_table\""},
           {"hello", "v1.0", "invalid CRAN version \"v1.0\""},
           {"hello", "", "invalid CRAN version \"\""},
       }) {
    auto p = run({{"cran", c.name, c.version, std::nullopt, {}}});
    EXPECT_EQ(errorOf(p, c.name), c.want) << c.name << "@" << c.version;
  }
  EXPECT_TRUE(repo.Requests().empty());
}

TEST_P(CRANRoute, OneIndexFetchPerFiveMinutesAndNoneKeptWhenItFails) {
  auto p = run({{"cran", "hello", "1.0", std::nullopt, {}}});
  // With nothing published the index fetch fails, and that failure becomes the item's error under
  // a fixed prefix.
  EXPECT_TRUE(errorOf(p, "hello").starts_with("reading src/contrib/PACKAGES: ")) << errorOf(p, "hello");

  tarball("/src/contrib/hello_1.0.tar.gz", "hello");
  tarball("/src/contrib/world_1.0.tar.gz", "world");
  publishIndex("Package: hello\nVersion: 1.0\n\nPackage: world\nVersion: 1.0\n");
  p = run({{"cran", "hello", "1.0", std::nullopt, {}}, {"cran", "world", "1.0", std::nullopt, {}}});
  EXPECT_EQ(p.Completed, 2) << errorOf(p, "hello");
  // Two fetches in all: the failed one above and one for this run, shared by both items; a kept
  // failure would have left the count at 1.
  EXPECT_EQ(sent("/src/contrib/PACKAGES.gz"), 2) << "the failed fetch was kept";

  // Just under five minutes later the cached index is still used.
  offset += base::Duration(std::chrono::minutes(5) - std::chrono::seconds(1)).count();
  run({{"cran", "hello", "1.0", std::nullopt, {}}});
  EXPECT_EQ(sent("/src/contrib/PACKAGES.gz"), 2);
  // At five minutes exactly the index is fetched again.
  offset += base::Duration(std::chrono::seconds(1)).count();
  run({{"cran", "hello", "1.0", std::nullopt, {}}});
  EXPECT_EQ(sent("/src/contrib/PACKAGES.gz"), 3);
}

}  // namespace cran_mirror
