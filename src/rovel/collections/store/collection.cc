/*
 * Builds a Collection from its options and holds the paths that turn records from one encoding
 * into another. New settles the shard count, codec, sealer, indexes and watch state; after that
 * the hash of a key, or of its topmost ancestor, picks the shard that puts, deletes and gets go
 * to. Record bytes carry interned ids, inline names, or ids from a segment's own dictionary;
 * inline_ and a non-null SegDictHandle tell which, and the decode, lookup and re-encode methods
 * branch on them. When there is a sealer, shouldEncrypt names the attributes to seal, and the
 * keyless variants work without opening them.
 */
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/col_seal_hook.h"
#include "rovel/collections/index/zone_prefix.h"
#include "rovel/collections/shard/delta.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <thread>

#include "base/thread_sched.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/store/dict_replica.h"
#include "rovel/collections/store/ordered.h"
#include "rovel/collections/store/hot_closure.h"
#include "rovel/collections/shard/watch_hub.h"
#include "rovel/collections/wire/data_key_sealer.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/transcode.h"
#include "rovel/private_attrs.h"

namespace rovel::collections {
namespace {

// Folds only A to Z, whatever the locale; other bytes pass unchanged and the length stays the
// same. sameAttrName uses ast::LowerName instead for names beyond ASCII.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into s and must not outlive the string behind it. Input of whitespace alone
// gives an empty view.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::int64_t processors() { return base::ProcessorsAllowed(); }

// The root of a dotted attribute path, lower-cased.
std::string rootName(std::string_view name) {
  // Without a dot, find returns npos and substr takes the whole name. "Foo.Bar" gives "foo".
  return lower(name.substr(0, name.find('.')));
}

// The top-level names among names: those that are not dotted paths.
bool isDottedPath(std::string_view name) {
  // True needs at least one dot and no empty part: "a.b" is a path, while "a", "a..b", ".a" and
  // "a." are not and count as top-level names in New.
  if (name.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  // The bound includes name.size() so that a trailing dot shows up as an empty last part: for "a."
  // start becomes 2, end is 2 as well, and the answer is false.
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    std::size_t end = dot == std::string_view::npos ? name.size() : dot;
    if (end == start) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool isUndefined(const ast::Expr* e) {
  return e != nullptr && e->kind() == ast::NodeKind::UndefinedLiteral;
}

}  // namespace

// Trims and lower-cases each name, drops the empty ones, then sorts and removes duplicates: {" B",
// "a", "b", ""} becomes {"a", "b"}.
NameList foldUnique(const NameList& names) {
  NameList out;
  for (const auto& n : names) {
    std::string f = lower(trim(n));
    if (!f.empty()) out.push_back(std::move(f));
  }
  // Sorting has to come first, because std::unique removes only neighbouring duplicates.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Duplicates are judged by the folded name, while display keeps the spelling seen first: {"Owner",
// "OWNER", "Cmd"} gives display {"Cmd", "Owner"}.
hotNamesHolder newHotNamesHolder(const NameList& names) {
  hotNamesHolder h;
  for (const auto& n : names) {
    if (h.folded.insert(lower(n)).second) h.display.push_back(n);
  }
  std::sort(h.display.begin(), h.display.end());
  return h;
}

// A request of 1 or more is taken as it is, even above the processor count. Zero or less means the
// allowed processors, capped at 6: 16 processors give 6, and 4 give 4.
std::int64_t resolveQueryParallelism(std::int64_t requested) {
  if (requested >= 1) return requested;
  return std::min<std::int64_t>(processors(), 6);
}

// The order of the steps matters: the intern table is made before the zone attributes are
// interned, and the sealer before the encryption checks. The error returns all come before the
// first shard is made, so the destructor then runs on a collection without shards.
base::Result<std::unique_ptr<Collection>> Collection::New(Options o) {
  std::unique_ptr<Collection> c(new Collection());
  // Shards: a power of two so a key's shard is one AND.
  std::int64_t n = o.AppendOnly ? 1 : (o.Shards <= 0 ? 16 : o.Shards);
  // Append-only mode has one shard; otherwise zero or less means 16, and other counts are rounded
  // up to a power of two, so 5 becomes 8.
  const std::uint64_t count = std::bit_ceil(static_cast<std::uint64_t>(n));
  // Zero or less means 8 MiB; a larger request is capped at kMaxFrameLen.
  c->segSize_ = o.SegmentSize <= 0 ? std::uint64_t{8} << 20
                                   : std::min<std::uint64_t>(o.SegmentSize, kMaxFrameLen);
  c->h_ = o.Hasher != nullptr ? o.Hasher : DefaultHasher();
  c->intern_ = wire::NewInternTableWithPrivacy(
      [](std::string_view name) { return IsPrivateAttribute(name); });
  c->require_ = foldUnique(o.SchemaRequireAttrs);
  c->rowGroupBytes_ = o.RowGroupBytes;
  c->colBudget_ = o.ColBudget;
  c->listMoves_ = o.ListMoves;
  c->remDict_ = o.RemDict;
  c->groupOpts_ = {o.GroupSchemaCount, o.GroupStabilityRuns, o.GroupMergeJaccard, o.GroupMaxPartialFrac};
  c->codec_ = o.Codec != nullptr ? o.Codec : IdentityCodec();
  // The first store made decides the shared caches' budgets; a later one
  // setting a budget changes the limit of the running cache.
  tableBlockCacheSlot().setBudget(o.TableBlockCacheBytes);
  archiveBlockCacheSlot().setBudget(o.ArchiveBlockCacheBytes);

  // Delta chains.
  std::int64_t deltaMax = o.DeltaMax;
  // Having TimeTravel set at all turns delta chains off, whatever its distance. Append-only mode
  // leaves them off too, so deltas_ is made only when neither applies.
  if (deltaMax > 0 && o.TimeTravel) deltaMax = 0;
  if (deltaMax > 0 && !o.AppendOnly) {
    c->deltaMax_ = deltaMax;
    c->deltaRead_ = true;
    c->deltas_ = std::make_shared<DeltaTracker>();
  }
  if (o.TimeTravel && o.TimeTravel->MaxDistance.count() > 0) {
    Duration interval = o.TimeTravel->CheckpointInterval;
    // An interval of zero or less becomes 60 seconds.
    if (interval.count() <= 0) interval = std::chrono::seconds(60);
    c->tt_.store(std::make_shared<const TtConfig>(TtConfig{o.TimeTravel->MaxDistance, interval}));
  }

  c->matchRoots_.reserve(o.MatchRoots.size());
  for (const auto& r : o.MatchRoots) c->matchRoots_.push_back(lower(r));

  // Zone attributes: the zone names, the top-level value-index names, and the
  // profile attribute when it is not a dotted path; each id listed once.
  const std::string& profAttr =
      !o.Retention.EvictByAttr.empty() ? o.Retention.EvictByAttr : o.Retention.MaxAgeAttr;
  // profAttr is EvictByAttr when that is set, else MaxAgeAttr. It is a reference into o.Retention,
  // which therefore may be copied but not moved from until setProfileAttr has run.
  if (!o.ZoneAttrs.empty() || !o.ValueAttrs.empty() || !profAttr.empty()) {
    auto list = std::make_shared<zoneAttrList>();
    auto add = [&](const std::string& name) {
      // Duplicates are found by interned id and not by spelling, so of two spellings with one id
      // the first one added stays.
      const std::uint32_t id = c->intern_->Intern(name);
      for (const auto& z : *list) {
        if (z.second == id) return;
      }
      list->emplace_back(name, id);
    };
    for (const auto& z : o.ZoneAttrs) add(z);
    for (const auto& v : o.ValueAttrs) {
      if (!isDottedPath(v)) add(v);
    }
    if (!profAttr.empty() && !isDottedPath(profAttr)) add(profAttr);
    // Read before the next line, which moves the list away.
    c->hasZones_ = !list->empty();
    c->zoneAttrs_.store(std::move(list));
  }

  const bool anyIndex = !o.CategoricalAttrs.empty() || !o.ValueAttrs.empty() ||
                        !o.CompositeAttrs.empty() || !o.TextIndexes.empty();
  // Needs both an empty Dir and at least one index; the component attribute lists alone do not
  // count. Each ShardConfig gets a copy below.
  c->sealRAM_ = o.Dir.empty() && anyIndex;
  c->sealCleanGen_ = -1;

  // Encryption at rest.
  {
    const std::string_view key = o.DataKey ? o.DataKey->view() : std::string_view();
    auto sealer = newDataKeySealer(key);
    if (!sealer) return std::unexpected(base::Error::Wrap("collections.New", sealer.error()));
    // sealer_ may be null from here on, which the rest of the code takes as no encryption.
    c->sealer_ = std::move(*sealer);
  }
  c->indexedCat_ = o.CategoricalAttrs;
  c->indexedVal_ = o.ValueAttrs;
  c->indexedCatComp_ = o.CategoricalComponentAttrs;
  c->indexedValComp_ = o.ValueComponentAttrs;
  c->indexedComps_ = o.CompositeAttrs;
  c->indexedTexts_ = o.TextIndexes;
  c->buildIndexSpec();
  if (c->sealer_) {
    // The encrypted set is published before the loop, because shouldEncrypt has to know it there.
    c->publishEncAttrs(foldedSet(o.EncryptedAttrs));
    for (const auto* list : {&o.CategoricalAttrs, &o.ValueAttrs}) {
      for (const auto& name : *list) {
        // The root is what counts, so encrypting "Secret" also refuses an index on "Secret.x",
        // whose root is "secret".
        const std::string root = rootName(name);
        if (c->shouldEncrypt(root))
          return std::unexpected(base::Errorf(
              "collections.New: attribute {} cannot be both encrypted and indexed", name));
      }
    }
  }
  if (!o.OrderedIndexes.empty()) {
    c->ordered_ = std::make_unique<orderedState>();
    for (const auto& spec : o.OrderedIndexes) {
      auto view = newOrderedIndex(spec);
      // Each view is compiled before it is kept, so a spec that does not compile fails New and not
      // some later use.
      if (auto st = view->compile(); !st)
        return std::unexpected(base::Error::Wrap("collections.New", st.error()));
      c->ordered_->views.push_back(std::move(view));
    }
  }

  c->watchHistory_ = o.WatchHistory;
  if (o.WatchHistory > 0) {
    c->watchBuf_ = o.WatchBuffer <= 0 ? 1024 : o.WatchBuffer;
    c->watchCoalesce_ = o.WatchCoalesce;
    c->watchRetain_ = o.WatchRetain;
  }
  c->parentKeyFor_ = o.ParentKeyFor;
  c->isStructural_ = o.IsStructural;
  if (!o.ParentPrivate.empty()) {
    c->parentPrivate_.emplace();
    for (const auto& p : o.ParentPrivate) c->parentPrivate_->insert(lower(p));
  }
  c->parallelMinBytes_ = 1 << 20;
  c->aggMinBytes_ = o.AggMinBytes > 0 ? o.AggMinBytes : std::int64_t{32} << 20;
  c->reverseScan_ = o.ReverseScan;
  c->appendOnly_ = o.AppendOnly;
  // The option takes effect only for an append-only collection with a directory; otherwise it is
  // ignored.
  c->internAtSeal_ = o.InternAtSeal && o.AppendOnly && !o.Dir.empty();
  c->onHighMarkErr_ = o.OnHighMarkErr;
  c->onDictFault_ = o.OnDictFault;
  c->maxBytesHint_ = o.Retention.MaxBytes;
  // On by default for a collection with a directory, and off without one. getBody hands the flag
  // to the shard.
  c->verifyReads_ = !o.NoVerifyReads && !o.Dir.empty();
  c->indexBackfillBytes_ = o.IndexBackfillBytes;
  c->ret_ = o.Retention;
  c->zonePrefixes_ = std::make_unique<std::atomic<std::shared_ptr<const zonePrefix>>[]>(count);
  c->setProfileAttr(profAttr);
  c->profileBucketOpt_ = o.ProfileBucket;
  c->dir_ = o.Dir;
  c->demandHalf_ = o.DemandHalfLife;
  c->queryPar_ = resolveQueryParallelism(o.QueryParallelism);
  // The slots count the allowed processors and not queryPar_. With a parallelism of 1 the
  // semaphore gets capacity 0.
  c->querySlots_ = c->queryPar_ > 1 ? processors() : 0;
  c->querySem_.setCapacity(c->querySlots_);

  c->shards_.reserve(count);
  for (std::uint64_t i = 0; i < count; i++) {
    ShardConfig sc;
    sc.index = static_cast<std::uint32_t>(i);
    sc.segSize = c->segSize_;
    sc.appendOnly = o.AppendOnly;
    sc.sealRAM = c->sealRAM_;
    // A negative clock value is raised to 0 first, since the cast to unsigned would turn it into a
    // time far in the future.
    sc.nowMillis = [] { return static_cast<std::uint64_t>(std::max<std::int64_t>(StoreMillis(), 0)); };
    // The shard gets the address of tt_ and not a copy, so tt_ has to stay in place as long as the
    // shard uses it.
    sc.tt = &c->tt_;
    // Exactly zero means 600 seconds; a negative duration is passed on as given.
    sc.leaseFor = o.LeaseFor.count() == 0 ? Duration(std::chrono::seconds(600)) : o.LeaseFor;
    sc.onSync = o.OnSync;
    if (o.ParentKeyFor) {
      // The closure below outlives this call, so it holds its own copy of the parent function. The
      // hasher is held by plain pointer and must live as long as the shard.
      const Hasher* h = c->h_;
      auto parentOf = o.ParentKeyFor;
      // Hashes the direct parent of a key, where shardOf hashes the topmost ancestor. A key
      // without a parent gives nullopt.
      sc.childParentHash = [h, parentOf](std::string_view key) -> std::optional<std::uint64_t> {
        auto p = parentOf(key);
        if (!p) return std::nullopt;
        return h->Hash(*p);
      };
    }
    c->shards_.push_back(std::make_unique<Shard>(std::move(sc)));
  }
  if (c->watchHistory_ > 0) {
    // The hub is made before the loop, because each PubOrder is given its plain pointer.
    c->hub_ = std::make_shared<WatchHub>(randomEpoch());
    // Commits held back behind a lower one are bounded like a watcher's queue.
    for (std::size_t i = 0; i < c->shards_.size(); i++) {
      c->shards_[i]->setPublication(std::make_shared<PubOrder>(
          c->hub_.get(), static_cast<std::uint32_t>(i), static_cast<std::size_t>(c->watchBuf_)));
      c->shards_[i]->setWatchState(std::make_shared<DeleteLog>(c->watchHistory_),
                                   static_cast<std::int64_t>(o.WatchRetain.count()));
    }
  }
  // With a power of two, count - 1 has all its low bits set: 16 shards give the mask 0xF, and hash
  // 0x2A goes to shard 10.
  c->mask_ = count - 1;

  c->installHotNames(o.HotAttrs);
  return c;
}

// The order matters: first the conversion hook is told to let go of this collection, then the
// catch-up work is stopped, and only then are the shards closed and their segments unmapped, each
// shard under its exclusive lock. Work still running at that point would read unmapped memory.
Collection::~Collection() {
  callColSealForget(*this);
  stopCatchUp();
  for (auto& s : shards_) {
    std::unique_lock lock(s->mu());
    s->close();
    for (const auto& seg : s->segs()) {
      if (seg) (void)seg->closeUnmap();
    }
  }
}

// With a parent function, a whole family shares one shard: if c has parent b and b has parent a,
// all three go to the shard of a. The hash passed in is then ignored and the root key is hashed
// instead.
std::size_t Collection::shardOf(std::string_view key, std::uint64_t hash) const {
  if (!parentKeyFor_) return static_cast<std::size_t>(hash & mask_);
  return static_cast<std::size_t>(h_->Hash(rootKey(key)) & mask_);
}

// Follows parentKeyFor_ until it gives no parent; a key without one is its own root.
std::string Collection::rootKey(std::string_view key) const {
  std::string cur(key);
  if (!parentKeyFor_) return cur;
  // A parent chain that cycles would never end; no key has more ancestors
  // than this.
  for (int depth = 0; depth < 1024; depth++) {
    auto p = parentKeyFor_(cur);
    if (!p) break;
    cur = std::move(*p);
  }
  return cur;
}

// Returns the first error in shard order, and within a shard a write error before a sync error. It
// takes each shard's lock in shared mode, so the caller must hold none of them.
std::optional<base::Error> Collection::writeError() const {
  for (const auto& s : shards_) {
    std::shared_lock lock(s->mu());
    if (auto e = s->writeErr()) return e;
    if (auto e = s->syncErr()) return e;
  }
  return std::nullopt;
}

// The size check comes first, so a record that does not fit a frame is refused before a shard is
// touched. The ordered views are refreshed whether or not the commit succeeded, and the commit's
// status is returned.
base::Status Collection::putBody(std::string_view key, std::string_view body) {
  VELMAR_TRY(CheckFrameFits(key.size(), body.size()));
  const std::uint64_t h = hash(key);
  auto st = shards_[shardOf(key, h)]->commitOne(PendingPut{h, key, body, codec(), 0, bodyNamesCurrentTime(body, codec())});
  refreshOrdered(key);
  return st;
}

base::Result<bool> Collection::deleteKey(std::string_view key) {
  return deleteInShard(key, true, nullptr);
}

// Works in two stages. Under the shard's write lock the record is removed and the commit sequence
// moves on; the sync, the publication to watchers and the refresh of the ordered views follow
// after the unlock. The result says whether the key was there. A non-null lastChild is filled on
// each outcome, errors included.
base::Result<bool> Collection::deleteInShard(std::string_view key, bool absentReportsWriteErr,
                                             bool* lastChild) {
  const std::uint64_t h = hash(key);
  Shard& s = *shards_[shardOf(key, h)];
  auto t = s.lockWrite();
  // The number is only tentative. setCommitSeq takes it when something was deleted, so deleting an
  // absent key uses up no sequence number.
  const std::uint64_t seq = s.commitSeq() + 1;
  DelResult r = s.del(h, key, seq, codec());
  if (r.deleted) {
    // A delete leaves no record to disagree.
    s.setCommitSeq(seq, true);
    s.noteDurableCommitLocked(seq);
    s.maybeCheckpointLocked(seq);
  }
  // Has to run under the lock; the answer is kept for the publication after the unlock.
  const bool tracked = r.deleted && s.noteDeleteTrackLocked(key, seq);
  // Copied while the lock is held, because other writers may change it afterwards.
  auto err = s.writeErr();
  s.unlockWrite(t);
  if (lastChild != nullptr) *lastChild = r.lastChild;
  if (r.failed) return std::unexpected(*r.failed);
  // An absent key normally gives false. With absentReportsWriteErr, a write error standing on the
  // shard is returned in its place.
  if (!r.deleted && err && absentReportsWriteErr) return std::unexpected(*err);
  if (r.deleted) {
    auto st = s.syncFor(seq);
    // The delete is published with the sync's outcome even when the sync failed, since later
    // commits can be held back behind this sequence. The sync error is returned only after the
    // refresh, as the record is already gone from the shard.
    if (tracked) s.publishWrites(seq, {Shard::PubWrite{key, {}, nullptr, true}}, st.has_value());
    refreshOrdered(key);
    VELMAR_TRY(st);
  }
  return r.deleted;
}

// Stops at the first shard whose sync fails, so the shards after it are not synced by this call.
base::Status Collection::syncAll() {
  for (auto& s : shards_) {
    if (auto st = s->sync(); !st) return st;
  }
  // Even when each sync has just succeeded, a write or sync error still recorded on a shard makes
  // the call fail.
  if (auto e = writeError()) return std::unexpected(*e);
  return {};
}

void Collection::setSegmentAllocForOpen(const std::function<SegmentAlloc(std::uint32_t)>& make) {
  for (auto& s : shards_) s->setAllocForOpen(make(s->config().index), nullptr);
}

bool Collection::getBody(std::string_view key, std::string& out, const Codec** c) const {
  const std::uint64_t h = hash(key);
  // Uses the same shardOf as putBody, so that a read looks where the write went.
  return shards_[shardOf(key, h)]->get(h, key, out, c, verifyReads_);
}

// ---- record encoding ----

base::Status Collection::encodeAdInto(std::string& buf, const ast::Rovel* tree) {
  if (!inline_) {
    // A null tree takes the published hot ids with closed set to false; a real tree goes through
    // hotSetForEncode.
    hotEncodeSet hot = tree ? hotSetForEncode(*this, *tree) : hotEncodeSet{hotSet_.load(), false};
    return wire::EncodeWithHotClosure(buf, tree, *intern_, hot.ids.get(), hot.closed);
  }
  // The local keeps the loaded set alive while names points into it, even if another set is
  // installed meanwhile.
  auto hot = hotNames_.load();
  const wire::HotNameSet* names = hot ? &hot->folded : nullptr;
  if (!sealer_) return wire::EncodeInlineWithHot(buf, tree, names);
  return wire::EncodeInlineWithHotSealed(
      buf, tree, names, [this](std::string_view n) { return shouldEncrypt(n); }, sealer_.get());
}

// The table comes from the caller, and the bytes can be read back only with the table they were
// written with. hot may be null, as recordToInternedDict passes it.
base::Status Collection::encodeInterned(std::string& buf, const ast::Rovel* tree,
                                        wire::InternTable& table, const wire::HotIDSet* hot) {
  if (!sealer_) return wire::EncodeWithHot(buf, tree, table, hot);
  return wire::EncodeWithHotSealed(
      buf, tree, table, hot, [this](std::string_view n) { return shouldEncrypt(n); },
      sealer_.get());
}

// Reads bytes in the collection's own form: interned ids when inline_ is off, else inline names,
// with the sealer if there is one. Bytes with a segment's ids must go through decodeWireDict,
// since intern_ would resolve those ids to other names.
base::Result<ast::RovelPtr> Collection::decodeWire(std::string_view bytes) const {
  if (!inline_) return wire::Decode(bytes, intern_.get());
  if (sealer_) return wire::DecodeInlineEnc(bytes, sealer_.get());
  return wire::DecodeInline(bytes);
}

base::Result<ast::ExprPtr> Collection::decodeNode(std::string_view bytes) const {
  if (!inline_) return wire::DecodeNode(bytes, intern_.get());
  if (sealer_) return wire::DecodeNodeInlineEnc(bytes, sealer_.get());
  return wire::DecodeNodeInline(bytes);
}

namespace {

// The resolver keeps the plain pointer, so it must not be used after the handle is gone. The
// callers here use it within a single call.
wire::Resolver handleResolver(const SegDictHandle* h) {
  return [h](std::uint32_t id) { return h->resolve(id); };
}

}  // namespace

base::Result<ast::RovelPtr> Collection::decodeWireDict(const SegDictHandle* h,
                                                       std::string_view bytes) const {
  // A null handle means that the bytes are in the collection's own form.
  if (h == nullptr) return decodeWire(bytes);
  const wire::Resolver r = handleResolver(h);
  return wire::DecodeResolveEnc(bytes, &r, sealer_.get());
}

base::Result<ast::ExprPtr> Collection::decodeNodeDict(const SegDictHandle* h,
                                                      std::string_view bytes) const {
  if (h == nullptr) return decodeNode(bytes);
  const wire::Resolver r = handleResolver(h);
  return wire::DecodeNodeResolveEnc(bytes, &r, sealer_.get());
}

// With keyless set, the decoders are given no sealer, so sealed values cannot be opened.
// withholdClearSealed then covers the values that lie in the record in clear although their
// attribute is to be encrypted.
base::Result<ast::RovelPtr> Collection::decodeWireDictAs(const SegDictHandle* h,
                                                         std::string_view bytes,
                                                         bool keyless) const {
  if (!keyless) return decodeWireDict(h, bytes);
  base::Result<ast::RovelPtr> tree;
  if (h != nullptr) {
    const wire::Resolver r = handleResolver(h);
    tree = wire::DecodeResolveEncRedact(bytes, &r, nullptr);
  } else if (inline_) {
    tree = wire::DecodeInlineRedact(bytes);
  } else {
    tree = wire::Decode(bytes, intern_.get());
  }
  if (!tree) return tree;
  return withholdClearSealed(std::move(*tree));
}

// Sets such values to undefined: with Secret encrypted, {Owner = "a", Secret = "s"} becomes {Owner
// = "a", Secret = undefined}. The assignments are const and shared, so a new tree is built that
// reuses the untouched ones. When there is nothing to withhold, the first pass finds that out and
// the same tree is returned.
ast::RovelPtr Collection::withholdClearSealed(ast::RovelPtr tree) const {
  if (!inline_ || !sealer_ || !tree) return tree;
  bool any = false;
  for (const auto& a : tree->Attributes) {
    if (shouldEncrypt(a->Name) && !isUndefined(a->Value.get())) any = true;
  }
  if (!any) return tree;
  std::vector<ast::AssignmentPtr> attrs;
  attrs.reserve(tree->Attributes.size());
  for (const auto& a : tree->Attributes) {
    if (shouldEncrypt(a->Name) && !isUndefined(a->Value.get())) {
      attrs.push_back(std::make_shared<const ast::AttributeAssignment>(a->Name, ast::Undefined()));
    } else {
      attrs.push_back(a);
    }
  }
  return std::make_shared<const ast::Rovel>(std::move(attrs));
}

base::Result<ast::RovelPtr> Collection::decodeAdDictAs(const SegDictHandle* h,
                                                       std::string_view body, const Codec* codec,
                                                       bool keyless) const {
  // The decompressed view may point into scratch, so scratch has to live until the decode is done.
  std::string scratch;
  VELMAR_ASSIGN_OR_RETURN(std::string_view whole, codec->Decompress(scratch, body));
  return decodeWireDictAs(h, whole, keyless);
}

base::Result<ast::RovelPtr> Collection::decodeAdDict(const SegDictHandle* h,
                                                     std::string_view body,
                                                     const Codec* codec) const {
  return decodeAdDictAs(h, body, codec, false);
}

std::optional<std::string_view> Collection::wireLookup(std::string_view bytes,
                                                       std::string_view name) const {
  wire::Ad ad(bytes);
  if (!inline_) {
    // The lookup adds nothing to the table. A name that was never interned is in no record, so the
    // bytes need not be read.
    auto [id, found] = intern_->LookupID(name);
    if (!found) return std::nullopt;
    return ad.Lookup(id);
  }
  return ad.LookupByName(name);
}

namespace {

bool asciiOnly(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// Whether got names the attribute name (any letter case), as a decoded
// record's names are compared; lower caches name's lower-case form.
bool sameAttrName(std::string_view got, std::string_view name, bool asciiName, std::optional<std::string>& lower) {
  // Beyond ASCII a letter may lower-case to another length.
  if (asciiName && asciiOnly(got)) return wire::FoldEqualBytes(got, name);
  // Computed at most once for a record, and only when a name beyond ASCII turns up; the caller
  // keeps the cache between entries.
  if (!lower) lower = ast::LowerName(name);
  return ast::LowerName(got) == *lower;
}

}  // namespace

// Counts the entries with the given name and puts the first one's value in *node. The count stops
// at 2, because callers only need to tell none, one and several apart: in a record with Key, Cmd,
// Key the third entry makes it 2. The result tells whether the record reads, so check it before
// using *seen.
bool Collection::attrEntries(std::string_view record, std::string_view name, int* seen,
                             std::optional<std::string_view>* node) const {
  const wire::Ad ad(record);
  *seen = 0;
  if (!inline_) {
    // Ids stand for names equal in full lower case, as a decoded record's
    // names are compared. A name never interned is in no record, but the
    // record is still walked, to know that it reads.
    auto [id, found] = intern_->LookupID(name);
    return ad.ForEachIDNode([&](std::uint32_t got, std::string_view n) {
      // The count goes up only for a matching entry, so the first match sets *node and a second
      // one leaves it alone.
      if (found && got == id && ++*seen == 1) *node = n;
      return *seen < 2;
    });
  }
  const bool asciiName = asciiOnly(name);
  std::optional<std::string> lower;
  const auto each = [&](std::string_view got, std::string_view n) {
    if (sameAttrName(got, name, asciiName, lower) && ++*seen == 1) *node = n;
    return *seen < 2;
  };
  // An ASCII name is passed over by most entries at a glance.
  return asciiName ? ad.ForEachNameNodeLike(name, each) : ad.ForEachNameNode(each);
}

// Takes a string value straight from the bytes, without decoding the whole record. Nullopt stands
// for each other case: the record does not read, or the attribute is missing, repeated or not a
// string literal.
std::optional<std::string_view> Collection::soleStringAttr(std::string_view record, std::string_view name) const {
  // A sealed or withheld value decodes to something else than its bytes.
  if (sealer_ && shouldEncrypt(name)) return std::nullopt;
  std::optional<std::string_view> node;
  int seen = 0;
  if (!attrEntries(record, name, &seen, &node) || seen != 1 || !node) return std::nullopt;
  auto v = wire::ScalarValue(*node);
  if (!v || v->Kind != wire::kLitString) return std::nullopt;
  return v->Str;
}

namespace {

constexpr std::string_view kKeyAttr = "Key";

// Looks only for A to Z, so an empty key, digits and bytes beyond ASCII all pass.
bool lowerCaseKey(std::string_view key) {
  return std::none_of(key.begin(), key.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
}

}  // namespace

bool Collection::namesKeyAttr(std::string_view name) {
  std::optional<std::string> lower;
  // kKeyAttr is ASCII, hence the true; lower is filled only when name itself is not.
  return sameAttrName(name, kKeyAttr, true, lower);
}

// True means that the record has no Key attribute, or exactly one that is a string literal equal
// to key byte for byte: for key "a1", Key = "a1" agrees and Key = "A1" does not. False means only
// that agreement is not shown, and it also covers a key with capitals, a sealed Key and a record
// that does not read.
bool Collection::keyAgrees(std::string_view key, std::string_view record) const {
  if (!keyProofAsked_.load(std::memory_order_seq_cst) || !lowerCaseKey(key) || (sealer_ && shouldEncrypt(kKeyAttr)))
    return false;
  std::optional<std::string_view> node;
  int seen = 0;
  if (!attrEntries(record, kKeyAttr, &seen, &node)) return false;
  // A record without a Key attribute matches no key equality (the marker of
  // an idempotent commit is one); one with it agrees as soleStringAttr reads it.
  if (seen == 0) return true;
  if (seen != 1 || !node) return false;
  auto v = wire::ScalarValue(*node);
  return v && v->Kind == wire::kLitString && v->Str == key;
}

// The same rule for a record still held as a tree, so both overloads have to change together.
bool Collection::keyAgrees(std::string_view key, const ast::Rovel* tree) const {
  if (tree == nullptr || !keyProofAsked_.load(std::memory_order_seq_cst) || !lowerCaseKey(key) ||
      (sealer_ && shouldEncrypt(kKeyAttr)))
    return false;
  const ast::AttributeAssignment* found = nullptr;
  for (const auto& a : tree->Attributes) {
    if (!a || !namesKeyAttr(a->Name)) continue;
    if (found) return false;  // which one the record keeps is the decoder's to say
    found = a.get();
  }
  if (!found) return true;  // as a stored record without one
  if (!found->Value || found->Value->kind() != ast::NodeKind::StringLiteral) return false;
  return ast::As<ast::StringLiteral>(*found->Value).Value == key;
}

// Both cursors must decode, share an epoch and hold one sequence per shard, and to may not lie
// before from in any shard. Then no shard's keyDoubtSeq may lie after from. With from {5, 9} and
// to {7, 9}, doubts at {5, 0} give true and {6, 0} give false. A doubt later than to also gives
// false.
bool Collection::KeysKeptBetween(std::string_view from, std::string_view to) const {
  auto a = decodeCursor(from);
  auto b = decodeCursor(to);
  if (!a || !b || a->epoch != b->epoch || a->seqs.size() != shards_.size() || b->seqs.size() != shards_.size())
    return false;
  for (std::size_t i = 0; i < shards_.size(); i++)
    if (b->seqs[i] < a->seqs[i] || shards_[i]->keyDoubtSeq() > a->seqs[i]) return false;
  return true;
}

std::optional<std::string_view> Collection::wireLookupDict(const SegDictHandle* h,
                                                           std::string_view bytes,
                                                           std::string_view name) const {
  if (h == nullptr) return wireLookup(bytes, name);
  // The ids in such a record come from the segment's dictionary, so the name is looked up there
  // and not in intern_.
  auto id = h->idOf(name);
  if (!id) return std::nullopt;
  return wire::Ad(bytes).Lookup(*id);
}

// Decoding has opened the sealed values, so they are sealed again here before the bytes are stored
// or handed on. No hot names are passed.
base::Status Collection::encodeInlineResealed(std::string& out, const ast::Rovel* tree) const {
  if (!sealer_) return wire::EncodeInline(out, tree);
  return wire::EncodeInlineWithHotSealed(
      out, tree, nullptr, [this](std::string_view n) { return shouldEncrypt(n); }, sealer_.get());
}

// A handle-coded body re-encoded inline into out, resealing or not; a body that
// does not decode is counted as unreadable.
std::optional<std::string_view> Collection::handleBodyToInline(const SegDictHandle* h,
                                                               std::string_view bytes,
                                                               bool reseal,
                                                               std::string& out) const {
  // This decode uses the sealer, so without reseal the output holds the opened values in clear.
  auto tree = decodeWireDict(h, bytes);
  if (!tree) {
    countUnreadableRecord(kReasonDecode);
    return std::nullopt;
  }
  out.clear();
  base::Status st =
      reseal ? encodeInlineResealed(out, tree->get()) : wire::EncodeInline(out, tree->get());
  // The record did decode, so a failed encode gives nullopt without being counted as unreadable.
  if (!st) return std::nullopt;
  return std::string_view(out);
}

std::optional<std::string_view> Collection::wireToInline(const SegDictHandle* h,
                                                         std::string_view bytes,
                                                         std::string& out) const {
  // Without a handle the input view is returned and out is left alone. Otherwise the result points
  // into out and is valid only until out changes.
  if (h == nullptr) return bytes;
  return handleBodyToInline(h, bytes, true, out);
}

std::optional<std::string_view> Collection::wireToInlineNoKey(const SegDictHandle* h,
                                                              std::string_view bytes,
                                                              std::string& out) const {
  if (h == nullptr) return bytes;
  const wire::Resolver r = handleResolver(h);
  // The call below appends, so what an earlier record left in out has to go first.
  out.clear();
  // Turns ids into names without a full decode and without the sealer, so sealed values are not
  // opened on the way.
  if (!wire::AppendInlineFromInternedUnopened(out, bytes, &r)) {
    countUnreadableRecord(kReasonDecode);
    return std::nullopt;
  }
  return std::string_view(out);
}

std::optional<std::string_view> Collection::wireToInlineRead(const SegDictHandle* h,
                                                             std::string_view bytes, bool keyless,
                                                             std::string& out) const {
  // A keyless reader gets sealed values unopened. A reader with the key gets them opened, as
  // reseal is false further down, where wireToInline would seal them again.
  if (keyless) return wireToInlineNoKey(h, bytes, out);
  if (h == nullptr) return bytes;
  return handleBodyToInline(h, bytes, false, out);
}

// Appends the interned form to buf and returns a view of the new part alone: with 100 bytes
// already there, the view begins at offset 100. It is valid only until buf changes. A record
// already in interned form is returned as it is and buf is not touched.
std::optional<std::string_view> Collection::recordToInternedDict(const SegDictHandle* h,
                                                                 std::string& buf,
                                                                 std::string_view bytes) {
  if (h == nullptr && !inline_) return bytes;
  const std::size_t start = buf.size();
  // The short way goes from inline to interned bytes without building a tree. If it fails, the
  // full decode and encode below is tried.
  if (h == nullptr && wire::AppendInternedFromInline(buf, bytes, *intern_, nullptr))
    return std::string_view(buf).substr(start);
  // Cuts off whatever a failed append left behind, so that the next encoding begins at start
  // again.
  buf.resize(start);
  auto tree = decodeWireDict(h, bytes);
  if (!tree) return std::nullopt;
  if (!encodeInterned(buf, tree->get(), *intern_, nullptr)) return std::nullopt;
  return std::string_view(buf).substr(start);
}

std::string Collection::toSelfContained(const SegDictHandle* h, std::string_view body,
                                        const Codec* codec) const {
  return toSelfContainedAs(h, body, codec, false);
}

// Rewrites a body that uses a segment's ids so that it reads without the handle: decompress,
// decode, encode with inline names, and compress with the same codec. If any of the first three
// steps fails, the body is returned as it came.
std::string Collection::toSelfContainedAs(const SegDictHandle* h, std::string_view body,
                                          const Codec* codec, bool keyless) const {
  if (h == nullptr) return std::string(body);
  std::string scratch;
  auto whole = codec->Decompress(scratch, body);
  if (!whole) return std::string(body);
  auto tree = decodeWireDictAs(h, *whole, keyless);
  if (!tree) return std::string(body);
  // A keyless tree was decoded without opening anything, so it is encoded plainly. Otherwise the
  // opened values are sealed again.
  std::string enc;
  base::Status st =
      keyless ? wire::EncodeInline(enc, tree->get()) : encodeInlineResealed(enc, tree->get());
  if (!st) return std::string(body);
  std::string out;
  codec->Compress(out, enc);
  return out;
}

BlockCache* Collection::sharedColCache() const {
  // The choice is made once, even when several threads ask together, and then kept. An append-only
  // collection with shards uses the archive cache, others the table cache; both are shared between
  // collections.
  std::call_once(colCacheOnce_, [this] {
    const bool archive = !shards_.empty() && appendOnly_;
    colCache_ = (archive ? archiveBlockCacheSlot() : tableBlockCacheSlot()).get(kDefaultBlockCacheBytes);
  });
  return colCache_;
}

const Codec* Collection::regionCodec() const {
  std::call_once(regionCodecOnce_, [this] {
    // If the codec cannot be made, the pointer stays null and call_once does not try again. Each
    // call then falls back to the collection's own codec, or to the identity codec when there is
    // none.
    if (auto z = NewZSTDCodec({})) regionCodecCache_ = std::move(*z);
  });
  if (regionCodecCache_ != nullptr) return regionCodecCache_.get();
  const Codec* c = codec();
  return c != nullptr ? c : IdentityCodec();
}

}  // namespace rovel::collections
