/*
 * Puts small records into in-memory stores and checks the old-syntax lines that ScanRawProjected
 * and QueryRawProjected hand out for a list of wanted names. The two trailing flags of those calls
 * say whether attributes that the chosen expressions refer to come along, and whether the reader
 * is a redacted one. Collect walks a sequence to its end and copies it into Rows for comparison.
 * Two tests pass a visitor of their own instead, one to change the encrypted set between records
 * and one to stop early.
 */
#include "rovel/collections/query/raw_projected.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/vm/query.h"
#include "rovel/parser/old_syntax.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

using testing::MemStore;
using testing::ParseAd;

struct Row {
  std::vector<std::string> exprs;
  std::string myType, targetType;
  bool operator==(const Row&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show a Row when a comparison
// fails.
void PrintTo(const Row& r, std::ostream* os) {
  *os << "{";
  for (const std::string& e : r.exprs) *os << "[" << e << "] ";
  *os << "MyType=" << r.myType << " TargetType=" << r.targetType << "}";
}

// A RawAd's views are valid only until the visitor returns, so lines and type strings are copied
// here; returning true keeps the walk going to its end.
std::vector<Row> Collect(const RawSeq& seq) {
  std::vector<Row> out;
  seq([&](const RawAd& ad) {
    Row r;
    for (std::string_view e : ad.Exprs) r.exprs.emplace_back(e);
    r.myType = ad.MyType;
    r.targetType = ad.TargetType;
    out.push_back(std::move(r));
    return true;
  });
  return out;
}

using Lines = std::vector<std::string>;

TEST(RawProjectedTest, SelectedLines) {
  struct Case {
    const char* name;
    const char* record;
    // An empty list selects the whole record. Names match without regard to case: "owner" and
    // "OWNER" together give one line, spelled "Owner" as stored.
    NameList names;
    // When set, Rank = Memory * 2 also brings in Memory = 4 but not Other, and the Rank line comes
    // first in whichever order the two are stored.
    bool chase;
    Row want;
  };
  // Both type attributes hold strings, so they fill the row's type fields without being asked for;
  // a name the record lacks still gives a row, with no lines.
  const char* job = "[ MyType = \"Job\"; TargetType = \"Machine\"; Owner = \"ann\"; Cpus = 2 ]";
  const std::vector<Case> cases = {
      {"one name", job, {"Owner"}, false, {{"Owner = \"ann\""}, "Job", "Machine"}},
      {"case folded once", job, {"owner", "OWNER"}, false, {{"Owner = \"ann\""}, "Job", "Machine"}},
      {"missing name", job, {"Nope"}, false, {{}, "Job", "Machine"}},
      {"all", job, {}, false, {{"Owner = \"ann\"", "Cpus = 2"}, "Job", "Machine"}},
      {"expression MyType", "[ MyType = 1 + 1; Owner = \"ann\" ]", {"MyType"}, false,
       {{"MyType = (1 + 1)"}, "", ""}},
      {"no TargetType", "[ MyType = \"Job\"; Owner = \"ann\"; X = 1 ]", {"Owner"}, false,
       {{"Owner = \"ann\""}, "Job", ""}},
      {"ref after", "[ Rank = Memory * 2; Memory = 4; Other = 1 ]", {"Rank"}, true,
       {{"Rank = (Memory * 2)", "Memory = 4"}, "", ""}},
      {"ref before", "[ Memory = 4; Rank = Memory * 2; Other = 1 ]", {"Rank"}, true,
       {{"Rank = (Memory * 2)", "Memory = 4"}, "", ""}},
      {"no chasing", "[ Memory = 4; Rank = Memory * 2 ]", {"Rank"}, false,
       {{"Rank = (Memory * 2)"}, "", ""}},
  };
  for (bool inlineNames : {false, true}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (inlineNames ? " inline" : " interned"));
      auto c = MemStore(inlineNames, false);
      ASSERT_TRUE(c->Put("k", ParseAd(tc.record)));
      EXPECT_EQ(Collect(ScanRawProjected(*c, tc.names, tc.chase, false)), std::vector<Row>{tc.want});
      EXPECT_EQ(Collect(QueryRawProjected(*c, nullptr, tc.names, tc.chase, false)),
                std::vector<Row>{tc.want});
    }
  }
}

TEST(RawProjectedTest, RowsParseBackToTheProjectedRecord) {
  // Once the C++ and record escapes are undone, Q holds quotes, S a backslash inside, T a real
  // line feed, and E a backslash right before its closing quote.
  const char* text =
      "[ Q = \"say \\\"hi\\\"\"; S = \"back\\\\slash\"; T = \"two\\nlines\"; E = \"ends\\\\\"; "
      "Skip = 1 ]";
  for (bool inlineNames : {false, true}) {
    auto c = MemStore(inlineNames, false);
    auto stored = Rovel::FromAST(ParseAd(text));
    ASSERT_TRUE(c->Put("k", stored->AST()));
    const NameList names = {"Q", "S", "T", "E"};
    auto rows = Collect(ScanRawProjected(*c, names, false, false));
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].exprs.size(), names.size());
    for (std::size_t i = 0; i < names.size(); i++) {
      const std::string& e = rows[0].exprs[i];
      const auto at = e.find(" = ");
      ASSERT_NE(at, std::string::npos);
      // Hot attributes come first, so lines are matched by name.
      const std::string name = e.substr(0, at);
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << e;
      // The expression starts three characters past the match, after " = ": for "Q = ..." the
      // separator is at 1 and the expression at 4.
      auto back = parser::ParseExprOld(std::string_view(e).substr(at + 3));
      ASSERT_TRUE(back) << e;
      auto r = Rovel::New();
      r->Insert(name, *back);
      EXPECT_EQ(r->EvaluateAttr(name).String(), stored->EvaluateAttr(name).String());
    }
  }
}

TEST(RawProjectedTest, RedactedRunsHideSealedAndPrivate) {
  // Only stores with inline names seal values at rest.
  {
    auto c = MemStore(true, true);
    ASSERT_TRUE(c->Put("a", ParseAd("[ Owner = \"alice\"; ClaimId = \"secret\"; "
                                    "Use = ClaimId; Cpus = 4 ]")));
    EXPECT_EQ(Collect(ScanRawProjected(*c, {"Owner", "ClaimId", "Cpus"}, false, false))[0].exprs,
              (Lines{"Owner = \"alice\"", "ClaimId = \"secret\"", "Cpus = 4"}));
    // The two kinds of hiding differ: Owner keeps its line with the value undefined, while the
    // private ClaimId loses its line, so three names give two lines.
    EXPECT_EQ(Collect(ScanRawProjected(*c, {"Owner", "ClaimId", "Cpus"}, false, true))[0].exprs,
              (Lines{"Owner = undefined", "Cpus = 4"}));
    // A private attribute stays hidden even when an emitted one references it.
    EXPECT_EQ(Collect(ScanRawProjected(*c, {"Use"}, true, true))[0].exprs,
              (Lines{"Use = ClaimId"}));
    EXPECT_EQ(Collect(ScanRawProjected(*c, {}, false, true))[0].exprs,
              (Lines{"Owner = undefined", "Use = ClaimId", "Cpus = 4"}));
    // The query tests Cpus although only Owner is projected, so matching is not limited to the
    // projected names.
    EXPECT_EQ(Collect(QueryRawProjected(*c, *vm::Parse("Cpus == 4"), {"Owner"}, false, true))
                  .size(),
              1u);
  }
}

TEST(RawProjectedTest, RedactedRunFollowsSealedSetReplacedMidScan) {
  auto c = MemStore(true, true);
  // Stored unsealed, so only the redaction changes with the set.
  ASSERT_TRUE(c->SetEncryptedAttrs({}));
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(c->Put("k" + std::to_string(i),
                       ParseAd("[ Owner = \"o" + std::to_string(i) + "\"; Cpus = " + std::to_string(i) + " ]")));
  }
  // Each record is rendered after the set the visitor published for it; a name
  // that leaves the set shows again, one that joins it is hidden at once.
  const std::vector<NameList> sets = {{"owner"}, {}, {"CPUS"}, {"Owner", "Cpus"}};
  std::vector<Lines> got;
  size_t n = 0;
  ASSERT_TRUE(c->SetEncryptedAttrs(sets[0]));
  ScanRawProjected(*c, {"Owner", "Cpus"}, false, true)([&](const RawAd& ad) {
    Lines l;
    for (std::string_view e : ad.Exprs) l.emplace_back(e);
    got.push_back(std::move(l));
    if (++n < sets.size()) {
      // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns
      // bool. At the fourth record n reaches 4 and no further set is published.
      EXPECT_TRUE(c->SetEncryptedAttrs(sets[n]));
    }
    return true;
  });
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < got.size(); i++) {
    // The index is the position in the walk, not the key: row 0 hides Owner, row 1 nothing, row 2
    // Cpus and row 3 both. The sets spell "owner" and "CPUS" to show that case does not matter.
    const bool ownerHidden = i == 0 || i == 3, cpusHidden = i >= 2;
    ASSERT_EQ(got[i].size(), 2u) << i;
    EXPECT_EQ(got[i][0] == "Owner = undefined", ownerHidden) << i << ": " << got[i][0];
    EXPECT_EQ(got[i][1] == "Cpus = undefined", cpusHidden) << i << ": " << got[i][1];
  }
  // The unredacted run is untouched by the set.
  for (const auto& row : Collect(ScanRawProjected(*c, {"Owner"}, false, false))) {
    EXPECT_NE(row.exprs.at(0), "Owner = undefined");
  }
}

TEST(RawProjectedTest, StopsWhenTheVisitorSaysSo) {
  auto c = MemStore(true, false);
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(c->Put("k" + std::to_string(i), ParseAd("[ A = " + std::to_string(i) + " ]")));
  }
  int calls = 0;
  ScanRawProjected(*c, {"A"}, false, false)([&](const RawAd&) {
    calls++;
    return false;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Collect(QueryRawProjected(*c, *vm::Parse("A >= 3"), {"A"}, false, false)).size(), 2u);
}

TEST(RawProjectedTest, PrivateNameBytes) {
  EXPECT_FALSE(isPrivateNameBytes(""));
  EXPECT_FALSE(isPrivateNameBytes("Owner"));
  EXPECT_TRUE(isPrivateNameBytes("ClaimId"));
}

// A chain of references stored in reverse order takes one walk per link:
// short chains are followed whole, a chain deeper than the walk bound is
// refused (counted unreadable) instead of costing work quadratic in its size.
TEST(RawProjectedTest, ReverseReferenceChainsAreBounded) {
  // chain(2) gives "[ x2 = 1; x1 = x2; x0 = x1 ]": n + 1 attributes, where a reference points to
  // the attribute stored just before it.
  auto chain = [](int n) {
    std::string rec = "[ x" + std::to_string(n) + " = 1";
    for (int i = n - 1; i >= 0; i--) rec += "; x" + std::to_string(i) + " = x" + std::to_string(i + 1);
    return rec + " ]";
  };
  for (bool inlineNames : {false, true}) {
    SCOPED_TRACE(inlineNames ? "inline" : "interned");
    auto c = MemStore(inlineNames, false);
    ASSERT_TRUE(c->Put("short", ParseAd(chain(10))));
    ASSERT_TRUE(c->Put("long", ParseAd(chain(200))));
    const std::vector<Row> rows = Collect(ScanRawProjected(*c, {"x0"}, true, false));
    // Both records hold x0, so a single row means the long one was left out whole, not cut short
    // at some link.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].exprs.size(), 11u);
    EXPECT_EQ(rows[0].exprs.front(), "x0 = x1");
    EXPECT_EQ(rows[0].exprs.back(), "x10 = 1");
  }
}

}  // namespace
}  // namespace rovel::collections
