/*
 * Checks the watch sequence from start to end through a table, then event conversion and step
 * accounting on their own. The watch tests write to or close the table at chosen moments, often
 * from inside the consumer, to fix which changes arrive as the initial set, as catch-up or live.
 * The step tests attach a recorder by hand and read its slots directly.
 */
#include <gtest/gtest.h>

#include <set>

#include "rovel/collections/store/watch.h"
#include "rovel/db/db.h"
#include "rovel/db/watch.h"
#include "rovel/parser/parser.h"

namespace rovel::db {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid record.
ast::RovelPtr rec(std::string_view text) { return *parser::ParseRovel(text); }

std::shared_ptr<DB> mem() { return *DB::OpenConfig(TableConfig{}); }

TEST(Watch, ResetRecordsSyncedThenLiveChanges) {
  auto db = mem();
  ASSERT_TRUE(db->Put("a", rec("[ v = 1 ]")));
  ASSERT_TRUE(db->Put("b", rec("[ v = 2 ]")));
  auto w = db->Watch(nullptr, "");
  ASSERT_TRUE(w) << w.error().message();
  std::vector<WatchEvent> got;
  (*w)([&](const WatchEvent& e) {
    got.push_back(e);
    // Writing from inside the consumer, once Synced has arrived, puts both changes after the
    // initial set, so they must come as live events.
    if (e.Kind == WatchKind::Synced) {
      EXPECT_TRUE(db->Put("c", rec("[ v = 3 ]")));
      EXPECT_TRUE(db->Delete("a"));
    }
    // The delete of "a" is the last change made, so stopping there ends a sequence that would
    // otherwise wait for more.
    return e.Kind != WatchKind::Delete;
  });
  // Reset, two initial upserts, Synced, the upsert of "c" and the delete of "a".
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].Kind, WatchKind::Reset);
  EXPECT_EQ(got[0].Reason, WatchResetReason::Initial);
  // A set, because the order of the initial records is not part of what is checked.
  std::set<std::string> initial{got[1].Key, got[2].Key};
  EXPECT_EQ(initial, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(got[1].Kind, WatchKind::Upsert);
  ASSERT_TRUE(got[1].Ad);
  EXPECT_EQ(got[3].Kind, WatchKind::Synced);
  EXPECT_FALSE(got[3].Cursor.empty());
  EXPECT_LE(got[3].Stamp, db->WatchWatermark());
  EXPECT_EQ(got[4].Kind, WatchKind::Upsert);
  EXPECT_EQ(got[4].Key, "c");
  EXPECT_GT(got[4].Stamp, 0u);
  EXPECT_FALSE(got[4].Cursor.empty());
  EXPECT_EQ(got[5].Kind, WatchKind::Delete);
  EXPECT_EQ(got[5].Key, "a");

  // Resuming from the synced cursor brings the later changes as catch-up.
  auto again = db->WatchRedacted(nullptr, got[3].Cursor);
  ASSERT_TRUE(again);
  std::vector<WatchEvent> more;
  (*again)([&](const WatchEvent& e) {
    more.push_back(e);
    return e.Kind != WatchKind::Synced;
  });
  // Three events and no Reset: a resumed watch sends just the changes after the cursor, then
  // Synced.
  ASSERT_EQ(more.size(), 3u);
  std::set<std::pair<WatchKind, std::string>> caught{{more[0].Kind, more[0].Key},
                                                     {more[1].Kind, more[1].Key}};
  EXPECT_EQ(caught, (std::set<std::pair<WatchKind, std::string>>{{WatchKind::Delete, "a"},
                                                                 {WatchKind::Upsert, "c"}}));
  EXPECT_EQ(more[2].Kind, WatchKind::Synced);
}

TEST(Watch, WatcherLeftBehindGetsLagged) {
  auto db = mem();
  auto w = db->Watch(nullptr, "");
  ASSERT_TRUE(w);
  std::vector<WatchKind> kinds;
  (*w)([&](const WatchEvent& e) {
    kinds.push_back(e.Kind);
    if (e.Kind == WatchKind::Synced) {
      // The consumer does not return until all 1100 writes are done, so it falls behind by more
      // than the 1024 events allowed for below.
      for (int i = 0; i < 1100; i++)
        EXPECT_TRUE(db->Put("k" + std::to_string(i), rec("[ v = 1 ]")));
    }
    return true;  // the sequence ends by itself after lagged
  });
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), WatchKind::Lagged);
  // The table starts empty, so the bound is Reset and Synced, at most 1024 live events, and
  // Lagged.
  EXPECT_LE(kinds.size(), 2u + 1024u + 1u);
}

TEST(Watch, ClosedTableYieldsNothing) {
  auto db = mem();
  ASSERT_TRUE(db->Put("a", rec("[ v = 1 ]")));
  auto w = db->Watch(nullptr, "");
  ASSERT_TRUE(w);
  // Closed after the watch was opened but before it runs, so the check has to happen when the
  // sequence starts.
  ASSERT_TRUE(db->Close());
  int n = 0;
  (*w)([&](const WatchEvent&) { return ++n > 0; });
  // The consumer would have returned true each time, so zero means it was never called.
  EXPECT_EQ(n, 0);
}

TEST(Watch, UnknownStoreKindBecomesUpsertAndKeyIsCopied) {
  collections::WatchEvent e;
  // A value past Lagged, the highest kind that is passed through.
  e.Kind = static_cast<collections::WatchKind>(9);
  e.Key = "k";
  e.Cursor = "cur";
  e.Stamp = 7;
  WatchEvent out = toWatchEvent(e);
  EXPECT_EQ(out.Kind, WatchKind::Upsert);
  // Changing the copy must leave the store's event as it was.
  out.Key[0] = 'x';
  EXPECT_EQ(e.Key, "k");
  EXPECT_EQ(out.Cursor, "cur");
  EXPECT_EQ(out.Stamp, 7u);
  e.Kind = collections::WatchKind::Lagged;
  EXPECT_EQ(toWatchEvent(e).Kind, WatchKind::Lagged);
}

TEST(PhaseSteps, CountsAreClampedAndNinthStepDropped) {
  collections::QueryPhases ph;
  collections::ScanStats st;
  st.Phases = &ph;
  // Taken while the counters are zero, so the step is booked with the full values set below.
  auto s = beginStep(&st);
  st.SegmentsScanned = 5;
  st.SegmentsPruned = 2;
  st.SegmentsOrderSkipped = 1;
  endStep(&st, s, collections::Step::TopkCutoff, collections::StepOutcome::Narrowed, -3);
  ASSERT_EQ(ph.NSteps, 1);
  EXPECT_EQ(ph.Steps[0].Rows, 0);
  EXPECT_EQ(ph.Steps[0].SegmentsScanned, 5);
  EXPECT_EQ(ph.Steps[0].SegmentsSkipped, 3);
  EXPECT_EQ(ph.Steps[0].Outcome, collections::StepOutcome::Narrowed);
  // Seven more steps fill slots 1 to 7; their row count of 2^40 tests the upper clamp.
  for (int i = 1; i < 8; i++)
    endStep(&st, beginStep(&st), collections::Step::Encode, collections::StepOutcome::None,
            std::int64_t{1} << 40);
  EXPECT_EQ(ph.Steps[7].Rows, 2147483647);
  // With eight slots taken, the ninth step raises the dropped count and leaves NSteps alone.
  endStep(&st, beginStep(&st), collections::Step::Encode, collections::StepOutcome::None, 1);
  EXPECT_EQ(ph.NSteps, 8);
  EXPECT_EQ(ph.StepsDropped, 1);
}

TEST(PhaseSteps, NoRecorderBooksNothing) {
  collections::ScanStats st;
  auto s = beginStep(&st);
  EXPECT_EQ(s.scannedBefore, 0);
  endStep(&st, s, collections::Step::Encode, collections::StepOutcome::None, 1);
  endStep(nullptr, s, collections::Step::Encode, collections::StepOutcome::None, 1);
  EXPECT_TRUE(parseTimed("a == 1", &st));
  collections::QueryPhases ph;
  st.Phases = &ph;
  // The parse fails, yet its time must still show up in the recorder.
  EXPECT_FALSE(parseTimed("a ==", &st));
  EXPECT_GT(ph.Dur[0].count() + ph.End[0].count(), 0);
}

TEST(AttrNDV, NoEstimateWithoutSketches) {
  auto db = mem();
  auto [est, found] = db->AttrNDV("a");
  EXPECT_FALSE(found);
  EXPECT_EQ(est.Distinct, 0);
}

}  // namespace
}  // namespace rovel::db
