/*
 * Carries committed changes from a shard to the queues of its watchers. A commit is stamped and
 * listed as pending, a SeqPublisher then collects its events, and ending that publisher either
 * parks them behind a lower pending commit or sends them through the hub, together with any parked
 * commits this sets free. A full queue marks its watcher lagged instead of holding up the sender.
 * The cursor encoding, epoch source and clock that watches rely on are here too.
 */
#include "rovel/collections/shard/watch_hub.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/bytes.h"


namespace rovel::collections {

std::string encodeCursor(std::uint64_t epoch, const std::vector<std::uint64_t>& seqs) {
  std::string out;
  out.reserve(16 + 8 * seqs.size());
  base::ByteWriter w(&out);
  w.PutU64(epoch);
  w.PutU64(seqs.size());
  for (std::uint64_t s : seqs) w.PutU64(s);
  return out;
}

std::optional<DecodedCursor> decodeCursor(std::string_view b) {
  // Both header reads below are dereferenced unchecked, so 16 bytes must be there.
  if (b.size() < 16) return std::nullopt;
  base::ByteReader r(b);
  DecodedCursor c;
  c.epoch = *r.ReadU64();
  const std::uint64_t n = *r.ReadU64();
  // Compared by division so that a huge claimed count cannot overflow.
  if (r.remaining() % 8 != 0 || r.remaining() / 8 != n) return std::nullopt;
  c.seqs.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; i++) c.seqs.push_back(*r.ReadU64());
  return c;
}

std::uint64_t randomEpoch() {
  unsigned char buf[8];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from what it already has.
  while (got < sizeof buf) {
    ssize_t r = getrandom(buf + got, sizeof buf - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | buf[i];
  if (got < sizeof buf) {
    // No random source: the clock still makes a clash with an old epoch unlikely.
    v ^= static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
  }
  // Zero is kept out because decodeWatchEpoch refuses a record with epoch 0.
  return v == 0 ? 1 : v;
}

std::string_view String(WatchResetReason r) {
  switch (r) {
    case WatchResetReason::Initial: return "initial";
    case WatchResetReason::Epoch: return "epoch";
    case WatchResetReason::Retention: return "retention";
    case WatchResetReason::Ahead: return "ahead";
    case WatchResetReason::CursorInvalid: return "cursor-invalid";
    default: return "none";
  }
}

std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- watcher ----

bool Watcher::offer(RawEvent ev) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // When the queue is full the new event is dropped and the queued ones stay, so what the
    // watcher still receives has no gap before the point of loss.
    if (q_.size() >= cap_) {
      markLagged();
      // A receiver waiting on the queue must wake to see the lag.
      cv_.notify_one();
      return false;
    }
    q_.push_back(std::move(ev));
  }
  cv_.notify_one();
  return true;
}

std::optional<RawEvent> Watcher::receive(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait_for(l, timeout, [&] { return !q_.empty() || lagged() || interrupted(); });
  // Queued events are handed out even after a lag or an interrupt. None can therefore mean a
  // timeout, a lag or an interrupt, and the caller tells them apart by lagged() and interrupted().
  if (q_.empty()) return std::nullopt;
  RawEvent ev = std::move(q_.front());
  q_.pop_front();
  return ev;
}

void Watcher::interrupt() {
  {
    // Without the mutex the flag could be set between a receiver's test of its condition and its
    // sleep, and the notification would be lost until the timeout.
    std::lock_guard<std::mutex> l(mu_);
    interrupted_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

std::optional<RawEvent> Watcher::tryReceive() {
  std::lock_guard<std::mutex> l(mu_);
  if (q_.empty()) return std::nullopt;
  RawEvent ev = std::move(q_.front());
  q_.pop_front();
  return ev;
}

// ---- hub ----

std::shared_ptr<Watcher> WatchHub::registerWatcher(std::size_t capacity) {
  auto w = std::make_shared<Watcher>(capacity);
  std::lock_guard<std::mutex> l(mu_);
  watchers_.insert(w);
  // Changed under the same mutex as the set, so the flag agrees with it whenever the mutex is
  // free; writers read the flag without locking.
  active_.store(true, std::memory_order_release);
  return w;
}

void WatchHub::deregister(const std::shared_ptr<Watcher>& w) {
  std::lock_guard<std::mutex> l(mu_);
  watchers_.erase(w);
  if (watchers_.empty()) active_.store(false, std::memory_order_release);
}

void WatchHub::send(const RawEvent& ev) {
  if (!active()) return;
  std::lock_guard<std::mutex> l(mu_);
  // Each queue gets its own copy of the event, but the copies share one key and one body.
  for (const auto& w : watchers_) (void)w->offer(ev);
}

void WatchHub::kick() {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& w : watchers_) {
    // The mark is set without the watcher's mutex, so the offer after it does the waking. If the
    // queue is full the offer fails, but then a receiver has events to take and does not sleep.
    w->markLagged();
    RawEvent wake;
    wake.wake = true;
    (void)w->offer(std::move(wake));
  }
}

bool WatchHub::watching() {
  if (!active()) return false;
  std::lock_guard<std::mutex> l(mu_);
  return !watchers_.empty();
}

// ---- publication order ----

std::uint64_t PubOrder::stampLocked() {
  std::int64_t ms = clock_();
  std::uint64_t now = ms > 0 ? static_cast<std::uint64_t>(ms) * 1000 : 0;
  // Stamps are microseconds and strictly increase even if the clock stands still or steps back:
  // two commits at 5 ms get 5000 and 5001.
  last_ = now > last_ ? now : last_ + 1;
  return last_;
}

// Callers must come in increasing seq, which the shard's write lock gives them: pending_ is only
// appended to, and its front is taken as the lowest pending commit.
bool PubOrder::trackPublishLocked(std::uint64_t seq) {
  if (hub_ == nullptr || !hub_->active()) return false;
  std::lock_guard<std::mutex> l(mu_);
  pending_.push_back({seq, stampLocked()});
  n_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

SeqPublisher PubOrder::beginPublish(std::uint64_t seq) {
  SeqPublisher p;
  // Pending entries keep this going after the last watcher has left; an entry that was never ended
  // would hold back every later commit. Otherwise the publisher returned is untracked, and its add
  // and end do nothing.
  if (hub_ == nullptr || (!hub_->active() && n_.load(std::memory_order_acquire) == 0)) return p;
  p.order_ = this;
  p.seq_ = seq;
  std::lock_guard<std::mutex> l(mu_);
  // Used when the commit has no pending entry, as when the first watcher registered after its
  // sequence was assigned.
  p.stamp_ = last_;
  for (const auto& e : pending_) {
    if (e.seq == seq) {
      p.stamp_ = e.stamp;
      p.pendingEntry_ = true;
      break;
    }
  }
  return p;
}

void PubOrder::sendCommitLocked(std::uint64_t seq, std::uint64_t stamp,
                                std::vector<RawEvent>& events) {
  // A commit without events still advances done_ and doneStamp_ here, though it sends nothing.
  if (seq > done_) {
    done_ = seq;
    doneStamp_ = std::max(doneStamp_, stamp);
  }
  // Only the last event of a commit may move a cursor past it; none may move
  // it past a pending or a still parked commit.
  std::uint64_t through = pending_.empty() ? done_ : pending_.front().seq - 1;
  if (!parked_.empty()) through = std::min(through, parked_.begin()->first - 1);
  for (std::size_t i = 0; i < events.size(); i++) {
    RawEvent& ev = events[i];
    // If commit 5 has three events and 6 is still pending, they carry 4, 4 and 5. A watcher that
    // stops after the second resumes from 4 and gets the whole commit again.
    ev.through = i + 1 == events.size() ? through : seq - 1;
    if (hub_) hub_->send(ev);
  }
}

void PubOrder::endLocked(std::uint64_t seq, std::uint64_t stamp, bool pendingEntry,
                         std::vector<RawEvent> events) {
  // The commit's own entry goes first, so that the front examined below belongs to another commit.
  if (pendingEntry) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->seq == seq) {
        pending_.erase(it);
        n_.fetch_sub(1, std::memory_order_acq_rel);
        break;
      }
    }
  }
  if (!pending_.empty() && pending_.front().seq < seq) {
    // A lower commit has not been handed over yet: this one waits for it.
    parkedEvents_ += events.size();
    parked_[seq] = parkedCommit{stamp, std::move(events)};
    // The commit just parked counts too: with a cap of 4 and 3 events held, 2 more make 5, and all
    // five are dropped.
    if (parkedEvents_ > parkCap_) {
      // Holding more would be unbounded; every watcher resumes from its
      // cursor instead, which the dropped events never moved.
      if (hub_) hub_->kick();
      // The emptied entries stay in parked_, so that their sequences and stamps still take effect
      // in order once the lower commits end.
      for (auto& [s, c] : parked_) c.events.clear();
      parkedEvents_ = 0;
    }
    return;
  }
  sendCommitLocked(seq, stamp, events);
  // With 5, 6 and 7 pending, 6 ends first and is parked. When 5 ends it goes out through 5; 7 is
  // now the front, so 6 follows through 6.
  while (!parked_.empty() &&
         (pending_.empty() || parked_.begin()->first < pending_.front().seq)) {
    // Taken out before sending, because sendCommitLocked limits through to below the first parked
    // commit and would otherwise stop short of this one.
    auto node = parked_.extract(parked_.begin());
    parkedEvents_ -= node.mapped().events.size();
    sendCommitLocked(node.key(), node.mapped().stamp, node.mapped().events);
  }
}

std::uint64_t PubOrder::watermark(std::uint64_t nowUs) {
  std::lock_guard<std::mutex> l(mu_);
  if (pending_.empty()) {
    // Raising last_ makes the answer a promise: after a watermark of 9000 the next stamp issued is
    // at least 9001.
    last_ = std::max(last_, nowUs);
    doneStamp_ = std::max(doneStamp_, last_);
    return doneStamp_;
  }
  // Stamps grow along pending_, so the front has the lowest one not yet sent; if it is 5000, the
  // watermark is 4999.
  return pending_.front().stamp - 1;
}

std::uint64_t PubOrder::lastStamp() {
  std::lock_guard<std::mutex> l(mu_);
  return last_;
}

void PubOrder::raiseStamps(std::uint64_t s) {
  std::lock_guard<std::mutex> l(mu_);
  last_ = std::max(last_, s);
  doneStamp_ = std::max(doneStamp_, s);
}

// ---- publisher ----

SeqPublisher& SeqPublisher::operator=(SeqPublisher&& o) noexcept {
  if (this != &o) {
    // The publication held so far must be ended before it is overwritten, or its pending entry
    // would stay and block later commits.
    end();
    order_ = o.order_;
    seq_ = o.seq_;
    stamp_ = o.stamp_;
    pendingEntry_ = o.pendingEntry_;
    events_ = std::move(o.events_);
    // Leaves the source untracked, so that its destructor does not end the same commit a second
    // time.
    o.order_ = nullptr;
    o.events_.clear();
  }
  return *this;
}

void SeqPublisher::add(std::string_view key, std::string_view body, const Codec* codec,
                       bool deleted) {
  if (order_ == nullptr) return;
  RawEvent ev;
  ev.shard = order_->shard_;
  ev.seq = seq_;
  ev.stamp = stamp_;
  ev.key = std::make_shared<const std::string>(key);
  // A delete leaves ad null, not an empty string. through is filled in later, when the commit is
  // sent.
  if (!deleted) ev.ad = std::make_shared<const std::string>(body);
  ev.codec = codec;
  ev.deleted = deleted;
  events_.push_back(std::move(ev));
}

void SeqPublisher::end() {
  if (order_ == nullptr) return;
  PubOrder* o = order_;
  // Cleared first, so a second call, such as the destructor's after an explicit end, returns at
  // once.
  order_ = nullptr;
  std::lock_guard<std::mutex> l(o->mu_);
  o->endLocked(seq_, stamp_, pendingEntry_, std::move(events_));
  events_.clear();
}

}  // namespace rovel::collections
