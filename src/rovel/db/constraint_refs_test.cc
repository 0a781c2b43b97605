/*
 * Feeds constraint text to the reference walk and checks the names found, their order and the
 * dynamic flag. The text need not compile, since blank or broken constraints must yield an empty
 * result.
 */
#include "rovel/db/constraint_refs.h"

#include <gtest/gtest.h>

namespace rovel::db {
namespace {

using Names = std::vector<std::string>;

struct RefCase {
  const char* constraint;
  Names names;
  bool dynamic;
};

TEST(ConstraintRefs, Cases) {
  // Repeats are dropped by exact spelling, so A appears once while Owner and owner both stay. A
  // dynamic eval still has its argument walked, which is why Expr is listed too.
  const RefCase cases[] = {
      {"", {}, false},
      {"   \t ", {}, false},
      {"A >", {}, false},  // does not compile
      {"A > 1 && B == A", {"A", "B"}, false},
      {"MY.Owner == TARGET.owner", {"Owner", "owner"}, false},
      {"eval(\"Owner\") == 1", {"Owner"}, false},
      {"EvAl(\"Owner\")", {"Owner"}, false},
      {"eval(Expr) > 2", {"Expr"}, true},
      {"eval(\"a\", \"b\")", {}, true},
      {"X ? Y : Z", {"X", "Y", "Z"}, false},
      {"(P ?: Q)", {"P", "Q"}, false},
      {"L[I] == {M, N}", {"L", "I", "M", "N"}, false},
      {"R.member == 1", {"R"}, false},
      {"[a = Inner; b = 2].a == Outer", {"Inner", "Outer"}, false},
      {"size(strcat(S, T)) > -U", {"S", "T", "U"}, false},
  };
  for (const auto& c : cases) {
    auto got = ConstraintRefs(c.constraint);
    EXPECT_EQ(got.Names, c.names) << c.constraint;
    EXPECT_EQ(got.Dynamic, c.dynamic) << c.constraint;
  }
}

TEST(ConstraintRefs, PrivateRef) {
  auto p = PrivateConstraintRef("Owner == \"alice\" && ClaimId == \"x\" && _velmar_privKey > 0");
  EXPECT_EQ(p.Name, "ClaimId");
  EXPECT_FALSE(p.Dynamic);
  // No private name is visible here, so the flag alone must warn the caller.
  p = PrivateConstraintRef("Owner == \"alice\" && eval(E)");
  EXPECT_EQ(p.Name, "");
  EXPECT_TRUE(p.Dynamic);
  p = PrivateConstraintRef("eval(\"TransferKey\")");
  EXPECT_EQ(p.Name, "TransferKey");
}

TEST(ConstraintRefs, WalkIsBounded) {
  // X0 + X1 + ... + X200 nests to the left: Xk sits 201 - k operators below
  // the root (X0 under 200), and each operator costs three levels.
  std::string text = "X0";
  for (int k = 1; k <= 200; k++) text += " + X" + std::to_string(k);
  auto got = ConstraintRefs(text);
  EXPECT_FALSE(got.Dynamic);
  Names want;
  // X31 lies under 170 operators, at level 510, within the limit of 512. X30 lies under 171, at
  // level 513, and is cut off.
  for (int k = 31; k <= 200; k++) want.push_back("X" + std::to_string(k));
  EXPECT_EQ(got.Names, want);
}

}  // namespace
}  // namespace rovel::db
