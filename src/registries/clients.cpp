// The registry clients this program is built with. A new client adds its
// line here; nothing else registers one.
#include "registries/core/registry.h"
#include "registries/apk/apk.h"
#include "registries/cargo/cargo.h"
#include "registries/conda/conda.h"
#include "registries/cran/cran.h"
#include "registries/golang/golang.h"
#include "registries/hackage/hackage.h"
#include "registries/helm/helm.h"
#include "registries/hex/hex.h"
#include "registries/homebrew/homebrew.h"
#include "registries/julia/julia.h"
#include "registries/maven/maven.h"
#include "registries/npm/npm.h"
#include "registries/nuget/nuget.h"
#include "registries/packagist/packagist.h"
#include "registries/pub/pub.h"
#include "registries/pypi/pypi.h"
#include "registries/rubygems/rubygems.h"
#include "registries/swift/swift.h"
#include "registries/clojars/clojars.h"
#include "registries/cocoapods/cocoapods.h"
#include "registries/cpan/cpan.h"
#include "registries/deno/deno.h"
#include "registries/dub/dub.h"
#include "registries/elm/elm.h"
#include "registries/githubactions/githubactions.h"
#include "registries/haxelib/haxelib.h"
#include "registries/luarocks/luarocks.h"
#include "registries/nimble/nimble.h"
#include "registries/terraform/terraform.h"

namespace tarnwick::core {

// Builds a fresh list on every call, with one Registration per built-in client taken from that
// client's own Registration function. Twenty-nine are pushed, in the fixed order below, which
// differs from the include order above.
std::vector<Registration> BuiltinClients() {
  std::vector<Registration> out;
  // Every entry is produced by a call with no arguments, so any default base URL comes from inside
  // each client's own Registration, as cargo's uses its kDefaultURL.
  out.push_back(npm::Registration());
  out.push_back(pypi::Registration());
  out.push_back(rubygems::Registration());
  out.push_back(cargo::Registration());
  out.push_back(packagist::Registration());
  out.push_back(nuget::Registration());
  out.push_back(golang::Registration());
  out.push_back(maven::Registration());
  // apk is registered like the rest, even though its client has no default repository of its own.
  out.push_back(apk::Registration());
  out.push_back(helm::Registration());
  out.push_back(swift::Registration());
  out.push_back(githubactions::Registration());
  out.push_back(clojars::Registration());
  out.push_back(cocoapods::Registration());
  out.push_back(cpan::Registration());
  out.push_back(deno::Registration());
  out.push_back(dub::Registration());
  out.push_back(elm::Registration());
  out.push_back(haxelib::Registration());
  out.push_back(luarocks::Registration());
  out.push_back(nimble::Registration());
  out.push_back(terraform::Registration());
  out.push_back(hex::Registration());
  out.push_back(pub::Registration());
  out.push_back(conda::Registration());
  out.push_back(homebrew::Registration());
  out.push_back(julia::Registration());
  out.push_back(cran::Registration());
  // A new client needs its header included above and its own push here.
  out.push_back(hackage::Registration());
  // Returned by value, so each caller gets its own copy of the list.
  return out;
}

}  // namespace tarnwick::core
