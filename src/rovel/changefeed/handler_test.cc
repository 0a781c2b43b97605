/*
 * Runs DecodeAck over a table of bodies, checking whether each is accepted and, for accepted ones,
 * the three decoded members.
 */
#include "rovel/changefeed/handler.h"

#include <gtest/gtest.h>

namespace rovel::changefeed {
namespace {

TEST(DecodeAckTest, Bodies) {
  struct Case {
    std::string body;
    bool ok;
    std::string subscriber, table;
    std::int64_t ack;
  };
  // The two largest numbers sit either side of the int64 limit: 9223372036854775807 must decode
  // exactly, and one more must fail rather than wrap or round.
  const Case cases[] = {
      {R"({"subscriber":"w1","table":"history","ackMillis":1700000000000})", true, "w1", "history",
       1700000000000},
      {R"({"table":"t","unknown":[1,2],"ackMillis":-3})", true, "", "t", -3},
      {R"({"subscriber":null,"table":"t","ackMillis":null})", true, "", "t", 0},
      {R"({"ackMillis":9223372036854775807})", true, "", "", 9223372036854775807},
      {R"({"ackMillis":9223372036854775808})", false, "", "", 0},
      {R"({"ackMillis":1.5})", false, "", "", 0},
      {R"({"ackMillis":"5"})", false, "", "", 0},
      {R"({"table":7})", false, "", "", 0},
      {"", false, "", "", 0},
      {"[1]", false, "", "", 0},
      {R"({"table":"t"} x)", false, "", "", 0},
  };
  for (const Case& c : cases) {
    auto got = DecodeAck(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    // Rows that expect failure end here, so their subscriber, table and ack columns are not
    // compared.
    if (!got) continue;
    EXPECT_EQ(got->Subscriber, c.subscriber) << c.body;
    EXPECT_EQ(got->Table, c.table) << c.body;
    EXPECT_EQ(got->AckMillis, c.ack) << c.body;
  }
}

}  // namespace
}  // namespace rovel::changefeed
