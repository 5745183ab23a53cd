/*
 * Checks the POM merger, which folds a parent chain into one set of properties, metadata,
 * management entries and resolved dependencies. Merged drives a merger over POMs given root first
 * and keeps both the merger's state and the resolved list, so a test can inspect props, meta,
 * depMgmt or imports as well as the outcome for each dependency. The cases cover which value wins
 * when ancestors, descendants and active profiles disagree, how management entries fill in
 * undeclared fields, how activation modes decide, and how an unresolvable version is classified.
 */
#include "registries/pom/merger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::pom {
namespace {

// Parses a fragment wrapped in a project element. A failure is recorded against the test and an
// empty POM is returned, so the remaining expectations still run.
POM parse(std::string_view inner) {
  auto p = ParsePOM("<project>" + std::string(inner) + "</project>");
  EXPECT_TRUE(p) << p.error().Message();
  return p ? *p : POM{};
}

// Runs the merger's steps in the resolver's order over a chain given root
// first; no BOM imports.
struct Merged {
  merger m;
  std::vector<ResolvedDep> deps;
  // a chooses which profiles count as active. incomplete tells resolveDeps that the parent chain
  // could not all be read, which turns some unresolved versions into UnresolvedParent.
  Merged(std::vector<POM> chain, ProfileActivation a = {}, bool incomplete = false)
      : m(a, pointers(chain)) {
    for (const POM& p : chain) m.apply(p);
    // project.* properties are synthesised from the last POM, the leaf, using its effective
    // coordinates, so an unset group or version comes from its parent.
    m.synthesiseProjectProps(chain.back(), chain.back().EffectiveGAV());
    // Properties are interpolated before management entries, whose keys and versions may refer to
    // them, and both happen before dependencies are resolved.
    m.interpolateProps();
    m.interpolateDepMgmt();
    deps = m.resolveDeps(incomplete);
  }
  static std::vector<const POM*> pointers(const std::vector<POM>& c) {
    std::vector<const POM*> out;
    for (const POM& p : c) out.push_back(&p);
    return out;
  }
  // Matches on artifact ID alone and returns the first hit. A miss records a failure and returns a
  // shared empty dependency so the caller can keep going.
  const ResolvedDep& dep(std::string_view artifact) const {
    for (const ResolvedDep& d : deps) {
      if (d.ArtifactID == artifact) return d;
    }
    ADD_FAILURE() << "no dependency " << artifact;
    static const ResolvedDep none;
    return none;
  }
};

std::string dep(std::string_view inner) { return "<dependency>" + std::string(inner) + "</dependency>"; }

// Chains are listed root first, so the second POM is the child. A child's property beats its
// parent's, and a POM's own active profile beats its own properties. Yet a descendant's plain
// property beats an ancestor's profile, so profiles only win at their own level.
TEST(Merger, PropertyPrecedence) {
  struct Case {
    std::string name;
    std::vector<std::string> chain;
    std::string want;
  };
  const std::string active = "<activation><activeByDefault>true</activeByDefault></activation>";
  for (const Case& c : std::initializer_list<Case>{
           {"child over parent", {"<properties><v>1</v></properties>", "<properties><v>2</v></properties>"}, "2"},
           {"own active profile over own property",
            {"<properties><v>1</v></properties>",
             "<properties><v>2</v></properties><profiles><profile>" + active +
                 "<properties><v>3</v></properties></profile></profiles>"},
            "3"},
           {"descendant's property over an ancestor's profile",
            {"<profiles><profile>" + active + "<properties><v>3</v></properties></profile></profiles>",
             "<properties><v>2</v></properties>"},
            "2"},
           {"inactive profile ignored",
            {"<properties><v>1</v></properties><profiles><profile><properties><v>9</v></properties></profile></profiles>"},
            "1"},
           {"declared project.version wins over the synthesised one",
            {"<version>1.0</version><properties><project.version>7</project.version><v>${project.version}</v></properties>"},
            "7"},
       }) {
    std::vector<POM> chain;
    for (const std::string& p : c.chain) chain.push_back(parse(p));
    Merged m(chain);
    EXPECT_EQ(m.m.props["v"], c.want) << c.name;
  }
}

// Scalar text passes from the child only when it is non-blank, while licenses and scm are each
// taken whole from the child when it has them.
TEST(Merger, MetadataMerge) {
  Merged m({parse("<name>P</name><description>parent</description><url>u</url>"
                  "<licenses><license><name>A</name></license><license><name>B</name></license></licenses>"
                  "<scm><url>s1</url><connection>c1</connection></scm>"),
            parse("<description>  </description><licenses><license><name>C</name></license></licenses>"
                  "<scm><url>s2</url></scm>")});
  EXPECT_EQ(m.m.meta.name, "P");
  EXPECT_EQ(m.m.meta.description, "parent") << "a blank description does not replace";
  ASSERT_EQ(m.m.meta.licenses.size(), 1u);
  EXPECT_EQ(m.m.meta.licenses[0].Name, "C") << "the whole list is replaced";
  EXPECT_EQ(m.m.meta.scm.URL, "s2");
  EXPECT_EQ(m.m.meta.scm.Connection, "") << "scm records are not mixed";
}

// The child's redeclared a merges into the inherited entry: it stays first, keeps the parent's
// version and takes the child's scope. The child's new c comes after the inherited b.
TEST(Merger, InheritedDependencyKeepsItsPlaceAndTakesOverlays) {
  Merged m({parse("<dependencies>" + dep("<groupId>g</groupId><artifactId>a</artifactId><version>1.0</version>") +
                  dep("<groupId>g</groupId><artifactId>b</artifactId><version>1</version>") + "</dependencies>"),
            parse("<dependencies>" + dep("<groupId>g</groupId><artifactId>c</artifactId><version>1</version>") +
                  dep("<groupId>g</groupId><artifactId>a</artifactId><scope>test</scope>") + "</dependencies>")});
  ASSERT_EQ(m.deps.size(), 3u);
  EXPECT_EQ(m.deps[0].ArtifactID, "a");
  EXPECT_EQ(m.deps[0].Version, "1.0");
  EXPECT_EQ(m.deps[0].Scope, "test");
  EXPECT_EQ(m.deps[2].ArtifactID, "c");
}

// Management is keyed group:artifact:type:classifier. The test-jar with classifier tests has no
// exact entry, so it falls back to g:a:jar: and takes version 2.0. The plain t looks up g:t:jar:,
// which does not exist, so the g:t:test-jar: entry is never consulted. The import-scope entry goes
// to imports, not to depMgmt.
TEST(Merger, Management) {
  const std::string mgmt =
      "<dependencyManagement><dependencies>" +
      dep("<groupId>g</groupId><artifactId>a</artifactId><version>2.0</version><scope>provided</scope>"
          "<exclusions><exclusion><groupId>x</groupId><artifactId>y</artifactId></exclusion></exclusions>") +
      dep("<groupId>g</groupId><artifactId>t</artifactId><version>3.0</version><type>test-jar</type>") +
      dep("<groupId>m</groupId><artifactId>bom</artifactId><version>1</version><type>jar</type><scope>import</scope>") +
      "</dependencies></dependencyManagement>";
  Merged m({parse(mgmt + "<dependencies>" + dep("<groupId>g</groupId><artifactId>a</artifactId>") +
                  dep("<groupId>g</groupId><artifactId>a</artifactId><type>test-jar</type><classifier>tests</classifier>") +
                  dep("<groupId>g</groupId><artifactId>t</artifactId>") + "</dependencies>")});
  ASSERT_EQ(m.deps.size(), 3u);
  EXPECT_EQ(m.deps[0].Version, "2.0");
  EXPECT_EQ(m.deps[0].Scope, "provided");
  EXPECT_EQ(m.deps[0].Exclusions.size(), 1u);
  EXPECT_EQ(m.deps[1].Version, "2.0") << "a typed artifact falls back to the plain jar's entry";
  EXPECT_EQ(m.deps[1].Type, "test-jar");
  EXPECT_EQ(m.deps[2].Version, "") << "a plain dependency never takes a typed entry";
  EXPECT_EQ(m.deps[2].Resolution, Resolution::UnresolvedMissing);
  EXPECT_EQ(m.m.imports.size(), 1u) << "scope import is an import whatever its type";
  EXPECT_FALSE(m.m.depMgmt.contains("m:bom:jar:"));
}

// Each row declares a in a one-POM chain and checks its resolution, its version and the expression
// that blocked it. An incomplete chain turns a missing version or an unknown property into
// UnresolvedParent, but an env reference stays UnresolvedEnv. A property that only an inactive
// profile defines gives UnresolvedProfileGated, and it resolves in mode all. An unexpanded
// classifier leaves the dependency unresolved even though its version resolved, and type is not
// checked.
TEST(Merger, Classification) {
  struct Case {
    std::string name, decl;
    bool incomplete;
    ProfileMode mode;
    std::string_view resolution;
    std::string version, expression;
  };
  const std::string props =
      "<properties><known>1.0</known></properties>"
      "<profiles><profile><id>gated</id><properties><gated.version>2</gated.version></properties></profile></profiles>";
  for (const Case& c : std::initializer_list<Case>{
           {"plain", "<version>1</version>", false, ProfileModeDefault, Resolution::Resolved, "1", ""},
           {"property", "<version>${known}</version>", false, ProfileModeDefault, Resolution::Resolved, "1.0", ""},
           {"missing", "", false, ProfileModeDefault, Resolution::UnresolvedMissing, "", ""},
           {"missing, chain incomplete", "", true, ProfileModeDefault, Resolution::UnresolvedParent, "", ""},
           {"unknown property", "<version>${revision}</version>", false, ProfileModeDefault,
            Resolution::UnresolvedProperty, "${revision}", "${revision}"},
           {"unknown property, chain incomplete", "<version>${revision}</version>", true, ProfileModeDefault,
            Resolution::UnresolvedParent, "${revision}", "${revision}"},
           {"environment", "<version>${env.BUILD}</version>", true, ProfileModeDefault, Resolution::UnresolvedEnv,
            "${env.BUILD}", "${env.BUILD}"},
           {"gated by a profile", "<version>${gated.version}</version>", false, ProfileModeDefault,
            Resolution::UnresolvedProfileGated, "${gated.version}", "${gated.version}"},
           {"gated profile active in mode all", "<version>${gated.version}</version>", false, ProfileModeAll,
            Resolution::Resolved, "2", ""},
           {"classifier left unexpanded", "<version>1</version><classifier>${os.detected.classifier}</classifier>", false,
            ProfileModeDefault, Resolution::UnresolvedProperty, "1", "${os.detected.classifier}"},
           {"type never examined", "<version>1</version><type>${t}</type>", false, ProfileModeDefault,
            Resolution::Resolved, "1", ""},
       }) {
    // The groupId ${project.groupId} shows synthesised project properties reaching dependency
    // coordinates: it resolves to org.self.
    POM p = parse("<groupId>org.self</groupId><version>9</version>" + props + "<dependencies>" +
                  dep("<groupId>${project.groupId}</groupId><artifactId>a</artifactId>" + c.decl) + "</dependencies>");
    Merged m({p}, {.Mode = c.mode}, c.incomplete);
    const ResolvedDep& d = m.dep("a");
    EXPECT_EQ(d.GroupID, "org.self") << c.name;
    EXPECT_EQ(d.Resolution, c.resolution) << c.name;
    EXPECT_EQ(d.Version, c.version) << c.name;
    EXPECT_EQ(d.Expression, c.expression) << c.name;
  }
}

// Scope defaults to compile and type to jar. Optional holds only for a value that reads true after
// trimming and ignoring case, so yes counts as false.
TEST(Merger, Defaults) {
  struct Case {
    std::string decl, scope, type;
    bool optional;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "compile", "jar", false},
           {"<optional> TRUE </optional><scope>runtime</scope>", "runtime", "jar", true},
           {"<optional>yes</optional><type>pom</type>", "compile", "pom", false},
       }) {
    Merged m({parse("<dependencies>" + dep("<artifactId>a</artifactId><version>1</version>" + c.decl) +
                    "</dependencies>")});
    const ResolvedDep& d = m.dep("a");
    EXPECT_EQ(d.Scope, c.scope) << c.decl;
    EXPECT_EQ(d.Type, c.type) << c.decl;
    EXPECT_EQ(d.Optional, c.optional) << c.decl;
  }
}

// In the default mode, activeByDefault decides, trimmed and case-insensitive. Listed mode
// activates a profile whose ID is in the list, matched case-sensitively, or one that is active by
// default. Mode all activates every profile, and a mode value outside the known ones activates
// none.
TEST(Merger, ProfileActivationModes) {
  struct Case {
    ProfileActivation a;
    std::string id, flag;
    bool active;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{}, "ci", "True", true},
           {{}, "ci", " true ", true},
           {{}, "ci", "", false},
           {{ProfileModeListed, {"ci"}}, "ci", "", true},
           {{ProfileModeListed, {"ci"}}, "CI", "", false},
           {{ProfileModeListed, {"ci"}}, "x", "TRUE", true},
           {{ProfileModeAll, {}}, "x", "", true},
           {{static_cast<ProfileMode>(7), {"x"}}, "x", "", false},
       }) {
    Profile p{.ID = c.id, .Activation = {.ActiveByDefault = c.flag}};
    EXPECT_EQ(c.a.active(p), c.active) << c.a.Mode << " " << c.id << " " << c.flag;
  }
}

// The management entry's key is rebuilt after interpolation, so it is stored under org.x:a:jar:;
// the plain dependency then finds it and takes version 5.
TEST(Merger, ManagementKeysWithReferencesAreRebuilt) {
  Merged m({parse("<properties><g>org.x</g><v>5</v></properties><dependencyManagement><dependencies>" +
                  dep("<groupId>${g}</groupId><artifactId>a</artifactId><version>${v}</version>") +
                  "</dependencies></dependencyManagement><dependencies>" +
                  dep("<groupId>org.x</groupId><artifactId>a</artifactId>") + "</dependencies>")});
  EXPECT_TRUE(m.m.depMgmt.contains("org.x:a:jar:"));
  EXPECT_EQ(m.dep("a").Version, "5");
}

}  // namespace
}  // namespace tarnwick::pom
