#pragma once
// Records one file of a package version as the proxy does after a fetch:
// the package, version and artifact rows, with the bytes stored under key
// (no blob, as for a cleared row, when bytes is empty).
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "base/io.h"
#include "identity/packageurl/keys.h"
#include "identity/purl/ecosystem.h"
#include "store/database/db.h"
#include "store/storage/storage.h"

namespace testsupport {

inline tarnwick::base::Status StoreCachedFile(tarnwick::database::DB& db, tarnwick::storage::Storage& st,
                                              std::string_view eco, std::string_view name, std::string_view version,
                                              std::string_view filename, const std::string& bytes,
                                              std::string_view key) {
  using namespace tarnwick;
  database::Package p;
  p.Ecosystem = std::string(eco);
  p.Name = std::string(name);
  p.PURL = purl::MakePURLString(eco, name, "");
  database::Version v;
  v.PackagePURL = p.PURL;
  v.PURL = packageurl::WithVersionString(p.PURL, version);
  if (v.PURL.empty()) return base::Failf("no package URL for {}@{}", name, version);
  database::Artifact a;
  a.VersionPURL = v.PURL;
  a.Filename = std::string(filename);
  a.UpstreamURL = "https://registry.example/" + a.Filename;
  if (!bytes.empty()) {
    auto r = base::NewStringReader(bytes);
    auto stored = st.Store(base::Context(), key, *r);
    if (!stored) return base::Fail(stored.error());
    a.StoragePath = std::string(key);
    a.Size = static_cast<int64_t>(bytes.size());
    a.ContentHash = stored->SHA256;
    a.FetchedAt = base::Now();
  }
  return db.RecordCachedArtifact(p, v, a);
}

// Whether the proxy whose database is at dbPath (a SQLite file, or a
// PostgreSQL URL) has recorded the file as cached, waiting up to limit for
// it. A miss reaches its client while it is being stored and its row is
// written a moment after the last byte, so a test that takes the upstream
// or the database away, or asks about the file, next waits for the row
// first. A row whose cached copy was deleted does not count: the next
// fetch stores the file again.
inline bool WaitRecorded(const std::string& dbPath, std::string_view versionPURL, std::string_view filename,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  using namespace tarnwick;
  const auto until = std::chrono::steady_clock::now() + limit;
  const bool postgres = dbPath.starts_with("postgres://") || dbPath.starts_with("postgresql://");
  for (;;) {
    if (auto db = postgres ? database::OpenPostgres(dbPath) : database::Open(dbPath)) {
      auto row = (*db)->GetArtifact(versionPURL, filename);
      (void)(*db)->Close();
      if (row && row->has_value() && (*row)->IsCached()) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testsupport
