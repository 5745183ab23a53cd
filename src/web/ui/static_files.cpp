#include "web/ui/static_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>

#include "core/artifacts/serve.h"
#include "net/status.h"
#include "web/ui/escape.h"

namespace tarnwick::web {
namespace {

struct extType {
  std::string_view ext;
  std::string_view type;
};
constexpr extType kTypes[] = {
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

void writeBody(net::ResponseWriter& w, const net::Request& r, std::string_view body) {
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(net::StatusOK);
  if (r.Method != "HEAD") w.Write(body);
}

void serveFile(net::ResponseWriter& w, const net::Request& r, const EmbeddedFile& f) {
  std::string_view type = contentTypeByExtension(f.Name);
  if (type.empty()) type = "application/octet-stream";
  w.Header().Set("Content-Type", type);
  w.Header().Set("Accept-Ranges", "bytes");
  auto ranges = r.Header.Values("Range");
  if (ranges.size() != 1) return writeBody(w, r, f.Bytes);
  int64_t size = static_cast<int64_t>(f.Bytes.size());
  handler::byteRange br = handler::parseByteRange(ranges[0], size);
  if (!br.recognised) return writeBody(w, r, f.Bytes);
  if (!br.satisfiable) {
    w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
    net::Error(w, "invalid range: failed to overlap", net::StatusRequestedRangeNotSatisfiable);
    return;
  }
  std::string_view part = f.Bytes.substr(br.start, br.end - br.start + 1);
  w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", br.start, br.end, size));
  w.Header().Set("Content-Length", std::to_string(part.size()));
  w.WriteHeader(net::StatusPartialContent);
  if (r.Method != "HEAD") w.Write(part);
}

// The entries right below dir ("" for the root, else "vendor/"), a
// directory's name ending in "/".
std::set<std::string> entriesOf(std::span<const EmbeddedFile> files, std::string_view dir) {
  std::set<std::string> out;
  for (const EmbeddedFile& f : files) {
    if (!f.Name.starts_with(dir)) continue;
    std::string_view rest = f.Name.substr(dir.size());
    size_t slash = rest.find('/');
    out.emplace(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
  }
  return out;
}

void serveListing(net::ResponseWriter& w, const net::Request& r, const std::set<std::string>& entries) {
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : entries) {
    std::string href;
    std::string_view plain = name;
    bool dir = plain.ends_with('/');
    if (dir) plain.remove_suffix(1);
    href = EscapePathSegment(plain);
    if (dir) href += '/';
    body += fmt::format("<a href=\"{}\">{}</a>\n", href, EscapeHTML(name));
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  writeBody(w, r, body);
}

void redirect(net::ResponseWriter& w, std::string_view to) {
  w.Header().Set("Location", to);
  w.WriteHeader(net::StatusMovedPermanently);
}

}  // namespace

std::string_view contentTypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const extType& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return {};
}

net::Handler staticHandler(std::span<const EmbeddedFile> files) {
  return [files](net::ResponseWriter& w, net::Request& r) {
    if (r.Method != "GET" && r.Method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      net::Error(w, "405 method not allowed", net::StatusMethodNotAllowed);
      return;
    }
    std::string_view path = r.Path;
    if (!path.starts_with('/')) {
      // The mount itself ("/ui/static"): its listing lives at the slash.
      redirect(w, "static/");
      return;
    }
    path.remove_prefix(1);
    // No dot segments reach the tree: it holds none, and none may climb out.
    for (const EmbeddedFile& f : files) {
      if (f.Name == path) return serveFile(w, r, f);
    }
    bool asDir = path.empty() || path.ends_with('/');
    std::string dir(path);
    if (!asDir) dir += '/';
    auto entries = entriesOf(files, dir);
    if (entries.empty()) return net::NotFound(w, r);
    if (!asDir) {
      // A directory named without its slash: relative links in its listing
      // need one.
      std::string_view last = path.substr(path.rfind('/') + 1);
      redirect(w, std::string(last) + "/");
      return;
    }
    serveListing(w, r, entries);
  };
}

net::Handler staticHandler() { return staticHandler(embedded::WebStatic()); }

}  // namespace tarnwick::web
