// Zone-ordered walks for top-k queries: when every segment window knows the
// smallest and largest value of the order attribute among its records (its
// zone map), the windows are visited best bound first and the caller, which
// keeps the top-k heap, is asked before each window whether a window whose
// best value is that bound can still improve its current top k. At the first
// refusal every remaining window is skipped unread.
//
// Zone maps belong to the index layer; this module reads them only through
// ZoneMaps, which the table's IndexPlanner hands out. A table that keeps none
// declines zone ordering, and its caller reads every window another way.
//
// Everything runs on the calling thread; the windows stay pinned until the
// walk returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rovel/collections/index/zone_section.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/shard/window.h"
#include "rovel/value.h"

namespace rovel::vm {
class Query;
}

namespace rovel::collections {

// What zone ordering reads of a table's zone maps. Calls may come from any
// reading thread.
class ZoneMaps {
 public:
  virtual ~ZoneMaps() = default;
  // The attributes the table keeps zone maps for.
  virtual NameList ZoneAttrs() const = 0;
  // The window's range of the attribute with interned id, when its zone map
  // has one.
  virtual std::optional<zoneRange> rangeOf(const SegWindow& w, std::uint32_t attrID) const = 0;
};

// The zone maps of the table's own sealed segments, as its windows carry
// them: a window without a map (the active segment, one not yet zoned) or
// without the attribute has no range.
class SegmentZoneMaps final : public ZoneMaps {
 public:
  explicit SegmentZoneMaps(const Collection& c) : c_(c) {}
  NameList ZoneAttrs() const override { return c_.ZoneAttrs(); }
  std::optional<zoneRange> rangeOf(const SegWindow& w, std::uint32_t attrID) const override;

 private:
  const Collection& c_;
};

// The zone maps zone-ordered reads use: the planner's when it hands out its
// own, else the table's sealed segments' (own, which the caller keeps alive)
// when the table has zone attributes, else none.
const ZoneMaps* zoneMapsFor(const Collection& c, const SegmentZoneMaps& own);

// A row's place in the table's scan order: the visiting rank of its window
// and its ordinal among the rows emitted from that window.
struct ScanPos {
  std::int64_t Seg = 0;
  std::int64_t Rec = 0;
  bool Before(const ScanPos& o) const { return Seg < o.Seg || (Seg == o.Seg && Rec < o.Rec); }
};

// What the cutoff is asked with: the window's best possible value and the
// position of the first row it could emit.
struct ZoneBound {
  double Bound = 0;
  ScanPos First;
};

// One pinned window to visit. rank: shard index times 2^32 plus the window's
// position in its shard's list (counted from the newest window in a table
// scanned newest first). bound: the range's minimum (ascending) or maximum
// (descending) when bounded.
struct zoneWin {
  const SegWindow* w = nullptr;
  std::uint64_t s0 = 0;
  std::size_t shard = 0;
  std::int64_t rank = 0;
  bool bounded = false;
  double bound = 0;
};

// Visiting order, stable: unbounded windows first, then bounds best first
// (ascending or descending), NaN bounds after every number; ties by rank.
void sortZoneWins(std::vector<zoneWin>& wins, bool desc);

// The interned id of name when zone-ordered visiting is possible for it: the
// table keeps zone maps, has an intern table that knows the name, and the
// name is one of its zone attributes (ASCII case ignored).
std::optional<std::uint32_t> zoneAttrID(const Collection& c, std::string_view name);

using ZoneCutoff = std::function<bool(const ZoneBound& zb)>;
using ZoneEmit = std::function<bool(const ScanPos& pos, const std::vector<Value>& values)>;

// Answers q projected to attrs in zone order of orderAttr: true when it
// answered (possibly with no rows), false when it declined (no query, records
// chained to parents, or no zone ordering for orderAttr) and emitted nothing.
// cutoff is asked before each bounded window, emit gets each matching row's
// values in the order of attrs (reused row after row) and answers false to
// stop. A window whose range is NaN is treated as unbounded and always
// visited, so no window that may hold better rows is skipped.
bool QueryProjectZoneOrdered(const Collection& c, std::shared_ptr<const vm::Query> q,
                             const NameList& attrs, std::string_view orderAttr, bool desc,
                             bool keyless, ScanStats* stats, const ZoneCutoff& cutoff,
                             const ZoneEmit& emit);

}  // namespace rovel::collections
