// What udf.cc and batch.cc share: one instance of a function.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "rovel/collections/wasmudf/udf.h"

namespace rovel::wasmudf {

// The step counter of one instance; the context holds it as const, the
// counter itself changes.
struct CallState {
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

namespace detail {
base::Error NewErr(std::string msg);
// The one host function a module may import: rovel_udf.fuel, charging the
// step counter of the calling context.
wasm::HostImport FuelImport();
// parent with the step counter that FuelImport charges.
base::ContextPtr MeteredContext(const base::ContextPtr& parent, const std::shared_ptr<CallState>& fuel);
// The import rule: only rovel_udf.fuel, no memory.
base::Status CheckImports(const wasm::Module& m);
// Exactly k i32 parameters and one i32 result.
base::Status CheckSignature(const wasm::Module& m, uint32_t func, std::string_view name, size_t k);
std::optional<uint32_t> ExportedFunc(const wasm::Module& m, std::string_view name);
// Decodes and validates a module, then applies the import rule and the
// given export check.
base::Result<wasm::Module> Compile(std::span<const uint8_t> bytes, base::Status (*check_exports)(const wasm::Module&));
// The value slot at `at` as a result.
Reason DecodeResult(const wasm::Instance& m, uint32_t at, int64_t max_bytes, Value& out);
// The failure counters' sum and the non-zero ones by reason.
inline uint64_t CountFailures(const std::array<std::atomic<uint64_t>, kReasons>& f, std::map<Reason, uint64_t>& by) {
  uint64_t total = 0;
  for (size_t i = 0; i < kReasons; ++i) {
    uint64_t n = f[i].load();
    total += n;
    if (n) by[Reason(i)] = n;
  }
  return total;
}
}  // namespace detail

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
