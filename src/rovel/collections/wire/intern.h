// The intern table: the dictionary of attribute names that the records of one
// store share. Every distinct name, compared by its full Unicode lower-case form,
// gets a dense 32-bit id from 0 upwards; the first spelling seen is the name's
// canonical spelling, and the name's private flag is decided once, when it first
// arrives. Interned-names records hold these ids in place of names.
//
// Every operation is safe from any number of threads at once. Name, IsPrivate, Len
// and Names take no lock and never wait; Intern and LookupID of a spelling already
// known take only a shared lock and allocate nothing; adding a name takes the
// exclusive lock. An id, and the canonical spelling it names, never moves or
// changes once handed out, so views returned by Name stay valid for the table's life.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rovel::wire {

// Turns a name into an id; false when the implementation gives the name no id.
class NameInterner {
 public:
  virtual ~NameInterner() = default;
  virtual std::pair<uint32_t, bool> InternName(std::string_view name) = 0;
};

// A name resolver: an id in, the name and a found flag out. The view must stay
// valid while the caller uses it (the intern table's views live as long as it).
using Resolver = std::function<std::pair<std::string_view, bool>(uint32_t id)>;

// Decides whether a name is private; called once per distinct name, under the
// table's exclusive lock, so it must not call back into the same table.
using PrivacyFunc = std::function<bool(std::string_view name)>;

class InternTable final : public NameInterner {
 public:
  explicit InternTable(PrivacyFunc privacy = nullptr);
  ~InternTable() override;
  InternTable(const InternTable&) = delete;
  InternTable& operator=(const InternTable&) = delete;

  // The id of the name, adding it when new.
  uint32_t Intern(std::string_view name);
  // As Intern; the bytes are copied only when the exact spelling is new.
  uint32_t InternBytes(std::string_view name) { return Intern(name); }
  std::pair<uint32_t, bool> InternName(std::string_view name) override {
    return {Intern(name), true};
  }
  // The id of the name in any letter case, without adding it.
  std::pair<uint32_t, bool> LookupID(std::string_view name) const;

  // The canonical spelling; an empty view and false for an unknown id.
  std::pair<std::string_view, bool> Name(uint32_t id) const;
  bool IsPrivate(uint32_t id) const;
  uint32_t Len() const { return len_.load(std::memory_order_acquire); }
  // A snapshot of all canonical spellings in id order.
  std::vector<std::string> Names() const;

  bool HasPrivacy() const { return static_cast<bool>(privacy_); }
  const PrivacyFunc& Privacy() const { return privacy_; }
  // The table's own Name as a ready-made resolver.
  const Resolver& resolve() const { return resolve_; }

 private:
  struct Entry {
    std::string name;
    bool isPrivate = false;
  };
  struct Maps;
  // Entries live in chunks of 64, 128, 256, ... that are never moved or freed
  // before the table, so readers index them without a lock; 27 chunks hold 2^32.
  static constexpr int kChunks = 28;
  static constexpr uint64_t kFirstChunk = 64;
  const Entry* entryAt(uint32_t id) const;

  PrivacyFunc privacy_;
  Resolver resolve_;
  // Guards maps_, the allocation of chunks, and the writing of new entries.
  mutable std::shared_mutex mu_;
  std::unique_ptr<Maps> maps_;
  std::atomic<Entry*> chunks_[kChunks] = {};
  std::unique_ptr<Entry[]> owned_[kChunks];
  // The number of published entries; an entry is complete before it counts.
  std::atomic<uint32_t> len_{0};
};

std::unique_ptr<InternTable> NewInternTableWithPrivacy(PrivacyFunc privacy);
std::unique_ptr<InternTable> NewInternTable();

}  // namespace rovel::wire
