// User aggregates: objects registered under a name that make one accumulator
// per group, take the group's argument values, merge accumulators filled in
// parallel and give the group's result. The registry is process-wide: one
// immutable map behind an atomic pointer, replaced whole by copy and
// compare-and-swap, so readers never block and of concurrent registrations of
// one name exactly one wins. Script aggregates are four functions of a record
// script module.
//
// An accumulator that fails throws; whoever runs the aggregation catches it and
// reports it as an error of the aggregation (udafPanic).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/collections/aggregate/agg_spec.h"
#include "rovel/collections/columnar/num_col.h"
#include "rovel/value.h"

namespace rovel::vm {
class ScriptModule;
class ScriptFunc;
}  // namespace rovel::vm

namespace rovel::collections {

inline const base::Error ErrInvalidAggregate = base::Error::Sentinel("db: invalid aggregate registration");
inline const base::Error ErrAggregateExists = base::Error::Sentinel("db: aggregate already registered");
inline const base::Error ErrNoSuchAggregate = base::Error::Sentinel("db: no such aggregate");
inline const base::Error ErrNotAnAggregate =
    base::Error::Sentinel("scriptagg: the module does not define a usable aggregate");
inline const base::Error ErrForeignMerge =
    base::Error::Sentinel("scriptagg: merged with an accumulator from another aggregate");

class Accumulator {
 public:
  virtual ~Accumulator() = default;
  virtual void Add(const Value& v) = 0;
  virtual void Merge(Accumulator& other) = 0;
  virtual Value Result() = 0;
};

// An accumulator that also takes numeric column cells without a Value.
class ColumnAccumulator : public Accumulator {
 public:
  virtual void AddNum(const NumValue& n) = 0;
};

class Aggregate {
 public:
  virtual ~Aggregate() = default;
  // A fresh, empty accumulator; called from several threads at once.
  virtual std::unique_ptr<Accumulator> NewAccumulator() const = 0;
};
using AggregatePtr = std::shared_ptr<const Aggregate>;

base::Status RegisterAggregate(std::string_view name, AggregatePtr agg);
base::Status ReplaceAggregate(std::string_view name, AggregatePtr agg);
bool UnregisterAggregate(std::string_view name);
AggregatePtr LookupAggregate(std::string_view name);

// For each AggUser aggregate, its registered aggregate at its position; an
// empty list when the request has none.
base::Result<std::vector<AggregatePtr>> resolveAggregates(const std::vector<AggSpec>& aggs);

// ---- script aggregates ----

struct ScriptAggStats {
  std::uint64_t Accumulators = 0;
  std::uint64_t Merges = 0;
  std::uint64_t Results = 0;
};

class ScriptAggregate final : public Aggregate, public std::enable_shared_from_this<ScriptAggregate> {
 public:
  // Empty role names take "init", "add", "merge", "result".
  static base::Result<std::shared_ptr<ScriptAggregate>> New(const vm::ScriptModule& module,
                                                            std::string_view initName,
                                                            std::string_view addName,
                                                            std::string_view mergeName,
                                                            std::string_view resultName,
                                                            bool columnar);
  std::unique_ptr<Accumulator> NewAccumulator() const override;
  ScriptAggStats Stats() const;
  bool Columnar() const { return columnar_; }

 private:
  friend class scriptAccum;
  std::shared_ptr<const vm::ScriptFunc> init_, add_, merge_, result_;
  Value identity_;
  bool columnar_ = false;
  mutable std::atomic<std::uint64_t> accums_{0}, merges_{0}, results_{0};
};

// New, then RegisterAggregate under name. On a registration error the made
// aggregate comes back with it.
std::pair<std::shared_ptr<ScriptAggregate>, std::optional<base::Error>> RegisterScriptAggregate(
    std::string_view name, const vm::ScriptModule& module, std::string_view initName,
    std::string_view addName, std::string_view mergeName, std::string_view resultName,
    bool columnar);

}  // namespace rovel::collections
