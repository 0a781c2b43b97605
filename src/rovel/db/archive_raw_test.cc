/*
 * Runs the raw, wire and watch reads of a small archive and compares what they deliver with the
 * records put in. The fixture appends two records; rawRows and wireRows run a sequence to its end
 * and turn it into sorted text, so the checks don't depend on the order of the scan. Later cases
 * cover the scan counters, the wording of errors, sequences run after Close, and a watch that sees
 * an append made from its own callback.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/temp_dir.h"
#include "rovel/collections/query/raw_stream.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/db/archive.h"
#include "rovel/db/watch.h"
#include "rovel/expr.h"
#include "rovel/parser/parser.h"

namespace rovel::db {
namespace {

ast::RovelPtr rec(std::string_view text) { return *parser::ParseRovel(text); }

std::shared_ptr<ArchiveTable> open(const std::string& dir) {
  auto t = openArchiveTable(dir, std::nullopt, {});
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds a table.
  EXPECT_TRUE(t.has_value()) << t.error().message();
  return t ? *t : nullptr;
}

// Rows are sorted among themselves, but the expressions inside a row keep the order the reader
// gave them, which the tests rely on.
std::vector<std::string> rawRows(const ArchiveTable::RawSeq& seq) {
  std::vector<std::string> out;
  seq([&](const collections::RawAd& ad) {
    std::string row;
    for (auto e : ad.Exprs) row += std::string(e) + ";";
    out.push_back(row);
    return true;
  });
  std::sort(out.begin(), out.end());
  return out;
}

// Decodes and unparses each record, so the comparison is between records and not between
// encodings.
std::vector<std::string> wireRows(const ArchiveTable::WireSeq& seq) {
  std::vector<std::string> out;
  seq([&](std::string_view bytes) {
    auto ad = wire::Decode(bytes, nullptr);
    EXPECT_TRUE(ad) << ad.error().message();
    if (ad) out.push_back(rovel::Expr(*ad).Unparse());
    return true;
  });
  std::sort(out.begin(), out.end());
  return out;
}

class ArchiveRaw : public ::testing::Test {
 protected:
  void SetUp() override {
    t = open(root.Join("a"));
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Append(rec("[ v = 1; Owner = \"alice\" ]")).has_value());
    // w refers to v, for the reference-following reads, and ClaimId is a private attribute, for
    // the redacted ones.
    ASSERT_TRUE(t->Append(rec("[ v = 2; w = v + 1; ClaimId = 5 ]")).has_value());
  }
  // Declared before t so that it is destroyed after it: the table is let go before its directory.
  base::TempDir root;
  std::shared_ptr<ArchiveTable> t;
};

TEST_F(ArchiveRaw, ProjectedRowsFollowReferencesAndWithholdPrivate) {
  auto proj = t->QueryRawProjected("v > 0", {"w"}, false);
  ASSERT_TRUE(proj.has_value());
  // The first record matches v > 0 but has no w, and still gives a row, an empty one. w comes back
  // as its expression, not as the value 3.
  EXPECT_EQ(rawRows(*proj), (std::vector<std::string>{"", "w = (v + 1);"}));
  auto refs = t->QueryRawProjectedRefs("v == 2", {"w"}, false);
  ASSERT_TRUE(refs.has_value());
  // The referenced v follows the requested w, although the record stores v first.
  EXPECT_EQ(rawRows(*refs), std::vector<std::string>{"w = (v + 1);v = 2;"});
  auto plain = t->QueryRawProjectedStats("v == 2", {}, false, nullptr);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(rawRows(*plain), std::vector<std::string>{"v = 2;w = (v + 1);ClaimId = 5;"});
  auto redacted = t->QueryRawProjectedRefsStats("v == 2", {}, true, nullptr);
  ASSERT_TRUE(redacted.has_value());
  EXPECT_EQ(rawRows(*redacted), std::vector<std::string>{"v = 2;w = (v + 1);"});
}

TEST_F(ArchiveRaw, WireRowsDecodeToTheRecords) {
  auto all = t->QueryRawWire("", {}, false);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(wireRows(*all),
            (std::vector<std::string>{rovel::Expr(rec("[ v = 1; Owner = \"alice\" ]")).Unparse(),
                                      rovel::Expr(rec("[ v = 2; w = v + 1; ClaimId = 5 ]")).Unparse()}));
  auto redacted = t->QueryRawWireRefs("v == 2", {"w"}, true);
  ASSERT_TRUE(redacted.has_value());
  EXPECT_EQ(wireRows(*redacted), std::vector<std::string>{rovel::Expr(rec("[ v = 2; w = v + 1 ]")).Unparse()});
}

TEST_F(ArchiveRaw, TrueInCapitalsTakesThePlainScanAndKeepsTheCallersCounters) {
  collections::QueryPhases ph;
  collections::ScanStats st;
  st.Phases = &ph;
  st.RecordsVisited = 42;
  auto seq = t->QueryRawWireStats("  TRUE ", {}, false, &st);
  ASSERT_TRUE(seq.has_value());
  // Both records match, so the constraint is understood as true despite its capitals and blanks.
  EXPECT_EQ(wireRows(*seq).size(), 2u);
  EXPECT_EQ(st.RecordsVisited, 42);
  EXPECT_EQ(st.SegmentsScanned, 0);
  auto counted = t->QueryRawWireRefsStats("v == 1", {}, false, &st);
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(wireRows(*counted).size(), 1u);
  // The archive holds two records, so a count above 42 means the scan added to the caller's number
  // and did not restart it.
  EXPECT_GT(st.RecordsVisited, 42);
}

TEST_F(ArchiveRaw, BadConstraintsAreRefusedInTheArchivesWords) {
  auto a = t->QueryRawProjected("v >", {}, false);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().message().starts_with("archive: parsing constraint: ")) << a.error().message();
  auto b = t->QueryRawWireStats("v >", {}, false, nullptr);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().message().starts_with("archive: parsing constraint: ")) << b.error().message();
}

// Both sequences are obtained while the archive is open and run after Close: they end without
// delivering anything.
TEST_F(ArchiveRaw, ClosedArchiveYieldsNothing) {
  auto seq = t->QueryRawWire("", {}, false);
  ASSERT_TRUE(seq.has_value());
  auto w = t->Watch(nullptr, "");
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(t->Close().has_value());
  EXPECT_TRUE(wireRows(*seq).empty());
  int n = 0;
  (*w)([&](const WatchEvent&) { return ++n > 0; });
  EXPECT_EQ(n, 0);
}

TEST_F(ArchiveRaw, WatchStartsWithAResetAndFollowsAppends) {
  auto w = t->WatchRedacted(nullptr, "");
  ASSERT_TRUE(w.has_value()) << w.error().message();
  std::vector<WatchKind> kinds;
  bool appended = false;
  (*w)([&](const WatchEvent& e) {
    kinds.push_back(e.Kind);
    // The append waits for the first Synced, when the stored records have been delivered; the flag
    // keeps a later Synced from appending again.
    if (e.Kind == WatchKind::Synced && !appended) {
      appended = true;
      EXPECT_TRUE(t->Append(rec("[ v = 3 ]")).has_value());
      return true;
    }
    // The context is null, so returning false is how this watch ends. Upserts seen before the
    // append don't stop it.
    return !(appended && e.Kind == WatchKind::Upsert);
  });
  // Five fits a Reset, an Upsert for each of the two stored records, the Synced, and the Upsert of
  // the appended record.
  ASSERT_GE(kinds.size(), 5u);
  EXPECT_EQ(kinds.front(), WatchKind::Reset);
  EXPECT_EQ(kinds.back(), WatchKind::Upsert);
  auto cur = t->WatchCursor();
  EXPECT_TRUE(cur.has_value());
}

}  // namespace
}  // namespace rovel::db
