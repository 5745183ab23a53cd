/*
 * Parses a CycloneDX JSON bill of materials into an SBOM. The Field and Record tables list the
 * members the decoder accepts and their JSON kinds, and json::Decode walks the document against
 * the Bom record. At each string, null, object or array it calls the visitor with the enclosing
 * record and the member's index. The visitor fills a cdxBuilder directly: a stack of open
 * components decides which package a value lands in, per-component lists gather in shared scratch
 * vectors until their array closes, and license and dependency entries build up in members until
 * their object ends. parseCycloneDX then checks the format marker and hands the builder to
 * normalizeCycloneDX.
 */
#include "base/json_decode.h"
#include "mirror/sbom/internal.h"

namespace tarnwick::sbom {

namespace json = base::json;
using json::Field;
using json::Record;
// sbom::Type names the document family; the JSON value kinds go by JT.
using JT = json::Type;

namespace cdxschema {
// Declared ahead of its definition because a component's "components" member refers back to
// Component itself.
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

// Member indices as the decoder reports them; each must match the position of its entry in
// ComponentF, so reordering either one alone sends values to the wrong package field.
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
// dependsOn is an array of plain strings rather than records, so each element reaches String with
// the Dependency record and an index other than dRef.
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
  Arena& a;
  std::string_view bomFormat;
  // Set only while a top-level "components" array has been opened and not later nulled; it lets a
  // document without bomFormat still be accepted.
  bool componentsPresent = false;

  // a is bound from *arena in the initializer list, before the body moves the pointer into the
  // builder, which then keeps the arena alive for as long as the visitor and the result need it.
  explicit cdxVisitor(std::shared_ptr<Arena> arena) : a(*arena) { b.arena = std::move(arena); }

  // v lives only as long as the call unless it lies in the document the
  // arena holds: Keep copies it otherwise.
  void String(const Record& rec, int f, std::string_view v) override {
    if (&rec == &S::Component) {
      Package& p = cur();
      switch (f) {
        case S::cBomRef: p.ID = a.Keep(v); break;
        // Only kept packages get the normalized type; the metadata component and discarded nested
        // components just intern the raw text.
        case S::cType: p.Type = stack_.back().index >= 0 ? normalizePackageType(a, v) : a.Intern(v); break;
        case S::cName: p.Name = a.Keep(v); break;
        case S::cVersion: p.Version = a.Keep(v); break;
        case S::cDescription: p.Description = a.Keep(v); break;
        case S::cCopyright: p.Copyright = a.Keep(v); break;
        case S::cAuthor: p.Originator = a.Keep(v); break;
        case S::cPurl: stack_.back().purl = a.Keep(v); break;
      }
    } else if (&rec == &S::Hash) {
      Checksum& c = checksums_.back();
      // Index 0 is "alg" and 1 is "content", in HashF order; the same index convention holds for
      // ExtRef and Property below.
      if (f == 0) c.Algorithm = normalizeChecksumAlgorithm(a, v);
      else c.Value = a.Keep(v);
    } else if (&rec == &S::ExtRef) {
      ExternalRef& r = refs_.back();
      // CycloneDX has a single reference type, so it fills both Category and Type.
      if (f == 0) r.Category = r.Type = a.Intern(v);
      else r.Locator = a.Keep(v);
    } else if (&rec == &S::Property) {
      Property& p = props_.back();
      if (f == 0) p.Name = a.Intern(v);
      else p.Value = a.Keep(v);
    } else if (&rec == &S::License) {
      (f == 0 ? licId_ : licName_) = a.Intern(v);
    } else if (&rec == &S::LicenseEntry) {
      licExpr_ = a.Intern(v);
    } else if (&rec == &S::Named) {
      // named_ is set by BeginObject from the record that opened this object, since Named alone
      // cannot tell a component supplier from a metadata supplier or manufacturer.
      switch (named_) {
        case named::component: cur().Supplier = a.Intern(v); break;
        case named::supplier: b.supplierName = a.Keep(v); break;
        case named::manufacture: b.manufactureName = a.Keep(v); break;
      }
    } else if (&rec == &S::Dependency) {
      if (f == S::dRef) depRef_ = a.Keep(v);
      else depOn_.push_back(a.Keep(v));
    } else if (&rec == &S::Metadata) {
      b.timestamp = a.Keep(v);
    } else if (&rec == &S::Bom) {
      if (f == S::bBomFormat) bomFormat = a.Intern(v);
      else if (f == S::bSpecVersion) b.specVersion = a.Keep(v);
      else if (f == S::bSerialNumber) b.serialNumber = a.Keep(v);
    }
  }

  // An explicit null undoes whatever that member set, so a null member that repeats an earlier one
  // leaves the document as if the member had been absent.
  void Null(const Record& rec, int f) override {
    if (&rec == &S::Component) {
      Package& p = cur();
      switch (f) {
        case S::cSupplier: p.Supplier = {}; break;
        case S::cHashes: p.Checksums = {}; break;
        case S::cLicenses: p.LicenseConcluded = {}; break;
        case S::cExtRefs: p.ExternalRefs = {}; break;
        case S::cProperties: p.Properties = {}; break;
        case S::cComponents: truncateChildren(); break;
      }
    } else if (&rec == &S::LicenseEntry) {
      // With no license object the entry falls back to its expression alone when it closes.
      hasLicense_ = false;
    } else if (&rec == &S::Metadata) {
      if (f == S::mComponent) {
        b.hasMetaComponent = false;
        b.metaComponent = Package{};
      } else if (f == S::mSupplier) {
        b.supplierPresent = false;
        b.supplierName = {};
      } else if (f == S::mManufacture) {
        b.manufacturePresent = false;
        b.manufactureName = {};
      }
    } else if (&rec == &S::Dependency) {
      depOn_.clear();
    } else if (&rec == &S::Bom) {
      // Clearing componentsPresent makes a null top-level "components" count as missing in the
      // format check.
      if (f == S::bComponents) {
        b.pkgs.clear();
        b.parents.clear();
        componentsPresent = false;
      } else if (f == S::bDependencies) {
        b.deps.clear();
      } else if (f == S::bMetadata) {
        b.hasMetadata = false;
        b.timestamp = {};
        b.hasMetaComponent = false;
        b.metaComponent = Package{};
        b.supplierPresent = b.manufacturePresent = false;
        b.supplierName = {};
        b.manufactureName = {};
      }
    }
  }

  void BeginObject(const Record& rec, int f, const Record& obj) override {
    if (&obj == &S::Component) {
      // Stays -1 for a top-level component, which is recorded as having no parent.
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
      // Packages are appended as they open, so a component always precedes its descendants and
      // each parent index is smaller than its children's.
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
      licExpr_ = licId_ = licName_ = {};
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
      depRef_ = {};
      depOn_.clear();
    } else if (&obj == &S::Metadata) {
      b.hasMetadata = true;
    }
  }

  void EndObject(const Record& obj) override {
    if (&obj == &S::Component) {
      // The purl was held in the context until now so finishCycloneDXComponent sees it together
      // with every other member of the closed component; the metadata component and discarded ones
      // are not finished here.
      ctx c = std::move(stack_.back());
      stack_.pop_back();
      if (c.index >= 0) finishCycloneDXComponent(a, b.pkgs[static_cast<size_t>(c.index)], c.purl);
    } else if (&obj == &S::LicenseEntry) {
      // Expression wins, then id, then name; for example {"license":{"name":"Foo"}} gives "Foo",
      // and an entry with neither expression nor license object gives "" and leaves
      // LicenseConcluded unchanged. A later entry with a value replaces an earlier one.
      std::string_view v = !licExpr_.empty() ? licExpr_ : !hasLicense_ ? licExpr_ : !licId_.empty() ? licId_ : licName_;
      if (!v.empty()) cur().LicenseConcluded = v;
    } else if (&obj == &S::Dependency) {
      // One DEPENDS_ON relationship per target; a ref left unset stays empty rather than skipping
      // the entry.
      for (std::string_view t : depOn_) b.deps.push_back(Relationship{depRef_, {}, t, {}, "DEPENDS_ON"});
    }
  }

  void BeginArray(const Record& rec, int f) override {
    if (&rec == &S::Component) {
      Package& p = cur();
      switch (f) {
        // Opening the array also resets the package's list, so a repeated "hashes" member replaces
        // the earlier one instead of adding to it.
        case S::cHashes:
          p.Checksums = {};
          checksums_.clear();
          break;
        case S::cLicenses: p.LicenseConcluded = {}; break;
        case S::cExtRefs:
          p.ExternalRefs = {};
          refs_.clear();
          break;
        case S::cProperties:
          p.Properties = {};
          props_.clear();
          break;
        case S::cComponents: truncateChildren(); break;
      }
    } else if (&rec == &S::Bom) {
      // A repeated top-level "components" member discards all packages gathered so far, nested
      // ones included.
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
  // components (no list nests in another), then copied into the arena at
  // their final size.
  void EndArray(const Record& rec, int f) override {
    if (&rec != &S::Component) return;
    Package& p = cur();
    switch (f) {
      case S::cHashes: p.Checksums = takeList(a, checksums_); break;
      case S::cExtRefs: p.ExternalRefs = takeRefs(a, refs_, {}); break;
      case S::cProperties: p.Properties = takeList(a, props_); break;
    }
  }

 private:
  // Negative stack indices mark components that are not in b.pkgs; kMeta shares -1 with the "no
  // parent" value, but the two never meet because kMeta is never written into parents.
  static constexpr int32_t kMeta = -1, kJunk = -2;
  enum class named : uint8_t { component, supplier, manufacture };
  struct ctx {
    int32_t index;
    std::string_view purl;
  };

  Package& cur() {
    int32_t i = stack_.back().index;
    if (i >= 0) return b.pkgs[static_cast<size_t>(i)];
    // Components nested in the metadata component write into junk_, which BeginObject resets for
    // each one and which is never read afterwards.
    return i == kMeta ? b.metaComponent : junk_;
  }

  // A repeated "components" member replaces the earlier list: everything
  // after the open component is its descendants.
  void truncateChildren() {
    int32_t i = stack_.back().index;
    if (i < 0) return;
    // For example, if component 3 has children at 4 and 5, a second "components" member resizes
    // both lists to 4, dropping 4 and 5 before the new children are appended.
    b.pkgs.resize(static_cast<size_t>(i) + 1);
    b.parents.resize(static_cast<size_t>(i) + 1);
  }

  // One entry per open component object, innermost last; cur() and truncateChildren read only its
  // top.
  std::vector<ctx> stack_;
  std::vector<Checksum> checksums_;
  std::vector<ExternalRef> refs_;
  std::vector<Property> props_;
  Package junk_;
  named named_ = named::component;
  std::string_view licExpr_, licId_, licName_;
  bool hasLicense_ = false;
  std::string_view depRef_;
  std::vector<std::string_view> depOn_;
};

}  // namespace

base::Result<SBOM> parseCycloneDX(std::string_view doc, const docOwner& owner) {
  cdxVisitor v(newArena(doc.size(), owner));
  v.b.reserveFor(doc.size());
  if (auto st = json::Decode(doc, S::Bom, v); !st) return base::Fail(wrapErr("cyclonedx json", st.error()));
  // An empty bomFormat counts as unset, so a document without one passes only with a non-null
  // top-level "components" array, even an empty one; any other marker is refused.
  if (!(v.bomFormat == "CycloneDX" || (v.bomFormat.empty() && v.componentsPresent))) {
    return base::Fail(ErrUnrecognizedFormat);
  }
  return normalizeCycloneDX(std::move(v.b));
}

}  // namespace tarnwick::sbom
