#include "web/ui/escape.h"

#include <array>

#include "base/text.h"

namespace tarnwick::web {
namespace {

void appendEscaped(std::string& out, std::string_view s, bool attr) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '`':
        if (attr) {
          out += "&#96;";
          break;
        }
        out += c;
        break;
      case '=':
        if (attr) {
          out += "&#61;";
          break;
        }
        out += c;
        break;
      case '\0':
        if (attr) {
          out += "\xEF\xBF\xBD";
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
}

bool needsHTMLEscape(std::string_view s) {
  // One table load per byte: most values are plain and only scanned.
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("&<>\"'")) t[c] = true;
    return t;
  }();
  for (unsigned char c : s) {
    if (kSpecial[c]) return true;
  }
  return false;
}

// The scheme of a URL as a browser reads it: ASCII letters, digits, + - .
// before the first ":", ignoring the tabs and newlines browsers drop and
// the blanks and controls they trim in front. Empty for a relative URL.
std::string urlScheme(std::string_view url) {
  std::string scheme;
  size_t i = 0;
  while (i < url.size() && static_cast<unsigned char>(url[i]) <= ' ') ++i;
  for (; i < url.size(); ++i) {
    char c = url[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') return base::ToLowerASCII(scheme);
    if (c == '/' || c == '?' || c == '#') return {};
    scheme += c;
  }
  return {};
}

}  // namespace

std::string EscapeHTML(std::string_view s) {
  std::string out;
  if (!needsHTMLEscape(s)) return std::string(s);
  out.reserve(s.size() + 16);
  appendEscaped(out, s, false);
  return out;
}

std::string EscapeAttr(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  appendEscaped(out, s, true);
  return out;
}

std::string EscapeURLAttr(std::string_view url) {
  std::string scheme = urlScheme(url);
  // Whatever is not one of the plain schemes is refused, spellings such as
  // "java&#115;cript" or "JavaScript" included.
  if (!scheme.empty() && scheme != "http" && scheme != "https" && scheme != "mailto") return "#unsafe-url";
  return EscapeAttr(url);
}

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EscapeScriptString(std::string_view s) { return base::JSONString(s, true); }

std::string EscapeScriptJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 16);
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tarnwick::web
