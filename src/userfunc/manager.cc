/*
 * Loads the user functions that the configuration names, from wasm or script modules, and
 * registers them with the query engine. Apply drives this: readSettings turns the configuration
 * into a list of modules, loadModule reads and registers one, and loaded_ remembers it so that a
 * later Apply leaves it alone. The adapters at the top let both module hosts register through the
 * manager's own registries. A trampoline is a callable whose implementation can be swapped while
 * queries use it. Apply, SetRegistries and Close take mu_, and the helpers that touch shared state
 * run with it held.
 */
#include "userfunc/manager.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "base/log.h"
#include "base/read_file.h"
#include "rovel/call_budget.h"
#include "rovel/collections/scriptudf/register.h"
#include "rovel/collections/vm/script_module.h"
#include "rovel/db/catalog.h"
#include "velmarkit/config/config.h"

namespace userfunc {

namespace {

namespace wu = rovel::wasmudf;
namespace rc = rovel::collections;

class rovelRegistry final : public FunctionRegistry {
 public:
  base::Status RegisterFunction(std::string_view name, int64_t min, int64_t max, rovel::Func fn) override {
    // Every user function a query reaches is charged to that query's budget.
    return rovel::RegisterFunction(name, min, max, rovel::BudgetedFunc(std::string(name), std::move(fn)));
  }
};

class rovelAggRegistry final : public AggregateRegistry {
 public:
  base::Status RegisterAggregate(std::string_view name, rc::AggregatePtr agg) override {
    return rc::RegisterAggregate(name, std::move(agg));
  }
  base::Status ReplaceAggregate(std::string_view name, rc::AggregatePtr agg) override {
    return rc::ReplaceAggregate(name, std::move(agg));
  }
  bool UnregisterAggregate(std::string_view name) override { return rc::UnregisterAggregate(name); }
};

// The manager's registry, seen through the interface of one of the hosts.
template <class Host>
class fnsAs final : public Host {
 public:
  // Keeps a plain reference, so the registry must outlive the adapter; loadModule creates one on
  // the stack for a single registration.
  explicit fnsAs(FunctionRegistry& r) : r_(r) {}
  base::Status RegisterFunction(std::string_view name, int64_t min, int64_t max, rovel::Func fn) override {
    return r_.RegisterFunction(name, min, max, std::move(fn));
  }

 private:
  FunctionRegistry& r_;
};
using wasmFns = fnsAs<wu::Registry>;
using scriptFns = fnsAs<rovel::scriptudf::Registry>;
class wasmAggs final : public wu::AggregateRegistry {
 public:
  explicit wasmAggs(userfunc::AggregateRegistry& r) : r_(r) {}
  base::Status RegisterAggregate(std::string_view name, rc::AggregatePtr agg) override {
    return r_.RegisterAggregate(name, std::move(agg));
  }

 private:
  userfunc::AggregateRegistry& r_;
};

class dbCatalog final : public Catalog {
 public:
  explicit dbCatalog(rovel::db::Catalog& c) : c_(c) {}
  base::Result<std::shared_ptr<rovel::db::DB>> CreateTable(std::string_view name) override {
    // An existing table is returned as it is, so asking for the same name again is not an error.
    if (auto [t, ok] = c_.Table(name); ok) return t;
    return c_.CreateTable(name);
  }
  std::pair<std::shared_ptr<rovel::db::DB>, bool> Table(std::string_view name) override { return c_.Table(name); }

 private:
  rovel::db::Catalog& c_;
};

std::string get(const velmarkit::config::ConfigGetter& cfg, std::string_view key) {
  return cfg.Get(key).value_or("");
}

// A trimmed decimal integer; nullopt when empty or unparsable.
std::optional<int64_t> parseInt(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  // Rejects trailing characters, values beyond int64 and a lone "+", which leaves nothing to parse
  // once the sign is skipped.
  if (ec != std::errc() || p != e || b == e) return std::nullopt;
  return v;
}

bool parseBool(std::string_view text) {
  std::string t = base::AsciiLower(base::TrimSpace(text));
  // Everything else reads as false, including "on" and an empty value.
  return t == "1" || t == "t" || t == "y" || t == "yes" || t == "true";
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !space(text[j])) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Text that is equal for equal sandbox limits, used to notice a changed configuration. The
// OnFailure callback is not part of it.
std::string optionSig(const wu::Options& o) {
  return fmt::format("{}|{}|{}|{}", o.MemoryLimitPages, o.Steps, o.MaxInstances, base::FormatDuration(o.Timeout));
}

// Logs each module's first failure of each reason; the loader calls it from
// query tasks.
std::function<void(std::string_view, wu::Reason, const std::optional<base::Error>&)> withFailureLog() {
  struct seenKeys {
    std::mutex mu;
    std::set<std::string> keys;
  };
  // Shared ownership, because a std::function may be copied and all copies must consult the same
  // set.
  auto seen = std::make_shared<seenKeys>();
  return [seen](std::string_view name, wu::Reason r, const std::optional<base::Error>& err) {
    // Called in the thread of the query that made the call.
    if (r == wu::Reason::Timeout || r == wu::Reason::StepLimit) {
      // Done before the check for repeats below: every limit hit counts against the running query,
      // even when its log line is suppressed. There may be no current budget.
      if (rovel::CallBudget* b = rovel::CallBudget::Current()) b->LimitReached(name);
    }
    // The reason is part of the key, so a function that first times out and later fails in another
    // way is logged twice.
    std::string key = fmt::format("{}/{}", name, static_cast<int>(r));
    {
      std::lock_guard l(seen->mu);
      if (!seen->keys.insert(key).second) return;
    }
    base::LogWarn("wasm user function failed a call; further failures of this kind are not logged",
                  {{"name", std::string(name)},
                   {"reason", wu::ReasonString(r)},
                   {"err", err ? err->message() : std::string()}});
  };
}

}  // namespace

std::shared_ptr<Catalog> CatalogOf(rovel::db::Catalog& cat) { return std::make_shared<dbCatalog>(cat); }

// A negative max means no upper bound: (1, -1) gives "1 or more arguments", (2, 2) "2 argument(s)"
// and (1, 3) "1 to 3 arguments".
std::string arityText(int64_t min, int64_t max) {
  if (max < 0) return fmt::format("{} or more arguments", min);
  if (min == max) return fmt::format("{} argument(s)", min);
  return fmt::format("{} to {} arguments", min, max);
}

rovel::Value trampoline::call(std::span<const rovel::Value> args) const {
  // Takes no lock. The acquire load pairs with the release store in force, so a caller that sees
  // the new pointer also sees the finished implementation behind it.
  const implementation* impl = impl_.load(std::memory_order_acquire);
  // Until something is installed the call yields an error value.
  if (!impl || !impl->fn) return rovel::NewErrorValue();
  return impl->fn(args);
}

// Swaps the implementation without comparing argument counts; install does that first.
void trampoline::force(std::shared_ptr<const implementation> impl) {
  std::lock_guard l(keepMu_);
  const implementation* p = impl.get();
  // Every implementation is kept for the trampoline's lifetime, because a call on another thread
  // may still be using the raw pointer it loaded. Dropping old ones here would leave such a call
  // with a dangling pointer. The list grows by one with each swap.
  kept_.push_back(std::move(impl));
  impl_.store(p, std::memory_order_release);
}

base::Status trampoline::install(std::shared_ptr<const implementation> impl, int64_t minArgs, int64_t maxArgs) {
  // The range must match exactly: going from 1-2 to 1-3 arguments is refused although it only
  // widens. On refusal the current implementation stays in place.
  if (minArgs != min_ || maxArgs != max_) {
    return std::unexpected(base::Error::WithCauses(
        fmt::format("{}: {} is registered taking {} and the replacement takes {}; a compiled query has already "
                    "captured the old count, so this needs a different name (or a daemon restart, after which the "
                    "name is registered afresh)",
                    ErrArityChange.message(), name_, arityText(min_, max_), arityText(minArgs, maxArgs)),
        {ErrArityChange}));
  }
  force(std::move(impl));
  return {};
}

// Describes how a module is configured, so Apply can tell whether an entry changed. The name is
// left out because Apply compares entries found under the same name, and the file's contents are
// not covered, only its path.
std::string Manager::module::sig() const {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}/{}/{}/{}", Path, Script, Aggregate, MinArgs, MaxArgs, Trusted, Defs.Init,
                     Defs.Add, Defs.Merge, Defs.Result);
}

Manager::Manager(base::ContextPtr parent)
    : parent_(std::move(parent)),
      reg_(std::make_shared<rovelRegistry>()),
      aggReg_(std::make_shared<rovelAggRegistry>()) {}

Manager::~Manager() = default;

void Manager::SetRegistries(std::shared_ptr<FunctionRegistry> reg, std::shared_ptr<AggregateRegistry> aggReg) {
  std::lock_guard l(mu_);
  // A null argument keeps the current registry. Functions registered earlier are not moved to the
  // new one.
  if (reg) reg_ = std::move(reg);
  if (aggReg) aggReg_ = std::move(aggReg);
}

// Works on a local value and changes no member, so an error in any entry rejects the configuration
// before anything is loaded.
base::Result<Manager::settings> Manager::readSettings(const velmarkit::config::ConfigGetter& cfg) {
  settings s;
  // An unset or unparsable number counts as 0.
  auto num = [&](std::string_view key) { return parseInt(get(cfg, key)).value_or(0); };
  s.opts.MemoryLimitPages = static_cast<uint32_t>(num("VELMARDB_WASM_MEMORY_PAGES"));
  s.opts.Steps = static_cast<uint64_t>(num("VELMARDB_WASM_STEPS"));
  s.opts.MaxInstances = num("VELMARDB_WASM_MAX_INSTANCES");
  // Only a positive number of seconds replaces the default timeout.
  if (int64_t t = num("VELMARDB_WASM_TIMEOUT"); t > 0) s.opts.Timeout = std::chrono::seconds(t);
  s.budget.MaxLimitedCalls = num("VELMARDB_USER_FUNCTION_MAX_LIMITED_CALLS");
  if (int64_t t = num("VELMARDB_USER_FUNCTION_QUERY_TIME"); t > 0) s.budget.MaxTime = std::chrono::seconds(t);
  s.optsSig = optionSig(s.opts);

  struct list {
    const char* key;
    bool script, aggregate;
  };
  static constexpr list kLists[] = {{"VELMARDB_WASM_FUNCTIONS", false, false},
                                    {"VELMARDB_WASM_AGGREGATES", false, true},
                                    {"VELMARDB_SCRIPT_FUNCTIONS", true, false},
                                    {"VELMARDB_SCRIPT_AGGREGATES", true, true}};
  std::set<std::string> names;
  for (const auto& l : kLists) {
    for (const std::string& name : words(get(cfg, l.key))) {
      // Names are compared without regard to ASCII case and across all four lists, so "Geo" in one
      // and "geo" in another is an error.
      if (!names.insert(base::AsciiLower(name)).second) {
        return std::unexpected(base::Errorf(
            "{} is named twice across VELMARDB_WASM_FUNCTIONS, VELMARDB_WASM_AGGREGATES, VELMARDB_SCRIPT_FUNCTIONS "
            "and VELMARDB_SCRIPT_AGGREGATES; a name is one function",
            base::Quote(name)));
      }
      module m;
      m.Name = name;
      m.Script = l.script;
      m.Aggregate = l.aggregate;
      // A script named "geo" is configured by keys that begin with VELMARDB_SCRIPT_GEO_.
      const std::string prefix = std::string(l.script ? "VELMARDB_SCRIPT_" : "VELMARDB_WASM_") + upper(name) + "_";
      m.Path = get(cfg, prefix + "PATH");
      if (m.Path.empty()) {
        return std::unexpected(
            base::Errorf("{}PATH is not set, so there is nothing to load for {}", prefix, base::Quote(name)));
      }
      if (!l.script) {
        m.Trusted = parseBool(get(cfg, prefix + "TRUSTED"));
        if (!l.aggregate) {
          // A count that does not parse is treated like one that is not set.
          auto min = parseInt(get(cfg, prefix + "MIN_ARGS"));
          if (!min) {
            return std::unexpected(
                base::Errorf("{}MIN_ARGS is not set; a function's argument count has to be declared, since it is "
                             "checked before the module runs",
                             prefix));
          }
          m.MinArgs = *min;
          // Without MAX_ARGS the function takes exactly MIN_ARGS arguments.
          m.MaxArgs = parseInt(get(cfg, prefix + "MAX_ARGS")).value_or(*min);
        }
      } else if (l.aggregate) {
        // Definition names default to the function's name, spelled as configured, plus a suffix:
        // "avg2" without an ADD key uses "avg2_add".
        auto def = [&](const char* suffix, const char* dflt) {
          std::string v(base::TrimSpace(get(cfg, prefix + suffix)));
          return v.empty() ? name + dflt : v;
        };
        m.Defs = {def("INIT", "_init"), def("ADD", "_add"), def("MERGE", "_merge"), def("RESULT", "_result")};
      }
      s.modules.push_back(std::move(m));
    }
  }
  return s;
}

// Reports each key once for the manager's lifetime, so applying the same configuration repeatedly
// does not fill the log. Call with mu_ held, since seen_ has no lock of its own.
void Manager::warnOnce(const std::string& key, const std::string& message) {
  if (!seen_.insert(key).second) return;
  base::LogWarn(message);
}

// Builds the wasm runtime on first use, so a configuration with scripts alone never creates one.
// Call with mu_ held.
base::Result<std::shared_ptr<wu::Loader>> Manager::wasmLoader() {
  if (loader_) return loader_;
  wu::Options o = opts_;
  if (!o.OnFailure) o.OnFailure = withFailureLog();
  auto l = wu::Loader::New(parent_, std::move(o));
  if (!l) return std::unexpected(base::Error::Wrap("building the wasm runtime", l.error()));
  loader_ = *l;
  // Records the limits this loader was really built with; Apply compares them with the configured
  // ones.
  loaderSig_ = optsSig_;
  return loader_;
}

base::Status Manager::loadModule(
    const module& m, std::map<std::string, base::Result<std::shared_ptr<const rovel::vm::ScriptModule>>>& cache) {
  if (m.Script) {
    auto it = cache.find(m.Path);
    // The parse result is cached by path, failures included: three functions from one script file
    // read it once, and if it is bad all three report the same error.
    if (it == cache.end()) {
      base::Result<std::shared_ptr<const rovel::vm::ScriptModule>> parsed = [&]()
          -> base::Result<std::shared_ptr<const rovel::vm::ScriptModule>> {
        auto text = base::ReadFile(m.Path);
        if (!text) return std::unexpected(text.error());
        return rovel::vm::ParseScriptModule(*text);
      }();
      it = cache.emplace(m.Path, std::move(parsed)).first;
    }
    if (!it->second) return std::unexpected(it->second.error());
    const rovel::vm::ScriptModule& mod = **it->second;
    if (!m.Aggregate) {
      scriptFns r(*reg_);
      return rovel::scriptudf::Register(mod, r, m.Name).status;
    }
    auto agg = rc::ScriptAggregate::New(mod, m.Defs.Init, m.Defs.Add, m.Defs.Merge, m.Defs.Result, false);
    if (!agg) return std::unexpected(agg.error());
    return aggReg_->RegisterAggregate(m.Name, *agg);
  }
  auto bytes = base::ReadFile(m.Path);
  if (!bytes) return std::unexpected(bytes.error());
  // Comes after the file has been read, so an unreadable module does not cause the runtime to be
  // built.
  VELMAR_ASSIGN_OR_RETURN(auto loader, wasmLoader());
  // A view into bytes, which therefore has to stay alive until the registration below returns.
  std::span<const uint8_t> wasm(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  wu::LoadOptions lo{m.Trusted};
  if (!m.Aggregate) {
    wasmFns r(*reg_);
    return wu::RegisterWith(parent_, *loader, r, m.Name, m.MinArgs, m.MaxArgs, wasm, lo).status;
  }
  wasmAggs r(*aggReg_);
  return wu::RegisterAggregateWith(parent_, *loader, r, m.Name, wasm, lo).status;
}

base::Status Manager::Apply(const velmarkit::config::ConfigGetter& cfg) {
  // Reading comes first and outside the lock: a configuration that is refused leaves limits,
  // options and functions as they were.
  VELMAR_ASSIGN_OR_RETURN(settings s, readSettings(cfg));
  // Queries that start from now on take the new bounds.
  rovel::SetCallBudgetLimits(s.budget);
  std::lock_guard l(mu_);
  // Options can still change while no loader exists. Once one is built they stay fixed, and the
  // check further down only warns about a difference.
  if (!loader_) {
    opts_ = s.opts;
    optsSig_ = s.optsSig;
  }
  if (s.modules.empty()) {
    if (!loaded_.empty()) {
      warnOnce("",
               "user functions were removed from the configuration but stay registered until the daemon restarts; "
               "a registration cannot be withdrawn");
    }
    return {};
  }
  if (loader_ && loaderSig_ != s.optsSig) {
    warnOnce("sandbox",
             "the wasm sandbox settings changed; the running modules keep the settings they were loaded with until "
             "the daemon restarts");
  }
  std::map<std::string, base::Result<std::shared_ptr<const rovel::vm::ScriptModule>>> cache;
  // One bad module does not stop the others. Each failure is logged, the rest are still loaded,
  // and the first error is returned at the end.
  std::optional<base::Error> first;
  for (const module& m : s.modules) {
    const std::string key = base::AsciiLower(m.Name);
    // A stored function keeps its name; the configured one is reported and skipped.
    if (auto st = stored_.find(key); st != stored_.end()) {
      auto err = base::Errorf(
          "{} user function {}: the name is a stored user function ({}), and a name is one function; remove the "
          "stored one and restart, or configure another name",
          m.kind(), m.Name, st->second.rec.Checksum);
      base::LogError("configured user function not loaded", {{"name", m.Name}, {"err", err.message()}});
      if (!first) first = err;
      continue;
    }
    if (auto old = loaded_.find(key); old != loaded_.end()) {
      // A registered module is never loaded again, changed or not; a change only produces the
      // warning.
      if (old->second.sig() != m.sig()) {
        warnOnce(key, fmt::format("the configuration for {} changed, but a registered function cannot be replaced; "
                                  "the module loaded at start-up is still the one running. Restart to pick up the "
                                  "change.",
                                  base::Quote(m.Name)));
      }
      continue;
    }
    if (auto st = loadModule(m, cache); !st) {
      base::LogError(m.kind() + " user function not loaded",
                     {{"name", m.Name}, {"path", m.Path}, {"err", st.error().message()}});
      if (!first) first = base::Error::Wrap(fmt::format("{} user function {} ({})", m.kind(), m.Name, m.Path), st.error());
      continue;
    }
    // Reached only after a successful registration, so a module that failed is tried again by the
    // next Apply.
    loaded_.emplace(key, m);
    if (m.Script) {
      base::LogInfo("script user function registered",
                    {{"name", m.Name}, {"path", m.Path}, {"aggregate", m.Aggregate ? "true" : "false"}});
    } else {
      base::LogInfo("wasm user function registered", {{"name", m.Name},
                                                      {"path", m.Path},
                                                      {"aggregate", m.Aggregate ? "true" : "false"},
                                                      {"trusted", m.Trusted ? "true" : "false"}});
    }
  }
  if (first) return std::unexpected(*first);
  return {};
}

void Manager::Close() {
  std::lock_guard l(mu_);
  // Nothing to do when no wasm module was ever loaded or the loader is already closed, so calling
  // this twice is harmless.
  if (!loader_) return;
  // A cancelled context is not logged as a failure to close.
  if (auto st = loader_->Close(parent_); !st && !base::Is(st.error(), base::ErrCanceled)) {
    base::LogError("closing the wasm runtime", {{"err", st.error().message()}});
  }
  // Dropped even if closing failed. With no loader, a later Apply adopts the configured options
  // again and can build a new one.
  loader_.reset();
}

}  // namespace userfunc
