// Coordinator: this server's member of the consensus group. It owns the
// consensus node (log, votes and snapshots under DataDir), the state machine
// that applies committed batches to the catalog, and the record of members it
// bootstrapped, found at start or admitted. Proposals, member admission and
// the control command go through it; ProposeHook turns a database
// transaction's writes into one batch.
//
// Threads: Apply, RegisterPeer, HandleControlAs, IsLeader, LeaderAddr and
// Members may be called from many threads at once. Close is called once, after
// which every call fails with the node's shutdown error.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "ha/consistent/consistent.h"
#include "rovel/dbrpc/propose.h"

namespace rovel {
class Rovel;
namespace db {
class Catalog;
}
}  // namespace rovel

namespace tolvan::stream {
class StreamInterface;
}

namespace consistent {

class FSM;
class Node;
class StreamLayer;

// One server of a configuration: its consensus ID and its Tolvan address
// (which is also its consensus address).
struct RaftPeer {
  std::string ID;
  std::string Address;
  bool operator==(const RaftPeer&) const = default;
};

// Opens a consensus connection to a peer's Tolvan address.
using CoordinatorDialFunc = std::function<base::Result<std::shared_ptr<tolvan::stream::StreamInterface>>(
    const base::ContextPtr& ctx, const std::string& addr, std::chrono::milliseconds timeout)>;

// Where the coordinator's log lines go; empty: base::Log.
using CoordinatorLogFunc = std::function<void(base::LogLevel, std::string, std::vector<base::LogAttr>)>;

inline constexpr std::chrono::milliseconds kDefaultCoordinatorTimeout{10000};

struct CoordinatorConfig {
  std::string NodeID;     // required
  std::string Advertise;  // required: this node's Tolvan and consensus address
  rovel::db::Catalog* Catalog = nullptr;  // required; outlives the coordinator
  std::string DefaultTable;               // empty: "ads"
  CoordinatorDialFunc Dial;               // required
  std::string DataDir;                    // required; made 0750 when missing
  bool Bootstrap = false;
  std::vector<RaftPeer> Peers;  // empty: this node alone
  int ClusterSize = 0;          // 0 or less: no limit
  // Filled by the server; no operation here consults it.
  std::function<bool(std::string_view table)> TableWritable;
  std::chrono::milliseconds Timeout{0};  // 0 or less: 10 s
  CoordinatorLogFunc Logger;
};

class Coordinator {
 public:
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Proposes b and waits until it is committed, applied and synced here. A
  // batch without operations proposes nothing. On a follower: the node's
  // not-leader error; a state-machine refusal of the entry comes back as the
  // error.
  [[nodiscard]] base::Status Apply(const Batch& b);

  // Adds a voter (leader only). An ID already in the engine's configuration
  // succeeds without change, also when the address differs.
  [[nodiscard]] base::Status RegisterPeer(const std::string& id, const std::string& addr);

  // Stops the node, then closes its stores; every step runs, the first error
  // is returned. Safe to call twice.
  [[nodiscard]] base::Status Close();

  // The control command's reply to request. gate: whether the caller may
  // write a table; empty allows every table.
  [[nodiscard]] std::shared_ptr<rovel::Rovel> HandleControlAs(
      const rovel::Rovel& request, const std::function<bool(std::string_view table)>& gate);

  bool IsLeader();
  // The leader's address and ID; empty when none is known.
  std::pair<std::string, std::string> LeaderAddr();
  // The members this node recorded (ID to address).
  std::map<std::string, std::string> Members();

  const std::string& DefaultTable() const { return cfg_.DefaultTable; }

  // Hands an accepted consensus connection (command 74002) to the node's
  // stream layer and blocks until that connection closes or ctx ends.
  // Errors: the hand-over's ("consistent: raft stream layer closed").
  [[nodiscard]] base::Status ServeTransport(const base::ContextPtr& ctx,
                                            std::shared_ptr<tolvan::stream::StreamInterface> s,
                                            const std::string& remoteAddr);

  // The state machine and the node (tests).
  FSM& StateMachine() { return *fsm_; }
  Node& NodeForTest() { return *node_; }

  struct Impl;

 private:
  friend base::Result<std::unique_ptr<Coordinator>> NewCoordinator(CoordinatorConfig cfg);
  explicit Coordinator(CoordinatorConfig cfg);
  void log(base::LogLevel level, std::string msg, std::vector<base::LogAttr> attrs);
  [[nodiscard]] base::Status bootstrap();

  CoordinatorConfig cfg_;
  std::unique_ptr<FSM> fsm_;
  std::unique_ptr<StreamLayer> layer_;
  std::unique_ptr<Impl> streams_;  // the node's view of layer_
  std::unique_ptr<Node> node_;
  std::mutex mu_;                                // guards members_
  std::map<std::string, std::string> members_;  // ID -> address, as recorded here
  bool recordConfiguration_ = false;  // existing state: members_ from the engine after Start
  std::once_flag closeOnce_;
  base::Status closeResult_;
};

[[nodiscard]] base::Result<std::unique_ptr<Coordinator>> NewCoordinator(CoordinatorConfig cfg);

// The propose function the database protocol server calls for a write
// transaction: one batch op per write, in order; an empty batch succeeds
// without proposing. c must outlive the function.
[[nodiscard]] rovel::dbrpc::ProposeFunc ProposeHook(Coordinator* c);

}  // namespace consistent
