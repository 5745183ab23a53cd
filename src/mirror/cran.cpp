// CRAN source packages: a current version lies under /src/contrib/ and is
// verified by the MD5 sum the repository's index gives it; any other lies
// in the archive under the package's name, with nothing to check it by.
#include "mirror/cran.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "core/proxy.h"
#include "handlers/cran/handler.h"
#include "mirror/mirror.h"
#include "mirror/versions.h"

namespace tarnwick::mirror {
namespace {

// A fetched index is reused for this long before PACKAGES.gz is read again.
constexpr base::Duration kIndexLifetime = std::chrono::minutes(5);

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ^[A-Za-z][A-Za-z0-9.]*$
bool validName(std::string_view s) {
  // The name becomes both part of the tarball file name and an Archive path segment, so only
  // letters, digits and dots are admitted, starting with a letter.
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '.') return false;
  }
  return true;
}

// ^[0-9]+[0-9.-]*$
bool validVersion(std::string_view s) {
  // Only digits, dots and dashes are allowed, starting with a digit, so the version cannot add
  // path separators to the file name or URL.
  if (s.empty() || !isDigit(s[0])) return false;
  for (char c : s) {
    if (!isDigit(c) && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace

base::Result<Mirror::cranRepo> Mirror::cranRepository(std::string_view name) const {
  cranRepo repo;
  // Only a RegistryVersions source supplies a client or a URL template. Any other source takes the
  // defaults below.
  if (const auto* rv = dynamic_cast<const RegistryVersions*>(Versions.get())) {
    repo.client = rv->Client;
    if (rv->URL) {
      auto u = rv->URL("cran", name);
      if (!u) return base::Fail(u.error());
      repo.baseURL = std::move(*u);
      // A trailing slash is dropped because every path is appended with a leading "/".
      if (repo.baseURL.ends_with('/')) repo.baseURL.pop_back();
    }
  }
  if (repo.baseURL.empty()) repo.baseURL = handler::kDefaultCRANUpstream;
  if (!repo.client) repo.client = std::make_shared<const client::Client>(client::DefaultClient());
  return repo;
}

base::Result<std::shared_ptr<const cranMD5s>> Mirror::cranCurrentMD5s(
    const base::Context& ctx, const std::string& baseURL, const client::Client& c) {
  // The lock is held across the fetch, so concurrent callers wait and then reuse that single
  // index.
  std::lock_guard lock(cran_.mu);
  const base::Time at = now();
  // One index is kept, keyed by base URL. Another repository's URL refetches and replaces it, and
  // a failed fetch leaves the cached index as it was.
  if (cran_.md5s && cran_.baseURL == baseURL && at - cran_.fetched < kIndexLifetime) return cran_.md5s;
  auto body = c.GetBody(ctx, baseURL + "/src/contrib/PACKAGES.gz");
  if (!body) return base::Fail(body.error());
  auto text = gunzipLimited(*body);
  if (!text) return base::Fail(text.error());
  auto parsed = parseCRANPackages(*text);
  if (!parsed) return base::Fail(parsed.error());
  // The result is shared, so a caller keeps reading its index even after a later fetch replaces
  // it.
  cran_.md5s = std::make_shared<const cranMD5s>(std::move(*parsed));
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
  // A file listed in the current index is fetched from /src/contrib/ and verified by its MD5 when
  // the index gives one. Otherwise it is taken from the package's Archive directory with empty
  // integrity, so nothing checks it.
  if (auto it = (*md5s)->find(file); it != (*md5s)->end()) {
    url = repo->baseURL + "/src/contrib/" + file;
    if (!it->second.empty()) integrity = "md5-" + std::string(it->second);
  } else {
    url = fmt::format("{}/src/contrib/Archive/{}/{}", repo->baseURL, base::PathEscape(item.Name), file);
  }
  auto result =
      proxy_->GetOrFetchArtifactFromURLWithIntegrity(ctx, item.Ecosystem, item.Name, item.Version, file, url, integrity);
  if (!result) return recordFailure(t, result.error(), item);
  recordResult(t, *result, item);
}

}  // namespace tarnwick::mirror
