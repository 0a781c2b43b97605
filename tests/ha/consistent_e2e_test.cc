// Consensus groups of 3 and 5 real velmardb servers, each in a network
// namespace of its own, under a seeded schedule of faults while clients
// write through the database protocol and the control command: SIGKILL and
// restart, SIGSTOP and SIGCONT, the leader or a minority cut away, a node's
// links delayed. After every heal the group must take writes again; at the
// end the history checker finds no acknowledged write lost or older, no value
// never written, every node equal. Rounds: VELMAR_HA_ROUNDS (default 4, one
// of each fault), seed: VELMAR_HA_SEED, faults: VELMAR_HA_FAULTS.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "base/temp_dir.h"
#include "ha/consistent/consistent.h"
#include "workload.h"

namespace hatest {
namespace {

using namespace std::chrono_literals;

std::string Peers(Cluster& c, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += (s.empty() ? "" : " ") + ("n" + std::to_string(i)) + "@" + c.addr(i);
  return s;
}

// bootstrap nodes form the group; the others join it through node 0.
void RunGroup(int nodes, int bootstrap) {
  base::TempDir tmp;
  auto made = Network::Create({.nodes = nodes, .delayMs = 40, .dir = tmp.path()});
  if (!made) GTEST_SKIP() << made.error().message();
  Cluster c(**made, VELMARDB_PATH, tmp.path());
  for (int i = 0; i < nodes; i++) {
    std::string conf = "VELMARDB_HA_MODE = consistent\nVELMARDB_NODE_ID = n" + std::to_string(i) + "\n";
    if (i < bootstrap)
      conf += "VELMARDB_RAFT_BOOTSTRAP = true\nVELMARDB_RAFT_PEERS = " + Peers(c, bootstrap) + "\n";
    else
      conf += "VELMARDB_RAFT_SEED = " + c.addr(0) + "\n";
    c.configure(i, conf);
  }
  for (int i = 0; i < nodes; i++) ASSERT_TRUE(c.start(i)) << c.tails();

  History h;
  Workload w(c, h, {}, 1);
  // The first write creates the table on every node and proves a leader.
  {
    Network::ClientScope scope(c.net());
    ASSERT_TRUE(scope.ok());
    const int64_t v = w.nextValue();
    base::Status st;
    const bool ok = velmardb_home::WaitFor(
        [&] {
          Operation op{true, "first", v, Outcome::kUnknown, "0", h.tick(), 0, false, {}};
          st = ApplyBatch(c.addr(0), consistent::NewBatch().NewRovelIn(kTable, "first", RecordText("first", v)), 15s);
          op.completed = h.tick();
          op.outcome = st ? Outcome::kOk : Outcome::kUnknown;
          h.add(op);
          return st.has_value();
        },
        300s, 500ms);
    ASSERT_TRUE(ok) << st.error().message() << "\n" << c.tails();
  }
  // Joined members show the first write before the faults begin.
  {
    Network::ClientScope scope(c.net());
    for (int i = bootstrap; i < nodes; i++) {
      DBClient r(c.addr(i), 15s);
      const bool joined = velmardb_home::WaitFor(
          [&] {
            auto got = r.readAll();
            return got && got->contains("first");
          },
          300s, 500ms);
      ASSERT_TRUE(joined) << "node " << i << " never joined\n" << c.tails();
    }
  }

  const int rounds = std::max(1, EnvInt("VELMAR_HA_ROUNDS", 4));
  const uint64_t seed = static_cast<uint64_t>(EnvInt("VELMAR_HA_SEED", 20261230));
  std::mt19937_64 rng(seed + static_cast<uint64_t>(nodes));
  // By default every kind of fault once: the leader killed, cut away and
  // paused; a minority cut away and a node delayed.
  const std::vector<int> fixed = FaultList({0, 4, 2, 5});
  w.start();
  ASSERT_TRUE(w.progress(10, 300s)) << c.tails();
  for (int round = 0; round < rounds; round++) {
    int fault = static_cast<int>(rng() % 6);
    if (round < static_cast<int>(fixed.size())) fault = fixed[round] % 6;
    const int leader = FindLeader(c);
    const int victim = fault % 2 == 0 && leader >= 0 ? leader : static_cast<int>(rng() % nodes);
    const auto hold = std::chrono::milliseconds(1500 + rng() % 2500);
    const char* names[] = {"kill the leader", "kill a node", "pause the leader", "pause a node",
                           "cut the leader away", "cut a minority away / delay a node"};
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " + names[fault] +
                 " (node " + std::to_string(victim) + ")");
    std::printf("round %d: %s (node %d, leader %d)\n", round, names[fault], victim, leader);
    std::fflush(stdout);
    if (fault == 5 && nodes >= 5) {
      // Two nodes on one side, three on the other, and one of the two slow.
      const int a = victim, b = (victim + 1) % nodes;
      std::vector<int> rest;
      for (int i = 0; i < nodes; i++) {
        if (i != a && i != b) rest.push_back(i);
      }
      ASSERT_TRUE(c.net().cut(a, rest));
      ASSERT_TRUE(c.net().cut(b, rest));
    }
    const Fault kinds[] = {Fault::kKill, Fault::kKill, Fault::kPause, Fault::kPause, Fault::kIsolate, Fault::kDelay};
    const base::Status st = Inject(c, kinds[fault], victim, hold);
    ASSERT_TRUE(st) << st.error().message() << "\n" << c.tails();
    // Healed: the group takes writes again.
    ASSERT_TRUE(w.progress(5, 300s)) << "no write acknowledged after the heal\n" << c.tails();
  }
  w.stop();

  std::vector<int> all;
  for (int i = 0; i < nodes; i++) all.push_back(i);
  const base::Status settled = Settle(c, h, w, all, true, 0, 300s);
  std::vector<std::string> names;
  for (int i : all) names.push_back(std::to_string(i));
  const std::vector<Operation> ops = h.ops();
  const std::vector<std::string> faults = Check(ops, names);
  long ok = 0, unknown = 0, failed = 0;
  for (const Operation& op : ops) {
    if (!op.write) continue;
    ok += op.outcome == Outcome::kOk;
    unknown += op.outcome == Outcome::kUnknown;
    failed += op.outcome == Outcome::kFailed;
  }
  std::printf("%d nodes, %d rounds: %ld writes acknowledged, %ld unknown, %ld refused\n", nodes, rounds, ok, unknown,
              failed);
    std::fflush(stdout);
  for (const std::string& f : faults) ADD_FAILURE() << f;
  EXPECT_TRUE(settled) << settled.error().message();
  if (!faults.empty() || !settled) ADD_FAILURE() << c.tails();
  EXPECT_EQ(c.stopAll(), std::vector<int>{}) << c.tails();
}

TEST(ConsistentUnderFaults, ThreeNodes) { RunGroup(3, 3); }

TEST(ConsistentUnderFaults, FiveNodesTwoJoined) { RunGroup(5, 3); }

}  // namespace
}  // namespace hatest
