// A leader and two followers, real velmardb servers each in a network
// namespace of its own, under a seeded schedule of faults while clients
// write to the leader: SIGKILL and restart, SIGSTOP and SIGCONT, a node cut
// away, a node's links delayed. Followers refuse client writes; after every
// heal the followers hold what the leader holds, and the history checker
// finds no acknowledged write lost or older and no value never written.
// Rounds: VELMAR_HA_ROUNDS (default 4, one of each fault), seed: VELMAR_HA_SEED.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "base/temp_dir.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "workload.h"

namespace hatest {
namespace {

using namespace std::chrono_literals;

TEST(LeaderFollowerUnderFaults, FollowersEqualTheLeaderAfterEachHeal) {
  base::TempDir tmp;
  auto made = Network::Create({.nodes = 3, .delayMs = 40, .dir = tmp.path()});
  if (!made) GTEST_SKIP() << made.error().message();
  Cluster c(**made, VELMARDB_PATH, tmp.path());
  c.configure(0, "VELMARDB_HA_MODE = leader-follower\n");
  for (int i = 1; i < 3; i++) {
    c.configure(i, "VELMARDB_HA_MODE = leader-follower\nVELMARDB_ROLE = follower\nVELMARDB_LEADER = " + c.addr(0) +
                       "\nVELMARDB_CURSOR_DIR = " + c.home(i).root() + "/cursors\n");
  }
  for (int i = 0; i < 3; i++) ASSERT_TRUE(c.start(i)) << c.tails();

  History h;
  Workload w(c, h, {.writers = 4, .keysPerWriter = 5, .control = false, .targets = {0}}, 2);
  {
    Network::ClientScope scope(c.net());
    ASSERT_TRUE(scope.ok());
    auto leader = velmardb_home::Connect(c.addr(0));
    ASSERT_TRUE(leader.has_value()) << leader.error().message();
    ASSERT_TRUE(rovel::dbrpc::CreateTable(*leader, base::Context::Background(), kTable).has_value());
    // A follower serves reads only, once it has the table.
    DBClient follower(c.addr(1), 15s);
    ASSERT_TRUE(velmardb_home::WaitFor([&] { return follower.readAll().has_value(); }, 300s, 100ms)) << c.tails();
    const int64_t v = w.nextValue();
    Operation op{true, "refused", v, Outcome::kUnknown, "1", h.tick(), 0, false, {}};
    const base::Status st = follower.put("refused", v);
    op.completed = h.tick();
    op.outcome = st ? Outcome::kOk : Outcome::kFailed;
    h.add(op);
    ASSERT_FALSE(st) << "a follower took a write";
    EXPECT_NE(st.error().message().find("read-only connection"), std::string::npos) << st.error().message();
  }

  const int rounds = std::max(1, EnvInt("VELMAR_HA_ROUNDS", 4));
  const uint64_t seed = static_cast<uint64_t>(EnvInt("VELMAR_HA_SEED", 20261230));
  std::mt19937_64 rng(seed);
  // By default every kind of fault once, the leader killed first.
  const std::vector<int> fixed = FaultList({0, 2, 1, 3});
  const std::vector<int> all = {0, 1, 2};
  const std::vector<std::string> names = {"0", "1", "2"};
  for (int round = 0; round < rounds; round++) {
    int fault = static_cast<int>(rng() % 4);
    if (round < static_cast<int>(fixed.size())) fault = fixed[round] % 4;
    const int victim = round == 0 ? 0 : static_cast<int>(rng() % 3);
    const auto hold = std::chrono::milliseconds(1500 + rng() % 2500);
    const char* what[] = {"kill", "pause", "cut away", "delay"};
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " + what[fault] + " node " +
                 std::to_string(victim));
    std::printf("round %d: %s node %d\n", round, what[fault], victim);
    std::fflush(stdout);
    w.start();
    ASSERT_TRUE(w.progress(10, 300s)) << c.tails();
    const Fault kinds[] = {Fault::kKill, Fault::kPause, Fault::kIsolate, Fault::kDelay};
    const base::Status st = Inject(c, kinds[fault], victim, hold);
    ASSERT_TRUE(st) << st.error().message() << "\n" << c.tails();
    ASSERT_TRUE(w.progress(5, 300s)) << "no write acknowledged after the heal\n" << c.tails();
    w.stop();
    const base::Status settled = Settle(c, h, w, all, false, 0, 300s);
    const std::vector<std::string> faults = Check(h.ops(), names);
    for (const std::string& f : faults) ADD_FAILURE() << f;
    ASSERT_TRUE(settled) << settled.error().message() << "\n" << c.tails();
    ASSERT_TRUE(faults.empty()) << c.tails();
  }
  std::printf("%d rounds: %ld writes acknowledged\n", rounds, w.acked());
    std::fflush(stdout);
  EXPECT_EQ(c.stopAll(), std::vector<int>{}) << c.tails();
}

}  // namespace
}  // namespace hatest
