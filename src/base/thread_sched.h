// How the server's threads share the processors. Request threads take a
// short scheduler slice: a runnable thread with a shorter slice than the one
// running is scheduled ahead of it when it wakes, while every thread keeps
// its fair share, so a point read that wakes does not wait out the slice of
// a scan on the same processor. The threads that do a request's bulk work (a
// scan's workers) keep the kernel's slice and run at a higher nice value, so
// that under load the short requests go first; alone on the machine they
// still get every idle processor.
//
// The slice needs a kernel that lets a thread choose it (Linux 6.12 and
// later); elsewhere it is not set and nothing else changes. Both stay off
// (zero) until the server sets them.
#pragma once

#include <chrono>

namespace base {

void SetRequestSlice(std::chrono::microseconds slice);  // zero: the kernel's own
std::chrono::microseconds RequestSlice();
void SetBulkNice(int nice);  // zero: bulk work keeps its starter's
int BulkNice();

// Gives the calling thread the request slice; false when none is set or the
// kernel refused it.
bool TakeRequestSlice();

// Makes the calling thread, just started by a request thread to do part of
// its bulk work, a bulk worker: the kernel's slice and the bulk nice value.
// A thread cannot lower its nice value again, so only threads that end with
// their work call it.
void BecomeBulkWorker();

// The processors this process may run on: its affinity, which a cgroup or
// taskset narrows, else the machine's count; at least 1.
int ProcessorsAllowed();

// The calling thread's slice as the kernel reports it; zero when it cannot.
std::chrono::microseconds ThreadSlice();

// A request thread whose request proved bulk (it claimed a bulk turn, or is a
// join or MATCH) runs the rest of that request, its reply's writes included,
// at the bulk nice value, so that the short requests beside it go first.
// Lowers the calling thread once; false when no bulk nice value is set, the
// thread is lowered already, or its priority could not be given back after
// (a thread that is neither retirable nor allowed to raise its priority
// again is left as it is). onlyIfRestorable: not on a thread that would have
// to retire after, for requests that are often short (a refused join), where
// a new thread each would cost more than the lowering saves.
bool LowerRequestForBulk(bool onlyIfRestorable = false);
// Gives the thread back the priority LowerRequestForBulk took (and the
// request slice). Where the process may not raise a thread's priority
// (unprivileged, RLIMIT_NICE), the thread is marked retiring instead: it must
// not serve another short request, and the pool ends it.
void RestoreRequestPriority();
// Whether the calling thread is lowered for a bulk request now.
bool RequestLowered();
// The pool's workers: a worker lowered for a bulk request may end when it
// cannot be given its priority back.
void MarkThreadRetirable();
// The calling thread could not be given its priority back: its owner ends it
// rather than reuse it for short requests.
bool ThreadRetiring();
// The calling thread's nice value (0 when it cannot be read).
int ThreadNice();
// Tests: while set, a thread's priority is treated as one the process may
// not raise again, as for an unprivileged server.
void RefusePriorityRestoreForTest(bool refuse);

}  // namespace base
