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
    // An empty document yields no lines, and a final line feed does not add an empty last line.
    // For example, "a\r\nb\n" gives "a" then "b".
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

// Keeps everything from TrimSpace's first character to the end, so trailing blanks stay. For
// example, "  ab  " becomes "ab  ". This relies on TrimSpace returning a view into s.
std::string_view trimLeftSpace(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  return s.substr(static_cast<size_t>(t.data() - s.data()));
}

// The value after a tag's colon: plain (trimmed), or a <text> block that may
// run over many lines and is kept as written. A plain value and a one-line
// block are views into the document; a longer block is gathered in scratch.
base::Result<std::string_view> readSPDXText(lineReader& lines, std::string_view rest, std::string& scratch) {
  std::string_view r = trimLeftSpace(rest);
  // A plain value is trimmed on both sides; for example " MIT " becomes "MIT".
  if (!r.starts_with("<text>")) return base::TrimSpace(rest);
  r.remove_prefix(6);
  constexpr std::string_view close = "</text>";
  // Returns true once </text> is found on the line and sets last to what precedes it. Anything but
  // blanks after the tag is an error.
  auto closing = [&](std::string_view line, std::string_view& last) -> base::Result<bool> {
    size_t i = line.find(close);
    if (i == std::string_view::npos) return false;
    last = line.substr(0, i);
    if (!base::TrimSpace(line.substr(i + close.size())).empty()) return base::Fail(ErrContentAfterText);
    return true;
  };
  std::string_view last;
  auto done = closing(r, last);
  if (!done) return base::Fail(done.error());
  // A one-line block such as "<text>abc</text>" returns "abc" as a view into the document, without
  // using scratch.
  if (*done) return last;
  // Lines are joined with '\n' and kept as written. For example, "<text>a" then "b</text>" gives
  // "a\nb".
  std::string& out = scratch;
  out.assign(r);
  std::string_view line;
  while (lines.Next(line)) {
    out.push_back('\n');
    auto d = closing(line, last);
    if (!d) return base::Fail(d.error());
    // The result points into scratch, which the next call overwrites, so apply copies it through
    // Keep or Intern before another value is read.
    if (*d) return std::string_view(out.append(last));
    out.append(line);
  }
  // Input that ends before </text> fails instead of yielding the partial text.
  return base::Fail(ErrUnterminatedText);
}

// A line to read: leading blanks gone; false for blank lines and comments.
bool contentLine(std::string_view& line) {
  // A line is a comment only when '#' is its first non-blank character.
  line = trimLeftSpace(line);
  return !line.empty() && line[0] != '#';
}

// Values are views into the document or into scratch, valid during one
// apply: what is kept is copied into the arena.
class spdxTagParser {
 public:
  spdxBuilder b;
  Arena& a;

  explicit spdxTagParser(std::shared_ptr<Arena> arena) : a(*arena) { b.arena = std::move(arena); }

  base::Status apply(std::string_view tag, std::string_view v) {
    if (tag == "SPDXVersion") b.spdxVersion = a.Keep(v);
    else if (tag == "DataLicense") b.dataLicense = a.Keep(v);
    else if (tag == "DocumentName") b.name = a.Keep(v);
    else if (tag == "DocumentNamespace") b.documentNamespace = a.Keep(v);
    else if (tag == "SPDXID") {
      if (current_) b.pkgs.back().ID = a.Keep(v);
      else if (documentLevel_) b.spdxID = a.Keep(v);
    } else if (tag == "Created" || tag == "Creator" || tag == "LicenseListVersion") {
      // Any of the three creation tags marks creation info as present; LicenseListVersion does
      // nothing else.
      b.hasCreationInfo = true;
      if (tag == "Created") b.created = a.Keep(v);
      else if (tag == "Creator") b.creators.push_back(a.Keep(v));
    } else if (tag == "PackageName") {
      // Closes the previous package first, so its checksums and references are stored before a new
      // package becomes back().
      endPackage();
      b.pkgs.emplace_back().Name = a.Keep(v);
      current_ = true;
      documentLevel_ = false;
    } else if (tag == "Relationship") {
      std::array<std::string_view, 3> f;
      // For example, "DOC DESCRIBES PKG" splits into source, type and target; the type goes last
      // in the model's field order.
      if (base::FieldsInto(v, f) != 3) {
        return base::Fail(base::Error::New(fmt::format("invalid Relationship {}", base::Quote(v))));
      }
      b.rels.push_back(Relationship{a.Keep(f[0]), {}, a.Keep(f[2]), {}, a.Intern(f[1])});
    } else if (tag == "FileName" || tag == "SnippetSPDXID" || tag == "LicenseID" || tag == "Reviewer" ||
               tag == "Annotator") {
      // A new section closes the package, and later package tags are ignored until the next
      // PackageName.
      endPackage();
      current_ = false;
      documentLevel_ = false;
    } else if (current_) {
      return packageField(tag, v);
    }
    return base::Ok();
  }

  void endPackage() {
    if (!current_) return;
    Package& p = b.pkgs.back();
    // Empty scratch leaves the spans as they are.
    if (!checksums_.empty()) p.Checksums = takeList(a, checksums_);
    if (!refs_.empty()) p.ExternalRefs = takeList(a, refs_);
  }

 private:
  base::Status packageField(std::string_view tag, std::string_view v) {
    Package& p = b.pkgs.back();
    if (tag == "PackageVersion") p.Version = a.Keep(v);
    else if (tag == "PackageFileName") p.Filename = a.Keep(v);
    else if (tag == "PackageSupplier") p.Supplier = a.Intern(v);
    else if (tag == "PackageOriginator") p.Originator = a.Intern(v);
    else if (tag == "PackageDownloadLocation") p.DownloadLocation = a.Keep(v);
    else if (tag == "PackageHomePage") p.Homepage = a.Keep(v);
    else if (tag == "PackageLicenseConcluded") p.LicenseConcluded = a.Intern(v);
    else if (tag == "PackageLicenseDeclared") p.LicenseDeclared = a.Intern(v);
    else if (tag == "PackageCopyrightText") p.Copyright = a.Intern(v);
    else if (tag == "PackageDescription") p.Description = a.Keep(v);
    else if (tag == "PrimaryPackagePurpose") p.Type = normalizePackageType(a, v);
    else if (tag == "PackageChecksum") {
      // Splits at the first colon. For example, "SHA256: ab12" gives "SHA256" and "ab12"; a
      // missing colon or an empty side fails.
      size_t i = v.find(':');
      std::string_view alg, val;
      if (i != std::string_view::npos) {
        alg = base::TrimSpace(v.substr(0, i));
        val = base::TrimSpace(v.substr(i + 1));
      }
      if (alg.empty() || val.empty()) {
        return base::Fail(base::Error::New(fmt::format("invalid PackageChecksum {}", base::Quote(v))));
      }
      checksums_.push_back(Checksum{a.Intern(alg), a.Keep(val)});
    } else if (tag == "ExternalRef") {
      std::array<std::string_view, 3> f;
      if (base::FieldsInto(v, f) != 3) {
        return base::Fail(base::Error::New(fmt::format("invalid ExternalRef {}", base::Quote(v))));
      }
      // For example, "PACKAGE-MANAGER purl pkg:npm/x@1" gives category, type and locator.
      refs_.push_back(ExternalRef{a.Intern(f[0]), a.Intern(f[1]), a.Keep(f[2])});
    }
    return base::Ok();
  }

  // A package's checksums and references arrive one line at a time; they
  // are gathered here and copied into the arena once the package's lines
  // end.
  std::vector<Checksum> checksums_;
  std::vector<ExternalRef> refs_;
  // current_ is true from a PackageName to the next section tag; documentLevel_ stays true only
  // until the first PackageName or section tag.
  bool current_ = false;
  bool documentLevel_ = true;
};

}  // namespace

bool detectSPDXTagValue(std::string_view doc) {
  lineReader lines(doc);
  std::string scratch;
  std::string_view line;
  while (lines.Next(line)) {
    if (!contentLine(line)) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view tag = base::TrimSpace(line.substr(0, colon));
    if (tag == "PackageName") return false;
    // Values go through readSPDXText so that the lines of a <text> block are consumed as a value,
    // not scanned as tags.
    auto v = readSPDXText(lines, line.substr(colon + 1), scratch);
    if (!v) return false;
    if (tag == "SPDXVersion" && v->starts_with("SPDX-")) return true;
  }
  return false;
}

base::Result<SBOM> parseSPDXTagValue(std::string_view doc, const docOwner& owner) {
  lineReader lines(doc);
  spdxTagParser p(newArena(doc.size(), owner));
  p.b.reserveFor(doc.size());
  std::string scratch;
  std::string_view line;
  while (lines.Next(line)) {
    if (!contentLine(line)) continue;
    size_t colon = line.find(':');
    // A content line without a colon, or with a blank tag, fails and quotes the line.
    std::string_view tag = colon == std::string_view::npos ? std::string_view() : base::TrimSpace(line.substr(0, colon));
    if (tag.empty()) {
      return base::Fail(wrapErr("spdx tag-value",
                                base::Error::New(fmt::format("expected tag: value, got {}", base::Quote(line)))));
    }
    auto v = readSPDXText(lines, line.substr(colon + 1), scratch);
    if (!v) return base::Fail(wrapErr("spdx tag-value", v.error()));
    if (auto st = p.apply(tag, *v); !st) return base::Fail(wrapErr("spdx tag-value", st.error()));
  }
  // The last package has no closing tag, so its lists are stored here.
  p.endPackage();
  return normalizeSPDX(std::move(p.b));
}

}  // namespace tarnwick::sbom
