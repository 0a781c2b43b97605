#include "schedule/validate.h"

#include <gtest/gtest.h>

namespace schedule {
namespace {

TEST(ScheduleValidate, UnusableClassesOrder) {
  EXPECT_EQ(UnusableClasses(),
            (std::vector<std::string>{"name", "interval", "dialect", "statement", "mismatch"}));
}

}  // namespace
}  // namespace schedule
