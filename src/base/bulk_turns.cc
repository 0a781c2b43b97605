#include "base/bulk_turns.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/thread_sched.h"

namespace base {
namespace {

// The turn of the request the calling thread runs, or works for.
thread_local BulkTurn* tCurrent = nullptr;
// The thread works for a request another thread runs (BulkTurnWork).
thread_local bool tHelper = false;

// How often a waiter looks at its context: the end of a request is noticed
// within this, without a callback on every context.
constexpr std::chrono::milliseconds kCtxPoll{20};

}  // namespace

BulkTurns& BulkTurns::Server() {
  static BulkTurns* s = new BulkTurns();  // never destroyed: threads may outlive main
  return *s;
}

std::int64_t BulkTurns::DefaultCapacity() {
  return std::max<std::int64_t>(1, ProcessorsAllowed() - 1);
}

void BulkTurns::SetCapacity(std::int64_t n) {
  std::lock_guard l(mu_);
  cap_ = std::max<std::int64_t>(0, n);
  grantLocked();
}

void BulkTurns::SetStealAfter(std::chrono::milliseconds d) {
  std::lock_guard l(mu_);
  stealAfter_ = d;
}

void BulkTurns::SetResumeWait(std::chrono::milliseconds d) {
  std::lock_guard l(mu_);
  resumeWait_ = d;
}

std::chrono::milliseconds BulkTurns::ResumeWait() const {
  std::lock_guard l(mu_);
  return resumeWait_;
}

std::int64_t BulkTurns::Held() const {
  std::lock_guard l(mu_);
  return held_;
}

std::int64_t BulkTurns::Waiting() const {
  std::lock_guard l(mu_);
  return waiting_;
}

BulkTurns::waiter* BulkTurns::headLocked() const {
  if (!front_.empty()) return front_.front();
  if (!ring_.empty()) return ring_.front().q.front();
  return nullptr;
}

void BulkTurns::enqueueLocked(waiter& w, bool front, std::string_view peer) {
  waiting_++;
  if (front) {
    w.line = nullptr;
    w.at = front_.insert(front_.begin(), &w);
    return;
  }
  auto it = byPeer_.find(peer);
  if (it == byPeer_.end()) {
    // A peer not waiting yet is served after those that are.
    auto line = ring_.insert(ring_.end(), peerLine{std::string(peer), {}});
    it = byPeer_.emplace(line->peer, line).first;
  }
  w.line = &*it->second;
  w.at = w.line->q.insert(w.line->q.end(), &w);
}

void BulkTurns::leaveLocked(waiter& w, bool served) {
  waiting_--;
  if (w.line == nullptr) {
    front_.erase(w.at);
    return;
  }
  peerLine& line = *w.line;
  line.q.erase(w.at);
  auto at = byPeer_.find(line.peer);
  if (line.q.empty()) {
    ring_.erase(at->second);
    byPeer_.erase(at);
  } else if (served) {
    // The peer's next waits behind the other peers.
    ring_.splice(ring_.end(), ring_, at->second);
  }
}

void BulkTurns::grantLocked() {
  while (waiting_ > 0 && (cap_ == 0 || held_ < cap_)) {
    waiter* w = headLocked();
    leaveLocked(*w, true);
    w->granted = true;
    held_++;
    w->cv.notify_one();
  }
}

void BulkTurns::takeFromSlowWriterLocked(std::chrono::steady_clock::time_point now) {
  if (writing_.empty()) return;
  BulkTurn* t = writing_.front();  // the longest writing
  if (now - t->writingSince_ < stealAfter_) return;
  writing_.pop_front();
  t->lost_ = true;
  if (held_ > 0) held_--;
  grantLocked();
}

bool BulkTurns::Take(const ContextPtr& ctx, bool front, std::optional<std::chrono::milliseconds> most,
                     std::string_view peer) {
  std::unique_lock l(mu_);
  if (waiting_ == 0 && (cap_ == 0 || held_ < cap_)) {
    held_++;
    return true;
  }
  const auto until = std::chrono::steady_clock::now() + most.value_or(std::chrono::milliseconds::zero());
  waiter w;
  enqueueLocked(w, front, peer);
  while (!w.granted) {
    const auto now = std::chrono::steady_clock::now();
    if ((ctx && ctx->Done()) || (most && now >= until)) {
      leaveLocked(w, false);
      return false;
    }
    // The head of the line looks often for a turn held up by its client.
    const bool head = headLocked() == &w;
    if (head) {
      takeFromSlowWriterLocked(now);
      if (w.granted) break;
    }
    std::chrono::steady_clock::duration wait = head ? std::min<std::chrono::steady_clock::duration>(kCtxPoll, stealAfter_) : kCtxPoll;
    if (most) wait = std::min<std::chrono::steady_clock::duration>(wait, until - now);
    w.cv.wait_for(l, wait);
  }
  return true;
}

void BulkTurns::Give() {
  std::lock_guard l(mu_);
  if (held_ > 0) held_--;
  grantLocked();
}

BulkTurn::BulkTurn(BulkTurns& turns, ContextPtr ctx, bool now, std::string peer)
    : turns_(turns), ctx_(std::move(ctx)), peer_(std::move(peer)) {
  // A thread already in line or holding a turn does not queue for a second.
  if (!ctx_ || tCurrent != nullptr) return;
  owner_ = true;
  tCurrent = this;
  if (now) {
    held_ = turns_.Take(ctx_, false, std::nullopt, peer_);
    wanted_ = true;
  }
}

BulkTurn::~BulkTurn() {
  if (!owner_) return;
  if (held_) turns_.Give();
  tCurrent = nullptr;
  RestoreRequestPriority();
}

void LowerBulkRequest(bool onlyIfRestorable) {
  if (tCurrent != nullptr && !tHelper) (void)LowerRequestForBulk(onlyIfRestorable);
}

bool BulkTurnUnclaimed() { return tCurrent != nullptr && !tCurrent->wanted_; }

bool ClaimBulkTurn(bool wait) {
  BulkTurn* t = tCurrent;
  if (t == nullptr) return true;
  if (t->wanted_) {
    LowerBulkRequest();
    return true;
  }
  // Another of the request's threads may be asking: it is waited for, and
  // then nothing more is asked.
  std::unique_lock claim(t->claimMu_, std::defer_lock);
  if (wait) {
    claim.lock();
  } else if (!claim.try_lock()) {
    return false;
  }
  if (t->wanted_) {
    LowerBulkRequest();
    return true;
  }
  if (wait) {
    t->held_ = t->turns_.Take(t->ctx_, false, std::nullopt, t->peer_);
  } else if (!(t->held_ = t->turns_.Take(t->ctx_, false, std::chrono::milliseconds::zero(), t->peer_))) {
    return false;
  }
  t->wanted_ = true;
  LowerBulkRequest();
  return true;
}

BulkTurn* CurrentBulkTurn() { return tCurrent; }

BulkTurnWork::BulkTurnWork(BulkTurn* turn) {
  if (turn == nullptr || tCurrent != nullptr) return;
  tCurrent = turn;
  tHelper = true;
  set_ = true;
}

BulkTurnWork::~BulkTurnWork() {
  if (!set_) return;
  tCurrent = nullptr;
  tHelper = false;
}

BulkTurnPause::BulkTurnPause() : turn_(tCurrent) {
  // Only the request's own thread hands its turn on around a write.
  if (turn_ == nullptr || tHelper || !turn_->wanted_) {
    turn_ = nullptr;
    return;
  }
  // A helper may have claimed the turn: the request's writes are bulk work too.
  LowerBulkRequest();
  if (!turn_->held_) return;
  // The turn stays with the writer unless the write outlasts the steal time
  // while others wait: most writes are short, and a turn given up on each
  // would leave a long reply a frame per turn.
  BulkTurns& t = turn_->turns_;
  std::lock_guard l(t.mu_);
  turn_->writingSince_ = std::chrono::steady_clock::now();
  turn_->lost_ = false;
  turn_->writeAt_ = t.writing_.insert(t.writing_.end(), turn_);
}

BulkTurnPause::~BulkTurnPause() {
  if (turn_ == nullptr) return;
  BulkTurns& t = turn_->turns_;
  if (turn_->held_) {
    std::lock_guard l(t.mu_);
    if (!turn_->lost_) {
      t.writing_.erase(turn_->writeAt_);
      return;
    }
    turn_->held_ = false;
  }
  // Locks the caller holds across the write are held while this waits, so it
  // waits a bounded time; a request that gets no turn goes on without one and
  // asks again after its next write.
  turn_->held_ = t.Take(turn_->ctx_, true, t.ResumeWait(), turn_->peer_);
}

}  // namespace base
