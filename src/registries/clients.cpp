// The registry clients this program is built with. A new client adds its
// line here; nothing else registers one.
#include "registries/core/registry.h"
#include "registries/npm/npm.h"

namespace tarnwick::core {

std::vector<Registration> BuiltinClients() {
  std::vector<Registration> out;
  out.push_back(npm::Registration());
  return out;
}

}  // namespace tarnwick::core
