// Zone prefixes of append-only shards: per zone attribute, the running
// minimum and maximum of the segments' zone ranges over the first i slots.
// Segments of an append-only shard accumulate in order and are never
// rewritten in place, so a read can find by bisection the longest run of
// leading slots that cannot hold a match for one of its probes and take its
// windows only from the slot after it, without testing the skipped segments
// one by one.
//
// A prefix is immutable once built; a stale one is rebuilt from its first
// invalid slot, copying the valid part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "rovel/collections/index/zone_probe.h"
#include "rovel/collections/shard/segment.h"

namespace rovel::collections {

// A slot whose segment has no complete zone map: nzone is the number of its
// zone entries when the prefix was built, -1 when it had none.
struct zonePoison {
  std::size_t slot = 0;
  int nzone = -1;
};

struct zonePrefixAttr {
  // max[0] = -inf, max[i+1] = the larger of max[i] and slot i's zone Max;
  // min likewise from +inf. Only the entries up to poison are used.
  std::vector<double> max, min;
  // The first slot holding a segment that is empty or has no zone for the
  // attribute (the slot count when none).
  std::size_t poison = 0;
};

using segSlots = std::vector<std::shared_ptr<Segment>>;

struct zonePrefix {
  segSlots segs;            // the shard's slots at build time, empty ones included
  std::size_t nattrs = 0;   // the number of zone attributes then
  std::vector<std::int64_t> count;  // count[i]: slots below i holding records
  absl::flat_hash_map<std::uint32_t, zonePrefixAttr> attrs;
  std::vector<zonePoison> poisoned;  // ascending slot

  // How many leading slots of this prefix still hold for the shard's slots
  // and zone attribute count.
  [[nodiscard]] std::size_t validFrom(const segSlots& slots, std::size_t nattrs) const;
  // The number of leading slots that cannot hold a match of scope (0 for a
  // scope folded for CurrentTime) / of one probe.
  [[nodiscard]] std::size_t cut(const zoneIdOf& idOf, const zoneScope* scope) const;
  [[nodiscard]] std::size_t probeCut(const zoneIdOf& idOf, const vm::Probe& p) const;
};

// The prefix of slots for the zone attribute ids, reusing the first valid
// slots of old (none: built from scratch).
[[nodiscard]] std::shared_ptr<const zonePrefix> buildZonePrefix(const segSlots& slots,
                                                               const std::vector<std::uint32_t>& attrs,
                                                               const zonePrefix* old, std::size_t valid);

}  // namespace rovel::collections
