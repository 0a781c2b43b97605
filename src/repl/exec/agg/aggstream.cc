#include "repl/exec/agg/aggstream.h"

#include <functional>

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "repl/exec/agg/aggfuncs.h"
#include "repl/exec/agg/aggproj.h"
#include "repl/exec/values.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/access.h"
#include "rovel/db/agg_rows.h"
#include "rovel/expr.h"
#include "rovel/record.h"

namespace repl {

namespace {

namespace wire = rovel::wire;

enum class aggKind { countAll, countArg, countDistinct, numeric, none };

// One aggregate call as the stream runs it: what it reads and how.
struct aggPlan {
  aggKind kind = aggKind::none;
  AggFunc func = AggCount;  // the numeric kind's function
  bool readsArg = false;
  AggArgReader reader;  // the record path
  int slot = -1;        // the wire path: the attribute read, when a plain name
  bool filtered = false;
  std::shared_ptr<const rovel::vm::Query> filter;  // null: a FILTER that does not compile
};

// One part of the group key.
struct keyPart {
  std::string col;
  bool bucket = false;
  bool bucketExpr = false;
  int64_t width = 0;
  std::shared_ptr<const rovel::Expr> expr;  // a computed key, or the expression a bucket reads
  int slot = -1;
};

// The running state of one aggregate in one group.
struct aggState {
  int64_t n = 0;
  double sum = 0, lo = 0, hi = 0;
  std::unordered_set<std::string> distinct;
};

struct groupState {
  std::vector<std::string> keys;
  std::vector<rovel::Value> keyVals;
  std::vector<aggState> aggs;
};

bool asciiFoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    auto low = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

rovel::Value scalarValue(const wire::ScalarView& v) {
  switch (v.Kind) {
    case wire::kLitError: return rovel::NewErrorValue();
    case wire::kLitBool: return rovel::NewBoolValue(v.Bool);
    case wire::kLitInt: return rovel::NewIntValue(v.Int);
    case wire::kLitReal: return rovel::NewRealValue(v.Real);
    case wire::kLitString: return rovel::NewStringValue(v.Str);
    default: return rovel::NewUndefinedValue();
  }
}

}  // namespace

struct aggStream::state {
  std::vector<aggPlan> plans;
  std::vector<keyPart> parts;
  bool positional = false;
  // Rows may be read from wire bytes: every value read is an attribute by a plain
  // name, and no FILTER needs the record.
  bool wireOK = true;
  std::vector<std::string> slotNames;

  std::unordered_map<std::string, size_t> at;
  std::vector<groupState> groups;
  // Asked before a new group or distinct text is kept (see setAdmit); once it
  // refuses, nothing more is kept and rows of new groups go to spare.
  std::function<bool(size_t)> admit;
  bool refused = false;
  groupState spare;

  bool admitBytes(size_t bytes) {
    if (refused) return false;
    if (admit && !admit(bytes)) refused = true;
    return !refused;
  }

  // Scratch reused from row to row.
  std::vector<std::string> keys;
  std::vector<rovel::Value> vals;
  size_t nkeys = 0;
  std::string key, text;
  std::vector<wire::ScalarView> slotViews;
  std::vector<std::string_view> slotNodes;
  // Key parts whose typed value is made only when their group is new.
  std::vector<char> pending;
  std::vector<wire::ScalarView> pendingViews;
  std::vector<char> slotSeen;

  int slotOf(std::string_view name) {
    if (!aggArgIsName(name)) {
      wireOK = false;
      return -1;
    }
    for (size_t i = 0; i < slotNames.size(); i++)
      if (asciiFoldEqual(slotNames[i], name)) return static_cast<int>(i);
    slotNames.emplace_back(name);
    return static_cast<int>(slotNames.size() - 1);
  }

  void addPlans(const std::vector<AggCall>& calls) {
    for (const auto& call : calls) {
      aggPlan p;
      const std::string upper = base::AsciiUpper(call.Func);
      if (upper == "COUNT") {
        p.kind = call.Arg == "*" || call.Arg.empty() ? aggKind::countAll : aggKind::countArg;
      } else if (upper == "COUNT DISTINCT") {
        p.kind = aggKind::countDistinct;
      } else if (upper == "SUM" || upper == "AVG" || upper == "MIN" || upper == "MAX") {
        p.kind = aggKind::numeric;
        p.func = aggFunc(upper);
      }
      p.readsArg = p.kind == aggKind::countArg || p.kind == aggKind::countDistinct || p.kind == aggKind::numeric;
      if (p.readsArg) {
        p.reader = aggArgEval(call.Arg);
        p.slot = slotOf(call.Arg);
      }
      if (!call.Filter.empty()) {
        p.filtered = true;
        wireOK = false;
        if (auto q = rovel::vm::Parse(call.Filter)) p.filter = std::move(*q);
      }
      plans.push_back(std::move(p));
    }
  }

  void startKey() { nkeys = 0; }
  void grow() {
    if (keys.size() == nkeys) {
      keys.emplace_back();
      vals.emplace_back();
      pending.push_back(0);
      pendingViews.emplace_back();
    }
    pending[nkeys] = 0;
  }
  void keyPartValue(rovel::Value v) {
    grow();
    keys[nkeys].clear();
    v.AppendString(keys[nkeys]);
    vals[nkeys] = std::move(v);
    nkeys++;
  }
  // A literal read from a row's bytes: a string's text is written as its value's
  // would be, and the value itself is made only for a new group.
  void keyPartView(const wire::ScalarView& v) {
    if (v.Kind != wire::kLitString) {
      keyPartValue(scalarValue(v));
      return;
    }
    grow();
    keys[nkeys].clear();
    base::AppendQuote(keys[nkeys], v.Str);
    pending[nkeys] = 1;
    pendingViews[nkeys] = v;
    nkeys++;
  }
  void keyPartBucket(int64_t b) {
    grow();
    keys[nkeys] = std::to_string(b);
    vals[nkeys] = rovel::NewIntValue(b);
    nkeys++;
  }

  groupState& joinKey() {
    // One part is its own key; more are joined with NUL between them.
    const std::string* joined = &key;
    if (nkeys == 1) {
      joined = &keys[0];
    } else {
      key.clear();
      for (size_t i = 0; i < nkeys; i++) {
        if (i > 0) key.push_back('\0');
        key += keys[i];
      }
    }
    auto it = at.find(*joined);
    if (it == at.end()) {
      // The key twice (map and group), the values and each aggregate's state.
      const size_t bytes = 2 * joined->size() + nkeys * (sizeof(std::string) + sizeof(rovel::Value)) +
                           plans.size() * sizeof(aggState) + sizeof(groupState) + 64;
      if (!admitBytes(bytes)) {
        spare.aggs.assign(plans.size(), aggState{});
        return spare;
      }
      it = at.emplace(*joined, groups.size()).first;
      groupState g;
      g.keys.assign(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(nkeys));
      for (size_t i = 0; i < nkeys; i++) g.keyVals.push_back(pending[i] ? scalarValue(pendingViews[i]) : vals[i]);
      g.aggs.resize(plans.size());
      groups.push_back(std::move(g));
    }
    return groups[it->second];
  }

  void addNumber(aggState& a, double d) {
    if (a.n == 0) {
      a.lo = a.hi = d;
    } else {
      if (aggRealLess(d, a.lo)) a.lo = d;
      if (aggRealLess(a.hi, d)) a.hi = d;
    }
    a.sum += d;
    a.n++;
  }

  // As update, for a literal read from a row's bytes.
  void updateView(const aggPlan& p, aggState& a, const wire::ScalarView& v) {
    switch (p.kind) {
      case aggKind::countArg:
        if (v.Kind != wire::kLitUndefined && v.Kind != wire::kLitError) a.n++;
        return;
      case aggKind::numeric:
        if (v.Kind == wire::kLitInt) addNumber(a, static_cast<double>(v.Int));
        if (v.Kind == wire::kLitReal) addNumber(a, v.Real);
        return;
      default: update(p, a, scalarValue(v)); return;
    }
  }

  void update(const aggPlan& p, aggState& a, const rovel::Value& v) {
    switch (p.kind) {
      case aggKind::countArg:
        if (!v.IsUndefined() && !v.IsError()) a.n++;
        return;
      case aggKind::countDistinct:
        if (v.IsUndefined() || v.IsError()) return;
        text.clear();
        appendValueDisplay(text, v);
        if (!a.distinct.contains(text) && admitBytes(text.size() + sizeof(std::string) + 32)) a.distinct.insert(text);
        return;
      case aggKind::numeric: {
        const auto [d, ok] = numValue(v);
        if (ok) addNumber(a, d);
        return;
      }
      default: return;
    }
  }
};

aggStream::aggStream(std::unique_ptr<state> st) : st_(std::move(st)) {}
aggStream::aggStream(aggStream&&) noexcept = default;
aggStream& aggStream::operator=(aggStream&&) noexcept = default;
aggStream::~aggStream() = default;

namespace {

// User aggregates and the distributions need every record of a group.
bool streams(const std::vector<AggCall>& calls) {
  for (const auto& call : calls) {
    const std::string upper = base::AsciiUpper(call.Func);
    if (aggFunc(upper) == AggUser) return false;
    if (upper == "MEDIAN" || upper == "STDDEV" || upper == "PERCENTILE" || upper == "APPROX_MEDIAN" ||
        upper == "APPROX_PERCENTILE" || upper == "APPROX_COUNT_DISTINCT")
      return false;
  }
  return true;
}

}  // namespace

std::optional<aggStream> aggStream::ungrouped(const std::vector<AggCall>& calls) {
  if (!streams(calls)) return std::nullopt;
  auto st = std::make_unique<state>();
  st->addPlans(calls);
  return aggStream(std::move(st));
}

std::optional<aggStream> aggStream::named(const Statement& s, const std::vector<std::string>& groupCols) {
  const std::vector<AggCall> calls = aggCalls(s);
  if (!streams(calls)) return std::nullopt;
  auto st = std::make_unique<state>();
  for (const auto& col : groupCols) {
    keyPart k;
    k.col = col;
    k.slot = st->slotOf(col);
    st->parts.push_back(std::move(k));
  }
  st->addPlans(calls);
  return aggStream(std::move(st));
}

std::optional<aggStream> aggStream::positional(const Statement& s) {
  const std::vector<AggCall> calls = aggCalls(s);
  if (!streams(calls)) return std::nullopt;
  auto st = std::make_unique<state>();
  st->positional = true;
  for (const auto& it : s.Items) {
    if (it.GroupLevel()) continue;
    keyPart k;
    k.col = it.Col;
    k.bucket = it.Bucket;
    k.bucketExpr = it.Bucket && it.BucketExpr;
    k.width = it.BucketWidth;
    if (k.bucketExpr) {
      // A bucket expression that does not parse gives no number, so no group.
      if (auto e = rovel::ParseExpr(it.Col)) k.expr = std::make_shared<const rovel::Expr>(std::move(*e));
      st->wireOK = false;
    } else if (!it.Bucket && !it.Expr.empty()) {
      auto e = rovel::ParseExpr(it.Expr);
      if (!e) return std::nullopt;
      k.expr = std::make_shared<const rovel::Expr>(std::move(*e));
      st->wireOK = false;
    } else {
      k.slot = st->slotOf(it.Col);
    }
    st->parts.push_back(std::move(k));
  }
  st->addPlans(calls);
  return aggStream(std::move(st));
}

void aggStream::addRecord(const rovel::Rovel& r) {
  state& st = *st_;
  st.startKey();
  for (const auto& k : st.parts) {
    if (k.bucket) {
      rovel::Value v;
      if (k.bucketExpr) {
        if (k.expr) v = k.expr->Eval(&r);
      } else {
        v = r.EvaluateAttr(k.col);
      }
      // No number, a width of 0 or less, or a start outside the 64-bit range: the
      // record belongs to no group.
      auto start = k.width > 0 ? rovel::db::bucketStart(v, k.width) : std::nullopt;
      if (!start) return;
      st.keyPartBucket(*start);
      continue;
    }
    st.keyPartValue(k.expr ? k.expr->Eval(&r) : r.EvaluateAttr(k.col));
  }
  groupState& g = st.joinKey();
  for (size_t i = 0; i < st.plans.size(); i++) {
    const aggPlan& p = st.plans[i];
    if (p.filtered && (!p.filter || !p.filter->Matches(&r))) continue;
    if (p.kind == aggKind::countAll) {
      g.aggs[i].n++;
    } else if (p.readsArg) {
      st.update(p, g.aggs[i], p.reader(r));
    }
  }
}

bool aggStream::addWire(std::string_view row) {
  state& st = *st_;
  if (!st.wireOK) return false;
  const wire::Ad ad(row);
  if (ad.Interned()) return false;
  const size_t n = st.slotNames.size();
  st.slotSeen.assign(n, 0);
  st.slotNodes.resize(n);
  bool plain = true;
  const bool walked = ad.ForEachNameNode([&](std::string_view name, std::string_view node) {
    for (char ch : name) {
      // Names beyond ASCII fold as the record folds them: read it as a record.
      if (static_cast<unsigned char>(ch) >= 0x80) {
        plain = false;
        return false;
      }
    }
    for (size_t i = 0; i < n; i++) {
      if (!asciiFoldEqual(st.slotNames[i], name)) continue;
      if (st.slotSeen[i]) {  // written twice: the record decides which counts
        plain = false;
        return false;
      }
      st.slotSeen[i] = 1;
      st.slotNodes[i] = node;
    }
    return true;
  });
  if (!walked || !plain) return false;
  st.slotViews.resize(n);
  for (size_t i = 0; i < n; i++) {
    if (!st.slotSeen[i]) {
      st.slotViews[i] = wire::ScalarView{};  // undefined
      continue;
    }
    // Only a literal reads the same without its record.
    if (!wire::IsLiteralNode(st.slotNodes[i])) return false;
    auto v = wire::ScalarValue(st.slotNodes[i]);
    if (!v || v->Kind > wire::kLitString) return false;
    st.slotViews[i] = *v;
  }
  st.startKey();
  for (const auto& k : st.parts) {
    const wire::ScalarView& v = st.slotViews[static_cast<size_t>(k.slot)];
    if (k.bucket) {
      auto start = k.width > 0 ? rovel::db::bucketStart(scalarValue(v), k.width) : std::nullopt;
      if (!start) return true;
      st.keyPartBucket(*start);
      continue;
    }
    st.keyPartView(v);
  }
  groupState& g = st.joinKey();
  for (size_t i = 0; i < st.plans.size(); i++) {
    const aggPlan& p = st.plans[i];
    if (p.kind == aggKind::countAll) {
      g.aggs[i].n++;
    } else if (p.readsArg) {
      st.updateView(p, g.aggs[i], st.slotViews[static_cast<size_t>(p.slot)]);
    }
  }
  return true;
}

void aggStream::reset() {
  st_->at.clear();
  st_->groups.clear();
}

void aggStream::addEmptyGroup() {
  groupState g;
  g.aggs.resize(st_->plans.size());
  st_->groups.push_back(std::move(g));
}

size_t aggStream::groupCount() const { return st_->groups.size(); }
void aggStream::setAdmit(std::function<bool(size_t bytes)> admit) { st_->admit = std::move(admit); }
bool aggStream::refused() const { return st_->refused; }
const std::vector<std::string>& aggStream::keys(size_t g) const { return st_->groups[g].keys; }
const std::vector<rovel::Value>& aggStream::keyVals(size_t g) const { return st_->groups[g].keyVals; }

std::vector<std::string> aggStream::texts(size_t g) const {
  std::vector<std::string> out;
  out.reserve(st_->plans.size());
  const groupState& grp = st_->groups[g];
  for (size_t i = 0; i < st_->plans.size(); i++) {
    const aggPlan& p = st_->plans[i];
    const aggState& a = grp.aggs[i];
    switch (p.kind) {
      case aggKind::countAll:
      case aggKind::countArg: out.push_back(std::to_string(a.n)); break;
      case aggKind::countDistinct: out.push_back(std::to_string(a.distinct.size())); break;
      case aggKind::numeric:
        if (a.n == 0) {
          out.emplace_back();
        } else if (p.func == AggSum) {
          out.push_back(aggRealText(a.sum));
        } else if (p.func == AggAvg) {
          out.push_back(aggRealText(a.sum / static_cast<double>(a.n)));
        } else {
          out.push_back(aggRealText(p.func == AggMin ? a.lo : a.hi));
        }
        break;
      case aggKind::none: out.emplace_back(); break;
    }
  }
  return out;
}

}  // namespace repl
