#pragma once
// Where AWS credentials come from when the operator does not hand them over
// in one fixed place: the standard discovery chain, tried in this order,
// the first step that yields keys winning:
//
//   1. environment      AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN
//   2. shared files     the profile AWS_PROFILE (else "default") of the
//                       credentials and config files: keys, role_arn with
//                       source_profile / credential_source / a web identity
//                       token file (through STS AssumeRole*), credential_process
//   3. web identity     AWS_WEB_IDENTITY_TOKEN_FILE + AWS_ROLE_ARN through STS
//   4. container        AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI
//   5. instance         the instance metadata service (session token first)
//
// A step that is not configured contacts nothing. Network steps are bounded
// by their own time-outs, so a step that hangs fails over to the next.
// Errors name each step tried and why it gave nothing; they never carry a
// key, a token or a signature.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/refresh_once.h"
#include "base/result.h"
#include "store/storage/s3_signer.h"

namespace tarnwick::storage::s3 {

// Everything the chain reads from outside. Each field left empty takes the
// documented default; tests point the endpoints at loopback servers.
struct ChainOptions {
  // An environment variable's value, empty when unset. None: the process's.
  std::function<std::string(std::string_view)> Getenv;
  // The home directory holding .aws/; empty: $HOME.
  std::string Home;
  // The shared-file profile; empty: AWS_PROFILE, else "default".
  std::string Profile;
  // The instance metadata service. Empty: AWS_EC2_METADATA_SERVICE_ENDPOINT,
  // else the link-local address.
  std::string MetadataEndpoint;
  // Base of AWS_CONTAINER_CREDENTIALS_RELATIVE_URI. Empty: the link-local
  // address of the container agent.
  std::string ContainerEndpoint;
  // STS. Empty: AWS_ENDPOINT_URL_STS, AWS_ENDPOINT_URL, else the public
  // endpoint of the region.
  std::string STSEndpoint;
  // Bounds each network step (STS, container endpoint, the whole metadata
  // exchange).
  base::Duration StepTimeout = std::chrono::seconds(5);
  // Bounds each request to the metadata service: off a cloud machine its
  // address answers nothing, and every start would wait for it.
  base::Duration MetadataTimeout = std::chrono::seconds(1);
  // Bounds a credential_process command.
  base::Duration ProcessTimeout = std::chrono::minutes(1);
  std::function<base::Time()> Now = base::Now;
};

// The first credentials the chain yields and when they expire (the zero
// time for long-term keys).
base::Result<base::Expiring<Credentials>> ResolveCredentials(const base::Context& ctx, const ChainOptions& opts);

// The region of AWS_REGION, AWS_DEFAULT_REGION, the profile's "region", else
// of the instance identity document (when the metadata service is not
// disabled); empty when none names one.
std::string ResolveRegion(const base::Context& ctx, const ChainOptions& opts);

// The chain behind a cache: temporary credentials are fetched again before
// they expire, by one caller while the others keep signing with the current
// ones.
class CredentialProvider {
 public:
  explicit CredentialProvider(ChainOptions opts = {});
  base::Result<Credentials> Get(const base::Context& ctx);

 private:
  ChainOptions opts_;
  base::RefreshOnce<Credentials> cache_;
};

// The process-wide provider of the default chain, for callers that have no
// settings of their own (the container-registry tokens).
std::shared_ptr<CredentialProvider> DefaultCredentialProvider();

}  // namespace tarnwick::storage::s3
