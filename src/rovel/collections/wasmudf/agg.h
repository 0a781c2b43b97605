// User aggregates that arrive as WebAssembly modules. The guest keeps its
// running state as opaque bytes, which the host stores between calls; an
// accumulator batches its values and folds them through the guest
// (rovel_udaf_fold, or rovel_udaf_fold_num for numeric column cells), merges
// with others of the same aggregate and asks for the result. Each guest call
// holds an instance only while it runs.
//
// A failing accumulator operation throws an AggError; the aggregation engine
// reports it as the failure of the query.
#pragma once

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "rovel/collections/aggregate/user_agg.h"
#include "rovel/collections/wasmudf/udf.h"

namespace rovel::wasmudf {

struct AggStats {
  uint64_t Accumulators = 0;
  uint64_t Folds = 0;
  uint64_t Merges = 0;
  uint64_t Results = 0;
  uint64_t Values = 0;
  uint64_t Failures = 0;
  uint64_t Instances = 0;
  std::map<Reason, uint64_t> ByReason;
};

class AggError : public std::exception {
 public:
  AggError(std::string name, std::string op, Reason r, std::optional<base::Error> err);
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& Name() const { return name_; }
  const std::string& Op() const { return op_; }
  Reason GetReason() const { return reason_; }
  const std::optional<base::Error>& Err() const { return err_; }

 private:
  std::string name_, op_;
  Reason reason_;
  std::optional<base::Error> err_;
  std::string text_;
};

// One value waiting for a fold: its slot tag and payload, and a string's bytes.
struct PendingValue {
  uint32_t tag = 0;
  uint64_t payload = 0;
  std::string s;
};

class UDAF : public std::enable_shared_from_this<UDAF> {
 public:
  ~UDAF();
  const std::string& Name() const { return name_; }
  bool Trusted() const { return trusted_; }
  bool Columnar() const { return columnar_; }
  AggStats GetStats() const;
  // The aggregate handed to the aggregation engine.
  collections::AggregatePtr Aggregate();

 private:
  friend class Loader;
  friend class Accum;
  struct Instance;
  struct Frame;
  UDAF() = default;

  base::Result<std::unique_ptr<Instance>> NewInstance(const base::ContextPtr& ctx);
  std::unique_ptr<collections::Accumulator> NewAccumulatorFor(const std::shared_ptr<UDAF>& self);
  friend class WasmAggregate;
  AggError AggFail(const char* op, Reason r, std::optional<base::Error> err);
  // Runs one guest operation on a pooled instance; a failure is counted and
  // returned as the AggError to raise.
  template <class Body>
  std::optional<AggError> Run(const char* op, Body body);

  std::optional<AggError> Init(std::string& state);
  std::optional<AggError> Fold(const std::string& state, const std::vector<PendingValue>& vals, bool numeric,
                               std::string& out);
  std::optional<AggError> Merge(const std::string& a, const std::string& b, std::string& out);
  std::optional<AggError> Result(const std::string& state, Value& out);

  std::string name_;
  std::shared_ptr<const wasm::Module> compiled_;
  std::shared_ptr<wasm::Runtime> rt_;
  std::vector<wasm::HostImport> host_;
  Options opts_;
  bool trusted_ = false;
  bool columnar_ = false;
  std::chrono::nanoseconds timeout_{-1};
  uint32_t region_ = 0;
  std::string identity_;
  Pool<Instance> pool_;
  mutable std::atomic<uint64_t> accums_{0}, folds_{0}, merges_{0}, results_{0}, values_{0}, instances_{0};
  std::array<std::atomic<uint64_t>, kReasons> failures_{};
};

// Where aggregates are registered.
class AggregateRegistry {
 public:
  virtual base::Status RegisterAggregate(std::string_view name, collections::AggregatePtr agg) = 0;

 protected:
  ~AggregateRegistry() = default;
};

// Forwards to the aggregation engine's process-wide registry.
class dbRegistry final : public AggregateRegistry {
 public:
  base::Status RegisterAggregate(std::string_view name, collections::AggregatePtr agg) override {
    return collections::RegisterAggregate(name, std::move(agg));
  }
};

struct RegisteredAggregate {
  std::shared_ptr<UDAF> udaf;  // null when loading failed
  base::Status status;
};
RegisteredAggregate RegisterAggregateWith(const base::ContextPtr& ctx, Loader& loader, AggregateRegistry& registry,
                                          std::string_view name, std::span<const uint8_t> wasm, LoadOptions lo);

}  // namespace rovel::wasmudf
