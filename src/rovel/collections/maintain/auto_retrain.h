// The periodic retraining task of a table (Collection::StartAutoRetrain):
// a ticker that runs one pass per interval on a thread of its own.
#pragma once

#include <functional>

#include "rovel/collections/shard/options.h"

namespace rovel::collections {

// The interval a task uses: 15 minutes for 0 or less.
Duration autoRetrainInterval(Duration asked);

// Runs pass one interval after the start and then once per interval; a pass
// that overruns is followed at once by at most one more, missed ticks are
// not made up. The answer stops the task: the first call signals it, every
// call returns once the task has ended (a running pass completes first).
std::function<void()> startTicker(Duration interval, std::function<void()> pass);

}  // namespace rovel::collections
