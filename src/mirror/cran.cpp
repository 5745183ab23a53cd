// CRAN source packages: a current version lies under /src/contrib/ and is
// verified by the MD5 sum the repository's index gives it; any other lies
// in the archive under the package's name, with nothing to check it by.
#include "mirror/cran.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "core/metadata/metadata.h"
#include "core/proxy.h"
#include "handlers/cran/handler.h"
#include "mirror/mirror.h"
#include "mirror/versions.h"

namespace tarnwick::mirror {
namespace {

constexpr size_t kMaxIndexLine = 1 << 20;
constexpr base::Duration kIndexLifetime = std::chrono::minutes(5);

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ^[A-Za-z][A-Za-z0-9.]*$
bool validName(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '.') return false;
  }
  return true;
}

// ^[0-9]+[0-9.-]*$
bool validVersion(std::string_view s) {
  if (s.empty() || !isDigit(s[0])) return false;
  for (char c : s) {
    if (!isDigit(c) && c != '.' && c != '-') return false;
  }
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::string> gunzipLimited(std::string_view data) {
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b) {
    return std::string(data);
  }
  // The trailer's size (modulo 2^32) sizes the output once instead of
  // growing it step by step; a false one costs at most the limit.
  uint32_t isize = 0;
  if (data.size() >= 18) std::memcpy(&isize, data.data() + data.size() - 4, 4);
  auto out = handler::gunzipBytes(data, kMaxCRANIndex, std::min<size_t>(isize, kMaxCRANIndex));
  if (!out) {
    if (base::Is(out.error(), handler::errMetadataTooLarge)) {
      return base::Failf("index is larger than {} bytes", kMaxCRANIndex);
    }
    return base::Fail(out.error());
  }
  return out;
}

base::Result<std::map<std::string, std::string>> parseCRANPackages(std::string_view data) {
  std::map<std::string, std::string> out;
  std::string_view pkg, version, md5;
  auto finish = [&] {
    if (!pkg.empty() && !version.empty()) {
      std::string key;
      key.reserve(pkg.size() + version.size() + 8);
      key.append(pkg).append("_").append(version).append(".tar.gz");
      out.insert_or_assign(std::move(key), std::string(md5));
    }
    pkg = version = md5 = {};
  };
  size_t pos = 0;
  while (pos < data.size()) {
    const char* nl = static_cast<const char*>(std::memchr(data.data() + pos, '\n', data.size() - pos));
    size_t end = nl ? static_cast<size_t>(nl - data.data()) : data.size();
    std::string_view line = data.substr(pos, end - pos);
    pos = nl ? end + 1 : data.size();
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxIndexLine) return base::Failf("line longer than {} bytes", kMaxIndexLine);
    std::string_view trimmed = trimBlanks(line);
    if (trimmed.empty()) {
      finish();
      continue;
    }
    if (line[0] == ' ' || line[0] == '\t') continue;  // a continuation
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    // Only three of the many fields matter; the length picks the candidate.
    std::string_view* field = nullptr;
    if (key.size() == 7 && key == "Package") field = &pkg;
    else if (key.size() == 7 && key == "Version") field = &version;
    else if (key.size() == 6 && key == "MD5sum") field = &md5;
    if (field) *field = trimBlanks(line.substr(colon + 1));
  }
  finish();
  return out;
}

base::Result<Mirror::cranRepo> Mirror::cranRepository(std::string_view name) const {
  cranRepo repo;
  if (const auto* rv = dynamic_cast<const RegistryVersions*>(Versions.get())) {
    repo.client = rv->Client;
    if (rv->URL) {
      auto u = rv->URL("cran", name);
      if (!u) return base::Fail(u.error());
      repo.baseURL = std::move(*u);
      if (repo.baseURL.ends_with('/')) repo.baseURL.pop_back();
    }
  }
  if (repo.baseURL.empty()) repo.baseURL = handler::kDefaultCRANUpstream;
  if (!repo.client) repo.client = std::make_shared<const client::Client>(client::DefaultClient());
  return repo;
}

base::Result<std::shared_ptr<const std::map<std::string, std::string>>> Mirror::cranCurrentMD5s(
    const base::Context& ctx, const std::string& baseURL, const client::Client& c) {
  std::lock_guard lock(cran_.mu);
  const base::Time at = now();
  if (cran_.md5s && cran_.baseURL == baseURL && at - cran_.fetched < kIndexLifetime) return cran_.md5s;
  auto body = c.GetBody(ctx, baseURL + "/src/contrib/PACKAGES.gz");
  if (!body) return base::Fail(body.error());
  auto text = gunzipLimited(*body);
  if (!text) return base::Fail(text.error());
  auto parsed = parseCRANPackages(*text);
  if (!parsed) return base::Fail(parsed.error());
  cran_.md5s = std::make_shared<const std::map<std::string, std::string>>(std::move(*parsed));
  cran_.baseURL = baseURL;
  cran_.fetched = at;
  return cran_.md5s;
}

void Mirror::mirrorCRAN(const base::Context& ctx, progressTracker& t, const PackageVersion& item) {
  if (!validName(item.Name)) {
    return recordFailure(t, base::Errorf("invalid CRAN package name {}", base::Quote(item.Name)), item);
  }
  if (!validVersion(item.Version)) {
    return recordFailure(t, base::Errorf("invalid CRAN version {}", base::Quote(item.Version)), item);
  }
  auto repo = cranRepository(item.Name);
  if (!repo) return recordFailure(t, repo.error(), item);
  const std::string file = fmt::format("{}_{}.tar.gz", item.Name, item.Version);
  auto md5s = cranCurrentMD5s(ctx, repo->baseURL, *repo->client);
  if (!md5s) return recordFailure(t, base::Errorf("reading src/contrib/PACKAGES: {}", md5s.error()), item);
  std::string url, integrity;
  if (auto it = (*md5s)->find(file); it != (*md5s)->end()) {
    url = repo->baseURL + "/src/contrib/" + file;
    if (!it->second.empty()) integrity = "md5-" + it->second;
  } else {
    url = fmt::format("{}/src/contrib/Archive/{}/{}", repo->baseURL, base::PathEscape(item.Name), file);
  }
  auto result =
      proxy_->GetOrFetchArtifactFromURLWithIntegrity(ctx, item.Ecosystem, item.Name, item.Version, file, url, integrity);
  if (!result) return recordFailure(t, result.error(), item);
  recordResult(t, *result, item);
}

}  // namespace tarnwick::mirror
