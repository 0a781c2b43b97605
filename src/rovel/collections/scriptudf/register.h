// Registration of compiled script functions as user functions of the record
// language: a function accepts exactly its number of parameters, and its body is the
// compiled function's Call.
//
// Threads: Register may be called from any thread; the registry's own locking applies.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "rovel/collections/vm/script_module.h"
#include "rovel/functions.h"

namespace rovel::scriptudf {

// Where functions are registered.
class Registry {
 public:
  virtual base::Status RegisterFunction(std::string_view name, int64_t min, int64_t max, Func fn) = 0;

 protected:
  ~Registry() = default;
};

// Forwards to the record language's process-wide registry.
class rovelRegistry final : public Registry {
 public:
  base::Status RegisterFunction(std::string_view name, int64_t min, int64_t max, Func fn) override {
    return rovel::RegisterFunction(name, min, max, std::move(fn));
  }
};

struct Registered {
  std::shared_ptr<const vm::ScriptFunc> fn;  // null when compiling failed
  base::Status status;
};

// Compiles `name` of `module` and registers it with `registry`.
Registered Register(const vm::ScriptModule& module, Registry& registry, std::string_view name);

}  // namespace rovel::scriptudf
