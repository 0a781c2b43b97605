// The velmardb program as its users meet it: started in a temporary directory
// on a free loopback port, found through its address file, written and read
// through the database protocol, refused a second instance and a malformed
// command line, shut down by SIGTERM, killed with SIGKILL while writing, and
// started again on the same directory. Every process started is killed and
// reaped also when a check fails.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rovel/collections/wire/decode.h"
#include "rovel/dbrpc/client/cursor_client.h"
#include "rovel/dbrpc/client/key_proof_client.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/client/value_batch_client.h"
#include "rovel/dbrpc/client/wire_rows_client.h"
#include "rovel/record.h"
#include "server_fixture.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::ExitCode;
using velmardb_home::Home;
using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();

std::string keyOf(int i) { return "job" + std::to_string(1000 + i) + ".submit01.example.org"; }
// In the old line syntax the write operations take.
std::string recordOf(int i) {
  return "Owner = \"alice\"\nClusterId = " + std::to_string(i) + "\nCmd = \"/bin/sleep\"\n";
}

// Commits records from..to-1 in one transaction.
base::Status commitRange(const std::shared_ptr<dbrpc::Client>& c, int from, int to) {
  auto tx = dbrpc::Begin(c, kCtx);
  if (!tx) return std::unexpected(tx.error());
  for (int i = from; i < to; i++) {
    if (auto st = tx->NewRovel(kCtx, keyOf(i), recordOf(i)); !st) return st;
  }
  return tx->Commit(kCtx);
}

std::set<std::string> allKeys(const std::shared_ptr<dbrpc::Client>& c) {
  std::set<std::string> keys;
  auto got = dbrpc::QueryKeysTable(c, kCtx, "ads", "true");
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
  if (got) keys.insert(got->begin(), got->end());
  return keys;
}

// The next upsert of key on the watch, skipping other events; its cursor,
// or empty when none came within the limit.
std::string awaitUpsert(dbrpc::WatchHandle& w, const std::string& key, std::string* firstKey = nullptr) {
  auto [ctx, cancel] = base::Context::WithTimeout(kCtx, 20s);
  dbrpc::WatchEvent ev;
  while (w.Events->Next(ctx, ev)) {
    if (ev.Kind != 0) continue;
    if (firstKey != nullptr && firstKey->empty()) *firstKey = ev.Key;
    if (ev.Key == key) {
      cancel();
      return ev.Cursor;
    }
  }
  cancel();
  return "";
}

// What a watch delivers up to its first "synced" event: whether it began
// with a reset, and the keys of the upserts before the synced event.
struct CatchUp {
  bool reset = false;
  bool synced = false;
  std::set<std::string> keys;
};

CatchUp catchUp(dbrpc::WatchHandle& w) {
  auto [ctx, cancel] = base::Context::WithTimeout(kCtx, 20s);
  CatchUp out;
  dbrpc::WatchEvent ev;
  while (!out.synced && w.Events->Next(ctx, ev)) {
    if (ev.Kind == 2) out.reset = true;
    if (ev.Kind == 3) out.synced = true;
    if (ev.Kind == 0) out.keys.insert(ev.Key);
  }
  cancel();
  return out;
}

class ServerProgram : public velmardb_home::ServerTest {};

TEST_F(ServerProgram, ServesWritesAndReadsThemBack) {
  Process p;
  auto c = startAndConnect(p);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(commitRange(c, 0, 20).has_value());

  auto rows = dbrpc::QueryTable(c, kCtx, "ads", "ClusterId >= 15", 0);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->size(), 5u);
  for (const auto& r : *rows) EXPECT_NE(r.find("Owner = \"alice\""), std::string::npos) << r;

  std::set<std::string> want;
  for (int i = 0; i < 20; i++) want.insert(keyOf(i));
  EXPECT_EQ(allKeys(c), want);

  auto raw = dbrpc::QueryRawTable(c, kCtx, "ads", "ClusterId == 7", 0);
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  ASSERT_EQ(raw->size(), 1u);
  EXPECT_NE((*raw)[0].find("ClusterId = 7"), std::string::npos) << (*raw)[0];
  EXPECT_NE((*raw)[0].find("Cmd = \"/bin/sleep\""), std::string::npos) << (*raw)[0];

  auto w = dbrpc::Watch(c, kCtx, "");
  ASSERT_TRUE(w.has_value()) << w.error().message();
  // Changes after the catch-up arrive live, each with its cursor.
  ASSERT_TRUE(catchUp(*w).synced);
  ASSERT_TRUE(commitRange(c, 20, 21).has_value());
  const std::string cursor = awaitUpsert(*w, keyOf(20));
  EXPECT_FALSE(cursor.empty());
  w->Stop();

  // Records committed by a second client are seen by the first, and a watch
  // resumed from the cursor on the second connection continues after it.
  auto c2 = velmardb_home::Connect(addr_);
  ASSERT_TRUE(c2.has_value()) << c2.error().message();
  ASSERT_TRUE(commitRange(*c2, 21, 23).has_value());
  EXPECT_EQ(allKeys(c).size(), 23u);
  auto resumed = dbrpc::Watch(*c2, kCtx, cursor);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
  std::string first;
  EXPECT_FALSE(awaitUpsert(*resumed, keyOf(22), &first).empty());
  EXPECT_TRUE(first == keyOf(21) || first == keyOf(22)) << "the resumed watch began at " << first;
  resumed->Stop();
  EXPECT_EQ(terminate(p), 0) << home_->log();
}

// The bulk reads against the real binary: typed value batches with and
// without string dictionaries, wire-form rows through the per-stream name
// table, and a listing page by page.
TEST_F(ServerProgram, ServesBulkReads) {
  Process p;
  auto c = startAndConnect(p);
  ASSERT_NE(c, nullptr);
  constexpr int kRecords = 250;
  ASSERT_TRUE(commitRange(c, 0, kRecords).has_value());

  for (bool dict : {false, true}) {
    std::set<int64_t> ids;
    int64_t owners = 0;
    auto st = dbrpc::QueryValuesStreamOpts(c, kCtx, "ads", "ClusterId >= 50", 0, false, {"ClusterId", "Owner"},
                                           {.Dictionary = dict}, [&](const dbrpc::ValueBatch& b) {
                                             for (int64_t r = 0; r < b.Rows; r++) {
                                               const rovel::Value id = b.ValueAt(0, r);
                                               const rovel::Value owner = b.ValueAt(1, r);
                                               EXPECT_TRUE(id.IsInteger());
                                               EXPECT_TRUE(owner.IsString());
                                               if (auto v = id.IntValue()) ids.insert(*v);
                                               if (auto v = owner.StringValue()) owners += *v == "alice";
                                             }
                                             return true;
                                           });
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(ids.size(), static_cast<size_t>(kRecords - 50)) << "dictionary " << dict;
    EXPECT_EQ(owners, kRecords - 50);
  }

  std::set<std::string> cmds;
  int wireRows = 0;
  auto wst = dbrpc::QueryRawWireStream(c, kCtx, "ads", "ClusterId < 100", 0, false, {"ClusterId", "Cmd"},
                                       [&](std::string_view row) {
                                         auto tree = rovel::wire::Decode(row, nullptr);
                                         EXPECT_TRUE(tree.has_value());
                                         if (tree) cmds.insert(rovel::Rovel::FromAST(*tree)->String());
                                         wireRows++;
                                         return true;
                                       });
  ASSERT_TRUE(wst.has_value()) << wst.error().message();
  EXPECT_EQ(wireRows, 100);
  EXPECT_EQ(cmds.size(), 100u);  // each record text is its own, ClusterId differs
  for (const auto& t : cmds) EXPECT_NE(t.find("/bin/sleep"), std::string::npos) << t;

  // Pages of 100, 100 and 50 list every record once.
  std::set<std::string> listed;
  std::vector<size_t> pages;
  rovel::db::SeqCursor at;
  for (int guard = 0; guard < 20; guard++) {
    auto page = dbrpc::QueryRawProjectedFromSeq(c, kCtx, "ads", "true", 100, {"ClusterId"}, at);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    if (!page->Texts.empty()) pages.push_back(page->Texts.size());
    listed.insert(page->Texts.begin(), page->Texts.end());
    if (!page->Page.More) break;
    at = page->Page.Next;
  }
  EXPECT_EQ(listed.size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(pages, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(terminate(p), 0) << home_->log();
}

TEST_F(ServerProgram, BadRequestsGetTheirErrorTexts) {
  Process p;
  auto c = startAndConnect(p);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(commitRange(c, 0, 3).has_value());

  struct Case {
    std::string table, constraint, text;  // text: what the error begins with
  };
  const Case cases[] = {
      {"ads", "ClusterId >", "dbrpc: rovel-db: bad constraint \"ClusterId >\": parse error at line 1, col 11: "},
      {"nosuch", "true", "dbrpc: no such table: nosuch"},
  };
  for (const auto& tc : cases) {
    auto rows = dbrpc::QueryTable(c, kCtx, tc.table, tc.constraint, 0);
    ASSERT_FALSE(rows.has_value()) << tc.table;
    EXPECT_TRUE(rows.error().message().starts_with(tc.text)) << rows.error().message();
    auto keys = dbrpc::QueryKeysTable(c, kCtx, tc.table, tc.constraint);
    ASSERT_FALSE(keys.has_value()) << tc.table;
    EXPECT_TRUE(keys.error().message().starts_with(tc.text)) << keys.error().message();
  }

  // The session goes on after the refusals.
  EXPECT_EQ(allKeys(c).size(), 3u);
  EXPECT_EQ(terminate(p), 0) << home_->log();
}

TEST_F(ServerProgram, SecondServerOnTheDirectoryIsRefused) {
  Process first;
  auto c = startAndConnect(first);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(commitRange(c, 0, 2).has_value());

  Process second = home_->start({"-listen", "127.0.0.1:0"}, "out2");
  ASSERT_TRUE(second.running());
  EXPECT_EQ(ExitCode(second.wait(60s)), 1);
  const std::string want = "velmardb: another velmardb process is already using database dir \"" + home_->dbDir() +
                           "\" (lock velmardb.lock is held); refusing to start a second instance (two daemons on "
                           "one directory would corrupt it)";
  const std::string said = velmardb_home::ReadText(home_->root() + "/out2") + home_->log();
  EXPECT_NE(said.find(want), std::string::npos) << said;

  // The first goes on untouched, and the lock file names it.
  EXPECT_EQ(velmardb_home::ReadText(home_->dbDir() + "/velmardb.lock"), std::to_string(first.pid()) + "\n");
  EXPECT_EQ(allKeys(c).size(), 2u);
  EXPECT_EQ(velmardb_home::AddressOf(velmardb_home::ReadText(home_->addressFile())), addr_);
  EXPECT_EQ(terminate(first), 0) << home_->log();
}

TEST_F(ServerProgram, MalformedCommandLineExitsWithStatusTwo) {
  struct Case {
    std::vector<std::string> flags;
  };
  const Case cases[] = {{{"-no-such-flag"}}, {{"-listen"}}, {{"-version=maybe"}}};
  int n = 0;
  for (const auto& tc : cases) {
    const std::string out = "out-flag" + std::to_string(n++);
    Process p = home_->start(tc.flags, out);
    ASSERT_TRUE(p.running());
    EXPECT_EQ(ExitCode(p.wait(30s)), 2) << tc.flags[0] << ": " << velmardb_home::ReadText(home_->root() + "/" + out);
    EXPECT_FALSE(velmardb_home::ReadText(home_->root() + "/" + out).empty()) << tc.flags[0];
  }
  // Nothing was opened.
  struct stat st {};
  EXPECT_NE(::stat((home_->dbDir() + "/velmardb.lock").c_str(), &st), 0);
}

TEST_F(ServerProgram, TermClosesInOrderAndARestartKeepsEverything) {
  std::string cursor;
  {
    Process p;
    auto c = startAndConnect(p);
    ASSERT_NE(c, nullptr);
    auto w = dbrpc::Watch(c, kCtx, "");
    ASSERT_TRUE(w.has_value()) << w.error().message();
    ASSERT_TRUE(catchUp(*w).synced);
    ASSERT_TRUE(commitRange(c, 0, 10).has_value());
    cursor = awaitUpsert(*w, keyOf(9));
    ASSERT_FALSE(cursor.empty());
    w->Stop();
    // Committed after the cursor: a watch resumed from it sees these first.
    ASSERT_TRUE(commitRange(c, 10, 12).has_value());

    const pid_t pid = p.pid();
    EXPECT_EQ(terminate(p), 0) << home_->log();
    EXPECT_EQ(home_->countLines({"store closed"}), 1) << home_->log();
    EXPECT_EQ(home_->countLines({"store closed", " seconds=", " stop-reaper=", " drain-rpc=", " close-catalog="}), 1)
        << home_->log();
    EXPECT_EQ(home_->countLines({"closing store"}), 1) << home_->log();
    struct stat st {};
    EXPECT_NE(::stat(home_->addressFile().c_str(), &st), 0) << "address file left behind";
    // The lock file stays, unlocked, with the last holder's id.
    EXPECT_EQ(velmardb_home::ReadText(home_->dbDir() + "/velmardb.lock"), std::to_string(pid) + "\n");
  }

  Process p;
  auto c = startAndConnect(p);
  ASSERT_NE(c, nullptr);
  std::set<std::string> want;
  for (int i = 0; i < 12; i++) want.insert(keyOf(i));
  EXPECT_EQ(allKeys(c), want);
  auto rows = dbrpc::QueryTable(c, kCtx, "ads", "ClusterId == 11", 0);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_NE((*rows)[0].find("ClusterId = 11"), std::string::npos);

  // The table keeps no watch retention, so its watch epoch does not outlive
  // the process: a cursor of the earlier run resets and the watch catches up
  // with the whole table, nothing left out, then follows live changes.
  auto w = dbrpc::Watch(c, kCtx, cursor);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  const CatchUp caught = catchUp(*w);
  EXPECT_TRUE(caught.synced);
  EXPECT_TRUE(caught.reset);
  EXPECT_EQ(caught.keys, want);
  ASSERT_TRUE(commitRange(c, 12, 13).has_value());
  EXPECT_FALSE(awaitUpsert(*w, keyOf(12)).empty());
  w->Stop();
  EXPECT_EQ(terminate(p), 0) << home_->log();
}

TEST_F(ServerProgram, KillDuringWritesKeepsEveryAcknowledgedCommit) {
  std::vector<std::string> acked;
  {
    Process p;
    auto c = startAndConnect(p);
    ASSERT_NE(c, nullptr);
    std::mutex mu;  // guards acked
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; t++) {
      writers.emplace_back([&, t] {
        auto own = velmardb_home::Connect(addr_);
        if (!own) return;
        for (int i = 0; !stop.load(); i++) {
          const int n = t * 1'000'000 + i;
          if (!commitRange(*own, n, n + 1)) return;
          std::lock_guard l(mu);
          acked.push_back(keyOf(n));
        }
      });
    }
    ASSERT_TRUE(velmardb_home::WaitFor(
        [&] {
          std::lock_guard l(mu);
          return acked.size() >= 200;
        },
        60s));
    p.kill();
    stop = true;
    for (auto& w : writers) w.join();
  }
  ASSERT_GE(acked.size(), 200u);

  Process p;
  auto c = startAndConnect(p);
  ASSERT_NE(c, nullptr);
  const auto have = allKeys(c);
  int missing = 0;
  for (const auto& k : acked) missing += have.contains(k) ? 0 : 1;
  EXPECT_EQ(missing, 0) << "of " << acked.size() << " acknowledged commits";
  EXPECT_EQ(terminate(p), 0) << home_->log();
}

// Two records whose Key is their row key, and the first of them moved.
base::Status putKeyed(const std::shared_ptr<dbrpc::Client>& c, bool moved) {
  auto tx = dbrpc::Begin(c, kCtx);
  if (!tx) return std::unexpected(tx.error());
  if (auto st = tx->NewRovel(kCtx, "job1", moved ? "Key = \"moved\"\n" : "Key = \"job1\"\n"); !st) return st;
  if (!moved)
    if (auto st = tx->NewRovel(kCtx, "job2", "Key = \"job2\"\n"); !st) return st;
  return tx->Commit(kCtx);
}

std::set<std::string, std::less<>> doubtfulKeys(const std::shared_ptr<dbrpc::Client>& c) {
  auto got = dbrpc::KeyProofOf(c, kCtx, "ads", "Key");
  EXPECT_TRUE(got.has_value() && got->has_value() && (*got)->Proof.has_value());
  if (!got || !*got || !(*got)->Proof) return {"<no proof>"};
  return (*got)->Proof->Doubtful;
}

// The server's key proof kept by a clean stop is adopted by the next start;
// after a SIGKILL there is none, and the file of an earlier stop is refused.
TEST_F(ServerProgram, KeyProofOutlivesACleanStopOnly) {
  const std::string file = home_->dbDir() + "/key_proofs.saved";
  std::string stale;
  {
    Process p;
    auto c = startAndConnect(p);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(putKeyed(c, false).has_value());
    EXPECT_EQ(doubtfulKeys(c), (std::set<std::string, std::less<>>{}));
    EXPECT_EQ(terminate(p), 0) << home_->log();
    EXPECT_EQ(home_->countLines({"kept key proofs for the next start", "proofs=1"}), 1) << home_->log();
    stale = velmardb_home::ReadText(file);
    ASSERT_FALSE(stale.empty());
  }
  {
    Process p;
    auto c = startAndConnect(p);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(home_->countLines({"adopted key proofs of the last stop", "proofs=1"}), 1) << home_->log();
    struct stat st {};
    EXPECT_NE(::stat(file.c_str(), &st), 0) << "the kept proofs outlive the start";
    EXPECT_EQ(doubtfulKeys(c), (std::set<std::string, std::less<>>{}));
    ASSERT_TRUE(putKeyed(c, true).has_value());
    p.kill();
    EXPECT_NE(::stat(file.c_str(), &st), 0) << "a killed server left proofs behind";
  }
  // A file left from before the killed run's write.
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(stale.data(), static_cast<std::streamsize>(stale.size()));
  }
  Process p;
  auto c = startAndConnect(p);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(home_->countLines({"adopted key proofs of the last stop", "proofs=1"}), 1) << home_->log();
  EXPECT_EQ(doubtfulKeys(c), (std::set<std::string, std::less<>>{"job1"}));
  EXPECT_EQ(terminate(p), 0) << home_->log();
}

}  // namespace
