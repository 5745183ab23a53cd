#pragma once
// A loopback stand-in for the endpoints Azure workloads get their tokens
// from, answering as the real ones do:
//   POST /<tenant>/oauth2/v2.0/token          the Microsoft Entra token endpoint
//        (client secret or federated client assertion, client-credentials grant)
//   GET  /metadata/identity/oauth2/token      the instance metadata service
//        (refuses requests without "Metadata: true")
//   GET  /msi/token                           the App Service / container
//        IDENTITY_ENDPOINT (refuses a wrong X-IDENTITY-HEADER)
// Refusals carry the OAuth error document {"error", "error_description"}.
// Tokens are JWT-shaped with the storage audience and the tenant's issuer,
// so a storage emulator that checks bearer tokens' claims accepts them.
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"

namespace testsupport {

class FakeAzureIdentity {
 public:
  FakeAzureIdentity();
  ~FakeAzureIdentity();
  FakeAzureIdentity(const FakeAzureIdentity&) = delete;
  FakeAzureIdentity& operator=(const FakeAzureIdentity&) = delete;

  // What the endpoints accept. The tenant is part of the token route and
  // fixed; the rest may change between requests of one test thread.
  std::string Tenant = "72f988bf-0000-4000-8000-000000000001";
  std::string ClientID = "0ab1c2d3-0000-4000-8000-00000000c11e";
  std::string ClientSecret = "cs~Very.Secret-Value_42";
  std::string Assertion = "eyJhbGciOiJSUzI1NiJ9.federated-assertion.sig";
  std::string IdentityHeader = "f1d2e3c4-identity-header";
  // Lifetime of issued tokens in seconds, and the clock their expiry is
  // counted on.
  int64_t Lifetime = 3600;
  std::function<tarnwick::base::Time()> Now = tarnwick::base::Now;
  // When set, the token endpoint holds every request until the client gives up.
  bool HangTokenEndpoint = false;

  // "http://127.0.0.1:port"
  std::string URL() const;
  std::string TokenPath() const { return "/" + Tenant + "/oauth2/v2.0/token"; }
  static constexpr const char* kIMDSPath = "/metadata/identity/oauth2/token";
  static constexpr const char* kIdentityEndpointPath = "/msi/token";
  // Requests that reached the route (answered or refused).
  int Hits(const std::string& path) const;
  // Tokens issued so far, in order.
  std::vector<std::string> Issued() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace testsupport
