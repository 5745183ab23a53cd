#include "handlers/julia/registry.h"

#include <toml++/toml.h>

#include <optional>

#include "archives/decompress.h"
#include "archives/tar.h"
#include "base/text.h"

namespace tarnwick::handler {
namespace {

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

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
