// The key proof the server keeps and hands out with KeyProof against the one
// a session builds by replaying the table's watch itself: over random write
// histories both must say the same, for each caller's view of the table. And
// the one KeyRead of a point SELECT against the Begin, LookupRovel, Abort and
// WatchHead it stands for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <utility>

#include "repl/exec/exec.h"
#include "repl/exec/format.h"
#include "repl/parse/sql.h"
#include "repl/testing/scripted_server.h"
#include "rovel/collections/shard/watch_hub.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/client/key_read_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/key_proof.h"
#include "rovel/dbrpc/reads/read_ops.h"

namespace repl {
namespace {

using testing::ScriptedServer;
namespace dbrpc = rovel::dbrpc;

void expectSameProof(const keyProof& got, const keyProof& want, const std::string& where) {
  EXPECT_EQ(got.Cursor, want.Cursor) << where;
  EXPECT_EQ(got.GivenUp, want.GivenUp) << where;
  EXPECT_EQ(got.GivenUpWhy, want.GivenUpWhy) << where;
  EXPECT_EQ(got.Doubtful, want.Doubtful) << where;
  EXPECT_EQ(got.Upper, want.Upper) << where;
}

struct plan {
  bool ok = false;
  std::vector<std::string> keys;
  std::string why;
};

plan planOf(Executor& ex, const Statement& s) {
  plan p;
  p.ok = ex.keyReadPlan(s, &p.keys, &p.why);
  return p;
}

// Records that agree with their row key, disagree, hold an expression or
// another kind of literal, or no key attribute; keys with upper-case letters
// and private keys, so that deletes and re-puts meet earlier records.
const std::string kKeys[] = {"job1", "Job1", "JOB1", "job2", "b", "B", std::string("\0job1", 5)};

std::string recordFor(int kind, const std::string& key, int n) {
  switch (kind) {
    case 0:
    case 1: return "[Key = \"" + (key[0] == '\0' ? std::string("job1") : key) + "\"; N = " + std::to_string(n) + "]";
    case 2: return "[Key = \"other" + std::to_string(n) + "\"]";
    case 3: return "[Key = strcat(\"jo\", \"b1\")]";
    case 4: return "[Key = " + std::to_string(n) + "]";
    default: return "[N = " + std::to_string(n) + "]";
  }
}

TEST(ServerKeyProof, AdoptedProofAnswersAsTheReplayedOne) {
  const char* const texts[] = {"job1", "JOB1", "b", "job2", "none"};
  for (uint32_t seed = 1; seed <= 12; seed++) {
    ScriptedServer srv;
    ASSERT_NE(srv.AddTable("t"), nullptr);
    // A plain caller sees no private key; a DAEMON one does.
    std::shared_ptr<dbrpc::Client> conns[] = {srv.Connect(), srv.ConnectDaemon()};
    std::unique_ptr<Executor> kept[2][2];  // [conn][adopting]: followed across the whole history
    for (int c = 0; c < 2; c++)
      for (int a = 0; a < 2; a++) {
        kept[c][a] = NewExecutor(conns[c]);
        kept[c][a]->serverKeyProofsOff = a == 0;
      }
    std::vector<std::unique_ptr<Statement>> stmts;
    for (const char* t : texts) {
      auto st = Parse(std::string("SELECT * FROM t WHERE Key = '") + t + "'");
      ASSERT_TRUE(st.has_value());
      stmts.push_back(std::move(*st));
    }
    for (auto& row : kept)
      for (auto& ex : row) (void)planOf(*ex, *stmts[0]);
    std::mt19937 rng(seed);
    auto db = srv.Table("t");
    bool committed = false;  // since the sessions kept last read
    for (int step = 0; step < 60; step++) {
      const std::string& key = kKeys[rng() % std::size(kKeys)];
      const int kind = static_cast<int>(rng() % 8);
      if (kind >= 6) {
        auto existed = db->Delete(key);
        ASSERT_TRUE(existed.has_value());
        committed = committed || *existed;
      } else {
        ASSERT_TRUE(srv.Put("t", key, recordFor(kind, key, step))) << recordFor(kind, key, step);
        committed = true;
      }
      if (rng() % 4 != 0) continue;
      for (int c = 0; c < 2; c++) {
        const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step) + " conn " +
                                  std::to_string(c);
        auto replayed = NewExecutor(conns[c]);
        replayed->serverKeyProofsOff = true;
        auto adopted = NewExecutor(conns[c]);
        srv.Ops().ClearRequests();
        for (size_t i = 0; i < stmts.size(); i++) {
          const plan want = planOf(*replayed, *stmts[i]);
          for (Executor* ex : {adopted.get(), kept[c][0].get(), kept[c][1].get()}) {
            const plan got = planOf(*ex, *stmts[i]);
            EXPECT_EQ(got.ok, want.ok) << where << " " << texts[i] << ": " << got.why << " / " << want.why;
            EXPECT_EQ(got.keys, want.keys) << where << " " << texts[i];
            EXPECT_EQ(got.why, want.why) << where << " " << texts[i];
          }
        }
        expectSameProof(adopted->keyProofs["t"], replayed->keyProofs["t"], where + " adopted");
        expectSameProof(kept[c][1]->keyProofs["t"], replayed->keyProofs["t"], where + " kept");
        // The fresh session took the server's proof: it asked once and
        // followed no watch of its own from the beginning. The adopting
        // session kept across the history caught up with it in one request,
        // when a commit came since its last read.
        EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::KeyProof).size(), committed ? 2u : 1u) << where;
        size_t fromStart = 0;
        for (const auto& r : srv.Ops().RequestsOf(dbrpc::op::WatchWire))
          if (r.Payload.size() == 4 + 1 + 4) fromStart++;  // table "t", empty cursor
        EXPECT_EQ(fromStart, 1u) << where << ": only the replaying session follows from the beginning";
      }
      committed = false;
    }
  }
}

// The server's first proof of a table already written to, built from all
// its shards at once, against a session's own replay of the watch: the same
// plans and the same proof, for each caller's view.
TEST(ServerKeyProof, FirstProofOfAWrittenTableAnswersAsTheReplayedOne) {
  const char* const texts[] = {"job1", "JOB1", "b", "job2", "none"};
  std::vector<std::unique_ptr<Statement>> stmts;
  for (const char* t : texts) {
    auto st = Parse(std::string("SELECT * FROM t WHERE Key = '") + t + "'");
    ASSERT_TRUE(st.has_value());
    stmts.push_back(std::move(*st));
  }
  for (uint32_t seed = 1; seed <= 16; seed++) {
    ScriptedServer srv;
    ASSERT_NE(srv.AddTable("t"), nullptr);
    std::mt19937 rng(seed);
    auto db = srv.Table("t");
    // Histories of every length from none to a few dozen writes, some with
    // only agreeing records.
    const int steps = static_cast<int>(seed * 3 % 40);
    for (int step = 0; step < steps; step++) {
      const std::string& key = kKeys[rng() % std::size(kKeys)];
      const int kind = seed % 4 == 0 ? 0 : static_cast<int>(rng() % 8);
      if (kind >= 6) {
        ASSERT_TRUE(db->Delete(key).has_value());
      } else {
        ASSERT_TRUE(srv.Put("t", key, recordFor(kind, key, step))) << recordFor(kind, key, step);
      }
    }
    std::shared_ptr<dbrpc::Client> conns[] = {srv.Connect(), srv.ConnectDaemon()};
    for (int c = 0; c < 2; c++) {
      const std::string where = "seed " + std::to_string(seed) + " conn " + std::to_string(c);
      auto replayed = NewExecutor(conns[c]);
      replayed->serverKeyProofsOff = true;
      auto adopted = NewExecutor(conns[c]);
      for (size_t i = 0; i < stmts.size(); i++) {
        const plan want = planOf(*replayed, *stmts[i]);
        const plan got = planOf(*adopted, *stmts[i]);
        EXPECT_EQ(got.ok, want.ok) << where << " " << texts[i] << ": " << got.why << " / " << want.why;
        EXPECT_EQ(got.keys, want.keys) << where << " " << texts[i];
        EXPECT_EQ(got.why, want.why) << where << " " << texts[i];
      }
      expectSameProof(adopted->keyProofs["t"], replayed->keyProofs["t"], where);
      EXPECT_FALSE(adopted->keyProofs["t"].Cursor.empty()) << where;
    }
    // A write after the proof was built: a new session's proof follows it.
    ASSERT_TRUE(srv.Put("t", "job1", recordFor(2, "job1", 99)));
    auto replayed = NewExecutor(conns[0]);
    replayed->serverKeyProofsOff = true;
    auto adopted = NewExecutor(conns[0]);
    const plan want = planOf(*replayed, *stmts[0]);
    const plan got = planOf(*adopted, *stmts[0]);
    EXPECT_FALSE(want.ok) << "job1 disagrees with its row key now";
    EXPECT_EQ(got.ok, want.ok) << "seed " << seed;
    EXPECT_EQ(got.why, want.why) << "seed " << seed;
    expectSameProof(adopted->keyProofs["t"], replayed->keyProofs["t"], "after the write, seed " + std::to_string(seed));
  }
}

TEST(ServerKeyProof, ServerWithoutTheRequestLeavesTheReplay) {
  ScriptedServer srv;
  ASSERT_NE(srv.AddTable("t"), nullptr);
  ASSERT_NE(srv.AddTable("u"), nullptr);
  ASSERT_TRUE(srv.Put("t", "job1", R"([Key = "job1"])"));
  ASSERT_TRUE(srv.Put("t", "Job2", R"([Key = "Job2"])"));
  ASSERT_TRUE(srv.Put("u", "x", R"([Key = "y"])"));
  srv.Ops().Refuse(dbrpc::op::KeyProof);
  auto ex = NewExecutor(srv.Connect());
  auto st = Parse("SELECT * FROM t WHERE Key = 'job2'");
  ASSERT_TRUE(st.has_value());
  const plan got = planOf(*ex, **st);
  ASSERT_TRUE(got.ok) << got.why;
  EXPECT_EQ(got.keys, (std::vector<std::string>{"Job2", "job2"}));
  auto rows = ex->Exec(**st);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->Rows.size(), 1u);
  auto su = Parse("SELECT * FROM u WHERE Key = 'x'");
  ASSERT_TRUE(su.has_value());
  const plan other = planOf(*ex, **su);
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.why, "1 record(s) hold a key attribute that may differ from their row key");
  // Asked once; the second table went straight to its own replay.
  EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::KeyProof).size(), 1u);
  EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::WatchWire).size(), 2u);
}

TEST(ServerKeyProof, PlainCallerLearnsNothingOfPrivateKeys) {
  ScriptedServer srv;
  ASSERT_NE(srv.AddTable("t"), nullptr);
  ASSERT_TRUE(srv.Put("t", "job1", R"([Key = "job1"])"));
  ASSERT_TRUE(srv.Put("t", std::string("\0Hidden", 7), R"([Key = "elsewhere"])"));
  auto st = Parse("SELECT * FROM t WHERE Key = 'job1'");
  ASSERT_TRUE(st.has_value());
  // The DAEMON's proof first, so that a proof shared between callers would
  // reach the plain one.
  auto daemon = NewExecutor(srv.ConnectDaemon());
  const plan d = planOf(*daemon, **st);
  EXPECT_FALSE(d.ok);
  EXPECT_TRUE(daemon->keyProofs["t"].Doubtful.contains(std::string("\0Hidden", 7)));
  auto plain = NewExecutor(srv.Connect());
  const plan p = planOf(*plain, **st);
  ASSERT_TRUE(p.ok) << p.why;
  EXPECT_EQ(p.keys, std::vector<std::string>{"job1"});
  for (const auto& k : plain->keyProofs["t"].Doubtful) EXPECT_NE(k[0], '\0');
  for (const auto& [folded, keys] : plain->keyProofs["t"].Upper)
    for (const auto& k : keys) EXPECT_NE(k[0], '\0');
  EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::KeyProof).size(), 2u);
}

// What the four requests a key read sent before KeyRead answer: the texts
// found (nullopt where none is stored) and the head read after them; or the
// first error's text.
struct fourAnswer {
  std::string err;
  std::vector<std::optional<std::string>> texts;
  std::string head;
};
fourAnswer fourRequests(const std::shared_ptr<dbrpc::Client>& c, const std::string& table,
                        const std::vector<std::string>& keys) {
  const auto ctx = base::Context::Background();
  fourAnswer a;
  auto tx = dbrpc::BeginTable(c, ctx, table);
  if (!tx) {
    a.err = tx.error().message();
    return a;
  }
  for (const auto& k : keys) {
    auto got = tx->LookupRovel(ctx, k);
    if (!got) {
      a.err = got.error().message();
      break;
    }
    a.texts.push_back(got->Found ? std::optional(got->Text) : std::nullopt);
  }
  EXPECT_TRUE(tx->Abort(ctx));
  if (!a.err.empty()) return a;
  auto head = dbrpc::WatchHead(c, ctx, table);
  if (!head) {
    a.err = head.error().message();
    return a;
  }
  a.head = head->value_or(std::string());
  return a;
}

// The same records, redacted alike, the same head and the same refusals, for
// a plain caller and a DAEMON one.
TEST(KeyRead, AnswersAsBeginLookupsAbortAndWatchHead) {
  ScriptedServer srv;
  ASSERT_NE(srv.AddTable("t"), nullptr);
  ASSERT_NE(srv.AddTable("empty"), nullptr);
  ASSERT_TRUE(srv.Put("t", "job1", R"([Key = "job1"; N = 1])"));
  ASSERT_TRUE(srv.Put("t", "Job2", R"([Key = "Job2"; N = Missing + 1; Tags = { "a", "b" }])"));
  ASSERT_TRUE(srv.Put("t", "job3", R"([Key = "job3"; _velmar_priv_x = 5; Owner = "alice"])"));
  ASSERT_TRUE(srv.Put("t", std::string("\0hid", 4), R"([Key = "job1"; _velmar_priv_y = "s"])"));
  const std::vector<std::vector<std::string>> keySets = {
      {"job1"}, {"Job2", "job2"}, {"job3"}, {"none"}, {}, {std::string("\0hid", 4), "job1", "job3"}};
  std::shared_ptr<dbrpc::Client> conns[] = {srv.Connect(), srv.ConnectDaemon()};
  const auto ctx = base::Context::Background();
  for (int c = 0; c < 2; c++)
    for (const std::string table : {"t", "empty", "nope"})
      for (const auto& keys : keySets) {
        const std::string where = "conn " + std::to_string(c) + " table " + table + " keys " + std::to_string(keys.size());
        const fourAnswer want = fourRequests(conns[c], table, keys);
        auto got = dbrpc::KeyReadOf(conns[c], ctx, table, keys);
        if (!want.err.empty()) {
          ASSERT_FALSE(got) << where;
          EXPECT_EQ(got.error().message(), want.err) << where;
          continue;
        }
        ASSERT_TRUE(got) << where << ": " << got.error().message();
        ASSERT_TRUE(*got) << where;
        EXPECT_EQ((*got)->Texts, want.texts) << where;
        EXPECT_EQ((*got)->Head, want.head) << where;
      }
  // A caller without private access is not shown the private attribute, as
  // LookupRovel does not show it; a private key is read as LookupRovel reads it.
  auto plain = dbrpc::KeyReadOf(conns[0], ctx, "t", {"job3"});
  ASSERT_TRUE(plain && *plain && (*plain)->Texts[0]);
  EXPECT_EQ((*plain)->Texts[0]->find("_velmar_priv_x"), std::string::npos);
  EXPECT_NE((*plain)->Texts[0]->find("alice"), std::string::npos);
}

// Commits between the records and the head: the head names the shard the
// record came from at the snapshot it was read at, so that the records are
// the table's at the head, and every other shard as the commits left it; the
// record is read once.
TEST(KeyRead, TheHeadNamesTheSnapshotTheRecordsCameFrom) {
  ScriptedServer srv;
  ASSERT_NE(srv.AddTable("t"), nullptr);
  ASSERT_TRUE(srv.Put("t", "job1", R"([Key = "job1"; N = 0])"));
  auto c = srv.Connect();
  const auto ctx = base::Context::Background();
  auto seqsOf = [](const std::string& cursor) {
    auto d = rovel::collections::decodeCursor(cursor);
    EXPECT_TRUE(d.has_value()) << cursor;
    return d ? d->seqs : std::vector<uint64_t>{};
  };
  struct tc {
    const char* name;
    bool commits;  // the hook commits job1 and forty other keys
    std::string n;  // the record read
    size_t behind;  // shards the reply's head names before the table's head
  };
  const tc cases[] = {{"no commit", false, "N = 0", 0}, {"commits", true, "N = 0", 1}, {"after them", false, "N = 1", 0}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int runs = 0;
    dbrpc::AfterKeyReadRecordsForTest([&] {
      runs++;
      if (!tc.commits) return;
      EXPECT_TRUE(srv.Put("t", "job1", R"([Key = "job1"; N = 1])"));
      for (int i = 0; i < 40; i++) EXPECT_TRUE(srv.Put("t", "k" + std::to_string(i), "[N = 1]"));
    });
    auto got = dbrpc::KeyReadOf(c, ctx, "t", {"job1"});
    dbrpc::AfterKeyReadRecordsForTest(nullptr);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(runs, 1);
    ASSERT_EQ((*got)->Texts.size(), 1u);
    ASSERT_TRUE((*got)->Texts[0]);
    EXPECT_NE((*got)->Texts[0]->find(tc.n), std::string::npos) << *(*got)->Texts[0];
    auto head = dbrpc::WatchHead(c, ctx, "t");
    ASSERT_TRUE(head && head->has_value());
    const std::vector<uint64_t> read = seqsOf((*got)->Head), now = seqsOf(**head);
    ASSERT_EQ(read.size(), now.size());
    ASSERT_GT(now.size(), 1u);
    size_t behind = 0;
    for (size_t i = 0; i < now.size(); i++) {
      EXPECT_LE(read[i], now[i]);
      if (read[i] < now[i]) behind++;
    }
    EXPECT_EQ(behind, tc.behind);
  }
}

// Hostile requests: refused as malformed before anything is read or sized by
// the claimed count.
TEST(KeyRead, MalformedRequestsAreRefused) {
  ScriptedServer srv;
  ASSERT_NE(srv.AddTable("t"), nullptr);
  ASSERT_TRUE(srv.Put("t", "job1", R"([Key = "job1"])"));
  auto c = srv.Connect();
  struct tc {
    std::string name;
    std::function<void(std::string&)> body;
  };
  const tc cases[] = {
      {"no table", [](std::string&) {}},
      {"no count", [](std::string& f) { dbrpc::putStr(f, "t"); }},
      {"count past the bound",
       [](std::string& f) {
         dbrpc::putStr(f, "t");
         dbrpc::putU32(f, 257);
         for (int i = 0; i < 257; i++) dbrpc::putStr(f, "job1");
       }},
      {"count past the bytes",
       [](std::string& f) {
         dbrpc::putStr(f, "t");
         dbrpc::putU32(f, 0xffffffffu);
         dbrpc::putStr(f, "job1");
       }},
      {"short key",
       [](std::string& f) {
         dbrpc::putStr(f, "t");
         dbrpc::putU32(f, 1);
         dbrpc::putU32(f, 100);
         f += "job1";
       }},
  };
  for (const auto& k : cases) {
    auto rep = c->callCtx(base::Context::Background(), [&](uint64_t id) {
      std::string f = dbrpc::req(id, dbrpc::op::KeyRead);
      k.body(f);
      return f;
    });
    ASSERT_TRUE(rep) << k.name << ": " << rep.error().message();
    EXPECT_EQ(rep->status, dbrpc::kStatusBadRequest) << k.name;
  }
  // The connection goes on serving.
  auto got = dbrpc::KeyReadOf(c, base::Context::Background(), "t", {"job1"});
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->Texts[0].has_value());
}

std::string printedRows(Executor& ex, const Statement& s) {
  auto r = ex.Exec(const_cast<Statement&>(s));
  if (!r) return "error: " + r.error().message();
  r->Duration = 0;
  std::ostringstream out;
  FormatResult(out, *r, Format::Table);
  return out.str();
}

std::vector<dbrpc::op> opsOf(ScriptedServer& srv) {
  std::vector<dbrpc::op> out;
  for (const auto& r : srv.Ops().Requests()) out.push_back(r.Op);
  return out;
}

// A session that has run a point SELECT on the table sends one KeyRead for the
// next one; after writes to the key or to other keys it takes the server's
// proof at the head it read, or, with that off, follows them through the watch
// and reads again; after a read that met others' commits, the next one sends
// the proof behind the read once more; every answer is the one the four
// requests and the scan give.
TEST(KeyRead, SteadyPointSelectSendsOneRequest) {
  for (uint32_t seed = 1; seed <= 4; seed++) {
    ScriptedServer srv;
    ASSERT_NE(srv.AddTable("t"), nullptr);
    auto db = srv.Table("t");
    // No two keys fold alike, so that every SELECT here reads by key.
    const std::string keys[] = {"job1", "Job2", "b", "c"};
    for (const auto& k : keys) ASSERT_TRUE(srv.Put("t", k, "[Key = \"" + k + "\"; N = 0]"));
    auto fresh = NewExecutor(srv.Connect());
    auto four = NewExecutor(srv.Connect());
    four->serverKeyReadsOff = true;
    auto scan = NewExecutor(srv.Connect());
    scan->keyReadsOff = true;
    auto follows = NewExecutor(srv.Connect());
    follows->serverCatchUpsOff = true;
    std::vector<std::unique_ptr<Statement>> stmts;
    const std::string texts[] = {"job1", "JOB2", "b", "none"};
    for (const std::string& t : texts) {
      auto st = Parse(std::string("SELECT * FROM t WHERE Key = '") + t + "'");
      ASSERT_TRUE(st.has_value());
      stmts.push_back(std::move(*st));
    }
    // The first SELECT of each session learns the table.
    for (Executor* ex : {fresh.get(), four.get(), follows.get()}) (void)printedRows(*ex, *stmts[0]);
    std::mt19937 rng(seed);
    int steady = 0, followed = 0, followedAgain = 0;
    bool metCommits = false;  // the last step's read met others' commits
    std::set<std::string> present(std::begin(keys), std::end(keys));
    for (int step = 0; step < 40; step++) {
      // Writes, to the keys selected and to others, that keep the agreement.
      bool wrote = false;
      std::vector<std::string> written;
      for (int w = static_cast<int>(rng() % 3); w > 0; w--) {
        const std::string& k = keys[rng() % std::size(keys)];
        // A delete of a key already gone commits nothing.
        if (rng() % 4 == 0) {
          if (present.erase(k) > 0) written.push_back(k);
          ASSERT_TRUE(db->Delete(k).has_value());
        } else {
          present.insert(k);
          written.push_back(k);
          ASSERT_TRUE(srv.Put("t", k, "[Key = \"" + k + "\"; N = " + std::to_string(step) + "]"));
        }
        wrote = true;
      }
      const size_t which = rng() % stmts.size();
      const Statement& st = *stmts[which];
      // Whether a commit named a key this SELECT reads (one folding alike).
      const bool wroteRead = std::any_of(written.begin(), written.end(), [&](const std::string& k) {
        return dbrpc::FoldASCII(k) == dbrpc::FoldASCII(texts[which]);
      });
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      const std::string want = printedRows(*scan, st);
      srv.Ops().ClearRequests();
      EXPECT_EQ(printedRows(*four, st), want) << where;
      if (!wrote) {
        const std::vector<dbrpc::op> before = opsOf(srv);
        ASSERT_GE(before.size(), 4u) << where;
        EXPECT_EQ(before.front(), dbrpc::op::Begin) << where;
        EXPECT_EQ(before[before.size() - 2], dbrpc::op::Abort) << where;
        EXPECT_EQ(before.back(), dbrpc::op::WatchHead) << where;
      }
      srv.Ops().ClearRequests();
      EXPECT_EQ(printedRows(*fresh, st), want) << where;
      // A proof sent behind a read that found the head unmoved is not waited
      // for: it may reach the server after the read's answer.
      if (written.empty() && metCommits) {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             opsOf(srv).size() < 2 && std::chrono::steady_clock::now() < until;)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::vector<dbrpc::op> caughtUp = opsOf(srv);
      if (!written.empty()) {
        // Read again only when the keys to read changed (a key that folds to
        // the text came or went).
        if (wroteRead && caughtUp.size() == 3 && caughtUp.back() == dbrpc::op::KeyRead) caughtUp.pop_back();
        EXPECT_EQ(caughtUp, (std::vector<dbrpc::op>{dbrpc::op::KeyRead, dbrpc::op::KeyProof})) << where;
      } else if (metCommits) {
        EXPECT_EQ(caughtUp, (std::vector<dbrpc::op>{dbrpc::op::KeyRead, dbrpc::op::KeyProof})) << where;
      } else {
        EXPECT_EQ(caughtUp, std::vector<dbrpc::op>{dbrpc::op::KeyRead}) << where;
      }
      metCommits = !written.empty();
      srv.Ops().ClearRequests();
      EXPECT_EQ(printedRows(*follows, st), want) << where;
      const std::vector<dbrpc::op> sent = opsOf(srv);
      if (!wrote) {
        EXPECT_EQ(sent, std::vector<dbrpc::op>{dbrpc::op::KeyRead}) << where;
        steady++;
      } else {
        // The proof follows the commits through the watch; the keys are read
        // again only when a commit named one of them.
        for (dbrpc::op o : sent) {
          EXPECT_TRUE(o == dbrpc::op::KeyRead || o == dbrpc::op::WatchWire || o == dbrpc::op::WatchStop)
              << where << ": " << dbrpc::String(o);
        }
        const auto reads = std::count(sent.begin(), sent.end(), dbrpc::op::KeyRead);
        if (wroteRead) {
          EXPECT_EQ(reads, 2) << where;
          followedAgain++;
        } else {
          EXPECT_EQ(reads, 1) << where;
          followed++;
        }
      }
    }
    EXPECT_GT(steady, 5) << "seed " << seed;
    EXPECT_GT(followed + followedAgain, 5) << "seed " << seed;
    EXPECT_GT(followed, 0) << "seed " << seed;
    EXPECT_GT(followedAgain, 0) << "seed " << seed;
    EXPECT_FALSE(fresh->serverKeyReadsOff);
    EXPECT_FALSE(fresh->serverCatchUpsOff);
  }
}

// The table's records as printed lines, sorted (a scan's order is no part of
// its answer).
std::string sortedTable(Executor& scan) {
  auto st = Parse("SELECT * FROM t");
  EXPECT_TRUE(st.has_value());
  std::istringstream in(printedRows(scan, **st));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// An UPDATE whose WHERE a point SELECT would read by key finds its records by
// key, and changes what the scan's UPDATE changes: two servers given the same
// history, records that break the key agreement among them, one updated by
// the scan and one by key reads, must hold the same records after each
// statement.
TEST(KeyRead, UpdateByKeyChangesWhatTheScansUpdateChanges) {
  const char* const wheres[] = {"Key = 'job1'", "Key = 'JOB1'", "Key = 'b'", "Key = 'job2' AND N > 20",
                                "Key = 'none'"};
  for (uint32_t seed = 1; seed <= 6; seed++) {
    ScriptedServer byScan, byKey;
    ASSERT_NE(byScan.AddTable("t"), nullptr);
    ASSERT_NE(byKey.AddTable("t"), nullptr);
    auto scanner = NewExecutor(byScan.Connect());
    scanner->keyReadsOff = true;
    auto keyed = NewExecutor(byKey.Connect());
    auto lookScan = NewExecutor(byScan.Connect());
    lookScan->keyReadsOff = true;
    auto lookKeyed = NewExecutor(byKey.Connect());
    lookKeyed->keyReadsOff = true;
    std::mt19937 rng(seed);
    int readByKey = 0;
    for (int step = 0; step < 50; step++) {
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      if (rng() % 3 != 0) {
        const std::string& key = kKeys[rng() % std::size(kKeys)];
        // Mostly records that agree with their key, so that key reads happen.
        const int kind = rng() % 3 != 0 ? 0 : static_cast<int>(rng() % 8);
        for (ScriptedServer* srv : {&byScan, &byKey}) {
          if (kind >= 6) {
            ASSERT_TRUE(srv->Table("t")->Delete(key).has_value());
          } else {
            ASSERT_TRUE(srv->Put("t", key, recordFor(kind, key, step))) << where;
          }
        }
      }
      const std::string sql = "UPDATE t SET N = " + std::to_string(100 + step) + " WHERE " +
                              wheres[rng() % std::size(wheres)];
      auto st = Parse(sql);
      ASSERT_TRUE(st.has_value()) << sql;
      byKey.Ops().ClearRequests();
      EXPECT_EQ(printedRows(*keyed, **st), printedRows(*scanner, **st)) << where << ": " << sql;
      const std::vector<dbrpc::op> sent = opsOf(byKey);
      if (std::find(sent.begin(), sent.end(), dbrpc::op::QueryKeys) == sent.end()) readByKey++;
      EXPECT_EQ(sortedTable(*lookKeyed), sortedTable(*lookScan)) << where << ": " << sql;
    }
    EXPECT_GT(readByKey, 2) << "seed " << seed;
  }
}

// A write by key outside a transaction sends its Begin ahead of the key
// read, so that the two share a round trip, and ends every transaction it
// began: the one its writes committed, or, where nothing was written (no
// record matched, a refused write), an Abort. Each answer and each table
// after it is the scan's, a refused Begin's error included.
TEST(KeyRead, WriteByKeyBeginsBesideTheReadAndEndsWhatItBegan) {
  struct step {
    const char* sql;
    bool refuseBegin;
  };
  const step steps[] = {
      {"UPDATE t SET N = 7 WHERE Key = 'job1'", false},
      {"UPDATE t SET N = 8 WHERE Key = 'none'", false},
      {"UPDATE t SET N = 9 WHERE Key = 'job1' AND N > 100", false},
      {"DELETE FROM t WHERE Key = 'b'", false},
      {"DELETE FROM t WHERE Key = 'none'", false},
      {"UPDATE t SET N = 10 WHERE Key = 'JOB2'", false},
      {"UPDATE t SET N = 11 WHERE Key = 'job1'", true},
      {"UPDATE t SET N = 12 WHERE Key = 'none'", true},
  };
  ScriptedServer byKey, byScan;
  for (ScriptedServer* srv : {&byKey, &byScan}) {
    ASSERT_NE(srv->AddTable("t"), nullptr);
    for (const char* k : {"job1", "Job2", "b"})
      ASSERT_TRUE(srv->Put("t", k, std::string("[Key = \"") + k + "\"; N = 1]"));
  }
  auto keyed = NewExecutor(byKey.Connect());
  auto scanner = NewExecutor(byScan.Connect());
  scanner->keyReadsOff = true;
  auto lookKeyed = NewExecutor(byKey.Connect());
  lookKeyed->keyReadsOff = true;
  auto lookScan = NewExecutor(byScan.Connect());
  lookScan->keyReadsOff = true;
  auto first = Parse("SELECT * FROM t WHERE Key = 'b'");
  ASSERT_TRUE(first.has_value());
  (void)printedRows(*keyed, **first);  // learns the table
  for (const step& c : steps) {
    auto st = Parse(c.sql);
    ASSERT_TRUE(st.has_value()) << c.sql;
    for (ScriptedServer* srv : {&byKey, &byScan}) {
      if (c.refuseBegin) {
        srv->Ops().Refuse(dbrpc::op::Begin);
      } else {
        srv->Ops().Serve(dbrpc::op::Begin);
      }
    }
    byKey.Ops().ClearRequests();
    EXPECT_EQ(printedRows(*keyed, **st), printedRows(*scanner, **st)) << c.sql;
    // A read of its own afterwards: the Abort that went unanswered is served before it.
    (void)printedRows(*keyed, **first);
    const std::vector<dbrpc::op> sent = opsOf(byKey);
    const auto begin = std::find(sent.begin(), sent.end(), dbrpc::op::Begin);
    const auto read = std::find(sent.begin(), sent.end(), dbrpc::op::KeyRead);
    ASSERT_NE(begin, sent.end()) << c.sql;
    ASSERT_NE(read, sent.end()) << c.sql;
    EXPECT_LT(begin, read) << c.sql;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), dbrpc::op::Begin), 1) << c.sql;
    if (!c.refuseBegin) {
      EXPECT_EQ(std::count(sent.begin(), sent.end(), dbrpc::op::Commit) +
                    std::count(sent.begin(), sent.end(), dbrpc::op::Abort),
                1)
          << c.sql;
    }
    for (ScriptedServer* srv : {&byKey, &byScan}) srv->Ops().Serve(dbrpc::op::Begin);
    EXPECT_EQ(sortedTable(*lookKeyed), sortedTable(*lookScan)) << c.sql;
  }
}

// After the session's own commit the head is past its proof: the next key
// read sends the server's proof beside the read, one flight, and answers as
// the scan does, also when another session commits in between, and when that
// commit changes what the proof says of the key read.
TEST(KeyRead, OwnCommitSendsTheProofBesideTheRead) {
  struct step {
    const char* write;     // through the session
    const char* other;     // a record another session puts under "Job9" afterwards, or none
    const char* select;
  };
  const step steps[] = {
      {"INSERT INTO t (Key, N) VALUES ('job3', 3)", nullptr, "SELECT * FROM t WHERE Key = 'job3'"},
      {"UPDATE t SET N = 7 WHERE Key = 'job1'", nullptr, "SELECT * FROM t WHERE Key = 'job1'"},
      // Job9 folds to the text read: the keys to read change, and are read again.
      {"UPDATE t SET N = 8 WHERE Key = 'job1'", "[Key = \"Job9\"; N = 9]", "SELECT * FROM t WHERE Key = 'job9'"},
      {"DELETE FROM t WHERE Key = 'job3'", nullptr, "SELECT * FROM t WHERE Key = 'job3'"},
      {"INSERT INTO t (Key, N) VALUES ('job4', 4)", "[Key = \"Job9\"; N = 10]", "SELECT * FROM t WHERE Key = 'JOB9'"},
      {"UPDATE t SET N = 5 WHERE Key = 'job4'", nullptr, "SELECT * FROM t WHERE Key = 'JOB4'"},
  };
  ScriptedServer srv;
  ASSERT_NE(srv.AddTable("t"), nullptr);
  ASSERT_TRUE(srv.Put("t", "job1", R"([Key = "job1"; N = 1])"));
  auto ex = NewExecutor(srv.Connect());
  auto scan = NewExecutor(srv.Connect());
  scan->keyReadsOff = true;
  auto first = Parse("SELECT * FROM t WHERE Key = 'job1'");
  ASSERT_TRUE(first.has_value());
  (void)printedRows(*ex, **first);  // learns the table
  for (const step& c : steps) {
    auto w = Parse(c.write);
    auto sel = Parse(c.select);
    ASSERT_TRUE(w.has_value() && sel.has_value()) << c.write;
    EXPECT_FALSE(printedRows(*ex, **w).starts_with("error")) << c.write;
    if (c.other) {
      ASSERT_TRUE(srv.Put("t", "Job9", c.other));
    }
    const std::string want = printedRows(*scan, **sel);
    srv.Ops().ClearRequests();
    EXPECT_EQ(printedRows(*ex, **sel), want) << c.write << "; " << c.select;
    std::vector<dbrpc::op> sent = opsOf(srv);
    ASSERT_GE(sent.size(), 2u) << c.write;
    std::vector<dbrpc::op> firstTwo(sent.begin(), sent.begin() + 2);
    std::sort(firstTwo.begin(), firstTwo.end());
    EXPECT_EQ(firstTwo, (std::vector<dbrpc::op>{dbrpc::op::KeyProof, dbrpc::op::KeyRead})) << c.write;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), dbrpc::op::KeyProof), 1) << c.write;
    if (!c.other) {
      EXPECT_EQ(sent.size(), 2u) << c.write;
    }
  }
  // Without a commit of its own in between, a read sends the read alone.
  const std::string want = printedRows(*scan, **first);
  srv.Ops().ClearRequests();
  EXPECT_EQ(printedRows(*ex, **first), want);
  EXPECT_EQ(opsOf(srv), std::vector<dbrpc::op>{dbrpc::op::KeyRead});
}

// After the session's own commit its read and proof travel together, the
// proof behind the read. Where a commit of another session lands between the
// two and keeps the key agreement, the server's proof stands at the read's
// head: the read answers as the table stood there, in one flight, with no
// watch followed. Where the commit changes what the proof says (an
// upper-case key that folds to the text, a record whose key attribute is the
// text under another row key), the proof comes back past the read's head and
// the session reads again, or scans; each answer is the scan's, before the
// commit or after it.
TEST(KeyRead, CommitBetweenTheReadAndTheProof) {
  enum outcome { atRead, readAgain, scanned };
  struct step {
    const char* key;     // the record another session writes between the two
    const char* record;  // its text; null: the key is deleted
    outcome want;
  };
  const step steps[] = {
      {"job2", R"([Key = "job2"; N = 20])", atRead},
      {"job1", R"([Key = "job1"; N = 30])", atRead},
      // A key that folds to the text: the keys to read change.
      {"Job1", R"([Key = "Job1"; N = 40])", readAgain},
      {"Job1", nullptr, readAgain},
      {"job2", nullptr, atRead},
      {"job1", nullptr, atRead},
      {"job1", R"([Key = "job1"; N = 50])", atRead},
      // Under another row key a record whose key attribute is the text read:
      // the scan finds it, so the read alone would answer wrongly. Last: the
      // session's key reads of the table stop at it.
      {"zzz", R"([Key = "job1"; N = 31])", scanned},
  };
  ScriptedServer srv;
  ASSERT_NE(srv.AddTable("t"), nullptr);
  ASSERT_TRUE(srv.Put("t", "job1", R"([Key = "job1"; N = 1])"));
  ASSERT_TRUE(srv.Put("t", "job3", R"([Key = "job3"; N = 3])"));
  auto ex = NewExecutor(srv.Connect());
  auto scan = NewExecutor(srv.Connect());
  scan->keyReadsOff = true;
  auto sel = Parse("SELECT * FROM t WHERE Key = 'job1'");
  auto own = Parse("UPDATE t SET M = 1 WHERE Key = 'job3'");
  ASSERT_TRUE(sel.has_value() && own.has_value());
  (void)printedRows(*ex, **sel);  // learns the table; the server builds its proof
  for (const step& c : steps) {
    const std::string where = std::string(c.key) + " " + (c.record ? c.record : "deleted");
    EXPECT_FALSE(printedRows(*ex, **own).starts_with("error")) << where;
    const std::string before = printedRows(*scan, **sel);
    bool wrote = false;
    srv.Ops().AfterServed(dbrpc::op::KeyRead, [&] {
      if (std::exchange(wrote, true)) return;
      if (c.record)
        EXPECT_TRUE(srv.Put("t", c.key, c.record)) << where;
      else
        EXPECT_TRUE(srv.Table("t")->Delete(c.key).has_value()) << where;
    });
    srv.Ops().ClearRequests();
    const std::string got = printedRows(*ex, **sel);
    srv.Ops().AfterServed(dbrpc::op::KeyRead, nullptr);
    const std::vector<dbrpc::op> sent = opsOf(srv);
    EXPECT_TRUE(wrote) << where;
    EXPECT_EQ(got, c.want == atRead ? before : printedRows(*scan, **sel)) << where;
    ASSERT_GE(sent.size(), 2u) << where;
    EXPECT_EQ(sent[0], dbrpc::op::KeyRead) << where;
    EXPECT_EQ(sent[1], dbrpc::op::KeyProof) << where;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), dbrpc::op::WatchWire), 0) << where;
    const auto reads = std::count(sent.begin(), sent.end(), dbrpc::op::KeyRead);
    if (c.want == atRead) {
      EXPECT_EQ(sent, (std::vector<dbrpc::op>{dbrpc::op::KeyRead, dbrpc::op::KeyProof})) << where;
    } else if (c.want == readAgain) {
      EXPECT_EQ(reads, 2) << where;
    }
  }
}

// A server that answers KeyRead with bad request, as servers before it do: the
// session reads with the four requests from then on and never asks again.
TEST(KeyRead, ServerWithoutTheRequestLeavesTheFourRequests) {
  ScriptedServer srv;
  ASSERT_NE(srv.AddTable("t"), nullptr);
  ASSERT_TRUE(srv.Put("t", "job1", R"([Key = "job1"; N = 1])"));
  ASSERT_TRUE(srv.Put("t", "Job2", R"([Key = "Job2"; N = 2])"));
  srv.Ops().Refuse(dbrpc::op::KeyRead);
  auto ex = NewExecutor(srv.Connect());
  auto scan = NewExecutor(srv.Connect());
  scan->keyReadsOff = true;
  auto st = Parse("SELECT * FROM t WHERE Key = 'job1'");
  ASSERT_TRUE(st.has_value());
  auto st2 = Parse("SELECT * FROM t WHERE Key = 'JOB2'");
  ASSERT_TRUE(st2.has_value());
  const std::string want = printedRows(*scan, **st), want2 = printedRows(*scan, **st2);
  EXPECT_EQ(printedRows(*ex, **st), want);
  EXPECT_TRUE(ex->serverKeyReadsOff);
  EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::KeyRead).size(), 1u);
  EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::LookupRovel).size(), 1u);
  srv.Ops().ClearRequests();
  EXPECT_EQ(printedRows(*ex, **st2), want2);
  EXPECT_EQ(opsOf(srv), (std::vector<dbrpc::op>{dbrpc::op::Begin, dbrpc::op::LookupRovel, dbrpc::op::LookupRovel,
                                               dbrpc::op::Abort, dbrpc::op::WatchHead}));
}

}  // namespace
}  // namespace repl
