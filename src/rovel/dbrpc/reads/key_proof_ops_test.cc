// The key proofs a clean stop saves and the next start adopts: only at a head
// with the sequences each was saved at, and then answering as a built one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rovel/collections/shard/watch_hub.h"
#include "rovel/dbrpc/client/key_proof_client.h"
#include "rovel/dbrpc/client/key_read_client.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/testing/read_test_util.h"
#include "rovel/parser/parser.h"

namespace rovel::dbrpc {
namespace {

using testing::ReadServer;
const base::ContextPtr kCtx = base::Context::Background();

const std::vector<std::pair<std::string, std::string>> kRecords = {
    {"job1", R"([Key = "job1"; N = 1])"},
    {"JobA", R"([Key = "JobA"; N = 2])"},
    {"odd", R"([Key = "other"; N = 3])"},
    {"nokey", "[N = 4]"},
};

void fill(ReadServer& s, size_t n = kRecords.size()) {
  for (size_t i = 0; i < n; i++) s.put(kRecords[i].first, kRecords[i].second);
}

keyProof proofOf(ReadServer& s, std::string_view keyAttr = "Key") {
  auto got = KeyProofOf(s.connect(), kCtx, "ads", keyAttr);
  EXPECT_TRUE(got.has_value() && got->has_value() && (*got)->Proof.has_value());
  return got && *got && (*got)->Proof ? *(*got)->Proof : keyProof{};
}

// One write of a history: a put, or with no text a delete.
struct tableWrite {
  std::string key, text;
};

void applyWriteTo(db::DB& t, const tableWrite& w) {
  if (w.text.empty()) {
    ASSERT_TRUE(t.Delete(w.key).has_value());
    return;
  }
  auto rec = parser::ParseRovel(w.text);
  ASSERT_TRUE(rec.has_value()) << w.text;
  ASSERT_TRUE(t.Put(w.key, *rec).has_value());
}

void applyWrite(ReadServer& t, const tableWrite& w) { applyWriteTo(*t.table("ads"), w); }

void expectSameProof(const keyProof& got, const keyProof& want) {
  EXPECT_EQ(got.Cursor, want.Cursor);
  EXPECT_EQ(got.GivenUp, want.GivenUp);
  EXPECT_EQ(got.Doubtful, want.Doubtful);
  EXPECT_EQ(got.Upper, want.Upper);
}

TEST(KeyProofSave, SavesEachProofAtItsHead) {
  ReadServer s;
  fill(s, 2);
  EXPECT_TRUE(s.ops->SaveKeyProofs(kCtx).empty());  // none asked for yet
  (void)proofOf(s);
  fill(s);  // the proof is now behind the head
  auto saved = s.ops->SaveKeyProofs(kCtx);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].Table, "ads");
  EXPECT_EQ(saved[0].KeyAttr, "Key");
  EXPECT_FALSE(saved[0].IncludePrivate);
  EXPECT_EQ(saved[0].At, *s.table("ads")->WatchCursor());
  EXPECT_EQ(saved[0].Proof.Doubtful, (std::set<std::string, std::less<>>{"odd"}));
}

TEST(KeyProofSave, AdoptedOnlyAtTheSameSequences) {
  ReadServer first;
  fill(first);
  (void)proofOf(first);
  const std::vector<SavedKeyProof> saved = first.ops->SaveKeyProofs(kCtx);
  ASSERT_EQ(saved.size(), 1u);

  struct Case {
    const char* name;
    size_t records;            // of kRecords, put in order
    std::string extra;         // one more record under "late", when given
    std::string table = "ads";
    std::string keyAttr = "Key";
    bool adopted;
  };
  const Case cases[] = {
      {"the same writes", kRecords.size(), "", "ads", "Key", true},
      {"one write more", kRecords.size(), R"([Key = "late"])", "ads", "Key", false},
      {"one write fewer", kRecords.size() - 1, "", "ads", "Key", false},
      {"another table's name", kRecords.size(), "", "nope", "Key", false},
      {"a private key attribute", kRecords.size(), "", "ads", "ClaimId", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadServer next;
    fill(next, c.records);
    if (!c.extra.empty()) next.put("late", c.extra);
    std::vector<SavedKeyProof> offered = saved;
    offered[0].Table = c.table;
    offered[0].KeyAttr = c.keyAttr;
    EXPECT_EQ(next.ops->AdoptKeyProofs(offered).empty(), c.adopted);
    const uint64_t before = KeyProofBuilds();
    const keyProof got = proofOf(next);
    EXPECT_EQ(KeyProofBuilds() == before, c.adopted);
    // Adopted or built, the proof is the one this table's replay gives.
    ReadServer fresh;
    fill(fresh, c.records);
    if (!c.extra.empty()) fresh.put("late", c.extra);
    keyProof want = proofOf(fresh);
    want.Cursor = *next.table("ads")->WatchCursor();
    expectSameProof(got, want);
  }
}

}  // namespace
}  // namespace rovel::dbrpc

namespace rovel::dbrpc {
namespace {

// The first build reads most records' key attribute from their stored
// bytes and decodes the rest: the proof is the one the watch's records teach,
// whichever way each record went.
TEST(KeyProofBuild, AsTheWatchWouldTeachIt) {
  const std::vector<std::pair<std::string, std::string>> records = {
      {"job1", R"([Key = "job1"; N = 1])"},
      {"JobA", R"([Key = "JobA"])"},                  // upper-case, agreeing
      {"JobB", R"([Key = "jobb"])"},                  // the string does not fold
      {"job2", R"([kEY = "job2"])"},                  // names fold
      {"odd", R"([Key = "other"])"},
      {"two", R"([Key = "two"; key = "other"])"},     // twice: the last is kept
      {"two2", R"([Key = "other"; key = "two2"])"},
      {"none", "[N = 4]"},
      {"num", "[Key = 7]"},
      {"expr", R"([Key = strcat("ex", "pr")])"},
      {"long", "[Key = \"" + std::string(200, 'x') + "\"]"},
      {std::string(200, 'x'), "[Key = \"" + std::string(200, 'x') + "\"]"},
  };
  ReadServer s;
  keyProof want;
  for (const auto& [key, text] : records) {
    s.put(key, text);
    auto tree = parser::ParseRovel(text);
    ASSERT_TRUE(tree.has_value());
    want.apply(0, key, watchAdWire(*tree, false), "", "Key");
  }
  const keyProof got = proofOf(s);
  EXPECT_FALSE(got.GivenUp);
  EXPECT_EQ(got.Doubtful, want.Doubtful);
  EXPECT_EQ(got.Upper, want.Upper);
  EXPECT_EQ(got.Doubtful, (std::set<std::string, std::less<>>{"JobB", "odd", "two", "expr", "long"}));
}

// The replay's shortcut for a record holding its key attribute as one plain
// string learns what the record's wire form, as the caller's watch sends it,
// teaches apply; every other record is left to apply.
TEST(KeyProofPlainKey, LearnsWhatTheWireFormTeaches) {
  struct Case {
    const char* key;
    const char* record;
    const char* keyAttr;
    bool includePrivate;
    bool shortcut;  // whether the shortcut takes the record
  };
  const Case cases[] = {
      {"job1", R"([Key = "job1"; N = 1])", "Key", false, true},
      {"JobA", R"([Key = "JobA"])", "Key", false, true},    // upper-case: kept by its folded form
      {"odd", R"([Key = "other"])", "Key", false, true},    // disagrees
      {"job2", R"([kEY = "job2"])", "Key", false, true},    // names fold
      {"job3", R"([Key = "JOB3"])", "Key", false, true},    // the string does not fold
      {"ü", R"([Key = "ü"; N = 2])", "Key", false, true},
      {"two", R"([Key = "two"; key = "other"])", "Key", false, false},  // twice
      {"none", "[N = 4]", "Key", false, false},
      {"num", "[Key = 7]", "Key", false, false},
      {"expr", R"([Key = strcat("ex", "pr")])", "Key", false, false},
      {"undef", "[Key = undefined]", "Key", false, false},
      {"own", R"([Owner = "own"])", "Owner", false, true},
      // A private key attribute is not on the wire of a caller who may not
      // see it, and is for one who may.
      {"p1", R"([ClaimId = "p1"])", "ClaimId", false, false},
      {"p1", R"([ClaimId = "p1"])", "ClaimId", true, true},
      {"p2", R"([ClaimId = "other"])", "ClaimId", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    auto tree = parser::ParseRovel(c.record);
    ASSERT_TRUE(tree.has_value());
    for (const bool givenUp : {false, true}) {
      keyProof viaWire, viaTree;
      // Something known of another key beforehand, and the key itself once
      // doubtful, which an upsert must forget.
      for (keyProof* p : {&viaWire, &viaTree}) {
        p->Doubtful = {c.key, "zz"};
        p->GivenUp = givenUp;
      }
      EXPECT_EQ(viaWire.apply(0, c.key, watchAdWire(*tree, c.includePrivate), "", c.keyAttr), givenUp);
      const bool took = viaTree.upsertPlainKey(c.key, tree->get(), c.includePrivate, c.keyAttr);
      EXPECT_EQ(took, c.shortcut);
      if (!took) continue;
      EXPECT_EQ(viaTree.Doubtful, viaWire.Doubtful);
      EXPECT_EQ(viaTree.Upper, viaWire.Upper);
      EXPECT_EQ(viaTree.GivenUp, viaWire.GivenUp);
    }
  }
  keyProof p;
  EXPECT_FALSE(p.upsertPlainKey("k", nullptr, false, "Key"));
}

}  // namespace
}  // namespace rovel::dbrpc

namespace rovel::dbrpc {
namespace {

// A proof far behind the head is built afresh instead of followed; near it,
// followed. Either way it is the proof a fresh replay of the same writes
// gives, over a history that breaks and mends the key equality.
TEST(KeyProofFollow, FarBehindIsBuiltAfreshAsAReplayWouldGiveIt) {
  struct Case {
    const char* name;
    size_t writes;  // after the first proof
    bool rebuilt;
    size_t keys = 0;  // the writes go round this many keys (0: each its own)
  };
  const Case cases[] = {
      {"a few writes are followed", 40, false},
      // The table grows past the budget: built without a follow.
      {"more than a follow may take are built", 6000, true},
      // As many writes, round a few keys: the table barely grows, and the
      // watch catching up gives each key's last write only.
      {"rewrites of a few keys are followed", 6000, false, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The writes, replayed as they are into a second table for the want.
    std::vector<std::pair<std::string, std::string>> writes;
    std::vector<std::string> deletes;
    auto nth = [&](size_t i) { return std::to_string(c.keys > 0 ? i % c.keys : i); };
    for (size_t i = 0; i < c.writes; i++) {
      const std::string k = "k" + nth(i);
      if (i % 97 == 5) {
        writes.push_back({k, R"([Key = "other"])"});
      } else if (i % 89 == 7) {
        const std::string up = "K" + nth(i);
        writes.push_back({up, "[Key = \"" + up + "\"]"});
      } else if (i % 53 == 9) {
        writes.push_back({k, "[Key = strcat(\"k\", \"" + std::to_string(i) + "\")]"});
      } else {
        writes.push_back({k, "[Key = \"" + k + "\"; N = " + std::to_string(i) + "]"});
      }
      if (i % 97 == 20) deletes.push_back("k" + nth(i - 15));  // a doubtful one goes
    }
    writes.push_back({"odd", R"([Key = "odd"])"});  // mends the first table's doubtful record
    auto apply = [&](ReadServer& s) {
      fill(s);
      for (const auto& [k, text] : writes) s.put(k, text);
      for (const auto& k : deletes) ASSERT_TRUE(s.table("ads")->Delete(k).has_value());
    };
    ReadServer s;
    fill(s);
    const keyProof first = proofOf(s);
    EXPECT_EQ(first.Doubtful, (std::set<std::string, std::less<>>{"odd"}));
    for (const auto& [k, text] : writes) s.put(k, text);
    for (const auto& k : deletes) ASSERT_TRUE(s.table("ads")->Delete(k).has_value());
    const uint64_t before = KeyProofBuilds();
    const keyProof got = proofOf(s);
    EXPECT_EQ(KeyProofBuilds() != before, c.rebuilt);
    EXPECT_EQ(got.Cursor, *s.table("ads")->WatchCursor());

    ReadServer fresh;
    apply(fresh);
    const keyProof want = proofOf(fresh);
    EXPECT_FALSE(got.GivenUp);
    EXPECT_EQ(got.Doubtful, want.Doubtful);
    EXPECT_EQ(got.Upper, want.Upper);
    EXPECT_FALSE(want.Doubtful.empty());
    EXPECT_FALSE(want.Upper.empty());
    EXPECT_FALSE(want.Doubtful.contains("odd"));
  }
}

}  // namespace
}  // namespace rovel::dbrpc

namespace rovel::dbrpc {
namespace {

// Sessions asking for the proof while another commits: each answer, whether
// it followed the watch, waited for another request's follow or was given
// the proof already answered at the head, stands at or past the head its
// request found and is the proof of the writes its cursor names (shard by
// shard), over a history that breaks and mends the key equality.
TEST(KeyProofConcurrent, EachAnswerIsTheProofAtItsCursor) {
  ReadServer s;
  fill(s);
  auto head = [&] { return *s.table("ads")->WatchCursor(); };
  auto seqs = [](std::string_view c) { return collections::decodeCursor(c)->seqs; };
  const std::string first = head();
  (void)proofOf(s);

  constexpr int kReaders = 6;
  std::atomic<bool> stop{false};
  std::vector<std::vector<keyProof>> got(kReaders);
  std::atomic<int> stale{0}, failed{0};
  // Stopped and joined on every way out, a failed assertion's included.
  struct joined {
    std::atomic<bool>& stop;
    std::vector<std::thread> threads;
    ~joined() {
      stop = true;
      for (auto& th : threads) th.join();
    }
  } readers{stop, {}};
  for (int t = 0; t < kReaders; t++)
    readers.threads.emplace_back([&, t, c = s.connect()] {
      while (!stop.load()) {
        const std::string asked = head();
        auto r = KeyProofOf(c, kCtx, "ads", "Key");
        if (!r || !*r || !(*r)->Proof) {
          failed++;
          continue;
        }
        if (!CursorNotAfter(asked, (*r)->Proof->Cursor)) stale++;
        got[static_cast<size_t>(t)].push_back(std::move(*(*r)->Proof));
      }
    });
  // Each write with the shard and sequence it took: the one shard whose
  // sequence moved, by one, once the head shows it.
  struct write {
    size_t shard;
    uint64_t seq;
    std::string key, wire;  // wire empty: a delete
  };
  std::vector<write> log;
  std::set<std::string> stored;
  for (const auto& [k, text] : kRecords) stored.insert(k);
  std::vector<uint64_t> at = seqs(first);
  for (int i = 0; i < 400; i++) {
    std::string k = "k" + std::to_string(i % 60), text;
    if (i % 13 == 8) {
      k = "K" + std::to_string(i % 60);
      text = "[Key = \"" + k + "\"]";  // upper-case, agreeing
    } else if (i % 7 == 3) {
      text = R"([Key = "other"])";  // breaks the equality
    } else if (i % 11 == 5) {
      text = "[Key = strcat(\"k\", \"1\")]";
    } else {
      text = "[Key = \"" + k + "\"; N = " + std::to_string(i) + "]";
    }
    std::string wire;
    if (i % 17 == 9 && stored.erase(k) > 0) {
      ASSERT_TRUE(s.table("ads")->Delete(k).has_value());
    } else {
      s.put(k, text);
      stored.insert(k);
      auto tree = parser::ParseRovel(text);
      ASSERT_TRUE(tree.has_value());
      wire = watchAdWire(*tree, false);
    }
    std::vector<uint64_t> now = seqs(head());
    for (int spin = 0; now == at && spin < 100000; spin++) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      now = seqs(head());
    }
    ASSERT_EQ(now.size(), at.size());
    std::vector<size_t> moved;
    for (size_t sh = 0; sh < now.size(); sh++)
      if (now[sh] != at[sh]) moved.push_back(sh);
    ASSERT_EQ(moved.size(), 1u) << "write " << i;
    ASSERT_EQ(now[moved[0]], at[moved[0]] + 1) << "write " << i;
    log.push_back(write{moved[0], now[moved[0]], k, std::move(wire)});
    at = std::move(now);
  }
  stop = true;
  for (auto& th : readers.threads) th.join();
  readers.threads.clear();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(stale.load(), 0);

  // The proof of the first head, then of the writes each cursor names.
  keyProof base;
  for (const auto& [k, text] : kRecords) {
    auto tree = parser::ParseRovel(text);
    ASSERT_TRUE(tree.has_value());
    base.apply(0, k, watchAdWire(*tree, false), "", "Key");
  }
  std::map<std::string, keyProof> want;
  size_t answers = 0;
  for (const auto& each : got)
    for (const keyProof& p : each) {
      answers++;
      auto w = want.find(p.Cursor);
      if (w == want.end()) {
        ASSERT_TRUE(CursorNotAfter(first, p.Cursor));
        ASSERT_TRUE(CursorNotAfter(p.Cursor, head()));
        const std::vector<uint64_t> c = seqs(p.Cursor);
        keyProof x = base;
        for (const write& e : log)
          if (e.seq <= c[e.shard]) {
            if (e.wire.empty())
              x.erase(e.key);
            else
              x.apply(0, e.key, e.wire, "", "Key");
          }
        w = want.emplace(p.Cursor, std::move(x)).first;
      }
      EXPECT_FALSE(p.GivenUp);
      EXPECT_EQ(p.Doubtful, w->second.Doubtful);
      EXPECT_EQ(p.Upper, w->second.Upper);
    }
  EXPECT_GT(answers, size_t{kReaders});
}

}  // namespace
}  // namespace rovel::dbrpc

namespace rovel::dbrpc {
namespace {

// Rounds of writes, each asked about after: rounds that only write agreeing
// records or records without the key attribute, and delete, advance a proof that tracks no key without the watch;
// rounds that break the equality (another key, an upper-case key, an
// expression), and the rounds that mend it, are followed. Every answer is the
// proof a fresh replay of the same writes gives.
TEST(KeyProofKept, AdvancedWithoutTheWatchOnlyAcrossCommitsThatKeptTheAgreement) {
  using write = tableWrite;
  std::vector<write> history;
  const auto apply = applyWrite;
  std::mt19937 rng(11);
  ReadServer s;
  for (int i = 0; i < 20; i++) history.push_back({"k" + std::to_string(i), "[Key = \"k" + std::to_string(i) + "\"]"});
  for (const write& w : history) apply(s, w);
  keyProof prev = proofOf(s);
  std::set<std::string> bad;  // keys whose record breaks the equality now
  int kept = 0, followed = 0;
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    const size_t from = history.size();
    const bool breaks = rng() % 3 == 0;
    if (breaks) {
      const std::string k = "k" + std::to_string(rng() % 30);
      const char* forms[] = {"[Key = \"other\"]", "[Key = strcat(\"k\", \"1\")]", "[N = 1; Key = 3]"};
      if (rng() % 4 == 0) {
        const std::string up = "K" + std::to_string(rng() % 30);
        history.push_back({up, "[Key = \"" + up + "\"]"});
        bad.insert(up);
      } else {
        history.push_back({k, forms[rng() % 3]});
        bad.insert(k);
      }
    } else {
      // Agreeing rewrites and new keys, and deletes, the doubtful keys'
      // among them: they mend the equality.
      for (int n = 1 + static_cast<int>(rng() % 5); n > 0; n--) {
        const std::string k = "k" + std::to_string(rng() % 30);
        if (rng() % 4 == 0) {
          history.push_back({k, ""});
        } else if (rng() % 5 == 0) {
          history.push_back({k, "[N = 7]"});  // no key attribute: matches no equality
        } else {
          history.push_back({k, "[Key = \"" + k + "\"; N = " + std::to_string(rng() % 100) + "]"});
        }
        bad.erase(k);
      }
      for (const std::string& k : std::set<std::string>(bad)) {
        if (rng() % 2 == 0) continue;
        history.push_back({k, ""});
        bad.erase(k);
      }
    }
    for (size_t i = from; i < history.size(); i++) apply(s, history[i]);
    const bool fast = !breaks && prev.Doubtful.empty() && prev.Upper.empty() &&
                      std::all_of(history.begin() + static_cast<std::ptrdiff_t>(from), history.end(),
                                  [](const write& w) { return w.text.empty() || w.key[0] == 'k'; });
    const uint64_t before = KeyProofKeptAdvances();
    const keyProof got = proofOf(s);
    EXPECT_EQ(KeyProofKeptAdvances() != before, fast);
    (fast ? kept : followed)++;
    EXPECT_EQ(got.Cursor, *s.table("ads")->WatchCursor());

    ReadServer fresh;
    for (const write& w : history) apply(fresh, w);
    const keyProof want = proofOf(fresh);
    EXPECT_FALSE(got.GivenUp);
    EXPECT_EQ(got.Doubtful, want.Doubtful);
    EXPECT_EQ(got.Upper, want.Upper);
    prev = got;
  }
  // The seed gives both kinds of round.
  EXPECT_GT(kept, 5);
  EXPECT_GT(followed, 5);
}

}  // namespace
}  // namespace rovel::dbrpc

namespace rovel::dbrpc {
namespace {

// A connection's key proof stands at the head of the key read it sent just
// before, where every commit from the proof's cursor to that head kept the key
// agreement, also when another session brought the proof further meanwhile;
// otherwise it is the proof at the table's head. Every answer is what a replay
// of the writes up to its cursor gives.
TEST(KeyProofAtKeyRead, StandsAtTheReadsHeadOnlyAcrossKeptCommits) {
  using write = tableWrite;
  struct step {
    const char* name;
    std::vector<write> before;   // committed after the last proof, before the read
    std::vector<write> between;  // committed between the read and the proof
    bool otherAsks;              // another connection asks for the proof between them
    bool atRead;                 // the proof stands at the read's head
    bool otherAsksBefore = false;  // ... and before the read, after `before`
  };
  const write agree1{"k1", "[Key = \"k1\"; N = 1]"}, agree3{"k3", "[Key = \"k3\"; N = 3]"};
  const write breaks5{"k5", "[Key = \"other\"]"}, breaks8{"k8", "[Key = 8]"}, upper{"K7", "[Key = \"K7\"]"};
  const step steps[] = {
      {"nothing", {}, {}, false, true},
      {"an agreeing rewrite between", {}, {agree1}, false, true},
      {"agreeing writes before and between", {agree3, {"k10", "[Key = \"k10\"]"}}, {{"k2", ""}}, false, true},
      {"agreeing writes, the proof brought further", {agree1}, {agree3, {"k4", "[N = 4]"}}, true, true},
      // The read's head holds the record as it agreed: the proof there is sound.
      {"a break between", {}, {breaks5}, false, true},
      {"mended before", {{"k5", ""}}, {}, false, false},
      {"a break before", {breaks8}, {agree1}, false, false},
      {"mended, then a break between, brought further", {{"k8", ""}}, {breaks5}, true, false},
      {"mended before, agreeing between", {{"k5", ""}}, {agree3}, false, false},
      {"agreeing before and between", {agree1}, {agree3}, false, true},
      {"an upper-case key between, brought further", {}, {upper}, true, false},
      {"mended", {{"K7", ""}}, {}, false, false},
      {"agreeing between", {}, {agree1}, false, true},
      // The read's head holds a record that breaks the agreement, and the
      // proof another session brought past it agrees again.
      {"a break seen before the read, mended between", {breaks5}, {{"k5", ""}}, true, false, true},
  };
  std::vector<write> history;
  const auto apply = applyWrite;
  // The proof a replay of the first n writes gives.
  auto replayed = [&](size_t n) {
    ReadServer fresh;
    for (size_t i = 0; i < n; i++) apply(fresh, history[i]);
    return proofOf(fresh);
  };
  ReadServer s;
  for (int i = 0; i < 10; i++) history.push_back({"k" + std::to_string(i), "[Key = \"k" + std::to_string(i) + "\"]"});
  for (const write& w : history) apply(s, w);
  auto mine = s.connect();
  auto other = s.connect();
  auto proofOn = [](const std::shared_ptr<Client>& c) {
    auto got = KeyProofOf(c, kCtx, "ads", "Key");
    EXPECT_TRUE(got.has_value() && got->has_value() && (*got)->Proof.has_value());
    return got && *got && (*got)->Proof ? *(*got)->Proof : keyProof{};
  };
  auto commit = [&](const std::vector<write>& ws) {
    for (const write& w : ws) {
      history.push_back(w);
      apply(s, w);
    }
  };
  (void)proofOf(s);
  for (const step& c : steps) {
    SCOPED_TRACE(c.name);
    commit(c.before);
    if (c.otherAsksBefore) (void)proofOn(other);
    auto read = KeyReadOf(mine, kCtx, "ads", {"k1"});
    ASSERT_TRUE(read.has_value() && read->has_value());
    const size_t atRead = history.size();
    commit(c.between);
    if (c.otherAsks) (void)proofOn(other);
    const keyProof p = proofOn(mine);
    EXPECT_EQ(p.Cursor, c.atRead ? (*read)->Head : *s.table("ads")->WatchCursor());
    const keyProof want = replayed(c.atRead ? atRead : history.size());
    EXPECT_FALSE(p.GivenUp);
    EXPECT_EQ(p.Doubtful, want.Doubtful);
    EXPECT_EQ(p.Upper, want.Upper);
    // Taken once: the next proof stands at the table's head.
    EXPECT_EQ(proofOn(mine).Cursor, *s.table("ads")->WatchCursor());
  }
}

}  // namespace
}  // namespace rovel::dbrpc

#include "base/temp_dir.h"
#include "rovel/collections/store/collection.h"

namespace rovel::dbrpc {
namespace {

// What feeding the table's whole watch (as a caller who may not see private
// attributes) through apply teaches a proof: the old way of every first proof.
keyProof proofFromWatch(db::DB& t) {
  keyProof p;
  auto seq = t.store().WatchRedacted(kCtx, "");
  EXPECT_TRUE(seq.has_value());
  if (!seq) return p;
  seq->Run([&](const collections::WatchEvent& ev) {
    return !p.apply(static_cast<uint8_t>(ev.Kind), ev.Key, watchAdWire(ev.Ad, false), ev.Cursor, "Key");
  });
  return p;
}

// The first build reads most records' key attribute from their stored bytes,
// all segments at once: over random tables of keys that agree, disagree, lack
// the attribute, hold another kind, fold, hold upper case, are deleted or
// written again after their segment was sealed and rewritten, beside private
// attributes, in one segment or many, it is the proof the whole watch
// teaches.
TEST(KeyProofBuild, RandomTablesAsTheWholeWatchTeachesIt) {
  struct Case {
    const char* name;
    std::int64_t segmentSize;  // 0: one segment
    bool onDisk;
  };
  const Case cases[] = {
      {"one segment in memory", 0, false},
      {"many segments on disk", 4096, true},
  };
  // Each record's text from its key; %s stands for the key.
  const std::vector<std::string> kinds = {
      R"([Key = "%s"; N = 1])",          R"([Owner = "o"; Key = "%s"; Mem = 12])",
      R"([kEY = "%s"])",                 R"([Key = "other"])",
      "[N = 4]",                         "[Key = 7]",
      "[Key = true]",                    "[Key = undefined]",
      R"([Key = strcat("a", "b")])",     R"([Key = "%s"; key = "other"])",
      R"([Key = "other"; key = "%s"])",  R"([Key = "%s"; ClaimId = "c1"])",
      R"([ClaimId = "%s"; N = 2])",      R"([Key = "%s%s"])",
  };
  auto textOf = [](std::string t, const std::string& key) {
    for (size_t at; (at = t.find("%s")) != std::string::npos;) t.replace(at, 2, key);
    return t;
  };
  for (const Case& c : cases) {
    for (uint32_t seed = 1; seed <= 3; seed++) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      base::TempDir root;
      ReadServer s;
      db::TableConfig cfg;
      if (c.onDisk) cfg.Dir = root.Join("t");
      cfg.SegmentSize = c.segmentSize;
      auto opened = db::DB::OpenConfig(cfg);
      ASSERT_TRUE(opened.has_value());
      std::shared_ptr<db::DB> t = *opened;
      s.cat->Add("t", t);
      auto keyOf = [&] {
        const uint32_t n = rng() % 300;
        return (n % 7 == 0 ? "Job" : "job") + std::to_string(n);
      };
      auto write = [&](int writes) {
        for (int i = 0; i < writes; i++) {
          const std::string key = keyOf();
          if (rng() % 10 == 0) {
            ASSERT_TRUE(t->Delete(key).has_value());
            continue;
          }
          const std::string text = textOf(kinds[rng() % kinds.size()], key);
          auto rec = parser::ParseRovel(text);
          ASSERT_TRUE(rec.has_value()) << text;
          ASSERT_TRUE(t->Put(key, *rec).has_value());
        }
      };
      write(600);
      (void)t->Compact();
      write(300);  // some keys again, their old records in sealed segments
      const keyProof want = proofFromWatch(*t);
      auto got = KeyProofOf(s.connect(), kCtx, "t", "Key");
      ASSERT_TRUE(got.has_value() && got->has_value() && (*got)->Proof.has_value());
      const keyProof& p = *(*got)->Proof;
      EXPECT_FALSE(p.Cursor.empty());
      EXPECT_EQ(p.GivenUp, want.GivenUp);
      EXPECT_EQ(p.Doubtful, want.Doubtful);
      EXPECT_EQ(p.Upper, want.Upper);
      EXPECT_FALSE(want.Doubtful.empty());
      EXPECT_FALSE(want.Upper.empty());
    }
  }
}

}  // namespace
}  // namespace rovel::dbrpc

namespace rovel::dbrpc {
namespace {

// A table opened empty: its first proof reads no record where every commit
// since that open kept the key agreement, maintenance's among them, and is
// then the proof the whole watch teaches. A commit that broke it, even one
// mended since, and a table opened holding records, are built.
TEST(KeyProofFromEmpty, OnlyWhereEveryCommitSinceTheEmptyOpenKeptTheAgreement) {
  struct Case {
    const char* name;
    std::vector<tableWrite> extra;  // after the history
    bool reopen;                    // closed and opened again before the proof
    bool built;
  };
  const Case cases[] = {
      {"agreeing writes, records without the key, deletes", {}, false, false},
      {"a key that disagrees", {{"k5", "[Key = \"other\"]"}}, false, true},
      {"an upper-case key", {{"K7", "[Key = \"K7\"]"}}, false, true},
      {"an expression", {{"k9", "[Key = strcat(\"k\", \"9\")]"}}, false, true},
      {"a break mended", {{"k5", "[Key = \"other\"]"}, {"k5", ""}}, false, true},
      {"opened again holding the records", {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir root;
    db::TableConfig cfg;
    cfg.Dir = root.Join("t");
    cfg.SegmentSize = 4096;
    auto opened = db::DB::OpenConfig(cfg);
    ASSERT_TRUE(opened.has_value());
    std::shared_ptr<db::DB> t = *opened;
    auto put = [&](const tableWrite& w) { applyWriteTo(*t, w); };
    for (int i = 0; i < 600; i++) {
      const std::string k = "k" + std::to_string(i % 250);
      if (i % 11 == 3) {
        put({k, ""});
      } else if (i % 7 == 2) {
        put({k, "[N = " + std::to_string(i) + "]"});
      } else {
        put({k, "[Key = \"" + k + "\"; N = " + std::to_string(i) + "]"});
      }
      if (i == 300) (void)t->Compact();  // old versions rewritten in sealed segments
    }
    for (const tableWrite& w : c.extra) put(w);
    if (c.reopen) {
      t.reset();
      opened = db::DB::OpenConfig(cfg);
      ASSERT_TRUE(opened.has_value());
      t = *opened;
    }
    ReadServer s;
    s.cat->Add("t", t);
    const keyProof want = proofFromWatch(*t);
    const uint64_t before = KeyProofBuilds();
    auto got = KeyProofOf(s.connect(), kCtx, "t", "Key");
    ASSERT_TRUE(got.has_value() && got->has_value() && (*got)->Proof.has_value());
    EXPECT_EQ(KeyProofBuilds() != before, c.built);
    const keyProof& p = *(*got)->Proof;
    EXPECT_EQ(p.Cursor, *t->WatchCursor());
    EXPECT_EQ(p.GivenUp, want.GivenUp);
    EXPECT_EQ(p.Doubtful, want.Doubtful);
    EXPECT_EQ(p.Upper, want.Upper);
  }
}

}  // namespace
}  // namespace rovel::dbrpc
