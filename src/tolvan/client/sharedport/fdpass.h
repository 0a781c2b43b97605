// Passing connections between processes over Unix stream sockets: the receiving
// core (descriptors taken close-on-exec; only the first, and only a stream
// socket, is kept, every other one closed) and the sending side that a front end
// or a test uses. Both are plain functions on descriptors, safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/unix_socket.h"
#include "tolvan/stream/net.h"

namespace tolvan::sharedport {

// Reads one message of ordinary data with its ancillary descriptors from `fd`
// (waiting until `deadline`) and returns the first passed descriptor as a
// connection, in blocking mode.
base::Result<std::unique_ptr<stream::NetConn>> receiveForwardedConn(int fd, base::SteadyTime deadline);

// Sends one ordinary byte carrying `fds` as SCM_RIGHTS.
base::Status SendDescriptors(int fd, const std::vector<int>& fds);

// The number of open descriptors of this process (for leak checks).
int CountOpenDescriptors();

}  // namespace tolvan::sharedport
