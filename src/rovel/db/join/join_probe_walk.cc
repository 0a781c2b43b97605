#include "rovel/db/join/join_probe_walk.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/scan_bodies.h"
#include "rovel/collections/query/wire_rows.h"
#include "rovel/collections/query/worker_group.h"
#include "rovel/collections/shard/query_slots.h"
#include "rovel/collections/shard/read_failures.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/wire/access.h"

namespace rovel::db {

namespace {

using collections::Codec;
using collections::Collection;
using wire::NameLookup;

std::atomic<int64_t> storedRows{0};
std::atomic<int64_t> narrowedRows{0};
std::atomic<int64_t> heldRows{0};

// One worker's records: each decompressed once, then handed on as stored
// when its read attributes answer from its bytes (with the nodes found, so
// that the join reads them without a second lookup), else narrowed. A row
// made is kept in one of kSlots places, so that the kStoredRowsAhead rows
// made before it stay as they were.
class probeReader {
 public:
  static constexpr size_t kSlots = kStoredRowsAhead + 1;

  probeReader(const Collection& c, const collections::wireSubsetSelector& sel,
              const std::vector<NameLookup::Key>& keys)
      : c_(c), sel_(sel), asm_(c, sel), keys_(keys), st_(keys.size()) {
    for (slot& s : slots_) {
      s.nodes.resize(keys.size());
      s.lits.resize(keys.size());
      s.found.keys = keys_;
      s.found.nodes = s.nodes;
      s.found.lits = s.lits;
    }
  }

  // The next row's place; the one kSlots rows back is overwritten.
  void next() { at_ = (at_ + 1) % kSlots; }

  // The record's whole body, or none when it cannot be decompressed. keep:
  // a body that is not the window's own bytes (a reader's scratch, reused
  // for the next record) is copied, so that it stays until its place is
  // reused.
  std::optional<std::string_view> whole(std::string_view body, const Codec* codec, std::string_view window,
                                        bool keep) {
    std::string& scratch = slots_[at_].scratch;
    if (codec->Whole()) {
      const auto b = reinterpret_cast<std::uintptr_t>(body.data());
      const auto w = reinterpret_cast<std::uintptr_t>(window.data());
      if (!keep || (b >= w && b - w <= window.size() && body.size() <= window.size() - (b - w))) return body;
      scratch.assign(body);
      return std::string_view(scratch);
    }
    auto w = codec->Decompress(scratch, body);
    if (!w) return std::nullopt;
    return *w;
  }

  // The record's body decoded into this row's place, for a walk that
  // gathers the bodies it decodes.
  std::optional<std::string_view> decoded(std::string_view body, const Codec* codec) {
    auto w = codec->Decompress(slots_[at_].scratch, body);
    if (!w) return std::nullopt;
    return *w;
  }

  // The row of rec to hand on; false when none can be made (as the plain
  // read leaves such a record out). lay: rec's layout, when a held body has one.
  bool row(std::string_view rec, const wire::EntryLayout* lay, std::string_view& out, const joinRowFound*& found) {
    slot& s = slots_[at_];
    if (lay != nullptr ? laidStored(rec, *lay, s) : answersStored(rec, s)) {
      out = rec;
      found = &s.found;
      ++stored_;
      return true;
    }
    found = nullptr;
    s.row.clear();
    if (!asm_.appendRow(s.row, rec, sel_.neededCount(), c_.renderKey(false))) return false;
    ++narrowed_;
    out = s.row;
    return true;
  }

  ~probeReader() {
    storedRows.fetch_add(stored_, std::memory_order_relaxed);
    narrowedRows.fetch_add(narrowed_, std::memory_order_relaxed);
  }

 private:
  struct slot {
    std::string scratch, row;
    std::vector<std::string_view> nodes;
    std::vector<wire::ScalarView> lits;  // the found nodes' literals
    joinRowFound found;  // over keys_, nodes and lits
  };

  // Whether every read attribute of the inline-names record is absent or a
  // plain literal: then the join's reads of the stored bytes find what they
  // would find in the narrowed row, which keeps exactly these entries (a
  // literal references nothing), in their order. Interned names, sealed
  // values and expressions take the narrowed row.
  bool answersStored(std::string_view rec, slot& s) {
    look_.Reset(rec);
    look_.FindAll(keys_.data(), keys_.size(), st_.data(), s.nodes.data());
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (st_[i] == NameLookup::Status::kAbsent) {
        s.nodes[i] = {};
        continue;
      }
      if (st_[i] != NameLookup::Status::kFound) return false;
      if (!literalAt(s, i)) return false;
    }
    return true;
  }

  // answersStored over a held body's known layout, whose entries give the
  // nodes the lookup would find (each key's last entry spelt like it).
  bool laidStored(std::string_view rec, const wire::EntryLayout& lay, slot& s) {
    const int32_t* at =
        entries_.of(lay, keys_.size(), [&](size_t k) { return lay.entryOf(keys_[k]); });
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (at[i] < 0) {
        s.nodes[i] = {};
        continue;
      }
      s.nodes[i] = lay.node(rec, static_cast<size_t>(at[i]));
      if (!literalAt(s, i)) return false;
    }
    return true;
  }

  // Whether the found node i is a plain literal, kept as such.
  static bool literalAt(slot& s, size_t i) {
    const auto lit = wire::ScalarValue(s.nodes[i]);
    if (!lit || !wire::IsLiteralNode(s.nodes[i])) return false;
    s.lits[i] = *lit;
    return true;
  }

  const Collection& c_;
  const collections::wireSubsetSelector& sel_;
  collections::wireRowAssembler asm_;
  const std::vector<NameLookup::Key>& keys_;
  NameLookup look_;
  wire::ShapeEntries entries_;
  std::vector<NameLookup::Status> st_;
  slot slots_[kSlots];
  size_t at_ = 0;
  int64_t stored_ = 0, narrowed_ = 0;
};

// The visible user records of one window as
// Collection::forEachVisibleWindowRecord hands them on, except in a window
// the row scan reads from its frames alone (no damaged span, every checksum
// verified, no dictionary or columnar form of its own) of a compressed
// segment: there a body an earlier walk decoded is read from the held bodies
// (query/scan_bodies.h), with its layout, and a walk that finds none held
// gathers the bodies it decodes for the next one. each(body, codec, layout,
// stable): stable when the body stays as it is until the next window's walk
// (a held body, or one decoded into the row's own place).
class windowBodies {
 public:
  windowBodies() = default;
  windowBodies(const windowBodies&) = delete;
  windowBodies& operator=(const windowBodies&) = delete;
  ~windowBodies() { heldRows.fetch_add(heldRead_, std::memory_order_relaxed); }

  using Each = wire::FnRef<bool(std::string_view body, const Codec* codec, const wire::EntryLayout* lay, bool stable)>;

  bool walk(const Collection& c, const collections::scanTask& task, probeReader& rd, Each each) {
    const collections::SegWindow& win = *task.win;
    held_.reset();
    // As the row scan decides which windows it may read from held bodies.
    if (!collections::framesReadPlain(win, c.VerifyingReads()) || win.segCodec->Whole()) {
      return c.forEachVisibleWindowRecord(task.s0, win, false, true,
                                          [&](std::string_view, std::string_view body, const Codec* codec) {
                                            return each(body, codec, nullptr, false);
                                          });
    }
    // Kept until the next window's walk: rows seen ahead are visited after
    // this walk returns, and a gather may replace the cache's entry meanwhile.
    held_ = gather_.heldOrStart(win, true);
    const collections::decodedBodies* held = held_.get();
    const collections::Collection::segReadState seg = collections::Collection::segReadStateOf(win);
    const std::uint32_t slowFlags = collections::kFlagColumnar | (c.deltaRead() ? collections::kFlagDelta : 0);
    const std::string_view filled = win.data.substr(0, std::min<std::uint64_t>(win.used, win.data.size()));
    std::size_t hint = 0;
    wire::EntryLayout lay;
    const bool go = collections::forEachVisibleWindowRef(
        task.s0,
        [&](const collections::SegWindow& w, std::uint32_t off) {
          auto key = collections::recKey(filled, off);
          if (key && !key->empty() && (*key)[0] == '\0') return true;  // system record
          if ((collections::LoadU32(w.data.data() + off + collections::kOffFlags) & slowFlags) != 0) {
            auto b = c.adBytesIn(task.s0, scratch_, false, w, off, seg);
            if (!b) {
              collections::countUnreadableRecord(collections::readReasonOf(b.error()));
              return true;
            }
            return each(b->bytes, b->codec, nullptr, false);
          }
          const collections::RecBody rb = collections::recBody(w.data, off, w.segCodec);
          if (held != nullptr) {
            if (auto d = held->find(off, hint, &lay)) {
              ++heldRead_;
              return each(*d, collections::IdentityCodec(), lay.shape != nullptr ? &lay : nullptr, true);
            }
          } else if (gather_.active() && !rb.codec->Whole()) {
            // A body that fails to decode is left to the plain read, which counts it.
            if (auto d = rd.decoded(rb.body, rb.codec)) {
              gather_.add(off, *d);
              return each(*d, collections::IdentityCodec(), nullptr, true);
            }
          }
          return each(rb.body, rb.codec, nullptr, false);
        },
        win);
    if (gather_.active()) gather_.finish(win, go);
    return go;
  }

 private:
  std::shared_ptr<const collections::decodedBodies> held_;
  collections::decodedBodiesBuilder gather_;
  std::string scratch_;
  int64_t heldRead_ = 0;
};

// The rows seen ahead and not visited yet, oldest first.
class pendingRows {
 public:
  bool full() const { return n_ == kStoredRowsAhead; }
  bool empty() const { return n_ == 0; }
  void push(std::string_view row, const joinRowFound* found) {
    q_[(head_ + n_) % kCap] = {row, found};
    ++n_;
  }
  std::pair<std::string_view, const joinRowFound*> pop() {
    auto r = q_[head_];
    head_ = (head_ + 1) % kCap;
    --n_;
    return r;
  }
  void clear() { head_ = n_ = 0; }

 private:
  static constexpr size_t kCap = kStoredRowsAhead;
  std::pair<std::string_view, const joinRowFound*> q_[kCap];
  size_t head_ = 0, n_ = 0;
};

// Query slots taken without waiting, given back when this ends.
struct slotsHeld {
  collections::QuerySlots& sem;
  int64_t n = 0;
  ~slotsHeld() {
    if (n > 0) sem.give(n);
  }
  // Up to want slots; fewer than two are given back at once.
  bool take(int64_t want) {
    while (n < want && sem.tryTake()) n++;
    if (n >= 2) return true;
    if (n > 0) sem.give(n);
    n = 0;
    return false;
  }
};

}  // namespace

probeWalkCounts probeWalkCounted() { return {storedRows.load(), narrowedRows.load(), heldRows.load()}; }

bool fanStoredProbeRows(const Collection& c, const std::vector<std::string>& attrs,
                        const storedRowWorkers& to) {
  if (c.hasParents() || c.reverseScan() || attrs.empty()) return false;
  collections::ScanTasks g = collections::gatherTasksPruned(c, collections::ScanPlan{nullptr, false, nullptr});
  if (c.querySlots() <= 0 || g.tasks.size() < 2 || g.bytes < static_cast<uint64_t>(c.parallelMinBytes())) {
    return false;
  }
  slotsHeld held{c.querySem()};
  if (!held.take(std::min<int64_t>(static_cast<int64_t>(g.tasks.size()), c.queryPar()))) return false;

  const collections::wireSubsetSelector sel = collections::newWireSubsetSelectorRefs(c, attrs, false, true);
  std::vector<NameLookup::Key> keys;
  keys.reserve(sel.names.size());
  for (const auto& n : sel.names) keys.push_back(NameLookup::Key::Of(n));

  // The largest windows first: a table's sealed segments are many times
  // its active ones, and a worker that takes a large one last keeps the
  // others waiting at the end.
  std::vector<size_t> order(g.tasks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return g.tasks[a].win->used > g.tasks[b].win->used; });
  const auto workers = static_cast<size_t>(held.n);
  std::atomic<bool> stop{false};
  std::atomic<size_t> next{0};
  std::mutex mu;  // guards running and windowsDone
  std::condition_variable progress;
  size_t running = workers;
  size_t windowsDone = 0;
  {
    collections::WorkerGroup group(&stop);
    for (size_t k = 0; k < workers; ++k) {
      group.start([&] {
        struct leave {
          std::mutex& mu;
          std::condition_variable& cv;
          size_t& running;
          ~leave() {
            std::lock_guard l(mu);
            --running;
            cv.notify_all();
          }
        } left{mu, progress, running};
        const storedRowVisitors v = to.make();
        const bool ahead = static_cast<bool>(v.ahead);
        probeReader rd(c, sel, keys);
        windowBodies bodies;
        pendingRows pending;
        // The oldest row seen ahead is visited; false to stop.
        auto visitOldest = [&] {
          const auto [row, found] = pending.pop();
          if (v.visit(row, found)) return true;
          stop.store(true, std::memory_order_relaxed);
          pending.clear();
          return false;
        };
        while (!stop.load(std::memory_order_relaxed)) {
          const size_t t = next.fetch_add(1, std::memory_order_relaxed);
          if (t >= order.size()) break;
          const collections::scanTask& task = g.tasks[order[t]];
          bool go = bodies.walk(
              c, task, rd,
              [&](std::string_view body, const Codec* codec, const wire::EntryLayout* lay, bool stable) {
                if (stop.load(std::memory_order_relaxed)) return false;
                const std::optional<std::string_view> rec =
                    stable ? std::optional<std::string_view>(body) : rd.whole(body, codec, task.win->data, ahead);
                if (!rec) {
                  collections::countUnreadableRecord(collections::kReasonDecode);
                  return true;
                }
                std::string_view row;
                const joinRowFound* found = nullptr;
                if (!rd.row(*rec, lay, row, found)) return true;
                if (!ahead) {
                  if (v.visit(row, found)) return true;
                  stop.store(true, std::memory_order_relaxed);
                  return false;
                }
                rd.next();
                if (pending.full() && !visitOldest()) return false;
                v.ahead(row, found);
                pending.push(row, found);
                return true;
              });
          // The window's rows are all visited before the next is taken.
          while (go && !pending.empty()) go = visitOldest();
          {
            std::lock_guard l(mu);
            ++windowsDone;
          }
          progress.notify_all();
          if (!go) break;
        }
      });
    }
    // The caller is asked whether to go on once a window is done, on this
    // thread, as it would be between batches of handed-over rows.
    size_t asked = 0;
    std::unique_lock l(mu);
    while (running > 0) {
      progress.wait(l, [&] { return running == 0 || windowsDone > asked; });
      const size_t done = windowsDone;
      l.unlock();
      for (; asked < done; ++asked) {
        if (!stop.load(std::memory_order_relaxed) && to.keepGoing && !to.keepGoing()) {
          stop.store(true, std::memory_order_relaxed);
        }
      }
      l.lock();
    }
    l.unlock();
    group.wait();
  }
  return true;
}

}  // namespace rovel::db
