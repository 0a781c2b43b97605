// Values, orders and rendering of the SQL executor: moving values between evaluated
// record-language values, the texts of result cells and the attributes of result
// records; the orders every SELECT shares (DISTINCT over records, sorting of records
// and of rendered rows); the rows of a plain SELECT and of SELECT *; and the row
// function the Arrow writer uses.
//
// Both orders (compareValues, compareCells) are total orders in the strict-weak sense
// a sort needs: a NaN sorts after every other number and equal to every NaN, and an
// integer beside a real compares by exact value, so no two numbers that differ are
// ever taken as equal through a rounded conversion.
//
// Everything here is a plain function without state; each is safe to call from any
// number of threads on data the caller does not change meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "repl/exec/result.h"
#include "repl/parse/statement.h"
#include "rovel/value.h"

namespace rovel {
class Rovel;
}

namespace repl {

// The records without duplicates: the first record of each distinct bracketed text
// (private attributes included) is kept, in input order.
std::vector<rovel::RovelPtr> dedupeAds(const std::vector<rovel::RovelPtr>& records);

// Replaces v by its elements at the given positions, in that order (each moved
// once; a position may be left out).
template <typename T>
void permute(std::vector<T>& v, const std::vector<size_t>& order) {
  std::vector<T> out;
  out.reserve(order.size());
  for (size_t k : order) out.push_back(std::move(v[k]));
  v = std::move(out);
}

// Stable sort of records by ORDER BY terms (each expression parsed once, each value
// computed once per record). Fails for an aggregate term or an expression that does
// not parse; the records are then left as they were. Ends with ctx's error once
// ctx ends (null: never), so that a cancelled statement stops computing keys.
base::Status sortAds(std::vector<rovel::RovelPtr>& records, const std::vector<OrderTerm>& terms,
                     const base::ContextPtr& ctx = nullptr);

// The stable order of rows by their ORDER BY keys: keys holds terms.size() values
// a row, row after row; each term compares by compareValues, DESC reversing it.
std::vector<size_t> sortedOrder(const std::vector<rovel::Value>& keys, const std::vector<OrderTerm>& terms);

// A select item that names one attribute and nothing else.
bool plainColumn(const SelectItem& it);

// Stable sort of a result's rendered rows by the columns the terms name (heading
// compared without case). `Projected` and `Ads` follow the new order when each holds
// one record per row. A row without the cell of a matched column sorts as if that
// cell were empty text.
base::Status sortRows(Result& result, const std::vector<OrderTerm>& terms);

// -1, 0 or 1. Numbers first (by value, NaN last), then strings (byte order), then
// every other kind (all equal).
int compareValues(const rovel::Value& a, const rovel::Value& b);
// -1, 0 or 1 over cell texts: texts that read as numbers first, by value (NaN last),
// then every other text in byte order.
int compareCells(std::string_view a, std::string_view b);
// A cell text with its number read once, for comparing it many times: compareCellKeys
// of two keys is compareCells of their texts.
struct CellKey {
  std::string text;
  uint8_t num = 0;  // 0 not a number, 1 integer, 2 real
  int64_t i = 0;
  double d = 0;
};
CellKey cellKey(std::string text);
int compareCellKeys(const CellKey& a, const CellKey& b);

// The integer of an integer value; false for every other kind.
std::pair<int64_t, bool> intOf(const rovel::Value& v);
// The number of an integer (converted) or real value; false for every other kind.
std::pair<double, bool> numOf(const rovel::Value& v);

// The rows of a plain SELECT over `records` (Ads set to them). A lone star gives the
// starColumns headings and no projected records; otherwise one column per item and
// one projected record per row. `keyAttr` is the executor's key attribute name.
// Computed items end with ctx's error once ctx ends (null: never).
base::Result<Result> renderSelectRows(std::string_view keyAttr, const Statement& s,
                                      const std::vector<rovel::RovelPtr>& records,
                                      const base::ContextPtr& ctx = nullptr);

// The SELECT * headings: the key attribute first, then every other attribute name of
// the records once (exact comparison; names equal to the key without case left out),
// in ascending byte order.
std::vector<std::string> starColumns(std::string_view keyAttr,
                                     const std::vector<rovel::RovelPtr>& records);

// The text of a value in a result cell: undefined, error, true, 42, 2, 1e+06, 1.5e-05,
// NaN, +Inf, strings as they are, lists and records as record-language text.
// The typed record of each row under its headings, each cell read from the
// row's record by its attribute (cols), as a plain column's cell is; made when
// first asked for, from the records source gives. With recordAt, which makes
// the source's record i of n, the typed records can be walked one at a time.
RowRecords projectedLater(std::function<const std::vector<rovel::RovelPtr>&()> source,
                          std::vector<std::string> headings, std::vector<std::string> cols, size_t n = 0,
                          RowRecords::AtFn recordAt = {});
std::string valueDisplay(const rovel::Value& v);
void appendValueDisplay(std::string& out, const rovel::Value& v);

// The value a cell text stands for: undefined, error, booleans, 64-bit integers,
// plain decimal reals; any other text is a string.
rovel::Value CellValue(std::string_view text);

// Whether the text is a plain decimal number: optional "-" then optional "+", digits
// with at most one ".", optional exponent with the same sign rule. Never NaN, Inf,
// hexadecimal or digit separators.
bool isPlainNumber(std::string_view text);

// Sets attribute `name` to a literal of the value (a nested record for a record; the
// value's nested text for the other kinds, the error literal when there is none).
// Never fails.
void insertValue(rovel::Rovel& record, std::string_view name, const rovel::Value& v);
// Sets attribute `name` to the expression parsed from `text`, or to the error literal
// when it does not parse. An attribute of the same name in any case is replaced.
void insertLiteral(rovel::Rovel& record, std::string_view name, std::string_view text);

// The number `text` evaluates to in the scope of `record`: (value, true) for an
// integer or real result, (0, false) for a parse failure or another kind.
std::pair<double, bool> bucketExprNumber(std::string_view text, const rovel::Rovel* record);

// The row function of a plain SELECT for the Arrow writer.
using RowFunc = std::function<std::vector<rovel::Value>(const rovel::Rovel&)>;
struct RowStream {
  // Absent (and `row` empty) for a statement whose rows are not one per record:
  // aggregates, DISTINCT other than a lone star, set branches, star, window or
  // time-bucket items.
  std::optional<std::vector<std::string>> headings;
  RowFunc row;
};
// Fails with "only SELECT produces rows" for other statements, and for an expression
// item that does not parse.
base::Result<RowStream> RowStreamer(const Statement& s);

}  // namespace repl
