// One automatic tuning pass over a store: apply the index and composite
// suggestions, drop automatic indexes nobody uses, keep index bytes within
// a budget relative to the live data, optionally rebuild the segment
// indexes, and report each change.
//
// A change is reported only when the definition installed afterwards shows
// it: an add whose attribute the definition refused (a name sealed at rest,
// one that gets no id) or a drop of an index already gone would otherwise
// be logged as made on every pass.
#include <algorithm>
#include <chrono>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/tuning/auto_index.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

namespace {

constexpr std::int64_t kTuneSampleDefault = 4096;
constexpr std::int64_t kDropMinQueriesDefault = 100;
constexpr std::int64_t kSlackDefault = 10'485'760;
constexpr auto kDropMinWindowDefault = std::chrono::hours(1);

// bytes x frac truncated toward zero, held at the ends of the range.
std::int64_t scaledBytes(std::int64_t bytes, double frac) {
  const double v = static_cast<double>(bytes) * frac;
  // The negated test also catches NaN, which becomes 0. Both limits lie just inside the int64
  // range, which ends near 9.223e18, so the final cast gets only values that fit; casting a double
  // out of range is undefined.
  if (!(v > -9.2e18)) return v != v ? 0 : INT64_MIN;
  if (v >= 9.2e18) return INT64_MAX;
  return static_cast<std::int64_t>(v);
}

// slack + bytes x frac without overflow.
std::int64_t bound(std::int64_t slack, std::int64_t bytes, double frac) {
  std::int64_t out;
  if (__builtin_add_overflow(slack, scaledBytes(bytes, frac), &out)) return INT64_MAX;
  return out;
}

// A name that resolves to no id counts as not indexed. The kind matters: an attribute held as a
// value index does not pass for a categorical one.
bool hasKind(const indexSpec& s, const wire::InternTable* intern, const std::string& name, bool categorical) {
  auto id = s.resolveID(intern, name);
  return id && (categorical ? s.cat.contains(*id) : s.val.contains(*id));
}

bool hasSingle(const indexSpec& s, const wire::InternTable* intern, const std::string& name) {
  return s.resolveIndexed(intern, name).has_value();
}

bool hasComposite(const indexSpec& s, std::string_view label) {
  return std::any_of(s.comps.begin(), s.comps.end(),
                     [&](const compositeSpec& c) { return compositeLabel(c.names) == label; });
}

}  // namespace

// Both this test and overBudget are strict, so a total exactly at the bound neither admits adds
// nor starts a trim. With slack 0, 1,000,000 data bytes and 0.05 the bound is 50,000: 49,999 has
// room, 50,001 is over. Without data there is room and nothing to trim.
bool budgetRoom(const IndexSizes& sz, std::int64_t slack, double high) {
  return sz.DataBytes <= 0 || sz.TotalBytes < bound(slack, sz.DataBytes, high);
}

bool overBudget(const IndexSizes& sz, std::int64_t slack, double high) {
  return sz.DataBytes > 0 && sz.TotalBytes > bound(slack, sz.DataBytes, high);
}

// Picks what to drop but drops nothing itself. Trimming starts above slack + high x data and aims
// at low x data without the slack; the gap keeps the next pass from trimming again at once.
// Indexes made by hand count in the total but are no candidates, so the target may stay out of
// reach.
std::vector<IndexSize> trimOf(const IndexSizes& sz, std::int64_t slack, double high, double low,
                              const std::function<std::int64_t(const IndexSize&)>& demandOf) {
  if (!overBudget(sz, slack, high)) return {};
  struct cand {
    IndexSize size;
    std::int64_t demand;
  };
  // Demand is read once per candidate: counters that move during the sort
  // would make its order inconsistent.
  std::vector<cand> cands;
  for (const auto& e : sz.PerIndex)
    if (e.Auto) cands.push_back({e, demandOf(e)});
  // Least demanded first, and among equals the larger, so fewer indexes have to go. Full ties keep
  // the order of PerIndex.
  std::stable_sort(cands.begin(), cands.end(), [](const cand& a, const cand& b) {
    if (a.demand != b.demand) return a.demand < b.demand;
    return a.size.Bytes > b.size.Bytes;
  });
  const std::int64_t target = scaledBytes(sz.DataBytes, low);
  std::int64_t running = sz.TotalBytes;
  std::vector<IndexSize> out;
  for (auto& c : cands) {
    // Tested before each pick, so the last one may land well below the target: 80,000 with a
    // target of 35,000 loses a 60,000 index and stops at 20,000.
    if (running <= target) break;
    running -= c.size.Bytes;
    out.push_back(std::move(c.size));
  }
  return out;
}

// Demand of a composite is looked up by its label, that of a single index by the folded name,
// equality and range added. A name without counters has demand 0 and so goes among the first.
std::vector<IndexSize> Collection::budgetTrim(std::int64_t slack, double high, double low) const {
  return trimOf(IndexSizes(), slack, high, low, [&](const IndexSize& e) -> std::int64_t {
    if (e.Kind == "composite") return compositeDemandByLabel(e.Attr);
    auto c = demand_->countsFor(demandTracker::fold(e.Attr));
    return c ? c->eq.load(std::memory_order_relaxed) + c->rng.load(std::memory_order_relaxed) : 0;
  });
}

AutoTuneResult Collection::AutoTune(const AutoTuneOptions& o) {
  AutoTuneResult r;
  const wire::InternTable* intern = inline_ ? nullptr : intern_.get();
  const std::int64_t sampleMax = o.SampleMax > 0 ? o.SampleMax : kTuneSampleDefault;
  const bool budget = o.BudgetHighFrac > 0;

  // Both lists are taken before anything changes. A composite over attributes that this pass
  // indexes can thus be proposed by the next pass at the earliest.
  const std::vector<IndexSuggestion> adds = SuggestIndexes(sampleMax);
  const std::vector<CompositeSuggestion> compAdds = SuggestComposites();

  std::vector<DropSuggestion> drops;
  std::vector<CompositeDropSuggestion> compDrops;
  if (o.DropUnused && !budget) {
    // Zero takes the default; a negative option becomes INT64_MIN, which any count passes.
    const std::int64_t minQueries = o.DropUnusedMinQueries > 0    ? o.DropUnusedMinQueries
                                    : o.DropUnusedMinQueries == 0 ? kDropMinQueriesDefault
                                                                  : INT64_MIN;
    const std::int64_t minWindow =
        o.DropUnusedMinWindow.count() > 0    ? o.DropUnusedMinWindow.count()
        : o.DropUnusedMinWindow.count() == 0 ? std::chrono::nanoseconds(kDropMinWindowDefault).count()
                                             : INT64_MIN;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (demand_->total() >= minQueries && demand_->observedFor(now) >= minWindow) {
      drops = SuggestDrops(sampleMax);
      compDrops = SuggestCompositeDrops();
    }
  }

  const std::int64_t slack = o.BudgetSlackBytes > 0 ? o.BudgetSlackBytes : o.BudgetSlackBytes < 0 ? 0 : kSlackDefault;
  bool mayAdd = true;
  // Room is tested once for the whole batch of adds, single and composite, not per index.
  if (budget) mayAdd = budgetRoom(IndexSizes(), slack, o.BudgetHighFrac);
  const std::int64_t minDemand = std::max<std::int64_t>(o.MinDemand, 1);

  if (mayAdd) {
    NameList cat, val;
    std::vector<const IndexSuggestion*> asked;
    for (const auto& s : adds) {
      if (s.QueriesEq + s.QueriesRange < minDemand) continue;
      (s.Kind == "categorical" ? cat : val).push_back(s.Attr);
      asked.push_back(&s);
    }
    if (!cat.empty() || !val.empty()) {
      // The two snapshots bracket the add; the earlier one keeps an attribute that already had
      // this kind of index out of the report.
      const IndexSpecPtr before = spec();
      r.Changed = addIndex(cat, val, true);
      const IndexSpecPtr after = spec();
      for (const IndexSuggestion* s : asked) {
        const bool categorical = s->Kind == "categorical";
        if (hasKind(*after, intern, s->Attr, categorical) && !hasKind(*before, intern, s->Attr, categorical))
          r.Changes.push_back({s->Attr, s->Kind, "add", "demand"});
      }
    }
    std::vector<NameList> tuples;
    for (const auto& c : compAdds)
      if (c.Queries >= minDemand) tuples.push_back(c.Attrs);
    // The call returns the tuples it installed, so no comparison of definitions is needed here.
    for (const auto& t : addCompositesAuto(tuples)) {
      r.Changes.push_back({compositeLabel(t), "composite", "add", "demand"});
      r.Changed = true;
    }
  }

  {
    NameList gone;
    std::vector<const DropSuggestion*> asked;
    const IndexSpecPtr before = spec();
    for (const auto& d : drops) {
      // Low-cardinality suggestions are left to the caller, and an index made by hand stays.
      if (d.Reason != "unused" || !before->isAutoName(intern, d.Attr)) continue;
      gone.push_back(d.Attr);
      asked.push_back(&d);
    }
    if (!gone.empty() && DropIndex(gone)) {
      r.Changed = true;
      const IndexSpecPtr after = spec();
      for (const DropSuggestion* d : asked)
        if (!hasSingle(*after, intern, d->Attr)) r.Changes.push_back({d->Attr, d->Kind, "drop", "unused"});
    }
  }

  {
    NameList labels;
    for (const auto& d : compDrops)
      if (d.Reason == "unused" && d.Auto) labels.push_back(d.Label);
    if (!labels.empty() && dropComposites(labels)) {
      r.Changed = true;
      const IndexSpecPtr after = spec();
      for (const auto& l : labels)
        if (!hasComposite(*after, l)) r.Changes.push_back({l, "composite", "drop", "unused"});
    }
  }

  if (budget) {
    // A high fraction of 0.05 gives a low one of 0.035.
    const double low = o.BudgetLowFrac > 0 ? o.BudgetLowFrac : 0.7 * o.BudgetHighFrac;
    for (const auto& e : budgetTrim(slack, o.BudgetHighFrac, low)) {
      const bool composite = e.Kind == "composite";
      const bool dropped = composite ? dropComposites({e.Attr}) : DropIndex({e.Attr});
      // The list was fixed before the first drop, so an entry may have gone with an earlier one,
      // as a composite does with its component.
      if (!dropped) continue;
      r.Changed = true;
      const IndexSpecPtr after = spec();
      if (composite ? !hasComposite(*after, e.Attr) : !hasSingle(*after, intern, e.Attr))
        r.Changes.push_back({e.Attr, e.Kind, "drop", "over-budget"});
    }
  }

  // Runs once, after the last change, so that one rebuild covers adds and drops alike.
  if (o.Reindex && r.Changed) (void)Reindex();
  return r;
}

}  // namespace rovel::collections
