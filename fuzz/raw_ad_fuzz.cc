// Hostile encoded records rendered as old-syntax rows: rendering must refuse or
// succeed without crashing, and every row it writes must read back: each entry
// split at its first " = " parses, and a literal value reads back equal.
// Input: one flag byte (bit 0: the keyless form), then the record's bytes, read
// as an inline-names record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/query/raw_stream.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/parser/old_syntax.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"

using namespace rovel;
using namespace rovel::collections;

namespace {

Collection& store() {
  static Collection* c = [] {
    auto made = Collection::New(Options{});
    if (!made) std::abort();
    (*made)->setInlineForOpen(true);
    return made->release();
  }();
  return *c;
}

std::string valueText(const ast::ExprPtr& e) {
  return Rovel::New()->EvaluateExpr(e).String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool redact = (data[0] & 1) != 0;
  std::string_view rec(reinterpret_cast<const char*>(data + 1), size - 1);
  rawLines lines;
  if (!appendWireAd(store(), rec, lines, redact)) return 0;
  std::size_t k = 0;
  wire::Ad(rec).ForEachNamed(nullptr, [&](std::string_view name, std::string_view node) {
    if (redact && IsPrivateAttribute(name)) return true;
    if (name == "MyType" || name == "TargetType") {
      if (wire::StringLiteralValue(node)) return true;
    }
    if (k + 1 >= lines.offs.size()) std::abort();
    std::string_view entry =
        std::string_view(lines.buf).substr(lines.offs[k], lines.offs[k + 1] - lines.offs[k]);
    k++;
    const auto at = entry.find(" = ");
    if (at == std::string_view::npos || entry.substr(0, at) != name) std::abort();
    auto back = parser::ParseExprOld(entry.substr(at + 3));
    if (!back) std::abort();
    if (wire::IsLiteralNode(node)) {
      auto orig = wire::DecodeNodeInline(node);
      if (!orig || valueText(*orig) != valueText(*back)) std::abort();
    }
    return true;
  });
  if (k + 1 != lines.offs.size()) std::abort();
  return 0;
}
