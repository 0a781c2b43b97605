/*
 * Checks that a detail is found by its exact type through nested wraps and among several causes,
 * and that a type never attached gives null.
 */
#include "base/typed_error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct SizeDetail {
  int length;
  int max;
};
struct OtherDetail {
  int x;
};

TEST(TypedError, FoundThroughWrapsAndSecondCauses) {
  const Error sentinel = Error::Sentinel("gate closed");
  Error typed = MakeTypedError(SizeDetail{3, 10}, "size 3 over 10");
  Error wrapped = Error::Wrap("outer", Error::Wrap("inner", typed));
  const SizeDetail* d = As<SizeDetail>(wrapped);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->length, 3);
  EXPECT_EQ(As<OtherDetail>(wrapped), nullptr);
  EXPECT_EQ(wrapped.message(), "outer: inner: size 3 over 10");
  // The detail sits in the second cause, so a search following only the first would miss it.
  Error joined = Error::WithCauses("a: b", {sentinel, typed});
  EXPECT_NE(As<SizeDetail>(joined), nullptr);
  EXPECT_TRUE(Is(joined, sentinel));
  EXPECT_TRUE(Is(joined, typed));
}

}  // namespace
}  // namespace base
