#include <array>

#include "base/text.h"
#include "mirror/sbom/internal.h"

namespace tarnwick::sbom {

namespace {

inline const base::Error ErrUnterminatedText = base::Error::New("unterminated <text> value");
inline const base::Error ErrContentAfterText = base::Error::New("unexpected content after </text>");

// Lines of an in-memory document: split at line feeds, a carriage return
// before one dropped, the last line with or without one.
class lineReader {
 public:
  explicit lineReader(std::string_view doc) : doc_(doc) {}
  bool Next(std::string_view& line) {
    if (pos_ >= doc_.size()) return false;
    size_t nl = doc_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? doc_.size() : nl;
    line = doc_.substr(pos_, end - pos_);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos_ = nl == std::string_view::npos ? doc_.size() : nl + 1;
    return true;
  }

 private:
  std::string_view doc_;
  size_t pos_ = 0;
};

std::string_view trimLeftSpace(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  return s.substr(static_cast<size_t>(t.data() - s.data()));
}

// The value after a tag's colon: plain (trimmed), or a <text> block that may
// run over many lines and is kept as written.
base::Result<std::string> readSPDXText(lineReader& lines, std::string_view rest) {
  std::string_view r = trimLeftSpace(rest);
  if (!r.starts_with("<text>")) return std::string(base::TrimSpace(rest));
  r.remove_prefix(6);
  constexpr std::string_view close = "</text>";
  auto closing = [&](std::string_view line, std::string& out) -> base::Result<bool> {
    size_t i = line.find(close);
    if (i == std::string_view::npos) return false;
    out.append(line.substr(0, i));
    if (!base::TrimSpace(line.substr(i + close.size())).empty()) return base::Fail(ErrContentAfterText);
    return true;
  };
  std::string out;
  auto done = closing(r, out);
  if (!done) return base::Fail(done.error());
  if (*done) return out;
  out.assign(r);
  std::string_view line;
  while (lines.Next(line)) {
    out.push_back('\n');
    auto d = closing(line, out);
    if (!d) return base::Fail(d.error());
    if (*d) return out;
    out.append(line);
  }
  return base::Fail(ErrUnterminatedText);
}

// A line to read: leading blanks gone; false for blank lines and comments.
bool contentLine(std::string_view& line) {
  line = trimLeftSpace(line);
  return !line.empty() && line[0] != '#';
}

class spdxTagParser {
 public:
  spdxBuilder b;

  base::Status apply(std::string_view tag, std::string&& v) {
    if (tag == "SPDXVersion") b.spdxVersion = std::move(v);
    else if (tag == "DataLicense") b.dataLicense = std::move(v);
    else if (tag == "DocumentName") b.name = std::move(v);
    else if (tag == "DocumentNamespace") b.documentNamespace = std::move(v);
    else if (tag == "SPDXID") {
      if (current_) b.pkgs.back().ID = std::move(v);
      else if (documentLevel_) b.spdxID = std::move(v);
    } else if (tag == "Created" || tag == "Creator" || tag == "LicenseListVersion") {
      b.hasCreationInfo = true;
      if (tag == "Created") b.created = std::move(v);
      else if (tag == "Creator") b.creators.push_back(std::move(v));
    } else if (tag == "PackageName") {
      b.pkgs.emplace_back().Name = std::move(v);
      current_ = true;
      documentLevel_ = false;
    } else if (tag == "Relationship") {
      std::array<std::string_view, 3> f;
      if (base::FieldsInto(v, f) != 3) {
        return base::Fail(base::Error::New(fmt::format("invalid Relationship {}", base::Quote(v))));
      }
      b.rels.push_back(Relationship{std::string(f[0]), {}, std::string(f[2]), {}, std::string(f[1])});
    } else if (tag == "FileName" || tag == "SnippetSPDXID" || tag == "LicenseID" || tag == "Reviewer" ||
               tag == "Annotator") {
      current_ = false;
      documentLevel_ = false;
    } else if (current_) {
      return packageField(tag, std::move(v));
    }
    return base::Ok();
  }

 private:
  base::Status packageField(std::string_view tag, std::string&& v) {
    Package& p = b.pkgs.back();
    if (tag == "PackageVersion") p.Version = std::move(v);
    else if (tag == "PackageFileName") p.Filename = std::move(v);
    else if (tag == "PackageSupplier") p.Supplier = std::move(v);
    else if (tag == "PackageOriginator") p.Originator = std::move(v);
    else if (tag == "PackageDownloadLocation") p.DownloadLocation = std::move(v);
    else if (tag == "PackageHomePage") p.Homepage = std::move(v);
    else if (tag == "PackageLicenseConcluded") p.LicenseConcluded = std::move(v);
    else if (tag == "PackageLicenseDeclared") p.LicenseDeclared = std::move(v);
    else if (tag == "PackageCopyrightText") p.Copyright = std::move(v);
    else if (tag == "PackageDescription") p.Description = std::move(v);
    else if (tag == "PrimaryPackagePurpose") p.Type = std::move(v);
    else if (tag == "PackageChecksum") {
      size_t i = v.find(':');
      std::string_view alg, val;
      if (i != std::string::npos) {
        alg = base::TrimSpace(std::string_view(v).substr(0, i));
        val = base::TrimSpace(std::string_view(v).substr(i + 1));
      }
      if (alg.empty() || val.empty()) {
        return base::Fail(base::Error::New(fmt::format("invalid PackageChecksum {}", base::Quote(v))));
      }
      p.Checksums.push_back(Checksum{std::string(alg), std::string(val)});
    } else if (tag == "ExternalRef") {
      std::array<std::string_view, 3> f;
      if (base::FieldsInto(v, f) != 3) {
        return base::Fail(base::Error::New(fmt::format("invalid ExternalRef {}", base::Quote(v))));
      }
      p.ExternalRefs.push_back(ExternalRef{std::string(f[0]), std::string(f[1]), std::string(f[2])});
    }
    return base::Ok();
  }

  bool current_ = false;
  bool documentLevel_ = true;
};

}  // namespace

bool detectSPDXTagValue(std::string_view doc) {
  lineReader lines(doc);
  std::string_view line;
  while (lines.Next(line)) {
    if (!contentLine(line)) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view tag = base::TrimSpace(line.substr(0, colon));
    if (tag == "PackageName") return false;
    auto v = readSPDXText(lines, line.substr(colon + 1));
    if (!v) return false;
    if (tag == "SPDXVersion" && v->starts_with("SPDX-")) return true;
  }
  return false;
}

base::Result<SBOM> parseSPDXTagValue(std::string_view doc) {
  lineReader lines(doc);
  spdxTagParser p;
  reserveLarge(p.b.pkgs, capacityHint(doc, "PackageName"));
  reserveLarge(p.b.rels, capacityHint(doc, "Relationship:"));
  std::string_view line;
  while (lines.Next(line)) {
    if (!contentLine(line)) continue;
    size_t colon = line.find(':');
    std::string_view tag = colon == std::string_view::npos ? std::string_view() : base::TrimSpace(line.substr(0, colon));
    if (tag.empty()) {
      return base::Fail(wrapErr("spdx tag-value",
                                base::Error::New(fmt::format("expected tag: value, got {}", base::Quote(line)))));
    }
    auto v = readSPDXText(lines, line.substr(colon + 1));
    if (!v) return base::Fail(wrapErr("spdx tag-value", v.error()));
    if (auto st = p.apply(tag, std::move(*v)); !st) return base::Fail(wrapErr("spdx tag-value", st.error()));
  }
  return normalizeSPDX(std::move(p.b));
}

}  // namespace tarnwick::sbom
