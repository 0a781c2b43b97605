#include "rovel/collections/store/watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/fault_fs.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/shard/delete_log.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/store/txn.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

using namespace std::chrono_literals;

ast::RovelPtr Ad(const std::string& text) {
  auto ad = parser::ParseRovel(text);
  EXPECT_TRUE(ad) << text;
  return *ad;
}

std::unique_ptr<Collection> Make(Options o) {
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

Options Watched(std::int64_t shards, std::int64_t history = 100) {
  Options o;
  o.Shards = shards;
  o.WatchHistory = history;
  return o;
}

// An event as the tests compare it: kind, key, record text, whether it has a
// cursor, reason.
struct Ev {
  WatchKind kind;
  std::string key;
  std::string ad;
  bool cursor = false;
  WatchResetReason reason = WatchResetReason::None;
  friend bool operator==(const Ev&, const Ev&) = default;
};

std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{" << static_cast<int>(e.kind) << " " << e.key << " " << e.ad << " "
            << e.cursor << " " << String(e.reason) << "}";
}

Ev Of(const WatchEvent& e) {
  return Ev{e.Kind, e.Key, e.Ad ? e.Ad->String() : "", !e.Cursor.empty(), e.Reason};
}

// Runs a watch up to and including its synced event.
struct CatchUp {
  std::vector<Ev> events;
  std::string synced;
};
CatchUp RunCatchUp(Collection& c, std::string_view cursor, bool redacted = false) {
  auto seq = redacted ? c.WatchRedacted(nullptr, cursor) : c.Watch(nullptr, cursor);
  EXPECT_TRUE(seq) << seq.error().message();
  CatchUp out;
  seq->Run([&](const WatchEvent& e) {
    if (e.Kind == WatchKind::Synced) {
      out.synced = e.Cursor;
      return false;
    }
    out.events.push_back(Of(e));
    return true;
  });
  return out;
}

Ev Reset(WatchResetReason r) { return Ev{WatchKind::Reset, "", "", false, r}; }
Ev Up(const std::string& key, const std::string& ad, bool cursor) {
  return Ev{WatchKind::Upsert, key, Ad(ad)->String(), cursor};
}
Ev Del(const std::string& key, bool cursor = false) { return Ev{WatchKind::Delete, key, "", cursor}; }

// A watch running in its own thread until stopped, keeping every event.
class LiveWatch {
 public:
  LiveWatch(Collection& c, std::string cursor) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    auto seq = c.Watch(ctx, cursor);
    EXPECT_TRUE(seq);
    th_ = std::thread([this, s = std::move(*seq)] {
      s.Run([this](const WatchEvent& e) {
        std::lock_guard l(mu_);
        events_.push_back(e);
        cv_.notify_all();
        return !stopOnNext_;
      });
      std::lock_guard l(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~LiveWatch() { stop(); }
  void stop() {
    cancel_();
    if (th_.joinable()) th_.join();
  }
  // Waits (bounded) until pred holds over the events so far.
  bool waitFor(const std::function<bool(const std::vector<WatchEvent>&)>& pred) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, [&] { return pred(events_) || ended_; }) && pred(events_);
  }
  bool waitCount(std::size_t n) {
    return waitFor([n](const std::vector<WatchEvent>& e) { return e.size() >= n; });
  }
  std::vector<WatchEvent> events() {
    std::lock_guard l(mu_);
    return events_;
  }
  bool ended() {
    std::lock_guard l(mu_);
    return ended_;
  }
  void stopOnNext() {
    std::lock_guard l(mu_);
    stopOnNext_ = true;
  }

 private:
  base::CancelFunc cancel_;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WatchEvent> events_;
  bool ended_ = false;
  bool stopOnNext_ = false;
};

TEST(DeleteLogTest, KeepsCapacityAndRaisesHorizon) {
  DeleteLog log(2);
  for (std::uint64_t s = 1; s <= 4; s++) log.record("k" + std::to_string(s), s);
  auto w = log.window(0, 10);
  EXPECT_EQ(w.horizon, 2u);
  EXPECT_EQ(w.entries, (std::vector<DelEntry>{{"k3", 3}, {"k4", 4}}));
  EXPECT_EQ(log.window(3, 4).entries, (std::vector<DelEntry>{{"k4", 4}}));
  EXPECT_TRUE(log.window(4, 10).entries.empty());
  log.record("k5", 5);
  EXPECT_EQ(log.size(), 3u);  // between cap and 2 * cap - 1
  log.truncate(9);
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(log.window(0, 10).horizon, 9u);
  log.setHorizon(3);
  EXPECT_EQ(log.window(0, 10).horizon, 9u);
}

TEST(WatchTest, NoWatchesFails) {
  auto c = Make(Options{});
  auto w = c->Watch(nullptr, "");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "collections: Watch requires Options.WatchHistory > 0");
  EXPECT_FALSE(c->WatchRedacted(nullptr, ""));
}

TEST(WatchTest, EmptyCursorGivesInitialSnapshot) {
  auto c = Make(Watched(4));
  ASSERT_TRUE(c->Put("a", Ad("[ X = 1 ]")));
  ASSERT_TRUE(c->Put("b", Ad("[ X = 2 ]")));
  auto r = RunCatchUp(*c, "");
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[0], Reset(WatchResetReason::Initial));
  std::map<std::string, Ev> ups;
  for (std::size_t i = 1; i < 3; i++) ups.emplace(r.events[i].key, r.events[i]);
  EXPECT_EQ(ups.at("a"), Up("a", "[ X = 1 ]", false));
  EXPECT_EQ(ups.at("b"), Up("b", "[ X = 2 ]", false));
  EXPECT_EQ(r.synced, *c->WatchCursor());
  // Resuming at once delivers nothing but the same cursor.
  auto again = RunCatchUp(*c, r.synced);
  EXPECT_TRUE(again.events.empty());
  EXPECT_EQ(again.synced, r.synced);
}

TEST(WatchTest, ResetReasons) {
  auto c = Make(Watched(16));
  ASSERT_TRUE(c->Put("a", Ad("[ X = 1 ]")));
  const std::uint64_t epoch = c->watchHub()->epoch();
  std::vector<std::uint64_t> ahead(16, 0);
  ahead[c->shardOf("a", c->hash("a"))] = 5;
  const struct {
    std::string name;
    std::string cursor;
    WatchResetReason want;
  } cases[] = {
      {"empty", "", WatchResetReason::Initial},
      {"other epoch", encodeCursor(epoch + 1, std::vector<std::uint64_t>(16, 0)),
       WatchResetReason::Epoch},
      {"8 shards", encodeCursor(epoch, std::vector<std::uint64_t>(8, 0)),
       WatchResetReason::CursorInvalid},
      {"garbage", "not a cursor", WatchResetReason::CursorInvalid},
      {"ahead", encodeCursor(epoch, ahead), WatchResetReason::Ahead},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = RunCatchUp(*c, tc.cursor);
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0], Reset(tc.want));
    EXPECT_EQ(r.events[1], Up("a", "[ X = 1 ]", false));
    EXPECT_EQ(r.synced, *c->WatchCursor());
  }
}

TEST(WatchTest, IncrementalCatchUpDeliversChangesSinceCursor) {
  auto c = Make(Watched(1));
  ASSERT_TRUE(c->Put("keep", Ad("[ X = 0 ]")));
  ASSERT_TRUE(c->Put("gone", Ad("[ X = 0 ]")));
  ASSERT_TRUE(c->Put("back", Ad("[ X = 0 ]")));
  const std::string cur = *c->WatchCursor();
  ASSERT_TRUE(c->Put("brief", Ad("[ X = 1 ]")));
  ASSERT_TRUE(*c->Delete("brief"));  // written and deleted: only the delete
  ASSERT_TRUE(*c->Delete("gone"));
  ASSERT_TRUE(*c->Delete("back"));
  ASSERT_TRUE(c->Put("back", Ad("[ X = 2 ]")));  // deleted and written again
  ASSERT_TRUE(c->Put("new", Ad("[ X = 3 ]")));
  auto r = RunCatchUp(*c, cur);
  const std::vector<Ev> want = {Del("brief"), Del("gone"), Del("back"),
                                Up("back", "[ X = 2 ]", true), Up("new", "[ X = 3 ]", true)};
  EXPECT_EQ(r.events, want);
  EXPECT_EQ(r.synced, *c->WatchCursor());
}

TEST(WatchTest, DeletesBehindTheLogNeedMarkers) {
  // A memory store keeps deletions only in its log of 2 (at least).
  auto c = Make(Watched(1, 2));
  for (int i = 1; i <= 4; i++) ASSERT_TRUE(c->Put("k" + std::to_string(i), Ad("[ X = 1 ]")));
  const std::uint64_t epoch = c->watchHub()->epoch();
  for (int i = 1; i <= 4; i++) ASSERT_TRUE(*c->Delete("k" + std::to_string(i)));
  // Sequences: puts 1-4, deletions 5-8; the log keeps 7 and 8 with horizon 6.
  auto at6 = RunCatchUp(*c, encodeCursor(epoch, {6}));
  EXPECT_EQ(at6.events, (std::vector<Ev>{Del("k3"), Del("k4")}));
  auto at5 = RunCatchUp(*c, encodeCursor(epoch, {5}));
  EXPECT_EQ(at5.events, (std::vector<Ev>{Reset(WatchResetReason::Retention)}));
}

TEST(WatchTest, DeletesFromCarriedMarkersInDirectoryStore) {
  testing::TempDir dir;
  Options o = Watched(1, 2);
  o.Dir = dir.path();
  o.WatchRetain = std::chrono::hours(1);
  auto opened = Open(o);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& c = *opened;
  for (int i = 1; i <= 4; i++) ASSERT_TRUE(c->Put("k" + std::to_string(i), Ad("[ X = 1 ]")));
  const std::uint64_t epoch = c->watchHub()->epoch();
  for (int i = 1; i <= 4; i++) ASSERT_TRUE(*c->Delete("k" + std::to_string(i)));
  auto at5 = RunCatchUp(*c, encodeCursor(epoch, {5}));
  EXPECT_EQ(at5.events, (std::vector<Ev>{Del("k2"), Del("k3"), Del("k4")}));
  ASSERT_TRUE(c->Close());
}

TEST(WatchTest, CursorFromBeforeTruncationResets) {
  // The keys a truncation dropped were never deleted one by one: a watch from
  // before it must start over rather than keep them.
  auto c = Make(Watched(1));
  ASSERT_TRUE(c->Put("old", Ad("[ X = 1 ]")));
  const std::string before = *c->WatchCursor();
  c->Truncate();
  ASSERT_TRUE(c->Put("new", Ad("[ X = 2 ]")));
  auto r = RunCatchUp(*c, before);
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.events.front(), Reset(WatchResetReason::Retention));
  EXPECT_EQ(std::vector<Ev>(r.events.begin() + 1, r.events.end()),
            (std::vector<Ev>{Up("new", "[ X = 2 ]", false)}));
  // A cursor taken after the truncation catches up normally.
  const std::string after = *c->WatchCursor();
  ASSERT_TRUE(c->Put("later", Ad("[ X = 3 ]")));
  EXPECT_EQ(RunCatchUp(*c, after).events, (std::vector<Ev>{Up("later", "[ X = 3 ]", true)}));
}

TEST(WatchTest, ConsumerStoppingDeregisters) {
  auto c = Make(Watched(2));
  ASSERT_TRUE(c->Put("a", Ad("[ X = 1 ]")));
  auto seq = c->Watch(nullptr, "");
  ASSERT_TRUE(seq);
  int seen = 0;
  seq->Run([&](const WatchEvent&) {
    EXPECT_TRUE(c->watchHub()->active());
    seen++;
    return false;
  });
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(c->watchHub()->active());
}

TEST(WatchTest, ResumeCatchUpThenLive) {
  auto c = Make(Watched(4));
  ASSERT_TRUE(c->Put("a", Ad("[ X = 1 ]")));
  const std::string cur = *c->WatchCursor();
  ASSERT_TRUE(c->Put("b", Ad("[ X = 2 ]")));  // missed: comes from catch-up
  LiveWatch w(*c, cur);
  ASSERT_TRUE(w.waitCount(2));
  ASSERT_TRUE(c->Put("a", Ad("[ X = 3 ]")));
  ASSERT_TRUE(*c->Delete("b"));
  ASSERT_TRUE(w.waitCount(4));
  auto ev = w.events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(Of(ev[0]), Up("b", "[ X = 2 ]", true));
  EXPECT_EQ(ev[1].Kind, WatchKind::Synced);
  EXPECT_GT(ev[1].Stamp, 0u);
  EXPECT_EQ(Of(ev[2]), Up("a", "[ X = 3 ]", true));
  EXPECT_EQ(Of(ev[3]), Del("b", true));
  EXPECT_GT(ev[2].Stamp, 0u);
  EXPECT_GT(ev[3].Stamp, 0u);
  // The last cursor is the present state: resuming from it gives nothing new.
  EXPECT_EQ(ev[3].Cursor, *c->WatchCursor());
  w.stop();
  EXPECT_TRUE(w.ended());
  auto again = RunCatchUp(*c, ev[3].Cursor);
  EXPECT_TRUE(again.events.empty());
}

TEST(WatchTest, TransactionPublishesItsWritesLastCarryingCursor) {
  auto c = Make(Watched(1));
  ASSERT_TRUE(c->Put("old", Ad("[ X = 0 ]")));
  LiveWatch w(*c, *c->WatchCursor());
  ASSERT_TRUE(w.waitCount(1));
  auto txn = c->Begin();
  txn->Put("a", Ad("[ X = 1 ]"));
  txn->Delete("old");
  txn->Put("b", Ad("[ X = 2 ]"));
  auto res = txn->Commit();
  ASSERT_EQ(res.Committed, 3);
  ASSERT_TRUE(w.waitCount(4));
  auto ev = w.events();
  std::vector<Ev> got;
  for (std::size_t i = 1; i < ev.size(); i++) got.push_back(Of(ev[i]));
  // Writes in key order, as the transaction applies them; only the last one
  // moves the cursor past the transaction.
  EXPECT_EQ(got, (std::vector<Ev>{Up("a", "[ X = 1 ]", true), Up("b", "[ X = 2 ]", true),
                                  Del("old", true)}));
  EXPECT_EQ(ev[1].Cursor, ev[0].Cursor);
  EXPECT_EQ(ev[2].Cursor, ev[0].Cursor);
  EXPECT_EQ(ev.back().Cursor, *c->WatchCursor());
}

TEST(WatchTest, LaggedWhenConsumerFallsBehind) {
  Options o = Watched(1);
  o.WatchBuffer = 4;
  auto c = Make(o);
  std::mutex gate;
  std::unique_lock hold(gate);
  std::vector<WatchKind> kinds;
  std::atomic<bool> synced{false};
  auto seq = c->Watch(nullptr, "");
  ASSERT_TRUE(seq);
  std::thread th([&] {
    seq->Run([&](const WatchEvent& e) {
      kinds.push_back(e.Kind);
      if (e.Kind == WatchKind::Synced) {
        synced = true;
        std::lock_guard wait(gate);  // blocks until the writer is done
      }
      return true;
    });
  });
  while (!synced) std::this_thread::sleep_for(1ms);
  // The writer never waits for the stuck consumer.
  for (int i = 0; i < 20; i++) ASSERT_TRUE(c->Put("k" + std::to_string(i), Ad("[ X = 1 ]")));
  hold.unlock();
  th.join();  // the watch ends by itself after the lagged event
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.back(), WatchKind::Lagged);
  EXPECT_FALSE(c->watchHub()->active());
}

TEST(WatchTest, CoalescedKeepsNewestPerKeyAndOneCursor) {
  Options o = Watched(1);
  // Long enough for the writes below to fall in the first period.
  o.WatchCoalesce = std::chrono::seconds(1);
  auto c = Make(o);
  ASSERT_TRUE(c->Put("x", Ad("[ X = 0 ]")));
  LiveWatch w(*c, *c->WatchCursor());
  ASSERT_TRUE(w.waitCount(1));
  // Within one period: x upserted then deleted, three other keys changed.
  ASSERT_TRUE(c->Put("x", Ad("[ X = 1 ]")));
  ASSERT_TRUE(*c->Delete("x"));
  ASSERT_TRUE(c->Put("a", Ad("[ X = 1 ]")));
  ASSERT_TRUE(c->Put("b", Ad("[ X = 1 ]")));
  ASSERT_TRUE(c->Put("a", Ad("[ X = 2 ]")));
  ASSERT_TRUE(w.waitCount(4));
  auto ev = w.events();
  std::vector<Ev> got;
  for (std::size_t i = 1; i < ev.size(); i++) got.push_back(Of(ev[i]));
  EXPECT_EQ(got, (std::vector<Ev>{Del("x"), Up("a", "[ X = 2 ]", false),
                                  Up("b", "[ X = 1 ]", true)}));
  EXPECT_EQ(ev.back().Cursor, *c->WatchCursor());
}

// A watched store whose keys "p/..." have the parent "p".
Options Parented(std::int64_t shards) {
  Options o = Watched(shards);
  o.ParentKeyFor = [](std::string_view key) -> std::optional<std::string> {
    auto at = key.find('/');
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(key.substr(0, at));
  };
  o.IsStructural = [](std::string_view key) { return key.find('/') == std::string_view::npos; };
  return o;
}

TEST(WatchTest, ParentChangesFanOutToChildren) {
  Options o = Parented(1);
  o.ParentPrivate = {"Secret"};
  auto c = Make(o);
  ASSERT_TRUE(c->Put("p", Ad("[ Owner = \"alice\"; Secret = 1 ]")));
  ASSERT_TRUE(c->Put("p/1", Ad("[ N = 1 ]")));
  ASSERT_TRUE(c->Put("p/2", Ad("[ N = 2 ]")));
  auto snap = RunCatchUp(*c, "");
  ASSERT_EQ(snap.events.size(), 3u);  // the parent itself is never delivered
  EXPECT_EQ(snap.events[1].ad, Ad("[ N = 1; Owner = \"alice\" ]")->String());

  LiveWatch w(*c, snap.synced);
  ASSERT_TRUE(w.waitCount(1));
  ASSERT_TRUE(c->Put("p", Ad("[ Owner = \"alice\"; Secret = 2 ]")));  // private only
  ASSERT_TRUE(c->Put("p", Ad("[ Owner = \"bob\"; Secret = 2 ]")));
  ASSERT_TRUE(w.waitCount(3));
  auto ev = w.events();
  ASSERT_EQ(ev.size(), 3u);
  std::map<std::string, std::string> kids;
  for (std::size_t i = 1; i < 3; i++) {
    EXPECT_EQ(ev[i].Kind, WatchKind::Upsert);
    kids[ev[i].Key] = ev[i].Ad->String();
  }
  EXPECT_EQ(kids["p/1"], Ad("[ N = 1; Owner = \"bob\" ]")->String());
  EXPECT_EQ(kids["p/2"], Ad("[ N = 2; Owner = \"bob\" ]")->String());
}

// ---- the replay of the present records, shard by shard ----

// The store of a directory, opened as a server opens it (null on failure).
std::unique_ptr<Collection> OpenStore(const Options& o) {
  auto opened = Open(o);
  EXPECT_TRUE(opened) << opened.error().message();
  return opened ? std::move(*opened) : nullptr;
}

// What ReplayCurrent delivers, against the watch from the empty cursor: the
// same upserts (without the reset and without cursors), each key once and
// from one shard, and the synced event's cursor; a visitor's false stops it.
TEST(WatchTest, ReplayCurrentDeliversTheInitialSnapshot) {
  testing::TempDir dir, dir2;
  Options appendOnly = Watched(4);
  appendOnly.Dir = dir.path();
  appendOnly.AppendOnly = true;
  // Records big enough that each shard seals segments, keys rewritten into
  // later ones: the replay takes segments apart.
  Options segmented = Watched(2);
  segmented.Dir = dir2.path();
  segmented.SegmentSize = 16384;
  // One segment large enough that a replay on several threads cuts it into
  // runs of frames, its present records throughout.
  testing::TempDir dir3;
  Options large = Watched(1);
  large.Dir = dir3.path();
  const struct {
    const char* name;
    Options opts;
    bool open;
    size_t pad = 0;  // bytes of text beside N
    int writes = 60;
    int keys = 40;  // the writes go round this many keys
  } cases[] = {
      {"one shard", Watched(1), false},
      {"eight shards", Watched(8), false},
      {"parents", Parented(4), false},
      {"append-only", appendOnly, true},
      {"several segments a shard", segmented, true, 4000},
      {"one segment cut into runs", large, true, 1000, 1500, 1500},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<Collection> c = tc.open ? OpenStore(tc.opts) : Make(tc.opts);
    ASSERT_TRUE(c);
    if (tc.opts.IsStructural) {
      ASSERT_TRUE(c->Put("p", Ad("[ Owner = \"alice\" ]")));
    }
    uint32_t noise = 12345;
    for (int i = 0; i < tc.writes; i++) {
      const std::string key = (tc.opts.IsStructural ? "p/" : "k") + std::to_string(tc.opts.AppendOnly ? i : i % tc.keys);
      std::string pad;
      for (size_t j = 0; j < tc.pad; j++) {
        noise = noise * 1103515245u + 12345u;
        pad.push_back(static_cast<char>('a' + (noise >> 16) % 26));
      }
      const std::string padAttr = tc.pad > 0 ? "; Pad = \"" + pad + "\"" : "";
      ASSERT_TRUE(c->Put(key, Ad("[ N = " + std::to_string(i) + padAttr + " ]")));
      if (!tc.opts.AppendOnly && i % 7 == 3) {
        ASSERT_TRUE(*c->Delete(key));
      }
    }
    for (bool redacted : {false, true}) {
      const CatchUp want = RunCatchUp(*c, "", redacted);
      ASSERT_FALSE(want.events.empty());
      std::multiset<std::pair<std::string, std::string>> wantUps, gotUps;
      for (std::size_t i = 1; i < want.events.size(); i++)
        wantUps.emplace(want.events[i].key, want.events[i].ad);
      for (std::size_t threads : {std::size_t{1}, std::size_t{3}, std::size_t{16}}) {
        std::mutex mu;
        std::map<std::string, std::size_t> shardOf;
        gotUps.clear();
        bool wrong = false;
        auto got = c->ReplayCurrent(nullptr, redacted, threads, [&](std::size_t shard, const WatchEvent& e) {
          std::lock_guard l(mu);
          if (e.Kind != WatchKind::Upsert || !e.Cursor.empty() || !shardOf.emplace(e.Key, shard).second)
            wrong = true;
          gotUps.emplace(e.Key, e.Ad ? e.Ad->String() : "");
          return true;
        });
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_TRUE(got->has_value()) << threads;
        EXPECT_EQ(**got, want.synced) << threads;
        EXPECT_FALSE(wrong) << threads;
        EXPECT_EQ(gotUps, wantUps) << threads << (redacted ? " redacted" : "");
      }
      std::atomic<int> seen{0};
      auto stopped = c->ReplayCurrent(nullptr, redacted, 4, [&](std::size_t, const WatchEvent&) {
        seen++;
        return false;
      });
      ASSERT_TRUE(stopped);
      EXPECT_FALSE(stopped->has_value());
      EXPECT_GE(seen.load(), 1);
    }
    if (tc.open) {
      ASSERT_TRUE(c->Close());
    }
  }
  auto none = Make(Options{});
  EXPECT_FALSE(none->ReplayCurrent(nullptr, false, 4, [](std::size_t, const WatchEvent&) { return true; }));
}

// A replay's peek reads a record's attribute from its stored bytes exactly
// where the decoded record holds it once as a plain string, with that string,
// in both name forms and for a redacted replay; what it takes is not visited,
// and its stop ends the replay.
TEST(WatchTest, ReplayPeekReadsTheAttributeAsTheDecodedRecordHoldsIt) {
  testing::TempDir dir;
  Options onDisk = Watched(3);
  onDisk.Dir = dir.path();
  const std::string longText(300, 'x');
  const std::vector<std::pair<std::string, std::string>> records = {
      {"plain", R"([ Key = "plain"; N = 1 ])"},
      {"folded", R"([ kEY = "Other" ])"},
      {"twice", R"([ Key = "a"; key = "b" ])"},
      {"absent", "[ N = 4 ]"},
      {"number", "[ Key = 7 ]"},
      {"expr", R"([ Key = strcat("a", "b") ])"},
      {"undef", "[ Key = undefined ]"},
      {"empty", R"([ Key = "" ])"},
      {"escaped", R"([ Key = "a\"b\\c" ])"},
      {"long", "[ Key = \"" + longText + "\" ]"},
      {"list", R"([ Key = { "a" } ])"},
      {"nested", R"([ Key = [ Key = "inner" ] ])"},
      // Xey is renamed below to a spelling with U+212A, the Kelvin sign,
      // which lower-cases to k: a name the parser does not take.
      {"kelvin", R"([ Xey = "k"; Key = "kelvin" ])"},
      {"kelvinOnly", R"([ Xey = "kelvinOnly" ])"},
  };
  const struct {
    const char* name;
    Options opts;
    bool open;
  } cases[] = {{"in memory", Watched(3), false}, {"on disk", onDisk, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<Collection> c = tc.open ? OpenStore(tc.opts) : Make(tc.opts);
    ASSERT_TRUE(c);
    for (const auto& [key, text] : records) {
      ast::RovelPtr ad = Ad(text);
      std::vector<ast::AssignmentPtr> attrs;
      for (const auto& a : ad->Attributes)
        attrs.push_back(a->Name != "Xey" ? a : std::make_shared<const ast::AttributeAssignment>("\u212Aey", a->Value));
      ASSERT_TRUE(c->Put(key, std::make_shared<const ast::Rovel>(std::move(attrs)))) << key;
    }
    for (const bool redacted : {false, true}) {
      std::mutex mu;
      std::map<std::string, std::optional<std::string>> peeked, decoded;
      const ReplayPeek peek = [&](std::size_t, std::string_view key, std::string_view rec) {
        auto v = c->soleStringAttr(rec, "Key");
        std::lock_guard l(mu);
        peeked[std::string(key)] = v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
        return PeekVerdict::kDecode;
      };
      auto got = c->ReplayCurrent(nullptr, redacted, 2, [&](std::size_t, const WatchEvent& e) {
        std::optional<std::string> want;
        int seen = 0;
        for (const auto& a : e.Ad->Attributes) {
          if (ast::LowerName(a->Name) != "key") continue;
          seen++;
          if (a->Value && a->Value->kind() == ast::NodeKind::StringLiteral)
            want = ast::As<ast::StringLiteral>(*a->Value).Value;
        }
        if (seen != 1) want.reset();
        std::lock_guard l(mu);
        decoded[e.Key] = want;
        return true;
      }, &peek);
      ASSERT_TRUE(got && got->has_value());
      EXPECT_EQ(peeked, decoded) << (redacted ? "redacted" : "");
      EXPECT_EQ(decoded.at("plain"), "plain");
      EXPECT_EQ(decoded.at("long"), longText);
      EXPECT_EQ(decoded.at("kelvin"), std::nullopt);
      EXPECT_EQ(decoded.at("kelvinOnly"), "kelvinOnly");

      std::atomic<int> visited{0}, shown{0};
      const ReplayPeek take = [&](std::size_t, std::string_view, std::string_view) {
        shown++;
        return PeekVerdict::kTaken;
      };
      got = c->ReplayCurrent(nullptr, redacted, 2, [&](std::size_t, const WatchEvent&) {
        visited++;
        return true;
      }, &take);
      ASSERT_TRUE(got && got->has_value());
      EXPECT_EQ(visited.load(), 0);
      EXPECT_EQ(static_cast<std::size_t>(shown.load()), decoded.size());
      const ReplayPeek stop = [](std::size_t, std::string_view, std::string_view) { return PeekVerdict::kStop; };
      got = c->ReplayCurrent(nullptr, redacted, 2, [](std::size_t, const WatchEvent&) { return true; }, &stop);
      ASSERT_TRUE(got);
      EXPECT_FALSE(got->has_value());
    }
    if (tc.open) {
      ASSERT_TRUE(c->Close());
    }
  }
}

// ---- across close and reopen ----

Options DirStore(const std::string& dir) {
  Options o = Watched(2);
  o.Dir = dir;
  o.WatchRetain = std::chrono::hours(1);
  return o;
}

// Opens the store of dir, writes "a" and returns the present cursor, closing
// the store cleanly or dropping it.
std::string PutOneAndCursor(const std::string& dir, bool clean) {
  auto c = Open(DirStore(dir));
  EXPECT_TRUE(c) << c.error().message();
  EXPECT_TRUE((*c)->Put("a", Ad("[ X = 1 ]")));
  std::string cur = *(*c)->WatchCursor();
  if (clean) {
    EXPECT_TRUE((*c)->Close());
  }
  return cur;
}

// A resumed catch-up leaves out segments older than its cursor and enters
// the others near their first later frame; it must still deliver exactly the
// records changed after the cursor, wherever they lie: in segments sealed
// since, in the middle of the segment the cursor fell in, and after a reopen
// that recounts the segments' sequences (after a rewrite:
// maintain/compact_test.cc).
TEST(WatchTest, ResumedCatchUpDeliversExactlyWhatChangedAfterItsCursor) {
  testing::TempDir dir;
  Options o = DirStore(dir.path());
  o.Shards = 1;
  o.SegmentSize = 4096;  // a few dozen records a segment
  auto c = Open(o);
  ASSERT_TRUE(c) << c.error().message();
  // key -> the step of its last write; the cursor taken after each step.
  std::map<std::string, int> lastWrite;
  std::vector<std::string> cursors;
  auto write = [&](int step, const std::string& key) {
    ASSERT_TRUE((*c)->Put(key, Ad("[ X = " + std::to_string(step) + " ]")));
    lastWrite[key] = step;
    cursors.push_back(*(*c)->WatchCursor());
  };
  int step = 0;
  for (int i = 0; i < 600; i++) write(step++, "k" + std::to_string(i));
  // Rewrites land in the newest segments, far from their keys' first.
  for (int i = 0; i < 600; i++)
    if (i % 7 != 0) write(step++, "k" + std::to_string(i));
  auto check = [&](const std::string& when) {
    for (int at : {0, 1, 31, 32, 33, 63, 64, 299, 598, 599, 600, 650, step - 2, step - 1}) {
      std::vector<Ev> want;
      for (const auto& [k, s] : lastWrite)
        if (s > at) want.push_back(Up(k, "[ X = " + std::to_string(s) + " ]", true));
      auto got = RunCatchUp(**c, cursors[static_cast<std::size_t>(at)]);
      std::sort(got.events.begin(), got.events.end(), [](const Ev& a, const Ev& b) { return a.key < b.key; });
      EXPECT_EQ(got.events, want) << when << ", from the cursor after step " << at;
    }
  };
  check("as written");
  ASSERT_TRUE((*c)->Close());
  c = Open(o);
  ASSERT_TRUE(c) << c.error().message();
  check("after a reopen");
  ASSERT_TRUE((*c)->Close());
}

TEST(WatchTest, CursorSurvivesCleanCloseAndReopen) {
  testing::TempDir dir;
  std::string cur;
  {
    auto c = Open(DirStore(dir.path()));
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->Put("a", Ad("[ X = 1 ]")));
    ASSERT_TRUE((*c)->Put("b", Ad("[ X = 2 ]")));
    cur = *(*c)->WatchCursor();
    ASSERT_TRUE((*c)->Close());
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "watch.epoch"));
  auto c = Open(DirStore(dir.path()));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir / "watch.epoch"));
  auto same = RunCatchUp(**c, cur);
  EXPECT_TRUE(same.events.empty());
  EXPECT_EQ(same.synced, cur);
  ASSERT_TRUE(*(*c)->Delete("a"));
  ASSERT_TRUE((*c)->Put("c", Ad("[ X = 3 ]")));
  auto next = RunCatchUp(**c, cur);
  std::sort(next.events.begin(), next.events.end(),
            [](const Ev& x, const Ev& y) { return x.key < y.key; });
  EXPECT_EQ(next.events, (std::vector<Ev>{Del("a"), Up("c", "[ X = 3 ]", true)}));
  EXPECT_GE((*c)->WatchWatermark(), 1u);
  ASSERT_TRUE((*c)->Close());
}

TEST(WatchTest, UncleanCloseResetsWithEpoch) {
  testing::TempDir dir;
  // Dropped without Close: no epoch file.
  const std::string cur = PutOneAndCursor(dir.path(), false);
  auto c = Open(DirStore(dir.path()));
  ASSERT_TRUE(c);
  auto r = RunCatchUp(**c, cur);
  EXPECT_EQ(r.events, (std::vector<Ev>{Reset(WatchResetReason::Epoch), Up("a", "[ X = 1 ]", false)}));
  ASSERT_TRUE((*c)->Close());
  // The second open after one clean close draws a new epoch again.
  std::string after;
  {
    auto again = Open(DirStore(dir.path()));
    ASSERT_TRUE(again);
    after = *(*again)->WatchCursor();
  }
  auto last = Open(DirStore(dir.path()));
  ASSERT_TRUE(last);
  EXPECT_EQ(RunCatchUp(**last, after).events.front(), Reset(WatchResetReason::Epoch));
  ASSERT_TRUE((*last)->Close());
}

// A file that does not vouch for the store is removed and ignored: the store
// draws a new epoch and an old cursor resets.
TEST(WatchTest, EpochFileThatDoesNotFitIsIgnored) {
  const struct {
    std::string name;
    std::int64_t reopenShards;
    bool flip;
  } cases[] = {{"flipped byte", 2, true}, {"other shard count", 4, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::TempDir dir;
    const std::string cur = PutOneAndCursor(dir.path(), true);
    if (tc.flip) {
      std::fstream f(dir / "watch.epoch", std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(9);
      char b = 0;
      f.read(&b, 1);
      b = static_cast<char>(b ^ 0x10);
      f.seekp(9);
      f.write(&b, 1);
    }
    Options o = DirStore(dir.path());
    o.Shards = tc.reopenShards;
    auto c = Open(o);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_FALSE(std::filesystem::exists(dir / "watch.epoch"));
    auto r = RunCatchUp(**c, encodeCursor(decodeCursor(cur)->epoch,
                                          std::vector<std::uint64_t>(tc.reopenShards, 0)));
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.front(), Reset(WatchResetReason::Epoch));
  }
}

TEST(WatchTest, StoreWithoutRetentionNeitherWritesNorReadsEpochFile) {
  testing::TempDir dir;
  Options o = DirStore(dir.path());
  o.WatchRetain = Duration{0};
  {
    auto c = Open(o);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Put("a", Ad("[ X = 1 ]")));
    ASSERT_TRUE((*c)->Close());
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "watch.epoch"));
}

TEST(WatchTest, DeferredAppendsArePublishedAfterSync) {
  testing::TempDir dir;
  Options o = Watched(1);
  o.Dir = dir.path();
  o.AppendOnly = true;
  auto c = Open(o);
  ASSERT_TRUE(c) << c.error().message();
  LiveWatch w(**c, *(*c)->WatchCursor());
  ASSERT_TRUE(w.waitCount(1));
  for (int i = 0; i < 3; i++) ASSERT_TRUE((*c)->put("k" + std::to_string(i), Ad("[ X = 1 ]"), true));
  EXPECT_EQ((*c)->shard(0).deferredCount(), 3u);
  ASSERT_TRUE((*c)->syncAll());
  ASSERT_TRUE(w.waitCount(4));
  EXPECT_EQ((*c)->shard(0).deferredCount(), 0u);
  auto ev = w.events();
  EXPECT_EQ(Of(ev[3]), Up("k2", "[ X = 1 ]", true));
  EXPECT_EQ(ev[3].Cursor, *(*c)->WatchCursor());
  // An append-only catch-up gives every record its own cursor.
  auto r = RunCatchUp(**c, "");
  ASSERT_EQ(r.events.size(), 4u);
  EXPECT_TRUE(r.events[1].cursor);
  w.stop();
  ASSERT_TRUE((*c)->Close());
}

// Deferred writes that a failed sync leaves unpublishable are dropped, and the
// watcher is told it lagged rather than left waiting for them.
TEST(WatchTest, DeferredWritesAfterFailedSyncLagTheWatcher) {
  testing::TempDir dir;
  base::FaultFs fs(base::PosixFs());
  Options o = Watched(1);
  o.Dir = dir.path();
  o.AppendOnly = true;
  auto c = Open(o, fs);
  ASSERT_TRUE(c) << c.error().message();
  LiveWatch w(**c, *(*c)->WatchCursor());
  ASSERT_TRUE(w.waitCount(1));
  ASSERT_TRUE((*c)->put("k1", Ad("[ X = 1 ]"), true));
  ASSERT_TRUE((*c)->put("k2", Ad("[ X = 2 ]"), true));
  fs.FailCalls(base::FaultFs::Op::kMsync, EIO);
  EXPECT_FALSE((*c)->syncAll());
  ASSERT_TRUE(w.waitCount(2));
  EXPECT_EQ(w.events()[1].Kind, WatchKind::Lagged);
  EXPECT_EQ((*c)->shard(0).deferredCount(), 0u);
  fs.Heal();
}

// A cursor names only commits a crash cannot take away: commits made
// without a sync on several shards are made durable before it is given, and
// a sync that fails gives no cursor at all. A read's cursor too, both for a
// shard it names at a snapshot and for the shards it leaves to the present.
TEST(WatchTest, CursorNamesOnlyDurableCommitsOfEveryShard) {
  const struct {
    const char* name;
    bool read;  // ReadCursor, shard 0 named at its present sequence
  } cursors[] = {{"watch cursor", false}, {"read cursor", true}};
  for (const auto& kind : cursors)
    for (const bool failing : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (failing ? ", msync fails" : ", msync works"));
      testing::TempDir dir;
      base::FaultFs fs(base::PosixFs());
      Options o = Watched(4);
      o.Dir = dir.path();
      auto c = Open(o, fs);
      ASSERT_TRUE(c) << c.error().message();
      Collection& col = **c;
      ASSERT_EQ(col.shardCount(), 4u);
      auto t = col.Begin();
      t->SetDurable(false);
      for (int i = 0; i < 40; i++) t->Put("k" + std::to_string(i), Ad("[ X = 1 ]"));
      ASSERT_EQ(t->Commit().Committed, 40);
      std::size_t unsynced = 0;
      for (std::size_t i = 0; i < 4; i++)
        if (col.shard(i).syncedSeq() < col.shard(i).commitSeq()) unsynced++;
      ASSERT_GT(unsynced, 1u);  // several shards have a sync to make
      if (failing) fs.FailCalls(base::FaultFs::Op::kMsync, EIO);
      auto cur = kind.read ? col.ReadCursor({{0, col.shard(0).commitSeq()}}) : col.WatchCursor();
      if (failing) {
        EXPECT_FALSE(cur);
        fs.Heal();
        continue;
      }
      ASSERT_TRUE(cur) << cur.error().message();
      auto at = decodeCursor(*cur);
      ASSERT_TRUE(at);
      ASSERT_EQ(at->seqs.size(), 4u);
      for (std::size_t i = 0; i < 4; i++) {
        EXPECT_EQ(at->seqs[i], col.shard(i).commitSeq());
        EXPECT_LE(at->seqs[i], col.shard(i).syncedSeq());
      }
    }
}

// A read's cursor names each shard it read at the snapshot it read, though
// commits came since, and the others as they stand.
TEST(WatchTest, ReadCursorNamesTheSnapshotsRead) {
  testing::TempDir dir;
  Options o = Watched(4);
  o.Dir = dir.path();
  auto c = Open(o);
  ASSERT_TRUE(c) << c.error().message();
  Collection& col = **c;
  for (int i = 0; i < 40; i++) ASSERT_TRUE(col.Put("k" + std::to_string(i), Ad("[ X = 1 ]")));
  auto t = col.Begin();
  ASSERT_TRUE(t->Get("k1"));
  const std::map<std::size_t, std::uint64_t> read = t->SnapshotSeqs();
  ASSERT_EQ(read.size(), 1u);
  const auto [shard, seq] = *read.begin();
  for (int i = 0; i < 40; i++) ASSERT_TRUE(col.Put("k" + std::to_string(i), Ad("[ X = 2 ]")));
  ASSERT_GT(col.shard(shard).commitSeq(), seq);
  auto cur = col.ReadCursor(read);
  ASSERT_TRUE(cur) << cur.error().message();
  auto at = decodeCursor(*cur);
  ASSERT_TRUE(at);
  for (std::size_t i = 0; i < 4; i++) EXPECT_EQ(at->seqs[i], i == shard ? seq : col.shard(i).commitSeq()) << i;
  EXPECT_EQ(*col.ReadCursor({}), *col.WatchCursor());
  t.reset();
  ASSERT_TRUE(col.Close());
}

}  // namespace
}  // namespace rovel::collections
