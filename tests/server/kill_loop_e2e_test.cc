// The velmardb program killed with SIGKILL again and again under a client
// workload: writer threads put, patch and delete records and commit
// transactions of 2 to 5 keys, each logging what it asked for and what was
// acknowledged; the server is killed at a random moment, restarted, and the
// table is read back and checked against the log by the history checker
// below: every acknowledged write is there, nothing is there that was never
// written, and a transaction whose acknowledgment was lost with the server is
// there whole or not at all. Rounds: VELMAR_KILL_LOOP_ROUNDS (default 24).
// Every process started is killed when a check fails.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "server_fixture.h"
#include "writer_log.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();
constexpr int kWriters = 4;
constexpr int kKeysPerWriter = 10;

using velmardb_home::Op;
using velmardb_home::State;
using velmardb_home::WriterLog;

// The history checker: the faults of what was read (key -> state) against
// the logs; empty when the history holds. A key may hold its acknowledged
// state, or the one its writer's unacknowledged operation gave it; that
// operation's keys all show it or none do; no other key exists.
std::vector<std::string> CheckHistory(const std::vector<WriterLog>& logs,
                                      const std::map<std::string, State>& read) {
  std::vector<std::string> faults;
  auto show = [](const State& s) { return s ? std::to_string(*s) : std::string("absent"); };
  std::set<std::string> known;
  for (const WriterLog& w : logs) {
    std::size_t applied = 0, unchanged = 0;
    for (const auto& [key, want] : w.acked) {
      known.insert(key);
      auto it = read.find(key);
      const State got = it == read.end() ? State{} : it->second;
      const State* maybe = nullptr;
      if (w.inFlight) {
        auto f = w.inFlight->writes.find(key);
        if (f != w.inFlight->writes.end()) maybe = &f->second;
      }
      if (maybe != nullptr && *maybe != want) {
        if (got == *maybe) applied++;
        if (got == want) unchanged++;
      }
      if (got == want || (maybe != nullptr && got == *maybe)) continue;
      if (!got) {
        faults.push_back("lost: " + key + " should hold " + show(want));
      } else if (!want && (maybe == nullptr || !*maybe)) {
        faults.push_back("resurrected: " + key + " holds " + show(got) + " after its delete");
      } else {
        faults.push_back("wrong: " + key + " holds " + show(got) + ", not " + show(want) +
                         (maybe != nullptr ? " or " + show(*maybe) : ""));
      }
    }
    if (applied > 0 && unchanged > 0)
      faults.push_back("torn: an unacknowledged transaction shows on " + std::to_string(applied) +
                       " of its keys and not on " + std::to_string(unchanged));
  }
  for (const auto& [key, got] : read) {
    if (got && !known.contains(key)) faults.push_back("invented: " + key + " holds " + show(got));
  }
  return faults;
}

TEST(KillLoopHistoryChecker, ReportsLostInventedAndTornRecords) {
  std::vector<WriterLog> logs(1);
  logs[0].acked = {{"a", 1}, {"b", 2}, {"c", std::nullopt}, {"d", 4}, {"e", 5}};
  logs[0].inFlight = Op{{{"d", 10}, {"e", 10}}};
  std::map<std::string, State> read = {{"a", 1}, {"b", 2}, {"d", 4}, {"e", 5}};
  EXPECT_TRUE(CheckHistory(logs, read).empty());
  read["d"] = 10;  // applied whole with the other key
  read["e"] = 10;
  EXPECT_TRUE(CheckHistory(logs, read).empty());

  read = {{"b", 2}, {"c", 3}, {"d", 10}, {"e", 5}, {"zz", 9}};
  const std::vector<std::string> faults = CheckHistory(logs, read);
  const std::vector<std::string> want = {"lost: a should hold 1", "resurrected: c holds 3 after its delete",
                                         "torn: an unacknowledged transaction shows on 1 of its keys and not on 1",
                                         "invented: zz holds 9"};
  EXPECT_EQ(faults, want);
}

// The version in a record's text ("... V = <n> ..."), or nothing.
State VersionIn(const std::string& text) {
  const std::size_t at = text.find("V = ");
  if (at == std::string::npos) return std::nullopt;
  return std::atol(text.c_str() + at + 4);
}

std::string RecordText(const std::string& key, long v) {
  return "Owner = \"submit01.example.org\"\nKey = \"" + key + "\"\nV = " + std::to_string(v) + "\n";
}

std::string KeyName(int w, int k) { return "w" + std::to_string(w) + "-job" + std::to_string(k); }

// One writer's run until its first failure: the operation then in flight
// goes into its log as unknown.
void RunWriter(const std::string& addr, int w, std::atomic<long>& nextVersion, std::atomic<long>& ackedOps,
               WriterLog& log, std::uint64_t seed, const std::atomic<bool>& stop) {
  auto c = velmardb_home::Connect(addr);
  if (!c) return;
  std::mt19937_64 rng(seed);
  while (!stop.load()) {
    Op op;
    const int kind = static_cast<int>(rng() % 10);
    const long v = nextVersion++;
    const int k = static_cast<int>(rng() % kKeysPerWriter);
    const std::string key = KeyName(w, k);
    auto tx = dbrpc::BeginTable(*c, kCtx, "jobs");
    if (!tx) return;
    base::Status st;
    if (kind < 4) {
      op.writes[key] = v;
      st = tx->NewRovel(kCtx, key, RecordText(key, v));
    } else if (kind < 6) {
      if (!log.acked[key]) continue;
      op.writes[key] = v;
      st = tx->SetAttribute(kCtx, key, "V", std::to_string(v));
    } else if (kind < 7) {
      if (!log.acked[key]) continue;
      op.writes[key] = std::nullopt;
      st = tx->DestroyRovel(kCtx, key);
    } else {
      const int n = 2 + static_cast<int>(rng() % 4);
      for (int i = 0; i < n && st; i++) {
        const std::string kk = KeyName(w, (k + i) % kKeysPerWriter);
        op.writes[kk] = v;
        st = tx->NewRovel(kCtx, kk, RecordText(kk, v));
      }
    }
    log.inFlight = op;
    if (st) st = tx->Commit(kCtx);
    if (!st) return;  // the server died: the outcome is unknown
    for (const auto& [kk, s] : op.writes) log.acked[kk] = s;
    log.inFlight.reset();
    ackedOps++;
  }
}

// Every record of the writers' keys as the table holds it.
base::Result<std::map<std::string, State>> ReadAll(const std::shared_ptr<dbrpc::Client>& c) {
  std::map<std::string, State> out;
  auto tx = dbrpc::BeginTable(c, kCtx, "jobs");
  if (!tx) return std::unexpected(tx.error());
  auto [keys, err] = tx->KeysWhere(kCtx, "true");
  if (err) return std::unexpected(*err);
  for (const std::string& k : keys) {
    auto got = tx->LookupRovel(kCtx, k);
    if (!got) return std::unexpected(got.error());
    if (got->Found) out[k] = VersionIn(got->Text);
  }
  (void)tx->Abort(kCtx);
  return out;
}

class KillLoop : public velmardb_home::ServerTest {};

TEST_F(KillLoop, AcknowledgedWritesSurviveAndTransactionsStayWhole) {
  int rounds = 24;
  if (const char* r = std::getenv("VELMAR_KILL_LOOP_ROUNDS")) rounds = std::max(1, std::atoi(r));
  Process p;
  auto c = startAndConnect(p);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(dbrpc::CreateTable(c, kCtx, "jobs").has_value());

  std::vector<WriterLog> logs(kWriters);
  for (int w = 0; w < kWriters; w++) {
    for (int k = 0; k < kKeysPerWriter; k++) logs[w].acked[KeyName(w, k)] = std::nullopt;
  }
  std::atomic<long> nextVersion{1}, ackedOps{0};
  std::mt19937_64 rng(20261228);
  int inFlightTxns = 0;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> stop{false};
    const long before = ackedOps.load();
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++)
      writers.emplace_back(RunWriter, addr_, w, std::ref(nextVersion), std::ref(ackedOps), std::ref(logs[w]), rng(),
                           std::cref(stop));
    // Kill once some writes went through, at a moment the writers do not know.
    velmardb_home::WaitFor([&] { return ackedOps.load() > before + 20; }, 60s);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    p.kill();
    stop = true;
    for (auto& t : writers) t.join();

    c = startAndConnect(p);
    ASSERT_NE(c, nullptr);
    auto read = ReadAll(c);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    for (const WriterLog& w : logs) inFlightTxns += w.inFlight && w.inFlight->writes.size() > 1 ? 1 : 0;
    const std::vector<std::string> faults = CheckHistory(logs, *read);
    for (const std::string& f : faults) ADD_FAILURE() << f;
    ASSERT_TRUE(faults.empty()) << home_->log();
    // What was read settles the unknown outcomes for the next round.
    for (WriterLog& w : logs) {
      for (auto& [key, s] : w.acked) {
        auto it = read->find(key);
        s = it == read->end() ? State{} : it->second;
      }
      w.inFlight.reset();
    }
  }
  std::printf("%d rounds: %ld acknowledged operations, %d transactions of several keys in flight at a kill\n",
              rounds, ackedOps.load(), inFlightTxns);
  EXPECT_GT(ackedOps.load(), 20L * rounds);
  EXPECT_EQ(terminate(p), 0);
}

}  // namespace
