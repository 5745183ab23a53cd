// The registry clients this program is built with. A new client adds its
// line here; nothing else registers one.
#include "registries/core/registry.h"

namespace tarnwick::core {

std::vector<Registration> BuiltinClients() {
  std::vector<Registration> out;
  return out;
}

}  // namespace tarnwick::core
