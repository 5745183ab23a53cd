// The one way an upstream response reaches a client unchanged.
#include "core/requests/relay.h"

#include <array>

#include "base/text.h"
#include "base/url.h"
#include "core/artifacts/serve.h"
#include "core/proxy.h"
#include "core/requests/upstream_held.h"
#include "net/client.h"

namespace tarnwick::handler {
namespace {

// Fields that concern only one connection. relayHopHeaders starts from these and adds the names
// upstream's Connection header lists. No name in that set is copied to the client or accepted as a
// trailer.
constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
};

// Fields that describe the message or the exchange rather than the content:
// sent after the body they would change nothing, or mislead.
constexpr std::array<std::string_view, 21> kNeverTrailers = {
    "Authorization", "Cache-Control",       "Connection",          "Content-Encoding", "Content-Length",
    "Content-Range", "Content-Type",        "Expect",              "Host",             "Keep-Alive",
    "Max-Forwards",  "Pragma",              "Proxy-Authenticate",  "Proxy-Authorization", "Proxy-Connection",
    "Range",         "Realm",               "Te",                  "Trailer",          "Transfer-Encoding",
    "Www-Authenticate",
};

// The names listed in a comma-separated header, canonical, blanks skipped.
template <typename F>
void eachListed(const net::Header& h, std::string_view name, F&& f) {
  // Each value is split on commas, and each item is trimmed and canonicalised. For "keep-alive, ,
  // x-foo" the callback gets "Keep-Alive" and "X-Foo"; the empty item between the commas trims to
  // nothing and is skipped.
  for (std::string_view v : h.Values(name)) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = net::TrimOWS(v.substr(0, comma));
      if (!item.empty()) f(net::CanonicalHeaderKey(item));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
}

// A URL that parses is logged in its redacted form; one that does not is logged as given.
std::string redactedURL(std::string_view url) {
  auto u = base::ParseURL(url);
  return u ? u->Redacted() : std::string(url);
}

}  // namespace

void copyRelayHeaders(net::Header& dst, const net::Header& src) {
  for (const auto& [name, value] : src.Fields()) dst.Add(net::CanonicalHeaderKey(name), value);
}

std::set<std::string> relayHopHeaders(const net::Header& upstream) {
  std::set<std::string> hop(kHopByHop.begin(), kHopByHop.end());
  eachListed(upstream, "Connection", [&](std::string name) { hop.insert(std::move(name)); });
  return hop;
}

// The comparisons are exact, so name must already be canonical; both callers canonicalise first.
// The "If-" test refuses conditional request fields such as If-None-Match.
bool validRelayTrailer(std::string_view name, const std::set<std::string>& hop) {
  if (name.empty() || !net::IsToken(name)) return false;
  if (hop.contains(std::string(name))) return false;
  if (name.starts_with("If-")) return false;
  for (std::string_view n : kNeverTrailers) {
    if (name == n) return false;
  }
  return true;
}

void relayTrailers(net::ResponseWriter& w, const net::Header& trailers, const std::set<std::string>& declared,
                   const std::set<std::string>& hop) {
  // Only the first undeclared trailer flushes, so the response head goes out before any prefixed
  // key is added.
  bool flushed = false;
  // Several fields of one name arrive as separate entries; each name is
  // sent once with all its values.
  std::set<std::string> done;
  for (const auto& field : trailers.Fields()) {
    std::string name = net::CanonicalHeaderKey(field.first);
    // Short-circuiting means an invalid name is never recorded in done. For a valid name, insert
    // returns false on any later entry of that name, so its values are sent once.
    if (!validRelayTrailer(name, hop) || !done.insert(name).second) continue;
    auto values = trailers.Values(name);
    // A declared name was already announced in the Trailer header before WriteHeader. Its values
    // replace any same-named header under the plain name.
    if (declared.contains(name)) {
      w.Header().Del(name);
      for (std::string_view v : values) w.Header().Add(name, v);
      continue;
    }
    if (!flushed) {
      (void)w.Flush();
      flushed = true;
    }
    // A name not announced in advance goes under net::TrailerPrefix.
    std::string key = std::string(net::TrailerPrefix) + name;
    for (std::string_view v : values) w.Header().Add(key, v);
  }
}

void Proxy::relayResponse(net::ResponseWriter& w, const net::Request& r, net::Response& resp, std::string_view url,
                          const relayHeaderCopier& copy) {
  std::set<std::string> hop = relayHopHeaders(resp.Header);
  net::Header cleaned;
  for (const auto& [name, value] : resp.Header.Fields()) {
    if (!hop.contains(net::CanonicalHeaderKey(name))) cleaned.Add(name, value);
  }
  const int status = resp.StatusCode;
  // HEAD, 1xx, 204, 205 and 304 replies carry no body.
  const bool hasBody = r.Method != "HEAD" && status >= 200 && status != 204 && status != 205 && status != 304;
  // 1xx and 204 must not state a length, so it is dropped. A 205 is forced to "0". A 304 or a HEAD
  // reply keeps upstream's Content-Length.
  if (status < 200 || status == 204) {
    cleaned.Del("Content-Length");
  } else if (status == 205) {
    cleaned.Set("Content-Length", "0");
  }
  // A caller's copier decides which cleaned headers reach the client; without one, all of them are
  // copied.
  if (copy) {
    copy(w.Header(), cleaned);
  } else {
    copyRelayHeaders(w.Header(), cleaned);
  }

  std::set<std::string> declared;
  if (hasBody) {
    // Only names that upstream declared, that pass validRelayTrailer and that have not been seen
    // yet are re-declared. relayTrailers later sends these under their own names.
    eachListed(resp.Header, "Trailer", [&](std::string name) {
      if (validRelayTrailer(name, hop) && declared.insert(name).second) w.Header().Add("Trailer", name);
    });
    // Trailers need chunked framing, which a fixed length rules out.
    if (!declared.empty()) w.Header().Del("Content-Length");
  }
  w.WriteHeader(status);
  // Returns without reading the body. relayUpstream still closes it afterwards.
  if (!hasBody || !resp.Body) return;

  // Held to the length upstream announced, so a body cut short on the way
  // is never passed on as complete.
  bodyCopy c = copyBody(w, *resp.Body, resp.ContentLength, false);
  // An aborted reply shows the client a broken transfer rather than a short one that looks
  // complete. Trailers are skipped in this case.
  if (c.err) {
    log().Warn("upstream response relay failed",
               {{"url", redactedURL(url)}, {"status", int64_t{status}}, {"bytes", c.written}, {"error", c.err}});
    w.Abort();
    return;
  }
  // Trailers are relayed only after the whole body was copied without error.
  relayTrailers(w, *resp.Trailer, declared, hop);
}

void Proxy::relayUpstream(net::ResponseWriter& w, net::Request& r, std::string_view url,
                          const std::function<void(net::Header&)>& setHeaders, std::string_view failure,
                          bool logFailure, const relayHeaderCopier& copy) {
  // An unparseable URL is answered 500 before any request is built.
  if (!base::ParseURL(url)) return net::Error(w, "failed to create request", 500);
  net::ClientRequest req = net::NewClientRequest(r.Context(), r.Method, url);
  if (setHeaders) setHeaders(req.Header);
  net::Client fallback;
  // HTTPClient is used when it is set; otherwise a default client that lives for this call is
  // used.
  const net::Client& client = HTTPClient ? *HTTPClient : fallback;
  auto resp = client.Do(req);
  if (!resp) {
    // A held host, a memory-budget refusal or an unavailable store gets writeUpstreamHeld's 503.
    // Any other failure is logged only when logFailure is set, and is answered 502 with the
    // caller's failure text.
    if (writeUpstreamHeld(w, resp.error())) return;
    if (logFailure) log().Error("upstream request failed", {{"error", resp.error()}});
    return net::Error(w, failure, 502);
  }
  relayResponse(w, r, *resp, url, copy);
  (void)resp->Body->Close();
}

}  // namespace tarnwick::handler
