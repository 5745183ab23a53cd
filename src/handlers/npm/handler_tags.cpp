// npm attestations and dist-tags.
#include "base/url.h"
#include "core/artifacts/serve.h"
#include "core/jsonscan/jsonscan.h"
#include "core/policy/denylist.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "handlers/npm/handler.h"
#include "identity/purl/ecosystem.h"
#include "net/status.h"

namespace tarnwick::handler {

bool validNPMPackageName(std::string_view name) {
  // Names with traversal, backslashes or control bytes are refused outright.
  if (name.empty() || containsPathTraversal(name) || name.find('\\') != std::string_view::npos ||
      hasControlBytes(name)) {
    return false;
  }
  size_t slash = name.find('/');
  // An unscoped name may not start with '@'. A scoped name needs "@" plus at least one character,
  // one slash and a nonempty own part: "@a/b" passes, while "@/b" and "@a/b/c" fail.
  if (slash == std::string_view::npos) return !name.starts_with('@');
  std::string_view scope = name.substr(0, slash), own = name.substr(slash + 1);
  return scope.size() > 1 && scope.starts_with('@') && !own.empty() && own.find('/') == std::string_view::npos;
}

std::optional<attestationPath> parseNPMAttestationsPath(std::string_view text) {
  size_t at = text.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view name = text.substr(0, at), version = text.substr(at + 1);
  if (version.empty() || version.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  if (containsPathTraversal(name) || containsPathTraversal(version) || hasControlBytes(text)) return std::nullopt;
  if (size_t slash = name.find('/'); slash != std::string_view::npos) {
    std::string_view scope = name.substr(0, slash), own = name.substr(slash + 1);
    // A scoped own part may hold neither '/' nor '@', and an unscoped name may hold neither '@'
    // nor '\\'.
    if (scope.size() <= 1 || !scope.starts_with('@') || own.empty() ||
        own.find_first_of("/@") != std::string_view::npos) {
      return std::nullopt;
    }
  } else if (name.find_first_of("@\\") != std::string_view::npos) {
    return std::nullopt;
  }
  return attestationPath{std::string(name), std::string(version)};
}

void NPMHandler::handleAttestations(net::ResponseWriter& w, net::Request& r) {
  // The route prefix is cut by its length, leaving "name@version".
  auto parsed = parseNPMAttestationsPath(std::string_view(r.Path).substr(std::string_view("/-/npm/v1/attestations/").size()));
  if (!parsed) return JSONError(w, net::StatusBadRequest, "invalid package name");
  const std::string& name = parsed->name;
  const std::string& version = parsed->version;
  // The denylist comes first, so a denied version is refused even when it was pushed.
  if (versionDenied(proxy_->Denylist.get(), "npm", name, version)) {
    return JSONError(w, net::StatusForbidden,
                     ErrVersionDenied.Message() + ": " + purl::MakePURLString("npm", name, version));
  }
  auto entries = npmLocalEntries(name);
  if (!entries) {
    if (writeUpstreamHeld(w, entries.error())) return;
    proxy_->log().Error("failed to read pushed npm versions", {{"package", name}, {"error", entries.error()}});
    return JSONError(w, net::StatusInternalServerError, "failed to read pushed versions");
  }
  // Pushed tarballs carry no registry provenance.
  if (findNPMLocalEntry(*entries, version) || proxy_->hostedOnly("npm", name)) {
    return JSONError(w, net::StatusNotFound, errAttestationsNotFound.Message());
  }

  auto [sourceURL, cacheName] = sourceFor(name);
  // The source is built without a version, so get() always fetches rather than reading remembered
  // packuments. The cooldown check and the lookup below share that one fetch.
  packumentSource src(*this, r.Context(), name);
  auto withheld = versionInCooldown(name, version, src);
  if (!withheld) {
    if (writeUpstreamHeld(w, withheld.error())) return;
    proxy_->log().Warn("cooldown: could not read npm publish time",
                       {{"package", name}, {"version", version}, {"error", withheld.error()}});
    return JSONError(w, net::StatusBadGateway, "failed to check cooldown");
  }
  // A withheld version gets the same 404 as an unknown one.
  if (*withheld) return JSONError(w, net::StatusNotFound, "version not found");

  const base::Result<std::string>& doc = src.get();
  if (!doc) {
    if (base::Is(doc.error(), errUpstreamNotFound)) return JSONError(w, net::StatusNotFound, "package not found");
    if (writeUpstreamHeld(w, doc.error())) return;
    proxy_->log().Error("failed to fetch npm metadata", {{"error", doc.error()}});
    return JSONError(w, net::StatusBadGateway, "failed to fetch from upstream");
  }
  auto link = jsonscan::LookupString(*doc, {"versions", version, "dist", "attestations", "url"});
  // A missing, null or empty dist.attestations.url all mean there are no attestations.
  if (!link || !*link || (*link)->empty()) {
    return JSONError(w, net::StatusNotFound, errAttestationsNotFound.Message());
  }
  // A link that leaves the registry is never followed; the registry's own
  // location for the same document is asked instead.
  auto checked = validateRegistryURL("attestations", **link, sourceURL);
  // For example, a foreign link for version 1.0.0 of "@s/p" is replaced by
  // "<source>/-/npm/v1/attestations/" plus the escaped name, "@" and the escaped version.
  std::string url = checked ? *checked
                            : sourceURL + "/-/npm/v1/attestations/" + base::PathEscape(name) + "@" +
                                  base::PathEscape(version);
  // The answer is cached under the package's cache name plus "/-/attestations/" and the version.
  proxy_->proxyImmutable(w, r, url, "npm", cacheName + "/-/attestations/" + version, "application/json");
}

base::Result<NPMHandler::served> NPMHandler::servedPackument(const base::Context& ctx, std::string_view name) const {
  // Pushed versions are read first even for registry packages, because they decide both the merge
  // and the fallback on a registry 404.
  auto entries = npmLocalEntries(name);
  if (!entries) return base::Fail(entries.error());
  if (!proxy_->hostedOnly("npm", name)) {
    auto [sourceURL, cacheName] = sourceFor(name);
    const std::string url = sourceURL + "/" + npmMetadataPath(name).second;
    metadataResult res = proxy_->lookupMetadata(ctx, "npm", cacheName, url, packumentAccept(), "",
                                                packumentValidator());
    // Only a registry 404 with pushed versions present falls back to the pushed-only packument;
    // any other error is returned as it is.
    const bool fallBackToPushed = res.err && base::Is(res.err, errUpstreamNotFound) && !entries->empty();
    if (!fallBackToPushed) {
      if (res.err) return base::Fail(res.err);
      auto body = proxy_->decodedMetadataBody(res);
      if (!body) return base::Fail(body.error());
      // With pushed versions the merge is redone on each call. Only a registry-only packument goes
      // through cachedRewrite, keyed by cache name and body digest.
      if (!entries->empty()) {
        auto merged = rewriteMetadataWithLocal(name, *body, *entries);
        if (!merged) return base::Fail(merged.error());
        return served{std::move(merged->Document), res.stale};
      }
      auto rewritten = proxy_->cachedRewrite(
          ctx, "npm", proxyURL_, cacheName, *body, res.digest,
          [&](std::string_view source) -> base::Result<Proxy::rewriteOutput> {
            auto out = rewriteMetadataWithLocal(name, source, {});
            if (!out) return base::Fail(out.error());
            return Proxy::rewriteOutput{std::move(out->Document), std::move(out->Kept)};
          });
      if (!rewritten) {
        // When filtering is mandatory for this package, a rewrite failure is an error; otherwise
        // the unfiltered registry body is served.
        if (proxy_->mustFilterMetadata("npm", name)) return base::Fail(rewritten.error());
        return served{std::move(*body), res.stale};
      }
      metadataBytes plain = rewritten->content();
      // When the rewrite yields no content, the body is an empty string.
      return served{plain ? *plain : std::string(), res.stale};
    }
  } else if (entries->empty()) {
    // A hosted-only package with nothing pushed is reported as not found.
    return base::Fail(errPackageNotFound);
  }
  auto local = localNPMPackument(name, *entries);
  if (!local) return base::Fail(local.error());
  // A pushed-only packument is never marked stale.
  return served{std::move(*local), false};
}

void NPMHandler::handleDistTags(net::ResponseWriter& w, net::Request& r) {
  std::string_view name = r.Path;
  // The prefix and suffix are cut by length, so "/-/package/@s/p/dist-tags" gives "@s/p".
  name.remove_prefix(std::string_view("/-/package/").size());
  name.remove_suffix(std::string_view("/dist-tags").size());
  if (!validNPMPackageName(name)) return JSONError(w, net::StatusBadRequest, "invalid package name");
  auto doc = servedPackument(r.Context(), name);
  if (!doc) {
    const base::Error& err = doc.error();
    // Once the request context has ended, nothing is written.
    if (r.Context().Err()) return;
    if (base::Is(err, errUpstreamNotFound) || base::Is(err, errPackageNotFound)) {
      return JSONError(w, net::StatusNotFound, "package not found");
    }
    if (writeUpstreamHeld(w, err)) return;
    proxy_->log().Error("failed to read npm dist-tags", {{"package", std::string(name)}, {"error", err}});
    return JSONError(w, net::StatusBadGateway, "failed to fetch from upstream");
  }
  std::string_view tags = "{}";
  // A missing dist-tags, or one that is not a JSON object, gives "{}".
  if (auto raw = jsonscan::Lookup(doc->body, {"dist-tags"}); raw && raw->starts_with('{')) tags = *raw;
  markStale(w, doc->stale);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(net::StatusOK);
  (void)w.Write(tags);
}

}  // namespace tarnwick::handler
