// The protocol handlers, one per ecosystem, in mounting order.
#include "core/policy/package_routes.h"
#include "core/proxy.h"
#include "handlers/apk/handler.h"
#include "handlers/arch/handler.h"
#include "handlers/cargo/handler.h"
#include "handlers/chef/handler.h"
#include "handlers/composer/handler.h"
#include "handlers/conan/handler.h"
#include "handlers/conda/handler.h"
#include "handlers/cran/handler.h"
#include "handlers/debian/handler.h"
#include "handlers/freebsd/handler.h"
#include "handlers/generic/handler.h"
#include "handlers/golang/handler.h"
#include "handlers/gradle/handler.h"
#include "handlers/helm/handler.h"
#include "handlers/hex/handler.h"
#include "handlers/homebrew/handler.h"
#include "handlers/julia/handler.h"
#include "handlers/maven/handler.h"
#include "handlers/npm/handler.h"
#include "handlers/nuget/handler.h"
#include "handlers/oci/handler.h"
#include "handlers/pub/handler.h"
#include "handlers/pypi/handler.h"
#include "handlers/rpm/handler.h"
#include "handlers/rubygems/handler.h"
#include "handlers/swift/handler.h"
#include "server/server.h"

namespace tarnwick::server {

// The container handler of the /v2 mount; the mirror builds its own the
// same way, so bottles are found under the same names by both.
std::shared_ptr<handler::ContainerHandler> newContainerHandler(const config::Config& cfg,
                                                               const std::shared_ptr<handler::Proxy>& proxy) {
  // The OCI upstream map goes in by address, not by value, beside the default registry and the
  // base URL.
  auto h = handler::NewContainerHandlerWithRegistry(proxy, cfg.BaseURL, cfg.Upstream.OCIDefault, &cfg.Upstream.OCI);
  // Mirrored registries are set before the routes are taken or the handler is handed out.
  h->SetMirroredRegistries(cfg.Upstream.OCIMirrors);
  // The Homebrew artifact settings are registered on the container handler, so both the /v2 mount
  // and newMirror's handler carry them.
  handler::RegisterHomebrewArtifacts(*h, cfg.Upstream.HomebrewArtifact);
  return h;
}

std::vector<protocolMount> protocolHandlers(const config::Config& cfg, const std::shared_ptr<handler::Proxy>& proxy,
                                            const backgroundStarter& background) {
  // Each entry pairs a path prefix with the handler serving it; the vector keeps the order of the
  // push_back calls below.
  std::vector<protocolMount> mounts;
  auto npm = handler::NewNPMHandler(proxy, cfg.BaseURL, cfg.Upstream.Npm);
  // The package routes are set before Routes() is taken; mirrorVersionsURL looks up names in the
  // same npm routes.
  npm->WithPackageRoutes(handler::newPackageRoutes(cfg.Upstream.NpmRoutes));
  mounts.push_back({"/npm", npm->Routes()});
  // Cargo takes two upstreams: the index and a separate download base.
  auto cargo = handler::NewCargoHandler(proxy, cfg.BaseURL, cfg.Upstream.Cargo, cfg.Upstream.CargoDownload);
  net::Handler cargoRoutes = cargo->Routes();
  // The lambda captures the handler beside its routes, keeping the handler alive as long as the
  // mount; most mounts below follow the same pattern.
  mounts.push_back({"/cargo", [cargo, cargoRoutes](net::ResponseWriter& w, net::Request& req) { cargoRoutes(w, req); }});
  auto gem = handler::NewGemHandlerWithUpstream(proxy, cfg.BaseURL, cfg.Upstream.Gem);
  net::Handler gemRoutes = gem->Routes();
  mounts.push_back({"/gem", [gem, gemRoutes](net::ResponseWriter& w, net::Request& req) { gemRoutes(w, req); }});
  auto golang = handler::NewGoHandlerWithUpstream(proxy, cfg.BaseURL, cfg.Upstream.Go);
  // The checksum database settings and the vulnerability database go in before the routes are
  // built.
  golang->SetSumDBOffline(cfg.Upstream.GoSumDBsOffline);
  golang->SetSumDBs(cfg.Upstream.GoSumDBs);
  golang->SetVulnDB(cfg.Upstream.GoVulnDB);
  net::Handler golangRoutes = golang->Routes();
  mounts.push_back({"/go", [golang, golangRoutes](net::ResponseWriter& w, net::Request& r) { golangRoutes(w, r); }});
  // The PyPI routes do not own their handler: the mount keeps it alive.
  auto pypi = handler::NewPyPIHandlerWithUpstreams(proxy, cfg.BaseURL, cfg.Upstream.PyPI, cfg.Upstream.PyPIDownload);
  net::Handler pypiRoutes = pypi->Routes();
  mounts.push_back({"/pypi", [pypi, pypiRoutes](net::ResponseWriter& w, net::Request& req) { pypiRoutes(w, req); }});
  auto maven = handler::NewMavenHandler(proxy, cfg.BaseURL, cfg.Upstream.Maven, cfg.Upstream.GradlePluginPortal);
  // The extra repositories and the checksum switch are chained onto the handler before its routes
  // are taken.
  maven->WithRepositories(cfg.Upstream.MavenRepositories).WithoutChecksums(cfg.Upstream.MavenWithoutChecksums);
  // This is mounted with Routes() alone, without the handler captured beside it; npm, composer,
  // the system repositories and Julia are mounted the same way.
  mounts.push_back({"/maven", maven->Routes()});
  // The build cache's routes do not own their handler either.
  auto gradle = std::make_shared<handler::GradleBuildCacheHandler>(proxy);
  net::Handler gradleRoutes = gradle->Routes();
  mounts.push_back(
      {"/gradle", [gradle, gradleRoutes](net::ResponseWriter& w, net::Request& req) { gradleRoutes(w, req); }});
  // NuGet gets a separate search upstream beside its main one.
  auto nuget = handler::NewNuGetHandlerWithUpstreams(proxy, cfg.BaseURL, cfg.Upstream.NuGet, cfg.Upstream.NuGetSearch);
  net::Handler nugetRoutes = nuget->Routes();
  mounts.push_back({"/nuget", [nuget, nugetRoutes](net::ResponseWriter& w, net::Request& req) { nugetRoutes(w, req); }});
  auto composer = handler::NewComposerHandlerWithUpstreams(proxy, cfg.BaseURL, cfg.Upstream.Composer,
                                                           cfg.Upstream.ComposerRepository);
  // Composer has package routes like npm's; mirrorVersionsURL refuses names that they match.
  composer->WithPackageRoutes(handler::newPackageRoutes(cfg.Upstream.ComposerRoutes));
  mounts.push_back({"/composer", composer->Routes()});
  // The system package repositories.
  auto apk = handler::NewAPKHandler(proxy, cfg.BaseURL, cfg.Upstream.APK);
  mounts.push_back({"/apk", apk->Routes()});
  auto arch = handler::NewArchHandler(proxy, cfg.BaseURL, cfg.Upstream.Arch);
  mounts.push_back({"/arch", arch->Routes()});
  auto freebsd = handler::NewFreeBSDHandler(proxy, cfg.BaseURL, cfg.Upstream.FreeBSD);
  mounts.push_back({"/freebsd", freebsd->Routes()});
  // Debian takes its default upstream plus a list of further repositories.
  auto debian = handler::NewDebianHandler(proxy, cfg.BaseURL, cfg.Upstream.Debian, cfg.Upstream.DebianRepositories);
  mounts.push_back({"/debian", debian->Routes()});
  auto rpm = handler::NewRPMHandlerWithUpstream(proxy, cfg.BaseURL, cfg.Upstream.RPM);
  mounts.push_back({"/rpm", rpm->Routes()});
  auto conda = handler::NewCondaHandlerWithUpstream(proxy, cfg.BaseURL, cfg.Upstream.Conda);
  net::Handler condaRoutes = conda->Routes();
  mounts.push_back({"/conda", [conda, condaRoutes](net::ResponseWriter& w, net::Request& req) { condaRoutes(w, req); }});
  // Homebrew gets no base URL, only the configured API upstream.
  auto homebrew = handler::NewHomebrewHandler(proxy, cfg.Upstream.HomebrewAPI);
  net::Handler homebrewRoutes = homebrew->Routes();
  mounts.push_back({"/homebrew", [homebrew, homebrewRoutes](net::ResponseWriter& w, net::Request& req) {
                      homebrewRoutes(w, req);
                    }});
  // This is built through newContainerHandler, so this mount and the mirror's handler share one
  // setup.
  auto oci = newContainerHandler(cfg, proxy);
  net::Handler ociRoutes = oci->Routes();
  mounts.push_back({"/v2", [oci, ociRoutes](net::ResponseWriter& w, net::Request& req) { ociRoutes(w, req); }});
  // Hex takes a repository upstream and a separate API upstream; mirrorVersionsURL lists from the
  // API one.
  auto hex = handler::NewHexHandlerWithUpstreams(proxy, cfg.BaseURL, cfg.Upstream.Hex, cfg.Upstream.HexAPI);
  net::Handler hexRoutes = hex->Routes();
  mounts.push_back({"/hex", [hex, hexRoutes](net::ResponseWriter& w, net::Request& req) { hexRoutes(w, req); }});
  auto pub = handler::NewPubHandlerWithUpstream(proxy, cfg.BaseURL, cfg.Upstream.Pub);
  net::Handler pubRoutes = pub->Routes();
  mounts.push_back({"/pub", [pub, pubRoutes](net::ResponseWriter& w, net::Request& req) { pubRoutes(w, req); }});
  auto chef = handler::NewChefHandler(proxy, cfg.BaseURL, cfg.Upstream.Chef);
  net::Handler chefRoutes = chef->Routes();
  mounts.push_back({"/chef", [chef, chefRoutes](net::ResponseWriter& w, net::Request& req) { chefRoutes(w, req); }});
  auto swift = handler::NewSwiftHandler(proxy, cfg.BaseURL, cfg.Upstream.Swift);
  net::Handler swiftRoutes = swift->Routes();
  mounts.push_back({"/swift", [swift, swiftRoutes](net::ResponseWriter& w, net::Request& req) { swiftRoutes(w, req); }});
  // The routes refuse a decoded "?" or "#" themselves, as apk's and
  // Debian's do.
  auto cran = handler::NewCRANHandlerWithUpstream(proxy, cfg.BaseURL, cfg.Upstream.CRAN);
  net::Handler cranRoutes = cran->Routes();
  mounts.push_back({"/cran", [cran, cranRoutes](net::ResponseWriter& w, net::Request& req) { cranRoutes(w, req); }});
  auto conan = handler::NewConanHandlerWithUpstream(proxy, cfg.BaseURL, cfg.Upstream.Conan);
  net::Handler conanRoutes = conan->Routes();
  mounts.push_back({"/conan", [conan, conanRoutes](net::ResponseWriter& w, net::Request& req) { conanRoutes(w, req); }});
  // The Julia routes own their handler, whose name-map reloads run in the
  // server's background group.
  auto julia = handler::NewJuliaHandlerWithUpstream(proxy, cfg.Upstream.Julia);
  // The handler is given the server's background starter before its routes are taken.
  julia->SetTaskStarter(background);
  mounts.push_back({"/julia", julia->Routes()});
  // Helm also gets the OCI default and the OCI registry map beside the upstream.helm repositories.
  auto helm = handler::NewHelmHandlerWithOCIRegistries(proxy, cfg.BaseURL, cfg.Upstream.Helm,
                                                      cfg.Upstream.OCIDefault, cfg.Upstream.OCI);
  net::Handler helmRoutes = helm->Routes();
  mounts.push_back({"/helm", [helm, helmRoutes](net::ResponseWriter& w, net::Request& req) { helmRoutes(w, req); }});
  // The generic artifacts are passed by address, and the path list is set before the routes are
  // taken.
  auto generic = handler::NewGenericHandler(proxy, cfg.Upstream.Generic, &cfg.Upstream.GenericArtifacts);
  generic->WithPaths(cfg.Upstream.GenericPaths);
  net::Handler genericRoutes = generic->Routes();
  mounts.push_back(
      {"/generic", [generic, genericRoutes](net::ResponseWriter& w, net::Request& req) { genericRoutes(w, req); }});
  // Every mount built here is returned; none depends on the configuration to be present.
  return mounts;
}

}  // namespace tarnwick::server
