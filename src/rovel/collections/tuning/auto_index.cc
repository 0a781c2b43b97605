// Single-attribute index suggestions: which attributes queries compare that
// no index covers (judged by a profile of recent records), and which
// indexes nobody uses or whose attribute holds a single value.
#include "rovel/collections/tuning/auto_index.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

// Example for the last test: 100 occurrences, 50 of them late, and 40 distinct keys at the half.
// With 47 at the end, 8 * 7 = 56 reaches 50 and the count is unsettled; with 46, 48 does not.
bool attrProfile::unsettled() const {
  if (capped) return true;
  const auto d = static_cast<std::int64_t>(distinct.size());
  if (present >= 1 && d == present) return true;
  const std::int64_t late = present - presentHalf;
  return late >= 1 && 8 * (d - distinctHalf) >= late;
}

// The scientific form is made first to read the decimal exponent from it. 1500 gives 1.5e+03,
// exponent 3, and is rewritten as 1500; 1000000 gives 1e+06, exponent 6, and stays so.
std::string numKey(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const auto e = sci.find('e');
  const int exp = e == std::string::npos ? 0 : std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp > 5) return sci;
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

attrProfiles profileSamples(const RecordSamples& samples, const wire::InternTable* intern) {
  attrProfiles out;
  const std::size_t half = samples.size() / 2;
  std::string key;
  for (std::size_t i = 0; i < samples.size(); i++) {
    // Taken before sample half is counted, so the snapshot covers samples 0 to half - 1: the first
    // two of five. An attribute first met later keeps zeros, and all its keys count as new in the
    // second half.
    if (i == half) {
      for (auto& [_, p] : out) {
        p.presentHalf = p.present;
        p.distinctHalf = static_cast<std::int64_t>(p.distinct.size());
      }
    }
    (void)wire::Ad(samples[i]).ForEachNamed(intern, [&](std::string_view name, std::string_view node) {
      // Spellings that fold to the same text share one profile, which shows the spelling met
      // first.
      auto [it, fresh] = out.try_emplace(demandTracker::fold(name));
      attrProfile& p = it->second;
      if (fresh) p.name = std::string(name);
      p.present++;
      // Nulls and values that are not scalars go to other. They still count in present, so they
      // lower the string and numeric fractions, but they add no distinct key.
      const auto v = wire::ScalarValue(node);
      if (!v || v->Kind == wire::kLitUndefined || v->Kind == wire::kLitError) {
        p.other++;
        return true;
      }
      if (v->Kind == wire::kLitString) {
        p.strCount++;
        key = demandTracker::fold(v->Str);
      } else {
        p.numCount++;
        // Numbers are keyed by value, not by kind: true, integer 1 and real 1.0 all give the key
        // 1.
        const double d = v->Kind == wire::kLitBool  ? (v->Bool ? 1.0 : 0.0)
                         : v->Kind == wire::kLitInt ? static_cast<double>(v->Int)
                                                    : v->Real;
        key = numKey(d);
      }
      if (!p.capped) {
        if (static_cast<std::int64_t>(p.distinct.size()) < kProfileDistinctMax) {
          p.distinct.insert(key);
        } else {
          p.capped = true;
        }
      }
      return true;
    });
  }
  return out;
}

namespace {

// Specs with inline ids get a null table; otherwise the ids are resolved through the intern table.
const wire::InternTable* namingTable(const indexSpec& s, const wire::InternTable* intern) {
  return s.inlineIDs ? nullptr : intern;
}

}  // namespace

bool Collection::alreadyIndexedName(std::string_view name) const {
  const IndexSpecPtr s = spec();
  if (!s) return false;
  return s->resolveIndexed(namingTable(*s, intern_.get()), name).has_value();
}

bool Collection::hasUnindexedDemand() const {
  // The callback cannot end the walk, so once an attribute is found the remaining calls return at
  // once.
  bool found = false;
  demand_->forEach([&](const std::string& name, const demandCounts& c) {
    if (found) return;
    if (c.eq.load(std::memory_order_relaxed) == 0 && c.rng.load(std::memory_order_relaxed) == 0) return;
    if (!alreadyIndexedName(name)) found = true;
  });
  return found;
}

std::vector<IndexSuggestion> Collection::SuggestIndexes(std::int64_t sampleMax) const {
  std::vector<IndexSuggestion> out;
  // Sampling may read up to the whole byte budget, so it is skipped when no compared attribute
  // lacks an index.
  if (!hasUnindexedDemand()) return out;
  const attrProfiles prof =
      profileSamples(collectSamplesRecent(sampleMax, kProfileByteBudget, 0, processRandom), intern_.get());
  demand_->forEach([&](const std::string& name, const demandCounts& c) {
    const std::int64_t eq = c.eq.load(std::memory_order_relaxed), rng = c.rng.load(std::memory_order_relaxed);
    if (eq == 0 && rng == 0) return;
    // The profiles are keyed by folded name and the demand name is used as it is, so the two match
    // only if demand names are folded as well.
    auto it = prof.find(name);
    if (it == prof.end() || it->second.present == 0 || alreadyIndexedName(name)) return;
    const attrProfile& p = it->second;
    IndexSuggestion s;
    s.Attr = p.name;
    s.QueriesEq = eq;
    s.QueriesRange = rng;
    s.SampledPresent = p.present;
    // Present is at least 1 here. With 7 strings and 3 numbers in 10 occurrences neither fraction
    // reaches 0.8, and nothing is suggested.
    s.StringFrac = static_cast<double>(p.strCount) / static_cast<double>(p.present);
    s.NumericFrac = static_cast<double>(p.numCount) / static_cast<double>(p.present);
    s.DistinctValues = static_cast<std::int64_t>(p.distinct.size());
    s.Capped = p.unsettled();
    // Strings need equality demand: a string attribute with only range queries gets no suggestion,
    // while numbers qualify with either.
    if (s.StringFrac >= 0.8 && eq > 0) {
      s.Kind = "categorical";
    } else if (s.NumericFrac >= 0.8 && (eq > 0 || rng > 0)) {
      s.Kind = "value";
    } else {
      return;
    }
    out.push_back(std::move(s));
  });
  // Counts are copied into the suggestions, so the order cannot move under the sort.
  std::sort(out.begin(), out.end(), [](const IndexSuggestion& a, const IndexSuggestion& b) {
    const std::int64_t sa = a.QueriesEq + a.QueriesRange, sb = b.QueriesEq + b.QueriesRange;
    if (sa != sb) return sa > sb;
    return a.Attr < b.Attr;
  });
  return out;
}

std::vector<DropSuggestion> Collection::SuggestDrops(std::int64_t sampleMax) const {
  std::vector<DropSuggestion> out;
  const IndexSpecPtr s = spec();
  if (!s || !s->any()) return out;
  const attrProfiles prof =
      profileSamples(collectSamplesRecent(sampleMax, kProfileByteBudget, 0, processRandom), intern_.get());
  auto consider = [&](std::uint32_t id, const char* kind) {
    auto named = indexName(*s, id);
    if (!named) return;
    const std::string folded = demandTracker::fold(*named);
    DropSuggestion d;
    d.Kind = kind;
    auto it = prof.find(folded);
    // An indexed attribute may be absent from the sample. Its name then comes from the spec,
    // folded unless the ids are inline.
    d.Attr = it != prof.end() ? it->second.name : (s->inlineIDs ? *named : folded);
    if (auto c = demand_->countsFor(folded)) {
      d.QueriesEq = c->eq.load(std::memory_order_relaxed);
      d.QueriesRange = c->rng.load(std::memory_order_relaxed);
    }
    if (it != prof.end()) {
      d.SampledPresent = it->second.present;
      d.DistinctValues = static_cast<std::int64_t>(it->second.distinct.size());
      d.Capped = it->second.unsettled();
    }
    // Lack of use is tested first, so an unused index with a single value is reported as unused.
    if (d.QueriesEq == 0 && d.QueriesRange == 0) {
      d.Reason = "unused";
    } else if (d.SampledPresent >= 1 && d.DistinctValues <= 1) {
      d.Reason = "low-cardinality";
    } else {
      return;
    }
    out.push_back(std::move(d));
  };
  for (std::uint32_t id : s->catIDs) consider(id, "categorical");
  for (std::uint32_t id : s->valIDs) consider(id, "value");
  // An attribute with both kinds of index compares equal when the reasons agree; the stable sort
  // then keeps categorical before value, the order in which they were considered.
  std::stable_sort(out.begin(), out.end(), [](const DropSuggestion& a, const DropSuggestion& b) {
    const bool ua = a.Reason == "unused", ub = b.Reason == "unused";
    if (ua != ub) return ua;
    return a.Attr < b.Attr;
  });
  return out;
}

}  // namespace rovel::collections
