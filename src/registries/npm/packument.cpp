/*
 * Decodes an npm packument with schema tables and one visitor class. Each Field array lists a
 * record's members and JSON types, the decoder reports values to the visitor by record and field
 * index, and the visitor writes them into the packumentHeader or versionInfo it points at.
 * WalkPackument reads the top-level object member by member: it decodes known header fields, skips
 * unknown ones and hands each "versions" member to the caller's VersionFunc. DecodeVersion fills
 * one versionInfo from the stream or from stored raw text, and the ToJSON overloads turn dist
 * details back into JSON for version metadata.
 */
#include "registries/npm/packument.h"

#include <boost/json.hpp>

#include "base/json_decode.h"
#include "base/json_value.h"
#include "base/text.h"

namespace tarnwick::npm {

namespace json = base::json;
using json::Field;
using json::Record;
using JT = json::Type;

namespace schema {
// Field positions matter here: the visitor treats index 0 as the name and any other index as the
// email.
const Field MaintainerF[] = {{"name", JT::String}, {"email", JT::String}};
const Record Maintainer{MaintainerF};

// Each value is the position of its field in HeaderF, which is how the visitor and headerField
// identify it, so the two must stay in the same order.
enum { hID, hName, hDescription, hHomepage, hRepository, hTime, hMaintainers, hDistTags, hVersions };
const Field HeaderF[] = {
    {"_id", JT::String},
    {"name", JT::String},
    {"description", JT::String},
    {"homepage", JT::Raw},
    {"repository", JT::Raw},
    {"time", JT::Map, nullptr, JT::String},
    {"maintainers", JT::Array, &Maintainer},
    {"dist-tags", JT::Map, nullptr, JT::String},
    {"versions", JT::Raw},  // walked, never decoded whole
};
const Record Header{HeaderF};

const Field ProvenanceF[] = {{"predicateType", JT::String}};
const Record Provenance{ProvenanceF};
const Field AttestationF[] = {{"url", JT::String}, {"provenance", JT::Object, &Provenance}};
const Record Attestation{AttestationF};
// Index 0 is the signature and any other index is the key id.
const Field SignatureF[] = {{"sig", JT::String}, {"keyid", JT::String}};
const Record Signature{SignatureF};
enum { dShasum, dTarball, dIntegrity, dAttestations, dSignatures };
const Field DistF[] = {{"shasum", JT::String},
                       {"tarball", JT::String},
                       {"integrity", JT::String},
                       {"attestations", JT::Object, &Attestation},
                       {"signatures", JT::Array, &Signature}};
const Record Dist{DistF};
const Field ContentPolicyF[] = {{"class", JT::String}};
const Record ContentPolicy{ContentPolicyF};

// These are positions in VersionF, in the same order; a new field must be added to both.
enum { vName, vVersion, vDescription, vKeywords, vLicense, vHomepage, vRepository, vEngines, vFunding, vDependencies,
       vDevDependencies, vOptionalDependencies, vDeprecated, vDist, vMaintainers, vNpmUser, vContentPolicy };
const Field VersionF[] = {
    {"name", JT::String},
    {"version", JT::String},
    {"description", JT::String},
    {"keywords", JT::Raw},
    {"license", JT::Raw},
    {"homepage", JT::Raw},
    {"repository", JT::Raw},
    {"engines", JT::Raw},
    {"funding", JT::Raw},
    {"dependencies", JT::Map, nullptr, JT::String},
    {"devDependencies", JT::Map, nullptr, JT::String},
    {"optionalDependencies", JT::Map, nullptr, JT::String},
    {"deprecated", JT::Raw},
    {"dist", JT::Object, &Dist},
    {"maintainers", JT::Array, &Maintainer},
    {"_npmUser", JT::Map, nullptr, JT::Raw},
    {"contentPolicy", JT::Object, &ContentPolicy},
};
const Record Version{VersionF};
}  // namespace schema

namespace {

namespace S = schema;

// Fills the header or one version record as the decoder hands out values.
class visitor final : public json::Visitor {
 public:
  // WalkPackument sets only h and DecodeVersion only v. Header records write through h, and every
  // other record writes through v.
  packumentHeader* h = nullptr;
  versionInfo* v = nullptr;
  // Holds the first value decode failure; later ones are dropped, and callers check it after the
  // decoder returns.
  base::Error err;

  // Records are told apart by address, not by name. Strings for maintainers, signatures,
  // attestations and content policy go to the entry BeginObject prepared. Map strings go to the
  // map and key set by BeginMap and MapKey.
  void String(const Record& rec, int f, std::string_view s) override {
    if (&rec == &S::Maintainer) {
      (f == 0 ? maint_->back().Name : maint_->back().Email) = s;
    } else if (&rec == &S::Header) {
      switch (f) {
        case S::hID: h->ID = s; break;
        case S::hName: h->Name = s; break;
        case S::hDescription: h->Description = s; break;
        case S::hTime:
        case S::hDistTags: (*map_)[key_] = s; break;
      }
    } else if (&rec == &S::Version) {
      switch (f) {
        case S::vName: v->Name = s; break;
        case S::vVersion: v->Version = s; break;
        case S::vDescription: v->Description = s; break;
        case S::vDependencies:
        case S::vDevDependencies:
        case S::vOptionalDependencies: (*map_)[key_] = s; break;
      }
    } else if (&rec == &S::Dist) {
      switch (f) {
        case S::dShasum: v->Dist.Shasum = s; break;
        case S::dTarball: v->Dist.Tarball = s; break;
        case S::dIntegrity: v->Dist.Integrity = s; break;
      }
    } else if (&rec == &S::Attestation) {
      // Engaged in BeginObject before any of its strings arrive.
      v->Dist.Attestations->URL = s;
    } else if (&rec == &S::Provenance) {
      v->Dist.Attestations->PredicateType = s;
    } else if (&rec == &S::Signature) {
      (f == 0 ? v->Dist.Signatures.back().Sig : v->Dist.Signatures.back().KeyID) = s;
    } else if (&rec == &S::ContentPolicy) {
      v->ContentPolicy->Class = s;
    }
  }

  // Free-form members are parsed again into JSON values. A member that fails to parse is stored as
  // null, and its error is kept.
  void Raw(const Record& rec, int f, std::string_view raw) override {
    if (&rec == &S::Header) {
      if (f == S::hHomepage) h->Homepage = value(raw);
      if (f == S::hRepository) h->Repository = value(raw);
      return;
    }
    if (&rec != &S::Version) return;
    switch (f) {
      case S::vKeywords: v->Keywords = value(raw); break;
      case S::vLicense: v->License = value(raw); break;
      case S::vHomepage: v->Homepage = value(raw); break;
      case S::vRepository: v->Repository = value(raw); break;
      case S::vEngines: v->Engines = value(raw); break;
      case S::vFunding: v->Funding = value(raw); break;
      case S::vDeprecated: deprecated(raw); break;
      // Engaged in BeginMap before any of its keys arrive.
      case S::vNpmUser: (*v->NpmUser)[key_] = value(raw); break;
    }
  }

  // A null for one of these lists or maps clears whatever an earlier duplicate member filled; a
  // null for any other field changes nothing.
  void Null(const Record& rec, int f) override {
    if (&rec == &S::Header) {
      switch (f) {
        case S::hTime: h->Time.clear(); break;
        case S::hMaintainers: h->Maintainers.clear(); break;
        case S::hDistTags: h->DistTags.clear(); break;
      }
    } else if (&rec == &S::Version) {
      switch (f) {
        case S::vDependencies: v->Dependencies.clear(); break;
        case S::vDevDependencies: v->DevDependencies.clear(); break;
        case S::vOptionalDependencies: v->OptionalDependencies.clear(); break;
        case S::vMaintainers: v->Maintainers.clear(); break;
        case S::vNpmUser: v->NpmUser.reset(); break;
      }
    } else if (&rec == &S::Dist && f == S::dSignatures) {
      v->Dist.Signatures.clear();
    }
  }

  // A maintainer goes to the header's list when its enclosing record is the header, and to the
  // version's list otherwise. Attestations and content policy are engaged once, so a second object
  // for either writes over the same entry.
  void BeginObject(const Record& rec, int f, const Record& obj) override {
    if (&obj == &S::Maintainer) {
      maint_ = &rec == &S::Header ? &h->Maintainers : &v->Maintainers;
      maint_->emplace_back();
    } else if (&obj == &S::Attestation) {
      if (!v->Dist.Attestations) v->Dist.Attestations.emplace();
    } else if (&obj == &S::Signature) {
      v->Dist.Signatures.emplace_back();
    } else if (&obj == &S::ContentPolicy) {
      if (!v->ContentPolicy) v->ContentPolicy.emplace();
    }
  }

  // In the header every field other than "time" selects dist-tags. In a version every map other
  // than _npmUser selects one of the three dependency maps.
  void BeginMap(const Record& rec, int f) override {
    if (&rec == &S::Header) {
      map_ = f == S::hTime ? &h->Time : &h->DistTags;
    } else if (f == S::vNpmUser) {
      if (!v->NpmUser) v->NpmUser.emplace();
    } else {
      map_ = f == S::vDependencies ? &v->Dependencies
             : f == S::vDevDependencies ? &v->DevDependencies
                                        : &v->OptionalDependencies;
    }
  }

  // The key is copied and held until the value that follows it is delivered.
  void MapKey(const Record&, int, std::string_view key) override { key_ = key; }

 private:
  boost::json::value value(std::string_view raw) {
    auto val = json::DecodeValue(raw);
    if (!val) {
      if (!err) err = val.error();
      return nullptr;
    }
    return std::move(*val);
  }

  // "deprecated" is a message, true, false or null in the wild.
  void deprecated(std::string_view raw) {
    // A quoted message gives its text, true gives "true", and false or null give empty. A number
    // such as 1 records an error, and a string that fails to parse also leaves the field empty.
    std::string_view t = base::TrimSpace(raw);
    if (t.empty() || t == "null") {
      v->Deprecated.clear();
    } else if (t.front() == '"') {
      boost::json::value s = value(t);
      v->Deprecated = s.is_string() ? std::string(s.get_string()) : std::string();
    } else if (t == "true") {
      v->Deprecated = "true";
    } else if (t == "false") {
      v->Deprecated.clear();
    } else if (!err) {
      err = base::Errorf("json: cannot decode {} into field \"deprecated\" of type bool or string", t);
    }
  }

  std::vector<maintainerInfo>* maint_ = nullptr;
  StringMap* map_ = nullptr;
  std::string key_;
};

// A token as a message shows it.
std::string describe(const jsonstream::Token& t) {
  // Renders a token for error messages, with null shown as "<nil>".
  switch (t.kind) {
    case jsonstream::TokenKind::Delim: return std::string(1, t.delim);
    case jsonstream::TokenKind::String:
    case jsonstream::TokenKind::Number: return t.text;
    case jsonstream::TokenKind::Bool: return t.boolean ? "true" : "false";
    case jsonstream::TokenKind::Null: return "<nil>";
  }
  return {};
}

base::Status expectDelim(jsonstream::Decoder& dec, char want) {
  auto t = dec.Next();
  if (!t) return base::Fail(t.error());
  if (t->kind != jsonstream::TokenKind::Delim || t->delim != want) {
    return base::Failf("npm packument: expected {}, got {}", base::Quote(std::string(1, want)), describe(*t));
  }
  return base::Ok();
}

// A linear search over HeaderF; -1 marks a key that the walk skips.
int headerField(std::string_view key) {
  for (size_t i = 0; i < std::size(S::HeaderF); ++i) {
    if (S::HeaderF[i].name == key) return static_cast<int>(i);
  }
  return -1;
}

// A null "versions" calls fn for nothing. fn gets each member's key and must consume its value
// exactly once, by decoding or skipping it, or the next key would be read out of place.
base::Status walkVersions(jsonstream::Decoder& dec, packumentHeader& h, const VersionFunc& fn) {
  auto t = dec.Next();
  if (!t) return base::Fail(t.error());
  if (t->kind == jsonstream::TokenKind::Null) return base::Ok();
  if (t->kind != jsonstream::TokenKind::Delim || t->delim != '{') return base::Fail("npm packument: versions is not an object");
  while (dec.More()) {
    auto key = dec.Next();
    if (!key) return base::Fail(key.error());
    if (auto st = fn(h, key->text, dec); !st) return st;
  }
  return expectDelim(dec, '}');
}

}  // namespace

// The top level must be an object. Members may come in any order, and header fields met after
// "versions" are still filled before the caller reads h.
base::Status WalkPackument(jsonstream::Decoder& dec, packumentHeader& h, const VersionFunc& fn) {
  if (auto st = expectDelim(dec, '{'); !st) return st;
  visitor vis;
  vis.h = &h;
  while (dec.More()) {
    auto key = dec.Next();
    if (!key) return base::Fail(key.error());
    const int f = headerField(key->text);
    base::Status st;
    if (f == S::hVersions) {
      st = walkVersions(dec, h, fn);
    } else if (f >= 0) {
      st = dec.DecodeMember(S::Header, f, vis);
      // A value that failed to parse again stops the walk, even when the token stream itself was
      // well formed.
      if (st && vis.err) st = base::Fail(vis.err);
    } else {
      st = dec.SkipValue();
    }
    if (!st) return st;
  }
  return expectDelim(dec, '}');
}

base::Status DecodeVersion(jsonstream::Decoder& dec, versionInfo& out) {
  visitor vis;
  vis.v = &out;
  if (auto st = dec.DecodeValue(S::Version, vis); !st) return st;
  if (vis.err) return base::Fail(vis.err);
  return base::Ok();
}

// Same decoding from a stored raw value, as FetchPackage uses for versions met before "dist-tags".
base::Status DecodeVersion(std::string_view raw, versionInfo& out) {
  visitor vis;
  vis.v = &out;
  if (auto st = json::Decode(raw, S::Version, vis); !st) return st;
  if (vis.err) return base::Fail(vis.err);
  return base::Ok();
}

// The provenance object is written even when the predicate type is empty.
boost::json::value ToJSON(const AttestationRef& a) {
  return boost::json::object{{"url", a.URL}, {"provenance", boost::json::object{{"predicateType", a.PredicateType}}}};
}

boost::json::value ToJSON(const std::vector<Signature>& sigs) {
  // No signatures give null rather than an empty array.
  if (sigs.empty()) return nullptr;
  boost::json::array out;
  for (const Signature& s : sigs) out.push_back(boost::json::object{{"sig", s.Sig}, {"keyid", s.KeyID}});
  return out;
}

boost::json::value ToJSON(const npm::ContentPolicy& c) { return boost::json::object{{"class", c.Class}}; }

// Attestations and signatures are written only when present, while the three strings are always
// written.
boost::json::value ToJSON(const distInfo& d) {
  boost::json::object o{{"shasum", d.Shasum}, {"tarball", d.Tarball}, {"integrity", d.Integrity}};
  if (d.Attestations) o["attestations"] = ToJSON(*d.Attestations);
  if (!d.Signatures.empty()) o["signatures"] = ToJSON(d.Signatures);
  return o;
}

}  // namespace tarnwick::npm
