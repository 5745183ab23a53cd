#pragma once
// Marks the server's request middleware puts on every client request's
// context before a protocol handler runs. The cache reads them to decide how
// a request is served: whether its upstream fetch may outlive the client,
// whether it is a HEAD (answered from the record alone), and whether a miss
// may be streamed to it while it is stored. A context without a mark (the
// mirror's, a test's) reads as false for every one of them.
#include "base/context.h"

namespace tarnwick::handler {

// The marks travel together in one context value: the middleware sets them
// all at once, in one allocation per request, and a later mark adds a node
// that carries the earlier ones on.
struct requestMarks {
  bool detachUpstreamFetch = false;
  bool servingHead = false;
  bool streamCacheMiss = false;
};

inline const base::ContextKey<requestMarks> requestMarksKey;

inline requestMarks marksOf(const base::Context& ctx) {
  const requestMarks* m = ctx.Value(requestMarksKey);
  return m ? *m : requestMarks{};
}

// ctx with every mark set in add, and those it had.
inline base::Context WithRequestMarks(const base::Context& ctx, requestMarks add) {
  requestMarks m = marksOf(ctx);
  m.detachUpstreamFetch = m.detachUpstreamFetch || add.detachUpstreamFetch;
  m.servingHead = m.servingHead || add.servingHead;
  m.streamCacheMiss = m.streamCacheMiss || add.streamCacheMiss;
  return base::WithValue(ctx, requestMarksKey, m);
}

inline base::Context WithDetachUpstreamFetch(const base::Context& ctx) {
  return WithRequestMarks(ctx, {.detachUpstreamFetch = true});
}
inline base::Context WithServingHead(const base::Context& ctx) {
  return WithRequestMarks(ctx, {.servingHead = true});
}
inline base::Context WithStreamCacheMiss(const base::Context& ctx) {
  return WithRequestMarks(ctx, {.streamCacheMiss = true});
}

inline bool detachesUpstreamFetch(const base::Context& ctx) { return marksOf(ctx).detachUpstreamFetch; }
inline bool servingHead(const base::Context& ctx) { return marksOf(ctx).servingHead; }
// A GET without Range that is not a HEAD: its miss may be streamed.
inline bool streamsCacheMiss(const base::Context& ctx) {
  const requestMarks m = marksOf(ctx);
  return m.streamCacheMiss && !m.servingHead;
}

}  // namespace tarnwick::handler
