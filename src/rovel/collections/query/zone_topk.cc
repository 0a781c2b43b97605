/*
 * Answers a projected query by visiting segment windows in order of the best value each can hold,
 * so that the caller's cutoff can end the walk early. QueryProjectZoneOrdered first checks that
 * zone ordering applies, then snapshots the shards, gives each window a rank and, where its range
 * is usable, a bound, and walks the windows once sortZoneWins has ordered them. The sorted entries
 * only point into the snapshots, which therefore have to outlive the walk.
 */
#include "rovel/collections/query/zone_topk.h"

#include <algorithm>
#include <cmath>

#include "base/ascii.h"
#include "rovel/collections/query/projection.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/store/wire_scope.h"
#include "rovel/private_attrs.h"

namespace rovel::collections {

void sortZoneWins(std::vector<zoneWin>& wins, bool desc) {
  std::stable_sort(wins.begin(), wins.end(), [desc](const zoneWin& x, const zoneWin& y) {
    // The walk breaks off at the first refused window, so an unbounded window sorted behind a
    // bounded one could be passed over unread.
    if (x.bounded != y.bounded) return !x.bounded;
    if (x.bounded) {
      // NaN has one place, after every number, so the order stays strict
      // and weak.
      const bool xn = std::isnan(x.bound), yn = std::isnan(y.bound);
      if (xn != yn) return yn;
      if (!xn && x.bound != y.bound) return desc ? x.bound > y.bound : x.bound < y.bound;
    }
    // Reached by two unbounded windows, two equal bounds or two NaN bounds; the lower rank goes
    // first, which keeps ties in scan order.
    return x.rank < y.rank;
  });
}

std::optional<zoneRange> SegmentZoneMaps::rangeOf(const SegWindow& w, std::uint32_t attrID) const {
  if (w.zones == nullptr) return std::nullopt;
  auto it = w.zones->find(attrID);
  if (it == w.zones->end()) return std::nullopt;
  return it->second;
}

const ZoneMaps* zoneMapsFor(const Collection& c, const SegmentZoneMaps& own) {
  if (const ZoneMaps* zm = plannerOf(c).zoneMaps()) return zm;
  return c.hasZones() ? &own : nullptr;
}

std::optional<std::uint32_t> zoneAttrID(const Collection& c, std::string_view name) {
  const SegmentZoneMaps own(c);
  const ZoneMaps* zm = zoneMapsFor(c, own);
  if (zm == nullptr || !c.hasIntern()) return std::nullopt;
  auto [id, ok] = c.internTable().LookupID(name);
  if (!ok) return std::nullopt;
  for (const std::string& a : zm->ZoneAttrs()) {
    if (base::AsciiEqualFold(a, name)) return id;
  }
  return std::nullopt;
}

bool QueryProjectZoneOrdered(const Collection& c, std::shared_ptr<const vm::Query> q,
                             const NameList& attrs, std::string_view orderAttr, bool desc,
                             bool keyless, ScanStats* stats, const ZoneCutoff& cutoff,
                             const ZoneEmit& emit) {
  if (!q || c.hasParents()) return false;
  const std::optional<std::uint32_t> attrID = zoneAttrID(c, orderAttr);
  if (!attrID) return false;
  const SegmentZoneMaps own(c);
  // zoneAttrID gives an id only after zoneMapsFor returned a non-null pointer. zm may refer to
  // own, so own has to live as long as zm is used.
  const ZoneMaps& zm = *zoneMapsFor(c, own);
  if (!attrs.empty()) recordReadsOf(c, attrs);

  QueryPhases* phases = ScanStats::phases(stats);
  queryPlan plan = newQueryPlan(c, q, stats, keyless);
  const readPlan rp = planReadQuery(c, plan);
  // An OR is empty only when each of its groups holds a probe that matches nothing; one live group
  // is enough to need the walk.
  if (rp.disjunctive() &&
      std::all_of(rp.dnf.begin(), rp.dnf.end(), [](const std::vector<usableProbe>& g) {
        return std::any_of(g.begin(), g.end(), matchesNothing);
      })) {
    return true;
  }
  // These probes must all hold, so a single dead one settles it: answered, with no rows.
  if (rp.indexed() && std::any_of(rp.probes.begin(), rp.probes.end(), matchesNothing)) {
    return true;
  }

  PhaseMark mark = QueryPhases::Mark(phases);
  std::vector<Shard::Snapshot> snaps;
  // Entries in wins point into the snapshots, and the reserve keeps push_back from moving them.
  snaps.reserve(c.shardCount());
  std::vector<zoneWin> wins;
  const bool reverse = c.reverseScan();
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    snaps.push_back(c.shard(i).snapshot());
    const Shard::Snapshot& s = snaps.back();
    const std::size_t n = s.windows.size();
    for (std::size_t k = 0; k < n; k++) {
      zoneWin z;
      z.w = &s.windows[k];
      z.s0 = s.seq;
      z.shard = i;
      // With 3 windows in shard 1, k = 2 gets rank 4294967298, or 4294967296 in a reverse scan.
      // The subtraction cannot wrap because k < n.
      z.rank = static_cast<std::int64_t>((static_cast<std::uint64_t>(i) << 32) +
                                         (reverse ? n - 1 - k : k));
      if (auto r = zm.rangeOf(*z.w, *attrID)) {
        z.bound = desc ? r->Max : r->Min;
        // A range that does not compare cannot prove a window worse.
        z.bounded = !std::isnan(z.bound);
      }
      wins.push_back(z);
    }
  }
  QueryPhases::Record(phases, Phase::Snapshot, mark);
  sortZoneWins(wins, desc);

  std::vector<bool> hidden(attrs.size(), false);
  if (keyless) {
    for (std::size_t i = 0; i < attrs.size(); i++) {
      hidden[i] = IsPrivateAttribute(attrs[i]) || c.keylessHides(attrs[i]);
    }
  }
  wireScope scope(&c.evalCtx(keyless));
  std::vector<Value> row(attrs.size());
  ScanPos pos;
  bool going = true;
  auto visit = [&](std::string_view, std::string_view rec) {
    scope.dict = nullptr;
    projectInto(scope, rec, attrs, row);
    for (std::size_t i = 0; i < row.size(); i++) {
      if (hidden[i]) row[i] = NewUndefinedValue();
    }
    // emit gets the position before it advances, so a window's first row has Rec 0 and Rec counts
    // emitted rows, not stored ones.
    going = emit(pos, row);
    pos.Rec++;
    return going;
  };
  TaskWalker walker(c, plan.scan(), reverse);
  std::int64_t skipped = 0;
  mark = QueryPhases::Mark(phases);
  for (std::size_t k = 0; k < wins.size(); k++) {
    const zoneWin& z = wins[k];
    // Every later window is bounded too and sorts no better, so one refusal covers them all:
    // refused at k = 3 of 10 windows, skipped is 7.
    if (z.bounded && !cutoff(ZoneBound{z.bound, ScanPos{z.rank, 0}})) {
      skipped = static_cast<std::int64_t>(wins.size() - k);
      break;
    }
    pos = ScanPos{z.rank, 0};
    (void)walker.walk(scanTask{z.w, z.s0}, visit);
    if (!going) break;
  }
  QueryPhases::Record(phases, Phase::Records, mark);
  if (stats != nullptr) {
    const auto total = static_cast<std::int64_t>(wins.size());
    stats->SegmentsTotal += total;
    stats->SegmentsScanned += total - skipped;
    stats->SegmentsOrderSkipped += skipped;
    stats->addRecordCounters(walker.stats());
  }
  mark = QueryPhases::Mark(phases);
  // The window pointers in wins dangle after this, so no entry may be followed past here.
  snaps.clear();
  QueryPhases::Record(phases, Phase::Snapshot, mark);
  return true;
}

}  // namespace rovel::collections
