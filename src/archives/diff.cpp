#include "archives/diff.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "archives/magic.h"
#include "base/text.h"

namespace tarnwick::diff {
namespace {

constexpr int64_t kContext = 3;

const base::Error errDiffCapped = base::Error::New("line diff over its cap");

std::optional<std::string> readFileContent(archives::Reader& r, const std::string& path, int64_t sizeHint) {
  auto s = r.Extract(path);
  if (!s) return std::nullopt;
  std::string out;
  // One allocation of the declared size, rather than the doubling of a
  // growing buffer, keeps a large file at its own size in memory.
  if (sizeHint > 0) out.reserve(static_cast<size_t>(sizeHint));
  char buf[65536];
  for (;;) {
    base::IOResult res = (*s)->Read(std::span<char>(buf, sizeof buf));
    out.append(buf, res.n);
    if (res.err) {
      (void)(*s)->Close();
      if (base::Is(res.err, base::ErrEOF)) return out;
      return std::nullopt;
    }
  }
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

// Lines as `diff` sees them: each keeps its LF, and only the last may lack
// one.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
    out.push_back(s.substr(start, end - start));
    start = end;
  }
  return out;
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
  if (text.empty() || text.back() != '\n') out += "\n\\ No newline at end of file\n";
}

// "start,count" of a hunk side as `diff -u` writes it: the count is left
// out when it is 1, and an empty side names the line before it.
std::string hunkRange(int64_t start, int64_t count) {
  if (count == 0) return fmt::format("{},0", start);
  if (count == 1) return fmt::format("{}", start + 1);
  return fmt::format("{},{}", start + 1, count);
}

// The size of a one-sided diff, known before it is written (the path is
// counted twice, as the added-file header writes it).
int64_t oneSidedDiffSize(std::string_view hp, std::string_view content, int64_t lines) {
  if (content.empty()) return 0;
  int64_t n = 64 + 2 * static_cast<int64_t>(hp.size()) + static_cast<int64_t>(content.size()) + lines;
  if (content.back() != '\n') n += 30;
  return n;
}

// The diff of a file that only one side has, in one hunk against nothing:
// an added file ('+') has every line added, a deleted file ('-') every line
// deleted, in the hunk `diff -uN` writes for it.
std::string generateOneSidedDiff(std::string_view path, std::string_view content, int64_t lines, char mark) {
  if (content.empty()) return "";
  std::string hp = headerPath(path);
  std::string out;
  out.reserve(static_cast<size_t>(oneSidedDiffSize(hp, content, lines)));
  if (mark == '+') {
    out += "--- /dev/null\n+++ b/" + hp + "\n@@ -0,0 +" + hunkRange(0, lines) + " @@\n";
  } else {
    out += "--- a/" + hp + "\n+++ /dev/null\n@@ -" + hunkRange(0, lines) + " +0,0 @@\n";
  }
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    size_t end = nl == std::string_view::npos ? content.size() : nl + 1;
    line(out, mark, content.substr(start, end - start));
    start = end;
  }
  return out;
}

// One step of an edit script: a line kept, deleted from the old side or
// inserted from the new.
enum class Op : char { Keep, Delete, Insert };

// The shortest edit script of a against b (lines as numbers), found forward
// with the greedy O((N+M)D) search, keeping each round's frontier to walk
// back. Fails with errDiffCapped once the distance or the work passes its
// cap, and with the context's error once it is cancelled.
base::Result<std::vector<Op>> shortestEdit(const std::vector<int32_t>& a, const std::vector<int32_t>& b,
                                           const CompareOptions& o) {
  const int64_t n = static_cast<int64_t>(a.size()), m = static_cast<int64_t>(b.size());
  const int64_t maxD = std::min<int64_t>(n + m, o.MaxEditDistance);
  std::vector<int64_t> v(static_cast<size_t>(2 * maxD + 3), 0);
  const int64_t off = maxD + 1;
  std::vector<std::vector<int64_t>> trace;
  int64_t work = 0;
  int64_t found = -1;
  for (int64_t d = 0; d <= maxD && found < 0; d++) {
    for (int64_t k = -d; k <= d; k += 2) {
      int64_t x = (k == -d || (k != d && v[off + k - 1] < v[off + k + 1])) ? v[off + k + 1] : v[off + k - 1] + 1;
      int64_t y = x - k;
      while (x < n && y < m && a[x] == b[y]) x++, y++, work++;
      v[off + k] = x;
      work++;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
    trace.emplace_back(v.begin() + off - d, v.begin() + off + d + 1);
    if (found < 0 && work > o.MaxDiffWork) return base::Fail(errDiffCapped);
    if ((d & 63) == 0) {
      if (base::Error e = o.Ctx.Err()) return base::Fail(e);
    }
  }
  if (found < 0) return base::Fail(errDiffCapped);

  std::vector<Op> ops;
  int64_t x = n, y = m;
  for (int64_t d = found; d > 0; d--) {
    const std::vector<int64_t>& prev = trace[d - 1];
    auto at = [&](int64_t k) { return prev[k + d - 1]; };
    int64_t k = x - y;
    int64_t pk = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? k + 1 : k - 1;
    int64_t px = at(pk), py = px - pk;
    int64_t sx = pk == k + 1 ? px : px + 1;  // where the diagonal run of this round began
    while (x > sx) ops.push_back(Op::Keep), x--, y--;
    ops.push_back(pk == k + 1 ? Op::Insert : Op::Delete);
    x = px, y = py;
  }
  while (x > 0) ops.push_back(Op::Keep), x--, y--;
  std::reverse(ops.begin(), ops.end());
  return ops;
}

// Within each run of changes, deletions come before insertions, as `diff`
// prints them.
void groupChanges(std::vector<Op>& ops) {
  size_t i = 0;
  while (i < ops.size()) {
    if (ops[i] == Op::Keep) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < ops.size() && ops[j] != Op::Keep) j++;
    std::stable_partition(ops.begin() + static_cast<std::ptrdiff_t>(i), ops.begin() + static_cast<std::ptrdiff_t>(j),
                          [](Op op) { return op == Op::Delete; });
    i = j;
  }
}

// A run of only insertions (or only deletions) that could as well sit lower,
// because the line after it equals its first line, is moved down as far as
// it goes, as `diff` places it: an added blank line among blank lines is
// the last of them.
void slideDown(std::vector<Op>& ops, const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  int64_t x = 0, y = 0;  // lines of a and b before ops[i]
  size_t i = 0;
  while (i < ops.size()) {
    if (ops[i] == Op::Keep) {
      x++, y++, i++;
      continue;
    }
    size_t j = i;
    while (j < ops.size() && ops[j] == ops[i]) j++;
    const bool insert = ops[i] == Op::Insert;
    const std::vector<std::string_view>& side = insert ? b : a;
    int64_t at = insert ? y : x;  // first line of the run on its side
    int64_t len = static_cast<int64_t>(j - i);
    if (j < ops.size() && ops[j] == Op::Keep && side[at] == side[at + len]) {
      std::swap(ops[i], ops[j]);
      // The run now starts one line lower; look at it again from there.
      x++, y++, i++;
      continue;
    }
    if (insert) y += len; else x += len;
    i = j;
  }
}

// Writes the hunks of an edit script over the lines a and b, whose first
// lines are the lines aStart and bStart of their files. Returns false when
// the text would pass maxBytes.
bool writeHunks(std::string& out, const std::vector<Op>& ops, const std::vector<std::string_view>& a,
                const std::vector<std::string_view>& b, int64_t aStart, int64_t bStart, int64_t maxBytes) {
  // Positions (in a and b) before each op.
  std::vector<std::pair<int64_t, int64_t>> pos(ops.size() + 1);
  for (size_t i = 0; i < ops.size(); i++) {
    pos[i + 1] = pos[i];
    if (ops[i] != Op::Insert) pos[i + 1].first++;
    if (ops[i] != Op::Delete) pos[i + 1].second++;
  }
  size_t i = 0;
  while (i < ops.size()) {
    while (i < ops.size() && ops[i] == Op::Keep) i++;
    if (i == ops.size()) break;
    // A hunk runs from this change to the last change followed by fewer
    // than 2 * context + 1 kept lines before the next one.
    size_t first = i, last = i;
    size_t j = i;
    for (;;) {
      while (j < ops.size() && ops[j] != Op::Keep) j++;
      last = j;  // one past the change run
      size_t k = j;
      while (k < ops.size() && ops[k] == Op::Keep) k++;
      if (k == ops.size() || static_cast<int64_t>(k - j) > 2 * kContext) break;
      j = k;
    }
    size_t from = first >= static_cast<size_t>(kContext) ? first - kContext : 0;
    while (from < first && ops[from] != Op::Keep) from++;
    size_t to = std::min(ops.size(), last + kContext);
    for (size_t k = last; k < to; k++) {
      if (ops[k] != Op::Keep) {
        to = k;
        break;
      }
    }
    int64_t oldCount = pos[to].first - pos[from].first, newCount = pos[to].second - pos[from].second;
    out += "@@ -" + hunkRange(aStart + pos[from].first, oldCount) + " +" +
           hunkRange(bStart + pos[from].second, newCount) + " @@\n";
    for (size_t k = from; k < to; k++) {
      switch (ops[k]) {
        case Op::Keep: line(out, ' ', a[pos[k].first]); break;
        case Op::Delete: line(out, '-', a[pos[k].first]); break;
        case Op::Insert: line(out, '+', b[pos[k].second]); break;
      }
      if (static_cast<int64_t>(out.size()) > maxBytes) return false;
    }
    i = to;
  }
  return true;
}

// Up to n whole lines of s that end at byte end (which starts a line), and
// the byte where they begin.
size_t linesBefore(std::string_view s, size_t end, int64_t n) {
  size_t at = end;
  for (int64_t i = 0; i < n && at > 0; i++) {
    size_t nl = at >= 2 ? s.rfind('\n', at - 2) : std::string_view::npos;
    at = nl == std::string_view::npos ? 0 : nl + 1;
  }
  return at;
}

// The byte after up to n whole lines of s from byte start.
size_t linesAfter(std::string_view s, size_t start, int64_t n) {
  size_t at = start;
  for (int64_t i = 0; i < n && at < s.size(); i++) {
    size_t nl = s.find('\n', at);
    at = nl == std::string_view::npos ? s.size() : nl + 1;
  }
  return at;
}

}  // namespace

base::Result<TextDiff> DiffText(std::string_view path, std::string_view oldC, std::string_view newC,
                                const CompareOptions& o, int64_t maxBytes) {
  TextDiff out;
  if (oldC == newC) return out;
  // The lines both sides share at the start and the end are found on the
  // bytes, so that a huge file with a small change never becomes a vector
  // of lines.
  size_t common = 0;
  const size_t shorter = std::min(oldC.size(), newC.size());
  while (common < shorter && oldC[common] == newC[common]) common++;
  size_t p = common == 0 ? 0 : oldC.rfind('\n', common - 1);
  p = (common == 0 || p == std::string_view::npos) ? 0 : p + 1;
  size_t tail = 0;
  while (tail < shorter - p && oldC[oldC.size() - 1 - tail] == newC[newC.size() - 1 - tail]) tail++;
  auto lineStart = [&](std::string_view s, size_t at) { return at == p || s[at - 1] == '\n'; };
  while (tail > 0 && !(lineStart(oldC, oldC.size() - tail) && lineStart(newC, newC.size() - tail))) tail--;
  std::string_view oldMid = oldC.substr(p, oldC.size() - tail - p);
  std::string_view newMid = newC.substr(p, newC.size() - tail - p);
  const int64_t oldMidLines = countLines(oldMid), newMidLines = countLines(newMid);
  const int64_t prefixLines = std::count(oldC.begin(), oldC.begin() + static_cast<std::ptrdiff_t>(p), '\n');

  // The window diffed: the changed region and up to three lines around it.
  size_t oldFrom = linesBefore(oldC, p, kContext);
  size_t newFrom = linesBefore(newC, p, kContext);
  size_t oldTo = linesAfter(oldC, oldC.size() - tail, kContext);
  size_t newTo = linesAfter(newC, newC.size() - tail, kContext);
  const int64_t before = prefixLines - std::count(oldC.begin(), oldC.begin() + static_cast<std::ptrdiff_t>(oldFrom), '\n');

  std::vector<Op> ops;
  bool approximate = oldMidLines > o.MaxDiffLines || newMidLines > o.MaxDiffLines;
  std::vector<std::string_view> a, b;
  if (!approximate) {
    a = splitLines(oldC.substr(oldFrom, oldTo - oldFrom));
    b = splitLines(newC.substr(newFrom, newTo - newFrom));
    std::unordered_map<std::string_view, int32_t> ids;
    auto number = [&](const std::vector<std::string_view>& lines, size_t skip, int64_t count) {
      std::vector<int32_t> out;
      out.reserve(static_cast<size_t>(count));
      for (int64_t i = 0; i < count; i++) {
        out.push_back(ids.try_emplace(lines[skip + static_cast<size_t>(i)], static_cast<int32_t>(ids.size()))
                          .first->second);
      }
      return out;
    };
    auto edit = shortestEdit(number(a, static_cast<size_t>(before), oldMidLines),
                             number(b, static_cast<size_t>(before), newMidLines), o);
    if (!edit) {
      if (!base::Is(edit.error(), errDiffCapped)) return base::Fail(edit.error());
      approximate = true;
    } else {
      ops = std::move(*edit);
      groupChanges(ops);
    }
  }
  if (approximate) {
    out.Approximate = true;
    out.Deleted = oldMidLines;
    out.Added = newMidLines;
  } else {
    for (Op op : ops) {
      if (op == Op::Delete) out.Deleted++;
      if (op == Op::Insert) out.Added++;
    }
  }

  std::string hp = headerPath(path);
  std::string text = "--- a/" + hp + "\n+++ b/" + hp + "\n";
  if (approximate) {
    // One hunk over the whole changed region. A region too large for the
    // budget is never split into lines.
    if (static_cast<int64_t>(oldTo - oldFrom + newTo - newFrom) > maxBytes) {
      out.Truncated = true;
      return out;
    }
    a = splitLines(oldC.substr(oldFrom, oldTo - oldFrom));
    b = splitLines(newC.substr(newFrom, newTo - newFrom));
    ops.assign(static_cast<size_t>(oldMidLines), Op::Delete);
    ops.insert(ops.end(), static_cast<size_t>(newMidLines), Op::Insert);
  }
  std::vector<Op> full(static_cast<size_t>(before), Op::Keep);
  full.insert(full.end(), ops.begin(), ops.end());
  full.insert(full.end(), a.size() - static_cast<size_t>(before + oldMidLines), Op::Keep);
  if (!approximate) slideDown(full, a, b);
  if (!writeHunks(text, full, a, b, prefixLines - before, prefixLines - before, maxBytes)) {
    out.Truncated = true;
    return out;
  }
  out.Text = std::move(text);
  return out;
}

namespace {

// The text of a file one side lacks (mark '+' added, '-' deleted) and its
// line count, within what is left of the comparison's text budget; a file
// beyond it keeps its count and is marked truncated. A deleted file shows
// the lines it took away, as an added file shows those it brings.
void oneSidedFile(FileDiff& fd, std::string_view content, char mark, int64_t& budget) {
  const int64_t lines = countLines(content);
  (mark == '+' ? fd.LinesAdded : fd.LinesDeleted) = lines;
  if (oneSidedDiffSize(headerPath(fd.Path), content, lines) > budget) {
    fd.Truncated = true;
    return;
  }
  fd.Diff = generateOneSidedDiff(fd.Path, content, lines, mark);
  budget -= static_cast<int64_t>(fd.Diff.size());
}

std::optional<FileDiff> compareFile(const std::string& path, archives::Reader& oldR, archives::Reader& newR,
                                    const archives::FileInfo* inOld, const archives::FileInfo* inNew,
                                    const CompareOptions& o, int64_t& budget, base::Error& err) {
  FileDiff fd;
  fd.Path = path;
  if (!inOld || !inNew) {
    const bool added = !inOld;
    fd.Type = added ? "added" : "deleted";
    auto c = added ? readFileContent(newR, path, inNew->Size) : readFileContent(oldR, path, inOld->Size);
    if (!c) return fd;
    if (isText(*c)) {
      oneSidedFile(fd, *c, added ? '+' : '-', budget);
    } else {
      fd.IsBinary = true;
    }
    return fd;
  }
  auto oldC = readFileContent(oldR, path, inOld->Size);
  if (!oldC) return std::nullopt;
  auto newC = readFileContent(newR, path, inNew->Size);
  if (!newC || *oldC == *newC) return std::nullopt;
  fd.Type = "modified";
  if (!isText(*oldC) || !isText(*newC)) {
    fd.IsBinary = true;
    return fd;
  }
  auto d = DiffText(path, *oldC, *newC, o, budget);
  if (!d) {
    err = d.error();
    return std::nullopt;
  }
  fd.Diff = std::move(d->Text);
  budget -= static_cast<int64_t>(fd.Diff.size());
  fd.LinesAdded = d->Added;
  fd.LinesDeleted = d->Deleted;
  fd.Approximate = d->Approximate;
  fd.Truncated = d->Truncated;
  return fd;
}

std::map<std::string, archives::FileInfo> filePaths(const std::vector<archives::FileInfo>& entries) {
  std::map<std::string, archives::FileInfo> out;
  for (const auto& e : entries) {
    if (!e.IsDir) out[e.Path] = e;
  }
  return out;
}

}  // namespace

base::Result<CompareResult> Compare(archives::Reader& oldReader, archives::Reader& newReader,
                                    const CompareOptions& options) {
  auto oldList = oldReader.List();
  if (!oldList) return base::Fail(oldList.error(), "listing old archive");
  auto newList = newReader.List();
  if (!newList) return base::Fail(newList.error(), "listing new archive");
  auto oldPaths = filePaths(*oldList), newPaths = filePaths(*newList);
  std::set<std::string> all;
  for (const auto& [p, _] : oldPaths) all.insert(p);
  for (const auto& [p, _] : newPaths) all.insert(p);
  CompareResult r;
  int64_t budget = options.MaxDiffBytes;
  for (const std::string& path : all) {
    if (base::Error e = options.Ctx.Err()) return base::Fail(e);
    auto o = oldPaths.find(path);
    auto n = newPaths.find(path);
    base::Error err;
    auto fd = compareFile(path, oldReader, newReader, o == oldPaths.end() ? nullptr : &o->second,
                          n == newPaths.end() ? nullptr : &n->second, options, budget, err);
    if (err) return base::Fail(err);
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

void AppendFileJSON(std::string& out, const FileDiff& f) {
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
  out += fmt::format(",\"lines_added\":{},\"lines_deleted\":{}", f.LinesAdded, f.LinesDeleted);
  if (f.Approximate) out += ",\"approximate\":true";
  if (f.Truncated) out += ",\"truncated\":true";
  out += '}';
}

std::string TotalsJSON(const CompareResult& r) {
  return fmt::format("],\"total_added\":{},\"total_deleted\":{},\"files_changed\":{},\"files_added\":{},\"files_deleted\":{}}}",
                     r.TotalAdded, r.TotalDeleted, r.FilesChanged, r.FilesAdded, r.FilesDeleted);
}

std::string ToJSON(const CompareResult& r) {
  std::string out = "{\"files\":[";
  for (size_t i = 0; i < r.Files.size(); i++) {
    if (i > 0) out += ',';
    AppendFileJSON(out, r.Files[i]);
  }
  return out + TotalsJSON(r);
}

}  // namespace tarnwick::diff
