// ParsePOM: a streaming walk over the lenient tokenizer that picks the
// elements it knows by local name and skips every other subtree whole.
#include <fmt/format.h>

#include "base/text.h"
#include "registries/pom/lexer.h"
#include "registries/pom/pom.h"

namespace tarnwick::pom {

// Joins the three texts as stored, so an empty field keeps its colons: group "g", artifact "a" and
// an empty version give "g:a:".
std::string GAV::String() const { return GroupID + ":" + ArtifactID + ":" + Version; }
std::string GAV::GA() const { return GroupID + ":" + ArtifactID; }

// A present but empty or all-space relativePath trims to "", not to the default; "  ../p/pom.xml "
// becomes "../p/pom.xml".
std::string Parent::LocalPath() const {
  if (!RelativePath) return "../pom.xml";
  return std::string(base::TrimSpace(*RelativePath));
}

// Each field is replaced on its own: from g:a:1, a relocation naming only the group "h" gives the
// target h:a:1.
GAV Relocation::Target(const GAV& from) const {
  GAV out = from;
  if (!GroupID.empty()) out.GroupID = GroupID;
  if (!ArtifactID.empty()) out.ArtifactID = ArtifactID;
  if (!Version.empty()) out.Version = Version;
  return out;
}

// Only empty fields are filled, and only from the parent's declared texts, which may themselves be
// empty or hold unexpanded expressions.
GAV POM::EffectiveGAV() const {
  GAV g{GroupID, ArtifactID, Version};
  if (Parent) {
    if (g.GroupID.empty()) g.GroupID = Parent->GroupID;
    if (g.Version.empty()) g.Version = Parent->Version;
  }
  return g;
}

// A declaration with an empty type and one with an explicit "jar" get the same key: group "g",
// artifact "a" and no type or classifier give "g:a:jar:". The reserve counts the three separators.
std::string managementKey(const Dep& d) {
  std::string key;
  const std::string_view type = d.Type.empty() ? defaultType : std::string_view(d.Type);
  key.reserve(d.GroupID.size() + d.ArtifactID.size() + type.size() + d.Classifier.size() + 3);
  key.append(d.GroupID).append(":").append(d.ArtifactID).append(":").append(type).append(":").append(d.Classifier);
  return key;
}

namespace {

class reader {
 public:
  explicit reader(std::string_view in) : lx_(in) {}

  // Tokens before the root are passed over unless they are non-space character data. The first
  // start element must be named project whatever its prefix, and its namespace is only recorded.
  base::Result<POM> document() {
    Token t;
    for (;;) {
      if (!lx_.Next(t)) return base::Fail(lx_.Err());
      if (t.Kind == TokenKind::StartElement) break;
      if (t.Kind == TokenKind::CharData && !allSpace(t.Text)) {
        return base::Fail("expected element type <project> but have character data");
      }
    }
    if (t.Local != "project") return base::Fail(fmt::format("expected element type <project> but have <{}>", t.Local));
    POM p;
    p.XMLName = {lx_.NamespaceOf(t.Prefix), std::string(t.Local)};
    // project reads up to the root's end tag; nothing after it is ever read.
    if (!project(p)) return base::Fail(lx_.Err());
    return p;
  }

 private:
  static bool allSpace(std::string_view s) {
    return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
  }

  // Hands each child element's local name to child until the enclosing
  // element ends; child reads or skips that element.
  template <class F>
  bool fields(F&& child) {
    Token t;
    for (;;) {
      if (!lx_.Next(t)) return false;
      // Each child handler must consume its element through the end tag, or this end tag would be
      // taken for the parent's. Character data and other tokens between children are ignored.
      if (t.Kind == TokenKind::EndElement) return true;
      if (t.Kind == TokenKind::StartElement && !child(t.Local)) return false;
    }
  }

  // The character data directly inside the element, in order; nested
  // elements are skipped, comments dropped, nothing trimmed.
  bool text(std::string& dst) {
    // Clearing first means a repeated element replaces the earlier value rather than appending to
    // it.
    dst.clear();
    Token t;
    for (;;) {
      if (!lx_.Next(t)) return false;
      switch (t.Kind) {
        case TokenKind::CharData:
          dst.append(t.Text);
          break;
        case TokenKind::StartElement:
          // A nested element's content is dropped, so "1<x>2</x>3" reads as "13".
          if (!lx_.Skip()) return false;
          break;
        case TokenKind::EndElement:
          return true;
        case TokenKind::Other:
          break;
      }
    }
  }

  bool skip() { return lx_.Skip(); }

  // Reads the "groupId", "artifactId" and "version" children into g, a
  // record with those three members; false when the name is another.
  template <class R>
  bool coordinate(std::string_view n, R& r, bool& ok) {
    // The comma expression stores text's success in ok and returns true to say the name was
    // handled, so the caller returns ok. A false return tells the caller to try other names.
    if (n == "groupId") return ok = text(r.GroupID), true;
    if (n == "artifactId") return ok = text(r.ArtifactID), true;
    if (n == "version") return ok = text(r.Version), true;
    return false;
  }

  bool project(POM& p) {
    return fields([&](std::string_view n) {
      bool ok = true;
      if (coordinate(n, p, ok)) return ok;
      if (n == "packaging") return text(p.Packaging);
      if (n == "name") return text(p.Name);
      if (n == "description") return text(p.Description);
      if (n == "url") return text(p.URL);
      // emplace resets the optional, so a second parent element replaces the first whole instead
      // of merging with it.
      if (n == "parent") return parent(p.Parent.emplace());
      // licenses, dependencies and profiles append, so repeated container elements accumulate
      // entries. scm is overwritten field by field, keeping any field the later element lacks.
      if (n == "licenses") return licenses(p.Licenses);
      if (n == "scm") return scm(p.SCM);
      if (n == "distributionManagement") return distMgmt(p.DistributionManagement);
      if (n == "properties") return properties(p.Properties);
      if (n == "dependencies") return dependencies(p.Dependencies);
      if (n == "dependencyManagement") return depMgmt(p.DependencyManagement);
      if (n == "build") return build(p.Build);
      if (n == "profiles") return profiles(p.Profiles);
      return skip();
    });
  }

  bool parent(Parent& par) {
    return fields([&](std::string_view n) {
      bool ok = true;
      if (coordinate(n, par, ok)) return ok;
      // Emplacing marks the path present even when the element is empty, and LocalPath then
      // returns it as empty.
      if (n == "relativePath") return text(par.RelativePath.emplace());
      return skip();
    });
  }

  bool licenses(std::vector<License>& out) {
    return fields([&](std::string_view n) {
      // Each license element adds an entry, even one with no name or url child.
      if (n != "license") return skip();
      License& l = out.emplace_back();
      return fields([&](std::string_view m) {
        if (m == "name") return text(l.Name);
        if (m == "url") return text(l.URL);
        return skip();
      });
    });
  }

  bool scm(SCM& s) {
    return fields([&](std::string_view n) {
      if (n == "url") return text(s.URL);
      if (n == "connection") return text(s.Connection);
      if (n == "developerConnection") return text(s.DeveloperConnection);
      return skip();
    });
  }

  bool distMgmt(DistMgmt& d) {
    return fields([&](std::string_view n) {
      if (n != "relocation") return skip();
      // A later relocation element replaces an earlier one whole.
      Relocation& r = d.Relocation.emplace();
      return fields([&](std::string_view m) {
        bool ok = true;
        if (coordinate(m, r, ok)) return ok;
        if (m == "message") return text(r.Message);
        return skip();
      });
    });
  }

  bool properties(Properties& dst) {
    // Names are the children's local names. A name repeated inside one block keeps its last value,
    // and only values are trimmed.
    Properties props;
    std::string value;
    const bool ok = fields([&](std::string_view n) {
      std::string name(n);
      if (!text(value)) return false;
      props.insert_or_assign(std::move(name), std::string(base::TrimSpace(value)));
      return true;
    });
    dst = std::move(props);  // a later "properties" element replaces an earlier one
    return ok;
  }

  bool dependencies(std::vector<Dep>& out) {
    return fields([&](std::string_view n) {
      if (n != "dependency") return skip();
      // The entry is added before its children are read, so a dependency with no coordinates still
      // appears.
      return dependency(out.emplace_back());
    });
  }

  bool dependency(Dep& d) {
    return fields([&](std::string_view n) {
      bool ok = true;
      if (coordinate(n, d, ok)) return ok;
      if (n == "type") return text(d.Type);
      if (n == "classifier") return text(d.Classifier);
      if (n == "scope") return text(d.Scope);
      if (n == "optional") return text(d.Optional);
      // Only groupId and artifactId of each exclusion are kept; each exclusion element adds an
      // entry.
      if (n == "exclusions") {
        return fields([&](std::string_view m) {
          if (m != "exclusion") return skip();
          Exclusion& e = d.Exclusions.emplace_back();
          return fields([&](std::string_view k) {
            if (k == "groupId") return text(e.GroupID);
            if (k == "artifactId") return text(e.ArtifactID);
            return skip();
          });
        });
      }
      return skip();
    });
  }

  // Only the dependencies list is read, and a repeated dependencies element appends to the same
  // list.
  bool depMgmt(DepMgmt& m) {
    return fields([&](std::string_view n) {
      if (n == "dependencies") return dependencies(m.Dependencies);
      return skip();
    });
  }

  bool plugins(std::vector<Plugin>& out) {
    return fields([&](std::string_view n) {
      if (n != "plugin") return skip();
      Plugin& p = out.emplace_back();
      return fields([&](std::string_view m) {
        bool ok = true;
        if (coordinate(m, p, ok)) return ok;
        if (m == "dependencies") return dependencies(p.Dependencies);
        return skip();
      });
    });
  }

  // Plugins under build and under pluginManagement go to separate lists; extensions keep only
  // their coordinates.
  bool build(Build& b) {
    return fields([&](std::string_view n) {
      if (n == "plugins") return plugins(b.Plugins);
      if (n == "pluginManagement") {
        return fields([&](std::string_view m) {
          if (m == "plugins") return plugins(b.PluginManagement.Plugins);
          return skip();
        });
      }
      if (n == "extensions") {
        return fields([&](std::string_view m) {
          if (m != "extension") return skip();
          Extension& e = b.Extensions.emplace_back();
          return fields([&](std::string_view k) {
            bool ok = true;
            if (coordinate(k, e, ok)) return ok;
            return skip();
          });
        });
      }
      return skip();
    });
  }

  bool activation(Activation& a) {
    return fields([&](std::string_view n) {
      if (n == "activeByDefault") return text(a.ActiveByDefault);
      if (n == "jdk") return text(a.JDK);
      if (n == "os") {
        return fields([&](std::string_view m) {
          if (m == "name") return text(a.OS.Name);
          if (m == "family") return text(a.OS.Family);
          if (m == "arch") return text(a.OS.Arch);
          return skip();
        });
      }
      if (n == "property") {
        return fields([&](std::string_view m) {
          if (m == "name") return text(a.Property.Name);
          if (m == "value") return text(a.Property.Value);
          return skip();
        });
      }
      return skip();
    });
  }

  bool profiles(std::vector<Profile>& out) {
    return fields([&](std::string_view n) {
      if (n != "profile") return skip();
      // A profile's properties element follows the same replacement rule as the project's, so only
      // its last one counts.
      Profile& p = out.emplace_back();
      return fields([&](std::string_view m) {
        if (m == "id") return text(p.ID);
        if (m == "activation") return activation(p.Activation);
        if (m == "properties") return properties(p.Properties);
        if (m == "dependencies") return dependencies(p.Dependencies);
        if (m == "dependencyManagement") return depMgmt(p.DependencyManagement);
        if (m == "build") return build(p.Build);
        return skip();
      });
    });
  }

  Lexer lx_;
};

}  // namespace

base::Result<POM> ParsePOM(std::string_view in) {
  // The size limit is checked on the raw input, before the leading three-byte prefix is dropped.
  if (in.size() > MaxPOMBytes) return base::Fail("pom: input exceeds MaxPOMBytes");
  if (in.starts_with("\xEF\xBB\xBF")) in.remove_prefix(3);
  reader r(in);
  auto p = r.document();
  // Every failure, the root checks in document included, is wrapped once with the "pom: parse
  // pom:" prefix.
  if (!p) return base::Fail(base::Errorf("pom: parse pom: {}", p.error()));
  return p;
}

}  // namespace tarnwick::pom
