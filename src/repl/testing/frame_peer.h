// A test-only database peer at the frame level, for operations that the
// protocol server answers itself (so a scripted Operations never sees them):
// every request frame the client writes is recorded and answered at once by
// the test's function for its operation, or refused with status -4 ("dbrpc:
// bad request"). No tables, no threads of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/frame.h"
#include "repl/testing/scripted_server.h"

namespace repl::testing {

// The whole reply frame of one request: its id and payload.
using FrameFn = std::function<std::string(uint64_t id, dbrpc::reader payload)>;

class FramePeer {
 public:
  FramePeer();
  ~FramePeer();
  FramePeer(const FramePeer&) = delete;
  FramePeer& operator=(const FramePeer&) = delete;

  void Answer(dbrpc::op o, FrameFn fn);
  // The recorded requests of one operation, in arrival order.
  std::vector<Recorded> RequestsOf(dbrpc::op o);
  void ClearRequests();
  // The client, taking the peer to advertise the server's feature list.
  const std::shared_ptr<dbrpc::Client>& Client() const { return client_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<dbrpc::Client> client_;
};

}  // namespace repl::testing
