// A plain SELECT whose rows the server streams in wire form, read without a
// record per row: each cell is rendered from the literal node the row holds, the
// encoded rows are kept in one buffer, and the records behind the rows are made
// from those bytes only when an output or a later step asks for them. A row
// whose cells need the record (an expression or a composite value, a name beyond
// ASCII or written twice) is decoded and rendered as the record path does.
// DISTINCT * and ORDER BY over attributes work on the kept bytes too: the
// duplicate test compares record texts written from the bytes, sort keys are the
// rows' literals, and a row is decoded only where either needs its record.
#include "repl/exec/wirecells.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <numeric>
#include <set>
#include <unordered_set>

#include "base/ascii.h"
#include "repl/exec/exec.h"
#include "repl/exec/rowstream.h"
#include "repl/exec/values.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/query/old_lines.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/parser/old_literals.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace repl {

namespace wire = rovel::wire;
namespace dbrpc = rovel::dbrpc;

namespace {

bool asciiOnly(std::string_view s) {
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

void lowerInto(std::string& out, std::string_view name) {
  out.assign(name);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
}

int compareFolded(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

base::Result<rovel::RovelPtr> decodeRow(std::string_view row) {
  auto tree = wire::DecodeInline(row);
  if (!tree) return std::unexpected(base::Error::Wrap("decoding a wire row", tree.error()));
  return rovel::Rovel::FromAST(std::move(*tree));
}

base::Result<rovel::RovelPtr> parseOldRow(std::string_view row) {
  auto rec = rovel::ParseOld(row);
  if (!rec) return std::unexpected(base::Error::Wrap("parsing a projected ad", rec.error()));
  return rovel::RovelPtr(std::move(*rec));
}

base::Result<rovel::RovelPtr> parseBracketedRow(std::string_view row) {
  auto rec = rovel::Parse(row);
  if (!rec) return std::unexpected(base::Error::Wrap("parsing a returned ad", rec.error()));
  return rovel::RovelPtr(std::move(*rec));
}

// How the kept rows are written.
enum class rowForm { wire, oldText, bracketed };

// The rows of one result, encoded or text, made into records once when first
// asked.
struct keptRows {
  rowForm form = rowForm::wire;
  std::string bytes;
  std::vector<size_t> ends;  // each row's end in bytes
  std::once_flag once;
  std::vector<rovel::RovelPtr> records;

  size_t size() const { return ends.size(); }
  std::string_view row(size_t i) const {
    const size_t start = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(start, ends[i] - start);
  }
  void add(std::string_view b) {
    bytes.append(b);
    ends.push_back(bytes.size());
  }
  // Keeps the rows at order's positions, in that order; only before decoded().
  void keep(const std::vector<size_t>& order) {
    std::string b;
    std::vector<size_t> e;
    e.reserve(order.size());
    for (size_t i : order) {
      b.append(row(i));
      e.push_back(b.size());
    }
    bytes = std::move(b);
    ends = std::move(e);
  }
  base::Result<rovel::RovelPtr> record(size_t i) const {
    switch (form) {
      case rowForm::oldText: return parseOldRow(row(i));
      case rowForm::bracketed: return parseBracketedRow(row(i));
      default: return decodeRow(row(i));
    }
  }
  // The rows as the record path reads them. Rows that were read while the cells
  // were read read alike here, so a failure cannot occur; a row that would fail
  // anyway is an absent record.
  const std::vector<rovel::RovelPtr>& decoded() {
    std::call_once(once, [this] {
      records.reserve(size());
      for (size_t i = 0; i < size(); i++) {
        auto rec = record(i);
        records.push_back(rec ? std::move(*rec) : nullptr);
      }
    });
    return records;
  }
};


// Record i of rows made afresh, for output that walks the records once; an
// absent record where decoded() would hold one.
RowRecords::AtFn recordAt(const std::shared_ptr<keptRows>& rows) {
  return [rows](size_t i) -> rovel::RovelPtr {
    auto rec = rows->record(i);
    return rec ? std::move(*rec) : nullptr;
  };
}

RowRecords laterRecords(const std::shared_ptr<keptRows>& rows) {
  return RowRecords::Later([rows] { return rows->decoded(); }, rows->size(), recordAt(rows));
}

// A literal's cell as valueDisplay writes its value (L: a wire scalar or an old
// text literal, alike in their fields and kinds); false for another kind.
template <typename L>
bool appendLiteral(std::string& out, const L& v) {
  switch (v.Kind) {
    case wire::kLitUndefined: out.append("undefined"); return true;
    case wire::kLitError: out.append("error"); return true;
    case wire::kLitBool: out.append(v.Bool ? "true" : "false"); return true;
    case wire::kLitInt: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.Int);
      out.append(buf, res.ptr);
      return true;
    }
    case wire::kLitReal: rovel::ast::AppendRealG(out, v.Real); return true;
    case wire::kLitString: out.append(v.Str); return true;
    default: return false;
  }
}

// The value a literal stands for, as the row's record evaluates it; a string
// views the literal's bytes, which must outlive it.
template <typename L>
std::optional<rovel::Value> valueOfLiteral(const L& v) {
  switch (v.Kind) {
    case wire::kLitUndefined: return rovel::NewUndefinedValue();
    case wire::kLitError: return rovel::NewErrorValue();
    case wire::kLitBool: return rovel::NewBoolValue(v.Bool);
    case wire::kLitInt: return rovel::NewIntValue(v.Int);
    case wire::kLitReal: return rovel::NewRealValue(v.Real);
    case wire::kLitString: return rovel::NewSharedStringValue(nullptr, v.Str);
    default: return std::nullopt;
  }
}

// The scalar of a literal node; none for a node whose value the record must
// compute.
std::optional<wire::ScalarView> literalScalar(std::string_view node) {
  if (!wire::IsLiteralNode(node)) return std::nullopt;
  return wire::ScalarValue(node);
}

}  // namespace

template <typename Slot>
cellSlots<Slot>::cellSlots(const std::vector<std::string>& names) : slots_(names.size()), seen_(names.size()) {
  for (size_t i = 0; i < names.size(); i++) byName_[base::AsciiLower(names[i])].push_back(i);
}

template <typename Slot>
void cellSlots<Slot>::clear() {
  std::fill(seen_.begin(), seen_.end(), 0);
}

template <typename Slot>
bool cellSlots<Slot>::claim(std::string_view name, const Slot& slot, size_t at) {
  // Rows are outside input: the places remembered stay bounded.
  constexpr size_t kLastPlaces = 256;
  typename nameMap::const_iterator it;
  std::vector<lastName>& last = last_.v;
  if (at < last.size() && last[at].name == name) {
    it = last[at].it;
  } else {
    lowerInto(lower_, name);
    it = byName_.find(lower_);
    if (at < kLastPlaces) {
      if (at >= last.size()) last.resize(at + 1, lastName{std::string(), byName_.end()});
      last[at].name.assign(name);
      last[at].it = it;
    }
  }
  if (it == byName_.end()) return true;
  for (size_t i : it->second) {
    if (seen_[i]) return false;
    seen_[i] = 1;
    slots_[i] = slot;
  }
  return true;
}

template class cellSlots<std::string_view>;
template class cellSlots<rovel::parser::OldLiteral>;

namespace {

// The cells of a matched row: "undefined" where the row lacks the name, else
// the literal scalarOf(slot) gives; false where it gives none.
template <typename Slot, typename ScalarOf>
bool slotCells(const std::vector<Slot>& slots, const std::vector<uint8_t>& seen, std::vector<std::string>& row,
               ScalarOf scalarOf) {
  row.resize(slots.size());
  for (size_t i = 0; i < slots.size(); i++) {
    row[i].clear();
    if (!seen[i]) {
      row[i].append("undefined");
      continue;
    }
    auto v = scalarOf(slots[i]);
    if (!v || !appendLiteral(row[i], *v)) return false;
  }
  return true;
}

std::optional<rovel::parser::OldLiteral> sameLiteral(const rovel::parser::OldLiteral& l) { return l; }

}  // namespace

bool wireCellReader::match(std::string_view row) {
  clear();
  // A row carrying its own name table walks like an inline one, but the row
  // decoder refuses it: the record path would fail on it.
  if (row.size() < 3 || (static_cast<uint8_t>(row[2]) & wire::FlagStandalone) != 0) return false;
  bool plain = true;
  size_t at = 0;
  const bool walked = wire::Ad(row).ForEachNameNode([&](std::string_view name, std::string_view node) {
    // Any value that is not a literal may read other attributes: the record
    // path checks what it reads.
    if (!asciiOnly(name) || !wire::IsLiteralNode(node) || !claim(name, node, at++)) {
      plain = false;
      return false;
    }
    return true;
  });
  return walked && plain;
}

bool wireCellReader::cells(std::vector<std::string>& row) const { return slotCells(slots_, seen_, row, literalScalar); }

std::optional<rovel::Value> wireCellReader::value(size_t i) const {
  if (!seen_[i]) return rovel::NewUndefinedValue();
  auto v = literalScalar(slots_[i]);
  if (!v) return std::nullopt;
  return valueOfLiteral(*v);
}

bool oldTextCellReader::match(std::string_view row) {
  clear();
  if (!(bracketed_ ? rovel::parser::ReadBracketedLiterals(row, attrs_) : rovel::parser::ReadOldLiterals(row, attrs_)))
    return false;
  size_t at = 0;
  for (const auto& a : attrs_)
    if (!claim(a.Name, a.Value, at++)) return false;
  return true;
}

bool oldTextCellReader::cells(std::vector<std::string>& row) const { return slotCells(slots_, seen_, row, sameLiteral); }

std::optional<rovel::Value> oldTextCellReader::value(size_t i) const {
  if (!seen_[i]) return rovel::NewUndefinedValue();
  return valueOfLiteral(slots_[i]);
}

namespace {

std::vector<std::string> recordCells(const rovel::Rovel& rec, const std::vector<std::string>& names) {
  std::vector<std::string> row;
  row.reserve(names.size());
  for (const auto& n : names) row.push_back(valueDisplay(rec.EvaluateAttr(n)));
  return row;
}

// The rows DISTINCT * keeps: the first of each bracketed text with its private
// attributes, the text the record path compares, written from the bytes where
// that text is sure and from the decoded record elsewhere.
base::Result<std::vector<size_t>> distinctRows(const keptRows& rows) {
  // Every text in one buffer first, so that the set can view them.
  std::string texts;
  std::vector<size_t> ends;
  ends.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    if (!rovel::collections::AppendRecordTextWire(texts, rows.row(i), nullptr, true)) {
      VELMAR_ASSIGN_OR_RETURN(auto rec, decodeRow(rows.row(i)));
      texts.append(rec->StringWithPrivate());
    }
    ends.push_back(texts.size());
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(rows.size());
  std::vector<size_t> kept;
  for (size_t i = 0; i < rows.size(); i++) {
    const size_t start = i == 0 ? 0 : ends[i - 1];
    if (seen.insert(std::string_view(texts).substr(start, ends[i] - start)).second) kept.push_back(i);
  }
  return kept;
}

// The stable order of the rows under ORDER BY terms that each name an
// attribute: a key is the row's literal, or its record's value where the reader
// declines the row.
template <typename Reader>
base::Result<std::vector<size_t>> orderedRows(const keptRows& rows, const std::vector<OrderTerm>& terms) {
  std::vector<std::string> names;
  for (const auto& t : terms) names.push_back(t.Item.Col);
  Reader reader(names);
  const size_t m = names.size();
  // String keys view rows' bytes, which stay put until the order is taken.
  std::vector<rovel::Value> keys(rows.size() * m);
  for (size_t i = 0; i < rows.size(); i++) {
    bool plain = reader.match(rows.row(i));
    for (size_t t = 0; t < m && plain; t++) {
      auto v = reader.value(t);
      if (v) {
        keys[i * m + t] = std::move(*v);
      } else {
        plain = false;
      }
    }
    if (plain) continue;
    VELMAR_ASSIGN_OR_RETURN(auto rec, rows.record(i));
    for (size_t t = 0; t < m; t++) keys[i * m + t] = rec->EvaluateAttr(names[t]);
  }
  return sortedOrder(keys, terms);
}

// The names of one encoded row, in order; false where the row's record decides
// them (bytes it cannot walk, a name beyond ASCII).
bool wireNames(std::string_view row, std::vector<std::string_view>& out) {
  bool plain = true;
  const bool walked = wire::Ad(row).ForEachNameNode([&](std::string_view name, std::string_view) {
    if (!asciiOnly(name)) {
      plain = false;
      return false;
    }
    out.push_back(name);
    return true;
  });
  return walked && plain;
}

// The same of a bracketed record text; false where the literal reader declines it.
bool bracketedNames(std::string_view row, std::vector<std::string_view>& out) {
  thread_local std::vector<rovel::parser::OldLiteralAttr> attrs;
  if (!rovel::parser::ReadBracketedLiterals(row, attrs)) return false;
  for (const auto& a : attrs) out.push_back(a.Name);
  return true;
}

// The result of SELECT * over the kept rows: the headings (the key, then every
// other name of any row, sorted) and each row's cells, read by a reader that
// makeReader builds over the headings, or from the row's record where the names
// or the reader decline the row, as the record path renders it.
template <typename Names, typename MakeReader>
base::Status starCells(const keptRows& rows, const std::string& keyAttr, Result& res, Names namesOf,
                       MakeReader makeReader) {
  std::set<std::string, std::less<>> names;
  std::vector<rovel::RovelPtr> slow(rows.size());  // rows read as records
  bool allSlow = false;
  std::vector<std::string_view> rowNames;
  // The names of the last row taken on the plain path, as it holds them:
  // a row naming the same has the same verdict, and its names are in.
  std::vector<std::string_view> lastPlain, held;
  for (size_t i = 0; i < rows.size(); i++) {
    rowNames.clear();
    bool plain = namesOf(rows.row(i), rowNames);
    if (plain && !lastPlain.empty() && rowNames == lastPlain) continue;
    // A name written twice in any case: the record decides which entry counts.
    if (plain) {
      held.assign(rowNames.begin(), rowNames.end());
      std::sort(rowNames.begin(), rowNames.end(),
                [](std::string_view a, std::string_view b) { return compareFolded(a, b) < 0; });
      for (size_t k = 1; k < rowNames.size() && plain; k++)
        if (compareFolded(rowNames[k - 1], rowNames[k]) == 0) plain = false;
    }
    if (plain) {
      for (std::string_view name : rowNames)
        if (!base::AsciiEqualFold(name, keyAttr) && !names.contains(name)) names.emplace(name);
      lastPlain.swap(held);
      continue;
    }
    VELMAR_ASSIGN_OR_RETURN(slow[i], rows.record(i));
    for (auto& name : slow[i]->GetAttributes()) {
      if (!asciiOnly(name)) allSlow = true;
      if (rovel::foldCompare(name, keyAttr) == 0) continue;
      names.insert(std::move(name));
    }
  }
  res.Columns.reserve(names.size() + 1);
  res.Columns.emplace_back(keyAttr);
  res.Columns.insert(res.Columns.end(), names.begin(), names.end());
  res.Star = true;
  auto m = makeReader(res.Columns);
  res.Rows.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    std::vector<std::string> cells;
    if (allSlow || slow[i] || !m.read(rows.row(i), cells)) {
      if (!slow[i]) {
        VELMAR_ASSIGN_OR_RETURN(slow[i], rows.record(i));
      }
      cells = recordCells(*slow[i], res.Columns);
      slow[i].reset();
    }
    res.Rows.push_back(std::move(cells));
  }
  return {};
}

// DISTINCT, then ORDER BY, then LIMIT, as the record path takes them, over the
// kept rows and the cells read so far (one row each, or none yet); only the
// kept rows' bytes stay.
template <typename Reader>
base::Status distinctOrderLimit(const Statement& s, keptRows& rows, std::vector<std::vector<std::string>>& cells) {
  if (!s.Distinct && s.OrderBy.empty()) return {};
  if (s.Distinct) {  // here only under *: no cells are read yet
    VELMAR_ASSIGN_OR_RETURN(auto kept, distinctRows(rows));
    rows.keep(kept);
  }
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  if (!s.OrderBy.empty()) {
    VELMAR_ASSIGN_OR_RETURN(order, orderedRows<Reader>(rows, s.OrderBy));
  }
  if (s.Limit >= 1 && static_cast<uint64_t>(s.Limit) < order.size()) order.resize(static_cast<size_t>(s.Limit));
  rows.keep(order);
  if (!cells.empty()) permute(cells, order);
  return {};
}

// Whether the cells path may take a statement's ORDER BY: attributes only, in
// ASCII (names beyond it fold by other rules than the readers').
bool plainOrder(const Statement& s) {
  for (const auto& t : s.OrderBy)
    if (!plainColumn(t.Item) || !asciiOnly(t.Item.Col)) return false;
  return true;
}

}  // namespace

base::Result<std::optional<Result>> Executor::selectWireCells(const Statement& s, int64_t readLimit) {
  if (rowCellsOff || explain || !s.AsOf.empty() || !wireEligible(s.Table)) return std::optional<Result>();
  const bool star = s.Items.size() == 1 && s.Items[0].Star;
  // DISTINCT over columns is a grouping, handled elsewhere; ORDER BY terms other
  // than attributes are evaluated on records.
  if ((s.Distinct && !star) || !plainOrder(s)) return std::optional<Result>();
  std::vector<std::string> attrs;
  if (!star) {
    auto a = projectionAttrs(s);
    if (!a) return std::optional<Result>();
    attrs = std::move(*a);
  }
  // Names beyond ASCII fold by other rules than the matcher's.
  if (!asciiOnly(keyAttr)) return std::optional<Result>();
  std::vector<std::string> cols;  // the attribute each cell reads
  for (const auto& it : s.Items) {
    if (it.Star) continue;
    if (!asciiOnly(it.Col)) return std::optional<Result>();
    cols.push_back(it.Col);
  }

  Result res;
  res.IsSelect = true;
  auto rows = std::make_shared<keptRows>();
  std::optional<wireCellReader> matcher;
  if (!star) {
    for (const auto& it : s.Items) res.Columns.push_back(it.Header());
    matcher.emplace(cols);
  }
  std::optional<base::Error> stop;
  const size_t cap = readLimit >= 1 ? static_cast<size_t>(readLimit) : SIZE_MAX;
  auto st = queryRowsWire(
      s.Table, s.Where, attrs, readLimit,
      [&](std::string_view row) {
        if (stop || rows->size() >= cap) return true;
        rows->add(row);
        if (star) return true;
        std::vector<std::string> cells;
        if (!matcher->read(row, cells)) {
          auto rec = decodeRow(row);
          if (!rec) {
            stop = rec.error();
            return true;
          }
          if (!selfContained(rec->get())) {
            stop = ErrProjectedWireMissingRef;
            return true;
          }
          cells = recordCells(**rec, cols);
        }
        res.Rows.push_back(std::move(cells));
        return true;
      },
      {}, true);
  if (!st) return std::unexpected(st.error());
  if (stop) return std::unexpected(*stop);

  VELMAR_TRY(holdOrdering(s, rows->size()));
  VELMAR_TRY(distinctOrderLimit<wireCellReader>(s, *rows, res.Rows));

  if (star) {
    auto m = [](const std::vector<std::string>& cols) { return wireCellReader(cols); };
    VELMAR_TRY(starCells(*rows, keyAttr, res, wireNames, m));
    res.Ads = laterRecords(rows);
    return std::optional<Result>(std::move(res));
  }

  res.Projected = projectedLater([rows]() -> const std::vector<rovel::RovelPtr>& { return rows->decoded(); },
                                 res.Columns, cols, rows->size(), recordAt(rows));
  res.Ads = laterRecords(rows);
  return std::optional<Result>(std::move(res));
}

base::Result<std::optional<Result>> Executor::selectTextCells(const Statement& s, int64_t readLimit) {
  if (rowCellsOff || explain || isArchive(s.Table) || !plainOrder(s)) return std::optional<Result>();
  if (s.Items.size() == 1 && s.Items[0].Star) return selectTextStar(s, readLimit);
  auto attrs = projectionAttrs(s);
  if (!attrs) return std::optional<Result>();
  std::vector<std::string> cols;  // the attribute each cell reads
  for (const auto& it : s.Items) {
    if (!asciiOnly(it.Col)) return std::optional<Result>();
    cols.push_back(it.Col);
  }

  Result res;
  res.IsSelect = true;
  for (const auto& it : s.Items) res.Columns.push_back(it.Header());
  auto rows = std::make_shared<keptRows>();
  rows->form = rowForm::oldText;
  oldTextCellReader reader(cols);
  std::optional<base::Error> stop;
  const size_t cap = readLimit >= 1 ? static_cast<size_t>(readLimit) : SIZE_MAX;
  auto onRow = [&](std::string_view row) {
    if (stop || rows->size() >= cap) return true;
    if (auto h = holdRow(row.size(), s.Table); !h) {
      stop = std::move(h.error());
      return false;
    }
    rows->add(row);
    std::vector<std::string> cells;
    if (!reader.read(row, cells)) {
      auto rec = parseOldRow(row);
      if (!rec) {
        stop = rec.error();
        return true;
      }
      cells = recordCells(**rec, cols);
    }
    res.Rows.push_back(std::move(cells));
    return true;
  };
  const std::string_view constraint = constraintOf(s.Where);
  const int32_t lim = protocolLimit(readLimit);
  auto st = dbrpc::QueryRawProjectRefsStream(c, ctx(), s.Table, constraint, lim, onRow, *attrs);
  if (!st && base::Is(st.error(), dbrpc::ErrNoRefsProjection) && rows->size() == 0 && !stop)
    st = dbrpc::QueryRawProjectStream(c, ctx(), s.Table, constraint, lim, onRow, *attrs);
  if (!st) return std::unexpected(st.error());
  if (stop) return std::unexpected(*stop);
  VELMAR_TRY(holdOrdering(s, rows->size()));
  VELMAR_TRY(distinctOrderLimit<oldTextCellReader>(s, *rows, res.Rows));

  res.Projected = projectedLater([rows]() -> const std::vector<rovel::RovelPtr>& { return rows->decoded(); },
                                 res.Columns, cols, rows->size(), recordAt(rows));
  res.Ads = laterRecords(rows);
  return std::optional<Result>(std::move(res));
}

// SELECT * as the record path reads it where rows do not come in wire form:
// whole records as bracketed texts. DISTINCT compares texts of the records only
// the wire rows can write, an open transaction reads through itself, and AS OF
// through its own call; those stay on the record path.
base::Result<std::optional<Result>> Executor::selectTextStar(const Statement& s, int64_t readLimit) {
  if (s.Distinct || !s.AsOf.empty() || txReads(s.Table) || !asciiOnly(keyAttr)) return std::optional<Result>();
  Result res;
  res.IsSelect = true;
  auto rows = std::make_shared<keptRows>();
  rows->form = rowForm::bracketed;
  const size_t cap = readLimit >= 1 ? static_cast<size_t>(readLimit) : SIZE_MAX;
  std::optional<base::Error> stop;
  VELMAR_TRY(dbrpc::QueryTableStream(c, ctx(), s.Table, constraintOf(s.Where), protocolLimit(readLimit),
                                     [&](std::string_view t) {
                                       if (rows->size() >= cap) return true;
                                       if (auto h = holdRow(t.size(), s.Table); !h) {
                                         stop = std::move(h.error());
                                         return false;
                                       }
                                       rows->add(t);
                                       return true;
                                     }));
  if (stop) return std::unexpected(*stop);
  std::vector<std::vector<std::string>> none;
  VELMAR_TRY(holdOrdering(s, rows->size()));
  VELMAR_TRY(distinctOrderLimit<bracketedCellReader>(s, *rows, none));
  auto m = [](const std::vector<std::string>& cols) { return bracketedCellReader(cols); };
  VELMAR_TRY(starCells(*rows, keyAttr, res, bracketedNames, m));
  res.Ads = laterRecords(rows);
  return std::optional<Result>(std::move(res));
}

}  // namespace repl
