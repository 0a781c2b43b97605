// The probe side of a join fold read straight from the store's windows: the
// store's scan workers walk the visible records of an unconstrained table
// side and hand each one on as it is stored, when every attribute the join
// reads from it is a literal there (or absent), so that the key and the
// aggregate's columns are read in the record's own bytes and no narrowed
// row is built; any other record is narrowed as the plain read narrows it.
// Internal to the join engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rovel/db/join/join_row.h"

namespace rovel::collections {
class Collection;
}  // namespace rovel::collections

namespace rovel::db {

// Hands the visible records of c to the workers of `to`, each either as
// stored (its inline-names bytes, with the nodes of `attrs` found in them) or
// narrowed to `attrs` with what they reference, a compressed record's body
// read from the bodies a walk decoded before where they are held
// (collections/query/scan_bodies.h); false, having handed nothing over, when the walk would not fan
// out (a store with parents or newest-first order, too little work, too few
// free query slots). Not for redacted reads.
bool fanStoredProbeRows(const collections::Collection& c, const std::vector<std::string>& attrs,
                        const storedRowWorkers& to);

// Records handed on as stored and records narrowed, over every walk so far,
// and of them those read from held decoded bodies (for tests).
struct probeWalkCounts {
  int64_t stored = 0;
  int64_t narrowed = 0;
  int64_t held = 0;
};
probeWalkCounts probeWalkCounted();

}  // namespace rovel::db
