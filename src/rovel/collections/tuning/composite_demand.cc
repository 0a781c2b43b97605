// Composite indexes from tuple demand: suggestions over attributes that
// queries constrain together by equality, composites no tuple uses, and the
// copy-and-swap changes that add or drop composites.
#include <algorithm>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/tuning/auto_index.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

// Each name is folded before the sort, so the order is that of the folded forms and two lists with
// the same names in another order give equal results. Duplicates stay. compositeDemand is asked
// with this form.
std::vector<std::string> foldedSorted(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(demandTracker::fold(n));
  std::sort(out.begin(), out.end());
  return out;
}

// Joins in the order and spelling given: {"Owner", "Cpus"} gives "Owner+Cpus", and the reverse
// order gives a different label.
std::string compositeLabel(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); i++) {
    if (i > 0) out.push_back('+');
    out += names[i];
  }
  return out;
}

namespace {

// Cuts at zero bytes: "a", zero, "b" gives {"a", "b"}. The tail is pushed before the return, so
// even an empty key gives one (empty) name, which the caller's minimum of two rejects.
std::vector<std::string> splitTupleKey(const std::string& key) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t z = key.find('\0', from);
    out.push_back(key.substr(from, z == std::string::npos ? std::string::npos : z - from));
    if (z == std::string::npos) return out;
    from = z + 1;
  }
}

}  // namespace

std::vector<CompositeSuggestion> Collection::SuggestComposites() const {
  std::vector<CompositeSuggestion> out;
  const IndexSpecPtr s = spec();
  if (!s) return out;
  const wire::InternTable* intern = s->inlineIDs ? nullptr : intern_.get();
  demand_->forEachTuple([&](const std::string& key, std::int64_t eq) {
    if (eq <= 0) return;
    const std::vector<std::string> names = splitTupleKey(key);
    if (names.size() < 2 || names.size() > kDemandTupleNames) return;
    std::vector<std::uint32_t> ids;
    CompositeSuggestion c;
    for (const auto& n : names) {
      auto id = s->resolveIndexed(intern, n);
      // One name that does not resolve drops the whole tuple; the return leaves only the lambda,
      // and the walk goes on.
      if (!id) return;
      ids.push_back(*id);
      auto shown = indexName(*s, *id);
      c.Attrs.push_back(shown ? std::move(*shown) : n);
    }
    if (s->coversTupleIDs(ids)) return;
    c.Queries = eq;
    out.push_back(std::move(c));
  });
  // Most queries first. Equal counts fall back to the label, so the result does not depend on the
  // order of the tuple walk.
  std::sort(out.begin(), out.end(), [](const CompositeSuggestion& a, const CompositeSuggestion& b) {
    if (a.Queries != b.Queries) return a.Queries > b.Queries;
    return compositeLabel(a.Attrs) < compositeLabel(b.Attrs);
  });
  return out;
}

std::vector<CompositeDropSuggestion> Collection::SuggestCompositeDrops() const {
  std::vector<CompositeDropSuggestion> out;
  const IndexSpecPtr s = spec();
  if (!s || s->comps.empty()) return out;
  for (const auto& c : s->comps) {
    // Demand is looked up by folded, sorted names, while the suggestion keeps the composite's own
    // spelling and order, the form dropComposites compares labels with.
    if (demand_->compositeDemand(foldedSorted(c.names)) > 0) continue;
    out.push_back({c.names, compositeLabel(c.names), c.isAuto, "unused"});
  }
  std::sort(out.begin(), out.end(),
            [](const CompositeDropSuggestion& a, const CompositeDropSuggestion& b) { return a.Label < b.Label; });
  return out;
}

// The label must match exactly, in case and order. 0 means either no such composite or one without
// demand.
std::int64_t Collection::compositeDemandByLabel(std::string_view label) const {
  const IndexSpecPtr s = spec();
  if (!s) return 0;
  for (const auto& c : s->comps)
    if (compositeLabel(c.names) == label) return demand_->compositeDemand(foldedSorted(c.names));
  return 0;
}

std::vector<NameList> Collection::addCompositesAuto(const std::vector<NameList>& tuples) {
  if (tuples.empty()) return {};
  wire::InternTable* intern = inline_ ? nullptr : intern_.get();
  IndexSpecPtr cur = spec();
  // Each attempt starts from a fresh clone and an empty added list, so the names returned belong
  // to the spec that was published, not to a lost attempt.
  for (;;) {
    indexSpec s = cur->clone();
    std::vector<NameList> added;
    for (const auto& t : tuples) {
      auto made = s.newCompositeSpecs(intern, {t}, true).first;
      // The check runs on the working copy, which already holds composites pushed for earlier
      // tuples of this call.
      if (made.size() != 1 || s.coversTupleIDs(made[0].ids)) continue;
      s.comps.push_back(std::move(made[0]));
      added.push_back(t);
    }
    if (added.empty()) return {};
    // Sorting comes before signature(), so gen is computed from the final order of comps.
    std::sort(s.comps.begin(), s.comps.end(),
              [](const compositeSpec& a, const compositeSpec& b) { return a.key < b.key; });
    s.gen = s.signature();
    if (casSpec(cur, std::make_shared<const indexSpec>(std::move(s)))) return added;
  }
}

bool Collection::dropComposites(const NameList& labels) {
  if (labels.empty()) return false;
  IndexSpecPtr cur = spec();
  for (;;) {
    indexSpec s = cur->clone();
    const std::size_t before = s.comps.size();
    std::erase_if(s.comps, [&](const compositeSpec& c) {
      return std::find(labels.begin(), labels.end(), compositeLabel(c.names)) != labels.end();
    });
    // Unknown labels are ignored; if none matched, nothing is published. Erasing keeps the
    // remaining order, so no new sort is needed.
    if (s.comps.size() == before) return false;
    s.gen = s.signature();
    if (casSpec(cur, std::make_shared<const indexSpec>(std::move(s)))) return true;
  }
}

}  // namespace rovel::collections
