/*
 * Checks the error type and its early-return macros from the outside: message text, matching by
 * identity through cause chains, and what a caller sees after success and failure. Small helper
 * functions that use the macros return either a fixed number or a shared sentinel, so a test can
 * follow one error from its origin to the caller. The later tests build chains of ten thousand to
 * a million links, where recursion or copying text at each wrap would exhaust the stack or memory.
 */
#include "base/error.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

inline const Error ErrTestNotFound = Error::Sentinel("test: not found");
// Same text as ErrTestNotFound, but a different error.
inline const Error ErrTestNotFoundTwin = Error::Sentinel("test: not found");

TEST(BaseError, NewHasMessageAndNoCause) {
  const Error err = Error::New("disk on fire");
  EXPECT_EQ(err.message(), "disk on fire");
  EXPECT_FALSE(err.cause().has_value());
  EXPECT_TRUE(Is(err, err));
}

TEST(BaseError, WrapAddsContextAndKeepsCause) {
  const Error outer = Error::Wrap("collections", Error::Wrap("open segment", ErrTestNotFound));
  EXPECT_EQ(outer.message(), "collections: open segment: test: not found");
  ASSERT_TRUE(outer.cause().has_value());
  EXPECT_EQ(outer.cause()->message(), "open segment: test: not found");
  EXPECT_TRUE(Is(outer, ErrTestNotFound));
  EXPECT_TRUE(Is(*outer.cause(), ErrTestNotFound));
}

TEST(BaseError, IsComparesIdentityNotText) {
  const Error wrapped = Error::Wrap("a", Error::Wrap("b", ErrTestNotFound));
  EXPECT_FALSE(Is(wrapped, ErrTestNotFoundTwin));
  EXPECT_FALSE(Is(ErrTestNotFound, ErrTestNotFoundTwin));
  // A fresh error gets its own identity even when its text equals the sentinel's.
  EXPECT_FALSE(Is(Error::New("test: not found"), ErrTestNotFound));
  // A wrapper is not one of its causes' causes the other way round.
  EXPECT_FALSE(Is(ErrTestNotFound, wrapped));

  const Error copy = ErrTestNotFound;
  EXPECT_TRUE(Is(copy, ErrTestNotFound));
  EXPECT_TRUE(Is(ErrTestNotFound, copy));
}

TEST(BaseError, ErrorfFormats) {
  const Error err = Errorf("bad {} at {}", "page", 42);
  EXPECT_EQ(err.message(), "bad page at 42");
}

// The success value 7 shows up in later expectations: UsesAssign adds two of them to get 14, and
// UsesAssignCtx turns one into "7".
Result<int> Parse(bool ok) {
  if (!ok) return std::unexpected(ErrTestNotFound);
  return 7;
}

Status Check(bool ok) {
  if (!ok) return std::unexpected(ErrTestNotFound);
  return {};
}

// The two macro uses cover both operand types, a Status and a Result whose 7 is discarded. reached
// counts the runs that got past both, so it must stay unchanged when ok is false.
Result<int> UsesTry(bool ok, int* reached) {
  VELMAR_TRY(Check(ok));
  VELMAR_TRY(Parse(ok));
  ++*reached;
  return 1;
}

Status UsesTryCtx(bool ok, int* contextBuilt) {
  // Building the context in a lambda makes its evaluation countable: the macro pastes the call
  // into its failure branch, so success leaves the counter at 0.
  const auto context = [&] {
    ++*contextBuilt;
    return std::string("load catalog");
  };
  VELMAR_TRY_CTX(Check(ok), context());
  return {};
}

Result<int> UsesAssign(bool ok) {
  // The first use declares a new variable and the second assigns to an existing one. Both fit in
  // one scope because the macro puts the line number into the name of its hidden result variable.
  VELMAR_ASSIGN_OR_RETURN(const int a, Parse(ok));
  int b = 0;
  VELMAR_ASSIGN_OR_RETURN(b, Parse(ok));
  return a + b;
}

Result<std::string> UsesAssignCtx(bool ok) {
  // The function returns a different value type from Parse; this works because only the Error is
  // carried over on failure.
  VELMAR_ASSIGN_OR_RETURN_CTX(auto v, Parse(ok), "parse header");
  return std::to_string(v);
}

TEST(BaseError, TryReturnsEarlyOnlyOnFailure) {
  int reached = 0;
  EXPECT_EQ(UsesTry(true, &reached), 1);
  EXPECT_EQ(reached, 1);

  const Result<int> failed = UsesTry(false, &reached);
  ASSERT_FALSE(failed.has_value());
  // Still 1 from the successful call above, so the failing call never reached the increment.
  EXPECT_EQ(reached, 1);
  EXPECT_TRUE(Is(failed.error(), ErrTestNotFound));
  EXPECT_EQ(failed.error().message(), "test: not found");
}

TEST(BaseError, TryCtxWrapsAndBuildsContextOnlyOnFailure) {
  int contextBuilt = 0;
  EXPECT_TRUE(UsesTryCtx(true, &contextBuilt).has_value());
  EXPECT_EQ(contextBuilt, 0);

  const Status failed = UsesTryCtx(false, &contextBuilt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(contextBuilt, 1);
  EXPECT_EQ(failed.error().message(), "load catalog: test: not found");
  EXPECT_TRUE(Is(failed.error(), ErrTestNotFound));
}

TEST(BaseError, AssignOrReturn) {
  EXPECT_EQ(UsesAssign(true), 14);
  const Result<int> failed = UsesAssign(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(Is(failed.error(), ErrTestNotFound));

  EXPECT_EQ(UsesAssignCtx(true), "7");
  const Result<std::string> wrapped = UsesAssignCtx(false);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().message(), "parse header: test: not found");
  EXPECT_TRUE(Is(wrapped.error(), ErrTestNotFound));
}

}  // namespace
}  // namespace base

namespace base {
namespace {

const Error ErrOuterTest = Error::Sentinel("outer");
const Error ErrInnerTest = Error::Sentinel("inner");

TEST(BaseError, WithCausesKeepsEveryCauseAndTheGivenText) {
  Error inner = Error::Wrap("ctx", ErrInnerTest);
  Error both = Error::WithCauses("outer: detail: ctx: inner", {ErrOuterTest, inner});
  EXPECT_EQ(both.message(), "outer: detail: ctx: inner");
  EXPECT_TRUE(Is(both, ErrOuterTest));
  EXPECT_TRUE(Is(both, ErrInnerTest));
  EXPECT_TRUE(Is(Error::Wrap("up", both), ErrInnerTest));
  EXPECT_FALSE(Is(both, Error::Sentinel("inner")));
  ASSERT_TRUE(both.cause().has_value());
  // cause() reports only the first listed cause; inner is reachable through Is but not through
  // this call.
  EXPECT_EQ(both.cause()->message(), "outer");
}

TEST(BaseError, LongWrapChainsAreWalkedWithoutRecursion) {
  Error e = ErrInnerTest;
  for (int i = 0; i < 10000; i++) e = Error::WithCauses("x", {e});
  EXPECT_TRUE(Is(e, ErrInnerTest));
}

TEST(BaseError, ManyWrapsStayLinearAndKeepTheText) {
  // Each wrap used to copy its cause's whole text: 100,000 wraps of a 40-byte
  // context would need about 200 GB.
  const std::string context(40, 'c');
  Error e = ErrInnerTest;
  for (int i = 0; i < 100000; i++) e = Error::Wrap(context, e);
  EXPECT_TRUE(Is(e, ErrInnerTest));
  const std::string& text = e.message();
  // Each wrap adds 40 bytes of context and 2 for ": ", so the text is 100,000 * 42 + 5 = 4,200,005
  // bytes.
  EXPECT_EQ(text.size(), 100000 * (context.size() + 2) + std::string("inner").size());
  EXPECT_TRUE(text.starts_with(context + ": " + context + ": "));
  EXPECT_TRUE(text.ends_with(context + ": inner"));
  // Two steps down the chain drop two contexts, 84 bytes, from the front of the text.
  EXPECT_EQ(e.cause()->cause()->message().size(), text.size() - 2 * (context.size() + 2));
}

TEST(BaseError, WrapOfWithCausesUsesItsWholeText) {
  const Error both = Error::WithCauses("outer: x", {ErrOuterTest});
  // The text of both is its own "outer: x", not that of its cause, "outer"; wrapping must stop at
  // the given text and not rebuild it from the causes.
  const Error e = Error::Wrap("a", Error::Wrap("b", both));
  EXPECT_EQ(e.message(), "a: b: outer: x");
  Error moved = Error::New("gone");
  Error taken = std::move(moved);
  // A moved-from Error has no body; Wrap treats its text as empty, which leaves just the context
  // and the separator.
  EXPECT_EQ(Error::Wrap("ctx", std::move(moved)).message(), "ctx: ");
  EXPECT_EQ(taken.message(), "gone");
}

TEST(BaseError, FreeingALongChainDoesNotRecurse) {
  for (int round = 0; round < 2; round++) {
    Error e = ErrInnerTest;
    for (int i = 0; i < 1000000; i++) {
      // Round 0 hands over the only reference at each step, while round 1 builds nodes with two
      // causes from a copy. Either way the whole chain is released when e goes out of scope, a
      // million nodes deep.
      e = round == 0 ? Error::Wrap("w", std::move(e)) : Error::WithCauses("x", {e, ErrOuterTest});
    }
  }
  // A chain whose middle is still held elsewhere keeps that part alive.
  Error keep = ErrInnerTest;
  Error e = ErrInnerTest;
  for (int i = 0; i < 100000; i++) {
    e = Error::Wrap("w", std::move(e));
    if (i == 50000) keep = e;
  }
  // This drops the 49,999 wraps above the point where keep was taken; the nodes below it survive
  // because keep still refers to them.
  e = Error::New("replaced");
  EXPECT_TRUE(Is(keep, ErrInnerTest));
  // keep was copied after the wrap at i = 50000, so it has 50,001 wraps of "w: " (3 bytes each)
  // over "inner" (5 bytes).
  EXPECT_EQ(keep.message().size(), 50001 * 3 + 5);
}

}  // namespace
}  // namespace base
