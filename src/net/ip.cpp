#include "net/ip.h"

#include <boost/asio/ip/address.hpp>

#include <string>

namespace tarnwick::net {

std::optional<IPAddr> ParseIP(std::string_view s) {
  // A zone ("fe80::1%eth0") names an interface, not an address.
  if (s.empty() || s.size() > 64 || s.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  boost::asio::ip::address a = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  if (a.is_v4()) return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

bool IsIPv4(const IPAddr& addr) {
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(prefix, prefix + 12, addr.begin());
}

}  // namespace tarnwick::net
