#pragma once
// The Helm client: a chart repository publishes one index document listing
// every chart version with its metadata and download URLs. Every operation
// reads that document afresh and answers from one chart's entries; the
// download URLs of the last index read are kept for the Download builder.
//
// A client works on the repository its caller names, by its base URL or by
// the URL of its index; there is no default repository.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "registries/core/registry.h"
#include "registries/helm/index.h"

namespace tarnwick::helm {

inline constexpr std::string_view kEcosystem = "helm";

// The index URL of a repository named by its base URL or by the index URL.
std::string buildIndexURL(std::string_view baseURL);

class URLs final : public core::URLBuilder {
 public:
  explicit URLs(std::string indexURL) : indexURL_(std::move(indexURL)) {}
  std::string Documentation(std::string_view name, std::string_view version) const override;
  // From the client's most recent successful index read; empty before one.
  std::string Download(std::string_view name, std::string_view version) const override;
  std::string PURL(std::string_view name, std::string_view version) const override;
  std::string Registry(std::string_view name, std::string_view version) const override;

  using downloadTable = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;
  void setDownloads(downloadTable table) const;

 private:
  std::string indexURL_;
  mutable std::shared_mutex mu_;
  mutable downloadTable downloads_;
};

class Registry final : public core::Registry {
 public:
  Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c);

  std::string Ecosystem() const override { return std::string(kEcosystem); }
  base::Result<std::vector<core::Dependency>> FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                std::string_view version) const override;
  base::Result<std::vector<core::Maintainer>> FetchMaintainers(const base::Context& ctx,
                                                               std::string_view name) const override;
  base::Result<std::optional<core::Package>> FetchPackage(const base::Context& ctx, std::string_view name) const override;
  base::Result<std::vector<core::Version>> FetchVersions(const base::Context& ctx, std::string_view name) const override;
  const core::URLBuilder& URLs() const override { return urls_; }

 private:
  base::Result<indexFile> fetchIndex(const base::Context& ctx) const;
  base::Result<std::vector<chartVersion>> fetchChart(const base::Context& ctx, std::string_view name) const;

  std::string indexURL_;
  std::shared_ptr<const client::Client> client_;
  helm::URLs urls_;
};

core::Registration Registration();

}  // namespace tarnwick::helm
