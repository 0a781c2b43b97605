// The job sync publishes its status as the server's sync-source record
// (server/status_types.h); this adds the lag of a tailed file.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "server/status_types.h"

namespace jobqdsync {

using server::MetricsStatus;
using server::SyncStatus;
using SysTime = server::TimePoint;  // the zero time stands for "never"

// The size of path by a fresh stat (0 when it fails) and the lag behind
// offset (never negative).
std::pair<std::int64_t, std::int64_t> lagAndFile(const std::string& path, std::int64_t offset);

}  // namespace jobqdsync
