#pragma once
// Azure Storage Shared Key request signing and blob service SAS tokens.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace tarnwick::storage::azure {

// The API version every request and SAS token is made for.
inline constexpr std::string_view kVersion = "2021-08-06";

// What is signed of a request: the escaped path as sent, decoded query
// pairs, and the headers (x-ms-* and the standard ones that take part).
struct SigningRequest {
  std::string Method;
  std::string EscapedPath;
  std::vector<std::pair<std::string, std::string>> Query;
  std::vector<std::pair<std::string, std::string>> Headers;
  int64_t ContentLength = 0;
};

// The value of the Authorization header: "SharedKey account:signature".
// key is the account key in base64.
base::Result<std::string> SharedKeyAuthorization(std::string_view account, std::string_view key,
                                                 const SigningRequest& req);

// A read-only service SAS query for one blob ("sv=...&se=...&sr=b&sp=r&sig=...").
base::Result<std::string> BlobSAS(std::string_view account, std::string_view key, std::string_view container,
                                  std::string_view blob, std::string_view permissions, base::Time expiry);

}  // namespace tarnwick::storage::azure
