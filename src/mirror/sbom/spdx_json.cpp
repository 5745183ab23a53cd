#include "base/json_decode.h"
#include "mirror/sbom/internal.h"

namespace tarnwick::sbom {

namespace json = base::json;
using json::Field;
using json::Record;
// sbom::Type names the document family; the JSON value kinds go by JT.
using JT = json::Type;

namespace spdxschema {
// The visitor receives a field's position in CreationInfoF, so these enumerators must stay in the
// same order as the array.
enum { ciCreated, ciCreators, ciLicenseListVersion };
// The fourth member gives the element kind, so each creator string arrives as its own String call
// with f == ciCreators.
const Field CreationInfoF[] = {{"created", JT::String},
                               {"creators", JT::Array, nullptr, JT::String},
                               {"licenseListVersion", JT::String}};
const Record CreationInfo{CreationInfoF};

// The visitor uses these positions as plain numbers: 0 is the algorithm and 1 is the value.
const Field ChecksumF[] = {{"algorithm", JT::String}, {"checksumValue", JT::String}};
const Record Checksum{ChecksumF};
// Positions used by the visitor: 0 category, 1 type, 2 locator.
const Field ExtRefF[] = {{"referenceCategory", JT::String},
                         {"referenceType", JT::String},
                         {"referenceLocator", JT::String}};
const Record ExtRef{ExtRefF};

// Must match PackageF position for position, because the String switch and the array handlers
// select on these values.
enum { pID, pName, pVersion, pDownload, pHomepage, pFileName, pConcluded, pDeclared, pCopyright, pDescription,
       pSupplier, pOriginator, pPurpose, pChecksums, pExtRefs };
const Field PackageF[] = {
    {"SPDXID", JT::String},           {"name", JT::String},
    {"versionInfo", JT::String},      {"downloadLocation", JT::String},
    {"homepage", JT::String},         {"packageFileName", JT::String},
    {"licenseConcluded", JT::String}, {"licenseDeclared", JT::String},
    {"copyrightText", JT::String},    {"description", JT::String},
    {"supplier", JT::String},         {"originator", JT::String},
    {"primaryPackagePurpose", JT::String},
    {"checksums", JT::Array, &Checksum},
    {"externalRefs", JT::Array, &ExtRef},
};
const Record Package{PackageF};

// The JSON order is source, type, target, unlike the fields of sbom::Relationship, so the visitor
// maps 0, 1 and 2 by hand.
const Field RelationshipF[] = {{"spdxElementId", JT::String},
                               {"relationshipType", JT::String},
                               {"relatedSpdxElement", JT::String}};
const Record Relationship{RelationshipF};

const Field ExtractedF[] = {{"licenseId", JT::String}, {"extractedText", JT::String}, {"name", JT::String}};
const Record Extracted{ExtractedF};

// Indexes into DocF; only the first five reach the String switch, and dCreationInfo, dPackages and
// dRelationships matter for Null and BeginArray.
enum { dVersion, dID, dName, dDataLicense, dNamespace, dCreationInfo, dPackages, dRelationships, dExtracted };
const Field DocF[] = {{"spdxVersion", JT::String},
                      {"SPDXID", JT::String},
                      {"name", JT::String},
                      {"dataLicense", JT::String},
                      {"documentNamespace", JT::String},
                      {"creationInfo", JT::Object, &CreationInfo},
                      {"packages", JT::Array, &Package},
                      {"relationships", JT::Array, &Relationship},
                      {"hasExtractedLicensingInfos", JT::Array, &Extracted}};
const Record Doc{DocF};

// sbom and predicate arrive as the raw text of their value through Raw, so they can be decoded
// again as a document.
const Field EnvelopeF[] = {{"sbom", JT::Raw}, {"predicate", JT::Raw}, {"predicateType", JT::String}};
const Record Envelope{EnvelopeF};
}  // namespace spdxschema

namespace {

namespace S = spdxschema;

class spdxVisitor final : public json::Visitor {
 public:
  spdxBuilder b;
  Arena& a;

  // a is bound before the shared pointer moves into the builder, and it stays valid because
  // b.arena keeps the arena alive.
  explicit spdxVisitor(std::shared_ptr<Arena> arena) : a(*arena) { b.arena = std::move(arena); }

  // v lives only as long as the call unless it lies in the document the
  // arena holds: Keep copies it otherwise.
  void String(const Record& rec, int f, std::string_view v) override {
    // Matching by address means only the Record objects defined above are recognised; a copy of
    // one would fall through every branch.
    if (&rec == &S::Package) {
      // BeginObject has already appended this package, so back() is the package whose fields are
      // being read.
      sbom::Package& p = b.pkgs.back();
      switch (f) {
        case S::pID: p.ID = a.Keep(v); break;
        case S::pName: p.Name = a.Keep(v); break;
        case S::pVersion: p.Version = a.Keep(v); break;
        case S::pDownload: p.DownloadLocation = a.Keep(v); break;
        case S::pHomepage: p.Homepage = a.Keep(v); break;
        case S::pFileName: p.Filename = a.Keep(v); break;
        case S::pConcluded: p.LicenseConcluded = a.Intern(v); break;
        case S::pDeclared: p.LicenseDeclared = a.Intern(v); break;
        case S::pCopyright: p.Copyright = a.Intern(v); break;
        case S::pDescription: p.Description = a.Keep(v); break;
        case S::pSupplier: p.Supplier = a.Intern(v); break;
        case S::pOriginator: p.Originator = a.Intern(v); break;
        case S::pPurpose: p.Type = normalizePackageType(a, v); break;
      }
    } else if (&rec == &S::Checksum) {
      // Field 0 is the algorithm; any other field of this record is the value.
      sbom::Checksum& c = checksums_.back();
      if (f == 0) c.Algorithm = a.Intern(v);
      else c.Value = a.Keep(v);
    } else if (&rec == &S::ExtRef) {
      ExternalRef& r = refs_.back();
      // The locator is kept, and the category (0) and type (1) are interned.
      if (f == 2) r.Locator = a.Keep(v);
      else (f == 0 ? r.Category : r.Type) = a.Intern(v);
    } else if (&rec == &S::Relationship) {
      sbom::Relationship& r = b.rels.back();
      // Field 1 is relationshipType; for example f == 2 (relatedSpdxElement) sets TargetID.
      if (f == 1) r.Type = a.Intern(v);
      else (f == 0 ? r.SourceID : r.TargetID) = a.Keep(v);
    } else if (&rec == &S::CreationInfo) {
      // Each element of the creators array appends one entry.
      if (f == S::ciCreated) b.created = a.Keep(v);
      else if (f == S::ciCreators) b.creators.push_back(a.Keep(v));
    } else if (&rec == &S::Doc) {
      switch (f) {
        case S::dVersion: b.spdxVersion = a.Keep(v); break;
        case S::dID: b.spdxID = a.Keep(v); break;
        case S::dName: b.name = a.Keep(v); break;
        case S::dDataLicense: b.dataLicense = a.Keep(v); break;
        case S::dNamespace: b.documentNamespace = a.Keep(v); break;
      }
    }
  }

  // An explicit null empties what a same-named key gathered earlier. For example, "packages": null
  // after a packages array drops those packages.
  void Null(const Record& rec, int f) override {
    if (&rec == &S::Package) {
      if (f == S::pChecksums) b.pkgs.back().Checksums = {};
      else if (f == S::pExtRefs) b.pkgs.back().ExternalRefs = {};
    } else if (&rec == &S::CreationInfo) {
      if (f == S::ciCreators) b.creators.clear();
    } else if (&rec == &S::Doc) {
      // A null creationInfo resets the flag, the date and the creators together, so nothing from
      // an earlier creationInfo survives.
      if (f == S::dCreationInfo) {
        b.hasCreationInfo = false;
        b.created = {};
        b.creators.clear();
      } else if (f == S::dPackages) {
        b.pkgs.clear();
      } else if (f == S::dRelationships) {
        b.rels.clear();
      }
    }
  }

  // Only the appended entry is created here; String fills it afterwards. CreationInfo has no list
  // entry and only sets the presence flag.
  void BeginObject(const Record& rec, int f, const Record& obj) override {
    if (&obj == &S::Package) b.pkgs.emplace_back();
    else if (&obj == &S::Checksum) checksums_.emplace_back();
    else if (&obj == &S::ExtRef) refs_.emplace_back();
    else if (&obj == &S::Relationship) b.rels.emplace_back();
    else if (&obj == &S::CreationInfo) b.hasCreationInfo = true;
  }

  // Clearing at the start of an array means a key repeated in one object keeps only its last
  // array. For example, two "packages" arrays yield only the packages of the second.
  void BeginArray(const Record& rec, int f) override {
    if (&rec == &S::Doc) {
      if (f == S::dPackages) b.pkgs.clear();
      else if (f == S::dRelationships) b.rels.clear();
    } else if (&rec == &S::Package) {
      // Both the package's span and the shared scratch are reset, so a checksum left over from
      // another package cannot leak into this one.
      if (f == S::pChecksums) {
        b.pkgs.back().Checksums = {};
        checksums_.clear();
      } else if (f == S::pExtRefs) {
        b.pkgs.back().ExternalRefs = {};
        refs_.clear();
      }
    } else if (&rec == &S::CreationInfo) {
      b.creators.clear();
    }
  }

  // A package's lists are gathered in scratch lists shared by all packages,
  // then copied into the arena at their final size.
  void EndArray(const Record& rec, int f) override {
    // Only package checksums and references go through scratch; creators, packages and
    // relationships are appended to the builder directly.
    if (&rec != &S::Package) return;
    if (f == S::pChecksums) b.pkgs.back().Checksums = takeList(a, checksums_);
    else if (f == S::pExtRefs) b.pkgs.back().ExternalRefs = takeList(a, refs_);
  }

 private:
  std::vector<sbom::Checksum> checksums_;
  std::vector<ExternalRef> refs_;
};

// f is 0 for sbom and 1 for predicate in Raw; the only String field is predicateType.
class envelopeVisitor final : public json::Visitor {
 public:
  std::string_view sbom, predicate;
  std::string predicateType;
  void Raw(const Record&, int f, std::string_view v) override { (f == 0 ? sbom : predicate) = v; }
  void String(const Record&, int, std::string_view v) override { predicateType = v; }
};

base::Result<std::string_view> unwrapSPDXEnvelope(std::string_view doc, bool envelope) {
  for (int i = 0; i < 2 && envelope; ++i) {
    envelopeVisitor v;
    if (auto st = json::Decode(doc, S::Envelope, v); !st) return base::Fail(wrapErr("spdx json", st.error()));
    if (!v.sbom.empty()) {
      doc = v.sbom;
    } else if (v.predicateType.find("spdx") != std::string::npos && !v.predicate.empty()) {
      doc = v.predicate;
    } else {
      break;
    }
    // detect decides whether the unwrapped text is itself an envelope. A third layer would be
    // returned as it is and then fail or be read as a plain document.
    envelope = detect(doc).envelope;
  }
  return doc;
}

}  // namespace

base::Result<SBOM> parseSPDX(std::string_view doc, bool envelope, const docOwner& owner) {
  auto inner = unwrapSPDXEnvelope(doc, envelope);
  if (!inner) return base::Fail(inner.error());
  // The arena and the builder's reservations are sized from the unwrapped text, not from the outer
  // envelope.
  spdxVisitor v(newArena(inner->size(), owner));
  v.b.reserveFor(inner->size());
  if (auto st = json::Decode(*inner, S::Doc, v); !st) return base::Fail(wrapErr("spdx json", st.error()));
  // JSON that decodes but carries neither field is reported as ErrUnrecognizedFormat rather than
  // returned as an empty SBOM.
  if (v.b.spdxVersion.empty() && v.b.spdxID.empty()) return base::Fail(ErrUnrecognizedFormat);
  return normalizeSPDX(std::move(v.b));
}

}  // namespace tarnwick::sbom
