#include "rovel/db/agg_rows.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/ascii.h"
#include "base/format.h"
#include "rovel/builtins/builtins_number.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/vm/query.h"
#include "rovel/db/archive.h"
#include "rovel/db/group_value.h"
#include "rovel/db/watch.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::db {

std::optional<std::int64_t> bucketStart(const Value& v, std::int64_t width) {
  if (width <= 0 || !v.IsNumber()) return std::nullopt;
  const double x = v.IsInteger() ? static_cast<double>(v.intVal) : v.AsReal();
  if (!std::isfinite(x)) return std::nullopt;
  const double f = std::floor(x / static_cast<double>(width));
  // -2^63 is exact as a real; 2^63 is the first real past the range.
  if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) return std::nullopt;
  std::int64_t start = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(f), width, &start)) return std::nullopt;
  return start;
}

// ---- top-k ----

OrderProjection withOrderAttr(const NameList& attrs, std::string_view orderAttr) {
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    if (base::AsciiEqualFold(attrs[i], orderAttr)) return {attrs, i, false};
  }
  NameList out = attrs;
  out.emplace_back(orderAttr);
  return {std::move(out), attrs.size(), true};
}

namespace {

std::optional<double> orderValue(const Row& row, std::size_t i) {
  if (i >= row.size() || !row[i].IsNumber()) return std::nullopt;
  const double x = row[i].IsInteger() ? static_cast<double>(row[i].intVal) : row[i].AsReal();
  if (std::isnan(x)) return std::nullopt;
  return x;
}

struct KeptRow {
  double v;
  std::int64_t pos;
  Row row;
};

}  // namespace

std::vector<Row> topKResult(const RowSource& rows, std::size_t orderIndex, bool desc,
                            std::int64_t k, bool dropOrder) {
  if (k <= 0) return {};
  // a before b in heap order when a is the worse row: the root is the worst kept.
  auto worse = [desc](const KeptRow& a, const KeptRow& b) {
    if (a.v != b.v) return desc ? a.v < b.v : a.v > b.v;
    return a.pos > b.pos;
  };
  auto heapLess = [&](const KeptRow& a, const KeptRow& b) { return worse(b, a); };
  std::vector<KeptRow> heap;
  std::int64_t pos = 0;
  rows([&](const Row& row) {
    const std::int64_t here = pos++;
    auto v = orderValue(row, orderIndex);
    if (!v) return true;
    KeptRow cand{*v, here, {}};
    if (static_cast<std::int64_t>(heap.size()) >= k) {
      if (!worse(heap.front(), cand)) return true;
      std::pop_heap(heap.begin(), heap.end(), heapLess);
      heap.pop_back();
    }
    cand.row = row;
    heap.push_back(std::move(cand));
    std::push_heap(heap.begin(), heap.end(), heapLess);
    return true;
  });
  std::sort(heap.begin(), heap.end(), [&](const KeptRow& a, const KeptRow& b) { return worse(b, a); });
  std::vector<Row> out;
  out.reserve(heap.size());
  for (auto& kr : heap) {
    if (dropOrder && !kr.row.empty()) kr.row.pop_back();
    out.push_back(std::move(kr.row));
  }
  return out;
}

namespace {

std::string constraintOrTrue(std::string_view constraint) {
  return base::TrimSpace(constraint).empty() ? std::string("true") : std::string(constraint);
}

// Runs run with a record holding only the caller's phase recorder, booked as
// one projection step; without a recorder, run gets no record at all.
base::Result<std::vector<Row>> projectStep(
    collections::ScanStats* stats,
    const std::function<base::Result<std::vector<Row>>(collections::ScanStats*)>& run) {
  if (!stats || !stats->Phases) return run(nullptr);
  collections::ScanStats own;
  own.Phases = stats->Phases;
  StepStart start = beginStep(&own);
  auto rows = run(&own);
  endStep(&own, start, collections::Step::TopkProject, collections::StepOutcome::None,
          rows ? static_cast<std::int64_t>(rows->size()) : 0);
  return rows;
}

}  // namespace

base::Result<std::vector<Row>> topKRun(DB& db, std::string_view constraint, const NameList& attrs,
                                       std::string_view orderAttr, bool desc, std::int64_t k,
                                       collections::ScanStats* stats, bool redacted) {
  const OrderProjection p = withOrderAttr(attrs, orderAttr);
  const std::string text = constraintOrTrue(constraint);
  VELMAR_TRY(db.ParseConstraint(text));
  return projectStep(stats, [&](collections::ScanStats* s) -> base::Result<std::vector<Row>> {
    VELMAR_ASSIGN_OR_RETURN(auto seq, db.queryProjectStatsAs(text, p.attrs, s, redacted));
    return topKResult(seq, p.orderIndex, desc, k, p.added);
  });
}

base::Result<std::vector<Row>> topKRunAs(ArchiveTable& a, std::string_view constraint,
                                         const NameList& attrs, std::string_view orderAttr,
                                         bool desc, std::int64_t k, collections::ScanStats* stats,
                                         bool redacted) {
  const OrderProjection p = withOrderAttr(attrs, orderAttr);
  const std::string text = constraintOrTrue(constraint);
  VELMAR_ASSIGN_OR_RETURN(auto seq, redacted ? a.QueryProjectRedacted(text, p.attrs)
                                             : a.QueryProject(text, p.attrs));
  return projectStep(stats, [&](collections::ScanStats*) -> base::Result<std::vector<Row>> {
    return topKResult(seq, p.orderIndex, desc, k, p.added);
  });
}

// ---- grouped aggregates ----

namespace {

// The attributes an expression or constraint reads; none when it is empty or
// does not compile (whoever evaluates it reports that).
NameList filterAttrs(std::string_view text) {
  if (text.empty()) return {};
  auto q = vm::Parse(text);
  if (!q) return {};
  return collections::RowReadAttrs(*q);
}

}  // namespace

AggLayout AggProjection(const std::vector<GroupCol>& groupCols, const std::vector<AggSpec>& aggs) {
  AggLayout out;
  std::unordered_map<std::string, std::int64_t> pos;  // exact spelling
  auto use = [&](const std::string& name) {
    auto [it, fresh] = pos.emplace(name, static_cast<std::int64_t>(out.cols.size()));
    if (fresh) out.cols.push_back(name);
    return it->second;
  };
  for (const auto& g : groupCols) {
    if (!g.Expr.empty()) {
      out.groupIdx.push_back(-1);
      for (const auto& n : filterAttrs(g.Expr)) use(n);
    } else {
      out.groupIdx.push_back(use(g.Attr));
    }
  }
  for (const auto& a : aggs) {
    if (!a.Expr.empty()) {
      out.argIdx.push_back(-1);
      for (const auto& n : filterAttrs(a.Expr)) use(n);
    } else if (a.Arg == "*") {
      out.argIdx.push_back(-1);
    } else {
      out.argIdx.push_back(use(a.Arg));
    }
    for (const auto& n : filterAttrs(a.Filter)) use(n);
  }
  return out;
}

std::string ValueText(const Value& v) {
  switch (v.Type()) {
    case ValueType::Undefined:
      return "undefined";
    case ValueType::Error:
      return "error";
    case ValueType::Boolean:
      return v.intVal != 0 ? "true" : "false";
    case ValueType::Integer:
      return std::to_string(v.intVal);
    case ValueType::Real: {
      std::string out;
      ast::AppendRealG(out, v.AsReal());
      return out;
    }
    case ValueType::String:
      return std::string(v.StringView());
    default:
      return v.String();
  }
}

namespace {

enum class Fn { Count, Sum, Avg, Min, Max, CountDistinct, Stddev };

base::Result<Fn> fnOf(const AggSpec& a) {
  const std::string f = base::AsciiUpper(base::TrimSpace(a.Func));
  if (f == "COUNT") return Fn::Count;
  if (f == "SUM") return Fn::Sum;
  if (f == "AVG") return Fn::Avg;
  if (f == "MIN") return Fn::Min;
  if (f == "MAX") return Fn::Max;
  if (f == "COUNT DISTINCT") return Fn::CountDistinct;
  if (f == "STDDEV") return Fn::Stddev;
  return std::unexpected(base::Error::New(
      "rovel-db: the aggregate " + base::Quote(a.Func) +
      " cannot be computed over projected rows; use COUNT, SUM, AVG, MIN, MAX, COUNT DISTINCT or STDDEV"));
}

// An expression evaluated against the row's columns: the attributes it reads
// that the row carries are set on one scratch record, refilled per row.
struct Bound {
  ast::ExprPtr expr;
  std::vector<std::pair<std::string, std::size_t>> cols;
};

base::Result<std::optional<Bound>> compileBound(const std::unordered_map<std::string, std::size_t>& projected,
                                                std::string_view what, const std::string& text) {
  if (text.empty()) return std::optional<Bound>();
  auto fail = [&](const base::Error& e) {
    return std::unexpected(base::Error::Wrap(std::string(what) + " " + base::Quote(text), e));
  };
  auto q = vm::Parse(text);
  if (!q) return fail(q.error());
  auto e = parser::ParseExpr(text);
  if (!e) return fail(e.error());
  Bound b{*e, {}};
  for (const auto& n : collections::RowReadAttrs(*q)) {
    if (auto it = projected.find(base::AsciiLower(n)); it != projected.end())
      b.cols.emplace_back(n, it->second);
  }
  return std::optional<Bound>(std::move(b));
}

Value evalBound(const Bound& b, Rovel& scratch, const Row& row) {
  for (const auto& [name, i] : b.cols) {
    if (i < row.size()) scratch.InsertValue(name, row[i]);
  }
  return scratch.EvaluateExpr(b.expr);
}

struct Acc {
  std::int64_t rows = 0;
  std::int64_t defN = 0;
  std::vector<Value> vals;
  std::unique_ptr<std::unordered_set<std::string>> seen;
  std::int64_t n = 0;
  double mean = 0, m2 = 0;
};

struct Group {
  std::vector<std::string> texts;
  std::vector<Value> values;
  std::vector<Acc> accs;
};

void update(Acc& acc, Fn fn, const AggSpec& spec, const Value& v) {
  acc.rows++;
  if (spec.Arg == "*" && spec.Expr.empty()) return;
  const bool defined = !v.IsUndefined() && !v.IsError();
  if (defined) acc.defN++;
  switch (fn) {
    case Fn::Count:
      return;
    case Fn::CountDistinct:
      if (defined) {
        if (!acc.seen) acc.seen = std::make_unique<std::unordered_set<std::string>>();
        acc.seen->insert(GroupValueText(v));
      }
      return;
    case Fn::Stddev:
      if (v.IsNumber()) {
        const double x = v.IsInteger() ? static_cast<double>(v.intVal) : v.AsReal();
        acc.n++;
        const double d = x - acc.mean;
        acc.mean += d / static_cast<double>(acc.n);
        acc.m2 += d * (x - acc.mean);
      }
      return;
    default:
      acc.vals.push_back(v);
  }
}

Value resultValue(const Acc& acc, Fn fn, const AggSpec& spec) {
  switch (fn) {
    case Fn::Count:
      return NewIntValue(spec.Arg == "*" && spec.Expr.empty() ? acc.rows : acc.defN);
    case Fn::Sum:
      return Sum(acc.vals);
    case Fn::Avg:
      return Avg(acc.vals);
    case Fn::Min:
      return Min(acc.vals);
    case Fn::Max:
      return Max(acc.vals);
    case Fn::CountDistinct:
      return NewIntValue(acc.seen ? static_cast<std::int64_t>(acc.seen->size()) : 0);
    case Fn::Stddev:
      if (acc.n > 1) return NewRealValue(std::sqrt(std::max(0.0, acc.m2 / static_cast<double>(acc.n - 1))));
      return NewUndefinedValue();
  }
  return NewUndefinedValue();
}

AggRow renderGroup(const Group& g, const std::vector<Fn>& fns, const std::vector<AggSpec>& aggs,
                   bool grouped) {
  AggRow r;
  if (grouped) {
    r.Group = g.texts;
    r.GroupValues = g.values;
  }
  for (std::size_t i = 0; i < aggs.size(); ++i) {
    Value v = resultValue(g.accs[i], fns[i], aggs[i]);
    r.Values.push_back(ValueText(v));
    r.TypedValues.push_back(std::move(v));
  }
  return r;
}

}  // namespace

base::Result<std::vector<AggRow>> AggregateValues(const RowSource& rows, const NameList& cols,
                                                  const std::vector<GroupCol>& groupCols,
                                                  const std::function<bool()>& stop,
                                                  const std::vector<AggSpec>& aggs,
                                                  const std::vector<std::int64_t>& groupIdx,
                                                  const std::vector<std::int64_t>& argIdx) {
  std::vector<Fn> fns;
  for (const auto& a : aggs) {
    VELMAR_ASSIGN_OR_RETURN(Fn f, fnOf(a));
    if (f == Fn::CountDistinct && a.Arg == "*")
      return std::unexpected(base::Error::New("COUNT(DISTINCT *) is not meaningful; name an attribute"));
    fns.push_back(f);
  }
  std::unordered_map<std::string, std::size_t> projected;
  for (std::size_t i = 0; i < cols.size(); ++i) projected[base::AsciiLower(cols[i])] = i;
  std::vector<std::optional<Bound>> filters, argExprs, groupExprs;
  for (const auto& a : aggs) {
    VELMAR_ASSIGN_OR_RETURN(auto f, compileBound(projected, "aggregate filter", a.Filter));
    filters.push_back(std::move(f));
  }
  for (const auto& g : groupCols) {
    VELMAR_ASSIGN_OR_RETURN(auto e, compileBound(projected, "group expression", g.Expr));
    groupExprs.push_back(std::move(e));
  }
  for (const auto& a : aggs) {
    VELMAR_ASSIGN_OR_RETURN(auto e, compileBound(projected, "aggregate argument", a.Expr));
    argExprs.push_back(std::move(e));
  }
  auto filterScratch = Rovel::New(), groupScratch = Rovel::New(), argScratch = Rovel::New();
  auto at = [](const Row& row, std::int64_t i) {
    return i >= 0 && static_cast<std::size_t>(i) < row.size() ? row[static_cast<std::size_t>(i)]
                                                              : NewUndefinedValue();
  };

  std::unordered_map<std::string, Group> groups;
  std::vector<std::string> order;
  std::vector<Value> gvals(groupCols.size());
  std::vector<std::string> gtexts(groupCols.size());
  rows([&](const Row& row) {
    if (stop && stop()) return false;
    std::string key;
    for (std::size_t c = 0; c < groupCols.size(); ++c) {
      gvals[c] = groupExprs[c] ? evalBound(*groupExprs[c], *groupScratch, row)
                               : at(row, c < groupIdx.size() ? groupIdx[c] : -1);
      if (groupCols[c].BucketWidth > 0) {
        auto start = bucketStart(gvals[c], groupCols[c].BucketWidth);
        if (!start) return true;  // no bucket: the row takes no part
        gvals[c] = NewIntValue(*start);
        gtexts[c] = std::to_string(*start);
      } else {
        gvals[c] = GroupValue(gvals[c]);
        gtexts[c] = GroupValueText(gvals[c]);
      }
      if (c > 0) key.push_back('\0');
      key += gtexts[c];
    }
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) {
      it->second.texts = gtexts;
      it->second.values = gvals;
      it->second.accs.resize(aggs.size());
      order.push_back(key);
    }
    for (std::size_t i = 0; i < aggs.size(); ++i) {
      if (filters[i]) {
        Value keep = evalBound(*filters[i], *filterScratch, row);
        if (!keep.IsBool() || keep.intVal == 0) continue;
      }
      Value arg = argExprs[i] ? evalBound(*argExprs[i], *argScratch, row)
                              : at(row, i < argIdx.size() ? argIdx[i] : -1);
      update(it->second.accs[i], fns[i], aggs[i], arg);
    }
    return true;
  });

  std::vector<AggRow> out;
  const bool grouped = !groupCols.empty();
  if (grouped || !order.empty()) {
    out.reserve(order.size());
    for (const auto& key : order) out.push_back(renderGroup(groups[key], fns, aggs, grouped));
    return out;
  }
  Group empty;
  empty.accs.resize(aggs.size());
  out.push_back(renderGroup(empty, fns, aggs, false));
  return out;
}

}  // namespace rovel::db
