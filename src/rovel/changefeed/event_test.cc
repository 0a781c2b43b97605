/*
 * Checks the exact text MarshalEvent writes, its refusal of text that is not UTF-8, and that
 * ToEvent fills Ad for an upsert but not for a delete.
 */
#include "rovel/changefeed/event.h"

#include <gtest/gtest.h>

#include "rovel/test_util.h"

namespace rovel::changefeed {
namespace {

Event ev(std::string kind, std::string key = "", std::string src = "", std::uint64_t ver = 0) {
  Event e;
  e.Kind = std::move(kind);
  e.Key = std::move(key);
  e.Src = std::move(src);
  e.Ver = ver;
  return e;
}

TEST(EventTest, MarshalLeavesOutZeroMembersInFieldOrder) {
  struct Case {
    Event e;
    std::string want;
  };
  Event full;
  full.Kind = "upsert";
  full.Src = "s1";
  full.Ver = 3;
  full.Key = "k\"1";
  full.Ad = R"({"a":1})";
  // The explicit length keeps the leading zero byte, at which a plain C string would end; the
  // bytes 00 ff encode as AP8=.
  full.Cursor = std::string("\x00\xff", 2);
  full.TS = 1700000000000;
  Event gap;
  gap.Kind = "gap";
  gap.Ver = 2;
  gap.FromMillis = 5000;
  gap.ToMillis = 9000;
  Event reset;
  reset.Kind = "reset";
  reset.Reason = "initial";
  const Case cases[] = {
      {ev("delete", "a", "s1", 7),
       R"({"kind":"delete","src":"s1","ver":7,"key":"a"})"},
      {full,
       R"({"kind":"upsert","src":"s1","ver":3,"key":"k\"1","ad":{"a":1},"cursor":"AP8=","ts":1700000000000})"},
      {gap, R"({"kind":"gap","ver":2,"fromMillis":5000,"toMillis":9000})"},
      {reset, R"({"kind":"reset","reason":"initial"})"},
      {ev("synced"), R"({"kind":"synced"})"},
      {ev("delete", std::string("a\x01\n")), R"({"kind":"delete","key":"a\u0001\n"})"},
  };
  for (const Case& c : cases) {
    auto got = MarshalEvent(c.e);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(EventTest, MarshalRefusesTextThatIsNotUtf8) {
  // The byte 0xff can begin no UTF-8 sequence.
  EXPECT_FALSE(MarshalEvent(ev("delete", "\xff")));
  EXPECT_FALSE(MarshalEvent(ev("delete", "\xed\xa0\x80")));  // a surrogate
  // A two-byte and a four-byte sequence, U+00E9 and U+1F600, are accepted.
  EXPECT_TRUE(MarshalEvent(ev("delete", "\xc3\xa9\xf0\x9f\x98\x80")));
}

TEST(EventTest, ToEventDropsPrivateAttributes) {
  Change c;
  c.Kind = "upsert";
  c.Key = "j1";
  c.Record = testing::Record(R"([ owner = "alice"; _velmar_privKey = "secret"; n = 2 ])");
  auto e = ToEvent(c);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Ad, R"({"n":2,"owner":"alice"})");
  // The record stays set in c, so the empty Ad below follows from the kind alone.
  c.Kind = "delete";
  e = ToEvent(c);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Ad, "");
}

}  // namespace
}  // namespace rovel::changefeed
