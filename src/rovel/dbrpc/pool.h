// The worker pool requests run on: it grows on demand (a task never waits for
// another to finish) and keeps idle workers for reuse, so a burst of pipelined
// requests costs threads only while they overlap. A worker a bulk request
// lowered (base/thread_sched.h) and that cannot be given its priority back
// ends after its task instead of waiting for the next. Safe from any thread.
#pragma once

#include <functional>

#include "base/error.h"

namespace rovel::dbrpc {

// Runs fn on an idle worker or a new one; an error when no worker can start.
base::Status runTask(std::function<void()> fn);

// Tests: while set, runTask fails as it does when no thread can start.
void refuseTasksForTest(bool refuse);

}  // namespace rovel::dbrpc
