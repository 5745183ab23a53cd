#pragma once
// Homebrew under /homebrew: every path of the formula API is relayed to the
// configured API upstream through the metadata cache, byte for byte. The
// bottles themselves are container images: the container handler serves
// them under /v2 with names beginning "homebrew/core/" from the bottle
// registry, and BottleImage names the image of one formula version for the
// mirror.
//
// The handler holds no mutable state; any number of requests and mirror
// workers may use it at once.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "handlers/oci/mirror.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class Proxy;
class ContainerHandler;

// The part of a formula document that bottle names depend on.
struct homebrewFormula {
  std::string StableVersion;  // versions.stable
  int64_t Revision = 0;       // revision
  int64_t BottleRebuild = 0;  // bottle.stable.rebuild
  size_t BottleFiles = 0;     // members of bottle.stable.files
};

// Formula documents are small; one that does not end within this many
// bytes is refused rather than read without bound.
inline constexpr int64_t kMaxHomebrewFormulaSize = 1 << 20;

class HomebrewHandler {
 public:
  // The API URL loses one trailing "/".
  HomebrewHandler(std::shared_ptr<Proxy> proxy, std::string_view apiURL);

  // One handler for every path below the mount, which is stripped before it.
  net::Handler Routes();
  void serveAPI(net::ResponseWriter& w, net::Request& r) const;

  // The image of a formula version's bottle: an empty registry (the
  // container handler picks the bottle registry by the name), the name
  // under "homebrew/core/" and one tag.
  base::Result<ImageRef> BottleImage(const base::Context& ctx, std::string_view formula,
                                     std::string_view version) const;
  // The formula document, read from upstream each time: it is not cached.
  base::Result<homebrewFormula> fetchFormula(const base::Context& ctx, std::string_view formula) const;

  const std::string& apiUpstream() const { return apiUpstream_; }

 private:
  std::shared_ptr<Proxy> proxy_;
  std::string apiUpstream_;
};

std::shared_ptr<HomebrewHandler> NewHomebrewHandler(std::shared_ptr<Proxy> proxy, std::string_view apiURL);

// Routes names below "homebrew/core" to the bottle registry and refuses
// every other name below "homebrew".
void RegisterHomebrewArtifacts(ContainerHandler& containers, std::string_view bottleRegistryURL);

// The metadata cache key of an API path (escaped, without its leading "/")
// and raw query.
std::string homebrewMetadataCacheKey(std::string_view path, std::string_view rawQuery);

// A formula document's members that bottle names depend on; other members
// are ignored, a member of the wrong type fails.
base::Result<homebrewFormula> decodeHomebrewFormula(std::string_view doc);

}  // namespace tarnwick::handler
