/*
 * Fetches POMs through a cache guarded by a reader/writer lock, and builds repository URLs for
 * coordinates. Each group piece, the artifact and the version are escaped separately.
 */
#include "registries/pom/fetcher.h"

#include <mutex>

#include <fmt/format.h>

#include "registries/core/registry.h"

namespace tarnwick::pom {

base::Result<POMPtr> CachingFetcher::Fetch(const base::Context& ctx, const GAV& gav) {
  {
    std::shared_lock lock(mu_);
    // A hit needs only the shared lock, so concurrent hits do not block each other. The lock is
    // released before the inner fetch runs.
    if (auto it = cache_.find(gav); it != cache_.end()) return it->second;
  }
  auto p = inner_->Fetch(ctx, gav);
  // A failed fetch returns without being stored, so a later call for the same coordinate tries
  // again.
  if (!p) return p;
  std::unique_lock lock(mu_);
  // insert_or_assign is used because another thread may have stored the same coordinate in the
  // meantime.
  cache_.insert_or_assign(gav, *p);
  return p;
}

std::string groupIDToPath(std::string_view group) {
  std::string out;
  out.reserve(group.size());
  // Each pass appends one dot-free piece. For example, "org.example" becomes "org" + "/" +
  // "example".
  for (;;) {
    const size_t dot = group.find('.');
    // A piece holds no "." so it can never be a relative segment.
    out += *core::EscapeRequestSegment(group.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    out += '/';
    group.remove_prefix(dot + 1);
  }
}

base::Result<std::string> POMURL(std::string_view base, std::string_view group, std::string_view artifact,
                                 std::string_view version) {
  if (base.ends_with('/')) base.remove_suffix(1);
  auto a = core::EscapeRequestSegment(artifact);
  if (!a) return base::Fail(a.error());
  auto v = core::EscapeRequestSegment(version);
  if (!v) return base::Fail(v.error());
  return fmt::format("{}/{}/{}/{}/{}-{}.pom", base, groupIDToPath(group), *a, *v, *a, *v);
}

}  // namespace tarnwick::pom
