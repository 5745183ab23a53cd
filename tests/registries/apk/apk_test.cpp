/*
 * Tests the apk registry client against index archives built on disk with the real tar and gzip
 * tools. Each archive is a trimmed signature tar and an index tar, gzipped as two members and
 * concatenated. A fake registry serves the archive under a repository directory, and tests count
 * its hits on the archive and on the Packages.adb probe. The parser checks cover archive layout,
 * size limits, damaged input and the line format of the index text. The client checks cover how
 * records become packages, versions, dependencies, maintainers and URLs, including sharing one
 * download across threads.
 */
#include "registries/apk/apk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "registries/core/registry.h"
#include "support/fake_registry.h"
#include "support/temp_dir.h"

namespace tarnwick::apk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Index archives as a repository's tools lay them out, made with Debian's
// tar and gzip: a signature member whose tar has no end-of-archive blocks
// (the index member's tar goes on after it), then the index member with
// "DESCRIPTION" and "APKINDEX", each tar in a gzip member of its own.
struct ArchiveOptions {
  // Members of the index tar, in order, by name and content.
  std::vector<std::pair<std::string, std::string>> members;
  // Sized so that the decompressed stream is exactly this long (a zero
  // filler member after the others); 0 for none.
  int64_t decompressedSize = 0;
  std::string trailing;  // decompressed bytes after the index tar's end
};

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Rounds up to whole 512-byte tar blocks: 15 gives 512, 512 stays 512, 0 stays 0.
int64_t padded(int64_t n) { return (n + 511) / 512 * 512; }

std::string makeArchive(const ArchiveOptions& o) {
  tarnwick::testing::TempDir dir;
  dir.Write("sig/.SIGN.RSA.builder@example.org-61a0d0ef.rsa.pub", std::string(256, '\x5a'));
  // Blocking factor 1 makes 512-byte records, so the tar ends exactly with its two zero end blocks
  // and has no record padding after them.
  EXPECT_EQ(dir.Run("tar -C sig --format=ustar -b 1 -cf sig.tar .SIGN.RSA.builder@example.org-61a0d0ef.rsa.pub"), 0);
  std::string sig = readFile(dir.path() / "sig.tar");
  // Cutting 1024 bytes leaves only the signature's header and padded data, so the decompressed
  // stream runs straight on into the index tar.
  sig.resize(sig.size() - 1024);  // the end-of-archive blocks
  std::string names;
  // Starts at the index tar's own two end blocks; each member then adds a 512-byte header plus its
  // padded content, so DESCRIPTION with 15 bytes adds 1024.
  int64_t tarSize = 1024;
  for (const auto& [name, content] : o.members) {
    dir.Write("idx/" + name, content);
    names += " '" + name + "'";
    tarSize += 512 + padded(static_cast<int64_t>(content.size()));
  }
  if (o.decompressedSize > 0) {
    // The filler's own header takes 512 and its zero content is already whole blocks. Example: the
    // signature part is 1024 bytes and one 8-byte APKINDEX gives a tarSize of 2048, so the filler
    // is the target minus 3584.
    const int64_t filler = o.decompressedSize - static_cast<int64_t>(sig.size()) - tarSize - 512;
    EXPECT_GE(filler, 0);
    // Without whole blocks the tar would pad the filler and overshoot the target size.
    EXPECT_EQ(filler % 512, 0);
    dir.Write("idx/filler", "");
    // Resizing an empty file gives zero content of the wanted length without writing it byte by
    // byte.
    std::filesystem::resize_file(dir.path() / "idx/filler", static_cast<uintmax_t>(filler));
    names += " filler";
  }
  // Names are quoted and listed in member order, so tar writes them in that order with the filler
  // last.
  EXPECT_EQ(dir.Run("tar -C idx --format=ustar -b 1 -cf idx.tar" + names), 0);
  // Trailing bytes come after the index tar's end blocks, so they count toward the decompressed
  // size but belong to no member.
  std::string idx = readFile(dir.path() / "idx.tar") + o.trailing;
  dir.Write("sig.part", sig);
  dir.Write("idx.part", idx);
  // Appending the second gzip output makes two gzip members in one file; -n leaves out the name
  // and time stamp, so the same input gives the same bytes.
  EXPECT_EQ(dir.Run("gzip -n -c sig.part > out.gz && gzip -n -1 -c idx.part >> out.gz"), 0);
  return readFile(dir.path() / "out.gz");
}

std::string archiveOf(std::string_view index) {
  return makeArchive({.members = {{"DESCRIPTION", "test repository"}, {"APKINDEX", std::string(index)}}});
}

// Two curl records, where the later one is the newer version and uses a 32-character hex checksum,
// plus libcurl, musl and ca-certificates so that dependencies and providers can resolve.
constexpr std::string_view kIndex =
    "C:Q1hyaDhnjg/uyUYWEGwgWE1pvrBF8=\n"
    "P:curl\n"
    "V:8.5.0-r0\n"
    "A:x86_64\n"
    "S:171234\n"
    "I:331776\n"
    "T:URL retrival utility and library\n"
    "U:https://curl.se/\n"
    "L:curl\n"
    "o:curl\n"
    "m:Ariadne Conill <ariadne@example.org>\n"
    "t:1701888000\n"
    "c:5f1c3a6e\n"
    "D:ca-certificates so:libc.musl-x86_64.so.1 libcurl=8.5.0-r0 !curl-old\n"
    "p:cmd:curl=8.5.0-r0\n"
    "\n"
    "C:0123456789ABCDEF0123456789abcdef\n"
    "P:curl\n"
    "V:8.6.0-r0\n"
    "A:x86_64\n"
    "S:172000\n"
    "T:URL retrieval utility and library\n"
    "U:https://curl.se/\n"
    "L:curl\n"
    "o:curl\n"
    "m:Curl Builders\n"
    "D:so:libc.musl-x86_64.so.1 libcurl=8.6.0-r0\n"
    "\n"
    "P:libcurl\n"
    "V:8.6.0-r0\n"
    "\n"
    "P:musl\n"
    "V:1.2.4_git20230717-r4\n"
    "p:so:libc.musl-x86_64.so.1=1\n"
    "\n"
    "P:ca-certificates\n"
    "V:20230506-r0\n";  // no final empty line: the record still counts

struct Repo {
  testsupport::FakeRegistry reg;
  // Must stay declared after reg, since its initializer calls reg.URL() and members are built in
  // declaration order.
  std::string dir = reg.URL() + "/alpine/v3.19/main/x86_64";
  explicit Repo(std::string_view index = kIndex) { reg.Put("/alpine/v3.19/main/x86_64/APKINDEX.tar.gz", archiveOf(index), "application/gzip"); }
  Registry client(std::string_view suffix = "") { return Registry(dir + std::string(suffix), testsupport::NoWaitClient()); }
  // Counts requests for the v3 index probe; indexReads counts downloads of the v2 archive.
  int probes() const { return reg.Hits("/alpine/v3.19/main/x86_64/Packages.adb"); }
  int indexReads() const { return reg.Hits("/alpine/v3.19/main/x86_64/APKINDEX.tar.gz"); }
};

TEST(APKClient, BaseForms) {
  struct Case {
    std::string_view suffix;
    int probes;
  };
  // A directory with or without a slash probes for Packages.adb once, while naming APKINDEX.tar.gz
  // directly skips the probe; the download URL is built from the directory in every case.
  for (const Case& c : {Case{"", 1}, Case{"/", 1}, Case{"/APKINDEX.tar.gz", 0}}) {
    Repo repo;
    Registry r = repo.client(c.suffix);
    auto pkg = r.FetchPackage({}, "alpine/curl");
    ASSERT_TRUE(pkg) << c.suffix << ": " << pkg.error().Message();
    EXPECT_EQ(repo.probes(), c.probes) << c.suffix;
    EXPECT_EQ(repo.indexReads(), 1) << c.suffix;
    EXPECT_EQ(r.URLs().Download("alpine/curl", "8.6.0-r0"), repo.dir + "/curl-8.6.0-r0.apk") << c.suffix;
  }
}

TEST(APKClient, RefusesV3Repositories) {
  Repo repo;
  Registry adb = repo.client("/Packages.adb");
  for (auto got : {adb.FetchPackage({}, "curl").error(), adb.FetchVersions({}, "curl").error(),
                   adb.FetchMaintainers({}, "curl").error(), adb.FetchDependencies({}, "curl", "1").error()}) {
    EXPECT_TRUE(base::Is(got, ErrUnsupportedV3Index));
    EXPECT_EQ(got.Message(), "apk v3 Packages.adb indexes are not supported: " + repo.dir + "/Packages.adb");
  }
  // A Packages.adb base is refused from the URL alone, so none of the four calls sends a request.
  EXPECT_TRUE(repo.reg.Requests().empty());

  // The probe's answer decides; a missing index is the index GET's own 404.
  struct Case {
    int probe;
    std::string_view want;  // empty: the index is read
  };
  // A 200 or 204 probe means a v3 repository, 404 and 403 let the v2 index be read, and 503 fails
  // as an HTTP error; every failing case reads no index.
  for (const Case& c : {Case{200, "apk v3"}, Case{204, "apk v3"}, Case{404, ""}, Case{403, ""}, Case{503, "HTTP 503"}}) {
    Repo r;
    r.reg.Fail("/alpine/v3.19/main/x86_64/Packages.adb", c.probe);
    auto got = r.client().FetchVersions({}, "curl");
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.probe << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got) << c.probe;
    EXPECT_THAT(got.error().Message(), StartsWith(std::string(c.want))) << c.probe;
    EXPECT_THAT(got.error().Message(), HasSubstr(r.dir + "/Packages.adb")) << c.probe;
    EXPECT_EQ(r.indexReads(), 0) << c.probe;
    if (c.probe >= 500) {
      const auto* h = got.error().Payload<client::HTTPError>();
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->StatusCode, 503);
      // Server errors keep the HTTP status as a payload and the probe is tried more than once.
      EXPECT_GT(r.probes(), 1) << "retried";
    }
  }

  Repo gone;
  gone.reg.Fail("/alpine/v3.19/main/x86_64/APKINDEX.tar.gz", 404);
  auto missing = gone.client().FetchPackage({}, "curl");
  ASSERT_FALSE(missing);
  // A 404 on the index itself must not look like a missing package; it keeps its HTTP payload
  // instead.
  EXPECT_FALSE(base::Is(missing.error(), core::ErrNotFound)) << "a missing index is no missing package";
  ASSERT_NE(missing.error().Payload<client::HTTPError>(), nullptr);
}

TEST(APKClient, RegisteredWithoutDefault) {
  // apk has no default URL, so an empty one fails while an explicit index URL is accepted.
  auto none = core::New("apk", "", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no registry URL configured for ecosystem: apk");
  EXPECT_EQ(core::DefaultURL("apk"), "");
  auto r = core::New("apk", "https://mirror.example/alpine/v3.19/main/x86_64/APKINDEX.tar.gz", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Ecosystem(), "apk");
}

TEST(APKArchive, DecompressedSizeLimit) {
  const std::string index = "P:a\nV:1\n";
  const std::vector<std::pair<std::string, std::string>> members{{"APKINDEX", index}};
  // The filler makes the decompressed stream exactly kMaxIndexArchive bytes, which still parses.
  auto exact = parseIndexArchive(makeArchive({.members = members, .decompressedSize = kMaxIndexArchive}));
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), 1u);

  // One trailing byte puts the stream one byte over the limit, which must fail as a malformed
  // index.
  auto over = parseIndexArchive(makeArchive({.members = members, .decompressedSize = kMaxIndexArchive, .trailing = "x"}));
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrMalformedIndex));
  EXPECT_EQ(over.error().Message(), "malformed APKINDEX: index archive larger than 67108864 bytes");
}

TEST(APKArchive, Members) {
  struct Case {
    std::string_view what;
    std::vector<std::pair<std::string, std::string>> members;
    std::string_view want;  // the first package's version, or the failure
  };
  // Only a top-level member named exactly APKINDEX counts, and its position among the members does
  // not matter; later members, including a nested path and a longer name with the same start,
  // leave the result unchanged.
  const Case cases[] = {
      {"no index", {{"DESCRIPTION", "x"}}, "malformed APKINDEX: no APKINDEX member"},
      {"index in a folder", {{"./APKINDEX", "P:a\nV:1\n"}}, "malformed APKINDEX: no APKINDEX member"},
      {"index after others", {{"DESCRIPTION", "x"}, {"APKINDEX", "P:a\nV:1\n"}}, "1"},
      {"second index ignored", {{"APKINDEX", "P:a\nV:1\n"}, {"sub/x", ""}, {"APKINDEX2", ""}}, "1"},
  };
  for (const Case& c : cases) {
    auto got = parseIndexArchive(makeArchive({.members = c.members}));
    if (got) {
      ASSERT_FALSE(got->empty()) << c.what;
      EXPECT_EQ(got->front().version, c.want) << c.what;
    } else {
      EXPECT_TRUE(base::Is(got.error(), ErrMalformedIndex)) << c.what;
      EXPECT_EQ(got.error().Message(), c.want) << c.what;
    }
  }
}

// Peak resident memory since the last reset, and the reset itself.
int64_t peakRSS() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // VmHWM is given in kB, so a line such as "VmHWM:   12345 kB" gives 12345 * 1024; stoll skips
    // the leading spaces and stops before " kB".
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  // -1 when the line is absent, which turns off the memory check below.
  return -1;
}
int64_t resetPeakRSS() {
  // Resets the peak so that the value read next is a baseline for the parse that follows.
  std::ofstream("/proc/self/clear_refs") << "5";
  return peakRSS();
}

TEST(APKArchive, HostileArchivesStopWithMalformedIndex) {
  const std::string good = archiveOf(kIndex);
  ASSERT_TRUE(parseIndexArchive(good));
  // Cuts cover empty input, a cut inside the first gzip header, cuts in the middle of the data,
  // and cuts inside the last 8-byte gzip trailer.
  for (size_t cut : {size_t{0}, size_t{5}, size_t{30}, good.size() / 3, good.size() / 2, good.size() - 9, good.size() - 1}) {
    auto got = parseIndexArchive(std::string_view(good).substr(0, cut));
    ASSERT_FALSE(got) << "cut at " << cut;
    EXPECT_TRUE(base::Is(got.error(), ErrMalformedIndex)) << "cut at " << cut << ": " << got.error().Message();
  }
  std::string flipped = good;
  // A gzip member ends with a 4-byte CRC-32 and then a 4-byte length, so size - 6 falls inside the
  // CRC.
  flipped[flipped.size() - 6] ^= 0x55;  // the last member's CRC
  auto crc = parseIndexArchive(flipped);
  ASSERT_FALSE(crc);
  EXPECT_TRUE(base::Is(crc.error(), ErrMalformedIndex)) << crc.error().Message();

  // An index member that inflates to far more than the limit.
  tarnwick::testing::TempDir dir;
  dir.Write("APKINDEX", "");
  // A gigabyte of zeros compresses far below the 10 MiB checked below, yet it inflates well past
  // the archive limit.
  std::filesystem::resize_file(dir.path() / "APKINDEX", uintmax_t{1} << 30);
  ASSERT_EQ(dir.Run("tar --format=ustar -cf - APKINDEX | gzip -1 -c > bomb.gz"), 0);
  const std::string bomb = readFile(dir.path() / "bomb.gz");
  ASSERT_LT(bomb.size(), size_t{10} << 20);
  const int64_t before = resetPeakRSS();
  auto got = parseIndexArchive(bomb);
  const int64_t growth = peakRSS() - before;
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrMalformedIndex)) << got.error().Message();
  // The memory bound holds only when the peak could be read; growth up to 80 MiB shows the parse
  // stopped at the limit instead of inflating everything.
  if (before > 0) {
    EXPECT_LE(growth, int64_t{80} << 20);
  }
}

TEST(APKIndexText, Failures) {
  struct Case {
    std::string text;
    std::string_view want;  // a prefix of the failure
  };
  const Case cases[] = {
      {"P:a\nV:1\nP\n", "malformed APKINDEX: line 3 is not a field"},
      {"P:a\nV:1\nS:abc\n", "malformed APKINDEX: line 3: parsing integer \"abc\": invalid syntax"},
      {"P:a\nV:1\nk: 1\n", "malformed APKINDEX: line 3: parsing integer \" 1\""},
      {"P:a\nV:1\nI:9223372036854775808\n", "malformed APKINDEX: line 3: parsing integer \"9223372036854775808\": value out of range"},
      {"P:a\nV:1\n\n\nP:b\n\n", "malformed APKINDEX: record ending at line 6 has no P or V field"},
      {"P:a\nV:1\n\nV:2\nA:x", "malformed APKINDEX: record ending at line 5 has no P or V field"},
      {"P:a\n:x\n", "malformed APKINDEX: line 2 is not a field"},
      {"P:a\nV:1\nT:" + std::string(kMaxIndexLine, 'x') + "\n", "malformed APKINDEX: line 3 is longer than"},
  };
  for (const Case& c : cases) {
    auto got = parseIndex(c.text);
    ASSERT_FALSE(got) << c.want;
    EXPECT_TRUE(base::Is(got.error(), ErrMalformedIndex)) << c.want;
    EXPECT_THAT(got.error().Message(), StartsWith(std::string(c.want)));
  }
  // Carriage returns, unknown letters, empty values, repeated letters and
  // extreme numbers are all fields.
  auto ok = parseIndex("\n\nP:a\r\nV:1\r\nZ:whatever\r\nT:\r\nV:2\nk:-9223372036854775808\nS:+5\n\n\n");
  // The expectations show that surrounding blank lines are skipped, CR is stripped, a repeated V
  // keeps the last value, an empty T gives an empty description, k accepts the int64 minimum, and
  // S accepts a leading plus.
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].version, "2");
  EXPECT_EQ((*ok)[0].description, "");
  EXPECT_EQ((*ok)[0].providerPriority, INT64_MIN);
  EXPECT_EQ((*ok)[0].size, 5);
  // Empty text is zero records, not an error.
  auto empty = parseIndex("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(APKClient, PackageAndVersions) {
  Repo repo;
  Registry r = repo.client();
  auto pkg = r.FetchPackage({}, "alpine/curl");
  ASSERT_TRUE(pkg) << pkg.error().Message();
  EXPECT_EQ((*pkg)->Name, "curl");
  EXPECT_EQ((*pkg)->Namespace, "alpine");
  // The newest version supplies the package fields even though its record comes second, so the
  // description is the 8.6.0-r0 one.
  EXPECT_EQ((*pkg)->LatestVersion, "8.6.0-r0");
  EXPECT_EQ((*pkg)->Description, "URL retrieval utility and library");
  EXPECT_EQ((*pkg)->Homepage, "https://curl.se/");
  EXPECT_EQ((*pkg)->Licenses, "curl");
  EXPECT_EQ(boost::json::serialize(boost::json::value_from((*pkg)->Metadata)), R"({"arch":"x86_64","origin":"curl"})");

  auto versions = r.FetchVersions({}, "alpine/curl");
  ASSERT_TRUE(versions) << versions.error().Message();
  ASSERT_EQ(versions->size(), 2u);
  const core::Version& newer = (*versions)[0];
  const core::Version& older = (*versions)[1];
  EXPECT_EQ(newer.Number, "8.6.0-r0");
  // A record without t: gets a zero time, and a 32-character hex checksum is labelled md5 and kept
  // as written, letter case included.
  EXPECT_EQ(newer.PublishedAt, base::Time{});
  EXPECT_EQ(newer.Metadata.at("checksum_algorithm"), "md5");
  EXPECT_EQ(newer.Metadata.at("checksum_hex"), "0123456789ABCDEF0123456789abcdef");
  EXPECT_FALSE(newer.Metadata.contains("checksum_covers"));
  EXPECT_FALSE(newer.Metadata.contains("provider_priority"));
  EXPECT_EQ(boost::json::serialize(newer.Metadata.at("replaces")), "[]");
  EXPECT_EQ(older.Number, "8.5.0-r0");
  EXPECT_EQ(older.PublishedAt, base::Time(std::chrono::seconds(1701888000)));
  EXPECT_EQ(older.Licenses, "curl");
  EXPECT_EQ(older.Integrity, "");
  // A Q1-prefixed checksum is labelled sha1 covering the control part, and checksum_hex is
  // expected to hold its decoding.
  EXPECT_EQ(older.Metadata.at("checksum"), "Q1hyaDhnjg/uyUYWEGwgWE1pvrBF8=");
  EXPECT_EQ(older.Metadata.at("checksum_algorithm"), "sha1");
  EXPECT_EQ(older.Metadata.at("checksum_hex"), "8726838678e0feec94616106c20584d69beb045f");
  EXPECT_EQ(older.Metadata.at("checksum_covers"), "control");
  EXPECT_EQ(older.Metadata.at("size"), 171234);
  EXPECT_EQ(older.Metadata.at("installed_size"), 331776);
  EXPECT_EQ(older.Metadata.at("maintainer"), "Ariadne Conill <ariadne@example.org>");
  EXPECT_EQ(boost::json::serialize(older.Metadata.at("provides")), R"(["cmd:curl=8.5.0-r0"])");
  ASSERT_EQ(older.Artifacts.size(), 1u);
  // The artifact URL is the repository directory plus name-version.apk, and its size comes from
  // S:.
  EXPECT_EQ(older.Artifacts[0].URL, repo.dir + "/curl-8.5.0-r0.apk");
  EXPECT_EQ(older.Artifacts[0].Filename, "curl-8.5.0-r0.apk");
  EXPECT_EQ(older.Artifacts[0].Size, 171234);
  EXPECT_EQ(older.Artifacts[0].Metadata.at("arch"), "x86_64");

  auto missing = r.FetchVersions({}, "alpine/wget");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), core::ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "apk: package alpine/wget not found");
  // Both operations and the failed lookup are served from a single download per client.
  EXPECT_EQ(repo.indexReads(), 1) << "one download per client";
}

TEST(APKClient, ChecksumsThatDoNotDecode) {
  struct Case {
    std::string_view checksum;
    bool decodes;
  };
  // Checksums that do not decode are still stored raw under checksum, but without checksum_hex;
  // the cases are short or invalid Q1 values, a 31-character hex string, a non-hex 32-character
  // string and a prefixed form.
  for (const Case& c : {Case{"Q1hyaDhnjg/uyUYWEGwgWE1pvrBF8=", true}, Case{"Q1aGVsbG8=", false}, Case{"Q1!!!", false},
                        Case{"0123456789abcdef0123456789abcde", false}, Case{"0123456789abcdef0123456789abcdeg", false},
                        Case{"sha256:abc", false}}) {
    Repo repo("P:a\nV:1\nC:" + std::string(c.checksum) + "\n");
    auto got = repo.client().FetchVersions({}, "a");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*got)[0].Metadata.at("checksum").as_string(), c.checksum);
    EXPECT_EQ((*got)[0].Metadata.contains("checksum_hex"), c.decodes) << c.checksum;
  }
}

TEST(APKIndex, Providers) {
  struct Case {
    std::string_view what, index, want;
  };
  // With equal priority, the alphabetically first name wins whatever the file order; a higher k
  // wins either way, and a version after "=" in p: is dropped.
  const Case cases[] = {
      {"equal priority: first name", "P:zeta\nV:1\np:cmd:foo\n\nP:alpha\nV:1\np:cmd:foo=2\n", "alpha"},
      {"higher priority wins", "P:alpha\nV:1\np:cmd:foo\n\nP:zeta\nV:1\nk:10\np:cmd:foo\n", "zeta"},
      {"lower priority loses", "P:zeta\nV:1\nk:10\np:cmd:foo\n\nP:alpha\nV:1\np:cmd:foo\n", "zeta"},
  };
  for (const Case& c : cases) {
    auto records = parseIndex(c.index);
    ASSERT_TRUE(records) << c.what;
    repoIndex idx = buildIndex(std::move(*records));
    EXPECT_EQ(idx.providers["cmd:foo"], c.want) << c.what;
  }
  // Version operators such as >= and ~ are cut from provided names, except at the start, where the
  // entry is kept whole.
  auto records = parseIndex("P:x\nV:1\np:=weird so:libz.so.1>=1.2 so:libq.so~2\n");
  repoIndex idx = buildIndex(std::move(*records));
  EXPECT_TRUE(idx.providers.contains("=weird")) << "an entry starting with an operator is taken whole";
  EXPECT_TRUE(idx.providers.contains("so:libz.so.1"));
  EXPECT_TRUE(idx.providers.contains("so:libq.so"));
}

TEST(APKClient, Dependencies) {
  Repo repo;
  Registry r = repo.client();
  using D = core::Dependency;
  auto curl = r.FetchDependencies({}, "alpine/curl", "8.5.0-r0");
  ASSERT_TRUE(curl) << curl.error().Message();
  // The "!" conflict is dropped, the so: name resolves to its provider musl, and "=8.5.0-r0"
  // becomes the constraint.
  EXPECT_THAT(*curl, ElementsAre(D{"ca-certificates", "", "runtime", false}, D{"musl", "", "runtime", false},
                                 D{"libcurl", "=8.5.0-r0", "runtime", false}));

  // Expected folding: duplicates collapse, a bare name is dropped when the same name also appears
  // with constraints, references to the package itself disappear, and a so: name with no provider
  // stays as written.
  Repo folding("P:app\nV:1\nD:foo foo>=1 foo>=1 foo<2 app app>2 so:libbar.so.1 bar~1\n\nP:foo\nV:1\n");
  auto got = folding.client().FetchDependencies({}, "app", "1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(D{"foo", ">=1", "runtime", false}, D{"foo", "<2", "runtime", false},
                                D{"so:libbar.so.1", "", "runtime", false}, D{"bar", "~1", "runtime", false}));

  // Versions must match exactly: 8.5.0 does not match 8.5.0-r0.
  auto noVersion = r.FetchDependencies({}, "alpine/curl", "8.5.0");
  ASSERT_FALSE(noVersion);
  EXPECT_EQ(noVersion.error().Message(), "apk: package alpine/curl version 8.5.0 not found");
}

TEST(APKClient, Maintainers) {
  struct Case {
    std::string_view text, name, email;
  };
  // Name and email are split only when the bracketed part has an @, no spaces and nothing after
  // it; otherwise the whole trimmed text is the name.
  const Case cases[] = {
      {"Natanael Copa <ncopa@example.org>", "Natanael Copa", "ncopa@example.org"},
      {"  Spaced Out   <so@example.org>", "Spaced Out", "so@example.org"},
      {"Odd <not an@example.org>", "Odd <not an@example.org>", ""},
      {"No At <nobody>", "No At <nobody>", ""},
      {"Builders <a@b> (team)", "Builders <a@b> (team)", ""},
      {"<a@b>", "", "a@b"},
      {"  just a name ", "just a name", ""},
  };
  for (const Case& c : cases) {
    Repo repo("P:a\nV:1\nm:" + std::string(c.text) + "\n");
    auto got = repo.client().FetchMaintainers({}, "a");
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), 1u) << c.text;
    EXPECT_EQ((*got)[0].Name, c.name) << c.text;
    EXPECT_EQ((*got)[0].Email, c.email) << c.text;
  }
  // A record without m: gives an empty list, not an error.
  Repo none("P:a\nV:1\n");
  auto got = none.client().FetchMaintainers({}, "a");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(APKClient, URLBuilders) {
  Registry r("https://dl.example.org/alpine/v3.19/main/x86_64", nullptr);
  const core::URLBuilder& u = r.URLs();
  EXPECT_EQ(u.PURL("alpine/curl", "8.5.0-r0"),
            "pkg:apk/alpine/curl@8.5.0-r0?repository_url=https%3A%2F%2Fdl.example.org%2Falpine%2Fv3.19%2Fmain%2Fx86_64");
  EXPECT_EQ(u.PURL("curl", ""), "pkg:apk/curl?repository_url=https%3A%2F%2Fdl.example.org%2Falpine%2Fv3.19%2Fmain%2Fx86_64");
  Registry spaced("http://h/my repo~x/", nullptr);
  // The trailing slash is dropped, a space becomes '+', and '~' is left as is.
  EXPECT_EQ(spaced.URLs().PURL("a", "1"), "pkg:apk/a@1?repository_url=http%3A%2F%2Fh%2Fmy+repo~x");
  // Download gives an empty URL for an empty name or version, a percent sign, a path, query or
  // fragment character in the version, or a backslash.
  for (auto [name, version] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"curl", ""}, {"", "1"}, {"cu%2e", "1"}, {"curl", "1/../x"}, {"curl", "1?x"}, {"curl", "1#x"}, {"a\\b", "1"}}) {
    EXPECT_EQ(u.Download(name, version), "") << name << " " << version;
  }
  EXPECT_EQ(u.Download("alpine/curl", "8.5.0-r0"), "https://dl.example.org/alpine/v3.19/main/x86_64/curl-8.5.0-r0.apk");
  EXPECT_EQ(u.Registry("curl", "1"), "");
  EXPECT_EQ(u.Documentation("curl", "1"), "");
}

TEST(APKClient, ConcurrentOperationsDownloadOnce) {
  Repo repo;
  Registry r = repo.client();
  // Holding the fake registry keeps the first request waiting, so the other threads arrive while
  // the load is in flight.
  repo.reg.Hold();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      bool good = i % 2 == 0 ? static_cast<bool>(r.FetchVersions({}, "curl")) : static_cast<bool>(r.FetchPackage({}, "musl"));
      if (good) ++ok;
    });
  }
  ASSERT_TRUE(repo.reg.WaitHeld(1));
  repo.reg.Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  // Six mixed calls share one probe and one index download.
  EXPECT_EQ(repo.indexReads(), 1);
  EXPECT_EQ(repo.probes(), 1);
}

TEST(APKClient, FailedLoadIsRetried) {
  Repo repo;
  repo.reg.Fail("/alpine/v3.19/main/x86_64/APKINDEX.tar.gz", 404);
  Registry r = repo.client();
  // A failed load is not kept: after the archive is served again, the same client loads it and
  // succeeds.
  ASSERT_FALSE(r.FetchPackage({}, "curl"));
  repo.reg.Put("/alpine/v3.19/main/x86_64/APKINDEX.tar.gz", archiveOf(kIndex), "application/gzip");
  auto got = r.FetchPackage({}, "curl");
  EXPECT_TRUE(got) << got.error().Message();
}

}  // namespace
}  // namespace tarnwick::apk
