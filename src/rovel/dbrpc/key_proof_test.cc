#include "rovel/dbrpc/key_proof.h"

#include <gtest/gtest.h>

#include "rovel/collections/wire/encode.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/parser/parser.h"

namespace rovel::dbrpc {
namespace {

std::string wireOf(std::string_view text) {
  auto tree = parser::ParseRovel(text);
  EXPECT_TRUE(tree.has_value()) << text;
  std::string out;
  EXPECT_TRUE(wire::EncodeInline(out, tree->get()).has_value()) << text;
  return out;
}

TEST(KeyProofApply, FollowsTheWatchsEvents) {
  keyProof p;
  struct Ev {
    uint8_t kind;
    std::string key, ad, cursor;
    bool done;
  };
  const Ev evs[] = {
      {2, "", "", "", false},                                   // reset
      {0, "job1", wireOf(R"([Key = "job1"])"), "c1", false},    // agrees
      {0, "Job2", wireOf(R"([Key = "Job2"])"), "", false},      // agrees, upper-case
      {0, "x", wireOf(R"([Key = "y"])"), "", false},            // disagrees
      {0, "e", wireOf(R"([Key = strcat("e")])"), "", false},    // an expression
      {0, "cut", "\x07garbage", "", false},                    // does not decode
      {0, "none", "", "", false},                              // no record
      {1, "e", "", "", false},                                 // delete
      {3, "", "", "c9", true},                                 // synced
  };
  for (const auto& e : evs) EXPECT_EQ(p.apply(e.kind, e.key, e.ad, e.cursor, "Key"), e.done) << e.key;
  EXPECT_EQ(p.Cursor, "c9");
  EXPECT_EQ(p.Doubtful, (std::set<std::string, std::less<>>{"cut", "none", "x"}));
  EXPECT_EQ(p.Upper.at("job2"), (std::set<std::string, std::less<>>{"Job2"}));
  EXPECT_TRUE(p.apply(4, "", "", "", "Key"));  // an event kind the proof does not know
  EXPECT_TRUE(p.GivenUp);
  EXPECT_EQ(p.GivenUpWhy, "the table's watch sent an event of an unknown kind");
}

TEST(KeyProofReply, RoundTripsAndRefusesBadBodies) {
  keyProof p;
  p.Cursor = "cur";
  p.Doubtful = {"a", std::string("\0b", 2)};
  p.Upper["ab"] = {"AB", "aB"};
  p.Upper["x"] = {"X"};
  std::string body;
  putKeyProof(body, p);
  auto got = ReadKeyProof(body);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->Proof.has_value());
  EXPECT_EQ(got->Proof->Cursor, p.Cursor);
  EXPECT_FALSE(got->Proof->GivenUp);
  EXPECT_EQ(got->Proof->Doubtful, p.Doubtful);
  EXPECT_EQ(got->Proof->Upper, p.Upper);
  // Every cut of the body fails.
  for (size_t n = 0; n < body.size(); n++) EXPECT_FALSE(ReadKeyProof(body.substr(0, n)).has_value()) << n;

  keyProof given;
  given.GivenUp = true;
  given.GivenUpWhy = "too many";
  std::string gb;
  putKeyProof(gb, given);
  auto g = ReadKeyProof(gb);
  ASSERT_TRUE(g.has_value() && g->Proof.has_value());
  EXPECT_TRUE(g->Proof->GivenUp);
  EXPECT_EQ(g->Proof->GivenUpWhy, "too many");

  std::string nb;
  putNoKeyProof(nb, "an archive table keeps no key proof");
  auto n = ReadKeyProof(nb);
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(n->Proof.has_value());
  EXPECT_EQ(n->Why, "an archive table keeps no key proof");

  std::string huge;
  putU8(huge, 1);
  putStr(huge, "cur");
  putU8(huge, 0);
  putStr(huge, "");
  putU32(huge, 0xffffffff);  // more keys than bytes
  std::string atNoCursor;
  putKeyProof(atNoCursor, keyProof{});
  const std::pair<std::string, std::string> bad[] = {
      {"", "dbrpc: short frame"},
      {"\x07", "dbrpc: key proof of an unknown form"},
      {huge, "dbrpc: key proof with a bad count"},
      {body + "x", "dbrpc: key proof with bytes after it"},
      {atNoCursor, "dbrpc: key proof at no cursor"},
  };
  for (const auto& [b, want] : bad) {
    auto r = ReadKeyProof(b);
    ASSERT_FALSE(r.has_value()) << want;
    EXPECT_EQ(r.error().message(), want);
  }
}

}  // namespace
}  // namespace rovel::dbrpc
