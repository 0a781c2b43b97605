// Which attributes the store seals, and the questions keyless readers ask.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/format.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/private_attrs.h"

namespace rovel::collections {

// Private names are sealed whatever the configuration says. The flag lets a store with no
// configured names skip loading the shared set.
bool Collection::shouldEncrypt(std::string_view name) const {
  if (IsPrivateAttribute(name)) return true;
  if (!encAny_.load(std::memory_order_acquire)) return false;
  const auto set = encAttrs_.load(std::memory_order_acquire);
  return foldedHas(set.get(), name);
}

// The flag goes up before a non-empty set is swapped in and comes down only after an empty one is.
// In the other order, shouldEncrypt could see a false flag while the new names were already
// published, and report a sealed attribute as open.
std::shared_ptr<const FoldedSet> Collection::publishEncAttrs(std::shared_ptr<const FoldedSet> next) {
  const bool any = next && !next->empty();
  if (any) encAny_.store(true, std::memory_order_release);
  auto prev = encAttrs_.exchange(std::move(next), std::memory_order_acq_rel);
  if (!any) encAny_.store(false, std::memory_order_release);
  encVer_.fetch_add(1, std::memory_order_acq_rel);
  return prev;
}

bool Collection::keylessHides(std::string_view name) const {
  return SealsValues() && shouldEncrypt(name);
}

// Gives the same answer as keylessHides, but looks at the first letter before the costlier
// private-name check. "Owner" goes straight to the configured set. A private name with a new first
// letter must have it added here, or the two methods disagree.
bool Collection::keylessHidesBytes(std::string_view name) const {
  if (!SealsValues()) return false;
  if (!name.empty()) {
    // Every private name starts with one of these letters.
    const char f = name.front();
    if ((f == 'C' || f == 'T' || f == '_' || f == 'c' || f == 't') && IsPrivateAttribute(name))
      return true;
  }
  if (!encAny_.load(std::memory_order_acquire)) return false;
  const auto set = encAttrs_.load(std::memory_order_acquire);
  return foldedHas(set.get(), name);
}

bool Collection::keylessHidesAny(const NameList& names) const {
  if (!SealsValues()) return false;
  return std::any_of(names.begin(), names.end(),
                     [this](const std::string& n) { return shouldEncrypt(n); });
}

// Errs towards sealed: without an intern table, or with an id the table can't name, the answer is
// true.
bool Collection::anySealedAttr(const std::vector<std::uint32_t>& ids) const {
  if (ids.empty()) return false;
  if (!intern_) return true;
  for (std::uint32_t id : ids) {
    auto [name, ok] = intern_->Name(id);
    if (!ok || shouldEncrypt(name)) return true;
  }
  return false;
}

base::Status Collection::checkNotIndexed(const NameList& names) const {
  if (names.empty()) return {};
  std::vector<std::string> indexed;
  for (const auto* list : {&indexedCat_, &indexedVal_}) {
    for (const auto& n : *list) {
      indexed.push_back(n);
      const auto dot = n.find('.');
      if (dot == std::string::npos) continue;
      // The first part of a dotted path whose parts are all non-empty.
      std::string_view rest(n);
      bool allParts = true;
      while (true) {
        const auto d = rest.find('.');
        if (rest.substr(0, d).empty()) allParts = false;
        if (d == std::string_view::npos) break;
        rest.remove_prefix(d + 1);
      }
      // "owner.name" blocks both itself and "owner", since the index would hold part of that
      // attribute's value. "a..b" has an empty part and blocks only its full spelling.
      if (allParts) indexed.push_back(n.substr(0, dot));
    }
  }
  const auto set = foldedSet(indexed);
  for (const auto& n : names) {
    if (set && set->contains(foldName(n))) {
      return std::unexpected(base::Error::New("collections: attribute " + base::Quote(n) +
                                              " cannot be both encrypted and indexed"));
    }
  }
  return {};
}

// Lists the configured set in folded form. Private attributes sealed by shouldEncrypt alone don't
// appear.
NameList Collection::EncryptedAttrNames() const {
  const auto set = encAttrs_.load(std::memory_order_acquire);
  if (!set || set->empty()) return {};
  NameList out(set->begin(), set->end());
  std::sort(out.begin(), out.end());
  return out;
}

base::Status Collection::SetEncryptedAttrs(const NameList& names) {
  if (!sealer_) {
    return std::unexpected(
        base::Error::New("collections: encryption at rest is not enabled (no data key)"));
  }
  VELMAR_TRY(checkNotIndexed(names));
  auto next = foldedSet(names);
  std::shared_ptr<const FoldedSet> prev;
  {
    // The marker is narrowed and the set published under one lock, so two callers can't interleave
    // these steps.
    std::lock_guard lock(sealMarkerMu_);
    narrowSealMarkerLocked(next.get());
    prev = publishEncAttrs(next);
  }
  bool gained = false;
  if (next) {
    for (const auto& n : *next) {
      if (!prev || !prev->contains(n)) {
        gained = true;
        break;
      }
    }
  }
  // Going from {a, b} to {b, c} gains c and bumps the generation; shrinking to {b} doesn't.
  // encVer_ moves in both cases.
  if (gained) sealGen_.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

// Tests used bytes, not live keys, and locks one shard at a time, so it's no snapshot across
// shards.
bool Collection::storeHoldsNoRecords() const {
  for (const auto& s : shards_) {
    std::shared_lock lock(s->mu());
    for (const auto& seg : s->segs()) {
      if (seg && seg->used() > 0) return false;
    }
  }
  return true;
}

}  // namespace rovel::collections
