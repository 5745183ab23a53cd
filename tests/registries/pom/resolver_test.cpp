/*
 * Tests the POM resolver against an in-memory repository reached through a CachingFetcher. Each
 * test writes POM texts with the small string helpers, stores them by coordinate in MemoryRepo,
 * resolves one coordinate through Fixture, and then checks the merged fields, warnings, dependency
 * resolutions and per-coordinate fetch counts. MemoryRepo sits behind the cache, so its counts
 * show only the fetches that the cache and the resolver let through. The last test covers POMURL's
 * escaping of each coordinate segment.
 */
#include "registries/pom/resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>

#include "registries/core/registry.h"

namespace tarnwick::pom {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// A repository in memory: POM texts by coordinate, parsed on every fetch,
// with the fetches counted.
class MemoryRepo final : public Fetcher {
 public:
  // Wraps the inner XML in a project element that declares the same coordinate it is filed under.
  // A second Put for that GAV replaces the text.
  void Put(const GAV& g, std::string_view inner) {
    docs_[g] = fmt::format("<project><groupId>{}</groupId><artifactId>{}</artifactId><version>{}</version>{}</project>",
                           g.GroupID, g.ArtifactID, g.Version, inner);
  }
  // The counter is bumped before the lookup, so fetches of absent coordinates are counted too.
  // Tests rely on this to assert that a missing parent was tried exactly once. The text is parsed
  // again on each call, so every successful fetch yields a new POM object.
  base::Result<POMPtr> Fetch(const base::Context&, const GAV& g) override {
    ++fetches_[g];
    auto it = docs_.find(g);
    // Tests match this exact "no POM g:a:v" text inside the resolver's warnings and errors.
    if (it == docs_.end()) return base::Fail(fmt::format("no POM {}", g.String()));
    auto p = ParsePOM(it->second);
    if (!p) return base::Fail(p.error());
    return std::make_shared<const POM>(std::move(*p));
  }
  // Returns 0 for a coordinate that was never fetched, instead of letting at() throw.
  int Fetches(const GAV& g) const { return fetches_.contains(g) ? fetches_.at(g) : 0; }
  // Sums over every fetched coordinate, including those with no stored POM.
  int Total() const {
    int n = 0;
    for (const auto& [g, c] : fetches_) n += c;
    return n;
  }

 private:
  std::map<GAV, std::string> docs_;
  std::map<GAV, int> fetches_;
};

std::string parentOf(const GAV& g) {
  return fmt::format("<parent><groupId>{}</groupId><artifactId>{}</artifactId><version>{}</version></parent>", g.GroupID,
                     g.ArtifactID, g.Version);
}
// Builds a single BOM import: type pom and scope import. The version is inserted as written, so it
// may be a property reference.
std::string importOf(const GAV& g) {
  return fmt::format(
      "<dependencyManagement><dependencies><dependency><groupId>{}</groupId><artifactId>{}</artifactId>"
      "<version>{}</version><type>pom</type><scope>import</scope></dependency></dependencies></dependencyManagement>",
      g.GroupID, g.ArtifactID, g.Version);
}
// The group is fixed to "g". Each call emits its own dependencyManagement element, so two
// concatenated calls give a POM with two such blocks.
std::string managed(std::string_view artifact, std::string_view version) {
  return fmt::format(
      "<dependencyManagement><dependencies><dependency><groupId>g</groupId><artifactId>{}</artifactId>"
      "<version>{}</version></dependency></dependencies></dependencyManagement>",
      artifact, version);
}
// The dependency carries no version, so its version can only come from management.
std::string depOn(std::string_view artifact) {
  return fmt::format("<dependencies><dependency><groupId>g</groupId><artifactId>{}</artifactId></dependency></dependencies>",
                     artifact);
}

// The same MemoryRepo is held here and inside the CachingFetcher, so tests can read fetch counts
// while the resolver goes through the cache.
struct Fixture {
  std::shared_ptr<MemoryRepo> repo = std::make_shared<MemoryRepo>();
  Resolver r{std::make_shared<CachingFetcher>(repo)};
  // A failed resolve is recorded as a test failure, but an empty EffectivePOM is returned instead
  // of null so that later field checks still run.
  ModelPtr resolve(const GAV& g, const Options& o = {}) {
    auto m = r.Resolve({}, g, o);
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : std::make_shared<EffectivePOM>();
  }
};

// The chain is app, then mid, then root. Mid imports bom at version ${bom.version}, which resolves
// to "2" from root's properties. Artifact x is managed by both root and the BOM; y is managed only
// by the BOM.
TEST(Resolver, InheritsAndImports) {
  Fixture f;
  const GAV root{"g", "root", "1"}, mid{"g", "mid", "1"}, bom{"g", "bom", "2"}, app{"g", "app", "1.0"};
  f.repo->Put(root, "<licenses><license><name>MIT</name></license></licenses><url>https://${project.artifactId}</url>"
                    "<properties><bom.version>2</bom.version></properties>" + managed("x", "root-wins"));
  // The padded description uses ${project.artifactId}. The expected "From app" shows that the text
  // is trimmed and interpolated against the requested project, not against mid.
  f.repo->Put(mid, parentOf(root) + "<description>  From ${project.artifactId}  </description>" + importOf({"g", "bom", "${bom.version}"}));
  f.repo->Put(bom, managed("x", "bom") + managed("y", "1.5"));
  f.repo->Put(app, parentOf(mid) + "<distributionManagement><relocation><groupId>n</groupId></relocation></distributionManagement>" +
                       depOn("x") + depOn("y"));
  ModelPtr m = f.resolve(app);
  EXPECT_EQ(m->GAV, app);
  EXPECT_EQ(m->Packaging, "jar");
  EXPECT_EQ(m->Description, "From app");
  EXPECT_EQ(m->URL, "https://app");
  ASSERT_EQ(m->Licenses.size(), 1u);
  EXPECT_THAT(m->Parents, ElementsAre(mid, root));
  ASSERT_EQ(m->Dependencies.size(), 2u);
  EXPECT_EQ(m->Dependencies[0].Version, "root-wins") << "inherited management wins over an import";
  EXPECT_EQ(m->Dependencies[1].Version, "1.5");
  ASSERT_TRUE(m->Relocation);
  EXPECT_EQ(m->Relocation->GroupID, "n");
  // project.version is taken from the requested POM, "1.0", not from any ancestor.
  EXPECT_EQ(m->Properties.at("project.version"), "1.0");
  EXPECT_THAT(m->Warnings, IsEmpty());

  // An ancestor's relocation and packaging are never taken.
  f.repo->Put({"g", "child", "1"}, parentOf(app));
  ModelPtr child = f.resolve({"g", "child", "1"});
  EXPECT_FALSE(child->Relocation);
  EXPECT_EQ(child->Packaging, "jar");
}

// Each pN names p(N+1) as its parent and depends on an unmanaged "d". With 32 links the top POM
// p32 has no parent, and all 32 parents are kept. With 33 links the 33rd parent, p33, is never
// fetched. In the cycle case p2 points back to p0, which gives two parents and a warning.
TEST(Resolver, ParentChainLimits) {
  struct Case {
    std::string name;
    int chainLength;  // parents above the requested POM
    bool cycle;
    std::vector<std::string> warnings;
    int parents;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"32 parents", 32, false, {}, 32},
           {"33 parents", 33, false, {"parent chain exceeds 32 levels at g:p33:1"}, 32},
           {"cycle back to the start", 3, true, {"parent cycle detected at g:p0:1"}, 2},
       }) {
    Fixture f;
    for (int i = 0; i < c.chainLength; ++i) {
      // "p0" is substituted only for the last link of the cycle case. Otherwise next is empty and
      // the following numbered POM is used.
      const std::string_view next = (c.cycle && i + 1 == c.chainLength) ? "p0" : "";
      const GAV parent{"g", next.empty() ? fmt::format("p{}", i + 1) : std::string(next), "1"};
      f.repo->Put({"g", fmt::format("p{}", i), "1"}, parentOf(parent) + depOn("d"));
    }
    // The top POM has no parent. In the cycle case p3 is stored but never reached.
    f.repo->Put({"g", fmt::format("p{}", c.chainLength), "1"}, "");
    ModelPtr m = f.resolve({"g", "p0", "1"});
    EXPECT_EQ(m->Warnings, c.warnings) << c.name;
    EXPECT_EQ(static_cast<int>(m->Parents.size()), c.parents) << c.name;
    // p33 is never fetched: the 32 case stops at p32 and the 33 case stops at the limit.
    EXPECT_EQ(f.repo->Fetches({"g", "p33", "1"}), 0) << c.name;
    EXPECT_EQ(f.repo->Fetches({"g", "p0", "1"}), 1) << c.name;
    // When the chain is complete, the unmanaged "d" is UnresolvedMissing. When the chain was cut
    // short it is UnresolvedParent, since the missing management might have come from a lost
    // ancestor.
    EXPECT_EQ(m->Dependencies[0].Resolution, c.warnings.empty() ? Resolution::UnresolvedMissing
                                                                : Resolution::UnresolvedParent)
        << c.name;
  }

  Fixture f;
  // A POM that names itself as parent produces one cycle warning and one repository fetch in
  // total.
  f.repo->Put({"g", "self", "1"}, parentOf({"g", "self", "1"}));
  EXPECT_THAT(f.resolve({"g", "self", "1"})->Warnings, ElementsAre("parent cycle detected at g:self:1"));
  EXPECT_EQ(f.repo->Total(), 1);
}

// The parent version ${revision} is not interpolated. The parent is fetched under that literal
// text, the fetch fails, and the dependency is marked UnresolvedParent.
TEST(Resolver, RevisionParentIsFetchedUnderItsText) {
  Fixture f;
  f.repo->Put({"g", "app", "1"}, "<parent><groupId>g</groupId><artifactId>p</artifactId><version>${revision}</version>"
                                 "</parent>" + depOn("x"));
  ModelPtr m = f.resolve({"g", "app", "1"});
  EXPECT_EQ(f.repo->Fetches({"g", "p", "${revision}"}), 1);
  EXPECT_THAT(m->Warnings, ElementsAre("fetch parent g:p:${revision}: no POM g:p:${revision}"));
  EXPECT_EQ(m->Dependencies[0].Resolution, Resolution::UnresolvedParent);
}

// The app has four imports. g:b has an unresolvable property version, so it is warned about
// without a fetch. g:missing fails to fetch. g:bom is imported twice, once without and once with
// type pom. The BOM's parent g:gone is absent.
TEST(Resolver, BOMWarnings) {
  Fixture f;
  const GAV app{"g", "app", "1"}, bom{"g", "bom", "1"};
  f.repo->Put(bom, parentOf({"g", "gone", "1"}));
  f.repo->Put(app, "<dependencyManagement><dependencies>"
                   "<dependency><groupId>g</groupId><artifactId>b</artifactId><version>${bom.version}</version><scope>import</scope></dependency>"
                   "<dependency><groupId>g</groupId><artifactId>missing</artifactId><version>1</version><scope>import</scope></dependency>"
                   "<dependency><groupId>g</groupId><artifactId>bom</artifactId><version>1</version><scope>import</scope></dependency>"
                   "<dependency><groupId>g</groupId><artifactId>bom</artifactId><version>1</version><type>pom</type><scope>import</scope></dependency>"
                   "</dependencies></dependencyManagement>" + depOn("x"));
  ModelPtr m = f.resolve(app);
  // The missing-parent warning appears once per import of the BOM, even though the BOM and its
  // parent each reach the repository only once.
  EXPECT_THAT(m->Warnings, ElementsAre("BOM import g:b has unresolvable version \"${bom.version}\"",
                                       "fetch BOM g:missing:1: no POM g:missing:1",
                                       "fetch parent g:gone:1: no POM g:gone:1",
                                       "fetch parent g:gone:1: no POM g:gone:1"));
  EXPECT_EQ(f.repo->Fetches(bom), 1) << "a BOM imported twice is resolved once";
  EXPECT_EQ(f.repo->Fetches({"g", "gone", "1"}), 1);
  EXPECT_EQ(m->Dependencies[0].Resolution, Resolution::UnresolvedMissing) << "BOM warnings leave the chain complete";
}

// b1 imports b2 and so on down to b<levels>. Only the deepest level manages the artifact that app
// depends on. At 15 levels there is no warning. At 16 levels the depth warning appears, yet the
// deepest management is still applied.
TEST(Resolver, BOMDepthLimit) {
  for (int levels : {15, 16}) {
    Fixture f;
    // b1 imports b2 ... each level manages its own artifact.
    for (int i = 1; i <= levels; ++i) {
      std::string inner = managed(fmt::format("m{}", i), "1");
      // The last level imports nothing and ends the chain.
      if (i < levels) inner += importOf({"g", fmt::format("b{}", i + 1), "1"});
      f.repo->Put({"g", fmt::format("b{}", i), "1"}, inner);
    }
    f.repo->Put({"g", "app", "1"}, importOf({"g", "b1", "1"}) + depOn(fmt::format("m{}", levels)));
    ModelPtr m = f.resolve({"g", "app", "1"});
    EXPECT_EQ(m->Dependencies[0].Version, "1") << levels << " levels are all resolved";
    if (levels == 16) {
      EXPECT_THAT(m->Warnings, ElementsAre("BOM import depth exceeds 16"));
    } else {
      EXPECT_THAT(m->Warnings, IsEmpty());
    }
  }
}

// The BOM's parent is the requested POM itself. That POM is still fetched only once, and x takes
// version "3" from the BOM.
TEST(Resolver, RequestedPOMReachedAsABOMParentIsFetchedOnce) {
  Fixture f;
  const GAV app{"g", "app", "1"}, bom{"g", "bom", "1"};
  f.repo->Put(app, importOf(bom) + depOn("x"));
  f.repo->Put(bom, parentOf(app) + managed("x", "3"));
  ModelPtr m = f.resolve(app);
  EXPECT_EQ(f.repo->Fetches(app), 1);
  EXPECT_EQ(m->Dependencies[0].Version, "3");
}

// Resolved models are cached per profile option. The default and Listed-without-IDs share one
// model, ProfileModeAll gets its own cached model, and Listed with IDs builds a new model on each
// call. The POM text is fetched only once across all of these.
TEST(Resolver, ModelSlots) {
  Fixture f;
  const GAV app{"g", "app", "1"};
  f.repo->Put(app, "<profiles><profile><id>ci</id><properties><v>2</v></properties></profile></profiles>");
  ModelPtr first = f.resolve(app);
  EXPECT_EQ(f.resolve(app), first) << "cached: the same model";
  EXPECT_EQ(f.resolve(app, {.Profiles = {ProfileModeListed, {}}}), first) << "mode 2 without IDs shares the defaults";
  EXPECT_EQ(f.repo->Total(), 1);

  ModelPtr all = f.resolve(app, {.Profiles = {ProfileModeAll, {}}});
  EXPECT_NE(all, first);
  EXPECT_THAT(all->ActiveProfiles, ElementsAre("ci"));
  EXPECT_EQ(f.resolve(app, {.Profiles = {ProfileModeAll, {}}}), all);

  ModelPtr listed = f.resolve(app, {.Profiles = {ProfileModeListed, {"ci"}}});
  EXPECT_NE(f.resolve(app, {.Profiles = {ProfileModeListed, {"ci"}}}), listed) << "listed IDs resolve every time";
  EXPECT_EQ(f.repo->Total(), 1) << "the POM itself stays cached";

  // Resolve is called directly so the error is visible. The failure comes back as an error
  // prefixed "pom: ", not as a warning.
  auto missing = f.r.Resolve({}, {"g", "none", "1"}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "pom: fetch g:none:1: no POM g:none:1");
}

// Group dots become path slashes, and every segment is percent-escaped. In "g/../x" each "/"
// becomes %2F and each "." becomes a slash, giving "g%2F//%2Fx". The "$" of ${revision} is kept
// while the braces are escaped.
TEST(POMURL, EscapesEverySegment) {
  struct Case {
    std::string g, a, v, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"org.example", "lib", "1.0", "http://r/org/example/lib/1.0/lib-1.0.pom"},
           {"g", "a", "${revision}", "http://r/g/a/$%7Brevision%7D/a-$%7Brevision%7D.pom"},
           {"g/../x", "a?b", "1#2", "http://r/g%2F//%2Fx/a%3Fb/1%232/a%3Fb-1%232.pom"},
       }) {
    auto u = POMURL("http://r/", c.g, c.a, c.v);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(*u, c.want);
  }
  // An artifact of ".." or a version of "." makes POMURL fail instead of producing a URL.
  EXPECT_FALSE(POMURL("http://r", "g", "..", "1"));
  EXPECT_FALSE(POMURL("http://r", "g", "a", "."));
}

}  // namespace
}  // namespace tarnwick::pom
