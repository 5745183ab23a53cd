/*
 * Serves three token routes on one loopback upstream, each checking its own inputs and answering
 * either with a token from one shared minting lambda or with an OAuth error document. The shared
 * State holds the upstream, the list of issued tokens under a mutex, and an event that the
 * destructor sets so a held token request can return. Hits counts the requests the upstream
 * recorded for a path, and Issued copies the token list under the lock.
 */
#include "support/azure_identity_fake.h"

#include <boost/json.hpp>
#include <mutex>

#include "base/encoding.h"
#include "base/sync.h"
#include "base/url.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "support/upstream.h"

namespace testsupport {

using namespace tarnwick;
namespace json = boost::json;

// Handlers reach this through st_; issued is guarded by mu, and closing is only ever set, by the
// destructor.
struct FakeAzureIdentity::State {
  Upstream up;
  mutable std::mutex mu;
  std::vector<std::string> issued;
  base::Event closing;
};

namespace {

void answer(net::ResponseWriter& w, int status, const json::object& doc) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(json::serialize(doc));
}

void refuse(net::ResponseWriter& w, int status, std::string_view error, std::string_view description) {
  answer(w, status, {{"error", error}, {"error_description", description}});
}

int64_t unixSeconds(base::Time t) { return t.UnixNano() / 1000000000; }

}  // namespace

FakeAzureIdentity::FakeAzureIdentity() : st_(std::make_shared<State>()) {
  // A JWT with the claims a storage service reads; the signature is not
  // checked by anything that talks to this fake.
  auto mint = [this]() {
    // Now is read before mu is taken, so a test clock never runs under the lock.
    int64_t now = unixSeconds(Now());
    std::lock_guard lk(st_->mu);
    // The claim n is issued.size()+1, read under the same lock as the push below, so each token
    // gets a distinct, rising n (the third has n 3) and tokens from the same second still differ.
    json::object claims{{"aud", "https://storage.azure.com"},
                        {"iss", "https://sts.windows.net/" + Tenant + "/"},
                        {"iat", now},
                        {"nbf", now - 60},
                        {"exp", now + Lifetime},
                        {"appid", ClientID},
                        {"oid", "00000000-0000-4000-8000-0000000000aa"},
                        {"tid", Tenant},
                        {"n", static_cast<int64_t>(st_->issued.size() + 1)}};
    // Header and claims are base64url-encoded without padding and joined by dots; the third
    // segment is a fixed constant.
    std::string tok = base::Base64RawURL.Encode(R"({"alg":"RS256","typ":"JWT"})") + "." +
                      base::Base64RawURL.Encode(json::serialize(claims)) + ".c2lnbmF0dXJl";
    st_->issued.push_back(tok);
    return tok;
  };
  // Writes the refusal itself and returns false, so callers only return; the resource is accepted
  // with or without its trailing slash.
  auto checkResource = [](net::ResponseWriter& w, const base::Values& q, std::string_view api_version) {
    if (q.Get("api-version") != api_version) {
      refuse(w, 400, "invalid_request", "Invalid or missing api-version");
      return false;
    }
    if (q.Get("resource") != "https://storage.azure.com/" && q.Get("resource") != "https://storage.azure.com") {
      refuse(w, 400, "invalid_resource", "AADSTS500011: The resource principal was not found");
      return false;
    }
    return true;
  };

  st_->up.Route("POST", TokenPath(), [this, mint](net::ResponseWriter& w, net::Request& r) {
    // Writes nothing and returns once the client cancels or the fake is destroyed.
    if (HangTokenEndpoint) {
      (void)st_->closing.Wait(r.Context());
      return;
    }
    auto body = base::ReadAll(*r.Body);
    // A body that fails to read is parsed as an empty form, which then fails the grant_type check.
    auto form = base::ParseQuery(body ? *body : "").values;
    if (form.Get("grant_type") != "client_credentials") {
      return refuse(w, 400, "unsupported_grant_type", "AADSTS70003: The app requested an unsupported grant type");
    }
    if (form.Get("scope") != "https://storage.azure.com/.default") {
      return refuse(w, 400, "invalid_scope", "AADSTS70011: The provided value for the input parameter 'scope' is not valid");
    }
    if (form.Get("client_id") != ClientID) {
      return refuse(w, 400, "unauthorized_client", "AADSTS700016: Application was not found in the directory");
    }
    // A client_assertion field selects the federated path, and client_secret is then not looked
    // at.
    if (form.Has("client_assertion")) {
      if (form.Get("client_assertion_type") != "urn:ietf:params:oauth:client-assertion-type:jwt-bearer" ||
          form.Get("client_assertion") != Assertion) {
        return refuse(w, 401, "invalid_client", "AADSTS700024: Client assertion is not within its valid time range");
      }
    } else if (form.Get("client_secret") != ClientSecret) {
      return refuse(w, 401, "invalid_client", "AADSTS7000215: Invalid client secret provided");
    }
    // Here expires_in is a JSON number; the other two routes write their numbers as strings.
    answer(w, 200, {{"token_type", "Bearer"}, {"expires_in", Lifetime}, {"ext_expires_in", Lifetime}, {"access_token", mint()}});
  });

  st_->up.Route("GET", kIMDSPath, [this, mint, checkResource](net::ResponseWriter& w, net::Request& r) {
    if (r.Header.Get("Metadata") != "true") {
      return refuse(w, 400, "invalid_request", "Required metadata header not specified");
    }
    auto q = base::ParseQuery(r.RawQuery).values;
    // Each GET route requires its own api-version.
    if (!checkResource(w, q, "2018-02-01")) return;
    int64_t now = unixSeconds(Now());
    // The metadata service writes its numbers as texts.
    answer(w, 200, {{"access_token", mint()},
                    {"refresh_token", ""},
                    {"expires_in", std::to_string(Lifetime)},
                    {"expires_on", std::to_string(now + Lifetime)},
                    {"not_before", std::to_string(now)},
                    {"resource", "https://storage.azure.com/"},
                    {"token_type", "Bearer"}});
  });

  st_->up.Route("GET", kIdentityEndpointPath, [this, mint, checkResource](net::ResponseWriter& w, net::Request& r) {
    if (r.Header.Get("X-IDENTITY-HEADER") != IdentityHeader) {
      return refuse(w, 401, "invalid_request", "The X-IDENTITY-HEADER does not match");
    }
    auto q = base::ParseQuery(r.RawQuery).values;
    if (!checkResource(w, q, "2019-08-01")) return;
    int64_t now = unixSeconds(Now());
    // This route sends expires_on but no expires_in or not_before.
    answer(w, 200, {{"access_token", mint()},
                    {"expires_on", std::to_string(now + Lifetime)},
                    {"resource", "https://storage.azure.com/"},
                    {"token_type", "Bearer"},
                    {"client_id", ClientID}});
  });
}

// Setting closing releases any request held by HangTokenEndpoint before the members are destroyed.
FakeAzureIdentity::~FakeAzureIdentity() { st_->closing.Set(); }

std::string FakeAzureIdentity::URL() const { return st_->up.URL(); }

// The query is cut off first, so a target "/msi/token?resource=x" counts for "/msi/token"; refused
// requests count too.
int FakeAzureIdentity::Hits(const std::string& path) const {
  int n = 0;
  for (const auto& r : st_->up.Requests()) {
    if (r.target.substr(0, r.target.find('?')) == path) n++;
  }
  return n;
}

std::vector<std::string> FakeAzureIdentity::Issued() const {
  std::lock_guard lk(st_->mu);
  return st_->issued;
}

}  // namespace testsupport
