/*
 * Counts the rows a query matches without returning them, trying a numeric count, then a presence
 * count, then the vector count. A strategy that cannot give an exact answer returns {0, false}, so
 * a tally abandoned halfway never reaches the caller. The presence count is carried out here: it
 * walks each shard's snapshot window by window, answers from column blocks where it can, and reads
 * single records where it cannot. The public entry points differ only in whether they parse text
 * first and whether they ask for a redacted count.
 */
#include "rovel/collections/colexec/col_count.h"

#include <string>
#include <vector>

#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colexec/col_numeric.h"
#include "rovel/collections/colexec/col_prefilter.h"
#include "rovel/collections/colexec/col_scope.h"
#include "rovel/collections/colexec/col_vec.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

namespace {

void recordRead(const Collection& c, std::uint32_t id) {
  auto [name, known] = c.internTable().Name(id);
  if (known) c.demand().recordReads({std::string(name)});
}

// Whether a stored record lacks the attribute (or holds the literal
// undefined); nullopt when its value is not a scalar literal.
std::optional<bool> recordAbsent(std::string_view rec, std::uint32_t id, std::string_view name) {
  auto node = recordAttr(rec, id, name);
  // A missing attribute and a stored literal undefined both count as absent. Any other non-scalar
  // value yields nullopt, which makes the whole count decline rather than guess.
  if (!node) return true;
  auto v = wire::ScalarValue(*node);
  if (!v) return std::nullopt;
  return v->Kind == wire::kLitUndefined;
}

// Running state of one presence count. The total is shared by the column path and the record path
// across all shards, so a row must reach just one of them.
struct presencePass {
  const Collection& c;
  std::uint32_t id;
  std::string name;
  bool absent;
  std::string scratch;
  std::uint64_t total = 0;

  // One frame judged on its record; false declines.
  bool record(std::uint64_t s, const SegWindow& w, std::uint32_t off) {
    // A frame that is not a user frame adds nothing and returns true, since false would abandon
    // the whole count.
    if (!userFrame(w, off)) return true;
    auto rec = c.wireAt(s, scratch, false, w, off);
    if (!rec) return false;
    auto a = recordAbsent(*rec, id, name);
    if (!a) return false;
    if (*a == absent) total++;
    return true;
  }
};

}  // namespace

// Accepts only a query that is exactly one plain "absent" or "present" probe on a schema field; a
// second probe or an inexact set would make the count wrong. For "x is undefined" the result is
// the id of x paired with true.
std::optional<std::pair<std::uint32_t, bool>> presencePredOnField(const Collection& c, const vm::Query& q,
                                                                  const adSchema& s) {
  if (!c.hasIntern() || !q.Native()) return std::nullopt;
  auto [probes, exact] = q.ExactProbes();
  if (!exact || probes.size() != 1) return std::nullopt;
  const vm::Probe& p = probes[0];
  if ((p.Op != "absent" && p.Op != "present") || p.Nested() || p.Attr.empty() || p.Text) return std::nullopt;
  auto [id, known] = c.internTable().LookupID(p.Attr);
  if (!known || s.byID(id) < 0) return std::nullopt;
  return std::pair{id, p.Op == "absent"};
}

std::pair<std::int64_t, bool> PresenceCountQuery(const Collection& c, const vm::Query& q) {
  auto st = countableState(c);
  if (st == nullptr) return {0, false};
  auto pred = presencePredOnField(c, q, *st->schema);
  if (!pred) return {0, false};
  // Noted before the scan, so the read is recorded even if the count then declines.
  recordRead(c, pred->first);
  return schemaScanPresenceCount(c, pred->first, pred->second, st->cache);
}

std::pair<std::int64_t, bool> schemaScanPresenceCount(const Collection& c, std::uint32_t id, bool absent,
                                                      BlockCache* cache) {
  auto [nm, known] = c.internTable().Name(id);
  if (!known) return {0, false};
  presencePass pass{c, id, std::string(nm), absent, {}, 0};
  colEvalScope scope(&c, cache);
  for (std::size_t sh = 0; sh < c.shardCount(); sh++) {
    Shard::Snapshot snap = c.shard(sh).snapshot();
    const std::uint64_t s = snap.seq;
    for (const SegWindow& w : snap.windows) {
      const auto cs = w.seg ? w.seg->colblk.load(std::memory_order_acquire) : nullptr;
      // The first block's schema decides for the window: without columns, or with the field not in
      // that schema, all its visible rows are read as records.
      const int f = cs && !cs->blocks.empty() && cs->blocks.front()->schema ? cs->blocks.front()->schema->byID(id) : -1;
      if (f < 0) {
        bool ok = true;
        (void)forEachVisibleWindowRef(
            s, [&](const SegWindow& win, std::uint32_t off) { return ok = pass.record(s, win, off); }, w);
        if (!ok) return {0, false};
        continue;
      }
      int base = 0;
      for (std::size_t bi = 0; bi < cs->blocks.size(); bi++) {
        const columnarBlock& b = *cs->blocks[bi];
        const int first = base;
        base += b.n;
        // Limits the block to rows the segment really has. With 2500 rows in blocks of 1000, the
        // third block starts at 2000 and lim is 500.
        const int lim = static_cast<int>(std::clamp<std::int64_t>(static_cast<std::int64_t>(cs->rows()) - first, 0, b.n));
        scope.setBlock(&b);
        scope.setGroups(cs.get(), static_cast<int>(bi));
        // Looked up again for each block, since a block may have no schema; bf is then -1 and its
        // rows are read as records below.
        const int bf = b.schema ? b.schema->byID(id) : -1;
        // A field no row of the block holds, and no remnant may hold: every
        // visible row is absent without reading one.
        const bool allAbsent = bf >= 0 && b.fieldAbsentFromBlock(bf) && !scope.remnantMayHold(id);
        for (int i = 0; i < lim; i++) {
          const std::uint32_t off = cs->offsetAt(static_cast<std::size_t>(first + i));
          // Visibility is tested even when allAbsent holds, because the columns also map rows this
          // snapshot must not count.
          if (!visibleAt(w, off, s) || !userFrame(w, off)) continue;
          if (allAbsent) {
            if (absent) pass.total++;
            continue;
          }
          if (b.schema == nullptr) {
            if (!pass.record(s, w, off)) return {0, false};
            continue;
          }
          scope.k = i;
          // Cleared for each row, so that an earlier row's fallback is not taken for this one's.
          scope.fellBack = false;
          const Value v = scope.resolveAttr(pass.name, ast::ScopeNone);
          if (scope.fellBack) {
            if (!pass.record(s, w, off)) return {0, false};
            continue;
          }
          // An undefined value counts when absent is true, a defined one when it is false.
          if ((v.valueType == ValueType::Undefined) == absent) pass.total++;
        }
      }
      bool ok = true;
      if (!cs->remnants) {
        forEachUncovered(*cs, w, s, [&](std::uint32_t off) {
          // The callback returns nothing and cannot stop the walk, so after one refusal the ok
          // test skips the remaining frames.
          if (ok) ok = pass.record(s, w, off);
        });
      }
      if (!ok) return {0, false};
    }
  }
  return {static_cast<std::int64_t>(pass.total), true};
}

std::pair<std::int64_t, bool> vectorCountUnlessIndexed(const Collection& c, const std::shared_ptr<const vm::Query>& q,
                                                       bool redacted) {
  if (indexCanPrune(c, *q)) return {0, false};
  return vectorEvalCountAs(c, q, redacted);
}

std::pair<std::int64_t, bool> countQueryAs(const Collection& c, std::shared_ptr<const vm::Query> q, bool redacted,
                                           const countPaths& paths) {
  linkColPrefilter();
  if (q == nullptr) return {0, false};
  if (redacted) {
    // Replaced before any strategy is chosen, so all of them work on the keyless query; null means
    // it cannot be counted this way.
    q = keylessCountQuery(c, q);
    if (q == nullptr) return {0, false};
  }
  auto st = countableState(c);
  if (st == nullptr) return {0, false};
  // Once numeric predicates were found and their count declined, the presence count is skipped and
  // the chain goes on to the vectors.
  bool numericTried = false;
  if (paths.numeric) {
    if (auto preds = numPredsCT(c, *q, *st->schema); preds && !preds->empty()) {
      numericTried = true;
      std::vector<std::string> names;
      for (const fieldPred& p : *preds) {
        auto [n, known] = c.internTable().Name(p.fieldID);
        if (known) names.emplace_back(n);
      }
      if (!names.empty()) c.demand().recordReads(names);
      auto r = schemaScanCountMulti(c, *preds, st->cache);
      if (r.second) return r;
    }
  }
  if (!numericTried && paths.presence) {
    if (auto r = PresenceCountQuery(c, *q); r.second) return r;
  }
  if (!paths.vectors) return {0, false};
  // The query is already redacted: fallback rows are read as keyless.
  if (indexCanPrune(c, *q)) return {0, false};
  return vectorCount(c, q, redacted);
}

std::pair<std::int64_t, bool> CountQuery(const Collection& c, const std::shared_ptr<const vm::Query>& q) {
  return countQueryAs(c, q, false);
}

std::pair<std::int64_t, bool> CountQueryRedacted(const Collection& c, const std::shared_ptr<const vm::Query>& q) {
  return countQueryAs(c, q, true);
}

std::pair<std::int64_t, bool> CountConstraint(const Collection& c, std::string_view text) {
  auto q = vm::Parse(text);
  // Both a failed parse and a null query decline, so countQueryAs always gets a query from here.
  if (!q || *q == nullptr) return {0, false};
  return countQueryAs(c, *q, false);
}

std::pair<std::int64_t, bool> CountConstraintRedacted(const Collection& c, std::string_view text) {
  auto q = vm::Parse(text);
  if (!q || *q == nullptr) return {0, false};
  return countQueryAs(c, *q, true);
}

}  // namespace rovel::collections
