/*
 * Keeps AWS container-registry tokens per region and fetches them from the service. header first
 * checks the cache through fresh. When the token is missing or due, the first caller for a region
 * leads a flight in flights_, runs fetchStep and wakes the others, who read the same result.
 * fetchStep stores a good token due kRefreshMargin before expiry, or records a failure through
 * cacheFailure. mu_ guards cache_ and sfMu_ guards flights_, and neither is held during a fetch.
 * fetchECRToken makes the signed call, and ecrRegion reads the region out of a registry host.
 */
#include "server/ecr_tokens.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/crypto.h"
#include "base/io.h"
#include "base/json_value.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/url.h"
#include "store/storage/aws_credentials.h"

namespace tarnwick::server {

namespace {

// Registry hosts are <account>.dkr.ecr[-fips].<region>.<domain> on the
// public and China partitions, and <account>.dkr-ecr[-fips].<region>.on.aws
// for dual-stack endpoints.
constexpr std::string_view kPublicDomain = "amazonaws.com";
constexpr std::string_view kChinaDomain = "amazonaws.com.cn";
constexpr std::string_view kDualStackDomain = "on.aws";

// A token the service issued without an expiry is taken to live this long.
constexpr base::Duration kAssumedLifetime = std::chrono::hours(12);

constexpr std::string_view kTarget = "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken";
constexpr std::string_view kContentType = "application/x-amz-json-1.1";
// Answers are a few hundred bytes; anything near this is not the service.
constexpr int64_t kMaxAnswer = 1 << 20;

// Joins labels from index from onward with dots; from at or past the end gives empty text.
std::string joinFrom(const std::vector<std::string_view>& labels, size_t from) {
  std::string out;
  for (size_t i = from; i < labels.size(); ++i) {
    if (i > from) out += '.';
    out += labels[i];
  }
  return out;
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string defaultEndpoint(std::string_view region) {
  if (std::string e = envOr("AWS_ENDPOINT_URL_ECR"); !e.empty()) return e;
  if (std::string e = envOr("AWS_ENDPOINT_URL"); !e.empty()) return e;
  return fmt::format("https://api.ecr.{}.{}", region, region.starts_with("cn-") ? kChinaDomain : kPublicDomain);
}

// The service's error code ("__type", without its namespace) of an error
// answer. Its message is left out on purpose: a signature mismatch echoes
// the canonical request, session token included.
std::string errorCode(std::string_view body) {
  auto doc = base::json::DecodeValue(body);
  if (!doc || !doc->is_object()) return {};
  const auto* t = doc->as_object().if_contains("__type");
  if (!t || !t->is_string()) return {};
  std::string_view code(t->as_string());
  // Example: "a.b#AccessDeniedException" becomes "AccessDeniedException"; a code with no '#' is
  // kept whole.
  if (size_t hash = code.rfind('#'); hash != std::string_view::npos) code.remove_prefix(hash + 1);
  return std::string(code);
}

}  // namespace

// One fetch in progress for a region. done is set only after result is written, so a waiter
// returning from Wait reads a complete result. The shared_ptr keeps it alive after the leader
// removes it from flights_.
struct ecrTokens::flight {
  base::Event done;
  ecrToken result;
};

ecrTokens::ecrTokens(base::Logger logger, ecrTokenSource getToken, std::function<base::Time()> now)
    : logger_(std::move(logger)), getToken_(std::move(getToken)), now_(std::move(now)) {}

// A fresh token returns at once, without touching sfMu_.
std::pair<std::string, std::string> ecrTokens::header(std::string_view region) {
  auto [tok, isFresh] = fresh(region);
  if (!isFresh) {
    std::string key(region);
    std::shared_ptr<flight> f;
    bool leader = false;
    {
      // Lookup and insert happen under one lock, so one caller per flight becomes leader.
      std::lock_guard lk(sfMu_);
      auto it = flights_.find(key);
      if (it == flights_.end()) {
        f = std::make_shared<flight>();
        flights_.emplace(key, f);
        leader = true;
      } else {
        f = it->second;
      }
    }
    if (leader) {
      f->result = fetchStep(key);
      {
        std::lock_guard lk(sfMu_);
        // Removed before done is set, so a later caller starts a new flight instead of joining a
        // finished one. fetchStep's own fresh check then lets it return the stored token without a
        // second call.
        flights_.erase(key);
      }
      f->done.Set();
    } else {
      // Bounded by the fetch's own time limit.
      f->done.Wait();
    }
    tok = f->result;
  }
  // A remembered failure has an empty value and yields no header. A due but unexpired token kept
  // by cacheFailure is still sent.
  if (!tok || tok->value.empty()) return {};
  return {"Authorization", tok->value};
}

std::optional<ecrToken> ecrTokens::cached(std::string_view region) const {
  std::lock_guard lk(mu_);
  auto it = cache_.find(region);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

std::pair<std::optional<ecrToken>, bool> ecrTokens::fresh(std::string_view region) const {
  auto t = cached(region);
  // Fresh means strictly before refreshAt. A remembered failure's refreshAt is its retry time, so
  // it counts as fresh and holds off fetching until then.
  bool ok = t && now_() < t->refreshAt;
  return {std::move(t), ok};
}

void ecrTokens::store(std::string_view region, const ecrToken& t) {
  std::lock_guard lk(mu_);
  cache_.insert_or_assign(std::string(region), t);
}

ecrToken ecrTokens::cacheFailure(std::string_view region) {
  base::Time now = now_();
  base::Time retry = now + kRetryDelay;
  std::lock_guard lk(mu_);
  auto it = cache_.find(region);
  // Example: a token expiring 10:04 that fails to refresh at 10:00 gets refreshAt 10:00:30. One
  // failing at 10:03:50 gets 10:04, its expiry.
  if (it != cache_.end() && now < it->second.expiresAt) {
    // A token that still works is served on, and the fetch tried again
    // every retry delay until it expires.
    it->second.refreshAt = std::min(retry, it->second.expiresAt);
    return it->second;
  }
  // An empty value with refreshAt and expiresAt both at the retry time; it replaces any expired
  // token.
  ecrToken failed{"", retry, retry};
  cache_.insert_or_assign(std::string(region), failed);
  return failed;
}

ecrToken ecrTokens::fetchStep(const std::string& region) {
  // A caller that queued behind a fetch that just succeeded needs no other.
  if (auto [tok, isFresh] = fresh(region); isFresh) return *tok;
  // Not bound to any request: a client that gives up does not waste the
  // fetch for the callers behind it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kFetchLimit);
  // A missing source counts as a failed fetch and is remembered like one.
  auto got = getToken_ ? getToken_(ctx, region) : base::Result<ecrAuthorization>(base::Fail("no token source"));
  cancel();
  base::Logger log = logger_ ? logger_ : base::DefaultLogger();
  if (!got) {
    log.Error("fetching ECR authorization token", {{"region", region}, {"error", got.error().Message()}});
    return cacheFailure(region);
  }
  if (got->token.empty()) {
    log.Error("ECR authorization token response was empty", {{"region", region}});
    return cacheFailure(region);
  }
  // Example: expiry 22:00 gives refreshAt 21:55 with the five-minute margin.
  ecrToken t{"Basic " + got->token, got->expiresAt - kRefreshMargin, got->expiresAt};
  store(region, t);
  return t;
}

// Splits the lowercased host into labels and scans for the marker. Example:
// "123.dkr.ecr.us-east-1.amazonaws.com" has six labels. At i = 1, after is 4, labels[2] is "ecr"
// and the domain is amazonaws.com, so the answer is us-east-1.
std::string ecrRegion(std::string_view url) {
  auto u = base::ParseURL(url);
  if (!u) return {};
  std::string host = base::ToLowerASCII(u->Hostname());
  std::vector<std::string_view> labels;
  for (std::string_view rest = host;;) {
    size_t dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // The first label is the account and is never the marker.
  for (size_t i = 1; i < labels.size(); ++i) {
    // after counts the labels past i. The ecr form needs four (ecr, region, two-label domain); the
    // dual-stack form needs three (region, on, aws).
    size_t after = labels.size() - i - 1;
    if (labels[i] == "dkr" && after >= 4 && (labels[i + 1] == "ecr" || labels[i + 1] == "ecr-fips") &&
        !labels[i + 2].empty()) {
      std::string domain = joinFrom(labels, i + 3);
      if (domain == kPublicDomain || domain == kChinaDomain) return std::string(labels[i + 2]);
    }
    if ((labels[i] == "dkr-ecr" || labels[i] == "dkr-ecr-fips") && after >= 3 && !labels[i + 1].empty()) {
      // Example: "123.dkr-ecr.eu-west-1.on.aws" gives eu-west-1.
      if (joinFrom(labels, i + 2) == kDualStackDomain) return std::string(labels[i + 1]);
    }
  }
  return {};
}

base::Result<ecrAuthorization> fetchECRToken(const base::Context& ctx, std::string_view regionName,
                                             const ecrServiceOptions& opts) {
  std::string region(regionName);
  // An empty region falls back to the environment; if that also gives none, the call fails.
  if (region.empty()) region = storage::s3::ResolveRegion(ctx, {});
  if (region.empty()) {
    return base::Fail("no AWS region: the auth entry names none, and neither the environment, the profile nor the instance does");
  }
  storage::s3::Credentials creds;
  if (opts.credentials) {
    creds = *opts.credentials;
  } else {
    auto found = storage::s3::DefaultCredentialProvider()->Get(ctx);
    if (!found) return base::Fail(found.error());
    creds = *found;
  }
  if (creds.empty()) return base::Fail("no AWS credentials");

  std::string endpoint = opts.endpoint.empty() ? defaultEndpoint(region) : opts.endpoint;
  auto u = base::ParseURL(endpoint);
  // Only http or https with a host is accepted. The request goes to scheme and host alone, so a
  // path in the endpoint is not used.
  if (!u || u->Host.empty() || (u->Scheme != "https" && u->Scheme != "http")) {
    return base::Failf("invalid ECR endpoint {}", base::Quote(endpoint));
  }
  const std::string body = "{}";
  // The signature covers the host, path "/", both headers and the body hash that the request then
  // sends. A change on one side alone breaks the signature.
  storage::s3::SigningRequest sr{"POST",
                                 u->Host,
                                 "/",
                                 {},
                                 {{"Content-Type", std::string(kContentType)}, {"X-Amz-Target", std::string(kTarget)}},
                                 base::SHA256Hex(body),
                                 "ecr"};
  // The same instant signs the request and starts the assumed lifetime.
  base::Time now = opts.now ? opts.now() : base::Now();
  auto req = net::NewClientRequest(ctx, "POST", fmt::format("{}://{}/", u->Scheme, u->Host));
  req.Header.Set("Content-Type", kContentType);
  req.Header.Set("X-Amz-Target", kTarget);
  for (const auto& [k, v] : storage::s3::SignHeaders(sr, creds, region, now)) req.Header.Set(k, v);
  req.SetBody(body);

  auto resp = opts.client.Do(req);
  if (!resp) return base::Fail(resp.error(), "calling GetAuthorizationToken");
  // Read with a bound and closed before the status is checked, so error bodies are read as well.
  auto answer = base::ReadAll(*resp->Body, kMaxAnswer);
  (void)resp->Body->Close();
  if (!answer) return base::Fail(answer.error(), "reading GetAuthorizationToken answer");
  if (resp->StatusCode != 200) {
    std::string code = errorCode(*answer);
    // Example: a 400 with code AccessDeniedException reads "GetAuthorizationToken: status 400:
    // AccessDeniedException".
    return base::Failf("GetAuthorizationToken: status {}{}{}", resp->StatusCode, code.empty() ? "" : ": ", code);
  }

  auto doc = base::json::DecodeValue(*answer);
  if (!doc) return base::Fail(doc.error(), "decoding GetAuthorizationToken answer");
  ecrAuthorization out;
  const auto* data = doc->is_object() ? doc->as_object().if_contains("authorizationData") : nullptr;
  // Missing or malformed data returns an empty token without error; fetchStep then records it as a
  // failure.
  if (!data || !data->is_array() || data->as_array().empty() || !data->as_array()[0].is_object()) return out;
  const auto& first = data->as_array()[0].as_object();
  const auto* token = first.if_contains("authorizationToken");
  if (!token || !token->is_string() || token->as_string().empty()) return out;
  out.token = std::string(token->as_string());
  out.expiresAt = now + kAssumedLifetime;
  // The service writes times as seconds since 1970, with a fraction.
  if (const auto* exp = first.if_contains("expiresAt"); exp && exp->is_number()) {
    double secs = exp->to_number<double>();
    // Only finite positive values below 9e9 seconds are taken; anything else keeps the assumed
    // twelve hours.
    if (std::isfinite(secs) && secs > 0 && secs < 9e9) {
      out.expiresAt = base::Time(std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(secs)));
    }
  }
  return out;
}

}  // namespace tarnwick::server
