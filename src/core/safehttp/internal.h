#pragma once
// Pieces of the guard shared by its two source files.
#include <set>
#include <string>
#include <string_view>

#include "core/safehttp/safehttp.h"

namespace tarnwick::safehttp {

// Lower case, without port, brackets, surrounding space or a trailing dot.
std::string normalizeHost(std::string_view host);

// The policy of one Options; never changed once built.
class ipGate {
 public:
  explicit ipGate(const Options& opts);
  base::Status checkHost(std::string_view host, const net::IPAddr& ip) const;

 private:
  bool allowLoopback;
  bool allowPrivate;
  std::set<std::string, std::less<>> allowPrivateHosts;
};

}  // namespace tarnwick::safehttp
