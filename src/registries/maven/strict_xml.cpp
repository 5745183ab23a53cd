#include "registries/maven/strict_xml.h"

#include <expat.h>

#include <climits>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace tarnwick::maven {

namespace {

struct walk {
  XML_Parser p = nullptr;
  const XMLVisitor* v = nullptr;
  std::vector<std::string> path;   // below the root
  std::vector<std::string> texts;  // direct text of every open element, root first
  std::string refused;

  void refuse(std::string why) {
    if (refused.empty()) refused = std::move(why);
    XML_StopParser(p, XML_FALSE);
  }
};

std::string localName(const XML_Char* name) {
  std::string_view n(name);
  // Namespace processing is off: a prefix is cut here, as tags match by
  // local name.
  if (size_t colon = n.find(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  return std::string(n);
}

}  // namespace

base::Status readStrictXML(std::string_view doc, const XMLVisitor& v) {
  if (doc.size() > static_cast<size_t>(INT_MAX)) return base::Fail("xml: document too large");
  walk w;
  w.v = &v;
  // Bytes are always read as UTF-8; a declaration naming another encoding
  // is refused below rather than honoured.
  w.p = XML_ParserCreate("UTF-8");
  if (w.p == nullptr) return base::Fail("xml: out of memory");
  XML_SetUserData(w.p, &w);
  XML_SetParamEntityParsing(w.p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetXmlDeclHandler(w.p, [](void* u, const XML_Char*, const XML_Char* encoding, int) {
    auto* w = static_cast<walk*>(u);
    if (encoding != nullptr && !base::EqualFoldASCII(encoding, "utf-8")) {
      w->refuse(fmt::format("xml: encoding {} declared, only UTF-8 is read", base::Quote(encoding)));
    }
  });
  // Entities beyond the predefined ones are never expanded: a declaration
  // is refused at once, so an exponential or external entity never runs.
  XML_SetEntityDeclHandler(w.p, [](void* u, const XML_Char* name, int, const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<walk*>(u)->refuse(fmt::format("xml: entity declaration {} refused", base::Quote(name)));
  });
  // Reached for references the parser may not check (a document with an
  // external DTD it does not read): still an undefined entity.
  XML_SetSkippedEntityHandler(w.p, [](void* u, const XML_Char* name, int) {
    static_cast<walk*>(u)->refuse(fmt::format("xml: undefined entity {}", base::Quote(name)));
  });
  XML_SetElementHandler(
      w.p,
      [](void* u, const XML_Char* name, const XML_Char**) {
        auto* w = static_cast<walk*>(u);
        if (!w->texts.empty()) w->path.push_back(localName(name));
        w->texts.emplace_back();
        if (!w->path.empty() && w->v->start) w->v->start(w->path);
      },
      [](void* u, const XML_Char*) {
        auto* w = static_cast<walk*>(u);
        if (!w->path.empty()) {
          if (w->v->end) w->v->end(w->path, w->texts.back());
          w->path.pop_back();
        }
        w->texts.pop_back();
      });
  XML_SetCharacterDataHandler(w.p, [](void* u, const XML_Char* data, int len) {
    auto* w = static_cast<walk*>(u);
    if (!w->texts.empty()) w->texts.back().append(data, static_cast<size_t>(len));
  });
  const bool ok = XML_Parse(w.p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
  base::Status st = base::Ok();
  if (!w.refused.empty()) {
    st = base::Fail(w.refused);
  } else if (!ok) {
    st = base::Fail(fmt::format("xml: {} at line {}", XML_ErrorString(XML_GetErrorCode(w.p)),
                                XML_GetCurrentLineNumber(w.p)));
  }
  XML_ParserFree(w.p);
  return st;
}

}  // namespace tarnwick::maven
