#pragma once
// Records one file of a package version as the proxy does after a fetch:
// the package, version and artifact rows, with the bytes stored under key
// (no blob, as for a cleared row, when bytes is empty).
#include <fmt/format.h>

#include <string>
#include <string_view>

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

}  // namespace testsupport
