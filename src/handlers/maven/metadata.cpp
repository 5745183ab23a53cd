#include "handlers/maven/metadata.h"

#include <expat.h>

#include <algorithm>

#include "base/text.h"

namespace tarnwick::handler::maven {
namespace {

std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Bytes of any declared character set are taken one for one, so the
// offsets the parser reports stay offsets into the document as sent.
int anyEncoding(void*, const XML_Char*, XML_Encoding* info) {
  for (int i = 0; i < 256; ++i) info->map[i] = i;
  info->data = nullptr;
  info->convert = nullptr;
  info->release = nullptr;
  return XML_STATUS_OK;
}

struct scan {
  XML_Parser p = nullptr;
  std::string_view doc;
  std::vector<std::string> stack;
  std::optional<element> current;
  size_t lastStartEnd = 0;  // just after the most recent start tag
  document out;
  bool refused = false;

  std::string path() const {
    std::string s;
    for (const std::string& n : stack) {
      if (!s.empty()) s += '/';
      s += n;
    }
    return s;
  }

  void start() {
    const size_t at = static_cast<size_t>(XML_GetCurrentByteIndex(p));
    lastStartEnd = at + static_cast<size_t>(XML_GetCurrentByteCount(p));
    const std::string full = path();
    if (full == "metadata/versioning/latest" || full == "metadata/versioning/release" ||
        full == "metadata/versioning/lastUpdated" || full == "metadata/versioning/versions/version") {
      current = element{"", at, 0};
    }
  }

  void end(std::string_view name) {
    if (current) {
      const int count = XML_GetCurrentByteCount(p);
      // An empty-element tag ends where its start tag ended.
      current->end = count > 0 ? static_cast<size_t>(XML_GetCurrentByteIndex(p)) + static_cast<size_t>(count)
                               : lastStartEnd;
      current->value = std::string(base::TrimSpace(current->value));
      if (name == "latest") {
        out.latest = std::move(*current);
      } else if (name == "release") {
        out.release = std::move(*current);
      } else if (name == "version") {
        out.versions.push_back(std::move(*current));
      } else if (name == "lastUpdated") {
        out.lastUpdated = current->value;
      }
      current.reset();
    }
    if (!stack.empty()) stack.pop_back();
  }
};

}  // namespace

base::Result<document> parseMetadata(std::string_view doc) {
  scan s;
  s.doc = doc;
  s.p = XML_ParserCreate(nullptr);
  if (s.p == nullptr) return base::Failf("parsing maven metadata: out of memory");
  XML_SetUserData(s.p, &s);
  XML_SetUnknownEncodingHandler(s.p, anyEncoding, nullptr);
  // A repository's version list declares no entities; one that does is
  // refused rather than expanded.
  XML_SetEntityDeclHandler(s.p, [](void* u, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* sc = static_cast<scan*>(u);
    sc->refused = true;
    XML_StopParser(sc->p, XML_FALSE);
  });
  XML_SetParamEntityParsing(s.p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetElementHandler(
      s.p,
      [](void* u, const XML_Char* name, const XML_Char**) {
        auto* sc = static_cast<scan*>(u);
        sc->stack.emplace_back(localName(name));
        sc->start();
      },
      [](void* u, const XML_Char* name) { static_cast<scan*>(u)->end(localName(name)); });
  XML_SetCharacterDataHandler(s.p, [](void* u, const XML_Char* data, int len) {
    auto* sc = static_cast<scan*>(u);
    if (sc->current) sc->current->value.append(data, static_cast<size_t>(len));
  });
  base::Status st = base::Ok();
  if (doc.size() > static_cast<size_t>(INT32_MAX)) {
    st = base::Failf("parsing maven metadata: document too large");
  } else if (XML_Parse(s.p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) != XML_STATUS_OK || s.refused) {
    st = s.refused ? base::Failf("parsing maven metadata: entity declarations are not accepted")
                   : base::Failf("parsing maven metadata: {} at line {}", XML_ErrorString(XML_GetErrorCode(s.p)),
                                 XML_GetCurrentLineNumber(s.p));
  }
  XML_ParserFree(s.p);
  if (!st) return base::Fail(st.error());
  return std::move(s.out);
}

size_t lineStart(std::string_view doc, size_t offset) {
  size_t i = offset;
  while (i > 0 && (doc[i - 1] == ' ' || doc[i - 1] == '\t')) --i;
  if (i == 0 || doc[i - 1] != '\n') return offset;
  size_t lf = i - 1;
  if (lf > 0 && doc[lf - 1] == '\r') return lf - 1;
  return lf;
}

std::string without(const document& d, std::string_view doc, const std::set<std::string>& hidden) {
  struct edit {
    size_t start, end;
    std::string text;
  };
  std::vector<edit> edits;
  std::string latest, release;
  for (const element& v : d.versions) {
    if (hidden.contains(v.value)) {
      edits.push_back({lineStart(doc, v.start), v.end, ""});
      continue;
    }
    latest = v.value;
    if (!v.value.ends_with("-SNAPSHOT")) release = v.value;
  }
  auto mend = [&](const std::optional<element>& e, std::string_view name, const std::string& candidate) {
    if (!e || !hidden.contains(e->value)) return;
    if (candidate.empty()) {
      edits.push_back({lineStart(doc, e->start), e->end, ""});
    } else {
      edits.push_back({e->start, e->end, "<" + std::string(name) + ">" + candidate + "</" + std::string(name) + ">"});
    }
  };
  mend(d.latest, "latest", latest);
  mend(d.release, "release", release);
  std::sort(edits.begin(), edits.end(), [](const edit& a, const edit& b) { return a.start < b.start; });

  std::string out;
  out.reserve(doc.size());
  size_t at = 0;
  for (const edit& e : edits) {
    if (e.start < at) continue;  // overlapping edits cannot come from one well-formed document
    out.append(doc.substr(at, e.start - at));
    out += e.text;
    at = e.end;
  }
  out.append(doc.substr(at));
  return out;
}

}  // namespace tarnwick::handler::maven
