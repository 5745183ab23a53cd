#include "handlers/julia/registry.h"

#include <toml++/toml.h>

#include <optional>

#include "archives/decompress.h"
#include "archives/tar.h"
#include "base/text.h"

namespace tarnwick::handler {
namespace {

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// ---- the package lines of Registry.toml, read by hand ----
//
// The registry tool writes every package on one line,
//   <uuid> = { name = "<name>", path = "<path>" }
// and a general TOML parser builds a table per line, costing more than
// inflating the whole snapshot does. The scanner below reads that shape and
// nothing else: every byte it accepts is valid TOML meaning what it takes it
// to mean, and anything outside it (escapes, non-ASCII, other value types,
// dotted keys, a later table) sends the whole file to the TOML parser, which
// also words the error for a malformed file.

bool bareKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A byte a basic string or a comment may hold as it is: tab and printable
// ASCII. Non-ASCII is valid TOML but left to the parser, which checks UTF-8.
bool plainChar(char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); }

class lineScanner {
 public:
  explicit lineScanner(std::string_view line) : s_(line) {}

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  bool take(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // What remains is empty or a comment of plain bytes.
  bool endOfLine() {
    space();
    if (i_ == s_.size()) return true;
    if (s_[i_] != '#') return false;
    for (++i_; i_ < s_.size(); ++i_) {
      if (!plainChar(s_[i_])) return false;
    }
    return true;
  }
  // A basic string without escapes.
  std::optional<std::string_view> plainString() {
    if (!take('"')) return std::nullopt;
    const size_t start = i_;
    for (; i_ < s_.size() && s_[i_] != '"'; ++i_) {
      if (s_[i_] == '\\' || !plainChar(s_[i_])) return std::nullopt;
    }
    if (i_ == s_.size()) return std::nullopt;
    return s_.substr(start, i_++ - start);
  }
  // A bare key, or a quoted one without escapes (never dotted: the caller
  // then finds no '=').
  std::optional<std::string_view> key() {
    if (i_ < s_.size() && s_[i_] == '"') return plainString();
    const size_t start = i_;
    while (i_ < s_.size() && bareKeyChar(s_[i_])) ++i_;
    if (i_ == start) return std::nullopt;
    return s_.substr(start, i_ - start);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

enum class packageLine { blank, entry, other };

// One line of the [packages] table: a blank or comment line, an entry (its
// key, and its name or empty), or something the scanner does not read.
packageLine scanPackageLine(std::string_view line, std::string_view& uuid, std::string_view& name) {
  lineScanner in(line);
  if (in.endOfLine()) return packageLine::blank;
  auto k = in.key();
  if (!k) return packageLine::other;
  in.space();
  if (!in.take('=')) return packageLine::other;
  in.space();
  if (!in.take('{')) return packageLine::other;
  in.space();
  uuid = *k;
  name = {};
  // Inline tables here hold two or three keys; a repeated one is invalid
  // TOML, left to the parser to report.
  std::string_view seen[4];
  size_t n = 0;
  if (!in.take('}')) {
    for (;;) {
      auto field = in.key();
      if (!field) return packageLine::other;
      in.space();
      if (!in.take('=')) return packageLine::other;
      in.space();
      auto value = in.plainString();
      if (!value) return packageLine::other;
      for (size_t j = 0; j < n; ++j) {
        if (seen[j] == *field) return packageLine::other;
      }
      if (n == std::size(seen)) return packageLine::other;
      seen[n++] = *field;
      if (*field == "name") name = *value;
      in.space();
      if (in.take('}')) break;
      if (!in.take(',')) return packageLine::other;
      in.space();
    }
  }
  return in.endOfLine() ? packageLine::entry : packageLine::other;
}

constexpr std::string_view kPackagesHeader = "[packages]";

// Where the line "[packages]" starts, or npos.
size_t packagesHeader(std::string_view text) {
  for (size_t at = 0;; ++at) {
    at = text.find(kPackagesHeader, at);
    if (at == std::string_view::npos) return at;
    const size_t end = at + kPackagesHeader.size();
    const bool lineStart = at == 0 || text[at - 1] == '\n';
    const bool lineEnd = end == text.size() || text[end] == '\n' || text.substr(end, 2) == "\r\n";
    if (lineStart && lineEnd) return at;
  }
}

}  // namespace

std::optional<juliaNameMap> scanRegistryToml(std::string_view text) {
  const size_t header = packagesHeader(text);
  if (header == std::string_view::npos) return std::nullopt;
  // What comes before the table (the registry's own name, uuid, repo and
  // description) is small: the parser reads it, and refuses it when the
  // header line found above was in fact inside a multi-line string.
  try {
    toml::table head = toml::parse(text.substr(0, header));
    if (head.contains("packages")) return std::nullopt;
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(header + kPackagesHeader.size());
  juliaNameMap names;
  // Registry.toml lines run about 80 bytes.
  names.reserve(rest.size() / 64);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.ends_with('\r')) {
      // A carriage return only ever ends a line just before its line feed.
      if (nl == std::string_view::npos) return std::nullopt;
      line.remove_suffix(1);
    }
    std::string_view uuid, name;
    switch (scanPackageLine(line, uuid, name)) {
      case packageLine::blank:
        break;
      case packageLine::other:
        return std::nullopt;
      case packageLine::entry:
        // A key given twice is invalid TOML; a nameless entry is still a key.
        if (!names.emplace(std::string(uuid), std::string(name)).second) return std::nullopt;
        break;
    }
  }
  std::erase_if(names, [](const auto& entry) { return entry.second.empty(); });
  return names;
}

bool validJuliaUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !lowerHex(s[i])) return false;
  }
  return true;
}

bool validJuliaTreeHash(std::string_view s) {
  if (s.size() < 40 || s.size() > 64) return false;
  for (char c : s) {
    if (!lowerHex(c)) return false;
  }
  return true;
}

std::optional<juliaRegistryRef> parseRegistryLine(std::string_view line) {
  line = base::TrimSpace(line);
  base::CutPrefix(line, "/registry/");
  const size_t slash = line.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view uuid = line.substr(0, slash), hash = line.substr(slash + 1);
  if (!validJuliaUUID(uuid) || !validJuliaTreeHash(hash)) return std::nullopt;
  return juliaRegistryRef{std::string(uuid), std::string(hash)};
}

base::Result<std::string> generalRegistryHash(std::string_view list) {
  while (!list.empty()) {
    const size_t nl = list.find('\n');
    const size_t taken = nl == std::string_view::npos ? list.size() : nl + 1;
    if (taken > kJuliaMaxRegistryLine) return base::Fail(errRegistryLineTooLong);
    std::string_view line = list.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    list.remove_prefix(taken);
    if (auto ref = parseRegistryLine(line); ref && ref->uuid == juliaGeneralRegistryUUID) return ref->hash;
  }
  return base::Fail("general registry not listed in /registries");
}

base::Result<juliaNameMap> parseRegistryToml(std::string_view text) {
  if (auto names = scanRegistryToml(text)) return std::move(*names);
  return parseRegistryTomlDocument(text);
}

base::Result<juliaNameMap> parseRegistryTomlDocument(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text, std::string_view("Registry.toml"));
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return base::Fail(base::Errorf("parsing Registry.toml: {} (line {}, column {})", e.description(), where.line,
                                   where.column));
  }
  juliaNameMap names;
  const toml::table* packages = doc["packages"].as_table();
  if (packages == nullptr) return names;
  names.reserve(packages->size());
  for (const auto& [uuid, entry] : *packages) {
    const toml::table* t = entry.as_table();
    if (t == nullptr) continue;
    const auto* name = t->get_as<std::string>("name");
    if (name == nullptr || name->get().empty()) continue;
    names.emplace(std::string(uuid.str()), name->get());
  }
  return names;
}

base::Result<juliaNameMap> extractRegistryNames(base::Reader& gzipTarball) {
  auto gz = archives::detail::NewDecompressor(gzipTarball, archives::detail::Compression::Gzip);
  if (!gz) return base::Fail(base::Errorf("opening gzip stream: {}", gz.error()));
  struct closer {
    base::ReadCloser& r;
    ~closer() { (void)r.Close(); }
  } closeGzip{**gz};
  archives::detail::TarReader tar(**gz);
  for (;;) {
    auto h = tar.Next();
    if (!h) {
      if (base::Is(h.error(), base::ErrEOF)) return base::Fail(errNoRegistryToml);
      return base::Fail(h.error());
    }
    std::string_view name = h->Name;
    base::CutPrefix(name, "./");
    if (name != "Registry.toml") continue;
    auto text = base::ReadAll(tar, kJuliaMaxRegistryFile);
    if (!text) {
      if (base::Is(text.error(), base::ErrTooLarge)) {
        return base::Fail(base::Errorf("registry file Registry.toml exceeds {} bytes", kJuliaMaxRegistryFile));
      }
      return base::Fail(text.error());
    }
    return parseRegistryToml(*text);
  }
}

}  // namespace tarnwick::handler
