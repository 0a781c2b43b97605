// Txn: an optimistic multi-key transaction over one Collection. Writes are
// buffered in memory; reads see the transaction's own writes first and
// otherwise the committed state at a per-shard snapshot sequence, fixed when
// the transaction first touches that shard. Commit checks every buffered key
// against what was committed on its shard since that snapshot and applies each
// shard's writes as one commit sequence: shard by shard (a shard's writes that
// do not conflict apply even when another shard's conflict), or, in atomic
// mode, all or nothing across every touched shard, taking the shards' write
// locks in ascending index. A durable commit (the default) returns once its
// shards are synced and reports a failed sync in CommitResult::Err.
//
// A Txn is used by one thread at a time and holds no lock between calls.
// Commit leaves the buffer as it is: committing again resubmits the same
// writes against the same snapshots.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/wire/fn_ref.h"

namespace rovel::vm {
class Query;
}
namespace rovel::wire {
class InternTable;
}

namespace rovel::collections {

class Codec;


class Collection;

struct CommitResult {
  std::int64_t Committed = 0;
  std::vector<std::string> Conflicts;
  std::vector<std::string> Unapplied;
  std::vector<std::string> UnappliedReasons;
  std::vector<std::optional<base::Error>> UnappliedErrs;
  // The failure of the sync that was to make the applied writes durable, or
  // of a shard that found no room for the writes (none of them applied).
  std::optional<base::Error> Err;

  bool Conflicted() const { return !Conflicts.empty(); }
  bool HasUnapplied() const { return !Unapplied.empty(); }
};

class Txn {
 public:
  Txn(Collection& c, bool redact) : c_(&c), redact_(redact) {}
  // Gives back the snapshots it holds.
  ~Txn();
  // Gives them back now, once the transaction has ended: what is left of it
  // (its buffer) may then be freed after its store is closed.
  void ReleaseSnapshots();
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  void SetDurable(bool v) { durable_ = v; }
  void SetAtomic(bool v) { allOrNothing_ = v; }
  // Every write puts back what the transaction read (maintenance), so other
  // transactions do not see these commits as conflicting writes.
  void SetCopiesOnly(bool v) { copiesOnly_ = v; }
  bool Atomic() const { return allOrNothing_; }

  // The record as this transaction sees it, with its parent's attributes
  // merged in as the store's reads do.
  std::optional<ast::RovelPtr> Get(std::string_view key);
  bool Has(std::string_view key);
  // Whether this transaction stages a whole record or a delete of key (not
  // just attribute edits).
  bool StagesWhole(std::string_view key) const {
    auto it = writes_.find(key);
    return it != writes_.end() && !it->second.purePatch();
  }
  // Takes the snapshot of key's shard now, as a write of key does: a caller
  // that stages a write later still conflicts with commits made after this.
  // The sequence of each shard this transaction took a snapshot of.
  const std::map<std::size_t, std::uint64_t>& SnapshotSeqs() const { return snap_; }
  void PinSnapshot(std::string_view key) {
    std::uint64_t h;
    snapOf(shardOfKey(key, &h));
  }
  // The committed record of key at this transaction's snapshot, without its
  // parent and its own buffered writes; null with the read reason when none.
  // bytes: the length of the body it was decoded from (a delta chain's whole
  // combined record).
  struct StoredRecord {
    ast::RovelPtr ad;
    std::uint8_t why = 0;
    std::size_t bytes = 0;
  };
  StoredRecord GetStored(std::string_view key) {
    Stored s = readStoredWhy(key);
    return {s.ad, s.why, s.bytes};
  }

  // The committed record of key at this transaction's snapshot as its encoded
  // bytes, for readers that write it without a tree: Bytes views scratch, and
  // names resolve through Table (null for inline names). Nullopt where Get must
  // answer: a write of key buffered here, a table with parents, a redacting
  // transaction on a store with a data key once attributes are named for
  // sealing, no record, or a body that does not read so.
  struct StoredBytes {
    std::string body, whole;
  };
  struct StoredView {
    std::string_view Bytes;
    const wire::InternTable* Table = nullptr;
  };
  std::optional<StoredView> GetStoredBytes(std::string_view key, StoredBytes& scratch);

  void Put(std::string_view key, ast::RovelPtr ad);
  // A whole record of which only `changed` differs from the stored one.
  void PutPatch(std::string_view key, ast::RovelPtr ad, std::vector<std::string> changed,
                bool noDelta);
  // Sets the attributes of patch and removes the names in removed, on top of
  // the stored record at commit. Replaces an earlier pure patch of the key
  // (the caller passes the accumulated patch each time).
  void PatchAttrs(std::string_view key, ast::RovelPtr patch, std::vector<std::string> removed);
  void Delete(std::string_view key);
  // A record in the old line syntax, encoded now and stored as encoded. False
  // (nothing buffered, an earlier write of the key kept) when the text cannot
  // be encoded.
  bool PutOld(std::string_view key, std::string_view text);
  // A record in the old line syntax already encoded (by an OldTextEncoder of
  // this store): buffered as PutOld buffers it. packed, when packedBy is set,
  // is bytes as packedBy compresses them: stored as it is when packedBy is
  // still the store's codec at commit, so that the commit does not compress.
  void PutEncoded(std::string_view key, std::string bytes, std::string_view text, std::string packed = {},
                  const Codec* packedBy = nullptr);
  // Whether the committed record of key at this transaction's snapshot is
  // stored as exactly the bytes that `text`, a record in the old line syntax,
  // encodes to now: then it holds those attributes, in that order, with those
  // values. False whenever that is not certain (a write of key buffered here,
  // a table with parents, a redacting transaction, bytes that differ only by
  // an older hot set or a sealed value): the caller then compares records.
  bool StoredIsOld(std::string_view key, std::string_view text);

  CommitResult Commit();

  // Queries that see this transaction's own writes: the committed records
  // visible at the transaction's snapshots (a shard's snapshot is fixed when
  // the walk reaches it, if not before) whose key has no buffered write, then
  // the buffered records in ascending key byte order, each as Get returns it.
  // A sequence is run by calling it with a consumer; false from the consumer
  // ends it. A null query matches every record. The Txn must outlive the
  // sequence. Defined with the query scans (library rovel_collections_scan).
  using RecordConsumer = std::function<bool(const ast::RovelPtr& ad)>;
  using KeyConsumer = std::function<bool(std::string_view key)>;
  using RecordSeq = std::function<void(const RecordConsumer& consume)>;
  using KeySeq = std::function<void(const KeyConsumer& consume)>;
  RecordSeq Query(std::shared_ptr<const vm::Query> q);
  KeySeq KeysWhere(std::shared_ptr<const vm::Query> q);

 private:
  using MatchConsumer = wire::FnRef<bool(std::string_view key, const ast::RovelPtr& ad)>;
  // False when the consumer stopped the walk.
  bool scanCommitted(const vm::Query* q, MatchConsumer consume);
  void forEachBufferedMatch(const vm::Query* q, MatchConsumer consume);

  struct Buf {
    ast::RovelPtr ad;
    // Bytes already encoded (stored as they are) and the old-syntax text they
    // came from, parsed when the record is read back.
    std::optional<std::string> wire;
    std::string text;
    // wire compressed by packedBy, made before the commit.
    std::string packed;
    const Codec* packedBy = nullptr;
    // Worked out when an encoded record is staged, so that the commit does
    // not: the key's hash and shard, whether wire names the current time,
    // and whether it keeps the key agreement.
    std::uint64_t hash = 0;
    std::size_t shard = 0;
    bool routed = false;
    bool ct = false;
    bool wireKeyAgrees = false;  // Collection::keyAgrees of wire
    bool del = false;
    std::vector<std::string> changed;
    bool noDelta = false;
    ast::RovelPtr patch;
    std::vector<std::string> removed;
    bool purePatch() const { return patch && !ad && !wire && !del; }
  };
  struct Stored {
    ast::RovelPtr ad;
    std::uint8_t why = 0;  // read-failure reason when ad is null
    std::size_t bytes = 0;  // length of the body decoded
  };

  std::uint64_t snapOf(std::size_t shard);
  std::size_t shardOfKey(std::string_view key, std::uint64_t* hash) const;
  std::optional<ast::RovelPtr> getOwn(std::string_view key);
  // The record of a buffered write that is not a pure patch; a text-encoded
  // one is parsed once and kept.
  static std::optional<ast::RovelPtr> materialize(Buf& b);
  Stored readStoredWhy(std::string_view key);
  static ast::RovelPtr applyPatch(const ast::RovelPtr& base, const Buf& b);
  // A pure patch stored as a delta of its own attributes when the store's
  // tracker allows it (delta set, body in buf); otherwise, ok, the caller
  // stores the patched record whole.
  struct PatchEnc {
    bool delta = false;
    bool ok = true;
    std::string reason;
    std::optional<base::Error> err;
  };
  PatchEnc encodePatchOnly(std::string& buf, std::string_view key, std::uint64_t hash,
                           const Buf& b);
  // The patch of a keyless transaction composed onto the stored versions of
  // key, their sealed values carried over unopened: the whole record in buf.
  PatchEnc encodePatchKeyless(std::string& buf, std::string_view key, std::uint64_t hash,
                              const Buf& b);

  // The old-syntax encoder and its scratch, made on first use.
  struct oldScratch;
  oldScratch& old();

  Collection* c_;
  bool redact_;
  std::shared_ptr<oldScratch> old_;
  bool durable_ = true;
  bool allOrNothing_ = false;
  bool copiesOnly_ = false;
  std::map<std::size_t, std::uint64_t> snap_;
  // When each snapshot's hold on its shard began (the shard's release key).
  std::map<std::size_t, std::chrono::steady_clock::time_point> held_;
  std::map<std::string, Buf, std::less<>> writes_;
  // Staged records that came compressed (a later write of the same key may
  // replace one): only decides whether the commit encodes on several threads.
  std::size_t packedStaged_ = 0;
};

}  // namespace rovel::collections
