// Namespace keys: how a registry host is written in the ns index, so that a
// client's host in any letter case, with or without the default port, and
// IPv6 literals with or without brackets find the same route.
#include "base/text.h"
#include "base/url.h"
#include "handlers/oci/handler.h"

namespace tarnwick::handler {
namespace {

std::string_view defaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return {};
}

// Host and port as a host:port splitter reads them; when there is no port
// (or a bare IPv6 literal), the whole text without its brackets is the host.
std::pair<std::string, std::string> splitNamespaceHost(std::string_view text) {
  auto whole = [&] {
    std::string_view h = text;
    if (h.starts_with('[')) h.remove_prefix(1);
    if (h.ends_with(']')) h.remove_suffix(1);
    return std::pair<std::string, std::string>{std::string(h), ""};
  };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return whole();
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return whole();
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return whole();
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return whole();  // a bare IPv6 literal, or stray brackets
  }
  if (port.find_first_of("[]") != std::string_view::npos) return whole();
  return {std::string(host), std::string(port)};
}

std::string namespaceKey(std::string_view host, std::string_view port) {
  std::string key = base::ToLowerASCII(host);
  if (key.find(':') != std::string::npos) key = "[" + key + "]";
  if (!port.empty()) {
    key += ':';
    key += port;
  }
  return key;
}

}  // namespace

std::vector<std::string> namespaceKeysForHost(const base::URL& u) {
  auto [host, port] = splitNamespaceHost(u.Host);
  const std::string scheme = base::ToLowerASCII(u.Scheme);
  std::string_view def = defaultPort(scheme);
  if (!port.empty() && port != def) return {namespaceKey(host, port)};
  if (!def.empty()) return {namespaceKey(host, ""), namespaceKey(host, def)};
  return {namespaceKey(host, "")};
}


std::optional<std::vector<std::string>> namespaceKeysForURL(std::string_view url) {
  auto u = base::ParseURL(url);
  if (!u || u->Host.empty() || !(u->Path.empty() || u->Path == "/")) return std::nullopt;
  return namespaceKeysForHost(*u);
}

std::string namespaceKeyForRequest(std::string_view ns) {
  auto [host, port] = splitNamespaceHost(ns);
  return namespaceKey(host, port);
}

std::string redactedURL(std::string_view url) {
  auto u = base::ParseURL(url);
  if (!u) return "<invalid url>";
  return u->Redacted();
}

}  // namespace tarnwick::handler
