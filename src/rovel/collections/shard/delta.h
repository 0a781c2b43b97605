// Delta records: the rewrite of a record that changes a few attributes can be
// stored as a frame (delta flag) whose body is an encoded record holding only
// the changed attributes. A key's version is then its newest whole record
// followed by the deltas written after it; the tracker bounds that chain by
// deciding, per write, whether it may be a delta.
//
// A directory that may hold delta frames says so with the marker file
// "deltamode" (the single byte "2"), written durably before its first delta.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/error.h"
#include "rovel/ast/ast.h"

namespace rovel::collections {

class Segment;

inline constexpr char kDeltaModeFile[] = "deltamode";
inline constexpr std::string_view kDeltaModeMarker = "2";

// Whether a marker file's content (white space around it ignored) is the one
// this build writes; otherwise the refusal that names what the file holds.
[[nodiscard]] base::Status checkDeltaMarker(std::string_view content);

// Per-key chain depth, keyed by the key's 64-bit hash (keys sharing a hash
// share a depth). Safe for concurrent use: the map is cut into stripes by
// hash, each under a lock of its own, so that the writers preparing a large
// commit on several threads do not queue on one lock for every record; only
// emptying the full map takes them all.
class DeltaTracker {
 public:
  static constexpr std::size_t kMaxTracked = 1'048'576;
  static constexpr std::int64_t kMustCompose = INT64_MAX;

  // unknownWhole: keys absent from the map may already have chains (a store
  // reopened with deltas in it), so their first write must be whole.
  explicit DeltaTracker(bool unknownWhole = false) : unknownWhole_(unknownWhole) {}

  // Whether this write of the key is a delta: only when a delta is wanted, the
  // key has a stored version and its chain is shorter than max.
  bool next(std::uint64_t hash, bool want, bool exists, std::int64_t max);
  // The key was deleted: its next version starts a new chain.
  void forget(std::uint64_t hash);
  // The key's next write must be whole.
  void mustCompose(std::uint64_t hash);
  // Every chain was rewritten whole: depths restart, but the marks that force
  // a key's next write to be whole are kept (such a key could not be rewritten).
  void reset();

  std::size_t tracked() const { return size_.load(std::memory_order_relaxed); }
  std::int64_t deltas() const { return deltas_.load(std::memory_order_relaxed); }
  std::int64_t fulls() const { return fulls_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kStripes = 64;
  struct alignas(64) stripe {
    std::mutex mu;  // guards depth
    absl::flat_hash_map<std::uint64_t, std::int64_t> depth;
  };
  stripe& stripeOf(std::uint64_t hash) {
    // The high bits of a multiplicative mix: keys' hashes may differ only low.
    return stripes_[(hash * 0x9E3779B97F4A7C15ull) >> 58];
  }
  // Sets the key's depth in s (whose lock the caller holds), counting a new entry.
  void setDepth(stripe& s, std::uint64_t hash, std::int64_t d);
  // Empties every stripe once the entries reach kMaxTracked; the caller holds no stripe's lock.
  void emptyWhenFull();

  std::array<stripe, kStripes> stripes_;
  std::atomic<std::size_t> size_{0};  // entries over all stripes, changed under their locks
  // Set only with every stripe's lock held; read under any one of them.
  std::atomic<bool> unknownWhole_;
  std::atomic<std::int64_t> deltas_{0};
  std::atomic<std::int64_t> fulls_{0};
};

// The delta of a changed record: its attributes named in changed (ASCII case
// folded), in record order. Null when the record is null, nothing changed, or
// a changed name is missing from the record (a removal needs a whole record).
ast::RovelPtr deltaAd(const ast::RovelPtr& record, const std::vector<std::string>& changed);

// Applies delta onto base in place: each attribute of the delta, in order,
// replaces the base's attribute of the same name (case folded) or is added.
// Nothing happens when either is null.
void mergeDelta(ast::Rovel* base, const ast::Rovel* delta);

// Whether seg (may be null) holds a current delta frame. The caller holds the
// lock of seg's shard or a pin of seg.
bool segHasLiveDelta(const Segment* seg);
// Whether the sound frame at off of arena is a current delta frame.
bool frameIsLiveDelta(std::string_view arena, std::uint32_t off);

// Process-wide counts of how patches were stored (never reset).
struct DeltaPatchCounters {
  std::atomic<std::uint64_t> wholeRemoves{0};   // the patch removes names
  std::atomic<std::uint64_t> wholeBound{0};     // the chain reached its bound
  std::atomic<std::uint64_t> wholeNoBase{0};    // the key had no stored version
  std::atomic<std::uint64_t> wholeCannot{0};    // the store writes no deltas
  std::atomic<std::uint64_t> unreadableBase{0}; // refused: the base cannot be read
  std::array<std::atomic<std::uint64_t>, 16> unreadableBy{};  // by read reason
};
DeltaPatchCounters& deltaPatchCounters();
// Counts one patch refused because its base could not be read, overall and
// under the read reason.
void countUnreadableBase(std::uint8_t why);

}  // namespace rovel::collections
