/*
 * Picks an HTTP content type for a file inside a package, either from its path or from its leading
 * bytes. detectContentTypeFromPath first tries the extension of the last path element against a
 * fixed table, then falls back to isLikelyText's list of well-known file names, which are served
 * as UTF-8 plain text. Its bool is false only when neither rule matched.
 * detectContentTypeFromPrefix instead maps the archives magic detector's kind and format onto a
 * short list of types, with octet-stream as the default.
 */
#include <algorithm>
#include <array>

#include "archives/magic.h"
#include "base/text.h"
#include "web/browse/browse.h"

namespace tarnwick::web {
namespace {

// ASCII lower-casing; each char goes through unsigned char so that bytes above 127 are valid
// arguments to std::tolower.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// One table row: the extension with its leading dot, and the full header value to send for it.
struct extensionType {
  std::string_view ext;
  std::string_view type;
};

// The one value shared by plain formats, markup, SVG and the name-based fallback.
constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// Markup and SVG are plain text here: a file of a package must never run
// as a page of this origin, sandbox or not.
constexpr extensionType kExtensionTypes[] = {
    {".c", "text/x-c; charset=utf-8"},
    {".h", "text/x-c; charset=utf-8"},
    {".cc", "text/x-c++; charset=utf-8"},
    {".cpp", "text/x-c++; charset=utf-8"},
    {".cxx", "text/x-c++; charset=utf-8"},
    {".hpp", "text/x-c++; charset=utf-8"},
    {".go", "text/x-go; charset=utf-8"},
    {".py", "text/x-python; charset=utf-8"},
    {".rb", "text/x-ruby; charset=utf-8"},
    {".rs", "text/x-rust; charset=utf-8"},
    {".sh", "text/x-shellscript; charset=utf-8"},
    {".bash", "text/x-shellscript; charset=utf-8"},
    {".java", "text/x-java; charset=utf-8"},
    {".php", "text/x-php; charset=utf-8"},
    {".ts", "text/typescript; charset=utf-8"},
    {".tsx", "text/tsx; charset=utf-8"},
    {".jsx", "text/jsx; charset=utf-8"},
    {".js", "application/javascript; charset=utf-8"},
    {".mjs", "application/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".xml", "application/xml; charset=utf-8"},
    {".yml", "text/yaml; charset=utf-8"},
    {".yaml", "text/yaml; charset=utf-8"},
    {".toml", "text/toml; charset=utf-8"},
    {".dockerfile", "text/x-dockerfile; charset=utf-8"},
    {".md", kPlain},
    {".markdown", kPlain},
    {".txt", kPlain},
    {".ini", kPlain},
    {".conf", kPlain},
    {".config", kPlain},
    {".htm", kPlain},
    {".html", kPlain},
    {".xhtml", kPlain},
    {".svg", kPlain},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".ico", "image/x-icon"},
    {".gz", "application/octet-stream"},
    {".bz2", "application/octet-stream"},
    {".xz", "application/octet-stream"},
    {".zip", "application/octet-stream"},
    {".tar", "application/octet-stream"},
};

// Lower-case base names, matched exactly or followed by a dot; the array size must equal the
// number of entries.
constexpr std::array<std::string_view, 17> kLikelyTextNames{
    "readme",   "license",  "authors",    "contributors", "changelog",     "changes",    "news",
    "history",  "install",  "makefile",   "dockerfile",   "gemfile",       "rakefile",   "procfile",
    ".gitignore", ".dockerignore", ".npmignore"};

}  // namespace

std::pair<std::string, bool> detectContentTypeFromPath(std::string_view path) {
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the last
  // element: "main.c" stays "main.c", and "src/main.c" becomes "main.c".
  std::string_view last = path.substr(path.rfind('/') + 1);
  // The extension runs from the last dot, so "a.tar.gz" gives ".gz"; ".gitignore" gives
  // ".gitignore", which is not in the table and falls through to the name check.
  size_t dot = last.rfind('.');
  if (dot != std::string_view::npos) {
    // Lower-cased first, so "Main.CPP" matches ".cpp".
    std::string ext = lower(last.substr(dot));
    for (const extensionType& e : kExtensionTypes) {
      if (e.ext == ext) return {std::string(e.type), true};
    }
  }
  // Only reached when there was no dot or the extension was unknown, e.g. "LICENSE" or
  // "license.apache".
  if (isLikelyText(path)) return {std::string(kPlain), true};
  // Empty type and false: no rule matched.
  return {"", false};
}

bool isLikelyText(std::string_view path) {
  // The last element as a path's base: trailing slashes dropped, "." for
  // nothing, "/" for slashes only.
  std::string_view p = path;
  if (p.empty()) return false;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return false;
  // Example: "docs/LICENSE/" loses its trailing slash and yields "license".
  std::string name = lower(p.substr(p.rfind('/') + 1));
  for (std::string_view n : kLikelyTextNames) {
    if (name == n) return true;
    // "license.mit" matches "license" because a dot follows the prefix; "licenses" does not match.
    if (name.size() > n.size() && name.starts_with(n) && name[n.size()] == '.') return true;
  }
  return false;
}

std::string detectContentTypeFromPrefix(std::string_view prefix) {
  magic::Detection d = magic::DetectPrefix(prefix);
  // The text kind is checked before any format, so a text detection always answers plain text.
  if (d.Kind == "text") return std::string(kPlain);
  if (d.Format == "gif") return "image/gif";
  if (d.Format == "pdf") return "application/pdf";
  if (d.Format == "png") return "image/png";
  if (d.Format == "jpeg") return "image/jpeg";
  // Every other format, and no detection at all, is served as opaque bytes.
  return "application/octet-stream";
}

}  // namespace tarnwick::web
