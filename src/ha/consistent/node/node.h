// One member of the consensus group: the Raft engine (libraft) driven by our
// own raft_io. The log, term and vote live in an LMDB file (raft.db), the
// snapshots are files under snapshots/, and messages travel over the byte
// streams a NodeStreams gives (Tolvan streams in the server, pipes in tests).
//
// Threads: one loop thread owns the engine; every public method may be called
// from any thread and posts its work to the loop. The raft_fsm given in the
// configuration is called on the loop thread only (apply, snapshot, restore),
// and its snapshot_async, when it has one, on a worker thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "ha/consistent/consistent.h"

struct raft_fsm;

namespace consistent {

// ErrNotLeader (proposals and member changes on a node that does not lead
// the group) comes from consistent.h.
// The leader stepped down after the entry entered its log and before it was
// committed: a later leader may still commit it, so the outcome is unknown
// (unlike ErrNotLeader, which says the entry was never taken).
inline const base::Error ErrLeadershipLost =
    base::Error::Sentinel("consistent: leadership lost before the entry was committed; it may still be applied");
// A proposal or member change not done within its time-out.
inline const base::Error ErrTimeout = base::Error::Sentinel("consistent: timed out waiting for the consensus log");
// Calls after Close (or during it).
inline const base::Error ErrShutdown = base::Error::Sentinel("raft is already shutdown");
// Bootstrap on a node whose stores already hold state.
inline const base::Error ErrCantBootstrap = base::Error::Sentinel("bootstrap only works on new clusters");

// One reliable, ordered byte stream to a peer. Read returns at least one
// byte, or 0 at the end of the stream; Write sends all of the bytes or fails.
// Close may be called from another thread to end a blocked Read or Write.
class NodeConn {
 public:
  virtual ~NodeConn() = default;
  virtual base::Result<size_t> Read(std::span<std::byte> buf) = 0;
  virtual base::Status Write(std::span<const std::byte> data) = 0;
  virtual void Close() = 0;
};

// Where connections come from: Dial for outgoing ones, Accept for the ones
// peers open to this node. Accept fails once Close was called.
class NodeStreams {
 public:
  virtual ~NodeStreams() = default;
  virtual base::Result<std::unique_ptr<NodeConn>> Dial(const std::string& addr,
                                                       std::chrono::milliseconds timeout) = 0;
  virtual base::Result<std::unique_ptr<NodeConn>> Accept() = 0;
  virtual void Close() = 0;
};

// A member of the group's configuration.
struct Server {
  std::string ID;
  std::string Address;
  // False for a member the engine holds in another role (a spare left by an
  // admission that stopped between adding and promoting it).
  bool Voter = true;
  bool operator==(const Server&) const = default;
};

struct NodeConfig {
  std::string NodeID;     // this node's ID: printable, no control characters
  std::string Advertise;  // this node's address, as peers dial it
  std::string DataDir;    // the raft directory (created 0750)

  // The state machine, owned by the caller, alive until Close returns.
  // Its apply stores in *result nullptr (applied, no error) or a pointer made
  // with `new base::Error(...)` (the entry's response); the node takes
  // ownership of that pointer on every node, whether a proposer waits or not.
  // An apply that returns non-zero is not counted as applied: the engine
  // stops applying there and retries later (the caller's Halt, or a restart).
  raft_fsm* FSM = nullptr;

  // Called on the loop thread once after every run of applied entries, with
  // the last applied index, BEFORE the proposers of that run hear back. On
  // success the node records that index as the applied index (AppliedIndex);
  // on failure the node halts with that error.
  std::function<base::Status(uint64_t lastApplied)> Sync;

  // Connections to and from peers; owned by the caller, alive until Close
  // returns. Close of the node calls Streams->Close().
  NodeStreams* Streams = nullptr;

  std::chrono::milliseconds ElectionTimeout{1000};
  std::chrono::milliseconds HeartbeatTimeout{100};
  std::chrono::milliseconds IOTimeout{10000};  // dials and sends to a peer
  unsigned SnapshotThreshold = 8192;
  unsigned SnapshotTrailing = 10240;

  // Seeds the engine's random election timers (tests); none: from the clock.
  std::optional<uint64_t> Seed;
  // Destination of the node's log lines; empty: base::Log.
  std::function<void(base::LogLevel, std::string, std::vector<base::LogAttr>)> Logger;
};

class Node {
 public:
  // Opens the stores in DataDir (creating it) and prepares the engine; the
  // loop starts with Start.
  static base::Result<std::unique_ptr<Node>> Open(NodeConfig cfg);
  ~Node();  // Close, when not done yet

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Whether the stores hold a term, a vote, a log entry or a snapshot.
  [[nodiscard]] bool HasExistingState() const;

  // Writes the first configuration (every server a voter). Before Start only;
  // ErrCantBootstrap when state exists.
  base::Status Bootstrap(const std::vector<Server>& servers);

  // Loads the stores into the engine and starts the loop thread.
  base::Status Start();

  // Proposes one command entry and waits until it is committed, applied and
  // synced on this node. The outer error is the engine's (ErrNotLeader,
  // ErrLeadershipLost, ErrTimeout, ErrShutdown, a halt error); the inner Status is the state
  // machine's response for the entry.
  base::Result<base::Status> Propose(std::span<const std::byte> data, std::chrono::milliseconds timeout);

  // Adds a voter: as a spare first, then promoted to voter, waiting for both.
  base::Status AddVoter(const std::string& id, const std::string& addr, std::chrono::milliseconds timeout);

  // The current leader's (address, ID) as this node knows it; empty when none.
  [[nodiscard]] std::pair<std::string, std::string> Leader() const;
  [[nodiscard]] bool IsLeader() const;
  // The engine's current configuration (committed or not), every role.
  [[nodiscard]] base::Result<std::vector<Server>> Configuration() const;

  // The index of the entry the state machine's apply is being called for
  // (valid on the loop thread inside apply; raft->last_applied + 1 there).
  [[nodiscard]] uint64_t ApplyingIndex() const;

  // The applied index recorded after the last successful Sync (0: none).
  [[nodiscard]] uint64_t AppliedIndex() const;
  // Records an applied index (the state machine's own durable point).
  base::Status SetAppliedIndex(uint64_t index);

  // Stops the node after a local failure: waiting and later proposals fail
  // with err, the engine stops (leadership is given up); a restart resumes.
  void Halt(base::Error err);

  // Makes every later write of the log store fail (tests).
  void FailStoreWritesForTest(bool fail);
  // Adds a member as a spare only, as an admission cut off before its
  // promotion leaves it (tests).
  base::Status AddSpareForTest(const std::string& id, const std::string& addr, std::chrono::milliseconds timeout);

  // Stops the engine and every thread, closes the stores. Idempotent.
  base::Status Close();

  struct Impl;

 private:
  explicit Node(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The 64-bit engine ID of a string ID (never 0).
[[nodiscard]] uint64_t EngineID(const std::string& id);

}  // namespace consistent
