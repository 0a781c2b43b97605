/*
 * Drives a keyProof by hand through three uses: taking in watch events one by one, merging partial
 * proofs into one, and being written to a reply body and read back. Records go in encoded, as
 * wireOf makes them from text, because apply holds the key it is given against the key attribute
 * inside the encoded record. The merge test takes one proof fed with everything as its reference,
 * so it spells out no expected sets.
 */
#include "rovel/dbrpc/key_proof.h"

#include <gtest/gtest.h>

#include <vector>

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
  // apply returns true when feeding can stop: here at the synced event, and further down when the
  // proof gives up.
  for (const auto& e : evs) EXPECT_EQ(p.apply(e.kind, e.key, e.ad, e.cursor, "Key"), e.done) << e.key;
  EXPECT_EQ(p.Cursor, "c9");
  // e is missing because its delete came after its upsert; job1 and Job2 agree with their records,
  // so they are not doubtful either.
  EXPECT_EQ(p.Doubtful, (std::set<std::string, std::less<>>{"cut", "none", "x"}));
  // Spellings with upper-case letters are kept under the key in lower case, so Job2 is found at
  // job2.
  EXPECT_EQ(p.Upper.at("job2"), (std::set<std::string, std::less<>>{"Job2"}));
  EXPECT_TRUE(p.apply(4, "", "", "", "Key"));  // an event kind the proof does not know
  EXPECT_TRUE(p.GivenUp);
  EXPECT_EQ(p.GivenUpWhy, "the table's watch sent an event of an unknown kind");
}

// Upserts of other keys fed to separate proofs and absorbed into one give
// what feeding them all to one proof gives, the bound on tracked keys
// included.
TEST(KeyProofAbsorb, PartsTakenTogetherAreTheWholeProof) {
  struct Up {
    std::string key, text;
  };
  const std::vector<Up> mixed = {
      {"job1", R"([Key = "job1"])"}, {"Job2", R"([Key = "Job2"])"}, {"JOB2", R"([Key = "JOB2"])"},
      {"x", R"([Key = "y"])"},       {"e", R"([Key = strcat("e")])"}, {"n", "[Key = 3]"},
      {"none", "[N = 1]"},           {"B", R"([Key = "B"])"},
  };
  // Split over two parts, these keys leave each part within the bound, so absorb itself has to
  // notice that the total goes past it.
  std::vector<Up> many;  // one more upper-case key than a proof tracks
  for (size_t i = 0; i <= keyProof::kMaxTracked; i++) many.push_back({"K" + std::to_string(i), ""});
  const struct {
    const char* name;
    const std::vector<Up>& ups;
    size_t parts;
  } cases[] = {
      {"one part", mixed, 1},
      {"three parts", mixed, 3},
      {"more parts than keys", mixed, 16},
      {"over the bound only together", many, 2},
      {"over the bound in one part", many, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    keyProof whole;
    std::vector<keyProof> parts(tc.parts);
    // The upserts are dealt out in turn: with three parts Job2 goes to parts[1] and JOB2 to
    // parts[2], so absorb has to join two spellings under job2. With 16 parts and 8 upserts, half
    // the parts stay empty and must add nothing.
    for (size_t i = 0; i < tc.ups.size(); i++) {
      const Up& u = tc.ups[i];
      // An empty text means a record whose Key equals the key itself, which spares the long list
      // its texts.
      const std::string ad = wireOf(u.text.empty() ? "[Key = \"" + u.key + "\"]" : u.text);
      (void)whole.apply(0, u.key, ad, "", "Key");
      (void)parts[i % tc.parts].apply(0, u.key, ad, "", "Key");
    }
    keyProof got;
    for (auto& part : parts) got.absorb(std::move(part));
    EXPECT_EQ(got.GivenUp, whole.GivenUp);
    EXPECT_EQ(got.GivenUpWhy, whole.GivenUpWhy);
    EXPECT_EQ(got.Doubtful, whole.Doubtful);
    EXPECT_EQ(got.Upper, whole.Upper);
    // The upserts carried no cursor, so the merged proof must not have one either.
    EXPECT_TRUE(got.Cursor.empty());
  }
  // Giving up passes to the proof that absorbs, together with the reason.
  EXPECT_TRUE([] {
    keyProof p;
    keyProof given;
    given.GivenUp = true;
    given.GivenUpWhy = "gave up";
    p.absorb(std::move(given));
    keyProof later;
    later.Doubtful = {"a"};
    p.absorb(std::move(later));  // nothing more is taken in once given up
    return p.GivenUp && p.GivenUpWhy == "gave up" && p.Doubtful.empty();
  }());
}

TEST(KeyProofReply, RoundTripsAndRefusesBadBodies) {
  keyProof p;
  p.Cursor = "cur";
  // The second key starts with a zero byte, so it survives only if strings travel by length and
  // not up to a terminator.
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
  // No cursor is set, yet this body reads back: a proof that gave up is accepted without one,
  // unlike the default keyProof further down.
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
  // A body that says there is no proof is still a successful read: Proof is empty and Why holds
  // the reason, so callers have to check both the result and Proof.
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(n->Proof.has_value());
  EXPECT_EQ(n->Why, "an archive table keeps no key proof");

  // Built by hand, since putKeyProof would write a count that matches its keys. This one claims
  // 4,294,967,295 keys with no bytes after it, which the reader can refuse by looking at the bytes
  // left.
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
    // The exact message is compared, so a body refused for some other reason does not pass.
    EXPECT_EQ(r.error().message(), want);
  }
}

}  // namespace
}  // namespace rovel::dbrpc
