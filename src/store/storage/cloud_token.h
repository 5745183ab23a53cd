#pragma once
// Bearer tokens from the cloud platforms' identity endpoints (Azure's login
// and managed-identity endpoints, Google's token, STS and IAM endpoints):
// one reader of their token answers and error answers, and the chain of
// discovery steps a driver walks to find where its credentials come from.
//
// Nothing here ever puts a secret into an error: what a request sends
// (client secrets, assertions, subject tokens) is never quoted, and the
// texts an endpoint answers with are quoted only after every secret the
// caller names has been blanked out of them.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/refresh_once.h"
#include "base/result.h"
#include "net/client.h"

namespace tarnwick::storage {

using AccessToken = base::Expiring<std::string>;
using TokenFetch = std::function<base::Result<AccessToken>(const base::Context&)>;
using TokenCache = base::RefreshOnce<std::string>;

// Tokens from fetch, kept until shortly before they expire and then
// refreshed by one caller while the others go on with the current one.
std::shared_ptr<TokenCache> NewTokenCache(TokenFetch fetch, std::function<base::Time()> now = base::Now);

// Sends req with the credentials client and reads a token answer:
// "access_token" (OAuth) or "accessToken" (Google IAM), and the lifetime as
// "expires_in" (seconds from now), "expires_on" (Unix seconds) or
// "expireTime" (RFC 3339), numbers or numeric texts alike; without one the
// token is taken to live an hour. Another status gives "status N: <error>:
// <description>" from the OAuth or Google error document, or the start of
// the body when it is neither. secrets are blanked from every quoted text.
base::Result<AccessToken> RequestToken(net::ClientRequest& req, const std::function<base::Time()>& now,
                                       const std::vector<std::string>& secrets);

// text with every non-empty secret replaced by "REDACTED".
std::string Redact(std::string text, const std::vector<std::string>& secrets);

// The client every credential request goes through: its own, not the
// upstream registries' guarded one, because the managed-identity and
// instance-metadata services live on link-local addresses the upstream guard
// refuses.
const net::Client& CredentialsClient();

// A source of tokens made of discovery steps tried in order. A step that
// does not apply (its settings are absent) is skipped without reaching any
// endpoint; one that applies is given StepTimeout to answer, and when it
// fails the next one is tried. The first step that answers is kept: later
// refreshes ask it alone, as a credential found once stays the process's
// credential. When every step fails, the error names each step and why.
class TokenChain {
 public:
  struct Step {
    std::string Name;
    // Empty when the step applies; else why it does not ("AZURE_CLIENT_ID
    // not set"), reported only when the whole chain fails.
    std::string Skip;
    TokenFetch Fetch;
  };

  TokenChain(std::vector<Step> steps, base::Duration step_timeout);

  base::Result<AccessToken> Fetch(const base::Context& ctx);
  // The step that answered last, "" before any did.
  std::string Chosen() const;

 private:
  base::Result<AccessToken> run(const base::Context& ctx, const Step& s) const;

  std::vector<Step> steps_;
  base::Duration timeout_;
  mutable std::mutex mu_;
  int chosen_ = -1;
};

}  // namespace tarnwick::storage
