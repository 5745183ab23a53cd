#include "base/json_decode.h"
#include "mirror/sbom/internal.h"

namespace tarnwick::sbom {

namespace {

// Reads the top-level keys in order until one decides the form.
detection detectJSON(std::string_view doc) {
  base::json::Scanner s(doc);
  auto t = s.Next();
  if (!t || *t != base::json::Token::BeginObject) return {};
  for (;;) {
    auto k = s.Next();
    if (!k || *k != base::json::Token::Key) return {};
    std::string_view key = s.Text();
    if (key == "sbom") return {"spdx", true};
    if (key == "SPDXID" || key == "spdxVersion") return {"spdx", false};
    if (key == "bomFormat" || key == "predicateType") {
      bool bom = key == "bomFormat";
      auto v = s.Next();
      if (!v) return {};
      if (*v == base::json::Token::String) {
        if (bom) return s.Text() == "CycloneDX" ? detection{"cyclonedx"} : detection{};
        if (s.Text().find("spdx") != std::string_view::npos) return {"spdx", true};
        continue;
      }
      if (bom) return {};
      if (*v == base::json::Token::BeginObject || *v == base::json::Token::BeginArray) {
        // The scanner has already entered the value, so its depth counts that level; reading until
        // the depth drops below it skips the whole value.
        const int depth = s.Depth() - 1;
        while (s.Depth() > depth) {
          if (!s.Next()) return {};
        }
      }
      continue;
    }
    if (!s.SkipValue()) return {};
  }
}

}  // namespace

detection detect(std::string_view doc) {
  doc = trimDocument(doc);
  if (doc.empty()) return {};
  // Only the xml flag is set; format stays empty.
  if (doc[0] == '<') {
    detection d;
    d.xml = detectCycloneDXXML(doc);
    return d;
  }
  if (doc[0] == '{') return detectJSON(doc);
  detection d;
  d.tagValue = detectSPDXTagValue(doc);
  return d;
}

namespace {

base::Result<SBOM> parseWith(std::string_view doc, const docOwner& owner) {
  doc = trimDocument(doc);
  detection d = detect(doc);
  if (d.xml) return parseCycloneDXXML(doc, owner);
  if (d.tagValue) return parseSPDXTagValue(doc, owner);
  if (d.format == "spdx") return parseSPDX(doc, d.envelope, owner);
  if (d.format == "cyclonedx") return parseCycloneDX(doc, owner);
  if (auto s = parseSPDX(doc, false, owner); s && !s->Packages.empty()) return s;
  if (auto s = parseCycloneDX(doc, owner); s && !s->Packages.empty()) return s;
  return base::Fail(ErrUnrecognizedFormat);
}

}  // namespace

base::Result<SBOM> Parse(std::string_view doc) { return parseWith(doc, nullptr); }

base::Result<SBOM> parseOwned(std::string&& doc) {
  auto owner = std::make_shared<const std::string>(std::move(doc));
  return parseWith(*owner, owner);
}

}  // namespace tarnwick::sbom
