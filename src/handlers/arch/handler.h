#pragma once
// pacman repositories under /arch/<repository>/. Package archives and
// their signatures are cached artifacts. The sync databases (.db, .files,
// plain or compressed) and their detached signatures are kept as pairs:
// each database blob is stored under the digest of its content and a
// signature under the digest of the database it was fetched with, so the
// signature served always belongs to the exact database held. pacman
// checks one against the other; a new database published upstream between
// the two fetches would otherwise fail every client's sync until the next
// refresh.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/metadata/metadata.h"
#include "handlers/system/repositories.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "store/database/metadata.h"

namespace tarnwick::handler {

class Proxy;

inline constexpr std::string_view kDefaultArchRepositoryName = "archlinux";
inline constexpr std::string_view kDefaultArchRepository = "https://geo.mirror.pkgbuild.com";

inline const base::Error errArchSignatureUnpaired =
    base::Error::New("database signature could not be paired with the database");
inline const base::Error errArchDatabaseNotCached = base::Error::New("database could not be cached");

// One database of one repository: where its row, blob and signature live.
struct archDatabase {
  std::string databaseKey, databaseURL, signatureKey, signatureURL;
  // The key concurrent work on this database is shared under: kind
  // "database" for a refresh, "signature", NUL and a digest for pairing.
  std::string coalesceKey(std::string_view kind) const;
};

// "sha256:" and the lower-case hex SHA-256 of a database body.
std::string archDigest(std::string_view body);
// Blob paths: the database under its own digest, a signature and a
// missing-signature marker under the digest of the database they pair with.
std::string archBlobPath(std::string_view databaseKey, std::string_view digest);
std::string archSignaturePath(std::string_view signatureKey, std::string_view databaseDigest);
std::string archMissingSignaturePath(std::string_view signatureKey, std::string_view databaseDigest);

bool isArchDatabase(std::string_view filename);
bool isArchDatabaseSignature(std::string_view filename);
bool isArchPackage(std::string_view filename);
bool isArchPackageSignature(std::string_view filename);

// Name, version ([epoch:]pkgver-pkgrel) and architecture of a package
// archive or its signature; empty name when the file name does not parse.
struct archPackage {
  std::string name, version, arch;
};
archPackage parseArchPackage(std::string_view filename);

class ArchHandler : public std::enable_shared_from_this<ArchHandler> {
 public:
  ArchHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, const std::map<std::string, std::string>& repos);

  net::Handler Routes();

  const repositoryTable& repositories() const { return repositories_; }
  archDatabase database(std::string_view repository, std::string_view upstreamURL, std::string_view path) const;

  void handleDatabase(net::ResponseWriter& w, net::Request& r, const repositoryPath& at);
  void handleDatabaseSignature(net::ResponseWriter& w, net::Request& r, const repositoryPath& at);
  void handlePackageDownload(net::ResponseWriter& w, net::Request& r, const repositoryPath& at);
  void handleMetadata(net::ResponseWriter& w, net::Request& r, const repositoryPath& at);
  void proxyFile(net::ResponseWriter& w, net::Request& r, const repositoryPath& at);

 private:
  using row = database::MetadataCacheEntry;
  // A database answer and the row it came from, when it has one.
  struct stored {
    std::optional<row> current;
    metadataResult res;
  };
  struct found {
    bool hit = false;
    metadataResult res;
  };

  void dispatch(net::ResponseWriter& w, net::Request& r);

  metadataResult sharedRefresh(const base::Context& ctx, bool useFresh, const archDatabase& db);
  metadataResult refresh(const base::Context& ctx, std::optional<row> current, const archDatabase& db);
  stored fetchDatabase(const base::Context& ctx, const std::optional<row>& current, const archDatabase& db);
  stored storeDatabase(const base::Context& ctx, const upstreamMetadata& doc, const archDatabase& db);
  void touchDatabase(const row& current, const upstreamMetadata& doc);
  stored readDatabase(const base::Context& ctx, const row& current, const base::Error& cause);
  found cachedSignature(const base::Context& ctx, const archDatabase& db);
  found storedSignature(const base::Context& ctx, std::string_view databaseDigest, const archDatabase& db);
  std::string databaseDigest(const archDatabase& db);
  void storeSignature(const base::Context& ctx, std::string_view databaseDigest,
                      const std::optional<upstreamMetadata>& signature, const archDatabase& db);
  bool blobExists(const base::Context& ctx, std::string_view path);
  std::optional<row> metadataRow(std::string_view key);
  std::unique_lock<std::mutex> lock(const std::string& key);
  void writeMetadata(net::ResponseWriter& w, net::Request& r, std::string_view rowName, const metadataResult& res,
                     bool mayBeStale);

  std::shared_ptr<Proxy> proxy_;
  std::string proxyURL_;
  repositoryTable repositories_;
  std::mutex locksMu_;
  // Entries are never removed: one per database key ever stored.
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks_;
};

std::shared_ptr<ArchHandler> NewArchHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                            const std::map<std::string, std::string>& repositories);

}  // namespace tarnwick::handler
