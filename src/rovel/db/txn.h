// Txn: a transaction of one mutable table over the store's optimistic
// transaction. It stages whole records (also given as old-syntax text),
// removals and attribute edits, reads its own staged writes, and commits under
// the table's snapshot lock held shared. A commit applies every write whose
// key nobody else wrote since the transaction first touched the key's shard;
// the others come back as a ConflictError, refused ones as an UnappliedError,
// a failed sync as that failure. Used by one thread at a time; the table must
// outlive the transaction.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/db/db.h"

namespace rovel {
class Rovel;
}

namespace rovel::collections {
class Codec;
}

namespace rovel::db {

class Txn {
 public:
  Txn(DB& db, std::unique_ptr<collections::Txn> tx);
  ~Txn();
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  void NewRovel(std::string_view key, ast::RovelPtr record);
  // False, with nothing staged, when text does not parse.
  bool NewRovelOld(std::string_view key, std::string_view text);
  // A whole record in the old line syntax, encoded straight from the text and
  // stored as encoded: no syntax tree unless a later read or edit of the key
  // in this transaction needs one. False (nothing staged) when the text does
  // not encode; the caller then stages the record as a tree.
  bool NewRovelEncoded(std::string_view key, std::string_view text);
  // A whole record in the old line syntax that an OldTextEncoder of this
  // table's store already encoded into bytes, and, when packedBy is set,
  // compressed into packed (Collection's Txn::PutEncoded).
  void NewRovelEncodedBytes(std::string_view key, std::string bytes, std::string_view text, std::string packed = {},
                            const collections::Codec* packedBy = nullptr);
  // Whether key's committed record, which this transaction has not written,
  // is exactly the record `text` (the old line syntax) gives, attributes in
  // the same order. False when that is not certain: the caller compares.
  bool StoredIsOld(std::string_view key, std::string_view text);
  void DestroyRovel(std::string_view key);
  // "rovel-db: SetAttribute key[name]: " and the parse or depth error.
  [[nodiscard]] base::Status SetAttribute(std::string_view key, std::string_view name,
                                          std::string_view text);
  void DeleteAttribute(std::string_view key, std::string_view name);

  std::optional<ast::RovelPtr> LookupRovel(std::string_view key);
  // The text MarshalOld (withPrivate: MarshalOldWithPrivate) makes of
  // LookupRovel's record, written from the stored bytes without a tree.
  // Nullopt where that path cannot answer: the caller then takes LookupRovel.
  std::optional<std::string> LookupRovelOldText(std::string_view key, bool withPrivate);
  bool Has(std::string_view key);
  // The expression text of one attribute ("undefined" when it holds none).
  std::optional<std::string> LookupAttr(std::string_view key, std::string_view name);
  // The records (keys) matching the constraint as this transaction sees them.
  // The transaction must outlive the sequence.
  [[nodiscard]] base::Result<Seq<ast::RovelPtr>> Query(std::string_view constraint);
  [[nodiscard]] base::Result<Seq<std::string>> KeysWhere(std::string_view constraint);

  [[nodiscard]] base::Status Commit();
  [[nodiscard]] base::Status CommitNondurable();
  // Commit and Abort give the store's snapshots back at once: a spent
  // transaction reaches its table no more, so it may be freed later (on
  // another thread) even after the table was closed.
  void Abort();
  bool Done() const { return done_; }
  // The sequence of each shard this transaction read at (DB::ReadCursor).
  const std::map<std::size_t, std::uint64_t>& SnapshotSeqs() const;

 private:
  // Attribute writes are gathered per key and staged in the store's
  // transaction only before something reads it: staging rebuilds the key's
  // whole record, so staging every write cost time quadratic in a record's
  // attributes.
  struct KeyPatch {
    bool full = false;
    std::shared_ptr<rovel::Rovel> patch;
    std::map<std::string, std::string> removals;  // folded name -> name as given
    std::shared_ptr<rovel::Rovel> work;           // a full key's record, edited in place
    bool pending = false;                         // edits not yet staged
  };
  using PatchMap = std::map<std::string, KeyPatch, std::less<>>;
  // The key's entry, made empty when it has none.
  PatchMap::value_type& patchFor(std::string_view key);
  KeyPatch* existingPatch(std::string_view key);
  // After a whole record or a delete of key was staged: edits gathered
  // before it are dropped, and later ones apply to it.
  void stagedWhole(std::string_view key);
  void markPending(PatchMap::value_type& entry);
  void dropPending(KeyPatch& p);
  void stagePending();
  void stagePatch(std::string_view key, KeyPatch& p);

  DB* db_;
  std::unique_ptr<collections::Txn> tx_;
  bool done_ = false;
  std::unique_ptr<PatchMap> patch_;
  std::vector<PatchMap::value_type*> pending_;  // map nodes are stable
};

}  // namespace rovel::db
