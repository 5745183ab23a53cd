#pragma once
// The Go module client. Module facts come from a module proxy (the version
// list, each version's .info and .mod), and, when the client talks to the
// public proxy, first from the public package-discovery site's API, which
// also knows licences, the repository and retracted or deprecated versions.
// Any failure on the discovery side falls back to the proxy.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "registries/core/registry.h"
#include "registries/golang/modfile.h"

namespace tarnwick::golang {

inline constexpr std::string_view kEcosystem = "golang";

// The public module proxy and the discovery site. Only a client on exactly
// that proxy uses the discovery API (a mirror or private proxy may serve
// modules the site has never seen). Tests point both at a fake.
struct Endpoints {
  std::string Proxy = "https://proxy.golang.org";
  std::string Discovery = "https://pkg.go.dev";
};
Endpoints PublicEndpoints();
void SetPublicEndpoints(Endpoints e);

class URLs final : public core::URLBuilder {
 public:
  explicit URLs(std::string baseURL) : baseURL_(std::move(baseURL)) {}
  std::string Documentation(std::string_view path, std::string_view version) const override;
  std::string Download(std::string_view path, std::string_view version) const override;
  std::string PURL(std::string_view path, std::string_view version) const override;
  std::string Registry(std::string_view path, std::string_view version) const override;

 private:
  std::string baseURL_;
};

class Registry final : public core::Registry {
 public:
  Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c);

  std::string Ecosystem() const override { return std::string(kEcosystem); }
  // From the proxy's .mod file, never the discovery API.
  base::Result<std::vector<core::Dependency>> FetchDependencies(const base::Context& ctx, std::string_view path,
                                                                std::string_view version) const override;
  // Neither side names maintainers: always empty, without a request.
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view path) const override;
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view path) const override;
  // From the proxy: the listed order, one .info request per version (a
  // failing one leaves that version undated); an empty list is no failure.
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view path) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

  // The proxy's @latest version; a 404 is returned as it is.
  base::Result<std::string> LatestVersion(const base::Context& ctx, std::string_view path) const;

  // The discovery API base, empty when the proxy is not the public one.
  const std::string& discoveryURL() const { return discoveryURL_; }

 private:
  base::Result<core::Package> discoveryPackage(const base::Context& ctx, std::string_view path) const;
  base::Result<std::vector<core::Version>> discoveryVersions(const base::Context& ctx, std::string_view path) const;
  base::Result<std::vector<std::string>> list(const base::Context& ctx, std::string_view path) const;
  base::Result<std::string> proxyURL(std::string_view path, std::string_view suffix) const;

  std::string baseURL_;
  std::string discoveryURL_;
  std::shared_ptr<const client::Client> client_;
  golang::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::golang
