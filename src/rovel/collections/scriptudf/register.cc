/*
 * Compiles one script function and registers it under its declared name, with its arity as both
 * minimum and maximum; when registration is refused, the compiled function is still returned.
 */
#include "rovel/collections/scriptudf/register.h"

namespace rovel::scriptudf {

Registered Register(const vm::ScriptModule& module, Registry& registry, std::string_view name) {
  auto f = module.Compile(name);
  if (!f) return {nullptr, std::unexpected(f.error())};
  const auto arity = static_cast<int64_t>((*f)->Arity());
  base::Status st = registry.RegisterFunction((*f)->Name(), arity, arity, (*f)->Func());
  if (!st) return {*f, std::unexpected(base::Error::Wrap("scriptudf: registering " + (*f)->Name(), st.error()))};
  return {*f, {}};
}

}  // namespace rovel::scriptudf
