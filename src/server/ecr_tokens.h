#pragma once
// Authorization tokens of the AWS container registry. The service issues a
// short-lived token on request; registries under an "ecr" auth entry are
// sent it as Basic credentials. One token is kept per region and fetched
// again shortly before it expires; concurrent callers of one region share
// one fetch, and a failed fetch is remembered for a while so a broken
// account does not turn every upstream request into a call to AWS.
//
// Per region the entry moves between:
//   absent --fetch ok--> valid --refreshAt--> due --fetch ok--> valid
//   absent/due --fetch fails--> failed (no value; no header, no fetch for 30 s)
//   due (not yet expired) --fetch fails--> due again in 30 s, value kept
//   failed --30 s--> due
// Entries are never removed.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "net/client.h"
#include "store/storage/s3_signer.h"

namespace tarnwick::server {

// What the service answered: the token text (empty when it sent none) and
// when it stops being usable.
struct ecrAuthorization {
  std::string token;
  base::Time expiresAt;
};

// Asks the service for a token of region; the empty region means the
// region of the AWS environment.
using ecrTokenSource = std::function<base::Result<ecrAuthorization>(const base::Context&, std::string_view region)>;

struct ecrToken {
  std::string value;  // "Basic <token>"; empty for a remembered failure
  base::Time refreshAt;
  base::Time expiresAt;
};

class ecrTokens {
 public:
  static constexpr base::Duration kRefreshMargin = std::chrono::minutes(5);
  static constexpr base::Duration kFetchLimit = std::chrono::seconds(10);
  static constexpr base::Duration kRetryDelay = std::chrono::seconds(30);

  ecrTokens(base::Logger logger, ecrTokenSource getToken, std::function<base::Time()> now = base::Now);

  // ("Authorization", "Basic <token>") when a usable token is cached or can
  // be fetched now; two empty texts otherwise. Never fails.
  std::pair<std::string, std::string> header(std::string_view region);

  // The cached token of region, if any.
  std::optional<ecrToken> cached(std::string_view region) const;

 private:
  struct flight;

  // The cached token and whether it is there and not yet due.
  std::pair<std::optional<ecrToken>, bool> fresh(std::string_view region) const;
  void store(std::string_view region, const ecrToken& t);
  ecrToken cacheFailure(std::string_view region);
  ecrToken fetchStep(const std::string& region);

  base::Logger logger_;
  ecrTokenSource getToken_;
  std::function<base::Time()> now_;

  mutable std::mutex mu_;  // the table only; never held across a fetch
  std::map<std::string, ecrToken, std::less<>> cache_;

  std::mutex sfMu_;
  std::map<std::string, std::shared_ptr<flight>, std::less<>> flights_;
};

// The region of an AWS container-registry host named by url, or empty.
std::string ecrRegion(std::string_view url);

// Where and how fetchECRToken reaches the service. Empty fields take the
// AWS environment: credentials from the default discovery chain, the region
// from the environment, the profile or the instance, the endpoint from
// AWS_ENDPOINT_URL_ECR or AWS_ENDPOINT_URL, else the service's public
// endpoint of the region.
struct ecrServiceOptions {
  std::string endpoint;  // "https://host[:port]"
  std::optional<storage::s3::Credentials> credentials;
  net::Client client;
  std::function<base::Time()> now = base::Now;
};

// One GetAuthorizationToken call, signed with the AWS keys of the
// environment. No authorization data is an empty token, not an error. Its
// errors never carry keys or tokens.
base::Result<ecrAuthorization> fetchECRToken(const base::Context& ctx, std::string_view region,
                                             const ecrServiceOptions& opts = {});

}  // namespace tarnwick::server
