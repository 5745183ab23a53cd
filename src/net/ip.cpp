/*
 * Converts IP address texts and socket addresses into one sixteen-byte form and back. ParseIP and
 * IPFromSockaddr widen IPv4 to the IPv4-mapped form, which IsIPv4 recognises and FormatIP uses to
 * choose between dotted decimal and compressed IPv6 text.
 */
#include "net/ip.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>

#include <cstring>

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

std::string FormatIP(const IPAddr& addr) {
  std::string out;
  if (IsIPv4(addr)) {
    for (int i = 12; i < 16; ++i) {
      if (i > 12) out.push_back('.');
      out += std::to_string(addr[i]);
    }
    return out;
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(addr[2 * i] << 8 | addr[2 * i + 1]);
  // A run replaces best only when it is strictly longer, so the first of two equal runs wins:
  // 2001:db8:0:0:1:0:0:1 prints as "2001:db8::1:0:0:1".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group stays "0"; only runs of two or more are shortened.
  if (best_len < 2) best = -1;
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // No colon goes right after "::", since it already separates the groups on both sides.
    if (i > 0 && i != best + best_len) out.push_back(':');
    uint16_t g = groups[i];
    bool started = false;
    // Leading zero nibbles are dropped but the last nibble is always written: 0x0db8 prints "db8"
    // and 0 prints "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (g >> shift) & 0xf;
      if (d == 0 && !started && shift > 0) continue;
      started = true;
      out.push_back(hex[d]);
    }
  }
  return out;
}

std::optional<IPAddr> IPFromSockaddr(const void* sa) {
  sa_family_t family;
  // The family and the struct are copied out with memcpy, so sa needs no particular alignment or
  // struct type.
  std::memcpy(&family, static_cast<const char*>(sa) + offsetof(sockaddr, sa_family), sizeof family);
  if (family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, boost::asio::ip::address_v4(b)).to_bytes();
  }
  if (family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    IPAddr a;
    std::memcpy(a.data(), &in6.sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

}  // namespace tarnwick::net
