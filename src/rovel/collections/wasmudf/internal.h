// What udf.cc and batch.cc share: one instance of a function.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "rovel/collections/wasmudf/udf.h"

namespace rovel::wasmudf {

// The step counter of one instance; the context holds it as const, the
// counter itself changes.
struct UDF::CallState {
  mutable uint64_t steps = 0;
};

// How an argument column travels under the columnar ABI.
struct ColPlan {
  bool mask = false;
  uint8_t state = 0;
};

struct UDF::Instance {
  std::unique_ptr<wasm::Instance> mod;
  uint32_t call = 0;
  uint32_t version = 0;
  uint32_t call_vec = 0;
  uint32_t base = 0;  // first byte of the call region
  uint32_t size = 0;  // bytes of the call region
  base::ContextPtr ctx;
  std::shared_ptr<CallState> fuel;
  std::array<uint64_t, 5> stack{};
  // Batch scratch of vectored functions, MaxBatch bits each.
  std::vector<uint64_t> declined;
  std::vector<uint64_t> host_declined;
  std::vector<uint64_t> col_exceptions;
  std::vector<ColPlan> plan;
  std::vector<Value> scalar_args;
  std::vector<uint8_t> scratch;
};

inline Reason Classify(const base::Error& e) {
  if (base::Is(e, ErrStepBudget)) return Reason::StepLimit;
  if (base::Is(e, wasm::ErrAborted) && base::Is(e, base::ErrDeadlineExceeded)) return Reason::Timeout;
  return Reason::Trap;
}

// Failures after which an instance is closed instead of reused.
inline bool Discards(Reason r) {
  return r == Reason::Trap || r == Reason::StepLimit || r == Reason::Timeout || r == Reason::HostPanic;
}

}  // namespace rovel::wasmudf
