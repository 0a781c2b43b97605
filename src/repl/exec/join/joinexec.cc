// Running a join statement and pairing its rows here: the sides are fetched left
// to right, each step hashes the new side on its equality terms (or tries every
// pair), tests windows and conditions on the joined record, extends unmatched rows
// of a LEFT JOIN, and the post filters run after the last step. Fixed limits on
// records per side, joined rows and examined pairs keep a careless join from
// exhausting memory or time before anything is sorted or limited.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "repl/exec/exec.h"
#include "repl/exec/join/joinexec.h"
#include "repl/exec/join/joinplace.h"
#include "repl/exec/join/joinplan.h"
#include "repl/exec/join/joinstore.h"
#include "repl/parse/sql.h"
#include "repl/exec/values.h"
#include "rovel/ast/ast.h"
#include "rovel/db/join/join_fold.h"
#include "rovel/record.h"

namespace repl {

namespace {

// The most distinct key literals one batch constraint carries.
constexpr size_t kMaxBatchKeys = 1024;

bool isTrue(const rovel::Value& v) { return v.IsBool() && v.intVal != 0; }

// The key part of one value: numbers (and booleans) by their real value, strings
// without case; false for every other kind.
bool appendKeyPart(std::string& key, const rovel::Value& v) {
  switch (v.Type()) {
    case rovel::ValueType::Boolean: key.append(v.intVal != 0 ? "n1" : "n0"); return true;
    case rovel::ValueType::Integer:
      key.push_back('n');
      rovel::ast::AppendRealG(key, static_cast<double>(v.intVal));
      return true;
    case rovel::ValueType::Real:
      key.push_back('n');
      rovel::ast::AppendRealG(key, v.AsReal());
      return true;
    case rovel::ValueType::String:
      key.push_back('s');
      key.append(rovel::normalizeName(v.StringView()));
      return true;
    default: return false;
  }
}

}  // namespace

// ---- Checks and literals ----

base::Status refuseUnsupportedJoin(const Statement& s) {
  for (const auto& it : s.Items)
    if (!it.Window.empty()) return std::unexpected(base::Error::New("window functions over a join are not supported yet"));
  if (!s.Qualify.empty())
    return std::unexpected(base::Error::New("QUALIFY filters a window column, which a join does not support yet"));
  return {};
}

std::pair<std::string, bool> literalOf(const rovel::Value& v) {
  switch (v.Type()) {
    case rovel::ValueType::Boolean: return {v.intVal != 0 ? "true" : "false", true};
    case rovel::ValueType::Integer: return {std::to_string(v.intVal), true};
    case rovel::ValueType::Real: {
      // NaN and the infinities print as words that read back as attribute names.
      const double d = v.AsReal();
      if (!std::isfinite(d)) return {"", false};
      std::string out;
      rovel::ast::AppendRealG(out, d);
      return {std::move(out), true};
    }
    case rovel::ValueType::String: {
      // A text the literal cannot carry byte for byte (invalid UTF-8) has none.
      std::string lit = quoteRovel(v.StringView());
      auto back = rovel::ParseExpr(lit);
      if (!back) return {"", false};
      rovel::Value got = back->Eval(nullptr);
      if (!got.IsString() || got.StringView() != v.StringView()) return {"", false};
      return {std::move(lit), true};
    }
    default: return {"", false};
  }
}

// ---- Conditions ----

std::optional<double> bandNumber(const rovel::Value& v) {
  if (v.IsBool()) return v.intVal != 0 ? 1.0 : 0.0;
  if (v.IsInteger()) return static_cast<double>(v.intVal);
  if (v.IsReal() && !std::isnan(v.AsReal())) return v.AsReal();
  return std::nullopt;
}

bool bandPred::holds(const rovel::Rovel* record) const {
  if (!attr.AST() || !lo.AST() || !hi.AST()) return false;
  const auto a = bandNumber(attr.Eval(record));
  if (!a) return false;
  const auto l = bandNumber(lo.Eval(record));
  if (!l) return false;
  const auto h = bandNumber(hi.Eval(record));
  if (!h) return false;
  return *l <= *a && *a <= *h;
}

bool allTrue(const std::vector<rovel::Expr>& exprs, const rovel::Rovel* record) {
  for (const auto& e : exprs)
    if (!e.AST() || !isTrue(e.Eval(record))) return false;
  return true;
}

bool joinStep::condHolds(const rovel::Rovel* record) const {
  for (const auto& b : band)
    if (!b.holds(record)) return false;
  return allTrue(cond, record);
}

std::pair<std::string, bool> joinStep::bucketKey(const rovel::Rovel* record, bool fromAccumulated) const {
  std::string key;
  for (size_t i = 0; i < equi.size(); ++i) {
    const rovel::Expr& e = fromAccumulated ? equi[i].acc : equi[i].side;
    if (!e.AST()) return {"", false};
    if (i > 0) key.push_back('\0');
    if (!appendKeyPart(key, e.Eval(record))) return {"", false};
  }
  return {std::move(key), true};
}

// ---- Key batching ----

std::vector<std::string> joinStep::keyLiterals(const std::vector<joinTuple>& rows) const {
  if (batchAttr.empty() || equi.size() != 1 || rows.empty() || !equi[0].acc.AST()) return {};
  std::unordered_set<std::string> seen;
  std::vector<std::string> keys;
  std::vector<std::string> forms;
  auto add = [&](std::string lit) {
    if (seen.count(lit)) return true;
    if (keys.size() >= kMaxBatchKeys) return false;
    seen.insert(lit);
    keys.push_back(std::move(lit));
    return true;
  };
  for (const auto& row : rows) {
    const rovel::Value v = equi[0].acc.Eval(row.ad.get());
    auto [lit, ok] = literalOf(v);
    if (!ok) {
      // A number or text without a literal (an infinity, NaN, a text the literal
      // cannot carry) can still be equal to a key of the side: leaving it out of
      // the constraint would lose its matches, so the side is read whole.
      if (v.IsNumber() || v.IsString() || v.IsBool()) return {};
      continue;
    }
    if (v.IsString()) {
      // The bucket key lowers every code point while == folds ASCII letters
      // only: the constraint names each spelling that lowers to this key.
      if (!rovel::db::keyOtherSpellings(v.StringView(), kMaxBatchKeys, forms)) return {};
      if (!forms.empty()) {
        for (const auto& f : forms) {
          auto [fl, fok] = literalOf(rovel::NewStringValue(f));
          if (!fok || !add(std::move(fl))) return {};
        }
        continue;
      }
    }
    if (!add(std::move(lit))) return {};
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string joinStep::batchConstraintFor(const std::vector<std::string>& keys) const {
  if (keys.empty()) return "";
  std::string out = "(";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += " || ";
    out += batchAttr;
    out += " == ";
    out += keys[i];
  }
  out += ")";
  return out;
}

// ---- Pairing ----

std::vector<joinTuple> joinPlan::wrapFirst(const std::vector<rovel::RovelPtr>& records) const {
  std::vector<joinTuple> rows;
  rows.reserve(records.size());
  for (const auto& r : records) rows.push_back(joinTuple{{r}, compose({}, 0, r)});
  return rows;
}

std::shared_ptr<rovel::Rovel> joinPlan::compose(const std::vector<rovel::RovelPtr>& ads, int side,
                                                const rovel::RovelPtr& extra) const {
  auto joined = rovel::Rovel::New();
  for (size_t i = 0; i < ads.size() && i < sides.size(); ++i)
    if (ads[i]) joined->InsertAttrRovel(sides[i].ref.Alias, ads[i].get());
  if (extra && side >= 0 && static_cast<size_t>(side) < sides.size())
    joined->InsertAttrRovel(sides[static_cast<size_t>(side)].ref.Alias, extra.get());
  return joined;
}

base::Error joinPlan::tooManyPairs(const joinStep& step, int64_t leftCount, int64_t rightCount) const {
  const std::string& alias = sides[static_cast<size_t>(step.side)].ref.Alias;
  const std::string left = step.side == 1 ? sides[0].ref.Alias : std::string("the rows so far");
  const std::string sizes = fmt::format("{} has {} rows and {} has {}", left, leftCount, alias, rightCount);
  if (!step.equi.empty()) {
    return base::Errorf(
        "the join would examine more than {} pairs ({}): the key joining {} has too few distinct values to "
        "separate the rows, so matching is close to a cross product. Join on a more selective key, or narrow a "
        "side with WHERE",
        kJoinPairBudget, sizes, alias);
  }
  return base::Errorf(
      "the join would examine more than {} pairs ({}): the ON clause joining {} has no equality against the "
      "tables above it, so every row is compared with every row. Add an equality term, or narrow a side with "
      "WHERE",
      kJoinPairBudget, sizes, alias);
}

base::Result<std::vector<joinTuple>> joinPlan::runStep(const joinStep& step, std::vector<joinTuple> rows,
                                                       const std::vector<rovel::RovelPtr>& records,
                                                       int64_t& budget, const base::ContextPtr& ctx,
                                                       const holdFn& hold) const {
  const bool last = static_cast<size_t>(step.side) + 1 == sides.size();
  // A row: the joined record (one nested record per side so far) and, before
  // the last step, the list of its records. The records themselves are shared.
  const size_t joinedSides = static_cast<size_t>(step.side) + 1;
  const size_t rowBytes = sizeof(joinTuple) + 160 + 64 * joinedSides +
                          (last ? 0 : sizeof(rovel::RovelPtr) * joinedSides);
  const std::string& alias = sides[static_cast<size_t>(step.side)].ref.Alias;
  const bool hashed = !step.equi.empty();

  std::unordered_map<std::string, std::vector<size_t>> buckets;
  if (hashed) {
    buckets.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      auto [key, ok] = step.sideKey(records[i].get());
      if (ok) buckets[std::move(key)].push_back(i);
    }
  }
  std::vector<size_t> everyRecord;
  if (!hashed) {
    everyRecord.resize(records.size());
    for (size_t i = 0; i < records.size(); ++i) everyRecord[i] = i;
  }
  static const std::vector<size_t> kNone;

  std::vector<joinTuple> out;
  auto keep = [&](joinTuple t) -> base::Status {
    if (hold) VELMAR_TRY(hold(rowBytes));
    out.push_back(std::move(t));
    return {};
  };
  for (auto& l : rows) {
    const std::vector<size_t>* candidates = &everyRecord;
    if (hashed) {
      candidates = &kNone;
      auto [key, ok] = step.accKey(l.ad.get());
      if (ok) {
        auto it = buckets.find(key);
        if (it != buckets.end()) candidates = &it->second;
      }
    }
    bool matched = false;
    std::shared_ptr<rovel::Rovel> scratch;
    for (size_t ci : *candidates) {
      // A cross product runs long on the client alone: look for a cancel now and then.
      if (ctx && (budget & 1023) == 0) {
        if (auto err = ctx->Err()) return std::unexpected(*err);
      }
      if (--budget < 0)
        return std::unexpected(
            tooManyPairs(step, static_cast<int64_t>(rows.size()), static_cast<int64_t>(records.size())));
      const rovel::RovelPtr& c = records[ci];
      if (!scratch) scratch = compose(l.ads, -1, nullptr);
      scratch->InsertAttrRovel(alias, c.get());
      if (!step.condHolds(scratch.get())) continue;
      matched = true;
      joinTuple t;
      t.ad = std::move(scratch);
      if (!last) {
        t.ads = l.ads;
        t.ads.push_back(c);
      }
      VELMAR_TRY(keep(std::move(t)));
      if (static_cast<int64_t>(out.size()) > kJoinMaxRows)
        return std::unexpected(base::Errorf(
            "the join produced more than {} rows; narrow it with WHERE (LIMIT does not help -- the rows are "
            "built before they are limited)",
            kJoinMaxRows));
    }
    if (!matched && step.kind == JoinLeft) {
      joinTuple t;
      t.ad = l.ad;
      if (!last) {
        t.ads = std::move(l.ads);
        t.ads.push_back(nullptr);
      }
      VELMAR_TRY(keep(std::move(t)));
    }
  }
  if (last && !post.empty()) {
    std::erase_if(out, [&](const joinTuple& t) { return !allTrue(post, t.ad.get()); });
  }
  return out;
}

// ---- The executor's side ----

base::Result<std::vector<rovel::RovelPtr>> Executor::fetchJoinSide(
    const Statement& s, std::string_view table, std::string_view alias, std::string_view where,
    const std::optional<std::vector<std::string>>& project) {
  // One record past the cap is enough to refuse: the side is never read whole first.
  constexpr int64_t readLimit = kJoinMaxSideRows + 1;
  std::vector<rovel::RovelPtr> records;
  if (project && s.AsOf.empty() && !txReads(table)) {
    VELMAR_ASSIGN_OR_RETURN(records, queryAdsProjected(table, where, *project, readLimit));
  } else {
    VELMAR_ASSIGN_OR_RETURN(records, queryAdsAsOf(table, where, readLimit, s.AsOf));
  }
  if (static_cast<int64_t>(records.size()) > kJoinMaxSideRows) {
    return std::unexpected(base::Errorf(
        "the join would read {} rows from {} (the cap is {}); narrow it with WHERE {}.<attr> = ...",
        records.size(), table, kJoinMaxSideRows, alias));
  }
  return records;
}

base::Result<std::vector<rovel::RovelPtr>> Executor::runJoinPipeline(const Statement& s, const joinPlan& plan) {
  const joinSide& first = plan.sides[0];
  std::vector<joinTuple> rows;
  {
    VELMAR_ASSIGN_OR_RETURN_CTX(auto records,
                                fetchJoinSide(s, first.ref.Table, first.ref.Alias, first.where, first.project),
                                first.ref.Table);
    rows = plan.wrapFirst(records);
  }

  int64_t budget = kJoinPairBudget;
  auto holding = holdingFor("join");
  joinPlan::holdFn holdRows;
  if (memoryBudget != nullptr)
    holdRows = [&](size_t bytes) { return hold(static_cast<int64_t>(bytes), first.ref.Table); };
  for (const auto& step : plan.steps) {
    const joinSide& side = plan.sides[static_cast<size_t>(step.side)];
    std::string where = side.where;
    const keyBatchDecision batch = decideKeyBatch(step, rows, side);
    if (explain != nullptr) explain->keyBatch.push_back(batch.why);
    if (batch.batching()) where = where.empty() ? batch.constraint : "(" + where + ") && (" + batch.constraint + ")";
    VELMAR_ASSIGN_OR_RETURN_CTX(auto records, fetchJoinSide(s, side.ref.Table, side.ref.Alias, where, side.project),
                                side.ref.Table);
    VELMAR_ASSIGN_OR_RETURN(rows, plan.runStep(step, std::move(rows), records, budget, ctx(), holdRows));
  }
  std::vector<rovel::RovelPtr> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.ad));
  return out;
}

base::Result<Result> Executor::finishJoin(const Statement& s, const joinPlan& plan,
                                          std::vector<rovel::RovelPtr> records) {
  if (joinAggregates(s)) return aggregateJoinRows(s, records);
  const bool loneStar = s.Items.size() == 1 && s.Items[0].Star && s.Items[0].Col.empty();
  // A lone star shows every attribute of every table, so distinct joined records
  // are distinct rows.
  if (s.Distinct && loneStar) records = dedupeAds(records);
  if (!s.OrderBy.empty()) VELMAR_TRY(sortJoinAds(records, s.OrderBy));
  const bool limited = s.Limit > 0 && static_cast<uint64_t>(s.Limit) < records.size();
  if (!s.Distinct || loneStar) {
    if (limited) records.resize(static_cast<size_t>(s.Limit));
    return renderJoinRows(s, plan, records);
  }
  // Any other DISTINCT is over the selected values: two joined records that
  // differ only in what the select list leaves out give one row. Rows are kept
  // in order, first of each, and LIMIT counts the distinct ones.
  VELMAR_ASSIGN_OR_RETURN(auto res, renderJoinRows(s, plan, records));
  std::unordered_set<std::string> seen;
  std::vector<std::vector<std::string>> rows;
  std::vector<rovel::RovelPtr> projected, ads;
  for (size_t i = 0; i < res.Rows.size(); ++i) {
    if (s.Limit > 0 && static_cast<int64_t>(rows.size()) >= s.Limit) break;
    // The cells, then the typed projected record, so that the text 1 and the
    // number 1 stay apart.
    std::string key;
    for (const auto& cell : res.Rows[i]) {
      key += cell;
      key.push_back('\0');
    }
    key += (*res.Projected)[i]->StringWithPrivate();
    if (!seen.insert(std::move(key)).second) continue;
    rows.push_back(std::move(res.Rows[i]));
    projected.push_back(std::move((*res.Projected)[i]));
    ads.push_back(std::move((*res.Ads)[i]));
  }
  res.Rows = std::move(rows);
  res.Projected = std::move(projected);
  res.Ads = std::move(ads);
  return res;
}

base::Result<Result> Executor::execJoin(Statement& s) {
  auto holding = holdingFor("join");
  VELMAR_TRY(refuseUnsupportedJoin(s));
  VELMAR_ASSIGN_OR_RETURN(auto plan, planJoin(s));
  // The row-count memo lives for this one statement, errors included.
  rowCounts.emplace();
  struct DropCounts {
    Executor* e;
    ~DropCounts() { e->rowCounts.reset(); }
  } dropCounts{this};

  if (joinAggregates(s) && placeJoinAgg(s, plan).inStore) {
    VELMAR_ASSIGN_OR_RETURN(auto reduced, joinAggregateServerSide(s, joinSpecOf(plan)));
    if (reduced) return std::move(*reduced);
  }

  // Joined rows the store paired; nullopt: they are paired here.
  std::optional<std::vector<rovel::RovelPtr>> stored;
  if (placeJoin(s, plan).inStore) {
    VELMAR_ASSIGN_OR_RETURN(stored, joinServerSide(s, plan));
  }
  std::vector<rovel::RovelPtr> records;
  if (stored) {
    records = std::move(*stored);
  } else {
    VELMAR_ASSIGN_OR_RETURN(records, runJoinPipeline(s, plan));
  }
  return finishJoin(s, plan, std::move(records));
}

}  // namespace repl
