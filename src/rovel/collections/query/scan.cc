#include "rovel/collections/query/scan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bulk_turns.h"
#include "rovel/collections/columnar/col_project.h"
#include "rovel/collections/columnar/reassemble.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/query/keyless_query.h"
#include "rovel/collections/query/ordered_scan.h"
#include "rovel/collections/query/scan_bodies.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/query/scan_queue.h"
#include "rovel/collections/shard/read_failures.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/store/wire_scope.h"
#include "rovel/collections/query/worker_group.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"

namespace rovel::collections {

namespace {

bool isSystemKey(std::string_view key) { return !key.empty() && key[0] == '\0'; }

std::atomic<colPrefilterMaker> prefilterMaker{nullptr};

// Whether the columns may decide q's records for a keyless reader: q reads
// a listed set of attributes, none private, and runs as for a full reader.
bool keylessDecidesAsFull(const Collection& c, const std::shared_ptr<const vm::Query>& q) {
  const vm::ReadPlan rp = q->ReadPlan();
  if (!rp.PartialSafe) return false;
  for (const std::string& n : rp.Seeds) {
    if (IsPrivateAttribute(n)) return false;
  }
  return keylessReadsAsFull(c, q);
}

}  // namespace

void setColPrefilterMaker(colPrefilterMaker m) { prefilterMaker.store(m); }
colPrefilterMaker currentColPrefilterMaker() { return prefilterMaker.load(); }

// The per-task state of a scan: the matcher and reusable buffers, and the
// records of one window waiting to be judged together.
class scanVisitState {
 public:
  scanVisitState(const Collection& c, const ScanPlan& plan)
      : scanVisitState(c, plan, c.reverseScan()) {}
  scanVisitState(const Collection& c, const ScanPlan& plan, bool newestFirst)
      : c_(c), plan_(plan), reverse_(newestFirst), scope_(&c.evalCtx(plan.keyless)) {
    if (plan.query) {
      matcher_.emplace(plan.query->Matcher());
      // The encoded path reads literal values in place: it needs attribute
      // names inline. A sealed value holds no literal, so such a record falls
      // back to the decoded judgement, which opens it (or, for a keyless
      // reader, reads it as undefined).
      encoded_ = c.Persistent() && encodedReads(c, plan);
      // The lookup by name on an inline record is the in-place one; for a
      // keyless reader the consumer hides what it may not see, as its own
      // lookups would have.
      if (plan.along != nullptr && encoded_ && !plan.along->names.empty()) {
        matcher_->ReadAlong(plan.along->names);
        along_ = plan.along;
        along_->nodes.assign(along_->names.size(), {});
        along_->found.assign(along_->names.size(), 0);
      }
      // Elsewhere the wire scope answers through the store's reader, which
      // knows the names and withholds what a keyless reader must not see.
      scoped_ = !encoded_ && plan.query->Native();
      zones_ = readScope(c, plan);
      // A keyless reader gets one only where it runs the query as a full
      // reader does: elsewhere columns could reveal what it must not see.
      if (colPrefilterMaker make = prefilterMaker.load();
          make != nullptr && !plan.noColDecide && (!plan.keyless || keylessDecidesAsFull(c, plan.query)))
        prefilter_ = make(c, plan.query);
      // A query that reads nothing of a record (such as "true") decides
      // every record alike: projections may serve it as they serve no query.
      const vm::ReadPlan rp = plan.query->ReadPlan();
      if (plan.proj != nullptr && plan.query->Native() && rp.PartialSafe && rp.Seeds.empty() &&
          !plan.query->ReadsCurrentTime()) {
        bool read = false;
        const Value v = matcher_->EvalResolved([&](std::string_view, ast::AttributeScope) {
          read = true;
          return NewUndefinedValue();
        });
        matchesAll_ = !read && isTrueValue(v);
      }
      // A record of a converted segment the prefilter leaves open is judged
      // on its projection of what the query reads (and the consumer wants),
      // cheaper to build than the whole record. Only a query that reads no
      // more than it names can be judged there.
      if (!matchesAll_ && !plan.noColDecide && plan.query->Native() && rp.PartialSafe) {
        narrowNames_ = RowReadAttrs(plan.query);
        if (!narrowNames_.empty()) {
          if (plan.proj != nullptr && plan.proj->names != nullptr) {
            narrowNames_.insert(narrowNames_.end(), plan.proj->names->begin(), plan.proj->names->end());
          }
          narrow_ = newProjPlan(c.internTable(), narrowNames_);
        }
        if (narrow_) {
          narrow_->closure = true;
          // A computed value stands in for an expression only for the full
          // reader, and only where the consumer takes such values too.
          narrow_->evaluates = !plan.keyless && (plan.proj == nullptr || plan.proj->evaluates);
        }
      }
    }
  }

  // Visits the visible records of w at seq; false when the visitor stopped.
  bool window(std::uint64_t seq, const SegWindow& w, WireVisitor visit) {
    recheckHiding();
    stats_.SegmentsTotal++;
    if (c_.zoneScopeExcludes(zones_.get(), w)) {
      stats_.SegmentsPruned++;
      return true;
    }
    stats_.SegmentsScanned++;
    const bool plain = framesReadPlain(w, c_.VerifyingReads());
    const Segment& seg = *w.seg;
    const std::uint32_t slowFlags = kFlagColumnar | (c_.deltaRead() ? kFlagDelta : 0);
    const bool columnar = prefilter_ != nullptr && seg.colblk.load(std::memory_order_relaxed) != nullptr;
    // A converted segment whose columns passed their checks may hand on
    // projections; records it cannot project are rebuilt as before.
    std::shared_ptr<const colNative> nat;
    if ((plan_.proj != nullptr || narrowing()) && !seg.colDamaged.load(std::memory_order_relaxed))
      nat = seg.colNative.load(std::memory_order_acquire);
    // A compressed segment's bodies decoded by an earlier walk, or gathered
    // by this forward one for the next.
    std::shared_ptr<const decodedBodies> held;
    std::size_t hint = 0;
    if (plain && !w.segCodec->Whole()) held = gather_.heldOrStart(w, !reverse_);
    auto each = [&](const SegWindow& win, std::uint32_t off) {
          auto key = userKey(win, off);
          if (!key) return true;
          preMatched_ = false;
          cur_.shape = nullptr;
          if (columnar) {
            const std::optional<bool> d = prefilter_->decide(win, off);
            if (d && !*d) return true;
            preMatched_ = d.has_value();
          }
          if (nat != nullptr)
            if (auto done = fromColumns(*nat, win, off, *key, visit)) return *done;
          Collection::AdBytes b;
          bool inScratch = false;
          if (plain && (LoadU32(win.data.data() + off + kOffFlags) & slowFlags) == 0) {
            // A held body spares the frame's own: its bytes are not looked at.
            std::optional<std::string_view> d;
            if (held != nullptr) d = held->find(off, hint, &cur_);
            if (d) {
              b = {*d, IdentityCodec()};
            } else {
              RecBody rb = recBody(win.data, off, win.segCodec);
              b = {rb.body, rb.codec};
            }
            if (held == nullptr && gather_.active() && !b.codec->Whole()) {
              // A body that fails to decode is left to the read below, which
              // counts it.
              if (auto body = b.codec->Decompress(body_, b.bytes)) {
                gather_.add(off, *body);
                b = {*body, IdentityCodec()};
                inScratch = true;
              }
            }
          } else {
            auto full = c_.adBytesErr(seq, scratch_, plan_.keyless, win, off);
            if (!full) {
              countUnreadableRecord(readReasonOf(full.error()));
              return true;
            }
            b = *full;
            // A record merged from its delta chain lies in the scratch
            // buffer, which the next such record overwrites.
            inScratch = true;
          }
          if (!encoded_) return one(*key, b.bytes, b.codec, visit);
          if (preMatched_) {
            if (!flush(visit)) return false;
            return one(*key, b.bytes, b.codec, visit);
          }
          if (!b.codec->Whole() || inScratch) {
            // Decompressed or merged bytes live in a scratch buffer until the
            // next record, so such records are judged one by one.
            if (!flush(visit)) return false;
            return one(*key, b.bytes, b.codec, visit);
          }
          keys_[n_] = *key;
          recs_[n_] = b.bytes;
          lays_[n_] = cur_;
          if (++n_ == kBatch) return flush(visit);
          return true;
    };
    const bool go = reverse_ ? forEachVisibleWindowRefReverse(seq, offs_, each, w)
                             : forEachVisibleWindowRef(seq, each, w);
    if (gather_.active()) gather_.finish(w, go);
    if (!go) {
      n_ = 0;
      return false;
    }
    return flush(visit);
  }

  // One frame, read through the store's full read path.
  bool ref(std::uint64_t seq, const SegWindow& w, std::uint32_t off, WireVisitor visit) {
    recheckHiding();
    preMatched_ = false;
    cur_.shape = nullptr;
    auto key = userKey(w, off);
    if (!key) return true;
    if (refWindows_ && &w != refWin_) {
      refWin_ = &w;
      refState_ = Collection::segReadStateOf(w);
    }
    // A frame an index named in a converted segment is judged on its
    // columns as a window's walk judges its records.
    if (plan_.proj != nullptr || narrowing()) {
      const bool damaged = refWindows_ ? refState_.colDamaged : w.seg->colDamaged.load(std::memory_order_relaxed);
      if (!damaged)
        if (const auto nat = refWindows_ ? refState_.nat : w.seg->colNative.load(std::memory_order_acquire))
          if (auto done = fromColumns(*nat, w, off, *key, visit)) return *done;
    }
    auto b = refWindows_ ? c_.adBytesIn(seq, scratch_, plan_.keyless, w, off, refState_)
                         : c_.adBytesErr(seq, scratch_, plan_.keyless, w, off);
    if (!b) {
      countUnreadableRecord(readReasonOf(b.error()));
      return true;
    }
    return one(*key, b->bytes, b->codec, visit);
  }

  // See TaskWalker::refsByWindow.
  void refsByWindow(bool on) {
    refWindows_ = on;
    refWin_ = nullptr;
    refState_ = {};
  }

  const ScanStats& stats() const { return stats_; }
  bool reverse() const { return reverse_; }
  const bodyLayout* layout() const { return cur_.shape != nullptr ? &cur_ : nullptr; }

 private:
  static constexpr std::size_t kBatch = 16;
  static constexpr std::int64_t kNarrowProbe = 256;

  // Whether the matcher may read this store's records in place. A store
  // without a data key always may, as before. With one, the wire scope is
  // kept where the in-place plan cannot answer at all (it would decode every
  // record), and for a keyless reader whose query reads an attribute the
  // store hides from it: the scope answers that one as undefined whatever
  // the record holds, which the in-place reader does not know.
  bool encodedReads(const Collection& c, const ScanPlan& plan) {
    if (c.renderKey(false) == nullptr) return true;
    const std::shared_ptr<const vm::encodedPlan>& ep = plan.query->EncodedPlan();
    if (!ep->usable) return false;
    if (!plan.keyless) return true;
    sealGate_ = true;
    hidingVer_ = c.encAttrsVersion();
    for (const vm::encodedSlot& s : ep->slots) {
      if (c.keylessHides(s.key.lower)) return false;
    }
    return true;
  }

  // The hiding policy can be replaced while a scan runs; the choice follows
  // it from one window (or frame read by reference) to the next.
  void recheckHiding() {
    if (!sealGate_ || c_.encAttrsVersion() == hidingVer_) return;
    const bool enc = c_.Persistent() && encodedReads(c_, plan_);
    encoded_ = enc;
    scoped_ = !enc && plan_.query->Native();
  }

  // The key of the user record at off, counted as visited; none for a system
  // record or an unreadable key (counted).
  std::optional<std::string_view> userKey(const SegWindow& w, std::uint32_t off) {
    auto key = recKey(w.data, off);
    if (!key) {
      countUnreadableRecord(kReasonDecode);
      return std::nullopt;
    }
    if (isSystemKey(*key)) return std::nullopt;
    stats_.RecordsVisited++;
    return key;
  }

  // The record at off as its projection from columns for pp, or none when
  // it must be rebuilt (counted when the projection was not
  // self-contained). The bytes live in ps until its next use.
  std::optional<std::string_view> project(const colNative& nat, const SegWindow& w, std::uint32_t off,
                                          const projPlan& pp, projectScratch& ps) {
    if (recordRefused(w.seg.get(), w.data, off, c_.VerifyingReads())) return std::nullopt;
    auto row = nat.indexOf(off);
    if (!row) return std::nullopt;
    auto p = projectFromColumns(nat, *row, pp, ps, w.data, off, w.segCodec, c_.deltaRead());
    if (!p) return std::nullopt;
    if (pp.closure && !adClosed(c_.internTable(), *p, &pp, closed_)) {
      stats_.RecordsClosureReassembled++;
      return std::nullopt;
    }
    return p;
  }

  // Whether undecided records are judged on projections.
  bool narrowing() const { return narrow_.has_value() && !narrowOff_; }

  // A record of a converted segment judged on its columns: handed on as the
  // projection the consumer wants, else judged on the projection of what the
  // query reads, which leaves preMatched_ set on a match so that the whole
  // record is only rebuilt, not judged again. The visitor's answer when the
  // projection decided; none to read the record whole.
  std::optional<bool> fromColumns(const colNative& nat, const SegWindow& w, std::uint32_t off, std::string_view key,
                                  WireVisitor visit) {
    if (plan_.proj != nullptr && (!matcher_ || preMatched_ || matchesAll_)) {
      if (auto p = project(nat, w, off, *plan_.proj, proj_)) {
        // Records waiting in the batch come first: a newest-first walk
        // keeps its order.
        if (!flush(visit)) return false;
        preMatched_ = false;
        stats_.RecordsProjected++;
        return deliver(key, *p, visit);
      }
    }
    if (preMatched_ || !narrowing()) return std::nullopt;
    auto p = project(nat, w, off, *narrow_, narrowScratch_);
    if (!p) return std::nullopt;
    stats_.RecordsNarrowMatched++;
    const bool ok = matches(*p);
    if (plan_.proj == nullptr) narrowTried(ok);
    if (!ok) return true;
    if (plan_.proj != nullptr) {
      // The projection holds the wanted attributes with their whole-record
      // values, and is closed over them.
      if (!flush(visit)) return false;
      stats_.RecordsProjected++;
      return deliver(key, *p, visit);
    }
    preMatched_ = true;
    return std::nullopt;
  }

  // A scan that hands on whole records builds the whole record of every
  // match anyway: once most records judged on projections match, judging
  // them there only adds work, and the rest of the task goes without.
  void narrowTried(bool matched) {
    narrowTries_++;
    narrowHits_ += matched ? 1 : 0;
    if (narrowTries_ >= kNarrowProbe && 2 * narrowHits_ > narrowTries_) narrowOff_ = true;
  }

  // The verdict through the wire scope, or none when it fell back.
  std::optional<bool> scopeMatch(std::string_view rec) {
    scope_.ad = rec;
    scope_.fellBack = false;
    Value v = matcher_->EvalResolved(
        [this](std::string_view name, ast::AttributeScope s) { return scope_.resolve(name, s); });
    if (scope_.fellBack) return std::nullopt;
    return isTrueValue(v);
  }

  // The verdict on a record that the encoded path could not answer.
  bool decodeMatch(std::string_view rec) {
    auto ad = c_.decodeWireDictAs(nullptr, rec, plan_.keyless);
    if (!ad) {
      countUnreadableRecord(kReasonDecode);
      return false;
    }
    auto tree = Rovel::FromAST(*ad);
    return matcher_->Matches(tree.get());
  }

  bool deliver(std::string_view key, std::string_view rec, WireVisitor visit) {
    stats_.RowsMatched++;
    return visit(key, rec);
  }

  bool one(std::string_view key, std::string_view stored, const Codec* codec, WireVisitor visit) {
    std::string_view rec = stored;
    if (!codec->Whole()) {
      auto d = codec->Decompress(body_, stored);
      if (!d) {
        countUnreadableRecord(kReasonDecode);
        return true;
      }
      rec = *d;
    }
    stats_.RecordsReassembled++;
    inPlace_ = false;
    if (matcher_ && !std::exchange(preMatched_, false) && !matches(rec)) return true;
    if (along_ == nullptr || !inPlace_) return deliver(key, rec, visit);
    along_->valid = matcher_->AlongNodes(rec, along_->nodes.data(), along_->found.data());
    along_->rec = rec;
    const bool go = deliver(key, rec, visit);
    along_->valid = false;
    return go;
  }

  // The matcher's verdict on one whole or projected record.
  bool matches(std::string_view rec) {
    if (encoded_) {
      vm::EncodedMatch m = matcher_->MatchEncoded(rec, layout());
      inPlace_ = !m.fellBack;
      return m.fellBack ? decodeMatch(rec) : m.matched;
    }
    if (scoped_) {
      std::optional<bool> m = scopeMatch(rec);
      return m ? *m : decodeMatch(rec);
    }
    return decodeMatch(rec);
  }

  bool flush(WireVisitor visit) {
    if (n_ == 0) return true;
    const std::size_t n = n_;
    n_ = 0;
    stats_.RecordsReassembled += static_cast<std::int64_t>(n);
    matcher_->MatchEncodedBatch(std::span<const std::string_view>(recs_.data(), n), got_.data(), lays_.data());
    // The record the caller is at comes after the batch, with its own layout.
    const bodyLayout at = cur_;
    for (std::size_t i = 0; i < n; i++) {
      bool ok = got_[i].fellBack ? decodeMatch(recs_[i]) : got_[i].matched;
      cur_ = lays_[i];
      if (ok && !deliver(keys_[i], recs_[i], visit)) return false;
    }
    cur_ = at;
    return true;
  }

  const Collection& c_;
  const ScanPlan& plan_;
  std::optional<vm::Matcher> matcher_;
  bool encoded_ = false;
  bool scoped_ = false;
  std::unique_ptr<colPrefilterBase> prefilter_;
  projectScratch proj_;
  selfClosedScratch closed_;
  // What undecided records are judged on: the query's attributes and the
  // consumer's (none: they are rebuilt whole).
  std::vector<std::string> narrowNames_;
  std::optional<projPlan> narrow_;
  projectScratch narrowScratch_;
  std::int64_t narrowTries_ = 0, narrowHits_ = 0;
  bool narrowOff_ = false;
  bool preMatched_ = false;  // the prefilter decided the current record a match
  bool inPlace_ = false;     // the in-place matcher judged the current record
  readAlong* along_ = nullptr;  // the names read along, when they are
  bool sealGate_ = false;    // the in-place choice depends on the hiding policy
  std::uint64_t hidingVer_ = 0;  // the policy version it was made under
  bool matchesAll_ = false;  // the query is true of every record
  const bool reverse_;
  wireScope scope_;
  std::shared_ptr<const zoneScope> zones_;  // none: no window is skipped by zones
  std::vector<std::uint32_t> offs_;  // one window's offsets, for the reverse walk
  std::string scratch_, body_;
  decodedBodiesBuilder gather_;
  bodyLayout cur_;  // the layout of the record being handed on, if it has one
  std::array<bodyLayout, kBatch> lays_{};
  std::array<std::string_view, kBatch> keys_{}, recs_{};
  std::array<vm::EncodedMatch, kBatch> got_{};
  std::size_t n_ = 0;
  ScanStats stats_;
  // While refsByWindow is on: the window ref last met and its segment's state.
  bool refWindows_ = false;
  const SegWindow* refWin_ = nullptr;
  Collection::segReadState refState_;
};

TaskWalker::TaskWalker(const Collection& c, const ScanPlan& plan, bool newestFirst)
    : plan_([&] {
        ScanPlan p = plan;
        p.stats = nullptr;
        return p;
      }()),
      st_(std::make_unique<scanVisitState>(c, plan_, newestFirst)) {}
TaskWalker::~TaskWalker() = default;
bool TaskWalker::walk(const scanTask& t, WireVisitor visit) { return st_->window(t.s0, *t.win, visit); }
bool TaskWalker::visitRef(std::uint64_t s0, const SegWindow& w, std::uint32_t off,
                          WireVisitor visit) {
  return st_->ref(s0, w, off, visit);
}
void TaskWalker::refsByWindow(bool on) { st_->refsByWindow(on); }
const ScanStats& TaskWalker::stats() const { return st_->stats(); }
const wire::EntryLayout* TaskWalker::layout() const { return st_->layout(); }

namespace {

bool walkWindows(scanVisitState& st, std::uint64_t seq, const WindowSet& windows,
                 WireVisitor visit) {
  if (st.reverse()) {
    for (auto it = windows.windows().rbegin(); it != windows.windows().rend(); ++it) {
      if (!st.window(seq, *it, visit)) return false;
    }
    return true;
  }
  for (const SegWindow& w : windows) {
    if (!st.window(seq, w, visit)) return false;
  }
  return true;
}

}  // namespace

bool scanWindows(const Collection& c, std::uint64_t seq, const WindowSet& windows,
                 WireVisitor visit, const ScanPlan& plan) {
  scanVisitState st(c, plan);
  bool go = walkWindows(st, seq, windows, visit);
  if (plan.stats) plan.stats->Add(st.stats());
  return go;
}

std::shared_ptr<const zoneScope> readScope(const Collection& c, const ScanPlan& plan) {
  if (plan.scoped) return plan.scope;
  if (!plan.query) return nullptr;
  return c.queryScope(plan.query.get());
}

Collection::ZonedSnapshot snapshotZonedFor(QueryPhases* phases, const Collection& c, std::size_t shard,
                                           const zoneScope* scope) {
  PhaseMark m = QueryPhases::Mark(phases);
  Collection::ZonedSnapshot snap = c.snapshotZoned(shard, scope);
  QueryPhases::Record(phases, Phase::Snapshot, m);
  return snap;
}

namespace {

// The segments a zone prefix cut count as pruned.
void countCut(ScanStats* stats, std::int64_t skipped) {
  if (stats == nullptr) return;
  stats->SegmentsTotal += skipped;
  stats->SegmentsPruned += skipped;
}

}  // namespace

bool scanShard(const Collection& c, std::size_t shard, WireVisitor visit, const ScanPlan& plan) {
  auto scope = readScope(c, plan);
  Collection::ZonedSnapshot snap = snapshotZonedFor(nullptr, c, shard, scope.get());
  countCut(plan.stats, snap.skipped);
  return scanWindows(c, snap.seq, snap.windows, visit, plan);
}

bool scanShardAt(const Collection& c, std::size_t shard, std::uint64_t seq, WireVisitor visit,
                 const ScanPlan& plan) {
  WindowSet windows = c.shard(shard).snapshotAt(seq);
  return scanWindows(c, seq, windows, visit, plan);
}

bool scanShardChained(const Collection& c, std::size_t shard, const RecordVisitor& visit,
                      bool keyless, const ScanPlan& plan) {
  Shard::Snapshot snap = c.shard(shard).snapshot();
  ScanStats stats;
  stats.SegmentsTotal = stats.SegmentsScanned = static_cast<std::int64_t>(snap.windows.size());
  // Pass one: the structural records by key, decoded on first use.
  struct parentRec {
    std::string bytes;
    bool tried = false;
    ast::RovelPtr tree;
  };
  std::unordered_map<std::string, parentRec> parents;
  std::string scratch;
  forEachVisibleRef(snap.seq, snap.windows, [&](const SegWindow& w, std::uint32_t off) {
    auto key = recKey(w.data, off);
    if (!key || isSystemKey(*key) || !c.isStructural(*key)) return true;
    auto b = c.wireAt(snap.seq, scratch, keyless, w, off);
    if (b) parents[std::string(*key)].bytes.assign(*b);
    return true;
  });
  auto parentOf = [&](std::string_view key) -> parentRec* {
    auto pk = c.parentKeyOf(key);
    if (!pk) return nullptr;
    auto it = parents.find(*pk);
    return it == parents.end() ? nullptr : &it->second;
  };
  auto parentTree = [&](parentRec* p) -> const ast::RovelPtr* {
    if (p == nullptr) return nullptr;
    if (!p->tried) {
      p->tried = true;
      // A parent that cannot be decoded is left out.
      if (auto t = c.decodeWireDictAs(nullptr, p->bytes, keyless)) p->tree = *t;
    }
    return p->tree ? &p->tree : nullptr;
  };
  // Pass two: every other record with its parent.
  std::optional<vm::Matcher> matcher;
  std::optional<wireScope> scope;
  if (plan.query) {
    matcher.emplace(plan.query->Matcher());
    if (plan.query->Native()) scope.emplace(&c.evalCtx(keyless));
  }
  const bool go = forEachVisibleRef(snap.seq, snap.windows, [&](const SegWindow& w,
                                                                std::uint32_t off) {
    auto key = recKey(w.data, off);
    if (!key) {
      countUnreadableRecord(kReasonDecode);
      return true;
    }
    if (isSystemKey(*key) || c.isStructural(*key)) return true;
    stats.RecordsVisited++;
    auto b = c.wireAt(snap.seq, scratch, keyless, w, off);
    if (!b) {
      countUnreadableRecord(readReasonOf(b.error()));
      return true;
    }
    stats.RecordsReassembled++;
    parentRec* pr = parentOf(*key);
    bool decided = false;
    if (scope) {
      // Judged in place, the parent read beside the child, unless the scope
      // falls back.
      scope->ad = *b;
      scope->parent = pr != nullptr ? std::optional<std::string_view>(pr->bytes) : std::nullopt;
      scope->fellBack = false;
      Value v = matcher->EvalResolved(
          [&](std::string_view name, ast::AttributeScope s) { return scope->resolve(name, s); });
      if (!scope->fellBack) {
        if (!isTrueValue(v)) return true;
        decided = true;
      }
    }
    auto child = c.decodeWireDictAs(nullptr, *b, keyless);
    if (!child) {
      countUnreadableRecord(kReasonDecode);
      return true;
    }
    const ast::RovelPtr* parent = parentTree(pr);
    ast::RovelPtr merged = parent != nullptr ? c.mergeParent(*child, **parent) : *child;
    if (matcher && !decided) {
      // The child as delivered, with what it inherits, inside its parent's
      // scope: the same answers the wire scope gives.
      auto rec = Rovel::FromAST(merged);
      if (parent != nullptr) rec->SetParent(Rovel::FromAST(*parent));
      if (!matcher->Matches(rec.get())) return true;
    }
    stats.RowsMatched++;
    return visit(merged);
  });
  if (plan.stats) plan.stats->Add(stats);
  return go;
}

bool scanAllParallel(const Collection& c, int workers, const ParallelVisitor& visit,
                     const ScanPlan& plan) {
  // Every shard's snapshot first, so that the windows of all shards can be
  // shared out: a store with few shards still keeps every worker busy.
  std::vector<Shard::Snapshot> snaps;
  snaps.reserve(c.shardCount());
  struct unit {
    std::size_t snap, window;
  };
  std::vector<unit> units;
  auto scope = readScope(c, plan);
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    Collection::ZonedSnapshot z = snapshotZonedFor(nullptr, c, i, scope.get());
    countCut(plan.stats, z.skipped);
    snaps.push_back(Shard::Snapshot{z.seq, std::move(z.windows)});
    for (std::size_t j = 0; j < snaps.back().windows.size(); j++) units.push_back({i, j});
  }
  // Larger windows first, so that one big window does not finish last alone.
  std::stable_sort(units.begin(), units.end(), [&](const unit& a, const unit& b) {
    return snaps[a.snap].windows[a.window].used > snaps[b.snap].windows[b.window].used;
  });
  if (workers < 1) workers = 1;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> next{0};
  std::mutex statsMu;  // guards plan.stats
  {
    WorkerGroup group(&stop);
    for (int wk = 0; wk < workers; wk++) {
      group.start([&, wk] {
        scanVisitState st(c, plan);
        auto v = [&](std::string_view key, std::string_view rec) {
          if (stop.load(std::memory_order_relaxed)) return false;
          if (!visit(wk, key, rec)) {
            stop.store(true, std::memory_order_relaxed);
            return false;
          }
          return true;
        };
        while (!stop.load(std::memory_order_relaxed)) {
          std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
          if (i >= units.size()) break;
          const Shard::Snapshot& s = snaps[units[i].snap];
          if (!st.window(s.seq, s.windows[units[i].window], v)) break;
        }
        if (plan.stats) {
          std::lock_guard<std::mutex> l(statsMu);
          plan.stats->Add(st.stats());
        }
      });
    }
    group.wait();
  }
  return !stop.load();
}

void ScanTasks::release() {
  if (snaps_.empty()) return;
  PhaseMark m = QueryPhases::Mark(phases_);
  tasks.clear();
  snaps_.clear();  // the window sets unpin
  QueryPhases::Record(phases_, Phase::Snapshot, m);
}

ScanTasks gatherTasksOnce(const Collection& c, const ScanPlan& plan) {
  ScanTasks out;
  out.phases_ = ScanStats::phases(plan.stats);
  out.snaps_.reserve(c.shardCount());
  auto scope = readScope(c, plan);
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    Collection::ZonedSnapshot snap = snapshotZonedFor(out.phases_, c, i, scope.get());
    countCut(plan.stats, snap.skipped);
    if (snap.windows.empty()) continue;
    out.snaps_.push_back(Shard::Snapshot{snap.seq, std::move(snap.windows)});
  }
  // Addresses are taken once the list no longer grows; windows the zone
  // maps exclude are left out.
  for (const Shard::Snapshot& snap : out.snaps_) {
    for (const SegWindow& w : snap.windows) {
      if (plan.stats) plan.stats->SegmentsTotal++;
      if (c.zoneScopeExcludes(scope.get(), w)) {
        if (plan.stats) plan.stats->SegmentsPruned++;
        continue;
      }
      if (plan.stats) plan.stats->SegmentsScanned++;
      out.tasks.push_back({&w, snap.seq});
      out.bytes += w.used;
    }
  }
  return out;
}

ScanTasks gatherTasksPruned(const Collection& c, const ScanPlan& plan) {
  std::optional<ScanStats> before;
  if (plan.stats && base::BulkTurnUnclaimed()) before = *plan.stats;
  {
    ScanTasks out = gatherTasksOnce(c, plan);
    if (out.bytes < static_cast<std::uint64_t>(c.parallelMinBytes()) || base::ClaimBulkTurn(false)) return out;
  }
  // A request's walk of much of a table that finds no free bulk turn waits
  // for one with nothing pinned, and then looks again: it reads the table as
  // it is then.
  if (before) *plan.stats = *before;
  base::ClaimBulkTurn();
  return gatherTasksOnce(c, plan);
}

void claimBulkTurnForWalk(const Collection& c, const ScanPlan& plan) {
  if (!base::BulkTurnUnclaimed()) return;
  const auto min = static_cast<std::uint64_t>(c.parallelMinBytes());
  auto scope = readScope(c, plan);
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < c.shardCount() && bytes < min; i++) {
    const Shard::Snapshot snap = c.shard(i).snapshot();
    for (const SegWindow& w : snap.windows) {
      if (!c.zoneScopeExcludes(scope.get(), w)) bytes += w.used;
    }
  }
  // The snapshots are released: the wait pins nothing.
  if (bytes >= min) base::ClaimBulkTurn();
}

bulkTally::bulkTally(const Collection& c)
    : on_(base::BulkTurnUnclaimed()), min_(static_cast<std::uint64_t>(c.parallelMinBytes())) {}

void bulkTally::claim() {
  on_ = false;
  base::ClaimBulkTurn();
}

namespace {

template <typename Item>
using ItemVisitor = std::function<bool(const Item&)>;
template <typename Item>
using ItemProducer = std::function<std::optional<Item>(std::string_view key, std::string_view rec)>;

template <typename Item>
bool serialTasks(const Collection& c, std::span<const scanTask> tasks, const ItemVisitor<Item>& visit,
                 const ScanPlan& plan, const ItemProducer<Item>& produce) {
  ScanPlan p = plan;
  p.stats = nullptr;
  scanVisitState st(c, p);
  bool go = true;
  for (const scanTask& t : tasks) {
    go = st.window(t.s0, *t.win, [&](std::string_view key, std::string_view rec) {
      auto item = produce(key, rec);
      return !item || visit(*item);
    });
    if (!go) break;
  }
  // Segments were counted when the tasks were gathered.
  if (plan.stats) plan.stats->addRecordCounters(st.stats());
  return go;
}

// Batches of decoded records from the workers to the calling thread, at most
// one batch per worker waiting, each with the worker that made it.
template <typename Item>
struct workerBatch {
  std::size_t worker = 0;
  std::vector<Item> ads;
};

constexpr std::size_t kBatchRecords = 64;
// The first window is walked on the calling thread when it holds at most this
// share of the table's bytes, and the workers start once it has handed over a
// batch of matches: a caller that stops after a few records (a limit) never
// waits for threads to start and end, and a scan that goes on loses little.
constexpr std::uint64_t kSerialHeadShare = 32;

}  // namespace

std::optional<ast::RovelPtr> decodeRecord(const Collection& c, bool keyless, std::string_view rec) {
  auto ad = c.decodeWireDictAs(nullptr, rec, keyless);
  if (!ad) {
    countUnreadableRecord(kReasonDecode);
    return std::nullopt;
  }
  return *ad;
}

bool scanTasksSerial(const Collection& c, const std::vector<scanTask>& tasks,
                     const RecordVisitor& visit, const ScanPlan& plan) {
  return serialTasks<ast::RovelPtr>(c, tasks, visit, plan, [&](std::string_view, std::string_view rec) {
    return decodeRecord(c, plan.keyless, rec);
  });
}

void runParallelQuery(const Collection& c, const RecordVisitor& visit, const ScanPlan& plan) {
  runParallelQueryWith(c, visit, plan, [&](std::string_view, std::string_view rec) {
    return decodeRecord(c, plan.keyless, rec);
  });
}

namespace {

// The parallel walk behind runParallelQueryWith, for any item a worker makes
// of a matching record (a decoded record, or its text).
template <typename Item>
void runParallelWith(const Collection& c, const ItemVisitor<Item>& visit, const ScanPlan& plan,
                     const ItemProducer<Item>& produce) {
  using batchQueue = scanQueue<workerBatch<Item>>;
  ScanTasks g = gatherTasksPruned(c, plan);
  if (c.querySlots() <= 0 || g.tasks.size() < 2 || g.bytes < static_cast<std::uint64_t>(c.parallelMinBytes())) {
    serialTasks<Item>(c, g.tasks, visit, plan, produce);
    return;
  }
  // The first window is walked here when it is a small part of the table;
  // the workers take the others.
  const bool head = g.tasks[0].win->used * kSerialHeadShare <= g.bytes;
  const std::span<const scanTask> rest = std::span<const scanTask>(g.tasks).subspan(head ? 1 : 0);
  const auto most = static_cast<std::size_t>(
      std::max<std::int64_t>(1, std::min<std::int64_t>(c.queryPar(), static_cast<std::int64_t>(rest.size()))));
  QuerySlots& sem = c.querySem();
  // Declared before the workers so that they are given back after the
  // workers have ended, and before the windows are released.
  struct slotsHeld {
    QuerySlots& sem;
    std::int64_t n = 0;
    ~slotsHeld() {
      if (n > 0) sem.give(n);
    }
  } held{sem};

  std::vector<ScanStats> stats(plan.stats ? most : 0);
  // Outlives the workers and the queue: whatever is left is freed here.
  std::vector<returnBin<std::vector<Item>>> bins(most);
  batchQueue queue(most);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> running{0};
  std::atomic<bool> started{false};

  auto work = [&](std::size_t self) {
    // The last worker to end closes the queue, also when one fails.
    struct closeLast {
      std::atomic<std::int64_t>& running;
      batchQueue& queue;
      ~closeLast() {
        if (running.fetch_sub(1, std::memory_order_acq_rel) == 1) queue.close();
      }
    } closer{running, queue};
    ScanPlan wp = plan;
    wp.stats = nullptr;
    scanVisitState st(c, wp);
    workerBatch<Item> batch{self, {}};
    batch.ads.reserve(kBatchRecords);
    // A worker's first batches are small, so that a caller who stops after
    // a few records (a limit) gets them without waiting for 64 matches.
    std::size_t fill = 1;
    auto v = [&](std::string_view key, std::string_view rec) {
      if (stop.load(std::memory_order_relaxed)) return false;
      auto ad = produce(key, rec);
      if (ad) {
        batch.ads.push_back(std::move(*ad));
        if (batch.ads.size() >= fill) {
          if (!queue.push(std::move(batch), stop)) return false;
          bins[self].release();
          batch = workerBatch<Item>{self, {}};
          batch.ads.reserve(kBatchRecords);
          fill = std::min(fill * 2, kBatchRecords);
        }
      }
      return !stop.load(std::memory_order_relaxed);
    };
    while (!stop.load(std::memory_order_relaxed)) {
      std::size_t t = next.fetch_add(1, std::memory_order_relaxed);
      if (t >= rest.size()) {
        if (!batch.ads.empty()) queue.push(std::move(batch), stop);
        break;
      }
      if (!st.window(rest[t].s0, *rest[t].win, v)) break;
    }
    if (!stats.empty()) stats[self] = st.stats();
  };
  // After work: the workers are joined before it goes.
  WorkerGroup group(&stop);
  // On every way out: stop the workers, let any waiting for room go, drain
  // the queue until the last worker closed it, then join (the group's
  // destructor). The windows are released after that, by g.
  struct drainOnExit {
    std::atomic<bool>& stop;
    batchQueue& queue;
    const std::atomic<bool>& started;
    ~drainOnExit() {
      if (!started.load(std::memory_order_acquire)) return;
      stop.store(true, std::memory_order_relaxed);
      queue.wake();
      while (queue.pop()) {
      }
    }
  } drain{stop, queue, started};
  // Starts as many workers as there are free query slots; fewer than two
  // are given back and the caller walks the rest itself.
  auto startWorkers = [&] {
    if (rest.size() < 2) return;
    std::int64_t n = 0;
    while (n < static_cast<std::int64_t>(most) && sem.tryTake()) n++;
    if (n < 2) {
      if (n > 0) sem.give(n);
      return;
    }
    held.n = n;
    running.store(n, std::memory_order_relaxed);
    started.store(true, std::memory_order_release);
    for (std::int64_t i = 0; i < n; i++) group.start([&work, i] { work(static_cast<std::size_t>(i)); });
  };

  bool delivering = true;
  auto deliver = [&](workerBatch<Item>& b) {
    if (delivering) {
      for (const Item& ad : b.ads) {
        if (!visit(ad)) {
          delivering = false;
          stop.store(true, std::memory_order_relaxed);
          queue.wake();
          break;
        }
      }
    }
    bins[b.worker].put(std::move(b.ads));
  };
  bool tried = !head;
  if (!head) startWorkers();
  if (head) {
    // The caller's own records go straight to the visitor. Once it has
    // handed over a batch's worth, the workers start (or when its window is
    // done); from then on it also passes on what they queued after each of
    // its own records.
    ScanPlan hp = plan;
    hp.stats = nullptr;
    scanVisitState st(c, hp);
    std::size_t seen = 0;
    st.window(g.tasks[0].s0, *g.tasks[0].win, [&](std::string_view key, std::string_view rec) {
      auto ad = produce(key, rec);
      if (ad && !visit(*ad)) {
        delivering = false;
        stop.store(true, std::memory_order_relaxed);
        queue.wake();
        return false;
      }
      if (++seen == kBatchRecords && !tried) {
        tried = true;
        startWorkers();
      }
      if (started.load(std::memory_order_relaxed)) {
        while (auto b = queue.tryPop()) {
          deliver(*b);
          if (!delivering) return false;
        }
      }
      return true;
    });
    if (plan.stats) plan.stats->addRecordCounters(st.stats());
  }
  if (delivering && !tried) startWorkers();
  if (!started.load(std::memory_order_acquire)) {
    if (delivering) serialTasks<Item>(c, rest, visit, plan, produce);
    return;
  }
  while (auto b = queue.pop()) deliver(*b);
  group.wait();  // raises the first failure of a worker
  for (const ScanStats& s : stats) plan.stats->addRecordCounters(s);
}

}  // namespace

void runParallelQueryWith(const Collection& c, const RecordVisitor& visit, const ScanPlan& plan,
                          const RecordProducer& produce) {
  runParallelWith<ast::RovelPtr>(c, visit, plan, produce);
}

namespace {

// The decoded record handed to a record visitor; false when it cannot be read.
bool decodeAndVisit(const Collection& c, bool keyless, std::string_view rec,
                    const RecordVisitor& visit, bool& ok) {
  auto ad = c.decodeWireDictAs(nullptr, rec, keyless);
  if (!ad) {
    countUnreadableRecord(kReasonDecode);
    ok = false;
    return true;
  }
  ok = true;
  return visit(*ad);
}

// unordered, when given, takes the place of the parallel unordered walk (so
// that a caller can have the workers make something other than records);
// serialBytes, when given, takes a matching record's stored bytes in the
// serial walk in place of decoding it for visit.
void runWalk(const Collection& c, const ScanPlan& plan, const RecordVisitor& visit,
             const std::function<void(const ScanPlan&)>* unordered = nullptr,
             const std::function<bool(std::string_view rec)>* serialBytes = nullptr) {
  if (c.hasParents()) {
    claimBulkTurnForWalk(c, plan);
    for (std::size_t i = 0; i < c.shardCount(); i++) {
      if (!scanShardChained(c, i, visit, plan.keyless, plan)) return;
    }
    return;
  }
  queryPlan qp = newQueryPlan(c, plan.query, nullptr, plan.keyless);
  readPlan rp = planReadQuery(c, qp);
  const ScanPlan sp = qp.scan();
  if (c.queryPar() >= 2 && !rp.disjunctive() && !rp.indexed()) {
    // The parallel walk keeps no order; a store that promises newest first
    // gets the order-keeping one, or the serial walk when that declines.
    if (!c.reverseScan()) {
      if (unordered) {
        (*unordered)(sp);
      } else {
        runParallelQuery(c, visit, sp);
      }
      return;
    }
    if (runOrderedQuery(c, visit, sp)) return;
  }
  bool ok = true;
  runQuery(
      c,
      [&](std::string_view, std::string_view rec) {
        if (serialBytes) return (*serialBytes)(rec);
        return decodeAndVisit(c, plan.keyless, rec, visit, ok);
      },
      qp, rp);
}

}  // namespace

TextWalk queryTextAs(const Collection& c, std::shared_ptr<const vm::Query> q, bool keyless, TextRender render,
                     TextFromBytes fromBytes) {
  // A keyless reader reads what a full one reads unless the store seals
  // values (the renderer refuses sealed values either way).
  if (keyless && c.SealsValues()) fromBytes = nullptr;
  return [&c, q = std::move(q), keyless, render = std::move(render),
          fromBytes = std::move(fromBytes)](const TextVisitor& visit) {
    ScanPlan plan;
    plan.query = q;
    plan.keyless = keyless;
    const RecordVisitor here = [&](const ast::RovelPtr& ad) { return visit(render(ad)); };
    const std::function<void(const ScanPlan&)> onWorkers = [&](const ScanPlan& sp) {
      runParallelWith<std::string>(c, [&](const std::string& text) { return visit(text); }, sp,
                                   [&](std::string_view, std::string_view rec) -> std::optional<std::string> {
                                     if (fromBytes) {
                                       std::string text;
                                       if (fromBytes(text, rec)) return text;
                                     }
                                     auto ad = decodeRecord(c, keyless, rec);
                                     if (!ad) return std::nullopt;
                                     return render(*ad);
                                   });
    };
    // The serial walk writes each text into one buffer, which the visitor
    // reads before the next record.
    std::string text;
    const std::function<bool(std::string_view)> serial = [&](std::string_view rec) {
      text.clear();
      if (fromBytes && fromBytes(text, rec)) return visit(text);
      bool ok = true;
      return decodeAndVisit(c, keyless, rec, here, ok);
    };
    runWalk(c, plan, here, &onWorkers, &serial);
  };
}

Walk Scan(const Collection& c) {
  return [&c](const RecordVisitor& visit) { runWalk(c, ScanPlan{}, visit); };
}

Walk queryAs(const Collection& c, std::shared_ptr<const vm::Query> q, bool keyless) {
  return [&c, q = std::move(q), keyless](const RecordVisitor& visit) {
    ScanPlan plan;
    plan.query = q;
    plan.keyless = keyless;
    runWalk(c, plan, visit);
  };
}

Walk Query(const Collection& c, std::shared_ptr<const vm::Query> q) {
  return queryAs(c, std::move(q), false);
}

Walk QueryRedacted(const Collection& c, std::shared_ptr<const vm::Query> q) {
  return queryAs(c, std::move(q), true);
}

}  // namespace rovel::collections
