/*
 * Checks paged listings by asking for pages through the Page helper and comparing the row text and
 * the returned cursor with expected values. Cursors are passed from one page to the next, which
 * exercises limits, ties within a commit, shard changes, reclaimed snapshots and a reopened store.
 * The last test drives the sparse sequence index directly on a segment it fills itself. Rows are
 * expected in commit order, so the order of the writes matters.
 */
#include "rovel/collections/query/seq_pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rovel/collections/format/frame.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/vm/query.h"

namespace rovel::collections {
namespace {

using testing::MemStore;
using testing::ParseAd;

// One page: the Name entries of its rows and the page state.
struct Got {
  std::vector<std::string> rows;
  SeqPage page;
};

Got Page(const Collection& c, std::string_view where, std::int64_t limit, SeqCursor from,
         bool redact = false, NameList names = {"Name"}) {
  std::shared_ptr<const vm::Query> q;
  if (!where.empty()) {
    auto p = vm::Parse(where);
    // EXPECT here but ASSERT in PutNamed, because the ASSERT macros need a function that returns
    // void.
    EXPECT_TRUE(p) << p.error().message();
    q = *p;
  }
  SeqListing l = redact ? QueryRawFromSeqRedacted(c, q, names, limit, std::move(from))
                        : QueryRawFromSeq(c, q, names, limit, std::move(from));
  Got g;
  l.rows([&](const RawAd& ad) {
    std::string row;
    // A semicolon follows each entry, so a row projected to Name alone reads exactly as Row builds
    // it.
    for (std::string_view e : ad.Exprs) row += std::string(e) + ";";
    g.rows.push_back(row);
    return true;
  });
  // Copied only after the walk, which is what fills the page in.
  g.page = *l.page;
  return g;
}

std::string Row(std::string_view name) { return "Name = \"" + std::string(name) + "\";"; }

void PutNamed(Collection& c, std::string_view key, std::string_view name, int n = 0) {
  auto ad = ParseAd("[Name = \"" + std::string(name) + "\"; N = " + std::to_string(n) + "]");
  ASSERT_TRUE(c.Put(key, ad));
}

TEST(SeqPages, ZeroCursorListsShardsInCommitOrder) {
  auto c = MemStore(true, false, 2);
  std::vector<std::string> keys = {"k1", "k2", "k3", "k4", "k5", "k6"};
  for (const auto& k : keys) PutNamed(*c, k, k);
  Got g = Page(*c, "", 0, {});
  ASSERT_EQ(g.rows.size(), keys.size());
  // Shard by shard, each in write order.
  std::vector<std::string> want;
  // Placement depends on the key's hash, so the expected order is computed from it rather than
  // written out.
  for (std::size_t s = 0; s < 2; s++) {
    for (const auto& k : keys) {
      if (c->shardOf(k, c->hash(k)) == s) want.push_back(Row(k));
    }
  }
  EXPECT_EQ(g.rows, want);
  EXPECT_EQ(g.page.Next, (SeqCursor{2, 0, 0, ""}));
  EXPECT_FALSE(g.page.More);
  EXPECT_FALSE(g.page.Err);
}

TEST(SeqPages, LimitResumesAfterLastDelivered) {
  auto c = MemStore(true, false, 1);
  PutNamed(*c, "a", "a");
  PutNamed(*c, "b", "b");
  PutNamed(*c, "c", "c");
  Got p1 = Page(*c, "", 2, {});
  EXPECT_EQ(p1.rows, (std::vector<std::string>{Row("a"), Row("b")}));
  // Reaching c with two rows already delivered sets this; c itself is left for the next page.
  EXPECT_TRUE(p1.page.More);
  EXPECT_EQ(p1.page.Next.Shard, 0u);
  EXPECT_EQ(p1.page.Next.Key, "b");
  EXPECT_NE(p1.page.Next.Snapshot, 0u);
  // Written after the snapshot: not in this listing.
  PutNamed(*c, "d", "d");
  // The cursor brings the first page's snapshot along, so d stays hidden and the shard ends after
  // c.
  Got p2 = Page(*c, "", 2, p1.page.Next);
  EXPECT_EQ(p2.rows, (std::vector<std::string>{Row("c")}));
  EXPECT_FALSE(p2.page.More);
  EXPECT_EQ(p2.page.Next, (SeqCursor{1, 0, 0, ""}));
  // A new listing sees it.
  EXPECT_EQ(Page(*c, "", 0, {}).rows.size(), 4u);
}

TEST(SeqPages, SameSequenceResumesAtNextKey) {
  auto c = MemStore(true, false, 1);
  // One commit gives both records the same sequence, so key order decides and a comes first
  // although b is listed first. Key 0 sorts below both but is committed later, so it comes last.
  ASSERT_TRUE(c->Update({{"b", ParseAd("[Name = \"b\"]")}, {"a", ParseAd("[Name = \"a\"]")}}));
  PutNamed(*c, "0", "0");
  Got p1 = Page(*c, "", 1, {});
  EXPECT_EQ(p1.rows, (std::vector<std::string>{Row("a")}));
  ASSERT_TRUE(p1.page.More);
  Got p2 = Page(*c, "", 1, p1.page.Next);
  EXPECT_EQ(p2.rows, (std::vector<std::string>{Row("b")}));
  EXPECT_EQ(p2.page.Next.Key, "b");
  EXPECT_EQ(p2.page.Next.Seq, p1.page.Next.Seq);
  EXPECT_TRUE(p2.page.More);
  EXPECT_EQ(Page(*c, "", 1, p2.page.Next).rows, (std::vector<std::string>{Row("0")}));
}

TEST(SeqPages, LimitAtShardEndMovesToNextShard) {
  auto c = MemStore(true, false, 2);
  // Two keys in shard 0 and one in shard 1.
  std::vector<std::string> s0, s1;
  for (int i = 0; s0.size() < 2 || s1.empty(); i++) {
    std::string k = "key" + std::to_string(i);
    auto& to = c->shardOf(k, c->hash(k)) == 0 ? s0 : s1;
    // Keys beyond two per shard are not written, so shard 0 holds exactly as many records as the
    // page limit.
    if (to.size() < 2) {
      to.push_back(k);
      PutNamed(*c, k, k, i);
    }
  }
  // The later shard's record does not match, yet More is set on reaching it.
  Got p1 = Page(*c, "N < 100 && Name != \"" + s1[0] + "\"", 2, {});
  EXPECT_EQ(p1.rows.size(), 2u);
  EXPECT_TRUE(p1.page.More);
  // Shard 0 ran to its end before the limit check met the first record of shard 1, so the cursor
  // already stands at the start of shard 1 with no snapshot chosen.
  EXPECT_EQ(p1.page.Next, (SeqCursor{1, 0, 0, ""}));
  Got p2 = Page(*c, "N < 100 && Name != \"" + s1[0] + "\"", 2, p1.page.Next);
  EXPECT_TRUE(p2.rows.empty());
  EXPECT_EQ(p2.page.Next, (SeqCursor{2, 0, 0, ""}));
  EXPECT_FALSE(p2.page.More);
}

TEST(SeqPages, NoLaterRecordKeepsMoreFalse) {
  auto c = MemStore(true, false, 1);
  PutNamed(*c, "a", "a");
  PutNamed(*c, "b", "b");
  // The limit equals the record count: no third record is reached, so the limit check does not
  // fire and the shard completes.
  Got g = Page(*c, "", 2, {});
  EXPECT_EQ(g.rows.size(), 2u);
  EXPECT_FALSE(g.page.More);
  EXPECT_EQ(g.page.Next, (SeqCursor{1, 0, 0, ""}));
}

TEST(SeqPages, QueryFiltersAndCallbackStop) {
  auto c = MemStore(true, false, 1);
  for (int i = 0; i < 6; i++) PutNamed(*c, "k" + std::to_string(i), "n" + std::to_string(i), i);
  Got g = Page(*c, "N % 2 == 0", 0, {});
  EXPECT_EQ(g.rows, (std::vector<std::string>{Row("n0"), Row("n2"), Row("n4")}));
  // A callback that stops after the first row leaves the cursor on it.
  auto q = *vm::Parse("N >= 3");
  SeqListing l = QueryRawFromSeq(*c, q, {"Name"}, 0, {});
  int seen = 0;
  l.rows([&](const RawAd&) {
    seen++;
    return false;
  });
  EXPECT_EQ(seen, 1);
  // k0 to k2 are judged but do not match, so they leave the cursor alone.
  EXPECT_EQ(l.page->Next.Key, "k3");
  EXPECT_FALSE(l.page->More);
}

TEST(SeqPages, CursorPastShardsComesBackUnchanged) {
  auto c = MemStore(true, false, 2);
  PutNamed(*c, "a", "a");
  // Shard 5 of 2 leaves nothing to walk. The nonzero values in the other fields would reveal a
  // cursor that was rebuilt instead of kept.
  SeqCursor past{5, 9, 3, "x"};
  Got g = Page(*c, "", 0, past);
  EXPECT_TRUE(g.rows.empty());
  EXPECT_EQ(g.page.Next, past);
  EXPECT_FALSE(g.page.More);
}

TEST(SeqPages, ReclaimedSnapshotFailsThePage) {
  auto c = MemStore(true, false, 1);
  PutNamed(*c, "a", "a");
  PutNamed(*c, "b", "b");
  Got p1 = Page(*c, "", 1, {});
  ASSERT_TRUE(p1.page.More);
  // Moves the reclaim floor past the page's snapshot: the message below shows snapshot 2 against a
  // floor of 3.
  c->Truncate();
  PutNamed(*c, "c", "c");
  Got p2 = Page(*c, "", 1, p1.page.Next);
  EXPECT_TRUE(p2.rows.empty());
  EXPECT_EQ(p2.page.Next, p1.page.Next);
  EXPECT_FALSE(p2.page.More);
  ASSERT_TRUE(p2.page.Err);
  EXPECT_TRUE(base::Is(*p2.page.Err, ErrSnapshotReclaimed));
  EXPECT_EQ(p2.page.Err->message(),
            "collections: the cursor's snapshot has been reclaimed; restart the listing from the "
            "beginning (shard 0: snapshot 2, reclaimed through 3)");
  // A fresh listing works.
  EXPECT_EQ(Page(*c, "", 0, {}).rows, (std::vector<std::string>{Row("c")}));
}

TEST(SeqPages, CursorFromBeforeRestartHasExpired) {
  testing::TempDir dir;
  Options o;
  o.Dir = dir / "s";
  o.Shards = 1;
  SeqCursor next;
  {
    // Scoped so that the first store is closed and destroyed before the directory is opened again.
    auto c = Open(o);
    ASSERT_TRUE(c) << c.error().message();
    for (const char* k : {"a", "b", "c"}) PutNamed(**c, k, k);
    Got p1 = Page(**c, "", 2, {});
    ASSERT_TRUE(p1.page.More);
    next = p1.page.Next;
    PutNamed(**c, "d", "d");
    ASSERT_TRUE((*c)->Close());
  }
  auto c = Open(o);
  ASSERT_TRUE(c) << c.error().message();
  Got p2 = Page(**c, "", 2, next);
  EXPECT_TRUE(p2.rows.empty());
  ASSERT_TRUE(p2.page.Err);
  EXPECT_TRUE(base::Is(*p2.page.Err, ErrSnapshotReclaimed));
  EXPECT_EQ(p2.page.Next, next);
  // A snapshot newer than anything the reopened store holds cannot be one of
  // its own either.
  SeqCursor ahead = next;
  ahead.Snapshot = 1000;
  EXPECT_TRUE(Page(**c, "", 2, ahead).page.Err);
  Got fresh = Page(**c, "", 0, {});
  // The records survive the restart, d included; only the old cursor is void.
  EXPECT_EQ(fresh.rows.size(), 4u);
  EXPECT_FALSE(fresh.page.Err);
}

TEST(SeqPages, ManyPagesCoverEveryRecordOnce) {
  auto c = MemStore(true, false, 4);
  const int n = 500;
  // Batches of five and pages of seven do not line up, so a page can end between records of one
  // commit.
  for (int i = 0; i < n; i += 5) {
    std::vector<AdUpdate> batch;
    for (int j = i; j < i + 5; j++) {
      batch.push_back({"k" + std::to_string(j), ParseAd("[Name = \"n" + std::to_string(j) +
                                                        "\"; N = " + std::to_string(j) + "]")});
    }
    ASSERT_TRUE(c->Update(batch));
  }
  std::vector<std::string> all;
  SeqCursor cur;
  int pages = 0;
  for (;;) {
    Got g = Page(*c, "", 7, cur);
    ASSERT_FALSE(g.page.Err);
    all.insert(all.end(), g.rows.begin(), g.rows.end());
    cur = g.page.Next;
    pages++;
    // Completion is read from the cursor's shard, not from More. The bound below ends the test if
    // the cursor stops moving.
    if (cur.Shard >= 4) break;
    ASSERT_LT(pages, 1000);
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(n));
  // std::unique only spots equal neighbours, hence the sort. 500 rows without a repeat mean that
  // no record was lost or listed twice.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
}

TEST(SeqPages, RedactedWithholdsSealedValues) {
  auto c = MemStore(true, true, 1);
  ASSERT_TRUE(c->Put("a", ParseAd("[Name = \"a\"; Owner = \"alice\"]")));
  Got full = Page(*c, "", 0, {}, false, {"Owner"});
  EXPECT_EQ(full.rows, (std::vector<std::string>{"Owner = \"alice\";"}));
  Got red = Page(*c, "", 0, {}, true, {"Owner"});
  // The record must still be listed; only its value is withheld.
  ASSERT_EQ(red.rows.size(), 1u);
  EXPECT_EQ(red.rows[0].find("alice"), std::string::npos) << red.rows[0];
}

TEST(SeqSeek, BlocksAndSearch) {
  // 70 frames of sequence 1..70 in one arena: three blocks of 32, 32 and 6.
  auto seg = Segment::NewMemory(0, 1 << 16, IdentityCodec());
  for (std::uint64_t s = 1; s <= 70; s++) {
    ASSERT_TRUE(seg->appendFlagged(s, kNoSeg, 0, "k" + std::to_string(s), 0, "body"));
  }
  auto idx = seqSeek::extend(nullptr, seg->arena(), seg->used());
  ASSERT_EQ(idx->offs.size(), 3u);
  EXPECT_EQ(idx->maxs, (std::vector<std::uint64_t>{32, 64, 70}));
  // Frames in the last block, which is not full yet: 70 - 64 = 6.
  EXPECT_EQ(idx->last, 6u);
  EXPECT_EQ(idx->upto, seg->used());
  // A longer arena extends a copy; the original is unchanged.
  const std::uint64_t before = seg->used();
  ASSERT_TRUE(seg->appendFlagged(71, kNoSeg, 0, "k71", 0, "body"));
  auto more = seqSeek::extend(idx.get(), seg->arena(), seg->used());
  EXPECT_EQ(idx->upto, before);
  // Frame 71 joins the open block, taking it from 6 frames to 7 and its maximum from 70 to 71.
  EXPECT_EQ(more->maxs.back(), 71u);
  EXPECT_EQ(more->last, 7u);

  SegWindow w;
  w.data = seg->arena();
  w.used = seg->used();
  w.seg = seg;
  // The search gives the first block whose maximum reaches the wanted sequence. 33 is above 32, so
  // it lands on the second block; 72 is above 71, so no block qualifies and the end of the indexed
  // bytes comes back.
  EXPECT_EQ(seekSeq(0, w), 0u);
  EXPECT_EQ(seekSeq(1, w), 0u);
  EXPECT_EQ(seekSeq(33, w), more->offs[1]);
  EXPECT_EQ(seekSeq(71, w), more->offs[2]);
  EXPECT_EQ(seekSeq(72, w), more->upto);
  // After the searches the segment itself holds an index that covers its used bytes, ready for
  // later readers.
  ASSERT_TRUE(seg->seqIdx.load());
  EXPECT_EQ(seg->seqIdx.load()->upto, seg->used());
}

}  // namespace
}  // namespace rovel::collections
