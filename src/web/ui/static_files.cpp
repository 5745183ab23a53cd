/*
 * Serves an embedded file tree over GET and HEAD. prepareFiles runs once per handler: it gives
 * each file a content type from its extension and a strong ETag from its hash, plus a gzip copy
 * for text types when that copy is smaller. The handler from serveFiles matches the request path
 * exactly against the file names. If nothing matches, a path that is a directory prefix gets a
 * generated listing, and one named without its slash gets a redirect; anything else gets 404.
 * serveFile then chooses a 304, the gzip copy, one byte range or the whole body.
 */
#include "web/ui/static_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>

#include "base/crypto.h"
#include "core/artifacts/serve.h"
#include "core/metadata/metadata.h"
#include "core/metadata/rewrite_cache.h"
#include "net/status.h"
#include "web/ui/escape.h"

namespace tarnwick::web {
namespace {

// An embedded file as served: its type, its validators and, for text that
// compresses, its gzip copy.
struct servedFile {
  // Points into the span given to prepareFiles, and the handler keeps that span too, so the files
  // must outlive every handler built over them.
  const EmbeddedFile* file = nullptr;
  std::string_view type;
  // A quoted hex digest of the bytes, also used when no gzip copy exists.
  std::string etag;
  std::string gzipped;  // empty: served as it is only
  std::string gzipETag;
};

struct extType {
  std::string_view ext;
  std::string_view type;
};
// Searched linearly by contentTypeByExtension with the lowercased extension, dot included, so
// every key here must be lowercase and start with ".".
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

// A version in the query ("?v=<staticVersion>") names these very bytes: such
// a URL never changes what it answers. Plain URLs are kept a short while,
// then revalidated.
constexpr std::string_view kCacheVersioned = "public, max-age=31536000, immutable";
// Five minutes, after which the client revalidates with the ETag.
constexpr std::string_view kCachePlain = "public, max-age=300";

// Only these types get a gzip copy in prepareFiles; every other type is always sent uncompressed.
bool compressible(std::string_view type) {
  return type.starts_with("text/") || type.starts_with("application/json") || type == "image/svg+xml";
}

// HEAD gets the same status and headers, Content-Length included, but no body.
void writeBody(net::ResponseWriter& w, const net::Request& r, std::string_view body) {
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(net::StatusOK);
  if (r.Method != "HEAD") w.Write(body);
}

void serveFile(net::ResponseWriter& w, const net::Request& r, const servedFile& s, std::string_view version) {
  const EmbeddedFile& f = *s.file;
  w.Header().Set("Content-Type", s.type);
  w.Header().Set("Accept-Ranges", "bytes");
  // Only an exact query of "v=<version>" counts as versioned: an empty version, another parameter
  // or a stale version all get kCachePlain.
  w.Header().Set("Cache-Control", !version.empty() && r.RawQuery == "v=" + std::string(version) ? kCacheVersioned
                                                                                                   : kCachePlain);
  auto ranges = r.Header.Values("Range");
  // Ranges are of the plain bytes; a whole answer is compressed once, when
  // the handler is made, never per request.
  const bool gzip = !s.gzipped.empty() && ranges.empty() && handler::acceptsGzip(r);
  // Vary is set whenever a gzip copy exists, even on a plain reply, because the same URL can
  // answer in either encoding.
  if (!s.gzipped.empty()) handler::ensureVary(w.Header(), "Accept-Encoding");
  // Each encoding has its own ETag, so a cached gzip body is never validated for a client that
  // asked for plain bytes.
  const std::string& etag = gzip ? s.gzipETag : s.etag;
  w.Header().Set("ETag", etag);
  // The conditional check comes before any body choice, so a 304 still carries ETag and Vary but
  // never a body.
  if (handler::notModified(r, etag, base::Time{})) {
    w.WriteHeader(net::StatusNotModified);
    return;
  }
  if (gzip) {
    w.Header().Set("Content-Encoding", "gzip");
    return writeBody(w, r, s.gzipped);
  }
  // No Range header, or more than one, gets the whole body with 200.
  if (ranges.size() != 1) return writeBody(w, r, f.Bytes);
  int64_t size = static_cast<int64_t>(f.Bytes.size());
  handler::byteRange br = handler::parseByteRange(ranges[0], size);
  // A Range header that parseByteRange does not recognise is ignored and the whole body is served.
  if (!br.recognised) return writeBody(w, r, f.Bytes);
  if (!br.satisfiable) {
    w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
    net::Error(w, "invalid range: failed to overlap", net::StatusRequestedRangeNotSatisfiable);
    return;
  }
  // end is inclusive: start 0 and end 499 give 500 bytes and "bytes 0-499/1024".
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
    // With dir "vendor/", the files "vendor/a.js" and "vendor/fonts/x.woff" give "a.js" and
    // "fonts/". The set drops duplicates and sorts the entries. The empty dir matches every file.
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
    // Only the name is escaped as a path segment; the trailing slash is added afterwards so the
    // link still names a directory. The visible text is HTML-escaped instead.
    href = EscapePathSegment(plain);
    if (dir) href += '/';
    body += fmt::format("<a href=\"{}\">{}</a>\n", href, EscapeHTML(name));
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  writeBody(w, r, body);
}

void redirect(net::ResponseWriter& w, std::string_view to) {
  // Location is relative, so the client resolves it against the URL it asked for.
  w.Header().Set("Location", to);
  w.WriteHeader(net::StatusMovedPermanently);
}

}  // namespace

std::string_view contentTypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  // A dot before the last slash ("v1.2/readme") is not an extension, so the result is empty.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  // "logo.PNG" becomes ".png"; "a.tar.gz" gives ".gz", which is not in the table, so the result is
  // empty.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const extType& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return {};
}

namespace {

std::vector<servedFile> prepareFiles(std::span<const EmbeddedFile> files) {
  std::vector<servedFile> out;
  out.reserve(files.size());
  for (const EmbeddedFile& f : files) {
    servedFile s{.file = &f, .type = contentTypeByExtension(f.Name)};
    if (s.type.empty()) s.type = "application/octet-stream";
    // Strong validators: the content's own hash, told apart per encoding.
    const std::string hash = base::SHA256Hex(f.Bytes).substr(0, 32);
    s.etag = "\"" + hash + "\"";
    if (compressible(s.type)) {
      // The copy is kept only if it is strictly smaller; if compression fails or does not help,
      // gzipped stays empty and serveFile never offers gzip.
      if (auto z = handler::gzipBytes(f.Bytes); z && z->size() < f.Bytes.size()) {
        s.gzipped = std::move(*z);
        s.gzipETag = "\"" + hash + "-gzip\"";
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string versionOf(std::span<const EmbeddedFile> files) {
  std::string all;
  // Names and bytes both count, in span order, so renaming, editing, adding or reordering a file
  // all change the version.
  for (const EmbeddedFile& f : files) all += base::SHA256Hex(f.Name) + base::SHA256Hex(f.Bytes);
  return base::SHA256Hex(all).substr(0, 12);
}

}  // namespace

std::string_view staticVersion() {
  // Computed on the first call; the static's initialisation is thread-safe.
  static const std::string version = versionOf(embedded::WebStatic());
  return version;
}

namespace {

net::Handler serveFiles(std::span<const EmbeddedFile> files, std::shared_ptr<const std::vector<servedFile>> served,
                        std::string version) {
  return [files, served, version](net::ResponseWriter& w, net::Request& r) {
    // Every other method gets 405 and the Allow header.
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
    for (const servedFile& s : *served) {
      if (s.file->Name == path) return serveFile(w, r, s, version);
    }
    bool asDir = path.empty() || path.ends_with('/');
    std::string dir(path);
    if (!asDir) dir += '/';
    auto entries = entriesOf(files, dir);
    // 404 when no file name starts with dir.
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

}  // namespace

// Each call hashes and compresses the tree again and gets its own prepared copy.
net::Handler staticHandler(std::span<const EmbeddedFile> files) {
  return serveFiles(files, std::make_shared<const std::vector<servedFile>>(prepareFiles(files)),
                    versionOf(files));
}

net::Handler staticHandler() {
  // The program's own tree is prepared (hashed, compressed) once for every
  // mount of it.
  static const auto served = std::make_shared<const std::vector<servedFile>>(prepareFiles(embedded::WebStatic()));
  // The version comes from staticVersion, so the "?v=" that pages link with matches what this
  // handler treats as immutable.
  return serveFiles(embedded::WebStatic(), served, std::string(staticVersion()));
}

}  // namespace tarnwick::web
