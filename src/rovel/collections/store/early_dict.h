// The early dictionary. A table compressed with plain zstd would wait for the
// periodic retrain before its records compress well: each small body as its
// own frame without a dictionary barely shrinks, and costs four times the
// processor time of one with a dictionary. So once the first few MiB of
// bodies are stored, a background thread trains a dictionary from them,
// registers it (its file is written durably before any segment names it) and
// makes it the current codec. Nothing is rewritten: each shard's next write
// starts a segment with the new codec, and the segments written before keep
// theirs until a compaction or retrain rewrites them.
//
// The trainer is a maintenance pass (maintain/), registered here when that
// library is linked; without it, nothing trains early.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace rovel::collections {

class Collection;

// Stored bytes of plain-zstd bodies that start the training, and how often a
// training that found too little to train on is tried again (each time after
// as many bytes more).
inline constexpr std::int64_t kEarlyDictBytes = 2 << 20;
inline constexpr int kEarlyDictTries = 3;

using EarlyDictTrainer = base::Result<std::int64_t> (*)(Collection&);
// Registers the trainer (once, before any store is shared).
void setEarlyDictTrainer(EarlyDictTrainer t);

}  // namespace rovel::collections
