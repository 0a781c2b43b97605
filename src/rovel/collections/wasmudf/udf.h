// User functions that arrive as WebAssembly modules. A Loader checks each
// module against the function ABI (host module rovel_udf with its one import
// fuel; exports memory, rovel_udf_abi_version and rovel_udf_call), keeps a
// pool of instances per function and runs calls with their arguments encoded
// in a call region that the host appends to the instance's memory.
//
// A call is bounded by the steps the guest reports through fuel and, unless
// the function is trusted, by a deadline. It never fails to its caller: a
// failure gives the error value, is counted under its Reason and is told to
// OnFailure.
//
// Threads: any number of tasks may call one function at once; at most
// MaxInstances of them run, the others wait for an instance.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/collections/wasm/instance.h"
#include "rovel/collections/wasmudf/pool.h"
#include "rovel/functions.h"
#include "rovel/value.h"

namespace rovel::wasmudf {

enum class Reason : uint8_t {
  None = 0,
  Arity = 1,
  UnsupportedArgument = 2,
  ArgumentsTooLarge = 3,
  InstantiationFailed = 4,
  Trap = 5,
  StepLimit = 6,
  Timeout = 7,
  GuestStatus = 8,
  MalformedResult = 9,
  HostPanic = 10,
  BatchTooLarge = 11,
  BatchHoldsStrings = 12,
  MalformedBatch = 13,
  StateDoesNotFit = 14,
};
constexpr size_t kReasons = 15;
// The reason's name; "unknown" above 14.
const char* ReasonString(Reason r);

// The step budget ran out; a call that ends so passes Is for it.
inline const base::Error ErrStepBudget = base::Error::Sentinel("wasmudf: step budget exhausted");

struct Options {
  uint32_t MemoryLimitPages = 0;           // 0: 128
  uint64_t Steps = 0;                      // 0: 10,000,000
  std::chrono::nanoseconds Timeout{0};     // 0: 1 s; negative: no deadline
  int64_t RegionBytes = 0;                 // 0 or less: 131,072
  int64_t MaxResultBytes = 0;              // 0 or less: 65,536
  int64_t MaxBatch = 0;                    // 0 or less: 4,096
  int64_t MaxBatchArgs = 0;                // 0 or less: 4
  int64_t MaxStateBytes = 0;               // 0 or less: 16,384
  int64_t AggBatch = 0;                    // 0 or less: 1,024
  int64_t MaxInstances = 0;                // below 1: the processor count
  std::function<void(std::string_view name, Reason, const std::optional<base::Error>&)> OnFailure;
};
Options WithDefaults(Options o);

struct LoadOptions {
  bool Trusted = false;
};

struct Stats {
  uint64_t Calls = 0;
  uint64_t Batches = 0;
  uint64_t Escalated = 0;
  uint64_t Failures = 0;
  uint64_t Instances = 0;
  std::map<Reason, uint64_t> ByReason;
};

// One column of N records for a batch call, owned by the caller. Lane states:
// 0 integer, 1 real, 2 boolean, 3 undefined, 4 error, 5 and 6 lanes that carry
// strings (never passed to a guest); a mask batch holds two bit planes
// instead, lane i at bit i mod 64 of word i/64: (hi, lo) (0,0) false, (0,1)
// true, (1,0) undefined, (1,1) error.
struct Batch {
  int64_t N = 0;
  bool Mask = false;
  bool Const = false;  // only lane 0 is stored; it stands for every record
  std::vector<uint8_t> St;
  std::vector<int64_t> I;
  std::vector<uint64_t> Hi;
  std::vector<uint64_t> Lo;
  bool Uniform = false;  // every lane has State
  uint8_t State = 0;

  Value value(int64_t lane) const;
  // False for a string, list or record, which a lane cannot hold.
  bool setValue(int64_t lane, const Value& v);
};

class Loader;
class UDAF;

// One loaded function.
class UDF : public std::enable_shared_from_this<UDF> {
 public:
  ~UDF();
  const std::string& Name() const { return name_; }
  std::pair<int64_t, int64_t> Arity() const { return {min_args_, max_args_}; }
  bool Trusted() const { return trusted_; }
  bool Vectored() const { return vectored_; }
  uint32_t Abi() const { return abi_; }
  uint32_t RegionSize() const { return region_; }
  Stats GetStats() const;

  // Calls the function; a failure gives the error value.
  Value Call(std::span<const Value> args);
  // A function value of the record language that calls Call.
  rovel::Func Func();
  // Computes a batch in one guest call of a vectored function, the records
  // the guest declines by scalar calls. False when the caller must call
  // record by record (not vectored, a bad shape, too many records, string
  // lanes, a batch the region cannot hold, a result a lane cannot hold).
  bool CallBatch(std::span<const Batch> args, Batch& out);

 private:
  friend class Loader;
  struct Instance;
  UDF() = default;

  base::Result<std::unique_ptr<Instance>> NewInstance(const base::ContextPtr& ctx);
  // Takes a token and an idle or new instance.
  base::Result<std::unique_ptr<Instance>> Acquire();
  void Release(std::unique_ptr<Instance> in, Reason r);
  Value Fail(Reason r, std::optional<base::Error> err);
  Reason Invoke(Instance& in, std::span<const Value> args, std::optional<base::Error>& err, Value& out,
                std::optional<base::Context::Clock::time_point> deadline);
  Reason WriteArgs(Instance& in, std::span<const Value> args);
  Reason InvokeVec(Instance& in, std::span<const Batch> args, int64_t n, Batch& out, std::optional<base::Error>& err,
                   std::optional<base::Context::Clock::time_point> deadline);
  Reason PlanColumns(Instance& in, std::span<const Batch> args, int64_t n);
  std::optional<base::Context::Clock::time_point> Deadline() const;
  base::ContextPtr WithDeadline(const base::ContextPtr& ctx, base::CancelFunc& cancel) const;

  std::string name_;
  int64_t min_args_ = 0;
  int64_t max_args_ = 0;
  std::shared_ptr<const wasm::Module> compiled_;
  std::shared_ptr<wasm::Runtime> rt_;
  std::vector<wasm::HostImport> host_;
  Options opts_;
  bool trusted_ = false;
  bool vectored_ = false;
  std::chrono::nanoseconds timeout_{-1};  // negative: no deadline
  uint32_t region_ = 0;
  uint32_t abi_ = 0;

  Pool<Instance> pool_;

  ShardedCount calls_;
  std::atomic<uint64_t> batches_{0}, escalated_{0}, instances_{0};
  std::array<std::atomic<uint64_t>, kReasons> failures_{};
};

// Where functions are registered.
class Registry {
 public:
  virtual base::Status RegisterFunction(std::string_view name, int64_t min, int64_t max, rovel::Func fn) = 0;

 protected:
  ~Registry() = default;
};

// Forwards to the record language's process-wide registry.
class rovelRegistry final : public Registry {
 public:
  base::Status RegisterFunction(std::string_view name, int64_t min, int64_t max, rovel::Func fn) override {
    return rovel::RegisterFunction(name, min, max, std::move(fn));
  }
};

class Loader {
 public:
  static base::Result<std::shared_ptr<Loader>> New(const base::ContextPtr& ctx, Options o);
  ~Loader();

  base::Result<std::shared_ptr<UDF>> Load(const base::ContextPtr& ctx, std::string_view name, int64_t min_args,
                                          int64_t max_args, std::span<const uint8_t> wasm) {
    return LoadWith(ctx, name, min_args, max_args, wasm, {});
  }
  base::Result<std::shared_ptr<UDF>> LoadWith(const base::ContextPtr& ctx, std::string_view name, int64_t min_args,
                                              int64_t max_args, std::span<const uint8_t> wasm, LoadOptions lo);
  std::shared_ptr<UDF> Lookup(std::string_view name);
  // Aggregates, in a name space of their own.
  base::Result<std::shared_ptr<UDAF>> LoadAggregate(const base::ContextPtr& ctx, std::string_view name,
                                                    std::span<const uint8_t> wasm) {
    return LoadAggregateWith(ctx, name, wasm, {});
  }
  base::Result<std::shared_ptr<UDAF>> LoadAggregateWith(const base::ContextPtr& ctx, std::string_view name,
                                                        std::span<const uint8_t> wasm, LoadOptions lo);
  std::shared_ptr<UDAF> LookupAggregate(std::string_view name);
  // Ends every running call at its next back branch or call and makes later
  // calls and loads fail; loaded functions stay visible to Lookup.
  base::Status Close(const base::ContextPtr& ctx);
  const Options& options() const { return opts_; }

 private:
  Loader() = default;
  base::Result<std::shared_ptr<wasm::Runtime>> RuntimeFor(bool trusted);

  Options opts_;
  std::mutex mu_;
  std::array<std::shared_ptr<wasm::Runtime>, 2> rts_;  // 0: with deadlines, 1: without
  std::map<std::string, std::shared_ptr<UDF>, std::less<>> udfs_;
  std::map<std::string, std::shared_ptr<UDAF>, std::less<>> aggs_;
  bool closed_ = false;
};

struct Registered {
  std::shared_ptr<UDF> udf;  // null when loading failed
  base::Status status;
};
// Loads the function and registers it under the same name and arity.
Registered RegisterWith(const base::ContextPtr& ctx, Loader& loader, Registry& registry, std::string_view name,
                        int64_t min_args, int64_t max_args, std::span<const uint8_t> wasm, LoadOptions lo);

}  // namespace rovel::wasmudf
