/*
 * Gives each name a small id, counted up from 0, with spellings that differ only in case sharing
 * one. Both maps are guarded by mu_, while entries live in chunks that are never moved, so readers
 * by id need no lock. A writer fills the entry, then publishes the new length, and readers check
 * an id against that length before touching its chunk.
 */
#include "rovel/collections/wire/intern.h"

#include <bit>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "rovel/ast/ast.h"

namespace rovel::wire {

struct InternTable::Maps {
  // Every spelling ever interned, so a known spelling is one lookup.
  absl::flat_hash_map<std::string, uint32_t> byExact;
  // One lower-case key per id.
  absl::flat_hash_map<std::string, uint32_t> byFold;
};

namespace {

// abseil here has its own string_view; converting is free.
inline absl::string_view AV(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// Chunk k holds ids [64 * (2^k - 1), 64 * (2^(k+1) - 1)).
inline int ChunkOf(uint64_t id) { return std::bit_width((id >> 6) + 1) - 1; }
// Ids 0 to 63 are in chunk 0, 64 to 191 in chunk 1, and 192 starts chunk 2. Chunk k holds 64 << k
// entries, so the allocation in Intern must use the same first size.
inline uint64_t ChunkStart(int k) { return 64 * ((uint64_t{1} << k) - 1); }

}  // namespace

InternTable::InternTable(PrivacyFunc privacy)
    : privacy_(std::move(privacy)), maps_(std::make_unique<Maps>()) {
  // The callback captures this, so it is tied to the table's address.
  resolve_ = [this](uint32_t id) { return Name(id); };
}

InternTable::~InternTable() = default;

// The id must already be below Len(); beyond that the chunk may not exist.
const InternTable::Entry* InternTable::entryAt(uint32_t id) const {
  const int k = ChunkOf(id);
  const Entry* chunk = chunks_[k].load(std::memory_order_acquire);
  return &chunk[id - ChunkStart(k)];
}

uint32_t InternTable::Intern(std::string_view name) {
  {
    std::shared_lock lock(mu_);
    auto it = maps_->byExact.find(AV(name));
    if (it != maps_->byExact.end()) return it->second;
  }
  std::string folded = ast::LowerName(name);
  std::unique_lock lock(mu_);
  // Looked up again because another thread may have added the name between the two locks.
  if (auto it = maps_->byExact.find(AV(name)); it != maps_->byExact.end()) return it->second;
  uint32_t id;
  if (auto it = maps_->byFold.find(folded); it != maps_->byFold.end()) {
    id = it->second;
  } else {
    id = len_.load(std::memory_order_relaxed);
    const int k = ChunkOf(id);
    Entry* chunk = chunks_[k].load(std::memory_order_relaxed);
    if (chunk == nullptr) {
      owned_[k] = std::make_unique<Entry[]>(kFirstChunk << k);
      chunk = owned_[k].get();
      chunks_[k].store(chunk, std::memory_order_release);
    }
    Entry& e = chunk[id - ChunkStart(k)];
    // The first spelling becomes the id's name: after "Foo", interning "foo" returns the same id
    // and Name still gives "Foo".
    e.name.assign(name);
    // Runs once per id, with the exclusive lock held, so the callback must not call Intern or
    // LookupID on this table.
    e.isPrivate = privacy_ ? privacy_(name) : false;
    // Publishing the length makes the finished entry visible to lock-free readers.
    len_.store(id + 1, std::memory_order_release);
    maps_->byFold.emplace(std::move(folded), id);
  }
  maps_->byExact.emplace(std::string(name), id);
  return id;
}

std::pair<uint32_t, bool> InternTable::LookupID(std::string_view name) const {
  std::shared_lock lock(mu_);
  if (auto it = maps_->byExact.find(AV(name)); it != maps_->byExact.end()) return {it->second, true};
  auto it = maps_->byFold.find(ast::LowerName(name));
  if (it != maps_->byFold.end()) return {it->second, true};
  // 0 is also a real id, so callers must test the flag.
  return {0, false};
}

std::pair<std::string_view, bool> InternTable::Name(uint32_t id) const {
  if (id >= Len()) return {std::string_view(), false};
  return {entryAt(id)->name, true};
}

bool InternTable::IsPrivate(uint32_t id) const {
  if (id >= Len()) return false;
  return entryAt(id)->isPrivate;
}

std::vector<std::string> InternTable::Names() const {
  // The length is read once, so names added meanwhile are left out.
  const uint32_t n = Len();
  std::vector<std::string> out;
  out.reserve(n);
  for (uint32_t id = 0; id < n; ++id) out.push_back(entryAt(id)->name);
  return out;
}

std::unique_ptr<InternTable> NewInternTableWithPrivacy(PrivacyFunc privacy) {
  return std::make_unique<InternTable>(std::move(privacy));
}

std::unique_ptr<InternTable> NewInternTable() { return NewInternTableWithPrivacy(nullptr); }

}  // namespace rovel::wire
