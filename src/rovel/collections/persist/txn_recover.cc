#include "rovel/collections/persist/txn_recover.h"

#include <algorithm>

#include "absl/container/flat_hash_map.h"

namespace rovel::collections {

std::vector<std::vector<std::uint64_t>> unfinishedTxnParts(
    const std::vector<std::optional<std::vector<std::pair<TxnMark, std::uint64_t>>>>& marks,
    const std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>& unread,
    const TxnFloors* floors) {
  const std::size_t n = marks.size();
  const auto settled = [&](const TxnPart& p) {
    return floors != nullptr && p.shard < floors->floor.size() && p.seq <= floors->floor[p.shard];
  };
  const auto leftOut = [&](const TxnPart& p) {
    return floors != nullptr && std::binary_search(floors->leftOut.begin(), floors->leftOut.end(), p,
                                                   [](const TxnPart& a, const TxnPart& b) {
                                                     return a.shard != b.shard ? a.shard < b.shard : a.seq < b.seq;
                                                   });
  };
  // Whether shard i has an unread run whose neighbours' sequences (the sound
  // frames before and after it) satisfy fits(before, after).
  const auto hidden = [&](std::uint32_t i, const auto& fits) {
    return i < unread.size() &&
           std::any_of(unread[i].begin(), unread[i].end(), [&](const auto& r) { return fits(r.first, r.second); });
  };
  struct Seen {
    std::vector<TxnPart> parts;  // from a begin mark
    std::vector<std::pair<std::uint32_t, std::uint64_t>> begins;  // shard, sequence
    std::vector<std::uint32_t> ends;
  };
  absl::flat_hash_map<std::uint64_t, Seen> txns;
  for (std::size_t i = 0; i < n; i++) {
    if (!marks[i]) continue;
    for (const auto& [m, seq] : *marks[i]) {
      Seen& s = txns[m.id];
      if (m.begin) {
        if (s.parts.empty()) s.parts = m.parts;
        s.begins.emplace_back(static_cast<std::uint32_t>(i), seq);
      } else {
        s.ends.push_back(static_cast<std::uint32_t>(i));
      }
    }
  }
  std::vector<std::vector<std::uint64_t>> drop(n);
  if (floors != nullptr) {
    for (const TxnPart& p : floors->leftOut)
      if (p.shard < n) drop[p.shard].push_back(p.seq);
  }
  for (const auto& [id, s] : txns) {
    if (s.begins.empty()) continue;  // an end alone: its frames are not known
    bool finished = !s.parts.empty();
    for (const TxnPart& p : s.parts) {
      if (!finished) break;
      if (p.shard >= n || leftOut(p)) {
        finished = false;
      } else if (settled(p)) {
        // Finished everywhere when the floor was settled; its marks may be gone.
      } else if (marks[p.shard]) {
        const auto on = [&](std::uint32_t shard) { return shard == p.shard; };
        // A begin mark follows the frames of earlier commits and comes before
        // its part's records; an end mark follows them, and later commits
        // follow it.
        const bool begun =
            std::any_of(s.begins.begin(), s.begins.end(), [&](const auto& b) { return on(b.first); }) ||
            hidden(p.shard, [&](std::uint64_t before, std::uint64_t after) {
              return before < p.seq && p.seq <= after;
            });
        const bool ended = std::any_of(s.ends.begin(), s.ends.end(), on) ||
                           hidden(p.shard, [&](std::uint64_t before, std::uint64_t after) {
                             return before <= p.seq && p.seq < after;
                           });
        finished = begun && ended;
      }
    }
    if (finished) continue;
    for (const auto& [shard, seq] : s.begins) drop[shard].push_back(seq);
  }
  for (auto& d : drop) {
    std::sort(d.begin(), d.end());
    d.erase(std::unique(d.begin(), d.end()), d.end());
  }
  return drop;
}

}  // namespace rovel::collections
