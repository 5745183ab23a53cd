#pragma once
// Where Azure Blob Storage bearer tokens come from when no account key or
// SAS token is configured, in the order Azure's default credential tries
// them: a service principal with a client secret from the environment,
// workload identity (a federated token file, as Kubernetes projects it),
// then managed identity (the App Service / container endpoint named by
// IDENTITY_ENDPOINT, else the instance metadata service).
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "store/storage/bucket.h"
#include "store/storage/cloud_token.h"

namespace tarnwick::storage::azure {

// The audience every token is asked for.
inline constexpr std::string_view kStorageResource = "https://storage.azure.com/";

struct CredentialOptions {
  // The Microsoft Entra login host; AZURE_AUTHORITY_HOST overrides it.
  std::string AuthorityHost = "https://login.microsoftonline.com";
  // The instance metadata service; AZURE_POD_IDENTITY_AUTHORITY_HOST
  // overrides it.
  std::string IMDSEndpoint = "http://169.254.169.254";
  // How long one step may take before the next is tried. Short enough that
  // a machine without a metadata service does not stall start-up for long.
  base::Duration StepTimeout = std::chrono::seconds(10);
  std::function<base::Time()> Now = base::Now;
};

// The chain of steps for the current environment.
std::shared_ptr<TokenChain> DefaultCredentialChain(const CredentialOptions& opts = {});

}  // namespace tarnwick::storage::azure

namespace tarnwick::storage {

// OpenAzureBucket with the credential chain's settings spelled out (the
// plain form uses the defaults).
base::Result<std::unique_ptr<Bucket>> OpenAzureBucket(const base::Context& ctx, std::string_view url,
                                                      const azure::CredentialOptions& opts);

}  // namespace tarnwick::storage
