// Every POM of Debian's maven-repo (installed with maven by scripts/setup):
// real, hand-maintained files with parents, BOM imports and profiles.
#include <gtest/gtest.h>

#include <algorithm>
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
  // maven alone brings its own few hundred; other Java packages add more.
  EXPECT_GE(poms.size(), 150u);
  // Debian's packaging sometimes names a parent that no package installs
  // (libfindbugs-java's oss-parent:debian): such a chain cannot be whole,
  // but it must still resolve, with a warning naming the missing parent.
  // A POM whose chain reaches such a parent higher up is cut the same way.
  std::set<pom::GAV> orphans;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [gav, p] : poms) {
      if (!p.Parent || orphans.contains(gav)) continue;
      if (!poms.contains(p.Parent->GAV()) || orphans.contains(p.Parent->GAV())) grew = orphans.insert(gav).second;
    }
  }
  EXPECT_LT(orphans.size() * 20, poms.size()) << "most chains are whole";

  testsupport::FakeRegistry repo{std::string(kDebianRepo)};
  pom::Resolver r(std::make_shared<pom::CachingFetcher>(NewRepositoryFetcher(testsupport::NoWaitClient(), repo.URL())));
  for (const auto& [gav, p] : poms) {
    auto m = r.Resolve({}, gav);
    ASSERT_TRUE(m) << m.error().Message();
    const bool parentWarned = std::ranges::any_of((*m)->Warnings, [](const std::string& w) {
      return w.starts_with("parent ") || w.starts_with("fetch parent ");
    });
    if (orphans.contains(gav)) {
      EXPECT_TRUE(parentWarned) << gav.String();
      continue;
    }
    EXPECT_FALSE(parentWarned) << gav.String() << ": " << ((*m)->Warnings.empty() ? "" : (*m)->Warnings.front());
    EXPECT_EQ(!(*m)->Parents.empty(), p.Parent.has_value()) << gav.String();
  }
}

}  // namespace
}  // namespace tarnwick::maven
