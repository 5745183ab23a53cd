/*
 * Each request is cloned, given the header configured for its URL and, on a registry /v2/ path
 * whose origin has a remembered challenge, a cached pull token. On a 401 with a bearer challenge,
 * for a request with no Authorization of its own, it checks the realm may mint a token for this
 * URL and gets a pull-scoped token from the cache or from fetchToken. It then remembers the
 * challenge for the origin and replays the original request once. Tokens are fetched with retries
 * through configuredTransport, which applies configured credentials and calls base_ directly. The
 * token and challenge maps are bounded and guarded by mu_.
 */
#include "core/httpclient/transport.h"

#include <boost/json.hpp>

#include <fmt/format.h>

#include "base/io.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "net/curl_transport.h"

namespace tarnwick::httpclient {

namespace {

// At this size the entry with the earliest expiry is evicted to admit a new key.
constexpr size_t kMaxTokens = 1024;
// At this size the first origin in key order, not the oldest, is evicted.
constexpr size_t kMaxChallenges = 256;
// 1 << 20 is 1,048,576 bytes, the most read of any body drained or decoded here.
constexpr int64_t kBodyLimit = 1 << 20;
// Counts the first attempt; the waits between them are 500 ms, 1 s and 2 s.
constexpr int kTokenAttempts = 4;
constexpr base::Duration kTokenRetryBase = std::chrono::milliseconds(500);
// Sent as the client_id query parameter of every token request.
constexpr std::string_view kClientID = "tarnwick-proxy";

// Registries whose token service lives on another host.
struct tokenServiceHost {
  std::string_view registry;
  std::string_view service;
};
// Consulted only by sameTokenService, against the registry's lower-cased hostname.
constexpr tokenServiceHost kTokenServices[] = {
    {"registry-1.docker.io", "auth.docker.io"},
    {"index.docker.io", "auth.docker.io"},
    {"registry.gitlab.com", "gitlab.com"},
};

// A true result from WaitFor fails with the context's error; otherwise the full wait passed.
base::Status waitForRetry(const base::Context& ctx, base::Duration d) {
  if (ctx.WaitFor(d)) return base::Fail(ctx.Err());
  return base::Ok();
}

bool usable(const std::pair<std::string, std::string>& p) { return !p.first.empty() && !p.second.empty(); }

std::string registryOrigin(std::string_view url) {
  auto u = base::ParseURL(url);
  if (!u) return std::string();
  return base::ToLowerASCII(u->Scheme + "://" + u->Host);
}

// "library/alpine" becomes "repository:library/alpine:pull".
std::string pullScope(std::string_view repo) { return fmt::format("repository:{}:pull", repo); }

// Reads at most 1 MiB of an abandoned body and closes it.
void drainAndClose(net::Response& resp) {
  if (!resp.Body) return;
  // Reading up to the limit before closing; anything past 1 MiB is left unread.
  auto limited = base::LimitReader(std::move(resp.Body), kBodyLimit);
  (void)base::ReadAll(*limited);
  (void)limited->Close();
}

// The request's own copy: its header table, its context, and the body taken
// from it.
net::ClientRequest cloneRequest(net::ClientRequest& req) {
  // Clone copies header table and context; the body is moved, so req has none afterwards.
  net::ClientRequest c = req.Clone();
  c.Body = std::move(req.Body);
  return c;
}

bool isSpaceTab(char c) { return c == ' ' || c == '\t'; }

// Just past the "Bearer" scheme word of value, or npos.
size_t findAuthScheme(std::string_view v) {
  bool quoted = false;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      continue;
    }
    bool boundary = i == 0 || v[i - 1] == ',' || isSpaceTab(v[i - 1]);
    // i + 6 < size means a bare trailing "Bearer" with no parameters is not found.
    if (boundary && i + 6 < v.size() && base::EqualFoldASCII(v.substr(i, 6), "Bearer") && isSpaceTab(v[i + 6])) {
      return i + 6;
    }
  }
  return std::string_view::npos;
}

// The parameters after the scheme; nothing when the value is unusable.
std::optional<std::map<std::string, std::string>> bearerParameters(std::string_view v) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  auto skipSP = [&] {
    while (i < v.size() && isSpaceTab(v[i])) ++i;
  };
  for (;;) {
    while (i < v.size() && (isSpaceTab(v[i]) || v[i] == ',')) ++i;
    if (i == v.size()) break;
    size_t start = i;
    while (i < v.size() && v[i] != '=' && !isSpaceTab(v[i]) && v[i] != ',') ++i;
    if (i == start) break;
    std::string name = base::ToLowerASCII(v.substr(start, i - start));
    skipSP();
    if (i == v.size() || v[i] != '=') break;
    ++i;
    skipSP();
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        if (c == '\\' && i < v.size()) {
          value.push_back(v[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
    } else {
      size_t vs = i;
      while (i < v.size() && !isSpaceTab(v[i]) && v[i] != ',') ++i;
      if (i == vs) return std::nullopt;
      value = std::string(v.substr(vs, i - vs));
    }
    out[name] = std::move(value);
  }
  return out;
}

}  // namespace

bool sameTokenService(std::string_view registry_url, std::string_view realm) {
  auto r = base::ParseURL(realm);
  auto g = base::ParseURL(registry_url);
  if (!r || !g) return false;
  if (base::EqualFoldASCII(r->Scheme, g->Scheme) && base::EqualFoldASCII(r->Host, g->Host)) return true;
  if (base::ToLowerASCII(r->Scheme) != "https" || base::ToLowerASCII(g->Scheme) != "https") return false;
  if (!r->Port().empty() || !g->Port().empty()) return false;
  std::string reg = base::ToLowerASCII(g->Hostname());
  for (const auto& t : kTokenServices) {
    if (t.registry == reg && base::EqualFoldASCII(t.service, r->Hostname())) return true;
  }
  return false;
}

namespace {

// A done, canceled or expired context is never retried; temporary or timed-out DNS lookups and
// other timeouts are, and any other error ends the loop.
bool shouldRetryTokenRequest(const base::Context& ctx, const base::Error& err) {
  if (ctx.IsDone() || base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) return false;
  if (const net::DNSError* d = base::As<net::DNSError>(err)) return d->IsTemporary || d->IsTimeout;
  return net::IsTimeout(err);
}

// 429 and every 5xx are retried; other statuses end the loop.
bool shouldRetryTokenStatus(int status) { return status == 429 || status >= 500; }

// Missing or null fields read as empty and "token" wins over "access_token". A non-string field
// fails, and so does an expires_in like 300.0.
base::Result<cachedToken> decodeTokenResponse(net::Response& resp, base::Time now) {
  auto limited = base::LimitReader(std::move(resp.Body), kBodyLimit);
  auto body = base::ReadAll(*limited);
  (void)limited->Close();
  if (!body) return base::Fail(body.error(), "decoding token response");
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(*body, ec);
  if (ec) return base::Failf("decoding token response: {}", ec.message());
  if (!doc.is_object()) return base::Fail("decoding token response: not a JSON object");
  const auto& obj = doc.as_object();
  auto text = [&](std::string_view key) -> base::Result<std::string> {
    const boost::json::value* v = obj.if_contains(key);
    if (!v || v->is_null()) return std::string();
    if (!v->is_string()) return base::Failf("decoding token response: {} is not a string", base::Quote(key));
    return std::string(v->as_string());
  };
  auto tok = text("token");
  auto access = text("access_token");
  auto issued = text("issued_at");
  if (!tok) return base::Fail(tok.error());
  if (!access) return base::Fail(access.error());
  if (!issued) return base::Fail(issued.error());
  int64_t expires_in = 0;
  if (const boost::json::value* v = obj.if_contains("expires_in"); v && !v->is_null()) {
    if (v->is_int64()) {
      expires_in = v->as_int64();
    } else if (v->is_uint64()) {
      // A uint64 here means a value beyond int64's range; tokenExpiry caps it at one hour anyway.
      expires_in = std::numeric_limits<int64_t>::max();
    } else {
      return base::Fail("decoding token response: \"expires_in\" is not an integer");
    }
  }
  // Both empty is a failure, so an empty token is never cached.
  std::string value = !tok->empty() ? *tok : *access;
  if (value.empty()) return base::Fail("token response did not contain a token");
  return cachedToken{std::move(value), tokenExpiry(expires_in, *issued, now)};
}

// A failed read yields just the status code with an empty body text.
std::string tokenResponseError(net::Response& resp) {
  auto limited = base::LimitReader(std::move(resp.Body), kBodyLimit);
  auto body = base::ReadAll(*limited);
  (void)limited->Close();
  return fmt::format("token service returned {}: {}", resp.StatusCode, base::TrimSpace(body ? *body : std::string()));
}

}  // namespace

// Sends token requests with the configured credentials through the rest of
// the stack, but never through the token handling itself.
class configuredTransport : public net::RoundTripper {
 public:
  // Raw parent pointer: each instance lives only inside one fetchToken call of its parent.
  explicit configuredTransport(Transport* parent) : parent_(parent) {}
  base::Result<net::Response> RoundTrip(net::ClientRequest& req) override {
    net::ClientRequest c = cloneRequest(req);
    // Never overwrites a header the token request already carries.
    parent_->applyConfiguredAuthentication(c);
    // Calls base_ directly, not the parent's RoundTrip, so a 401 from the token service never
    // starts another token fetch.
    return parent_->base_->RoundTrip(c);
  }

 private:
  Transport* parent_;
};

// NUL separators keep realm "ab" with service "c" apart from realm "a" with service "bc".
std::string bearerChallenge::key() const {
  std::string k = realm;
  k.push_back('\0');
  k += service;
  k.push_back('\0');
  for (size_t i = 0; i < scopes.size(); ++i) {
    if (i) k.push_back('\0');
    k += scopes[i];
  }
  return k;
}

// Values without a Bearer scheme, with unusable parameters or an empty realm are skipped. Because
// repeated names keep their last value, scopes holds at most one entry.
std::optional<bearerChallenge> parseBearerChallenge(const std::vector<std::string_view>& values) {
  for (std::string_view v : values) {
    size_t at = findAuthScheme(v);
    if (at == std::string_view::npos) continue;
    auto params = bearerParameters(v.substr(at));
    if (!params) continue;
    auto realm = params->find("realm");
    if (realm == params->end() || realm->second.empty()) continue;
    bearerChallenge ch;
    ch.realm = realm->second;
    if (auto s = params->find("service"); s != params->end()) ch.service = s->second;
    if (auto s = params->find("scope"); s != params->end()) ch.scopes.push_back(s->second);
    return ch;
  }
  return std::nullopt;
}

// The earliest marker ends the repository, so /v2/library/alpine/manifests/3 gives
// "library/alpine"; paths with no marker, such as /v2/_catalog, give nothing.
std::optional<std::string> registryRepository(std::string_view url) {
  auto u = base::ParseURL(url);
  if (!u) return std::nullopt;
  std::string_view path = u->Path;
  if (!path.starts_with("/v2/")) return std::nullopt;
  path.remove_prefix(4);
  size_t end = std::string_view::npos;
  for (std::string_view marker : {"/blobs/", "/manifests/", "/tags/", "/referrers/"}) {
    end = std::min(end, path.find(marker));
  }
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  return std::string(path.substr(0, end));
}

// expires_in 300 gives start+295 s; 8 gives 8 s less 0.8 s; 0 gives 55 s; 7200 is capped to 3600
// less 5 s. An unparseable issued_at falls back to now.
base::Time tokenExpiry(int64_t expires_in, std::string_view issued_at, base::Time now) {
  base::Duration lifetime = expires_in <= 0 ? std::chrono::seconds(60)
                            : expires_in >= 3600 ? base::Duration(std::chrono::hours(1))
                                                 : base::Duration(std::chrono::seconds(expires_in));
  base::Time start = now;
  if (auto t = base::ParseRFC3339(issued_at)) start = *t;
  base::Duration skew = lifetime < std::chrono::seconds(10) ? lifetime / 10 : base::Duration(std::chrono::seconds(5));
  return start + lifetime - skew;
}

// A null base means the default transport.
Transport::Transport(std::shared_ptr<net::RoundTripper> base, AuthFunc authForURL)
    : base_(base ? std::move(base) : net::DefaultTransport()), authForURL_(std::move(authForURL)), retryWait_(waitForRetry) {}

std::shared_ptr<Transport> NewTransport(std::shared_ptr<net::RoundTripper> base, AuthFunc authForURL) {
  return std::make_shared<Transport>(std::move(base), std::move(authForURL));
}

// A null wait restores the default.
void Transport::SetRetryWait(std::function<base::Status(const base::Context&, base::Duration)> wait) {
  retryWait_ = wait ? std::move(wait) : waitForRetry;
}

void Transport::applyConfiguredAuthentication(net::ClientRequest& req) const {
  if (!authForURL_) return;
  auto pair = authForURL_(req.URL);
  if (!usable(pair) || req.Header.Has(pair.first)) return;
  req.Header.Set(pair.first, pair.second);
}

// The token fetch carries the realm's configured credentials. So when the realm has one, the token
// may go only to a URL configured with the same pair or to a registry whose token service the
// realm is.
bool Transport::trustedWithToken(std::string_view url, const bearerChallenge& ch) const {
  if (!authForURL_) return true;
  auto realm_auth = authForURL_(ch.realm);
  if (!usable(realm_auth)) return true;
  if (authForURL_(url) == realm_auth) return true;
  return sameTokenService(url, ch.realm);
}

// An entry expiring exactly at now is treated as expired and erased on the spot.
std::optional<std::string> Transport::cachedTokenValue(const std::string& key, base::Time now) {
  std::lock_guard lk(mu_);
  auto it = tokens_.find(key);
  if (it == tokens_.end()) return std::nullopt;
  if (!(it->second.expiresAt > now)) {
    tokens_.erase(it);
    return std::nullopt;
  }
  return it->second.value;
}

// Expired entries go first. Eviction happens only for a new key at the cap: the earliest expiry
// goes, the first in key order among ties.
void Transport::cacheToken(const std::string& key, cachedToken tok, base::Time now) {
  std::lock_guard lk(mu_);
  std::erase_if(tokens_, [&](const auto& e) { return !(e.second.expiresAt > now); });
  if (!tokens_.contains(key) && tokens_.size() >= kMaxTokens) {
    auto earliest = tokens_.begin();
    for (auto it = tokens_.begin(); it != tokens_.end(); ++it) {
      if (it->second.expiresAt < earliest->second.expiresAt) earliest = it;
    }
    tokens_.erase(earliest);
  }
  tokens_[key] = std::move(tok);
}

std::optional<bearerChallenge> Transport::challengeFor(const std::string& origin) {
  std::lock_guard lk(mu_);
  auto it = challenges_.find(origin);
  if (it == challenges_.end()) return std::nullopt;
  return it->second;
}

void Transport::rememberChallenge(const std::string& origin, bearerChallenge ch) {
  std::lock_guard lk(mu_);
  if (!challenges_.contains(origin) && challenges_.size() >= kMaxChallenges) challenges_.erase(challenges_.begin());
  challenges_[origin] = std::move(ch);
}

base::Result<std::string> Transport::token(const base::Context& ctx, const bearerChallenge& ch) {
  std::string key = ch.key();
  if (auto t = cachedTokenValue(key, base::Now())) return *t;
  auto fetched = fetchToken(ctx, ch);
  if (!fetched) return base::Fail(fetched.error());
  // Copied before the token is moved into the cache.
  std::string value = fetched->value;
  cacheToken(key, std::move(*fetched), base::Now());
  return value;
}

// Keeps the realm's own query parameters, replaces service and client_id, and adds the scopes.
base::Result<cachedToken> Transport::fetchToken(const base::Context& ctx, const bearerChallenge& ch) {
  auto realm = base::ParseURL(ch.realm);
  std::string scheme = realm ? base::ToLowerASCII(realm->Scheme) : std::string();
  if (!realm || (scheme != "https" && scheme != "http")) {
    return base::Failf("invalid token realm {}", base::Quote(ch.realm));
  }
  base::URL u = *realm;
  base::Values q = u.Query();
  if (!ch.service.empty()) q.Set("service", ch.service);
  for (const std::string& s : ch.scopes) q.Add("scope", s);
  q.Set("client_id", kClientID);
  u.RawQuery = q.Encode();
  const std::string url = u.String();

  net::Client c;
  c.Transport = std::make_shared<configuredTransport>(this);
  // via lists the hops taken so far; the eleventh redirect is refused.
  c.CheckRedirect = [](const net::ClientRequest&, const std::vector<net::ClientRequest>& via) -> base::Status {
    if (via.size() >= 10) return base::Fail("stopped after 10 redirects");
    return base::Ok();
  };
  base::Error last;
  for (int attempt = 0; attempt < kTokenAttempts; ++attempt) {
    if (attempt > 0) {
      // Before attempts 2, 3 and 4 it waits 500 ms, 1 s and 2 s; if a wait fails, the fetch fails
      // with that error.
      if (base::Status s = retryWait_(ctx, kTokenRetryBase * (int64_t{1} << (attempt - 1))); !s) return base::Fail(s.error());
    }
    net::ClientRequest req = net::NewClientRequest(ctx, "GET", url);
    auto resp = c.Do(req);
    bool retry = false;
    if (!resp) {
      last = base::Wrap(resp.error(), "requesting token");
      retry = shouldRetryTokenRequest(ctx, resp.error());
    } else if (resp->StatusCode >= 200 && resp->StatusCode <= 299) {
      // A 2xx ends the loop whether or not decoding succeeds; decode errors are not retried.
      return decodeTokenResponse(*resp, base::Now());
    } else {
      last = base::Error::New(tokenResponseError(*resp));
      retry = shouldRetryTokenStatus(resp->StatusCode);
    }
    if (!retry) break;
  }
  // The error from the last attempt made.
  return base::Fail(last);
}

// had_auth is taken from the caller's request before configured credentials are added, so only the
// caller's own Authorization header turns the token path off. A body counts only if GetBody can
// rebuild it.
base::Result<net::Response> Transport::RoundTrip(net::ClientRequest& req) {
  const bool had_auth = req.Header.Has("Authorization");
  const bool has_body = req.Body != nullptr || req.ContentLength > 0;
  const bool can_replay = !has_body || static_cast<bool>(req.GetBody);
  // The caller's request, as it was, for the retry.
  net::ClientRequest original = req.Clone();
  net::ClientRequest copy = cloneRequest(req);
  applyConfiguredAuthentication(copy);

  const std::optional<std::string> repo = registryRepository(copy.URL);
  const std::string origin = registryOrigin(copy.URL);
  // Only a cached token is attached here; nothing is fetched before the first 401.
  if (!had_auth && repo) {
    if (auto ch = challengeFor(origin)) {
      // Same realm, service and pull scope as the 401 path below, so the cache key matches.
      bearerChallenge scoped{ch->realm, ch->service, {pullScope(*repo)}};
      if (auto t = cachedTokenValue(scoped.key(), base::Now())) copy.Header.Set("Authorization", "Bearer " + *t);
    }
  }

  auto resp = base_->RoundTrip(copy);
  // Transport errors and any non-401 response pass through unchanged.
  if (!resp || resp->StatusCode != 401) return resp;
  if (had_auth || !repo) return resp;

  auto ch = parseBearerChallenge(resp->Header.Values("WWW-Authenticate"));
  // When any check fails the 401 itself is returned with its body unread.
  if (!ch || !can_replay || !trustedWithToken(original.URL, *ch)) return resp;
  // The registry's own scope is not taken: only pull access is ever asked for.
  bearerChallenge want{ch->realm, ch->service, {pullScope(*repo)}};
  // Drained only once a retry is certain.
  drainAndClose(*resp);

  auto tok = token(original.Context, want);
  if (!tok) return base::Fail(tok.error(), "registry authentication");
  // Stored without scopes: requests to other repositories on this origin build their own pull
  // scope from it.
  rememberChallenge(origin, bearerChallenge{ch->realm, ch->service, {}});

  net::ClientRequest retry = original.Clone();
  if (has_body) {
    auto body = original.GetBody();
    if (!body) return base::Fail(body.error(), "replaying authenticated request");
    retry.Body = std::move(*body);
  }
  applyConfiguredAuthentication(retry);
  // Set after the configured header so the bearer token replaces a configured Authorization.
  retry.Header.Set("Authorization", "Bearer " + *tok);
  // Returned as it is, whatever its status; there is no second retry.
  return base_->RoundTrip(retry);
}

}  // namespace tarnwick::httpclient
