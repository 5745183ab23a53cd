/*
 * Turns answers from token endpoints into AccessTokens and runs an ordered chain of credential
 * steps. RequestToken sends through one shared client, reads at most 1 MiB, and takes the token
 * and its expiry from the JSON, passing every error text through Redact with the caller's secrets.
 * TokenChain tries the steps in order, each under its own timeout, and remembers the first that
 * succeeds. Later fetches use only that step, with mu_ guarding the remembered index.
 */
#include "store/storage/cloud_token.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json.hpp>
#include <cstdlib>

#include "base/text.h"
#include "base/time.h"

namespace tarnwick::storage {

namespace json = boost::json;

namespace {

// A missing or non-string member gives "".
std::string text(const json::object& o, std::string_view name) {
  auto* m = o.if_contains(name);
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

// A count of seconds written as a JSON number or as a numeric text (Azure's
// managed-identity endpoints send texts).
std::optional<int64_t> seconds(const json::object& o, std::string_view name) {
  auto* m = o.if_contains(name);
  if (!m) return std::nullopt;
  // A JSON number of any kind is accepted, and a double is truncated toward zero.
  if (m->is_int64()) return m->as_int64();
  if (m->is_uint64()) return static_cast<int64_t>(m->as_uint64());
  if (m->is_double()) return static_cast<int64_t>(m->as_double());
  if (m->is_string()) {
    std::string s(m->as_string());
    char* end = nullptr;
    // A text counts only if it is wholly a decimal number, e.g. "3600" gives 3600, while "3600s"
    // or "" give nullopt.
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (!s.empty() && end && *end == '\0') return v;
  }
  return std::nullopt;
}

// "<error>: <description>" from {"error": "...", "error_description": "..."}
// (OAuth, STS) or {"error": {"message": "...", "status": "..."}} (Google
// APIs); "" when the body is neither.
std::string errorText(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return {};
  const auto& o = v.as_object();
  auto* e = o.if_contains("error");
  if (!e) return {};
  // The OAuth form, e.g. {"error":"invalid_client","error_description":"bad"} gives
  // "invalid_client: bad".
  if (e->is_string()) {
    std::string desc = text(o, "error_description");
    std::string out(e->as_string());
    if (!desc.empty()) out += ": " + desc;
    return out;
  }
  if (e->is_object()) {
    // The object form, e.g. status "PERMISSION_DENIED" and message "x" give "PERMISSION_DENIED:
    // x", and a missing status leaves the message alone.
    std::string status = text(e->as_object(), "status"), msg = text(e->as_object(), "message");
    if (status.empty()) return msg;
    return msg.empty() ? status : status + ": " + msg;
  }
  return {};
}

}  // namespace

std::string Redact(std::string s, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // An empty secret is skipped, since find("") would match at every position.
    if (secret.empty()) continue;
    for (size_t at; (at = s.find(secret)) != std::string::npos;) s.replace(at, secret.size(), "REDACTED");
  }
  return s;
}

const net::Client& CredentialsClient() {
  // A function-local static is built once, on first use, and is shared by every token request.
  static const net::Client c;
  return c;
}

base::Result<AccessToken> RequestToken(net::ClientRequest& req, const std::function<base::Time()>& now,
                                       const std::vector<std::string>& secrets) {
  auto resp = CredentialsClient().Do(req);
  // Transport errors can quote what was sent, so they are redacted like the rest.
  if (!resp) return base::Fail(Redact(resp.error().Message(), secrets));
  // The body is capped at 1 << 20 = 1048576 bytes and closed whether or not the read succeeds.
  auto body = base::ReadAll(*resp->Body, 1 << 20);
  (void)resp->Body->Close();
  if (!body) return base::Fail(Redact(body.error().Message(), secrets));
  if (resp->StatusCode != 200) {
    std::string why = errorText(*body);
    // With no recognized error JSON, the first 512 bytes of the body, trimmed, stand in as the
    // reason.
    if (why.empty()) why = std::string(base::TrimSpace(std::string_view(*body).substr(0, 512)));
    return base::Fail(fmt::format("status {}: {}", resp->StatusCode, Redact(why, secrets)));
  }
  boost::system::error_code ec;
  json::value v = json::parse(*body, ec);
  if (ec || !v.is_object()) return base::Fail("the token answer is not a JSON object");
  const auto& o = v.as_object();
  AccessToken tok;
  tok.Value = text(o, "access_token");
  // Both snake_case and camelCase token fields are accepted.
  if (tok.Value.empty()) tok.Value = text(o, "accessToken");
  if (tok.Value.empty()) return base::Fail("the token answer holds no access token");
  base::Time t = now();
  // Absolute expires_on wins over relative expires_in, then expireTime, e.g. expires_in 3599 gives
  // now plus 3599 seconds; with none of them the token is taken to last an hour.
  if (auto on = seconds(o, "expires_on")) {
    tok.Expires = base::Time(std::chrono::seconds(*on));
  } else if (auto in = seconds(o, "expires_in")) {
    tok.Expires = t + std::chrono::seconds(*in);
  } else if (std::string et = text(o, "expireTime"); !et.empty()) {
    auto parsed = base::ParseRFC3339(et);
    if (!parsed) return base::Fail(fmt::format("the token answer's expireTime {} does not read", base::Quote(et)));
    tok.Expires = *parsed;
  } else {
    tok.Expires = t + base::Hour;
  }
  return tok;
}

std::shared_ptr<TokenCache> NewTokenCache(TokenFetch fetch, std::function<base::Time()> now) {
  return std::make_shared<TokenCache>(TokenCache::Options{.fetch = std::move(fetch), .now = std::move(now)});
}

TokenChain::TokenChain(std::vector<Step> steps, base::Duration step_timeout)
    : steps_(std::move(steps)), timeout_(step_timeout) {}

base::Result<AccessToken> TokenChain::run(const base::Context& ctx, const Step& s) const {
  // The step's deadline also ends a request whose endpoint accepted the
  // connection and then never answered.
  auto [sctx, cancel] = base::WithTimeout(ctx, timeout_);
  auto tok = s.Fetch(sctx);
  // Counts as a timeout only when the step's own deadline ended and the caller's context did not;
  // a caller's cancel returns the step's own error.
  bool timed_out = !tok && sctx.IsDone() && !ctx.IsDone();
  // Cancel comes after the check, because cancelling first would make sctx look done in every
  // case.
  cancel();
  if (timed_out) {
    return base::Fail(fmt::format("no answer within {}", base::FormatDuration(timeout_)));
  }
  return tok;
}

base::Result<AccessToken> TokenChain::Fetch(const base::Context& ctx) {
  // chosen_ is copied under the lock, and the lock is released before the network call so other
  // fetches are not held.
  int chosen;
  {
    std::lock_guard lk(mu_);
    chosen = chosen_;
  }
  // Once a step is chosen, its failure is returned under its name, and the other steps are not
  // tried again.
  if (chosen >= 0) {
    auto tok = run(ctx, steps_[chosen]);
    if (!tok) return base::Fail(tok.error(), steps_[chosen].Name);
    return tok;
  }
  std::vector<std::string> why;
  for (size_t i = 0; i < steps_.size(); i++) {
    const Step& s = steps_[i];
    // A skipped step's reason still goes into the final message.
    if (!s.Skip.empty()) {
      why.push_back(s.Name + ": " + s.Skip);
      continue;
    }
    auto tok = run(ctx, s);
    if (tok) {
      std::lock_guard lk(mu_);
      chosen_ = static_cast<int>(i);
      return tok;
    }
    why.push_back(s.Name + ": " + tok.error().Message());
    // When the caller's context ends, the remaining steps are neither tried nor listed.
    if (ctx.IsDone()) break;
  }
  // e.g. "no credentials found (environment service principal: AZURE_TENANT_ID not set; workload
  // identity: ...)".
  return base::Fail(fmt::format("no credentials found ({})", fmt::join(why, "; ")));
}

std::string TokenChain::Chosen() const {
  std::lock_guard lk(mu_);
  // Gives "" until some step has succeeded.
  return chosen_ < 0 ? "" : steps_[chosen_].Name;
}

}  // namespace tarnwick::storage
