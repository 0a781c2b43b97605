// A consensus group of three real velmardb servers in network namespaces,
// written to in several named tables at once: by shells through
// `velmardb-cli -consistent` and by clients through the database protocol,
// while the leader is killed, paused and cut away. Every write makes a key of
// its own that names its table. At the end a checker reads every table on
// every member: each acknowledged write must be in its own table on every
// member, and no write may be found in another table. Rounds:
// VELMAR_HA_ROUNDS (default 3, one of each fault); seed: VELMAR_HA_SEED.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "base/temp_dir.h"
#include "ha/consistent/consistent.h"
#include "workload.h"

namespace hatest {
namespace {

using namespace std::chrono_literals;

// The members' default table is among them: a write meant for another
// table that lands there is what the checker looks for.
const std::vector<std::string> kTables = {"jobs", "hosts", "ads"};

std::string Peers(Cluster& c) {
  std::string s;
  for (int i = 0; i < c.size(); i++) s += (s.empty() ? "" : " ") + ("n" + std::to_string(i)) + "@" + c.addr(i);
  return s;
}

// Keys are "<table>.<writer>.<n>": the table a write was sent to.
std::string TableOfKey(const std::string& key) { return key.substr(0, key.find('.')); }

struct Write {
  std::string table;
  std::string key;
  int64_t value = 0;
  bool acked = false;
  std::string path;  // "shell" or "protocol"
};

class WriteLog {
 public:
  void add(Write w) {
    std::lock_guard l(mu_);
    writes_.push_back(std::move(w));
  }
  std::vector<Write> all() const {
    std::lock_guard l(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;  // guards writes_
  std::vector<Write> writes_;
};

class Writers {
 public:
  Writers(Cluster& c, WriteLog& log, std::string dir, uint64_t seed)
      : c_(c), log_(log), dir_(std::move(dir)), seed_(seed) {}
  ~Writers() { stop(); }

  void start() {
    for (int w = 0; w < 2; w++) threads_.emplace_back([this, w] { shell(w); });
    for (int w = 0; w < 2; w++) threads_.emplace_back([this, w] { protocol(w); });
  }
  void stop() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  long acked() const { return acked_.load(); }

 private:
  // Every member, starting with node first.
  std::string members(int first) const {
    std::string m;
    for (int k = 0; k < c_.size(); k++) m += (m.empty() ? "" : ",") + c_.addr((first + k) % c_.size());
    return m;
  }

  // One INSERT per shell run, through the group; acknowledged when the
  // shell says so and exits 0.
  void shell(int w) {
    std::mt19937_64 rng(seed_ + 17 * static_cast<uint64_t>(w));
    for (int n = 0; !stop_.load(); n++) {
      Write wr;
      wr.table = kTables[rng() % kTables.size()];
      wr.key = wr.table + ".s" + std::to_string(w) + "." + std::to_string(n);
      wr.value = next_++;
      wr.path = "shell";
      const std::string out = dir_ + "/shell" + std::to_string(w) + ".out";
      std::filesystem::remove(out);
      const std::string sql = "INSERT INTO " + wr.table + " (Key, K, V, Owner) VALUES (\"" + wr.key + "\", \"" +
                              wr.key + "\", " + std::to_string(wr.value) + ", \"alice\")";
      velmardb_home::Process p = c_.net().run(
          -1, VELMARDB_CLI_PATH,
          {"velmardb-cli", "-addr", members(n % c_.size()), "-consistent", "-connect-timeout", "2", "-e", sql},
          velmardb_home::ChildEnv({"VELMAR_CONFIG=" + c_.home(0).configPath()}), out);
      const int code = velmardb_home::ExitCode(p.wait(120s));
      wr.acked = code == 0 && velmardb_home::ReadText(out).find("INSERT 1") != std::string::npos;
      if (wr.acked) acked_++;
      log_.add(std::move(wr));
    }
  }

  // One transaction per write on a member, through the database protocol.
  void protocol(int w) {
    Network::ClientScope scope(c_.net());
    if (!scope.ok()) return;
    std::mt19937_64 rng(seed_ + 101 * static_cast<uint64_t>(w));
    std::map<std::pair<int, std::string>, std::unique_ptr<DBClient>> clients;
    for (int n = 0; !stop_.load(); n++) {
      Write wr;
      wr.table = kTables[rng() % kTables.size()];
      wr.key = wr.table + ".p" + std::to_string(w) + "." + std::to_string(n);
      wr.value = next_++;
      wr.path = "protocol";
      const int node = static_cast<int>(rng() % static_cast<uint64_t>(c_.size()));
      auto& cl = clients[{node, wr.table}];
      if (!cl) cl = std::make_unique<DBClient>(c_.addr(node), 10s, wr.table);
      wr.acked = cl->put(wr.key, wr.value).has_value();
      const bool acked = wr.acked;
      if (acked) acked_++;
      log_.add(std::move(wr));
      if (!acked) std::this_thread::sleep_for(200ms);
    }
  }

  Cluster& c_;
  WriteLog& log_;
  std::string dir_;
  uint64_t seed_;
  std::atomic<bool> stop_{false};
  std::atomic<long> acked_{0};
  std::atomic<int64_t> next_{1};
  std::vector<std::thread> threads_;
};

using TableContents = std::map<std::string, Values>;  // table -> key -> value

// What every member holds in every table once they agree; an error says
// what never settled.
base::Result<std::vector<TableContents>> SettledContents(Cluster& c, std::chrono::milliseconds limit) {
  Network::ClientScope scope(c.net());
  if (!scope.ok()) return std::unexpected(base::Error::New("cannot enter the client namespace"));
  // A fence in each table: once acknowledged, every earlier write is in the
  // log for good or gone for good.
  for (const std::string& t : kTables) {
    const std::string key = t + ".fence";
    const bool fenced = velmardb_home::WaitFor(
        [&] {
          for (int i = 0; i < c.size(); i++) {
            if (ApplyBatch(c.addr(i), consistent::NewBatch().NewRovelIn(t, key, RecordText(key, 0)), 15s)) return true;
          }
          return false;
        },
        limit, 500ms);
    if (!fenced) return std::unexpected(base::Error::New("no fence write acknowledged in " + t));
  }
  std::vector<TableContents> got;
  std::string why;
  const bool same = velmardb_home::WaitFor(
      [&] {
        got.assign(static_cast<size_t>(c.size()), {});
        for (int i = 0; i < c.size(); i++) {
          TableContents& mine = got[static_cast<size_t>(i)];
          for (const std::string& t : kTables) {
            auto vals = DBClient(c.addr(i), 15s, t).readAll();
            if (!vals) {
              why = "node " + std::to_string(i) + " table " + t + ": " + vals.error().message();
              return false;
            }
            if (!vals->contains(t + ".fence")) {
              why = "node " + std::to_string(i) + " lacks the fence of " + t;
              return false;
            }
            mine[t] = std::move(*vals);
          }
        }
        for (size_t i = 1; i < got.size(); i++) {
          if (got[i] != got[0]) {
            why = "node " + std::to_string(i) + " differs from node 0";
            return false;
          }
        }
        return true;
      },
      limit, 1s);
  if (!same) return std::unexpected(base::Error::New("the members never agreed: " + why));
  return got;
}

// Every acknowledged write with its value in its own table on every member,
// and no key of one table in another: the problems, one a line.
std::string Check(const std::vector<Write>& writes, const std::vector<TableContents>& members) {
  std::ostringstream bad;
  for (const Write& w : writes) {
    if (!w.acked) continue;
    for (size_t i = 0; i < members.size(); i++) {
      const Values& vals = members[i].at(w.table);
      auto it = vals.find(w.key);
      if (it == vals.end() || it->second != w.value)
        bad << "node " << i << ": acknowledged " << w.path << " write " << w.key << " = " << w.value
            << " missing or changed in " << w.table << "\n";
    }
  }
  for (size_t i = 0; i < members.size(); i++) {
    for (const auto& [table, vals] : members[i]) {
      for (const auto& [key, v] : vals) {
        if (key.find('.') == std::string::npos) continue;  // the first write of each table
        if (TableOfKey(key) != table) bad << "node " << i << ": " << key << " found in table " << table << "\n";
      }
    }
  }
  return bad.str();
}

// The checker itself: a write in the wrong table and a lost one are caught.
TEST(TablesE2E, CheckerCatchesMisplacedAndMissingWrites) {
  const std::vector<Write> writes = {{"jobs", "jobs.s0.1", 5, true, "shell"}, {"hosts", "hosts.p0.1", 6, true, "protocol"}};
  TableContents good{{"jobs", {{"jobs.s0.1", 5}}}, {"hosts", {{"hosts.p0.1", 6}}}, {"ads", {}}};
  EXPECT_EQ(Check(writes, {good, good}), "");
  TableContents misplaced{{"jobs", {}}, {"hosts", {{"hosts.p0.1", 6}}}, {"ads", {{"jobs.s0.1", 5}}}};
  EXPECT_EQ(Check(writes, {good, misplaced}),
            "node 1: acknowledged shell write jobs.s0.1 = 5 missing or changed in jobs\n"
            "node 1: jobs.s0.1 found in table ads\n");
}

TEST(TablesE2E, WritesLandInTheirTablesThroughFaults) {
  base::TempDir tmp;
  auto made = Network::Create({.nodes = 3, .delayMs = 40, .dir = tmp.path()});
  if (!made) GTEST_SKIP() << made.error().message();
  Cluster c(**made, VELMARDB_PATH, tmp.path());
  for (int i = 0; i < 3; i++) {
    c.configure(i, "VELMARDB_HA_MODE = consistent\nVELMARDB_NODE_ID = n" + std::to_string(i) +
                       "\nVELMARDB_RAFT_BOOTSTRAP = true\nVELMARDB_RAFT_PEERS = " + Peers(c) + "\n");
  }
  for (int i = 0; i < 3; i++) ASSERT_TRUE(c.start(i)) << c.tails();

  // The first write of each table makes it on every member.
  {
    Network::ClientScope scope(c.net());
    ASSERT_TRUE(scope.ok());
    for (const std::string& t : kTables) {
      base::Status st;
      const bool ok = velmardb_home::WaitFor(
          [&] {
            st = ApplyBatch(c.addr(0), consistent::NewBatch().NewRovelIn(t, "first", RecordText("first", 0)), 15s);
            return st.has_value();
          },
          300s, 500ms);
      ASSERT_TRUE(ok) << st.error().message() << "\n" << c.tails();
    }
  }

  const uint64_t seed = static_cast<uint64_t>(EnvInt("VELMAR_HA_SEED", 125));
  const int rounds = EnvInt("VELMAR_HA_ROUNDS", 3);
  WriteLog log;
  Writers w(c, log, tmp.path(), seed);
  w.start();
  std::mt19937_64 rng(seed);
  const std::vector<Fault> faults = {Fault::kKill, Fault::kPause, Fault::kIsolate};
  for (int r = 0; r < rounds; r++) {
    const Fault f = r < 3 ? faults[static_cast<size_t>(r)] : faults[rng() % faults.size()];
    int leader = -1;
    ASSERT_TRUE(velmardb_home::WaitFor([&] { return (leader = FindLeader(c)) >= 0; }, 300s, 500ms)) << c.tails();
    const long before = w.acked();
    ASSERT_TRUE(velmardb_home::WaitFor([&] { return w.acked() > before + 4; }, 300s, 200ms))
        << "no writes before round " << r << "\n" << c.tails();
    auto st = Inject(c, f, leader, 6s);
    ASSERT_TRUE(st.has_value()) << st.error().message() << "\n" << c.tails();
    const long after = w.acked();
    ASSERT_TRUE(velmardb_home::WaitFor([&] { return w.acked() > after + 4; }, 300s, 200ms))
        << "no writes after round " << r << "\n" << c.tails();
  }
  w.stop();

  auto contents = SettledContents(c, 300s);
  ASSERT_TRUE(contents.has_value()) << contents.error().message() << "\n" << c.tails();
  const std::vector<Write> writes = log.all();
  long shellAcked = 0, protocolAcked = 0;
  for (const Write& wr : writes) (wr.path == "shell" ? shellAcked : protocolAcked) += wr.acked ? 1 : 0;
  EXPECT_GT(shellAcked, 0);
  EXPECT_GT(protocolAcked, 0);
  EXPECT_EQ(Check(writes, *contents), "");
  std::printf("tables: %ld shell and %ld protocol writes acknowledged over %d rounds\n", shellAcked, protocolAcked,
              rounds);
  EXPECT_TRUE(c.stopAll().empty()) << c.tails();
}

}  // namespace
}  // namespace hatest
