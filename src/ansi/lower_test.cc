#include "ansi/lower.h"

#include <gtest/gtest.h>

namespace ansi {
namespace {

TEST(KindsFromNames, LooksUpWithoutRegardToCase) {
  ColumnLookup look = KindsFromNames({{"Owner", KindString}, {"Mem", KindInt}});
  EXPECT_EQ(look("owner"), std::make_pair(KindString, true));
  EXPECT_EQ(look("OWNER"), std::make_pair(KindString, true));
  EXPECT_EQ(look("mem"), std::make_pair(KindInt, true));
  EXPECT_EQ(look("nosuch"), std::make_pair(KindNone, false));
}

TEST(Lower, RefusesEveryPredicateAsUnsupported) {
  for (const char* text : {"a = 1", "Owner = 'alice' AND mem > 3", ""}) {
    auto got = Lower(text, KindsFromNames({{"a", KindInt}}));
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(IsUnsupported(got.error()));
    EXPECT_EQ(got.error().message().rfind("unsupported predicate: ", 0), 0u) << got.error().message();
  }
}

TEST(Unsupported, TextIsThePrefixAndTheReason) {
  base::Error e = Unsupported{"unexpected \"x\" after the predicate"}.Error();
  EXPECT_EQ(e.message(), "unsupported predicate: unexpected \"x\" after the predicate");
  EXPECT_TRUE(IsUnsupported(e));
  EXPECT_FALSE(IsUnsupported(base::Error::New("unsupported predicate: forged")));
}

}  // namespace
}  // namespace ansi
