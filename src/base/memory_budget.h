// One memory budget for the whole server. What a request may grow without a
// fixed bound reserves its bytes here before it allocates them, so that no
// reader, however hostile, takes the memory the others need: today the rows
// a join holds, the groups and COUNT DISTINCT sets of table and archive
// aggregates, Flight parameter uploads, and the rows the SQL executor holds
// inside the server to sort, rank, de-duplicate and answer. A reservation
// that does not fit waits a short while for others to release theirs and is
// then refused with an error naming the setting.
//
//   base::MemoryAccount acct(base::MemoryBudget::Server(), "join");
//   VELMAR_TRY(acct.Charge(rowBytes));     // refused before the row is built
//
// A MemoryGrant is a reservation held by RAII; a MemoryAccount is one query's
// running total, reserving from the budget in chunks so that the shared lock is
// taken once per chunk, and capping the query at its share of the budget.
// Every member is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The settings the refusals name.
inline constexpr std::string_view kMemoryBudgetSetting = "VELMARDB_MEMORY_BUDGET";
inline constexpr std::string_view kQueryMemorySetting = "VELMARDB_QUERY_MEMORY";

// The detail of a refusal, found with base::As<MemoryRefused>(err).
struct MemoryRefused {
  std::string Setting;  // the limit that refused: one of the two above
  int64_t Limit = 0;    // its value in bytes
  int64_t Wanted = 0;   // bytes the refused reservation asked for
};

// Is(err, ErrMemoryBudget) holds for every refusal.
inline const Error ErrMemoryBudget = Error::Sentinel("memory budget exceeded");

// "1.5 GiB", "64.0 MiB", "512 B".
std::string FormatBytes(int64_t bytes);

class MemoryGrant;

class MemoryBudget {
 public:
  // limit <= 0 means DefaultLimit(). The query share starts at a quarter.
  explicit MemoryBudget(int64_t limit = 0);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // The process-wide budget the server configures at start-up.
  static MemoryBudget& Server();
  // Half of the machine's memory (or of the cgroup's limit, when lower), at
  // least 256 MiB.
  static int64_t DefaultLimit();

  // Settings, read at start-up; <= 0 restores the default. Lowering the limit
  // below what is held refuses new reservations until enough is released.
  void SetLimit(int64_t bytes);
  void SetQueryShare(int64_t bytes);  // one query's most; held at most at the limit
  void SetWait(std::chrono::milliseconds wait);

  int64_t Limit() const;
  int64_t QueryShare() const;
  int64_t Used() const;
  int64_t Peak() const;       // the most held at once since start (or ResetPeak)
  int64_t Refusals() const;   // reservations refused since start
  void ResetPeak();

  // Reserves bytes, waiting up to the wait time for room; refused at once when
  // bytes exceed the whole limit. what names the requester in the message.
  [[nodiscard]] Result<MemoryGrant> Reserve(int64_t bytes, std::string_view what);
  // The same without waiting.
  [[nodiscard]] Result<MemoryGrant> TryReserve(int64_t bytes, std::string_view what);

 private:
  friend class MemoryGrant;
  [[nodiscard]] Status take(int64_t bytes, std::string_view what, bool wait);
  void give(int64_t bytes);

  mutable std::mutex mu_;  // guards every field below
  std::condition_variable freed_;
  int64_t limit_ = 0;
  int64_t share_ = 0;  // 0: a quarter of limit_
  std::chrono::milliseconds wait_{500};
  int64_t used_ = 0;
  int64_t peak_ = 0;
  int64_t refusals_ = 0;
};

// Bytes held from a budget until destroyed or released. Move-only.
class MemoryGrant {
 public:
  MemoryGrant() = default;
  MemoryGrant(MemoryGrant&& o) noexcept;
  MemoryGrant& operator=(MemoryGrant&& o) noexcept;
  MemoryGrant(const MemoryGrant&) = delete;
  MemoryGrant& operator=(const MemoryGrant&) = delete;
  ~MemoryGrant() { Release(); }

  int64_t Bytes() const { return bytes_; }
  // Adds more bytes to this grant (waiting as Reserve does); on a refusal the
  // grant keeps what it held.
  [[nodiscard]] Status Grow(int64_t more, std::string_view what);
  // Returns part of the grant (at most what it holds).
  void Shrink(int64_t less);
  void Release();

 private:
  friend class MemoryBudget;
  friend class MemoryAccount;
  MemoryGrant(MemoryBudget* budget, int64_t bytes) : budget_(budget), bytes_(bytes) {}
  MemoryBudget* budget_ = nullptr;
  int64_t bytes_ = 0;
};

// One request's memory: small charges summed, reserved from the budget a chunk
// at a time, and capped at the budget's query share (or at maxBytes when
// smaller and positive). The destructor returns everything.
class MemoryAccount {
 public:
  static constexpr int64_t kChunk = int64_t{1} << 20;

  explicit MemoryAccount(MemoryBudget& budget, std::string what = "query", int64_t maxBytes = 0);
  MemoryAccount(const MemoryAccount&) = delete;
  MemoryAccount& operator=(const MemoryAccount&) = delete;

  // Counts bytes about to be allocated; refused, with nothing counted, when
  // they would take the request past its share or the budget past its limit.
  [[nodiscard]] Status Charge(int64_t bytes);
  // Counts bytes freed again; whole spare chunks go back to the budget.
  void Credit(int64_t bytes);
  int64_t Charged() const;
  int64_t Peak() const;  // the most charged at once

 private:
  MemoryBudget& budget_;
  const std::string what_;
  const int64_t max_;
  mutable std::mutex mu_;  // guards charged_, peak_ and grant_
  int64_t charged_ = 0;
  int64_t peak_ = 0;
  MemoryGrant grant_;
};

// Bytes taken from an account a batch at a time, for a caller that charges
// many small pieces (a group at a time), so that the account's lock is taken
// once per batch; near the limit only what is missing is asked for. What was
// drawn goes back when the draw is destroyed. One thread at a time.
class MemoryDraw {
 public:
  static constexpr int64_t kBatch = int64_t{64} << 10;

  MemoryDraw() = default;
  MemoryDraw(const MemoryDraw&) = delete;
  MemoryDraw& operator=(const MemoryDraw&) = delete;
  ~MemoryDraw();

  // The account to draw from (null: none, every Take succeeds); set before
  // the first Take.
  void SetAccount(MemoryAccount* account) { account_ = account; }
  MemoryAccount* Account() const { return account_; }
  // Takes bytes; false once the account has refused, the refusal kept.
  [[nodiscard]] bool Take(int64_t bytes) {
    if (account_ == nullptr) return true;
    if (bytes <= prepaid_ && !refused_) {
      prepaid_ -= bytes;
      return true;
    }
    return draw(bytes);
  }
  // What other drew becomes this draw's (other's holdings move here with
  // them), and its refusal when this one has none.
  void TakeOver(MemoryDraw& other);
  // Keeps other's refusal when this one has none.
  void NoteRefusal(const MemoryDraw& other);
  const std::optional<Error>& Refused() const { return refused_; }

 private:
  [[nodiscard]] bool draw(int64_t bytes);

  MemoryAccount* account_ = nullptr;
  int64_t prepaid_ = 0;  // drawn and not yet taken
  int64_t drawn_ = 0;    // all drawn, given back at the end
  std::optional<Error> refused_;
};

// Returns freed heap memory to the system after a request that held a lot of
// it (glibc keeps freed memory in its arenas otherwise); a no-op elsewhere.
// Cheap to call: it trims only after at least `threshold` bytes were released
// since the last trim, and one thread at a time.
void TrimHeapAfter(int64_t releasedBytes, int64_t threshold = int64_t{64} << 20);

}  // namespace base
