// The process's user functions. Configured functions are named in the
// configuration and loaded from files (WebAssembly modules and record-script
// modules); stored functions are records of the table user_functions, loaded at
// start-up and changed at run time through the control command.
//
// A name registered with the record language's function registry can never be
// withdrawn or registered again in the running process: compiled queries have
// captured it with its argument count. So configuration changes only warn, a
// stored scalar function is registered through a trampoline whose
// implementation is swapped atomically, and a removed one keeps its name until
// restart. Aggregates are looked up when a query runs and can be replaced.
//
// Threads: mu_ serialises Apply, Close and every stored-function operation;
// queries call registered functions without touching it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/call_budget.h"
#include "rovel/collections/aggregate/user_agg.h"
#include "rovel/collections/wasmudf/agg.h"
#include "rovel/collections/wasmudf/udf.h"
#include "rovel/functions.h"
#include "rovel/value.h"

namespace velmarkit::config {
class ConfigGetter;
}
namespace rovel {
class Rovel;
}
namespace rovel::db {
class Catalog;
class DB;
}  // namespace rovel::db

namespace userfunc {

// The shared cause of every refusal to change a registered argument count.
inline const base::Error ErrArityChange = base::Error::Sentinel("a stored function's argument count cannot change");

inline constexpr std::string_view kTable = "user_functions";
inline constexpr std::string_view kRemovedReason = "removed; the name is registered until this daemon restarts";

// Where scalar functions are registered.
class FunctionRegistry {
 public:
  virtual ~FunctionRegistry() = default;
  virtual base::Status RegisterFunction(std::string_view name, int64_t min, int64_t max, rovel::Func fn) = 0;
};

// Where aggregates are registered.
class AggregateRegistry {
 public:
  virtual ~AggregateRegistry() = default;
  virtual base::Status RegisterAggregate(std::string_view name, rovel::collections::AggregatePtr agg) = 0;
  virtual base::Status ReplaceAggregate(std::string_view name, rovel::collections::AggregatePtr agg) = 0;
  virtual bool UnregisterAggregate(std::string_view name) = 0;
};

// The tables the manager keeps its records in.
class Catalog {
 public:
  virtual ~Catalog() = default;
  // The existing table, or a new persistent one.
  virtual base::Result<std::shared_ptr<rovel::db::DB>> CreateTable(std::string_view name) = 0;
  virtual std::pair<std::shared_ptr<rovel::db::DB>, bool> Table(std::string_view name) = 0;
};
// The database's catalog; it must outlive the result.
std::shared_ptr<Catalog> CatalogOf(rovel::db::Catalog& cat);

// "N argument(s)", "N to M arguments" or "N or more arguments".
std::string arityText(int64_t min, int64_t max);

struct aggDefs {
  std::string Init, Add, Merge, Result;
};

// What a trampoline currently runs.
struct implementation {
  rovel::Func fn;  // empty: every call answers the error value
  rovel::collections::AggregatePtr agg;
  std::string checksum;
  std::shared_ptr<rovel::wasmudf::UDF> udf;
  std::shared_ptr<rovel::wasmudf::UDAF> udaf;
  std::string reason;
};

// The callable registered under a stored scalar function's name.
class trampoline : public std::enable_shared_from_this<trampoline> {
 public:
  trampoline(std::string name, int64_t minArgs, int64_t maxArgs)
      : name_(std::move(name)), min_(minArgs), max_(maxArgs) {}
  rovel::Value call(std::span<const rovel::Value> args) const;
  // Swaps the implementation when the counts are the registered ones.
  [[nodiscard]] base::Status install(std::shared_ptr<const implementation> impl, int64_t minArgs, int64_t maxArgs);
  // Swaps it whatever the counts (for an implementation without a callable).
  void force(std::shared_ptr<const implementation> impl);
  const implementation* current() const { return impl_.load(std::memory_order_acquire); }
  const std::string& name() const { return name_; }
  int64_t minArgs() const { return min_; }
  int64_t maxArgs() const { return max_; }

 private:
  std::string name_;
  int64_t min_, max_;
  // A call reads a plain pointer: every query task calls through here, and a
  // shared pointer's atomic load makes them contend. Implementations are
  // kept until the trampoline goes (replacements are rare and small), so a
  // call in progress never loses the one it started with.
  std::atomic<const implementation*> impl_{nullptr};
  std::mutex keepMu_;
  std::vector<std::shared_ptr<const implementation>> kept_;
};

// One stored function as its record holds it.
struct Record {
  std::string Name, Kind, Role, Source;
  aggDefs Defs;
  int64_t Arity = -1;
  int64_t MaxArity = 0;  // 0: Arity; negative: no upper bound
  std::string Checksum, RegisteredBy;
  int64_t RegisteredAt = 0;
  std::string State, StateReason;
  int64_t StateAt = 0;
  bool TrustRequested = false;

  // The role lowered, "function" when empty.
  std::string role() const;
  bool aggregate() const { return role() == "aggregate"; }
  int64_t effectiveMax() const { return MaxArity == 0 ? Arity : MaxArity; }
  // The four script function names, defaulted from Name.
  aggDefs defs() const;
  [[nodiscard]] base::Status validDescription() const;
  [[nodiscard]] base::Status validShape() const;
  [[nodiscard]] base::Result<std::string> sourceBytes() const;
  std::shared_ptr<rovel::Rovel> Ad() const;
};
Record recordFromAd(std::string_view key, const rovel::Rovel& r);
std::string checksumOf(std::string_view bytes);

// One row of List.
struct Status {
  std::string Name, Kind, Origin;
  bool Aggregate = false;
  int64_t Arity = 0, MaxArity = 0;
  std::string Checksum, Path, State, Reason, RegisteredBy;
  int64_t RegisteredAt = 0;
  std::shared_ptr<rovel::Rovel> Ad() const;
};

class Manager {
 public:
  explicit Manager(base::ContextPtr parent);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // For tests: registries other than the process-wide ones.
  void SetRegistries(std::shared_ptr<FunctionRegistry> reg, std::shared_ptr<AggregateRegistry> aggReg);

  // Brings the configured functions up to cfg; the first error.
  [[nodiscard]] base::Status Apply(const velmarkit::config::ConfigGetter& cfg);
  // Loads every stored record (start-up, after the first Apply).
  void LoadStored(std::shared_ptr<Catalog> cat);
  void Close();

  [[nodiscard]] base::Result<Record> Register(Record rec);
  [[nodiscard]] base::Result<Record> Replace(Record rec);
  [[nodiscard]] base::Result<std::string> Remove(std::string_view name);
  std::vector<Status> List();

 private:
  struct module {
    std::string Name, Path;
    bool Script = false, Aggregate = false;
    int64_t MinArgs = 0, MaxArgs = 0;
    bool Trusted = false;
    aggDefs Defs;
    std::string kind() const { return Script ? "script" : "wasm"; }
    std::string sig() const;
  };
  struct settings {
    rovel::wasmudf::Options opts;
    rovel::CallBudgetLimits budget;
    std::string optsSig;
    std::vector<module> modules;
  };
  struct storedFn {
    std::shared_ptr<trampoline> tramp;
    std::shared_ptr<const implementation> impl;
    Record rec;
    std::string state, reason;
  };

  static base::Result<settings> readSettings(const velmarkit::config::ConfigGetter& cfg);
  base::Status loadModule(const module& m, std::map<std::string, base::Result<std::shared_ptr<const rovel::vm::ScriptModule>>>& cache);
  base::Result<std::shared_ptr<rovel::wasmudf::Loader>> wasmLoader();
  void warnOnce(const std::string& key, const std::string& message);

  void loadRecord(const std::string& key, Record rec);
  base::Result<std::shared_ptr<const implementation>> compile(const Record& rec);
  void markState(const std::string& name, const std::string& state, const std::string& reason);
  void badLocked(const std::string& name, const base::Error& err);
  base::Result<std::shared_ptr<rovel::db::DB>> openStore();
  base::Status claimable(const std::string& key, const Record& rec);
  base::Result<std::shared_ptr<const implementation>> prepare(Record& rec);
  base::Status writeRecord(Record& rec);

  base::ContextPtr parent_;
  std::mutex mu_;
  std::shared_ptr<rovel::wasmudf::Loader> loader_;
  std::string loaderSig_;
  std::map<std::string, module> loaded_;
  std::set<std::string> seen_;
  rovel::wasmudf::Options opts_;
  std::string optsSig_;
  std::shared_ptr<Catalog> cat_;
  std::shared_ptr<rovel::db::DB> store_;
  std::map<std::string, storedFn> stored_;
  std::shared_ptr<FunctionRegistry> reg_;
  std::shared_ptr<AggregateRegistry> aggReg_;
};

// The parameter count of the script function name of source.
[[nodiscard]] base::Result<int64_t> ScriptArity(std::string_view source, std::string_view name);

// The control command's answer to one request record from peer: the reply
// record, followed for a listing by one record per function.
std::vector<std::shared_ptr<rovel::Rovel>> handleControl(Manager& m, const rovel::Rovel& request,
                                                         const std::string& peer);

}  // namespace userfunc
