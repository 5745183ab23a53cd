#pragma once
// Marks the server's request middleware puts on every client request's
// context before a protocol handler runs. The cache reads them to decide how
// a request is served: whether its upstream fetch may outlive the client,
// whether it is a HEAD (answered from the record alone), and whether a miss
// may be streamed to it while it is stored. A context without a mark (the
// mirror's, a test's) reads as false for every one of them.
#include "base/context.h"

namespace tarnwick::handler {

inline const base::ContextKey<bool> detachUpstreamFetchKey;
inline const base::ContextKey<bool> servingHeadKey;
inline const base::ContextKey<bool> streamCacheMissKey;

inline base::Context WithDetachUpstreamFetch(const base::Context& ctx) {
  return base::WithValue(ctx, detachUpstreamFetchKey, true);
}
inline base::Context WithServingHead(const base::Context& ctx) { return base::WithValue(ctx, servingHeadKey, true); }
inline base::Context WithStreamCacheMiss(const base::Context& ctx) {
  return base::WithValue(ctx, streamCacheMissKey, true);
}

inline bool markSet(const base::Context& ctx, const base::ContextKey<bool>& key) {
  const bool* v = ctx.Value(key);
  return v != nullptr && *v;
}
inline bool detachesUpstreamFetch(const base::Context& ctx) { return markSet(ctx, detachUpstreamFetchKey); }
inline bool servingHead(const base::Context& ctx) { return markSet(ctx, servingHeadKey); }
// A GET without Range that is not a HEAD: its miss may be streamed.
inline bool streamsCacheMiss(const base::Context& ctx) {
  return markSet(ctx, streamCacheMissKey) && !markSet(ctx, servingHeadKey);
}

}  // namespace tarnwick::handler
