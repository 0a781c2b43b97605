/*
 * Orders, renders and types the values of SELECT results. Typed values are ordered by
 * compareValues and rendered cells by their text, but both paths end in compareNum, so numbers
 * come first and are compared exactly. Rendering goes from record to value to display text, with
 * typed records made beside the rows at once or on demand, and CellValue goes back from text to
 * value. Expression items are parsed once, before any record is read, so a bad expression fails
 * the statement even when there are no rows. Where rows, projected records and source records lie
 * side by side, position ties them together and they must be moved alike.
 */
#include "repl/exec/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <set>
#include <string>
#include <unordered_set>

#include "base/ascii.h"
#include "base/format.h"
#include "rovel/ast/ast.h"
#include "rovel/expr.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace repl {

namespace {

// Exact three-way comparison of an integer with a real that is not NaN: converting
// the integer to a real could make two different numbers equal.
int compareIntReal(int64_t i, double d) {
  constexpr double kTwo63 = 9223372036854775808.0;  // 2^63, exact
  // These two tests also take the infinities and keep the cast below in range, where an outside
  // value would be undefined behaviour.
  if (d >= kTwo63) return -1;
  // Strictly less, because -2^63 itself is a valid integer.
  if (d < -kTwo63) return 1;
  const double t = std::trunc(d);  // in [-2^63, 2^63): converts exactly
  const auto ti = static_cast<int64_t>(t);
  // With i = 9007199254740993 and d = 9007199254740992.0, converting i to a real would round it to
  // d; here the whole parts differ by one and the result is 1.
  if (i != ti) return i < ti ? -1 : 1;
  // With equal whole parts the fraction decides: 3 against 3.5 gives -1, and -3 against -3.5
  // leaves -0.5 and gives 1.
  const double frac = d - t;
  if (frac > 0) return -1;
  if (frac < 0) return 1;
  return 0;
}

// A number that is an integer or a real; NaN reals sort after every other number.
struct Num {
  // Selects the field that counts: i when true, d when false. The other one stays 0 and must not
  // be read.
  bool isInt = false;
  int64_t i = 0;
  double d = 0;
};

int compareNum(const Num& a, const Num& b) {
  if (a.isInt && b.isInt) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
  const bool an = !a.isInt && std::isnan(a.d);
  const bool bn = !b.isInt && std::isnan(b.d);
  // NaN is neither less nor greater than anything, so without this step it would seem equal to
  // every number, and the sorts need a consistent order.
  if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
  if (a.isInt) return compareIntReal(a.i, b.d);
  if (b.isInt) return -compareIntReal(b.i, a.d);
  return a.d < b.d ? -1 : (a.d > b.d ? 1 : 0);
}

// Case-sensitive and by byte value, so "B" sorts before "a"; the result is brought down to -1, 0
// or 1.
int compareBytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Unlike std::isdigit this depends on no locale and takes bytes above 127.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An optional sign and one or more decimal digits that fit a signed 64-bit integer.
std::optional<int64_t> readInt(std::string_view s) {
  size_t p = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) p = 1;
  // Refuses the empty text and a lone sign, which also makes reading s[0] below valid.
  if (p == s.size()) return std::nullopt;
  // Every character after the first sign must be a digit. Otherwise "+-5" would lose its plus
  // below and be read as -5.
  for (size_t k = p; k < s.size(); ++k) {
    if (!isDigit(s[k])) return std::nullopt;
  }
  // from_chars takes a leading '-' but no '+'.
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), v);
  // A value too large ends here as well: "9223372036854775808" is not an integer, and cellNum goes
  // on to read it as a real.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A 64-bit real in decimal or exponent notation, hexadecimal floating notation, or
// the words inf, infinity and nan in any case, each with an optional sign. Beyond
// the range of a real (overflow) does not count; underflow reads as the nearest real.
std::optional<double> readReal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    // The sign is taken off here for all notations, so a second one, as in "--1", meets the
    // first-character test below and is refused.
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  if (base::AsciiEqualFold(s, "inf") || base::AsciiEqualFold(s, "infinity")) {
    v = HUGE_VAL;
  } else if (base::AsciiEqualFold(s, "nan")) {
    v = std::nan("");
  } else {
    auto fmt = std::chars_format::general;
    // from_chars expects hexadecimal text without its prefix. A bare "0x" is too short for this
    // branch and fails below, where reading stops at the x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      s.remove_prefix(2);
      fmt = std::chars_format::hex;
      // Once the prefix is gone, from_chars would accept a sign or a word such as inf here.
      if (!isHexDigit(s[0]) && s[0] != '.') return std::nullopt;
    } else if (!isDigit(s[0]) && s[0] != '.') {
      return std::nullopt;  // keeps "nan(...)" and other reader extensions out
    }
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, fmt);
    // The whole text must be used up: "1a" stops at the a and is no number.
    if (ptr != s.data() + s.size()) return std::nullopt;
    // from_chars reports both directions with the same code and leaves v unset, so strtod decides:
    // "1e999" becomes infinite and is refused, "1e-999" becomes 0 and is kept.
    if (ec == std::errc::result_out_of_range) {
      // Tell overflow from underflow: only the first is out of range here.
      std::string copy(s);
      if (fmt == std::chars_format::hex) copy.insert(0, "0x");
      v = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(v)) return std::nullopt;
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
  }
  return neg ? -v : v;
}

// A cell text as a number, when it reads as one.
std::optional<Num> cellNum(std::string_view s) {
  // Integers are tried first so that large ones keep every digit; "9007199254740993" would lose
  // its last one as a real.
  if (auto i = readInt(s)) return Num{true, *i, 0};
  if (auto d = readReal(s)) return Num{false, 0, *d};
  return std::nullopt;
}

// The value an ORDER BY or select item stands for in a record: its parsed expression
// evaluated against the record, or its attribute.
rovel::Value itemValue(const SelectItem& item, const rovel::Expr* expr, const rovel::Rovel* rec) {
  // A parsed expression takes precedence over the column name, and is evaluated even when there is
  // no record.
  if (expr) return expr->Eval(rec);
  if (!rec) return rovel::NewUndefinedValue();
  return rec->EvaluateAttr(item.Col);
}

// Parses each expression item once; `what` names the clause in the error.
base::Status parseItemExprs(const std::vector<const SelectItem*>& items, std::string_view what,
                            std::vector<std::optional<rovel::Expr>>& out) {
  // One slot per item at the same index. An empty slot tells the caller to read the item's column
  // instead.
  out.assign(items.size(), std::nullopt);
  for (size_t k = 0; k < items.size(); ++k) {
    if (items[k]->Expr.empty()) continue;
    auto e = rovel::ParseExpr(items[k]->Expr);
    if (!e) {
      return std::unexpected(base::Error::Wrap(
          std::string(what) + " " + base::Quote(items[k]->Expr), std::move(e).error()));
    }
    out[k] = std::move(*e);
  }
  return {};
}

bool loneStar(const Statement& s) { return s.Items.size() == 1 && s.Items[0].Star; }

// The error of an ended ctx: a record's computed values may take long, and a
// cancelled statement should not compute the rest.
base::Status stillWanted(const base::ContextPtr& ctx) {
  if (ctx && ctx->Done()) return std::unexpected(*ctx->Err());
  return {};
}

}  // namespace

// Records are the same when their texts are the same. The first of them is kept and the input
// order is preserved.
std::vector<rovel::RovelPtr> dedupeAds(const std::vector<rovel::RovelPtr>& records) {
  std::vector<rovel::RovelPtr> out;
  std::unordered_set<std::string> seen;
  for (const auto& r : records) {
    // A null record reads as an empty one.
    std::string text = r ? r->StringWithPrivate() : std::string("[]");
    if (seen.insert(std::move(text)).second) out.push_back(r);
  }
  return out;
}

base::Status sortAds(std::vector<rovel::RovelPtr>& records, const std::vector<OrderTerm>& terms,
                     const base::ContextPtr& ctx) {
  std::vector<const SelectItem*> items;
  for (const auto& t : terms) {
    if (t.Item.IsAggregate()) {
      return std::unexpected(base::Errorf(
          "cannot ORDER BY the aggregate {} in a non-aggregate query", t.Item.Header()));
    }
    items.push_back(&t.Item);
  }
  std::vector<std::optional<rovel::Expr>> exprs;
  VELMAR_TRY(parseItemExprs(items, "ORDER BY", exprs));
  // Comes after the parse, so a faulty ORDER BY is reported even when there is nothing to sort.
  if (terms.empty() || records.size() < 2) return {};

  const size_t n = records.size();
  const size_t m = terms.size();
  // Each key is evaluated once, not once per comparison. They lie record by record: with two
  // terms, term 1 of record 2 is at 2 * 2 + 1 = 5.
  std::vector<rovel::Value> keys(n * m);
  for (size_t r = 0; r < n; ++r) {
    VELMAR_TRY(stillWanted(ctx));
    for (size_t t = 0; t < m; ++t) {
      keys[r * m + t] = itemValue(*items[t], exprs[t] ? &*exprs[t] : nullptr, records[r].get());
    }
  }
  // The records are moved only here, so a cancelled statement leaves them in their old order.
  permute(records, sortedOrder(keys, terms));
  return {};
}

// Returns positions and moves nothing: entry k is the input row that comes k-th. Keys 30, 10, 20
// under one ascending term give 1, 2, 0.
std::vector<size_t> sortedOrder(const std::vector<rovel::Value>& keys, const std::vector<OrderTerm>& terms) {
  const size_t m = terms.size();
  // The row count is derived from the number of keys, so with no terms it cannot be known and the
  // result is empty, not the unchanged order.
  const size_t n = m == 0 ? 0 : keys.size() / m;
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  if (m == 0) return order;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    for (size_t t = 0; t < m; ++t) {
      int c = compareValues(keys[x * m + t], keys[y * m + t]);
      // DESC turns the comparison round instead of reversing the finished order, so ties still
      // keep their input order. It turns the classes round too: values that are neither number nor
      // string then come first.
      if (c != 0) return terms[t].Desc ? c > 0 : c < 0;
    }
    return false;
  });
  return order;
}

// Sorts finished rows by their cell texts, for results where a term can only be found again by its
// heading.
base::Status sortRows(Result& result, const std::vector<OrderTerm>& terms) {
  std::vector<size_t> cols;
  for (const auto& t : terms) {
    const std::string h = t.Item.Header();
    size_t found = result.Columns.size();
    for (size_t c = 0; c < result.Columns.size(); ++c) {
      // Headings match without regard to case, and the first of several equal ones is used.
      if (rovel::foldCompare(result.Columns[c], h) == 0) {
        found = c;
        break;
      }
    }
    if (found == result.Columns.size()) {
      return std::unexpected(base::Errorf("ORDER BY {} is not a selected column", h));
    }
    cols.push_back(found);
  }
  const size_t n = result.Rows.size();
  if (terms.empty() || n < 2) return {};

  const size_t m = cols.size();
  // Parse every compared cell once rather than once per comparison.
  struct Key {
    std::string_view text;
    std::optional<Num> num;
  };
  std::vector<Key> keys(n * m);
  for (size_t r = 0; r < n; ++r) {
    const auto& row = result.Rows[r];
    for (size_t t = 0; t < m; ++t) {
      // A row shorter than its headings counts as having an empty cell there, which sorts as text,
      // after the numbers.
      std::string_view cell = cols[t] < row.size() ? std::string_view(row[cols[t]]) : std::string_view();
      keys[r * m + t] = Key{cell, cellNum(cell)};
    }
  }
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    for (size_t t = 0; t < m; ++t) {
      const Key& a = keys[x * m + t];
      const Key& b = keys[y * m + t];
      int c;
      if (a.num && b.num) {
        // The same order as compareCells, applied to cells that are already parsed; the two must
        // stay in step.
        c = compareNum(*a.num, *b.num);
      } else if (a.num || b.num) {
        c = a.num ? -1 : 1;
      } else {
        c = compareBytes(a.text, b.text);
      }
      if (c != 0) return terms[t].Desc ? c > 0 : c < 0;
    }
    return false;
  });
  // Keys view the rows' cells: move the rows only after the sort.
  keys.clear();
  permute(result.Rows, order);
  // The records follow their rows only when there is one for each row; with another count,
  // position says nothing about which belongs to which.
  if (result.Projected && result.Projected->size() == n) permute(*result.Projected, order);
  if (result.Ads && result.Ads->size() == n) permute(*result.Ads, order);
  return {};
}

int compareValues(const rovel::Value& a, const rovel::Value& b) {
  auto cls = [](const rovel::Value& v) { return v.IsNumber() ? 0 : (v.IsString() ? 1 : 2); };
  const int ca = cls(a);
  const int cb = cls(b);
  if (ca != cb) return ca < cb ? -1 : 1;
  // Values that are neither number nor string all count as equal, so a stable sort leaves them as
  // they came.
  if (ca == 2) return 0;
  if (ca == 1) return compareBytes(a.StringView(), b.StringView());
  auto num = [](const rovel::Value& v) {
    return v.IsInteger() ? Num{true, v.intVal, 0} : Num{false, 0, v.AsReal()};
  };
  return compareNum(num(a), num(b));
}

// Both texts are parsed on every call. Cells can be equal without having the same text: "0x10" and
// "16" are both sixteen. In the other direction "9" comes before "10", by value and not by byte.
int compareCells(std::string_view a, std::string_view b) {
  auto na = cellNum(a);
  auto nb = cellNum(b);
  if (na && nb) return compareNum(*na, *nb);
  // Numbers before other texts: comparing a number with a text byte-wise while
  // comparing numbers by value would make the order cyclic ("1a" < "9" < "10" < "1a").
  if (na || nb) return na ? -1 : 1;
  return compareBytes(a, b);
}

// Parses a cell once for many comparisons. num becomes 1 for an integer and 2 for a real, and is
// left alone for other text, which compareCellKeys takes as 0.
CellKey cellKey(std::string text) {
  CellKey k;
  if (auto n = cellNum(text)) {
    k.num = n->isInt ? 1 : 2;
    k.i = n->i;
    k.d = n->d;
  }
  // Moved only after cellNum has read it.
  k.text = std::move(text);
  return k;
}

int compareCellKeys(const CellKey& a, const CellKey& b) {
  if (a.num != 0 && b.num != 0) return compareNum(Num{a.num == 1, a.i, a.d}, Num{b.num == 1, b.i, b.d});
  if (a.num != 0 || b.num != 0) return a.num != 0 ? -1 : 1;
  return compareBytes(a.text, b.text);
}

// The flag tells a real 0 from no integer. Reals are not converted, so 3.0 gives false.
std::pair<int64_t, bool> intOf(const rovel::Value& v) {
  if (v.IsInteger()) return {v.intVal, true};
  return {0, false};
}

std::pair<double, bool> numOf(const rovel::Value& v) {
  // Integers beyond 2^53 may be rounded here, so the result is not fit for exact comparison.
  if (v.IsInteger()) return {static_cast<double>(v.intVal), true};
  if (v.IsReal()) return {v.AsReal(), true};
  return {0, false};
}

// The key column comes first in the caller's spelling, then the other names in byte order. With no
// records it is the only column. Names that differ only in case, such as Cpus and cpus, remain two
// columns.
std::vector<std::string> starColumns(std::string_view keyAttr,
                                     const std::vector<rovel::RovelPtr>& records) {
  if (records.size() == 1 && records[0]) {
    // The names of one record sorted and made unique are the set below,
    // without a node per name (the point SELECT's one row).
    std::vector<std::string> names = records[0]->GetAttributes();
    // The key attribute is dropped in whatever case the record spells it, since it is put in front
    // below and would otherwise appear twice.
    std::erase_if(names, [&](const std::string& n) { return rovel::foldCompare(n, keyAttr) == 0; });
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    names.insert(names.begin(), std::string(keyAttr));
    return names;
  }
  std::set<std::string> names;
  for (const auto& r : records) {
    if (!r) continue;
    for (auto& name : r->GetAttributes()) {
      if (rovel::foldCompare(name, keyAttr) == 0) continue;
      names.insert(std::move(name));
    }
  }
  std::vector<std::string> out;
  out.reserve(names.size() + 1);
  out.emplace_back(keyAttr);
  out.insert(out.end(), names.begin(), names.end());
  return out;
}

namespace {

// What valueDisplay(r->EvaluateAttr(name)) shows; a literal's text straight
// from its node, which is what evaluating a literal gives, without an
// evaluator per cell.
void appendAttrDisplay(std::string& out, const rovel::Rovel* r, std::string_view name) {
  if (r == nullptr) {
    out.append("undefined");
    return;
  }
  namespace ast = rovel::ast;
  // Only the four literal kinds below are shown from the node; everything else falls through to
  // evaluation. Their texts must match appendValueDisplay, or a value would look different when
  // written out than when computed.
  if (const ast::ExprPtr e = r->lookupInternal(name)) {
    switch (e->kind()) {
      case ast::NodeKind::StringLiteral: out.append(ast::As<ast::StringLiteral>(*e).Value); return;
      case ast::NodeKind::IntegerLiteral: {
        // The longest 64-bit integer has 20 characters with its sign, and to_chars adds no
        // terminator.
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, ast::As<ast::IntegerLiteral>(*e).Value);
        out.append(buf, res.ptr);
        return;
      }
      case ast::NodeKind::RealLiteral: ast::AppendRealG(out, ast::As<ast::RealLiteral>(*e).Value); return;
      case ast::NodeKind::BooleanLiteral: out.append(ast::As<ast::BooleanLiteral>(*e).Value ? "true" : "false"); return;
      default: break;
    }
  }
  appendValueDisplay(out, r->EvaluateAttr(name));
}

std::string attrDisplay(const rovel::Rovel* r, std::string_view name) {
  std::string out;
  appendAttrDisplay(out, r, name);
  return out;
}

}  // namespace

base::Result<Result> renderSelectRows(std::string_view keyAttr, const Statement& s,
                                      const std::vector<rovel::RovelPtr>& records, const base::ContextPtr& ctx) {
  Result res;
  res.IsSelect = true;
  // Three cases: a lone star takes its columns from the records, plain columns are read by name,
  // and a single expression item sends the whole statement through evaluation.
  if (loneStar(s)) {
    res.Columns = starColumns(keyAttr, records);
    res.Star = true;
    res.Rows.reserve(records.size());
    for (const auto& r : records) {
      std::vector<std::string> row;
      row.reserve(res.Columns.size());
      for (const auto& c : res.Columns) row.push_back(attrDisplay(r.get(), c));
      res.Rows.push_back(std::move(row));
    }
    res.Ads = records;
    return res;
  }

  std::vector<const SelectItem*> items;
  for (const auto& it : s.Items) {
    items.push_back(&it);
    res.Columns.push_back(it.Header());
  }
  std::vector<std::optional<rovel::Expr>> exprs;
  VELMAR_TRY(parseItemExprs(items, "SELECT expression", exprs));
  res.Rows.reserve(records.size());
  if (std::none_of(exprs.begin(), exprs.end(), [](const auto& e) { return e.has_value(); })) {
    // Plain columns: the typed records are made from the same records when
    // asked for, and most outputs never ask.
    std::vector<std::string> cols;
    cols.reserve(items.size());
    for (const auto* it : items) cols.push_back(it->Col);
    for (const auto& r : records) {
      std::vector<std::string> row;
      row.reserve(cols.size());
      for (const auto& c : cols) row.push_back(attrDisplay(r.get(), c));
      res.Rows.push_back(std::move(row));
    }
    // The function holds its own copy of the record pointers, so the result can make the typed
    // records after the caller's vector is gone.
    res.Projected = projectedLater([records]() -> const std::vector<rovel::RovelPtr>& { return records; },
                                   res.Columns, std::move(cols));
    res.Ads = records;
    return res;
  }
  std::vector<rovel::RovelPtr> projected;
  projected.reserve(records.size());
  for (const auto& r : records) {
    VELMAR_TRY(stillWanted(ctx));
    std::vector<std::string> row;
    row.reserve(items.size());
    auto out = rovel::Rovel::New();
    for (size_t k = 0; k < items.size(); ++k) {
      // One evaluation feeds both the cell text and the typed record, so the two cannot disagree.
      rovel::Value v = itemValue(*items[k], exprs[k] ? &*exprs[k] : nullptr, r.get());
      row.push_back(valueDisplay(v));
      insertValue(*out, res.Columns[k], v);
    }
    res.Rows.push_back(std::move(row));
    projected.push_back(std::move(out));
  }
  res.Projected = std::move(projected);
  res.Ads = records;
  return res;
}

// Puts off building typed records until they are asked for. source is called only then and returns
// a reference, so it must keep the records behind it alive. headings[k] names the value of
// cols[k], so there must be at least as many headings as columns.
RowRecords projectedLater(std::function<const std::vector<rovel::RovelPtr>&()> source,
                          std::vector<std::string> headings, std::vector<std::string> cols, size_t n,
                          RowRecords::AtFn recordAt) {
  auto project = [headings = std::move(headings), cols = std::move(cols)](const rovel::RovelPtr& r) {
    auto rec = rovel::Rovel::New();
    // A null record still gives a record with every heading, each undefined, so positions stay in
    // line with the rows.
    for (size_t k = 0; k < cols.size(); ++k)
      insertValue(*rec, headings[k], r ? r->EvaluateAttr(cols[k]) : rovel::NewUndefinedValue());
    return rec;
  };
  RowRecords::MakeFn make = [source = std::move(source), project] {
    const auto& records = source();
    std::vector<rovel::RovelPtr> out;
    out.reserve(records.size());
    for (const auto& r : records) out.push_back(project(r));
    return out;
  };
  // n matters only together with recordAt, which allows one row to be projected without building
  // them all.
  if (!recordAt) return RowRecords::Later(std::move(make));
  return RowRecords::Later(std::move(make), n,
                           [project, recordAt = std::move(recordAt)](size_t i) -> rovel::RovelPtr {
                             return project(recordAt(i));
                           });
}

void appendValueDisplay(std::string& out, const rovel::Value& v) {
  switch (v.Type()) {
    case rovel::ValueType::Undefined: out.append("undefined"); return;
    case rovel::ValueType::Error: out.append("error"); return;
    case rovel::ValueType::Boolean: out.append(v.intVal != 0 ? "true" : "false"); return;
    case rovel::ValueType::Integer: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.intVal);
      out.append(buf, res.ptr);
      return;
    }
    case rovel::ValueType::Real: rovel::ast::AppendRealG(out, v.AsReal()); return;
    // Strings are shown without quotes, so the string true and the boolean true look the same, and
    // CellValue reads both back as a boolean.
    case rovel::ValueType::String: out.append(v.StringView()); return;
    default: v.AppendString(out); return;
  }
}

std::string valueDisplay(const rovel::Value& v) {
  std::string out;
  appendValueDisplay(out, v);
  return out;
}

rovel::Value CellValue(std::string_view text) {
  // The four words count only in this exact lower-case form; "True" stays a string.
  if (text == "undefined") return rovel::NewUndefinedValue();
  if (text == "error") return rovel::NewErrorValue();
  if (text == "true") return rovel::NewBoolValue(true);
  if (text == "false") return rovel::NewBoolValue(false);
  if (auto i = readInt(text)) return rovel::NewIntValue(*i);
  // The plain form is required first, so "inf", "nan" and "0x10" stay strings here although the
  // cell sort treats them as numbers. "1e999" has the form but is out of range, and becomes a
  // string too.
  if (isPlainNumber(text)) {
    if (auto d = readReal(text)) return rovel::NewRealValue(*d);
  }
  return rovel::NewStringValue(text);
}

// Checks form only, not range: "1.", ".5" and "-2.5e3" pass, while ".", "1.2.3" and "e5" do not.
bool isPlainNumber(std::string_view text) {
  if (text.empty()) return false;
  if (text[0] == '-') text.remove_prefix(1);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const size_t e = text.find_first_of("eE");
  // Without an exponent e is npos, and substr then takes the whole text.
  std::string_view mant = text.substr(0, e);
  bool digit = false;
  bool dot = false;
  for (char c : mant) {
    if (isDigit(c)) {
      digit = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  if (!digit) return false;
  if (e == std::string_view::npos) return true;
  std::string_view exp = text.substr(e + 1);
  if (!exp.empty() && exp[0] == '-') exp.remove_prefix(1);
  if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
  // An exponent mark needs digits after it, so "1e" and "1e-" are refused.
  if (exp.empty()) return false;
  return std::all_of(exp.begin(), exp.end(), isDigit);
}

// Keeps the type of the value, where going through display text would turn a string such as "5"
// into a number.
void insertValue(rovel::Rovel& record, std::string_view name, const rovel::Value& v) {
  switch (v.Type()) {
    case rovel::ValueType::Boolean: record.InsertAttrBool(name, v.intVal != 0); return;
    case rovel::ValueType::Integer: record.InsertAttr(name, v.intVal); return;
    case rovel::ValueType::Real: record.InsertAttrFloat(name, v.AsReal()); return;
    case rovel::ValueType::String: record.InsertAttrString(name, std::string(v.StringView())); return;
    case rovel::ValueType::Rovel:
      if (const rovel::Rovel* nested = v.rovel()) {
        record.InsertAttrRovel(name, nested);
      } else {
        insertLiteral(record, name, "error");
      }
      return;
    // The kinds without an insert of their own are written out as text and parsed back; one that
    // cannot be written out is stored as error.
    default: {
      auto text = rovel::UnparseValue(v);
      insertLiteral(record, name, text ? std::string_view(*text) : std::string_view("error"));
      return;
    }
  }
}

void insertLiteral(rovel::Rovel& record, std::string_view name, std::string_view text) {
  auto e = rovel::ParseExpr(text);
  // Text that does not parse is stored as error rather than left out, so the attribute can still
  // be found.
  if (!e || !e->AST()) e = rovel::ParseExpr("error");
  record.Insert(name, e ? e->AST() : nullptr);
}

// The text is parsed again on each call. A parse failure and a result that is no number both give
// false, and the caller cannot tell them apart.
std::pair<double, bool> bucketExprNumber(std::string_view text, const rovel::Rovel* record) {
  auto e = rovel::ParseExpr(text);
  if (!e) return {0, false};
  return numOf(e->Eval(record));
}

// Builds a function that turns one record into its row of typed values, for statements whose rows
// each depend on a single record.
base::Result<RowStream> RowStreamer(const Statement& s) {
  if (s.Kind != StmtSelect) return std::unexpected(base::Error::New("only SELECT produces rows"));
  bool grouped = !s.GroupBy.empty() || !s.Having.empty() || (s.Distinct && !loneStar(s)) ||
                 s.IsSetOp();
  for (const auto& it : s.Items) {
    if (it.GroupLevel() || it.Star || !it.Window.empty() || it.Bucket) grouped = true;
  }
  // An answer and not an error: headings are left unset, which tells the caller that this
  // statement cannot be streamed.
  if (grouped) return RowStream{};

  std::vector<const SelectItem*> items;
  RowStream out;
  out.headings.emplace();
  for (const auto& it : s.Items) {
    items.push_back(&it);
    out.headings->push_back(it.Header());
  }
  std::vector<std::optional<rovel::Expr>> exprs;
  VELMAR_TRY(parseItemExprs(items, "SELECT expression", exprs));
  // The function owns copies of what it reads, so it may outlive the statement.
  struct Plan {
    std::vector<std::string> cols;
    std::vector<std::optional<rovel::Expr>> exprs;
  };
  // Shared, so copies of the row function use one set of parsed expressions.
  auto plan = std::make_shared<Plan>();
  // Expression items get an entry too, because the length of cols sets the number of values and
  // its index must match exprs.
  for (const auto* it : items) plan->cols.push_back(it->Col);
  plan->exprs = std::move(exprs);
  out.row = [plan](const rovel::Rovel& rec) {
    std::vector<rovel::Value> vals;
    vals.reserve(plan->cols.size());
    for (size_t k = 0; k < plan->cols.size(); ++k) {
      vals.push_back(plan->exprs[k] ? plan->exprs[k]->Eval(&rec) : rec.EvaluateAttr(plan->cols[k]));
    }
    return vals;
  };
  return out;
}

}  // namespace repl
