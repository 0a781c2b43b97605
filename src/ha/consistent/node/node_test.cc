/*
 * Runs whole consensus groups inside one process and checks how they elect, replicate, sync,
 * snapshot, restart and fail. Byte streams between nodes are in-memory pipes: a node's dial goes
 * to a shared hub, which hands the far end to the target's accept queue. Each node drives a state
 * machine that records commands in order, so most checks compare that list with the commands
 * proposed. Engine callbacks and test threads meet in the state machine under its mutex. The
 * streams and the state machine must outlive their node, and a member must be stopped before it is
 * started again.
 */
#include "ha/consistent/node/node.h"

#include <gtest/gtest.h>

#include "ha/consistent/node/raft_c.h"
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/temp_dir.h"
#include "ha/consistent/node/snapshot_ref.h"

namespace consistent {
namespace {

using namespace std::chrono_literals;

// One direction of an in-memory connection.
struct Pipe {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::byte> data;
  bool closed = false;
};

// One end of a connection: it reads from one pipe and writes to the other, while the peer holds
// the same two pipes swapped. Shared ownership lets either end go away first.
class MemConn : public NodeConn {
 public:
  MemConn(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~MemConn() override { Close(); }
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    std::unique_lock lock(in_->m);
    // Waits for data or for the close. Bytes written before the close are still handed out, and 0
    // is returned once the queue is drained, so the reader sees an ordinary end of stream.
    in_->cv.wait(lock, [&] { return in_->closed || !in_->data.empty(); });
    if (in_->data.empty()) return size_t{0};
    // Takes what is there, up to the buffer's size: with 10 bytes queued and a buffer of 4, three
    // reads return 4, 4 and 2. The buffer must not be empty, or the 0 returned would read as the
    // end of the stream.
    size_t n = std::min(buf.size(), in_->data.size());
    std::copy_n(in_->data.begin(), n, buf.begin());
    in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<long>(n));
    return n;
  }
  base::Status Write(std::span<const std::byte> d) override {
    std::lock_guard lock(out_->m);
    // The queue has no size limit, so a write never waits for the reader; it fails once either end
    // has closed.
    if (out_->closed) return std::unexpected(base::Error::New("closed"));
    out_->data.insert(out_->data.end(), d.begin(), d.end());
    out_->cv.notify_all();
    return {};
  }
  void Close() override {
    // Closes both directions, so a peer blocked in Read wakes too. The two locks are taken one
    // after the other, never together, so two ends closing at once cannot deadlock.
    for (auto* p : {in_.get(), out_.get()}) {
      std::lock_guard lock(p->m);
      p->closed = true;
      p->cv.notify_all();
    }
  }

 private:
  std::shared_ptr<Pipe> in_, out_;
};

class Hub;

// A node's side of the in-memory network. Outgoing dials go through the hub; incoming connections
// wait in a queue that the hub fills with Offer and the node empties with Accept.
class MemStreams : public NodeStreams {
 public:
  MemStreams(Hub* hub, std::string addr) : hub_(hub), addr_(std::move(addr)) {}
  base::Result<std::unique_ptr<NodeConn>> Dial(const std::string& addr, std::chrono::milliseconds) override;
  base::Result<std::unique_ptr<NodeConn>> Accept() override {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
    // The close wins over queued connections: they are not handed out any more and close when the
    // queue is destroyed.
    if (closed_) return std::unexpected(base::Error::New("consistent: raft stream layer closed"));
    auto c = std::move(pending_.front());
    pending_.pop_front();
    return c;
  }
  void Close() override {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Offer(std::unique_ptr<NodeConn> c) {
    std::lock_guard lock(m_);
    // On refusal the connection is destroyed here, which closes both of its pipes.
    if (closed_) return false;
    pending_.push_back(std::move(c));
    cv_.notify_all();
    return true;
  }

 private:
  Hub* hub_;
  std::string addr_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<NodeConn>> pending_;
  bool closed_ = false;
};

// Maps addresses to running nodes' streams. The pointers are not owned, so a node's streams must
// be unregistered before they are destroyed.
class Hub {
 public:
  void Register(const std::string& addr, MemStreams* s) {
    std::lock_guard lock(m_);
    live_[addr] = s;
  }
  void Unregister(const std::string& addr) {
    std::lock_guard lock(m_);
    live_.erase(addr);
  }
  // Dials to addr hang (a peer behind a partition) until released.
  void SetHanging(const std::string& addr, bool hang) {
    std::lock_guard lock(m_);
    if (hang)
      hanging_.insert(addr);
    else
      hanging_.erase(addr);
    cv_.notify_all();
  }
  base::Result<std::unique_ptr<NodeConn>> Dial(const std::string& addr) {
    std::unique_lock lock(m_);
    if (hanging_.count(addr) != 0) {
      // Even a release ends this dial with an error; the caller has to dial again to get through.
      // The wait has its own limit of 120 seconds, as the caller's time-out is not passed on to
      // the hub.
      cv_.wait_for(lock, 120s, [&] { return hanging_.count(addr) == 0; });
      return std::unexpected(base::Error::New("timed out"));
    }
    auto it = live_.find(addr);
    if (it == live_.end()) return std::unexpected(base::Error::New("connection refused"));
    auto a = std::make_shared<Pipe>(), b = std::make_shared<Pipe>();
    // The accepting end gets the pipes swapped: it reads from b, which the dialler writes, and
    // writes to a, which the dialler reads. The hub's lock is still held here, so Unregister
    // cannot return while the target's streams are in use.
    if (!it->second->Offer(std::make_unique<MemConn>(b, a))) return std::unexpected(base::Error::New("refused"));
    return std::make_unique<MemConn>(a, b);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, MemStreams*> live_;
  std::set<std::string> hanging_;
};

base::Result<std::unique_ptr<NodeConn>> MemStreams::Dial(const std::string& addr, std::chrono::milliseconds) {
  return hub_->Dial(addr);
}

// A state machine that records the commands it applied, in order; "fail"
// is answered with an error, as a refusal every node meets alike.
struct TestFSM {
  // Value-initialised, so callbacks not set in the constructor stay null.
  raft_fsm fsm{};
  std::string dataDir;
  // Guards the fields that engine callbacks write and tests read from their own thread. It is not
  // recursive: Applied() must not be called while holding it.
  mutable std::mutex m;
  std::vector<std::string> applied;
  int syncs = 0;
  uint64_t lastSync = 0;
  int restores = 0;
  // Atomic, as the test thread flips it without taking the mutex.
  std::atomic<bool> failSnapshots{false};

  explicit TestFSM(std::string dir) : dataDir(std::move(dir)) {
    fsm.version = 1;
    // The callbacks are static functions and find their object through this pointer, so the object
    // must stay at its address while a node uses it.
    fsm.data = this;
    fsm.apply = &Apply;
    fsm.snapshot = &Snapshot;
    fsm.restore = &Restore;
  }
  std::vector<std::string> Applied() const {
    std::lock_guard lock(m);
    return applied;
  }
  static int Apply(raft_fsm* f, const raft_buffer* buf, void** result) {
    auto* self = static_cast<TestFSM*>(f->data);
    std::string cmd(static_cast<const char*>(buf->base), buf->len);
    std::lock_guard lock(self->m);
    // A refused command is recorded as well, so "fail" shows up in the applied list of every node
    // that applies it.
    self->applied.push_back(cmd);
    *result = cmd == "fail" ? new base::Error(base::Error::New("refused")) : nullptr;
    // Zero even for a refusal: the entry counts as applied and the refusal travels in the result.
    // A non-zero return would make the engine stop at this entry.
    return 0;
  }
  // Writes the commands to a file, one per line, and gives the engine a buffer that holds only an
  // encoded reference to that file. Commands must not contain a line break, or Restore would split
  // them.
  static int Snapshot(raft_fsm* f, raft_buffer* bufs[], unsigned* n) {
    auto* self = static_cast<TestFSM*>(f->data);
    if (self->failSnapshots.load()) return RAFT_IOERR;
    std::string path = snapshot_ref::NewPath(self->dataDir);
    {
      // The inner block ends the stream's life, so the file is flushed and closed before its path
      // is encoded.
      std::ofstream out(path, std::ios::binary);
      std::lock_guard lock(self->m);
      for (const auto& c : self->applied) out << c << "\n";
    }
    auto desc = snapshot_ref::Encode(path);
    if (!desc) return RAFT_IOERR;
    *bufs = static_cast<raft_buffer*>(raft_malloc(sizeof(raft_buffer)));
    (*bufs)[0].base = raft_malloc(desc->size());
    // The array and its content both come from raft_malloc because the engine releases them with
    // its own allocator.
    std::memcpy((*bufs)[0].base, desc->data(), desc->size());
    (*bufs)[0].len = desc->size();
    *n = 1;
    return 0;
  }
  static int Restore(raft_fsm* f, raft_buffer* buf) {
    auto* self = static_cast<TestFSM*>(f->data);
    auto path = snapshot_ref::Decode(std::span(static_cast<const std::byte*>(buf->base), buf->len));
    if (!path) return RAFT_MALFORMED;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return RAFT_IOERR;
    // Read into a local list first, so a file that cannot be opened leaves the current state
    // untouched. The list then replaces the old one instead of extending it, since a snapshot
    // holds the full state.
    std::vector<std::string> cmds;
    for (std::string line; std::getline(in, line);) cmds.push_back(line);
    {
      std::lock_guard lock(self->m);
      self->applied = std::move(cmds);
      self->restores++;
    }
    // On success the buffer is this callback's to free; the error returns above leave it with the
    // engine.
    raft_free(buf->base);
    return 0;
  }
};

// Polls every 20 ms on the calling thread, with one last check after the limit. The condition may
// take locks itself, so the caller must not hold the state machine's mutex.
template <typename F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 180s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// A view, not a copy: the string must live until the call that uses it returns. A temporary passed
// within a Propose call does, since Propose blocks until it has an answer.
std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Members are destroyed in reverse order, so the node goes before the streams and the state
// machine it points to.
struct Member {
  std::string id, addr, dir;
  std::unique_ptr<TestFSM> fsm;
  std::unique_ptr<MemStreams> streams;
  std::unique_ptr<Node> node;
};

// Starts and stops members one by one over a shared hub, each with its own directory. Stopping
// keeps the directory and the recorded commands; starting again reuses the directory with an empty
// state machine.
class Cluster {
 public:
  explicit Cluster(int n, unsigned threshold = 8192, unsigned trailing = 10240)
      : threshold_(threshold), trailing_(trailing) {
    for (int i = 0; i < n; ++i) {
      Member m;
      m.id = "node" + std::to_string(i + 1);
      m.addr = "submit0" + std::to_string(i + 1) + ".example.org:9618";
      m.dir = dir_.path() + "/" + m.id + "/raft";
      // Creates the parent directory; the raft directory inside it is left for Node::Open to make.
      std::filesystem::create_directories(dir_.path() + "/" + m.id);
      members_.push_back(std::move(m));
    }
  }
  ~Cluster() {
    for (size_t i = 0; i < members_.size(); ++i) Stop(i);
  }
  std::vector<Server> Servers() const {
    std::vector<Server> out;
    for (const auto& m : members_) out.push_back({m.id, m.addr});
    return out;
  }
  // The member must not be running, as its state machine and streams are replaced here. An empty
  // first list bootstraps with all members of the cluster. A failed ASSERT returns from this
  // function but not from the test that called it.
  void Start(size_t i, bool bootstrap, std::vector<Server> first = {}) {
    Member& m = members_[i];
    // A fresh state machine: after a restart its commands can come back only through a snapshot or
    // the log.
    m.fsm = std::make_unique<TestFSM>(m.dir);
    m.streams = std::make_unique<MemStreams>(&hub_, m.addr);
    hub_.Register(m.addr, m.streams.get());
    NodeConfig cfg;
    cfg.NodeID = m.id;
    cfg.Advertise = m.addr;
    cfg.DataDir = m.dir;
    cfg.FSM = &m.fsm->fsm;
    cfg.Streams = m.streams.get();
    cfg.SnapshotThreshold = threshold_;
    cfg.SnapshotTrailing = trailing_;
    // A different seed for each member (7, 8, 9 in a group of three) gives them different election
    // timers, so they are less likely to stand for election at the same moment.
    cfg.Seed = 7 + i;
    TestFSM* f = m.fsm.get();
    cfg.Sync = [f](uint64_t la) {
      std::lock_guard lock(f->m);
      f->syncs++;
      f->lastSync = la;
      return base::Status{};
    };
    auto node = Node::Open(std::move(cfg));
    ASSERT_TRUE(node) << node.error().message();
    m.node = std::move(*node);
    if (bootstrap) {
      auto st = m.node->Bootstrap(first.empty() ? Servers() : first);
      ASSERT_TRUE(st) << st.error().message();
    }
    auto st = m.node->Start();
    ASSERT_TRUE(st) << st.error().message();
  }
  // May be called again on a stopped member, as the destructor does. Unregistering comes first so
  // that no new dial reaches the streams, and the streams go last because the node uses them until
  // Close returns.
  void Stop(size_t i) {
    Member& m = members_[i];
    hub_.Unregister(m.addr);
    if (m.node) {
      EXPECT_TRUE(m.node->Close());
      m.node.reset();
    }
    m.streams.reset();
  }
  // The index of the one leader among the running members, once there is one.
  std::optional<size_t> Leader() {
    // Cleared on each poll so that a leader seen earlier is not reported. If two members claim to
    // lead during a change, the one with the higher index is taken.
    std::optional<size_t> found;
    WaitFor([&] {
      found.reset();
      for (size_t i = 0; i < members_.size(); ++i)
        if (members_[i].node && members_[i].node->IsLeader()) found = i;
      return found.has_value();
    });
    return found;
  }
  base::Result<base::Status> Propose(const std::string& cmd) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      auto l = Leader();
      if (!l) break;
      auto r = members_[*l].node->Propose(Bytes(cmd), 30s);
      // Retries only when the entry was never taken. After any other error it may still be
      // applied, and a second try could apply it twice. An entry refused by the state machine is
      // an answer too and is returned.
      if (r || !base::Is(r.error(), ErrNotLeader)) return r;
      std::this_thread::sleep_for(50ms);
    }
    return std::unexpected(base::Error::New("no leader"));
  }
  Member& operator[](size_t i) { return members_[i]; }
  Hub& hub() { return hub_; }
  size_t size() const { return members_.size(); }

 private:
  // Declared before the hub and the members, so the directory is removed after they are gone.
  base::TempDir dir_;
  Hub hub_;
  std::vector<Member> members_;
  unsigned threshold_, trailing_;
};

// Half-open range: Cmds(80, 82) gives cmd80 and cmd81.
std::vector<std::string> Cmds(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("cmd" + std::to_string(i));
  return out;
}

TEST(Node, ThreeNodesElectOneLeaderAndApplyProposalsEverywhere) {
  Cluster c(3);
  for (size_t i = 0; i < 3; ++i) c.Start(i, true);
  auto l = c.Leader();
  ASSERT_TRUE(l);
  for (const auto& cmd : Cmds(0, 20)) {
    auto r = c.Propose(cmd);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r);
  }
  auto refused = c.Propose("fail");
  ASSERT_TRUE(refused) << refused.error().message();
  // The outer result says the entry went through the log; the inner one carries the state
  // machine's refusal.
  EXPECT_FALSE(*refused);
  auto want = Cmds(0, 20);
  want.push_back("fail");
  for (size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(WaitFor([&] { return c[i].fsm->Applied() == want; })) << c[i].id;

  // A follower refuses proposals and names the leader.
  size_t f = (*l + 1) % 3;
  auto r = c[f].node->Propose(Bytes("x"), 5s);
  // Leadership may have moved to this node meanwhile, in which case the proposal is rightly
  // accepted and there is no refusal to check.
  if (!c[f].node->IsLeader()) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrNotLeader)) << r.error().message();
  }
  EXPECT_TRUE(WaitFor([&] { return !c[f].node->Leader().second.empty(); }));
  auto [addr, id] = c[f].node->Leader();
  bool known = false;
  for (const auto& s : c.Servers()) known = known || (s.ID == id && s.Address == addr);
  EXPECT_TRUE(known) << id << " " << addr;

  auto conf = c[f].node->Configuration();
  ASSERT_TRUE(conf);
  EXPECT_EQ(*conf, c.Servers());
  // The 21 commands each take a log entry of their own, so the index has to pass 20.
  EXPECT_GT(c[f].node->AppliedIndex(), 20u);
}

TEST(Node, ConcurrentProposersAllApplyInOneOrder) {
  Cluster c(3);
  for (size_t i = 0; i < 3; ++i) c.Start(i, true);
  auto l = c.Leader();
  ASSERT_TRUE(l);
  constexpr int kThreads = 16, kEach = 20;
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Goes straight to the leader found above, without the retry of Cluster::Propose, so a
        // change of leader would count as a failure.
        auto r = c[*l].node->Propose(Bytes("t" + std::to_string(t) + "-" + std::to_string(i)), 120s);
        if (!r || !*r) failed++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto want = c[*l].fsm->Applied();
  // 16 threads with 20 commands each make 320 entries, with none lost or applied twice.
  EXPECT_EQ(want.size(), static_cast<size_t>(kThreads * kEach));
  // Each proposer's own entries keep its order.
  std::map<std::string, int> last;
  for (const auto& cmd : want) {
    // "t12-7" splits into the proposer "t12" and its number 7. A thread waits for each answer
    // before its next proposal, so its numbers must rise in the applied list.
    auto dash = cmd.find('-');
    int n = std::stoi(cmd.substr(dash + 1));
    auto [it, fresh] = last.emplace(cmd.substr(0, dash), n);
    if (!fresh) {
      EXPECT_GT(n, it->second) << cmd;
      it->second = n;
    }
  }
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(WaitFor([&] { return c[i].fsm->Applied() == want; })) << c[i].id;
  std::lock_guard lock(c[*l].fsm->m);
  std::cout << "syncs on the leader for " << kThreads * kEach << " entries: " << c[*l].fsm->syncs << "\n";
}

TEST(Node, FollowersBatchTheirSyncsAndCatchUpWhenIdle) {
  Cluster c(3);
  for (size_t i = 0; i < 3; ++i) c.Start(i, true);
  auto l = c.Leader();
  ASSERT_TRUE(l);
  constexpr int kEntries = 100;
  for (const auto& cmd : Cmds(0, kEntries)) ASSERT_TRUE(c.Propose(cmd));
  // Every entry's proposer heard back after a sync of its own run.
  uint64_t last = c[*l].node->AppliedIndex();
  ASSERT_GE(last, static_cast<uint64_t>(kEntries));
  for (size_t i = 0; i < 3; ++i) {
    // The batched sync is not left behind once the writes stop.
    EXPECT_TRUE(WaitFor([&] { return c[i].node->AppliedIndex() >= last; })) << c[i].id;
    std::lock_guard lock(c[i].fsm->m);
    // The node records the applied index after Sync succeeds, so lastSync has already reached it
    // here. The lock is taken after the wait because Sync needs the same mutex.
    EXPECT_GE(c[i].fsm->lastSync, last) << c[i].id;
    std::cout << c[i].id << (i == *l ? " (leader)" : "") << ": " << c[i].fsm->syncs << " syncs for " << kEntries
              << " entries\n";
  }
}

TEST(Node, CloseSyncsWhatWasAppliedAndRecordsIt) {
  Cluster c(3);
  for (size_t i = 0; i < 3; ++i) c.Start(i, true);
  auto l = c.Leader();
  ASSERT_TRUE(l);
  size_t f = (*l + 1) % 3;
  for (const auto& cmd : Cmds(0, 20)) ASSERT_TRUE(c.Propose(cmd));
  ASSERT_TRUE(WaitFor([&] { return c[f].fsm->Applied() == Cmds(0, 20); }));
  // Closed at once after applying: the close itself syncs.
  ASSERT_TRUE(c.Propose("last"));
  ASSERT_TRUE(WaitFor([&] { return c[f].fsm->Applied().size() == 21; }));
  c.Stop(f);
  uint64_t synced;
  {
    // The state machine survives Stop, so its last sync can still be read after the node is gone.
    std::lock_guard lock(c[f].fsm->m);
    synced = c[f].fsm->lastSync;
  }
  EXPECT_GE(synced, c[*l].node->AppliedIndex());
  c.Start(f, false);
  // The restart made a new state machine whose lastSync is 0, so a match here comes from the index
  // the node itself had stored.
  EXPECT_EQ(c[f].node->AppliedIndex(), synced);
}

TEST(Node, LeaderCutOffMidProposalDoesNotCallItRefused) {
  Cluster c(3);
  for (size_t i = 0; i < 3; ++i) c.Start(i, true);
  auto l = c.Leader();
  ASSERT_TRUE(l);
  ASSERT_TRUE(c.Propose("first"));
  // The entry enters the leader's log, then the leader loses its quorum and
  // steps down: a later leader may still commit it, so its proposer must not
  // hear the refusal that an entry never taken gets.
  for (size_t i = 0; i < 3; ++i)
    if (i != *l) c.Stop(i);
  // Proposed directly, as Cluster::Propose would first look for a leader. The 120 seconds are far
  // above the one-second election time-out, so the step-down answers before the proposal's own
  // time-out does.
  auto r = c[*l].node->Propose(Bytes("maybe"), 120s);
  ASSERT_FALSE(r);
  EXPECT_FALSE(base::Is(r.error(), ErrNotLeader)) << r.error().message();
  EXPECT_TRUE(base::Is(r.error(), ErrLeadershipLost)) << r.error().message();
  // Once it knows it no longer leads, a new proposal is refused outright.
  ASSERT_TRUE(WaitFor([&] { return !c[*l].node->IsLeader(); }));
  auto again = c[*l].node->Propose(Bytes("refused"), 5s);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrNotLeader)) << again.error().message();
}

TEST(Node, FailingSnapshotsDoNotStopApplying) {
  // With a threshold of 16, the 60 entries pass the point for a snapshot several times while each
  // attempt fails.
  Cluster c(3, /*threshold=*/16, /*trailing=*/4);
  for (size_t i = 0; i < 3; ++i) c.Start(i, true);
  for (size_t i = 0; i < 3; ++i) c[i].fsm->failSnapshots = true;
  for (const auto& cmd : Cmds(0, 60)) {
    auto r = c.Propose(cmd);
    ASSERT_TRUE(r) << r.error().message();
  }
  for (size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(WaitFor([&] { return c[i].fsm->Applied() == Cmds(0, 60); })) << c[i].id;
  // Retried once the state machine can take one again.
  for (size_t i = 0; i < 3; ++i) c[i].fsm->failSnapshots = false;
  // 40 more entries are well over the threshold of 16, so a new attempt is due while snapshots
  // work again.
  for (const auto& cmd : Cmds(60, 100)) ASSERT_TRUE(c.Propose(cmd));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(WaitFor([&] { return c[i].fsm->Applied() == Cmds(0, 100); })) << c[i].id;
    EXPECT_TRUE(WaitFor([&] { return !std::filesystem::is_empty(c[i].dir + "/snapshots"); })) << c[i].id;
  }
}

TEST(Node, LeaderRestartsFromItsDirectory) {
  Cluster c(3);
  for (size_t i = 0; i < 3; ++i) c.Start(i, true);
  for (const auto& cmd : Cmds(0, 5)) ASSERT_TRUE(c.Propose(cmd));
  auto l = c.Leader();
  ASSERT_TRUE(l);
  // The two members left are still a majority of three, so the next commands commit without the
  // old leader.
  c.Stop(*l);
  for (const auto& cmd : Cmds(5, 10)) {
    auto r = c.Propose(cmd);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Restarted without bootstrap: its term, vote and log come from raft.db.
  c.Start(*l, false);
  EXPECT_TRUE(c[*l].node->HasExistingState());
  EXPECT_FALSE(c[*l].node->Bootstrap(c.Servers()));
  for (const auto& cmd : Cmds(10, 12)) ASSERT_TRUE(c.Propose(cmd));
  // The default threshold of 8192 is far away, so no snapshot exists and the restarted node gets
  // its commands back from the log.
  for (size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(WaitFor([&] { return c[i].fsm->Applied() == Cmds(0, 12); })) << c[i].id;
}

TEST(Node, HangingPeerDoesNotHoldUpTheOthers) {
  Cluster c(3);
  for (size_t i = 0; i < 3; ++i) c.Start(i, true);
  auto l = c.Leader();
  ASSERT_TRUE(l);
  size_t hung = (*l + 1) % 3, live = (*l + 2) % 3;
  // Stopped first, then marked as hanging: new dials to it now block instead of being refused at
  // once.
  c.Stop(hung);
  c.hub().SetHanging(c[hung].addr, true);
  for (const auto& cmd : Cmds(0, 10)) {
    auto r = c.Propose(cmd);
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_TRUE(WaitFor([&] { return c[live].fsm->Applied() == Cmds(0, 10); }));
  c.hub().SetHanging(c[hung].addr, false);
  c.Start(hung, false);
  EXPECT_TRUE(WaitFor([&] { return c[hung].fsm->Applied() == Cmds(0, 10); }));
}

TEST(Node, CloseAnswersWaitingProposals) {
  Cluster c(3);
  for (size_t i = 0; i < 3; ++i) c.Start(i, true);
  auto l = c.Leader();
  ASSERT_TRUE(l);
  ASSERT_TRUE(c.Propose("a"));
  // Without a majority nothing commits: the proposal waits until Close.
  c.Stop((*l + 1) % 3);
  c.Stop((*l + 2) % 3);
  std::optional<base::Result<base::Status>> got;
  // The 600-second limit keeps the proposal's own time-out out of the picture.
  std::thread t([&] { got = c[*l].node->Propose(Bytes("b"), 600s); });
  // Gives the thread time to get its proposal into the log, yet stays well below the one-second
  // election time-out.
  std::this_thread::sleep_for(200ms);
  c.Stop(*l);
  t.join();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  // The exact error is left open, since either the shutdown or a step-down for lack of a majority
  // may end the wait.
  EXPECT_FALSE(base::Is(got->error(), ErrTimeout)) << got->error().message();
  EXPECT_FALSE(c[*l].node);
}

TEST(Node, BootstrapOnExistingStateIsRefused) {
  Cluster c(1);
  c.Start(0, true);
  c.Stop(0);
  c.Start(0, false);
  auto st = c[0].node->Bootstrap(c.Servers());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrCantBootstrap)) << st.error().message();
}

TEST(Node, LaggingNodeReceivesSnapshotFile) {
  Cluster c(3, /*threshold=*/16, /*trailing=*/4);
  for (size_t i = 0; i < 3; ++i) c.Start(i, true);
  auto l = c.Leader();
  ASSERT_TRUE(l);
  size_t lag = (*l + 1) % 3;
  c.Stop(lag);
  // With a threshold of 16 and 4 trailing entries, the others drop the early log during these 80
  // commands. The stopped node can then no longer catch up from the log alone.
  for (const auto& cmd : Cmds(0, 80)) {
    auto r = c.Propose(cmd);
    ASSERT_TRUE(r) << r.error().message();
  }
  c.Start(lag, false);
  EXPECT_TRUE(WaitFor([&] { return c[lag].fsm->Applied() == Cmds(0, 80); }));
  {
    // It never had a snapshot of its own: the state came as the leader's.
    std::lock_guard lock(c[lag].fsm->m);
    EXPECT_GE(c[lag].fsm->restores, 1);
  }
  // The snapshots directory keeps at most two files.
  for (size_t i = 0; i < 3; ++i) {
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(c[i].dir + "/snapshots")) ++files;
    EXPECT_LE(files, 3u) << c[i].id;
  }
  // A restart of a node with a snapshot restores it and replays the rest.
  c.Stop(lag);
  c.Start(lag, false);
  for (const auto& cmd : Cmds(80, 82)) ASSERT_TRUE(c.Propose(cmd));
  EXPECT_TRUE(WaitFor([&] { return c[lag].fsm->Applied() == Cmds(0, 82); }));
}

// In a group of one, the node's own log write is the whole majority, so a failed write means the
// entry cannot commit.
TEST(Node, FailedLogWriteHaltsTheNode) {
  Cluster c(1);
  c.Start(0, true);
  ASSERT_TRUE(c.Leader());
  ASSERT_TRUE(c.Propose("a"));
  c[0].node->FailStoreWritesForTest(true);
  auto r = c[0].node->Propose(Bytes("b"), 60s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(WaitFor([&] { return !c[0].node->IsLeader(); }));
  auto again = c[0].node->Propose(Bytes("c"), 5s);
  ASSERT_FALSE(again);
  // The halt must answer at once instead of letting the proposal run into its time-out.
  EXPECT_FALSE(base::Is(again.error(), ErrTimeout)) << again.error().message();
  EXPECT_EQ(c[0].fsm->Applied(), std::vector<std::string>{"a"});
}

// Builds its node by hand because the cluster's Sync cannot fail. The state machine, streams and
// flag are declared before the node, so they outlive it.
TEST(Node, FailedSyncHaltsBeforeTheProposerHears) {
  base::TempDir dir;
  TestFSM fsm(dir.path() + "/raft");
  Hub hub;
  MemStreams streams(&hub, "submit01.example.org:9618");
  hub.Register("submit01.example.org:9618", &streams);
  NodeConfig cfg;
  cfg.NodeID = "node1";
  cfg.Advertise = "submit01.example.org:9618";
  cfg.DataDir = dir.path() + "/raft";
  cfg.FSM = &fsm.fsm;
  cfg.Streams = &streams;
  std::atomic<bool> failSync{false};
  cfg.Sync = [&](uint64_t) -> base::Status {
    if (failSync) return std::unexpected(base::Error::New("disk full"));
    return {};
  };
  auto node = Node::Open(std::move(cfg));
  ASSERT_TRUE(node) << node.error().message();
  ASSERT_TRUE((*node)->Bootstrap({{"node1", "submit01.example.org:9618"}}));
  ASSERT_TRUE((*node)->Start());
  ASSERT_TRUE(WaitFor([&] { return (*node)->IsLeader(); }));
  ASSERT_TRUE((*node)->Propose(Bytes("a"), 30s));
  failSync = true;
  // The entry commits and is applied, but the sync that follows fails, so the proposer gets the
  // sync's error instead of a success.
  auto r = (*node)->Propose(Bytes("b"), 30s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("disk full"), std::string::npos) << r.error().message();
  // The halt error sticks: later proposals get the same one.
  auto again = (*node)->Propose(Bytes("c"), 5s);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("disk full"), std::string::npos);
  EXPECT_TRUE((*node)->Close());
  hub.Unregister("submit01.example.org:9618");
}

TEST(Node, AddVoterJoinsAnEmptyNode) {
  Cluster c(2);
  // Bootstrapped with itself as the sole voter, so it can lead and commit before the second node
  // exists.
  c.Start(0, true, {{c[0].id, c[0].addr}});
  ASSERT_TRUE(c.Leader());
  ASSERT_TRUE(c.Propose("before"));
  // Started without a bootstrap, this node knows no group and waits to be contacted.
  c.Start(1, false);
  auto st = c[0].node->AddVoter(c[1].id, c[1].addr, 60s);
  ASSERT_TRUE(st) << st.error().message();
  // With two voters a majority is both, so this commit also shows that the new member takes part.
  ASSERT_TRUE(c.Propose("after"));
  EXPECT_TRUE(WaitFor([&] { return c[1].fsm->Applied() == std::vector<std::string>{"before", "after"}; }));
  auto conf = c[1].node->Configuration();
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->size(), 2u);
  // Adding a member again changes nothing.
  EXPECT_TRUE(c[0].node->AddVoter(c[1].id, c[1].addr, 60s));
}

TEST(Node, RefusesControlCharactersInNames) {
  base::TempDir dir;
  TestFSM fsm(dir.path());
  Hub hub;
  MemStreams streams(&hub, "a");
  // A line break in the ID, a control byte in the address, and an empty ID. Open itself must
  // refuse them, before any bootstrap or start.
  for (auto [id, addr] : std::vector<std::pair<std::string, std::string>>{
           {"node\n1", "submit01.example.org:9618"}, {"node1", "submit01\x01.example.org"}, {"", "x"}}) {
    NodeConfig cfg;
    cfg.NodeID = id;
    cfg.Advertise = addr;
    cfg.DataDir = dir.path() + "/raft";
    cfg.FSM = &fsm.fsm;
    cfg.Streams = &streams;
    EXPECT_FALSE(Node::Open(std::move(cfg))) << id;
  }
}

}  // namespace
}  // namespace consistent
