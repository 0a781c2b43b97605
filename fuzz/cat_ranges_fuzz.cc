// Hostile constraint text for the index-only counts' condition reader: any
// text either compiles and yields a chain of numeric range conditions, each
// with one of the five operators and a value within 2^53 for integers, or
// yields nothing; the bucket of any value is a multiple of the width or
// none. Never a crash.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/vm/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 16) {
    double v;
    std::int64_t w;
    std::memcpy(&v, data, 8);
    std::memcpy(&w, data + 8, 8);
    if (auto b = rovel::collections::catBucketOf(v, w)) {
      if (w <= 0 || *b % w != 0) std::abort();
    }
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto q = rovel::vm::Parse(text);
  if (!q || *q == nullptr) return 0;
  auto e = (*q)->Expr();
  auto conds = rovel::collections::conjunctiveRanges(e.get());
  if (!conds) return 0;
  if (conds->empty()) std::abort();
  for (const auto& c : *conds) {
    if (c.attr.empty()) std::abort();
    if (c.op != "<" && c.op != ">" && c.op != "<=" && c.op != "==" && c.op != ">=") std::abort();
  }
  return 0;
}
