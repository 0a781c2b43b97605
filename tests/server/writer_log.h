// What the SIGKILL loops' writers log: per key, the state after the last
// acknowledged operation, and the operation in flight when the server died.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace velmardb_home {

// What a key holds: a version number (one per operation), or nothing.
using State = std::optional<long>;

// One operation of a writer: the states it gives its keys.
struct Op {
  std::map<std::string, State> writes;
};

// A writer's log: its keys' states after the last acknowledged operation, and
// the operation that was in flight when the server died (its outcome unknown).
struct WriterLog {
  std::map<std::string, State> acked;
  std::optional<Op> inFlight;
};

}  // namespace velmardb_home
