#include "plugins/kafkasync/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zstd.h>

#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "plugins/runloop/testing_wait.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/client/watch_client.h"
#include "rovel/watchfeed/watchfeed.h"

namespace kafkasync {
namespace {

using KV = std::map<std::string, std::uint64_t, std::less<>>;

class fakeWatches final : public rovel::watchfeed::WatchClient {
 public:
  std::shared_ptr<rovel::dbrpc::WatchEvents> events = std::make_shared<rovel::dbrpc::WatchEvents>();
  std::string cursor;
  base::Result<rovel::dbrpc::WireWatch> WatchWireTable(const base::ContextPtr&, std::string_view,
                                                       std::string_view) override {
    return std::unexpected(base::Error::New("wire watch not expected"));
  }
  base::Result<rovel::dbrpc::WatchHandle> WatchTable(const base::ContextPtr&, std::string_view,
                                                     std::string_view c) override {
    cursor = std::string(c);
    return rovel::dbrpc::WatchHandle{events, [] {}};
  }
  void put(std::uint8_t kind, std::string key, std::string text, std::string cur) {
    ASSERT_TRUE(events->put(base::Context::Background(), {kind, std::move(key), std::move(text), std::move(cur)}));
  }
};

class memStates final : public plugins::StateStore {
 public:
  std::mutex mu;  // guards stored and puts for a test that reads them during a session
  std::string stored;
  int puts = 0;
  int failAt = -1;  // the call that fails, storing nothing
  base::Result<std::string> Get(const base::ContextPtr&, std::string_view) override {
    std::lock_guard l(mu);
    return stored;
  }
  base::Status Put(const base::ContextPtr&, std::string_view, std::string_view b) override {
    std::lock_guard l(mu);
    if (puts++ == failAt) return std::unexpected(base::Error::New("server away"));
    stored = std::string(b);
    return {};
  }
  int count() {
    std::lock_guard l(mu);
    return puts;
  }
};

class fakeProducer final : public Producer {
 public:
  std::vector<Record> sent;  // read directly only once the session has ended
  int failAt = -1;  // the call that fails
  int calls = 0;
  void Close() override {}
  base::Status Produce(const base::ContextPtr&, const std::vector<Record>& records) override {
    if (calls++ == failAt) return std::unexpected(base::Error::New("broker down"));
    std::lock_guard l(mu);
    sent.insert(sent.end(), records.begin(), records.end());
    return {};
  }
  // How many records were produced; safe while a session runs.
  std::size_t sentCount() {
    std::lock_guard l(mu);
    return sent.size();
  }

 private:
  std::mutex mu;  // guards sent while a session runs
};

std::uint64_t version(const Record& r) {
  std::uint64_t v = 0;
  for (unsigned char c : r.Headers.at(0).Value) v = v << 8 | c;
  return v;
}

struct harness {
  std::shared_ptr<fakeWatches> watches = std::make_shared<fakeWatches>();
  std::shared_ptr<memStates> states = std::make_shared<memStates>();
  fakeProducer producer;
  std::unique_ptr<kafkaExporter> exp;
  plugins::ManualClock clock;
  // gather: the batches a snapshot gathers before it stores new keys; one
  // unless a test is about gathering.
  explicit harness(std::int64_t batch = 500, bool manualClock = false, std::size_t gather = 1) {
    Config c;
    c.table = "jobs";
    c.brokers = {"b:1"};
    c.topic = "t";
    c.batchSize = batch;
    c.flushInterval = std::int64_t{3600} * 1000000000;  // no ticks in these tests
    Settings s;
    s.name = "k1";
    s.config = c.Validate().first;
    s.watches = watches;
    s.states = states;
    s.producer = &producer;
    if (manualClock) s.clock = &clock;
    s.snapshotGather = gather;
    exp = std::make_unique<kafkaExporter>(std::move(s));
  }
  base::Status run() {
    EXPECT_TRUE(exp->loadState(base::Context::Background()).has_value());
    return exp->session(base::Context::Background());
  }
  State stored() {
    std::lock_guard l(states->mu);
    return decodeState(states->stored).value();
  }
};

using plugins::testing::eventually;

// A tick produces what has gathered: during a snapshot it stores the state
// with the cursor from before the snapshot, while tailing with the last
// cursor. Time moves only when the test moves it.
TEST(KafkaSession, FlushTicks) {
  harness h(500, true);
  State prev;
  prev.cursor = "c0";
  h.states->stored = prev.encode().value();
  h.watches->put(2, "", "", "");
  h.watches->put(0, "k1", "[A = 1]", "");
  h.watches->put(0, "k2", "[A = 2]", "");
  base::Status st;
  std::thread session([&] { st = h.run(); });
  // Nothing is stored before a tick; a tick may come before the session
  // has taken both records, so time moves until one comes after them.
  EXPECT_EQ(h.states->count(), 0);
  ASSERT_TRUE(eventually([&] {
    // The new keys are stored before they are produced; the beat comes
    // with the store after.
    if (h.states->count() > 0 && h.stored().status.beat > 0 && h.producer.sentCount() == 2) return true;
    if (h.clock.waiting()) h.clock.advance(std::chrono::seconds(3600));
    return false;
  }));
  EXPECT_EQ(h.producer.sentCount(), 2u);
  EXPECT_EQ(h.stored().cursor, "c0");
  EXPECT_GT(h.stored().status.beat, 0);

  h.watches->put(3, "", "", "c9");
  ASSERT_TRUE(eventually([&] { return h.stored().cursor == "c9"; }));
  // Tailing, a tick produces what has gathered and stores the last cursor
  // (the event may come just after a tick: then the next tick has it).
  h.watches->put(0, "k3", "[A = 3]", "c10");
  ASSERT_TRUE(eventually([&] {
    if (h.stored().cursor == "c10") return true;
    if (h.clock.waiting()) h.clock.advance(std::chrono::seconds(3600));
    return false;
  }));
  EXPECT_EQ(h.producer.sentCount(), 3u);
  // An idle tick still beats. (Time moves on above only once the last
  // tick's store is seen, so no tick is still on its way.)
  ASSERT_TRUE(eventually([&] { return h.clock.waiting(); }));
  const int before = h.states->count();
  h.clock.advance(std::chrono::seconds(3600));
  ASSERT_TRUE(eventually([&] { return h.states->count() == before + 1; }));
  h.watches->events->close(std::nullopt);
  session.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrWatchResync));
  EXPECT_EQ(h.producer.sentCount(), 3u);
}

TEST(KafkaSession, NewExporterSnapshot) {
  harness h;
  h.watches->put(2, "", "", "");
  for (int i = 0; i < 3; ++i) h.watches->put(0, "k" + std::to_string(i), "[A = " + std::to_string(i) + "]", "");
  h.watches->put(3, "", "", "cur1");
  h.watches->events->close(std::nullopt);
  auto st = h.run();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrWatchResync));
  ASSERT_EQ(h.producer.sentCount(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(version(h.producer.sent[i]), i);
  const auto& r = h.producer.sent[1];
  EXPECT_EQ(r.Key, "k1");
  EXPECT_EQ(r.Value, "[A = 1]");
  EXPECT_EQ(r.Headers.size(), 3u);
  EXPECT_EQ(r.Headers[1].Value, "jobs");
  EXPECT_EQ(r.Headers[2].Value, "application/x-rovel");
  State s = h.stored();
  EXPECT_EQ(s.cursor, "cur1");
  EXPECT_EQ(s.exportSeq, 3u);
  EXPECT_EQ(s.keyVersions, (KV{{"k0", 0}, {"k1", 1}, {"k2", 2}}));
  EXPECT_GT(s.status.beat, 0);
  EXPECT_EQ(s.status.docsIndexed, 3u);
}

TEST(KafkaSession, SweepTombstonesVanishedKeys) {
  harness h;
  State prev;
  prev.cursor = "old";
  prev.exportSeq = 10;
  prev.keyVersions = {{"gone", 4}, {"kept", 9}};
  h.states->stored = prev.encode().value();
  h.watches->put(2, "", "", "");
  h.watches->put(0, "kept", "[A = 1]", "");
  h.watches->put(3, "", "", "new");
  h.watches->events->close(std::nullopt);
  (void)h.run();
  EXPECT_EQ(h.watches->cursor, "old");
  ASSERT_EQ(h.producer.sentCount(), 2u);
  EXPECT_EQ(h.producer.sent[1].Key, "gone");
  EXPECT_FALSE(h.producer.sent[1].Value.has_value());
  EXPECT_EQ(version(h.producer.sent[1]), 11u);
  EXPECT_EQ(h.stored().keyVersions, (KV{{"kept", 10}}));
}

// Runs a session that resumes with a full snapshot holding only the key
// "old"; the keys it sends tombstones for.
std::set<std::string> resumeWithOnlyOld(harness& h) {
  h.watches->put(2, "", "", "");
  h.watches->put(0, "old", "[A = 1]", "");
  h.watches->put(3, "", "", "c9");
  h.watches->events->close(std::nullopt);
  (void)h.run();
  std::set<std::string> tombstones;
  for (const auto& r : h.producer.sent) {
    if (!r.Value) tombstones.insert(r.Key);
  }
  return tombstones;
}

// An exporter that produced records and died before its checkpoint, and
// then finds the server's cursor unusable, sweeps the keys it had produced
// and that are gone now: they were stored before they were produced.
TEST(KafkaSession, KeysProducedBeforeALostCheckpointAreSwept) {
  harness first(2);
  first.watches->put(0, "old", "[A = 1]", "c1");
  first.watches->put(3, "", "", "c1");
  first.watches->put(0, "a", "[A = 2]", "c2");
  first.watches->put(0, "b", "[A = 3]", "c3");
  first.watches->events->close(std::nullopt);
  first.states->failAt = 3;  // the checkpoint after the second batch is lost
  ASSERT_FALSE(first.run().has_value());
  ASSERT_EQ(first.producer.sent.size(), 3u);

  harness second;
  second.states->stored = first.states->stored;
  EXPECT_EQ(second.stored().cursor, "c1");
  const std::set<std::string> tombstones = resumeWithOnlyOld(second);
  EXPECT_EQ(tombstones, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(second.stored().keyVersions.size(), 1u);
  // Numbers go on above every version the lost session may have sent.
  for (const auto& r : second.producer.sent) EXPECT_GE(version(r), 3u) << r.Key;
}

// The same when the records were a resumed snapshot's: an exporter that
// stored a cursor once stores a snapshot's new keys before producing them.
TEST(KafkaSession, KeysOfAnInterruptedSnapshotAreSwept) {
  harness first(2);
  State prev;
  prev.cursor = "before";
  prev.keyVersions = {{"old", 0}};
  prev.exportSeq = 1;
  first.states->stored = prev.encode().value();
  first.watches->put(2, "", "", "");
  first.watches->put(0, "old", "[A = 1]", "");
  first.watches->put(0, "a", "[A = 2]", "");
  first.watches->put(0, "b", "[A = 3]", "");
  first.watches->put(0, "c", "[A = 4]", "");
  first.producer.failAt = 1;  // dies in the snapshot, after one batch went out
  ASSERT_FALSE(first.run().has_value());
  ASSERT_EQ(first.producer.sent.size(), 2u);

  harness second;
  second.states->stored = first.states->stored;
  EXPECT_EQ(second.stored().cursor, "before");
  const std::set<std::string> tombstones = resumeWithOnlyOld(second);
  // "a" went out; "b" and "c" were stored and perhaps never sent.
  EXPECT_EQ(tombstones, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(second.stored().keyVersions.size(), 1u);
}

// A new exporter's first snapshot, cut short after records went out: the
// keys were stored before them, with no cursor yet, so the next snapshot
// sweeps those deleted meanwhile instead of leaving them live in the topic.
TEST(KafkaSession, KeysOfAnInterruptedFirstSnapshotAreSwept) {
  harness first(2);
  first.watches->put(2, "", "", "");
  for (const char* k : {"a", "b", "c", "d"}) first.watches->put(0, k, "[A = 1]", "");
  first.producer.failAt = 1;  // dies in the snapshot, after one batch went out
  ASSERT_FALSE(first.run().has_value());
  ASSERT_EQ(first.producer.sent.size(), 2u);

  harness second;
  second.states->stored = first.states->stored;
  EXPECT_EQ(second.stored().cursor, "");
  const std::set<std::string> tombstones = resumeWithOnlyOld(second);
  EXPECT_EQ(second.watches->cursor, "");
  EXPECT_EQ(tombstones, (std::set<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(second.stored().keyVersions.size(), 1u);
  for (const auto& r : second.producer.sent) EXPECT_GE(version(r), 4u) << r.Key;
}

// Records with new keys gather for a few batches and one store covers them,
// rather than a store of the whole state at every batch; they still go out
// in batches of the configured size, in the table's order.
TEST(KafkaSession, SnapshotGathersNewKeysBetweenStores) {
  harness h(2, false, 4);
  h.watches->put(2, "", "", "");
  for (int i = 0; i < 20; ++i) h.watches->put(0, "k" + std::to_string(100 + i), "[A = 1]", "");
  h.watches->put(3, "", "", "c1");
  h.watches->events->close(std::nullopt);
  (void)h.run();
  ASSERT_EQ(h.producer.sent.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(h.producer.sent[i].Key, "k" + std::to_string(100 + i));
  EXPECT_EQ(h.producer.calls, 10);
  // Two gathers of 8 records, then the checkpoint at synced: its new keys
  // and the state with the cursor.
  EXPECT_EQ(h.states->puts, 4);
  EXPECT_EQ(h.stored().cursor, "c1");
  EXPECT_EQ(h.stored().keyVersions.size(), 20u);
}

TEST(KafkaSession, UpsertThenDeleteInOneBatchAndBatchSizeOne) {
  harness h;
  h.watches->put(0, "a", "[A = 1]", "c1");
  h.watches->put(1, "a", "", "c2");
  h.watches->put(0, "b", "[B = 1]", "c3");
  h.watches->put(3, "", "", "c4");
  h.watches->events->close(std::nullopt);
  (void)h.run();
  ASSERT_EQ(h.producer.sentCount(), 3u);
  EXPECT_TRUE(h.producer.sent[0].Value.has_value());
  EXPECT_FALSE(h.producer.sent[1].Value.has_value());
  EXPECT_EQ(h.stored().keyVersions, (KV{{"b", 2}}));

  harness one(1);
  one.watches->put(0, "a", "[A = 1]", "c1");
  one.watches->put(0, "b", "[A = 2]", "c2");
  one.watches->events->close(std::nullopt);
  (void)one.run();
  EXPECT_EQ(one.producer.calls, 2);
  // Each batch brings a new key: stored before it is produced, and after
  // with the batch's cursor.
  EXPECT_EQ(one.states->puts, 4);
  EXPECT_EQ(one.stored().cursor, "c2");
}

TEST(KafkaSession, ProduceErrorInASnapshotKeepsTheOldCursor) {
  harness h(2);
  State prev;
  prev.cursor = "before";
  h.states->stored = prev.encode().value();
  h.producer.failAt = 1;
  h.watches->put(2, "", "", "");
  for (int i = 0; i < 5; ++i) h.watches->put(0, "k" + std::to_string(i), "[A = 1]", "");
  auto st = h.run();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "broker down");
  // Only the new keys were stored ahead of their records, with the old
  // cursor.
  EXPECT_EQ(h.states->puts, 2);
  EXPECT_EQ(h.stored().cursor, "before");
  EXPECT_EQ(h.stored().keyVersions, (KV{{"k0", 0}, {"k1", 1}, {"k2", 2}, {"k3", 3}}));
}

TEST(KafkaState, GoldenBytesAndBothForms) {
  State s;
  EXPECT_EQ(s.encode().value(), R"({"exportSeq":0,"status":{"beat":0,"docsIndexed":0,"docsSkipped":0,"inFlight":0}})");
  s.cursor = "cur";
  s.exportSeq = 3;
  s.keyVersions = {{"job1", 0}, {"job2", 2}};
  s.status = {1700000000, 3, 0, 0};
  const std::string packed = packKeyVersions(s.keyVersions);
  // Two entries: "job1" whole, then "job2" sharing three bytes with it.
  EXPECT_EQ(unpackKeyVersions(packed).value(), s.keyVersions);
  auto enc = s.encode().value();
  auto j = nlohmann::json::parse(enc);
  EXPECT_EQ(j.begin().key(), "cursor");
  EXPECT_EQ(j["cursor"], "Y3Vy");
  EXPECT_FALSE(j.contains("keyVersions"));
  EXPECT_TRUE(j.contains("keyVersionsPacked"));
  EXPECT_EQ(decodeState(enc).value(), s);
  // The older form, an object of key to version, still reads.
  const std::string old =
      R"({"cursor":"Y3Vy","exportSeq":3,"keyVersions":{"job1":0,"job2":2},)"
      R"("status":{"beat":1700000000,"docsIndexed":3,"docsSkipped":0,"inFlight":0}})";
  EXPECT_EQ(decodeState(old).value(), s);
  EXPECT_FALSE(decodeState(R"({"keyVersions":{"a":-1}})").has_value());
  EXPECT_FALSE(decodeState(R"({"keyVersionsPacked":"AAAA"})").has_value());
}

// A packer kept across checkpoints gives what a fresh one gives, whatever
// was set and erased in between: runs split as they grow, empty runs go.
TEST(KafkaState, PackerKeptAcrossChangesMatchesAFreshPack) {
  auto key = [](std::uint64_t i) {
    char b[48];
    std::snprintf(b, sizeof b, "job%09llu.submit01.example.org", static_cast<unsigned long long>(i));
    return std::string(b);
  };
  struct step {
    const char* what;
    std::function<void(KV&, std::vector<std::string>&)> change;  // records the keys it touches
  };
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  auto rnd = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const std::vector<step> steps = {
      {"a first snapshot in key order",
       [&](KV& kv, std::vector<std::string>& t) {
         for (std::uint64_t i = 0; i < 5000; ++i) t.push_back(kv.emplace(key(2 * i), i).first->first);
       }},
      {"keys appended past the last run",
       [&](KV& kv, std::vector<std::string>& t) {
         for (std::uint64_t i = 5000; i < 9000; ++i) t.push_back(kv.emplace(key(2 * i), i).first->first);
       }},
      {"keys between existing ones",
       [&](KV& kv, std::vector<std::string>& t) {
         for (std::uint64_t i = 0; i < 3000; ++i) t.push_back(kv.emplace(key(2 * (rnd() % 9000) + 1), i).first->first);
       }},
      {"versions overwritten at random",
       [&](KV& kv, std::vector<std::string>& t) {
         for (int i = 0; i < 500; ++i) {
           auto it = std::next(kv.begin(), static_cast<long>(rnd() % kv.size()));
           it->second = rnd();
           t.push_back(it->first);
         }
       }},
      {"a whole run's keys erased",
       [&](KV& kv, std::vector<std::string>& t) {
         for (std::uint64_t i = 3000; i < 4500; ++i) {
           t.push_back(key(2 * i));
           kv.erase(key(2 * i));
         }
       }},
      {"the first keys erased and one put before all",
       [&](KV& kv, std::vector<std::string>& t) {
         for (int i = 0; i < 700; ++i) {
           t.push_back(kv.begin()->first);
           kv.erase(kv.begin());
         }
         t.push_back(kv.emplace("a", 1).first->first);
       }},
      {"no change", [](KV&, std::vector<std::string>&) {}},
      {"everything erased",
       [](KV& kv, std::vector<std::string>& t) {
         for (const auto& [k, _] : kv) t.push_back(k);
         kv.clear();
       }},
      {"one key again", [&](KV& kv, std::vector<std::string>& t) { t.push_back(kv.emplace(key(7), 7).first->first); }},
  };
  KV kv;
  keyVersionsPacker kept;
  for (const auto& st : steps) {
    std::vector<std::string> touched;
    st.change(kv, touched);
    for (const auto& k : touched) kept.touched(k);
    const std::string packed = kept.pack(kv);
    auto back = unpackKeyVersions(packed);
    ASSERT_TRUE(back.has_value()) << st.what << ": " << back.error().message();
    EXPECT_EQ(*back, kv) << st.what;
    // Splitting into runs costs little against one frame for all.
    const std::string fresh = packKeyVersions(kv);
    EXPECT_EQ(unpackKeyVersions(fresh).value(), kv) << st.what;
    EXPECT_LE(packed.size(), fresh.size() + fresh.size() / 4 + 64) << st.what;
  }
}

// What reads the packed form: one frame or frames back to back, each stating
// its size; anything else is refused.
TEST(KafkaState, PackedFormRefusals) {
  KV small = {{"job1", 0}, {"job2", 2}};
  const std::string one = packKeyVersions(small);
  // Up to a run's keys it is one frame, the older form.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(one.data(), one.size()), one.size());
  KV many;
  for (int i = 0; i < 3000; ++i) many.emplace("k" + std::to_string(100000 + i), i);
  const std::string several = packKeyVersions(many);
  EXPECT_LT(ZSTD_findFrameCompressedSize(several.data(), several.size()), several.size());
  // A frame that does not state its size.
  std::string unsized;
  {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    std::string raw = "\x01\x00\x01x\x05";
    std::string out(ZSTD_compressBound(raw.size()), '\0');
    ZSTD_inBuffer in{raw.data(), raw.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    ZSTD_compressStream2(c, &o, &in, ZSTD_e_end);
    out.resize(o.pos);
    ZSTD_freeCCtx(c);
    unsized = out;
  }
  struct testCase {
    const char* what;
    std::string bytes;
    const char* want;  // nullptr: reads back as many
  };
  const std::vector<testCase> cases = {
      {"frames back to back", several, nullptr},
      {"a frame without its size", unsized, "not a bounded zstd frame"},
      {"a valid frame, then bytes that are none", several + "garbage", "not a bounded zstd frame"},
      {"a frame cut short", several.substr(0, several.size() - 3), "not a bounded zstd frame"},
      {"two packings back to back", one + one, "trailing bytes"},
      {"nothing", "", "bad count"},
  };
  for (const auto& c : cases) {
    auto got = unpackKeyVersions(c.bytes);
    if (c.want == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
      EXPECT_EQ(*got, many) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_THAT(got.error().message(), ::testing::HasSubstr(c.want)) << c.what;
    }
  }
}

TEST(KafkaState, AMillionKeysFitOneFrame) {
  State s;
  for (int i = 0; i < 1000000; ++i) {
    char key[64];
    std::snprintf(key, sizeof key, "submit01.example.org#%d.0#17%08d", i, i);
    s.keyVersions.emplace(key, static_cast<std::uint64_t>(i) * 3);
  }
  s.exportSeq = 3000000;
  auto enc = s.encode();
  ASSERT_TRUE(enc.has_value()) << enc.error().message();
  EXPECT_LT(enc->size(), kMaxStateBytes);
  EXPECT_EQ(decodeState(*enc).value().keyVersions.size(), 1000000u);
  // Keys that do not compress make the state too large: refused with the
  // size and the limit.
  State big;
  std::string k(40, 'x');
  std::uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 600000; ++i) {
    for (auto& c : k) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>('!' + x % 90);
    }
    big.keyVersions.emplace(k, x);
  }
  auto refused = big.encode();
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(),
              ::testing::MatchesRegex("kafkasync: state of [0-9]+ bytes \\(600000 live keys\\) is over the "
                                      "16772608-byte limit of one protocol frame"));
}

}  // namespace
}  // namespace kafkasync
