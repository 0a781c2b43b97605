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

bool DeltaTracker::next(std::uint64_t hash, bool want, bool exists, std::int64_t max) {
  std::lock_guard l(mu_);
  if (depth_.size() >= kMaxTracked) {
    // The forgotten keys' chains are unknown from here on, so each of them is
    // written whole once before it may grow a chain again.
    depth_.clear();
    unknownWhole_ = true;
  }
  auto it = depth_.find(hash);
  const std::int64_t d = it != depth_.end() ? it->second : (unknownWhole_ ? kMustCompose : 0);
  if (want && exists && d < max) {
    depth_.insert_or_assign(hash, d + 1);
    deltas_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  depth_.insert_or_assign(hash, 0);
  fulls_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void DeltaTracker::forget(std::uint64_t hash) {
  std::lock_guard l(mu_);
  // After the deletion the key has no version, so its next write is whole
  // anyway; an entry at depth 0 keeps that known even for unknownWhole.
  if (unknownWhole_) {
    depth_.insert_or_assign(hash, 0);
  } else {
    depth_.erase(hash);
  }
}

void DeltaTracker::mustCompose(std::uint64_t hash) {
  std::lock_guard l(mu_);
  depth_.insert_or_assign(hash, kMustCompose);
}

void DeltaTracker::reset() {
  std::lock_guard l(mu_);
  absl::erase_if(depth_, [](const auto& e) { return e.second != kMustCompose; });
}

std::size_t DeltaTracker::tracked() const {
  std::lock_guard l(mu_);
  return depth_.size();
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
