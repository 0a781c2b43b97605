#include "rovel/collections/shard/delta.h"

#include <algorithm>
#include <absl/container/flat_hash_set.h>

#include "base/ascii.h"
#include "base/format.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

char foldASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = foldASCII(c);
  return out;
}

}  // namespace

base::Status checkDeltaMarker(std::string_view content) {
  const std::string_view m = base::TrimSpace(content);
  if (m == kDeltaModeMarker) return {};
  // The message shows at most a short prefix of a file that is not ours.
  constexpr std::size_t kShown = 64;
  std::string shown = base::Quote(m.substr(0, kShown));
  if (m.size() > kShown) shown.insert(shown.size() - 1, "...");
  return std::unexpected(base::Error::New(
      "collections: store contains pre-release delta records (deltamode marker " + shown +
      ") that this build cannot read; it was written by an unreleased build of the "
      "delta-records branch and must be rebuilt"));
}

void DeltaTracker::setDepth(stripe& s, std::uint64_t hash, std::int64_t d) {
  auto [it, added] = s.depth.try_emplace(hash, d);
  if (added) {
    size_.fetch_add(1, std::memory_order_relaxed);
  } else {
    it->second = d;
  }
}

void DeltaTracker::emptyWhenFull() {
  if (size_.load(std::memory_order_relaxed) < kMaxTracked) return;
  std::array<std::unique_lock<std::mutex>, kStripes> all;
  for (std::size_t i = 0; i < kStripes; ++i) all[i] = std::unique_lock(stripes_[i].mu);
  if (size_.load(std::memory_order_relaxed) < kMaxTracked) return;  // another writer emptied it
  // The forgotten keys' chains are unknown from here on, so each of them is
  // written whole once before it may grow a chain again.
  for (auto& s : stripes_) s.depth.clear();
  size_.store(0, std::memory_order_relaxed);
  unknownWhole_.store(true, std::memory_order_relaxed);
}

bool DeltaTracker::next(std::uint64_t hash, bool want, bool exists, std::int64_t max) {
  emptyWhenFull();
  stripe& s = stripeOf(hash);
  std::lock_guard l(s.mu);
  auto it = s.depth.find(hash);
  const std::int64_t d =
      it != s.depth.end() ? it->second : (unknownWhole_.load(std::memory_order_relaxed) ? kMustCompose : 0);
  if (want && exists && d < max) {
    setDepth(s, hash, d + 1);
    deltas_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  fulls_.fetch_add(1, std::memory_order_relaxed);
  if (!unknownWhole_.load(std::memory_order_relaxed)) {
    // An absent key is at depth 0 already: a bulk load of new keys adds no
    // entries (nor fills the map, which would make every key unknown).
    if (it != s.depth.end()) {
      s.depth.erase(it);
      size_.fetch_sub(1, std::memory_order_relaxed);
    }
    return false;
  }
  setDepth(s, hash, 0);
  return false;
}

void DeltaTracker::forget(std::uint64_t hash) {
  stripe& s = stripeOf(hash);
  std::lock_guard l(s.mu);
  // After the deletion the key has no version, so its next write is whole
  // anyway; an entry at depth 0 keeps that known even for unknownWhole.
  if (unknownWhole_.load(std::memory_order_relaxed)) {
    setDepth(s, hash, 0);
  } else if (s.depth.erase(hash) > 0) {
    size_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void DeltaTracker::mustCompose(std::uint64_t hash) {
  stripe& s = stripeOf(hash);
  std::lock_guard l(s.mu);
  setDepth(s, hash, kMustCompose);
}

void DeltaTracker::reset() {
  for (auto& s : stripes_) {
    std::lock_guard l(s.mu);
    const std::size_t before = s.depth.size();
    absl::erase_if(s.depth, [](const auto& e) { return e.second != kMustCompose; });
    size_.fetch_sub(before - s.depth.size(), std::memory_order_relaxed);
  }
}

ast::RovelPtr deltaAd(const ast::RovelPtr& record, const std::vector<std::string>& changed) {
  if (!record || changed.empty()) return nullptr;
  absl::flat_hash_set<std::string> want;
  for (const auto& n : changed) want.insert(lowerASCII(n));
  auto out = std::make_shared<ast::Rovel>();
  // The delta lists its attributes in canonical order whatever order the
  // caller's tree has; the canonical list also settles a name written twice.
  const ast::RovelPtr canonical = rovel::Rovel::NewView(record)->canonical();
  for (const auto& a : canonical->Attributes) {
    auto it = want.find(lowerASCII(a->Name));
    if (it == want.end()) continue;
    out->Attributes.push_back(a);
    want.erase(it);
  }
  if (!want.empty()) return nullptr;
  return out;
}

void mergeDelta(ast::Rovel* base, const ast::Rovel* delta) {
  if (base == nullptr || delta == nullptr) return;
  for (const auto& a : delta->Attributes) {
    auto it = std::find_if(base->Attributes.begin(), base->Attributes.end(),
                           [&](const auto& x) { return base::AsciiEqualFold(x->Name, a->Name); });
    if (it != base->Attributes.end()) {
      *it = a;
    } else {
      base->Attributes.push_back(a);
    }
  }
}

DeltaPatchCounters& deltaPatchCounters() {
  static DeltaPatchCounters c;
  return c;
}

void countUnreadableBase(std::uint8_t why) {
  DeltaPatchCounters& cnt = deltaPatchCounters();
  cnt.unreadableBase.fetch_add(1, std::memory_order_relaxed);
  if (why < cnt.unreadableBy.size()) cnt.unreadableBy[why].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace rovel::collections
