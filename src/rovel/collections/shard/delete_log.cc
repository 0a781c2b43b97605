#include "rovel/collections/shard/delete_log.h"

#include <algorithm>

namespace rovel::collections {

void DeleteLog::record(std::string_view key, std::uint64_t seq) {
  std::lock_guard l(mu_);
  entries_.push_back(DelEntry{std::string(key), seq});
  if (entries_.size() < 2 * cap_) return;
  // Trimmed in one go at twice the capacity, so each deletion is copied at
  // most once more.
  const std::size_t drop = entries_.size() - cap_;
  horizon_ = std::max(horizon_, entries_[drop - 1].seq);
  std::vector<DelEntry> kept(std::make_move_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(drop)),
                             std::make_move_iterator(entries_.end()));
  entries_ = std::move(kept);
}

void DeleteLog::truncate(std::uint64_t seq) {
  std::lock_guard l(mu_);
  entries_.clear();
  entries_.shrink_to_fit();
  horizon_ = std::max(horizon_, seq);
}

void DeleteLog::setHorizon(std::uint64_t seq) {
  std::lock_guard l(mu_);
  horizon_ = std::max(horizon_, seq);
}

DeleteLog::Window DeleteLog::window(std::uint64_t from, std::uint64_t to) const {
  std::lock_guard l(mu_);
  Window w;
  w.horizon = horizon_;
  // Entries are in sequence order: find the first above from.
  auto it = std::upper_bound(entries_.begin(), entries_.end(), from,
                             [](std::uint64_t v, const DelEntry& e) { return v < e.seq; });
  for (; it != entries_.end() && it->seq <= to; ++it) w.entries.push_back(*it);
  return w;
}

std::size_t DeleteLog::size() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

}  // namespace rovel::collections
