// Memory for the Arrow builders: an allocator interface, the default allocator,
// and `Budget`, an allocator that wraps another and refuses to let the bytes it
// has handed out pass a limit, so that one large result cannot exhaust the
// process. A refusal is an error whose detail is an `ErrBudgetExceeded`
// (base::As<ErrBudgetExceeded>), found through any wraps.
//
// A budget may be used from several threads at once: one encodes while another
// sends and frees a finished batch. Its lock covers the bookkeeping only, never
// a call into the wrapped allocator.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"

namespace arrowtype {

// A block of memory from an allocator: its first byte and its length.
struct Block {
  uint8_t* Data = nullptr;
  int64_t Len = 0;
  bool Empty() const { return Data == nullptr || Len == 0; }
};

class Allocator {
 public:
  virtual ~Allocator() = default;
  [[nodiscard]] virtual base::Result<Block> Allocate(int64_t n) = 0;
  // The block grown or shrunk to n bytes, its leading bytes kept; on failure
  // old is still valid.
  [[nodiscard]] virtual base::Result<Block> Reallocate(int64_t n, Block old) = 0;
  virtual void Free(Block b) = 0;
};

// The process's heap; never refuses but for the heap's own exhaustion. Shared,
// stateless, usable from any thread.
Allocator* DefaultAllocator();

// A refused request: the limit, the bytes in use before it, and the bytes it
// asked for beyond them.
struct ErrBudgetExceeded {
  int64_t Limit = 0;
  int64_t Used = 0;
  int64_t Want = 0;
  // "arrow allocation budget exceeded: <used> bytes in use, <want> more requested, limit <limit>"
  [[nodiscard]] base::Error Error() const;
};

class Budget : public Allocator {
 public:
  // inner null: the default allocator. limit 0 or less: no limit.
  Budget(Allocator* inner, int64_t limit);

  base::Result<Block> Allocate(int64_t n) override;
  base::Result<Block> Reallocate(int64_t n, Block old) override;
  // A block this budget never handed out (or already freed) goes back to the
  // inner allocator without changing the accounts.
  void Free(Block b) override;

  int64_t Limit() const { return limit_; }
  int64_t Used() const;
  int64_t Peak() const;

 private:
  // Adds n to the bytes in use, unless that passes the limit.
  [[nodiscard]] base::Status charge(int64_t n);

  Allocator* inner_;
  const int64_t limit_;
  mutable std::mutex mu_;
  int64_t used_ = 0;
  int64_t peak_ = 0;
  std::unordered_map<const uint8_t*, int64_t> sizes_;  // accounted size of each block handed out
};

std::shared_ptr<Budget> NewBudget(Allocator* inner, int64_t limit);

}  // namespace arrowtype
