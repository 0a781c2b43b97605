// The velmardb program killed with SIGKILL again and again while every
// maintenance action runs beside writers of transactions over several keys.
// Four writers commit on one table transactions of 3 to 8 new keys, group
// overwrites of 6 keys and deletes of key sets made earlier, each logging
// what it asked for and what was acknowledged; an appender adds records to an
// archive; a maintenance thread runs compact, rewrite, codec.retrain,
// index.reindex, analyze, schema.rebuild and hot.refresh on the table and
// rotate, codec.retrain and index.reindex on the archive; a snapshot of the
// table is taken every second. The server is killed at a random moment (every
// sixth stop is a clean SIGTERM), restarted, and the checker below compares a
// full scan, the indexed queries of every group and the server's grouped
// aggregates with the logs: lost keys, older values, undone deletes, torn
// transactions (acknowledged or not), invented records, and index or
// aggregate answers that disagree with the scan.
// Kills: VELMAR_KILL_LOOP_KILLS (default 12); VELMAR_KILL_LOOP_SERVER names
// another program to run. Every process started is killed when a check fails.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/typed_error.h"
#include "rovel/db/archive_config.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/client/agg_client.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/dbrpc/client/snapshot_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "server_fixture.h"
#include "writer_log.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;
namespace agg = rovel::collections;

const base::ContextPtr kCtx = base::Context::Background();
constexpr int kWriters = 4;
constexpr int kGroups = 8;

using velmardb_home::Op;
using velmardb_home::State;
using velmardb_home::WriterLog;

// The appender's log: records 0 .. acked-1 acknowledged, and the one in flight.
struct AppendLog {
  long acked = 0;
  std::optional<long> inFlight;
};

struct Faults {
  long lost = 0, older = 0, undone = 0, tornAcked = 0, tornUnacked = 0, invented = 0;
  long archiveLost = 0, archiveTwice = 0, archiveInvented = 0;
  long indexDisagree = 0, aggDisagree = 0;
  std::vector<std::string> samples;  // the first few, said in words
  long total() const {
    return lost + older + undone + tornAcked + tornUnacked + invented + archiveLost + archiveTwice +
           archiveInvented + indexDisagree + aggDisagree;
  }
  void note(long& counter, const std::string& what) {
    counter++;
    if (samples.size() < 20) samples.push_back(what);
  }
  void add(const Faults& o) {
    lost += o.lost;
    older += o.older;
    undone += o.undone;
    tornAcked += o.tornAcked;
    tornUnacked += o.tornUnacked;
    invented += o.invented;
    archiveLost += o.archiveLost;
    archiveTwice += o.archiveTwice;
    archiveInvented += o.archiveInvented;
    indexDisagree += o.indexDisagree;
    aggDisagree += o.aggDisagree;
  }
};

std::string show(const State& s) { return s ? std::to_string(*s) : std::string("absent"); }

// The table's checker: read (key -> state, from a full scan) against the
// logs. A key holds its acknowledged state or the one its writer's operation
// in flight gave it; every acknowledged operation shows whole on the keys that
// still hold it; the operation in flight shows on all its keys or none.
Faults CheckTable(const std::vector<WriterLog>& logs, const std::map<std::string, State>& read) {
  Faults f;
  std::set<std::string> known;
  for (const WriterLog& w : logs) {
    std::size_t applied = 0, unchanged = 0;
    // Acknowledged version -> (keys that should hold it, keys that do).
    std::map<long, std::pair<int, int>> byVersion;
    for (const auto& [key, want] : w.acked) {
      known.insert(key);
      auto it = read.find(key);
      const State got = it == read.end() ? State{} : it->second;
      const State* maybe = nullptr;
      if (w.inFlight) {
        auto m = w.inFlight->writes.find(key);
        if (m != w.inFlight->writes.end()) maybe = &m->second;
      }
      if (maybe != nullptr && *maybe != want) {
        if (got == *maybe) applied++;
        if (got == want) unchanged++;
      }
      if (want && maybe == nullptr) {
        auto& v = byVersion[*want];
        v.first++;
        if (got == want) v.second++;
      }
      if (got == want || (maybe != nullptr && got == *maybe)) continue;
      if (!got) {
        f.note(f.lost, "lost: " + key + " should hold " + show(want));
      } else if (!want) {
        f.note(f.undone, "delete undone: " + key + " holds " + show(got));
      } else {
        f.note(f.older, "older value: " + key + " holds " + show(got) + ", not " + show(want));
      }
    }
    // The new keys of the operation in flight: there with its value, or not.
    if (w.inFlight) {
      for (const auto& [key, s] : w.inFlight->writes) {
        if (w.acked.contains(key)) continue;
        known.insert(key);
        auto it = read.find(key);
        if (it == read.end()) {
          unchanged++;
        } else if (it->second == s) {
          applied++;
        } else {
          f.note(f.invented, "invented: " + key + " holds " + show(it->second) + ", never written");
        }
      }
    }
    for (const auto& [v, n] : byVersion) {
      if (n.first > 1 && n.second > 0 && n.second < n.first)
        f.note(f.tornAcked, "torn: acknowledged operation " + std::to_string(v) + " shows on " +
                                std::to_string(n.second) + " of its " + std::to_string(n.first) + " keys");
    }
    if (applied > 0 && unchanged > 0)
      f.note(f.tornUnacked, "torn: an unacknowledged operation shows on " + std::to_string(applied) +
                                " of its keys and not on " + std::to_string(unchanged));
  }
  for (const auto& [key, got] : read) {
    if (!known.contains(key)) f.note(f.invented, "invented: " + key + " holds " + show(got));
  }
  return f;
}

// The archive's checker: seen[n] is how often record n was read.
Faults CheckArchive(const AppendLog& log, const std::map<long, int>& seen) {
  Faults f;
  for (long n = 0; n < log.acked; n++) {
    auto it = seen.find(n);
    if (it == seen.end()) f.note(f.archiveLost, "archive record " + std::to_string(n) + " lost");
  }
  for (const auto& [n, times] : seen) {
    if (times > 1) f.note(f.archiveTwice, "archive record " + std::to_string(n) + " read " + std::to_string(times) + " times");
    if (n >= log.acked && !(log.inFlight && *log.inFlight == n))
      f.note(f.archiveInvented, "archive record " + std::to_string(n) + " was never appended");
  }
  return f;
}

TEST(MaintTxnKillChecker, ReportsPlantedLostAndInventedRecords) {
  std::vector<WriterLog> logs(1);
  logs[0].acked = {{"a", 1}, {"b", 1}, {"c", 1}, {"d", std::nullopt}, {"e", 5}, {"f", 6}};
  logs[0].inFlight = Op{{{"e", 9}, {"f", 9}}};
  std::map<std::string, State> read = {{"a", 1}, {"b", 1}, {"c", 1}, {"e", 5}, {"f", 6}};
  EXPECT_EQ(CheckTable(logs, read).total(), 0);
  read["e"] = 9;
  read["f"] = 9;
  EXPECT_EQ(CheckTable(logs, read).total(), 0);

  // One lost, one invented.
  read = {{"b", 1}, {"c", 1}, {"e", 5}, {"f", 6}, {"zz", 3}};
  Faults f = CheckTable(logs, read);
  EXPECT_EQ(f.lost, 1);
  EXPECT_EQ(f.invented, 1);
  EXPECT_EQ(f.tornAcked, 1);  // "a" went without "b" and "c"
  EXPECT_EQ(f.total(), 3) << f.samples.size();
  // An older value, an undone delete, a torn operation in flight.
  read = {{"a", 1}, {"b", 1}, {"c", 0}, {"d", 4}, {"e", 9}, {"f", 6}};
  f = CheckTable(logs, read);
  EXPECT_EQ(f.older, 1);
  EXPECT_EQ(f.undone, 1);
  EXPECT_EQ(f.tornUnacked, 1);
  EXPECT_EQ(f.tornAcked, 1);

  AppendLog al{3, 3};
  EXPECT_EQ(CheckArchive(al, {{0, 1}, {1, 1}, {2, 1}}).total(), 0);
  EXPECT_EQ(CheckArchive(al, {{0, 1}, {1, 1}, {2, 1}, {3, 1}}).total(), 0);
  Faults a = CheckArchive(al, {{0, 1}, {2, 2}, {7, 1}});
  EXPECT_EQ(a.archiveLost, 1);
  EXPECT_EQ(a.archiveTwice, 1);
  EXPECT_EQ(a.archiveInvented, 1);
}

std::string groupOf(long v) { return "g" + std::to_string(v % kGroups); }

std::string recordText(const std::string& key, long v) {
  return "K = \"" + key + "\"\nV = " + std::to_string(v) + "\nGrp = \"" + groupOf(v) + "\"\nOwner = \"submit01.example.org\"\nPad = \"" +
         std::string(120, 'p') + "\"\n";
}

// The value after "tag" in a record's text, up to a quote, newline or ';'.
std::string field(std::string_view rec, std::string_view tag) {
  const auto at = rec.find(tag);
  if (at == std::string_view::npos) return "";
  const auto from = at + tag.size();
  const auto end = rec.find_first_of("\"\n;]", from);
  return std::string(rec.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
}

// key -> version of the records constraint selects, with the keys read twice.
base::Result<std::map<std::string, State>> scan(const std::shared_ptr<dbrpc::Client>& c, const std::string& constraint,
                                               long* twice) {
  std::map<std::string, State> out;
  auto st = dbrpc::QueryRawProjectStream(c, kCtx, "jobs", constraint, 0, [&](std::string_view rec) {
    const std::string k = field(rec, "K = \"");
    const std::string v = field(rec, "V = ");
    if (out.contains(k) && twice != nullptr) ++*twice;
    out[k] = v.empty() ? State{-1} : State{std::atol(v.c_str())};
    return true;
  }, {"K", "V", "Grp"});
  if (!st) return std::unexpected(st.error());
  return out;
}

// Transactions of several keys, until the connection fails.
void runWriter(const std::shared_ptr<dbrpc::Client>& c, int w, std::atomic<long>& nextVersion,
               std::atomic<long>& ackedOps, WriterLog& log, std::vector<std::vector<std::string>>& sets,
               long& nextKey, std::uint64_t seed, const std::atomic<bool>& stop) {
  std::mt19937_64 rng(seed);
  while (!stop.load()) {
    Op op;
    const long v = nextVersion++;
    const int kind = static_cast<int>(rng() % 100);
    std::vector<std::string> live;
    for (const auto& [k, s] : log.acked)
      if (s) live.push_back(k);
    if (kind < 36 || live.size() < 12) {
      // 3 to 8 new keys, one set.
      const int n = 3 + static_cast<int>(rng() % 6);
      std::vector<std::string> set;
      for (int i = 0; i < n; i++) {
        const std::string k = "w" + std::to_string(w) + "-" + std::to_string(nextKey++);
        op.writes[k] = v;
        set.push_back(k);
      }
      sets.push_back(set);
    } else if (kind < 70) {
      // Six keys overwritten together.
      std::shuffle(live.begin(), live.end(), rng);
      for (std::size_t i = 0; i < 6 && i < live.size(); i++) op.writes[live[i]] = v;
    } else {
      // The live keys of a set made earlier, deleted together.
      for (int tries = 0; tries < 8 && op.writes.empty() && !sets.empty(); tries++) {
        const std::size_t at = rng() % sets.size();
        for (const auto& k : sets[at]) {
          auto it = log.acked.find(k);
          if (it != log.acked.end() && it->second) op.writes[k] = std::nullopt;
        }
        if (op.writes.empty()) {
          sets.erase(sets.begin() + static_cast<std::ptrdiff_t>(at));
        }
      }
      if (op.writes.empty()) continue;
    }
    log.inFlight = op;
    auto tx = dbrpc::BeginTable(c, kCtx, "jobs");
    if (!tx) return;
    base::Status st;
    for (const auto& [k, s] : op.writes) {
      if (!st) break;
      st = s ? tx->NewRovel(kCtx, k, recordText(k, *s)) : tx->DestroyRovel(kCtx, k);
    }
    if (st) st = tx->Commit(kCtx);
    if (!st) {
      // A conflict with a rewrite of the same keys: nothing was applied.
      if (base::As<rovel::db::ConflictError>(st.error()) != nullptr) {
        log.inFlight.reset();
        continue;
      }
      return;  // the server died: the outcome is unknown
    }
    for (const auto& [k, s] : op.writes) log.acked[k] = s;
    log.inFlight.reset();
    ackedOps++;
  }
}

class MaintTxnKill : public velmardb_home::AdminServerTest {
 protected:
  // VELMAR_KILL_LOOP_SERVER: another velmardb program to run the loop on (a
  // release build, for a long run).
  void SetUp() override {
    AdminServerTest::SetUp();
    if (const char* prog = std::getenv("VELMAR_KILL_LOOP_SERVER"); prog != nullptr && *prog != '\0')
      home_ = std::make_unique<velmardb_home::Home>(prog, tmp_.path());
  }

  // Every check of what the restarted server holds; what was read settles
  // the outcomes the kill left unknown.
  Faults check(const std::shared_ptr<dbrpc::Client>& c, std::vector<WriterLog>& logs, AppendLog& alog) {
    Faults f;
    long twice = 0;
    auto all = scan(c, "true", &twice);
    EXPECT_TRUE(all.has_value()) << (all ? "" : all.error().message());
    if (!all) return f;
    f.add(CheckTable(logs, *all));
    for (long i = 0; i < twice; i++) f.note(f.invented, "a key read twice by the full scan");
    // Each group's indexed query, and the grouped aggregates, against the scan.
    std::map<std::string, std::pair<long, long>> want;  // group -> count, sum
    for (const auto& [k, v] : *all) {
      if (!v) continue;
      auto& g = want[groupOf(*v)];
      g.first++;
      g.second += *v;
    }
    for (int g = 0; g < kGroups; g++) {
      const std::string grp = "g" + std::to_string(g);
      auto got = scan(c, "Grp == \"" + grp + "\"", nullptr);
      EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
      if (!got) continue;
      std::map<std::string, State> expect;
      for (const auto& [k, v] : *all)
        if (v && groupOf(*v) == grp) expect[k] = v;
      if (*got != expect)
        f.note(f.indexDisagree, "the indexed query of " + grp + " reads " + std::to_string(got->size()) +
                                    " records, the scan " + std::to_string(expect.size()));
    }
    agg::AggSpec count, sum;
    count.Func = agg::AggCount;
    count.Arg = "*";
    sum.Func = agg::AggSum;
    sum.Arg = "V";
    auto rows = dbrpc::AggregateTable(c, kCtx, "jobs", "true", {"Grp"}, {count, sum});
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
    if (rows) {
      std::map<std::string, std::pair<long, long>> got;
      for (const auto& r : *rows) {
        if (r.Group.size() != 1 || r.Values.size() != 2) continue;
        std::string g = r.Group[0];
        if (g.size() >= 2 && g.front() == '"') g = g.substr(1, g.size() - 2);
        got[g] = {std::lround(std::strtod(r.Values[0].c_str(), nullptr)),
                  std::lround(std::strtod(r.Values[1].c_str(), nullptr))};
      }
      if (got != want)
        f.note(f.aggDisagree, "the grouped aggregates disagree with the scan over " + std::to_string(want.size()) +
                                  " groups (" + std::to_string(got.size()) + " read)");
    }
    std::map<long, int> seen;
    auto st = dbrpc::QueryRawProjectStream(c, kCtx, "log", "true", 0, [&](std::string_view rec) {
      const std::string n = field(rec, "Seq = ");
      if (!n.empty()) seen[std::atol(n.c_str())]++;
      return true;
    }, {"Seq"});
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    if (st) f.add(CheckArchive(alog, seen));
    // What the restart shows settles what was in flight.
    for (WriterLog& w : logs) {
      if (w.inFlight) {
        for (const auto& [k, s] : w.inFlight->writes) w.acked.try_emplace(k, std::nullopt);
      }
      for (auto& [k, s] : w.acked) {
        auto it = all->find(k);
        s = it == all->end() ? State{} : it->second;
      }
      w.inFlight.reset();
    }
    if (alog.inFlight) {
      if (seen.contains(*alog.inFlight)) alog.acked = *alog.inFlight + 1;
      alog.inFlight.reset();
    }
    return f;
  }
};

TEST_F(MaintTxnKill, CommittedTransactionsSurviveKillsDuringEveryAction) {
  int kills = 12;
  if (const char* k = std::getenv("VELMAR_KILL_LOOP_KILLS")) kills = std::max(1, std::atoi(k));
  // Snapshots of a table kept in the clear are for the daemon level.
  configureAdmin("ALLOW_DAEMON = " + adminUser() + "\nVELMARDB_SEGMENT_SIZE = 16384\n");
  Process p;
  auto c = start(p);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(dbrpc::CreateTable(c, kCtx, "jobs").has_value());
  ASSERT_TRUE(dbrpc::AdminTable(c, kCtx, "jobs", "index.add.categorical", {"Grp"}).has_value());
  rovel::db::ArchiveConfig cfg;
  cfg.SegmentSize = 16384;
  cfg.CategoricalAttrs = {"Src"};
  ASSERT_TRUE(dbrpc::CreateArchiveTable(c, kCtx, "log", cfg).has_value());

  std::vector<WriterLog> logs(kWriters);
  std::vector<std::vector<std::vector<std::string>>> sets(kWriters);
  std::vector<long> nextKey(kWriters, 0);
  AppendLog alog;
  std::atomic<long> nextVersion{1}, ackedOps{0}, appends{0}, actionsRun{0}, snapshots{0};
  std::mt19937_64 rng(20261230);
  Faults total;
  int inFlightTxns = 0, cleanStops = 0, cleanStopFaults = 0;
  const std::vector<std::pair<std::string, std::string>> actions = {
      {"jobs", "compact"},       {"jobs", "rewrite"},        {"jobs", "codec.retrain"}, {"log", "rotate"},
      {"jobs", "index.reindex"}, {"jobs", "analyze"},        {"log", "codec.retrain"},  {"jobs", "schema.rebuild"},
      {"jobs", "hot.refresh"},   {"log", "index.reindex"}};
  std::size_t nextAction = 0;
  std::mutex snapErrMu;
  std::string snapErr;  // the last refused snapshot's error, guarded by snapErrMu
  for (int round = 0; round < kills; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> stop{false};
    const long before = ackedOps.load();
    // Connections first, so that a kill that lands early never meets a
    // login under way.
    std::vector<std::shared_ptr<dbrpc::Client>> conns;
    for (int i = 0; i < kWriters + 3; i++) {
      conns.push_back(connect());
      ASSERT_NE(conns.back(), nullptr);
    }
    std::vector<std::thread> ts;
    for (int w = 0; w < kWriters; w++)
      ts.emplace_back(runWriter, conns[w], w, std::ref(nextVersion), std::ref(ackedOps), std::ref(logs[w]),
                      std::ref(sets[w]), std::ref(nextKey[w]), rng(), std::cref(stop));
    ts.emplace_back([&, ac = conns[kWriters]] {
      while (!stop.load()) {
        const long n = alog.acked;
        alog.inFlight = n;
        const std::string text = "Seq = " + std::to_string(n) + "\nSrc = \"submit01.example.org\"\n";
        if (!dbrpc::ArchiveAppend(ac, kCtx, "log", text)) return;
        alog.acked = n + 1;
        alog.inFlight.reset();
        appends++;
      }
    });
    ts.emplace_back([&, mc = conns[kWriters + 1]] {
      while (!stop.load()) {
        const auto& [table, action] = actions[nextAction++ % actions.size()];
        bool ok = false;
        if (action == "rotate") {
          ok = dbrpc::ArchiveRotate(mc, kCtx, table).has_value();
        } else {
          ok = dbrpc::AdminTable(mc, kCtx, table, action, {}).has_value();
        }
        // A refusal (an action that wants arguments) is not the server's end.
        if (ok) actionsRun++;
        if (!ok) std::this_thread::sleep_for(20ms);
      }
    });
    ts.emplace_back([&, sc = conns[kWriters + 2]] {
      while (!stop.load()) {
        std::ostringstream out;
        if (auto st = dbrpc::SnapshotTable(sc, kCtx, "jobs", out); st) {
          snapshots++;
        } else {
          std::lock_guard l(snapErrMu);
          snapErr = st.error().message();
        }
        for (int i = 0; i < 20 && !stop.load(); i++) std::this_thread::sleep_for(50ms);
      }
    });
    velmardb_home::WaitFor([&] { return ackedOps.load() > before + 30; }, 120s);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 2000));
    const bool clean = round % 6 == 5;
    if (clean) {
      cleanStops++;
      const int code = terminate(p);
      if (code != 0) cleanStopFaults++;
      EXPECT_EQ(code, 0) << home_->log();
      p.kill();
    } else {
      p.kill();
    }
    stop = true;
    for (auto& t : ts) t.join();
    conns.clear();
    for (const WriterLog& w : logs) inFlightTxns += w.inFlight && w.inFlight->writes.size() > 1 ? 1 : 0;

    c = start(p);
    ASSERT_NE(c, nullptr);
    const Faults f = check(c, logs, alog);
    if (clean && f.total() > 0) cleanStopFaults++;
    // The figures go on over every stop; the log is shown for the first faulty one.
    for (const std::string& s : f.samples) ADD_FAILURE() << s;
    if (f.total() > 0 && total.total() == 0) ADD_FAILURE() << home_->log();
    total.add(f);
  }
  std::printf(
      "%d stops (%d clean, %d of them faulty): %ld acknowledged operations, %ld archive appends, %ld actions, "
      "%ld snapshots, %d transactions in flight at a stop; lost %ld, older values %ld, undone deletes %ld, torn "
      "acknowledged %ld, torn unacknowledged %ld, invented %ld, archive lost %ld / twice %ld / invented %ld, index "
      "disagreements %ld, aggregate disagreements %ld\n",
      kills, cleanStops, cleanStopFaults, ackedOps.load(), appends.load(), actionsRun.load(), snapshots.load(),
      inFlightTxns, total.lost, total.older, total.undone, total.tornAcked, total.tornUnacked, total.invented,
      total.archiveLost, total.archiveTwice, total.archiveInvented, total.indexDisagree, total.aggDisagree);
  if (!snapErr.empty()) std::printf("last refused snapshot: %s\n", snapErr.c_str());
  EXPECT_EQ(total.total(), 0);
  EXPECT_GT(ackedOps.load(), 30L * kills);
  EXPECT_GT(actionsRun.load(), 0);
  EXPECT_EQ(terminate(p), 0);
}

}  // namespace
