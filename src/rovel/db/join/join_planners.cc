/*
 * Chooses which side of a two-table join is streamed and which is held in a hash table, or passes
 * a chain of steps on to planChainOrder. As written, the left side is streamed and the right one
 * hashed. planBuildSide first turns away joins whose sides or row order must stay put, then prices
 * both orientations and compares them. Its exits all go through keep or swap, which record the
 * reason in the stats; swap relies on exchangeSides, which may still refuse.
 */
#include "rovel/db/join/join_planners.h"

#include <fmt/format.h>

#include "rovel/ast/ast.h"
#include "rovel/db/catalog.h"
#include "rovel/db/join/join_compile.h"
#include "rovel/db/join/join_cost.h"

namespace rovel::db {

// A name found neither as a table nor as an archive answers false, so its side counts as fixed in
// order.
bool orderFree(Catalog& cat, const JoinSide& side) {
  if (auto [db, ok] = cat.Table(side.Table); ok && db) return true;
  if (auto [a, ok] = cat.ArchiveTable(side.Table); ok && a) return a->Unordered();
  return false;
}

std::string fixedOrderWhy(const std::string& alias) {
  return fmt::format(
      "{} is read in a fixed order, which is the order the join's rows come out in; set the archive's "
      "Unordered to let the planner choose",
      alias);
}

namespace {

// The written row half as a half over one record of the left side: a bare
// attribute stays, "alias.attr" of the left side loses its alias; anything
// else has no such form (empty), since a table half reads one record without
// aliases.
std::string asTableHalf(const std::string& rowHalf, const std::string& alias) {
  if (!bareAttrName(rowHalf).empty()) return rowHalf;
  std::string_view t = rowHalf;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  // Requires at least one character past the dot, which also keeps the index into t in range. With
  // alias L, "L.k" gives "k", "L." is too short, and "L.k + 1" leaves "k + 1", which the last
  // check turns into an empty result.
  if (t.size() <= alias.size() + 1 || t[alias.size()] != '.') return {};
  if (ast::LowerName(t.substr(0, alias.size())) != ast::LowerName(alias)) return {};
  std::string attr(t.substr(alias.size() + 1));
  return ast::IsBareAttributeName(attr) && !bareAttrName(attr).empty() ? attr : std::string();
}

// The JoinSpec with its sides exchanged; none when an equality's row half cannot
// be read over the left side's record alone.
std::optional<JoinSpec> exchangeSides(const JoinSpec& spec) {
  // The copy carries Cond over untouched: terms such as L.k == R.k name sides by alias, and each
  // alias moves along with its side.
  JoinSpec out = spec;
  out.Left = spec.Right;
  out.Right = spec.Left;
  out.Equi.clear();
  out.Equi.reserve(spec.Equi.size());
  for (const auto& e : spec.Equi) {
    std::string half = asTableHalf(e.Left, spec.Left.Alias);
    if (half.empty()) return std::nullopt;
    out.Equi.push_back(JoinEqui{e.Right, std::move(half)});
  }
  // The rows to preserve now come from the right side, so a left join has to become a right join
  // to give the same result.
  if (spec.Kind == JoinLeft) out.Kind = JoinRight;
  return out;
}

}  // namespace

JoinSpec planBuildSide(Catalog& cat, const JoinSpec& spec, const JoinLimits& limits, bool free,
                       JoinStats& stats) {
  const std::string& la = spec.Left.Alias;
  const std::string& ra = spec.Right.Alias;
  auto keep = [&](std::string why) {
    stats.BuildSideWhy = std::move(why);
    return spec;
  };
  auto swap = [&](std::string why) {
    std::optional<JoinSpec> out = exchangeSides(spec);
    if (!out) {
      stats.BuildSideWhy = fmt::format(
          "{}, but an equality's half over {} is not a plain attribute of it, so the sides are kept as written",
          why, la);
      return spec;
    }
    stats.BuildSideSwapped = true;
    stats.BuildSideWhy = std::move(why);
    return std::move(*out);
  };
  if (spec.Kind != JoinInner && spec.Kind != JoinLeft && spec.Kind != JoinCross) {
    return keep(fmt::format("a join of kind {} does not have a second orientation to compare",
                            static_cast<int>(spec.Kind)));
  }
  if (!spec.Band.empty()) {
    return keep(fmt::format("{} is windowed on {}, which is a window over that side and not a condition "
                            "between the two",
                            ra, spec.Band[0].Attr));
  }
  if (!free && !orderFree(cat, spec.Left)) return keep(fixedOrderWhy(la));
  const orientationEstimate w = orientationCost(cat, spec.Equi, false, true, spec.Left, spec.Right, limits);
  // For a left join the exchanged price leaves out index probes into the preserved side, since its
  // rows must come out whether or not a key matches them.
  const orientationEstimate s =
      orientationCost(cat, spec.Equi, true, spec.Kind != JoinLeft, spec.Right, spec.Left, limits);
  if (!w.ok || !s.ok) return keep("one of the two orientations could not be priced");
  const int64_t h = w.cost, g = w.hashedRecords, t = s.cost, o = s.hashedRecords;
  if (std::max(g, o) < buildSideSmallRows) {
    return keep(fmt::format("both sides are under {} rows, which is small enough to hold either way",
                            buildSideSmallRows));
  }
  // Recorded before the choice, so a kept plan reports both prices as well; the refusals above
  // leave these two fields alone.
  stats.BuildSideCost = static_cast<double>(h);
  stats.BuildSideSwapCost = static_cast<double>(t);
  // Fit outranks cost, but only when exactly one orientation fits; if both or neither do, the
  // prices decide.
  if (w.fits && !s.fits) return keep(fmt::format("hashing {} would exceed what one join may hold", la));
  if (s.fits && !w.fits) {
    return swap(fmt::format("hashing {} would exceed what one join may hold, and hashing {} does not", ra, la));
  }
  // An orientation wins on cost only if the other is dearer by more than this factor. At 1.2, 7000
  // as written against 5000 swaps (7000 > 6000), while 7000 against 6000 does not (7000 < 7200)
  // and the hashed row counts decide.
  const double m = joinCostMargin;
  if (static_cast<double>(h) > m * static_cast<double>(t)) {
    return swap(
        fmt::format("reading {} and hashing {} touches ~{} records against ~{} as written", ra, la, t, h));
  }
  if (static_cast<double>(t) > m * static_cast<double>(h)) {
    return keep(fmt::format("reading {} and hashing {} touches ~{} records against ~{} the other way round",
                            la, ra, h, t));
  }
  if (static_cast<double>(g) > m * static_cast<double>(o)) {
    return swap(fmt::format("neither side reads less, so the smaller is hashed: {} holds ~{} rows against "
                            "{}'s ~{}",
                            la, o, ra, g));
  }
  return keep(fmt::format(
      "{} is already the side hashed, and neither orientation reads less (~{} records either way)", ra, h));
}

JoinSpec planJoinOrder(Catalog& cat, const JoinSpec& spec, const JoinLimits& limits, bool free,
                       JoinStats& stats) {
  return spec.Steps.empty() ? planBuildSide(cat, spec, limits, free, stats)
                            : planChainOrder(cat, spec, limits, free, stats);
}

}  // namespace rovel::db
