#pragma once
// The download-URL resolver: ecosystem, package name and version in, the
// upstream URL and file name of that version's artifact out. Eight
// ecosystems follow a fixed template over a base URL that the configuration
// may replace. A registry client registered for an ecosystem is asked
// instead, and the URLs it offers are checked before they are trusted.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/fetch/registry_records.h"
#include "core/safehttp/safehttp.h"

namespace tarnwick::fetch {

inline const base::Error ErrUnsupportedEcosystem = base::Error::New("unsupported ecosystem");
inline const base::Error ErrNoArtifactMatch = base::Error::New("no artifact matches the requested file");
inline const base::Error ErrNoDownloadURL = base::Error::New("no download URL available");
inline const base::Error ErrUnsafeDownloadURL = base::Error::New("unsafe download URL from registry metadata");

struct ResolveOptions {
  std::string Filename;   // when set, the resolved file name must equal it
  std::string Integrity;  // when set, the resolved integrity must be one of its space-separated entries
  // "arch", "distro", "subdir", "build": choose among several files of a
  // version in registry metadata.
  std::map<std::string, std::string> Qualifiers;
};

struct ArtifactInfo {
  std::string URL;
  std::string Filename;
  std::string Integrity;  // empty from the templates
  int64_t Size = 0;       // 0 from the templates
};

// What the resolver reads of a registry client: its versions and their
// files (only text metadata takes part in a choice) and its link builder.
using RegistryArtifact = core::Artifact;
using RegistryVersion = core::Version;
using RegistryURLBuilder = core::URLBuilder;
class Registry {
 public:
  virtual ~Registry() = default;
  virtual std::string Ecosystem() const = 0;
  virtual base::Result<std::vector<RegistryVersion>> FetchVersions(const base::Context& ctx,
                                                                   std::string_view name) = 0;
  virtual const RegistryURLBuilder& URLs() const = 0;
};

class Resolver {
 public:
  base::Result<ArtifactInfo> Resolve(const base::Context& ctx, std::string_view ecosystem, std::string_view name,
                                     std::string_view version) const;
  base::Result<ArtifactInfo> ResolveWithOptions(const base::Context& ctx, std::string_view ecosystem,
                                                std::string_view name, std::string_view version,
                                                const ResolveOptions& opts) const;
  // Registers a client under its ecosystem's package-URL type, replacing an
  // earlier one. Only before the resolver is shared: it takes no lock.
  void RegisterRegistry(std::shared_ptr<Registry> r);

  // The base URL used for a package-URL type; empty when none.
  std::string BaseURL(std::string_view type) const;

 private:
  friend Resolver NewResolver(std::vector<std::function<void(Resolver&)>> opts);
  friend std::function<void(Resolver&)> WithBaseURLs(const std::map<std::string, std::string>& urls);
  base::Result<ArtifactInfo> fromRegistry(const base::Context& ctx, Registry& reg, std::string_view name,
                                          std::string_view version, const ResolveOptions& opts) const;
  base::Status checkURL(std::string_view url) const;

  std::map<std::string, std::shared_ptr<Registry>, std::less<>> registries;
  std::map<std::string, std::string, std::less<>> baseURLs;
  // Judges the addresses of download URLs taken from registry metadata;
  // nothing loosens the policy, so loopback and private hosts are refused.
  safehttp::Options addrPolicy;
  safehttp::HostIPChecker ipChecker;
};

using ResolverOption = std::function<void(Resolver&)>;

// For each entry with a URL: the ecosystem's package-URL type gets that
// base URL, trailing slashes removed. Entries without a URL keep the default.
ResolverOption WithBaseURLs(const std::map<std::string, std::string>& urls);

Resolver NewResolver(std::vector<ResolverOption> opts = {});

}  // namespace tarnwick::fetch
