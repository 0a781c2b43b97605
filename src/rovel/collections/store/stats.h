// The store's reports for administration and metrics: the space report
// (Stats), the operation timing report (OpStats) summed from the lock-free
// counters of the shards and the store, and the compression report
// (CodecStats) computed from a sample of stored records. OpStat, OpStats and
// CodecStats have a JSON form with fixed keys in a fixed order.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "rovel/collections/shard/op_counter.h"

namespace rovel::collections {

struct Stats {
  std::int64_t Ads = 0;       // live records of all shards, system records included
  std::int64_t Segments = 0;  // segments present
  std::int64_t ArenaBytes = 0;
  std::int64_t UsedBytes = 0;
  std::int64_t DeadBytes = 0;
  std::int64_t LiveBytes() const { return UsedBytes - DeadBytes; }
};

struct OpStat {
  std::int64_t Count = 0;
  std::int64_t Nanos = 0;
  std::int64_t MaxNanos = 0;           // left out of the JSON form when 0
  std::vector<std::int64_t> Buckets;   // left out when empty; else nine counts

  // Adds another counter's figures: sums, the larger maximum, buckets by
  // position (made with nine zeros on first use).
  void add(const OpStat& o);
};

// Each value read atomically on its own; the nine buckets always present.
OpStat readOpCounter(const OpCounter& c);

struct OpStats {
  OpStat ShardWriteWait, ShardWriteHold, SegmentAlloc, Sync, CommitSync, Compact, Retrain,
      Reindex, IndexBackfill, Columnarize, Rotate, Merge;
};

struct CodecStats {
  std::string Codec;
  std::int64_t DictBytes = 0;
  std::int64_t LastRetrain = 0;  // Unix nanoseconds; 0: never retrained
  std::int64_t SampleRecords = 0;
  std::int64_t CompressedBytes = 0;
  std::int64_t UncompressedBytes = 0;
  double Ratio = 0;
};

// The store's own timing counters and compression bookkeeping. Any thread
// may observe or read them without a lock.
struct opMetrics {
  OpCounter compact, retrain, reindex, backfill, commitSync, columnarize, rotate, merge;
  std::atomic<std::int64_t> lastDictBytes{0};
  std::atomic<std::int64_t> lastRetrainNanos{0};
};

// JSON forms. Keys in declaration order; reals in their shortest round-trip
// text; LastRetrain as RFC 3339 (UTC), the zero time when never retrained.
std::string ToJSON(const OpStat& s);
std::string ToJSON(const OpStats& s);
std::string ToJSON(const CodecStats& s);

}  // namespace rovel::collections
