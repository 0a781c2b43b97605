/*
 * Counts reserved bytes against one limit under one mutex, with cheaper bookkeeping layered on
 * top. A draw takes batches from an account, the account takes chunks from the budget through its
 * grant, and the grant gives its bytes back when destroyed. Only numbers move here: callers charge
 * first and allocate after success. An account's lock is taken before the budget's, never the
 * other way round. Grants and accounts refer to their budget, and draws to their account, without
 * owning it, so the referred object must live longer.
 */
#include "base/memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/typed_error.h"

namespace base {

std::string FormatBytes(int64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024 && bytes > -1024) return fmt::format("{} B", bytes);
  double v = static_cast<double>(bytes);
  // Starts at -1 so that the first division selects KiB: 1536 is divided once, giving 1.5 and
  // index 0. The early return above ensures at least one division, so the index is valid.
  int unit = -1;
  while ((v >= 1024 || v <= -1024) && unit < 5) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

namespace {

constexpr int64_t kMinDefault = int64_t{256} << 20;

// The cgroup v2 (or v1) memory limit of this process, or 0 when none is set.
int64_t cgroupLimit() {
  for (const char* path : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    std::ifstream in(path);
    std::string text;
    // A file that cannot be read, the word max, or text that stoll rejects moves on to the next
    // path.
    if (!(in >> text) || text == "max") continue;
    try {
      long long v = std::stoll(text);
      // v1 reports "no limit" as a huge page-rounded number.
      if (v > 0 && v < (int64_t{1} << 60)) return v;
    } catch (...) {
    }
  }
  return 0;
}

Error refusal(std::string_view setting, int64_t limit, int64_t wanted, std::string message) {
  return MakeTypedError(MemoryRefused{std::string(setting), limit, wanted}, std::move(message), {ErrMemoryBudget});
}

}  // namespace

int64_t MemoryBudget::DefaultLimit() {
  int64_t phys = 0;
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) phys = static_cast<int64_t>(pages) * pageSize;
  int64_t cg = cgroupLimit();
  // The cgroup limit replaces the physical size only when lower, or when sysconf gave nothing.
  // With 16 GiB of RAM and a 4 GiB cgroup limit the result is 2 GiB; with a 300 MiB limit, half
  // falls below the floor and 256 MiB is returned.
  if (cg > 0 && (phys == 0 || cg < phys)) phys = cg;
  return std::max(kMinDefault, phys / 2);
}

MemoryBudget::MemoryBudget(int64_t limit) : limit_(limit > 0 ? limit : DefaultLimit()) {}

MemoryBudget& MemoryBudget::Server() {
  static MemoryBudget* budget = new MemoryBudget();  // never destroyed: grants may outlive exit
  return *budget;
}

void MemoryBudget::SetLimit(int64_t bytes) {
  std::lock_guard lock(mu_);
  limit_ = bytes > 0 ? bytes : DefaultLimit();
  // A raised limit may make a waiting reservation fit, so the waiters check again.
  freed_.notify_all();
}

void MemoryBudget::SetQueryShare(int64_t bytes) {
  std::lock_guard lock(mu_);
  share_ = std::max<int64_t>(bytes, 0);
}

void MemoryBudget::SetWait(std::chrono::milliseconds wait) {
  std::lock_guard lock(mu_);
  wait_ = std::max(wait, std::chrono::milliseconds{0});
}

int64_t MemoryBudget::Limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

int64_t MemoryBudget::QueryShare() const {
  std::lock_guard lock(mu_);
  // Worked out on each call, so a later SetLimit moves the share too: an unset share is 16 MiB
  // under a 64 MiB limit.
  return share_ > 0 ? std::min(share_, limit_) : limit_ / 4;
}

int64_t MemoryBudget::Used() const {
  std::lock_guard lock(mu_);
  return used_;
}

int64_t MemoryBudget::Peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

int64_t MemoryBudget::Refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

void MemoryBudget::ResetPeak() {
  std::lock_guard lock(mu_);
  peak_ = used_;
}

Status MemoryBudget::take(int64_t bytes, std::string_view what, bool wait) {
  if (bytes <= 0) return {};
  std::unique_lock lock(mu_);
  // Comparing with the room left avoids overflow in used_ + bytes. If the limit was lowered below
  // used_, the room is negative and nothing fits.
  auto fits = [&] { return bytes <= limit_ - used_; };
  if (bytes > limit_) {
    ++refusals_;
    return std::unexpected(refusal(kMemoryBudgetSetting, limit_, bytes,
                                   fmt::format("{}: needs {}, more than the server's memory budget {} of {}", what,
                                               FormatBytes(bytes), kMemoryBudgetSetting, FormatBytes(limit_))));
  }
  // wait_for lets go of mu_ while blocked, so give can run, and holds it again whenever fits is
  // evaluated. After a timeout the check below refuses.
  if (!fits() && wait && wait_.count() > 0) freed_.wait_for(lock, wait_, fits);
  if (!fits()) {
    ++refusals_;
    return std::unexpected(refusal(
        kMemoryBudgetSetting, limit_, bytes,
        fmt::format("{}: the server's memory budget {} of {} is in use by other requests ({} held, {} more needed); "
                    "try again later",
                    what, kMemoryBudgetSetting, FormatBytes(limit_), FormatBytes(used_), FormatBytes(bytes))));
  }
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  return {};
}

void MemoryBudget::give(int64_t bytes) {
  if (bytes <= 0) return;
  {
    std::lock_guard lock(mu_);
    used_ -= std::min(bytes, used_);
  }
  // All waiters are woken because they may want different amounts, and a single one woken might
  // still not fit. Notifying after the unlock spares them from blocking on mu_ at once.
  freed_.notify_all();
}

Result<MemoryGrant> MemoryBudget::Reserve(int64_t bytes, std::string_view what) {
  VELMAR_TRY(take(bytes, what, true));
  // take accepts zero or negative sizes without counting them, so the grant must record 0 for
  // these.
  return MemoryGrant(this, std::max<int64_t>(bytes, 0));
}

Result<MemoryGrant> MemoryBudget::TryReserve(int64_t bytes, std::string_view what) {
  VELMAR_TRY(take(bytes, what, false));
  return MemoryGrant(this, std::max<int64_t>(bytes, 0));
}

// ---- MemoryGrant ----

MemoryGrant::MemoryGrant(MemoryGrant&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) {
  // The emptied source returns nothing when destroyed, so the bytes are given back once.
  o.budget_ = nullptr;
  o.bytes_ = 0;
}

MemoryGrant& MemoryGrant::operator=(MemoryGrant&& o) noexcept {
  if (this != &o) {
    // Bytes already held must go back first, or they would stay counted in the budget with no
    // grant to return them.
    Release();
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    o.budget_ = nullptr;
    o.bytes_ = 0;
  }
  return *this;
}

Status MemoryGrant::Grow(int64_t more, std::string_view what) {
  if (more <= 0) return {};
  if (budget_ == nullptr) return std::unexpected(Error::New(std::string(what) + ": memory grant has no budget"));
  VELMAR_TRY(budget_->take(more, what, true));
  bytes_ += more;
  return {};
}

void MemoryGrant::Shrink(int64_t less) {
  less = std::min(std::max<int64_t>(less, 0), bytes_);
  if (less == 0 || budget_ == nullptr) return;
  bytes_ -= less;
  budget_->give(less);
}

void MemoryGrant::Release() {
  if (budget_ != nullptr && bytes_ > 0) budget_->give(bytes_);
  // Makes a second Release do nothing. budget_ is kept, so a released grant can grow again.
  bytes_ = 0;
}

// ---- MemoryAccount ----

MemoryAccount::MemoryAccount(MemoryBudget& budget, std::string what, int64_t maxBytes)
    : budget_(budget), what_(std::move(what)), max_(maxBytes), grant_(&budget, 0) {}

Status MemoryAccount::Charge(int64_t bytes) {
  if (bytes <= 0) return {};
  std::lock_guard lock(mu_);
  int64_t share = budget_.QueryShare();
  const bool own = max_ > 0 && max_ < share;
  if (own) share = max_;
  if (bytes > share - charged_) {
    std::string limit = own ? fmt::format("its limit of {}", FormatBytes(share))
                            : fmt::format("one query's share {} of {}", kQueryMemorySetting, FormatBytes(share));
    return std::unexpected(refusal(own ? "request limit" : kQueryMemorySetting, share, bytes,
                                   fmt::format("{}: would hold more memory than {} (holding {}, {} more needed)",
                                               what_, limit, FormatBytes(charged_), FormatBytes(bytes))));
  }
  // What the grant lacks to cover the new total. A first charge of 100 bytes reserves a 1 MiB
  // chunk; a following charge of 1 MiB lacks 100 bytes and takes a second chunk. At zero or less,
  // the budget is not asked to reserve anything.
  int64_t need = charged_ + bytes - grant_.Bytes();
  if (need > 0) {
    // Whole chunks, but never past the share, so a small query near its
    // share is not refused for rounding.
    int64_t chunk = std::min((need + kChunk - 1) / kChunk * kChunk, share - grant_.Bytes());
    chunk = std::max(chunk, need);
    VELMAR_TRY(grant_.Grow(chunk, what_));
  }
  // Counted only after the grant has grown, so a refusal leaves the account as it was.
  charged_ += bytes;
  peak_ = std::max(peak_, charged_);
  return {};
}

void MemoryAccount::Credit(int64_t bytes) {
  if (bytes <= 0) return;
  std::lock_guard lock(mu_);
  charged_ -= std::min(bytes, charged_);
  int64_t spare = grant_.Bytes() - charged_;
  // Keeps between one and two chunks spare, so that small charges and credits in turn do not go to
  // the budget each time. With 5.5 MiB spare, 4 MiB goes back and 1.5 MiB stays.
  if (spare >= 2 * kChunk) grant_.Shrink(spare / kChunk * kChunk - kChunk);
}

int64_t MemoryAccount::Charged() const {
  std::lock_guard lock(mu_);
  return charged_;
}

int64_t MemoryAccount::Peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

// ---- MemoryDraw ----

MemoryDraw::~MemoryDraw() {
  if (account_ != nullptr && drawn_ > 0) account_->Credit(drawn_);
}

bool MemoryDraw::draw(int64_t bytes) {
  if (refused_) return false;
  const int64_t need = bytes - prepaid_;
  int64_t ask = std::max(need, kBatch);
  Status st = account_->Charge(ask);
  if (!st && ask > need) {
    // Near the limit a whole batch may not fit where the piece does.
    ask = need;
    st = account_->Charge(ask);
  }
  if (!st) {
    refused_ = std::move(st.error());
    return false;
  }
  drawn_ += ask;
  // What is left of the batch serves later takes. A first take of 1000 bytes draws 65536 and
  // leaves 64536 prepaid.
  prepaid_ += ask - bytes;
  return true;
}

void MemoryDraw::TakeOver(MemoryDraw& other) {
  NoteRefusal(other);
  drawn_ += other.drawn_;
  prepaid_ += other.prepaid_;
  // Zeroed so that other's destructor credits nothing. Both draws must use the same account,
  // because this one credits the sum to its own.
  other.drawn_ = other.prepaid_ = 0;
}

void MemoryDraw::NoteRefusal(const MemoryDraw& other) {
  if (!refused_ && other.refused_) refused_ = other.refused_;
}

// ---- Returning memory ----

void TrimHeapAfter(int64_t releasedBytes, int64_t threshold) {
#if defined(__GLIBC__)
  static std::atomic<int64_t> pending{0};
  static std::atomic<bool> trimming{false};
  if (releasedBytes <= 0) return;
  // fetch_add returns the value before the addition, so releasedBytes is added again to get the
  // new total.
  if (pending.fetch_add(releasedBytes, std::memory_order_relaxed) + releasedBytes < threshold) return;
  // The thread that finds the flag clear does the trim; others return at once instead of waiting.
  if (trimming.exchange(true, std::memory_order_acquire)) return;
  pending.store(0, std::memory_order_relaxed);
  malloc_trim(0);
  trimming.store(false, std::memory_order_release);
#else
  (void)releasedBytes;
  (void)threshold;
#endif
}

}  // namespace base
