#include "base/thread_sched.h"

#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace base {
namespace {

// The kernel's struct sched_attr (its first version); glibc has no wrapper.
struct schedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;  // SCHED_OTHER: the slice, in ns; 0: the default
  std::uint64_t deadline;
  std::uint64_t period;
};

constexpr std::uint32_t kSchedOther = 0;

std::atomic<std::int64_t> gSliceUs{0};
std::atomic<int> gBulkNice{0};
// Set once a thread took the request slice, so that bulk workers skip the
// system call where none ever did.
std::atomic<bool> gSliceTaken{false};

// A request thread's priority while a bulk request lowers it.
thread_local bool tLowered = false;
thread_local int tNiceBefore = 0;
thread_local bool tRetirable = false;
thread_local bool tRetiring = false;
std::atomic<bool> gRefuseRestore{false};

// Whether the process may set a thread's nice value down to `nice` again:
// with CAP_SYS_NICE, or within RLIMIT_NICE.
// Read once: neither changes while the server runs.
bool mayRaiseTo(int nice) {
  if (gRefuseRestore.load(std::memory_order_relaxed)) return false;
  static const bool capable = [] {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &head, data) != 0) return false;
    return (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
  }();
  static const long long lowest = [] {  // the lowest nice value RLIMIT_NICE allows
    rlimit lim{};
    if (::getrlimit(RLIMIT_NICE, &lim) != 0) return 20LL;
    return lim.rlim_cur == RLIM_INFINITY ? -20LL : 20 - static_cast<long long>(lim.rlim_cur);
  }();
  return capable || lowest <= nice;
}

int threadNice(bool* ok) {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);  // the calling thread's
  *ok = errno == 0;
  return nice;
}

bool setSlice(std::uint64_t ns) {
#ifdef SYS_sched_setattr
  schedAttr a{};
  a.size = sizeof a;
  a.policy = kSchedOther;
  a.runtime = ns;
  // The call sets the nice value too: keep the thread's own.
  bool ok = false;
  const int nice = threadNice(&ok);
  if (!ok) return false;
  a.nice = nice;
  return ::syscall(SYS_sched_setattr, 0, &a, 0) == 0;
#else
  (void)ns;
  return false;
#endif
}

}  // namespace

void SetRequestSlice(std::chrono::microseconds slice) { gSliceUs.store(std::max<std::int64_t>(slice.count(), 0)); }
std::chrono::microseconds RequestSlice() { return std::chrono::microseconds(gSliceUs.load()); }
void SetBulkNice(int nice) { gBulkNice.store(std::clamp(nice, 0, 19)); }
int BulkNice() { return gBulkNice.load(); }

bool TakeRequestSlice() {
  const std::int64_t us = gSliceUs.load(std::memory_order_relaxed);
  if (us <= 0) return false;
  gSliceTaken.store(true, std::memory_order_relaxed);
  return setSlice(static_cast<std::uint64_t>(us) * 1000);
}

void BecomeBulkWorker() {
  if (gSliceTaken.load(std::memory_order_relaxed)) (void)setSlice(0);
  const int want = gBulkNice.load(std::memory_order_relaxed);
  if (want <= 0) return;
  bool ok = false;
  if (const int nice = threadNice(&ok); ok && nice < want) (void)::setpriority(PRIO_PROCESS, 0, want);
}

bool LowerRequestForBulk(bool onlyIfRestorable) {
  if (tLowered) return false;
  const int want = gBulkNice.load(std::memory_order_relaxed);
  if (want <= 0) return false;
  bool ok = false;
  const int nice = threadNice(&ok);
  if (!ok || nice >= want) return false;
  // A thread that can neither be raised again nor ended would serve its
  // session's short requests lowered from then on.
  if ((onlyIfRestorable || !tRetirable) && !mayRaiseTo(nice)) return false;
  if (::setpriority(PRIO_PROCESS, 0, want) != 0) return false;
  if (gSliceTaken.load(std::memory_order_relaxed)) (void)setSlice(0);
  tLowered = true;
  tNiceBefore = nice;
  return true;
}

void RestoreRequestPriority() {
  if (!tLowered) return;
  tLowered = false;
  if (!mayRaiseTo(tNiceBefore) || ::setpriority(PRIO_PROCESS, 0, tNiceBefore) != 0) {
    tRetiring = true;
    return;
  }
  if (gSliceTaken.load(std::memory_order_relaxed)) (void)TakeRequestSlice();
}

bool RequestLowered() { return tLowered; }
void MarkThreadRetirable() { tRetirable = true; }
bool ThreadRetiring() { return tRetiring; }

int ThreadNice() {
  bool ok = false;
  const int nice = threadNice(&ok);
  return ok ? nice : 0;
}

void RefusePriorityRestoreForTest(bool refuse) { gRefuseRestore.store(refuse); }

int ProcessorsAllowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::chrono::microseconds ThreadSlice() {
#ifdef SYS_sched_getattr
  schedAttr a{};
  if (::syscall(SYS_sched_getattr, 0, &a, sizeof a, 0) != 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(a.runtime / 1000);
#else
  return std::chrono::microseconds(0);
#endif
}

}  // namespace base
