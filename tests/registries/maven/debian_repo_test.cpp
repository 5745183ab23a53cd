// Every POM of Debian's maven-repo (installed with maven by scripts/setup):
// real, hand-maintained files with parents, BOM imports and profiles.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "registries/maven/maven.h"
#include "registries/pom/resolver.h"
#include "support/fake_registry.h"

namespace tarnwick::maven {
namespace {

constexpr std::string_view kDebianRepo = "/usr/share/maven-repo";

// group/artifact/version/artifact-version.pom -> its coordinate.
pom::GAV coordinateOf(const std::filesystem::path& rel) {
  std::vector<std::string> parts;
  for (const auto& p : rel) parts.push_back(p.string());
  std::string group;
  for (size_t i = 0; i + 3 < parts.size(); ++i) group += (i ? "." : "") + parts[i];
  return {group, parts[parts.size() - 3], parts[parts.size() - 2]};
}

TEST(DebianMavenRepo, EveryPOMParsesAndResolvesItsWholeChain) {
  ASSERT_TRUE(std::filesystem::is_directory(kDebianRepo)) << "scripts/setup installs maven";
  std::map<pom::GAV, pom::POM> poms;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kDebianRepo)) {
    if (!e.is_regular_file() || e.path().extension() != ".pom") continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    auto p = pom::ParsePOM(bytes);
    ASSERT_TRUE(p) << e.path() << ": " << p.error().Message();
    poms.emplace(coordinateOf(e.path().lexically_relative(kDebianRepo)), std::move(*p));
  }
  EXPECT_EQ(poms.size(), 188u);
  int parents = 0;
  for (const auto& [gav, p] : poms) {
    if (!p.Parent) continue;
    ++parents;
    EXPECT_TRUE(poms.contains(p.Parent->GAV())) << gav.String() << " has parent " << p.Parent->GAV().String();
  }
  EXPECT_EQ(parents, 124);

  testsupport::FakeRegistry repo{std::string(kDebianRepo)};
  pom::Resolver r(std::make_shared<pom::CachingFetcher>(NewRepositoryFetcher(testsupport::NoWaitClient(), repo.URL())));
  for (const auto& [gav, p] : poms) {
    auto m = r.Resolve({}, gav);
    ASSERT_TRUE(m) << m.error().Message();
    for (const std::string& w : (*m)->Warnings) {
      EXPECT_FALSE(w.starts_with("parent ") || w.starts_with("fetch parent ")) << gav.String() << ": " << w;
    }
    EXPECT_EQ(!(*m)->Parents.empty(), p.Parent.has_value()) << gav.String();
  }
}

}  // namespace
}  // namespace tarnwick::maven
