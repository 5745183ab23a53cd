/*
 * Counts requests per source address and client tool for a usage table, and formats the busiest
 * sources for display. clientName and clientAddr derive the two halves of a key from a request.
 * sourceTracker::Record adds to that key's totals under one mutex. When the table is full, Record
 * first folds the least recently seen source into overflow_. Top copies pointers into a sorted
 * list, folds everything past n into the same overflow totals, and formats one row per source plus
 * one trailing "other callers" row.
 */
#include "server/sources.h"

#include <algorithm>
#include <unordered_map>

#include "base/text.h"
#include "net/ip.h"
#include "server/format.h"

namespace tarnwick::server {
namespace {

// Used when the constructor gets max <= 0.
constexpr int kDefaultMaxSources = 200;

// Product token (lower case) to client tool.
const std::unordered_map<std::string_view, std::string_view>& clientNames() {
  // Built once, on the first call, by a local static initialiser.
  static const auto* table = [] {
    auto* m = new std::unordered_map<std::string_view, std::string_view>;
    for (std::string_view token :
         {"npm", "pnpm", "yarn", "bun", "node", "pip", "poetry", "uv", "twine", "python-requests", "gocommand",
          "go-http-client", "cargo", "maven", "apache-maven", "aether", "gradle", "nuget", "nuget-client",
          "composer", "bundler", "rubygems", "gem", "docker", "containerd", "skopeo", "buildkit", "helm", "apt",
          "debian", "libdnf", "dnf", "urlgrabber", "apk", "pacman", "pkg", "conda", "mamba", "conan", "hex", "mix",
          "dart", "pub", "swift", "julia", "r", "curl", "wget", "mozilla", "gitlab-runner", "github-actions",
          "jenkins", "renovate", "dependabot", "prometheus", "kube-probe", "blackbox_exporter"}) {
      (*m)[token] = token;
    }
    // Tokens that several tools share, or that name the runtime or library
    // rather than the tool a user would recognise.
    for (auto [token, name] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"node", "npm"}, {"python-requests", "pip"}, {"gocommand", "go"}, {"go-http-client", "go"},
             {"apache-maven", "maven"}, {"aether", "maven"}, {"nuget-client", "nuget"}, {"rubygems", "bundler"},
             {"gem", "bundler"}, {"debian", "apt"}, {"libdnf", "dnf"}, {"urlgrabber", "dnf"}, {"mamba", "conda"},
             {"mix", "hex"}, {"dart", "pub"}, {"r", "cran"}, {"mozilla", "browser"},
             {"blackbox_exporter", "prometheus"}}) {
      (*m)[token] = name;
    }
    // The second loop overwrites the identity entries of the first, so "node" maps to "npm" and
    // "mozilla" to "browser".
    return m;
  }();
  return *table;
}

// Go's net.SplitHostPort, host side only.
bool splitHost(std::string_view hostport, std::string_view& host) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view port = hostport.substr(colon + 1);
  // Rejects a bracketed address with no port: "[::1]" splits at its final colon, and the port "1]"
  // holds a bracket.
  if (port.find_first_of("[]") != std::string_view::npos) return false;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    // The closing bracket must sit just before the port colon, so "[::1]:80" gives "::1" but
    // "[::1]x:80" fails.
    if (end == std::string_view::npos || end + 1 != colon) return false;
    host = hostport.substr(1, end - 1);
  } else {
    host = hostport.substr(0, colon);
    // An unbracketed host with a colon is an IPv6 address without a port. In that case clientAddr
    // falls back to the peer address as given.
    if (host.find(':') != std::string_view::npos) return false;
  }
  return host.find_first_of("[]") == std::string_view::npos;
}

}  // namespace

std::string clientName(std::string_view user_agent) {
  if (user_agent.empty()) return "other";
  // The first product token ends at a slash, space or parenthesis, or at the end when none occurs.
  // "Go-http-client/1.1" gives "Go-http-client", lowered to "go-http-client", which maps to "go".
  std::string_view token = user_agent.substr(0, user_agent.find_first_of("/ ("));
  std::string key = base::ToLower(base::TrimSpace(token));
  const auto& names = clientNames();
  auto it = names.find(key);
  return it == names.end() ? "other" : std::string(it->second);
}

std::string clientAddr(const net::Request& r, bool trust_forwarded_for) {
  if (trust_forwarded_for) {
    std::string_view xff = r.Header.Get("X-Forwarded-For");
    if (!xff.empty()) {
      // Only the leftmost entry of the comma-separated list is used. If it does not parse as an
      // IP, the peer address is used instead.
      std::string_view first = base::TrimSpace(xff.substr(0, xff.find(',')));
      // Returned in net::FormatIP's form rather than as the header spelled it.
      if (auto ip = net::ParseIP(first)) return net::FormatIP(*ip);
    }
  }
  std::string_view host;
  if (splitHost(r.RemoteAddr, host)) return std::string(host);
  return r.RemoteAddr;
}

std::string overflowLabel(int64_t hidden, int64_t evicted) {
  if (hidden > 0 && evicted > 0) return formatCount(hidden) + " not shown, " + formatCount(evicted) + " evicted";
  // With both counts zero this falls through to "0 not shown".
  if (hidden == 0 && evicted > 0) return formatCount(evicted) + " evicted";
  return formatCount(hidden) + " not shown";
}

size_t sourceTracker::keyHash::operator()(const sourceKey& k) const {
  size_t h = std::hash<std::string_view>{}(k.Addr);
  // The shifts of h make the mix depend on field order, so swapping Addr and Client usually
  // changes the hash.
  return h ^ (std::hash<std::string_view>{}(k.Client) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

sourceTracker::sourceTracker(int max, std::function<base::Time()> now)
    : max_(max > 0 ? max : kDefaultMaxSources), now_(now ? std::move(now) : base::Now) {}

void sourceTracker::Record(std::string_view addr, std::string_view client, int64_t bytes) {
  // The key copy and the clock read happen before locking, which keeps the critical section short.
  sourceKey key{std::string(addr), std::string(client)};
  base::Time now = now_();
  std::lock_guard lock(mu_);
  auto it = stats_.find(key);
  if (it == stats_.end()) {
    // Eviction happens only when a new key would be added, so the table never holds more than max_
    // sources.
    if (stats_.size() >= static_cast<size_t>(max_)) evictOldestLocked();
    it = stats_.emplace(std::move(key), sourceStat{}).first;
  }
  it->second.Requests++;
  it->second.Bytes += bytes;
  it->second.LastSeen = now;
}

// A linear scan. On equal LastSeen the first one met in the map's iteration order goes.
void sourceTracker::evictOldestLocked() {
  auto oldest = stats_.end();
  for (auto it = stats_.begin(); it != stats_.end(); ++it) {
    if (oldest == stats_.end() || it->second.LastSeen < oldest->second.LastSeen) oldest = it;
  }
  if (oldest == stats_.end()) return;
  overflow_.Requests += oldest->second.Requests;
  overflow_.Bytes += oldest->second.Bytes;
  // The overflow row shows the newest LastSeen among everything folded into it.
  if (oldest->second.LastSeen > overflow_.LastSeen) overflow_.LastSeen = oldest->second.LastSeen;
  ++evictions_;
  stats_.erase(oldest);
}

std::vector<SourceRow> sourceTracker::Top(int n) const {
  base::Time now = now_();
  std::lock_guard lock(mu_);
  std::vector<std::pair<const sourceKey*, const sourceStat*>> list;
  list.reserve(stats_.size());
  // Pointers into stats_ stay valid only while mu_ is held, which lasts until the rows are built.
  for (const auto& [k, s] : stats_) list.emplace_back(&k, &s);
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.second->Bytes != b.second->Bytes) return a.second->Bytes > b.second->Bytes;
    if (a.second->Requests != b.second->Requests) return a.second->Requests > b.second->Requests;
    // Two entries with the same address but different clients compare equal here, and std::sort
    // may order them either way.
    return a.first->Addr < b.first->Addr;
  });

  // Starts from the evicted totals, so hidden rows and evicted sources share one row. Example: 5
  // sources with n = 3 adds the last 2 and gives hidden = 2.
  sourceStat rest = overflow_;
  int64_t hidden = 0;
  if (n > 0 && list.size() > static_cast<size_t>(n)) {
    for (size_t i = static_cast<size_t>(n); i < list.size(); ++i) {
      const sourceStat& s = *list[i].second;
      rest.Requests += s.Requests;
      rest.Bytes += s.Bytes;
      if (s.LastSeen > rest.LastSeen) rest.LastSeen = s.LastSeen;
      ++hidden;
    }
    list.resize(static_cast<size_t>(n));
  }

  std::vector<SourceRow> rows;
  rows.reserve(list.size() + 1);
  for (const auto& [k, s] : list) {
    rows.push_back({k->Addr, k->Client, formatCount(s->Requests), formatSize(s->Bytes),
                    formatTimeAgo(s->LastSeen, now), false});
  }
  // Rows are only ever added after a request, so rest has requests exactly when something was
  // hidden or evicted.
  if (rest.Requests > 0) {
    rows.push_back({"other callers", overflowLabel(hidden, evictions_), formatCount(rest.Requests),
                    formatSize(rest.Bytes), formatTimeAgo(rest.LastSeen, now), true});
  }
  return rows;
}

size_t sourceTracker::Count() const {
  std::lock_guard lock(mu_);
  return stats_.size();
}

}  // namespace tarnwick::server
