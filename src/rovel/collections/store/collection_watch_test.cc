/*
 * Tests change watching on a collection: its cursors, the raw events of the hub, long-running
 * watchers, and the check whether the writes between two cursors kept records in agreement with
 * their keys. The concurrent tests rebuild a map from events and compare it with what Keys and Get
 * return. ViewWatcher is the reconnecting consumer: its thread applies events under a mutex, while
 * the test thread waits on its cursor before reading the copy. The target cursor is taken after
 * the writers have joined, so a watcher that covers it has seen every write.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/store/watch.h"
#include "rovel/collections/shard/watch_hub.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

std::unique_ptr<Collection> MakeWatched(std::int64_t shards) {
  Options o;
  o.Shards = shards;
  o.WatchHistory = 100;
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

TEST(CollectionWatchTest, CursorOfEmptyStore) {
  auto c = MakeWatched(4);
  auto cur = c->WatchCursor();
  ASSERT_TRUE(cur) << cur.error().message();
  // One sequence per shard, in shard order, all zero before the first write; the epoch ties the
  // cursor to this store.
  EXPECT_EQ(*cur, encodeCursor(c->watchHub()->epoch(), {0, 0, 0, 0}));
  EXPECT_EQ(cur->size(), 48u);
  EXPECT_GT(c->WatchWatermark(), 0u);
}

TEST(CollectionWatchTest, NoWatchesNoCursor) {
  // Default options create no hub, so asking for a cursor is an error rather than an empty string,
  // and the watermark reads 0.
  auto c = Collection::New(Options{});
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->watchHub(), nullptr);
  auto cur = (*c)->WatchCursor();
  ASSERT_FALSE(cur);
  EXPECT_EQ(cur.error().message(), "collections: Watch requires Options.WatchHistory > 0");
  EXPECT_EQ((*c)->WatchWatermark(), 0u);
}

// Many writers rewrite a few keys at once; a watcher applying the events it
// receives in arrival order ends with exactly what the store holds.
TEST(CollectionWatchTest, ConcurrentWritersWatcherEndsEqualToStore) {
  auto c = MakeWatched(4);
  // Nothing drains this queue until the writers have joined, so it must hold the events of all 8 *
  // 300 = 2400 puts.
  auto w = c->watchHub()->registerWatcher(1 << 20);
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; t++) {
    writers.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 300; i++) {
        std::string key = "k" + std::to_string(rng() % 40);
        // Writer and N together make every value distinct, so a stale record in the view cannot
        // pass for the current one.
        auto ad = parser::ParseRovel("[ Writer = " + std::to_string(t) + "; N = " +
                                     std::to_string(i) + " ]");
        ASSERT_TRUE(ad);
        ASSERT_TRUE(c->Put(key, *ad));
      }
    });
  }
  for (auto& th : writers) th.join();
  ASSERT_FALSE(w->lagged());
  std::map<std::string, std::string> view;
  std::map<std::uint32_t, std::uint64_t> lastSeq;
  while (auto ev = w->tryReceive()) {
    // Sequences are ordered per shard only, and equal neighbours are allowed: 5, 5, 6 passes, 6, 5
    // fails. A shard not seen before starts from the map's default 0.
    EXPECT_GE(ev->seq, lastSeq[ev->shard]);
    lastSeq[ev->shard] = ev->seq;
    // Hub events carry the record still encoded, with the codec it needs; the store decodes it.
    // The writers only put, so the record pointer is used without a check for deletes.
    auto ad = c->decodeAdDict(nullptr, *ev->ad, ev->codec);
    ASSERT_TRUE(ad) << ad.error().message();
    view[*ev->key] = (*ad)->String();
  }
  std::map<std::string, std::string> store;
  for (const auto& k : c->Keys()) store[k] = (*c->Get(k))->String();
  EXPECT_EQ(view, store);
  c->watchHub()->deregister(w);
}

// A consumer that keeps its own copy of the table from watch events and,
// whenever its watch ends (lagged), starts a new one from its last cursor.
class ViewWatcher {
 public:
  // The thread starts in the constructor's body because th_ is declared before the mutex, cursor
  // and view it uses; started from the initializer list, it could touch them before they exist.
  // The collection is held by reference and must outlive this object.
  ViewWatcher(Collection& c, std::string cursor) : cursor_(std::move(cursor)) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    th_ = std::thread([this, &c, ctx] {
      while (!ctx->Done()) {
        // Each pass is one watch, resumed where the previous one stopped. This read of cursor_
        // takes no lock, which holds only while apply, its writer, runs on this thread inside Run.
        auto seq = c.Watch(ctx, cursor_);
        // A failure here returns from the lambda and ends the thread; waitCovers then reports
        // false once its time is up.
        ASSERT_TRUE(seq);
        seq->Run([this](const WatchEvent& e) { return apply(e); });
      }
    });
  }
  ~ViewWatcher() { stop(); }
  // May be called again, as the destructor does after an explicit stop: joinable() is false after
  // the first join. Cancelling must come first, or the loop would never end and join would hang.
  void stop() {
    cancel_();
    if (th_.joinable()) th_.join();
  }
  // Waits (bounded) until the last cursor covers every sequence of target.
  bool waitCovers(const std::string& target) {
    auto want = decodeCursor(target);
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] {
      auto got = decodeCursor(cursor_);
      // A cursor that does not decode, such as the empty starting one, just means keep waiting.
      // Sequences of another epoch or shard count cannot be compared.
      if (!got || got->epoch != want->epoch || got->seqs.size() != want->seqs.size()) return false;
      // Every shard must have caught up, since shards advance independently: {5, 3} does not cover
      // {4, 4}, because 3 < 4 in the second shard.
      for (std::size_t i = 0; i < got->seqs.size(); i++)
        if (got->seqs[i] < want->seqs[i]) return false;
      return true;
    });
  }
  std::map<std::string, std::string> view() {
    std::lock_guard l(mu_);
    return view_;
  }
  int lags() {
    std::lock_guard l(mu_);
    return lagged_;
  }

 private:
  bool apply(const WatchEvent& e) {
    std::lock_guard l(mu_);
    switch (e.Kind) {
      // Dropping the old copy matters after a gap: a key deleted in the meantime would otherwise
      // stay in the view for good.
      case WatchKind::Reset: view_.clear(); break;
      case WatchKind::Upsert: view_[e.Key] = e.Ad->String(); break;
      case WatchKind::Delete: view_.erase(e.Key); break;
      case WatchKind::Lagged: lagged_++; break;
      case WatchKind::Synced: break;
    }
    // The cursor moves after the change is applied and under the same lock, so a waiter that sees
    // it covered also sees the change. An event without a cursor leaves the last usable resume
    // point in place.
    if (!e.Cursor.empty()) cursor_ = e.Cursor;
    cv_.notify_all();
    return true;
  }

  base::CancelFunc cancel_;
  std::thread th_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::string cursor_;
  std::map<std::string, std::string> view_;
  int lagged_ = 0;
};

// Writers put, delete and commit transactions on a few keys at once while
// watchers follow: one from the start, one joining midway, and one whose
// small queue keeps overflowing so that it resumes from its cursor again and
// again; also with coalesced delivery. Once the writers stop, every
// watcher's copy equals the store.
TEST(CollectionWatchTest, ConcurrentWritesDeletesAndTransactionsWatchersEndEqualToStore) {
  const struct {
    std::int64_t buffer;
    std::chrono::milliseconds coalesce;
  } cases[] = {{std::int64_t{1} << 16, std::chrono::milliseconds(0)},
               {8, std::chrono::milliseconds(0)},
               {std::int64_t{1} << 16, std::chrono::milliseconds(20)}};
  for (const auto& tc : cases) {
    const std::int64_t buffer = tc.buffer;
    SCOPED_TRACE(std::to_string(buffer) + " coalesce " + std::to_string(tc.coalesce.count()));
    Options o;
    o.Shards = 4;
    o.WatchHistory = 64;
    o.WatchBuffer = buffer;
    o.WatchCoalesce = tc.coalesce;
    auto made = Collection::New(std::move(o));
    ASSERT_TRUE(made);
    Collection& c = **made;
    // Declared after the store, so the watchers are stopped and joined before the collection is
    // destroyed, even when an ASSERT leaves the loop early.
    ViewWatcher early(c, "");
    std::atomic<int> done{0};
    std::unique_ptr<ViewWatcher> midway;
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; t++) {
      writers.emplace_back([&, t] {
        std::mt19937 rng(t + 7);
        // Draws a new key on each call, so the three operations of one transaction may hit the
        // same key or different ones.
        auto key = [&] { return "k" + std::to_string(rng() % 40); };
        for (int i = 0; i < 250; i++) {
          const std::string val = "[ Writer = " + std::to_string(t) + "; N = " + std::to_string(i) + " ]";
          switch (rng() % 4) {
            case 0:
            case 1:
              ASSERT_TRUE(c.Put(key(), *parser::ParseRovel(val)));
              break;
            case 2:
              // The key may be absent, so deleting a missing key has to succeed too.
              ASSERT_TRUE(c.Delete(key()));
              break;
            default: {
              auto txn = c.Begin();
              txn->SetAtomic(i % 2 == 0);
              txn->Put(key(), *parser::ParseRovel(val));
              txn->Delete(key());
              txn->Put(key(), *parser::ParseRovel(val));
              (void)txn->Commit();  // conflicts are fine
            }
          }
        }
        done++;
      });
    }
    while (done.load() < 3) std::this_thread::yield();
    // Three of the six writers have finished by now, so this watcher starts on a filled store
    // while others may still be writing.
    midway = std::make_unique<ViewWatcher>(c, "");
    for (auto& th : writers) th.join();

    const std::string target = *c.WatchCursor();
    std::map<std::string, std::string> store;
    for (const auto& k : c.Keys()) store[k] = (*c.Get(k))->String();
    for (ViewWatcher* w : {&early, midway.get()}) {
      ASSERT_TRUE(w->waitCovers(target));
      EXPECT_EQ(w->view(), store);
    }
    // Both threads are joined before the lag counts are read, so the counts are final.
    early.stop();
    midway->stop();
    if (buffer == 8) {
      EXPECT_GT(early.lags() + midway->lags(), 0);
    }
    // A new watch from the final cursor has nothing to catch up.
    ViewWatcher late(c, target);
    // Holds from the start, as the initial cursor is the target itself.
    ASSERT_TRUE(late.waitCovers(target));
    late.stop();
    EXPECT_TRUE(late.view().empty());  // nothing changed after its cursor
  }
}

// Each write, alone between two cursors, keeps the key agreement or not as a
// key proof fed its events would stay the same or not; a doubtful commit
// stays between any later cursors around it.
TEST(CollectionWatchTest, KeysKeptBetweenCursorsNamesTheWritesThatKeepTheAgreement) {
  auto rec = [](std::string_view text) -> ast::RovelPtr {
    auto r = parser::ParseRovel(text);
    EXPECT_TRUE(r) << text;
    return r ? *r : nullptr;
  };
  // Demands a fully applied commit; otherwise a case could pass without having written anything.
  auto inTxn = [](Collection& c, const std::function<void(Txn&)>& f) {
    auto t = c.Begin();
    f(*t);
    auto res = t->Commit();
    EXPECT_FALSE(res.Conflicted() || res.HasUnapplied());
  };
  struct Case {
    const char* name;
    std::function<void(Collection&)> write;
    bool kept;
  };
  // Each case runs on a store holding only job1. False means the agreement is not proven, not that
  // it is broken: "Job2" under key "Job2" and strcat("job", "2") under "job2" are both reported as
  // not kept.
  const std::vector<Case> cases = {
      {"txn put agreeing", [&](Collection& c) { inTxn(c, [&](Txn& t) { t.Put("job2", rec("[ Key = \"job2\"; A = 1 ]")); }); }, true},
      {"txn put of another key", [&](Collection& c) { inTxn(c, [&](Txn& t) { t.Put("job2", rec("[ Key = \"job9\" ]")); }); }, false},
      {"txn put, upper-case key", [&](Collection& c) { inTxn(c, [&](Txn& t) { t.Put("Job2", rec("[ Key = \"Job2\" ]")); }); }, false},
      // No key attribute: no key equality matches the record.
      {"txn put, no key attribute", [&](Collection& c) { inTxn(c, [&](Txn& t) { t.Put("job2", rec("[ A = 1 ]")); }); }, true},
      {"txn old text, no key attribute", [&](Collection& c) { inTxn(c, [&](Txn& t) { EXPECT_TRUE(t.PutOld(std::string("\0m:1", 4), "At = 5")); }); }, true},
      {"txn put, key written twice", [&](Collection& c) { inTxn(c, [&](Txn& t) { t.Put("job2", rec("[ Key = \"job2\"; KEY = \"job2\" ]")); }); }, false},
      {"txn put, key not a string", [&](Collection& c) { inTxn(c, [&](Txn& t) { t.Put("job2", rec("[ Key = 2 ]")); }); }, false},
      {"txn put, key an expression", [&](Collection& c) { inTxn(c, [&](Txn& t) { t.Put("job2", rec("[ Key = strcat(\"job\", \"2\") ]")); }); }, false},
      {"txn patch of another attribute", [&](Collection& c) { inTxn(c, [&](Txn& t) { t.PatchAttrs("job1", rec("[ A = 2 ]"), {"B"}); }); }, true},
      {"txn patch setting the key", [&](Collection& c) { inTxn(c, [&](Txn& t) { t.PatchAttrs("job1", rec("[ kEy = \"job1\" ]"), {}); }); }, false},
      {"txn patch removing the key", [&](Collection& c) { inTxn(c, [&](Txn& t) { t.PatchAttrs("job1", rec("[ A = 2 ]"), {"KEY"}); }); }, false},
      {"txn whole record of which one attribute changed", [&](Collection& c) { inTxn(c, [&](Txn& t) { t.PutPatch("job1", rec("[ Key = \"job1\"; A = 5 ]"), {"A"}, false); }); }, true},
      {"txn delete", [&](Collection& c) { inTxn(c, [&](Txn& t) { t.Delete("job1"); }); }, true},
      {"txn old text agreeing", [&](Collection& c) { inTxn(c, [&](Txn& t) { EXPECT_TRUE(t.PutOld("job3", "Key = \"job3\"\nA = 1")); }); }, true},
      {"txn old text of another key", [&](Collection& c) { inTxn(c, [&](Txn& t) { EXPECT_TRUE(t.PutOld("job3", "Key = \"job4\"\nA = 1")); }); }, false},
      {"txn of several keys, one doubtful",
       [&](Collection& c) {
         inTxn(c, [&](Txn& t) {
           for (int i = 0; i < 40; i++) t.Put("k" + std::to_string(i), rec("[ Key = \"k" + std::to_string(i) + "\" ]"));
           // One doubtful record among 41 must spoil the answer for the whole commit, whichever
           // shard it lands in.
           t.Put("k40", rec("[ Key = \"K40\" ]"));
         });
       },
       false},
      {"put agreeing", [&](Collection& c) { EXPECT_TRUE(c.Put("job5", rec("[ Key = \"job5\" ]"))); }, true},
      {"put of another key", [&](Collection& c) { EXPECT_TRUE(c.Put("job5", rec("[ Key = \"job6\" ]"))); }, false},
      {"batch agreeing", [&](Collection& c) { EXPECT_TRUE(c.Update({{"a1", rec("[ Key = \"a1\" ]")}, {"a2", rec("[ Key = \"a2\" ]")}})); }, true},
      {"batch, one of another key", [&](Collection& c) { EXPECT_TRUE(c.Update({{"a1", rec("[ Key = \"a1\" ]")}, {"a2", rec("[ Key = \"a1\" ]")}})); }, false},
      {"delete by key", [&](Collection& c) { EXPECT_TRUE(c.deleteKey("job1")); }, true},
  };
  {
    // Before any key proof is asked for, no write is looked at.
    auto c = MakeWatched(4);
    auto a = c->WatchCursor();
    ASSERT_TRUE(a);
    ASSERT_TRUE(c->Put("job1", rec("[ Key = \"job1\" ]")));
    // The put agrees with its key, yet the answer is false: unexamined writes count as unknown,
    // never as kept.
    EXPECT_FALSE(c->KeysKeptBetween(*a, *c->WatchCursor()));
  }
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = MakeWatched(4);
    // Has to precede the writes under test, since writes are examined only once a proof has been
    // asked for.
    c->NoteKeyProofAsked();
    ASSERT_TRUE(c->Put("job1", rec("[ Key = \"job1\"; B = 1 ]")));
    auto a = c->WatchCursor();
    ASSERT_TRUE(a);
    EXPECT_TRUE(c->KeysKeptBetween(*a, *a));
    tc.write(*c);
    auto b = c->WatchCursor();
    ASSERT_TRUE(b);
    // Shows that the write moved the cursor; the next check would otherwise cover an empty
    // interval, which answers true as above.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(c->KeysKeptBetween(*a, *b), tc.kept);
    // Agreeing writes after it change nothing for a cursor before it.
    for (int i = 0; i < 8; i++) ASSERT_TRUE(c->Put("z" + std::to_string(i), rec("[ Key = \"z" + std::to_string(i) + "\" ]")));
    auto later = c->WatchCursor();
    ASSERT_TRUE(later);
    // A doubtful write stays inside the longer interval from a to later, while the interval from b
    // begins after it and holds only the eight agreeing puts.
    EXPECT_EQ(c->KeysKeptBetween(*a, *later), tc.kept);
    EXPECT_TRUE(c->KeysKeptBetween(*b, *later));
    // Cursors that do not compare: backwards, or of another store.
    EXPECT_FALSE(c->KeysKeptBetween(*later, *a));
    // The sequences are those of a valid later cursor; only the epoch differs, and that alone must
    // give false.
    EXPECT_FALSE(c->KeysKeptBetween(*a, encodeCursor(c->watchHub()->epoch() + 1, decodeCursor(*later)->seqs)));
  }
}

}  // namespace
}  // namespace rovel::collections
