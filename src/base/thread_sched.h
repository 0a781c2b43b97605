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

// The calling thread's slice as the kernel reports it; zero when it cannot.
std::chrono::microseconds ThreadSlice();

}  // namespace base
