// Replication through real velmardb programs on loopback: a consistent group
// of three (one bootstraps, two join through it), and a leader with one
// follower. Every server is started in a temporary home on a free port and
// killed on every way out.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "ha/consistent/consistent.h"
#include "rovel/db/archive_config.h"
#include "rovel/dbrpc/client/agg_client.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/features.h"
#include "rovel/record.h"
#include "server/control_record.h"
#include "server/ha/ha_runtime.h"
#include "tolvan/security/security.h"
#include "node_group.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::Home;
using velmardb_home::Process;
using node_group::Node;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();
// Generous: a loaded machine slows elections and catch-up, never fails them.
constexpr auto kLimit = 300s;


// The servers authenticate to each other as the local user through the file
// system and hold DAEMON; the test's client names itself alice, a writer.
std::string access() {
  const std::string me = velmardb_home::LocalUser() + "@example.org/127.0.0.1";
  return "SEC_DEFAULT_AUTHENTICATION_METHODS = FS, CLAIMTOBE\n"
         "SEC_CLIENT_AUTHENTICATION_METHODS = FS, CLAIMTOBE\n"
         "FS_ROOT_TO_VELMAR = false\n"
         "ALLOW_READ = */127.0.0.1\n"
         "ALLOW_WRITE = " + me + ", alice@example.org/127.0.0.1, unauthenticated@unmapped/127.0.0.1\n" +
         "ALLOW_DAEMON = " + me + "\n";
}

// The client security of the test's control requests: alice by name.
tolvan::security::SecurityConfig aliceSecurity() {
  tolvan::security::SecurityConfig cc;
  cc.AuthMethods = {"CLAIMTOBE"};
  cc.User = "alice";
  cc.Authentication = "OPTIONAL";
  cc.Encryption = "PREFERRED";
  cc.Integrity = "PREFERRED";
  return cc;
}

base::Result<std::shared_ptr<rovel::Rovel>> ask(const std::string& addr, const rovel::Rovel& request) {
  auto [ctx, cancel] = base::Context::WithTimeout(kCtx, 60s);
  auto r = server::askControl(ctx, addr, server::kRaftControlCommand, aliceSecurity(), request);
  cancel();
  return r;
}

consistent::ControlClient aliceControl(const std::string& first) {
  consistent::ControlClient c;
  c.Addr = first;
  c.Exchange = [](const base::ContextPtr& ctx, const std::string& addr, const rovel::Rovel& request) {
    return server::askControl(ctx, addr, server::kRaftControlCommand, aliceSecurity(), request);
  };
  return c;
}

base::Status writeKey(const std::shared_ptr<dbrpc::Client>& c, const std::string& table, const std::string& key,
                      const std::string& text) {
  auto tx = dbrpc::BeginTable(c, kCtx, table);
  if (!tx) return std::unexpected(tx.error());
  if (auto st = tx->NewRovel(kCtx, key, text); !st) return st;
  return tx->Commit(kCtx);
}

// A batch that stores one record.
consistent::Batch oneRecord(const std::string& table, const std::string& key, const std::string& text) {
  consistent::Batch b = consistent::NewBatch();
  consistent::Op op;
  op.Kind = consistent::OpNewRovel;
  op.Table = table;
  op.Key = key;
  op.Value = text;
  b.Ops.push_back(op);
  return b;
}

std::set<std::string> keysOf(const std::shared_ptr<dbrpc::Client>& c, const std::string& table) {
  auto keys = dbrpc::QueryKeysTable(c, kCtx, table, "true");
  if (!keys) return {};
  return {keys->begin(), keys->end()};
}

class HAE2E : public node_group::NodeGroup {
 protected:
  HAE2E() : NodeGroup(VELMARDB_PATH) {}

  std::shared_ptr<dbrpc::Client> connect(const Node& n) {
    auto c = velmardb_home::Connect(n.addr, "alice");
    EXPECT_TRUE(c.has_value()) << n.name << ": " << (c ? "" : c.error().message());
    return c ? *c : nullptr;
  }

  // The group's leader as node addr answers; empty while none is known.
  std::string leaderSeenBy(const Node& n) {
    auto req = rovel::Rovel::New();
    req->InsertAttrString("ControlOp", "leader");
    auto reply = ask(n.addr, *req);
    if (!reply || !(*reply)->EvaluateAttrBool("Result").value_or(false)) return "";
    return (*reply)->EvaluateAttrString("LeaderAddress").value_or("");
  }

  // Whether key of table reads back on n, within the limit.
  bool appearsOn(Node& n, const std::string& table, const std::string& key) {
    return velmardb_home::WaitFor(
        [&] {
          auto c = velmardb_home::Connect(n.addr, "alice");
          if (!c) return false;
          const bool found = keysOf(*c, table).contains(key);
          (void)(*c)->Close();
          return found;
        },
        kLimit, 200ms);
  }

};

std::string consistentSettings(const std::string& id, const std::string& extra) {
  return access() + "VELMARDB_HA_MODE = consistent\nVELMARDB_NODE_ID = " + id + "\n" + extra;
}

TEST_F(HAE2E, ConsistentGroupOfThreeReplicatesRedirectsAndCatchesUp) {
  Node& n1 = addNode("n1");
  Node& n2 = addNode("n2");
  Node& n3 = addNode("n3");
  n1.home->configure(consistentSettings("n1", "VELMARDB_RAFT_BOOTSTRAP = true\n"));
  for (Node* n : {&n2, &n3}) {
    n->home->configure(consistentSettings(n->name, "VELMARDB_RAFT_SEED = " + n1.addr + "\n"));
  }
  ASSERT_TRUE(start(n1));
  ASSERT_TRUE(velmardb_home::WaitFor([&] { return !leaderSeenBy(n1).empty(); }, kLimit, 100ms));
  ASSERT_TRUE(start(n2));
  ASSERT_TRUE(start(n3));
  for (Node* n : {&n2, &n3}) {
    ASSERT_TRUE(velmardb_home::WaitFor([&] { return n->home->countLines({"consistent HA: joined cluster"}) > 0; },
                                       kLimit, 100ms))
        << n->name << " did not join";
    ASSERT_TRUE(velmardb_home::WaitFor([&] { return leaderSeenBy(*n) == n1.addr; }, kLimit, 100ms))
        << n->name << " does not follow n1";
  }

  // A write through the database protocol on the leader reaches all three.
  {
    auto c = connect(n1);
    ASSERT_TRUE(c);
    ASSERT_TRUE(dbrpc::CreateTable(c, kCtx, "jobs").has_value());
    auto st = writeKey(c, "jobs", "job.1", "Owner = \"alice\"\nJobStatus = 2");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    (void)c->Close();
  }
  for (Node* n : {&n1, &n2, &n3}) EXPECT_TRUE(appearsOn(*n, "jobs", "job.1")) << n->name;

  // A batch sent to a follower through the control command is redirected to
  // the leader and applied everywhere.
  {
    consistent::Batch b = oneRecord("jobs", "job.2", "Owner = \"bob\"");
    auto st = aliceControl(n3.addr).Apply(kCtx, b);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  for (Node* n : {&n1, &n2, &n3}) EXPECT_TRUE(appearsOn(*n, "jobs", "job.2")) << n->name;

  // A writer may not add members.
  {
    auto req = consistent::BuildRegisterRequest("intruder", "127.0.0.1:1");
    auto reply = ask(n1.addr, *req);
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_FALSE((*reply)->EvaluateAttrBool("Result").value_or(true));
    EXPECT_EQ((*reply)->EvaluateAttrString("ErrorString").value_or(""), server::kRegisterRefusal);
  }

  // The group replicates wire-form writes as they came.
  {
    auto c = connect(n1);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Supports("wirewrites"), dbrpc::Support::Yes);
    (void)c->Close();
  }

  // A member killed outright misses writes and catches up after its restart.
  n3.proc.kill();
  {
    const std::string leader = leaderSeenBy(n1);
    ASSERT_FALSE(leader.empty());
    consistent::Batch b = oneRecord("jobs", "job.3", "Owner = \"carol\"");
    auto st = aliceControl(n1.addr).Apply(kCtx, b);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  EXPECT_TRUE(appearsOn(n2, "jobs", "job.3"));
  ASSERT_TRUE(start(n3));
  EXPECT_TRUE(appearsOn(n3, "jobs", "job.3"));
  EXPECT_TRUE(appearsOn(n3, "jobs", "job.1"));
}

TEST_F(HAE2E, ConsistentWithSnapshotVersionOneRefusesWireWrites) {
  Node& n = addNode("solo");
  n.home->configure(consistentSettings("solo", "VELMARDB_RAFT_BOOTSTRAP = true\nVELMARDB_SNAPSHOT_WRITE_VERSION = 1\n"));
  ASSERT_TRUE(start(n));
  ASSERT_TRUE(velmardb_home::WaitFor([&] { return !leaderSeenBy(n).empty(); }, kLimit, 100ms));
  auto c = connect(n);
  ASSERT_TRUE(c);
  ASSERT_TRUE(dbrpc::CreateTable(c, kCtx, "jobs").has_value());
  EXPECT_EQ(c->Supports("wirewrites"), dbrpc::Support::No);
  auto tx = dbrpc::BeginTable(c, kCtx, "jobs");
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  auto ad = rovel::Rovel::New();
  ad->InsertAttrString("Owner", "alice");
  auto st = tx->NewRovelWire(kCtx, "job.1", *ad);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), dbrpc::ErrWireWritesUnsupported)) << st.error().message();
  // Text writes still go through the log.
  EXPECT_TRUE(writeKey(c, "jobs", "job.2", "Owner = \"alice\"").has_value());
  EXPECT_TRUE(keysOf(c, "jobs").contains("job.2"));
  (void)c->Close();
}

TEST_F(HAE2E, InvalidSettingsStopTheServer) {
  Node& n = addNode("bad");
  n.home->configure(access() + "VELMARDB_HA_MODE = primary\n");
  n.proc = n.home->start({"-listen", n.addr});
  ASSERT_TRUE(n.proc.running());
  const int code = velmardb_home::ExitCode(n.proc.wait(kLimit));
  EXPECT_NE(code, 0);
  EXPECT_NE((n.home->out() + n.home->log()).find("invalid VELMARDB_HA_MODE \"primary\""), std::string::npos);
}

TEST_F(HAE2E, FollowerCopiesMutableTablesReadOnlyAndResumes) {
  Node& leader = addNode("leader");
  Node& follower = addNode("follower");
  leader.home->configure(access() + "VELMARDB_HA_MODE = leader-follower\n");
  follower.home->configure(access() + "VELMARDB_HA_MODE = leader-follower\nVELMARDB_ROLE = follower\n" +
                           "VELMARDB_LEADER = " + leader.addr + "\nVELMARDB_CURSOR_DIR = " +
                           follower.home->root() + "/cursors\n");
  ASSERT_TRUE(start(leader));
  {
    auto c = connect(leader);
    ASSERT_TRUE(c);
    ASSERT_TRUE(dbrpc::CreateTable(c, kCtx, "jobs").has_value());
    ASSERT_TRUE(writeKey(c, "jobs", "job.1", "Owner = \"alice\"").has_value());
    rovel::db::ArchiveConfig acfg;
    ASSERT_TRUE(dbrpc::CreateArchiveTable(c, kCtx, "history", acfg).has_value());
    ASSERT_TRUE(dbrpc::ArchiveAppend(c, kCtx, "history", "GlobalJobId = \"a#1\"\nOwner = \"alice\"").has_value());
    auto tables = dbrpc::Tables(c, kCtx);
    ASSERT_TRUE(tables.has_value()) << tables.error().message();
    ASSERT_NE(std::find(tables->begin(), tables->end(), "history"), tables->end());
    (void)c->Close();
  }
  ASSERT_TRUE(start(follower));
  EXPECT_TRUE(appearsOn(follower, "jobs", "job.1"));
  EXPECT_EQ(follower.home->countLines({"starting leader-follower replication"}), 1);

  {
    auto c = connect(follower);
    ASSERT_TRUE(c);
    // Archives are not copied.
    auto tables = dbrpc::Tables(c, kCtx);
    ASSERT_TRUE(tables.has_value()) << tables.error().message();
    const std::set<std::string> names(tables->begin(), tables->end());
    EXPECT_TRUE(names.contains("jobs"));
    EXPECT_FALSE(names.contains("history"));
    // Client writes are refused: the follower serves reads only.
    auto st = writeKey(c, "jobs", "job.x", "Owner = \"mallory\"");
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find("read-only connection: "), std::string::npos) << st.error().message();
    EXPECT_NE(st.error().message().find(" not permitted"), std::string::npos) << st.error().message();
    (void)c->Close();
  }

  // Stopped, then restarted: it resumes from its cursor files and picks up
  // what the leader wrote meanwhile.
  ASSERT_EQ(velmardb_home::Terminate(follower.proc), 0);
  {
    auto c = connect(leader);
    ASSERT_TRUE(c);
    ASSERT_TRUE(writeKey(c, "jobs", "job.2", "Owner = \"bob\"").has_value());
    (void)c->Close();
  }
  EXPECT_TRUE(std::filesystem::exists(follower.home->root() + "/cursors"));
  ASSERT_TRUE(start(follower));
  EXPECT_TRUE(appearsOn(follower, "jobs", "job.2"));
  EXPECT_TRUE(appearsOn(follower, "jobs", "job.1"));
}

}  // namespace
