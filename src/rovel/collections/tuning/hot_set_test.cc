// The hot attribute set: choice by read demand and frequency, the defaults,
// the reference closure, and the two naming forms of a store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/testing/test_stores.h"

namespace rovel::collections {
namespace {

using testing::MemStore;
using testing::ParseAd;

// Stores n records under the keys k0 to k(n-1). A failed ASSERT_TRUE returns from this helper
// only, not from the calling test.
void put(Collection& c, int n, const std::function<std::string(int)>& text) {
  for (int i = 0; i < n; i++) ASSERT_TRUE(c.Put("k" + std::to_string(i), ParseAd(text(i))));
}

// Attributes A0..A13, Ai in records whose number modulo 14 is at least i, so
// lower numbers are more frequent; Zz and zA in every record.
std::string graded(int i) {
  std::string t = "[ Zz = 1; zA = 2";
  for (int a = 0; a < 14; a++) {
    // Record 0 holds only A0 and record 13 all fourteen. Over 140 records Ai occurs 10 * (14 - i)
    // times: A0 in 140, A1 in 130, A13 in 10. A0 thus ties with Zz and zA.
    if (i % 14 >= a) t += "; A" + std::to_string(a) + " = " + std::to_string(i);
  }
  return t + " ]";
}

struct form {
  const char* name;
  bool inlineNames;
};
class HotSet : public ::testing::TestWithParam<form> {
 protected:
  // A new store for each test, so hot names and read counts do not carry over between tests.
  std::unique_ptr<Collection> c = MemStore(GetParam().inlineNames, false);
};

TEST_P(HotSet, StartsWithTheDefaults) {
  EXPECT_EQ(c->HotAttrNames(), (NameList{"Rank", "Requirements"}));
  // The padded name is trimmed, the second spelling of Owner is dropped in favour of the first,
  // and the defaults are added.
  c->installHotNames({"Owner", "owner", " QDate "});
  EXPECT_EQ(c->HotAttrNames(), (NameList{"Owner", "QDate", "Rank", "Requirements"}));
}

TEST_P(HotSet, AMaximumOfZeroChangesNothing) {
  put(*c, 50, graded);
  // Owner makes the set differ from the bare defaults, so a refresh that wrongly installed them
  // would show.
  c->installHotNames({"Owner"});
  EXPECT_EQ(c->RefreshHotSet(100, 0), 0);
  EXPECT_EQ(c->RefreshHotSet(100, -3), 0);
  EXPECT_EQ(c->HotAttrNames(), (NameList{"Owner", "Rank", "Requirements"}));
}

TEST_P(HotSet, AnEmptyTableChangesNothing) {
  c->installHotNames({"Owner"});
  EXPECT_EQ(c->RefreshHotSet(100, 5), 0);
  EXPECT_EQ(c->HotAttrNames(), (NameList{"Owner", "Rank", "Requirements"}));
}

TEST_P(HotSet, WithoutDemandTheMostFrequentWinTiesByLowerCasedName) {
  put(*c, 140, graded);
  c->installHotNames({"Owner"});
  // Zz and zA are in every record: zA sorts before zz lower-cased.
  EXPECT_EQ(c->RefreshHotSet(1000, 3), 5);
  // The list is in byte order, where "Zz" precedes "zA", the reverse of the order in which the tie
  // was decided.
  EXPECT_EQ(c->HotAttrNames(), (NameList{"A0", "Rank", "Requirements", "Zz", "zA"}));
}

struct demandCase {
  const char* name;
  int demanded;  // A0.. get reads, the later ones more
  std::int64_t max;
  // Without the defaults, which the test appends.
  NameList want;
};

TEST_P(HotSet, ReadDemandDecides) {
  put(*c, 140, graded);
  const demandCase cases[] = {
      {"three with demand, maximum ten: only those three", 3, 10, {"A0", "A1", "A2"}},
      {"twelve with demand, maximum ten: the ten most read", 12, 10,
       {"A10", "A11", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9"}},
  };
  for (const auto& tc : cases) {
    for (int a = 0; a < tc.demanded; a++) {
      // Attribute number a is read a + 1 times, so A0 has 1 read and A11 has 12. With twelve
      // demanded and room for ten, A0 and A1 fall out. The reads use lower case although the
      // records spell the names "A0".
      std::vector<std::string> reads(static_cast<std::size_t>(a + 1), "a" + std::to_string(a));
      c->demand().recordReads(reads);
    }
    NameList want = tc.want;
    want.insert(want.end(), {"Rank", "Requirements"});
    // Byte order puts A10 before A2, as HotAttrNames lists them.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(c->RefreshHotSet(1000, tc.max), static_cast<std::int64_t>(want.size())) << tc.name;
    EXPECT_EQ(c->HotAttrNames(), want) << tc.name;
    // The second case needs the counts cleared. If they added up, A1 and A3 would both have 4
    // reads, and the more frequent A1 would take the place of A3.
    c->demand().decay(0);
  }
}

TEST_P(HotSet, ADefaultChosenFromTheSamplesKeepsItsSpelling) {
  put(*c, 20, [](int i) { return "[ RANK = " + std::to_string(i) + "; Owner = \"alice\" ]"; });
  c->demand().recordReads({"rank", "rank", "owner"});
  // Both places go to RANK and Owner. RANK already counts as the default Rank, so only
  // Requirements is added, which makes 3.
  EXPECT_EQ(c->RefreshHotSet(100, 2), 3);
  // An interned store lists the intern table's spelling, which the
  // defaults fixed when the store was made.
  EXPECT_EQ(c->HotAttrNames(), GetParam().inlineNames ? (NameList{"Owner", "RANK", "Requirements"})
                                                      : (NameList{"Owner", "Rank", "Requirements"}));
}

TEST_P(HotSet, TheClosureAddsWhatRequirementsReadsWhenASampleDefinesIt) {
  const auto closed = MemStore(GetParam().inlineNames, false);
  put(*closed, 30, [](int i) {
    return "[ Requirements = Cpus > 1 && MemoryMb < 2048; Cpus = " + std::to_string(i % 4) +
           "; MemoryMb = 100; Owner = \"bob\"; Other = " + std::to_string(i) + " ]";
  });
  // With a maximum of 1 the choice itself yields only Owner. Requirements enters as a default and
  // is still a root of the closure. Other stays out because nothing refers to it.
  closed->demand().recordReads({"owner"});
  // Owner by demand, the defaults, and the two attributes Requirements reads.
  EXPECT_EQ(closed->RefreshHotSet(100, 1), 5);
  EXPECT_EQ(closed->HotAttrNames(), (NameList{"Cpus", "MemoryMb", "Owner", "Rank", "Requirements"}));

  // A second store, since the records of the first would still define Cpus and MemoryMb.
  const auto open = MemStore(GetParam().inlineNames, false);
  put(*open, 30, [](int) { return "[ Requirements = Cpus > 1 && MemoryMb < 2048; Owner = \"bob\" ]"; });
  open->demand().recordReads({"owner"});
  EXPECT_EQ(open->RefreshHotSet(100, 1), 3) << "no sample defines what Requirements reads";
  EXPECT_EQ(open->HotAttrNames(), (NameList{"Owner", "Rank", "Requirements"}));
}

TEST_P(HotSet, ARefreshReplacesNamesAddedEarlier) {
  put(*c, 140, graded);
  EXPECT_EQ(c->AddHotAttrs({"Owner"}), (NameList{"Owner", "Rank", "Requirements"}));
  // No reads are recorded, so A0 wins the three-way tie by name; the two defaults make 3. Owner is
  // in no record and is therefore no candidate.
  EXPECT_EQ(c->RefreshHotSet(1000, 1), 3);
  EXPECT_EQ(c->HotAttrNames(), (NameList{"A0", "Rank", "Requirements"}));
}

TEST_P(HotSet, AddingANameInAnotherCaseAddsNothing) {
  put(*c, 5, [](int i) { return "[ Owner = \"alice\"; N = " + std::to_string(i) + " ]"; });
  EXPECT_EQ(c->AddHotAttrs({"Owner"}), (NameList{"Owner", "Rank", "Requirements"}));
  EXPECT_EQ(c->AddHotAttrs({"OWNER", "rank"}), (NameList{"Owner", "Rank", "Requirements"}));
  // The inline store keeps the "n" passed in, which sorts last because lower-case letters follow
  // upper-case ones in byte order.
  EXPECT_EQ(c->AddHotAttrs({"n"}), GetParam().inlineNames ? (NameList{"Owner", "Rank", "Requirements", "n"})
                                                          : (NameList{"N", "Owner", "Rank", "Requirements"}))
      << "an interned store lists the intern table's spelling";
}

TEST_P(HotSet, RecordsEncodedAfterARefreshStillReadBack) {
  put(*c, 140, graded);
  // The four places go to A0, zA, Zz and then A1. Every attribute of the late record is therefore
  // hot, while hot names it lacks, such as A1, must not appear when it is read back.
  ASSERT_GT(c->RefreshHotSet(1000, 4), 0);
  ASSERT_TRUE(c->Put("late", ParseAd("[ A0 = 7; Zz = 3; Rank = 1.5 ]")));
  auto got = c->Get("late");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->Attributes.size(), 3u);
}

// Runs each TEST_P above once per form; the generator ends the test names in "interned" or
// "inline" instead of an index.
INSTANTIATE_TEST_SUITE_P(Forms, HotSet, ::testing::Values(form{"interned", false}, form{"inline", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Needs no store. Given names keep their order and spelling, and missing defaults go to the end,
// Requirements before Rank; nothing is sorted here.
TEST(HotDefaults, AppendedUnlessPresentInAnyCase) {
  EXPECT_EQ(ensureHotDefaults({}), (NameList{"Requirements", "Rank"}));
  EXPECT_EQ(ensureHotDefaults({"rank", "X"}), (NameList{"rank", "X", "Requirements"}));
  EXPECT_EQ(ensureHotDefaults({"REQUIREMENTS", "Rank"}), (NameList{"REQUIREMENTS", "Rank"}));
}

}  // namespace
}  // namespace rovel::collections
