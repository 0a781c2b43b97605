// The key proof the server keeps and hands out with KeyProof against the one
// a session builds by replaying the table's watch itself: over random write
// histories both must say the same, for each caller's view of the table.
#include <gtest/gtest.h>

#include <random>

#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/testing/scripted_server.h"
#include "rovel/db/db.h"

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
    for (int step = 0; step < 60; step++) {
      const std::string& key = kKeys[rng() % std::size(kKeys)];
      const int kind = static_cast<int>(rng() % 8);
      if (kind >= 6) {
        ASSERT_TRUE(db->Delete(key).has_value());
      } else {
        ASSERT_TRUE(srv.Put("t", key, recordFor(kind, key, step))) << recordFor(kind, key, step);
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
        // followed no watch of its own from the beginning.
        EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::KeyProof).size(), 1u) << where;
        size_t fromStart = 0;
        for (const auto& r : srv.Ops().RequestsOf(dbrpc::op::WatchWire))
          if (r.Payload.size() == 4 + 1 + 4) fromStart++;  // table "t", empty cursor
        EXPECT_EQ(fromStart, 1u) << where << ": only the replaying session follows from the beginning";
      }
    }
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

}  // namespace
}  // namespace repl
