/*
 * Counts demand per folded attribute name (range probes, other probes, reads) and, per set of
 * names, how often one probe list pinned them all to a single value. The counters are atomic and
 * mu_ guards only the maps that hold them, so recording needs the exclusive lock just to create an
 * entry. decay shrinks the counts and drops entries that fade out. snapshot turns the state into a
 * persistedDemand; restore scales such a record by its age and adds it to the live counts.
 */
#include "rovel/collections/store/demand.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "base/ascii.h"

namespace rovel::collections {

namespace {

std::int64_t scaled(std::int64_t v, double factor) {
  return static_cast<std::int64_t>(std::llround(static_cast<double>(v) * factor));
}

// A count a saved file may hand to a counter: whole conversion is defined
// only for finite values in range.
bool usableCount(double v) { return std::isfinite(v) && v >= 0 && v <= kDemandCountMax; }

// Compared as a double, the type the record holds, so what passes here also passes usableCount
// when read back.
bool savableCount(std::int64_t v) { return v >= 0 && static_cast<double>(v) <= kDemandCountMax; }

// Recording finds a name's counters through a small per-thread cache, so
// that a warm recorder takes no lock and allocates nothing. The cache holds
// the counters by shared pointer, so an entry removed by decay (or a tracker
// destroyed) is never freed under a recorder; increments to a removed entry
// are lost, as they are to one removed while a recorder holds it. The epoch
// moves whenever decay removes an entry and whenever a tracker is made (one
// may take a destroyed one's address), and every cached entry of an older
// epoch is looked up again.
std::atomic<std::uint64_t> cacheEpoch{1};

struct cachedCounts {
  const void* tracker = nullptr;
  std::uint64_t epoch = 0;
  std::string folded;
  std::shared_ptr<demandCounts> c;
};
constexpr std::size_t kCachedNames = 8;
thread_local cachedCounts tlCached[kCachedNames];
thread_local std::size_t tlNextSlot = 0;

// Folds name while comparing, which spares a cache hit the allocation of a folded copy. folded
// must already be lower case.
bool sameFolded(std::string_view name, const std::string& folded) {
  if (name.size() != folded.size()) return false;
  for (std::size_t i = 0; i < name.size(); i++) {
    char ch = name[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != folded[i]) return false;
  }
  return true;
}

bool rangeOp(std::string_view op) {
  return op == "<" || op == "<=" || op == ">" || op == ">=" || op == "!<" || op == "!<=" || op == "!>" || op == "!>=";
}

}  // namespace

// Answers from this thread's slots when tracker, epoch and name all agree; otherwise fills a slot
// with what miss returns for the folded name. The slot keeps the counters alive, so use the
// reference before a later miss on this thread refills it.
template <typename Miss>
demandCounts& cachedCounters(const void* tracker, std::string_view name, Miss&& miss) {
  // Read before the lookup: a removal after it moves the epoch, and the
  // next call looks the name up again.
  const std::uint64_t epoch = cacheEpoch.load(std::memory_order_acquire);
  for (cachedCounts& k : tlCached) {
    if (k.tracker == tracker && k.epoch == epoch && sameFolded(name, k.folded)) return *k.c;
  }
  // Slots are refilled in turn, however much they are used: the ninth miss overwrites the slot of
  // the first.
  cachedCounts& k = tlCached[tlNextSlot++ % kCachedNames];
  k.folded = demandTracker::fold(name);
  k.c = miss(k.folded);
  k.tracker = tracker;
  k.epoch = epoch;
  return *k.c;
}

demandTracker::demandTracker(std::int64_t nowUnixNanos) {
  cacheEpoch.fetch_add(1, std::memory_order_acq_rel);
  startedUnix.store(nowUnixNanos);
  lastDecayUnix.store(nowUnixNanos);
}

std::string demandTracker::fold(std::string_view name) { return base::AsciiLower(name); }

// Order and repeats of the names do not matter: {b, a, b} gives a, a zero byte, b. compositeDemand
// relies on the sorted order, and restoreTuples on a single name leaving no zero byte.
std::string demandTracker::tupleKey(std::vector<std::string> folded) {
  std::sort(folded.begin(), folded.end());
  folded.erase(std::unique(folded.begin(), folded.end()), folded.end());
  std::string key;
  for (std::size_t i = 0; i < folded.size(); i++) {
    if (i > 0) key.push_back('\0');
    key += folded[i];
  }
  return key;
}

std::shared_ptr<demandCounts> demandTracker::entry(std::string_view folded) {
  {
    std::shared_lock l(mu_);
    if (auto it = m_.find(std::string(folded)); it != m_.end()) return it->second;
  }
  std::unique_lock l(mu_);
  auto& e = m_[std::string(folded)];
  // Another thread may have added the name between the two locks; operator[] then finds its entry,
  // and this check keeps its counters from being replaced.
  if (!e) e = std::make_shared<demandCounts>();
  return e;
}

void demandTracker::record(const std::vector<vm::Probe>& probes) {
  if (!probes.empty()) total_.fetch_add(static_cast<std::int64_t>(probes.size()), std::memory_order_relaxed);
  for (const vm::Probe& p : probes) {
    if (p.Attr.empty()) continue;
    demandCounts& e = cachedCounters(this, p.Attr, [&](const std::string& f) { return entry(f); });
    (rangeOp(p.Op) ? e.rng : e.eq).fetch_add(1, std::memory_order_relaxed);
  }
  recordTuple(probes);
}

void demandTracker::recordReads(const std::vector<std::string>& names) {
  for (const std::string& n : names)
    cachedCounters(this, n, [&](const std::string& f) { return entry(f); })
        .reads.fetch_add(1, std::memory_order_relaxed);
}

void demandTracker::recordTuple(const std::vector<vm::Probe>& probes) {
  if (probes.size() < 2) return;
  std::vector<std::string> names;
  for (const vm::Probe& p : probes) {
    if ((p.Op != "==" && p.Op != "in") || p.Vals.size() != 1) continue;
    std::string f = fold(p.Attr);
    if (std::find(names.begin(), names.end(), f) != names.end()) continue;
    // A list with more distinct names than the limit is dropped whole, not counted under its first
    // few.
    if (names.size() == kDemandTupleNames) return;
    names.push_back(std::move(f));
  }
  if (names.size() < 2) return;
  const std::string key = tupleKey(std::move(names));
  {
    std::shared_lock l(mu_);
    if (auto it = tuples_.find(key); it != tuples_.end()) {
      it->second->eq.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // At the limit new sets are ignored, while those already present go on counting through the path
  // above. decay makes room again.
  if (tupleN_.load(std::memory_order_relaxed) > kDemandTupleMax - 1) return;
  std::unique_lock l(mu_);
  auto& e = tuples_[key];
  if (!e) {
    e = std::make_shared<tupleCounts>();
    tupleN_.fetch_add(1, std::memory_order_relaxed);
  }
  e->eq.fetch_add(1, std::memory_order_relaxed);
}

// Sums the counts of every stored set that contains all of names, whatever else it holds: for {a,
// c} the set a, b, c counts and a, b does not. names must be folded, sorted and free of repeats,
// because each match moves the walk past that part.
std::int64_t demandTracker::compositeDemand(const std::vector<std::string>& names) const {
  std::shared_lock l(mu_);
  std::int64_t sum = 0;
  std::vector<std::string_view> parts;
  for (const auto& [key, c] : tuples_) {
    parts.clear();
    std::size_t at = 0;
    while (true) {
      const std::size_t z = key.find('\0', at);
      parts.emplace_back(std::string_view(key).substr(at, z == std::string::npos ? std::string::npos : z - at));
      if (z == std::string::npos) break;
      at = z + 1;
    }
    // Both lists are sorted: one merge walk.
    std::size_t i = 0;
    for (const std::string& n : names) {
      while (i < parts.size() && parts[i] < n) i++;
      if (i == parts.size() || parts[i] != n) {
        // One past the end marks a missing name. A full match ends at parts.size() at most, so the
        // test after the loop tells the two apart.
        i = parts.size() + 1;
        break;
      }
      i++;
    }
    if (i <= parts.size()) sum += c->eq.load(std::memory_order_relaxed);
  }
  return sum;
}

void demandTracker::decay(double factor) {
  if (!(factor < 1)) return;
  total_.store(scaled(total_.load(), factor));
  std::unique_lock l(mu_);
  for (auto it = m_.begin(); it != m_.end();) {
    demandCounts& c = *it->second;
    const double e = static_cast<double>(c.eq.load()) * factor, r = static_cast<double>(c.rng.load()) * factor,
                 d = static_cast<double>(c.reads.load()) * factor;
    // An entry goes only when all three counts would round to zero. At factor 0.25, counts of 1, 0
    // and 1 are dropped, while a 2 gives 0.5 and keeps the entry with a count of 1.
    if (std::abs(e) < 0.5 && std::abs(r) < 0.5 && std::abs(d) < 0.5) {
      it = m_.erase(it);
      cacheEpoch.fetch_add(1, std::memory_order_acq_rel);
      continue;
    }
    c.eq.store(std::llround(e));
    c.rng.store(std::llround(r));
    c.reads.store(std::llround(d));
    ++it;
  }
  for (auto it = tuples_.begin(); it != tuples_.end();) {
    const double e = static_cast<double>(it->second->eq.load()) * factor;
    if (std::abs(e) < 0.5) {
      it = tuples_.erase(it);
      tupleN_.fetch_sub(1);
      continue;
    }
    it->second->eq.store(std::llround(e));
    ++it;
  }
}

// Half the weight is lost per half-life, so after two of them the factor is 0.25. With no time
// elapsed or no positive half-life it is 1, which decay takes as nothing to do.
double demandTracker::decayFactor(std::int64_t elapsedNanos, std::int64_t halfLifeNanos) {
  if (elapsedNanos <= 0 || halfLifeNanos <= 0) return 1;
  return std::pow(0.5, static_cast<double>(elapsedNanos) / static_cast<double>(halfLifeNanos));
}

// Closed windows are summed in observedNanos and the running one is added from its start; a start
// of 0 means none is running.
std::int64_t demandTracker::observedFor(std::int64_t nowUnixNanos) const {
  const std::int64_t start = startedUnix.load();
  if (start == 0) return observedNanos.load();
  return observedNanos.load() + (nowUnixNanos - start);
}

std::shared_ptr<const demandCounts> demandTracker::countsFor(std::string_view folded) const {
  std::shared_lock l(mu_);
  auto it = m_.find(std::string(folded));
  return it == m_.end() ? nullptr : it->second;
}

// fn runs after the lock is released, so it may call back into the tracker. The copy shares the
// counters, not their values.
void demandTracker::forEach(const std::function<void(const std::string&, const demandCounts&)>& fn) const {
  std::vector<std::pair<std::string, std::shared_ptr<demandCounts>>> copy;
  {
    std::shared_lock l(mu_);
    copy.assign(m_.begin(), m_.end());
  }
  for (const auto& [n, c] : copy) fn(n, *c);
}

void demandTracker::forEachTuple(const std::function<void(const std::string&, std::int64_t)>& fn) const {
  std::vector<std::pair<std::string, std::int64_t>> copy;
  {
    std::shared_lock l(mu_);
    for (const auto& [k, c] : tuples_) copy.emplace_back(k, c->eq.load(std::memory_order_relaxed));
  }
  for (const auto& [k, e] : copy) fn(k, e);
}

// Closes the running window and opens the next at the given time, so no time counts twice: started
// at 100, a snapshot at 160 observes 60 and one at 200 brings it to 100.
persistedDemand demandTracker::snapshot(std::int64_t nowUnixNanos) {
  if (const std::int64_t start = startedUnix.load(); start != 0) {
    std::int64_t window = 0;
    if (__builtin_sub_overflow(nowUnixNanos, start, &window) || window < 0) window = 0;
    observedNanos.fetch_add(window);
    startedUnix.store(nowUnixNanos);
  }
  persistedDemand rec;
  rec.Version = 1;
  rec.SavedUnix = nowUnixNanos;
  rec.Observed = observedNanos.load();
  // A counter past what the reader accepts is left out rather than written
  // for the reader to drop (it takes 2^62 probes to get there).
  const std::int64_t total = total_.load();
  rec.Total = savableCount(total) ? static_cast<double>(total) : 0;
  forEach([&](const std::string& name, const demandCounts& c) {
    const std::int64_t e = c.eq.load(), r = c.rng.load(), d = c.reads.load();
    if (e == 0 && r == 0 && d == 0) return;
    // One count out of range leaves out the whole name, since restore would reject it whole as
    // well.
    if (!savableCount(e) || !savableCount(r) || !savableCount(d)) return;
    rec.Attrs[name] = persistedCounts{static_cast<double>(e), static_cast<double>(r), static_cast<double>(d)};
  });
  rec.Tuples = snapshotTuples();
  return rec;
}

std::vector<persistedTuple> demandTracker::snapshotTuples() const {
  std::vector<std::pair<std::string, std::int64_t>> kept;
  forEachTuple([&](const std::string& key, std::int64_t eq) {
    if (eq >= 1 && savableCount(eq)) kept.emplace_back(key, eq);
  });
  std::sort(kept.begin(), kept.end());
  std::vector<persistedTuple> out;
  out.reserve(kept.size());
  for (const auto& [key, eq] : kept) {
    persistedTuple t;
    std::size_t at = 0;
    while (true) {
      const std::size_t z = key.find('\0', at);
      t.Attrs.emplace_back(key.substr(at, z == std::string::npos ? std::string::npos : z - at));
      if (z == std::string::npos) break;
      at = z + 1;
    }
    t.Eq = static_cast<double>(eq);
    out.push_back(std::move(t));
  }
  return out;
}

// Adds to the live counts instead of replacing them. For a record two half-lives old, a count of
// 100 adds 25. Observed time is added unscaled, and names are taken as already folded.
void demandTracker::restore(const persistedDemand& rec, std::int64_t halfLifeNanos, std::int64_t nowUnixNanos) {
  // A save time so far back that the difference overflows has decayed away.
  std::int64_t elapsed = 0;
  if (__builtin_sub_overflow(nowUnixNanos, rec.SavedUnix, &elapsed)) elapsed = INT64_MAX;
  const double factor = decayFactor(elapsed, halfLifeNanos);
  // After enough half-lives the factor underflows to 0 and the whole record is ignored, its
  // observed time too.
  if (!(factor > 0)) return;
  if (rec.Observed > 0) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(observedNanos.load(), rec.Observed, &sum)) sum = INT64_MAX;
    observedNanos.store(sum);
  }
  if (usableCount(rec.Total)) total_.fetch_add(std::llround(rec.Total * factor));
  for (const auto& [name, c] : rec.Attrs) {
    if (!usableCount(c.Eq) || !usableCount(c.Rng) || !usableCount(c.Reads)) continue;
    const double e = c.Eq * factor, r = c.Rng * factor, d = c.Reads * factor;
    if (e < 0.5 && r < 0.5 && d < 0.5) continue;
    auto en = entry(name);
    en->eq.fetch_add(std::llround(e));
    en->rng.fetch_add(std::llround(r));
    en->reads.fetch_add(std::llround(d));
  }
  restoreTuples(rec.Tuples, factor);
}

void demandTracker::restoreTuples(const std::vector<persistedTuple>& tuples, double factor) {
  for (const persistedTuple& t : tuples) {
    if (!usableCount(t.Eq)) continue;
    const double e = t.Eq * factor;
    if (e < 0.5 || t.Attrs.size() < 2 || t.Attrs.size() > kDemandTupleNames) continue;
    // A zero byte inside a name would split the key into other names.
    if (std::any_of(t.Attrs.begin(), t.Attrs.end(),
                    [](const std::string& n) { return n.find('\0') != std::string::npos; }))
      continue;
    std::string key = tupleKey(t.Attrs);
    // Repeated names in a damaged file may leave fewer than two.
    if (key.find('\0') == std::string::npos) continue;
    std::unique_lock l(mu_);
    auto it = tuples_.find(key);
    if (it == tuples_.end()) {
      // A full table still takes counts for the sets it already has, so the loop goes on instead
      // of ending here.
      if (tupleN_.load(std::memory_order_relaxed) > kDemandTupleMax - 1) continue;
      it = tuples_.emplace(std::move(key), std::make_shared<tupleCounts>()).first;
      tupleN_.fetch_add(1, std::memory_order_relaxed);
    }
    it->second->eq.fetch_add(std::llround(e), std::memory_order_relaxed);
  }
}

}  // namespace rovel::collections
