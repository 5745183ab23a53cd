#pragma once
// AWS Signature Version 4: the Authorization header of a request to S3 or
// another AWS service, and presigned S3 GET URLs.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace tarnwick::storage::s3 {

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  bool empty() const { return AccessKeyID.empty(); }
};

// What is signed of a request. Path is already URI-encoded; Query holds
// decoded names and values; Headers are the extra headers to sign (host and
// x-amz-date are added by the signer, and for S3 x-amz-content-sha256).
struct SigningRequest {
  std::string Method;
  std::string Host;  // as sent in the Host header
  std::string Path;
  std::vector<std::pair<std::string, std::string>> Query;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string PayloadSHA256;  // hex, or "UNSIGNED-PAYLOAD"
  // The signing name of the service, written into the credential scope.
  std::string Service = "s3";
};

// The headers to add to the request: X-Amz-Date, X-Amz-Content-Sha256
// (S3 only: the header is S3's own), X-Amz-Security-Token (with a session
// token) and Authorization.
std::vector<std::pair<std::string, std::string>> SignHeaders(const SigningRequest& req, const Credentials& creds,
                                                             std::string_view region, base::Time now);

// The query string (encoded, sorted, ending in X-Amz-Signature) of a
// presigned request valid for expires from now.
std::string PresignQuery(const SigningRequest& req, const Credentials& creds, std::string_view region,
                         base::Time now, base::Duration expires);

}  // namespace tarnwick::storage::s3
