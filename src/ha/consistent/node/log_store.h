// The engine's durable state in one LMDB file: the current term and vote, the
// log entries, the metadata of the current snapshot and the applied index the
// state machine reached durably.
//
// Threads: writes run on one writer thread in queue order. Every queued write
// that is waiting when the writer wakes goes into one transaction, so many
// appends share one fsync; the callbacks then run on the writer thread, in
// queue order, with the transaction's result. Load and HasState read only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace consistent {

struct LogEntry {
  uint64_t Term = 0;
  uint8_t Type = 0;
  std::string Data;
};

// One entry to write, its payload still owned by the caller.
struct LogEntryView {
  uint64_t Term = 0;
  uint8_t Type = 0;
  std::span<const std::byte> Data;
};

struct SnapshotMeta {
  uint64_t Index = 0;
  uint64_t Term = 0;
  uint64_t ConfIndex = 0;
  std::string Conf;  // the engine's encoded configuration
  std::string File;  // the snapshot file's name under snapshots/
};

struct StoredState {
  uint64_t Term = 0;
  uint64_t Vote = 0;
  std::optional<SnapshotMeta> Snapshot;
  uint64_t StartIndex = 1;  // index of Entries[0]
  std::vector<LogEntry> Entries;
  uint64_t Applied = 0;
};

// The largest payload of one stored entry and the largest stored
// configuration; larger records are refused on write and on read.
inline constexpr size_t kMaxEntrySize = 64u << 20;
inline constexpr size_t kMaxConfSize = 1u << 20;

class LogStore {
 public:
  using Done = std::function<void(base::Status)>;

  // Opens (creating) the file with synchronous writes and starts the writer.
  static base::Result<std::unique_ptr<LogStore>> Open(const std::string& path);
  ~LogStore();

  [[nodiscard]] base::Result<bool> HasState() const;
  // Reads everything back; every record is checked.
  [[nodiscard]] base::Result<StoredState> Load() const;

  // Durable before they return.
  base::Status SetTerm(uint64_t term);  // also clears the vote
  base::Status SetVote(uint64_t vote);
  base::Status SetApplied(uint64_t index);
  // Queued form: durable when done runs.
  void SetAppliedAsync(uint64_t index, Done done);
  // Term 1, no vote and one configuration entry at index 1; refused when
  // any state exists.
  base::Status Bootstrap(std::string_view conf, uint8_t confType);

  // Queued writes. Append's payloads must stay alive until done runs.
  void Append(uint64_t firstIndex, std::vector<LogEntryView> entries, Done done);
  // Removes every entry from index on.
  void Truncate(uint64_t index, Done done);
  // Runs prepare (on the writer, before the transaction; its failure fails
  // the write), then records meta and removes the entries before keepFrom
  // (all entries when keepFrom is past the last).
  void PutSnapshot(SnapshotMeta meta, uint64_t keepFrom, std::function<base::Status()> prepare, Done done);
  // A no-op ordered after every earlier write.
  void Barrier(Done done);

  // Stops the writer after the queued writes and closes the file.
  void Close();

  // Makes every later transaction fail (a full or broken disk, for tests).
  void FailWritesForTest(bool fail);

  struct Op;

 private:
  LogStore() = default;
  base::Status Sync(std::unique_ptr<Op> op);
  void Enqueue(std::unique_ptr<Op> op);
  void WriterLoop();
  base::Status Commit(std::vector<std::unique_ptr<Op>>& ops);

  struct Env;
  std::unique_ptr<Env> env_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Op>> queue_;
  bool stopping_ = false;
  bool failForTest_ = false;
  std::thread writer_;
};

// The record codecs, checked on read (fuzzed).
[[nodiscard]] std::string EncodeEntryRecord(uint64_t term, uint8_t type, std::span<const std::byte> data);
[[nodiscard]] base::Result<LogEntry> DecodeEntryRecord(std::span<const std::byte> rec);
[[nodiscard]] std::string EncodeSnapshotMeta(const SnapshotMeta& m);
[[nodiscard]] base::Result<SnapshotMeta> DecodeSnapshotMeta(std::span<const std::byte> rec);

}  // namespace consistent
