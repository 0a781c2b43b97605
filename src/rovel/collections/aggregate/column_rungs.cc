/*
 * Answers aggregate requests from column data, declining as a whole when a shape or value falls
 * outside what a rung can reproduce. The grouped rungs follow one path: check the request, turn
 * its aggregates into deduplicated columns or filters plus index vectors back to them, run the
 * column pass, fold groups whose key texts are equal, then build one row per group through those
 * index vectors. Per-group state is either ready-made statistics or a sink that the pass fills
 * cell by cell and merges. The ungrouped user rung has no groups and instead merges one
 * accumulator per worker.
 */
#include "rovel/collections/aggregate/column_rungs.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "rovel/collections/aggregate/estimators.h"
#include "rovel/collections/aggregate/group_value.h"

namespace rovel::collections {

namespace {

// The shape test shared by the grouped rungs: one to three plain attributes as keys and at least
// one aggregate. A zero BucketWidth passes, a negative one or a computed key does not.
bool groupColsFit(const std::vector<GroupCol>& groupCols, const std::vector<AggSpec>& aggs) {
  if (groupCols.empty() || groupCols.size() > 3 || aggs.empty()) return false;
  for (const auto& g : groupCols)
    if (!g.Expr.empty() || g.BucketWidth < 0) return false;
  return true;
}

// Carries over only the attribute and the width; callers run groupColsFit first, so there is no
// Expr to lose.
std::vector<GroupSpec> specsOf(const std::vector<GroupCol>& groupCols) {
  std::vector<GroupSpec> out;
  for (const auto& g : groupCols) out.push_back({g.Attr, g.BucketWidth});
  return out;
}

// The index of text in list, added when new.
std::int64_t indexOf(std::vector<std::string>& list, const std::string& text) {
  // Entries are appended and never moved, so an index handed out earlier stays valid as the list
  // grows.
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i] == text) return static_cast<std::int64_t>(i);
  list.push_back(text);
  return static_cast<std::int64_t>(list.size() - 1);
}

// Builds the text that decides whether two groups are the same. The values are joined by NUL, so
// that "a","bc" and "ab","c" give different keys. When texts is given, it also receives each
// value's own text, which later becomes the row's Group.
std::string keyOf(const std::vector<Value>& values, std::vector<std::string>* texts) {
  std::string key;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) key.push_back('\0');
    // Remembers where this value starts, so its text can be cut from the key instead of being
    // rendered twice.
    const std::size_t from = key.size();
    AppendGroupValueText(key, values[i]);
    if (texts) texts->push_back(key.substr(from));
  }
  return key;
}

}  // namespace

// Folds from into into, column by column. Both must come from the same request, since entries are
// matched by position; the loops stop at the shorter list.
void mergeGroupStats(GroupStats& into, const GroupStats& from) {
  into.Count += from.Count;
  for (std::size_t i = 0; i < into.CountOf.size() && i < from.CountOf.size(); ++i) into.CountOf[i] += from.CountOf[i];
  for (std::size_t i = 0; i < into.Stats.size() && i < from.Stats.size(); ++i) {
    const NumStats& s = from.Stats[i];
    NumStats& t = into.Stats[i];
    if (s.N == 0) continue;
    // An empty target has no observed Min or Max, so comparing against them could keep a bound
    // that no cell had. The whole state is copied instead.
    if (t.N == 0) {
      t = s;
      continue;
    }
    // Integer bounds are merged only while neither side has seen a real. After that they stay as
    // they were and cover just part of the cells.
    if (!t.AnyReal && !s.AnyReal) {
      t.IntMin = std::min(t.IntMin, s.IntMin);
      t.IntMax = std::max(t.IntMax, s.IntMax);
    }
    t.N += s.N;
    t.Sum += s.Sum;
    // Added as unsigned so that a sum past the 64-bit range wraps; signed overflow would be
    // undefined behaviour.
    t.IntSum = static_cast<std::int64_t>(static_cast<std::uint64_t>(t.IntSum) + static_cast<std::uint64_t>(s.IntSum));
    t.AnyReal = t.AnyReal || s.AnyReal;
    t.AnyBool = t.AnyBool || s.AnyBool;
    t.AnyNaN = t.AnyNaN || s.AnyNaN;
    // A NaN on either side makes these comparisons false and leaves the bound alone, which is why
    // AnyNaN is carried separately.
    if (s.Min < t.Min) t.Min = s.Min;
    if (s.Max > t.Max) t.Max = s.Max;
  }
}

// The bool is false when the rung declines, and the rows are then empty. An answer with no rows is
// still an answer: no groups gives an empty vector and true.
std::pair<std::vector<AggRow>, bool> GroupedFromColumns(GroupStatsSource& source, std::string_view constraint,
                                                        const std::vector<GroupCol>& groupCols,
                                                        const std::vector<AggSpec>& aggs) {
  if (!groupColsFit(groupCols, aggs)) return {{}, false};
  std::vector<std::string> filters, pairs;
  std::vector<GroupAggCol> aggCols;
  // For each aggregate, the position of its column or filtered count in what the source returns.
  // If both stay -1, the aggregate is a plain COUNT(*) and reads the group's row count.
  std::vector<std::int64_t> statIdx(aggs.size(), -1), countIdx(aggs.size(), -1);
  for (std::size_t i = 0; i < aggs.size(); ++i) {
    const AggSpec& a = aggs[i];
    if (!a.Expr.empty()) return {{}, false};
    if (a.Func == AggCount && a.Arg == "*") {
      if (!a.Filter.empty()) countIdx[i] = indexOf(filters, a.Filter);
      continue;
    }
    // Depends on the order of the AggFunc values: whatever sorts after AggMax has no answer in
    // NumStats.
    if (a.Func > AggMax) return {{}, false};
    if (a.Arg.empty() || a.Arg == "*") return {{}, false};
    // Argument and filter together identify a column. SUM(n) and AVG(n) share one set of
    // statistics, while SUM(n) filtered by "r > 1" gets its own.
    const std::string pair = a.Arg + std::string(1, '\0') + a.Filter;
    const std::size_t before = pairs.size();
    statIdx[i] = indexOf(pairs, pair);
    // The list grew only if the pair was new, so aggCols stays parallel to pairs and statIdx
    // indexes both.
    if (pairs.size() > before) aggCols.push_back({a.Arg, a.Filter});
  }
  const auto specs = specsOf(groupCols);
  auto [groups, ok] = IsMatchAll(constraint) ? source.GroupStatsAllAggs(specs, aggCols, filters)
                                             : source.GroupStatsConstraintAggs(constraint, specs, aggCols, filters);
  if (!ok) return {{}, false};
  // Filtered counts are read by position further down, so a source that returned another number of
  // them is declined before any indexing.
  for (const auto& g : groups)
    if (g.CountOf.size() != filters.size()) return {{}, false};

  // One output group: its statistics, the key texts for display and the typed key values, all
  // taken from the first source group with that key.
  struct kept {
    GroupStats stats;
    std::vector<std::string> texts;
    std::vector<Value> typed;
  };
  std::vector<kept> order;
  absl::flat_hash_map<std::string, std::size_t> seen;
  for (auto& g : groups) {
    // Booleans make the rung decline whatever the function, since the statistics have already
    // mixed them in with the numbers.
    for (const auto& s : g.Stats)
      if (s.AnyBool) return {{}, false};
    for (std::size_t i = 0; i < aggs.size(); ++i) {
      // MIN and MAX cannot be trusted to comparisons with NaN, so they decline; SUM, AVG and COUNT
      // over the same column go on.
      if ((aggs[i].Func == AggMin || aggs[i].Func == AggMax) && statIdx[i] >= 0 &&
          static_cast<std::size_t>(statIdx[i]) < g.Stats.size() && g.Stats[static_cast<std::size_t>(statIdx[i])].AnyNaN)
        return {{}, false};
      if (statIdx[i] >= 0 && static_cast<std::size_t>(statIdx[i]) >= g.Stats.size()) return {{}, false};
    }
    if (g.Values.size() != groupCols.size()) return {{}, false};
    std::vector<std::string> texts;
    const std::string key = keyOf(g.Values, &texts);
    // The source may split what renders alike, such as 2 and 2.0. Those are folded into the first
    // group, which keeps its place in the output and its typed value.
    if (auto it = seen.find(key); it != seen.end()) {
      mergeGroupStats(order[it->second].stats, g);
      continue;
    }
    std::vector<Value> typed;
    for (const auto& v : g.Values) typed.push_back(GroupValue(v));
    // The index is taken before the push, so it names the slot the group is about to fill. The key
    // values were converted above because g is moved from here.
    seen.emplace(key, order.size());
    order.push_back({std::move(g), std::move(texts), std::move(typed)});
  }
  std::vector<AggRow> out;
  out.reserve(order.size());
  for (auto& k : order) {
    AggRow r;
    r.Group = std::move(k.texts);
    r.GroupValues = std::move(k.typed);
    for (std::size_t i = 0; i < aggs.size(); ++i) {
      Value v;
      // The filtered count is looked up first, then the column statistics; what remains is the
      // unfiltered COUNT(*).
      if (countIdx[i] >= 0) {
        v = NewIntValue(k.stats.CountOf[static_cast<std::size_t>(countIdx[i])]);
      } else if (statIdx[i] >= 0) {
        v = numAggTypedValue(aggs[i].Func, k.stats.Stats[static_cast<std::size_t>(statIdx[i])]);
      } else {
        v = NewIntValue(k.stats.Count);
      }
      r.Values.push_back(ValueText(v));
      r.TypedValues.push_back(std::move(v));
    }
    out.push_back(std::move(r));
  }
  return {std::move(out), true};
}

// The index is the position in the pass's aggCols, which equals the position in accs. The static
// cast avoids a dynamic check per cell and relies on accs holding only ColumnAccumulators.
void udafGroupSink::AddNum(std::size_t i, const NumValue& v) {
  if (i < accs.size()) static_cast<ColumnAccumulator&>(*accs[i]).AddNum(v);
}

// Merges position by position into the first sink. Sinks of another type or with another number of
// accumulators do not belong to the same request, and the throw ends up as the aggregation's error
// in GroupedUserFromColumns.
void mergeUDAFGroupSinks(const GroupSinkPtr& into, const GroupSinkPtr& from) {
  auto* a = dynamic_cast<udafGroupSink*>(into.get());
  auto* b = dynamic_cast<udafGroupSink*>(from.get());
  if (!a || !b || a->accs.size() != b->accs.size()) throw std::runtime_error("merged group sinks of another request");
  for (std::size_t i = 0; i < a->accs.size(); ++i) a->accs[i]->Merge(*b->accs[i]);
}

// Unlike mergeGroupStats, this leaves the per-column state to the sinks; only the counts are added
// here.
void mergeGroupValues(GroupValues& into, const GroupValues& from) {
  into.Count += from.Count;
  for (std::size_t i = 0; i < into.CountOf.size() && i < from.CountOf.size(); ++i) into.CountOf[i] += from.CountOf[i];
  mergeUDAFGroupSinks(into.Sink, from.Sink);
}

namespace {

// What one user accumulator is charged: its state is the user's, opaque
// here, so a fixed estimate of a small one.
constexpr std::int64_t kUserAccumBytes = 1024;

// Makes one accumulator just to look at its type and drops it. This runs the aggregate's own code,
// so callers keep it inside a try.
bool takesCells(const AggregatePtr& agg) {
  auto probe = agg->NewAccumulator();
  return dynamic_cast<ColumnAccumulator*>(probe.get()) != nullptr;
}

}  // namespace

// Has three outcomes: rows with answered set, a plain decline, or an error when the user aggregate
// throws. Beside COUNT(*) only user aggregates are accepted, so a request that mixes in SUM
// declines.
AggAnswer GroupedUserFromColumns(GroupValuesSource& source, std::string_view constraint,
                                 const std::vector<GroupCol>& groupCols, const std::vector<AggSpec>& aggs) {
  if (!groupColsFit(groupCols, aggs)) return {};
  std::vector<std::string> filters;
  std::vector<GroupAggCol> aggCols;
  std::vector<AggregatePtr> users;
  std::vector<std::int64_t> userIdx(aggs.size(), -1), countIdx(aggs.size(), -1);
  for (std::size_t i = 0; i < aggs.size(); ++i) {
    const AggSpec& a = aggs[i];
    if (!a.Expr.empty()) return {};
    if (a.Func == AggCount && a.Arg == "*") {
      if (!a.Filter.empty()) countIdx[i] = indexOf(filters, a.Filter);
      continue;
    }
    if (a.Func != AggUser || a.Arg.empty() || a.Arg == "*") return {};
    AggregatePtr agg = LookupAggregate(a.UserFunc);
    if (!agg) return {};
    try {
      if (!takesCells(agg)) return {};
    } catch (const std::exception& e) {
      return {{}, false, udafPanicError(aggs, e.what())};
    }
    // Not deduplicated, unlike the statistics rung: two uses of the same aggregate get two
    // accumulators. Position in users, aggCols and accs is therefore the same number.
    userIdx[i] = static_cast<std::int64_t>(users.size());
    users.push_back(std::move(agg));
    aggCols.push_back({a.Arg, a.Filter});
  }
  // With counts alone there is no user aggregate to feed, so the request is left to the other
  // rungs.
  if (users.empty()) return {};
  // Builds accumulators in the order of users, which is the order of aggCols. It holds users by
  // reference, so it must not be called after this function returns.
  const NewSinkFn newSink = [&users]() -> GroupSinkPtr {
    auto s = std::make_shared<udafGroupSink>();
    for (const auto& u : users) s->accs.push_back(u->NewAccumulator());
    return s;
  };
  // User code runs during the pass, the merges and Result, so all of them sit inside this try and
  // a throw becomes the request's error.
  try {
    const auto specs = specsOf(groupCols);
    auto [groups, ok] = IsMatchAll(constraint)
                            ? source.GroupValuesAllAggs(specs, aggCols, newSink, mergeUDAFGroupSinks, filters)
                            : source.GroupValuesConstraintAggs(constraint, specs, aggCols, filters, newSink,
                                                               mergeUDAFGroupSinks);
    if (!ok) return {};
    for (const auto& g : groups)
      if (g.CountOf.size() != filters.size()) return {};
    struct kept {
      GroupValues values;
      std::vector<std::string> texts;
    };
    std::vector<kept> order;
    absl::flat_hash_map<std::string, std::size_t> seen;
    for (auto& g : groups) {
      if (g.Values.size() != groupCols.size()) return {};
      // Checked before any merge or lookup, which lets the row loop below use a static cast and
      // index accs directly.
      auto* sink = dynamic_cast<udafGroupSink*>(g.Sink.get());
      if (!sink || sink->accs.size() != users.size()) return {};
      std::vector<std::string> texts;
      const std::string key = keyOf(g.Values, &texts);
      if (auto it = seen.find(key); it != seen.end()) {
        mergeGroupValues(order[it->second].values, g);
        continue;
      }
      seen.emplace(key, order.size());
      order.push_back({std::move(g), std::move(texts)});
    }
    std::vector<AggRow> out;
    for (auto& k : order) {
      auto& sink = static_cast<udafGroupSink&>(*k.values.Sink);
      AggRow r;
      r.Group = std::move(k.texts);
      // The typed group values, as the grouped statistics rung and the row
      // engine give them.
      for (const auto& v : k.values.Values) r.GroupValues.push_back(GroupValue(v));
      for (std::size_t i = 0; i < aggs.size(); ++i) {
        Value v;
        if (countIdx[i] >= 0) {
          v = NewIntValue(k.values.CountOf[static_cast<std::size_t>(countIdx[i])]);
        } else if (userIdx[i] >= 0) {
          v = sink.accs[static_cast<std::size_t>(userIdx[i])]->Result();
        } else {
          v = NewIntValue(k.values.Count);
        }
        r.Values.push_back(ValueText(v));
        r.TypedValues.push_back(std::move(v));
      }
      out.push_back(std::move(r));
    }
    return {std::move(out), true, std::nullopt};
  } catch (const std::exception& e) {
    return {{}, false, udafPanicError(aggs, e.what())};
  } catch (...) {
    return {{}, false, udafPanicError(aggs, "unknown failure")};
  }
}

// Accepts exactly one unfiltered user aggregate and no group columns, and returns a single row
// with an empty Group.
AggAnswer ColumnarUserAggregate(const NumValuesFn& values, const std::vector<GroupCol>& groupCols,
                                const std::vector<AggSpec>& aggs, base::MemoryAccount* mem) {
  if (!groupCols.empty() || aggs.size() != 1) return {};
  const AggSpec& a = aggs[0];
  if (a.Func != AggUser || !a.Filter.empty() || !a.Expr.empty() || a.Arg.empty() || a.Arg == "*") return {};
  AggregatePtr agg = LookupAggregate(a.UserFunc);
  if (!agg) return {};
  try {
    // Serves both as the type probe and, later, as the first worker's accumulator, so it is not
    // made for nothing.
    std::unique_ptr<Accumulator> first = agg->NewAccumulator();
    if (!dynamic_cast<ColumnAccumulator*>(first.get())) return {};
    std::vector<std::unique_ptr<Accumulator>> accs;
    std::mutex mu;  // workers are made from several tasks; guards accs, firstTaken and draw
    bool firstTaken = false;
    base::MemoryDraw draw;
    draw.SetAccount(mem);
    const auto newWorker = [&]() -> NumWorker {
      std::lock_guard lock(mu);
      // A refused worker drops its cells; the request fails once the pass ends.
      if (!draw.Take(kUserAccumBytes)) return [](const NumValue&) {};
      std::unique_ptr<Accumulator> acc;
      if (!firstTaken) {
        firstTaken = true;
        acc = std::move(first);
      } else {
        acc = agg->NewAccumulator();
        if (!dynamic_cast<ColumnAccumulator*>(acc.get()))
          throw std::runtime_error("a later accumulator does not take column cells");
      }
      // Taken before the move into accs. The pointer stays good when accs grows, because only the
      // unique_ptrs move and not the accumulators.
      auto* col = static_cast<ColumnAccumulator*>(acc.get());
      accs.push_back(std::move(acc));
      return [col](const NumValue& n) { col->AddNum(n); };
    };
    // Folds the later accumulators into the first in creation order. With no workers or one the
    // loop does nothing. It takes no lock, so it must run after the workers have stopped.
    const auto finish = [&]() {
      for (std::size_t i = 1; i < accs.size(); ++i) accs[0]->Merge(*accs[i]);
    };
    const bool answered = values(a.Arg, newWorker, finish);
    // Tested before the answer itself: a refused worker has dropped cells, so any result would be
    // short.
    if (draw.Refused()) return {{}, false, *draw.Refused()};
    if (!answered || accs.empty()) return {};
    AggRow r;
    Value v = accs[0]->Result();
    r.Values.push_back(ValueText(v));
    r.TypedValues.push_back(std::move(v));
    return {{std::move(r)}, true, std::nullopt};
  } catch (const std::exception& e) {
    return {{}, false, udafPanicError(aggs, e.what())};
  } catch (...) {
    return {{}, false, udafPanicError(aggs, "unknown failure")};
  }
}

namespace {

bool isQuantile(AggFunc f) { return f == AggMedian || f == AggPercentile; }

// One group's state of every aggregate column: its statistics, and its
// integers where a quantile needs them.
class distSink final : public GroupSink {
 public:
  // Keeps a reference to keeps and a pointer to the shared counter; both belong to the caller and
  // must outlive the sink.
  distSink(const std::vector<bool>& keeps, std::atomic<std::int64_t>* kept, std::int64_t budget)
      : stats(keeps.size()), exact(keeps.size()), keeps_(keeps), kept_(kept), budget_(budget) {}
  void AddNum(std::size_t j, const NumValue& v) override {
    if (j >= stats.size()) return;
    colVal c;
    c.f = v.F;
    c.i = v.I;
    c.kind = v.Kind == kNumReal ? kFieldReal : v.Kind == kNumBool ? kFieldBool : kFieldInt;
    stats[j].add(c);
    // Statistics are updated first and for each cell, but integers are kept only for quantile
    // columns. Once over is set, storing stops while the statistics go on.
    if (!keeps_[j] || v.Kind != kNumInt || over) return;
    // Room is taken from the shared count a few hundred values at a time:
    // one counter touched by every worker per value would be the pass's
    // bottleneck. The exact total is checked once the pass is over.
    if (room_ == 0) {
      // fetch_add returns the total before this grant. With a budget of 1000, grants seeing 0,
      // 256, 512 and 768 pass and the one seeing 1024 is refused, so up to 1024 values can get in,
      // a little past the budget.
      if (kept_->fetch_add(kGrant, std::memory_order_relaxed) >= budget_) {
        over = true;
        return;
      }
      room_ = kGrant;
    }
    room_--;
    exact[j].add(NewIntValue(v.I));
  }
  void mergeFrom(distSink& o) {
    // Sticky, because one side that stopped storing leaves the merged integers incomplete.
    over = over || o.over;
    for (std::size_t j = 0; j < stats.size() && j < o.stats.size(); ++j) {
      stats[j].merge(o.stats[j]);
      exact[j].append(o.exact[j]);
    }
  }
  std::vector<statsAccum> stats;
  std::vector<exactNums> exact;
  bool over = false;

 private:
  static constexpr std::int64_t kGrant = 256;
  const std::vector<bool>& keeps_;
  std::atomic<std::int64_t>* kept_;
  std::int64_t budget_;
  std::int64_t room_ = 0;
};

void mergeDistSinks(const GroupSinkPtr& into, const GroupSinkPtr& from) {
  auto* a = dynamic_cast<distSink*>(into.get());
  auto* b = dynamic_cast<distSink*>(from.get());
  if (!a || !b) throw std::runtime_error("merged group sinks of another request");
  a->mergeFrom(*b);
}

}  // namespace

GroupValuesPassFn GroupValuesPassOver(const Collection& c, std::string constraint, bool redacted,
                                      base::MemoryAccount* mem, std::optional<base::Error>* memErr) {
  // Owns the constraint text, but holds the collection by reference and mem and memErr as
  // pointers, so all three must live as long as the returned function.
  return [&c, constraint = std::move(constraint), redacted, mem, memErr](
             const std::vector<GroupSpec>& specs, const std::vector<GroupAggCol>& aggCols, const NewSinkFn& newSink,
             const MergeSinksFn& merge, std::atomic<std::int64_t>* nonNumeric) {
    const groupRunOptions opts{.nonNumeric = nonNumeric, .mem = mem, .memErr = memErr};
    if (IsMatchAll(constraint)) return GroupValuesAllAggs(c, specs, aggCols, {}, newSink, merge, redacted, opts);
    return GroupValuesConstraintAggs(c, constraint, specs, aggCols, {}, newSink, merge, redacted, opts);
  };
}

AggAnswer GroupedDistributionsFromColumns(const GroupValuesPassFn& pass, const std::vector<GroupCol>& groupCols,
                                          const std::vector<AggSpec>& aggs) {
  if (!groupColsFit(groupCols, aggs)) return {};
  std::vector<GroupAggCol> aggCols;
  std::vector<std::string> attrs;
  std::vector<std::int64_t> colIdx(aggs.size(), -1);
  bool anyQuantile = false;
  for (std::size_t i = 0; i < aggs.size(); ++i) {
    const AggSpec& a = aggs[i];
    if (!a.Expr.empty() || !a.Filter.empty()) return {};
    if (a.Func == AggCount && a.Arg == "*") continue;
    // The quantile functions lie past AggMax in the enum and need their own exception here.
    if (a.Func > AggMax && !isQuantile(a.Func)) return {};
    if (a.Arg.empty() || a.Arg == "*") return {};
    anyQuantile = anyQuantile || isQuantile(a.Func);
    const std::size_t before = attrs.size();
    colIdx[i] = indexOf(attrs, a.Arg);
    if (attrs.size() > before) aggCols.push_back({a.Arg, ""});
  }
  // Without a quantile the grouped statistics rung has had its chance.
  if (!anyQuantile) return {};
  // Marks the columns whose integers must be stored. If MEDIAN(n) and SUM(r) are asked for, only n
  // costs memory per value.
  std::vector<bool> keeps(aggCols.size(), false);
  for (std::size_t i = 0; i < aggs.size(); ++i)
    if (colIdx[i] >= 0 && isQuantile(aggs[i].Func)) keeps[static_cast<std::size_t>(colIdx[i])] = true;

  std::atomic<std::int64_t> kept{0}, other{0};
  // Read once, so that the sinks and the final check work with the same limit even if the setting
  // changes during the pass.
  const std::int64_t budget = maxExactValues.load();
  const NewSinkFn newSink = [&]() -> GroupSinkPtr { return std::make_shared<distSink>(keeps, &kept, budget); };
  GroupValuesResult passed;
  try {
    passed = pass(specsOf(groupCols), aggCols, newSink, mergeDistSinks, &other);
  } catch (const std::exception&) {
    // A pass that fails leaves the request to the scan, which reports
    // whatever the records hold.
    return {};
  }
  auto& [groups, ok] = passed;
  if (!ok || other.load() > 0) return {};

  struct keptGroup {
    GroupValues values;
    std::vector<std::string> texts;
  };
  std::vector<keptGroup> order;
  absl::flat_hash_map<std::string, std::size_t> seen;
  for (auto& g : groups) {
    if (g.Values.size() != groupCols.size() || !dynamic_cast<distSink*>(g.Sink.get())) return {};
    std::vector<std::string> texts;
    const std::string key = keyOf(g.Values, &texts);
    if (auto it = seen.find(key); it != seen.end()) {
      GroupValues& into = order[it->second].values;
      // CountOf needs no merging, because this rung declines filters and so asks for no filtered
      // counts.
      into.Count += g.Count;
      mergeDistSinks(into.Sink, g.Sink);
      continue;
    }
    seen.emplace(key, order.size());
    order.push_back({std::move(g), std::move(texts)});
  }
  std::int64_t values = 0;
  for (auto& k : order) {
    auto& sink = static_cast<distSink&>(*k.values.Sink);
    if (sink.over) return {};
    for (const auto& e : sink.exact) values += static_cast<std::int64_t>(e.Len());
  }
  // Counts what was really stored, over all groups and columns, since the grants let through more
  // than the budget by up to part of a block.
  if (values > budget) return {};
  std::vector<AggRow> out;
  out.reserve(order.size());
  for (auto& k : order) {
    auto& sink = static_cast<distSink&>(*k.values.Sink);
    AggRow r;
    r.Group = std::move(k.texts);
    for (const auto& v : k.values.Values) r.GroupValues.push_back(GroupValue(v));
    for (std::size_t i = 0; i < aggs.size(); ++i) {
      Value v;
      if (colIdx[i] < 0) {
        v = NewIntValue(k.values.Count);
      } else {
        const auto j = static_cast<std::size_t>(colIdx[i]);
        const NumStats s = sink.stats[j].result();
        // Reals are summed and ordered here in another order than the
        // scan's, and integers beyond a real's integers lose digits in AVG.
        if (s.AnyBool || s.AnyReal) return {};
        // Negates in unsigned arithmetic so that INT64_MIN gives 2^63 instead of overflowing.
        const auto mag = [](std::int64_t x) { return x < 0 ? 0 - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x); };
        // Bounds the sum by N times the largest magnitude. With N = 4 the limit per value is 2^51,
        // so the sum stays within 2^53, below which a double holds each integer exactly. N > 0
        // also guards the division.
        if (aggs[i].Func == AggAvg && s.N > 0 &&
            std::max(mag(s.IntMin), mag(s.IntMax)) > (std::uint64_t{1} << 53) / static_cast<std::uint64_t>(s.N))
          return {};
        v = isQuantile(aggs[i].Func) ? sink.exact[j].quantile(aggs[i].Func == AggMedian, aggs[i].Param)
                                     : numAggTypedValue(aggs[i].Func, s);
      }
      r.Values.push_back(ValueText(v));
      r.TypedValues.push_back(std::move(v));
    }
    out.push_back(std::move(r));
  }
  return {std::move(out), true, std::nullopt};
}

}  // namespace rovel::collections
