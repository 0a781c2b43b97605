/*
 * Table-driven checks of how high-availability settings are read and how control requests are
 * admitted. The settings tests turn key/value maps or plain strings into input and compare either
 * the parsed result or the exact error text. The control tests fill in a connection by hand and
 * pass it to answerControl with a fake handler, so that both the reply and whether the handler ran
 * can be checked. Where the table gate matters, the fake also records what the gate said.
 */
#include "server/ha/ha_runtime.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "rovel/record.h"
#include "server/table_owners.h"
#include "tolvan/security/security.h"
#include "tolvan/server/server.h"
#include "velmarkit/config/config.h"

namespace server {
namespace {

using velmarkit::config::Config;

// A key that a case leaves out is never set, which differs from a key set to an empty string; the
// cursor cases use both.
Config configOf(const std::map<std::string, std::string>& kv) {
  Config c;
  for (const auto& [k, v] : kv) c.Set(k, v);
  return c;
}

// When wantError is set, the loop moves on after comparing the message, so the other want fields
// of such a case are not compared.
struct DetectCase {
  std::string name;
  std::map<std::string, std::string> settings;
  std::string wantMode;
  std::string wantRole;
  std::string wantLeader;
  bool wantReadOnly = false;
  bool wantSchedules = false;
  std::string wantError;  // empty: success
};

// Mode and role match after trimming and in any case, yet the error quotes the role as it was
// written, "Primary" with its capital. The role is checked only in leader-follower mode, so
// "bogus" passes in standalone. A leader made of spaces counts as absent. Schedules run in
// standalone and on the leader, not on a follower or in consistent mode.
TEST(DetectHA, Table) {
  const std::vector<DetectCase> cases = {
      {"unset is standalone", {}, "standalone", "", "", false, true, ""},
      {"consistent in any case with spaces", {{"VELMARDB_HA_MODE", "  Consistent \t"}}, "consistent", "", "", false,
       false, ""},
      {"unknown mode names the value",
       {{"VELMARDB_HA_MODE", "primary"}},
       "",
       "",
       "",
       false,
       false,
       "invalid VELMARDB_HA_MODE \"primary\" (want standalone, leader-follower, or consistent)"},
      {"leader-follower without a role leads", {{"VELMARDB_HA_MODE", "leader-follower"}}, "leader-follower", "leader",
       "", false, true, ""},
      {"follower with its leader",
       {{"VELMARDB_HA_MODE", "Leader-Follower"}, {"VELMARDB_ROLE", " FOLLOWER "}, {"VELMARDB_LEADER", " <10.0.0.5:9618> "}},
       "leader-follower",
       "follower",
       "<10.0.0.5:9618>",
       true,
       false,
       ""},
      {"follower without a leader is refused",
       {{"VELMARDB_HA_MODE", "leader-follower"}, {"VELMARDB_ROLE", "follower"}, {"VELMARDB_LEADER", "  "}},
       "",
       "",
       "",
       false,
       false,
       "VELMARDB_ROLE=follower requires VELMARDB_LEADER (the leader's address)"},
      {"unknown role",
       {{"VELMARDB_HA_MODE", "leader-follower"}, {"VELMARDB_ROLE", "Primary"}},
       "",
       "",
       "",
       false,
       false,
       "invalid VELMARDB_ROLE \"Primary\" (want leader or follower)"},
      {"role ignored outside leader-follower", {{"VELMARDB_ROLE", "bogus"}}, "standalone", "", "", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = detectHA(configOf(c.settings));
    if (!c.wantError.empty()) {
      ASSERT_FALSE(rt.has_value());
      EXPECT_EQ(rt.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(rt.has_value()) << rt.error().message();
    EXPECT_EQ(rt->mode, c.wantMode);
    EXPECT_EQ(rt->role, c.wantRole);
    EXPECT_EQ(rt->leaderAddr, c.wantLeader);
    EXPECT_EQ(rt->forceReadOnly, c.wantReadOnly);
    EXPECT_EQ(rt->runsSchedules(), c.wantSchedules);
  }
}

// The order of precedence is VELMARDB_CURSOR_DIR, VELMARDB_CURSOR_FILE, then a fixed path below
// SPOOL, and an empty result when none is set. An empty VELMARDB_CURSOR_DIR counts as unset and
// falls through to the next.
TEST(FollowerCursorFile, Table) {
  struct Case {
    std::map<std::string, std::string> settings;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"VELMARDB_CURSOR_DIR", "/var/lib/velmardb/cursors"}, {"VELMARDB_CURSOR_FILE", "/x"}},
       "/var/lib/velmardb/cursors"},
      {{{"VELMARDB_CURSOR_DIR", ""}, {"VELMARDB_CURSOR_FILE", "/srv/follower/cursors"}}, "/srv/follower/cursors"},
      {{{"SPOOL", "/var/spool/batch"}}, "/var/spool/batch/velmardb/replica_cursors"},
      {{{"SPOOL", "/var/spool/batch"}, {"VELMARDB_CURSOR_FILE", "/c"}}, "/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(followerCursorFile(configOf(c.settings)), c.want);
}

// Runs of whitespace separate the entries, and each entry splits at its first @, so "n1@a@b" gives
// id n1 and address a@b. Both halves must be non-empty. One bad entry fails the whole list: "n1@a
// n2" yields an error and not the one good peer.
TEST(ParsePeers, Table) {
  struct Case {
    std::string value;
    std::vector<RaftPeer> want;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"", {}, ""},
      {" \t\n ", {}, ""},
      {"n1@<10.0.0.1:9618>  n2@<10.0.0.2:9618>\n",
       {{"n1", "<10.0.0.1:9618>"}, {"n2", "<10.0.0.2:9618>"}},
       ""},
      {"n1@a@b", {{"n1", "a@b"}}, ""},
      {"n1@a n2", {}, "invalid VELMARDB_RAFT_PEERS entry \"n2\" (want id@address)"},
      {"@a", {}, "invalid VELMARDB_RAFT_PEERS entry \"@a\" (want id@address)"},
      {"n1@", {}, "invalid VELMARDB_RAFT_PEERS entry \"n1@\" (want id@address)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = parsePeers(c.value);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ReadRaftSettings, Table) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> settings;
    // The cases fill this by position: wireWrites, nodeID, peers, bootstrap, clusterSize, seed.
    // Reordering the fields of RaftSettings means reordering every case.
    RaftSettings want;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, {true, "127.0.0.1:9618", {}, false, 0, ""}, ""},
      {"node id and seed",
       {{"VELMARDB_NODE_ID", " n2 "}, {"VELMARDB_RAFT_SEED", " 127.0.0.1:9700 "}, {"VELMARDB_RAFT_SIZE", "5"}},
       {true, "n2", {}, false, 5, "127.0.0.1:9700"},
       ""},
      {"bootstrap ignores the seed",
       {{"VELMARDB_RAFT_BOOTSTRAP", "Yes"}, {"VELMARDB_RAFT_SEED", "127.0.0.1:9700"},
        {"VELMARDB_RAFT_PEERS", "n1@127.0.0.1:9700 n2@127.0.0.1:9701"}},
       {true, "127.0.0.1:9618", {{"n1", "127.0.0.1:9700"}, {"n2", "127.0.0.1:9701"}}, true, 0, ""},
       ""},
      {"a negative size means no limit", {{"VELMARDB_RAFT_SIZE", "-3"}},
       {true, "127.0.0.1:9618", {}, false, 0, ""}, ""},
      {"wire writes off", {{"VELMARDB_RAFT_WIRE_WRITES", "false"}}, {false, "127.0.0.1:9618", {}, false, 0, ""}, ""},
      {"wire writes bad value",
       {{"VELMARDB_RAFT_WIRE_WRITES", "sometimes"}},
       {},
       "VELMARDB_RAFT_WIRE_WRITES = \"sometimes\" is not true or false"},
      {"a bad peer stops the server without bootstrap too",
       {{"VELMARDB_RAFT_PEERS", "n1@127.0.0.1:9700 n2"}},
       {},
       "invalid VELMARDB_RAFT_PEERS entry \"n2\" (want id@address)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readRaftSettings(configOf(c.settings), "127.0.0.1:9618");
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->wireWrites, c.want.wireWrites);
    EXPECT_EQ(got->nodeID, c.want.nodeID);
    EXPECT_EQ(got->peers, c.want.peers);
    EXPECT_EQ(got->bootstrap, c.want.bootstrap);
    EXPECT_EQ(got->clusterSize, c.want.clusterSize);
    EXPECT_EQ(got->seed, c.want.seed);
  }
}

// An empty database directory must give the relative path "raft"; plain joining with a slash would
// give "/raft", at the root of the file system.
TEST(RaftDataDir, InsideTheDatabaseDirectory) {
  EXPECT_EQ(raftDataDir("/var/lib/velmardb"), "/var/lib/velmardb/raft");
  EXPECT_EQ(raftDataDir(""), "raft");
}

// A connection of user (authenticated when the flag says so) from a
// loopback port, within limits when given.
tolvan::server::Conn connOf(const std::string& user, bool authenticated,
                            std::optional<std::vector<std::string>> limits = std::nullopt) {
  auto neg = std::make_shared<tolvan::security::SecurityNegotiation>();
  neg->Authentication = authenticated;
  // The name is filled in even when authenticated is false, so that a test can present a name that
  // must not be believed.
  neg->User = user;
  neg->SessionID = "sess-1";
  // Stays nullopt unless a case passes limits. The case limited to WRITE shows that limits can
  // withhold DAEMON from a user the authorizer would grant it to.
  neg->AuthorizationLimits = std::move(limits);
  tolvan::server::Conn c;
  c.Negotiation = neg;
  c.RemoteAddr = "127.0.0.1:40000";
  return c;
}

// The attribute is inserted even for an empty op, so the "" case tests an empty operation and not
// a missing one.
std::shared_ptr<rovel::Rovel> requestOf(const std::string& op) {
  auto r = rovel::Rovel::New();
  r->InsertAttrString("ControlOp", op);
  return r;
}

// A handler that answers Result true and notes the gate's answer for "jobs".
struct FakeCoordinator {
  int calls = 0;
  // Stays nullopt if the handler never ran or got an empty gate, which keeps those apart from a
  // gate that answered false.
  std::optional<bool> jobsWritable;
  // The returned function holds this, so the fake must outlive the call it is passed to.
  ControlHandleFn fn() {
    return [this](const rovel::Rovel&, const std::function<bool(std::string_view)>& gate) {
      ++calls;
      if (gate) jobsWritable = gate("jobs");
      auto reply = rovel::Rovel::New();
      reply->InsertAttrBool("Result", true);
      return reply;
    };
  }
};

// Grants DAEMON to daemon@example.org only.
const ControlAuthorizer kDaemonOnly = [](const std::string& level, const std::string&, const std::string& user) {
  // Any level other than DAEMON gets false, even for the daemon user, so an operation that needed
  // a further grant from this authorizer would be refused in these tests.
  return level == "DAEMON" && user == "daemon@example.org";
};

// A register request reaches the handler only when the caller is authenticated, the authorizer
// grants DAEMON and the connection's limits do not exclude it. A refusal is still a reply, with
// its reason in ErrorString, and not a null pointer.
TEST(AnswerControl, RegisterNeedsDaemon) {
  struct Case {
    std::string name;
    tolvan::server::Conn conn;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"a writer", connOf("alice@example.org", true), false},
      {"an unauthenticated caller", connOf("", false), false},
      {"the daemon", connOf("daemon@example.org", true), true},
      {"the daemon limited to WRITE", connOf("daemon@example.org", true, std::vector<std::string>{"WRITE"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCoordinator fake;
    auto reply = answerControl(fake.fn(), *requestOf("register"), c.conn, TableOwners::NewTableOwners(), kDaemonOnly);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->EvaluateAttrBool("Result").value_or(false), c.admitted);
    // Result alone could not show whether the handler ran before the refusal; the call count does.
    EXPECT_EQ(fake.calls, c.admitted ? 1 : 0);
    if (!c.admitted) {
      EXPECT_EQ(reply->EvaluateAttrString("ErrorString").value_or(""), kRegisterRefusal);
    }
  }
}

// The caller here has no DAEMON grant, yet each request reaches the handler once, the one with an
// empty operation included.
TEST(AnswerControl, OtherOperationsNeedOnlyTheCommandsLevel) {
  for (const std::string op : {"apply", "leader", ""}) {
    FakeCoordinator fake;
    auto reply = answerControl(fake.fn(), *requestOf(op), connOf("alice@example.org", true),
                               TableOwners::NewTableOwners(), kDaemonOnly);
    EXPECT_EQ(fake.calls, 1) << op;
  }
}

TEST(AnswerControl, ApplyIsJudgedByTheCallersTableGate) {
  auto owners = TableOwners::NewTableOwners();
  // Makes alice the one owner of jobs. The cases below rest on this claim, so a failure ends the
  // test here.
  ASSERT_TRUE(owners.ClaimIdentities("identity", {{"jobs", {"alice@example.org"}}}).has_value());
  struct Case {
    std::string name;
    tolvan::server::Conn conn;
    bool writable;
  };
  const std::vector<Case> cases = {
      {"the owner", connOf("alice@example.org", true), true},
      {"another user", connOf("bob@example.org", true), false},
      {"the owner's name without authentication", connOf("alice@example.org", false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCoordinator fake;
    (void)answerControl(fake.fn(), *requestOf("apply"), c.conn, owners, kDaemonOnly);
    ASSERT_TRUE(fake.jobsWritable.has_value());
    EXPECT_EQ(*fake.jobsWritable, c.writable);
  }
}

// An unauthenticated connection loses the name it presented and gets a fixed one instead, while
// its session id and address are kept. With authentication the name passes through unchanged.
TEST(ControlCaller, UnauthenticatedCallerIsUnmapped) {
  Peer p = controlCaller(connOf("alice@example.org", false));
  EXPECT_EQ(p.User, "unauthenticated@unmapped");
  EXPECT_FALSE(p.Authenticated);
  EXPECT_EQ(p.SessionID, "sess-1");
  EXPECT_EQ(p.Addr, "127.0.0.1:40000");
  Peer q = controlCaller(connOf("alice@example.org", true));
  EXPECT_EQ(q.User, "alice@example.org");
  EXPECT_TRUE(q.Authenticated);
}

}  // namespace
}  // namespace server
