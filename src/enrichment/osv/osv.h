#pragma once
// The client of the OSV vulnerability API: one POST per package query, a
// batch POST of up to 1,000 queries per request, and a GET per record.
// Nothing is cached and nothing is retried; every failure is returned.
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enrichment/vulns/vulnerability.h"
#include "net/client.h"

namespace tarnwick::osv {

// The version-1 base of the public API.
inline constexpr std::string_view DefaultBaseURL = "https://api.osv.dev/v1";
// Queries per batch request.
inline constexpr size_t maxBatchQueries = 1000;

class Source final : public vulns::Source {
 public:
  Source();  // the defaults: the public API, a 30 s time-out, user agent "vulns"

  base::Result<std::optional<vulns::Vulnerability>> Get(const base::Context& ctx, std::string_view id) override;
  std::string Name() const override { return "osv"; }
  base::Result<std::vector<vulns::Vulnerability>> Query(const base::Context& ctx, const purl::PURL& p) override;
  base::Result<std::vector<std::vector<vulns::Vulnerability>>> QueryBatch(const base::Context& ctx,
                                                                          const std::vector<purl::PURL>& ps) override;

  net::Client httpClient;
  std::string baseURL;
  std::string userAgent;
};

using Option = std::function<void(Source&)>;
Option WithUserAgent(std::string userAgent);
// Another API base (tests use a loopback fake); one trailing "/" is cut.
Option WithBaseURL(std::string baseURL);
Option WithHTTPClient(net::Client c);

std::shared_ptr<Source> New(std::initializer_list<Option> opts = {});

// The wire forms, for the client and its fuzz target.
// The JSON of one query: OSV ecosystem, full name, the version when set.
std::string EncodeQuery(const purl::PURL& p);
// A query answer's records ("vulns"; absent means none).
base::Result<std::vector<vulns::Vulnerability>> DecodeQueryResponse(std::string_view body);
// A batch answer's records, one list per result, in order.
base::Result<std::vector<std::vector<vulns::Vulnerability>>> DecodeBatchQueryResponse(std::string_view body);

}  // namespace tarnwick::osv
