// Pull replication under faults: a velmardb source whose table clients
// write, and a second velmardb pulling it into an archive
// (VELMARDB_REPLICATE_SOURCES), each in a network namespace of its own,
// through SIGKILL and restart of either, SIGSTOP and SIGCONT, a cut and a
// delay. After each heal the archive holds every key's last value and no
// value never written; a record appears twice only when the puller was
// killed soon after appending it (its last flush had not yet covered it),
// and never after a cut, a pause or the source's restart.
// Rounds: VELMAR_HA_ROUNDS (default 4), seed: VELMAR_HA_SEED.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <set>

#include "base/temp_dir.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "workload.h"

namespace hatest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kArchive = "pulled";

// The archive's records as (key, value) in archive order.
using Entries = std::vector<std::pair<std::string, int64_t>>;
base::Result<Entries> ReadArchive(DBClient& c) {
  auto texts = c.archive(kArchive);
  if (!texts) return std::unexpected(texts.error());
  Entries out;
  for (const std::string& t : *texts) {
    auto v = ValueIn(t);
    out.emplace_back(KeyIn(t), v.value_or(-1));
  }
  return out;
}

// fixed: the first rounds' faults, in place of the seeded choice.
void RunPull(std::vector<int> fixed, int defaultRounds) {
  base::TempDir tmp;
  auto made = Network::Create({.nodes = 2, .delayMs = 40, .dir = tmp.path()});
  if (!made) GTEST_SKIP() << made.error().message();
  Cluster c(**made, VELMARDB_PATH, tmp.path());
  c.configure(0, "");
  c.configure(1, std::string("VELMARDB_REPLICATE_SOURCES = src1\n") + "VELMARDB_REPLICATE_SRC1_ADDRESS = " + c.addr(0) +
                     "\nVELMARDB_REPLICATE_SRC1_TABLE = " + kTable + "\nVELMARDB_REPLICATE_SRC1_TARGET = " + kArchive +
                     "\nVELMARDB_REPLICATE_SRC1_TYPE = archive\n");
  for (int i = 0; i < 2; i++) ASSERT_TRUE(c.start(i)) << c.tails();
  {
    Network::ClientScope scope(c.net());
    ASSERT_TRUE(scope.ok());
    auto src = velmardb_home::Connect(c.addr(0));
    ASSERT_TRUE(src.has_value()) << src.error().message();
    ASSERT_TRUE(rovel::dbrpc::CreateTable(*src, base::Context::Background(), kTable).has_value());
  }

  History h;
  // Paced, so that the puller keeps up and "soon before the kill" is short.
  Workload w(c, h, {.writers = 4, .keysPerWriter = 5, .control = false, .targets = {0}, .uniqueKeys = true, .pause = 5ms}, 3);
  const int rounds = std::max(1, EnvInt("VELMAR_HA_ROUNDS", defaultRounds));
  const uint64_t seed = static_cast<uint64_t>(EnvInt("VELMAR_HA_SEED", 20261230));
  std::mt19937_64 rng(seed);
  fixed = FaultList(fixed);
  // Where duplicates may lie, one span a kill of the puller: from the length
  // of the archive a few flush intervals before the kill to its length when
  // that round caught up. Other faults open no span: a restarted source
  // resends its state, and the archive must not append again what it holds.
  std::vector<std::pair<std::size_t, std::size_t>> dupSpans;
  int kills = 0;
  std::size_t ackedTotal = 0, dups = 0;
  for (int round = 0; round < rounds; round++) {
    int fault = round == 0 ? 0 : static_cast<int>(rng() % 6);
    if (round < static_cast<int>(fixed.size())) fault = fixed[round] % 6;
    const char* what[] = {"kill the puller", "kill the source", "pause the puller", "pause the source",
                          "cut the pair", "delay the puller"};
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " + what[fault]);
    std::printf("round %d: %s\n", round, what[fault]);
    std::fflush(stdout);
    const auto hold = std::chrono::milliseconds(1500 + rng() % 2500);
    w.start();
    ASSERT_TRUE(w.progress(10, 300s)) << c.tails();
    if (fault == 0) {
      Network::ClientScope scope(c.net());
      DBClient r(c.addr(1), 15s);
      auto a = ReadArchive(r);
      ASSERT_TRUE(a.has_value()) << a.error().message() << "\n" << c.tails();
      dupSpans.emplace_back(a->size(), std::numeric_limits<std::size_t>::max());
      std::this_thread::sleep_for(3s);
      kills++;
    }
    const Fault kinds[] = {Fault::kKill, Fault::kKill, Fault::kPause, Fault::kPause, Fault::kIsolate, Fault::kDelay};
    const int victims[] = {1, 0, 1, 0, 1, 1};
    const base::Status st = Inject(c, kinds[fault], victims[fault], hold);
    ASSERT_TRUE(st) << st.error().message() << "\n" << c.tails();
    ASSERT_TRUE(w.progress(5, 300s)) << "no write acknowledged after the heal\n" << c.tails();
    w.stop();
    // The source itself: nothing acknowledged lost, nothing invented.
    const base::Status settled = Settle(c, h, w, {0}, false, 0, 300s);
    ASSERT_TRUE(settled) << settled.error().message() << "\n" << c.tails();
    const std::vector<Operation> ops = h.ops();
    const std::vector<std::string> faults = Check(ops, {"0"});
    for (const std::string& f : faults) ADD_FAILURE() << f;
    ASSERT_TRUE(faults.empty()) << c.tails();

    // The source's last values, from the strict reads Settle just logged.
    std::map<std::string, int64_t> want;
    for (const Operation& op : ops) {
      if (!op.write && op.strict && op.value) want[op.key] = *op.value;
    }
    std::map<std::string, std::set<int64_t>> written;
    for (const Operation& op : ops) {
      if (op.write && op.value && op.outcome != Outcome::kFailed) written[op.key].insert(*op.value);
    }
    Network::ClientScope scope(c.net());
    DBClient r(c.addr(1), 15s);
    Entries got;
    std::string why;
    const bool caughtUp = velmardb_home::WaitFor(
        [&] {
          auto a = ReadArchive(r);
          if (!a) {
            why = a.error().message();
            return false;
          }
          got = std::move(*a);
          std::map<std::string, int64_t> lastOf;
          for (const auto& [k, v] : got) lastOf[k] = v;
          return lastOf == want;
        },
        300s, 500ms);
    ASSERT_TRUE(caughtUp) << "the archive never came to end with the source's last values " << why << "\n"
                          << c.tails();
    std::map<std::pair<std::string, int64_t>, std::size_t> first, last;
    std::map<std::pair<std::string, int64_t>, int> count;
    for (std::size_t i = 0; i < got.size(); i++) {
      const auto& e = got[i];
      if (!written[e.first].contains(e.second)) ADD_FAILURE() << "invented: archive holds " << e.first << " = " << e.second;
      first.try_emplace(e, i);
      last[e] = i;
      count[e]++;
    }
    for (const auto& [e, n] : count) {
      if (n == 1) continue;
      const std::size_t at = first[e], end = last[e];
      const bool inSpan = std::any_of(dupSpans.begin(), dupSpans.end(),
                                      [&](const auto& sp) { return at >= sp.first && end < sp.second; });
      if (!inSpan || n > 1 + kills)
        ADD_FAILURE() << "duplicated: " << e.first << " = " << e.second << " appears " << n << " times, first at "
                      << at << ", last at " << end << " of " << got.size();
    }
    if (fault == 0) dupSpans.back().second = got.size();
    // Every write made a key of its own: each acknowledged one is archived.
    std::set<std::pair<std::string, int64_t>> in(got.begin(), got.end());
    ackedTotal = 0;
    for (const Operation& op : ops) {
      if (!op.write || op.outcome != Outcome::kOk || !op.value) continue;
      ackedTotal++;
      if (op.key != "fence" && !in.contains({op.key, *op.value}))
        ADD_FAILURE() << "lost: the archive lacks " << op.key << " = " << *op.value;
    }
    ASSERT_FALSE(::testing::Test::HasFailure()) << c.tails();
    dups = 0;
    for (const auto& [e, n] : count) dups += static_cast<std::size_t>(n - 1);
  }
  std::printf("%d rounds, %d kills of the puller: %zu writes acknowledged, all archived, %zu duplicates\n", rounds,
              kills, ackedTotal, dups);
  std::fflush(stdout);
  EXPECT_EQ(c.stopAll(), std::vector<int>{}) << c.tails();
}

// By default: the puller killed, cut away, paused and delayed.
TEST(PullUnderFaults, ArchiveHoldsEveryValueDuplicatesOnlyAfterAKill) { RunPull({0, 4, 2, 5}, 4); }

// The source restarted twice while the puller stays up: each restart opens a
// new epoch, so the source resends its whole state, and the archive must not
// receive again what it holds.
TEST(PullUnderFaults, SourceRestartsAddNoDuplicates) { RunPull({1, 1}, 2); }

// The puller killed and restarted, then the source restarted: the rebuilt
// archive sink still knows what it appended, so the resent state adds no
// duplicate past the puller's own kill.
TEST(PullUnderFaults, SourceRestartsAfterThePullersAddNoDuplicates) { RunPull({0, 1}, 2); }

}  // namespace
}  // namespace hatest
