// Feeds arbitrary predicate texts to the ANSI lowering over columns of every
// kind, and binds what lowers to values drawn from the input. Nothing may
// crash, hang or recurse without bound; a refusal is always an unsupported
// predicate (or the count error of a binding), and every text that lowers or
// binds is a record-language expression that parses.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "ansi/lower.h"
#include "rovel/parser/parser.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const ansi::ColumnLookup& columns() {
  static const ansi::ColumnLookup look = ansi::KindsFromNames({{"i", ansi::KindInt},
                                                               {"r", ansi::KindReal},
                                                               {"s", ansi::KindString},
                                                               {"b", ansi::KindBool},
                                                               {"t", ansi::KindTimestamp},
                                                               {"n", ansi::KindNone}});
  return look;
}

void parses(const std::string& text) { check(rovel::parser::ParseExpr(text).has_value()); }

// One value per slot, chosen by the input's bytes.
ansi::BindValue valueFrom(std::string_view in, size_t k) {
  const uint8_t c = in.empty() ? 0 : static_cast<uint8_t>(in[k % in.size()]);
  switch (c % 9) {
    case 0: return std::monostate{};
    case 1: return static_cast<int64_t>(c) * 1000003 - 128000000;
    case 2: return static_cast<double>(c) / 7.0 - 10.0;
    case 3: return c % 2 == 0;
    case 4: return std::string(in.substr(0, k % 8));
    case 5: return std::numeric_limits<int64_t>::min() + c;
    case 6: return static_cast<uint64_t>(c) << 56;
    case 7: return std::ldexp(1.0 + c, c * 4 - 500);
    default: return static_cast<float>(c) * 1e30f;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto lowered = ansi::Lower(in, columns());
  if (lowered) parses(*lowered);
  else check(ansi::IsUnsupported(lowered.error()));

  auto t = ansi::LowerTemplate(in, columns());
  check(t.has_value() || ansi::IsUnsupported(t.error()));
  if (!t) return 0;
  if (t->Params().empty()) {
    check(lowered.has_value());
    auto bound = t->Bind({});
    check(bound.has_value() && *bound == *lowered);
    return 0;
  }
  std::vector<ansi::BindValue> values;
  for (size_t k = 0; k < t->Params().size(); ++k) values.push_back(valueFrom(in, k));
  auto bound = t->Bind(values);
  if (bound) parses(*bound);
  else check(ansi::IsUnsupported(bound.error()));
  values.pop_back();
  check(!t->Bind(values).has_value());
  return 0;
}
