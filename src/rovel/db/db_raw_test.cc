/*
 * Runs the raw, wire, paged, old-text and column calls of DB against small tables and compares
 * whole results. The lazy reads share one shape: the call returns a Result that already carries a
 * bad-constraint error, and the sequence inside it does its work when run with a callback, whose
 * false return stops it. Paged reads also fill a Page, which the tests read after Rows has run,
 * and its Next cursor starts the following page. Rows are compared as text, mostly sorted or in
 * sets, so scan order matters only where a single shard is listed.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/db/db.h"
#include "rovel/db/raw.h"
#include "rovel/expr.h"
#include "rovel/parser/parser.h"

namespace rovel::db {
namespace {

// The parse result is dereferenced without a test, so the text must be a well-formed record.
ast::RovelPtr rec(std::string_view text) { return *parser::ParseRovel(text); }

std::shared_ptr<DB> mem() { return *DB::OpenConfig(TableConfig{}); }

// Each expression ends in a semicolon, in the order the row carries them; a row without
// expressions gives an empty string.
std::string lines(const collections::RawAd& ad) {
  std::string out;
  for (auto e : ad.Exprs) out += std::string(e) + ";";
  return out;
}

// Returning true keeps the scan going to its end, and the sort frees the expectations from scan
// order.
std::vector<std::string> collectRaw(const DB::RawSeq& seq) {
  std::vector<std::string> out;
  seq([&](const collections::RawAd& ad) {
    out.push_back(lines(ad));
    return true;
  });
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Raw, TrueBetweenSpacesScansEverything) {
  auto db = mem();
  ASSERT_TRUE(db->Put("a", rec("[ v = 1 ]")));
  ASSERT_TRUE(db->Put("b", rec("[ v = 2 ]")));
  // Surrounding blanks and upper case do not change the meaning: the literal still matches both
  // records.
  auto all = db->QueryRaw("  TRUE ");
  ASSERT_TRUE(all);
  EXPECT_EQ(collectRaw(*all), (std::vector<std::string>{"v = 1;", "v = 2;"}));
  auto one = db->QueryRawRedacted("v > 1");
  ASSERT_TRUE(one);
  EXPECT_EQ(collectRaw(*one), std::vector<std::string>{"v = 2;"});
  // The call itself fails on text that does not parse. Only the prefix with the quoted constraint
  // is pinned, not the parser's own words after it.
  auto bad = db->QueryRaw("v >");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("rovel-db: bad constraint \"v >\": "));
  // This sequence is made before record c exists but run after the Put, and c's row is expected:
  // the table is read when the sequence runs, not when it is made.
  auto proj = db->QueryRawProjected("", {"w"}, false);
  ASSERT_TRUE(db->Put("c", rec("[ v = 3; w = v + 1 ]")));
  // Records without the attribute come as empty rows.
  EXPECT_EQ(collectRaw(*proj), (std::vector<std::string>{"", "", "w = (v + 1);"}));
  // The Refs form also brings the attributes that a projected expression refers to. Here w is v +
  // 1, so v = 3 follows it although only w was asked for.
  auto refs = db->QueryRawProjectedRefs("v == 3", {"w"}, false);
  ASSERT_TRUE(refs);
  EXPECT_EQ(collectRaw(*refs), std::vector<std::string>{"w = (v + 1);v = 3;"});
}

TEST(Raw, WireRowsDecodeToTheRecords) {
  auto db = mem();
  std::map<std::string, std::string> want;
  for (int i = 0; i < 20; i++) {
    auto r = rec("[ v = " + std::to_string(i) + "; w = v * 2; s = \"x" + std::to_string(i) + "\" ]");
    ASSERT_TRUE(db->Put("k" + std::to_string(i), r));
    // Unparse gives stored and decoded records the same text form, so the source spacing of the
    // literal plays no part.
    want[rovel::Expr(r).Unparse()] = "";
  }
  auto seq = db->QueryRawWire("", {}, false);
  ASSERT_TRUE(seq);
  std::set<std::string> got;
  (*seq)([&](std::string_view bytes) {
    auto ad = wire::Decode(bytes, nullptr);
    EXPECT_TRUE(ad) << ad.error().message();
    if (ad) got.insert(rovel::Expr(*ad).Unparse());
    return true;
  });
  std::set<std::string> wantSet;
  for (auto& [k, v] : want) wantSet.insert(k);
  EXPECT_EQ(got, wantSet);

  // The expression w = v * 2 refers to v, so the row must hold v and w, while s stays out.
  auto projected = db->QueryRawWireRefs("v == 3", {"w"}, false);
  ASSERT_TRUE(projected);
  std::vector<std::string> rows;
  (*projected)([&](std::string_view bytes) {
    auto ad = wire::Decode(bytes, nullptr);
    if (ad) rows.push_back(rovel::Expr(*ad).Unparse());
    return true;
  });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], rovel::Expr(rec("[ v = 3; w = v * 2 ]")).Unparse());
}

// The record's attributes in order, name and value text each.
std::string attrsText(const ast::RovelPtr& ad) {
  std::string t;
  for (const auto& a : ad->Attributes) t += a->Name + "=" + rovel::Expr(a->Value).Unparse() + ";";
  return t;
}

// Filtered wire reads, serial and fanned out over shards: exactly the matching
// records, cut to the asked names plus the type attributes, private ones left
// out of a redacted read, and the read stops when the consumer says so.
TEST(Raw, FilteredWireRowsMatchTheConstraint) {
  for (std::int64_t par : {1, 4}) {
    SCOPED_TRACE(par);
    TableConfig cfg;
    cfg.QueryPar = par;
    auto db = *DB::OpenConfig(cfg);
    std::set<std::string> want, wantAll, wantRedacted;
    for (int i = 0; i < 600; i++) {
      const std::string v = std::to_string(i);
      auto r = rec("[ MyType = \"Job\"; v = " + v + "; s = \"x" + v + "\"; w = v * 2; ClaimId = \"t" +
                   v + "\" ]");
      ASSERT_TRUE(db->Put("k" + v, r));
      // Keeps 3, 23, 43 up to 583, which is 30 of the 600 records and the same set that the
      // constraint v % 20 == 3 selects.
      if (i % 20 != 3) continue;
      want.insert(attrsText(rec("[ MyType = \"Job\"; v = " + v + "; s = \"x" + v + "\" ]")));
      wantAll.insert(attrsText(r));
      wantRedacted.insert(
          attrsText(rec("[ MyType = \"Job\"; v = " + v + "; s = \"x" + v + "\"; w = v * 2 ]")));
    }
    // A stopAfter of 0 never equals the count, which is 1 at the first row, so the scan runs out.
    // With 7 the seventh row returns false. The counter and the set have no lock, so rows must
    // arrive one at a time even when par is 4.
    auto rows = [&](const base::Result<DB::WireSeq>& seq, std::size_t stopAfter = 0) {
      std::set<std::string> got;
      std::size_t n = 0;
      EXPECT_TRUE(seq);
      if (!seq) return got;
      (*seq)([&](std::string_view bytes) {
        auto ad = wire::Decode(bytes, nullptr);
        EXPECT_TRUE(ad) << ad.error().message();
        if (ad) got.insert(attrsText(*ad));
        return ++n != stopAfter;
      });
      // The records' texts all differ, so a row delivered twice, or one that did not decode, makes
      // the two numbers disagree.
      EXPECT_EQ(n, got.size());
      return got;
    };
    // V and v name one attribute and must come once. MyType comes unasked, and ClaimId is withheld
    // by the redacted read even though it is named.
    EXPECT_EQ(rows(db->QueryRawWire("v % 20 == 3", {"V", "s", "v", "ClaimId"}, true)), want);
    EXPECT_EQ(rows(db->QueryRawWire("v % 20 == 3", {}, false)), wantAll);
    EXPECT_EQ(rows(db->QueryRawWire("v % 20 == 3", {}, true)), wantRedacted);
    collections::ScanStats st;
    EXPECT_EQ(rows(db->QueryRawWireStats("s == \"x43\"", {"v", "s"}, false, &st)),
              std::set<std::string>{attrsText(rec("[ MyType = \"Job\"; v = 43; s = \"x43\" ]"))});
    // One record matches, yet the counter must show that all 600 were looked at, also when the
    // shards are scanned in parallel.
    EXPECT_GE(st.RecordsVisited, 600);
    // All 600 records match here, so only the consumer's stop can bring the count down to 7. The
    // next line checks the same for a read without a constraint.
    EXPECT_EQ(rows(db->QueryRawWire("v >= 0", {"v"}, false), 7).size(), 7u);
    EXPECT_EQ(rows(db->QueryRawWire("", {"v"}, false), 5).size(), 5u);
    EXPECT_TRUE(rows(db->QueryRawWire("v < 0", {"v"}, false)).empty());
  }
}

TEST(Raw, UnconstrainedWireStatsKeepTheCallersCounters) {
  auto db = mem();
  ASSERT_TRUE(db->Put("a", rec("[ v = 1 ]")));
  collections::QueryPhases ph;
  collections::ScanStats st;
  st.Phases = &ph;
  // A starting value that the one-record table could not produce, so that both a reset and an
  // addition would show.
  st.RecordsVisited = 42;
  // A blank constraint counts as none. The row is delivered, but the counters stay at 42 and 0.
  auto seq = db->QueryRawWireStats(" ", {}, false, &st);
  ASSERT_TRUE(seq);
  int n = 0;
  (*seq)([&](std::string_view) { return ++n > 0; });
  EXPECT_EQ(n, 1);
  EXPECT_EQ(st.RecordsVisited, 42);
  EXPECT_EQ(st.SegmentsScanned, 0);
  // With a real constraint the same object is added to, not reset, so the total goes above 42.
  auto counted = db->QueryRawWireStats("v == 1", {}, false, &st);
  ASSERT_TRUE(counted);
  (*counted)([&](std::string_view) { return true; });
  EXPECT_GT(st.RecordsVisited, 42);
}

// Keys that land in one shard of the table.
std::vector<std::string> keysInOneShard(DB& db, std::size_t n, std::size_t* shard) {
  // Sorts key0, key1 and so on into buckets by shard until one bucket holds n. The number of
  // shards is finite, so some bucket must fill up. n has to be at least 1, because the size is
  // tested after a push.
  std::map<std::size_t, std::vector<std::string>> by;
  for (int i = 0;; i++) {
    std::string k = "key" + std::to_string(i);
    auto& v = by[db.store().shardOf(k, db.store().hash(k))];
    v.push_back(k);
    if (v.size() == n) {
      *shard = db.store().shardOf(k, db.store().hash(k));
      return v;
    }
  }
}

TEST(Paged, LimitStopsAndResumes) {
  auto db = mem();
  std::size_t shard = 0;
  auto keys = keysInOneShard(*db, 3, &shard);
  for (const auto& k : keys) ASSERT_TRUE(db->Put(k, rec("[ name = \"" + k + "\" ]")));
  // Only the shard is set, so the listing starts at the beginning of that shard and passes over
  // the ones before it.
  SeqCursor start;
  start.Shard = static_cast<std::uint32_t>(shard);
  auto p1 = db->QueryRawProjectedFromSeq("", {}, start, 2);
  ASSERT_TRUE(p1);
  std::vector<std::string> got;
  p1->Rows([&](const collections::RawAd& ad) {
    got.push_back(lines(ad));
    return true;
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(p1->Page->More);
  EXPECT_FALSE(p1->Page->Err);
  EXPECT_EQ(p1->Page->Next.Shard, shard);
  EXPECT_EQ(p1->Page->Next.Key, keys[1]);  // one commit each, in commit order
  EXPECT_NE(p1->Page->Next.Snapshot, 0u);
  ASSERT_TRUE(db->Put(keys[0], rec("[ name = \"changed\" ]")));  // after the snapshot
  auto p2 = db->QueryRawProjectedFromSeq("true", {}, p1->Page->Next, 2);
  ASSERT_TRUE(p2);
  std::vector<std::string> rest;
  p2->Rows([&](const collections::RawAd& ad) {
    rest.push_back(lines(ad));
    return true;
  });
  // The resumed shard is listed from its snapshot, so the later write is not seen there.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0], "name = \"" + keys[2] + "\";");
  EXPECT_FALSE(p2->Page->More);
  // Page one took two of the three keys, so this page has one row and then runs through the
  // remaining empty shards. A cursor whose shard equals the shard count marks the end.
  EXPECT_EQ(p2->Page->Next, (SeqCursor{static_cast<std::uint32_t>(db->store().shardCount()), 0, 0, {}}));
}

TEST(Paged, WholeListingDeliversEveryRecordOnce) {
  auto db = mem();
  for (int i = 0; i < 50; i++)
    ASSERT_TRUE(db->Put("k" + std::to_string(i), rec("[ n = " + std::to_string(i) + " ]")));
  // A multiset keeps repeats: 40 entries here and 40 in the plain set below together show that
  // nothing came twice. The values 10 to 49 match.
  std::multiset<std::string> got;
  SeqCursor at;
  int pages = 0;
  for (;;) {
    auto p = db->QueryRawProjectedFromSeq("n >= 10", {"n"}, at, 7);
    ASSERT_TRUE(p);
    int n = 0;
    p->Rows([&](const collections::RawAd& ad) {
      got.insert(lines(ad));
      return ++n > 0;
    });
    ASSERT_FALSE(p->Page->Err);
    EXPECT_LE(n, 7);
    at = p->Page->Next;
    pages++;
    // The end is read from the cursor and not from a short page. The page limit below keeps a
    // cursor that does not advance from looping forever.
    if (at.Shard >= db->store().shardCount()) break;
    ASSERT_LT(pages, 1000);
  }
  EXPECT_EQ(got.size(), 40u);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 40u);
}

TEST(Paged, ReclaimedSnapshotIsReported) {
  auto db = mem();
  ASSERT_TRUE(db->Put("a", rec("[ v = 1 ]")));
  auto& sh = db->store().shard(0);
  {
    // The floor is set under the shard's exclusive lock, as the Locked suffix demands. At 100 it
    // lies above the snapshot 5 of the cursor below.
    std::unique_lock l(sh.mu());
    sh.setGcFloorLocked(100);
  }
  SeqCursor after{0, 5, 5, "x"};
  auto p = db->QueryRawProjectedFromSeqRedacted("", {}, after, 10);
  // The call succeeds, because the snapshot is checked when Rows runs. The error then stands in
  // the Page, no row is delivered, and Next still equals the cursor passed in.
  ASSERT_TRUE(p);
  int n = 0;
  p->Rows([&](const collections::RawAd&) { return ++n > 0; });
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(p->Page->Err);
  EXPECT_TRUE(base::Is(*p->Page->Err, ErrSnapshotReclaimed));
  EXPECT_EQ(p->Page->Err->message(),
            "collections: the cursor's snapshot has been reclaimed; restart the listing from the "
            "beginning (shard 0: snapshot 5, reclaimed through 100)");
  EXPECT_EQ(p->Page->Next, after);
  EXPECT_FALSE(p->Page->More);
  auto bad = db->QueryRawProjectedFromSeq("v >", {}, after, 1);
  EXPECT_FALSE(bad);
}

TEST(OldText, BatchesWriteAllOrNothing) {
  auto db = mem();
  EXPECT_TRUE(db->UpdateOld("a", "X = 1\nY = \"two\""));
  // The position in the error counts from 0, so ad 1 is the entry for c. The entry for b is well
  // formed but must not be written either, so the length stays 1.
  auto st = db->UpdateOldBatch({{"b", "X = 1"}, {"c", "A = 1\nno equals here"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "collections: ad 1: malformed line \"no equals here\"");
  EXPECT_EQ(db->Len(), 1);
  EXPECT_TRUE(db->UpdateOldBatch({{"b", "X = 2"}, {"c", "X = 3"}}));
  EXPECT_EQ(db->Len(), 3);
  // An empty batch takes no lock: it returns even while truncation holds it.
  auto release = db->lockSnapExclusive();
  EXPECT_TRUE(db->UpdateOldBatch({}));
  release();
}

TEST(Columns, EveryColumnScanIsRefused) {
  auto db = mem();
  collections::QueryPhases ph;
  collections::ScanStats st;
  st.Phases = &ph;
  for (const NameList& attrs : {NameList{}, NameList{"a"}}) {
    auto r = db->QueryColumnsStats("", attrs, false, &st);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "rovel-db: table cannot serve a column scan for this query");
  }
  // A constraint that does not parse gets its own error and not the general refusal.
  auto bad = db->QueryColumns("a ==", {"a"}, false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("rovel-db: bad constraint \"a ==\": "));
  EXPECT_FALSE(db->Persistent());
}

}  // namespace
}  // namespace rovel::db
