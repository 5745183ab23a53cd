/*
 * Checks three per-request marks kept together in one context value: detaching the upstream fetch,
 * serving a HEAD, and streaming a cache miss. The marks are applied in different orders and
 * combinations, and each result is read back both from the context and from its detached copy.
 */
#include "core/requests/request_marks.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>

namespace tarnwick::handler {
namespace {

// Spells out the marks set on ctx as a string in a fixed order, such as "ds" for detach and
// stream, so each case can be compared with one string.
std::string marks(const base::Context& ctx) {
  return std::string(detachesUpstreamFetch(ctx) ? "d" : "") + (servingHead(ctx) ? "h" : "") +
         (streamsCacheMiss(ctx) ? "s" : "");
}

// The marks share one context value: a mark added later must keep those
// set before it, whichever way they were set, and no mark is ever taken
// away.
TEST(RequestMarks, LaterMarksKeepEarlierOnes) {
  using Mark = std::function<base::Context(const base::Context&)>;
  struct Case {
    std::string name;
    std::initializer_list<Mark> steps;
    std::string want;
  };
  const Mark detach = WithDetachUpstreamFetch, head = WithServingHead, stream = WithStreamCacheMiss;
  // A WithRequestMarks call with every flag false must leave the existing marks in place.
  const Mark none = [](const base::Context& c) { return WithRequestMarks(c, {}); };
  const Mark all = [](const base::Context& c) {
    return WithRequestMarks(c, {.detachUpstreamFetch = true, .servingHead = true, .streamCacheMiss = true});
  };
  for (const Case& c : std::initializer_list<Case>{
           {"unmarked", {}, ""},
           {"detach", {detach}, "d"},
           {"detach then stream", {detach, stream}, "ds"},
           {"stream then detach", {stream, detach}, "ds"},
           {"a HEAD never streams", {stream, head}, "h"},
           {"nothing added keeps what was set", {detach, none}, "d"},
           {"all at once, then nothing", {all, none}, "dh"},
       }) {
    base::Context ctx;
    // Marks are applied in order, each returning a new context built on the last.
    for (const Mark& m : c.steps) ctx = m(ctx);
    EXPECT_EQ(marks(ctx), c.want) << c.name;
    EXPECT_EQ(marks(ctx.Detached()), c.want) << c.name << ": detaching keeps the marks";
  }
}

}  // namespace
}  // namespace tarnwick::handler
