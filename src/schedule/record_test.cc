#include "schedule/record.h"

#include <gtest/gtest.h>

namespace schedule {
namespace {

TEST(ScheduleRecord, Placeholder) { EXPECT_EQ(Key("AbC"), "abc"); }

}  // namespace
}  // namespace schedule
