#include "base/json_decode.h"
#include "mirror/sbom/internal.h"

namespace tarnwick::sbom {

namespace json = base::json;
using json::Field;
using json::Record;
// sbom::Type names the document family; the JSON value kinds go by JT.
using JT = json::Type;

namespace cdxschema {
extern const Record Component;

const Field NamedF[] = {{"name", JT::String}};
const Record Named{NamedF};
const Field HashF[] = {{"alg", JT::String}, {"content", JT::String}};
const Record Hash{HashF};
const Field LicenseF[] = {{"id", JT::String}, {"name", JT::String}};
const Record License{LicenseF};
const Field LicenseEntryF[] = {{"license", JT::Object, &License}, {"expression", JT::String}};
const Record LicenseEntry{LicenseEntryF};
const Field ExtRefF[] = {{"type", JT::String}, {"url", JT::String}};
const Record ExtRef{ExtRefF};
const Field PropertyF[] = {{"name", JT::String}, {"value", JT::String}};
const Record Property{PropertyF};

enum { cBomRef, cType, cName, cVersion, cDescription, cCopyright, cAuthor, cPurl, cSupplier, cHashes, cLicenses,
       cExtRefs, cProperties, cComponents };
const Field ComponentF[] = {
    {"bom-ref", JT::String},     {"type", JT::String},
    {"name", JT::String},        {"version", JT::String},
    {"description", JT::String}, {"copyright", JT::String},
    {"author", JT::String},      {"purl", JT::String},
    {"supplier", JT::Object, &Named},
    {"hashes", JT::Array, &Hash},
    {"licenses", JT::Array, &LicenseEntry},
    {"externalReferences", JT::Array, &ExtRef},
    {"properties", JT::Array, &Property},
    {"components", JT::Array, &Component},
};
const Record Component{ComponentF};

enum { mTimestamp, mComponent, mSupplier, mManufacture };
const Field MetadataF[] = {{"timestamp", JT::String},
                           {"component", JT::Object, &Component},
                           {"supplier", JT::Object, &Named},
                           {"manufacture", JT::Object, &Named}};
const Record Metadata{MetadataF};

enum { dRef, dDependsOn };
const Field DependencyF[] = {{"ref", JT::String}, {"dependsOn", JT::Array, nullptr, JT::String}};
const Record Dependency{DependencyF};

enum { bBomFormat, bSpecVersion, bVersion, bSerialNumber, bMetadata, bComponents, bDependencies };
const Field BomF[] = {{"bomFormat", JT::String},       {"specVersion", JT::String},
                      {"version", JT::Int},            {"serialNumber", JT::String},
                      {"metadata", JT::Object, &Metadata}, {"components", JT::Array, &Component},
                      {"dependencies", JT::Array, &Dependency}};
const Record Bom{BomF};
}  // namespace cdxschema

namespace {

namespace S = cdxschema;

// Decodes straight into the builder: components become packages in
// depth-first order as they open, their parents recorded beside them.
class cdxVisitor final : public json::Visitor {
 public:
  cdxBuilder b;
  std::string bomFormat;
  bool componentsPresent = false;

  void String(const Record& rec, int f, std::string_view v) override {
    if (&rec == &S::Component) {
      Package& p = cur();
      switch (f) {
        case S::cBomRef: p.ID = v; break;
        case S::cType: p.Type = v; break;
        case S::cName: p.Name = v; break;
        case S::cVersion: p.Version = v; break;
        case S::cDescription: p.Description = v; break;
        case S::cCopyright: p.Copyright = v; break;
        case S::cAuthor: p.Originator = v; break;
        case S::cPurl: stack_.back().purl = v; break;
      }
    } else if (&rec == &S::Hash) {
      Checksum& c = checksums_.back();
      if (f == 0) c.Algorithm = normalizeChecksumAlgorithm(v);
      else c.Value = v;
    } else if (&rec == &S::ExtRef) {
      ExternalRef& r = refs_.back();
      if (f == 0) r.Category = r.Type = v;
      else r.Locator = v;
    } else if (&rec == &S::Property) {
      Property& p = props_.back();
      if (f == 0) p.Name = v;
      else p.Value = v;
    } else if (&rec == &S::License) {
      (f == 0 ? licId_ : licName_) = v;
    } else if (&rec == &S::LicenseEntry) {
      licExpr_ = v;
    } else if (&rec == &S::Named) {
      switch (named_) {
        case named::component: cur().Supplier = v; break;
        case named::supplier: b.supplierName = v; break;
        case named::manufacture: b.manufactureName = v; break;
      }
    } else if (&rec == &S::Dependency) {
      if (f == S::dRef) depRef_ = v;
      else depOn_.emplace_back(v);
    } else if (&rec == &S::Metadata) {
      b.timestamp = v;
    } else if (&rec == &S::Bom) {
      if (f == S::bBomFormat) bomFormat = v;
      else if (f == S::bSpecVersion) b.specVersion = v;
      else if (f == S::bSerialNumber) b.serialNumber = v;
    }
  }

  void Null(const Record& rec, int f) override {
    if (&rec == &S::Component) {
      Package& p = cur();
      switch (f) {
        case S::cSupplier: p.Supplier.clear(); break;
        case S::cHashes: p.Checksums.clear(); break;
        case S::cLicenses: p.LicenseConcluded.clear(); break;
        case S::cExtRefs: p.ExternalRefs.clear(); break;
        case S::cProperties: p.Properties.clear(); break;
        case S::cComponents: truncateChildren(); break;
      }
    } else if (&rec == &S::LicenseEntry) {
      hasLicense_ = false;
    } else if (&rec == &S::Metadata) {
      if (f == S::mComponent) {
        b.hasMetaComponent = false;
        b.metaComponent = Package{};
      } else if (f == S::mSupplier) {
        b.supplierPresent = false;
        b.supplierName.clear();
      } else if (f == S::mManufacture) {
        b.manufacturePresent = false;
        b.manufactureName.clear();
      }
    } else if (&rec == &S::Dependency) {
      depOn_.clear();
    } else if (&rec == &S::Bom) {
      if (f == S::bComponents) {
        b.pkgs.clear();
        b.parents.clear();
        componentsPresent = false;
      } else if (f == S::bDependencies) {
        b.deps.clear();
      } else if (f == S::bMetadata) {
        b.hasMetadata = false;
        b.timestamp.clear();
        b.hasMetaComponent = false;
        b.metaComponent = Package{};
        b.supplierPresent = b.manufacturePresent = false;
        b.supplierName.clear();
        b.manufactureName.clear();
      }
    }
  }

  void BeginObject(const Record& rec, int f, const Record& obj) override {
    if (&obj == &S::Component) {
      int32_t parent = -1;
      if (&rec == &S::Metadata) {
        b.hasMetaComponent = true;
        stack_.push_back({kMeta, {}});
        return;
      }
      if (&rec == &S::Component) {
        parent = stack_.back().index;
        if (parent < 0) {  // nested in the metadata component: decoded, not kept
          junk_ = Package{};
          stack_.push_back({kJunk, {}});
          return;
        }
      }
      b.pkgs.emplace_back();
      b.parents.push_back(parent);
      stack_.push_back({static_cast<int32_t>(b.pkgs.size() - 1), {}});
    } else if (&obj == &S::Hash) {
      checksums_.emplace_back();
    } else if (&obj == &S::ExtRef) {
      refs_.emplace_back();
    } else if (&obj == &S::Property) {
      props_.emplace_back();
    } else if (&obj == &S::LicenseEntry) {
      licExpr_.clear();
      licId_.clear();
      licName_.clear();
      hasLicense_ = false;
    } else if (&obj == &S::License) {
      hasLicense_ = true;
    } else if (&obj == &S::Named) {
      if (&rec == &S::Component) {
        named_ = named::component;
      } else if (f == S::mSupplier) {
        named_ = named::supplier;
        b.supplierPresent = true;
      } else {
        named_ = named::manufacture;
        b.manufacturePresent = true;
      }
    } else if (&obj == &S::Dependency) {
      depRef_.clear();
      depOn_.clear();
    } else if (&obj == &S::Metadata) {
      b.hasMetadata = true;
    }
  }

  void EndObject(const Record& obj) override {
    if (&obj == &S::Component) {
      ctx c = std::move(stack_.back());
      stack_.pop_back();
      if (c.index >= 0) finishCycloneDXComponent(b.pkgs[static_cast<size_t>(c.index)], std::move(c.purl));
    } else if (&obj == &S::LicenseEntry) {
      const std::string& v = !licExpr_.empty() ? licExpr_ : !hasLicense_ ? licExpr_ : !licId_.empty() ? licId_ : licName_;
      if (!v.empty()) cur().LicenseConcluded = v;
    } else if (&obj == &S::Dependency) {
      for (std::string& t : depOn_) b.deps.push_back(Relationship{depRef_, {}, std::move(t), {}, "DEPENDS_ON"});
    }
  }

  void BeginArray(const Record& rec, int f) override {
    if (&rec == &S::Component) {
      Package& p = cur();
      switch (f) {
        case S::cHashes:
          p.Checksums.clear();
          checksums_.clear();
          break;
        case S::cLicenses: p.LicenseConcluded.clear(); break;
        case S::cExtRefs:
          p.ExternalRefs.clear();
          refs_.clear();
          break;
        case S::cProperties:
          p.Properties.clear();
          props_.clear();
          break;
        case S::cComponents: truncateChildren(); break;
      }
    } else if (&rec == &S::Bom) {
      if (f == S::bComponents) {
        b.pkgs.clear();
        b.parents.clear();
        componentsPresent = true;
      } else if (f == S::bDependencies) {
        b.deps.clear();
      }
    } else if (&rec == &S::Dependency) {
      depOn_.clear();
    }
  }

  // A component's lists are gathered in scratch lists shared by all
  // components (no list nests in another), then moved into the package at
  // their final size; a purl already read gets its slot reserved.
  void EndArray(const Record& rec, int f) override {
    if (&rec != &S::Component) return;
    Package& p = cur();
    switch (f) {
      case S::cHashes: takeList(checksums_, p.Checksums); break;
      case S::cExtRefs: takeList(refs_, p.ExternalRefs, stack_.back().purl.empty() ? 0 : 1); break;
      case S::cProperties: takeList(props_, p.Properties); break;
    }
  }

 private:
  static constexpr int32_t kMeta = -1, kJunk = -2;
  enum class named : uint8_t { component, supplier, manufacture };
  struct ctx {
    int32_t index;
    std::string purl;
  };

  Package& cur() {
    int32_t i = stack_.back().index;
    if (i >= 0) return b.pkgs[static_cast<size_t>(i)];
    return i == kMeta ? b.metaComponent : junk_;
  }

  // A repeated "components" member replaces the earlier list: everything
  // after the open component is its descendants.
  void truncateChildren() {
    int32_t i = stack_.back().index;
    if (i < 0) return;
    b.pkgs.resize(static_cast<size_t>(i) + 1);
    b.parents.resize(static_cast<size_t>(i) + 1);
  }

  std::vector<ctx> stack_;
  std::vector<Checksum> checksums_;
  std::vector<ExternalRef> refs_;
  std::vector<Property> props_;
  Package junk_;
  named named_ = named::component;
  std::string licExpr_, licId_, licName_;
  bool hasLicense_ = false;
  std::string depRef_;
  std::vector<std::string> depOn_;
};

}  // namespace

base::Result<SBOM> parseCycloneDX(std::string_view doc) {
  cdxVisitor v;
  // Every component has a name; the count of "name" members bounds them.
  v.b.reservePackages(capacityHint(doc, "\"name\""));
  // A dependency names at least one edge's source; an overcount is harmless.
  reserveLarge(v.b.deps, capacityHint(doc, "\"ref\""));
  if (auto st = json::Decode(doc, S::Bom, v); !st) return base::Fail(wrapErr("cyclonedx json", st.error()));
  if (!(v.bomFormat == "CycloneDX" || (v.bomFormat.empty() && v.componentsPresent))) {
    return base::Fail(ErrUnrecognizedFormat);
  }
  return normalizeCycloneDX(std::move(v.b));
}

}  // namespace tarnwick::sbom
