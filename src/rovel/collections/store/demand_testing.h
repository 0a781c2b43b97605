// Helpers of the demand tests: a probe and a tracker's counters by name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rovel/collections/store/demand.h"

namespace rovel::collections::demand_testing {

// A probe of attr with op and vals values (0, 1, ...).
inline vm::Probe P(std::string attr, std::string op, int vals = 1) {
  vm::Probe p;
  p.Attr = std::move(attr);
  p.Op = std::move(op);
  for (int i = 0; i < vals; i++) p.Vals.push_back(NewIntValue(i));
  return p;
}

struct Counts {
  std::int64_t eq, rng, reads;
  bool operator==(const Counts&) const = default;
};
// The counters of a folded name; all zero when it has no entry.
inline Counts Of(const demandTracker& d, std::string_view name) {
  auto c = d.countsFor(name);
  if (!c) return {0, 0, 0};
  return {c->eq.load(), c->rng.load(), c->reads.load()};
}

}  // namespace rovel::collections::demand_testing
