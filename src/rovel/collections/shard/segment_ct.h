// A segment's CurrentTime proof: which prefix of its frames is proven not to
// name CurrentTime, or that some record does. Proofs only grow; all fields are
// atomics, raised by compare-and-swap, so concurrent provers never lower them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "rovel/collections/shard/segment.h"

namespace rovel::collections {

// Raises seg's proven prefix to at least to.
inline void raiseCTProof(Segment& seg, std::int64_t to) {
  std::int64_t cur = seg.ctProvedTo.load(std::memory_order_acquire);
  while (cur < to && !seg.ctProvedTo.compare_exchange_weak(cur, to, std::memory_order_acq_rel)) {
  }
}

// No record of seg names CurrentTime below n, as far as proven: either the
// proven prefix reaches n, or it reaches the offset from which the writer
// checked every record it appended.
[[nodiscard]] inline bool ctProven(const Segment& seg, std::uint64_t n) {
  if (seg.ctDefines.load(std::memory_order_acquire)) return false;
  const std::int64_t to = seg.ctProvedTo.load(std::memory_order_acquire);
  if (to >= static_cast<std::int64_t>(n)) return true;
  const std::int64_t track = seg.ctTrack.load(std::memory_order_acquire);
  return track > 0 && to >= track - 1;
}

// A segment rewritten from source takes over its proof: it defines when the
// source did, and is proven over its own used bytes when the source was.
inline void ctInherit(Segment& seg, const Segment& source) {
  if (source.ctDefines.load(std::memory_order_acquire)) {
    seg.ctDefines.store(true, std::memory_order_release);
  } else if (ctProven(source, source.used())) {
    raiseCTProof(seg, static_cast<std::int64_t>(seg.used()));
  }
}

// The same for a segment rewritten from several sources: it defines when any
// source did, and is proven when every source was.
inline void ctInheritAll(Segment& out, const std::vector<std::shared_ptr<Segment>>& run) {
  bool proven = !run.empty();
  for (const auto& s : run) {
    if (s->ctDefines.load(std::memory_order_acquire)) {
      out.ctDefines.store(true, std::memory_order_release);
      return;
    }
    proven = proven && ctProven(*s, s->used());
  }
  if (proven) raiseCTProof(out, static_cast<std::int64_t>(out.used()));
}

}  // namespace rovel::collections
