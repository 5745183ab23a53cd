/*
 * Serves the PyPI simple index and project pages through the shared proxy, and routes the JSON API
 * and file paths. A request's Accept header is reduced to one of three representations, which
 * selects the upstream Accept value and the cache key. For a project page with no cooldown in
 * effect, a stored rewrite keyed by content type and denied versions is served when present.
 * Otherwise the page is looked up, and a drop set is built from versions still cooling (taken from
 * the project's JSON API release times) plus denylisted versions. The page is then rewritten
 * through cachedRewrite under a digest of page and variant. The root index is relayed uncached,
 * with its project links rewritten by pages_.
 */
#include "handlers/pypi/handler.h"

#include <algorithm>
#include <charconv>
#include <map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/crypto.h"
#include "base/json_value.h"
#include "base/text.h"
#include "base/time.h"
#include "config/denylist.h"
#include "config/retention.h"
#include "core/metadata/rewrite_cache.h"
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "core/requests/relay.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "identity/purl/ecosystem.h"
#include "net/header.h"
#include "net/media_type.h"
#include "net/router.h"

namespace tarnwick::handler {
namespace {

// Retention needs to know every ecosystem before the configuration is
// validated, which happens before any handler is built.
[[maybe_unused]] const bool registered = [] {
  // The lambda runs once during static initialisation, so the pypi spec is registered before any
  // configuration is validated.
  retention::DefaultRegistry().MustRegister(
      retention::Spec{.Key = "pypi", .ExtraDBEcosystems = {}, .CanonicalPackage = retention::DefaultCanonical("pypi")});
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

using mediaType = net::MediaType;

// A q value as a floating-point number within [0, 1].
std::optional<double> qualityOf(const mediaType& mt) {
  auto it = mt.params.find("q");
  // A media range without q counts as fully acceptable.
  if (it == mt.params.end()) return 1.0;
  double q = 0;
  const std::string& s = it->second;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), q);
  // The whole value must parse and lie within [0, 1]; "0.5x" or "1.5" give nullopt, and the caller
  // then ignores that element entirely.
  if (ec != std::errc() || end != s.data() + s.size() || q < 0 || q > 1) return std::nullopt;
  return q;
}

// The best match recorded for one candidate: a more specific range replaces a broader one, and q
// only breaks ties at equal specificity.
struct score {
  double quality = 0;
  int specificity = 0;
  bool matched = false;
};

void fail(net::ResponseWriter& w, std::string_view msg, int code) { net::Error(w, msg, code); }

}  // namespace

// ---- content negotiation and small parts ----

std::string_view selectPyPISimpleRepresentation(std::string_view accept) {
  // A blank Accept header selects legacy HTML.
  if (base::TrimSpace(accept).empty()) return kPyPILegacyHTML;
  constexpr std::string_view candidates[] = {kPyPISimpleJSON, kPyPISimpleHTML, kPyPILegacyHTML};
  score scores[3];
  auto record = [&](int idx, int specificity, double q) {
    score& s = scores[idx];
    if (!s.matched || specificity > s.specificity || (specificity == s.specificity && q > s.quality)) {
      s = score{q, specificity, true};
    }
  };
  std::string_view rest = accept;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view element = base::TrimSpace(rest.substr(0, comma));
    auto mt = net::ParseMediaType(element);
    if (mt) {
      if (auto q = qualityOf(*mt)) {
        const std::string& t = mt->type;
        if (t == "*/*") {
          for (int i = 0; i < 3; ++i) record(i, 0, *q);
        } else if (t == "text/*") {
          record(2, 1, *q);
        } else if (t == "text/html") {
          record(2, 2, *q);
        } else if (t == "application/*") {
          record(0, 1, *q);
          record(1, 1, *q);
        } else if (t == kPyPISimpleHTML || t == "application/vnd.pypi.simple.latest+html") {
          record(1, 2, *q);
        } else if (t == kPyPISimpleJSON || t == "application/vnd.pypi.simple.latest+json") {
          record(0, 2, *q);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  int winner = -1;
  for (int i = 0; i < 3; ++i) {
    const score& s = scores[i];
    // q=0 rules a candidate out, so an explicit q=0 for a specific type removes it even when a
    // wildcard allows it.
    if (!s.matched || s.quality == 0) continue;
    // The highest q wins, then the higher specificity; full ties keep the earlier index, so JSON
    // beats vendor HTML, which beats legacy HTML.
    if (winner < 0 || s.quality > scores[winner].quality ||
        (s.quality == scores[winner].quality && s.specificity > scores[winner].specificity)) {
      winner = i;
    }
  }
  if (winner < 0 || scores[winner].specificity == 0) return kPyPILegacyHTML;
  return candidates[winner];
}

bool isJSONMediaType(std::string_view contentType) {
  auto mt = net::ParseMediaType(contentType);
  if (!mt) return false;
  // Structured-syntax types such as "…+json" count as JSON too.
  return mt->type == "application/json" || mt->type.ends_with("+json");
}

std::string pypiSimpleCacheKey(std::string_view name, std::string_view mediaType) {
  std::string key(name);
  // Each representation has its own cache key, so the HTML and JSON forms of one project are
  // cached apart; any other type shares the plain "/simple" key.
  if (mediaType == kPyPISimpleHTML) return key + "/simple/html";
  if (mediaType == kPyPISimpleJSON) return key + "/simple/json";
  return key + "/simple";
}

std::vector<std::string> simpleRewriteVariant(std::string_view contentType, const std::optional<pypi::DropSet>& drop) {
  // The variant is the content type followed by the dropped versions, so equal drop sets give
  // equal lists.
  std::vector<std::string> parts{std::string(contentType)};
  // The set is ordered by bytes already.
  if (drop) parts.insert(parts.end(), drop->begin(), drop->end());
  return parts;
}

// The newest upload time among one release's files, or a zero Time when no file has a parsable
// upload_time_iso_8601.
base::Time newestUploadTime(const boost::json::array& files) {
  base::Time newest{};
  for (const boost::json::value& f : files) {
    const boost::json::object* o = f.if_object();
    if (o == nullptr) continue;
    const boost::json::value* up = o->if_contains("upload_time_iso_8601");
    if (up == nullptr || !up->is_string()) continue;
    auto t = base::ParseRFC3339(std::string_view(up->get_string()));
    // Unparsable times are skipped rather than failing the release.
    if (t && *t > newest) newest = *t;
  }
  return newest;
}

void ensureVaryAccept(net::Header& h) { ensureVary(h, "Accept"); }

// Keeps the first 16 hex digits, that is 64 bits, of the text's SHA-256.
std::string hashPath(std::string_view text) { return base::SHA256Hex(text).substr(0, 16); }

// ---- the handler ----

PyPIHandler::PyPIHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL,
                         std::string_view downloadURL)
    : proxy_(std::move(proxy)),
      upstreamURL_(trimTrailing(upstreamURL.empty() ? kDefaultPyPIIndex : upstreamURL, true)),
      downloadURL_(trimTrailing(downloadURL.empty() ? kDefaultPyPIFiles : downloadURL, true)),
      proxyURL_(trimTrailing(baseURL, false)),
      pages_(downloadURL_, proxyURL_) {}

std::shared_ptr<PyPIHandler> NewPyPIHandlerWithUpstreams(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                         std::string_view upstreamURL, std::string_view downloadURL) {
  return std::make_shared<PyPIHandler>(std::move(proxy), baseURL, upstreamURL, downloadURL);
}

net::Handler PyPIHandler::Routes() {
  net::Router r;
  // Each route closure captures the raw this pointer, so the handler must outlive the returned
  // net::Handler.
  auto bind = [this](void (PyPIHandler::*fn)(net::ResponseWriter&, net::Request&)) {
    return [this, fn](net::ResponseWriter& w, net::Request& req) { (this->*fn)(w, req); };
  };
  r.Get("/simple/", bind(&PyPIHandler::handleSimpleIndex));
  r.Get("/simple/{name}/", bind(&PyPIHandler::handleSimplePackage));
  // Paths below a project's page (a file name appended by some tools)
  // still mean the project's page.
  r.Get("/simple/{name}/{rest...}", bind(&PyPIHandler::handleSimplePackage));
  r.Get("/pypi/{name}/json", bind(&PyPIHandler::handleJSON));
  r.Get("/pypi/{name}/{version}/json", bind(&PyPIHandler::handleVersionJSON));
  r.Get("/packages/{path...}", bind(&PyPIHandler::handleDownload));
  return rejectQueryChars(r.AsHandler());
}

// ---- the root index ----

void PyPIHandler::handleSimpleIndex(net::ResponseWriter& w, net::Request& r) {
  // The root index is not cached; each request goes upstream with the negotiated Accept value.
  const std::string url = upstreamURL_ + "/simple/";
  net::ClientRequest req = net::NewClientRequest(r.Context(), "GET", url);
  req.Header.Set("Accept", selectPyPISimpleRepresentation(r.Header.Get("Accept")));
  net::Client fallback;
  // A default-constructed client is used when the proxy has none configured.
  const net::Client& client = proxy_->HTTPClient ? *proxy_->HTTPClient : fallback;
  auto resp = client.Do(req);
  if (!resp) {
    if (writeUpstreamHeld(w, resp.error())) return;
    proxy_->log().Error("upstream request failed", {{"error", resp.error()}});
    return fail(w, "upstream request failed", 502);
  }
  // The index's links to project pages are root-relative (or absolute on
  // the index): served from here they must name the proxy's pages instead.
  // A JSON root index names projects without links; an encoded body is
  // passed on as it came.
  const bool rewrite = resp->StatusCode == 200 && !isJSONMediaType(resp->Header.Get("Content-Type")) &&
                       resp->Header.Get("Content-Encoding").empty();
  // Only a 200 response that is neither JSON nor content-encoded is rewritten.
  if (rewrite) {
    resp->Body = pages_.rewriteRootIndex(std::move(resp->Body), upstreamURL_);
    // -1 marks the body length as unknown once the rewrite may have changed it.
    resp->ContentLength = -1;
  }
  // The upstream Content-Length no longer fits a rewritten body, and Vary: Accept is added because
  // the chosen representation depends on that header.
  proxy_->relayResponse(w, r, *resp, url, [rewrite](net::Header& dst, const net::Header& src) {
    copyRelayHeaders(dst, src);
    ensureVaryAccept(dst);
    if (rewrite) dst.Del("Content-Length");
  });
  (void)resp->Body->Close();
}

// ---- one project's page ----

std::string PyPIHandler::projectJSONURL(std::string_view name) const {
  return upstreamURL_ + "/pypi/" + escapeUpstreamSegment(name) + "/json";
}

void PyPIHandler::writeLookupError(net::ResponseWriter& w, const base::Error& err) {
  // An upstream 404 becomes 404, errors that writeUpstreamHeld handles are answered by it, and
  // anything else is logged and answered 502.
  if (base::Is(err, errUpstreamNotFound)) return fail(w, "not found", 404);
  if (writeUpstreamHeld(w, err)) return;
  proxy_->log().Error("upstream request failed", {{"error", err}});
  fail(w, "upstream request failed", 502);
}

std::optional<pypi::DropSet> PyPIHandler::addDeniedVersions(std::string_view name,
                                                            std::optional<pypi::DropSet> drop) const {
  // A DropSet is created only when at least one version is denied; without a denylist the input
  // comes back unchanged.
  if (!proxy_->Denylist) return drop;
  for (const std::string& v : proxy_->Denylist->Versions(purl::MakePURLString("pypi", name, ""))) {
    if (!drop) drop.emplace();
    drop->insert(v);
  }
  return drop;
}

base::Result<std::optional<publishTimes>> PyPIHandler::fetchReleaseTimes(const net::Request& r,
                                                                         std::string_view name) {
  // The JSON document is cached under name + "/json", a key separate from the simple page keys.
  auto doc = proxy_->FetchOrCacheMetadata(r.Context(), "pypi", std::string(name) + "/json", projectJSONURL(name),
                                          "application/json");
  if (!doc) {
    // A project the JSON API does not know gives no release times and so no cooldown filtering,
    // rather than an error.
    if (base::Is(doc.error(), errUpstreamNotFound)) return std::optional<publishTimes>();
    return base::Fail(doc.error());
  }
  auto v = base::json::DecodeValue(doc->bytes());
  if (!v) return base::Fail(v.error(), "parsing pypi json metadata");
  const boost::json::object* root = v->if_object();
  const boost::json::value* releases = root == nullptr ? nullptr : root->if_contains("releases");
  // A document without a releases object is an error, so cooldown filtering cannot silently do
  // nothing.
  if (releases == nullptr || !releases->is_object()) return base::Fail(errPyPINoReleases);
  publishTimes times;
  for (const auto& member : releases->get_object()) {
    if (const boost::json::array* files = member.value().if_array()) {
      // A release whose file list has no parsable upload time is given a zero Time.
      times[std::string(member.key())] = newestUploadTime(*files);
    }
  }
  return std::optional<publishTimes>(std::move(times));
}

base::Result<std::optional<pypi::DropSet>> PyPIHandler::fetchFilteredVersions(const net::Request& r,
                                                                              std::string_view name) {
  auto times = fetchReleaseTimes(r, name);
  if (!times) return base::Fail(times.error());
  if (!*times) return std::optional<pypi::DropSet>();
  const std::string pkg = purl::MakePURLString("pypi", name, "");
  auto cd = proxy_->cooldown();
  pypi::DropSet cooling;
  for (const auto& [version, t] : **times) {
    // Releases with a zero time are never cooled, and without a cooldown policy nothing is cooled.
    if (!t.IsZero() && cd && !cd->IsAllowed("pypi", pkg, t)) cooling.insert(version);
  }
  // An empty cooling set is returned as nullopt, so later code sees the same thing as when nothing
  // cools.
  if (cooling.empty()) return std::optional<pypi::DropSet>();
  return std::optional<pypi::DropSet>(std::move(cooling));
}

void PyPIHandler::handleSimplePackage(net::ResponseWriter& w, net::Request& r) {
  const std::string name(r.PathValue("name"));
  // Empty names and names that clientInputProblem reports on are rejected with 400 before any
  // lookup.
  if (name.empty() || !clientInputProblem(name).empty()) return fail(w, "invalid package name", 400);
  proxy_->log().Debug("pypi simple request", {{"package", name}});

  const std::string url = upstreamURL_ + "/simple/" + escapeUpstreamSegment(name) + "/";
  const std::string_view accept = selectPyPISimpleRepresentation(r.Header.Get("Accept"));
  const std::string key = pypiSimpleCacheKey(name, accept);
  const bool cooling = proxy_->cooldownApplies("pypi", name);

  // The stored rewrite is tried only without a cooldown, because the cooling set depends on the
  // current time and on release data. Denied versions are part of the variant, so a change to the
  // denylist misses the stored rewrite.
  if (!cooling) {
    std::optional<pypi::DropSet> denied = addDeniedVersions(name, std::nullopt);
    auto stored = proxy_->storedRewriteVariant("pypi", key, proxyURL_, key, [&denied](std::string_view ct) {
      return simpleRewriteVariant(ct, denied);
    });
    if (stored.hit) {
      ensureVaryAccept(w.Header());
      return serveRewrittenMetadataAs(w, r, stored.contentType, stored.m);
    }
  }

  // The page is looked up under the representation-specific key and sent upstream with the
  // negotiated Accept value.
  metadataResult page = proxy_->lookupMetadata(r.Context(), "pypi", key, url, accept, "", nullptr);
  if (page.err) return writeLookupError(w, page.err);

  std::optional<pypi::DropSet> drop;
  if (cooling) {
    auto filtered = fetchFilteredVersions(r, name);
    // When the cooling versions cannot be determined, writeCooldownLookupError answers and the
    // unfiltered page is never served.
    if (!filtered) return proxy_->writeCooldownLookupError(w, "pypi", name, filtered.error());
    drop = std::move(*filtered);
  }
  // Denylisted versions are added to the cooling ones, so both are dropped in one rewrite.
  drop = addDeniedVersions(name, std::move(drop));
  // A static empty set lets dropped be a reference even when nothing is dropped; the rewrite
  // lambda captures it by reference.
  static const pypi::DropSet kNone;
  const pypi::DropSet& dropped = drop ? *drop : kNone;

  const bool json = isJSONMediaType(page.contentType);
  // The digest covers the page digest, its bytes and the variant, so each content type and drop
  // set has its own cached rewrite.
  const std::string digest = variantDigest(page.digest, page.bytes(), simpleRewriteVariant(page.contentType, drop));
  auto rewritten = proxy_->cachedRewrite(
      r.Context(), "pypi", proxyURL_, key, page.bytes(), digest,
      [this, json, &dropped, &url](std::string_view src) -> base::Result<Proxy::rewriteOutput> {
        if (json) {
          auto out = pages_.rewriteSimpleJSON(src, dropped, url);
          if (!out) return base::Fail(out.error());
          return Proxy::rewriteOutput{std::move(*out), {}};
        }
        // HTML links are first resolved against the page URL, then links for dropped versions are
        // filtered out, and only then are they rewritten.
        std::string filtered = pypi::SimplePageRewriter::filterSimpleHTMLLinks(
            pypi::SimplePageRewriter::resolveSimpleHTMLLinks(std::string(src), url), dropped);
        return Proxy::rewriteOutput{pages_.rewriteSimpleHTML(std::move(filtered), dropped), {}};
      });
  if (!rewritten) {
    // If the request was cancelled, nothing is written.
    if (r.Context().Err()) return;
    // When any version must be dropped, the original page would expose it, so the request fails
    // with 502 instead.
    if (!dropped.empty()) {
      proxy_->log().Error("failed to filter pypi simple json", {{"package", name}, {"error", rewritten.error()}});
      return fail(w, "failed to filter package metadata", 502);
    }
    proxy_->log().Warn("failed to rewrite pypi simple json, proxying original", {{"error", rewritten.error()}});
    // Otherwise the upstream page is served unchanged with its own content type.
    w.Header().Set("Content-Type", page.contentType);
    ensureVaryAccept(w.Header());
    markStale(w, page.stale);
    w.WriteHeader(200);
    (void)w.Write(page.bytes());
    return;
  }
  ensureVaryAccept(w.Header());
  markStale(w, page.stale);
  serveRewrittenMetadataAs(w, r, page.contentType, *rewritten);
}

}  // namespace tarnwick::handler
