#include "rovel/collections/aggregate/row_engine.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_set>

#include "base/ascii.h"
#include "base/format.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/aggregate/estimators.h"
#include "rovel/collections/aggregate/group_value.h"
#include "rovel/collections/aggregate/user_agg.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/vm/query.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::collections {

std::string udafPanic::Error() const { return "aggregate " + base::Quote(name) + " panicked: " + val; }

std::string userAggName(const std::vector<AggSpec>& aggs) {
  std::string out;
  for (const auto& a : aggs) {
    if (a.Func != AggUser) continue;
    if (!out.empty()) out += ", ";
    out += a.UserFunc;
  }
  return out;
}

base::Error udafPanicError(const std::vector<AggSpec>& aggs, std::string_view what) {
  return base::Error::New(udafPanic{userAggName(aggs), std::string(what)}.Error());
}

namespace {

// ---- bound expressions ----

struct boundExpr {
  ast::ExprPtr expr;
  std::vector<std::string> names;
  std::vector<std::size_t> cols;

  Value value(Rovel& scratch, const std::vector<Value>& row) const {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (cols[i] < row.size()) scratch.InsertValue(names[i], row[cols[i]]);
    }
    return scratch.EvaluateExpr(expr);
  }
  bool keeps(Rovel& scratch, const std::vector<Value>& row) const {
    const Value v = value(scratch, row);
    return v.IsBool() && v.intVal != 0;
  }
};
using boundList = std::vector<std::optional<boundExpr>>;

base::Result<boundExpr> compileBound(const std::unordered_map<std::string, std::size_t>& projected,
                                     std::string_view what, const std::string& text) {
  auto fail = [&](const base::Error& e) {
    return std::unexpected(base::Error::Wrap(std::string(what) + " " + base::Quote(text), e));
  };
  auto q = vm::Parse(text);
  if (!q) return fail(q.error());
  auto e = parser::ParseExpr(text);
  if (!e) return fail(e.error());
  boundExpr b{*e, {}, {}};
  for (const auto& n : RowReadAttrs(*q)) {
    if (auto it = projected.find(base::AsciiLower(n)); it != projected.end()) {
      b.names.push_back(n);
      b.cols.push_back(it->second);
    }
  }
  return b;
}

// Absent (empty) when no text is set; else one entry per text.
template <typename T, typename Text>
base::Result<boundList> compileAll(const std::unordered_map<std::string, std::size_t>& projected,
                                   std::string_view what, const std::vector<T>& items, Text text) {
  boundList out;
  bool any = false;
  for (const auto& it : items) any = any || !text(it).empty();
  if (!any) return out;
  for (const auto& it : items) {
    if (text(it).empty()) {
      out.emplace_back();
      continue;
    }
    VELMAR_ASSIGN_OR_RETURN(auto b, compileBound(projected, what, text(it)));
    out.emplace_back(std::move(b));
  }
  return out;
}

// ---- accumulators ----

// Estimated heap bytes of one COUNT DISTINCT text beyond its characters: the
// hash node, its string and its bucket.
constexpr std::int64_t kDistinctBytes = 64;

// The state of the list built-ins sum and avg, folded one value at a time in
// row order: exactly what they compute over the whole list.
struct sumState {
  std::uint64_t ints = 0;  // wraps, as the built-in's does
  double reals = 0;
  std::int64_t counted = 0;
  bool anyReal = false, firstIsBool = false, firstBool = false, bad = false;

  void add(const Value& e) {
    if (bad) return;
    switch (e.Type()) {
      case ValueType::Undefined:
        return;
      case ValueType::Boolean:
      case ValueType::Integer: {
        const std::int64_t v = e.IsBool() ? (e.intVal != 0 ? 1 : 0) : e.intVal;
        ints += static_cast<std::uint64_t>(v);
        reals += static_cast<double>(v);
        break;
      }
      case ValueType::Real:
        reals += e.AsReal();
        anyReal = true;
        break;
      default:
        bad = true;
        return;
    }
    if (counted == 0 && e.IsBool()) {
      firstIsBool = true;
      firstBool = e.intVal != 0;
    }
    counted++;
  }
  // A later part's state; exact while every value was an integer or a
  // boolean and the magnitudes summed stay within a real's integers.
  void mergeLater(const sumState& o) {
    if (bad || o.counted == 0) {
      bad = bad || o.bad;
      return;
    }
    if (counted == 0) {
      *this = o;
      return;
    }
    ints += o.ints;
    reals += o.reals;
    anyReal = anyReal || o.anyReal;
    bad = o.bad;
    counted += o.counted;
  }
  Value sum() const {
    if (bad) return NewErrorValue();
    if (anyReal) return NewRealValue(reals);
    if (counted == 1 && firstIsBool) return NewBoolValue(firstBool);
    return NewIntValue(static_cast<std::int64_t>(ints));
  }
  Value avg() const {
    if (bad) return NewErrorValue();
    if (counted == 0) return NewIntValue(0);
    return NewRealValue(reals / static_cast<double>(counted));
  }
};

// The state of the list built-ins min and max.
struct extremeState {
  Value cand;
  std::int64_t counted = 0;
  bool anyReal = false, bad = false;

  static std::int64_t intOf(const Value& v) { return v.IsBool() ? (v.intVal != 0 ? 1 : 0) : v.intVal; }
  static double realOf(const Value& v) { return v.IsReal() ? v.AsReal() : static_cast<double>(intOf(v)); }

  void add(const Value& e, bool isMax) {
    if (bad) return;
    switch (e.Type()) {
      case ValueType::Undefined:
        return;
      case ValueType::Boolean:
      case ValueType::Integer:
      case ValueType::Real:
        break;
      default:
        bad = true;
        return;
    }
    anyReal = anyReal || e.IsReal();
    if (counted++ == 0) {
      cand = e;
      return;
    }
    if (beats(e, isMax)) cand = e;
  }
  // e replaces the candidate: strictly beyond it, integers compared as
  // integers, anything with a real as reals.
  bool beats(const Value& e, bool isMax) const {
    if (!cand.IsReal() && !e.IsReal()) return isMax ? intOf(e) > intOf(cand) : intOf(e) < intOf(cand);
    return isMax ? realOf(e) > realOf(cand) : realOf(e) < realOf(cand);
  }
  // A later part's state: its first extreme meets this one's as one value
  // would; exact without NaN and without reals beside large integers.
  void mergeLater(const extremeState& o, bool isMax) {
    if (bad || o.counted == 0) {
      bad = bad || o.bad;
      return;
    }
    if (counted == 0) {
      *this = o;
      return;
    }
    anyReal = anyReal || o.anyReal;
    bad = o.bad;
    if (beats(o.cand, isMax)) cand = o.cand;
    counted += o.counted;
  }
  Value result() const {
    if (bad) return NewErrorValue();
    if (counted == 0) return NewUndefinedValue();
    if (anyReal) return NewRealValue(realOf(cand));
    if (counted > 1 && cand.IsBool()) return NewIntValue(intOf(cand));
    return cand;
  }
};

// What only some functions need, made on first use.
struct heavyState {
  std::vector<Value> vals;  // LIST
  std::unordered_set<std::string> seen;
  std::unique_ptr<Accumulator> user;
  std::unique_ptr<approxDistinctAcc> approx;
  std::unique_ptr<quantileSketch> sketch;
  exactNums exact;
};

struct aggAcc {
  std::int64_t rows = 0;
  std::int64_t defN = 0;
  std::int64_t elided = 0;
  sumState sum;
  extremeState ext;
  std::int64_t n = 0;  // STDDEV moments
  double mean = 0, m2 = 0;
  std::unique_ptr<heavyState> heavy;

  heavyState& h() {
    if (!heavy) heavy = std::make_unique<heavyState>();
    return *heavy;
  }

  // True when an exact distribution aggregate kept the value; grown gets the
  // estimated bytes of a new COUNT DISTINCT text.
  bool update(const Value& v, std::int64_t maxList, const AggSpec& spec, std::int64_t& grown) {
    rows++;
    if (spec.Arg == "*" && spec.Expr.empty()) return false;
    const bool defined = !v.IsUndefined() && !v.IsError();
    if (defined) defN++;
    switch (spec.Func) {
      case AggCount:
        return false;
      case AggCountDistinct:
        if (defined) {
          auto [at, fresh] = h().seen.insert(GroupValueText(v));
          if (fresh) grown = kDistinctBytes + static_cast<std::int64_t>(at->size());
        }
        return false;
      case AggUser:
        if (heavy && heavy->user) heavy->user->Add(v);
        return false;
      case AggList:
        if (static_cast<std::int64_t>(h().vals.size()) < maxList) {
          h().vals.push_back(v);
        } else {
          elided++;
        }
        return false;
      case AggApproxCountDistinct:
        if (defined) {
          auto& hs = h();
          if (!hs.approx) hs.approx = std::make_unique<approxDistinctAcc>();
          hs.approx->addText(GroupValueText(v));
        }
        return false;
      case AggMedian:
      case AggPercentile:
        if (!v.IsNumber()) return false;
        return h().exact.add(v);
      case AggApproxMedian:
      case AggApproxPercentile:
        if (v.IsNumber()) {
          auto& hs = h();
          if (!hs.sketch) hs.sketch = std::make_unique<quantileSketch>();
          hs.sketch->add(numberOf(v).first);
        }
        return false;
      case AggStddev:
        if (v.IsNumber()) {
          const double x = numberOf(v).first;
          n++;
          const double d = x - mean;
          mean += d / static_cast<double>(n);
          m2 += d * (x - mean);
        }
        return false;
      case AggSum:
      case AggAvg:
        sum.add(v);
        return false;
      case AggMin:
        ext.add(v, false);
        return false;
      case AggMax:
        ext.add(v, true);
        return false;
    }
    return false;
  }

  // A later part's state of the same aggregate (only the functions a part
  // fold takes: no LIST, user aggregate, STDDEV or sketch).
  void mergeLater(aggAcc& o, const AggSpec& spec) {
    rows += o.rows;
    defN += o.defN;
    switch (spec.Func) {
      case AggSum:
      case AggAvg:
        sum.mergeLater(o.sum);
        return;
      case AggMin:
      case AggMax:
        ext.mergeLater(o.ext, spec.Func == AggMax);
        return;
      default:
        break;
    }
    if (!o.heavy) return;
    heavyState& into = h();
    heavyState& from = *o.heavy;
    into.seen.merge(from.seen);
    if (from.approx) {
      if (!into.approx) into.approx = std::make_unique<approxDistinctAcc>();
      into.approx->merge(*from.approx);
    }
    into.exact.append(from.exact);
  }

  Value resultValue(const AggSpec& spec) {
    switch (spec.Func) {
      case AggCount:
        return NewIntValue(spec.Arg == "*" && spec.Expr.empty() ? rows : defN);
      case AggSum:
        return sum.sum();
      case AggAvg:
        return sum.avg();
      case AggMin:
      case AggMax:
        return ext.result();
      case AggCountDistinct:
        return NewIntValue(heavy ? static_cast<std::int64_t>(heavy->seen.size()) : 0);
      case AggUser:
        return heavy && heavy->user ? heavy->user->Result() : NewUndefinedValue();
      case AggList:
        return NewListValue(heavy ? heavy->vals : std::vector<Value>{});
      case AggApproxCountDistinct:
        return NewIntValue(heavy && heavy->approx ? static_cast<std::int64_t>(heavy->approx->estimate()) : 0);
      case AggMedian:
        return heavy ? heavy->exact.quantile(true, 0.5) : NewUndefinedValue();
      case AggPercentile:
        return heavy ? heavy->exact.quantile(false, spec.Param) : NewUndefinedValue();
      case AggApproxMedian:
        return heavy && heavy->sketch ? heavy->sketch->quantile(0.5) : NewUndefinedValue();
      case AggApproxPercentile:
        return heavy && heavy->sketch ? heavy->sketch->quantile(spec.Param) : NewUndefinedValue();
      case AggStddev:
        if (n > 1) return NewRealValue(std::sqrt(std::max(0.0, m2 / static_cast<double>(n - 1))));
        return NewUndefinedValue();
    }
    return NewUndefinedValue();
  }
};

struct groupState {
  std::vector<std::string> gvals;
  std::vector<Value> gvalues;
  std::vector<aggAcc> accs;
};

groupState newGroupState(std::vector<std::string> gvals, std::vector<Value> gvalues,
                         const std::vector<AggSpec>& aggs, const std::vector<AggregatePtr>& users) {
  groupState g{std::move(gvals), std::move(gvalues), std::vector<aggAcc>(aggs.size())};
  for (std::size_t i = 0; i < users.size(); ++i) {
    if (users[i]) g.accs[i].h().user = users[i]->NewAccumulator();
  }
  return g;
}

AggRow renderGroup(groupState& g, const std::vector<AggSpec>& aggs, bool withGroup) {
  AggRow r;
  if (withGroup) {
    r.Group = g.gvals;
    r.GroupValues = g.gvalues;
  }
  bool anyElided = false;
  for (std::size_t i = 0; i < aggs.size(); ++i) {
    Value v = g.accs[i].resultValue(aggs[i]);
    r.Values.push_back(renderAggValue(aggs[i], v));
    r.TypedValues.push_back(std::move(v));
    anyElided = anyElided || g.accs[i].elided > 0;
  }
  if (anyElided) {
    r.Elided.assign(aggs.size(), 0);
    for (std::size_t i = 0; i < aggs.size(); ++i) r.Elided[i] = g.accs[i].elided;
  }
  return r;
}

base::Status checkArgs(const std::vector<AggSpec>& aggs) {
  for (const auto& a : aggs) {
    if (a.Func == AggCountDistinct && a.Arg == "*")
      return std::unexpected(base::Error::New("COUNT(DISTINCT *) is not meaningful; name an attribute"));
    if (a.Func == AggApproxCountDistinct && a.Arg == "*")
      return std::unexpected(base::Error::New("APPROX_COUNT_DISTINCT(*) is not meaningful; name an attribute"));
    if (a.Func >= AggMedian && a.Func <= AggStddev && a.Arg == "*" && a.Expr.empty())
      return std::unexpected(base::Error::New(
          "a distribution aggregate over * is not meaningful; name an attribute or an expression"));
    if (TakesParam(a.Func) && !(a.Param >= 0 && a.Param <= 1))
      return std::unexpected(base::Error::New("a percentile's fraction must be in [0, 1], not " + RealText(a.Param)));
    if (a.Func == AggList && (a.Arg.empty() || a.Arg == "*"))
      return std::unexpected(base::Error::New("LIST(*) is not meaningful; name an attribute or an expression"));
  }
  return {};
}

const Value kUndefinedCell = NewUndefinedValue();

const Value& at(const std::vector<Value>& row, std::int64_t i) {
  return i >= 0 && static_cast<std::size_t>(i) < row.size() ? row[static_cast<std::size_t>(i)] : kUndefinedCell;
}

// Values above this magnitude may round when summed as reals or compared
// with reals, so folding them in another order could change a result.
constexpr std::uint64_t kExactInts = std::uint64_t{1} << 53;

std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
}

// Adds with saturation: only the comparison with kExactInts matters.
void addSat(std::uint64_t& to, std::uint64_t v) { to = to > ~v ? ~std::uint64_t{0} : to + v; }

// Owns a string's bytes: rows handed to a part fold may borrow theirs.
Value owned(const Value& v) { return v.IsString() ? NewStringValue(v.StringView()) : v; }

}  // namespace

// The grouping and folding of rows, serially over one sequence or over one
// contiguous part of it.
struct rowFold {
  std::vector<GroupCol> groupCols;
  aggLayout layout;
  std::int64_t maxList = 0;
  std::vector<AggregatePtr> users;
  boundList filters, groupExprs, argExprs;
  std::shared_ptr<Rovel> filterScratch, groupScratch, argScratch;

  // The budget of kept exact values; shared by the parts of one call.
  std::int64_t budget = 0;
  std::int64_t ownKept = 0;
  std::atomic<std::int64_t>* kept = nullptr;
  bool overBudget = false;
  bool tooManyGroups = false;

  // What a part watches so that folding parts in order is exact.
  bool partial = false;
  bool orderBound = false;  // met a value whose fold depends on row order
  bool sawReal = false, sawBig = false;  // under MIN or MAX
  std::uint64_t sumMagnitude = 0;        // of the integers under SUM or AVG

  // The request's memory, drawn for new groups and distinct texts (given
  // back when the fold ends), and the refusal that stopped it.
  base::MemoryDraw mem;
  std::int64_t groupBytes = 0;  // a new group's estimate beside its key

  absl::flat_hash_map<std::string, std::uint32_t> index;
  std::vector<groupState> groups;
  // Per aggregate: a COUNT(*), whose fold counts the row and reads nothing
  // of it (the text of its argument is not compared at every row).
  std::vector<char> countsStar;
  // When every aggregate is an unfiltered COUNT(*), a row only counts: the
  // counts wait here, by group, and reach the groups' states before anything
  // reads them (flushStars), so that a row touches one word, not its group.
  bool starOnly = false;
  std::vector<std::int64_t> starRows;
  std::vector<Value> gv;
  std::vector<std::size_t> ends;
  std::string key;
  // The group the last row went to, and its key; -1 before any.
  std::string lastKey;
  std::int64_t lastGroup = -1;
  static constexpr std::uint32_t kLastMisses = 16;
  std::uint32_t lastMisses = 0, sinceLastTry = 0;
  // Groups by their values' raw bytes, for plain group columns holding
  // strings, integers or nothing: a row found here builds no group text.
  // A raw form names one group text, so it names one group; each is added
  // with its group and charged with it.
  bool rawOK = false;
  absl::flat_hash_map<std::string, std::uint32_t> rawIndex;
  std::string raw;
  // One group column's string of at most 15 bytes, integer or nothing, in
  // two words: hashed and compared without touching memory elsewhere.
  struct shortRaw {
    std::uint64_t lo = 0, hi = 0;  // hi's top byte: the kind, and a string's length
    bool operator==(const shortRaw&) const = default;
    template <typename H>
    friend H AbslHashValue(H h, const shortRaw& k) {
      return H::combine(std::move(h), k.lo, k.hi);
    }
  };
  absl::flat_hash_map<shortRaw, std::uint32_t> shortIndex;

  static base::Result<std::unique_ptr<rowFold>> make(const std::vector<std::string>& cols,
                                                     const std::vector<GroupCol>& groupCols,
                                                     std::int64_t maxList, const aggLayout& layout,
                                                     std::vector<AggregatePtr> users) {
    auto f = std::make_unique<rowFold>();
    f->groupCols = groupCols;
    f->layout = layout;
    f->maxList = maxList;
    f->users = std::move(users);
    const std::vector<AggSpec>& aggs = layout.aggs;
    const auto projected = projectedCols(cols);
    VELMAR_ASSIGN_OR_RETURN(f->filters, compileAll(projected, "aggregate filter", aggs,
                                                   [](const AggSpec& a) -> const std::string& { return a.Filter; }));
    VELMAR_ASSIGN_OR_RETURN(f->groupExprs, compileAll(projected, "group expression", groupCols,
                                                      [](const GroupCol& g) -> const std::string& { return g.Expr; }));
    VELMAR_ASSIGN_OR_RETURN(f->argExprs, compileAll(projected, "aggregate argument", aggs,
                                                    [](const AggSpec& a) -> const std::string& { return a.Expr; }));
    if (!f->filters.empty()) f->filterScratch = Rovel::New();
    if (!f->groupExprs.empty()) f->groupScratch = Rovel::New();
    if (!f->argExprs.empty()) f->argScratch = Rovel::New();
    f->budget = maxExactValues.load(std::memory_order_relaxed);
    f->gv.resize(groupCols.size());
    for (const AggSpec& a : layout.aggs) f->countsStar.push_back(a.Func == AggCount && a.Arg == "*" && a.Expr.empty());
    f->starOnly = !aggs.empty();
    for (std::size_t i = 0; i < aggs.size(); ++i) {
      f->starOnly = f->starOnly && f->countsStar[i] && aggs[i].Filter.empty() &&
                    (f->filters.empty() || !f->filters[i]) &&
                    (i >= layout.filterIdx.size() || layout.filterIdx[i] < 0);
    }
    f->rawOK = !groupCols.empty() && f->groupExprs.empty() &&
               std::none_of(groupCols.begin(), groupCols.end(), [](const GroupCol& g) { return g.BucketWidth > 0; });
    f->ends.resize(groupCols.size());
    f->mem.SetAccount(layout.mem);
    // The group's state, its key texts and typed values, one accumulator per
    // aggregate (with the state of those that keep more), and its index entry.
    std::int64_t heavy = 0;
    for (const auto& a : aggs)
      if (a.Func != AggCount && a.Func != AggSum && a.Func != AggAvg && a.Func != AggMin && a.Func != AggMax &&
          a.Func != AggStddev)
        heavy += static_cast<std::int64_t>(sizeof(heavyState));
    const auto ncols = static_cast<std::int64_t>(groupCols.size());
    f->groupBytes = static_cast<std::int64_t>(sizeof(groupState) + sizeof(std::string) + sizeof(std::uint32_t)) + 16 +
                    ncols * static_cast<std::int64_t>(sizeof(std::string) + sizeof(Value)) +
                    static_cast<std::int64_t>(aggs.size() * sizeof(aggAcc)) + heavy;
    return f;
  }

  rowFold() = default;
  rowFold(const rowFold&) = delete;
  rowFold& operator=(const rowFold&) = delete;
  ~rowFold() = default;

  bool keep() {
    if (kept != nullptr) return kept->fetch_add(1, std::memory_order_relaxed) + 1 <= budget;
    return ++ownKept <= budget;
  }

  // Notes what makes this part's states unsafe to fold after another's.
  void watch(const AggSpec& spec, const Value& arg) {
    switch (spec.Func) {
      case AggSum:
      case AggAvg:
        if (arg.IsReal()) {
          orderBound = true;
        } else if (arg.IsInteger()) {
          addSat(sumMagnitude, magnitude(arg.intVal));
        }
        return;
      case AggMin:
      case AggMax:
        if (arg.IsReal()) {
          sawReal = true;
          if (std::isnan(arg.AsReal())) orderBound = true;
        } else if (arg.IsInteger() && magnitude(arg.intVal) > kExactInts) {
          sawBig = true;
        }
        return;
      default:
        return;
    }
  }

  // The raw form of the row's group values into raw; false when one is of
  // another kind.
  bool rawKeyOf(const std::vector<Value>& row) {
    raw.clear();
    for (std::size_t c = 0; c < groupCols.size(); ++c) {
      const Value& v = at(row, c < layout.groupIdx.size() ? layout.groupIdx[c] : -1);
      char head[1 + sizeof(std::uint64_t)];
      if (v.IsString()) {
        const std::string_view sv = v.StringView();
        const auto n = static_cast<std::uint64_t>(sv.size());
        head[0] = 's';
        std::memcpy(head + 1, &n, sizeof n);
        raw.append(head, sizeof head);
        if (!sv.empty()) raw.append(sv);
      } else if (v.IsInteger()) {
        head[0] = 'i';
        std::memcpy(head + 1, &v.intVal, sizeof v.intVal);
        raw.append(head, sizeof head);
      } else if (v.IsUndefined()) {
        raw.push_back('u');
      } else {
        return false;
      }
    }
    return true;
  }

  static std::uint64_t load64(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  // The n (at most 8) bytes at p as a little-endian word, zero above them.
  static std::uint64_t loadShort(const char* p, std::size_t n) {
    static_assert(std::endian::native == std::endian::little, "the words are read as a buffer copy gives them");
    const auto byte = [p](std::size_t i) { return static_cast<std::uint64_t>(static_cast<std::uint8_t>(p[i])); };
    if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      return a | (std::uint64_t{b} << (8 * (n - 4)));
    }
    if (n == 0) return 0;
    return byte(0) | byte(n / 2) << (8 * (n / 2)) | byte(n - 1) << (8 * (n - 1));
  }

  // The short form of a one-column row's group value; false when it has none.
  bool shortKeyOf(const std::vector<Value>& row, shortRaw& k) const {
    if (groupCols.size() != 1) return false;
    const Value& v = at(row, layout.groupIdx.empty() ? -1 : layout.groupIdx[0]);
    k = shortRaw{};
    if (v.IsString()) {
      const std::string_view sv = v.StringView();
      if (sv.size() > 15) return false;
      // The bytes, zero padded, read straight into the words: copied through
      // a buffer first, the words' loads would wait on the copy's stores.
      const std::size_t n = sv.size();
      k.lo = n > 8 ? load64(sv.data()) : loadShort(sv.data(), n);
      k.hi = n > 8 ? loadShort(sv.data() + 8, n - 8) : 0;
      k.hi = (k.hi & ((std::uint64_t{1} << 56) - 1)) | (std::uint64_t{0x10 + n} << 56);
      return true;
    }
    if (v.IsInteger()) {
      k.lo = static_cast<std::uint64_t>(v.intVal);
      k.hi = std::uint64_t{1} << 56;
      return true;
    }
    if (v.IsUndefined()) {
      k.hi = std::uint64_t{2} << 56;
      return true;
    }
    return false;
  }

  // False to stop: over the budget, or (a part) order-bound.
  bool add(const std::vector<Value>& row) {
    std::uint32_t gi;
    return addFind(row, gi);
  }
  // add, with the index of the row's group in gi (kNoGroup when it took no
  // part in any).
  bool addFind(const std::vector<Value>& row, std::uint32_t& gi) {
    gi = kNoGroup;
    const std::vector<AggSpec>& aggs = layout.aggs;
    const std::size_t ncols = groupCols.size();
    shortRaw sk;
    const bool byShort = rawOK && shortKeyOf(row, sk);
    if (byShort) {
      if (auto it = shortIndex.find(sk); it != shortIndex.end()) return foldAt(gi = it->second, row);
    }
    const bool byRaw = rawOK && !byShort && rawKeyOf(row);
    if (byRaw) {
      if (auto it = rawIndex.find(raw); it != rawIndex.end()) return foldAt(gi = it->second, row);
    }
    key.clear();
    for (std::size_t c = 0; c < ncols; ++c) {
      gv[c] = groupExprs.empty() || !groupExprs[c] ? at(row, c < layout.groupIdx.size() ? layout.groupIdx[c] : -1)
                                                   : groupExprs[c]->value(*groupScratch, row);
      if (c > 0) key.push_back('\0');
      if (groupCols[c].BucketWidth > 0) {
        auto start = bucketKeyValue(gv[c], groupCols[c].BucketWidth);
        if (!start) return true;  // no bucket: the row takes no part
        gv[c] = NewIntValue(*start);
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, *start).ptr;
        key.append(digits, static_cast<std::size_t>(end - digits));
      } else {
        AppendGroupValueText(key, gv[c]);
      }
      ends[c] = key.size();
    }
    // Rows of one group often come together (every row, without GROUP BY):
    // the last group's key is compared before the index is asked, until it
    // has missed many times in a row (groups interleaved), and again now and
    // then in case runs begin.
    auto it = index.end();
    const bool tryLast = lastGroup >= 0 && (lastMisses < kLastMisses || (++sinceLastTry & 1023) == 0);
    const bool sameAsLast = tryLast && key == lastKey;
    if (tryLast) lastMisses = sameAsLast ? 0 : lastMisses + 1;
    if (sameAsLast) {
      gi = static_cast<std::uint32_t>(lastGroup);
    } else if (it = index.find(key); it == index.end()) {
      if (layout.maxGroups > 0 && static_cast<std::int64_t>(groups.size()) >= layout.maxGroups) {
        // Refused at the first group beyond the bound: none beyond it is built.
        tooManyGroups = true;
        return false;
      }
      // Charged before it is built: a refused group is never made. Its key is
      // held twice, in the index and in the group's texts, and its raw form
      // once more.
      const std::int64_t rawBytes =
          byRaw     ? static_cast<std::int64_t>(raw.size() + sizeof(std::string) + sizeof(std::uint32_t)) + 16
          : byShort ? static_cast<std::int64_t>(sizeof(shortRaw) + sizeof(std::uint32_t)) + 8
                    : 0;
      if (!mem.Take(groupBytes + 2 * static_cast<std::int64_t>(key.size()) + rawBytes)) return false;
      std::vector<std::string> texts(ncols);
      std::vector<Value> typed(ncols);
      std::size_t from = 0;
      for (std::size_t c = 0; c < ncols; ++c) {
        texts[c] = key.substr(from, ends[c] - from);
        from = ends[c] + 1;
        typed[c] = groupCols[c].BucketWidth > 0 ? gv[c] : owned(GroupValue(gv[c]));
      }
      gi = static_cast<std::uint32_t>(groups.size());
      groups.push_back(newGroupState(std::move(texts), std::move(typed), aggs, users));
      index.emplace(key, gi);
      if (byRaw) rawIndex.emplace(raw, gi);
      if (byShort) shortIndex.emplace(sk, gi);
      lastKey.swap(key);  // key is cleared before its next use
      lastGroup = gi;
    } else {
      gi = it->second;
      lastKey.swap(key);
      lastGroup = gi;
    }
    return foldAt(gi, row);
  }

  bool foldAt(std::uint32_t gi, const std::vector<Value>& row) {
    if (!starOnly) return fold(groups[gi], row);
    if (starRows.size() <= gi) starRows.resize(groups.size(), 0);
    starRows[gi]++;
    return true;
  }

  // The counts waiting in starRows, into the groups' states.
  void flushStars() {
    for (std::size_t gi = 0; gi < starRows.size(); ++gi) {
      if (starRows[gi] == 0) continue;
      for (aggAcc& acc : groups[gi].accs) acc.rows += starRows[gi];
      starRows[gi] = 0;
    }
  }

  static constexpr std::uint32_t kNoGroup = UINT32_MAX;
  // The row folded into group gi, which addFind gave for a row of the same
  // group values.
  bool addTo(std::uint32_t gi, const std::vector<Value>& row) { return foldAt(gi, row); }

  // add(row) n times; at once when there are no groups and every aggregate
  // is a COUNT(*) without a filter, whose fold only counts the row.
  bool addRows(const std::vector<Value>& row, std::int64_t n) {
    bool countsOnly = groupCols.empty();
    for (std::size_t i = 0; i < layout.aggs.size(); ++i) {
      const AggSpec& a = layout.aggs[i];
      countsOnly = countsOnly && a.Func == AggCount && a.Arg == "*" && a.Expr.empty() && a.Filter.empty() &&
                   (filters.empty() || !filters[i]) &&
                   (i >= layout.filterIdx.size() || layout.filterIdx[i] < 0);
    }
    if (!countsOnly) {
      for (std::int64_t i = 0; i < n; ++i)
        if (!add(row)) return false;
      return true;
    }
    if (n <= 0) return true;
    if (!add(row)) return false;
    flushStars();
    for (aggAcc& acc : groups[0].accs) acc.rows += n - 1;
    return true;
  }

  // The row's aggregates folded into its group g.
  bool fold(groupState& g, const std::vector<Value>& row) {
    const std::vector<AggSpec>& aggs = layout.aggs;
    for (std::size_t i = 0; i < aggs.size(); ++i) {
      if (!filters.empty() && filters[i] && !filters[i]->keeps(*filterScratch, row)) continue;
      if (!layout.filterIdx.empty() && i < layout.filterIdx.size() && layout.filterIdx[i] >= 0) {
        const Value& f = at(row, layout.filterIdx[i]);
        if (!f.IsBool() || f.intVal == 0) continue;
      }
      if (i < countsStar.size() && countsStar[i]) {
        if (partial && orderBound) return false;
        g.accs[i].rows++;
        continue;
      }
      Value evaluated;
      const bool byExpr = !argExprs.empty() && argExprs[i];
      if (byExpr) evaluated = argExprs[i]->value(*argScratch, row);
      const Value& arg = byExpr ? evaluated : at(row, i < layout.argIdx.size() ? layout.argIdx[i] : -1);
      if (partial) {
        watch(aggs[i], arg);
        if (orderBound) return false;
      }
      std::int64_t grown = 0;
      if (g.accs[i].update(arg, maxList, aggs[i], grown) && !keep()) {
        overBudget = true;
        return false;
      }
      if (grown > 0 && !mem.Take(grown)) return false;
    }
    return true;
  }

  // Folds a later part into this one: its groups after this one's, in their
  // order of first appearance, each state as if its rows had come here.
  void mergeLater(rowFold& later) {
    flushStars();
    later.flushStars();
    orderBound = orderBound || later.orderBound;
    sawReal = sawReal || later.sawReal;
    sawBig = sawBig || later.sawBig;
    addSat(sumMagnitude, later.sumMagnitude);
    overBudget = overBudget || later.overBudget;
    // The later part's groups move here, and with them what it drew.
    mem.TakeOver(later.mem);
    for (std::size_t k = 0; k < later.groups.size(); ++k) {
      groupState& from = later.groups[k];
      key.clear();
      for (std::size_t c = 0; c < from.gvals.size(); ++c) {
        if (c > 0) key.push_back('\0');
        key += from.gvals[c];
      }
      auto it = index.find(key);
      if (it == index.end()) {
        index.emplace(key, static_cast<std::uint32_t>(groups.size()));
        groups.push_back(std::move(from));
        continue;
      }
      groupState& into = groups[it->second];
      for (std::size_t i = 0; i < into.accs.size(); ++i) into.accs[i].mergeLater(from.accs[i], layout.aggs[i]);
    }
    later.groups.clear();
    later.index.clear();
    later.rawIndex.clear();
    later.shortIndex.clear();
    later.starRows.clear();
    later.lastGroup = -1;
  }

  bool exact() const {
    return !orderBound && !(sawReal && sawBig) && sumMagnitude <= kExactInts;
  }

  base::Result<std::vector<AggRow>> finish() {
    flushStars();
    const std::vector<AggSpec>& aggs = layout.aggs;
    if (mem.Refused()) return std::unexpected(*mem.Refused());
    if (tooManyGroups) return std::unexpected(ErrTooManyGroups);
    if (overBudget) {
      return std::unexpected(base::Error::WithCauses(
          fmt::format("{} ({}); use APPROX_MEDIAN / APPROX_PERCENTILE, or narrow the query",
                      ErrExactBudget.message(), budget),
          {ErrExactBudget}));
    }
    std::vector<AggRow> out;
    if (!groupCols.empty() || !groups.empty()) {
      out.reserve(groups.size());
      for (auto& g : groups) out.push_back(renderGroup(g, aggs, true));
      return out;
    }
    groupState empty = newGroupState({}, {}, aggs, users);
    out.push_back(renderGroup(empty, aggs, false));
    return out;
  }
};

namespace {

base::Result<std::vector<AggRow>> run(const AggRowSource& rows, const std::vector<std::string>& cols,
                                      const std::vector<GroupCol>& groupCols, const AggStop& stop,
                                      std::int64_t maxList, const aggLayout& layout,
                                      const std::vector<AggregatePtr>& users) {
  VELMAR_ASSIGN_OR_RETURN(auto fold, rowFold::make(cols, groupCols, maxList, layout, users));
  rows([&](const std::vector<Value>& row) {
    if (stop && stop()) return false;
    return fold->add(row);
  });
  return fold->finish();
}

}  // namespace

base::Result<std::vector<AggRow>> aggregateValues(const AggRowSource& rows, const std::vector<std::string>& cols,
                                                  const std::vector<GroupCol>& groupCols, const AggStop& stop,
                                                  std::int64_t maxList, const aggLayout& layout) {
  VELMAR_TRY(checkArgs(layout.aggs));
  VELMAR_ASSIGN_OR_RETURN(auto users, resolveAggregates(layout.aggs));
  if (users.empty()) return run(rows, cols, groupCols, stop, maxList, layout, users);
  try {
    return run(rows, cols, groupCols, stop, maxList, layout, users);
  } catch (const std::exception& e) {
    return std::unexpected(udafPanicError(layout.aggs, e.what()));
  } catch (...) {
    return std::unexpected(udafPanicError(layout.aggs, "unknown failure"));
  }
}

base::Result<std::vector<AggRow>> AggregateValues(const AggRowSource& rows, const std::vector<std::string>& cols,
                                                  const std::vector<GroupCol>& groupCols, const AggStop& stop,
                                                  const std::vector<AggSpec>& aggs,
                                                  const std::vector<std::int64_t>& groupIdx,
                                                  const std::vector<std::int64_t>& argIdx,
                                                  base::MemoryAccount* mem) {
  for (const auto& a : aggs) {
    if (a.Func == AggList) return std::unexpected(ErrListUnbounded);
  }
  return aggregateValues(rows, cols, groupCols, stop, 0, aggLayout{aggs, groupIdx, argIdx, {}, 0, mem});
}

bool partFold::takes(const std::vector<GroupCol>& groupCols, const std::vector<AggSpec>& aggs) {
  for (const auto& g : groupCols)
    if (!g.Expr.empty()) return false;
  if (aggs.empty()) return false;
  for (const auto& a : aggs) {
    if (!a.Filter.empty() || !a.Expr.empty()) return false;
    switch (a.Func) {
      case AggCount:
      case AggSum:
      case AggAvg:
      case AggMin:
      case AggMax:
      case AggCountDistinct:
      case AggApproxCountDistinct:
      case AggMedian:
      case AggPercentile:
        break;
      default:
        return false;
    }
  }
  return true;
}

base::Result<std::unique_ptr<partFold>> partFold::make(const std::vector<std::string>& cols,
                                                       const std::vector<GroupCol>& groupCols,
                                                       const std::vector<AggSpec>& aggs,
                                                       const std::vector<std::int64_t>& groupIdx,
                                                       const std::vector<std::int64_t>& argIdx,
                                                       std::atomic<std::int64_t>* kept,
                                                       base::MemoryAccount* mem) {
  return make(cols, groupCols, aggLayout{aggs, groupIdx, argIdx, {}, 0, mem}, kept);
}

base::Result<std::unique_ptr<partFold>> partFold::make(const std::vector<std::string>& cols,
                                                       const std::vector<GroupCol>& groupCols,
                                                       const aggLayout& layout, std::atomic<std::int64_t>* kept) {
  if (!takes(groupCols, layout.aggs))
    return std::unexpected(base::Error::New("aggregate: request cannot be folded in parts"));
  VELMAR_TRY(checkArgs(layout.aggs));
  VELMAR_ASSIGN_OR_RETURN(auto f, rowFold::make(cols, groupCols, 0, layout, {}));
  f->partial = true;
  f->kept = kept;
  return std::make_unique<partFold>(std::move(f));
}

partFold::partFold(std::unique_ptr<rowFold> f) : f_(std::move(f)) {}
partFold::~partFold() = default;
bool partFold::add(const std::vector<Value>& row) { return f_->add(row); }
bool partFold::addFind(const std::vector<Value>& row, std::uint32_t& group) { return f_->addFind(row, group); }
bool partFold::addTo(std::uint32_t group, const std::vector<Value>& row) {
  return group < f_->groups.size() && f_->addTo(group, row);
}
bool partFold::addRows(const std::vector<Value>& row, std::int64_t n) { return f_->addRows(row, n); }
void partFold::mergeLater(partFold& later) { f_->mergeLater(*later.f_); }
bool partFold::exact() const { return f_->exact(); }
const std::optional<base::Error>& partFold::refused() const { return f_->mem.Refused(); }
std::size_t partFold::groups() const { return f_->groups.size(); }
base::Result<std::vector<AggRow>> partFold::finish() { return f_->finish(); }

}  // namespace rovel::collections
