// Feeds arbitrary cell texts to the value conversions and the two client-side orders.
// The input is split at NUL bytes into up to three texts. Nothing may crash, every
// cell's value must show as a text that orders equal to the cell, and both orders
// must behave as strict weak orders over the texts and their values.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "repl/exec/values.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <typename T, typename Cmp>
void checkOrder(const std::vector<T>& xs, Cmp cmp) {
  for (const auto& a : xs) {
    check(cmp(a, a) == 0);
    for (const auto& b : xs) {
      const int ab = cmp(a, b);
      check(ab >= -1 && ab <= 1 && ab == -cmp(b, a));
      for (const auto& c : xs) {
        const int bc = cmp(b, c);
        const int ac = cmp(a, c);
        if (ab < 0 && bc < 0) check(ac < 0);
        if (ab == 0 && bc == 0) check(ac == 0);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> cells;
  while (cells.size() < 3) {
    const size_t nul = in.find('\0');
    cells.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  std::vector<rovel::Value> values;
  for (const auto& t : cells) {
    rovel::Value v = repl::CellValue(t);
    const std::string shown = repl::valueDisplay(v);
    if (v.IsString()) {
      check(shown == t);
    } else {
      check(repl::compareCells(shown, t) == 0);
      check(repl::compareValues(repl::CellValue(shown), v) == 0);
    }
    if (v.IsReal()) check(repl::isPlainNumber(t));
    values.push_back(std::move(v));
  }
  checkOrder(cells, [](const std::string& a, const std::string& b) { return repl::compareCells(a, b); });
  checkOrder(values, repl::compareValues);
  return 0;
}
