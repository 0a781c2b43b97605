// Hostile constraint text for the reference lister: any text either compiles
// and is walked within the level bound, or yields nothing; never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "rovel/db/constraint_refs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto refs = rovel::db::ConstraintRefs(text);
  std::unordered_set<std::string> seen;
  for (const auto& n : refs.Names) {
    if (n.empty() || !seen.insert(n).second) std::abort();
  }
  (void)rovel::db::PrivateConstraintRef(text);
  return 0;
}
