/*
 * Pins the exact refusal texts for constraints with named, dynamic and no private references.
 */
#include "rovel/dbrpc/private_ref.h"

#include <gtest/gtest.h>

namespace rovel::dbrpc {
namespace {

TEST(PrivateConstraintError, Texts) {
  const std::string dynamic =
      "cannot use a dynamic attribute reference in a constraint: its target cannot be checked against the "
      "private-attribute rules";
  struct Case {
    const char* constraint;
    std::optional<std::string> err;
  };
  // A string literal given to eval is looked into, so ClaimId is found by name there, but with a
  // second argument even the literal "a" counts as dynamic. Text that does not parse gets no
  // refusal from this check.
  const Case cases[] = {
      {"a == 1", std::nullopt},
      {"ClaimId == 1", "cannot reference private attribute ClaimId in a constraint"},
      {"TARGET.ClaimId > MY.x", "cannot reference private attribute ClaimId in a constraint"},
      {"a && (b || member(ClaimId, {1}))", "cannot reference private attribute ClaimId in a constraint"},
      {"eval(\"ClaimId\") == 1", "cannot reference private attribute ClaimId in a constraint"},
      {"eval(x) == 1", dynamic},
      {"eval(\"a\", 2)", dynamic},
      {"unparsable ==", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.constraint);
    EXPECT_EQ(privateConstraintError(c.constraint), c.err);
  }
}

}  // namespace
}  // namespace rovel::dbrpc
