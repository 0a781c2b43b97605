// Settled transaction floors: when the marks of a transaction over several
// shards (shard/txn_mark.h) may be dropped.
//
// A crash open tells a finished transaction from an unfinished one by its
// marks on every shard it names. Maintenance drops frames shard by shard, so
// marks may go only once nothing needs them any more: per shard, a floor at or
// below which every part belongs to a transaction that finished everywhere
// (or that an open left out, listed below). The floors are settled at one cut
// of all shards at once: with every shard's lock held (a commit over several
// shards writes all its parts under all their locks) the commit sequences are
// read, every shard is synced through its own, and only then is the file
// written. Every transaction at or below the cut is therefore durable on every
// shard it names, so an open counts a part at or below its shard's floor as
// held, marks or none (Shard::txnMarkDroppable is the rule maintenance obeys).
//
// An open that leaves out a transaction lists its parts here before the floors
// pass them: the floor then covers those parts too, and every later open leaves
// them out again, whatever marks remain. A listed part is pruned once no
// segment of its shard can hold a frame of its sequence.
//
// "txn.floor" in the store directory, little-endian, written whole
// (WriteFileAtomic):
//   "TXFL" | u32 version 1 | u32 n | n x u64 floor |
//   u32 m | m x (u32 shard | u64 seq) | u32 crc32 of everything before
// A store without the file (written before it existed) has floors of 0: every
// mark is needed, as then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "rovel/collections/shard/txn_mark.h"

namespace rovel::collections {

class Collection;

inline constexpr const char* kTxnFloorFile = "txn.floor";
// More listed parts than this is not a file of ours.
inline constexpr std::size_t kMaxTxnLeftOut = 1 << 20;

struct TxnFloors {
  std::vector<std::uint64_t> floor;  // per shard
  std::vector<TxnPart> leftOut;      // ascending (shard, seq)
};

[[nodiscard]] std::string encodeTxnFloors(const TxnFloors& f);
// nullopt when the bytes are not a sound file for n shards.
[[nodiscard]] std::optional<TxnFloors> decodeTxnFloors(std::string_view b, std::size_t n);
// The store's floors: n zeros and nothing listed when the file is missing. A
// file that is there but does not check is an error (the open must not guess).
[[nodiscard]] base::Result<TxnFloors> readTxnFloors(base::Fs& fs, const std::string& dir, std::size_t n);

// Settles the floors of an opened mutable store with several durable shards at
// one cut (see above), pruning the listed parts, and writes the file; the
// shards take the new floors once it is written. False when a sync or the
// write failed (the floors stay as they were). Callers hold the store's
// maintenance lock (or open it).
bool settleTxnFloors(Collection& c, base::Fs& fs, const std::string& dir);

}  // namespace rovel::collections
