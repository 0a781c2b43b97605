// Feeds arbitrary bytes to the scans of a schedule's WHERE text. Anything may give no
// bound; nothing may crash, hang or leak. The conjuncts joined with && must give the
// text back, and removing enclosing parentheses twice must change nothing more.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "schedule/where.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto pieces = schedule::topLevelConjuncts(text);
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += "&&";
    joined += pieces[i];
  }
  if (joined != text) {
    std::fprintf(stderr, "conjuncts do not join back to the text\n");
    std::abort();
  }
  const std::string once = schedule::stripParens(text);
  if (schedule::stripParens(once) != once) {
    std::fprintf(stderr, "stripParens is not settled after one call: %s\n", once.c_str());
    std::abort();
  }
  (void)schedule::clockArithmetic(text);
  for (const auto& b : schedule::windowLowerBounds(text)) (void)schedule::fmtSeconds(b.reach);
  return 0;
}
