/*
 * Tests the error value and Result. A default Error is empty and false, and errors match by the
 * value made, not by the text. Wrap, Errorf and Join build messages while keeping each cause
 * reachable for Is and As, and Result carries either a value or an Error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace tarnwick::base {
namespace {

// Made once, so every Is below compares against this one identity.
const Error ErrThing = Error::New("thing not found");

// A payload type that As finds by type anywhere in the chain.
struct HTTPStatus {
  int code;
};

TEST(Error, NilAndIdentity) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
  EXPECT_TRUE(Is(none, Error{}));
  EXPECT_FALSE(Is(none, ErrThing));

  // Two errors with the same text are different errors.
  EXPECT_FALSE(Is(Error::New("thing not found"), ErrThing));
  EXPECT_TRUE(Is(ErrThing, ErrThing));
}

TEST(Error, WrapKeepsCausesReachable) {
  // Each Wrap puts its text and ": " before the inner message, giving three parts after two wraps.
  Error wrapped = Wrap(Wrap(ErrThing, "opening blob"), "serving artifact");
  EXPECT_EQ(wrapped.Message(), "serving artifact: opening blob: thing not found");
  EXPECT_TRUE(Is(wrapped, ErrThing));
  // Wrapping an empty error yields an empty error, not one holding only the text.
  EXPECT_FALSE(Wrap(Error{}, "ignored"));

  Error other = Error::New("other");
  // Each {} takes the next argument in turn, and Error arguments stay reachable as causes.
  Error both = Errorf("fetch {} failed: {} (then {})", "x", ErrThing, other);
  EXPECT_EQ(both.Message(), "fetch x failed: thing not found (then other)");
  EXPECT_TRUE(Is(both, ErrThing));
  EXPECT_TRUE(Is(both, other));

  // Empty errors are dropped and the rest joined by newline; with none left, Join is empty.
  Error joined = Join({Error{}, ErrThing, other});
  EXPECT_EQ(joined.Message(), "thing not found\nother");
  EXPECT_TRUE(Is(joined, other));
  EXPECT_FALSE(Join({Error{}, Error{}}));
}

TEST(Error, AsFindsPayloadInChain) {
  Error held = Error::WithPayload("upstream said 429", HTTPStatus{429});
  Error outer = Wrap(Wrap(held, "fetching"), "serving");
  const HTTPStatus* st = As<HTTPStatus>(outer);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, 429);
  // As matches the exact payload type, so int finds nothing even though a payload exists.
  EXPECT_EQ(As<int>(outer), nullptr);
  EXPECT_EQ(As<HTTPStatus>(Error{}), nullptr);
}

TEST(Result, CarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    // Failf turns into a failed Result<int>; 3 is odd, giving "odd value 3".
    if (v % 2) return Failf("odd value {}", v);
    return v / 2;
  };
  EXPECT_EQ(*half(4), 2);
  auto r = half(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "odd value 3");
  EXPECT_FALSE(ErrorOf(Ok()));
}

}  // namespace
}  // namespace tarnwick::base
