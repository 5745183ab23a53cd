/*
 * Serves the Go module proxy protocol. handleRequest checks the method and hands "sumdb/" and
 * "vulndb/" paths to their own handlers. It splits every other path at "/@v/" or "/@latest" into
 * an escaped module and a file, and refuses a module path the protocol could not have written
 * before anything is fetched. Lists, @latest and version files go through the proxy's metadata
 * cache, and zips go through handleDownload's artifact fetch; with the cooldown on, the cooldown
 * code filters or refuses them instead. Base URLs lose their trailing "/" so upstreamPath can join
 * parts with a single one.
 */
#include "handlers/golang/handler.h"

#include "config/retention.h"
#include "core/artifacts/serve.h"
#include "core/policy/denylist.h"
#include "core/policy/package_routes.h"
#include "core/requests/go_path.h"
#include "core/requests/upstream_held.h"
#include "identity/packageurl/keys.h"
#include "identity/purl/ecosystem.h"
#include "net/status.h"
#include "store/database/db.h"
#include "store/outage.h"

namespace tarnwick::handler {

using namespace golang;

namespace {

// Runs once at static initialization, registering the "golang" retention spec with
// golangRetentionKey as its canonical-package function.
[[maybe_unused]] const bool registered = [] {
  retention::DefaultRegistry().MustRegister(
      retention::Spec{.Key = "golang", .ExtraDBEcosystems = {}, .CanonicalPackage = golangRetentionKey});
  return true;
}();

std::string trimTrailing(std::string_view s, bool all) {
  if (all) {
    while (s.ends_with('/')) s.remove_suffix(1);
  } else if (s.ends_with('/')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

void notFound(net::ResponseWriter& w) { net::Error(w, "404 page not found", net::StatusNotFound); }

}  // namespace

// The default "golang" canonical function is built once, on the first call. A package URL it
// cannot key yields nullopt, and any other key is passed through PolicyPackageKey.
std::optional<std::string> golangRetentionKey(const purl::PURL& p) {
  static const retention::CanonicalFunc base = retention::DefaultCanonical("golang");
  auto key = base(p);
  if (!key) return std::nullopt;
  return packageurl::PolicyPackageKey(*key);
}

// An empty upstream falls back to the public proxy. The probe clock keeps the raw Proxy pointer,
// which works because proxy_ is declared, and so initialized, before probes_, and is held for the
// handler's whole life.
GoHandler::GoHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL)
    : proxy_(std::move(proxy)),
      upstreamURL_(trimTrailing(upstreamURL.empty() ? kDefaultGoProxy : upstreamURL, true)),
      proxyURL_(trimTrailing(baseURL, false)),
      sumDBs_{{std::string(kDefaultGoSumDBName), std::string(kDefaultGoSumDBURL)}},
      probes_([p = proxy_.get()] { return p->clock(); }),
      vulnDBURL_(kDefaultGoVulnDB) {}

std::shared_ptr<GoHandler> NewGoHandlerWithUpstream(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                    std::string_view upstreamURL) {
  return std::make_shared<GoHandler>(std::move(proxy), baseURL, upstreamURL);
}

// An empty table restores the public database alone. Any other table replaces the whole set, and
// each URL loses one trailing "/".
void GoHandler::SetSumDBs(const std::map<std::string, std::string>& dbs) {
  if (dbs.empty()) {
    sumDBs_ = {{std::string(kDefaultGoSumDBName), std::string(kDefaultGoSumDBURL)}};
    return;
  }
  sumDBs_.clear();
  for (const auto& [name, url] : dbs) sumDBs_[name] = trimTrailing(url, false);
}

void GoHandler::SetVulnDB(std::string_view url) { vulnDBURL_ = trimTrailing(url.empty() ? kDefaultGoVulnDB : url, true); }

net::Handler GoHandler::Routes() {
  return [this](net::ResponseWriter& w, net::Request& r) { handleRequest(w, r); };
}

bool GoHandler::cooldownOn() const { return proxy_->cooldownEnabled(); }

std::string GoHandler::upstreamPath(std::string_view escapedModule, std::string_view file) const {
  // Both parts passed the protocol's character rules already; escaping
  // keeps anything else from changing what the URL names.
  std::string url = upstreamURL_;
  url.append("/").append(escapeGoUpstreamPath(escapedModule)).append("/").append(escapeGoUpstreamPath(file));
  return url;
}

void GoHandler::handleRequest(net::ResponseWriter& w, net::Request& r) {
  std::string_view path = r.Path;
  if (path.starts_with('/')) path.remove_prefix(1);
  const bool vuln = path.starts_with("vulndb/");
  // A module zip is a cached artifact, and those answer HEAD wherever GET.
  const bool zip = path.find("/@v/") != std::string_view::npos && path.ends_with(".zip");
  // GET always passes, and HEAD only for vulnerability database files and module zips. Every other
  // method gets 405 before any routing.
  if (r.Method != "GET" && !(r.Method == "HEAD" && (vuln || zip))) {
    return net::Error(w, "method not allowed", net::StatusMethodNotAllowed);
  }
  if (path.starts_with("sumdb/")) return handleSumDB(w, r, path.substr(6));
  if (vuln) return handleVulnDB(w, r, path.substr(7));

  std::string_view escapedModule, file;
  bool latest = false;
  // The first "/@v/" ends the module: "golang.org/x/text/@v/v0.3.0.info" gives module
  // "golang.org/x/text" and file "v0.3.0.info".
  if (size_t at = path.find("/@v/"); at != std::string_view::npos) {
    escapedModule = path.substr(0, at);
    file = path.substr(at + 4);
  } else if (path.size() >= 8 && path.ends_with("/@latest")) {
    escapedModule = path.substr(0, path.size() - 8);
    latest = true;
  } else {
    return notFound(w);
  }
  // A module path the protocol cannot have written never goes upstream.
  if (std::string fault = moduleRequestFault(escapedModule); !fault.empty()) {
    return net::Error(w, "invalid module path: " + fault, net::StatusBadRequest);
  }
  // After the strict check, each "!" here comes before a lower-case letter, so decoding only turns
  // pairs like "!azure" into "Azure".
  const std::string module = decodeGoModule(escapedModule);

  if (latest) {
    if (cooldownOn()) return serveCooldownLatest(w, r, escapedModule, module);
    return proxy_->proxyCachedWithEncoding(w, r, upstreamPath(escapedModule, "@latest"), "golang",
                                           module + "/@latest", "identity", "*/*");
  }
  if (file == "list") {
    if (cooldownOn()) return serveCooldownList(w, r, escapedModule, module);
    return proxy_->proxyCachedWithEncoding(w, r, upstreamPath(escapedModule, "@v/list"), "golang",
                                           module + "/@v/list", "identity", "*/*");
  }
  auto versionOf = [&](std::string_view suffix) -> std::optional<std::string> {
    if (!file.ends_with(suffix)) return std::nullopt;
    return std::string(file.substr(0, file.size() - suffix.size()));
  };
  if (auto v = versionOf(".info")) {
    // A version no client could have escaped so is nothing upstream has.
    if (!unescapeVersion(*v)) return notFound(w);
    if (cooldownOn()) return serveCooldownInfo(w, r, escapedModule, module, file);
    return proxyVersionFile(w, r, escapedModule, module, file);
  }
  if (auto v = versionOf(".mod")) {
    auto version = unescapeVersion(*v);
    if (!version) return notFound(w);
    // True means checkCooldown already wrote the refusal, so nothing more may be written.
    if (checkCooldown(w, r, escapedModule, module, *version)) return;
    return proxyVersionFile(w, r, escapedModule, module, file);
  }
  if (auto v = versionOf(".zip")) return handleDownload(w, r, escapedModule, *v);
  notFound(w);
}

void GoHandler::proxyVersionFile(net::ResponseWriter& w, net::Request& r, std::string_view escapedModule,
                                 std::string_view module, std::string_view file) {
  const std::string url = upstreamPath(escapedModule, "@v/" + std::string(file));
  const std::string key = std::string(module) + "/@v/" + std::string(file);
  // The last "." comes before the suffix, leaving the escaped version. "v1.2.3.mod" is canonical
  // and is stored once through proxyImmutable; "v1.2.mod" or a branch name is not canonical and is
  // cached for the metadata TTL.
  const size_t dot = file.rfind('.');
  if (goVersionImmutable(file.substr(0, dot))) return proxy_->proxyImmutable(w, r, url, "golang", key, "*/*");
  proxy_->proxyCachedWithEncoding(w, r, url, "golang", key, "identity", "*/*");
}

// Every refusal comes before upstream traffic: the version must unescape, then the denylist and
// the cooldown may refuse. Only after that is a mismatched cached zip discarded and the artifact
// fetched.
void GoHandler::handleDownload(net::ResponseWriter& w, net::Request& r, std::string_view escapedModule,
                               std::string_view escapedVersion) {
  const std::string module = decodeGoModule(escapedModule);
  const std::string filename = goZipFilename(module, escapedVersion);
  if (const base::Logger& log = proxy_->log(); log.Enabled(base::Level::Debug)) {
    log.Debug("go module download request", {{"module", module}, {"version", std::string(escapedVersion)}});
  }
  auto version = unescapeVersion(escapedVersion);
  if (!version) return notFound(w);
  if (versionDenied(proxy_->Denylist.get(), "golang", module, *version)) {
    return net::Error(w, ErrVersionDenied.Message() + ": " + purl::MakePURLString("golang", module, *version),
                      net::StatusForbidden);
  }
  if (checkCooldown(w, r, escapedModule, module, *version)) return;

  const std::string url = upstreamPath(escapedModule, "@v/" + std::string(escapedVersion) + ".zip");
  discardOtherModulesZip(escapedModule, module, escapedVersion, filename);
  auto result = proxy_->getOrFetchArtifactFromURL(r.Context(), "golang", module, escapedVersion, filename, url, {},
                                                  "", "");
  // Failures map to statuses: a missing artifact gets 404, and a blocked scan or denied version
  // gets 403. An upstream-held error is written by writeUpstreamHeld, and anything else is logged
  // and answered with 502.
  if (!result) {
    const base::Error& err = result.error();
    if (base::Is(err, fetch::ErrArtifactNotFound)) return net::Error(w, "not found", net::StatusNotFound);
    if (base::Is(err, ErrScanBlocked) || base::Is(err, ErrVersionDenied)) {
      return net::Error(w, err.Message(), net::StatusForbidden);
    }
    if (writeUpstreamHeld(w, err)) return;
    proxy_->log().Error("failed to get artifact", {{"error", err}});
    return net::Error(w, "failed to fetch module", net::StatusBadGateway);
  }
  ServeArtifactRequest(w, &r, std::move(*result));
}

// A row found by package URL and file name is kept only when its recorded upstream URL ends with
// this module's own "/<escaped module>/@v/<version>.zip". Otherwise it is cleared before
// handleDownload's fetch, so that fetch does not reuse it.
void GoHandler::discardOtherModulesZip(std::string_view escapedModule, std::string_view module,
                                       std::string_view version, std::string_view filename) {
  if (proxy_->DB == nullptr) return;
  auto ids = packagePURLStrings("golang", module, version);
  if (!ids) return;
  auto row = proxy_->DB->GetArtifact(ids->Version, filename);
  if (!row || !*row || !(*row)->StoragePath || (*row)->Source == "local") return;
  const std::string& from = (*row)->UpstreamURL;
  const std::string own = "/" + std::string(escapedModule) + "/@v/" + std::string(version) + ".zip";
  // A URL without "/@v/" is not judged. With own "/github.com/!foo/bar/@v/v1.0.0.zip", a row from
  // ".../github.com/foo/bar/@v/v1.0.0.zip" does not match and is discarded.
  if (from.find("/@v/") == std::string::npos || from.ends_with(own)) return;
  proxy_->log().Warn("cached zip belongs to a module that differs only in case, discarding",
                     {{"module", std::string(module)}, {"version", std::string(version)}, {"cached_from", from}});
  // A failed clear is logged unless outage::Noted counts it as a degraded outage; either way the
  // fetch goes ahead.
  if (auto cleared = proxy_->DB->ClearArtifactCache(ids->Version, filename, *(*row)->StoragePath);
      !cleared && !outage::Noted(cleared.error(), outage::Cost::Degraded)) {
    proxy_->log().Warn("failed to discard cached zip", {{"module", std::string(module)},
                                                        {"version", std::string(version)},
                                                        {"error", cleared.error()}});
  }
}

}  // namespace tarnwick::handler
