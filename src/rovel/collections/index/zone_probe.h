// Zone probes: whether a segment's (or a block's) numeric ranges prove that
// no record of it can satisfy a query's conjunction of probes, so that it is
// skipped unread. All functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rovel/collections/index/zone_section.h"
#include "rovel/collections/vm/probe.h"

namespace rovel::collections {

// One probe as a numeric zone test.
struct zoneTest {
  std::uint32_t attr = 0;
  std::string op;
  std::vector<double> vals;
};

// The test of p, or none when zones cannot test it (a nested path, an
// attribute idOf does not know, a literal that is not numeric, no literals,
// "!=" against an integer floats cannot hold exactly).
[[nodiscard]] std::optional<zoneTest> zoneProbe(const zoneIdOf& idOf, const vm::Probe& p);
// False only when no v in [min, max] can satisfy v op vals (vals not empty;
// the comparisons read the first). The negated comparisons narrow only when
// full (missing and non-numeric values satisfy them too).
[[nodiscard]] bool zoneMayMatch(bool full, std::string_view op, const std::vector<double>& vals, double min,
                                double max);
// True when the zone map proves that no record satisfies every probe.
[[nodiscard]] bool zonePrune(const zoneMap& zones, const std::vector<vm::Probe>& probes, const zoneIdOf& idOf);

}  // namespace rovel::collections
