// The server side of the consensus group's control command: one request
// record in, one reply record out. "leader" names the leader; "register"
// admits a member; "apply" proposes a batch. A node that is not the leader
// answers register and apply with a redirect naming the leader.
//
// The request comes from a client and is hostile: every attribute it lacks,
// or holds as anything but a string, reads as "". A batch is refused whole,
// before anything is proposed, when an operation carries a wire record,
// writes a system key (its first byte 0), or names a table the caller may not
// write.
//
// Threads: HandleControlAs keeps no state; it may run on many threads at once
// when the target may.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "ha/consistent/consistent.h"

namespace rovel {
class Rovel;
}

namespace consistent {

// What the control command needs of the node it runs on (the Coordinator).
class ControlTarget {
 public:
  virtual ~ControlTarget() = default;
  // The leader's consensus address and server ID; both empty when none is known.
  [[nodiscard]] virtual std::pair<std::string, std::string> Leader() const = 0;
  // Adds a voter; ErrNotLeader (through the chain) on a follower.
  [[nodiscard]] virtual base::Status RegisterPeer(const std::string& id, const std::string& addr) = 0;
  // Proposes b and waits until it is applied; ErrNotLeader on a follower.
  [[nodiscard]] virtual base::Status Apply(const Batch& b) = 0;
  // The table of operations that name none.
  [[nodiscard]] virtual std::string DefaultTable() const = 0;
};

// Whether the caller may write a table; an empty gate allows every table.
using TableGate = std::function<bool(std::string_view table)>;

// The reply record to one control request (attribute orders per case:
// leader: Result, LeaderAddress, LeaderID; success: Result; redirect: Result,
// Redirect, LeaderAddress, LeaderID; failure: Result, ErrorString).
[[nodiscard]] std::shared_ptr<rovel::Rovel> HandleControlAs(ControlTarget& target, const rovel::Rovel& request,
                                                            const TableGate& gate);

}  // namespace consistent
