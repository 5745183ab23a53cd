#pragma once
// The Julia package server under /julia: registry lists (cached documents,
// served as they came), registry snapshots, package sources and artifacts
// (content-addressed tarballs, fetched once and served from the cache), and
// /meta passed through.
//
// Clients name packages by UUID and tree hash only. So that the cache shows
// them under their registry names, the handler keeps a map from UUID to
// name read from the General registry's Registry.toml: loaded on the first
// package request that needs it, and reloaded in the background when a
// client downloads the General snapshot the registry list names as
// current. A package with no name in the map is recorded under its UUID.
//
// One handler serves every request at once. The map is replaced whole by
// each load and never changed in place, so a reader holding the old one is
// never disturbed; loads run one at a time.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "core/artifacts/artifacts.h"
#include "handlers/julia/registry.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class Proxy;

// The public package server, asked when none is configured.
inline constexpr std::string_view kDefaultJuliaUpstream = "https://pkg.julialang.org";

// Starts a task that outlives the request which asked for it; the server
// runs it in its background group, whose context ends at shutdown.
using juliaTaskStarter = std::function<void(std::function<void(const base::Context&)>)>;

class JuliaHandler : public std::enable_shared_from_this<JuliaHandler> {
 public:
  // The upstream loses every trailing "/"; empty selects the public server.
  JuliaHandler(std::shared_ptr<Proxy> proxy, std::string_view upstreamURL);

  net::Handler Routes();
  // Where background reloads run; without one they run on a pooled thread
  // of their own.
  void SetTaskStarter(juliaTaskStarter start) { startTask_ = std::move(start); }

  const std::string& upstreamURL() const { return upstreamURL_; }

  void handleRegistries(net::ResponseWriter& w, net::Request& r);
  void handleRegistry(net::ResponseWriter& w, net::Request& r);
  void handlePackage(net::ResponseWriter& w, net::Request& r);
  void handleArtifact(net::ResponseWriter& w, net::Request& r);
  void proxyUpstream(net::ResponseWriter& w, net::Request& r);

  // The name map.
  std::string resolveName(std::string_view uuid) const;
  base::Status ensureNames(const base::Context& ctx);
  bool namesLoaded() const;
  std::string currentNamesHash() const;
  base::Status loadNamesFromUpstream(const base::Context& ctx);
  base::Result<std::string> fetchGeneralRegistryHash(const base::Context& ctx);
  void refreshNamesFromRegistry(const base::Context& ctx, std::string_view uuid, std::string_view hash);
  base::Status loadRegistryTarball(const base::Context& ctx, std::string_view uuid, std::string_view hash);

 private:
  void serveTarball(net::ResponseWriter& w, net::Request& r, std::string_view name, std::string_view hash,
                    std::string_view failure);
  std::optional<CacheResult> cachedPackage(const base::Context& ctx, std::string_view hash);

  std::shared_ptr<Proxy> proxy_;
  std::string upstreamURL_;
  juliaTaskStarter startTask_;

  mutable std::shared_mutex mu_;  // over names_ and namesHash_
  std::shared_ptr<const juliaNameMap> names_;
  std::string namesHash_;
  std::mutex loadMu_;  // one load at a time; taken before mu_
};

std::shared_ptr<JuliaHandler> NewJuliaHandlerWithUpstream(std::shared_ptr<Proxy> proxy, std::string_view upstreamURL);

struct juliaDownload {
  std::string URL;
  std::string Filename;
};
// The URL and cached file name of a package's source for the mirror: the
// same the package route fetches, so the mirror's copy is the one that
// route serves.
base::Result<juliaDownload> JuliaPackageDownload(std::string_view upstreamURL, std::string_view uuid,
                                                 std::string_view treeHash);

}  // namespace tarnwick::handler
