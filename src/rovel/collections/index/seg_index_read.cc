// The segIndex side of the index reads: each probe operator as a set of
// record offsets, the Bloom-filter absence test and the record count; the
// rest delegates to the shared functions of index_read.h.
#include <algorithm>

#include "rovel/collections/index/ranges.h"
#include "rovel/collections/index/seg_index.h"

namespace rovel::collections {

std::optional<Bitmap> segIndex::candidateOffsets(const probeList& probes) const {
  return indexCandidateOffsets(*this, probes);
}
std::optional<Bitmap> segIndex::candidateOffsetsGroups(const probeGroups& groups) const {
  return indexCandidateOffsetsGroups(*this, groups);
}
compositeChoice segIndex::compositeCandidates(const probeList& probes) const {
  return indexCompositeCandidates(*this, probes);
}
bool segIndex::covers(const probeList& probes) const { return indexCovers(*this, probes); }
// The groups are checked one by one, and the first that the index can't answer settles the result.
// An empty list of groups counts as covered.
bool segIndex::coversGroups(const probeGroups& groups) const {
  for (const auto& g : groups) {
    if (!indexCovers(*this, g)) return false;
  }
  return true;
}
double segIndex::estCandidates(const usableProbe& p) const { return indexEstCandidates(*this, p); }
bool segIndex::skipsPrefix(const probeList& probes) const { return indexSkipsPrefix(*this, probes); }

Bitmap segIndex::allOffsets() const { return all ? *all : Bitmap(); }
std::uint64_t segIndex::recordCount() const { return all ? all->cardinality() : 0; }

namespace {

// The in-memory text postings as a probe reads them.
class memTextSource final : public textSource {
 public:
  explicit memTextSource(const segIndex& ix) : ix_(ix) {}
  bool has(std::string_view key) const override { return find(key) != nullptr; }
  // The matching postings are first gathered as pointers, because unionPostings wants a count and
  // access by position, while forEach can only hand them over one at a time. The bitmaps stay
  // owned by the index.
  Bitmap reqOffsets(const std::vector<std::string>& keys, std::string_view tok, bool prefix) const override {
    std::vector<const Bitmap*> sets;
    forEach(keys, tok, prefix, [&](const Bitmap& b) { sets.push_back(&b); });
    return unionPostings(sets.size(), [&](std::size_t i) { return sets[i]; });
  }
  // Adds up the sizes of the sets that reqOffsets would unite, without uniting them. A record
  // under two tokens or keys counts twice: {1, 2} and {2, 3} give 4 here but three offsets there,
  // so this is an upper bound.
  double reqCount(const std::vector<std::string>& keys, std::string_view tok, bool prefix) const override {
    double n = 0;
    forEach(keys, tok, prefix, [&](const Bitmap& b) { n += static_cast<double>(b.cardinality()); });
    return n;
  }
  Bitmap excOf(std::string_view key) const override {
    const textPostings* p = find(key);
    return p && p->exc ? *p->exc : Bitmap();
  }
  double excCount(std::string_view key) const override {
    const textPostings* p = find(key);
    return p && p->exc ? static_cast<double>(p->exc->cardinality()) : 0;
  }
  Bitmap allRecords() const override { return ix_.allOffsets(); }

 private:
  const textPostings* find(std::string_view key) const {
    auto it = ix_.text.find(av(key));
    return it == ix_.text.end() ? nullptr : it->second.get();
  }
  template <typename Fn>
  void forEach(const std::vector<std::string>& keys, std::string_view tok, bool prefix, Fn&& fn) const {
    for (const auto& k : keys) {
      const textPostings* p = find(k);
      if (p == nullptr) continue;
      // An exact token needs one lookup per key. A prefix instead takes the half-open span [lo,
      // hi) of the key's sorted token list and looks each of those tokens up.
      if (!prefix) {
        auto it = p->post.find(av(tok));
        if (it != p->post.end() && it->second) fn(*it->second);
        continue;
      }
      auto [lo, hi] = sortedPrefixSpan(p->sorted, tok);
      for (std::size_t i = lo; i < hi; i++) {
        auto it = p->post.find(p->sorted[i]);
        if (it != p->post.end() && it->second) fn(*it->second);
      }
    }
  }
  // Held by reference, so a source must not outlive its index. The methods below build one as a
  // temporary for a single call.
  const segIndex& ix_;
};

}  // namespace

Bitmap segIndex::textOffsets(const textUsable& u) const { return textOffsetsOf(memTextSource(*this), u); }

double segIndex::textEstimate(const usableProbe& p) const {
  if (!p.text) return kNoEstimate;
  return textEstimateOf(memTextSource(*this), *p.text);
}

// Tells whether the index holds postings for the probe's attribute, or for a text probe every one
// of its keys. probeOffsets returns an empty set both for an attribute without postings and for
// one without matches; this is what tells the two apart.
bool segIndex::coversProbe(const usableProbe& p) const {
  if (p.text) {
    for (const auto& k : p.text->keys)
      if (!text.contains(av(k))) return false;
    return true;
  }
  if (p.compOnly) return false;
  return p.cat ? catFor(p.attrID) != nullptr : valFor(p.attrID) != nullptr;
}

const segStats* segIndex::statsFor(const usableProbe& p) const {
  if (p.compOnly || p.text) return nullptr;
  if (p.cat) {
    const catPostings* c = catFor(p.attrID);
    return c ? &c->stats : nullptr;
  }
  const valPostings* v = valFor(p.attrID);
  return v ? &v->stats : nullptr;
}

// True only when the filter rules out every value of the probe. A Bloom filter can report a value
// that isn't there but never misses one that was added, so a single "may contain" ends the test.
// False means "can't tell", which is also the answer for other operators and for postings without
// a filter.
bool segIndex::bloomAbsent(const usableProbe& p) const {
  if (!p.cat || p.compOnly || p.text || (p.op != "==" && p.op != "in")) return false;
  const catPostings* c = catFor(p.attrID);
  if (c == nullptr || !c->stats.bloom) return false;
  for (const auto& v : p.svals) {
    // The filter has to be asked with the same hash that filled it, so this expression must stay
    // in step with the code that builds the filter.
    if (c->stats.bloom->mayContain(mix64(fnv64(v)))) return false;
  }
  return true;
}

namespace {

template <typename Map, typename Keys>
Bitmap unionOf(const Map& post, const Keys& keys) {
  return unionPostings(keys.size(), [&](std::size_t i) -> const Bitmap* {
    auto it = post.find(keys[i]);
    return it == post.end() ? nullptr : it->second.get();
  });
}

// The set is taken by value so that the exceptions are added to the caller's result and not to a
// posting. Exceptions are records the postings can't decide, so they stay candidates.
Bitmap withExc(Bitmap b, const BitmapPtr& exc) {
  if (exc) b.orWith(*exc);
  return b;
}

Bitmap allMinus(const BitmapPtr& all, const Bitmap* minus) {
  Bitmap b = all ? *all : Bitmap();
  if (minus != nullptr) b.andNotWith(*minus);
  return b;
}

}  // namespace

// The first call computes the set, and concurrent callers wait for it. Later arguments are
// ignored, so a memo must be asked with the same pair each time. The reference lives as long as
// the memo.
const Bitmap& absentMemo::get(const BitmapPtr& all, const BitmapPtr& posted) const {
  std::call_once(once_, [&] { set_ = std::make_shared<const Bitmap>(allMinus(all, posted.get())); });
  return *set_;
}

// Turns one probe into the records that may satisfy it, exceptions included. An operator that no
// branch knows gives the empty set.
Bitmap segIndex::probeOffsets(const usableProbe& p) const {
  // A component-only attribute has no postings of its own, so its probe can't narrow anything.
  if (p.compOnly) return allOffsets();
  if (p.text) return textOffsets(*p.text);
  if (p.cat) {
    const catPostings* c = catFor(p.attrID);
    if (c == nullptr) return Bitmap();
    const std::string_view first = p.svals.empty() ? std::string_view() : std::string_view(p.svals[0]);
    if (p.op == "==" || p.op == "in") return withExc(unionOf(c->post, p.svals), c->exc);
    if (p.op == "is") {
      // The postings are keyed without regard to case, so "is" asks for one exact spelling. A null
      // answer means no record has it, and only the exceptions remain.
      const Bitmap* e = p.svals.empty() ? nullptr : c->exactBitmap(first);
      return withExc(e ? *e : Bitmap(), c->exc);
    }
    // Only the value's own posting is taken away, so exceptions and records without the attribute
    // remain: with all = {1, 2, 3, 4} and the posting {1, 2}, the answer is {3, 4}. "isnt" below
    // removes just the one spelling, so records with another spelling of the value stay.
    if (p.op == "!=") {
      auto it = p.svals.empty() ? c->post.end() : c->post.find(av(first));
      return allMinus(all, it == c->post.end() ? nullptr : it->second.get());
    }
    if (p.op == "isnt") return allMinus(all, p.svals.empty() ? nullptr : c->exactBitmap(first));
    if (p.op == "prefix") {
      if (p.svals.size() != 1) return Bitmap();
      const auto& keys = c->sortedKeys();
      auto [lo, hi] = strPrefixSpan(keys, first);
      // When the span takes in every key, the posted set already is the union, and no postings
      // need to be merged.
      if (lo == 0 && hi == keys.size()) return withExc(*c->posted, c->exc);
      return withExc(unionPostings(hi - lo,
                                   [&](std::size_t i) { return c->post.at(keys[lo + i]).get(); }),
                     c->exc);
    }
    if (p.op == "present") return withExc(*c->posted, c->exc);
    // Exceptions aren't in the posted set, so they come back both here and for "present": the
    // index leaves both questions open for them.
    if (p.op == "absent") return c->absent.get(all, c->posted);
    return Bitmap();
  }
  const valPostings* v = valFor(p.attrID);
  if (v == nullptr) return Bitmap();
  if (isRangeOp(p.op)) {
    auto [lo, hi] = rangeSpanSorted(v->sortedKeys, p);
    return withExc(unionPostings(hi - lo,
                                 [&](std::size_t i) { return v->post.at(v->sortedKeys[lo + i]).get(); }),
                   v->exc);
  }
  if (p.op == "==" || p.op == "in") {
    std::vector<double> keys;
    keys.reserve(p.fvals.size());
    // Negative zero compares equal to 0 and is replaced by positive zero, so both look up the same
    // key whatever the map makes of the sign.
    for (double f : p.fvals) keys.push_back(f == 0 ? 0.0 : f);
    return withExc(unionOf(v->post, keys), v->exc);
  }
  if (p.op == "!=") {
    if (p.fvals.empty()) return allMinus(all, nullptr);
    const double f = p.fvals[0] == 0 ? 0.0 : p.fvals[0];
    auto it = v->post.find(f);
    return allMinus(all, it == v->post.end() ? nullptr : it->second.get());
  }
  if (p.op == "present") return withExc(*v->posted, v->exc);
  if (p.op == "absent") return v->absent.get(all, v->posted);
  return Bitmap();
}

namespace {

std::uint64_t card(const BitmapPtr& b) { return b ? b->cardinality() : 0; }

// The keys are taken by value because they are sorted and stripped of repeats here. Without that,
// "in" over a, b, a with postings of 2 and 3 records would count 7 instead of 5.
template <typename Map, typename Keys>
std::uint64_t sumDistinct(const Map& post, Keys keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::uint64_t n = 0;
  for (const auto& k : keys) {
    auto it = post.find(k);
    if (it != post.end()) n += it->second->cardinality();
  }
  return n;
}

}  // namespace

// Avoids a copy where one posting is the whole answer: a single value, its key present and no
// exceptions to add. The borrowed pointer is good only while the index lives. Everything else, a
// missing key included, gets a set of its own from probeOffsets.
segIndex::probeSet segIndex::probeView(const usableProbe& p) const {
  probeSet out;
  if (!p.compOnly && !p.text && (p.op == "==" || p.op == "in")) {
    if (p.cat && p.svals.size() == 1) {
      const catPostings* c = catFor(p.attrID);
      if (c != nullptr && c->exc->empty()) {
        auto it = c->post.find(av(p.svals[0]));
        if (it != c->post.end()) {
          out.borrowed = it->second.get();
          return out;
        }
      }
    } else if (!p.cat && p.fvals.size() == 1) {
      const valPostings* v = valFor(p.attrID);
      if (v != nullptr && v->exc->empty()) {
        auto it = v->post.find(p.fvals[0] == 0 ? 0.0 : p.fvals[0]);
        if (it != v->post.end()) {
          out.borrowed = it->second.get();
          return out;
        }
      }
    }
  }
  out.owned = p.compOnly ? allOffsets() : probeOffsets(p);
  return out;
}

// Counts by adding posting sizes, without building the set. No value means there is no such
// shortcut for the operator, and candidateCount then goes on to its other ways; 0 is a real count.
std::optional<std::uint64_t> segIndex::probeCount(const usableProbe& p) const {
  // Within one attribute the postings of distinct keys are disjoint, and the
  // exceptions lie outside every posting.
  if (p.compOnly || p.text) return std::nullopt;
  if (p.cat) {
    const catPostings* c = catFor(p.attrID);
    if (c == nullptr) return 0;
    if (p.op == "==" || p.op == "in") return sumDistinct(c->post, p.svals) + card(c->exc);
    if (p.op == "prefix" && p.svals.size() == 1) {
      const auto& keys = c->sortedKeys();
      auto [lo, hi] = strPrefixSpan(keys, p.svals[0]);
      std::uint64_t n = 0;
      for (std::size_t i = lo; i < hi; i++) n += c->post.at(keys[i])->cardinality();
      return n + card(c->exc);
    }
    return std::nullopt;
  }
  const valPostings* v = valFor(p.attrID);
  if (v == nullptr) return 0;
  if (p.op == "==" || p.op == "in") {
    std::vector<double> keys;
    for (double f : p.fvals) keys.push_back(f == 0 ? 0.0 : f);
    return sumDistinct(v->post, std::move(keys)) + card(v->exc);
  }
  if (isRangeOp(p.op)) {
    auto [lo, hi] = rangeSpanSorted(v->sortedKeys, p);
    // cumCounts[i] is the number of records under the keys before position i, so a range costs one
    // subtraction. For keys with 2, 3 and 4 records it runs 0, 2, 5, 9, and the span [1, 3) gives
    // 9 - 2 = 7.
    return v->cumCounts[hi] - v->cumCounts[lo] + card(v->exc);
  }
  return std::nullopt;
}

// Tries the cheap counts first and builds the candidate set only when none applies. Each shortcut
// has to agree with what candidateOffsets would return, so a change to that walk must be made here
// too.
std::optional<std::uint64_t> segIndex::candidateCount(const probeList& probes) const {
  for (const auto& p : probes) {
    if (matchesNothing(p)) return 0;
  }
  if (probes.empty()) return std::nullopt;
  if (probes.size() == 1 && !probes[0].compOnly) {
    if (auto n = probeCount(probes[0])) return n;
  }
  const std::optional<compositeMatch> cm = compositeMatchIn(probes);
  if (cm && cm->certainWin) return cm->count();
  if (probes.size() == 2 && !probes[0].compOnly && !probes[1].compOnly && !cm) {
    // The walk of indexCandidateOffsets: the more selective probe first, the
    // other skipped when its estimate is 200 times the first's set or more.
    auto [order, est] = indexSelectivityOrder(*this, probes);
    const probeSet first = probeView(probes[order[0]]);
    const double n = static_cast<double>(first.get().cardinality());
    // If the first set holds 40 records and the other probe is estimated at 10000, then 10000 >=
    // 200 * 40 and the answer is 40: the second probe isn't applied, and the count includes
    // records it would have removed.
    if (n == 0 || est[order[1]] >= 200 * n) return first.get().cardinality();
    const probeSet second = probeView(probes[order[1]]);
    return Bitmap::andCardinality(first.get(), second.get());
  }
  auto c = candidateOffsets(probes);
  if (!c) return std::nullopt;
  return c->cardinality();
}

}  // namespace rovel::collections
