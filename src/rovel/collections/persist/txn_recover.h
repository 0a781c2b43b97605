// Which parts of transactions over several shards to leave out at open: a
// transaction is finished when every shard its begin mark names holds both its
// begin and its end mark (txn_mark.h). The parts of an unfinished one are left
// out on every shard that holds them. A shard whose directory came from the
// snapshot of a clean close counts as holding its parts: every transaction
// had finished by then, and one an earlier open left out was left out of that
// snapshot too.
//
// A shard cut short by damage is read past the damage for its marks. A mark
// it lacks counts as held when a run of it that could not be read lies where
// that mark would be (between sound frames of sequences that allow it), so
// that damage on one shard does not take the parts on the others with it (the
// damage is reported as such); a torn frame within the part, followed only
// by the part's own frames, hides no mark.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "rovel/collections/persist/txn_floor.h"
#include "rovel/collections/shard/txn_mark.h"

namespace rovel::collections {

// marks[i]: the marks found on shard i with the sequences they were written
// at, or nullopt when shard i was not walked (its snapshot was installed).
// unread[i] (when there is one): the runs of shard i that could not be read,
// as the sequences of the sound frames before and after each.
// floors (persist/txn_floor.h, when given): a part at or below its shard's
// settled floor is held, whatever marks maintenance has dropped since; the
// parts floors.leftOut lists were left out by an earlier open and are left out
// again, with every part of a transaction that names one of them.
// The result: per shard, the ascending sequences whose frames are left out.
[[nodiscard]] std::vector<std::vector<std::uint64_t>> unfinishedTxnParts(
    const std::vector<std::optional<std::vector<std::pair<TxnMark, std::uint64_t>>>>& marks,
    const std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>& unread = {},
    const TxnFloors* floors = nullptr);

}  // namespace rovel::collections
