#include "rovel/dbrpc/private_ref.h"

#include <gtest/gtest.h>

namespace rovel::dbrpc {
namespace {

TEST(PrivateConstraintRef, Table) {
  struct Case {
    const char* constraint;
    const char* name;
    bool dynamic;
  };
  const Case cases[] = {
      {"a == 1", "", false},
      {"ClaimId == 1", "ClaimId", false},
      {"TARGET.ClaimId > MY.x", "ClaimId", false},
      {"a && (b || member(ClaimId, {1}))", "ClaimId", false},
      {"eval(\"ClaimId\") == 1", "ClaimId", false},
      {"eval(\"a + 1\") == 1", "", false},
      {"eval(x) == 1", "", true},
      {"eval(\"a\", 2)", "", true},
      {"unparsable ==", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.constraint);
    auto r = PrivateConstraintRef(c.constraint);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.dynamic, c.dynamic);
  }
}

}  // namespace
}  // namespace rovel::dbrpc
