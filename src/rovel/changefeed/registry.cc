/*
 * Keeps entries in a two-level map, table then subscriber, with entries_ counting them across
 * tables. Ack and Renew reach theirs through entryLocked, which sweeps out expired entries only
 * when a new one is needed and the count has reached max_. Reads skip expired entries without
 * removing them, so one not yet swept comes back with its old acknowledgement when renewed. The
 * Locked helpers expect the caller to hold mu_.
 */
#include "rovel/changefeed/registry.h"

#include <algorithm>
#include <limits>

namespace rovel::changefeed {

Clock::duration MemRegistry::Lease() const {
  return leaseTTL_ > Clock::duration::zero() ? leaseTTL_ : Clock::duration(std::chrono::hours(1));
}

MemRegistry::SubEntry* MemRegistry::entryLocked(std::string_view table, std::string_view subscriber,
                                                Clock::time_point now) {
  if (auto t = tables_.find(table); t != tables_.end()) {
    if (auto s = t->second.find(subscriber); s != t->second.end()) return &s->second;
  }
  if (entries_ >= max_) evictLocked(now);
  if (entries_ >= max_) return nullptr;
  // Looked up after the sweep, which erases this table's map if its last entry has expired and
  // would leave an earlier iterator dangling.
  auto t = tables_.find(table);
  if (t == tables_.end()) t = tables_.emplace(std::string(table), SubMap{}).first;
  ++entries_;
  // A new entry starts with acknowledgement 0 and seen at the clock's epoch, so callers must stamp
  // seen before releasing mu_ or it would count as expired.
  return &t->second.emplace(std::string(subscriber), SubEntry{}).first->second;
}

bool MemRegistry::Ack(std::string_view table, std::string_view subscriber, std::int64_t ackMillis,
                      Clock::time_point now) {
  std::lock_guard lock(mu_);
  SubEntry* e = entryLocked(table, subscriber, now);
  if (e == nullptr) return false;
  // A late 3000 after 5000 leaves 5000 but still renews the lease; a negative first
  // acknowledgement leaves 0.
  e->ack = std::max(e->ack, ackMillis);
  e->seen = now;
  return true;
}

bool MemRegistry::Has(std::string_view table, std::string_view subscriber, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto t = tables_.find(table);
  if (t == tables_.end()) return false;
  auto s = t->second.find(subscriber);
  // An entry seen exactly one lease ago is still live; Floor, Subscribers and evictLocked draw the
  // line at the same point.
  return s != t->second.end() && s->second.seen >= now - Lease();
}

std::int64_t MemRegistry::Entries() {
  std::lock_guard lock(mu_);
  return entries_;
}

void MemRegistry::Renew(std::string_view table, std::string_view subscriber,
                        Clock::time_point now) {
  std::lock_guard lock(mu_);
  // A full registry records no new subscriber; its acknowledgements are refused.
  if (SubEntry* e = entryLocked(table, subscriber, now)) e->seen = now;
}

std::pair<std::int64_t, bool> MemRegistry::Floor(std::string_view table, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto t = tables_.find(table);
  if (t == tables_.end()) return {0, false};
  const auto oldest = now - Lease();
  std::int64_t floor = std::numeric_limits<std::int64_t>::max();
  // Tells a floor of 0, held by a live subscriber that has renewed but not acknowledged, from
  // having no live subscriber.
  bool held = false;
  for (const auto& [name, e] : t->second) {
    if (e.seen < oldest) continue;
    floor = std::min(floor, e.ack);
    held = true;
  }
  return held ? std::pair{floor, true} : std::pair<std::int64_t, bool>{0, false};
}

std::vector<SubStatus> MemRegistry::Subscribers(std::string_view table, Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::vector<SubStatus> out;
  auto t = tables_.find(table);
  if (t == tables_.end()) return out;
  const auto oldest = now - Lease();
  for (const auto& [name, e] : t->second) {
    if (e.seen >= oldest) out.push_back(SubStatus{name, e.ack, e.seen});
  }
  return out;
}

std::int64_t MemRegistry::Evict(Clock::time_point now) {
  std::lock_guard lock(mu_);
  return evictLocked(now);
}

std::int64_t MemRegistry::evictLocked(Clock::time_point now) {
  const auto oldest = now - Lease();
  std::int64_t removed = 0;
  for (auto t = tables_.begin(); t != tables_.end();) {
    removed += static_cast<std::int64_t>(
        std::erase_if(t->second, [&](const auto& kv) { return kv.second.seen < oldest; }));
    t = t->second.empty() ? tables_.erase(t) : std::next(t);
  }
  entries_ -= removed;
  return removed;
}

}  // namespace rovel::changefeed
