// Two real spoke velmardb processes whose `jobs` and `syncstatus` tables
// change under a client, and the follow harness (a hub in miniature) that
// follows both through runners into its hub tables with the mutable-table
// sink. Spokes and harness are killed with SIGKILL and restarted at random,
// and a spoke also restarts cleanly. Checked: whenever the harness dies, each
// stream's saved cursor names only writes the hub holds (the hub's rows plus
// the spoke's changes since that cursor equal the spoke's table); at the end
// the hub's rows under each jobqd's keys equal the spoke's table, each with
// its `JobqdName`; a heartbeat has `HubReceivedTime` only when it was
// received live; and a reconnect that replays rows the hub holds writes
// nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <random>
#include <set>

#include "base/temp_dir.h"
#include "rovel/ast/ast.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/record.h"
#include "rovel/watchfeed/watchfeed.h"
#include "server/federate/cursor_store.h"
#include "server/federate/hub_key.h"
#include "velmardb_home.h"
#include "watched_rows.h"

namespace {

using namespace velmardb_home;
using watched_rows::AttrsOf;
using watched_rows::CatchUp;
using watched_rows::Rows;

const std::vector<std::string> kTables = {"jobs", "syncstatus"};
// Attributes the hub adds to what the spoke sent.
const std::set<std::string> kHubAttrs = {"jobqdname", "hubreceivedtime"};

// What differs between the hub's rows of a jobqd (hub attributes left out)
// and the spoke's; empty when they are equal.
std::string diff(const Rows& hub, const Rows& spoke) {
  std::ostringstream out;
  for (const auto& [k, attrs] : spoke) {
    auto it = hub.find(k);
    if (it == hub.end()) {
      out << "missing " << k << "\n";
      continue;
    }
    auto h = it->second;
    for (const auto& a : kHubAttrs) h.erase(a);
    if (!attrs.contains("src")) h.erase("src");
    if (h != attrs) out << "differs " << k << "\n";
  }
  for (const auto& [k, _] : hub)
    if (!spoke.contains(k)) out << "phantom " << k << "\n";
  return out.str();
}

struct Spoke {
  std::string jobqd;
  std::unique_ptr<Home> home;
  Process proc;
  std::shared_ptr<rovel::dbrpc::Client> client;
  std::int64_t heartbeatSeq = 0;
  std::map<std::int64_t, std::int64_t> heartbeatWritten;  // seq -> Unix seconds when written
};

// One stream line of the harness's status file.
struct StreamStatus {
  bool connected = false, synced = false;
  long long upserts = 0, deletes = 0, identical = 0, resets = 0, phantoms = 0, eventAgeMs = -1;
};

class FederateFollow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    const std::vector<std::string> names = {"jobqd@submit01.example.org", "jobqd@Submit02.example.org"};
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string root = tmp_.Join("spoke" + std::to_string(i + 1));
      ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
      Spoke s;
      s.jobqd = names[i];
      s.home = std::make_unique<Home>(VELMARDB_PATH, root);
      s.home->configure(LocalUserAccess());
      spokes_.push_back(std::move(s));
    }
    ASSERT_EQ(::mkdir(tmp_.Join("harness").c_str(), 0755), 0);
    // The harness's client settings: it names itself as the local user.
    std::ofstream(tmp_.Join("harness/velmar_config"))
        << "UID_DOMAIN = example.org\nSEC_DEFAULT_AUTHENTICATION_METHODS = CLAIMTOBE\n"
           "SEC_DEFAULT_AUTHENTICATION = OPTIONAL\nSEC_DEFAULT_ENCRYPTION = OPTIONAL\n"
           "SEC_DEFAULT_INTEGRITY = OPTIONAL\n";
  }
  void TearDown() override {
    harness_.kill();
    for (auto& s : spokes_) {
      if (s.client) (void)s.client->Close();
      s.proc.kill();
    }
    if (HasFailure()) {
      std::cerr << "harness output:\n" << ReadText(tmp_.Join("harness/out")) << "\n";
      for (auto& s : spokes_) std::cerr << s.jobqd << " log tail:\n" << tail(s.home->log()) << "\n";
    }
  }
  static std::string tail(const std::string& text) {
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }

  void startSpoke(Spoke& s) {
    if (s.client) (void)s.client->Close();
    s.client = nullptr;
    std::string addr;
    auto c = s.home->startAndConnect(s.proc, &addr, LocalUser());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    s.client = *c;
    for (const auto& t : kTables) {
      auto made = rovel::dbrpc::CreateTable(s.client, base::Context::Background(), t);
      if (!made) {
        ASSERT_NE(made.error().message().find("exists"), std::string::npos) << made.error().message();
      }
    }
  }
  void killSpoke(Spoke& s, bool clean) {
    if (s.client) (void)s.client->Close();
    s.client = nullptr;
    if (clean) {
      ASSERT_EQ(Terminate(s.proc, 120s), 0);
    } else {
      s.proc.kill();
    }
  }

  void startHarness() {
    std::vector<std::string> args = {"federate_follow_harness", "--hub",    tmp_.Join("harness/hub"),
                                     "--cursors",               tmp_.Join("harness/cursors"),
                                     "--status",                statusPath(),
                                     "--flush-ms",              "10"};
    for (const auto& s : spokes_) {
      args.push_back("--spoke");
      args.push_back(s.jobqd + "=" + s.home->addressFile());
    }
    ::unlink(statusPath().c_str());
    harness_ = Spawn(FOLLOW_HARNESS_PATH, args, ChildEnv({"VELMAR_CONFIG=" + tmp_.Join("harness/velmar_config")}),
                     tmp_.Join("harness/out"));
    ASSERT_TRUE(harness_.running());
  }
  void stopHarness(bool clean) {
    if (clean) {
      ASSERT_EQ(Terminate(harness_, 300s), 0) << ReadText(tmp_.Join("harness/out"));
    } else {
      harness_.kill();
    }
  }
  std::string statusPath() { return tmp_.Join("harness/status"); }

  std::map<std::string, StreamStatus> streams() {
    std::map<std::string, StreamStatus> out;
    std::istringstream in(ReadText(statusPath()));
    for (std::string line; std::getline(in, line);) {
      std::istringstream ls(line);
      std::string word, table, jobqd;
      ls >> word >> table >> jobqd;
      StreamStatus st;
      while (ls >> word) {
        const auto eq = word.find('=');
        const std::string k = word.substr(0, eq);
        const long long v = std::stoll(word.substr(eq + 1));
        if (k == "connected") st.connected = v != 0;
        if (k == "synced") st.synced = v != 0;
        if (k == "upserts") st.upserts = v;
        if (k == "deletes") st.deletes = v;
        if (k == "identical") st.identical = v;
        if (k == "resets") st.resets = v;
        if (k == "phantoms") st.phantoms = v;
        if (k == "event_age_ms") st.eventAgeMs = v;
      }
      out[table + " " + jobqd] = st;
    }
    return out;
  }
  // Waits until every stream is synced and has applied nothing for a while.
  bool waitQuiet() {
    return WaitFor(
        [&] {
          auto m = streams();
          if (m.size() != spokes_.size() * kTables.size()) return false;
          for (const auto& [_, st] : m)
            if (!st.synced || st.eventAgeMs < 1500) return false;
          return true;
        },
        600s, 50ms);
  }

  // One random transaction on each table of a spoke (records in the line
  // syntax the write takes).
  void writeRound(Spoke& s, std::mt19937& rng) {
    const auto ctx = base::Context::Background();
    {
      auto tx = rovel::dbrpc::BeginTable(s.client, ctx, "jobs");
      ASSERT_TRUE(tx.has_value()) << tx.error().message();
      const int n = 1 + static_cast<int>(rng() % 40);
      for (int i = 0; i < n; ++i) {
        const std::string key = std::to_string(1 + rng() % 300) + ".0";
        if (rng() % 5 == 0) {
          ASSERT_TRUE(tx->DestroyRovel(ctx, key).has_value());
        } else {
          const std::string owner = rng() % 2 ? "alice" : "bob";
          auto put = tx->NewRovel(ctx, key,
                                  "Owner = \"" + owner + "\"\nJobStatus = " + std::to_string(1 + rng() % 5) +
                                      "\nCmd = \"/bin/sleep\"\nArgs = \"" + std::to_string(rng() % 1000) +
                                      "\"\nRequestMemory = " + std::to_string(rng() % 4096));
          ASSERT_TRUE(put.has_value()) << put.error().message();
        }
      }
      ASSERT_TRUE(tx->Commit(ctx).has_value());
    }
    {
      auto tx = rovel::dbrpc::BeginTable(s.client, ctx, "syncstatus");
      ASSERT_TRUE(tx.has_value()) << tx.error().message();
      if (rng() % 3 == 0) {
        ASSERT_TRUE(
            tx->NewRovel(ctx, "queue", "Name = \"queue\"\nOffset = " + std::to_string(rng() % 100000))
                .has_value());
      }
      ASSERT_TRUE(heartbeat(s, *tx));
      ASSERT_TRUE(tx->Commit(ctx).has_value());
    }
  }
  bool heartbeat(Spoke& s, rovel::dbrpc::Tx& tx) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const auto seq = ++s.heartbeatSeq;
    s.heartbeatWritten[seq] = now;
    return tx
        .NewRovel(base::Context::Background(), "status",
                  "Name = \"status\"\nHeartbeatSeq = " + std::to_string(seq) +
                      "\nHeartbeatTime = " + std::to_string(now))
        .has_value();
  }
  void writeHeartbeat(Spoke& s) {
    auto tx = rovel::dbrpc::BeginTable(s.client, base::Context::Background(), "syncstatus");
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(heartbeat(s, *tx));
    ASSERT_TRUE(tx->Commit(base::Context::Background()).has_value());
  }

  // The hub's rows of each (table, jobqd), read from its directory while the
  // harness is down, keyed by the spoke's key; every row checked for its
  // JobqdName and its key's prefix.
  std::map<std::string, Rows> hubRows() {
    std::map<std::string, Rows> out;
    rovel::db::CatalogConfig cc;
    cc.Dir = tmp_.Join("harness/hub");
    auto cat = rovel::db::Catalog::OpenCatalogConfig(cc);
    EXPECT_TRUE(cat.has_value()) << (cat ? "" : cat.error().message());
    if (!cat) return out;
    for (const auto& t : kTables) {
      auto [db, ok] = (*cat)->Table(t);
      if (!ok) continue;
      for (const auto& hubKey : db->Keys()) {
        auto rec = db->LookupRovel(hubKey);
        if (!rec) continue;
        auto attrs = AttrsOf(**rec);
        bool placed = false;
        for (const auto& s : spokes_) {
          const std::string prefix = federate::HubKey(s.jobqd, "");
          if (!hubKey.starts_with(prefix)) continue;
          EXPECT_EQ(attrs["jobqdname"], "\"" + s.jobqd + "\"") << t << " " << hubKey;
          out[t + " " + s.jobqd][hubKey.substr(prefix.size())] = attrs;
          placed = true;
        }
        EXPECT_TRUE(placed) << "a hub row of no jobqd: " << t << " " << hubKey;
      }
    }
    EXPECT_TRUE((*cat)->Close().has_value());
    return out;
  }

  // With the harness down and every spoke up and idle: each stream's saved
  // cursor, continued on the spoke, turns the hub's rows into the spoke's
  // table. A cursor past a write the hub did not commit would leave the
  // write out.
  void checkCursors() {
    auto hub = hubRows();
    for (auto& s : spokes_) {
      for (const auto& t : kTables) {
        auto store = federate::cursorStore(tmp_.Join("harness/cursors"), s.jobqd, {}, t);
        ASSERT_TRUE(store.has_value()) << store.error().message();
        auto cur = (*store)->Load();
        ASSERT_TRUE(cur.has_value()) << cur.error().message();
        Rows rows = hub[t + " " + s.jobqd], want;
        std::string err;
        ASSERT_TRUE(CatchUp(s.client, t, *cur, rows, &err)) << err;
        ASSERT_TRUE(CatchUp(s.client, t, "", want, &err)) << err;
        EXPECT_EQ(diff(rows, want), "") << t << " of " << s.jobqd << " from its saved cursor";
        ++cursorChecks_;
      }
    }
  }

  // At the end: the hub equals each spoke.
  void checkConverged() {
    auto hub = hubRows();
    for (auto& s : spokes_) {
      for (const auto& t : kTables) {
        Rows want;
        std::string err;
        ASSERT_TRUE(CatchUp(s.client, t, "", want, &err)) << err;
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(diff(hub[t + " " + s.jobqd], want), "") << t << " of " << s.jobqd;
      }
    }
  }
  // The hub's heartbeat row of a spoke.
  std::map<std::string, std::string> hubHeartbeat(const Spoke& s) {
    auto hub = hubRows();
    return hub["syncstatus " + s.jobqd]["status"];
  }

  base::TempDir tmp_;
  std::vector<Spoke> spokes_;
  Process harness_;
  int cursorChecks_ = 0;
};

TEST_F(FederateFollow, HubFollowsSpokesThroughKillsAndRestarts) {
  for (auto& s : spokes_) startSpoke(s);
  if (HasFatalFailure()) return;
  std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed() + 94);
  for (auto& s : spokes_) writeRound(s, rng);
  startHarness();
  if (HasFatalFailure()) return;

  bool cleanRestart = false;
  std::map<int, int> actions;
  for (int round = 0; round < 14 && !HasFatalFailure(); ++round) {
    for (auto& s : spokes_) writeRound(s, rng);
    if (HasFatalFailure()) return;
    // Now and then let the harness catch up, so that kills land in live
    // streams as well as in catch-ups.
    if (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 900));
    const int action = round == 6 ? 3 : static_cast<int>(rng() % 4);
    actions[action]++;
    switch (action) {
      case 0:  // the harness dies; its cursors must name only what it committed
        stopHarness(false);
        checkCursors();
        startHarness();
        break;
      case 1: {  // a spoke dies
        auto& s = spokes_[rng() % spokes_.size()];
        killSpoke(s, false);
        if (rng() % 2) {  // changes wait for the harness while it is down too
          stopHarness(false);
          startSpoke(s);
          writeRound(s, rng);
          startHarness();
        } else {
          startSpoke(s);
        }
        break;
      }
      case 2:  // both die
        stopHarness(false);
        killSpoke(spokes_[0], false);
        startSpoke(spokes_[0]);
        startHarness();
        break;
      case 3: {  // a clean restart of a spoke: its streams reset
        auto& s = spokes_[rng() % spokes_.size()];
        killSpoke(s, true);
        startSpoke(s);
        cleanRestart = true;
        break;
      }
      default: break;
    }
  }
  if (HasFatalFailure()) return;
  EXPECT_TRUE(cleanRestart);
  std::cerr << "harness killed " << actions[0] << ", a spoke killed " << actions[1] << ", both killed " << actions[2]
            << ", clean spoke restarts " << actions[3] << "\n";

  // The end: the hub settles and equals each spoke.
  ASSERT_TRUE(waitQuiet()) << ReadText(statusPath());
  stopHarness(true);
  checkConverged();
  checkCursors();
  EXPECT_GT(cursorChecks_, 0);

  // A heartbeat written while the hub is away arrives in a catch-up and has
  // no receipt time.
  writeHeartbeat(spokes_[0]);
  startHarness();
  ASSERT_TRUE(waitQuiet()) << ReadText(statusPath());
  stopHarness(true);
  auto hb = hubHeartbeat(spokes_[0]);
  EXPECT_EQ(hb["heartbeatseq"], std::to_string(spokes_[0].heartbeatSeq));
  EXPECT_FALSE(hb.contains("hubreceivedtime")) << hb["hubreceivedtime"];

  // One written while the hub follows live is stamped when it arrived.
  startHarness();
  ASSERT_TRUE(waitQuiet()) << ReadText(statusPath());
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  writeHeartbeat(spokes_[0]);
  ASSERT_TRUE(WaitFor([&] { return streams()["syncstatus " + spokes_[0].jobqd].eventAgeMs < 1000; }, 300s, 20ms));
  ASSERT_TRUE(waitQuiet()) << ReadText(statusPath());
  stopHarness(true);
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  hb = hubHeartbeat(spokes_[0]);
  EXPECT_EQ(hb["heartbeatseq"], std::to_string(spokes_[0].heartbeatSeq));
  ASSERT_TRUE(hb.contains("hubreceivedtime"));
  const auto received = std::stoll(hb["hubreceivedtime"]);
  EXPECT_GE(received, before);
  EXPECT_LE(received, after);
  // The other spoke's heartbeat, if stamped, was not stamped before it was written.
  auto other = hubHeartbeat(spokes_[1]);
  if (other.contains("hubreceivedtime")) {
    const auto seq = std::stoll(other["heartbeatseq"]);
    EXPECT_GE(std::stoll(other["hubreceivedtime"]), spokes_[1].heartbeatWritten[seq]);
  }

  // A clean spoke restart replays every row the hub holds: nothing is
  // written, nothing swept, and the heartbeat's receipt time stays. Only a
  // syncstatus row that is no heartbeat yet was stamped when it arrived live
  // is written again, its stamp dropped, as any replayed row loses it.
  std::map<std::string, std::int64_t> restamped;
  auto held = hubRows();
  for (const auto& [key, attrs] : held["syncstatus " + spokes_[0].jobqd])
    if (attrs.contains("hubreceivedtime") && !attrs.contains("heartbeatseq")) restamped["syncstatus"]++;
  killSpoke(spokes_[0], true);
  startSpoke(spokes_[0]);
  startHarness();
  ASSERT_TRUE(waitQuiet()) << ReadText(statusPath());
  auto st = streams();
  for (const auto& t : kTables) {
    const auto& ss = st[t + " " + spokes_[0].jobqd];
    EXPECT_EQ(ss.upserts, restamped[t]) << t << "\n" << ReadText(statusPath());
    EXPECT_EQ(ss.deletes, 0) << t;
    EXPECT_EQ(ss.phantoms, 0) << t;
    std::cerr << t << " after the clean restart: resets=" << ss.resets << " identical=" << ss.identical << "\n";
  }
  stopHarness(true);
  EXPECT_EQ(hubHeartbeat(spokes_[0])["hubreceivedtime"], std::to_string(received));
  held = hubRows();
  for (const auto& [key, attrs] : held["syncstatus " + spokes_[0].jobqd])
    if (!attrs.contains("heartbeatseq")) {
      EXPECT_FALSE(attrs.contains("hubreceivedtime")) << key;
    }
  checkConverged();
}

}  // namespace
