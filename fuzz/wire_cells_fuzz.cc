// Feeds rows to the reader that shows a plain SELECT's cells without the row's
// record. The first byte picks the form of the rest: 0, raw encoded bytes (what a
// hostile server could send); otherwise record text, parsed and encoded with or
// without a hot table, so that valid rows are reached. Wherever the reader
// answers, the row must decode and every cell must be what the record shows.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "repl/exec/values.h"
#include "repl/exec/wirecells.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::vector<std::string> kNames = {"Key", "key", "a", "A", "b", "Mem", "x"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string row;
  if (mode == 0) {
    row.assign(rest);
  } else {
    auto tree = rovel::parser::ParseRovel(rest);
    if (!tree || !*tree) return 0;
    const rovel::wire::HotNameSet hot = {"a", "mem"};
    auto st = mode % 2 ? rovel::wire::EncodeInline(row, tree->get())
                       : rovel::wire::EncodeInlineWithHot(row, tree->get(), &hot);
    if (!st) return 0;
  }
  static repl::wireCellReader reader(kNames);
  std::vector<std::string> cells;
  if (!reader.read(row, cells)) return 0;
  auto tree = rovel::wire::DecodeInline(row);
  check(tree.has_value());
  auto rec = rovel::Rovel::FromAST(std::move(*tree));
  check(cells.size() == kNames.size());
  for (size_t i = 0; i < kNames.size(); i++) check(cells[i] == repl::valueDisplay(rec->EvaluateAttr(kNames[i])));
  return 0;
}
