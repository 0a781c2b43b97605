/*
 * Gathers attribute edits per key and hands them to the store's transaction as late as it can.
 * SetAttribute and DeleteAttribute write into a KeyPatch in patch_ and queue it in pending_;
 * stagePending drains that queue before a lookup, a query or the commit, so those see the earlier
 * edits. A key is edited in one of two forms: as a patch over the committed record, or, once a
 * whole record or a delete is staged, as a working copy that replaces the record. Whole writes go
 * to tx_ at once and void the edits gathered for their key. Commit turns the store's result into a
 * single error.
 */
#include "rovel/db/txn.h"

#include <chrono>

#include "base/ascii.h"
#include "base/format.h"
#include "base/typed_error.h"
#include "rovel/collections/query/old_lines.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/db/internal.h"
#include "rovel/parser/old_syntax.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace rovel::db {

namespace internal {

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); i++) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

base::Result<vm::QueryPtr> compileConstraint(std::string_view constraint) {
  auto q = vm::Parse(constraint);
  if (!q)
    return std::unexpected(base::Error::Wrap("rovel-db: bad constraint " + base::Quote(constraint), q.error()));
  return *q;
}

bool matches(const vm::Query& q, const ast::RovelPtr& ad) {
  auto rec = rovel::Rovel::FromAST(ad);
  return q.Matches(rec.get());
}

}  // namespace internal

using internal::compileConstraint;
using internal::listText;

namespace {

// An error that passes base::Is for every one of errs.
std::optional<base::Error> joinCauses(const std::vector<std::optional<base::Error>>& errs) {
  // Built from the back, so that the first error gives the message and the later ones hang below
  // it. For {A, none, B} it starts with B and then puts {A, B} under A's message. When no entry
  // holds an error the result is empty.
  std::optional<base::Error> joined;
  for (auto it = errs.rbegin(); it != errs.rend(); ++it) {
    if (!*it) continue;
    if (!joined) {
      joined = **it;
    } else {
      joined = base::Error::WithCauses((*it)->message(), {**it, *joined});
    }
  }
  return joined;
}

}  // namespace

base::Error MakeConflictError(std::vector<std::string> keys) {
  std::string text = base::Errorf("rovel-db: {} key(s) conflicted: ", keys.size()).message() +
                     listText(keys);
  return base::MakeTypedError(ConflictError{std::move(keys)}, std::move(text));
}

base::Error MakeUnappliedError(UnappliedError e) {
  std::vector<std::string> shown;
  // Reasons are shown only when there is exactly one for each key. With two keys and one reason
  // the text lists the bare keys, since the pairing would be a guess.
  if (!e.Keys.empty() && e.Reasons.size() == e.Keys.size()) {
    for (std::size_t i = 0; i < e.Keys.size(); i++) shown.push_back(e.Keys[i] + " (" + e.Reasons[i] + ")");
  } else {
    shown = e.Keys;
  }
  std::string text = base::Errorf("rovel-db: {} key(s) could not be applied and must not be retried: ",
                                  e.Keys.size())
                         .message() +
                     listText(shown);
  // The text and the cause must both be ready here, because e is moved into the typed error next.
  auto cause = joinCauses(e.Errs);
  if (cause) return base::MakeTypedError(std::move(e), std::move(text), {*cause});
  return base::MakeTypedError(std::move(e), std::move(text));
}

Txn::Txn(DB& db, std::unique_ptr<collections::Txn> tx) : db_(&db), tx_(std::move(tx)) {}
Txn::~Txn() = default;

Txn::PatchMap::value_type& Txn::patchFor(std::string_view key) {
  if (!patch_) patch_ = std::make_unique<PatchMap>();
  auto it = patch_->find(key);
  if (it == patch_->end()) {
    // Whole writes of keys never edited otherwise keep no entry (a bulk copy
    // stages many); the staged write says whether later edits apply to it.
    KeyPatch fresh;
    fresh.full = tx_->StagesWhole(key);
    it = patch_->emplace(std::string(key), std::move(fresh)).first;
  }
  return *it;
}

Txn::KeyPatch* Txn::existingPatch(std::string_view key) {
  if (!patch_) return nullptr;
  auto it = patch_->find(key);
  return it == patch_->end() ? nullptr : &it->second;
}

void Txn::stagedWhole(std::string_view key) {
  // A key without an entry gets none here; patchFor asks the store when a later edit needs to
  // know.
  if (KeyPatch* p = existingPatch(key)) {
    p->full = true;
    dropPending(*p);
  }
}

// The shard's snapshot is taken at the edit, not when it is staged: a commit
// of the key by another transaction in between is still a conflict.
void Txn::markPending(PatchMap::value_type& entry) {
  if (entry.second.pending) return;
  tx_->PinSnapshot(entry.first);
  entry.second.pending = true;
  pending_.push_back(&entry);
}

// A whole-record write or delete replaces whatever edits were gathered.
void Txn::dropPending(KeyPatch& p) {
  p.pending = false;
  p.work = nullptr;
}

void Txn::stagePending() {
  for (PatchMap::value_type* e : pending_) {
    KeyPatch& p = e->second;
    // A whole write may have voided the edits after the key was queued, and a later edit may then
    // have queued it a second time. The flag lets the first turn stage the key and makes the other
    // a no-op.
    if (!p.pending) continue;
    p.pending = false;
    if (p.full) {
      // work is kept after this, so later edits build on it and the next staging puts the whole
      // record again.
      tx_->Put(e->first, p.work->AST());
    } else {
      stagePatch(e->first, p);
    }
  }
  pending_.clear();
}

void Txn::NewRovel(std::string_view key, ast::RovelPtr record) {
  stagedWhole(key);
  tx_->Put(key, std::move(record));
}

bool Txn::NewRovelOld(std::string_view key, std::string_view text) {
  auto rec = parser::ParseOldRovel(text);
  if (!rec) return false;
  stagedWhole(key);
  tx_->Put(key, std::move(*rec));
  return true;
}

bool Txn::NewRovelEncoded(std::string_view key, std::string_view text) {
  // The store goes first: a text that does not encode must leave the edits gathered for the key in
  // place.
  if (!tx_->PutOld(key, text)) return false;
  stagedWhole(key);
  return true;
}

void Txn::NewRovelEncodedBytes(std::string_view key, std::string bytes, std::string_view text, std::string packed,
                               const collections::Codec* packedBy) {
  tx_->PutEncoded(key, std::move(bytes), text, std::move(packed), packedBy);
  stagedWhole(key);
}

bool Txn::StoredIsOld(std::string_view key, std::string_view text) {
  // An entry means the key may have been edited or deleted here, so the committed record can no
  // longer answer.
  if (patch_ && patch_->find(key) != patch_->end()) return false;
  return tx_->StoredIsOld(key, text);
}

void Txn::DestroyRovel(std::string_view key) {
  // Unlike a whole write, a delete makes an entry when there is none. A later SetAttribute then
  // starts from an empty record: deleting w and setting z leaves a record with z alone.
  KeyPatch& p = patchFor(key).second;
  p.full = true;
  p.patch = nullptr;
  p.removals.clear();
  dropPending(p);
  tx_->Delete(key);
}

void Txn::stagePatch(std::string_view key, KeyPatch& p) {
  std::vector<std::string> removed;
  // Neither the patch nor the removals are cleared after staging, so each staging hands over all
  // edits gathered for the key so far, not just the new ones.
  for (const auto& [folded, name] : p.removals) removed.push_back(name);
  tx_->PatchAttrs(key, p.patch->AST(), std::move(removed));
}

base::Status Txn::SetAttribute(std::string_view key, std::string_view name, std::string_view text) {
  auto context = [&] { return "rovel-db: SetAttribute " + std::string(key) + "[" + std::string(name) + "]"; };
  auto expr = parser::ParseExprOld(text);
  // Both checks come before patchFor, so a refused expression leaves no entry and no edit behind.
  if (!expr) return std::unexpected(base::Error::Wrap(context(), expr.error()));
  if (auto st = wire::CheckExprDepth(name, expr->get()); !st)
    return std::unexpected(base::Error::Wrap(context(), st.error()));
  auto& entry = patchFor(key);
  KeyPatch& p = entry.second;
  if (p.full) {
    // The record is loaded at the first edit after a whole write or delete and is then edited in
    // place. A deleted key yields no record here, which is passed on as null.
    if (!p.work) {
      auto cur = tx_->Get(key);
      p.work = rovel::Rovel::FromAST(cur ? *cur : nullptr);
    }
    p.work->Insert(name, *expr);
    markPending(entry);
    return {};
  }
  if (!p.patch) p.patch = rovel::Rovel::New();
  p.patch->Insert(name, *expr);
  // A set takes back an earlier removal of the name in any letter case: removing q and then
  // setting Q leaves the attribute set.
  p.removals.erase(base::AsciiLower(name));
  markPending(entry);
  return {};
}

void Txn::DeleteAttribute(std::string_view key, std::string_view name) {
  auto& entry = patchFor(key);
  KeyPatch& p = entry.second;
  if (p.full) {
    if (!p.work) {
      auto cur = tx_->Get(key);
      // A deleted key has nothing to remove. Returning before markPending keeps it from coming
      // back as an empty record.
      if (!cur || !*cur) return;
      p.work = rovel::Rovel::FromAST(*cur);
    }
    if (p.work->Delete(name)) markPending(entry);
    return;
  }
  p.removals.emplace(base::AsciiLower(name), std::string(name));
  if (!p.patch) p.patch = rovel::Rovel::New();
  // The name must leave the patch too, or an earlier set of it would be staged next to its
  // removal.
  p.patch->Delete(name);
  markPending(entry);
}

std::optional<ast::RovelPtr> Txn::LookupRovel(std::string_view key) {
  stagePending();
  return tx_->Get(key);
}

std::optional<std::string> Txn::LookupRovelOldText(std::string_view key, bool withPrivate) {
  stagePending();
  collections::Txn::StoredBytes scratch;
  auto stored = tx_->GetStoredBytes(key, scratch);
  if (!stored) return std::nullopt;
  std::string text;
  if (!collections::AppendOldLinesWire(text, stored->Bytes, stored->Table, withPrivate)) return std::nullopt;
  return text;
}

bool Txn::Has(std::string_view key) {
  stagePending();
  return tx_->Has(key);
}

std::optional<std::string> Txn::LookupAttr(std::string_view key, std::string_view name) {
  stagePending();
  auto cur = tx_->Get(key);
  if (!cur || !*cur) return std::nullopt;
  const std::string folded = base::AsciiLower(name);
  for (const auto& a : (*cur)->Attributes) {
    if (!a || base::AsciiLower(a->Name) != folded) continue;
    if (!a->Value) return std::string("undefined");
    return rovel::unparseExprString(a->Value.get());
  }
  return std::nullopt;
}

base::Result<Seq<ast::RovelPtr>> Txn::Query(std::string_view constraint) {
  VELMAR_ASSIGN_OR_RETURN(auto q, compileConstraint(constraint));
  stagePending();
  auto inner = tx_->Query(std::move(q));
  return Seq<ast::RovelPtr>([this, inner](const Consumer<ast::RovelPtr>& consume) {
    // Staged again when the sequence is run: edits gathered since Query returned would otherwise
    // be missing from what inner reads.
    stagePending();
    inner(consume);
  });
}

base::Result<Seq<std::string>> Txn::KeysWhere(std::string_view constraint) {
  VELMAR_ASSIGN_OR_RETURN(auto q, compileConstraint(constraint));
  stagePending();
  auto inner = tx_->KeysWhere(std::move(q));
  return Seq<std::string>([this, inner](const Consumer<std::string>& consume) {
    stagePending();
    inner([&](std::string_view k) { return consume(std::string(k)); });
  });
}

base::Status Txn::Commit() {
  stagePending();
  done_ = true;
  db_->lockSnapShared();
  collections::CommitResult res = tx_->Commit();
  db_->unlockSnapShared();
  // Done before the result is looked at, so a failed commit gives its snapshots back as well.
  tx_->ReleaseSnapshots();
  // Applied writes that did not reach stable storage are not committed,
  // whatever else the result says.
  if (res.Err) return std::unexpected(*res.Err);
  if (!res.Conflicts.empty()) return std::unexpected(MakeConflictError(std::move(res.Conflicts)));
  if (!res.Unapplied.empty())
    return std::unexpected(MakeUnappliedError(
        {std::move(res.Unapplied), std::move(res.UnappliedReasons), std::move(res.UnappliedErrs)}));
  return {};
}

const std::map<std::size_t, std::uint64_t>& Txn::SnapshotSeqs() const { return tx_->SnapshotSeqs(); }

void Txn::Abort() {
  done_ = true;
  tx_->ReleaseSnapshots();
}

base::Status Txn::CommitNondurable() {
  tx_->SetDurable(false);
  return Commit();
}

}  // namespace rovel::db
