// Choosing the upstream of a container request: the ns query names the
// registry host the client addressed, an "upstream/<n>/" name picks a named
// upstream, registered repository prefixes come next, then the default.
#include <algorithm>

#include "base/text.h"
#include "base/url.h"
#include "core/proxy.h"
#include "handlers/oci/handler.h"

namespace tarnwick::handler {
namespace {

// Host aliases of the public registry; the last one is the default route.
constexpr std::string_view kDockerHubAliases[] = {"https://docker.io", "https://index.docker.io",
                                                  std::string_view(kDockerHubRegistry)};

// An ns this long or longer is refused unread: no registry host is.
constexpr size_t kMaxNamespaceLength = 260;

const std::vector<std::string>& dockerHubKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (std::string_view alias : kDockerHubAliases) {
      if (auto k = namespaceKeysForURL(alias)) out.insert(out.end(), k->begin(), k->end());
    }
    return out;
  }();
  return keys;
}

// Removes at most one slash: "a//" becomes "a/".
std::string trimOneSlash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// A null named map means no named upstreams. The index is built last, after registryURL_ and
// namedRegistries_ are set.
ContainerHandler::ContainerHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                   std::string_view registryURL, const std::map<std::string, std::string>* named)
    : proxy_(std::move(proxy)), registryURL_(registryURL), proxyURL_(trimOneSlash(baseURL)) {
  if (named != nullptr) {
    for (const auto& [name, url] : *named) namedRegistries_[name] = trimOneSlash(url);
  }
  buildNamespaceIndex();
}

std::shared_ptr<ContainerHandler> NewContainerHandlerWithRegistry(std::shared_ptr<Proxy> proxy,
                                                                  std::string_view baseURL,
                                                                  std::string_view registryURL,
                                                                  const std::map<std::string, std::string>* named) {
  // An empty registry URL selects the Docker Hub registry. Every trailing slash is removed here,
  // unlike the single slash trimOneSlash removes.
  std::string_view reg = registryURL.empty() ? kDockerHubRegistry : registryURL;
  while (reg.ends_with('/')) reg.remove_suffix(1);
  return std::make_shared<ContainerHandler>(std::move(proxy), baseURL, reg, named);
}

// Without a proxy, a static default logger is returned so callers never need a null check.
const base::Logger& ContainerHandler::log() const {
  static const base::Logger none;
  return proxy_ ? proxy_->log() : none;
}

// Dropped silently when there is no proxy.
void ContainerHandler::warn(std::string_view msg, std::initializer_list<base::Attr> attrs) const {
  if (proxy_) proxy_->log().Warn(msg, attrs);
}

// Order matters: emplace never overwrites, so Docker Hub aliases and the default registry claim
// their keys first. A named upstream on the same host loses those keys and warns.
void ContainerHandler::buildNamespaceIndex() {
  namespaces_.clear();
  for (std::string_view alias : kDockerHubAliases) indexNamespace("", alias);
  if (!indexNamespace("", registryURL_)) {
    warn("host of the default OCI registry is not indexed for ns lookups: URL has a path; Docker Hub aliases still "
         "select it",
         {{"url", redactedURL(registryURL_)}});
  }
  for (const auto& [name, url] : namedRegistries_) {
    if (!indexNamespace(name, url)) {
      warn("OCI upstream is not reachable through the ns query parameter: URL has a path",
           {{"upstream", name}, {"url", redactedURL(url)}});
    }
  }
}

// Returns false only when the URL yields no keys (unparsable, no host, or a path). Conflicts are
// warned about, but still return true.
bool ContainerHandler::indexNamespace(const std::string& upstream, std::string_view url) {
  auto keys = namespaceKeysForURL(url);
  if (!keys) return false;
  std::vector<std::string> conflicts;
  for (const std::string& key : *keys) {
    auto [it, inserted] = namespaces_.emplace(key, upstream);
    // Re-indexing a key for the same upstream is silent; only a different owner counts as a
    // conflict.
    if (!inserted && it->second != upstream) {
      conflicts.push_back(key + "=" + (it->second.empty() ? std::string("default registry") : it->second));
    }
  }
  if (!conflicts.empty()) {
    std::string hosts;
    for (const auto& c : conflicts) {
      if (!hosts.empty()) hosts += ", ";
      hosts += c;
    }
    warn("OCI upstream shares a registry host with another route; unprefixed ns requests for it go to the other route",
         {{"upstream", upstream}, {"hosts", hosts}});
  }
  return true;
}

// Each mirror host gets an https scheme, so a bare "reg.local" gives "reg.local" and
// "reg.local:443". It is also indexed for unprefixed ns unless another route already owns that
// key. Only mirrorKeys_ is cleared here.
void ContainerHandler::SetMirroredRegistries(const std::map<std::string, std::vector<std::string>>& mirrors) {
  mirrorKeys_.clear();
  for (const auto& [name, hosts] : mirrors) {
    if (!namedRegistries_.contains(name)) {
      warn("OCI mirror entry has no upstream of that name", {{"upstream", name}});
      continue;
    }
    for (const std::string& host : hosts) {
      const std::string url = "https://" + host;
      auto keys = namespaceKeysForURL(url);
      if (!keys) {
        warn("OCI mirror host is not a registry host", {{"upstream", name}, {"host", host}});
        continue;
      }
      auto& entry = mirrorKeys_[name];
      entry.insert(entry.end(), keys->begin(), keys->end());
      indexNamespace(name, url);
    }
  }
}

// Prefix slashes are stripped at both ends. Registrations are appended without de-duplication, and
// for equal-length prefixes the first registered wins in registryForName.
void ContainerHandler::RegisterRegistry(std::string_view prefix, std::string_view registryURL) {
  while (prefix.starts_with('/')) prefix.remove_prefix(1);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  registries_.push_back({std::string(prefix), trimOneSlash(registryURL)});
}

std::optional<containerRoute> ContainerHandler::registryForRequest(const net::Request& r, std::string_view name) {
  auto q = base::ParseQuery(r.RawQuery);
  const auto& ns = q.values.GetAll("ns");
  // No ns, or a single empty ns, routes by name alone. Repeated ns values are refused rather than
  // picking one.
  if (ns.empty() || (ns.size() == 1 && ns[0].empty())) return registryForName(name);
  if (ns.size() > 1) return std::nullopt;
  return registryForNamespace(ns[0], name);
}

std::optional<containerRoute> ContainerHandler::registryForNamespace(std::string_view ns, std::string_view name) {
  // Refused before key building, whatever the ns contains.
  if (ns.size() >= kMaxNamespaceLength) return std::nullopt;
  if (!name.starts_with("upstream/")) {
    auto it = namespaces_.find(namespaceKeyForRequest(ns));
    if (it == namespaces_.end()) return std::nullopt;
    if (it->second.empty()) {
      if (registryURL_.empty()) return std::nullopt;
      // The default route uses the name unchanged for both the upstream and the cache.
      return containerRoute{registryURL_, std::string(name), std::string(name)};
    }
    auto named = namedRegistries_.find(it->second);
    if (named == namedRegistries_.end() || named->second.empty()) return std::nullopt;
    // ns "reg.local" indexed to "a", with name "org/app", fetches "org/app" upstream but caches
    // under "upstream/a/org/app". The entry is the same one a prefixed request would use.
    return containerRoute{named->second, std::string(name), "upstream/" + it->second + "/" + std::string(name)};
  }
  // A prefixed name with an ns is routed by name only after the ns is found consistent with that
  // upstream.
  if (!namespaceNamesPrefixUpstream(ns, name)) return std::nullopt;
  return registryForName(name);
}

// Accepts the ns if it is any Docker Hub alias, a key of the upstream's own host, or one of its
// mirror keys. An unknown upstream or hostless URL is refused without logging.
bool ContainerHandler::namespaceNamesPrefixUpstream(std::string_view ns, std::string_view name) {
  std::string_view rest = name.substr(std::string_view("upstream/").size());
  const std::string n(rest.substr(0, rest.find('/')));
  auto named = namedRegistries_.find(n);
  auto u = base::ParseURL(named == namedRegistries_.end() ? std::string_view() : std::string_view(named->second));
  if (!u || u->Host.empty()) return false;
  const std::string key = namespaceKeyForRequest(ns);
  const auto& hub = dockerHubKeys();
  if (std::find(hub.begin(), hub.end(), key) != hub.end()) return true;
  const auto own = namespaceKeysForHost(*u);
  if (std::find(own.begin(), own.end(), key) != own.end()) return true;
  if (auto m = mirrorKeys_.find(n); m != mirrorKeys_.end()) {
    if (std::find(m->second.begin(), m->second.end(), key) != m->second.end()) return true;
  }
  reportNamespaceRefusal(n, key, ns);
  return false;
}

// Each upstream and key pair is logged once, kept apart by a NUL byte. After
// kMaxLoggedNamespaceRefusals distinct pairs, one summary is logged and the rest are dropped.
void ContainerHandler::reportNamespaceRefusal(const std::string& upstream, const std::string& key,
                                              std::string_view ns) {
  std::string refusal = upstream;
  refusal.push_back('\0');
  refusal += key;
  bool logOne = false, logSummary = false;
  {
    // Guards refusals_ and refusalsFull_ against concurrent requests.
    std::lock_guard lk(refusalsMu_);
    if (refusals_.contains(refusal)) return;
    if (refusals_.size() < kMaxLoggedNamespaceRefusals) {
      refusals_.insert(std::move(refusal));
      logOne = true;
    } else {
      logSummary = !refusalsFull_;
      refusalsFull_ = true;
    }
  }
  // Logged after the lock is let go: a slow log sink never holds back routing.
  if (logOne) {
    warn("refusing ns on OCI upstream prefix; if the upstream mirrors this registry, list it in upstream.oci_mirrors",
         {{"upstream", upstream}, {"ns", std::string(ns)}});
  } else if (logSummary) {
    warn("too many different ns values refused on OCI upstream prefixes; further refusals are not logged",
         {{"limit", static_cast<int64_t>(kMaxLoggedNamespaceRefusals)}});
  }
}

// Splits off at most two segments plus the remainder: "upstream/a/org/app" becomes
// ["upstream","a","org/app"].
std::optional<containerRoute> ContainerHandler::registryForName(std::string_view name) const {
  std::vector<std::string_view> parts;
  {
    std::string_view rest = name;
    while (parts.size() < 2) {
      size_t slash = rest.find('/');
      if (slash == std::string_view::npos) break;
      parts.push_back(rest.substr(0, slash));
      rest = rest.substr(slash + 1);
    }
    parts.push_back(rest);
  }
  if (parts.size() >= 2 && parts[0] == "upstream") {
    // "upstream/a" (two parts) or "upstream/a/" (empty remainder) has no image name and is
    // refused.
    if (parts.size() != 3 || parts[2].empty()) return std::nullopt;
    auto named = namedRegistries_.find(std::string(parts[1]));
    if (named == namedRegistries_.end() || named->second.empty()) return std::nullopt;
    // Upstream sees only the remainder; the cache keeps the full prefixed name.
    return containerRoute{named->second, std::string(parts[2]), std::string(name)};
  }
  const std::string* chosen = &registryURL_;
  size_t best = 0;
  for (const auto& reg : registries_) {
    const std::string& p = reg.repositoryPrefix;
    // Skipping prefixes no longer than the best so far means the longest match wins, and the first
    // registered wins a tie.
    if (p.empty() || p.size() <= best) continue;
    // Matches only at a segment boundary: prefix "org" takes "org" and "org/app" but not
    // "organ/app".
    if (name == p || (name.starts_with(p) && name.size() > p.size() && name[p.size()] == '/')) {
      chosen = &reg.registryURL;
      best = p.size();
    }
  }
  // Refused when the chosen URL is empty, such as a handler built with no default registry.
  if (chosen->empty()) return std::nullopt;
  return containerRoute{*chosen, std::string(name), std::string(name)};
}

}  // namespace tarnwick::handler
