/*
 * Builds the default Azure credential chain as three TokenChain steps, each holding either a skip
 * reason or a fetch closure, and hands them to TokenChain with the step timeout. The environment
 * and workload-identity steps are skipped when any of their variables is empty. Otherwise they
 * capture the variable values when the step is built and post a client-credentials form to the
 * authority's token endpoint. The managed-identity step is never skipped: it uses
 * IDENTITY_ENDPOINT with IDENTITY_HEADER when both are set, and the instance metadata service
 * otherwise. Every fetch ends in RequestToken with the value it sent, so that value is redacted
 * from failure messages.
 */
#include "store/storage/azure_credentials.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>

#include "base/file.h"
#include "base/text.h"
#include "base/url.h"

namespace tarnwick::storage::azure {

namespace {

// An unset variable and one set to the empty string both give "", so every caller treats the two
// alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// "A, B not set" for the names whose variables are empty, "" when all are set.
std::string missing(std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* n : names) {
    // The message keeps the order of names as given, e.g. only AZURE_CLIENT_SECRET empty gives
    // "AZURE_CLIENT_SECRET not set".
    if (env(n).empty()) out.emplace_back(n);
  }
  if (out.empty()) return {};
  return fmt::format("{} not set", fmt::join(out, ", "));
}

// The client-credentials grant at the tenant's token endpoint, with either
// a client secret or a client assertion (the federated token).
base::Result<AccessToken> clientCredentials(const base::Context& ctx, const CredentialOptions& opts,
                                            const std::string& tenant, base::Values form, const std::string& secret) {
  // Read on every fetch rather than when the step is built, so AZURE_AUTHORITY_HOST set later
  // still overrides opts.AuthorityHost.
  std::string authority = env("AZURE_AUTHORITY_HOST");
  if (authority.empty()) authority = opts.AuthorityHost;
  auto req = net::NewClientRequest(
      ctx, "POST", fmt::format("{}/{}/oauth2/v2.0/token", trimSlash(authority), base::PathEscape(tenant)));
  form.Set("grant_type", "client_credentials");
  form.Set("scope", std::string(kStorageResource) + ".default");
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.Header.Set("Accept", "application/json");
  req.SetBody(form.Encode());
  // The secret or assertion is passed only so RequestToken can redact it from error texts.
  return RequestToken(req, opts.Now, {secret});
}

TokenChain::Step environmentStep(const CredentialOptions& opts) {
  // Skip holds missing()'s text, and an empty Skip is what makes TokenChain run the step.
  TokenChain::Step s{"environment service principal", missing({"AZURE_TENANT_ID", "AZURE_CLIENT_ID", "AZURE_CLIENT_SECRET"}), {}};
  // Returns before Fetch is set, so a skipped step carries no closure; the values captured below
  // are copies taken now, and later changes to these variables are not seen.
  if (!s.Skip.empty()) return s;
  s.Fetch = [opts, tenant = env("AZURE_TENANT_ID"), client = env("AZURE_CLIENT_ID"),
             secret = env("AZURE_CLIENT_SECRET")](const base::Context& ctx) {
    base::Values form;
    form.Set("client_id", client);
    form.Set("client_secret", secret);
    return clientCredentials(ctx, opts, tenant, std::move(form), secret);
  };
  return s;
}

TokenChain::Step workloadIdentityStep(const CredentialOptions& opts) {
  TokenChain::Step s{"workload identity", missing({"AZURE_FEDERATED_TOKEN_FILE", "AZURE_CLIENT_ID", "AZURE_TENANT_ID"}), {}};
  if (!s.Skip.empty()) return s;
  s.Fetch = [opts, file = env("AZURE_FEDERATED_TOKEN_FILE"), client = env("AZURE_CLIENT_ID"),
             tenant = env("AZURE_TENANT_ID")](const base::Context& ctx) -> base::Result<AccessToken> {
    // The platform rotates the projected token; every refresh reads the
    // file anew so an expired assertion is never sent again.
    auto assertion = base::ReadFile(file);
    // A missing or unreadable file fails this step with the quoted path, and the chain moves on.
    if (!assertion) return base::Fail(assertion.error(), fmt::format("reading {}", base::Quote(file)));
    // Surrounding whitespace, such as a trailing newline in the projected file, is not part of the
    // assertion.
    std::string a(base::TrimSpace(*assertion));
    // A file holding only whitespace fails here rather than sending an empty client_assertion.
    if (a.empty()) return base::Fail(fmt::format("{} is empty", base::Quote(file)));
    base::Values form;
    form.Set("client_id", client);
    form.Set("client_assertion", a);
    form.Set("client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
    return clientCredentials(ctx, opts, tenant, std::move(form), a);
  };
  return s;
}

// Managed identity always applies: without IDENTITY_ENDPOINT it is the
// instance metadata service, which is asked only when every earlier step
// was skipped or failed.
TokenChain::Step managedIdentityStep(const CredentialOptions& opts) {
  // Skip stays empty, so TokenChain always tries this step; Name is replaced below according to
  // the branch taken.
  TokenChain::Step s{"managed identity", {}, {}};
  std::string client = env("AZURE_CLIENT_ID");
  std::string endpoint = env("IDENTITY_ENDPOINT"), header = env("IDENTITY_HEADER");
  // Both variables are needed; with only one set, the step falls through to the instance metadata
  // service.
  if (!endpoint.empty() && !header.empty()) {
    s.Name = "managed identity (IDENTITY_ENDPOINT)";
    s.Fetch = [opts, endpoint, header, client](const base::Context& ctx) {
      base::Values q;
      q.Set("api-version", "2019-08-01");
      q.Set("resource", kStorageResource);
      if (!client.empty()) q.Set("client_id", client);
      auto req = net::NewClientRequest(ctx, "GET", endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + q.Encode());
      req.Header.Set("X-IDENTITY-HEADER", header);
      // The identity header is the secret here, so it is redacted from any failure message.
      return RequestToken(req, opts.Now, {header});
    };
    return s;
  }
  // Unlike the authority host, this override is read once, when the step is built.
  std::string imds = env("AZURE_POD_IDENTITY_AUTHORITY_HOST");
  if (imds.empty()) imds = opts.IMDSEndpoint;
  s.Name = "managed identity (instance metadata)";
  // The metadata path is fixed, so only the host part comes from the variable or options.
  s.Fetch = [opts, imds = trimSlash(imds), client](const base::Context& ctx) {
    base::Values q;
    q.Set("api-version", "2018-02-01");
    q.Set("resource", kStorageResource);
    if (!client.empty()) q.Set("client_id", client);
    auto req = net::NewClientRequest(ctx, "GET", imds + "/metadata/identity/oauth2/token?" + q.Encode());
    req.Header.Set("Metadata", "true");
    // Nothing secret is sent to the metadata service, so there is nothing to redact.
    return RequestToken(req, opts.Now, {});
  };
  return s;
}

}  // namespace

// The vector order is the order TokenChain tries the steps; the step functions read the
// environment once, here.
std::shared_ptr<TokenChain> DefaultCredentialChain(const CredentialOptions& opts) {
  return std::make_shared<TokenChain>(
      std::vector<TokenChain::Step>{environmentStep(opts), workloadIdentityStep(opts), managedIdentityStep(opts)},
      opts.StepTimeout);
}

}  // namespace tarnwick::storage::azure
