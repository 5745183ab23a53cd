#pragma once
// The JSON API: facts about any package or version (asked of its registry,
// the vulnerability database and the package-metadata service on every
// request; nothing is kept), outdated checks, bulk lookups by package URL,
// and a search and a listing of the packages held in the cache. Errors are
// ErrorResponse bodies; successes are 200 with the records below, whose
// members are written in the order their builders add them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "enrichment/metadata_service.h"
#include "enrichment/service.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "net/router.h"
#include "store/database/stats.h"

namespace tarnwick::database {
class DB;
}

namespace tarnwick::web {

// What search and listing read of the database.
class DBSearcher {
 public:
  virtual ~DBSearcher() = default;
  virtual base::Result<int64_t> CountCachedPackages(std::string_view ecosystem) = 0;
  virtual base::Result<int64_t> CountSearchResults(std::string_view query, std::string_view ecosystem) = 0;
  virtual base::Result<std::vector<database::PackageListItem>> ListCachedPackages(std::string_view ecosystem,
                                                                                  std::string_view sortKey,
                                                                                  int limit, int64_t offset) = 0;
  virtual base::Result<std::vector<database::SearchResult>> SearchPackages(std::string_view query,
                                                                           std::string_view ecosystem, int limit,
                                                                           int64_t offset) = 0;
};

// The database as a DBSearcher; db must outlive it.
std::unique_ptr<DBSearcher> databaseSearcher(database::DB& db);

class APIHandler {
 public:
  // metadataService absent: bulk lookups ask the registries per package.
  APIHandler(enrichment::Service enrichment, std::optional<enrichment::MetadataServiceClient> metadataService,
             std::shared_ptr<DBSearcher> db);

  void HandlePackagePath(net::ResponseWriter& w, net::Request& r) const;
  void HandleVulnsPath(net::ResponseWriter& w, net::Request& r) const;
  void HandleOutdated(net::ResponseWriter& w, net::Request& r) const;
  void HandleBulkLookup(net::ResponseWriter& w, net::Request& r) const;
  void HandleSearch(net::ResponseWriter& w, net::Request& r) const;
  void HandlePackagesList(net::ResponseWriter& w, net::Request& r) const;

 private:
  enrichment::Service enrichment_;
  std::optional<enrichment::MetadataServiceClient> metadataService_;
  std::shared_ptr<DBSearcher> db_;
};

// The handler with the package-metadata service client made as the server
// makes it (user agent "enrichment", no sender, no key, default batches);
// opts points the client elsewhere (tests reach a loopback fake that way).
std::shared_ptr<APIHandler> NewAPIHandler(enrichment::Service enrichment, std::shared_ptr<DBSearcher> db,
                                          enrichment::MetadataServiceOptions opts = {});

// The six routes at the top level of router.
void registerAPIRoutes(net::Router& router, std::shared_ptr<const APIHandler> api);

}  // namespace tarnwick::web
