// Hosted packages in the core against a real database and file storage.
#include "core/hosted/hosted.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/io.h"
#include "core/fetch/fetcher.h"
#include "core/proxy.h"
#include "core/proxy_fixture.h"
#include "store/database/db.h"
#include "store/database/db_fixture.h"
#include "store/storage/storage.h"

namespace tarnwick::handler {
namespace {

namespace fs = std::filesystem;
using database::testing::DBTest;

TEST(HostedPaths, ValidationTable) {
  struct Case {
    std::string_view eco, name, version, file;
    std::string_view wantFile;  // empty: refused
  };
  for (const Case& c : std::initializer_list<Case>{
           {"npm", "@acme/widget", "1.2.0", "", "widget-1.2.0.tgz"},
           {"npm", "widget", "1.2.0", "", "widget-1.2.0.tgz"},
           {"npm", "@acme", "1.0.0", "", "@acme-1.0.0.tgz"},
           {"npm", "acme/widget", "1.0.0", "", ""},
           {"npm", "widget", "1.0.0", "other.tgz", ""},
           {"composer", "acme/tools", "2.0.0", "", "tools-2.0.0.zip"},
           {"composer", "tools", "2.0.0", "", ""},
           {"composer", "a/b/c", "2.0.0", "", ""},
           {"generic", "tool", "1.0", "tool.bin", "tool.bin"},
           {"generic", "tool", "1.0", "", ""},
           {"generic", "a/tool", "1.0", "tool.bin", ""},
           {"generic", "tool", "..", "tool.bin", ""},
           {"generic", "tool", "1.0", "a\\b", ""},
           {"generic", "tool", "1.0", "a\tb", ""},
           {"npm", "@acme//widget", "1.0.0", "", ""},
       }) {
    auto t = HostedTargetFor(c.eco, c.name, c.version, c.file);
    if (c.wantFile.empty()) {
      ASSERT_FALSE(t) << c.eco << " " << c.name << " " << c.version << " " << c.file;
      EXPECT_TRUE(base::Is(t.error(), errInvalidHostedPath)) << t.error().Message();
    } else {
      ASSERT_TRUE(t) << c.eco << " " << c.name << ": " << t.error().Message();
      EXPECT_EQ(t->Filename, c.wantFile);
    }
  }
  auto pypi = HostedTargetFor("pypi", "x", "1.0", "");
  ASSERT_FALSE(pypi);
  EXPECT_EQ(pypi.error().Message(), "pushing packages is not supported for this ecosystem: pypi");
  EXPECT_TRUE(HostedFileInPath("generic"));
  EXPECT_FALSE(HostedFileInPath("npm"));
}

class HostedTest : public testing::ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    proxy_->HostedEnabled = true;
  }

  base::Result<HostedArtifact> push(std::string_view file, std::string body, std::string_view sha = "") {
    auto r = base::NewStringReader(std::move(body));
    return proxy_->PushLocalArtifact(base::Context(), "generic", *r, "", "tool", "1.0", file, sha);
  }
  size_t blobCount() {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(blobs_)) n += e.is_regular_file();
    return n;
  }

};

TEST_P(HostedTest, PushServeListConflictAndDelete) {
  auto a = push("tool.bin", "first file");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->SHA256, base::SHA256Hex("first file"));
  EXPECT_EQ(a->Size, 10);
  ASSERT_TRUE(push("tool.txt", "second file"));

  auto again = push("tool.bin", "other bytes");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrAlreadyPushed));

  auto hit = proxy_->GetLocalArtifact(base::Context(), "generic", "tool", "1.0", "tool.bin");
  ASSERT_TRUE(hit && *hit) << (hit ? "none" : hit.error().Message());
  auto bytes = base::ReadAll(*(*hit)->Reader);
  (void)(*hit)->Reader->Close();
  EXPECT_EQ(bytes.value_or(""), "first file");

  auto list = proxy_->LocalArtifacts("generic", "tool");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Filename, "tool.bin");
  EXPECT_EQ((*list)[0].Version, "1.0");

  ASSERT_TRUE(proxy_->DeleteLocalFile("generic", "tool", "1.0", "tool.bin"));
  auto gone = proxy_->DeleteLocalFile("generic", "tool", "1.0", "tool.bin");
  EXPECT_TRUE(!gone && base::Is(gone.error(), ErrNoPushedFile));
  ASSERT_TRUE(push("tool.bin", "pushed again"));
  ASSERT_TRUE(proxy_->DeleteLocalVersion("generic", "tool", "1.0"));
  auto none = proxy_->DeleteLocalVersion("generic", "tool", "1.0");
  EXPECT_TRUE(!none && base::Is(none.error(), ErrNoPushedVersion));
  auto empty = proxy_->LocalArtifacts("generic", "tool");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_P(HostedTest, RefusedPushesLeaveNoBlob) {
  auto bad = push("tool.bin", "bytes", std::string(64, 'a'));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrPushedDigestMismatch));
  EXPECT_EQ(bad.error().Message(), "pushed bytes don't match the expected sha256: got " + base::SHA256Hex("bytes"));

  auto r = base::NewStringReader("not a tarball");
  auto npm = proxy_->PushLocalArtifact(base::Context(), "npm", *r, "", "widget", "1.0.0", "widget-1.0.0.tgz", "");
  ASSERT_FALSE(npm);
  EXPECT_TRUE(base::Is(npm.error(), ErrUnreadableManifest));
  EXPECT_EQ(blobCount(), 0u);

  // An upper-case expected digest matches the stored lower-case one.
  auto ok = push("tool.bin", "bytes", base::ToUpperASCII(base::SHA256Hex("bytes")));
  EXPECT_TRUE(ok) << ok.error().Message();
}

TEST_P(HostedTest, HostingOffHidesPushedFilesAndHostedOnlyRules) {
  ASSERT_TRUE(push("tool.bin", "bytes"));
  proxy_->HostedNPMScopes = {"@acme"};
  proxy_->HostedComposerVendors = {"acme"};
  EXPECT_TRUE(proxy_->hostedOnly("npm", "@acme/widget"));
  EXPECT_FALSE(proxy_->hostedOnly("npm", "@Acme/widget"));
  EXPECT_TRUE(proxy_->hostedOnly("composer", "ACME/tools"));
  EXPECT_FALSE(proxy_->hostedOnly("generic", "acme/tools"));

  proxy_->HostedEnabled = false;
  auto hit = proxy_->GetLocalArtifact(base::Context(), "generic", "tool", "1.0", "tool.bin");
  ASSERT_TRUE(hit);
  EXPECT_FALSE(*hit);
  EXPECT_FALSE(proxy_->hostedOnly("npm", "@acme/widget"));
}

TW_DIALECTS(HostedTest);

}  // namespace
}  // namespace tarnwick::handler
