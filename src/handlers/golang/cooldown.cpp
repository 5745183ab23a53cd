// The release cooldown on the Go module routes: lists and @latest lose
// young versions, and their files are refused.
#include <atomic>

#include "base/task.h"
#include "base/text.h"
#include "core/metadata/withheld_versions.h"
#include "core/policy/package_routes.h"
#include "core/requests/upstream_held.h"
#include "handlers/golang/handler.h"
#include "identity/purl/ecosystem.h"
#include "net/status.h"
#include "store/outage.h"

namespace tarnwick::handler {
namespace {

// Publish-time reads of one list running at once.
constexpr size_t kTimeReaders = 8;

// The version record of a module version: only canonical versions of
// paths that escape have one, since only they name one document for ever.
struct timeKey {
  std::string versionPURL, packagePURL;
};
std::optional<timeKey> goTimeKey(Proxy& p, std::string_view module, std::string_view version) {
  // A version whose canonical semver form differs from its text gets no key, so its publish time
  // is never stored or read from the store and is fetched upstream each time.
  if (p.DB == nullptr || golang::canonicalSemver(version) != version) return std::nullopt;
  auto escaped = golang::escapeString(module);
  if (!escaped) return std::nullopt;
  return timeKey{purl::MakePURLString("golang", *escaped, version), purl::MakePURLString("golang", *escaped, "")};
}

}  // namespace

base::Result<metadataResult> GoHandler::fetchGoMetadata(const base::Context& ctx, std::string_view escapedModule,
                                                        std::string_view module, std::string_view file) {
  const std::string key = std::string(module) + "/" + std::string(file);
  const std::string url = upstreamPath(escapedModule, file);
  // For "@v/<version>.info", substr(3, size - 8) strips the 3-character "@v/" prefix and the
  // 5-character ".info" suffix; for example, "@v/v1.2.3.info" (14 characters) gives substr(3, 6) =
  // "v1.2.3". Only versions that golang::goVersionImmutable accepts take the
  // fetchImmutableMetadata path.
  if (file.starts_with("@v/") && file.ends_with(".info") &&
      golang::goVersionImmutable(file.substr(3, file.size() - 8))) {
    metadataResult res = proxy_->fetchImmutableMetadata(ctx, "golang", key, url, "*/*");
    if (res.err) return base::Fail(res.err);
    return res;
  }
  return proxy_->FetchOrCacheMetadata(ctx, "golang", key, url, "*/*");
}

void GoHandler::storePublishTime(std::string_view module, std::string_view version, base::Time t) {
  auto k = goTimeKey(*proxy_, module, version);
  if (!k) return;
  // A failed store is only warned about when outage::Noted does not accept the error at Degraded
  // cost; the request goes on either way.
  if (auto st = proxy_->storePublishTime(k->versionPURL, k->packagePURL, t);
      !st && !outage::Noted(st.error(), outage::Cost::Degraded)) {
    proxy_->log().Warn("cooldown: could not store go publish time",
                       {{"module", std::string(module)}, {"version", std::string(version)}, {"error", st.error()}});
  }
}

base::Result<base::Time> GoHandler::publishTime(const base::Context& ctx, std::string_view escapedModule,
                                                std::string_view module, std::string_view version) {
  if (auto k = goTimeKey(*proxy_, module, version)) {
    // A stored zero time counts as absent, so the lookup falls through to the upstream .info
    // document.
    if (auto t = proxy_->storedPublishTime(k->versionPURL); t && !t->IsZero()) return *t;
  }
  auto escaped = golang::escapeVersion(version);
  // A version that cannot be escaped yields a zero time, which allowedAt treats as allowed.
  if (!escaped) return base::Time{};
  auto doc = fetchGoMetadata(ctx, escapedModule, module, "@v/" + *escaped + ".info");
  if (!doc) {
    // An upstream not-found also yields a zero time rather than an error, so such versions pass
    // the cooldown.
    if (base::Is(doc.error(), errUpstreamNotFound)) return base::Time{};
    return base::Fail(doc.error());
  }
  auto info = golang::parseGoInfo(doc->bytes());
  if (!info) return base::Fail(info.error());
  // Only nonzero times are stored, so an unknown time is read upstream again on the next call.
  if (!info->Time.IsZero()) storePublishTime(module, version, info->Time);
  return info->Time;
}

bool GoHandler::allowedAt(std::string_view module, base::Time t) {
  // A zero time means the publish time is unknown, and the version is let through.
  if (t.IsZero()) return true;
  auto cd = proxy_->cooldown();
  // With no cooldown configured every version is allowed. Otherwise the check is made against the
  // module's package PURL, which has an empty version.
  return !cd || cd->IsAllowed("golang", purl::MakePURLString("golang", module, ""), t);
}

void GoHandler::refuseCooldown(net::ResponseWriter& w, std::string_view module, std::string_view version) {
  proxy_->log().Info("cooldown: withholding go module version",
                     {{"module", std::string(module)}, {"version", std::string(version)}});
  net::Error(w, "version is in cooldown: " + purl::MakePURLString("golang", module, version), net::StatusForbidden);
}

void GoHandler::writeGoMetadataError(net::ResponseWriter& w, const base::Error& err) {
  // Not-found becomes 404. An upstream hold is answered by writeUpstreamHeld. Anything else is
  // logged and becomes 502.
  if (base::Is(err, errUpstreamNotFound)) return net::Error(w, "not found", net::StatusNotFound);
  if (writeUpstreamHeld(w, err)) return;
  proxy_->log().Error("go metadata fetch failed", {{"error", err}});
  net::Error(w, "failed to fetch from upstream", net::StatusBadGateway);
}

bool GoHandler::checkCooldown(net::ResponseWriter& w, net::Request& r, std::string_view escapedModule,
                              std::string_view module, std::string_view version) {
  // Returns true only when a response has already been written (refusal or error); false tells the
  // caller to go on serving the file.
  if (!cooldownOn()) return false;
  auto t = publishTime(r.Context(), escapedModule, module, version);
  if (!t) {
    if (writeUpstreamHeld(w, t.error())) return true;
    proxy_->log().Warn("cooldown: could not read go version time",
                       {{"module", std::string(module)}, {"version", std::string(version)}, {"error", t.error()}});
    net::Error(w, "failed to check cooldown", net::StatusBadGateway);
    return true;
  }
  if (allowedAt(module, *t)) return false;
  refuseCooldown(w, module, version);
  return true;
}

base::Result<std::vector<std::string>> GoHandler::allowedVersions(const base::Context& ctx,
                                                                  std::string_view escapedModule,
                                                                  std::string_view module) {
  auto list = fetchGoMetadata(ctx, escapedModule, module, "@v/list");
  if (!list) return base::Fail(list.error());
  std::vector<std::string> versions;
  // Splits the list on newlines, trims each line and drops blank ones; "v1.0.0\n\nv1.1.0" gives
  // two versions, and a last line with no newline is kept through the npos branch.
  for (std::string_view rest = list->bytes(); !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) versions.emplace_back(line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }

  // Each reader takes the next undecided version; the first failure
  // cancels the rest.
  std::vector<char> allowed(versions.size(), 0);
  // Each fetch_add claims a distinct index, so each slot of allowed is written by one reader
  // without a lock. It is a vector<char> rather than vector<bool> because vector<bool> packs bits,
  // and neighbouring writes would then race.
  std::atomic<size_t> next{0};
  std::mutex errMu;
  // Holds the first failure only, guarded by errMu; later failures are dropped.
  base::Error first;
  {
    base::TaskGroup group(ctx);
    auto work = [&](const base::Context& gctx) {
      for (size_t i; (i = next.fetch_add(1)) < versions.size();) {
        // Cancellation is checked before each read, so readers stop once any reader has failed.
        if (gctx.IsDone()) return;
        auto t = publishTime(gctx, escapedModule, module, versions[i]);
        if (!t) {
          std::lock_guard lk(errMu);
          if (!first) first = base::Wrap(t.error(), "reading time of " + versions[i]);
          group.Cancel();
          return;
        }
        allowed[i] = allowedAt(module, *t) ? 1 : 0;
      }
    };
    // The caller counts as one reader. With 3 versions, 2 tasks are started; with 20 versions, 7
    // are started. With no versions, none are started and work returns at once.
    const size_t readers = std::min(kTimeReaders, versions.size());
    for (size_t i = 1; i < readers; ++i) {
      if (!group.Go(work)) break;  // no thread: the caller's own reader does the rest
    }
    work(group.context());
    // Waiting inside this block keeps the references the lambda captured valid until every reader
    // has returned.
    group.Wait();
  }
  if (first) return base::Fail(first);
  // A cancelled context with no reader failure would leave allowed partly filled, so the context
  // error is returned instead of a filtered list.
  if (ctx.IsDone()) return base::Fail(ctx.Err());

  std::vector<std::string> kept;
  kept.reserve(versions.size());
  withheldVersions cooled(proxy_->log(), "golang", {"module", std::string(module)});
  for (size_t i = 0; i < versions.size(); ++i) {
    if (allowed[i]) {
      // Only allowed entries are moved out; the else branch reads versions[i], which is never
      // moved.
      kept.push_back(std::move(versions[i]));
    } else {
      cooled.add("cooldown: filtering go module version", {{"module", std::string(module)}, {"version", versions[i]}});
    }
  }
  return kept;
}

void GoHandler::serveCooldownList(net::ResponseWriter& w, net::Request& r, std::string_view escapedModule,
                                  std::string_view module) {
  auto versions = allowedVersions(r.Context(), escapedModule, module);
  if (!versions) return writeGoMetadataError(w, versions.error());
  std::string body;
  // Every version ends with a newline; an empty result gives an empty body with status 200.
  for (const std::string& v : *versions) body.append(v).push_back('\n');
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(net::StatusOK);
  (void)w.Write(body);
}

void GoHandler::writeInfo(net::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(net::StatusOK);
  (void)w.Write(body);
}

void GoHandler::serveCooldownInfo(net::ResponseWriter& w, net::Request& r, std::string_view escapedModule,
                                  std::string_view module, std::string_view file) {
  auto doc = fetchGoMetadata(r.Context(), escapedModule, module, "@v/" + std::string(file));
  if (!doc) return writeGoMetadataError(w, doc.error());
  auto info = golang::parseGoInfo(doc->bytes());
  // An .info document that cannot be parsed, or has no version, is passed through unchecked.
  if (info && !info->Version.empty()) {
    if (!allowedAt(module, info->Time)) return refuseCooldown(w, module, info->Version);
    if (!info->Time.IsZero()) storePublishTime(module, info->Version, info->Time);
  }
  // The upstream bytes are sent unchanged whenever the version is allowed.
  writeInfo(w, doc->bytes());
}

void GoHandler::serveCooldownLatest(net::ResponseWriter& w, net::Request& r, std::string_view escapedModule,
                                    std::string_view module) {
  auto doc = fetchGoMetadata(r.Context(), escapedModule, module, "@latest");
  if (!doc) return writeGoMetadataError(w, doc.error());
  auto info = golang::parseGoInfo(doc->bytes());
  // When @latest cannot be parsed or is old enough, it is served as is.
  if (!info || allowedAt(module, info->Time)) return writeInfo(w, doc->bytes());

  auto versions = allowedVersions(r.Context(), escapedModule, module);
  if (!versions) return writeGoMetadataError(w, versions.error());
  // Otherwise the newest version of the filtered list stands in for @latest.
  const std::string pick = golang::newestGoVersion(*versions);
  auto escaped = pick.empty() ? std::nullopt : golang::escapeVersion(pick);
  // When no version survives the filter, the refusal names the version that upstream @latest
  // reported.
  if (!escaped) return refuseCooldown(w, module, info->Version);
  // The chosen version's .info goes through serveCooldownInfo, which checks its time again before
  // writing it.
  serveCooldownInfo(w, r, escapedModule, module, *escaped + ".info");
}

}  // namespace tarnwick::handler
