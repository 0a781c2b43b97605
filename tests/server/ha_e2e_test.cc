// Replication through real velmardb programs on loopback: a consistent group
// of three (one bootstraps, two join through it), and a leader with one
// follower. Every server is started in a temporary home on a free port and
// killed on every way out.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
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

std::string consistentSettings(const std::string& id, const std::string& extra) {
  return access() + "VELMARDB_HA_MODE = consistent\nVELMARDB_NODE_ID = " + id + "\n" + extra;
}

// A shell's exit code and its output.
struct Shell {
  int code = -1;
  std::string out;
  std::string err;
};

class HAE2E : public node_group::NodeGroup {
 protected:
  HAE2E() : NodeGroup(VELMARDB_PATH) {}

  // The shell run with args as the local user under n's configuration.
  Shell cli(const Node& n, std::vector<std::string> args) {
    const std::string outPath = tmp_.Join("cli.out"), errPath = tmp_.Join("cli.err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    args.insert(args.begin(), "velmardb-cli");
    Process p = velmardb_home::SpawnWith(fa, VELMARDB_CLI_PATH, std::move(args),
                                         velmardb_home::ChildEnv({"VELMAR_CONFIG=" + n.home->configPath()}));
    posix_spawn_file_actions_destroy(&fa);
    Shell sh;
    sh.code = velmardb_home::ExitCode(p.wait(kLimit));
    sh.out = velmardb_home::ReadText(outPath);
    sh.err = velmardb_home::ReadText(errPath);
    return sh;
  }

  // Three members: n1 bootstraps and leads, n2 and n3 join through it.
  void formGroup(Node& n1, Node& n2, Node& n3) {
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
  }

  // The record text of key in table on n; nullopt when absent or unreadable.
  std::optional<std::string> recordOn(const Node& n, const std::string& table, const std::string& key) {
    auto c = velmardb_home::Connect(n.addr, "alice");
    if (!c) return std::nullopt;
    std::optional<std::string> out;
    if (auto tx = dbrpc::BeginTable(*c, kCtx, table)) {
      if (auto l = tx->LookupRovel(kCtx, key); l && l->Found) out = l->Text;
      (void)tx->Abort(kCtx);
    }
    (void)(*c)->Close();
    return out;
  }

  // Whether every member answers for key of table with text containing want
  // (want empty: that the key is absent), within the limit.
  bool settlesTo(Node* const (&members)[3], const std::string& table, const std::string& key,
                 const std::string& want) {
    return velmardb_home::WaitFor(
        [&] {
          for (Node* n : members) {
            auto r = recordOn(*n, table, key);
            if (want.empty() ? r.has_value() : (!r || r->find(want) == std::string::npos)) return false;
          }
          return true;
        },
        kLimit, 200ms);
  }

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

// The shell's -consistent writes land in the table each statement names, on
// every member, and never in the members' default table; a table the group
// does not hold is refused as the direct path refuses it.
TEST_F(HAE2E, ShellConsistentWritesLandInTheirTable) {
  Node& n1 = addNode("n1");
  Node& n2 = addNode("n2");
  Node& n3 = addNode("n3");
  ASSERT_NO_FATAL_FAILURE(formGroup(n1, n2, n3));
  Node* const all[3] = {&n1, &n2, &n3};
  {
    auto c = connect(n1);
    ASSERT_TRUE(c);
    ASSERT_TRUE(dbrpc::CreateTable(c, kCtx, "jobs").has_value());
    auto st = writeKey(c, "jobs", "a1", "Key = \"a1\"\nV = 1");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    (void)c->Close();
  }
  ASSERT_TRUE(settlesTo(all, "jobs", "a1", "V = 1"));

  struct Step {
    const Node* via;
    std::string sql;
    std::string note;
  };
  const std::vector<Step> steps = {
      {&n2, R"(UPDATE jobs SET V = 7 WHERE Key == "a1")", "UPDATE 1"},
      {&n3, R"(INSERT INTO jobs (Key, V) VALUES ("a2", 2))", "INSERT 1"},
      {&n1, R"(INSERT INTO jobs (Key, V) VALUES ("a3", 3))", "INSERT 1"},
      {&n2, R"(DELETE FROM jobs WHERE Key == "a3")", "DELETE 1"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.sql);
    const Shell sh = cli(*st.via, {"-addr", st.via->addr, "-consistent", "-e", st.sql});
    EXPECT_EQ(sh.code, 0) << sh.err;
    EXPECT_NE(sh.out.find(st.note), std::string::npos) << sh.out;
  }
  EXPECT_TRUE(settlesTo(all, "jobs", "a1", "V = 7"));
  EXPECT_TRUE(settlesTo(all, "jobs", "a2", "V = 2"));
  EXPECT_TRUE(settlesTo(all, "jobs", "a3", ""));
  for (const char* key : {"a1", "a2", "a3"}) {
    for (Node* n : all) EXPECT_FALSE(recordOn(*n, "ads", key).has_value()) << n->name << " has " << key << " in ads";
  }

  // A table no member holds: refused, and made nowhere.
  const Shell missing =
      cli(n1, {"-addr", n1.addr, "-consistent", "-e", R"(INSERT INTO nosuch (Key, V) VALUES ("b1", 1))"});
  EXPECT_NE(missing.code, 0);
  EXPECT_NE(missing.err.find("no such table: nosuch"), std::string::npos) << missing.err;
  for (Node* n : all) {
    auto c = connect(*n);
    ASSERT_TRUE(c);
    auto names = dbrpc::Tables(c, kCtx);
    ASSERT_TRUE(names.has_value()) << names.error().message();
    EXPECT_EQ(std::count(names->begin(), names->end(), "nosuch"), 0) << n->name;
    EXPECT_FALSE(recordOn(*n, "ads", "b1").has_value()) << n->name;
    (void)c->Close();
  }
}

// A stopped leader costs the shell one short handshake deadline: given the
// members, it writes through the others once they elect a leader. The
// members' logs say who led when.
TEST_F(HAE2E, ShellConsistentWritesGetPastAStoppedLeader) {
  Node& n1 = addNode("n1");
  Node& n2 = addNode("n2");
  Node& n3 = addNode("n3");
  ASSERT_NO_FATAL_FAILURE(formGroup(n1, n2, n3));
  Node* const all[3] = {&n1, &n2, &n3};
  {
    auto c = connect(n1);
    ASSERT_TRUE(c);
    ASSERT_TRUE(dbrpc::CreateTable(c, kCtx, "jobs").has_value());
    ASSERT_TRUE(writeKey(c, "jobs", "a1", "Key = \"a1\"\nV = 1").has_value());
    (void)c->Close();
  }
  ASSERT_TRUE(settlesTo(all, "jobs", "a1", "V = 1"));
  for (Node* n : all) {
    EXPECT_TRUE(velmardb_home::WaitFor([&] { return n->home->countLines({"consistent: leader changed", n1.addr}) > 0; },
                                       kLimit, 200ms))
        << n->name;
  }

  n1.proc.signal(SIGSTOP);
  const std::string members = n1.addr + "," + n2.addr + "," + n3.addr;
  Shell last;
  const bool wrote = velmardb_home::WaitFor(
      [&] {
        last = cli(n2, {"-addr", members, "-consistent", "-connect-timeout", "2", "-e",
                        R"(INSERT INTO jobs (Key, V) VALUES ("b1", 5))"});
        return last.code == 0;
      },
      kLimit, 500ms);
  EXPECT_TRUE(wrote) << last.err;
  for (Node* n : {&n2, &n3}) {
    EXPECT_TRUE(velmardb_home::WaitFor([&] { return recordOn(*n, "jobs", "b1").has_value(); }, kLimit, 200ms))
        << n->name;
  }
  // The survivors logged the new term and the new leader.
  for (Node* n : {&n2, &n3}) {
    EXPECT_GT(n->home->countLines({"consistent: entered term"}), 1) << n->name;
    EXPECT_TRUE(velmardb_home::WaitFor(
        [&] {
          return n->home->countLines({"consistent: leader changed", n2.addr}) +
                     n->home->countLines({"consistent: leader changed", n3.addr}) >
                 0;
        },
        kLimit, 200ms))
        << n->name;
  }
  n1.proc.signal(SIGCONT);
  EXPECT_TRUE(settlesTo(all, "jobs", "b1", "V = 5"));
}

// A server of another group that claims a member's id keeps sending
// consensus messages: the members log it, with the address it claims.
TEST_F(HAE2E, ForeignMemberIsLogged) {
  Node& n1 = addNode("n1");
  Node& n2 = addNode("n2");
  Node& n3 = addNode("n3");
  ASSERT_NO_FATAL_FAILURE(formGroup(n1, n2, n3));
  Node& rogue = addNode("rogue");
  rogue.home->configure(consistentSettings("n2", "VELMARDB_RAFT_BOOTSTRAP = true\nVELMARDB_RAFT_PEERS = n2@" +
                                                     rogue.addr + " n1@" + n1.addr + "\n"));
  ASSERT_TRUE(start(rogue));
  EXPECT_TRUE(velmardb_home::WaitFor(
      [&] { return n1.home->countLines({"consistent: consensus messages from a server outside this group", rogue.addr}) > 0; },
      kLimit, 200ms))
      << n1.home->log().substr(0, 4000);
}

}  // namespace
