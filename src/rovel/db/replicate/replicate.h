// Replication sinks: apply a stream of changes taken from a table watch (of
// this server or of another one) to a local mutable table or archive table,
// and keep the watch position in a cursor store, so that a restarted stream
// resumes after the last position the sink committed.
//
// Change is the one record that carries a change between a watch, the sinks
// and the HTTP change feed. A feeder reads Cursor() each time it starts or
// restarts its watch and hands every change to Apply in stream order, one at
// a time. The table and archive sinks commit the cursor of the last change
// they applied, after making their writes durable, at each "synced" change,
// Flush and session end (DurableCursor). Changes applied after the last
// commit arrive again after a restart and are applied again: upserts and
// deletes of a table are idempotent, an archive keeps the duplicate appends.
//
// Threads: Apply is called by one feeder at a time; Cursor() may be called
// from any thread meanwhile. MemCursorStore is safe from any thread;
// FileCursorStore expects one writer per file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/store/watch.h"

namespace rovel::db {
class DB;
class ArchiveTable;
}  // namespace rovel::db

namespace rovel::replicate {

// What a change does: "upsert", "delete", "reset", "synced", "gap"; any other
// value passes through a sink without effect.
using Kind = std::string;
inline constexpr std::string_view kUpsert = "upsert";
inline constexpr std::string_view kDelete = "delete";
inline constexpr std::string_view kReset = "reset";
inline constexpr std::string_view kSynced = "synced";
inline constexpr std::string_view kGap = "gap";

// For a reset, the name of the watch's reset reason ("none", "initial",
// "epoch", "retention", "ahead", "cursor-invalid"); empty otherwise.
using ResetReason = std::string;

// The attribute the sinks add, naming the source, to an upserted record
// that has none.
inline constexpr std::string_view kSrcAttr = "Src";

struct Change {
  replicate::Kind Kind;
  std::string Src;     // the source the change comes from
  std::uint64_t Ver = 0;  // numbered by the producer, in its order
  std::string Key;
  ast::RovelPtr Ad;    // the record of an upsert; none otherwise
  std::string Cursor;  // the watch position after this change, opaque here
  std::int64_t TS = 0;  // a producer's time stamp, where it has one
  std::int64_t FromMillis = 0;  // a gap's start
  std::int64_t ToMillis = 0;    // a gap's end
  replicate::ResetReason Reason;
};

// One watch event as a change; none (false) for an event that carries none
// (lagged, or an unknown kind). The stamp is not carried.
std::pair<Change, bool> ChangeFromWatch(const collections::WatchEvent& e, std::string_view src,
                                        std::uint64_t ver);

// Bytes kept beside a cursor: the archive sink's digests of what it
// appended (see ArchiveSink). Written at the sink's flushes, after the
// archive's sync and before the cursor commit, so they never vouch for an
// unsynced record.
class DigestStore {
 public:
  // The file is refused past this size (as the remembered set is bounded).
  static constexpr std::size_t kMaxBytes = 64u << 20;
  virtual ~DigestStore() = default;
  // Everything kept; empty when nothing is.
  [[nodiscard]] virtual base::Result<std::string> Load() = 0;
  // Adds bytes at the end, durably.
  [[nodiscard]] virtual base::Status Append(std::string_view bytes) = 0;
  // Replaces everything, crash-safely: a crash leaves the old or the new bytes.
  [[nodiscard]] virtual base::Status Replace(std::string_view bytes) = 0;
  // Where the bytes live, for log lines.
  virtual std::string Where() const = 0;
};

class CursorStore {
 public:
  virtual ~CursorStore() = default;
  [[nodiscard]] virtual base::Result<std::string> Load() = 0;
  [[nodiscard]] virtual base::Status Save(std::string_view cursor) = 0;
  // The digests kept beside the cursor; none: digests live in memory only.
  virtual DigestStore* Digests() { return nullptr; }
};

// The digests in a file (FileCursorStore's path + ".digests").
struct FileDigestStore final : DigestStore {
  explicit FileDigestStore(std::string path, base::Fs* fs = nullptr) : path_(std::move(path)), fs_(fs) {}
  base::Result<std::string> Load() override;
  base::Status Append(std::string_view bytes) override;
  base::Status Replace(std::string_view bytes) override;
  std::string Where() const override { return path_; }

 private:
  base::Fs& fs() const;
  std::string path_;
  base::Fs* fs_;  // none: the real file system
};

struct MemDigestStore final : DigestStore {
  base::Result<std::string> Load() override;
  base::Status Append(std::string_view bytes) override;
  base::Status Replace(std::string_view bytes) override;
  std::string Where() const override { return "memory"; }

 private:
  std::mutex mu;  // guards bytes
  std::string bytes;
};

// The cursor's bytes alone in one file: no header, length or checksum. A
// missing file is an empty cursor. Save replaces the file crash-safely: a
// crash leaves the previous cursor or the new one, and a failed save leaves
// the previous one.
struct FileCursorStore final : CursorStore {
  // A cursor file larger than this is refused rather than read, and a longer
  // cursor is refused rather than saved (cursors come from a peer's watch).
  static constexpr std::size_t kMaxBytes = 1 << 20;

  explicit FileCursorStore(std::string path, base::Fs* fs = nullptr)
      : path_(std::move(path)), fs_(fs), digests_(path_ + ".digests", fs) {}
  base::Result<std::string> Load() override;
  base::Status Save(std::string_view cursor) override;
  DigestStore* Digests() override { return &digests_; }
  const std::string& Path() const { return path_; }

 private:
  base::Fs& fs() const;
  std::string path_;
  base::Fs* fs_;  // none: the real file system
  FileDigestStore digests_;
};

struct MemCursorStore final : CursorStore {
  base::Result<std::string> Load() override;
  base::Status Save(std::string_view cursor) override;
  DigestStore* Digests() override { return &digests; }

 private:
  std::mutex mu;  // guards cur
  std::string cur;
  MemDigestStore digests;
};

// A digest of a record as an archive sink appended it. Two independent
// 64-bit hashes and the length, so that a different record is never taken
// for one the archive holds.
struct RecordDigest {
  std::uint64_t a = 0, b = 0;
  std::uint64_t n = 0;
  bool operator==(const RecordDigest&) const = default;
};

// The digests an archive sink remembers, per source key, and their memory
// cost (key bytes plus a fixed cost a key).
struct DigestSet {
  // At most this much memory: past it new keys are not remembered, so a
  // replayed state may append again what the archive holds (never the
  // other way round).
  static constexpr std::size_t kMaxBytes = 64u << 20;
  static std::size_t Cost(std::string_view key) { return key.size() + 96; }
  std::unordered_map<std::string, RecordDigest> byKey;
  std::size_t bytes = 0;
  // Sets key's digest unless the key is new and the bound is reached;
  // whether the set changed.
  bool Put(const std::string& key, const RecordDigest& d);
  bool Erase(const std::string& key);
};

// The digest file: a header ("VMDG", version), then batches, each its
// length, its entry count, its entries (put: key and digest; erase: key)
// and a CRC-32C. EncodeDigests writes a whole set as one batch;
// EncodeDigestBatch the current state of the given keys (erased when absent).
std::string EncodeDigests(const DigestSet& s);
void EncodeDigestBatch(std::string& out, const DigestSet& s, const std::vector<std::string>& keys);
inline constexpr std::size_t kDigestHeaderBytes = 8;
// The set the bytes describe; empty bytes are an empty set. Any damage (a
// bad header, a bad checksum, a torn batch, a count that does not fit) is an
// error, since a partial set could vouch for a record a lost erase undid.
[[nodiscard]] base::Result<DigestSet> DecodeDigests(std::string_view bytes);

class Sink {
 public:
  virtual ~Sink() = default;
  // Applies one change. An upsert whose record lacks Src (in any letter
  // case) gets Src = the source name; the change's Ad is then that record,
  // so the caller sees it too. Errors of the write come back unchanged.
  [[nodiscard]] virtual base::Status Apply(Change& c) = 0;
  // Saves a non-empty cursor to the store, then keeps it; a save error
  // comes back and the kept cursor stays.
  [[nodiscard]] virtual base::Status Commit(std::string_view cursor) = 0;
  // A copy of the kept cursor (empty when none).
  virtual std::string Cursor() = 0;
};

// Optional capabilities of a sink. A feeder that drives sessions (a watch
// opened, changes applied, the watch closed) looks for them with
// dynamic_cast once per session and calls them from its own thread only.

// A sink that holds writes back and makes them durable in batches. Flush is
// called periodically during a session and once at its end; an error ends
// the session.
class Flusher {
 public:
  virtual ~Flusher() = default;
  [[nodiscard]] virtual base::Status Flush() = 0;
};

// A sink that wants to know where sessions begin and end: BeginSession right
// after the watch opened, EndSession at the session's end (after the final
// Flush of a Flusher).
class SessionAware {
 public:
  virtual ~SessionAware() = default;
  virtual void BeginSession() = 0;
  virtual void EndSession() = 0;
};

// A sink that takes upserts whose record could not be decoded: the change is
// an upsert with the event's key and cursor and no record; err is the
// decoding error. An error ends the session.
class UndecodableSink {
 public:
  virtual ~UndecodableSink() = default;
  [[nodiscard]] virtual base::Status ApplyUndecodable(Change& c, const base::Error& err) = 0;
};

// The committed cursor of a sink: saved to its store first, then kept.
class CommittedCursor {
 public:
  CommittedCursor(std::shared_ptr<CursorStore> store, std::string cur)
      : store_(std::move(store)), cur_(std::move(cur)) {}
  [[nodiscard]] base::Status Commit(std::string_view cursor);
  std::string Cursor();

 private:
  std::shared_ptr<CursorStore> store_;
  std::mutex mu_;  // guards cur_
  std::string cur_;
};

// Makes the writes a sink applied so far durable.
using SyncFunc = std::function<base::Status()>;

// The cursor a sink commits follows what it has made durable, not what the
// source marked: the sink remembers the cursor of the last change it applied
// (events that are no resume point carry none and move nothing), and at each
// "synced" change, Flush and EndSession it first syncs its writes and then
// commits that cursor. After a crash the copy therefore resumes after its
// last flush, and what it applies again is at most what followed that flush.
// A failed sync commits nothing.
class DurableCursor {
 public:
  DurableCursor(std::shared_ptr<CursorStore> store, std::string cur, SyncFunc sync)
      : kept_(std::move(store), std::move(cur)), sync_(std::move(sync)) {}
  // A change was applied: its non-empty cursor is the next to commit, and
  // wrote says whether it left writes to sync.
  void Applied(std::string_view cursor, bool wrote);
  // Syncs the writes (when there are any), then commits the applied cursor.
  [[nodiscard]] base::Status Flush();
  // The start of a session: nothing applied yet in it.
  void Begin();
  [[nodiscard]] base::Status Commit(std::string_view cursor) { return kept_.Commit(cursor); }
  std::string Cursor() { return kept_.Cursor(); }

 private:
  CommittedCursor kept_;
  SyncFunc sync_;         // none: every write is durable when it returns
  std::string applied_;   // the cursor of the last applied change; empty: none since the last commit
  bool unsynced_ = false;  // writes since the last sync
  std::optional<base::Error> failed_;  // a sync failed in this session
};

// Each loads the store's cursor first; a load error comes back unchanged and
// no sink is made. The store is shared with the sink. The table sink's
// commits are durable when they return, so it needs no sync of its own; sync
// (tests) runs before each cursor commit all the same.
[[nodiscard]] base::Result<std::unique_ptr<Sink>> NewTableSink(std::shared_ptr<db::DB> d,
                                                               std::string src,
                                                               std::shared_ptr<CursorStore> store,
                                                               SyncFunc sync = {});

// The archive sink; OnGap (unset at first) hears each gap change with the
// source name and the gap's ends in milliseconds. Its appends are made
// durable in batches, by the archive's Flush (or sync, when given) before
// each cursor commit.
class ArchiveSink final : public Sink, public Flusher, public SessionAware {
 public:
  ArchiveSink(std::shared_ptr<db::ArchiveTable> a, std::string src, std::shared_ptr<CursorStore> store,
              std::string cur, SyncFunc sync = {});
  base::Status Apply(Change& c) override;
  base::Status Commit(std::string_view cursor) override;
  std::string Cursor() override;
  base::Status Flush() override;
  void BeginSession() override;
  // Flushes what the session applied; a failure leaves the cursor where it
  // was (the runner's own Flush just before reports it).
  void EndSession() override;

  std::function<void(std::string_view src, std::int64_t fromMillis, std::int64_t toMillis)> OnGap;

  // Memory for the remembered keys at most (keys, digests and the map's own
  // cost).
  static constexpr std::size_t kMaxRememberedBytes = DigestSet::kMaxBytes;

  // How many digest writes were whole rewrites and how many appended batches.
  std::size_t DigestRewrites() const { return rewrites_; }
  std::size_t DigestAppends() const { return appends_; }

 private:
  friend base::Result<std::unique_ptr<ArchiveSink>> NewArchiveSink(std::shared_ptr<db::ArchiveTable>, std::string,
                                                                   std::shared_ptr<CursorStore>, SyncFunc);
  static RecordDigest digestOf(const ast::RovelPtr& ad);
  // Whether an upsert replayed after a reset is the record this sink last
  // appended for its key.
  bool holds(const Change& c, const RecordDigest& d) const;
  // Loads the kept digests (a damaged store is logged and read as none).
  void loadDigests();
  // Writes what changed in the digests since the last write: a batch at the
  // end, or the whole set when the file grew past twice its live size.
  base::Status writeDigests();

  std::shared_ptr<db::ArchiveTable> a_;
  std::string src_;
  DurableCursor kept_;
  // After a reset the source replays its whole state up to "synced"; an
  // archive keeps history, so a replayed record it already appended for the
  // same key is not appended again.
  bool replaying_ = false;
  DigestSet last_;
  std::shared_ptr<CursorStore> store_;
  DigestStore* digests_ = nullptr;  // owned by store_; none: memory only
  std::unordered_set<std::string> changed_;  // keys whose digest changed since the last write
  bool rewrite_ = true;    // the store's bytes must be replaced whole
  std::size_t fileBytes_ = 0;  // the store's size as written
  std::size_t rewrites_ = 0, appends_ = 0;
};

[[nodiscard]] base::Result<std::unique_ptr<ArchiveSink>> NewArchiveSink(
    std::shared_ptr<db::ArchiveTable> a, std::string src, std::shared_ptr<CursorStore> store, SyncFunc sync = {});

}  // namespace rovel::replicate
