/*
 * Turns a list of integer keys into a compiled member() query and walks the matching records shard
 * by shard. The public lookups bind their arguments into a Walk through lookupWalk and differ in
 * the condition, the counters and redaction; the work happens in lookupKeys once the Walk is
 * called. There the read plan picks one of two routes: the index scan of each shard, or a walk
 * over the windows whose zone range meets the key bounds. The zone test is coarse and the query
 * still decides per record. LookupKeysSegments applies the same test just to count windows.
 */
#include "rovel/collections/query/batch_keys.h"

#include <algorithm>
#include <cmath>

#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/query/zone_topk.h"

namespace rovel::collections {

// For JobId, {5, 3} and the condition Owner == "alice" this builds Owner == "alice" &&
// member(JobId, {5, 3}).
ast::ExprPtr batchKeyExpr(const std::string& attribute, const std::vector<std::int64_t>& keys,
                          const ast::ExprPtr& where) {
  std::vector<ast::ExprPtr> elems;
  elems.reserve(keys.size());
  for (std::int64_t k : keys) elems.push_back(std::make_shared<ast::IntegerLiteral>(k));
  std::vector<ast::ExprPtr> args;
  args.push_back(ast::NewAttributeReference(attribute, ast::ScopeNone));
  args.push_back(std::make_shared<ast::ListLiteral>(std::move(elems)));
  ast::ExprPtr member = std::make_shared<ast::FunctionCall>("member", std::move(args));
  if (!where) return member;
  return std::make_shared<ast::BinaryOp>(ast::BinaryOperator::And, where, std::move(member));
}

std::shared_ptr<const vm::Query> BatchKeyQueryWhere(const std::string& attribute,
                                                    const std::vector<std::int64_t>& keys,
                                                    const ast::ExprPtr& where) {
  return vm::compileAt(batchKeyExpr(attribute, keys, where), 0);
}

std::shared_ptr<const vm::Query> BatchKeyQuery(const std::string& attribute,
                                               const std::vector<std::int64_t>& keys) {
  return BatchKeyQueryWhere(attribute, keys, nullptr);
}

// The list must not be empty: minmax_element would return the end iterator, which may not be
// dereferenced. Both callers in this file return early on an empty list. {5, 3, 9} gives {3, 9}.
std::pair<std::int64_t, std::int64_t> keyBounds(const std::vector<std::int64_t>& keys) {
  auto [lo, hi] = std::minmax_element(keys.begin(), keys.end());
  return {*lo, *hi};
}

namespace {

// The zone-map entry to read for the key attribute, or none when zone
// pruning is off for it.
struct keyZone {
  const ZoneMaps* maps = nullptr;
  std::uint32_t id = 0;
};

// A result with null maps means no pruning: there are no zone maps, no intern table, or no id for
// the attribute. The maps may belong to own, so callers keep own alive as long as the result.
keyZone keyZoneOf(const Collection& c, const std::string& attribute, const SegmentZoneMaps& own) {
  const ZoneMaps* zm = zoneMapsFor(c, own);
  if (zm == nullptr || !c.hasIntern()) return {};
  auto [id, ok] = c.internTable().LookupID(attribute);
  if (!ok) return {};
  return {zm, id};
}

// Whether a window may hold one of the keys. A window without a range for
// the attribute, or with one that does not compare, is kept.
bool windowMayHold(const keyZone& z, const SegWindow& w, double lo, double hi) {
  if (z.maps == nullptr) return true;
  auto r = z.maps->rangeOf(w, z.id);
  // Comparisons with NaN are false, so without this test the overlap check below would drop the
  // window.
  if (!r || std::isnan(r->Min) || std::isnan(r->Max)) return true;
  // Plain interval overlap on the bounds: keys {3, 70} keep a window ranging over 10 to 17
  // although it holds neither key.
  return r->Max >= lo && hi >= r->Min;
}

// The returned pointers lead into windows, which must outlive them. Counting happens before any
// record is read, so a walk that stops early still reports its kept windows as scanned.
std::vector<const SegWindow*> batchZoneWalk(const WindowSet& windows, const keyZone& z,
                                            ScanStats* stats, double lo, double hi) {
  std::vector<const SegWindow*> kept;
  kept.reserve(windows.size());
  for (const SegWindow& w : windows) {
    if (windowMayHold(z, w, lo, hi)) kept.push_back(&w);
  }
  if (stats != nullptr) {
    const auto total = static_cast<std::int64_t>(windows.size());
    const auto scanned = static_cast<std::int64_t>(kept.size());
    stats->SegmentsTotal += total;
    stats->SegmentsPruned += total - scanned;
    stats->SegmentsScanned += scanned;
  }
  return kept;
}

void lookupKeys(const Collection& c, const std::string& attribute,
                const std::vector<std::int64_t>& keys, const ast::ExprPtr& where,
                ScanStats* stats, bool redact, const RecordVisitor& visit) {
  // Must come before keyBounds, which needs at least one key.
  if (keys.empty()) return;
  const auto [low, high] = keyBounds(keys);
  const double lo = static_cast<double>(low), hi = static_cast<double>(high);
  queryPlan plan = newQueryPlan(c, BatchKeyQueryWhere(attribute, keys, where), stats, redact);
  const IndexPlanner& ix = plannerOf(c);
  recordDemandOf(c, plan.probes);
  const readPlan rp = planReadQuery(c, plan);
  const SegmentZoneMaps own(c);
  const keyZone zone = keyZoneOf(c, attribute, own);
  const ScanPlan sp = plan.scan();
  bool stopped = false;
  auto yield = [&](std::string_view, std::string_view rec) {
    auto ad = decodeRecord(c, redact, rec);
    if (!ad) return true;
    // Returning false ends the walk of the current shard; stopped carries the decision out to the
    // loop over the shards. A record that does not decode returns true above and the walk goes on.
    if (!visit(*ad)) stopped = true;
    return !stopped;
  };
  // One walker serves all shards, so its record counters add up and are taken over once at the
  // end, also after an early stop.
  TaskWalker walker(c, sp, c.reverseScan());
  for (std::size_t i = 0; i < c.shardCount() && !stopped; i++) {
    // The plan is made once, so the route is the same for each shard. This branch bypasses
    // batchZoneWalk and its window counts.
    if (rp.indexed()) {
      // Contradictory probes: nothing in any shard can match.
      if (std::any_of(rp.probes.begin(), rp.probes.end(), matchesNothing)) continue;
      (void)ix.scanShardIndexed(c, i, rp.probes, yield, sp);
      continue;
    }
    // kept points into this snapshot's windows, so the snapshot has to stay alive until the inner
    // loop is done.
    Shard::Snapshot snap = c.shard(i).snapshot();
    std::vector<const SegWindow*> kept = batchZoneWalk(snap.windows, zone, stats, lo, hi);
    // The walker was told the direction too; the window order has to be flipped here to match it.
    if (c.reverseScan()) std::reverse(kept.begin(), kept.end());
    for (const SegWindow* w : kept) {
      if (!walker.walk(scanTask{w, snap.seq}, yield)) break;
    }
  }
  if (stats != nullptr) stats->addRecordCounters(walker.stats());
}

// The Walk owns the attribute, keys and condition but refers to c and stats, which must outlive
// it. Calling it twice plans twice and adds to the same counters.
Walk lookupWalk(const Collection& c, std::string attribute, std::vector<std::int64_t> keys,
                ast::ExprPtr where, ScanStats* stats, bool redact) {
  return [&c, attribute = std::move(attribute), keys = std::move(keys), where = std::move(where),
          stats, redact](const RecordVisitor& visit) {
    lookupKeys(c, attribute, keys, where, stats, redact, visit);
  };
}

}  // namespace

Walk LookupKeys(const Collection& c, std::string attribute, std::vector<std::int64_t> keys) {
  return lookupWalk(c, std::move(attribute), std::move(keys), nullptr, nullptr, false);
}

Walk LookupKeysRedacted(const Collection& c, std::string attribute,
                        std::vector<std::int64_t> keys) {
  return lookupWalk(c, std::move(attribute), std::move(keys), nullptr, nullptr, true);
}

Walk LookupKeysStats(const Collection& c, std::string attribute, std::vector<std::int64_t> keys,
                     ScanStats* stats) {
  return lookupWalk(c, std::move(attribute), std::move(keys), nullptr, stats, false);
}

Walk LookupKeysWhere(const Collection& c, std::string attribute, std::vector<std::int64_t> keys,
                     ast::ExprPtr where) {
  return lookupWalk(c, std::move(attribute), std::move(keys), std::move(where), nullptr, false);
}

Walk LookupKeysWhereRedacted(const Collection& c, std::string attribute,
                             std::vector<std::int64_t> keys, ast::ExprPtr where) {
  return lookupWalk(c, std::move(attribute), std::move(keys), std::move(where), nullptr, true);
}

Walk LookupKeysWhereStats(const Collection& c, std::string attribute,
                          std::vector<std::int64_t> keys, ast::ExprPtr where, ScanStats* stats) {
  return lookupWalk(c, std::move(attribute), std::move(keys), std::move(where), stats, false);
}

// Makes no query plan, so the counts describe the window walk even where an index would answer the
// lookup.
KeySegments LookupKeysSegments(const Collection& c, const std::string& attribute,
                               const std::vector<std::int64_t>& keys) {
  KeySegments out;
  if (keys.empty()) return out;
  const auto [low, high] = keyBounds(keys);
  const SegmentZoneMaps own(c);
  const keyZone zone = keyZoneOf(c, attribute, own);
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    Shard::Snapshot snap = c.shard(i).snapshot();
    for (const SegWindow& w : snap.windows) {
      if (windowMayHold(zone, w, static_cast<double>(low), static_cast<double>(high))) {
        out.scanned++;
      } else {
        out.pruned++;
      }
    }
  }
  return out;
}

}  // namespace rovel::collections
