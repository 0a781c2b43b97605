#include "arrowtype/encoder.h"

#include <gtest/gtest.h>

namespace arrowtype {
namespace {

Decision column(std::string name, DataType t) {
  Decision d;
  d.Name = name;
  d.Field = Field{std::move(name), std::move(t), true, {}};
  return d;
}

TEST(AppendValues, RefusesACountOtherThanTheColumns) {
  Decision skipped;
  skipped.Name = "cpus";
  skipped.Verdict = VerdictTail;
  auto e = NewEncoder({column("a", Int64()), skipped, column("b", Utf8())});
  EXPECT_EQ(e->NumColumns(), 2u);
  auto got = e->AppendValues({rovel::NewIntValue(1)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "arrowtype: 1 values for 2 columns");
  got = e->AppendValues({rovel::NewIntValue(1), rovel::NewIntValue(2), rovel::NewIntValue(3)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "arrowtype: 3 values for 2 columns");
}

TEST(AppendValues, RefusesAnEncoderWithATailColumn) {
  auto e = NewEncoder({column("a", Int64()), TailDecision()});
  auto got = e->AppendValues({rovel::NewIntValue(1), rovel::NewStringValue("x")});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "arrowtype: this encoder has a tail column, which values alone cannot fill");
}

}  // namespace
}  // namespace arrowtype
