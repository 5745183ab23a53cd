// The registry-driven routes against loopback registries that answer as the
// public ones do, over a real database and file storage: which files a
// version's qualifiers pick, the identity each is stored under (the one its
// handler serves), what is verified, and the texts of each refusal.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/time.h"
#include "core/proxy.h"
#include "core/proxy_fixture.h"
#include "identity/purl/ecosystem.h"
#include "mirror/mirror.h"
#include "mirror/registry.h"
#include "mirror/versions.h"
#include "support/fake_registry.h"
#include "support/swift_registry.h"

namespace mirror_routes {

using namespace tarnwick;
using mirror::PackageVersion;
using Q = std::map<std::string, std::string>;
namespace bj = boost::json;

// Yields each listed item in order and returns the first failing status of yield, ending the
// enumeration there.
struct items : mirror::Source {
  std::vector<PackageVersion> list;
  base::Status Enumerate(const base::Context&, const mirror::Yield& yield) override {
    for (const auto& i : list) {
      if (auto st = yield(i); !st) return st;
    }
    return base::Ok();
  }
};

// A chart mirrorer that records what it was asked.
struct recordingCharts : mirror::ChartMirrorer {
  std::vector<std::string> asked;
  // Records each request as "repository chart version" and returns a 7-byte artifact without
  // fetching anything.
  base::Result<handler::CacheResult> MirrorChart(const base::Context&, std::string_view repository,
                                                 std::string_view chart, std::string_view version) override {
    asked.push_back(fmt::format("{} {} {}", repository, chart, version));
    handler::CacheResult r;
    r.Artifact.Size = 7;
    return r;
  }
};

class MirrorRoutes : public handler::testing::ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    auto versions = std::make_shared<mirror::RegistryVersions>();
    versions->Client = testsupport::NoWaitClient();
    // Swift lookups go to the Swift registry and every other ecosystem to the one fake registry,
    // which also stands as the Julia upstream.
    versions->URL = [this](std::string_view type, std::string_view) -> base::Result<std::string> {
      if (type == "swift") return swift.URL();
      return reg.URL();
    };
    m = mirror::Mirror::New(proxy_, db_.get(), store_.get(), base::Logger(base::NewDiscardHandler()), 1);
    m->Versions = versions;
    m->JuliaUpstream = reg.URL();
  }

  mirror::Progress run(std::vector<PackageVersion> list) {
    items src;
    src.list = std::move(list);
    auto p = m->Run(base::Context(), src);
    // A failed Run is reported and yields an empty Progress, so callers' counts read as zero.
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : mirror::Progress{};
  }
  // The one error of a run of one item, or "" when it did not fail.
  std::string failure(const PackageVersion& item) {
    auto p = run({item});
    return p.Errors.empty() ? std::string() : p.Errors.front().Error;
  }

  bool stored(std::string_view eco, std::string_view name, std::string_view version, std::string_view file) {
    // True only when the lookup succeeds and finds an artifact for that PURL and file name.
    auto a = db_->GetArtifact(purl::MakePURLString(eco, name, version), file);
    return a && a->has_value();
  }

  // Serves bytes at path on the registry; returns its URL.
  std::string file(const std::string& path, const std::string& bytes) {
    reg.Put(path, bytes, "application/octet-stream");
    return reg.URL() + path;
  }

  testsupport::FakeRegistry reg;
  testsupport::SwiftRegistry swift;
  std::shared_ptr<mirror::Mirror> m;
};

INSTANTIATE_TEST_SUITE_P(, MirrorRoutes, ::testing::Values("sqlite"));

// ---- PyPI ----

struct pyFile {
  std::string name, bytes;
  std::string sha256;  // "" for the file's own
};

// Builds a PyPI JSON document in which each file's entry takes its URL from url, its size from its
// bytes, and as sha256 either the given digest or the hash of its own bytes.
std::string pypiDocument(MirrorRoutes& t, const std::map<std::string, std::vector<pyFile>>& releases,
                         std::function<std::string(const pyFile&)> url) {
  bj::object rel;
  for (const auto& [v, files] : releases) {
    bj::array arr;
    for (const pyFile& f : files) {
      arr.push_back(bj::object{{"url", url(f)},
                               {"filename", f.name},
                               {"size", f.bytes.size()},
                               {"digests", bj::object{{"sha256", f.sha256.empty() ? base::SHA256Hex(f.bytes) : f.sha256},
                                                      {"md5", "00000000000000000000000000000000"}}},
                               {"upload_time", "2024-01-01T00:00:00"}});
    }
    rel[v] = std::move(arr);
  }
  (void)t;
  return bj::serialize(bj::object{{"info", bj::object{{"name", "demo"}, {"version", "1.0"}}}, {"releases", rel}});
}

class PyPIRoutes : public MirrorRoutes {
 protected:
  void publish(const std::map<std::string, std::vector<pyFile>>& releases) {
    // Each file is served under /packages/ab/ by its name, and that URL goes into the document.
    reg.Put("/pypi/demo/json", pypiDocument(*this, releases, [this](const pyFile& f) {
              return file("/packages/ab/" + f.name, f.bytes);
            }));
    // As the public index does for a name not written in its normal form.
    reg.Redirect("/pypi/Demo/json", 301, "/pypi/demo/json");
  }
};
INSTANTIATE_TEST_SUITE_P(, PyPIRoutes, ::testing::Values("sqlite"));

TEST_P(PyPIRoutes, EveryFileOfAVersionUnderTheIdentityItsFileNameCarries) {
  // Version 2.0 is listed with no files.
  publish({{"1.0", {{"demo-1.0-py3-none-any.whl", "wheel"}, {"demo-1.0.tar.gz", "sdist bytes"}}}, {"2.0", {}}});
  // The item spells the name Demo; the document sits at the lower-case path, with a 301 from the
  // capitalised one.
  PackageVersion item{"pypi", "Demo", "1.0", std::nullopt, {}};
  auto p = run({item});
  EXPECT_EQ(p.Completed, 1);
  // 16 bytes: "wheel" is 5 and "sdist bytes" is 11.
  EXPECT_EQ(p.Bytes, 16);
  EXPECT_TRUE(p.Errors.empty()) << p.Errors.front().Error;
  // The handler finds files by the name and version in the file name, not
  // by the spelling of the item.
  EXPECT_TRUE(stored("pypi", "demo", "1.0", "demo-1.0-py3-none-any.whl"));
  EXPECT_TRUE(stored("pypi", "demo", "1.0", "demo-1.0.tar.gz"));
  // The second run finds both files stored and skips the item; the sdist was fetched only once
  // over both runs.
  p = run({item});
  EXPECT_EQ(p.Skipped, 1);
  EXPECT_EQ(p.Bytes, 0);
  EXPECT_EQ(reg.Hits("/packages/ab/demo-1.0.tar.gz"), 1);

  struct Case {
    std::string version;
    Q q;
    std::string want;
  };
  // A file_name matching no file, a version with no files, and a version missing from the document
  // each have a fixed text.
  for (const Case& c : std::initializer_list<Case>{
           {"1.0", Q{{"file_name", "demo-1.0-cp312-none-any.whl"}}, "no file matches file_name=demo-1.0-cp312-none-any.whl"},
           {"2.0", Q{}, "version has no files"},
           {"3.0", Q{}, "listing files: not found: pypi Demo@3.0"},
       }) {
    EXPECT_EQ(failure(PackageVersion{"pypi", "Demo", c.version, c.q, {}}), c.want) << c.version;
  }
  // A chosen file alone.
  p = run({PackageVersion{"pypi", "demo", "1.0", Q{{"file_name", "demo-1.0.tar.gz"}}, {}}});
  EXPECT_EQ(p.Skipped, 1);
}

TEST_P(PyPIRoutes, StopsAtTheFirstFailingFileAndHoldsFilesToTheirSHA256) {
  publish({{"1.0",
            {{"demo-1.0-py3-none-any.whl", "wheel"},
             {"demo-1.0.tar.gz", "sdist"},
             {"demo-1.0.zip", "zip"}}},
           {"1.1", {{"demo-1.1.tar.gz", "sdist 1.1", base::SHA256Hex("other bytes")}}}});
  // The middle of the three listed files fails.
  reg.Fail("/packages/ab/demo-1.0.tar.gz", 404);
  auto p = run({PackageVersion{"pypi", "demo", "1.0", std::nullopt, {}}});
  EXPECT_EQ(p.Failed, 1);
  EXPECT_EQ(p.Completed, 0);
  EXPECT_EQ(p.Bytes, 0) << "files fetched before the failure are not counted";
  ASSERT_EQ(p.Errors.size(), 1u);
  EXPECT_TRUE(p.Errors[0].Error.starts_with("demo-1.0.tar.gz: ")) << p.Errors[0].Error;
  EXPECT_EQ(reg.Hits("/packages/ab/demo-1.0.zip"), 0) << "a file after the failing one was tried";

  // 1.1's listed digest is of other bytes, so its download is refused by digest and not stored.
  std::string err = failure(PackageVersion{"pypi", "demo", "1.1", std::nullopt, {}});
  EXPECT_TRUE(err.starts_with("demo-1.1.tar.gz: ")) << err;
  EXPECT_NE(err.find("digest"), std::string::npos) << err;
  EXPECT_FALSE(stored("pypi", "demo", "1.1", "demo-1.1.tar.gz"));
}

// ---- Conda ----

class CondaRoutes : public MirrorRoutes {
 protected:
  // Files of zlib 1.3 in two subdirs and both archive kinds; each with an
  // MD5 sum that does not match (the mirror leaves it to the handler).
  void publish() {
    // Each file's bytes are its subdir plus archive kind, so the three differ in content and size.
    bj::array files;
    for (const auto& [subdir, kind] : std::vector<std::pair<std::string, std::string>>{
             {"linux-64", ".conda"}, {"linux-64", ".tar.bz2"}, {"osx-64", ".conda"}}) {
      const std::string base = "zlib-1.3-h0" + kind;
      files.push_back(bj::object{{"version", "1.3"},
                                 {"basename", subdir + "/" + base},
                                 {"download_url", file("/conda-forge/" + subdir + "/" + base, subdir + kind)},
                                 {"md5", "0123456789abcdef0123456789abcdef"},
                                 {"size", (subdir + kind).size()},
                                 {"upload_time", "2024-01-01 00:00:00.000000+00:00"},
                                 {"attrs", bj::object{{"subdir", subdir}, {"build", "h0"}}}});
    }
    reg.Put("/package/conda-forge/zlib", bj::serialize(bj::object{{"name", "zlib"}, {"versions", bj::array{"1.3"}}, {"files", files}}));
  }
};
INSTANTIATE_TEST_SUITE_P(, CondaRoutes, ::testing::Values("sqlite"));

TEST_P(CondaRoutes, QualifiersPickSubdirAndKindAndTheChannelLeadsTheName) {
  publish();
  // subdir and type together pick only the linux-64 .conda file; the name carries the channel
  // before the slash.
  auto p = run({PackageVersion{"conda", "conda-forge/zlib", "1.3", Q{{"subdir", "linux-64"}, {"type", "conda"}}, {}}});
  EXPECT_EQ(p.Completed, 1) << (p.Errors.empty() ? "" : p.Errors[0].Error);
  // 14 bytes, the length of "linux-64.conda".
  EXPECT_EQ(p.Bytes, static_cast<int64_t>(std::string("linux-64.conda").size()));
  EXPECT_TRUE(stored("conda", "conda-forge/zlib", "1.3", "linux-64/zlib-1.3-h0.conda"));
  EXPECT_FALSE(stored("conda", "conda-forge/zlib", "1.3", "linux-64/zlib-1.3-h0.tar.bz2"));
  EXPECT_FALSE(stored("conda", "conda-forge/zlib", "1.3", "osx-64/zlib-1.3-h0.conda"));

  // With subdir alone both linux-64 kinds match, so the .tar.bz2 is now stored too.
  p = run({PackageVersion{"conda", "conda-forge/zlib", "1.3", Q{{"subdir", "linux-64"}}, {}}});
  EXPECT_EQ(p.Completed, 1);
  EXPECT_TRUE(stored("conda", "conda-forge/zlib", "1.3", "linux-64/zlib-1.3-h0.tar.bz2"));

  // The refusal lists each qualifier it matched on.
  EXPECT_EQ(failure(PackageVersion{"conda", "conda-forge/zlib", "1.3", Q{{"subdir", "win-64"}, {"build", "h0"}}, {}}),
            "no file matches subdir=win-64 build=h0");
  // Registry hits are counted before the channel-less item so the next check can show it caused no
  // request.
  const int asked = reg.Hits("/package/conda-forge/zlib");
  EXPECT_EQ(failure(PackageVersion{"conda", "zlib", "1.3", std::nullopt, {}}),
            "conda packages need a channel, such as pkg:conda/conda-forge/zlib");
  EXPECT_EQ(reg.Hits("/package/conda-forge/zlib"), asked) << "the registry was asked before the channel check";
}

// ---- Composer ----

TEST_P(MirrorRoutes, ComposerReleasesWithTheirPublishTimeAndNoBranches) {
  const std::string zip = "PK composer archive";
  // One archive URL serves all three versions, so only each version's own fields and shasum tell
  // them apart.
  const std::string url = file("/dists/acme/widget/1.0.0.zip", zip);
  bj::object versions{
      {"1.0.0", bj::object{{"version", "1.0.0"},
                           {"time", "2024-03-04T05:06:07+00:00"},
                           {"dist", bj::object{{"url", url}, {"type", "zip"}, {"shasum", base::SHA1Hex(zip)}}}}},
      {"dev-main", bj::object{{"version", "dev-main"},
                              {"dist", bj::object{{"url", url}, {"type", "zip"}, {"shasum", ""}}}}},
      {"2.0.0", bj::object{{"version", "2.0.0"},
                           {"dist", bj::object{{"url", url}, {"type", "zip"}, {"shasum", base::SHA1Hex("other")}}}}},
  };
  reg.Put("/packages/acme/widget.json",
          bj::serialize(bj::object{{"package", bj::object{{"name", "acme/widget"}, {"versions", versions}}}}));

  // The mixed-case name reaches both the registry path and the stored identity as acme/widget.
  auto p = run({PackageVersion{"composer", "Acme/Widget", "1.0.0", std::nullopt, {}}});
  EXPECT_EQ(p.Completed, 1) << (p.Errors.empty() ? "" : p.Errors[0].Error);
  EXPECT_EQ(p.Bytes, static_cast<int64_t>(zip.size()));
  auto published = proxy_->storedPublishTime(purl::MakePURLString("composer", "acme/widget", "1.0.0"));
  ASSERT_TRUE(published);
  // The publish time comes from the version's time field and formats back in UTC with a Z.
  EXPECT_EQ(base::FormatRFC3339(*published), "2024-03-04T05:06:07Z");

  EXPECT_EQ(failure(PackageVersion{"composer", "acme/widget", "dev-main", std::nullopt, {}}),
            "dev-main is a branch; Composer branches are fetched when requested, not mirrored");
  // The archive's SHA-1 is held against the bytes.
  EXPECT_NE(failure(PackageVersion{"composer", "acme/widget", "2.0.0", std::nullopt, {}}), "");
}

// ---- Helm and Swift namespaces ----

TEST_P(MirrorRoutes, HelmChartsNeedTheirRepositoryAsTheNamespace) {
  const std::string ns =
      "helm charts need the upstream.helm repository as the namespace, such as pkg:helm/{repository}/{chart}@{version}";
  // A name with no slash, an empty repository or an empty chart gets the same refusal.
  for (std::string name : {"nginx", "/nginx", "bitnami/"}) {
    EXPECT_EQ(failure(PackageVersion{"helm", name, "1.0.0", std::nullopt, {}}), ns) << name;
  }
  // A well-formed name still fails while the mirror has no Charts set.
  EXPECT_EQ(failure(PackageVersion{"helm", "bitnami/nginx", "1.0.0", std::nullopt, {}}),
            "mirroring Helm charts isn't available here");
  auto charts = std::make_shared<recordingCharts>();
  m->Charts = charts;
  auto p = run({PackageVersion{"helm", "bitnami/nginx", "15.1.0", std::nullopt, {}}});
  EXPECT_EQ(p.Completed, 1);
  // The name is split at the slash into repository and chart, and the chart mirrorer's artifact
  // completes the item.
  EXPECT_EQ(charts->asked, std::vector<std::string>{"bitnami nginx 15.1.0"});
}

TEST_P(MirrorRoutes, SwiftReleasesByScopeOrBySourceRepository) {
  // One package of scope mona with one release and a source repository URL the registry can
  // resolve.
  swift.Add({"mona", "LinkedList", {{"1.1.0", "zip of 1.1.0", "// swift-tools-version:5.7\n"}},
             {"https://github.com/mona/LinkedList"}});
  auto p = run({PackageVersion{"swift", "mona/LinkedList", "1.1.0", std::nullopt, {}}});
  EXPECT_EQ(p.Completed, 1) << (p.Errors.empty() ? "" : p.Errors[0].Error);
  EXPECT_EQ(swift.Hits("/identifiers"), 0) << "a scope and a name need no identity lookup";
  // The same release named by its source repository is resolved through /identifiers once, then
  // skipped because it is already stored.
  p = run({PackageVersion{"swift", "github.com/mona/LinkedList", "1.1.0", std::nullopt, {}}});
  EXPECT_EQ(p.Skipped, 1) << (p.Errors.empty() ? "" : p.Errors[0].Error);
  EXPECT_EQ(swift.Hits("/identifiers"), 1);

  // A bare scope, an empty name, too many segments, and a colon in the namespace all get the same
  // text naming the item.
  for (std::string name : {"mona", "mona/", "mona/Linked/List", "mo:na/LinkedList"}) {
    EXPECT_EQ(failure(PackageVersion{"swift", name, "1.1.0", std::nullopt, {}}),
              fmt::format("pkg:swift/{} needs a registry scope or a source repository as the namespace, such as "
                          "pkg:swift/apple/swift-nio or pkg:swift/github.com/apple/swift-nio",
                          name))
        << name;
  }
  // The refusal names the repository as an https URL.
  EXPECT_EQ(failure(PackageVersion{"swift", "github.com/mona/Unknown", "1.0.0", std::nullopt, {}}),
            "the Swift registry has no package for https://github.com/mona/Unknown");
}

// ---- Julia ----

TEST_P(MirrorRoutes, JuliaPackagesByUUIDInAnyCaseAndTreeHash) {
  const std::string uuid = "7876af07-990d-54b4-ab0e-23690620f79a";
  const std::string tree = "46e44e869b4d90b96bd8ed1fdcf32244fddfb6cc";
  // The package sits under its first letter and name; Package.toml holds its uuid, Versions.toml a
  // tree hash for 0.5.3 and an empty one for 0.5.4.
  reg.Put("/E/Example/Package.toml",
          fmt::format("name = \"Example\"\nuuid = \"{}\"\nrepo = \"https://github.com/JuliaLang/Example.jl.git\"\n", uuid),
          "text/plain");
  reg.Put("/E/Example/Versions.toml",
          fmt::format("[\"0.5.3\"]\ngit-tree-sha1 = \"{}\"\n\n[\"0.5.4\"]\ngit-tree-sha1 = \"\"\n", tree), "text/plain");
  // The tarball is served under the uuid and tree hash.
  file("/package/" + uuid + "/" + tree, "julia tarball");

  std::string upper = uuid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The uuid is given in upper case and still matches the registry's lower-case one.
  auto p = run({PackageVersion{"julia", "Example", "0.5.3", Q{{"uuid", upper}}, {}}});
  EXPECT_EQ(p.Completed, 1) << (p.Errors.empty() ? "" : p.Errors[0].Error);
  // Cached as the package server's route serves it: by tree hash.
  EXPECT_TRUE(stored("julia", "Example", tree, tree + ".tar.gz"));

  const std::string other = "00000000-0000-0000-0000-000000000000";
  struct Case {
    std::string version;
    Q q;
    std::string want;
  };
  // No uuid, a uuid differing from the registry's, and a version whose tree hash is empty each
  // fail with their own text.
  for (const Case& c : std::initializer_list<Case>{
           {"0.5.3", Q{}, "julia packages need a uuid qualifier, such as pkg:julia/Example@0.5.3?uuid=<uuid>"},
           {"0.5.3", Q{{"uuid", other}},
            fmt::format("Example in the General registry has uuid {}, not {}; only General packages can be mirrored",
                        uuid, other)},
           {"0.5.4", Q{{"uuid", uuid}}, "the registry lists no tree hash for this version"},
       }) {
    EXPECT_EQ(failure(PackageVersion{"julia", "Example", c.version, c.q, {}}), c.want) << c.version;
  }
}

}  // namespace mirror_routes
