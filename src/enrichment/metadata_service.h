#pragma once
// Bulk facts about packages from the outside package-metadata service:
// what the registries do not give (advisories, download and dependent
// counts, the changelog file, a declared fork parent) beside the usual
// package facts. Package URLs are sent in batches, one request at a time.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "enrichment/records.h"
#include "net/client.h"

namespace tarnwick::enrichment {

// The packages API (version 1) of the public service.
inline constexpr std::string_view DefaultMetadataServiceURL = "https://packages.ecosyste.ms/api/v1";

// Where the client sends its requests; the public service by default.
struct MetadataServiceOptions {
  std::string BaseURL;        // empty: DefaultMetadataServiceURL
  net::Client HTTPClient;     // its Timeout is set to 30 s
};

class MetadataServiceClient {
 public:
  // The facts of every package the service knows, keyed by the package-URL
  // text the service writes. Any failed batch fails the whole lookup.
  base::Result<std::map<std::string, PackageInfo>> BulkLookup(const base::Context& ctx,
                                                              std::span<const std::string> purls) const;

 private:
  friend base::Result<MetadataServiceClient> NewMetadataServiceClient(std::string, std::string, std::string, int,
                                                                      MetadataServiceOptions);
  std::string baseURL_;
  std::string userAgent_;
  std::string from_;
  std::string apiKey_;
  size_t batchSize_ = 100;
  net::Client http_;
};

// from and apiKey are sent only when set; a batch size outside 1 to 100
// counts as 100. Fails for an empty user agent.
base::Result<MetadataServiceClient> NewMetadataServiceClient(std::string userAgent, std::string from,
                                                             std::string apiKey, int batchSize,
                                                             MetadataServiceOptions opts = {});

// The records of one bulk-lookup answer, converted, keyed by their "purl".
// RegistryURL is left to the client, which reads the registry table.
base::Result<std::map<std::string, PackageInfo>> DecodeBulkLookupResponse(std::string_view body);

}  // namespace tarnwick::enrichment
