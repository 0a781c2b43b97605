// Zone maps for tests: ranges computed from a window's own records, served
// through an index planner that has no indexes.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/query/zone_topk.h"
#include "rovel/record.h"

namespace rovel::collections::testing {

// Zone maps computed from the window's records themselves: the range of the
// numeric attribute among the records of the window visible now.
class FakeZones final : public ZoneMaps {
 public:
  // The collection is kept by reference and must outlive this object.
  FakeZones(const Collection& c, std::string attr) : c_(c), attr_(std::move(attr)) {}
  NameList ZoneAttrs() const override { return {attr_}; }
  // Nothing is cached: each call scans the window again, so the range follows later writes and
  // deletes.
  std::optional<zoneRange> rangeOf(const SegWindow& w, std::uint32_t) const override {
    calls++;
    // Starting inverted, from +infinity to -infinity, lets the first number set both ends: 7 then
    // 3 gives 7..7, then 3..7.
    zoneRange r{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                true};
    bool any = false;
    (void)forEachVisibleWindow(
        c_, std::numeric_limits<std::uint64_t>::max() - 1, false,
        [&](std::string_view body, const Codec* codec) {
          auto ad = c_.decodeAd(body, codec);
          if (!ad) return true;
          // Evaluating, not reading a literal, makes an attribute written as 2 + 3 count as 5;
          // strings and undefined values leave the range alone.
          Value v = Rovel::FromAST(*ad)->EvaluateAttr(attr_);
          if (v.IsNumber()) {
            const double d = v.IsInteger() ? static_cast<double>(v.IntValue().value_or(0))
                                           : v.RealValue().value_or(0);
            // The running bound comes first because std::min and std::max return their first
            // argument when a comparison with NaN is false, so a NaN value moves neither end.
            r.Min = std::min(r.Min, d);
            r.Max = std::max(r.Max, d);
            any = true;
          }
          return true;
        },
        w);
    // A window without a numeric value has no range, rather than the inverted starting one.
    if (!any) return std::nullopt;
    // Windows of the segment chosen in nanSeg get NaN for both ends, but just when they hold a
    // number, since the check above comes first.
    if (nanSeg != nullptr && w.seg.get() == nanSeg) r.Min = r.Max = std::nan("");
    return r;
  }
  // Mutable because rangeOf is const; calls that return no range count too.
  mutable int calls = 0;
  const Segment* nanSeg = nullptr;

 private:
  const Collection& c_;
  std::string attr_;
};

// The index layer's view of a table without indexes but with zone maps.
class ZonePlanner final : public IndexPlanner {
 public:
  // The zone maps are not owned and must outlive the planner.
  explicit ZonePlanner(const ZoneMaps* z) : z_(z) {}
  std::vector<usableProbe> planRead(const std::vector<vm::Probe>& p,
                                    const zoneScope* s) const override {
    return noIndexPlanner().planRead(p, s);
  }
  std::optional<std::vector<std::vector<usableProbe>>> planIndexGroups(
      const std::vector<vm::ProbeGroup>& g) const override {
    return noIndexPlanner().planIndexGroups(g);
  }
  std::vector<std::optional<std::int64_t>> estimateCandidatesMany(
      const std::vector<usableProbe>& p, const zoneScope* s) const override {
    return noIndexPlanner().estimateCandidatesMany(p, s);
  }
  void catchUpIndexes() const override {}
  bool scanShardIndexed(const Collection& c, std::size_t shard,
                        const std::vector<usableProbe>& probes, WireVisitor visit,
                        const ScanPlan& plan) const override {
    return noIndexPlanner().scanShardIndexed(c, shard, probes, visit, plan);
  }
  bool scanShardIndexedGroups(const Collection& c, std::size_t shard, const readPlan& rp,
                              WireVisitor visit, const ScanPlan& plan) const override {
    return noIndexPlanner().scanShardIndexedGroups(c, shard, rp, visit, plan);
  }
  // The one answer that does not come from having no indexes: readers get the maps given at
  // construction.
  const ZoneMaps* zoneMaps() const override { return z_; }

 private:
  const ZoneMaps* z_;
};

}  // namespace rovel::collections::testing
