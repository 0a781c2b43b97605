// The runner the server gives its scheduler: each run sends the schedule's
// statement through a fresh in-process database session, exactly as a client
// of the protocol server would, so the statement sees the same checks (write
// gate, read-only service) as one typed into the shell.
//
// Each run uses two threads: the caller's, which drives the executor and the
// client, and the serving thread of the session, which ends when the run
// closes its client. Safe to call from any number of runs at once.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rovel/dbrpc/features.h"
#include "rovel/dbrpc/server/server.h"
#include "schedule/scheduler.h"

namespace schedule {

// The session attributes a server advertises (its SessionAttrs), and the
// names of those a client asks for that are missing from them.
[[nodiscard]] std::pair<rovel::dbrpc::SessionAttrMap, std::vector<std::string>> loopbackPeerAttrs(
    rovel::dbrpc::SessionAttrMap advertised);
// The run's error when attributes a client asks for are missing.
[[nodiscard]] base::Error missingPeerAttrs(const std::vector<std::string>& missing);

// A runner serving each run over options (Peer is set per run to "schedule "
// and the schedule's name). The server is held weakly: once its owner has
// let it go, runs fail instead of keeping it (and its catalogue) open.
[[nodiscard]] Runner LoopbackRunner(rovel::dbrpc::ServeOptions options,
                                    const std::shared_ptr<rovel::dbrpc::Server>& server);

}  // namespace schedule
