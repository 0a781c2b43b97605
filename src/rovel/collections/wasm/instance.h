// Running a validated module: a Runtime bounds what its instances may take
// (memory pages, table entries, value stack, call depth), an Instance holds one
// copy of a module's memory, tables and globals and calls its functions.
//
// The interpreter never recurses on the host stack per guest call: frames,
// labels and values live in arrays bounded by the runtime's limits, and a
// guest past them traps. Work is bounded by fuel, charged at every taken back
// branch and every call, where the call's context and the runtime's closing
// are checked too, so a looping guest ends when its deadline passes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/collections/wasm/module.h"

namespace rovel::wasm {

// Every trap the guest causes (division by zero, out-of-bounds access,
// unreachable, stack exhaustion...) passes Is for ErrTrap.
inline const base::Error ErrTrap = base::Error::Sentinel("wasm trap");
// The instance's fuel ran out.
inline const base::Error ErrOutOfFuel = base::Error::Sentinel("wasm: out of fuel");
// The runtime was closed while the call ran, or before it.
inline const base::Error ErrRuntimeClosed = base::Error::Sentinel("wasm: runtime is closed");
// A call that ended because its context ended passes Is for ErrAborted and
// for the context's own error (base::ErrDeadlineExceeded or base::ErrCanceled).
inline const base::Error ErrAborted = base::Error::Sentinel("wasm: call aborted");

struct RuntimeOptions {
  uint32_t max_memory_pages = 65'536;      // 64 KiB pages of one memory
  uint32_t max_table_entries = 1'000'000;  // entries of one table
  uint32_t max_stack_values = 1u << 20;    // locals and operands of all frames
  uint32_t max_call_depth = 10'000;        // nested guest calls
};

// Shared by the instances made on it; closing it ends their running calls at
// their next back branch or call, and makes later calls fail.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions o = {}) : opts_(o) {}
  const RuntimeOptions& options() const { return opts_; }
  void Close() { closed_.store(true, std::memory_order_release); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  RuntimeOptions opts_;
  std::atomic<bool> closed_{false};
};

// A host function: io holds the parameters on entry and receives the results
// (it has room for the larger of the two counts). An error ends the guest call
// with that error, wrapped.
using HostFunc = std::function<base::Status(const base::ContextPtr& ctx, std::span<uint64_t> io)>;

struct HostImport {
  std::string module;
  std::string name;
  FuncType type;
  HostFunc fn;
};

// How values travel in a word: integers as their bits (i32 in the low half),
// floats as their bits, references as 0 for null and otherwise a function
// index plus one (funcref) or the host's value (externref). A v128 takes two
// words inside the guest and never crosses to the host: a call or import
// whose type holds one is refused.
class Instance {
 public:
  // Makes an instance: imports resolved against host (functions only), globals,
  // tables and memory made, active segments applied and the start function run
  // under ctx with the given fuel.
  static base::Result<std::unique_ptr<Instance>> Make(std::shared_ptr<Runtime> rt,
                                                      std::shared_ptr<const Module> m,
                                                      std::span<const HostImport> host,
                                                      const base::ContextPtr& ctx,
                                                      uint64_t fuel = UINT64_MAX);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  const Module& module() const { return *m_; }
  // The index of an exported function, or nullopt.
  std::optional<uint32_t> ExportedFunc(std::string_view name) const;
  bool ExportsMemory(std::string_view name) const;

  // Calls function func; io holds its parameters and receives its results and
  // must have room for the larger count. Runs under ctx, spending fuel; a
  // deadline given here ends the call like ctx's own, without the cost of a
  // context per call (the clock is read at every 64th back branch or call).
  base::Status Call(const base::ContextPtr& ctx, uint32_t func, std::span<uint64_t> io,
                    std::optional<base::Context::Clock::time_point> deadline = std::nullopt);

  void SetFuel(uint64_t fuel) { fuel_ = fuel; }
  uint64_t fuel() const { return fuel_; }

  // The memory (of index 0); absent when the module has none.
  bool HasMemory() const { return has_memory_; }
  uint64_t MemorySize() const { return mem_size_; }
  // Adds pages; the previous size in pages, or nullopt past the maximum.
  std::optional<uint32_t> GrowMemory(uint32_t pages);
  // Each reports whether the whole range lies inside the memory.
  bool Read(uint32_t addr, std::span<uint8_t> out) const;
  bool Write(uint32_t addr, std::span<const uint8_t> in);
  bool ReadU32(uint32_t addr, uint32_t& v) const;
  bool ReadU64(uint32_t addr, uint64_t& v) const;
  bool WriteU32(uint32_t addr, uint32_t v);
  bool WriteU64(uint32_t addr, uint64_t v);

 private:
  struct Frame;
  Instance() = default;
  base::Status Init(std::span<const HostImport> host, const base::ContextPtr& ctx);
  base::Status Run(const base::ContextPtr& ctx, uint32_t func, std::span<uint64_t> io,
                   std::optional<base::Context::Clock::time_point> deadline);
  base::Result<uint64_t> EvalConst(const ConstExpr& e) const;
  bool Reserve(size_t values);

  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<const Module> m_;
  std::vector<HostFunc> host_;            // by imported function index
  std::vector<uint32_t> canon_type_;      // type index -> first equal type's index
  std::vector<uint64_t> globals_;         // two words each, so that a v128 fits
  std::vector<std::vector<uint64_t>> tables_;
  std::vector<std::vector<uint64_t>> elems_;  // each segment's references; empty once dropped
  std::vector<bool> data_dropped_;
  std::vector<uint8_t> mem_;
  uint64_t mem_size_ = 0;   // bytes
  uint32_t mem_max_ = 0;    // pages
  bool has_memory_ = false;
  bool running_ = false;  // a host function may not call back into its instance
  uint64_t fuel_ = UINT64_MAX;
  // The value stack, sized exactly as needed so that any overrun is caught by
  // the sanitizers in tests and fuzzing.
  std::unique_ptr<uint64_t[]> vals_;
  size_t vals_cap_ = 0;
  std::vector<Frame> frames_;
};

}  // namespace rovel::wasm
