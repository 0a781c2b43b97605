// The store's watches: the publication watermark, the cursor of the present
// state, the watch's registration and catch-up from a cursor, and the epoch
// file at open and clean close.
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/shard/watch_epoch.h"
#include "rovel/collections/shard/watch_hub.h"
#include "rovel/collections/store/watch_run.h"

namespace rovel::collections {

namespace {
const base::Error ErrNoWatches =
    base::Error::New("collections: Watch requires Options.WatchHistory > 0");
}  // namespace

std::uint64_t Collection::WatchWatermark() const {
  if (!hub_) return 0;
  const std::int64_t ms = unixMillis();
  const std::uint64_t now = ms > 0 ? static_cast<std::uint64_t>(ms) * 1000 : 0;
  std::uint64_t low = ~std::uint64_t{0};
  for (const auto& s : shards_) {
    if (PubOrder* p = s->publication()) low = std::min(low, p->watermark(now));
  }
  return shards_.empty() ? 0 : low;
}

base::Result<std::string> Collection::WatchCursor() {
  if (!hub_) return std::unexpected(ErrNoWatches);
  std::vector<std::uint64_t> seqs;
  seqs.reserve(shards_.size());
  for (auto& s : shards_) seqs.push_back(s->commitSeq());
  // A cursor never names a commit that a crash could lose. The sequences are
  // all taken first, so the waits overlap the shards' passes in flight
  // instead of following each other while new commits arrive.
  for (std::size_t i = 0; i < shards_.size(); i++) VELMAR_TRY(shards_[i]->syncFor(seqs[i]));
  return encodeCursor(hub_->epoch(), seqs);
}

void Collection::NoteOpenedEmpty() {
  if (!hub_ || StoredLen() != 0) return;
  // Asked before the head is taken: every commit after it looks.
  NoteKeyProofAsked();
  std::vector<std::uint64_t> seqs;
  seqs.reserve(shards_.size());
  for (auto& s : shards_) seqs.push_back(s->commitSeq());
  emptyAtOpen_ = encodeCursor(hub_->epoch(), seqs);
}

base::Result<std::string> Collection::ReadCursor(const std::map<std::size_t, std::uint64_t>& readAt) {
  if (!hub_) return std::unexpected(ErrNoWatches);
  std::vector<std::uint64_t> seqs;
  seqs.reserve(shards_.size());
  for (std::size_t i = 0; i < shards_.size(); i++) {
    Shard& s = *shards_[i];
    std::uint64_t seq;
    if (auto it = readAt.find(i); it != readAt.end()) {
      seq = it->second;
    } else {
      std::shared_lock l(s.mu());
      seq = s.visibleSeqLocked();
    }
    // A cursor never names a commit that a crash could lose.
    VELMAR_TRY(s.syncedTo(seq));
    seqs.push_back(seq);
  }
  return encodeCursor(hub_->epoch(), seqs);
}

base::Result<WatchSeq> Collection::Watch(base::ContextPtr ctx, std::string_view cursor) {
  if (!hub_) return std::unexpected(ErrNoWatches);
  return WatchSeq(this, ctx ? std::move(ctx) : base::Context::Background(), std::string(cursor),
                  false);
}

base::Result<WatchSeq> Collection::WatchRedacted(base::ContextPtr ctx, std::string_view cursor) {
  if (!hub_) return std::unexpected(ErrNoWatches);
  return WatchSeq(this, ctx ? std::move(ctx) : base::Context::Background(), std::string(cursor),
                  true);
}

void WatchSeq::Run(const WatchVisitor& visit) const {
  WatchRun(*c_, ctx_, keyless_, visit).run(cursor_);
}

namespace {

// A replay's runs of frames: about this many per thread, of no fewer bytes
// than kMinReplayRun, and no segment cut into more than kMaxReplayRuns.
constexpr std::uint64_t kReplayRunsPerThread = 6;
constexpr std::uint64_t kMinReplayRun = std::uint64_t{256} << 10;
constexpr std::uint64_t kMaxReplayRuns = 64;

}  // namespace

base::Result<std::optional<std::string>> Collection::ReplayCurrent(base::ContextPtr ctx, bool redacted,
                                                                   std::size_t threads,
                                                                   const ReplayVisitor& visit,
                                                                   const ReplayPeek* peek) {
  if (!hub_) return std::unexpected(ErrNoWatches);
  const WatchVisitor none = [](const WatchEvent&) { return false; };
  return WatchRun(*this, ctx ? std::move(ctx) : base::Context::Background(), redacted, none)
      .replay(threads, visit, peek);
}

// ---- the watch ----

void WatchRun::run(std::string_view cursor) {
  WatchHub& hub = *c_.hub_;
  const std::size_t n = c_.shards_.size();
  w_ = hub.registerWatcher(static_cast<std::size_t>(c_.watchBuf_));
  struct Deregister {
    WatchHub& hub;
    std::shared_ptr<Watcher>& w;
    ~Deregister() { hub.deregister(w); }
  } dereg{hub, w_};

  std::vector<std::uint64_t> from(n, 0);
  WatchResetReason start = WatchResetReason::None;
  if (cursor.empty()) {
    start = WatchResetReason::Initial;
  } else if (auto d = decodeCursor(cursor); !d || d->seqs.size() != n) {
    start = WatchResetReason::CursorInvalid;
  } else if (d->epoch != hub.epoch()) {
    start = WatchResetReason::Epoch;
  } else {
    from = std::move(d->seqs);
  }

  snapshotHead(true);
  Plan plan = planCatchup(from, start);
  if (!runCatchup(plan, from)) return;

  WatchEvent synced;
  synced.Kind = WatchKind::Synced;
  synced.Cursor = cursorOf(to_);
  synced.Stamp = c_.WatchWatermark();
  if (!deliver(synced)) return;

  pos_ = to_;
  base::Context::CallbackId cb = ctx_->AddCallback([w = w_] { w->interrupt(); });
  if (c_.watchCoalesce_.count() <= 0) {
    liveImmediate();
  } else {
    liveCoalesced();
  }
  ctx_->RemoveCallback(cb);
}

bool WatchRun::deliver(const WatchEvent& ev) { return visit_(ev); }

void WatchRun::snapshotHead(bool seedParents) {
  const std::size_t n = c_.shards_.size();
  to_.assign(n, 0);
  for (std::size_t i = 0; i < n; i++) {
    Shard& s = *c_.shards_[i];
    if (c_.Chained()) {
      Shard::Snapshot snap = s.snapshotCommitted();
      to_[i] = snap.seq;
      if (seedParents) seedParentSig(snap);
    } else {
      std::shared_lock l(s.mu());
      to_[i] = s.commitSeq();
    }
  }
  // Nothing delivered may be lost by a crash. A failed sync is kept by the
  // shard, which refuses writes from then on; the watch still shows what the
  // store holds.
  for (std::size_t i = 0; i < n; i++) (void)c_.shards_[i]->syncFor(to_[i]);
}

std::optional<std::string> WatchRun::replay(std::size_t threads, const ReplayVisitor& visit,
                                           const ReplayPeek* peek) {
  const std::size_t n = c_.shards_.size();
  snapshotHead(false);
  Plan plan = planCatchup(std::vector<std::uint64_t>(n, 0), WatchResetReason::Initial);
  std::vector<WindowSet> own;
  if (plan.windows.empty()) {
    own.resize(n);
    for (std::size_t i = 0; i < n; i++) own[i] = c_.shards_[i]->snapshotAt(to_[i]);
  }
  const std::vector<WindowSet>& sets = plan.windows.empty() ? own : plan.windows;
  // A segment's current records are its own keys' alone, so segments are
  // replayed apart, and so are runs of one segment's frames: a table's
  // segments are few and of one size, so that whole ones would leave threads
  // idle at the end, most of all when others' work holds some threads back.
  // The largest first; each cut into runs by the thread that takes it, whose
  // runs the others take next.
  struct unit {
    std::size_t shard;
    const SegWindow* w;
    std::size_t pieces = 1;  // more: to be cut into up to this many runs first
    std::uint32_t start = 0, end = UINT32_MAX;
  };
  std::vector<unit> units;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n; i++)
    for (const SegWindow& w : sets[i]) {
      units.push_back({i, &w});
      total += w.used;
    }
  std::stable_sort(units.begin(), units.end(), [](const unit& a, const unit& b) { return a.w->used > b.w->used; });
  std::size_t pieces = 0;
  const std::uint64_t pieceBytes =
      std::max(kMinReplayRun, total / std::max<std::uint64_t>(1, threads * kReplayRunsPerThread));
  for (unit& u : units) {
    if (threads > 1) u.pieces = static_cast<std::size_t>(std::clamp<std::uint64_t>((u.w->used + pieceBytes - 1) / pieceBytes, 1, kMaxReplayRuns));
    pieces += u.pieces;
  }
  std::mutex qmu;
  std::deque<unit> queue(units.begin(), units.end());
  std::size_t cutting = 0;  // units being cut, whose runs are still to come; guarded by qmu
  std::atomic<bool> stopped{false};
  auto take = [&]() -> std::optional<unit> {
    for (;;) {
      {
        std::lock_guard l(qmu);
        if (!queue.empty()) {
          unit u = queue.front();
          queue.pop_front();
          if (u.pieces > 1) cutting++;
          return u;
        }
        if (cutting == 0) return std::nullopt;
      }
      std::this_thread::yield();
    }
  };
  // Each run of records through a run of its own, so that they are read and
  // decoded exactly as run() reads them.
  auto work = [&](std::size_t part) {
    const ReplayVisitor& v = visit;
    const WatchVisitor mine = [&v, part](const WatchEvent& ev) { return v(part, ev); };
    while (!stopped.load(std::memory_order_relaxed)) {
      std::optional<unit> u = take();
      if (!u) return;
      if (u->pieces > 1) {
        const std::vector<std::uint32_t> cuts = frameCuts(*u->w, u->pieces);
        std::lock_guard l(qmu);
        for (std::size_t k = cuts.size(); k-- > 1;)
          queue.push_front(unit{u->shard, u->w, 1, cuts[k], k + 1 < cuts.size() ? cuts[k + 1] : UINT32_MAX});
        cutting--;
        u->end = cuts.size() > 1 ? cuts[1] : UINT32_MAX;
      }
      WatchRun run(c_, ctx_, keyless_, mine);
      // A record merged with its parent is more than its bytes.
      if (peek != nullptr && !c_.parentKeyFor_) {
        run.peek_ = peek;
        run.peekPart_ = part;
      }
      if (!run.catchupWindow(u->shard, 0, to_[u->shard], *u->w, nullptr, u->start, u->end)) stopped = true;
    }
  };
  const std::size_t parts = std::max<std::size_t>(1, std::min(threads, pieces));
  std::vector<std::thread> helpers;
  try {
    for (std::size_t t = 1; t < parts; t++) helpers.emplace_back(work, t);
  } catch (const std::system_error&) {
    // No thread to spare: the ones started and this one do it all.
  }
  work(0);
  for (auto& h : helpers) h.join();
  for (auto& w : plan.windows) w.release();
  for (auto& w : own) w.release();
  if (stopped) return std::nullopt;
  return cursorOf(to_);
}

WatchRun::Plan WatchRun::planCatchup(const std::vector<std::uint64_t>& from,
                                     WatchResetReason start) {
  const std::size_t n = c_.shards_.size();
  Plan plan;
  plan.reset = start != WatchResetReason::None;
  plan.reason = start;
  if (n > 0 && c_.shards_[0]->config().appendOnly) {
    plan.windows.resize(n);
    for (std::size_t i = 0; i < n; i++) {
      Shard& s = *c_.shards_[i];
      std::uint64_t floor;
      {
        std::shared_lock l(s.mu());
        plan.windows[i] = s.buildWindowsFromLocked(to_[i], 0);
        floor = s.appendFloor();
      }
      if (!plan.reset && from[i] < floor) {
        plan.reset = true;
        plan.reason = WatchResetReason::Retention;
      }
    }
  }
  if (plan.reset) return plan;
  plan.dels.resize(n);
  for (std::size_t i = 0; i < n; i++) {
    Shard& s = *c_.shards_[i];
    if (to_[i] < from[i]) {
      plan.reset = true;
      plan.reason = WatchResetReason::Ahead;
      break;
    }
    DeleteLog* log = s.deleteLog();
    if (log == nullptr) continue;
    DeleteLog::Window win = log->window(from[i], to_[i]);
    if (from[i] < win.horizon) {
      auto markers = s.deleteMarkersSince(from[i], to_[i]);
      if (!markers) {
        plan.reset = true;
        plan.reason = WatchResetReason::Retention;
        break;
      }
      win.entries = std::move(*markers);
    }
    plan.dels[i] = std::move(win.entries);
  }
  if (plan.reset) plan.dels.clear();
  return plan;
}

bool WatchRun::runCatchup(Plan& plan, const std::vector<std::uint64_t>& from) {
  const std::size_t n = c_.shards_.size();
  const bool appendOnly = !plan.windows.empty();
  std::vector<std::uint64_t> cur(n, 0);
  auto windowsOf = [&](std::size_t i) -> const WindowSet* {
    return appendOnly ? &plan.windows[i] : nullptr;
  };
  bool ok = true;
  if (plan.reset) {
    WatchEvent reset;
    reset.Kind = WatchKind::Reset;
    reset.Reason = plan.reason;
    ok = deliver(reset);
    for (std::size_t i = 0; ok && i < n; i++) {
      ok = catchupUpserts(i, 0, to_[i], windowsOf(i), appendOnly ? &cur : nullptr);
      cur[i] = to_[i];
    }
  } else {
    cur = from;
    for (std::size_t i = 0; ok && i < n; i++) {
      ok = catchupDeletes(plan.dels[i]) &&
           catchupUpserts(i, from[i], to_[i], windowsOf(i), &cur);
      cur[i] = to_[i];
    }
  }
  for (auto& w : plan.windows) w.release();
  return ok;
}

bool WatchRun::catchupUpserts(std::size_t i, std::uint64_t from, std::uint64_t to,
                              const WindowSet* given, std::vector<std::uint64_t>* cur) {
  WindowSet own;
  if (given == nullptr) {
    own = c_.shards_[i]->snapshotAt(to);
    given = &own;
  }
  for (const SegWindow& w : *given)
    if (!catchupWindow(i, from, to, w, cur)) return false;
  return true;
}

bool WatchRun::catchupWindow(std::size_t i, std::uint64_t from, std::uint64_t to, const SegWindow& w,
                             std::vector<std::uint64_t>* cur, std::uint32_t start, std::uint32_t end) {
  // A resumed watch walks only what changed after from: segments written
  // before it are left out, and the others entered near their first later frame.
  if (from > 0 && w.seg && w.seg->maxSeq() <= from) return true;
  std::string scratch, peekScratch;
  // The segment's state loaded once for the window instead of at every
  // record (each load of an atomic shared pointer takes a lock).
  const Collection::segReadState seg = Collection::segReadStateOf(w);
  // Records current at `to` that changed after `from`, in storage order.
  bool ended = false;  // the walk reached end
  auto each = [&](const SegWindow& w, std::uint32_t off) {
    if (off >= end) {
      ended = true;
      return false;
    }
    const std::uint64_t seq = LoadU64(w.data.data() + off + kOffSeq);
    if (seq <= from) return true;
    auto key = recKey(w.data, off);
    if (!key || hidden(*key)) return true;
    auto b = c_.adBytesIn(to, scratch, keyless_, w, off, seg);
    if (!b) return true;
    if (peek_ != nullptr) {
      if (auto whole = b->codec->Decompress(peekScratch, b->bytes)) {
        switch ((*peek_)(peekPart_, *key, *whole)) {
          case PeekVerdict::kTaken: return true;
          case PeekVerdict::kStop: return false;
          case PeekVerdict::kDecode: break;
        }
      }
    }
    ast::RovelPtr ad = watchAdAs(*key, b->bytes, b->codec);
    if (!ad) return true;
    WatchEvent ev;
    ev.Kind = WatchKind::Upsert;
    ev.Key = std::string(*key);
    ev.Ad = std::move(ad);
    if (cur != nullptr) {
      (*cur)[i] = seq;
      ev.Cursor = cursorOf(*cur);
    }
    return deliver(ev);
  };
  return forEachVisibleWindowRef(to, each, w, std::max(start, from > 0 ? seekSeq(from + 1, w) : 0)) || ended;
}

bool WatchRun::catchupDeletes(const std::vector<DelEntry>& dels) {
  for (const DelEntry& d : dels) {
    if (hidden(d.key)) continue;
    WatchEvent ev;
    ev.Kind = WatchKind::Delete;
    ev.Key = d.key;
    if (!deliver(ev)) return false;
  }
  return true;
}

ast::RovelPtr WatchRun::watchAdAs(std::string_view key, std::string_view body,
                                  const Codec* codec) const {
  if (hidden(key)) return nullptr;
  auto rec = c_.decodeAdDictAs(nullptr, body, codec, keyless_);
  if (!rec) return nullptr;
  if (!c_.parentKeyFor_) return *rec;
  auto parentKey = c_.parentKeyFor_(key);
  if (!parentKey) return *rec;
  std::string pbody;
  const Codec* pc = nullptr;
  if (!c_.getBody(*parentKey, pbody, &pc)) return *rec;
  auto parent = c_.decodeAdDictAs(nullptr, pbody, pc, keyless_);
  if (!parent) return *rec;
  return c_.mergeParent(*rec, **parent);
}

// ---- the epoch file ----

base::Status Collection::claimWatchEpoch(base::Fs& fs, const std::string& dir) {
  if (!hub_ || !(appendOnly_ || watchRetain_.count() > 0)) return {};
  auto st = consumeWatchEpoch(fs, dir);
  if (!st) return std::unexpected(base::Error::Wrap("watch epoch", st.error()));
  watchEpochDir_ = dir;
  watchEpochFs_ = &fs;
  if (*st && (*st)->seqs.size() == shards_.size()) {
    hub_->setEpoch((*st)->epoch);
    claimedSeqs_ = std::move((*st)->seqs);
    claimedStamp_ = (*st)->stamp;
  }
  return {};
}

void Collection::adoptWatchEpochAtOpen() {
  if (!hub_) return;
  for (std::size_t i = 0; i < shards_.size(); i++) {
    Shard& s = *shards_[i];
    auto t = s.lockWrite();
    if (i < claimedSeqs_.size() && s.commitSeq() < claimedSeqs_[i]) s.setCommitSeq(claimedSeqs_[i]);
    // Deletions before the open are known only from the segments' markers.
    if (!s.config().appendOnly && s.deleteLog() != nullptr) s.deleteLog()->setHorizon(s.commitSeq());
    s.unlockWrite(t);
    if (claimedStamp_ != 0 && s.publication() != nullptr) s.publication()->raiseStamps(claimedStamp_);
  }
  claimedSeqs_.clear();
}

void Collection::persistWatchEpochAtClose() {
  if (watchEpochDir_.empty() || watchEpochFs_ == nullptr || !hub_) return;
  if (writeError()) return;
  std::vector<std::uint64_t> seqs;
  std::uint64_t stamp = 0;
  for (auto& s : shards_) {
    seqs.push_back(s->commitSeq());
    if (PubOrder* p = s->publication()) stamp = std::max(stamp, p->lastStamp());
  }
  // The shards' files must be named durably before a file vouches for them.
  for (std::size_t i = 0; i < shards_.size(); i++) {
    if (!watchEpochFs_->SyncDir(watchEpochDir_ + "/" + std::to_string(i))) return;
  }
  // A failed write only means that the next open draws a new epoch.
  (void)persistWatchEpochFile(*watchEpochFs_, watchEpochDir_,
                              WatchEpochState{hub_->epoch(), std::move(seqs), stamp});
}

}  // namespace rovel::collections
