// Feeds old-syntax text rows to the readers that take their literals without a
// parse tree. The first byte picks the form of the rest: 0, the raw text (what a
// hostile server could send); otherwise record text, parsed and written as old
// line text, so that valid rows are reached. Wherever a reader answers, the tree
// reader must accept the text and give every attribute the same value: the
// literal reader's kinds and values, and the cell reader's cells. The readers of
// bracketed record texts get the raw rest and, where it reads as a record, that
// record's own bracketed texts, under the same checks against the bracketed
// tree reader.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "repl/exec/values.h"
#include "repl/exec/wirecells.h"
#include "rovel/parser/old_literals.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::vector<std::string> kNames = {"Key", "key", "a", "A", "b", "Mem", "x"};

// Every attribute the literal reader gave, named once, has that value in rec.
void sameValues(const std::vector<rovel::parser::OldLiteralAttr>& attrs, const rovel::Rovel& rec) {
  for (const auto& a : attrs) {
    size_t same = 0;
    for (const auto& b : attrs) same += base::AsciiEqualFold(a.Name, b.Name) ? 1 : 0;
    if (same != 1) continue;  // the record keeps one of them
    const rovel::Value v = rec.EvaluateAttr(a.Name);
    check(static_cast<int64_t>(v.Type()) == a.Value.Kind);
    switch (a.Value.Kind) {
      case 2: check(v.intVal == (a.Value.Bool ? 1 : 0)); break;
      case 3: check(v.intVal == a.Value.Int); break;
      case 4: check(std::signbit(v.AsReal()) == std::signbit(a.Value.Real) &&
                    (v.AsReal() == a.Value.Real || (v.AsReal() != v.AsReal() && a.Value.Real != a.Value.Real)));
        break;
      case 5: check(v.StringView() == a.Value.Str); break;
      default: break;
    }
  }
}

void sameCells(const std::vector<std::string>& cells, const rovel::Rovel& rec) {
  check(cells.size() == kNames.size());
  for (size_t i = 0; i < kNames.size(); i++) check(cells[i] == repl::valueDisplay(rec.EvaluateAttr(kNames[i])));
}

// One text through a literal reader, the cell reader of its syntax and the
// tree reader of that syntax.
template <typename Reader>
void agree(std::string_view text, bool (*read)(std::string_view, std::vector<rovel::parser::OldLiteralAttr>&),
           Reader& reader, base::Result<std::shared_ptr<rovel::Rovel>> (*parse)(std::string_view)) {
  std::vector<rovel::parser::OldLiteralAttr> attrs;
  const bool literals = read(text, attrs);
  std::vector<std::string> cells;
  const bool answered = reader.read(text, cells);
  if (!literals) check(!answered);
  if (!literals) return;
  auto rec = parse(text);
  check(rec.has_value());
  sameValues(attrs, **rec);
  if (answered) sameCells(cells, **rec);
}

void bracketed(std::string_view text) {
  static repl::bracketedCellReader reader(kNames);
  agree(text, rovel::parser::ReadBracketedLiterals, reader, rovel::Parse);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  bracketed(rest);
  std::string text;
  if (mode == 0) {
    text.assign(rest);
  } else {
    auto tree = rovel::parser::ParseRovel(rest);
    if (!tree || !*tree) return 0;
    auto rec = rovel::Rovel::FromAST(*tree);
    bracketed(rec->String());
    bracketed(rec->StringWithPrivate());
    auto old = mode % 2 ? rovel::MarshalOld(*rec) : rovel::MarshalOldWithPrivate(*rec);
    if (!old) return 0;
    text = std::move(*old);
  }
  static repl::oldTextCellReader reader(kNames);
  agree(text, rovel::parser::ReadOldLiterals, reader, rovel::ParseOld);
  return 0;
}
