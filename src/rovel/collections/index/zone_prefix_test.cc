#include "rovel/collections/index/zone_prefix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/frame.h"
#include "rovel/value.h"

namespace rovel::collections {
namespace {

constexpr std::uint32_t kX = 1, kY = 2;

vm::Probe P(std::string attr, std::string op, std::vector<Value> vals) {
  vm::Probe p;
  p.Attr = std::move(attr);
  p.Op = std::move(op);
  p.Vals = std::move(vals);
  return p;
}

const zoneIdOf idOf = [](std::string_view n) -> std::pair<std::uint32_t, bool> {
  if (n == "X") return {kX, true};
  if (n == "Y") return {kY, true};
  return {0, false};
};

// A segment holding one record, with a zone map of the given ranges of X
// (none: no zone map at all).
std::shared_ptr<Segment> Seg(std::uint32_t id, std::optional<zoneMap> zones) {
  auto s = Segment::NewMemory(id, 1024, IdentityCodec(), false);
  EXPECT_TRUE(s->appendFlagged(1, kNoSeg, 0, "k", 0, "body").has_value());
  if (zones) s->zones.store(std::make_shared<const zoneMap>(std::move(*zones)));
  return s;
}

zoneMap X(double lo, double hi) { return zoneMap{{kX, zoneRange{lo, hi, true}}}; }

zoneScope Scope(std::vector<vm::Probe> probes) {
  zoneScope s;
  s.probes = std::move(probes);
  return s;
}

TEST(ZonePrefix, CutsLeadingSlotsByBisection) {
  // Zones [0,10], [10,20], [20,30], then the active segment (no zone map).
  const segSlots slots = {Seg(0, X(0, 10)), Seg(1, X(10, 20)), Seg(2, X(20, 30)), Seg(3, std::nullopt)};
  auto p = buildZonePrefix(slots, {kX}, nullptr, 0);
  const struct {
    const char* name;
    vm::Probe probe;
    std::size_t cut;
  } cases[] = {
      {"X > 15", P("X", ">", {NewIntValue(15)}), 1},
      {"X < 5", P("X", "<", {NewIntValue(5)}), 0},
      {"X == 25", P("X", "==", {NewIntValue(25)}), 2},
      {"X >= 31: the active segment bounds every cut", P("X", ">=", {NewIntValue(31)}), 3},
      {"X <= 0 cuts nothing: min[1] is 0", P("X", "<=", {NewIntValue(0)}), 0},
      {"X <= -1 cuts every sealed slot", P("X", "<=", {NewIntValue(-1)}), 3},
      {"X in {25, 40}", P("X", "in", {NewIntValue(25), NewIntValue(40)}), 2},
      {"X != 5 is not a cut", P("X", "!=", {NewIntValue(5)}), 0},
      {"NaN", P("X", ">", {NewRealValue(std::nan(""))}), 0},
      {"an attribute without zones", P("Y", ">", {NewIntValue(100)}), 0},
      {"an unknown attribute", P("Z", ">", {NewIntValue(100)}), 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(p->probeCut(idOf, tc.probe), tc.cut);
    const zoneScope s = Scope({tc.probe});
    EXPECT_EQ(p->cut(idOf, &s), tc.cut);
  }
  EXPECT_EQ(p->count, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  ASSERT_EQ(p->poisoned.size(), 1u);
  EXPECT_EQ(p->poisoned[0].slot, 3u);
  EXPECT_EQ(p->poisoned[0].nzone, -1);

  // Folded for CurrentTime: no cut.
  zoneScope folded = Scope({P("X", ">", {NewIntValue(15)})});
  folded.ct = true;
  EXPECT_EQ(p->cut(idOf, &folded), 0u);
  EXPECT_EQ(p->cut(idOf, nullptr), 0u);
  // Of several probes the best cut counts: one failing conjunct excludes.
  const zoneScope both = Scope({P("X", "<", {NewIntValue(5)}), P("X", "==", {NewIntValue(25)})});
  EXPECT_EQ(p->cut(idOf, &both), 2u);
  // Alternatives: every group must be cut.
  zoneScope plan;
  plan.plan = std::vector<vm::ProbeGroup>{{{P("X", "==", {NewIntValue(25)})}}, {{P("X", "<", {NewIntValue(5)})}}};
  EXPECT_EQ(p->cut(idOf, &plan), 0u);
  plan.plan = std::vector<vm::ProbeGroup>{{{P("X", "==", {NewIntValue(25)})}}, {{P("X", ">", {NewIntValue(15)})}}};
  EXPECT_EQ(p->cut(idOf, &plan), 1u);
}

TEST(ZonePrefix, ASlotWithoutTheZoneLimitsTheCut) {
  const segSlots slots = {Seg(0, X(0, 10)), Seg(1, zoneMap{}), Seg(2, X(20, 30)), Seg(3, X(40, 50)),
                          Seg(4, std::nullopt)};
  auto p = buildZonePrefix(slots, {kX}, nullptr, 0);
  EXPECT_EQ(p->attrs.at(kX).poison, 1u);
  EXPECT_EQ(p->probeCut(idOf, P("X", ">", {NewIntValue(45)})), 1u);
  ASSERT_EQ(p->poisoned.size(), 2u);
  EXPECT_EQ(p->poisoned[0].nzone, 0);
  // Empty slots neither count nor poison.
  const segSlots gaps = {Seg(0, X(0, 10)), nullptr, Seg(2, X(20, 30)), Seg(3, std::nullopt)};
  auto g = buildZonePrefix(gaps, {kX}, nullptr, 0);
  EXPECT_EQ(g->probeCut(idOf, P("X", ">", {NewIntValue(35)})), 3u);
  EXPECT_EQ(g->count, (std::vector<std::int64_t>{0, 1, 1, 2, 3}));
}

TEST(ZonePrefix, RebuiltFromTheFirstInvalidSlot) {
  segSlots slots = {Seg(0, X(0, 10)), Seg(1, X(10, 20)), Seg(2, std::nullopt)};
  auto p = buildZonePrefix(slots, {kX}, nullptr, 0);
  EXPECT_EQ(p->validFrom(slots, 1), 3u);
  EXPECT_EQ(p->validFrom(slots, 2), 0u);  // another zone attribute count
  // The active segment sealed with a zone map and a new one began: the old
  // last slot and the new slot are recomputed, the rest copied.
  slots[2]->zones.store(std::make_shared<const zoneMap>(X(20, 30)));
  slots.push_back(Seg(3, std::nullopt));
  const std::size_t v = p->validFrom(slots, 1);
  EXPECT_EQ(v, 2u);
  auto q = buildZonePrefix(slots, {kX}, p.get(), v);
  auto fresh = buildZonePrefix(slots, {kX}, nullptr, 0);
  EXPECT_EQ(q->count, fresh->count);
  EXPECT_EQ(q->attrs.at(kX).max, fresh->attrs.at(kX).max);
  EXPECT_EQ(q->attrs.at(kX).min, fresh->attrs.at(kX).min);
  EXPECT_EQ(q->attrs.at(kX).poison, 3u);
  EXPECT_EQ(q->probeCut(idOf, P("X", ">", {NewIntValue(25)})), 2u);
  EXPECT_EQ(q->validFrom(slots, 1), 4u);
  // A poisoned slot that gained zone entries, and a replaced slot.
  slots[3]->zones.store(std::make_shared<const zoneMap>(X(30, 40)));
  EXPECT_EQ(q->validFrom(slots, 1), 3u);
  slots[1] = Seg(1, X(10, 20));
  EXPECT_EQ(q->validFrom(slots, 1), 1u);
}

}  // namespace
}  // namespace rovel::collections
