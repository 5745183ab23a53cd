#include "base/json_decode.h"
#include "mirror/sbom/internal.h"

namespace tarnwick::sbom {

namespace json = base::json;
using json::Field;
using json::Record;
// sbom::Type names the document family; the JSON value kinds go by JT.
using JT = json::Type;

namespace spdxschema {
enum { ciCreated, ciCreators, ciLicenseListVersion };
const Field CreationInfoF[] = {{"created", JT::String},
                               {"creators", JT::Array, nullptr, JT::String},
                               {"licenseListVersion", JT::String}};
const Record CreationInfo{CreationInfoF};

const Field ChecksumF[] = {{"algorithm", JT::String}, {"checksumValue", JT::String}};
const Record Checksum{ChecksumF};
const Field ExtRefF[] = {{"referenceCategory", JT::String},
                         {"referenceType", JT::String},
                         {"referenceLocator", JT::String}};
const Record ExtRef{ExtRefF};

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

const Field RelationshipF[] = {{"spdxElementId", JT::String},
                               {"relationshipType", JT::String},
                               {"relatedSpdxElement", JT::String}};
const Record Relationship{RelationshipF};

const Field ExtractedF[] = {{"licenseId", JT::String}, {"extractedText", JT::String}, {"name", JT::String}};
const Record Extracted{ExtractedF};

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

const Field EnvelopeF[] = {{"sbom", JT::Raw}, {"predicate", JT::Raw}, {"predicateType", JT::String}};
const Record Envelope{EnvelopeF};
}  // namespace spdxschema

namespace {

namespace S = spdxschema;

class spdxVisitor final : public json::Visitor {
 public:
  spdxBuilder b;

  void String(const Record& rec, int f, std::string_view v) override {
    if (&rec == &S::Package) {
      sbom::Package& p = b.pkgs.back();
      switch (f) {
        case S::pID: p.ID = v; break;
        case S::pName: p.Name = v; break;
        case S::pVersion: p.Version = v; break;
        case S::pDownload: p.DownloadLocation = v; break;
        case S::pHomepage: p.Homepage = v; break;
        case S::pFileName: p.Filename = v; break;
        case S::pConcluded: p.LicenseConcluded = v; break;
        case S::pDeclared: p.LicenseDeclared = v; break;
        case S::pCopyright: p.Copyright = v; break;
        case S::pDescription: p.Description = v; break;
        case S::pSupplier: p.Supplier = v; break;
        case S::pOriginator: p.Originator = v; break;
        case S::pPurpose: p.Type = v; break;
      }
    } else if (&rec == &S::Checksum) {
      sbom::Checksum& c = checksums_.back();
      (f == 0 ? c.Algorithm : c.Value) = v;
    } else if (&rec == &S::ExtRef) {
      ExternalRef& r = refs_.back();
      (f == 0 ? r.Category : f == 1 ? r.Type : r.Locator) = v;
    } else if (&rec == &S::Relationship) {
      sbom::Relationship& r = b.rels.back();
      (f == 0 ? r.SourceID : f == 1 ? r.Type : r.TargetID) = v;
    } else if (&rec == &S::CreationInfo) {
      if (f == S::ciCreated) b.created = v;
      else if (f == S::ciCreators) b.creators.emplace_back(v);
    } else if (&rec == &S::Doc) {
      switch (f) {
        case S::dVersion: b.spdxVersion = v; break;
        case S::dID: b.spdxID = v; break;
        case S::dName: b.name = v; break;
        case S::dDataLicense: b.dataLicense = v; break;
        case S::dNamespace: b.documentNamespace = v; break;
      }
    }
  }

  void Null(const Record& rec, int f) override {
    if (&rec == &S::Package) {
      if (f == S::pChecksums) b.pkgs.back().Checksums.clear();
      else if (f == S::pExtRefs) b.pkgs.back().ExternalRefs.clear();
    } else if (&rec == &S::CreationInfo) {
      if (f == S::ciCreators) b.creators.clear();
    } else if (&rec == &S::Doc) {
      if (f == S::dCreationInfo) {
        b.hasCreationInfo = false;
        b.created.clear();
        b.creators.clear();
      } else if (f == S::dPackages) {
        b.pkgs.clear();
      } else if (f == S::dRelationships) {
        b.rels.clear();
      }
    }
  }

  void BeginObject(const Record& rec, int f, const Record& obj) override {
    if (&obj == &S::Package) b.pkgs.emplace_back();
    else if (&obj == &S::Checksum) checksums_.emplace_back();
    else if (&obj == &S::ExtRef) refs_.emplace_back();
    else if (&obj == &S::Relationship) b.rels.emplace_back();
    else if (&obj == &S::CreationInfo) b.hasCreationInfo = true;
  }

  void BeginArray(const Record& rec, int f) override {
    if (&rec == &S::Doc) {
      if (f == S::dPackages) b.pkgs.clear();
      else if (f == S::dRelationships) b.rels.clear();
    } else if (&rec == &S::Package) {
      if (f == S::pChecksums) {
        b.pkgs.back().Checksums.clear();
        checksums_.clear();
      } else if (f == S::pExtRefs) {
        b.pkgs.back().ExternalRefs.clear();
        refs_.clear();
      }
    } else if (&rec == &S::CreationInfo) {
      b.creators.clear();
    }
  }

  // A package's lists are gathered in scratch lists shared by all packages,
  // then moved into the package at their final size.
  void EndArray(const Record& rec, int f) override {
    if (&rec != &S::Package) return;
    if (f == S::pChecksums) takeList(checksums_, b.pkgs.back().Checksums);
    else if (f == S::pExtRefs) takeList(refs_, b.pkgs.back().ExternalRefs);
  }

 private:
  std::vector<sbom::Checksum> checksums_;
  std::vector<ExternalRef> refs_;
};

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
    envelope = detect(doc).envelope;
  }
  return doc;
}

}  // namespace

base::Result<SBOM> parseSPDX(std::string_view doc, bool envelope) {
  auto inner = unwrapSPDXEnvelope(doc, envelope);
  if (!inner) return base::Fail(inner.error());
  spdxVisitor v;
  // Every package has an identifier; so do the document, files and snippets,
  // which only makes the count an overcount.
  reserveLarge(v.b.pkgs, capacityHint(*inner, "\"SPDXID\""));
  reserveLarge(v.b.rels, capacityHint(*inner, "\"relationshipType\""));
  if (auto st = json::Decode(*inner, S::Doc, v); !st) return base::Fail(wrapErr("spdx json", st.error()));
  if (v.b.spdxVersion.empty() && v.b.spdxID.empty()) return base::Fail(ErrUnrecognizedFormat);
  return normalizeSPDX(std::move(v.b));
}

}  // namespace tarnwick::sbom
