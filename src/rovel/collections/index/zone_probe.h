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

// What a read hands to the segment-skipping steps: the probes that all must
// hold, the alternative groups of its probe plan when there are two or more
// (a record may match by any one), and whether its CurrentTime is folded to
// a constant (its probes then hold only where no record defines CurrentTime).
struct zoneScope {
  std::vector<vm::Probe> probes;
  std::optional<std::vector<vm::ProbeGroup>> plan;
  bool ct = false;
};

// One probe as a numeric zone test.
struct zoneCheck {
  std::uint32_t attr = 0;
  std::string op;
  std::vector<double> vals;
};

// The test of p, or none when zones cannot test it (a nested path, an
// attribute idOf does not know, a literal that is not numeric, no literals,
// "!=" against an integer floats cannot hold exactly).
[[nodiscard]] std::optional<zoneCheck> zoneProbe(const zoneIdOf& idOf, const vm::Probe& p);
// False only when no v in [min, max] can satisfy v op vals (vals not empty;
// the comparisons read the first). The negated comparisons narrow only when
// full (missing and non-numeric values satisfy them too).
[[nodiscard]] bool zoneMayMatch(bool full, std::string_view op, const std::vector<double>& vals, double min,
                                double max);
// True when the zone map proves that no record satisfies every probe.
[[nodiscard]] bool zonePrune(const zoneMap& zones, const std::vector<vm::Probe>& probes, const zoneIdOf& idOf);

}  // namespace rovel::collections
