// Compaction of a mutable store (compact.cc): counters, the report hook and
// the body copy of one record, exposed for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rovel::collections {

class Codec;
class Segment;

// Process-wide, never reset.
std::uint64_t DeltaCompactLiveDeltas();
std::uint64_t DeltaCompactDroppedDeltas();
std::uint64_t DeltaCompactDeferred();
std::uint64_t CompactDeferredLiveDelta();

// Called for a record a rewrite could not read (blocked: the shard is left
// uncompacted while the store stays open) or copied unchanged.
using CompactReportFn = std::function<void(const std::string& dir, int shard, const std::string& key,
                                           const std::string& reason, bool blocked)>;
// Replaces the hook (an empty function restores the log line); the old one.
CompactReportFn SetCompactReportHook(CompactReportFn fn);
void reportCompaction(const std::string& dir, int shard, std::string_view key,
                      std::string_view reason, bool blocked);

// The body a copy of the data frame at off of seg gets when bodies are
// written with codec: the bytes (in body) and the codec they are in, with the
// frame flag bits of the body. A body that does not decompress stays as it
// was, in its old codec. An error when the record cannot be read at all.
struct copiedBody {
  const Codec* codec = nullptr;
  std::uint32_t flags = 0;  // kFlagRaw or 0
};
[[nodiscard]] base::Result<copiedBody> copyRecordBody(const Segment& seg, std::uint32_t off,
                                                      const Codec* codec, bool rawWhole,
                                                      std::string& body, std::string& scratch,
                                                      std::string& plain);

}  // namespace rovel::collections
