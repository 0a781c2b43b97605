#include "rovel/db/join/join_outer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <absl/container/flat_hash_set.h>

#include <fmt/format.h>

#include "base/ascii.h"
#include "rovel/builtins/builtins_case.h"
#include "rovel/collections/match/query_explain.h"
#include "rovel/collections/query/batch_keys.h"
#include "rovel/collections/query/keyless_query.h"
#include "rovel/collections/query/scan.h"
#include "rovel/db/archive.h"
#include "rovel/db/catalog.h"
#include "rovel/db/join/join_band.h"
#include "rovel/db/join/join_cost.h"
#include "rovel/db/join/join_walk.h"
#include "rovel/private_attrs.h"

namespace rovel::db {

namespace {

// Pair estimate under which the small-side tests apply, and the most pairs,
// as a share of the inner side's rows, that batches may reach.
constexpr int64_t kOuterSmallPairs = 2048;
constexpr double kOuterPairShare = 0.25;

// Reals at or beyond this magnitude no longer tell neighbouring integers
// apart: such a key must be looked up as a real, which meets every integer
// that equals it as a real, as the hash keys do.
constexpr double kExactIntLimit = 9007199254740992.0;  // 2^53

// The most spellings one string key may be looked up under; a key with more
// (a long text of letters with other capitals) makes its batch read the side.
constexpr size_t kOuterFoldForms = 64;

// A keyless read gives a sealed attribute as undefined: a redacted row
// carries neither it nor any private attribute, as if the record never had
// them.
ast::RovelPtr withoutHidden(const collections::Collection& store, const ast::RovelPtr& tree) {
  const auto& attrs = tree->Attributes;
  auto hidden = [&](const ast::AssignmentPtr& a) { return IsPrivateAttribute(a->Name) || store.keylessHides(a->Name); };
  if (std::none_of(attrs.begin(), attrs.end(), hidden)) return tree;
  std::vector<ast::AssignmentPtr> keep;
  for (const auto& a : attrs) {
    if (!hidden(a)) keep.push_back(a);
  }
  return std::make_shared<const ast::Rovel>(std::move(keep));
}

bool indexedMode(const collections::QueryExplain& ex, bool orEmpty) {
  return ex.Plan == "indexed" || (orEmpty && ex.Plan == "empty");
}

}  // namespace

std::optional<outerDriven> planOuterDriven(Catalog& cat, const joinPlan& plan, const std::vector<JoinSide>& sides) {
  // 1. One step with one equality over plain attributes on both halves.
  if (plan.steps.size() != 1 || sides.size() != 2) return std::nullopt;
  const joinStepPlan& step = plan.steps[0];
  if (step.kind == JoinRight || step.equiSide.size() != 1 || step.equiSideAttr.size() != 1 ||
      step.equiRowAttr.size() != 1 || step.equiSideAttr[0].empty() || step.equiRowAttr[0].empty()) {
    return std::nullopt;
  }
  // 2. The inner side's constraint as a tree.
  const JoinSide& inner = sides[static_cast<size_t>(step.side)];
  ast::ExprPtr where;
  const std::string_view cons = base::TrimSpace(inner.Constraint);
  if (!cons.empty() && cons != "true") {
    auto q = vm::Parse(cons);
    if (!q || !*q) return std::nullopt;
    where = (*q)->Expr();
    if (!where) return std::nullopt;
  }
  // 3. An archive table (a mutable table or a view of that name comes first
  // when the side is read).
  if (auto [db, isTable] = cat.Table(inner.Table); isTable && db) return std::nullopt;
  if (cat.ViewBacking(inner.Table)) return std::nullopt;
  auto [arch, isArchive] = cat.ArchiveTable(inner.Table);
  if (!isArchive || !arch) return std::nullopt;
  const std::string& keyAttr = step.equiSideAttr[0];
  // 4. The index answers a key lookup: a numeric index an integer key, a
  // string index (which no integer key can use) a string key.
  auto explained = [&](bool stringKey, const ast::ExprPtr& w) {
    const vm::QueryPtr q = stringKey ? mixedKeyQuery(keyAttr, {}, {}, {std::string()}, w)
                                     : collections::BatchKeyQueryWhere(keyAttr, {0}, w);
    return collections::ExplainQuery(arch->store(), q);
  };
  bool stringKey = false;
  if (!indexedMode(explained(false, nullptr), false)) {
    stringKey = true;
    if (!indexedMode(explained(true, nullptr), false)) return std::nullopt;
  }
  if (where && !indexedMode(explained(stringKey, where), true)) return std::nullopt;
  // 5. One batch must be able to stage something.
  const JoinLimits& lim = plan.limits;
  if (lim.MaxHashRows < outerBatchKeys) return std::nullopt;
  // 6. Cost.
  const readSize rs = sideReadSize(cat, inner);
  if (!rs.ok) return std::nullopt;
  const sideWidth w = sideAdWidth(cat, inner);
  if (!w.ok) return std::nullopt;
  const int64_t innerRows = rs.records;
  const double innerBytes =
      innerRows <= 0 || w.width < 0 ? 0.0 : (static_cast<double>(w.width) * 130 + 180) * static_cast<double>(innerRows);
  const bool tooBig = innerRows > lim.MaxHashRows || innerBytes > static_cast<double>(lim.MaxHashBytes);
  if (!tooBig) {
    const outerPairs pe = outerDrivenPairEstimate(cat, sides, step, *arch, keyAttr);
    if (!pe.ok) return std::nullopt;
    if (pe.pairs < kOuterSmallPairs) {
      if (innerRows < probeMinRows) return std::nullopt;
      if (pe.outerRows <= probeMaxKeys &&
          probeScanShare * static_cast<double>(innerRows) >=
              static_cast<double>(pe.pairs) + static_cast<double>(probeKeyCost * pe.outerRows)) {
        return std::nullopt;
      }
    }
    if (static_cast<double>(pe.pairs) > kOuterPairShare * static_cast<double>(innerRows)) return std::nullopt;
  }
  // 7. Taken.
  outerDriven d;
  d.arch = std::move(arch);
  d.keyAttr = keyAttr;
  d.rowAttr = step.equiRowAttr[0];
  d.step = &step;
  d.where = std::move(where);
  return d;
}

outerPairs outerDrivenPairEstimate(Catalog& cat, const std::vector<JoinSide>& sides, const joinStepPlan& step,
                                   ArchiveTable& inner, const std::string& keyAttr) {
  if (sides.size() != 2 || step.side == 0) return {};
  const readSize outer = sideReadSize(cat, sides[0]);
  if (!outer.ok || outer.records <= 0) return {};
  if (!blankText(sides[0].Constraint)) {
    const joinSideFacts f = joinSideStats(cat, sides[0].Table, "");
    if (!f.ok || f.records <= outer.records) return {};
  }
  auto [ndv, ok] = inner.AttrNDV(keyAttr);
  if (!ok || ndv.Distinct == 0 || ndv.Records == 0) return {};
  const double pairs = std::ceil(static_cast<double>(outer.records) * static_cast<double>(ndv.Records) /
                                 static_cast<double>(ndv.Distinct));
  if (!(pairs < 9.2e18)) return {};
  return {static_cast<int64_t>(pairs), outer.records, true};
}

batchKeySet batchKeys(const outerDriven& driven, const std::vector<const joinRow*>& rows) {
  batchKeySet out;
  // Distinct values: integers and strings by value, reals by bit pattern
  // (NaN included once).
  absl::flat_hash_set<int64_t> seenInts;
  absl::flat_hash_set<uint64_t> seenReals;
  absl::flat_hash_set<std::string> seenStrings, seenLookups;
  std::vector<std::string> forms;
  for (const joinRow* r : rows) {
    const Value v = r->eval(driven.rowAttr);
    if (v.IsString()) {
      std::string s = toLowerKeepBytes(v.StringView());
      if (!seenStrings.insert(s).second) continue;
      if (!out.whole && keyFoldForms(s, kOuterFoldForms, forms)) {
        for (auto& f : forms) {
          if (seenLookups.insert(f).second) out.lookups.push_back(std::move(f));
        }
      } else {
        out.whole = true;
      }
      out.strings.push_back(std::move(s));
      continue;
    }
    auto n = numericKey(v);
    if (!n) continue;
    const double d = *n;
    if (std::trunc(d) == d && std::fabs(d) < kExactIntLimit) {
      const auto i = static_cast<int64_t>(d);
      if (seenInts.insert(i).second) out.ints.push_back(i);
    } else {
      // -0.0 and 0.0 never get here (both are integers), so bits are values.
      uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      if (std::isnan(d)) bits = 0x7ff8000000000000ULL;
      if (seenReals.insert(bits).second) out.reals.push_back(d);
    }
  }
  return out;
}

vm::QueryPtr mixedKeyQuery(const std::string& attr, const std::vector<int64_t>& ints,
                           const std::vector<double>& reals, const std::vector<std::string>& strings,
                           const ast::ExprPtr& where) {
  std::vector<ast::ExprPtr> elems;
  elems.reserve(ints.size() + reals.size() + strings.size());
  for (int64_t k : ints) elems.push_back(std::make_shared<ast::IntegerLiteral>(k));
  for (double k : reals) elems.push_back(std::make_shared<ast::RealLiteral>(k));
  for (const auto& k : strings) elems.push_back(std::make_shared<ast::StringLiteral>(k));
  std::vector<ast::ExprPtr> args;
  args.push_back(ast::NewAttributeReference(attr, ast::ScopeNone));
  args.push_back(std::make_shared<ast::ListLiteral>(std::move(elems)));
  ast::ExprPtr member = std::make_shared<ast::FunctionCall>("member", std::move(args));
  if (where) member = std::make_shared<ast::BinaryOp>(ast::BinaryOperator::And, where, std::move(member));
  return vm::Compile(member);
}

vm::QueryPtr loweredKeyQuery(const std::string& attr, const batchKeySet& ks, const ast::ExprPtr& where) {
  auto list = [](std::vector<ast::ExprPtr> elems, ast::ExprPtr of) -> ast::ExprPtr {
    std::vector<ast::ExprPtr> args;
    args.push_back(std::move(of));
    args.push_back(std::make_shared<ast::ListLiteral>(std::move(elems)));
    return std::make_shared<ast::FunctionCall>("member", std::move(args));
  };
  std::vector<ast::ExprPtr> nums, strs;
  for (int64_t k : ks.ints) nums.push_back(std::make_shared<ast::IntegerLiteral>(k));
  for (double k : ks.reals) nums.push_back(std::make_shared<ast::RealLiteral>(k));
  for (const auto& k : ks.strings) strs.push_back(std::make_shared<ast::StringLiteral>(k));
  std::vector<ast::ExprPtr> lowerArgs;
  lowerArgs.push_back(ast::NewAttributeReference(attr, ast::ScopeNone));
  ast::ExprPtr e = list(std::move(strs), std::make_shared<ast::FunctionCall>("tolower", std::move(lowerArgs)));
  if (!nums.empty()) {
    e = std::make_shared<ast::BinaryOp>(ast::BinaryOperator::Or,
                                        list(std::move(nums), ast::NewAttributeReference(attr, ast::ScopeNone)),
                                        std::move(e));
  }
  if (where) e = std::make_shared<ast::BinaryOp>(ast::BinaryOperator::And, where, std::move(e));
  return vm::Compile(e);
}

base::Status outerStage(const joinPlan& plan, const outerDriven& driven, const std::vector<const joinRow*>& rows,
                        JoinStats& stats, rowArena& arena, joinStage& stage, int64_t& keys) {
  stage = joinStage{};
  stage.step = driven.step;
  stage.hashed = true;
  const batchKeySet ks = batchKeys(driven, rows);
  keys = static_cast<int64_t>(ks.size());
  if (keys == 0) return {};
  ArchiveTable& arch = *driven.arch;
  const collections::Collection& store = arch.store();
  collections::Walk walk;
  if (ks.intOnly()) {
    walk = driven.redacted ? collections::LookupKeysWhereRedacted(store, driven.keyAttr, ks.ints, driven.where)
                           : collections::LookupKeysWhere(store, driven.keyAttr, ks.ints, driven.where);
  } else {
    vm::QueryPtr q = ks.whole ? loweredKeyQuery(driven.keyAttr, ks, driven.where)
                              : mixedKeyQuery(driven.keyAttr, ks.ints, ks.reals, ks.lookups, driven.where);
    if (driven.redacted) q = collections::keylessQuery(store, std::move(q));
    walk = collections::queryAs(store, std::move(q), driven.redacted);
  }
  const int64_t maxRows = plan.limits.MaxHashRows;
  const std::string& alias = plan.aliases[static_cast<size_t>(driven.step->side)];
  int64_t count = 0;
  std::optional<base::Error> err;
  std::string key;
  // The lookup's answer is a candidate set: only a record whose key is one
  // of the batch's is staged, so that the join's own equality decides.
  absl::flat_hash_set<std::string> wanted;
  for (const joinRow* r : rows) {
    key.clear();
    if (appendKeyValue(key, r->eval(driven.rowAttr))) wanted.insert(key);
  }
  // The archive's read gate is held for the batch's lookup only; a closed
  // archive yields nothing.
  if (arch.AcquireRead()) {
    walk([&](const ast::RovelPtr& tree) {
      const joinRow* r = arena.holdDecoded(Rovel::FromAST(driven.redacted ? withoutHidden(store, tree) : tree));
      if (!plan.sideKey(*driven.step, *r, key) || !wanted.contains(key)) return true;
      if (++count > maxRows) {
        err = base::Error::New(fmt::format(
            "a key batch of the join matched more than {} rows from {}; narrow it with a constraint on that side",
            maxRows, alias));
        return false;
      }
      stage.bucketFor(key).push_back(r);
      return true;
    });
    arch.ReleaseRead();
  }
  if (err) return std::unexpected(*err);
  if (count > stats.HashRows) stats.HashRows = count;
  return {};
}

outerRun runJoinOuterDriven(const joinPlan& plan, const outerDriven& driven,
                            const std::function<void(const JoinRowFn&)>& scan, JoinStats& stats, rowSink& sink) {
  outerRun out;
  stats.ProbeAttr = driven.keyAttr;
  JoinProbeStat ps;
  ps.Alias = plan.aliases[static_cast<size_t>(driven.step->side)];
  ps.Attr = driven.keyAttr;
  stats.ProbeSteps.push_back(std::move(ps));
  const size_t probeAt = stats.ProbeSteps.size() - 1;
  std::vector<joinStage> stages(1);
  joinWalk w(plan.aliases.size());
  walker wk(plan, stages, w, stats, sink, out.consumerStopped);
  // One batch's scan rows and inner records live in the batch's arena; a
  // streamed scan row is valid only during its callback, so it is copied.
  auto arena = std::make_unique<rowArena>();
  std::vector<const joinRow*> batch;
  batch.reserve(static_cast<size_t>(outerBatchKeys));
  bool stop = false;
  auto runBatch = [&]() {
    int64_t keys = 0;
    if (auto s = outerStage(plan, driven, batch, stats, *arena, stages[0], keys); !s) {
      stats.Err = s.error();
      stop = true;
      return;
    }
    ++stats.OuterDrivenBatches;
    stats.ProbeSteps[probeAt].Keys += keys;
    stats.ProbeKeys += keys;
    for (const joinRow* r : batch) {
      ++stats.ScanRows;
      sink.scanRow();
      w.rows[0] = r;
      const bool walkStop = wk.walk(0);
      w.rows[0] = nullptr;
      if (walkStop) {
        stop = true;
        break;
      }
      if (plan.limit > 0 && stats.Rows >= plan.limit) {
        out.limitReached = true;
        stop = true;
        break;
      }
    }
    batch.clear();
    stages[0] = joinStage{};
    arena = std::make_unique<rowArena>();
  };
  scan([&](const joinRow* r) {
    const std::string_view wire = r->wire();
    batch.push_back(wire.empty() ? arena->holdDecoded(r->record()) : arena->holdWire(wire));
    if (static_cast<int64_t>(batch.size()) >= outerBatchKeys) runBatch();
    return !stop;
  });
  if (!stop && !batch.empty()) runBatch();
  return out;
}

}  // namespace rovel::db
