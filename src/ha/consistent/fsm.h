// FSM: the state machine of the consensus group. It applies each committed
// batch to the catalog, table by table in the order the batch first names
// them, one table transaction each; it writes snapshots of the catalog to
// files and restores the catalog from them.
//
// Two kinds of failure are kept apart. A refusal that every node meets alike
// (a batch that does not decode, a record or expression that does not parse,
// an unknown op kind, a value the store refuses for its size or depth) is the
// entry's response and the entry counts as applied. A failure of this node
// alone (I/O, a failed sync, a full disk, a table that cannot be opened here)
// is not: the state machine halts, refuses every later entry and snapshot,
// and tells its owner, so that a restart replays the entry.
//
// Commits are made without waiting for durability; Sync makes every table
// touched since the last Sync durable, and the owner records the applied
// index only after it. At start, entries at or below that index are skipped
// and a snapshot at or below it is not restored: re-applying a suffix is
// harmless (each op is an assignment), but skipping saves the work and never
// moves a value back.
//
// Threads: the engine calls apply, snapshot and restore from one thread; Sync
// runs on that thread too. Halted and HaltError may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "ha/consistent/consistent.h"

struct raft_fsm;
struct raft_buffer;

namespace rovel::db {
class Catalog;
class DB;
}  // namespace rovel::db

namespace consistent {

struct FSMConfig {
  rovel::db::Catalog* Catalog = nullptr;  // required; outlives the state machine
  std::string DefaultTable = "ads";
  // The raft directory: snapshot files go to its snapshots/ folder.
  std::string DataDir;
  // The index of the entry apply is called for; none: entries are not
  // skipped (SkipThrough is ignored).
  std::function<std::uint64_t()> EntryIndex;
  // Entries at or below this index are already applied durably.
  std::uint64_t SkipThrough = 0;
  // Told once, on the engine's thread, when a local failure halts the machine.
  std::function<void(const base::Error&)> OnHalt;
  // File system of the snapshot files; none: the real one.
  base::Fs* Fs = nullptr;
};

// The outcome of one command entry: a local failure (outer error: not
// applied, the machine halted), else the entry's response (an inner error
// every node meets alike, or none).
using ApplyOutcome = base::Result<std::optional<base::Error>>;

class FSM {
 public:
  explicit FSM(FSMConfig cfg);
  ~FSM();
  FSM(const FSM&) = delete;
  FSM& operator=(const FSM&) = delete;

  // The adapter handed to the engine (version 1: apply, snapshot, restore).
  // apply stores nullptr or `new base::Error` in *result; the engine's owner
  // frees it. A halted machine answers non-zero to apply and snapshot.
  raft_fsm* Raft() { return raft_.get(); }

  // Applies one command entry (the bytes of an encoded batch).
  ApplyOutcome ApplyEntry(std::string_view data);
  // Makes every table touched since the last Sync durable. A failure halts.
  [[nodiscard]] base::Status Sync();

  // Writes a snapshot of the catalog into a new synced file under
  // DataDir/snapshots/ and returns its path. Refused when halted.
  [[nodiscard]] base::Result<std::string> WriteSnapshot();
  // Restores the catalog from a file WriteSnapshot wrote (here or on a peer):
  // each table it names ends equal to it, a table it does not name ends
  // empty. Skipped when the file's index is at or below SkipThrough. A
  // failure halts.
  [[nodiscard]] base::Status RestoreFile(const std::string& path);

  // Sets SkipThrough; before the engine starts.
  void SetSkipThrough(std::uint64_t index) {
    cfg_.SkipThrough = index;
    lastIndex_ = index;
  }

  bool Halted() const { return halted_.load(); }
  std::optional<base::Error> HaltError() const;
  // The index of the last entry applied (or restored), as EntryIndex gave it.
  std::uint64_t LastIndex() const { return lastIndex_; }

 private:
  ApplyOutcome applyTable(const std::string& table, const std::vector<const Op*>& ops);
  base::Error halt(base::Error err);

  FSMConfig cfg_;
  base::Fs* fs_;
  std::unique_ptr<raft_fsm> raft_;
  // Tables written since the last Sync (engine thread only).
  std::map<std::string, std::shared_ptr<rovel::db::DB>, std::less<>> touched_;
  std::uint64_t lastIndex_ = 0;  // engine thread only
  std::atomic<bool> halted_{false};
  mutable std::mutex mu_;             // guards haltErr_
  std::optional<base::Error> haltErr_;
};

}  // namespace consistent
