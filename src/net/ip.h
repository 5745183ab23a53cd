#pragma once
// IP address texts, read one way for the whole HTTP client side: the proxy
// bypass list and the address guard agree on what is an address.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::net {

// Sixteen bytes; an IPv4 address is held in its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so one address compares equal however it was written.
using IPAddr = std::array<uint8_t, 16>;

// A dotted-decimal IPv4 or a textual IPv6 address, without brackets or a
// zone; nothing for anything else, host names included.
std::optional<IPAddr> ParseIP(std::string_view s);

// Whether addr is an IPv4 address (in its mapped form).
bool IsIPv4(const IPAddr& addr);

// The usual text: dotted decimal for IPv4 (also when it arrived mapped),
// the shortest form for IPv6.
std::string FormatIP(const IPAddr& addr);

// The address of a socket address (AF_INET or AF_INET6); nothing for other
// families. sa points at a struct sockaddr.
std::optional<IPAddr> IPFromSockaddr(const void* sa);

}  // namespace tarnwick::net
