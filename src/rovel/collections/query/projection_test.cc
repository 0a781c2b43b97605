/*
 * Tests projections, the checksum and byte-level narrowing against small stores and hand-written
 * records. Most projection tests put records in a memory store, run a sequence through Collect and
 * compare the rendered rows. The checksum tests pin exact numbers, which the reopen test uses
 * again to show that storage does not alter them. Narrowing is checked by reading the shortened
 * record back.
 */
#include "rovel/collections/query/projection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

using testing::MemStore;
using testing::ParseAd;

// Renders each value to text while the visitor runs, since the row it is given may be overwritten
// by the next record.
std::vector<std::vector<std::string>> Collect(const ProjectSeq& seq) {
  std::vector<std::vector<std::string>> out;
  seq([&](const std::vector<Value>& row) {
    std::vector<std::string> r;
    for (const Value& v : row) r.push_back(v.String());
    out.push_back(std::move(r));
    return true;
  });
  return out;
}

using Rows = std::vector<std::vector<std::string>>;

TEST(ProjectionTest, ValuesInRequestOrder) {
  struct Case {
    const char* record;
    NameList names;
    std::vector<std::string> want;
  };
  // The second case shows that names match without regard to case and that a repeated name gets a
  // slot of its own. In the last, no names still gives one empty row for the one record.
  const std::vector<Case> cases = {
      {"[ a = 1; b = a + 1 ]", {"a", "b"}, {"1", "2"}},
      {"[ a = 1; b = a + 1 ]", {"B", "A", "a"}, {"2", "1", "1"}},
      {"[ s = \"x\\\"y\"; r = 2.5 ]", {"s", "missing", "r"}, {"\"x\\\"y\"", "undefined", "2.5"}},
      {"[ a = 1 ]", {}, {}},
  };
  // The same rows are expected whether or not the store keeps names inline in its records.
  for (bool inlineNames : {false, true}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.record);
      auto c = MemStore(inlineNames, false);
      ASSERT_TRUE(c->Put("k", ParseAd(tc.record)));
      EXPECT_EQ(Collect(QueryProject(*c, nullptr, tc.names)), Rows{tc.want});
    }
  }
}

TEST(ProjectionTest, QueryChoosesRecordsAndStops) {
  auto c = MemStore(true, false);
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(c->Put("k" + std::to_string(i), ParseAd("[ A = " + std::to_string(i) + " ]")));
  }
  // Of the values 0 to 9, only 7, 8 and 9 pass.
  auto rows = Collect(QueryProject(*c, *vm::Parse("A >= 7"), {"A"}));
  EXPECT_EQ(rows.size(), 3u);
  int calls = 0;
  ScanStats stats;
  QueryProjectStats(*c, nullptr, {"A"}, &stats)([&](const std::vector<Value>&) {
    calls++;
    return false;
  });
  // Ten records match the null query, but the false returned for the first must end the walk.
  EXPECT_EQ(calls, 1);
}

TEST(ProjectionTest, KeylessReadersNeverSeeSealedOrPrivate) {
  // Only stores with inline names seal values at rest.
  {
    auto c = MemStore(true, true);
    ASSERT_TRUE(c->Put("a", ParseAd("[ Owner = \"alice\"; ClaimId = \"secret\"; Cpus = 4; "
                                    "Twice = Cpus * 2 ]")));
    const NameList names = {"Owner", "ClaimId", "Cpus", "Twice"};
    EXPECT_EQ(Collect(QueryProject(*c, nullptr, names)),
              (Rows{{"\"alice\"", "\"secret\"", "4", "8"}}));
    // Twice is an expression over Cpus, which is not hidden, so a keyless reader still gets 4 * 2
    // = 8.
    EXPECT_EQ(Collect(QueryProjectRedacted(*c, nullptr, names)),
              (Rows{{"undefined", "undefined", "4", "8"}}));
    ScanStats stats;
    EXPECT_EQ(Collect(QueryProjectStatsRedacted(*c, nullptr, {"Owner"}, &stats)),
              (Rows{{"undefined"}}));
  }
  // Without a data key, private names are still hidden from keyless readers.
  auto plain = MemStore(true, false);
  ASSERT_TRUE(plain->Put("a", ParseAd("[ ClaimId = \"secret\"; Cpus = 4 ]")));
  EXPECT_EQ(Collect(QueryProjectRedacted(*plain, nullptr, {"ClaimId", "Cpus"})),
            (Rows{{"undefined", "4"}}));
}

// The expected numbers are fixed, so a change to the hash steps or to how expressions are printed
// as text fails here.
TEST(ProjectionTest, ChecksumGoldenValues) {
  auto rec = Rovel::FromAST(ParseAd("[ Owner = \"ann\"; Cpus = 4; Other = 9 ]"));
  // With no names nothing is folded in, and the starting value comes back.
  EXPECT_EQ(ProjectionChecksum(*rec, {}), 0x14650fb0739d0383ULL);
  EXPECT_EQ(ProjectionChecksum(*rec, {"Missing"}), 0x9a514900c53482dcULL);
  // The same sum as for "Owner" and "Cpus" further down: the spelling of a requested name finds
  // the attribute but does not enter the hash.
  EXPECT_EQ(ProjectionChecksum(*rec, {"owner", "CPUS"}), 0xd5f8923a0c46b2e4ULL);
  EXPECT_EQ(ProjectionChecksum(*rec, {"Owner", "Missing"}), 0xd6f7743a0d1f3fe7ULL);
  auto changed = Rovel::FromAST(ParseAd("[ Owner = \"bob\"; Cpus = 4 ]"));
  EXPECT_EQ(ProjectionChecksum(*changed, {"Owner", "Cpus"}), 0x71176d79adbe8364ULL);
  // Other attributes do not count.
  auto other = Rovel::FromAST(ParseAd("[ Cpus = 4; Owner = \"ann\" ]"));
  EXPECT_EQ(ProjectionChecksum(*other, {"Owner", "Cpus"}), 0xd5f8923a0c46b2e4ULL);
}

// The store holds a single record under one key, so the list of sums has one element and the order
// of the scan cannot matter.
TEST(ProjectionTest, ChecksumStableAcrossReopen) {
  testing::TempDir dir;
  Options o;
  o.Dir = dir / "s";
  o.Shards = 1;
  auto sum = [](const Collection& c) {
    std::vector<std::uint64_t> out;
    Scan(c)([&](const ast::RovelPtr& ad) {
      out.push_back(ProjectionChecksum(*Rovel::NewView(ad), {"Owner", "Cpus"}));
      return true;
    });
    return out;
  };
  {
    auto c = Open(o, base::PosixFs());
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->Put("a", ParseAd("[ Owner = \"ann\"; Cpus = 4 ]")));
    EXPECT_EQ(sum(**c), std::vector<std::uint64_t>{0xd5f8923a0c46b2e4ULL});
    // The first store is closed before the directory is opened again, so the second sum comes from
    // what was persisted.
    ASSERT_TRUE((*c)->Close());
  }
  auto c = Open(o, base::PosixFs());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(sum(**c), std::vector<std::uint64_t>{0xd5f8923a0c46b2e4ULL});
  // Writing the same key replaces the record, so there is still one sum, now that of "bob".
  ASSERT_TRUE((*c)->Put("a", ParseAd("[ Owner = \"bob\"; Cpus = 4 ]")));
  EXPECT_EQ(sum(**c), std::vector<std::uint64_t>{0x71176d79adbe8364ULL});
  ASSERT_TRUE((*c)->Close());
}

TEST(ProjectionTest, NarrowKeepsChosenEntries) {
  std::string rec;
  // Inline encoding puts names in the record, which lets the filter below choose by name and
  // ignore the id.
  ASSERT_TRUE(wire::EncodeInline(rec, ParseAd("[ A = 1; B = \"two\"; C = A + 1 ]").get()));
  narrowScratch scratch;
  std::string_view out;
  ASSERT_TRUE(narrowAd(scratch, rec,
                       [](std::uint32_t, std::string_view n) { return n == "A" || n == "C"; },
                       out));
  const wire::Ad ad(out);
  // The count is written anew during narrowing, so it must be 2 and not the original 3.
  EXPECT_EQ(ad.AttrCount(), 2u);
  EXPECT_TRUE(ad.LookupByName("A").has_value());
  EXPECT_FALSE(ad.LookupByName("B").has_value());
  EXPECT_TRUE(ad.LookupByName("c").has_value());
  // A lone byte is no valid record, and narrowing must report that even though the filter accepts
  // everything.
  EXPECT_FALSE(narrowAd(scratch, "\x7f", [](std::uint32_t, std::string_view) { return true; },
                        out));
}

}  // namespace
}  // namespace rovel::collections
