/*
 * Tests matching between record pairs and the hiding of private attributes. The match tests let
 * records refer to each other through TARGET, swap candidates within a pair, and clear the links
 * by hand, since a pair does not undo them when it goes away. The private tests plant known values
 * in a record and search its text forms for them.
 */
#include "rovel/match.h"

#include <gtest/gtest.h>

#include "rovel/json.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"
#include "rovel/test_util.h"
#include "rovel/text.h"

namespace rovel {
namespace {

using testing::Record;

TEST(RovelMatch, RequirementsBothWays) {
  // With big both sides hold: 2048 >= 1024 and 10 < 100. The candidate small fails the left side
  // with 512, while picky passes it but wants an ImageSize above 100 and finds 10.
  auto job = Record("[Requirements = TARGET.Memory >= 1024; ImageSize = 10; Rank = TARGET.Memory / 2]");
  auto big = Record("[Memory = 2048; Requirements = TARGET.ImageSize < 100]");
  auto small = Record("[Memory = 512; Requirements = true]");
  auto picky = Record("[Memory = 4096; Requirements = TARGET.ImageSize > 100]");
  MatchRovel m(job, big);
  EXPECT_TRUE(m.Match());
  // 2048 / 2 is the integer 1024, handed back as a real.
  EXPECT_EQ(m.EvaluateRankLeft(), std::make_pair(1024.0, true));
  EXPECT_EQ(job->GetTarget(), big);
  EXPECT_EQ(big->GetTarget(), job);
  m.ReplaceRightAd(small);
  EXPECT_FALSE(m.Match());  // the left side refuses
  m.ReplaceRightAd(picky);
  EXPECT_FALSE(m.Match());  // the right side refuses
  EXPECT_TRUE(m.EvaluateAttrRight("Memory").IsInteger());
  m.ReplaceRightAd(nullptr);
  EXPECT_EQ(job->GetTarget(), nullptr);
  EXPECT_TRUE(m.EvaluateAttrRight("Memory").IsUndefined());
  EXPECT_FALSE(m.Match());
  // Replacing a right record leaves its own target link alone, so these three would otherwise
  // still point at job.
  for (auto* r : {&big, &small, &picky}) (*r)->SetTarget(nullptr);  // the caller unlinks
}

TEST(RovelMatch, OnlyBooleanTrueMatches) {
  // Right side undefined: no match.
  auto l = Record("[Requirements = true]");
  MatchRovel m(l, Record("[x = 1]"));
  EXPECT_FALSE(m.Match());
  // Left side the integer 1: not the boolean true, so no match.
  auto one = Record("[Requirements = 1]");
  MatchRovel m2(one, Record("[Requirements = true]"));
  EXPECT_FALSE(m2.Match());
  EXPECT_TRUE(m2.Symmetry("Requirements", "Requirements") == false);
  MatchRovel none(nullptr, nullptr);
  EXPECT_FALSE(none.Match());
  EXPECT_TRUE(none.EvaluateAttrLeft("a").IsUndefined());
  // The expression uses no attribute, yet without a left record the result is undefined and not 2.
  EXPECT_TRUE(none.EvaluateExprLeft(testing::ParseE("1 + 1")).IsUndefined());
  for (auto* p : {&m, &m2}) {
    // The right record is unlinked first, because ReplaceRightAd drops the pair's pointer to it.
    p->right()->SetTarget(nullptr);
    p->ReplaceRightAd(nullptr);
  }
}

TEST(RovelMatch, Rank) {
  auto right = Record("[a = 1]");
  // The flag tells a rank of zero from no usable rank, as with a string or an undefined value.
  struct Case {
    const char* rec;
    std::pair<double, bool> want;
  } cases[] = {
      {"[Rank = 3]", {3.0, true}},
      {"[Rank = 0.5]", {0.5, true}},
      {"[x = 1]", {0, false}},
      {"[Rank = \"high\"]", {0, false}},
      {"[Rank = TARGET.a + 1]", {2.0, true}},
      {"[Rank = TARGET.nope]", {0, false}},
  };
  for (const auto& c : cases) {
    MatchRovel m(Record(c.rec), right);
    EXPECT_EQ(m.EvaluateRankLeft(), c.want) << c.rec;
    m.ReplaceRightAd(nullptr);
  }
  // The loop clears the left records' links; the link on the shared right record is cleared here,
  // once.
  right->SetTarget(nullptr);
}

TEST(RovelPrivate, Names) {
  for (const char* n : {"ClaimId", "CLAIMIDLIST", "TransferKey", "_VELMAR_PRIVate", "capability",
                        "childclaimids", "claimids"}) {
    EXPECT_TRUE(IsPrivateAttribute(n)) << n;
  }
  // Near misses: a longer name, a shorter one, a prefix cut by one letter, the prefix not at the
  // start, a non-ASCII letter, and the empty name.
  for (const char* n : {"ClaimIds2", "claim", "_velmar_pri", "x_velmar_priv", "Cl\xc3\xa1imId", ""}) {
    EXPECT_FALSE(IsPrivateAttribute(n)) << n;
  }
}

TEST(RovelPrivate, Redacted) {
  auto r = Record("[ClaimId = \"s1\"; Owner = \"u\"; _velmar_privKey = \"s2\"]");
  auto red = Redacted(r);
  ASSERT_NE(red, nullptr);
  EXPECT_EQ(red->StringWithPrivate(), "[Owner = \"u\"]");
  auto plain = Record("[b = 1; a = 2]");
  auto same = Redacted(plain);
  // Even with nothing to remove, a separate record comes back.
  EXPECT_NE(same, plain);
  EXPECT_TRUE(same->Equal(*plain));
  EXPECT_EQ(Redacted(nullptr), nullptr);
}

TEST(RovelPrivate, HiddenInEveryForm) {
  auto r = Record("[ClaimId = \"s1\"; Owner = \"u\"; _velmar_privKey = \"s2\"; TransferKey = 7]");
  EXPECT_EQ(r->String(), "[Owner = \"u\"]");
  EXPECT_EQ(*MarshalOld(*r), "Owner = \"u\"");
  for (const std::string& text : {r->String(), *MarshalOld(*r), *MarshalJSON(*r)}) {
    EXPECT_EQ(text.find("s1"), std::string::npos) << text;
    EXPECT_EQ(text.find("s2"), std::string::npos) << text;
    // No other value contains a 7, so finding one would mean that TransferKey leaked.
    EXPECT_EQ(text.find('7'), std::string::npos) << text;
  }
  // The counterpart: the same searches do find the values when private output is asked for.
  EXPECT_NE(r->StringWithPrivate().find("s1"), std::string::npos);
  EXPECT_NE(MarshalOldWithPrivate(*r)->find("s2"), std::string::npos);
  EXPECT_NE(MarshalJSONWithPrivate(*r)->find("TransferKey\":7"), std::string::npos);
}

}  // namespace
}  // namespace rovel
