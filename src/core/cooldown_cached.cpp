/*
 * Lets a download proceed from the cache when the publish time needed for a cooldown check could
 * not be read. A denylisted version is never served this way.
 */
#include "core/cooldown_cached.h"

#include "core/denylist.h"
#include "core/proxy.h"
#include "core/serve.h"

namespace tarnwick::handler {

bool serveCachedDespiteCooldownError(Proxy& p, net::ResponseWriter& w, net::Request& r, std::string_view ecosystem,
                                     std::string_view name, std::string_view version, std::string_view filename,
                                     const base::Error& err) {
  // The denylist is checked first, so a denied version is refused even when its file is cached.
  if (versionDenied(p.Denylist.get(), ecosystem, name, version)) return false;
  auto cached = p.GetCachedArtifact(r.Context(), ecosystem, name, version, filename);
  // A failed cache lookup and a file that is not cached both return false, leaving the reply to
  // the caller.
  if (!cached || !*cached) return false;
  p.log().Warn("cooldown: could not read publish times, serving cached file",
               {{"ecosystem", ecosystem}, {"package", name}, {"version", version}, {"error", err}});
  ServeArtifactRequest(w, &r, std::move(**cached));
  return true;
}

}  // namespace tarnwick::handler
