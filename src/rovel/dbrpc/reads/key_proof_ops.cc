// KeyProof: the server keeps the key proof (key_proof.h) of each table and
// key attribute that sessions ask about, so that the first point SELECT of a
// session costs one small request instead of a replay of the whole table.
//
// A proof is built the first time it is asked for from the records the watch
// would replay, all the table's segments at once, unless the table was opened
// empty and every commit since kept the key agreement (then it is the empty
// proof, and a table loaded while served reads no record for it); later requests bring it from
// its cursor to the table's head through the watch, or, where every commit
// since kept the key agreement (as the writers note it), without it.
// Requests for the same proof wait for the one that is advancing it, so that
// sessions starting together replay the table once between them.
//
// Each proof is fed exactly the events the caller's own wire-form watch would
// carry, encoded as that watch encodes them: private attributes dropped and
// sealed values withheld unless the caller may see them, private keys left
// out for a caller below DAEMON. A caller learns from it nothing its own watch
// would not show it. A view's watch is its backing table's, and so is its proof.
#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>

#include "base/format.h"
#include "base/thread_sched.h"
#include "rovel/collections/shard/watch_hub.h"
#include "rovel/collections/store/watch.h"
#include "rovel/dbrpc/key_proof.h"
#include "rovel/dbrpc/key_proof_file.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "rovel/private_attrs.h"

namespace rovel::dbrpc {

namespace {

// Proofs kept at once; past it the least recently used idle one goes.
constexpr size_t kMaxKeyProofs = 64;
// A key attribute longer than this is no attribute name a table holds.
constexpr size_t kMaxKeyAttr = 1024;
// A proof whose reply would pass this is not sent: the caller follows the
// watch itself, as before.
constexpr size_t kMaxKeyProofReply = size_t{4} << 20;
// Threads that proof builds start beside their own, all of them together, so
// that many tables asked about at once do not multiply them.
constexpr size_t kMaxProofHelpers = 15;
std::atomic<size_t> proofHelpers{0};
std::atomic<uint64_t> keyProofBuilds{0};
std::atomic<uint64_t> keyProofKeptAdvances{0};

// Up to want of those threads for one build, given back at its end.
class proofHelperLease {
 public:
  explicit proofHelperLease(size_t want) {
    size_t cur = proofHelpers.load();
    while (want > 0 && cur < kMaxProofHelpers) {
      const size_t take = std::min(want, kMaxProofHelpers - cur);
      if (proofHelpers.compare_exchange_weak(cur, cur + take)) {
        n_ = take;
        break;
      }
    }
  }
  ~proofHelperLease() { proofHelpers -= n_; }
  proofHelperLease(const proofHelperLease&) = delete;
  proofHelperLease& operator=(const proofHelperLease&) = delete;
  size_t count() const { return n_; }

 private:
  size_t n_ = 0;
};

// One event of the table's watch taken into p as the caller's wire-form watch
// would teach it, a key attribute held as one plain string read from the
// event's tree without putting it on the wire and decoding it again. True
// when p is done following (synced or given up).
bool takeEvent(keyProof& p, const collections::WatchEvent& ev, std::string_view cursor, std::string_view keyAttr,
               bool includePrivate) {
  if (ev.Kind == collections::WatchKind::Upsert && p.upsertPlainKey(ev.Key, ev.Ad.get(), includePrivate, keyAttr))
    return p.GivenUp;
  const std::string ad = watchAdWire(ev.Ad, includePrivate);
  return p.apply(static_cast<uint8_t>(ev.Kind), ev.Key, ad, cursor, keyAttr);
}

// The first proof of a table (after every start, the first point SELECT's
// wait) from the records of all its segments at once: the replay hands each
// key's events to one of its parts, so a proof per part fed that part's
// events, taken in together, is the proof the whole watch would give; only
// the threads differ. Empty, or why there is no proof (p is then left empty).
std::string buildKeyProof(const base::ContextPtr& ctx, bool includePrivate, bool privileged, db::DB& db,
                          std::string_view keyAttr, keyProof& p) {
  keyProofBuilds++;
  collections::Collection& store = db.store();
  // As many threads as the processors this process may run on: more only
  // take turns on them.
  const size_t cores = static_cast<size_t>(std::max(1, base::ProcessorsAllowed()));
  const proofHelperLease helpers(cores - 1);
  std::vector<keyProof> parts(1 + helpers.count());
  // Most records hold their key attribute as one plain string: read it from
  // the stored bytes, where decoding every record into a tree cost most of
  // the build; the rest are decoded and taken as the watch gives them.
  // An ASCII name is private exactly when every name equal to it in lower case
  // is, so the stored record's spelling of it needs no check of its own.
  const bool asciiKeyAttr =
      std::all_of(keyAttr.begin(), keyAttr.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  const collections::ReplayPeek peek = [&](size_t part, std::string_view key, std::string_view rec) {
    using collections::PeekVerdict;
    if (part >= parts.size()) return PeekVerdict::kStop;
    if (!privileged && !key.empty() && key[0] == '\0') return PeekVerdict::kTaken;
    auto value = store.soleStringAttr(rec, keyAttr);
    if (!value) return PeekVerdict::kDecode;
    parts[part].upsertKeyString(key, *value);
    return parts[part].GivenUp ? PeekVerdict::kStop : PeekVerdict::kTaken;
  };
  auto cursor = store.ReplayCurrent(ctx, !includePrivate, 1 + helpers.count(), [&](size_t part, const collections::WatchEvent& ev) {
    if (part >= parts.size()) return false;
    if (!privileged && !ev.Key.empty() && ev.Key[0] == '\0') return true;
    return !takeEvent(parts[part], ev, "", keyAttr, includePrivate);
  }, asciiKeyAttr ? &peek : nullptr);
  p = keyProof{};
  if (!cursor) return "following the table's watch: " + cursor.error().message();
  for (keyProof& part : parts) p.absorb(std::move(part));
  // A part that gave up stops the replay; the proof gives up as the whole
  // watch's would, at no cursor.
  if (p.GivenUp) return "";
  if (!*cursor) {
    p = keyProof{};
    return "the table's watch ended before it caught up";
  }
  p.Cursor = std::move(**cursor);
  return "";
}

// Events a follow of a table's proof may take before the proof is built
// afresh instead: a 32nd of the table's records, at least 4,096. The build
// reads most records' key attribute from their stored bytes on many threads;
// a follow takes each event's decoded record on one. After a bulk load of 1M
// records, following its events took some 45 times the build's time.
constexpr size_t kMinFollowBudget = 4096;
size_t followBudgetOf(int64_t records) {
  return std::max(kMinFollowBudget, records > 0 ? static_cast<size_t>(records) / 32 : size_t{0});
}
size_t followBudget(db::DB& db) { return followBudgetOf(db.store().Len()); }

// Brings p from its cursor to the table's head through the table's watch, fed
// what the caller's watch shows. Empty, or why not (p is then left empty).
// With budgetOf, a follow that would take more events than db's follow budget
// stops there, empties p and sets *overBudget: the caller builds the proof
// afresh. The table is counted only once a follow passes the least budget.
std::string followKeyProof(const base::ContextPtr& ctx, TableReader& reader, std::string_view keyAttr,
                           bool includePrivate, bool privileged, keyProof& p, db::DB* budgetOf = nullptr,
                           bool* overBudget = nullptr) {
  auto seq = reader.Watch(ctx, p.Cursor, !includePrivate);
  if (!seq) return "following the table's watch: " + seq.error().message();
  bool done = false, over = false, sized = false;
  size_t events = 0, budget = kMinFollowBudget;
  seq->Run([&](const collections::WatchEvent& ev) {
    if (budgetOf != nullptr && ++events > budget) {
      if (!sized) {
        sized = true;
        budget = followBudget(*budgetOf);
      }
      if (events > budget) {
        over = true;
        return false;
      }
    }
    if (!privileged && !ev.Key.empty() && ev.Key[0] == '\0') return true;
    done = takeEvent(p, ev, ev.Cursor, keyAttr, includePrivate);
    return !done;
  });
  if (!done) {
    // Partly followed: the next request starts again from the beginning.
    p = keyProof{};
    if (over && overBudget != nullptr) {
      *overBudget = true;
      return "";
    }
    return "the table's watch ended before it caught up";
  }
  return "";
}

// Brings p to the head: from its cursor through the watch, or built afresh
// from the records once that follow would take longer than a build.
std::string advanceKeyProof(const base::ContextPtr& ctx, TableReader& reader, db::DB* db, std::string_view keyAttr,
                            bool includePrivate, bool privileged, keyProof& p) {
  if (db == nullptr) return followKeyProof(ctx, reader, keyAttr, includePrivate, privileged, p);
  bool over = false;
  std::string why = followKeyProof(ctx, reader, keyAttr, includePrivate, privileged, p, db, &over);
  if (!over) return why;
  return buildKeyProof(ctx, includePrivate, privileged, *db, keyAttr, p);
}

// A proof that tracks no key stays as it is across commits that all kept
// the key agreement: each left its record agreeing, without the key
// attribute, or as it was, so the records at the head give the same proof.
// The writers noted it as they committed, so the watch is not read. True
// when p was so brought to head.
bool keepKeyProof(collections::Collection& store, std::string_view keyAttr, const std::string& head, keyProof& p) {
  if (p.GivenUp || p.Cursor.empty() || !p.Doubtful.empty() || !p.Upper.empty() ||
      !collections::Collection::namesKeyAttr(keyAttr) || !store.KeysKeptBetween(p.Cursor, head))
    return false;
  p.Cursor = head;
  keyProofKeptAdvances++;
  return true;
}

// The sequences of two heads agree (their epochs may not: a store without
// watch retention draws a new one at each open).
bool sameSequences(std::string_view a, std::string_view b) {
  auto da = collections::decodeCursor(a);
  auto db = collections::decodeCursor(b);
  return da && db && da->seqs == db->seqs;
}

// The commits between two cursors of one store, summed over its shards; 0
// where they do not compare.
uint64_t commitsBetween(std::string_view from, std::string_view to) {
  auto a = collections::decodeCursor(from);
  auto b = collections::decodeCursor(to);
  if (!a || !b || a->seqs.size() != b->seqs.size()) return 0;
  uint64_t n = 0;
  for (size_t i = 0; i < a->seqs.size(); i++)
    if (b->seqs[i] > a->seqs[i]) n += b->seqs[i] - a->seqs[i];
  return n;
}
// Commits since the proof's cursor past which an advance counts the table
// to see whether a bulk load grew it: a load commits hundreds of records at
// once, a one-row write one.
constexpr uint64_t kCountAfterCommits = 64;

}  // namespace

uint64_t KeyProofBuilds() { return keyProofBuilds.load(); }
uint64_t KeyProofKeptAdvances() { return keyProofKeptAdvances.load(); }

struct ReadOps::keyProofSlot {
  std::mutex mu;  // held while the proof is read or advanced
  std::weak_ptr<void> owner;  // the table's store
  keyProof proof;
  std::optional<std::string> givenUpAt;  // the head before the replay that gave up
  // The table's name, when a request named the table itself (not a view).
  std::string table;
  uint64_t lastUse = 0;  // guarded by ReadOps::pmu_
  // The table's name when the request that made the slot named the table
  // itself; set once, before the slot is shared.
  std::string madeFor;
  // Built and not given up when last answered: the next request follows a
  // few events at most, short enough for the connection's reading thread.
  std::atomic<bool> followed{false};
  // The table's records when the proof was last built or counted (-1:
  // unknown); guarded by mu.
  int64_t recordsAt = -1;
  // Where set, a cursor at or before the proof's from which the proof was
  // only moved on over commits that kept the key agreement (keepKeyProof, so
  // nothing doubtful or upper-case): it stands alike at every cursor from
  // there on that no commit since breaks. Set by such a move only, cleared
  // before any other change of the proof; guarded by mu.
  std::string keptSince;
};

void ReadOps::noteKeyRead(uint64_t conn, const void* owner, const std::string& head) {
  const size_t i = conn % kKeyReadHeads;
  std::lock_guard l(keyReadHeadMu_[i % kKeyReadHeadLocks]);
  lastKeyRead& e = keyReadHeads_[i];
  e.conn = conn;
  e.owner = owner;
  e.head.assign(head);
}

std::optional<std::string> ReadOps::takeKeyRead(uint64_t conn, const void* owner) {
  const size_t i = conn % kKeyReadHeads;
  std::lock_guard l(keyReadHeadMu_[i % kKeyReadHeadLocks]);
  lastKeyRead& e = keyReadHeads_[i];
  if (e.conn != conn || e.owner != owner || e.head.empty()) return std::nullopt;
  std::optional<std::string> out(std::move(e.head));
  e.head.clear();
  return out;
}

bool ReadOps::runsShort(uint8_t code, std::string_view payload) {
  if (code != static_cast<uint8_t>(op::KeyProof)) return next_ && next_->runsShort(code, payload);
  reader in(payload);
  const std::string_view table = in.strView();
  const std::string_view keyAttr = in.strView();
  if (in.failed()) return false;
  std::lock_guard l(pmu_);
  for (const auto& [id, slot] : proofs_)
    if (std::get<1>(id) == keyAttr && slot->madeFor == table && slot->followed.load(std::memory_order_relaxed) &&
        !slot->owner.expired())
      return true;
  return false;
}

std::string ReadOps::keyProofReply(Request& r) {
  const std::string table = r.payload.str();
  const std::string keyAttr = r.payload.str();
  if (r.payload.failed()) return resp(r.id, kStatusBadRequest);
  auto none = [&](std::string_view why) {
    std::string f = resp(r.id, kStatusOK);
    putNoKeyProof(f, why);
    return f;
  };
  resolved res = resolveTable(table);
  if (res.kind == 0 || !res.reader) return respErr(r.id, "no such table: " + table);
  if (res.kind == 3 || !res.table) return none("an archive table keeps no key proof");
  if (keyAttr.empty() || keyAttr.size() > kMaxKeyAttr) return none("no such key attribute");
  if (IsPrivateAttribute(keyAttr)) return none("the key attribute is private");

  // A catalogue may hand out a new entry for the same table on each call: the
  // proof belongs to the store beneath it.
  auto* dbt = dynamic_cast<DBTable*>(res.table.get());
  const std::shared_ptr<void> owner = dbt ? std::shared_ptr<void>(dbt->db) : std::shared_ptr<void>(res.table);
  const keyProofID id{owner.get(), keyAttr, r.includePrivate, r.privileged};
  // From here on the table's writers note whether they keep the agreement,
  // before any cursor of this proof is taken.
  if (dbt) dbt->db->store().NoteKeyProofAsked();
  std::shared_ptr<keyProofSlot> slot;
  {
    std::lock_guard l(pmu_);
    auto it = proofs_.find(id);
    // A table dropped and another made at its address starts afresh.
    if (it != proofs_.end() && it->second->owner.lock() != owner) {
      proofs_.erase(it);
      it = proofs_.end();
    }
    if (it == proofs_.end()) {
      if (proofs_.size() >= kMaxKeyProofs) {
        auto victim = proofs_.end();
        for (auto jt = proofs_.begin(); jt != proofs_.end(); ++jt)
          if (jt->second.use_count() == 1 && (victim == proofs_.end() || jt->second->lastUse < victim->second->lastUse))
            victim = jt;
        if (victim == proofs_.end()) return none("too many key proofs are being built");
        proofs_.erase(victim);
      }
      auto made = std::make_shared<keyProofSlot>();
      made->owner = owner;
      if (res.kind == 1) made->madeFor = table;
      it = proofs_.emplace(id, std::move(made)).first;
    }
    slot = it->second;
    slot->lastUse = ++proofUses_;
  }

  auto answer = [&](const keyProof& p) {
    if (res.kind == 1 && slot->table.empty()) slot->table = table;
    std::string f = resp(r.id, kStatusOK);
    putKeyProof(f, p);
    if (f.size() > kMaxKeyProofReply) return none("the table's key proof is too large to send");
    return f;
  };
  // The head of the key read this connection sent before this request, if
  // any: the proof answers there where it can, so that the session takes the
  // read's records as read at the proof's cursor.
  const std::optional<std::string> read = dbt ? takeKeyRead(r.conn, dbt->db.get()) : std::nullopt;
  std::unique_lock l(slot->mu);
  keyProof& p = slot->proof;
  // While others commit, the head that waits for their syncs in flight would
  // hold this request, and every one queued behind it on the slot, behind
  // each sync. Where the commits since the proof's cursor all kept the key
  // agreement, the proof stands at the key read's head, or else at the head a
  // snapshot sees now; it reads no watch and waits for no sync.
  if (dbt && !p.GivenUp && !p.Cursor.empty()) {
    collections::Collection& store = dbt->db->store();
    if (read && !slot->keptSince.empty() && CursorNotAfter(*read, p.Cursor) &&
        store.KeysKeptBetween(slot->keptSince, *read)) {
      // Behind the proof, which another session brought further: it stood
      // alike at the read's head.
      keyProof at = p;
      at.Cursor = *read;
      return answer(at);
    }
    auto standAt = [&](const std::string& to) {
      if (to == p.Cursor) return true;
      const std::string from = p.Cursor;
      if (!keepKeyProof(store, keyAttr, to, p)) return false;
      if (slot->keptSince.empty()) slot->keptSince = from;
      return true;
    };
    if (read && standAt(*read)) return answer(p);
    if (auto seen = dbt->db->ReadCursor({}); seen && standAt(*seen)) return answer(p);
  }
  l.unlock();
  // The head as the request found it, before it waits for the proof: a
  // follow that another request ran meanwhile may have brought the proof
  // past it already.
  std::optional<std::string> asked;
  if (dbt)
    if (auto h = dbt->db->WatchCursor()) asked = std::move(*h);
  l.lock();
  // What follows may change the proof otherwise than over kept commits.
  slot->keptSince.clear();
  // On every way out, failures included (they leave the proof to build again).
  struct markFollowed {
    keyProofSlot& s;
    ~markFollowed() { s.followed.store(!s.proof.GivenUp && !s.proof.Cursor.empty(), std::memory_order_relaxed); }
  } marker{*slot};
  std::optional<std::string> head;
  if (dbt)
    if (auto h = dbt->db->WatchCursor()) head = std::move(*h);
  // A session gives up on a table for good, but a new session's replay would
  // see the table as it is now: a proof given up before the last commit is
  // built again.
  if (p.GivenUp && (!head || slot->givenUpAt != head)) p = keyProof{};
  // A table opened empty proves nothing doubtful where every commit since
  // kept the key agreement: the first proof of a table loaded since then
  // reads no record.
  if (!p.GivenUp && p.Cursor.empty() && dbt && head)
    if (const auto& opened = dbt->db->store().EmptyAtOpen()) {
      keyProof blank;
      blank.Cursor = *opened;
      if (keepKeyProof(dbt->db->store(), keyAttr, *head, blank)) {
        p = std::move(blank);
        slot->keptSince = *opened;
        slot->recordsAt = dbt->db->store().Len();
      }
    }
  if (!p.GivenUp && p.Cursor.empty() && dbt) {
    slot->recordsAt = dbt->db->store().Len();
    if (std::string why = buildKeyProof(r.ctx, r.includePrivate, r.privileged, *dbt->db, keyAttr, p); !why.empty())
      return none(why);
    if (p.GivenUp) slot->givenUpAt = head;
  } else if (!p.GivenUp && (p.Cursor.empty() || !head || *head != p.Cursor) &&
             !(asked && !p.Cursor.empty() && CursorNotAfter(*asked, p.Cursor))) {
    // Where every commit since kept the key agreement, the proof is only
    // moved to the head (keepKeyProof). Otherwise: past the head the request
    // found, the proof answers it as a follow now would: requests that queued behind one follow share it. Where the
    // table has gained more records since than a follow may take events
    // (a bulk load), the follow would only stop at its budget and leave the
    // proof to be built: it is built at once. The table is counted only
    // after many commits: a count takes every shard's lock, and under steady
    // writes it would hold each advance, and the requests queued behind it,
    // behind the writers.
    const bool kept = dbt && head && keepKeyProof(dbt->db->store(), keyAttr, *head, p);
    bool grown = false;
    if (!kept && dbt && slot->recordsAt >= 0 && head && commitsBetween(p.Cursor, *head) >= kCountAfterCommits) {
      const int64_t records = dbt->db->store().Len();
      grown = records > slot->recordsAt && static_cast<size_t>(records - slot->recordsAt) > followBudgetOf(records);
      slot->recordsAt = records;
    }
    if (!kept)
      if (std::string why = grown ? buildKeyProof(r.ctx, r.includePrivate, r.privileged, *dbt->db, keyAttr, p)
                                  : advanceKeyProof(r.ctx, *res.reader, dbt ? dbt->db.get() : nullptr, keyAttr,
                                                    r.includePrivate, r.privileged, p);
          !why.empty())
        return none(why);
    // The head read before the replay: no commit since it means a replay now
    // would give up alike.
    if (p.GivenUp) slot->givenUpAt = head;
  }
  return answer(p);
}

std::vector<SavedKeyProof> ReadOps::SaveKeyProofs(const base::ContextPtr& ctx) {
  std::vector<std::pair<keyProofID, std::shared_ptr<keyProofSlot>>> slots;
  {
    std::lock_guard l(pmu_);
    slots.assign(proofs_.begin(), proofs_.end());
  }
  std::vector<SavedKeyProof> out;
  for (auto& [id, slot] : slots) {
    std::lock_guard l(slot->mu);
    if (slot->table.empty()) continue;
    resolved res = resolveTable(slot->table);
    auto* dbt = dynamic_cast<DBTable*>(res.table.get());
    if (res.kind != 1 || dbt == nullptr || !res.reader || slot->owner.lock() != std::shared_ptr<void>(dbt->db)) continue;
    auto head = dbt->db->WatchCursor();
    if (!head) continue;
    keyProof& p = slot->proof;
    const auto& [owner, keyAttr, includePrivate, privileged] = id;
    // A proof behind the head is brought to it, as the next session would.
    if (!p.GivenUp && !p.Cursor.empty() && p.Cursor != *head && !keepKeyProof(dbt->db->store(), keyAttr, *head, p)) {
      slot->keptSince.clear();
      if (!advanceKeyProof(ctx, *res.reader, dbt->db.get(), keyAttr, includePrivate, privileged, p).empty()) continue;
    }
    std::string at;
    if (p.GivenUp && slot->givenUpAt && *slot->givenUpAt == *head) at = *head;
    if (!p.GivenUp && !p.Cursor.empty() && p.Cursor == *head) at = *head;
    if (at.empty()) continue;
    out.push_back(SavedKeyProof{slot->table, keyAttr, includePrivate, privileged, 0, std::move(at), p});
  }
  return out;
}

std::vector<std::string> ReadOps::AdoptKeyProofs(std::vector<SavedKeyProof> saved) {
  std::vector<std::string> refused;
  for (SavedKeyProof& s : saved) {
    auto no = [&](std::string_view why) { refused.push_back(base::Quote(s.Table) + ": " + std::string(why)); };
    if (s.KeyAttr.empty() || s.KeyAttr.size() > kMaxKeyAttr || IsPrivateAttribute(s.KeyAttr)) {
      no("no such key attribute");
      continue;
    }
    resolved res = resolveTable(s.Table);
    auto* dbt = dynamic_cast<DBTable*>(res.table.get());
    if (res.kind != 1 || dbt == nullptr) {
      no("no such table");
      continue;
    }
    auto head = dbt->db->WatchCursor();
    if (!head || !sameSequences(*head, s.At)) {
      no("the table changed after the proof");
      continue;
    }
    const std::shared_ptr<void> owner(dbt->db);
    dbt->db->store().NoteKeyProofAsked();
    const keyProofID id{owner.get(), s.KeyAttr, s.IncludePrivate, s.Privileged};
    auto slot = std::make_shared<keyProofSlot>();
    slot->owner = owner;
    slot->table = s.Table;
    slot->recordsAt = dbt->db->store().Len();
    slot->madeFor = s.Table;
    slot->proof = std::move(s.Proof);
    // The proof holds the records as of this head, under this run's epoch.
    if (slot->proof.GivenUp) {
      slot->proof.Cursor.clear();
      slot->givenUpAt = *head;
    } else {
      slot->proof.Cursor = *head;
      slot->followed = true;
    }
    std::lock_guard l(pmu_);
    if (proofs_.size() >= kMaxKeyProofs && !proofs_.contains(id)) {
      no("too many key proofs");
      continue;
    }
    slot->lastUse = ++proofUses_;
    proofs_[id] = std::move(slot);
  }
  return refused;
}

}  // namespace rovel::dbrpc
