// Mirroring images into the cache against a registry that counts every
// request: platform selection in indexes, shared and foreign layers, moved
// tags, stale fallbacks and what a second run costs.
#include <fmt/format.h>

#include <thread>

#include "base/text.h"
#include "handlers/oci/oci_fixture.h"

namespace tarnwick::handler {
namespace {

using testing::OCITest;

constexpr std::string_view kManifestType = "application/vnd.oci.image.manifest.v1+json";
constexpr std::string_view kIndexType = "application/vnd.oci.image.index.v1+json";
constexpr std::string_view kLayerType = "application/vnd.oci.image.layer.v1.tar";

TEST(ParsePlatform, Forms) {
  struct Case {
    std::string_view in;
    bool ok;
    Platform want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"linux/amd64", true, {"linux", "amd64", ""}},
           {"linux/arm64/v8", true, {"linux", "arm64", "v8"}},
           {"linux/arm/", true, {"linux", "arm", ""}},
           // read as written
           {"Linux/AMD64", true, {"Linux", "AMD64", ""}},
           {" linux/amd64", true, {" linux", "amd64", ""}},
           {"linux", false, {}},
           {"/amd64", false, {}},
           {"linux/", false, {}},
           {"linux//v7", false, {}},
           {"linux/arm/v7/x", false, {}},
           {"", false, {}},
       }) {
    auto got = ParsePlatform(c.in);
    ASSERT_EQ(bool(got), c.ok) << c.in;
    if (!c.ok) {
      EXPECT_EQ(got.error().Message(), "invalid platform " + base::Quote(c.in) + ", want os/architecture[/variant]");
      continue;
    }
    EXPECT_EQ(got->OS, c.want.OS) << c.in;
    EXPECT_EQ(got->Architecture, c.want.Architecture) << c.in;
    EXPECT_EQ(got->Variant, c.want.Variant) << c.in;
  }
}

TEST(NormalizeImageRef, DockerHubNamesAndChecks) {
  const std::string hub(kDockerHubRegistry);
  const std::string digest = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string_view registry, name;
    std::vector<std::string> refs;
    std::string_view defaultURL;
    std::string_view wantRegistry, wantName;
    std::string wantErr;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "alpine", {"3.19"}, hub, "", "library/alpine", ""},
           {"", "alpine", {"3.19"}, "https://other.example", "", "alpine", ""},
           {"DOCKER.IO", "alpine", {"3.19"}, "https://other.example", "docker.io", "library/alpine", ""},
           {"Index.Docker.IO", "alpine", {"3.19"}, "", "docker.io", "library/alpine", ""},
           {"registry-1.docker.io", "team/app", {"1"}, "", "docker.io", "team/app", ""},
           {"hub.docker.com", "alpine", {digest}, "", "docker.io", "library/alpine", ""},
           // "library/" is for Docker Hub only
           {"ghcr.io", "alpine", {"1"}, hub, "ghcr.io", "alpine", ""},
           {"ghcr.io:5000", "team/app", {"1", digest}, "", "ghcr.io:5000", "team/app", ""},
           {"ghcr.io", "Alpine", {"1"}, "", "", "", "invalid repository name \"Alpine\""},
           {"", "a//b", {"1"}, hub, "", "", "invalid repository name \"a//b\""},
           {"", "a", {}, hub, "", "", "a tag or digest is required; mirroring all tags is not supported"},
           {"", "a", {"1", "bad!"}, hub, "", "", "invalid tag or digest \"bad!\""},
           {"", "a", {"sha256:" + std::string(63, 'a')}, hub, "", "",
            "invalid tag or digest \"sha256:" + std::string(63, 'a') + "\""},
           {"", "a", {"." + std::string(3, 'x')}, hub, "", "", "invalid tag or digest \".xxx\""},
           {"", "a", {std::string(129, 'x')}, hub, "", "", "invalid tag or digest \"" + std::string(129, 'x') + "\""},
       }) {
    auto got = normalizeImageRef(c.registry, c.name, c.refs, c.defaultURL);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got) << c.registry << " " << c.name;
      EXPECT_EQ(got.error().Message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got) << c.registry << " " << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->registry, c.wantRegistry) << c.registry;
    EXPECT_EQ(got->name, c.wantName) << c.registry << " " << c.name;
    EXPECT_EQ(got->references, c.refs);
  }
}

TEST(DecodeOCIManifest, MembersAndTypes) {
  auto idx = decodeOCIManifest(
      R"({"schemaVersion":2,"manifests":[{"digest":"sha256:1","platform":{"os":"linux","architecture":"arm64"},)"
      R"("annotations":{"vnd.docker.reference.type":"attestation-manifest"},"extra":[1]}],"other":{}})");
  ASSERT_TRUE(idx) << idx.error().Message();
  ASSERT_TRUE(idx->Manifests);
  ASSERT_EQ(idx->Manifests->size(), 1u);
  EXPECT_EQ((*idx->Manifests)[0].Platform->Architecture, "arm64");
  EXPECT_EQ((*idx->Manifests)[0].Annotations.at("vnd.docker.reference.type"), "attestation-manifest");

  auto empty = decodeOCIManifest(R"({"manifests":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Manifests) << "an empty list still makes an index";
  auto image = decodeOCIManifest(R"({"manifests":null,"config":{"digest":"sha256:2"},"layers":[{"urls":["u"]}]})");
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->Manifests);
  EXPECT_EQ(image->Layers[0].URLs, std::vector<std::string>{"u"});

  for (std::string_view bad : {R"([])", R"({"schemaVersion":"2"})", R"({"schemaVersion":2.5})",
                               R"({"manifests":{}})", R"({"layers":[{"urls":"u"}]})",
                               R"({"layers":[{"annotations":{"a":1}}]})", R"({"config":[]})", R"({"a":)", ""}) {
    EXPECT_FALSE(decodeOCIManifest(bad)) << bad;
  }
}

class MirrorImageTest : public OCITest {
 protected:
  struct layer {
    std::string mediaType = std::string(kLayerType);
    std::string bytes;
    std::vector<std::string> urls;
  };

  // An image manifest of a config naming arch and the layers; the blobs
  // are stored unless they are foreign.
  std::string image(const std::string& repo, const std::string& tag, const std::string& arch,
                    const std::vector<layer>& layers) {
    const std::string config = fmt::format(R"({{"architecture":"{}","os":"linux"}})", arch);
    std::string body = fmt::format(
        R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"application/vnd.oci.image.config.v1+json",)"
        R"("digest":"{}","size":{}}},"layers":[)",
        kManifestType, reg_->PutBlob(repo, config), config.size());
    for (size_t i = 0; i < layers.size(); ++i) {
      const layer& l = layers[i];
      const std::string d = l.urls.empty() ? reg_->PutBlob(repo, l.bytes) : testsupport::ociDigest(l.bytes);
      body += fmt::format(R"({}{{"mediaType":"{}","digest":"{}","size":{})", i ? "," : "", l.mediaType, d,
                          l.bytes.size());
      if (!l.urls.empty()) body += fmt::format(R"(,"urls":["{}"])", l.urls[0]);
      body += "}";
    }
    body += "]}";
    return reg_->PutManifest(repo, tag, std::string(kManifestType), body);
  }

  struct entry {
    std::string digest;
    std::string platform;  // "os/arch[/variant]"; empty: none
    std::string attests;   // the digest an attestation describes
    std::string mediaType = std::string(kManifestType);
  };
  std::string index(const std::string& repo, const std::string& tag, const std::vector<entry>& entries) {
    std::string body = fmt::format(R"({{"schemaVersion":2,"mediaType":"{}","manifests":[)", kIndexType);
    for (size_t i = 0; i < entries.size(); ++i) {
      const entry& e = entries[i];
      body += fmt::format(R"({}{{"mediaType":"{}","digest":"{}","size":1)", i ? "," : "", e.mediaType, e.digest);
      if (!e.platform.empty()) {
        auto p = ParsePlatform(e.platform);
        body += fmt::format(R"(,"platform":{{"os":"{}","architecture":"{}")", p->OS, p->Architecture);
        if (!p->Variant.empty()) body += fmt::format(R"(,"variant":"{}")", p->Variant);
        body += "}";
      }
      if (!e.attests.empty()) {
        body += fmt::format(R"(,"annotations":{{"vnd.docker.reference.type":"attestation-manifest",)"
                            R"("vnd.docker.reference.digest":"{}"}})",
                            e.attests);
      }
      body += "}";
    }
    body += "]}";
    return reg_->PutManifest(repo, tag, std::string(kIndexType), body);
  }

  std::pair<ImageResult, base::Error> mirror(std::string name, std::vector<std::string> refs,
                                             std::vector<Platform> platforms = {}, std::string registry = {}) {
    return handler_->MirrorImage(base::Context::Background(), ImageRef{registry, name, refs}, platforms);
  }

  int manifestGets(const std::string& digest) { return reg_->Count("GET", "/manifests/" + digest); }
  int blobGets(const std::string& digest) { return reg_->Count("GET", "/blobs/" + digest); }
};

// A two-platform image with an attestation for each, as build tools push.
class PlatformIndexTest : public MirrorImageTest {
 protected:
  struct images {
    std::string repo, amd, arm, amdAtt, armAtt, top;
  };
  images build(const std::string& repo) {
    images i{repo};
    i.amd = image(repo, "", "amd64", {{.bytes = "amd64 layer"}});
    i.arm = image(repo, "", "arm64", {{.bytes = "arm64 layer"}});
    i.amdAtt = image(repo, "", "unknown", {{.mediaType = "application/vnd.in-toto+json", .bytes = "att amd"}});
    i.armAtt = image(repo, "", "unknown", {{.mediaType = "application/vnd.in-toto+json", .bytes = "att arm"}});
    i.top = index(repo, "1", {{i.amd, "linux/amd64"}, {i.arm, "linux/arm64"}, {i.amdAtt, "unknown/unknown", i.amd},
                              {i.armAtt, "unknown/unknown", i.arm}});
    return i;
  }
  // The platform manifests fetched from upstream, in order.
  std::vector<std::string> fetchedChildren(const images& i) {
    std::vector<std::string> out;
    for (const std::string& s : reg_->Seen()) {
      for (const auto& [d, label] :
           {std::pair{i.amd, "amd"}, {i.arm, "arm"}, {i.amdAtt, "amdAtt"}, {i.armAtt, "armAtt"}}) {
        if (s == "GET /v2/" + i.repo + "/manifests/" + d) out.push_back(label);
      }
    }
    return out;
  }
};

TEST_P(PlatformIndexTest, SelectsPlatformsAndTheirAttestations) {
  struct Case {
    std::string repo;
    std::vector<std::string> platforms;
    std::vector<std::string> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"t/arm", {"linux/arm64/v8"}, {"arm", "armAtt"}},
           {"t/all", {}, {"amd", "arm", "amdAtt", "armAtt"}},
           {"t/both", {"linux/amd64", "/arm64"}, {"amd", "arm", "amdAtt", "armAtt"}},
           {"t/anyos", {"/amd64"}, {"amd", "amdAtt"}},
           {"t/v7", {"linux/arm64/v7"}, {}},
           {"t/windows", {"windows/amd64"}, {}},
       }) {
    const images i = build(c.repo);
    std::vector<Platform> ps;
    for (const auto& p : c.platforms) {
      auto parsed = ParsePlatform(p);
      // ParsePlatform refuses an empty OS; the mirror's callers may still
      // leave it empty to match any.
      ps.push_back(parsed ? *parsed : Platform{"", p.substr(1), ""});
    }
    auto [res, err] = mirror(c.repo, {"1"}, ps);
    if (c.want.empty()) {
      EXPECT_EQ(err.Message(), c.repo + ":1: index " + i.top + ": no manifest for the requested platforms");
      for (const std::string& s : reg_->Seen()) {
        if (s.find(c.repo) != std::string::npos) {
          EXPECT_EQ(s.find("/blobs/"), std::string::npos) << s;
        }
      }
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(fetchedChildren(i), c.want) << c.repo;
  }
}

TEST_P(PlatformIndexTest, SecondRunFetchesNothingAndPullsComeFromTheCache) {
  const images i = build("team/app");
  const std::string& arm = i.arm;
  auto [first, err] = mirror("team/app", {"1"}, {*ParsePlatform("linux/arm64")});
  ASSERT_FALSE(err) << err.Message();
  // the index (once, though asked for by tag and then by digest), the
  // arm64 manifest and its attestation, and the config and layer of each
  EXPECT_EQ(first.Fetched, 1 + 2 + 4);
  EXPECT_EQ(first.Bytes, int64_t(std::string(R"({"architecture":"arm64","os":"linux"})").size() + 11 +
                                 std::string(R"({"architecture":"unknown","os":"linux"})").size() + 7));
  EXPECT_TRUE(first.Warnings.empty());

  reg_->ClearSeen();
  auto [second, err2] = mirror("team/app", {"1"}, {*ParsePlatform("linux/arm64")});
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(second.Fetched, 0);
  EXPECT_EQ(second.Bytes, 0);
  EXPECT_TRUE(second.Warnings.empty());
  EXPECT_EQ(reg_->Seen(), std::vector<std::string>{"HEAD /v2/team/app/manifests/1"});

  // What the mirror left is what a pull reads, with upstream gone.
  reg_->FailWith(503);
  for (const std::string& path : {std::string("/team/app/manifests/1"), "/team/app/manifests/" + arm}) {
    auto w = get(path);
    EXPECT_EQ(w.code, 200) << path;
  }
  EXPECT_EQ(get("/team/app/blobs/" + testsupport::ociDigest("arm64 layer")).body, "arm64 layer");
}

TEST_P(MirrorImageTest, ForeignLayersAreSkippedAndSharedLayersFetchedOnce) {
  const layer shared{.bytes = "shared base layer"};
  const layer foreign{.mediaType = "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip",
                      .bytes = "windows base",
                      .urls = {"https://example.invalid/base"}};
  const layer nondist{.mediaType = "application/vnd.oci.image.layer.nondistributable.v1.tar", .bytes = "nd"};
  const std::string a = image("team/app", "", "amd64", {shared, foreign, {.bytes = "amd64 only"}});
  const std::string b = image("team/app", "", "arm64", {shared, nondist});
  index("team/app", "2", {{a, "linux/amd64"}, {b, "linux/arm64"}});

  auto [res, err] = mirror("team/app", {"2"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.Warnings, (std::vector<std::string>{
                              "skipped non-distributable layer " + testsupport::ociDigest("windows base"),
                              "skipped non-distributable layer " + testsupport::ociDigest("nd"),
                          }));
  EXPECT_EQ(blobGets(testsupport::ociDigest("shared base layer")), 1);
  EXPECT_EQ(blobGets(testsupport::ociDigest("windows base")), 0);
  // the index, two manifests; two configs, the shared layer and one more
  EXPECT_EQ(res.Fetched, 3 + 4);
  const int64_t configs = std::string(R"({"architecture":"amd64","os":"linux"})").size() * 2;
  EXPECT_EQ(res.Bytes, configs + int64_t(std::string("shared base layer").size() + std::string("amd64 only").size()));
}

TEST_P(MirrorImageTest, IndexesNestOneLevel) {
  const std::string img = image("team/app", "", "amd64", {{.bytes = "x"}});
  const std::string inner = index("team/app", "", {{img, "linux/amd64"}});
  index("team/app", "nested", {{inner, "", "", std::string(kIndexType)}});
  auto [ok, err] = mirror("team/app", {"nested"}, {*ParsePlatform("linux/amd64")});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(manifestGets(img), 1);

  const std::string deepest = index("team/app", "", {{inner, "", "", std::string(kIndexType)}});
  index("team/app", "deep", {{deepest, "", "", std::string(kIndexType)}});
  auto [res, err2] = mirror("team/app", {"deep"});
  EXPECT_EQ(err2.Message(), "team/app:deep: index " + inner + ": nested deeper than 2 levels");
}

TEST_P(MirrorImageTest, BadDocumentsFailTheImage) {
  const std::string schema1 = reg_->PutManifest("team/app", "old", "application/vnd.docker.distribution.manifest.v1+prettyjws",
                                                R"({"schemaVersion":1,"fsLayers":[]})");
  auto [r1, e1] = mirror("team/app", {"old"});
  EXPECT_EQ(e1.Message(), "team/app:old: manifest " + schema1 + ": schema 1 manifests are not supported");

  index("team/app", "badidx", {{"sha256:abc", "linux/amd64"}});
  auto [r2, e2] = mirror("team/app", {"badidx"});
  EXPECT_NE(e2.Message().find(": invalid digest \"sha256:abc\""), std::string::npos) << e2.Message();

  const std::string bad = reg_->PutManifest(
      "team/app", "badblob", std::string(kManifestType),
      R"({"schemaVersion":2,"config":{"digest":"sha256:1"},"layers":[]})");
  auto [r3, e3] = mirror("team/app", {"badblob"});
  EXPECT_EQ(e3.Message(), "team/app:badblob: invalid blob digest \"sha256:1\"");
  (void)bad;
}

TEST_P(MirrorImageTest, DigestAndMovedTagAreBothMirrored) {
  const std::string old = image("team/app", "3", "amd64", {{.bytes = "old"}});
  const std::string now = image("team/app", "3", "amd64", {{.bytes = "new"}});
  auto [res, err] = mirror("team/app", {old, "3"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.Warnings, std::vector<std::string>{"tag 3 now points to " + now + ", not " + old +
                                                   "; both were mirrored"});
  EXPECT_EQ(blobGets(testsupport::ociDigest("old")), 1);
  EXPECT_EQ(blobGets(testsupport::ociDigest("new")), 1);
}

TEST_P(MirrorImageTest, TagMovedByAClientDuringTheMirrorKeepsTheClientsEntry) {
  const std::string first = image("team/app", "4", "amd64", {{.bytes = "first"}});
  std::string moved;
  // While the mirror fetches the first image's layer, upstream moves the
  // tag and a client pulls it.
  reg_->OnBlobRequest([&](const std::string& digest) {
    if (digest != testsupport::ociDigest("first") || !moved.empty()) return;
    moved = image("team/app", "4", "amd64", {{.bytes = "second"}});
    EXPECT_EQ(get("/team/app/manifests/4").code, 200);
  });
  auto [res, err] = mirror("team/app", {"4"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.Warnings, std::vector<std::string>{"tag 4 moved to " + moved + " while it was mirrored; kept that entry"});
  reg_->OnBlobRequest(nullptr);
  reg_->FailWith(503);
  EXPECT_EQ(get("/team/app/manifests/4").hdr.Get("Docker-Content-Digest"), moved);
  (void)first;
}

TEST_P(MirrorImageTest, UnavailableUpstream) {
  image("team/app", "5", "amd64", {{.bytes = "five"}});
  ASSERT_FALSE(mirror("team/app", {"5"}).second);

  // Cached: the tag is mirrored from the cache with a warning.
  reg_->FailWith(503);
  auto [res, err] = mirror("team/app", {"5"});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(res.Warnings, std::vector<std::string>{"manifest 5 served from stale cache, upstream unreachable"});

  // Not cached: the failure wraps the sentinel.
  auto [res2, err2] = mirror("team/other", {"1"});
  EXPECT_TRUE(base::Is(err2, errImageUpstreamUnavailable)) << err2.Message();
  EXPECT_EQ(err2.Message(), "team/other:1: manifest 1: upstream unavailable: status 503");

  // Upstream that refuses is no reason to fall back.
  reg_->FailWith(401);
  auto [res3, err3] = mirror("team/app", {"5"});
  EXPECT_EQ(err3.Message(), "team/app:5: manifest 5: upstream status 401");
  EXPECT_FALSE(base::Is(err3, errImageUpstreamUnavailable));
}

TEST_P(MirrorImageTest, MissingChildShowsTheUpstreamErrorCut) {
  const std::string missing = "sha256:" + std::string(64, 'c');
  index("team/app", "6", {{missing, "linux/amd64"}});
  reg_->SetErrorDetail("\"" + std::string(300, 'd') + "\"");
  auto [res, err] = mirror("team/app", {"6"});
  const std::string doc = R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown","detail":")" +
                          std::string(300, 'd') + "\"}]}";
  EXPECT_EQ(err.Message(), "team/app:6: manifest " + missing + ": status 404: " + doc.substr(0, 200) + "...");
  EXPECT_EQ(res.Fetched, 1) << "the index was cached before the failure";
}

TEST_P(MirrorImageTest, UnroutedImages) {
  auto [r1, e1] = mirror("team/app", {"1"}, {}, "elsewhere.example");
  EXPECT_EQ(e1.Message(), "registry \"elsewhere.example\" is not configured as an OCI upstream");
  handler_->BlockRegistry("blocked");
  auto [r2, e2] = mirror("blocked/app", {"1"});
  EXPECT_EQ(e2.Message(), "no OCI upstream for \"blocked/app\"");
  EXPECT_TRUE(reg_->Seen().empty());
}

TEST_P(MirrorImageTest, ConcurrentMirrorsAndPulls) {
  image("team/app", "7", "amd64", {{.bytes = std::string(100000, 'z')}});
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (mirror("team/app", {"7"}).second) ++failures;
    });
    threads.emplace_back([&] {
      if (get("/team/app/manifests/7").code != 200) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto [res, err] = mirror("team/app", {"7"});
  EXPECT_FALSE(err);
  EXPECT_EQ(res.Fetched, 0);
}

TW_DIALECTS(MirrorImageTest);
TW_DIALECTS(PlatformIndexTest);

}  // namespace
}  // namespace tarnwick::handler
