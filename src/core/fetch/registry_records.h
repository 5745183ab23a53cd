#pragma once
// The records a registry client returns for a version and its files, and
// its link builder. Defined here, below both the registry clients
// (src/registries, which add the rest of the interface) and the download-URL
// resolver that reads them, so there is one definition of each.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/clock.h"

namespace tarnwick::core {

// Extras of a record: JSON values under the keys each client documents, so
// that callers can write them out unchanged.
using Metadata = std::map<std::string, boost::json::value, std::less<>>;

struct Artifact {
  std::string URL;
  std::string Filename;
  std::string Integrity;  // "sha256-<digest>" as the registry encodes it
  int64_t Size = 0;       // 0 when unknown
  std::string MediaType;
  core::Metadata Metadata;
};

struct Version {
  std::string Number;
  base::Time PublishedAt;  // the zero time when unknown
  std::string Licenses;
  std::string Integrity;  // lower-case algorithm, "-", digest as delivered
  std::string Status;     // one of VersionStatus (registries/core/registry.h)
  std::vector<Artifact> Artifacts;
  core::Metadata Metadata;
};

// Links about a package, each from (name, version). The slot order is the
// one every client's URLs record keeps.
class URLBuilder {
 public:
  virtual ~URLBuilder() = default;
  virtual std::string Documentation(std::string_view name, std::string_view version) const = 0;
  // The version's artifact; empty without a version or when none can be formed.
  virtual std::string Download(std::string_view name, std::string_view version) const = 0;
  virtual std::string PURL(std::string_view name, std::string_view version) const = 0;
  // The package's (or the version's) page on the registry.
  virtual std::string Registry(std::string_view name, std::string_view version) const = 0;
};

}  // namespace tarnwick::core
