#pragma once
// The outermost layer of the upstream stack. It adds the credentials the
// operator configured for a request's URL, and answers the bearer challenge
// of container registries (paths under /v2/): on a 401 naming a token
// service it fetches a pull token, retries the request once with it, and
// keeps token and challenge so later requests for the same repository carry
// the token from the start. A token minted with one service's configured
// credentials is never handed to an unrelated registry.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "net/client.h"

namespace tarnwick::httpclient {

// The configured credential for a URL's full text: a header name and value,
// usable when both are non-empty.
using AuthFunc = std::function<std::pair<std::string, std::string>(std::string_view url)>;

struct bearerChallenge {
  std::string realm;  // the token service URL
  std::string service;
  std::vector<std::string> scopes;
  // realm, service and scopes joined by NUL: keys the token cache.
  std::string key() const;
};

struct cachedToken {
  std::string value;
  base::Time expiresAt;
};

class Transport : public net::RoundTripper {
 public:
  Transport(std::shared_ptr<net::RoundTripper> base, AuthFunc authForURL);

  // Never changes the caller's request (its body is taken, as every round
  // tripper takes it).
  base::Result<net::Response> RoundTrip(net::ClientRequest& req) override;

  // Replaces the wait between token attempts (tests count waits).
  void SetRetryWait(std::function<base::Status(const base::Context&, base::Duration)> wait);

  // Table work, exposed for the tests of the caches' bounds.
  std::optional<std::string> cachedTokenValue(const std::string& key, base::Time now);
  void cacheToken(const std::string& key, cachedToken tok, base::Time now);

 private:
  friend class configuredTransport;
  void applyConfiguredAuthentication(net::ClientRequest& req) const;
  bool trustedWithToken(std::string_view url, const bearerChallenge& ch) const;
  base::Result<std::string> token(const base::Context& ctx, const bearerChallenge& ch);
  base::Result<cachedToken> fetchToken(const base::Context& ctx, const bearerChallenge& ch);
  std::optional<bearerChallenge> challengeFor(const std::string& origin);
  void rememberChallenge(const std::string& origin, bearerChallenge ch);

  std::shared_ptr<net::RoundTripper> base_;
  AuthFunc authForURL_;
  std::function<base::Status(const base::Context&, base::Duration)> retryWait_;
  std::mutex mu_;
  std::map<std::string, cachedToken> tokens_;
  std::map<std::string, bearerChallenge> challenges_;
};

std::shared_ptr<Transport> NewTransport(std::shared_ptr<net::RoundTripper> base, AuthFunc authForURL);

// Reading a bearer challenge out of WWW-Authenticate values: the first value
// with a non-empty realm; nothing when none has one.
std::optional<bearerChallenge> parseBearerChallenge(const std::vector<std::string_view>& values);

// The repository a /v2/ path names ("library/alpine" in
// /v2/library/alpine/manifests/3), or nothing.
std::optional<std::string> registryRepository(std::string_view url);

// When a token stops being used: its lifetime (expires_in seconds, 60 s when
// not positive, at most an hour) from issued_at (RFC 3339) or now, less a
// safety margin of 5 s, or a tenth of lifetimes under 10 s.
base::Time tokenExpiry(int64_t expires_in, std::string_view issued_at, base::Time now);

// Whether realm is the registry's own token service: same scheme and
// host:port, or a known registry (HTTPS, no explicit port) whose token
// service lives on another host.
bool sameTokenService(std::string_view registry_url, std::string_view realm);

}  // namespace tarnwick::httpclient
