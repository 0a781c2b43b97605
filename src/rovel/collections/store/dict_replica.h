// Dictionary replicas: copies of every dictionary in use kept in the trailers
// of sealed segment files (three per dictionary, spread over shards, newest
// segments first), and in each sealed segment written with a trained dictionary
// that dictionary's fingerprint. When an open finds segment files naming a
// dictionary whose file is gone, the trailers are searched and the file is
// written back from a replica.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <atomic>
#include <mutex>

#include "base/error.h"
#include "base/fs.h"
#include "rovel/collections/store/dict_registry.h"

namespace rovel::collections {

class Collection;

inline constexpr int kDictReplicaTarget = 3;
inline constexpr int kMaxFingerprintsPerRun = 64;

struct DictReplicaState {
  std::uint32_t ID = 0;
  int Copies = 0;
  int Target = kDictReplicaTarget;
  int Written = 0;
  std::optional<base::Error> Err;
};

struct foundReplica {
  std::string dict;
  std::string from;  // the segment file it came from
};

// The number of directories "0", "1", ... in storeDir, up to the first gap.
[[nodiscard]] int countShardDirs(base::Fs& fs, const std::string& storeDir);
// Whether replica bytes may stand for dictionary id: a zstd dictionary stamped
// with id (or unstamped) that builds a codec.
[[nodiscard]] bool usableDictReplica(std::string_view bytes, std::uint32_t id);
// Searches the segment trailers of shards 0..shardCount-1 for replicas of the
// wanted ids; stops once every id is found.
[[nodiscard]] std::map<std::uint32_t, foundReplica> sweepDictReplicas(
    base::Fs& fs, const std::string& storeDir, int shardCount,
    const std::set<std::uint32_t>& wanted);
// Writes back dicts/<id>.zst from a replica for each id found, installs and
// pins it, and reports each restoration; returns how many were restored.
int restoreDictsFromSegments(base::Fs& fs, const std::string& storeDir, int shardCount,
                             dictReg& reg, const std::vector<std::uint32_t>& ids,
                             const std::function<void(const DictFault&)>& report);

struct dictMismatchTally {
  int segments = 0;
  std::string example;  // the first such segment's path
};

// A directory store's dictionaries: the registry with its pins, and the state
// of the throttled verification and replica runs.
struct storeDictState {
  storeDictState(base::Fs& fs, const Codec* base);
  base::Fs& fs;
  dictReg reg;
  // Unix nanoseconds of the last verification and replica run starts.
  std::atomic<std::int64_t> lastDictVerify{0}, lastDictReplica{0};
  // Serialises replica runs.
  std::mutex dictReplicaMu;
  // Fingerprint mismatches by dictionary id, filled while shards load (before
  // the store is shared) and emptied when reported.
  std::map<std::uint32_t, dictMismatchTally> dictMismatch;
  std::mutex dictMismatchMu;  // shards load side by side
  // The clock of the throttles (Unix nanoseconds); the system clock when empty.
  std::function<std::int64_t()> now;
  [[nodiscard]] std::int64_t clock() const;
};

// At open: loads the registry from <storeDir>/dicts with pins, restores
// dictionaries that segment files name but whose files are gone from the
// trailer replicas, makes the newest dictionary the write codec and gives the
// state to the store. Errors: "load dictionaries: <cause>", or the
// missing-dictionary error (Is ErrMissingDictionary) for ids still missing.
[[nodiscard]] base::Status openDicts(Collection& c, base::Fs& fs, const std::string& storeDir,
                                     const Codec* base);

// The replica run over a store's sealed segments (serialised per store).
std::vector<DictReplicaState> ensureDictReplicas(Collection& c);

}  // namespace rovel::collections
