// Table runner shared by the built-in function tests.
#pragma once

#include <gtest/gtest.h>

#include <span>

#include "rovel/test_util.h"

namespace rovel::testing {

// An expression and the display of its value (Show: reals marked "r").
struct EvalCase {
  const char* expr;
  const char* want;
};

inline void RunTable(std::span<const EvalCase> cases, const Rovel* scope = nullptr) {
  for (const EvalCase& c : cases) EXPECT_EQ(ShowEval(c.expr, scope), c.want) << c.expr;
}

}  // namespace rovel::testing
