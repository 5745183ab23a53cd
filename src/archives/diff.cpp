#include "archives/diff.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "archives/magic.h"
#include "base/text.h"

namespace tarnwick::diff {
namespace {

std::optional<std::string> readFileContent(archives::Reader& r, const std::string& path) {
  auto s = r.Extract(path);
  if (!s) return std::nullopt;
  auto all = base::ReadAll(**s);
  (void)(*s)->Close();
  if (!all) return std::nullopt;
  return std::move(*all);
}

bool isText(std::string_view content) {
  magic::Detection d = magic::Detect(content);
  return d.Kind == "text" && (d.Encoding.empty() || d.Encoding == "utf-8");
}

int64_t countLines(std::string_view s) {
  if (s.empty()) return 0;
  int64_t n = std::count(s.begin(), s.end(), '\n');
  return s.back() == '\n' ? n : n + 1;
}

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Diff headers are one line each: a path holding CR or LF loses them there.
std::string headerPath(std::string_view p) {
  std::string out;
  for (char c : p) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

void line(std::string& out, char mark, std::string_view text) {
  out += mark;
  out += text;
  out += '\n';
}

std::string generateAddedDiff(std::string_view path, std::string_view content) {
  std::vector<std::string_view> lines = splitLines(content);
  std::string out = "--- /dev/null\n+++ b/" + headerPath(path) + "\n";
  out += fmt::format("@@ -0,0 +1,{} @@\n", lines.size());
  for (std::string_view l : lines) line(out, '+', l);
  return out;
}

struct Hunk {
  std::string text;
  int64_t added = 0, deleted = 0;
};

Hunk generateSimpleDiff(std::string_view path, std::string_view oldC, std::string_view newC) {
  std::vector<std::string_view> a = splitLines(oldC), b = splitLines(newC);
  size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) p++;
  size_t s = 0;
  while (s < a.size() - p && s < b.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) s++;
  size_t d = a.size() - p - s, ad = b.size() - p - s;
  if (d == 0 && ad == 0) return {};
  size_t start = p > 3 ? p - 3 : 0;
  size_t t = std::min<size_t>(3, s);
  std::string body;
  for (size_t i = start; i < p; i++) line(body, ' ', a[i]);
  for (size_t i = p; i < p + d; i++) line(body, '-', a[i]);
  for (size_t i = p; i < p + ad; i++) line(body, '+', b[i]);
  for (size_t i = p + d; i < p + d + t; i++) line(body, ' ', a[i]);
  std::string hp = headerPath(path);
  Hunk h;
  h.text = "--- a/" + hp + "\n+++ b/" + hp + "\n" +
           fmt::format("@@ -{},{} +{},{} @@\n", start + 1, (p - start) + d + t, start + 1, (p - start) + ad + t) + body;
  h.added = int64_t(ad);
  h.deleted = int64_t(d);
  return h;
}

std::optional<FileDiff> compareFile(const std::string& path, archives::Reader& oldR, archives::Reader& newR,
                                    bool inOld, bool inNew) {
  FileDiff fd;
  fd.Path = path;
  if (!inOld) {
    fd.Type = "added";
    auto c = readFileContent(newR, path);
    if (!c) return fd;
    if (isText(*c)) {
      fd.Diff = generateAddedDiff(path, *c);
      fd.LinesAdded = countLines(*c);
    } else {
      fd.IsBinary = true;
    }
    return fd;
  }
  if (!inNew) {
    fd.Type = "deleted";
    auto c = readFileContent(oldR, path);
    if (!c) return fd;
    if (isText(*c)) fd.LinesDeleted = countLines(*c); else fd.IsBinary = true;
    return fd;
  }
  auto o = readFileContent(oldR, path);
  auto n = readFileContent(newR, path);
  if (!o || !n || *o == *n) return std::nullopt;
  fd.Type = "modified";
  if (!isText(*o) || !isText(*n)) {
    fd.IsBinary = true;
    return fd;
  }
  Hunk h = generateSimpleDiff(path, *o, *n);
  fd.Diff = std::move(h.text);
  fd.LinesAdded = h.added;
  fd.LinesDeleted = h.deleted;
  return fd;
}

std::set<std::string> filePaths(const std::vector<archives::FileInfo>& entries) {
  std::set<std::string> out;
  for (const auto& e : entries) {
    if (!e.IsDir) out.insert(e.Path);
  }
  return out;
}

}  // namespace

base::Result<CompareResult> Compare(archives::Reader& oldReader, archives::Reader& newReader) {
  auto oldList = oldReader.List();
  if (!oldList) return base::Fail(oldList.error(), "listing old archive");
  auto newList = newReader.List();
  if (!newList) return base::Fail(newList.error(), "listing new archive");
  std::set<std::string> oldPaths = filePaths(*oldList), newPaths = filePaths(*newList);
  std::set<std::string> all = oldPaths;
  all.insert(newPaths.begin(), newPaths.end());
  CompareResult r;
  for (const std::string& path : all) {
    auto fd = compareFile(path, oldReader, newReader, oldPaths.contains(path), newPaths.contains(path));
    if (!fd) continue;
    if (fd->Type == "added") r.FilesAdded++;
    if (fd->Type == "deleted") r.FilesDeleted++;
    if (fd->Type == "modified") r.FilesChanged++;
    r.TotalAdded += fd->LinesAdded;
    r.TotalDeleted += fd->LinesDeleted;
    r.Files.push_back(std::move(*fd));
  }
  return r;
}

std::string ToJSON(const CompareResult& r) {
  std::string out = "{\"files\":[";
  for (size_t i = 0; i < r.Files.size(); i++) {
    const FileDiff& f = r.Files[i];
    if (i > 0) out += ',';
    out += "{\"path\":";
    base::AppendJSONString(out, f.Path);
    out += ",\"type\":";
    base::AppendJSONString(out, f.Type);
    if (!f.OldPath.empty()) {
      out += ",\"old_path\":";
      base::AppendJSONString(out, f.OldPath);
    }
    if (!f.Diff.empty()) {
      out += ",\"diff\":";
      base::AppendJSONString(out, f.Diff);
    }
    if (f.IsBinary) out += ",\"is_binary\":true";
    out += fmt::format(",\"lines_added\":{},\"lines_deleted\":{}}}", f.LinesAdded, f.LinesDeleted);
  }
  out += fmt::format("],\"total_added\":{},\"total_deleted\":{},\"files_changed\":{},\"files_added\":{},\"files_deleted\":{}}}",
                     r.TotalAdded, r.TotalDeleted, r.FilesChanged, r.FilesAdded, r.FilesDeleted);
  return out;
}

}  // namespace tarnwick::diff
