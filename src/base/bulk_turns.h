// Turns for the server's bulk requests (scans, aggregates, joins, MATCH): at
// most Capacity of them compute at once, the others wait for a turn in the
// order they asked, so that however many a reader sends, a processor stays
// free for the short requests (point reads, commits) that take no turn. The
// line is fair per peer: the peers waiting are served in turn, each peer's
// requests in the order it sent them, so one peer's hundred large reads
// queue beside another's one, not ahead of it. A slow or stalled client can hold a reply's write up for as long as it
// likes: a write that takes longer than a few milliseconds while others wait
// loses its turn to the first in line, and its request takes the next free
// turn after the write (or, waiting past a short bound, goes on without one
// until its next write).
//
//   base::BulkTurn turn(base::BulkTurns::Server(), ctx, false, peer);
//   ...
//   if (big) base::ClaimBulkTurn();             // waits for a turn
//   ... compute ...
//   { base::BulkTurnPause p; write(frame); }    // turn handed on if it blocks
//
// Threads a request starts for its work take its turn along
// (BulkTurnWork): a claim there claims the request's turn, once, and never
// waits for a second.
//
// A wait ends early when the request's context does; the request then runs
// without a turn, and ends at once on its ended context. A capacity of 0 (the
// default until the server sets one) gives every request a turn at once.
// Every member is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace base {

class BulkTurn;

class BulkTurns {
 public:
  BulkTurns() = default;
  BulkTurns(const BulkTurns&) = delete;
  BulkTurns& operator=(const BulkTurns&) = delete;

  // The process-wide turns the server configures at start-up.
  static BulkTurns& Server();
  // The processors this process may run on, less one, at least one.
  static std::int64_t DefaultCapacity();

  // 0: no limit. Waiters are let in when it grows.
  void SetCapacity(std::int64_t n);
  // The longest a request that gave its turn up to write waits for the next
  // (100 ms).
  void SetResumeWait(std::chrono::milliseconds d);
  std::chrono::milliseconds ResumeWait() const;
  // How long a write may hold a turn up while others wait (5 ms).
  void SetStealAfter(std::chrono::milliseconds d);
  std::int64_t Held() const;     // turns held now
  std::int64_t Waiting() const;  // requests waiting for one now

  // Takes a turn, waiting in peer's line until one is free (true), or until
  // ctx ends or `most` has passed (false). front: ahead of every peer, for a
  // request that gave its turn up to write and has work in hand. Callers
  // with no peer of their own share the empty one.
  bool Take(const ContextPtr& ctx, bool front = false,
            std::optional<std::chrono::milliseconds> most = std::nullopt, std::string_view peer = {});
  void Give();

 private:
  struct peerLine;
  struct waiter {
    std::condition_variable cv;
    bool granted = false;
    peerLine* line = nullptr;  // null: in front_
    std::list<waiter*>::iterator at;
  };
  struct peerLine {
    std::string peer;
    std::list<waiter*> q;  // in the order the peer asked
  };
  // The next to be let in, or null; mu_ held.
  waiter* headLocked() const;
  void enqueueLocked(waiter& w, bool front, std::string_view peer);
  // served: let in, so that its peer's next waits behind the other peers.
  void leaveLocked(waiter& w, bool served);
  // Hands free turns to the next in line; mu_ held.
  void grantLocked();
  // Takes the turn of the longest writer, if it has written past stealAfter_,
  // for the first in line; mu_ held.
  void takeFromSlowWriterLocked(std::chrono::steady_clock::time_point now);

  friend class BulkTurnPause;

  mutable std::mutex mu_;
  std::int64_t cap_ = 0;
  std::int64_t held_ = 0;
  std::chrono::milliseconds resumeWait_{100};
  std::chrono::milliseconds stealAfter_{5};
  std::int64_t waiting_ = 0;
  std::list<waiter*> front_;  // requests back from a write, before any peer
  // The peers waiting, the next to be served first; a peer served goes to
  // the back while it still waits.
  std::list<peerLine> ring_;
  std::map<std::string, std::list<peerLine>::iterator, std::less<>> byPeer_;
  std::list<BulkTurn*> writing_;  // holders inside a BulkTurnPause, oldest first
};

// A request's turn, held for its scope. A thread asks for one turn at most:
// a BulkTurn made inside another's scope takes nothing.
class BulkTurn {
 public:
  // ctx null: the request needs no turn. Otherwise it is asked for at once
  // (now), or by ClaimBulkTurn once the request's work proves to be bulk.
  // peer: whose request it is, for the line's fairness.
  BulkTurn(BulkTurns& turns, ContextPtr ctx, bool now = true, std::string peer = {});
  BulkTurn(const BulkTurn&) = delete;
  BulkTurn& operator=(const BulkTurn&) = delete;
  ~BulkTurn();

  bool held() const { return held_.load(); }

 private:
  friend class BulkTurns;
  friend class BulkTurnPause;
  friend class BulkTurnWork;
  friend bool ClaimBulkTurn(bool wait);
  friend bool BulkTurnUnclaimed();
  BulkTurns& turns_;
  ContextPtr ctx_;
  std::string peer_;
  bool owner_ = false;  // false: no turn to ask for, or the thread's outer one has it
  // The request's threads claim one at a time: the first asks, the others
  // find it asked for.
  std::mutex claimMu_;
  std::atomic<bool> wanted_{false};  // asked for: held, or lost around a write
  std::atomic<bool> held_{false};
  // Under the turns' mutex, while a write holds the turn.
  std::chrono::steady_clock::time_point writingSince_;
  bool lost_ = false;  // taken by the head of the line during the write
  std::list<BulkTurn*>::iterator writeAt_;
};

// Whether the calling thread runs a request that may need a turn and has not
// asked for it yet.
bool BulkTurnUnclaimed();
// Asks for that turn now: for work about to read much. Waiting in line (the
// caller holding nothing that the work of a turn's holder could need), or,
// with wait false, only when one is free at once; false when it did not take
// one and the turn is still to be asked for.
bool ClaimBulkTurn(bool wait = true);

// The calling thread, running a request that may need a turn, is lowered to
// the bulk nice value until the request's turn ends (base/thread_sched.h):
// done when the request claims its turn (by any of its threads, seen at its
// next write), or at once for a request known to be bulk. The turn's end
// gives the priority back, or marks the thread retiring where it cannot.
// onlyIfRestorable: as LowerRequestForBulk's.
void LowerBulkRequest(bool onlyIfRestorable = false);

// The calling thread's request turn, or null: for the threads it starts.
BulkTurn* CurrentBulkTurn();

// For its scope the calling thread works for the request whose turn it is
// given (null: none): its claims claim that turn, and it never waits for a
// second. A thread already working for a request keeps its own. The turn
// must outlive the scope; the thread's writes do not hand it on.
class BulkTurnWork {
 public:
  explicit BulkTurnWork(BulkTurn* turn);
  BulkTurnWork(const BulkTurnWork&) = delete;
  BulkTurnWork& operator=(const BulkTurnWork&) = delete;
  ~BulkTurnWork();

 private:
  bool set_ = false;
};

// Marks the calling thread's turn, if it holds one, as held by a write for
// its scope: the first in line takes it once the write has lasted the steal
// time. A request whose turn was taken (or that had none) waits at the end
// of the scope at the head of the line for the next free one, a bounded
// time: the caller may hold locks across the write.
class BulkTurnPause {
 public:
  BulkTurnPause();
  BulkTurnPause(const BulkTurnPause&) = delete;
  BulkTurnPause& operator=(const BulkTurnPause&) = delete;
  ~BulkTurnPause();

 private:
  BulkTurn* turn_;
};

}  // namespace base
