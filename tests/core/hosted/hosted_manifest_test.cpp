// Manifests of pushed archives, read from archives built by the real tar
// and zip tools.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "base/io.h"
#include "core/hosted/hosted.h"
#include "support/temp_dir.h"

namespace tarnwick::handler {
namespace {

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Composer reader copies the archive to the temporary directory.
    oldTmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
  }

  // Writes the files (relative path, content) into a fresh folder and runs
  // command there; returns the bytes of the archive it wrote as "out".
  std::string build(const std::vector<std::pair<std::string, std::string>>& files, std::string_view command) {
    std::string sub = fmt::format("a{}", n_++);
    for (const auto& [path, content] : files) dir_.Write(sub + "/" + path, content);
    EXPECT_EQ(dir_.Run(fmt::format("mkdir -p {0} && cd {0} && {1}", sub, command)), 0) << command;
    return dir_.Read(sub + "/out");
  }
  std::string tgz(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string names;
    for (const auto& f : files) names += " " + f.first;
    return build(files, "tar czf out" + names);
  }
  std::string zip(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string names;
    for (const auto& f : files) names += " " + f.first;
    return build(files, "zip -q out" + names + " && mv out.zip out");
  }

  base::Result<std::string> npm(const std::string& archive, std::string name = "widget",
                                std::string version = "1.0.0") {
    auto r = base::NewStringReader(archive);
    return readNPMManifest(*r, {std::move(name), std::move(version), "widget-1.0.0.tgz"});
  }
  base::Result<std::string> composer(const std::string& archive, std::string name = "acme/tools",
                                     std::string version = "2.0.0") {
    auto r = base::NewStringReader(archive);
    return readComposerManifest(*r, {std::move(name), std::move(version), "tools-2.0.0.zip"});
  }

  testing::TempDir dir_;
  std::string oldTmp_;
  int n_ = 0;
};

const std::string kWidget = "{\n  \"name\": \"widget\",\n  \"version\": \"1.0.0\",\n  \"x\": [1, 2.50, \"a b\"]\n}\n";

TEST_F(ManifestTest, NPMTakesTheFirstTopLevelPackageJSONAndCompactsIt) {
  auto m = npm(tgz({{"package/node_modules/x/package.json", R"({"name":"x","version":"9.9.9"})"},
                    {"package/package.json", kWidget}}));
  ASSERT_TRUE(m) << m.error().Message();
  // Members, order and number spelling are kept; only whitespace goes.
  EXPECT_EQ(*m, R"({"name":"widget","version":"1.0.0","x":[1,2.50,"a b"]})");
}

TEST_F(ManifestTest, NPMRefusals) {
  struct Case {
    std::string what, archive, name, wantText;
    const base::Error* want;
  };
  std::string big = R"({"name":"widget","version":"1.0.0","pad":")" + std::string(2 << 20, 'a') + "\"}";
  for (const Case& c : std::vector<Case>{
           {"manifest at the root", tgz({{"package.json", kWidget}}), "widget",
            "archive has no readable package manifest: no package.json in tarball", &ErrUnreadableManifest},
           {"not gzip", "plain bytes, not an archive", "widget", "archive has no readable package manifest: ",
            &ErrUnreadableManifest},
           {"other name case", tgz({{"package/package.json", kWidget}}), "Widget",
            "package manifest does not match the pushed name and version: package.json is widget@1.0.0",
            &ErrManifestMismatch},
           {"array manifest", tgz({{"package/package.json", "[1]"}}), "widget",
            "archive has no readable package manifest: manifest is not a JSON object: ", &ErrUnreadableManifest},
           {"trailing data", tgz({{"package/package.json", kWidget + "{}"}}), "widget",
            "archive has no readable package manifest: manifest is not a JSON object: ", &ErrUnreadableManifest},
           {"oversized manifest", tgz({{"package/package.json", big}}), "widget",
            "archive has no readable package manifest: manifest exceeds 1048576 bytes", &ErrUnreadableManifest},
       }) {
    auto m = npm(c.archive, c.name);
    ASSERT_FALSE(m) << c.what;
    EXPECT_TRUE(base::Is(m.error(), *c.want)) << c.what << ": " << m.error().Message();
    EXPECT_TRUE(m.error().Message().starts_with(c.wantText)) << c.what << ": " << m.error().Message();
  }
}

TEST_F(ManifestTest, ManifestSizeLimitIsInclusive) {
  std::string head = R"({"name":"widget","version":"1.0.0","pad":")";
  std::string exact = head + std::string(kMaxManifestBytes - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), static_cast<size_t>(kMaxManifestBytes));
  EXPECT_TRUE(npm(tgz({{"package/package.json", exact}})));
  EXPECT_FALSE(npm(tgz({{"package/package.json", exact + " "}})));
}

TEST_F(ManifestTest, ComposerEntryChoiceAndChecks) {
  const std::string tools = R"({"name": "Acme/Tools", "version": "2.0.0"})";
  struct Case {
    std::string what, archive, wantErr;  // wantErr empty: accepted
  };
  for (const Case& c : std::vector<Case>{
           {"name matches without case", zip({{"composer.json", tools}}), ""},
           {"no version member", zip({{"composer.json", R"({"name":"acme/tools"})"}}), ""},
           {"top directory", zip({{"acme-tools-1a2b/composer.json", tools}}), ""},
           {"root wins whatever the order",
            zip({{"vendor-pkg/composer.json", R"({"name":"other/pkg"})"}, {"composer.json", tools}}), ""},
           {"other version", zip({{"composer.json", R"({"name":"acme/tools","version":"3.0.0"})"}}),
            "package manifest does not match the pushed name and version: composer.json is acme/tools 3.0.0"},
           {"two top directories", zip({{"a/composer.json", tools}, {"b/composer.json", tools}}),
            "archive has no readable package manifest: no composer.json at the root and 2 in top directories"},
           {"too deep", zip({{"a/b/composer.json", tools}}),
            "archive has no readable package manifest: no composer.json in zip"},
           {"not a zip", "definitely not a zip archive, just text",
            "archive has no readable package manifest: zip: not a valid zip file"},
       }) {
    auto m = composer(c.archive);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(m) << c.what << ": " << m.error().Message();
    } else {
      ASSERT_FALSE(m) << c.what;
      EXPECT_EQ(m.error().Message(), c.wantErr) << c.what;
    }
  }
  // The copy made for reading is gone afterwards.
  EXPECT_EQ(dir_.Run("ls hosted-composer-* 2>/dev/null | grep -q ."), 1);
}

TEST_F(ManifestTest, ZipBombIsRefusedWithoutExpandingIt) {
  // 64 MiB of one byte compresses to a few dozen KiB; reading stops one
  // byte past the manifest limit.
  std::string archive = build({}, "{ printf '{\"name\":\"acme/tools\",\"x\":\"'; head -c 67108864 /dev/zero | tr '\\0' a;"
                                  " printf '\"}'; } > composer.json && zip -q -9 out composer.json && mv out.zip out"
                                  " && rm composer.json");
  ASSERT_LT(archive.size(), 1u << 20);
  auto m = composer(archive);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "archive has no readable package manifest: manifest exceeds 1048576 bytes");
}

TEST(IsTopLevelManifest, OneDirectoryDeepAfterCleaning) {
  struct Case {
    std::string_view name;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"package/package.json", true},
           {"/package.json", true},
           {"package//package.json", true},
           {"a/../b/package.json", true},
           {"package/./package.json", true},
           {"package.json", false},
           {"./package.json", false},
           {"a/b/package.json", false},
           {"package/package.json/", true},
           {"package/composer.json", false},
       }) {
    EXPECT_EQ(isTopLevelManifest(c.name, "package.json"), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::handler
