#include "rovel/collections/store/demand.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/ascii.h"

namespace rovel::collections {

namespace {

std::int64_t scaled(std::int64_t v, double factor) {
  return static_cast<std::int64_t>(std::llround(static_cast<double>(v) * factor));
}

bool rangeOp(std::string_view op) {
  return op == "<" || op == "<=" || op == ">" || op == ">=" || op == "!<" || op == "!<=" || op == "!>" || op == "!>=";
}

}  // namespace

demandTracker::demandTracker(std::int64_t nowUnixNanos) {
  startedUnix.store(nowUnixNanos);
  lastDecayUnix.store(nowUnixNanos);
}

std::string demandTracker::fold(std::string_view name) { return base::AsciiLower(name); }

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
  if (!e) e = std::make_shared<demandCounts>();
  return e;
}

void demandTracker::record(const std::vector<vm::Probe>& probes) {
  if (!probes.empty()) total_.fetch_add(static_cast<std::int64_t>(probes.size()), std::memory_order_relaxed);
  for (const vm::Probe& p : probes) {
    if (p.Attr.empty()) continue;
    auto e = entry(fold(p.Attr));
    (rangeOp(p.Op) ? e->rng : e->eq).fetch_add(1, std::memory_order_relaxed);
  }
  recordTuple(probes);
}

void demandTracker::recordReads(const std::vector<std::string>& names) {
  for (const std::string& n : names) entry(fold(n))->reads.fetch_add(1, std::memory_order_relaxed);
}

void demandTracker::recordTuple(const std::vector<vm::Probe>& probes) {
  if (probes.size() < 2) return;
  std::vector<std::string> names;
  for (const vm::Probe& p : probes) {
    if ((p.Op != "==" && p.Op != "in") || p.Vals.size() != 1) continue;
    std::string f = fold(p.Attr);
    if (std::find(names.begin(), names.end(), f) != names.end()) continue;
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
  if (tupleN_.load(std::memory_order_relaxed) > kDemandTupleMax - 1) return;
  std::unique_lock l(mu_);
  auto& e = tuples_[key];
  if (!e) {
    e = std::make_shared<tupleCounts>();
    tupleN_.fetch_add(1, std::memory_order_relaxed);
  }
  e->eq.fetch_add(1, std::memory_order_relaxed);
}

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
    if (std::abs(e) < 0.5 && std::abs(r) < 0.5 && std::abs(d) < 0.5) {
      it = m_.erase(it);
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

double demandTracker::decayFactor(std::int64_t elapsedNanos, std::int64_t halfLifeNanos) {
  if (elapsedNanos <= 0 || halfLifeNanos <= 0) return 1;
  return std::pow(0.5, static_cast<double>(elapsedNanos) / static_cast<double>(halfLifeNanos));
}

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

}  // namespace rovel::collections
