// Parses the fuzz bytes as a script module, compiles each of its first functions and
// calls it with a few argument shapes under a small step budget. Nothing may crash,
// hang or grow without bound; errors are expected answers.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "rovel/collections/vm/script_module.h"
#include "rovel/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = rovel::vm::ParseScriptModule(text);
  if (!m) return 0;
  const std::vector<rovel::Value> pool = {
      rovel::NewIntValue(3),
      rovel::NewStringValue("a,b"),
      rovel::NewListValue({rovel::NewIntValue(1), rovel::NewStringValue("x")}),
      rovel::Value{},
  };
  size_t tried = 0;
  for (const auto& name : (*m)->names()) {
    if (++tried > 4) break;
    auto f = (*m)->Compile(name);
    if (!f) continue;
    std::vector<rovel::Value> args;
    for (int i = 0; i < (*f)->Arity(); i++) args.push_back(pool[static_cast<size_t>(i) % pool.size()]);
    (void)(*f)->CallLimited(args, 20000);
  }
  return 0;
}
