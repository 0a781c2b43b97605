// Arbitrary bytes as join key values (a string of the bytes, and the first
// eight bytes as an integer and as a real): a literal the probe planner
// writes for a key must read back as exactly that value, or be refused.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rovel/ast/ast.h"
#include "rovel/db/join/join_probes.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The value of a literal text (a leading minus folded in), or undefined.
rovel::Value readBack(const std::string& text) {
  auto e = rovel::parser::ParseExpr(text);
  check(static_cast<bool>(e));
  auto rec = rovel::Rovel::New();
  return rec->EvaluateExpr(*e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string lit;
  if (rovel::db::joinKeyLiteral(rovel::NewStringValue(bytes), lit)) {
    rovel::Value v = readBack(lit);
    check(v.IsString() && v.StringView() == bytes);
  }
  if (size >= 8) {
    int64_t i;
    double d;
    std::memcpy(&i, data, 8);
    std::memcpy(&d, data, 8);
    if (rovel::db::joinKeyLiteral(rovel::NewIntValue(i), lit)) {
      rovel::Value v = readBack(lit);
      check(v.IsInteger() && v.intVal == i);
    }
    if (rovel::db::joinKeyLiteral(rovel::NewRealValue(d), lit)) {
      rovel::Value v = readBack(lit);
      check(v.IsNumber());
      check((v.IsReal() ? v.AsReal() : static_cast<double>(v.intVal)) == d);
    }
  }
  return 0;
}
