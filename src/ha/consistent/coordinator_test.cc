/*
 * Runs real coordinators inside one process and checks startup, proposals, replication, admission
 * and halting. Group holds each member's directory, catalog, coordinator and captured log, and
 * replaces the network with socket pairs served on threads. Tests take a config from Group, adjust
 * it, start the member, and wait for a leader before proposing. The proposer's catalog can be
 * checked as soon as Apply returns, while followers catch up later and are polled with eventually.
 */
#include "ha/consistent/coordinator.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/fault_fs.h"
#include "base/temp_dir.h"
#include "ha/consistent/fsm.h"
#include "ha/consistent/fsm_testing.h"
#include "ha/consistent/node/node.h"
#include "rovel/db/catalog.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"

namespace consistent {
namespace {

using namespace std::chrono_literals;

// Waits up to minutes for cond; true as soon as it holds.
template <typename F>
bool eventually(F cond) {
  const auto end = std::chrono::steady_clock::now() + 5min;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look, for a condition that became true during the final sleep.
  return cond();
}

// Coordinators of one process, reaching each other over socket pairs: a dial
// hands the far end to the target's ServeTransport on a thread of its own.
class Group {
 public:
  // The order matters. Closing the coordinators stops their traffic, cancelling ctx_ releases any
  // ServeTransport still waiting, and only then can the joins finish; joining first could hang
  // forever.
  ~Group() {
    for (auto& [id, m] : members_) {
      if (m.coord) (void)m.coord->Close();
    }
    cancel_();
    for (std::thread& t : serving_) t.join();
  }

  // Declaration order is also lifetime order: members are destroyed in reverse, so the coordinator
  // goes before the catalog it points to, the catalog before its file system, and the directory
  // last.
  struct Member {
    base::TempDir dir;
    base::FaultFs fs{base::PosixFs()};
    std::unique_ptr<rovel::db::Catalog> cat;
    std::unique_ptr<Coordinator> coord;
    std::vector<std::string> logs;
  };

  CoordinatorConfig config(const std::string& id) {
    Member& m = members_[id];
    // The catalog is opened once per id, so a member that is stopped and started again finds its
    // earlier data. std::map never moves its elements, which keeps the pointer to m.fs valid as
    // more members are added.
    if (!m.cat) {
      rovel::db::CatalogConfig cc;
      cc.Dir = m.dir.Join("db");
      cc.Fs = &m.fs;
      auto c = rovel::db::Catalog::OpenCatalogConfig(cc);
      EXPECT_TRUE(c.has_value());
      m.cat = std::move(*c);
    }
    CoordinatorConfig cfg;
    cfg.NodeID = id;
    cfg.Advertise = addrOf(id);
    cfg.Catalog = m.cat.get();
    cfg.DataDir = m.dir.Join("raft");
    cfg.Dial = [this](const base::ContextPtr&, const std::string& addr, std::chrono::milliseconds) { return dial(addr); };
    // Flattens a log line to the message followed by " key=value" for each attribute, which is the
    // form hasLog matches against.
    cfg.Logger = [this, id](base::LogLevel, std::string msg, std::vector<base::LogAttr> attrs) {
      for (const auto& a : attrs) msg += " " + a.key + "=" + a.value;
      std::lock_guard l(mu_);
      members_[id].logs.push_back(std::move(msg));
    };
    cfg.Timeout = 20s;
    return cfg;
  }

  base::Status start(CoordinatorConfig cfg) {
    const std::string id = cfg.NodeID;
    // Built before mu_ is taken: bootstrap logs through the Logger above, which locks mu_ itself,
    // so holding it here would deadlock.
    auto c = NewCoordinator(std::move(cfg));
    if (!c) return std::unexpected(c.error());
    std::lock_guard l(mu_);
    members_[id].coord = std::move(*c);
    return {};
  }

  void stop(const std::string& id) {
    std::unique_ptr<Coordinator> c;
    {
      std::lock_guard l(mu_);
      // The coordinator is moved out under the lock and closed outside it, because the logger and
      // dial both need mu_ while the node shuts down. From here on dials to this member fail as to
      // an unknown peer.
      c = std::move(members_[id].coord);
    }
    if (c) {
      EXPECT_TRUE(c->Close().has_value());
    }
  }

  // Returns the first member, in ID order, that considers itself leader, or null while there is
  // none. The pointer is good until that member is stopped.
  Coordinator* leader() {
    std::lock_guard l(mu_);
    for (auto& [id, m] : members_) {
      if (m.coord && m.coord->IsLeader()) return m.coord.get();
    }
    return nullptr;
  }

  Member& operator[](const std::string& id) { return members_[id]; }
  std::vector<std::string> logs(const std::string& id) {
    std::lock_guard l(mu_);
    return members_[id].logs;
  }
  // The single mapping from ID to address; dial finds its target by applying it to each member and
  // comparing.
  static std::string addrOf(const std::string& id) { return id + ".example.org:9618"; }

 private:
  base::Result<std::shared_ptr<tolvan::stream::StreamInterface>> dial(const std::string& addr) {
    Coordinator* target = nullptr;
    {
      std::lock_guard l(mu_);
      for (auto& [id, m] : members_) {
        // A member that exists but has no coordinator, being stopped or not yet started, is passed
        // over.
        if (addrOf(id) == addr && m.coord) target = m.coord.get();
      }
    }
    if (target == nullptr) return std::unexpected(base::Error::New("no such peer: " + addr));
    auto p = tolvan::stream::SocketPair();
    if (!p) return std::unexpected(p.error());
    auto near = std::make_shared<tolvan::stream::Stream>(std::shared_ptr<tolvan::stream::NetConn>(std::move(p->first)));
    auto far = std::make_shared<tolvan::stream::Stream>(std::shared_ptr<tolvan::stream::NetConn>(std::move(p->second)));
    std::lock_guard l(mu_);
    // ServeTransport blocks for the life of the connection, so it needs its own thread. The lambda
    // shares ownership of the far end, and the destructor joins the thread.
    serving_.emplace_back([this, target, far] { (void)target->ServeTransport(ctx_, far, "peer"); });
    return std::shared_ptr<tolvan::stream::StreamInterface>(near);
  }

  std::mutex mu_;  // guards members_' coordinators and logs, serving_
  std::map<std::string, Member> members_;
  std::vector<std::thread> serving_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;

 public:
  Group() { std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background()); }
};

// Matches by prefix, so a test may leave out trailing attributes.
bool hasLog(const std::vector<std::string>& logs, std::string_view prefix) {
  for (const std::string& l : logs)
    if (l.starts_with(prefix)) return true;
  return false;
}

TEST(CoordinatorTest, ConfigurationChecksInOrder) {
  base::TempDir dir;
  auto cat = rovel::db::Catalog::OpenCatalogConfig({});
  ASSERT_TRUE(cat.has_value());
  auto dial = [](const base::ContextPtr&, const std::string&, std::chrono::milliseconds)
      -> base::Result<std::shared_ptr<tolvan::stream::StreamInterface>> {
    return std::unexpected(base::Error::New("no"));
  };
  struct Case {
    const char* name;
    std::function<void(CoordinatorConfig&)> edit;
    const char* want;
  };
  // The first case clears the whole config and still expects the Catalog message, which pins that
  // check as the first. The others remove one field from a config that is otherwise complete.
  const Case cases[] = {
      {"everything missing", [](CoordinatorConfig& c) { c = {}; }, "consistent: Catalog is required"},
      {"no dial", [](CoordinatorConfig& c) { c.Dial = nullptr; }, "consistent: Dial is required"},
      {"no id", [](CoordinatorConfig& c) { c.NodeID.clear(); }, "consistent: NodeID and Advertise are required"},
      {"no address", [](CoordinatorConfig& c) { c.Advertise.clear(); }, "consistent: NodeID and Advertise are required"},
      {"no data dir", [](CoordinatorConfig& c) { c.DataDir.clear(); }, "consistent: DataDir is required"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    CoordinatorConfig cfg;
    cfg.NodeID = "n1";
    cfg.Advertise = "n1.example.org:9618";
    cfg.Catalog = cat->get();
    cfg.Dial = dial;
    cfg.DataDir = dir.Join("raft");
    tc.edit(cfg);
    auto c = NewCoordinator(cfg);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), tc.want);
  }
}

TEST(CoordinatorTest, SingleNodeAppliesAndRestartsWithoutBootstrappingAgain) {
  Group g;
  auto cfg = g.config("n1");
  cfg.Bootstrap = true;
  ASSERT_TRUE(g.start(cfg).has_value());
  // With no Peers the node bootstraps itself alone, hence servers=1; ClusterSize was left at 0,
  // meaning no limit.
  EXPECT_TRUE(hasLog(g.logs("n1"), "consistent: bootstrapped raft cluster servers=1 cluster_size=0"));
  ASSERT_TRUE(eventually([&] { return g["n1"].coord->IsLeader(); }));
  Coordinator& c = *g["n1"].coord;

  const std::uint64_t before = c.StateMachine().LastIndex();
  ASSERT_TRUE(c.Apply(NewBatch()).has_value());
  EXPECT_EQ(c.StateMachine().LastIndex(), before) << "an empty batch wrote an entry";

  Batch b = NewBatch();
  // j1 names no table and lands in the default "ads"; j2 names "jobs".
  b.NewRovel("j1", "Owner = \"alice\"").NewRovelIn("jobs", "j2", "Owner = \"bob\"");
  ASSERT_TRUE(c.Apply(b).has_value());
  auto dump = DumpCatalog(*g["n1"].cat);
  EXPECT_EQ(dump["ads"]["j1"], "Owner = \"alice\"");
  EXPECT_EQ(dump["jobs"]["j2"], "Owner = \"bob\"");

  // The proposer hears the state machine's refusal.
  Batch bad = NewBatch();
  // The second operation fails on the incomplete expression "1 +", but the first has already been
  // applied to another table. The checks below expect both the error and j3 in "jobs".
  bad.NewRovelIn("jobs", "j3", "Owner = 1").SetAttributeIn("other", "j3", "A", "1 +");
  auto st = c.Apply(bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("consistent: apply SetAttribute j3.A: ")) << st.error().message();
  EXPECT_EQ(DumpCatalog(*g["n1"].cat)["jobs"]["j3"], "Owner = 1");

  // A batch too big for one transport message is refused before proposing.
  Batch huge = NewBatch();
  // The value alone is 17 << 20 = 17825792 bytes, which has to exceed the limit on one entry.
  huge.NewRovel("big", "A = \"" + std::string(17u << 20, 'x') + "\"");
  auto hs = c.Apply(huge);
  ASSERT_FALSE(hs.has_value());
  EXPECT_NE(hs.error().message().find("split the transaction"), std::string::npos);

  g.stop("n1");
  // The same config with Bootstrap still set: the log directory now holds state, so bootstrapping
  // must be skipped and the members read back from the engine.
  ASSERT_TRUE(g.start(cfg).has_value());
  EXPECT_TRUE(hasLog(g.logs("n1"), "consistent: existing raft state found; skipping bootstrap"));
  EXPECT_EQ(g["n1"].coord->Members(), (std::map<std::string, std::string>{{"n1", Group::addrOf("n1")}}));
  ASSERT_TRUE(eventually([&] { return g["n1"].coord->IsLeader(); }));
  Batch more = NewBatch();
  // Changing j1, created before the restart, shows that old data survived and new proposals still
  // work.
  more.SetAttribute("j1", "Owner", "\"carol\"");
  ASSERT_TRUE(g["n1"].coord->Apply(more).has_value());
  EXPECT_EQ(DumpCatalog(*g["n1"].cat)["ads"]["j1"], "Owner = \"carol\"");
}

TEST(CoordinatorTest, ThreeNodesReplicateAndAdmitByTheEngineConfiguration) {
  Group g;
  std::vector<RaftPeer> peers;
  // Each node bootstraps with the same three servers, so they form one group without any
  // RegisterPeer call.
  for (const char* id : {"n1", "n2", "n3"}) peers.push_back({id, Group::addrOf(id)});
  for (const char* id : {"n1", "n2", "n3"}) {
    auto cfg = g.config(id);
    cfg.Bootstrap = true;
    cfg.Peers = peers;
    cfg.ClusterSize = 3;
    ASSERT_TRUE(g.start(cfg).has_value());
  }
  ASSERT_TRUE(eventually([&] { return g.leader() != nullptr; }));
  Coordinator* leader = g.leader();

  // Tables a, b, a: every node ends with both, the failing second table of a
  // later batch keeps its first table's change everywhere.
  Batch b = NewBatch();
  // Operations apply in order even when tables alternate: a.k starts as X = 1 and the third
  // operation makes it 2.
  b.NewRovelIn("a", "k", "X = 1").NewRovelIn("b", "k", "Y = 1").SetAttributeIn("a", "k", "X", "2");
  ASSERT_TRUE(leader->Apply(b).has_value());
  Batch fail = NewBatch();
  fail.NewRovelIn("a", "k2", "X = 3").NewRovelIn("b", "k2", "[ not a record");
  EXPECT_FALSE(leader->Apply(fail).has_value());
  for (const char* id : {"n1", "n2", "n3"}) {
    SCOPED_TRACE(id);
    // Apply waits for the proposer only, so the other nodes may still be behind. A size of 1 for
    // table b shows that the unparsable k2 was not stored there.
    EXPECT_TRUE(eventually([&] {
      auto d = DumpCatalog(*g[id].cat);
      return d["a"]["k"] == "X = 2" && d["b"]["k"] == "Y = 1" && d["a"]["k2"] == "X = 3" && d["b"].size() == 1;
    }));
  }

  // An ID the configuration holds: success, the old address kept.
  ASSERT_TRUE(leader->RegisterPeer("n2", "elsewhere.example.org:9618").has_value());
  auto members = leader->Members();
  EXPECT_EQ(members["n2"], Group::addrOf("n2"));
  // Full at three.
  auto full = leader->RegisterPeer("n4", Group::addrOf("n4"));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "consistent: cluster is full (3 members); refusing n4");
  // A follower refuses with the engine's not-leader error.
  for (const char* id : {"n1", "n2", "n3"}) {
    Coordinator* c = g[id].coord.get();
    if (c == leader) continue;
    // The group is full as well, so getting ErrNotLeader rather than the full-cluster message
    // shows that leadership is checked first. One follower is enough.
    auto st = c->RegisterPeer("n5", Group::addrOf("n5"));
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), ErrNotLeader)) << st.error().message();
    break;
  }
}

// A member the engine holds as a spare (its admission stopped between adding
// and promoting it) is promoted by a second registration, not taken as done.
TEST(CoordinatorTest, RegisteringASparePromotesIt) {
  Group g;
  std::vector<RaftPeer> peers{{"n1", Group::addrOf("n1")}, {"n2", Group::addrOf("n2")}};
  for (const char* id : {"n1", "n2"}) {
    auto cfg = g.config(id);
    cfg.Bootstrap = true;
    cfg.Peers = peers;
    cfg.ClusterSize = 3;
    ASSERT_TRUE(g.start(cfg).has_value());
  }
  ASSERT_TRUE(g.start(g.config("n3")).has_value());  // empty: waits to be admitted
  ASSERT_TRUE(eventually([&] { return g.leader() != nullptr; }));
  Coordinator* leader = g.leader();
  // Reproduces the interrupted admission. The configuration now has three servers, equal to
  // ClusterSize, so the registration below succeeds only because a spare is exempt from the size
  // check.
  ASSERT_TRUE(leader->NodeForTest().AddSpareForTest("n3", Group::addrOf("n3"), 20s).has_value());
  // Three answers: no value when the ID is absent or the configuration can't be read, false for a
  // spare, true for a voter.
  auto roleOf = [&](const std::string& id) -> std::optional<bool> {
    auto conf = leader->NodeForTest().Configuration();
    if (!conf) return std::nullopt;
    for (const Server& s : *conf)
      if (s.ID == id) return s.Voter;
    return std::nullopt;
  };
  ASSERT_EQ(roleOf("n3"), std::optional<bool>(false));

  ASSERT_TRUE(leader->RegisterPeer("n3", Group::addrOf("n3")).has_value());
  EXPECT_EQ(roleOf("n3"), std::optional<bool>(true));
  Batch b = NewBatch();
  b.NewRovelIn("a", "k", "X = 1");
  ASSERT_TRUE(leader->Apply(b).has_value());
  // The promoted member must also receive the data, not just change its role.
  EXPECT_TRUE(eventually([&] { return DumpCatalog(*g["n3"].cat)["a"]["k"] == "X = 1"; }));
}

TEST(CoordinatorTest, ProposeHookMapsEveryWriteKind) {
  Group g;
  auto cfg = g.config("n1");
  cfg.Bootstrap = true;
  ASSERT_TRUE(g.start(cfg).has_value());
  ASSERT_TRUE(eventually([&] { return g["n1"].coord->IsLeader(); }));
  auto hook = ProposeHook(g["n1"].coord.get());
  using rovel::dbrpc::WriteKind;
  using rovel::dbrpc::WriteOp;
  const std::uint64_t before = g["n1"].coord->StateMachine().LastIndex();
  // An empty write list succeeds and leaves the last index where it was, so no entry was written.
  ASSERT_TRUE(hook("jobs", {}).has_value());
  EXPECT_EQ(g["n1"].coord->StateMachine().LastIndex(), before);
  // Traced in order: j1 starts with A = 1 and B = 2, then A becomes 3 and B is deleted; j2 is
  // created and destroyed; kind 7 matches no case, so j3 never appears. What remains is j1 with A
  // = 3.
  std::vector<WriteOp> writes = {
      {WriteKind::NewRovel, "j1", "", "A = 1\nB = 2", ""},
      {WriteKind::NewRovel, "j2", "", "A = 9", ""},
      {WriteKind::SetAttribute, "j1", "A", "3", ""},
      {WriteKind::DeleteAttribute, "j1", "B", "", ""},
      {WriteKind::DestroyRovel, "j2", "", "", ""},
      {static_cast<WriteKind>(7), "j3", "", "A = 1", ""},
  };
  ASSERT_TRUE(hook("jobs", writes).has_value());
  auto d = DumpCatalog(*g["n1"].cat)["jobs"];
  EXPECT_EQ(d, (std::map<std::string, std::string>{{"j1", "A = 3"}}));
}

TEST(CoordinatorTest, FailedSyncHaltsTheNodeInsteadOfCountingTheEntry) {
  Group g;
  auto cfg = g.config("n1");
  cfg.Bootstrap = true;
  ASSERT_TRUE(g.start(cfg).has_value());
  ASSERT_TRUE(eventually([&] { return g["n1"].coord->IsLeader(); }));
  Coordinator& c = *g["n1"].coord;
  Batch b = NewBatch();
  b.NewRovel("j1", "A = 1");
  // A first write succeeds, so the later failure can only come from the injected faults.
  ASSERT_TRUE(c.Apply(b).has_value());

  // The fault layer was given to the catalog alone, so it is the state machine's sync that fails,
  // not a write to the consensus log. Both calls fail, whichever one the catalog uses to reach the
  // disk.
  g["n1"].fs.FailCalls(base::FaultFs::Op::kFsync, EIO);
  g["n1"].fs.FailCalls(base::FaultFs::Op::kMsync, EIO);
  Batch b2 = NewBatch();
  b2.NewRovel("j2", "A = 2");
  EXPECT_FALSE(c.Apply(b2).has_value());
  EXPECT_TRUE(c.StateMachine().Halted());
  // The disk works again, yet the next proposal must still be refused: a halt is not undone by the
  // fault going away.
  g["n1"].fs.Heal();
  Batch b3 = NewBatch();
  b3.NewRovel("j3", "A = 3");
  EXPECT_FALSE(c.Apply(b3).has_value()) << "a halted node took a proposal";
}

}  // namespace
}  // namespace consistent
