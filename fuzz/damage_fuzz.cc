// Damage sections and arenas from damaged or hostile files: decoding, fitting
// and the rewrite check must stay inside their buffers, and a decoded section
// must encode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rovel/collections/shard/damage.h"

using namespace rovel::collections;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view buf(reinterpret_cast<const char*>(data), size);
  if (auto spans = decodeDamage(buf)) {
    auto set = newDamageSet(*spans);
    if (encodeDamage(set.get()) != buf) std::abort();
    for (const auto& s : *spans) (void)set->find(s.start);
    (void)damageFits(buf, size, set.get());
    (void)verifyArenaForRewrite(buf, size, set.get(), false);
  }
  // The same bytes as an arena.
  (void)verifyArenaForRewrite(buf, size, nullptr, false);
  (void)repairResync(buf, 0);
  return 0;
}
