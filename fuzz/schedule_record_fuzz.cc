// Reads arbitrary record text as a stored schedule row and as its adoption stamp,
// writes both back and reads them again. Nothing may crash or overflow, and a row
// this package writes must read back to the same schedule.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "schedule/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = rovel::parser::ParseRovel(text);
  if (!tree.has_value()) return 0;
  auto r = rovel::Rovel::FromAST(*tree);

  auto [def, st] = schedule::fromAd(*r);
  (void)schedule::Key(def.Name);
  // Sub-second parts are not stored: one write settles the values, after which a
  // round trip must be exact.
  auto once = schedule::fromAd(*schedule::ad(def, st));
  auto twice = schedule::fromAd(*schedule::ad(once.first, once.second));
  if (!(once == twice)) {
    std::fprintf(stderr, "schedule row changed on a second round trip: %s\n",
                 schedule::ad(once.first, once.second)->String().c_str());
    std::abort();
  }

  schedule::Meta m = schedule::metaFromAd(*r);
  if (!(schedule::metaFromAd(*schedule::metaAd(m)) == m)) {
    std::fprintf(stderr, "meta record changed on a round trip\n");
    std::abort();
  }
  return 0;
}
