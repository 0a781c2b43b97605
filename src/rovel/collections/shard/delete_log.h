// The delete log of one shard of a store with watches: the keys deleted
// recently, with the commit sequence of each deletion, so that a watch
// resuming from a cursor learns which keys went away while it was gone
// without reading the segments. It keeps at least `cap` deletions and at most
// 2 * cap - 1 once full; every deletion above its horizon is in it, older
// ones may be missing.
//
// Threads: every call is safe from several threads. Writers call record under
// the shard's write lock, so entries arrive in sequence order.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace rovel::collections {

struct DelEntry {
  std::string key;
  std::uint64_t seq = 0;
  friend bool operator==(const DelEntry&, const DelEntry&) = default;
};

class DeleteLog {
 public:
  explicit DeleteLog(std::int64_t cap) : cap_(cap < 1 ? 1 : static_cast<std::size_t>(cap)) {}

  void record(std::string_view key, std::uint64_t seq);
  // Drops every entry: nothing at or below seq can be told from the log.
  void truncate(std::uint64_t seq);
  // Raises the horizon to at least seq.
  void setHorizon(std::uint64_t seq);

  struct Window {
    std::vector<DelEntry> entries;  // from < seq <= to, in log order
    std::uint64_t horizon = 0;
  };
  Window window(std::uint64_t from, std::uint64_t to) const;
  std::size_t size() const;

 private:
  const std::size_t cap_;
  mutable std::mutex mu_;  // guards entries_ and horizon_
  std::vector<DelEntry> entries_;
  std::uint64_t horizon_ = 0;
};

}  // namespace rovel::collections
