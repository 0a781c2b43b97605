/*
 * Packs query results into column blocks and unpacks them again. A block holds a kind, a validity
 * bitmap, the values of the column's most frequent scalar kind packed densely, and a list of
 * exceptions with the row and tagged value of each remaining cell. The encoder gathers rows from
 * addRow, or column batches from addBatch, until a row or byte limit is met, then builds a frame
 * and passes it to write_. The two inputs have separate pending buffers and rows can stay in them,
 * so flushRows or flushColumns must follow the last input, and also come before a switch from one
 * to the other if row order matters. The decoder checks the counts it reads against the bytes left
 * before it allocates for them.
 */
#include "rovel/dbrpc/value_batch.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>

#include "rovel/collections/query/query_phases.h"
#include "rovel/db/raw.h"
#include "rovel/text.h"

namespace rovel::dbrpc {

using db::CellKind;
using collections::Phase;
using collections::QueryPhases;

std::string_view String(ValueKind k) {
  switch (k) {
    case ValueKind::Int: return "int";
    case ValueKind::Real: return "real";
    case ValueKind::Bool: return "bool";
    case ValueKind::String: return "string";
    case ValueKind::StringDict: return "string-dict";
    default: return "none";
  }
}

namespace {

// These values go on the wire. appendExcValue and batchCells::exc write them and readExcValue
// reads them, so the three must change together.
constexpr uint8_t kTagUndefined = 0, kTagError = 1, kTagInt = 2, kTagReal = 3, kTagBool = 4, kTagString = 5,
                  kTagNonScalar = 6;

void putLE64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}

// Works from the high byte down; the cast to unsigned keeps bytes from 0x80 up from sign-extending
// into the rest.
uint64_t loadLE64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// Seven bits to a byte, lowest group first, with the top bit set while more follow: 300 becomes ac
// 02.
void putUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Has to agree with putUvarint: 127 takes one byte, 128 takes two.
int64_t uvarintLen(uint64_t v) {
  int64_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// A list's or record's text as an exception cell carries it.
std::string nonScalarText(const Value& v) {
  // When the value cannot be unparsed, its String() form stands in, so the cell still has a text.
  if (auto t = UnparseValue(v)) return std::move(*t);
  return v.String();
}

CellKind cellKindOf(const Value& v) {
  switch (v.valueType) {
    case ValueType::Undefined: return CellKind::Missing;
    case ValueType::Integer: return CellKind::Integer;
    case ValueType::Real: return CellKind::Real;
    case ValueType::Boolean: return CellKind::Boolean;
    case ValueType::String: return CellKind::String;
    // Errors, lists and records all land here; they have no dense form and travel as exceptions.
    default: return CellKind::Other;
  }
}

// The column kind a dense cell of cell kind k has; None for the others.
ValueKind denseKindOf(CellKind k) {
  switch (k) {
    case CellKind::Integer: return ValueKind::Int;
    case CellKind::Real: return ValueKind::Real;
    case CellKind::Boolean: return ValueKind::Bool;
    case CellKind::String: return ValueKind::String;
    default: return ValueKind::None;
  }
}

// Rounds up to whole bytes: 8 rows take 1 byte, 9 take 2, none take 0.
int64_t bitmapLen(int64_t rows) { return (rows + 7) / 8; }

// The cells of one pending column of the row input.
struct valueCells {
  const std::vector<Value>& v;
  CellKind kind(int64_t r) const { return cellKindOf(v[static_cast<size_t>(r)]); }
  // intVal also holds a real's bit pattern and a boolean's 0 or 1, so one accessor serves the
  // three kinds.
  uint64_t num(int64_t r) const { return static_cast<uint64_t>(v[static_cast<size_t>(r)].intVal); }
  std::string_view str(int64_t r) const { return v[static_cast<size_t>(r)].StringView(); }
  void exc(std::string& out, int64_t r) const { appendExcValue(out, v[static_cast<size_t>(r)]); }
};

// The cells of rows [first, first + R) of one column of a column batch; a
// column the batch lacks has only missing cells.
struct batchCells {
  // Null for a column the batch lacks. kind() then answers Missing, and num() and str(), which do
  // not test for null, are called only for cells of other kinds.
  const db::Column* col;
  int64_t first;
  CellKind kind(int64_t r) const { return col ? col->Kind[static_cast<size_t>(first + r)] : CellKind::Missing; }
  uint64_t num(int64_t r) const { return col->Num[static_cast<size_t>(first + r)]; }
  std::string_view str(int64_t r) const { return col->Str[static_cast<size_t>(first + r)]; }
  // Writes the same layout as appendExcValue, so the decoder reads frames from row input and from
  // column input alike.
  void exc(std::string& out, int64_t r) const {
    switch (kind(r)) {
      case CellKind::Missing: out.push_back(static_cast<char>(kTagUndefined)); return;
      case CellKind::Integer:
        out.push_back(static_cast<char>(kTagInt));
        putLE64(out, num(r));
        return;
      case CellKind::Real:
        out.push_back(static_cast<char>(kTagReal));
        putLE64(out, num(r));
        return;
      case CellKind::Boolean:
        out.push_back(static_cast<char>(kTagBool));
        out.push_back(num(r) != 0 ? 1 : 0);
        return;
      case CellKind::String:
        out.push_back(static_cast<char>(kTagString));
        putStr(out, str(r));
        return;
      case CellKind::Other:
        // A list or record carries its text; an error carries none.
        if (!str(r).empty()) {
          out.push_back(static_cast<char>(kTagNonScalar));
          putStr(out, str(r));
          return;
        }
        out.push_back(static_cast<char>(kTagError));
        return;
      default: out.push_back(static_cast<char>(kTagError)); return;
    }
  }
};

}  // namespace

// ---- client model ----

Value ValueColumn::denseAt(size_t i) const {
  // The bitmap and the dense values arrive separately, so a valid row may point past the values;
  // it then reads as an error value. Plain and dictionary strings share Strs, since decoding has
  // already resolved the codes.
  switch (Kind) {
    case ValueKind::Int: return i < Ints.size() ? NewIntValue(Ints[i]) : NewErrorValue();
    case ValueKind::Real: return i < Reals.size() ? NewRealValue(Reals[i]) : NewErrorValue();
    case ValueKind::Bool: return i < Bools.size() ? NewBoolValue(Bools[i]) : NewErrorValue();
    case ValueKind::String:
    case ValueKind::StringDict: return i < Strs.size() ? NewStringValue(Strs[i]) : NewErrorValue();
    default: return NewErrorValue();
  }
}

// Appends to dst without clearing it. Two cursors move forward together, one through the dense
// values and one through the exceptions, which must be in ascending row order. With rows 0 and 2
// valid and an exception for row 1, the result is dense value 0, the exception, dense value 1.
std::vector<Value>& ValueColumn::Values(int64_t rows, std::vector<Value>& dst) const {
  size_t dense = 0, e = 0;
  dst.reserve(dst.size() + static_cast<size_t>(std::max<int64_t>(rows, 0)));
  for (int64_t r = 0; r < rows; ++r) {
    if (valid(r)) {
      dst.push_back(denseAt(dense++));
      continue;
    }
    while (e < Exceptions.size() && Exceptions[e].Row < r) ++e;
    // Entries for lower rows have been passed over by now, such as one for a row that was valid or
    // a repeat of a row already filled.
    if (e < Exceptions.size() && Exceptions[e].Row == r) {
      dst.push_back(Exceptions[e++].Value);
    } else {
      // A row that is neither valid nor listed reads as undefined.
      dst.push_back(NewUndefinedValue());
    }
  }
  return dst;
}

Value ValueBatch::ValueAt(int64_t col, int64_t row) const {
  if (col < 0 || static_cast<size_t>(col) >= Cols.size() || row < 0 || row >= Rows) return NewErrorValue();
  const ValueColumn& c = Cols[static_cast<size_t>(col)];
  if (c.valid(row)) {
    // The dense index of a row is the number of valid rows before it. For row 10 that is the set
    // bits of byte 0 plus those of byte 1 under the mask 3, which covers rows 8 and 9. The count
    // restarts for each call, so Column is cheaper for reading a whole column.
    size_t before = 0;
    const auto* v = reinterpret_cast<const uint8_t*>(c.Valid.data());
    const size_t whole = static_cast<size_t>(row) / 8;
    for (size_t i = 0; i < whole; ++i) before += static_cast<size_t>(std::popcount(v[i]));
    before += static_cast<size_t>(std::popcount(static_cast<uint8_t>(v[whole] & ((1u << (row % 8)) - 1))));
    return c.denseAt(before);
  }
  // The binary search depends on ascending rows, the order in which writeColumn lists them. Of
  // several entries for one row it finds the first, as Values does.
  auto it = std::lower_bound(c.Exceptions.begin(), c.Exceptions.end(), row,
                             [](const ValueException& e, int64_t r) { return e.Row < r; });
  if (it != c.Exceptions.end() && it->Row == row) return it->Value;
  return NewUndefinedValue();
}

std::vector<Value>& ValueBatch::Column(int64_t col, std::vector<Value>& dst) const {
  // An unknown column leaves dst as it was, with nothing appended.
  if (col < 0 || static_cast<size_t>(col) >= Cols.size()) return dst;
  return Cols[static_cast<size_t>(col)].Values(Rows, dst);
}

// ---- exception cells ----

void appendExcValue(std::string& buf, const Value& v) {
  switch (v.valueType) {
    case ValueType::Undefined: buf.push_back(static_cast<char>(kTagUndefined)); return;
    case ValueType::Integer:
      buf.push_back(static_cast<char>(kTagInt));
      putLE64(buf, static_cast<uint64_t>(v.intVal));
      return;
    case ValueType::Real:
      buf.push_back(static_cast<char>(kTagReal));
      // For a real, intVal is the bit pattern, which readExcValue turns back with a bit_cast, so
      // the value survives exactly.
      putLE64(buf, static_cast<uint64_t>(v.intVal));
      return;
    case ValueType::Boolean:
      buf.push_back(static_cast<char>(kTagBool));
      buf.push_back(v.intVal != 0 ? 1 : 0);
      return;
    case ValueType::String:
      buf.push_back(static_cast<char>(kTagString));
      putStr(buf, v.StringView());
      return;
    case ValueType::List:
    case ValueType::Rovel:
      buf.push_back(static_cast<char>(kTagNonScalar));
      putStr(buf, nonScalarText(v));
      return;
    default: buf.push_back(static_cast<char>(kTagError)); return;
  }
}

// Ok stays false for an unknown tag or when the reader runs short. A list or record comes back as
// a string holding its text, and NonScalar is what tells it from a real string.
ExcValue readExcValue(reader& r) {
  ExcValue out;
  const uint8_t tag = r.u8();
  switch (tag) {
    case kTagUndefined: break;
    case kTagError: out.Value = NewErrorValue(); break;
    case kTagInt: out.Value = NewIntValue(static_cast<int64_t>(r.u64())); break;
    case kTagReal: out.Value = NewRealValue(std::bit_cast<double>(r.u64())); break;
    case kTagBool: out.Value = NewBoolValue(r.u8() != 0); break;
    case kTagString: out.Value = NewStringValue(r.strView()); break;
    case kTagNonScalar:
      out.Value = NewStringValue(r.strView());
      out.NonScalar = true;
      break;
    default: return out;
  }
  out.Ok = !r.failed();
  // Drops whatever was built from a short read, so a failed result carries only a default value.
  if (!out.Ok) out.Value = Value();
  return out;
}

// ---- decoding ----

namespace {

// Takes n bytes off r, which must hold them.
std::string_view take(reader& r, size_t n) {
  // The view has to be taken before r is replaced, because rest() then starts after these bytes.
  std::string_view b = r.rest().substr(0, n);
  r = reader(r.rest().substr(n));
  return b;
}

// Reads n dense values in the layout writeColumn gives each kind. Kind 0 has no dense values, so
// any other count with it is refused.
bool decodeDense(reader& r, ValueColumn& c, uint8_t kind, int32_t n) {
  const auto count = static_cast<size_t>(n);
  switch (kind) {
    case 0: return n == 0;
    case 1:
    case 2: {
      // Dividing the bytes left cannot overflow as count * 8 might, and it runs before the resize,
      // so a large count in a short frame allocates nothing.
      if (count > r.remaining() / 8) return false;
      std::string_view raw = take(r, count * 8);
      if (kind == 1) {
        c.Ints.resize(count);
        for (size_t i = 0; i < count; ++i) c.Ints[i] = static_cast<int64_t>(loadLE64(raw.data() + 8 * i));
      } else {
        c.Reals.resize(count);
        for (size_t i = 0; i < count; ++i) c.Reals[i] = std::bit_cast<double>(loadLE64(raw.data() + 8 * i));
      }
      return true;
    }
    case 3: {
      std::string_view bits = r.strView();
      if (r.failed()) return false;
      // Bits beyond the string read false; their count is still held to
      // what the frame could have carried.
      if (count / 8 > bits.size() + r.remaining()) return false;
      c.Bools.resize(count);
      for (size_t k = 0; k < count; ++k)
        c.Bools[k] = k / 8 < bits.size() && ((static_cast<uint8_t>(bits[k / 8]) >> (k % 8)) & 1) != 0;
      return true;
    }
    case 4:
      // Each string has at least its four length bytes, which bounds count before the resize.
      if (count > r.remaining() / 4) return false;
      c.Strs.resize(count);
      for (size_t i = 0; i < count; ++i) c.Strs[i] = r.strView();
      return !r.failed();
    case 5: {
      const int32_t d = r.i32();
      if (r.failed() || d < 0 || static_cast<size_t>(d) > r.remaining() / 4) return false;
      // Kept per thread so that its capacity is reused from column to column. Each call refills
      // every entry before a code is looked up, so nothing from an earlier frame shows through.
      thread_local std::vector<std::string_view> dict;
      dict.resize(static_cast<size_t>(d));
      for (auto& s : dict) s = r.strView();
      // A code takes at least one byte, so more codes than bytes left cannot be genuine.
      if (r.failed() || count > r.remaining()) return false;
      c.Strs.resize(count);
      for (size_t i = 0; i < count; ++i) {
        const uint64_t code = r.uvarint();
        // Codes index the dictionary from 0, so with an empty dictionary any code is refused.
        if (r.failed() || code >= dict.size()) return false;
        c.Strs[i] = dict[code];
      }
      return true;
    }
    default: return false;
  }
}

}  // namespace

// b can be reused from call to call: its vectors are cleared, not replaced. After a false result
// it may be partly filled and must not be read. Bytes after the last column are left in r for the
// caller.
bool decodeValueBatch(reader& r, ValueBatch& b) {
  const int32_t rows = r.i32();
  const int32_t cols = r.i32();
  if (r.failed() || rows < 0 || cols < 0) return false;
  // A column block takes at least 13 bytes, and a row at least a validity
  // bit in every column, so neither count can outgrow the frame.
  if (static_cast<size_t>(cols) > r.remaining() / 13) return false;
  if (static_cast<size_t>(rows) / 8 > r.remaining()) return false;
  b.Rows = rows;
  b.Cols.resize(static_cast<size_t>(cols));
  for (auto& c : b.Cols) {
    const uint8_t kind = r.u8();
    c.Valid = r.strView();
    c.Ints.clear();
    c.Reals.clear();
    c.Bools.clear();
    c.Strs.clear();
    c.Exceptions.clear();
    // An unknown kind is stored as None, but decodeDense is given the raw byte and refuses it, so
    // the batch as a whole fails.
    c.Kind = kind <= 5 ? static_cast<ValueKind>(kind) : ValueKind::None;
    const int32_t n = r.i32();
    if (r.failed() || n < 0 || !decodeDense(r, c, kind, n)) return false;
    const int32_t e = r.i32();
    // An exception takes at least 5 bytes, four for the row and one for the tag.
    if (r.failed() || e < 0 || static_cast<size_t>(e) > r.remaining() / 5) return false;
    c.Exceptions.reserve(static_cast<size_t>(e));
    for (int32_t i = 0; i < e; ++i) {
      const int32_t row = r.i32();
      ExcValue v = readExcValue(r);
      if (!v.Ok) return false;
      c.Exceptions.push_back(ValueException{row, std::move(v.Value), v.NonScalar});
    }
  }
  return !r.failed();
}

// ---- encoding ----

namespace {

// is_transparent lets the set be searched with a string_view, without building a string first.
// That works because the standard gives a string and a view of the same text equal hashes.
struct svHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

}  // namespace

// Working storage that is reused for column after column, to save allocations. The dictionary
// members hold views of the cells being written, so they mean something only during one
// writeColumn call, which clears them before building the next dictionary.
struct valueEncoder::scratch {
  std::vector<int64_t> excRows;
  absl::flat_hash_map<std::string_view, uint32_t> dictIndex;
  std::vector<uint32_t> dictCodes;
  std::vector<std::string_view> dictStrs;
  // Copies of strings the pending column rows hold, shared by equal content.
  std::unordered_set<std::string, svHash, std::equal_to<>> owned;
  // Each copy sits behind a pointer because acc_ holds views of it: a short string keeps its text
  // inside the object, which would move when the vector grows.
  std::vector<std::unique_ptr<std::string>> spill;  // copies owned had no room for
  scratch() {
    dictIndex.reserve(16);
    owned.reserve(64);
  }
};

namespace {

// Limits how many distinct strings stay in owned, which is not emptied between frames. It counts
// strings, not bytes.
constexpr size_t kOwnedMax = 4096;

// One column block of R rows.
template <class Cells>
void writeColumn(std::string& out, int64_t R, const Cells& cells, bool dict, std::vector<int64_t>& excRows,
                 absl::flat_hash_map<std::string_view, uint32_t>& dictIndex, std::vector<uint32_t>& dictCodes,
                 std::vector<std::string_view>& dictStrs) {
  int64_t counts[6] = {};
  for (int64_t r = 0; r < R; ++r) {
    const auto k = static_cast<uint8_t>(cells.kind(r));
    // Kind codes from 6 up are left uncounted, so they cannot become the dense kind and their
    // cells go out as exceptions.
    if (k < 6) ++counts[k];
  }
  // The largest count wins, the lower code on a tie.
  ValueKind kind = ValueKind::None;
  int64_t best = 0;
  for (CellKind k : {CellKind::Integer, CellKind::Real, CellKind::Boolean, CellKind::String}) {
    // The strict comparison settles ties: with 2 integers and 2 strings, the integers are dense
    // and the strings become exceptions.
    if (counts[static_cast<uint8_t>(k)] > best) {
      best = counts[static_cast<uint8_t>(k)];
      kind = denseKindOf(k);
    }
  }
  // Fixed before kind may turn into StringDict, whose cells are still of kind String. For None the
  // value is not used.
  const CellKind denseCell = kind == ValueKind::Int    ? CellKind::Integer
                             : kind == ValueKind::Real ? CellKind::Real
                             : kind == ValueKind::Bool ? CellKind::Boolean
                                                       : CellKind::String;
  const int64_t n = best;
  if (kind == ValueKind::String && dict) {
    dictIndex.clear();
    dictCodes.clear();
    dictStrs.clear();
    // Estimates of the two string forms, each text charged its size plus 2. Three rows of "ab"
    // give 12 plain against 4 + 3 = 7 coded, so the dictionary wins; when no text repeats, the
    // codes only add to the size and the plain form stays.
    int64_t plain = 0, coded = 0;
    for (int64_t r = 0; r < R; ++r) {
      if (cells.kind(r) != CellKind::String) continue;
      const std::string_view s = cells.str(r);
      plain += static_cast<int64_t>(s.size()) + 2;
      auto [it, fresh] = dictIndex.try_emplace(s, static_cast<uint32_t>(dictStrs.size()));
      if (fresh) {
        dictStrs.push_back(s);
        coded += static_cast<int64_t>(s.size()) + 2;
      }
      // One code for each string row, in row order, so the writing loop below can take them one
      // after another.
      dictCodes.push_back(it->second);
      coded += uvarintLen(it->second);
    }
    if (n > 0 && coded < plain) kind = ValueKind::StringDict;
  }
  out.push_back(static_cast<char>(kind));
  const int64_t v = bitmapLen(R);
  putU32(out, static_cast<uint32_t>(v));
  // The bitmap is written as zeros and filled in as the rows are visited. It is addressed by
  // offset because out may reallocate as it grows, which would leave a pointer dangling.
  const size_t vpos = out.size();
  out.append(static_cast<size_t>(v), '\0');
  excRows.clear();
  auto mark = [&](int64_t r) { out[vpos + static_cast<size_t>(r / 8)] |= static_cast<char>(1u << (r % 8)); };
  if (kind == ValueKind::None) {
    // With no dense kind the bitmap stays zero and every row is listed, so a column of missing
    // cells costs 5 bytes a row.
    putU32(out, 0);
    for (int64_t r = 0; r < R; ++r) excRows.push_back(r);
  } else {
    putU32(out, static_cast<uint32_t>(n));
    if (kind == ValueKind::Bool) {
      const int64_t bytes = bitmapLen(n);
      putU32(out, static_cast<uint32_t>(bytes));
      const size_t bpos = out.size();
      out.append(static_cast<size_t>(bytes), '\0');
      // Values are packed by their place among the dense cells, not by row: true, missing, true
      // gives the value byte 3 and the validity byte 5.
      int64_t k = 0;
      for (int64_t r = 0; r < R; ++r) {
        if (cells.kind(r) != denseCell) {
          excRows.push_back(r);
          continue;
        }
        mark(r);
        if (cells.num(r) != 0) out[bpos + static_cast<size_t>(k / 8)] |= static_cast<char>(1u << (k % 8));
        ++k;
      }
    } else if (kind == ValueKind::StringDict) {
      putU32(out, static_cast<uint32_t>(dictStrs.size()));
      for (auto s : dictStrs) putStr(out, s);
      size_t k = 0;
      for (int64_t r = 0; r < R; ++r) {
        if (cells.kind(r) != denseCell) {
          excRows.push_back(r);
          continue;
        }
        mark(r);
        putUvarint(out, dictCodes[k++]);
      }
    } else {
      for (int64_t r = 0; r < R; ++r) {
        if (cells.kind(r) != denseCell) {
          excRows.push_back(r);
          continue;
        }
        mark(r);
        if (kind == ValueKind::String) {
          putStr(out, cells.str(r));
        } else {
          putLE64(out, cells.num(r));
        }
      }
    }
  }
  putU32(out, static_cast<uint32_t>(excRows.size()));
  // The rows were collected in ascending order, which the readers of Exceptions depend on.
  for (int64_t r : excRows) {
    putU32(out, static_cast<uint32_t>(r));
    cells.exc(out, r);
  }
}

// Charges a cell at its size as an exception: four bytes of row, one of tag, then the payload. An
// integer comes to 4 + 1 + 8 = 13, and a string to its length plus 9, with intVal as the length.
// The same integer stored dense needs only 8.
int64_t valueBound(const Value& v) {
  switch (v.valueType) {
    case ValueType::Boolean: return 6;
    case ValueType::Integer:
    case ValueType::Real: return 13;
    case ValueType::String: return v.intVal + 9;
    case ValueType::List:
    case ValueType::Rovel: return static_cast<int64_t>(nonScalarText(v).size()) + 9;
    default: return 5;
  }
}

}  // namespace

valueEncoder::valueEncoder(size_t attrs, bool dict, uint64_t requestID, std::function<void(std::string)> write,
                           QueryPhases* phases)
    : c_(attrs),
      dict_(dict),
      budget_(valueBudget(static_cast<int64_t>(attrs))),
      id_(requestID),
      write_(std::move(write)),
      phases_(phases),
      cols_(attrs),
      acc_(std::make_unique<db::ColumnBatch>()),
      s_(std::make_unique<scratch>()) {
  // acc_ has one column per attribute from the start, however many columns an incoming batch
  // brings.
  acc_->Cols.resize(attrs);
}

valueEncoder::~valueEncoder() = default;

void valueEncoder::send() {
  // The callback receives a copy, so it may keep the string while frame_ is overwritten by the
  // next frame.
  write_(frame_);
}

// Charges one validity bit per column, rounded up to whole bytes, and 5 bytes for each value a
// short row lacks, since addRow pads it with undefined.
int64_t valueEncoder::rowBound(std::span<const Value> row) const {
  int64_t b = bitmapLen(static_cast<int64_t>(c_));
  for (size_t i = 0; i < c_; ++i) b += i < row.size() ? valueBound(row[i]) : 5;
  return b;
}

void valueEncoder::addRow(std::span<const Value> row) {
  const int64_t bound = rowBound(row);
  // Flushes before the row goes in, and only when others are pending, so a single row above the
  // budget still goes out, in a frame of its own.
  if (rows_ > 0 && bytes_ + bound > budget_) flushRows();
  for (size_t i = 0; i < c_; ++i) cols_[i].push_back(i < row.size() ? row[i] : Value());
  ++rows_;
  bytes_ += bound;
  ++added_;
  // The row limit is tested after adding, so pending rows do not stay at or above kValueBatchRows
  // between calls.
  if (rows_ >= kValueBatchRows) flushRows();
}

// Appends to the response head already in frame, then empties the pending rows. Clearing the
// columns keeps their capacity for the next frame.
void valueEncoder::encode(std::string& frame) {
  putU32(frame, static_cast<uint32_t>(rows_));
  putU32(frame, static_cast<uint32_t>(c_));
  for (const auto& col : cols_)
    writeColumn(frame, rows_, valueCells{col}, dict_, s_->excRows, s_->dictIndex, s_->dictCodes, s_->dictStrs);
  rows_ = 0;
  bytes_ = 0;
  for (auto& col : cols_) col.clear();
}

void valueEncoder::flushRows() {
  if (rows_ == 0) return;
  const auto m = QueryPhases::Mark(phases_);
  frame_ = resp(id_, kStatusItem);
  encode(frame_);
  // Recorded ahead of send, so time spent in write_ is not part of this measurement.
  QueryPhases::Record(phases_, Phase::Encode, m);
  send();
}

// The counterpart of valueBound for column batches. A cell of kind Other without text is charged 9
// although its bare error tag needs 5, which only makes the estimate larger.
int64_t valueEncoder::cellBound(const db::ColumnBatch& b, size_t c, int64_t row) const {
  if (c >= b.Cols.size()) return 5;
  const auto& col = b.Cols[c];
  switch (col.Kind[static_cast<size_t>(row)]) {
    case CellKind::Boolean: return 6;
    case CellKind::Integer:
    case CellKind::Real: return 13;
    case CellKind::String:
    case CellKind::Other: return static_cast<int64_t>(col.Str[static_cast<size_t>(row)].size()) + 9;
    default: return 5;
  }
}

int64_t valueEncoder::rowRangeBound(const db::ColumnBatch& b, int64_t row) const {
  int64_t n = bitmapLen(static_cast<int64_t>(c_));
  for (size_t c = 0; c < c_; ++c) n += cellBound(b, c, row);
  return n;
}

// Gives the same total as adding rowRangeBound over the range, but goes through it column by
// column.
int64_t valueEncoder::batchRangeBound(const db::ColumnBatch& b, int64_t first, int64_t end) const {
  int64_t n = bitmapLen(static_cast<int64_t>(c_)) * (end - first);
  for (size_t c = 0; c < c_; ++c) {
    if (c >= b.Cols.size()) {
      n += 5 * (end - first);
      continue;
    }
    for (int64_t r = first; r < end; ++r) n += cellBound(b, c, r);
  }
  return n;
}

// Finds how many rows from first on fit beside those pending, and the byte estimate for both
// together. The whole range is tried first; only if it is over budget are rows added one at a
// time. An End equal to first means that nothing fits until the pending rows are flushed.
valueEncoder::Take valueEncoder::batchTake(const db::ColumnBatch& b, int64_t first) const {
  const int64_t end = std::min(b.N, first + kValueBatchRows - accRows_);
  const int64_t whole = batchRangeBound(b, first, end);
  if (accBytes_ + whole <= budget_) return {end, accBytes_ + whole};
  Take t{first, accBytes_};
  while (t.End < end) {
    const int64_t rb = rowRangeBound(b, t.End);
    // The first row of an empty frame is taken whatever its size, otherwise a row above the budget
    // would keep addBatch looping for ever.
    const bool firstOfFrame = accRows_ == 0 && t.End == first;
    if (!firstOfFrame && t.Bytes + rb > budget_) break;
    t.Bytes += rb;
    ++t.End;
  }
  return t;
}

// Copies rows into acc_, texts included, so pending rows do not depend on b after addBatch
// returns.
void valueEncoder::accumulate(const db::ColumnBatch& b, int64_t first, int64_t end) {
  const auto from = static_cast<size_t>(first), to = static_cast<size_t>(end);
  for (size_t c = 0; c < c_; ++c) {
    db::Column& dst = acc_->Cols[c];
    if (c >= b.Cols.size()) {
      // Kind, Num and Str each get an entry per row even where there is no value, because they are
      // indexed by the same row number.
      dst.Kind.insert(dst.Kind.end(), to - from, CellKind::Missing);
      dst.Num.insert(dst.Num.end(), to - from, 0);
      dst.Str.insert(dst.Str.end(), to - from, std::string_view());
      continue;
    }
    const db::Column& src = b.Cols[c];
    dst.Kind.insert(dst.Kind.end(), src.Kind.begin() + static_cast<ptrdiff_t>(from),
                    src.Kind.begin() + static_cast<ptrdiff_t>(to));
    dst.Num.insert(dst.Num.end(), src.Num.begin() + static_cast<ptrdiff_t>(from),
                   src.Num.begin() + static_cast<ptrdiff_t>(to));
    for (size_t r = from; r < to; ++r) {
      // Strings, and the texts of lists and records, are copied.
      if (src.Kind[r] != CellKind::String && (src.Kind[r] != CellKind::Other || src.Str[r].empty())) {
        dst.Str.emplace_back();
        continue;
      }
      const std::string_view s = src.Str[r];
      // A text seen before is shared, not copied again. Views into owned stay good as it grows,
      // since an unordered_set does not move its elements on a rehash.
      if (auto it = s_->owned.find(s); it != s_->owned.end()) {
        dst.Str.push_back(*it);
      } else if (s_->owned.size() < kOwnedMax) {
        dst.Str.push_back(*s_->owned.emplace(s).first);
      } else {
        s_->spill.push_back(std::make_unique<std::string>(s));
        dst.Str.push_back(*s_->spill.back());
      }
    }
  }
  accRows_ += end - first;
  acc_->N = accRows_;
}

// Encodes straight from b without copying. Row numbers in the frame count from first, so row first
// itself is written as 0.
void valueEncoder::encodeBatchFrame(std::string& frame, const db::ColumnBatch& b, int64_t first, int64_t end) {
  putU32(frame, static_cast<uint32_t>(end - first));
  putU32(frame, static_cast<uint32_t>(c_));
  for (size_t c = 0; c < c_; ++c) {
    const db::Column* col = c < b.Cols.size() ? &b.Cols[c] : nullptr;
    writeColumn(frame, end - first, batchCells{col, first}, dict_, s_->excRows, s_->dictIndex, s_->dictCodes,
                s_->dictStrs);
  }
}

void valueEncoder::sendBatchFrame(const db::ColumnBatch& b, int64_t first, int64_t end) {
  const auto m = QueryPhases::Mark(phases_);
  frame_ = resp(id_, kStatusItem);
  encodeBatchFrame(frame_, b, first, end);
  QueryPhases::Record(phases_, Phase::Encode, m);
  send();
}

void valueEncoder::flushColumns() {
  if (accRows_ == 0) return;
  sendBatchFrame(*acc_, 0, accRows_);
  accRows_ = 0;
  accBytes_ = 0;
  acc_->N = 0;
  for (auto& col : acc_->Cols) {
    col.Kind.clear();
    col.Num.clear();
    col.Str.clear();
  }
  // The spilled copies may go only now, when the frame has been built from them and the views in
  // acc_ are cleared.
  s_->spill.clear();
}

void valueEncoder::addBatch(const db::ColumnBatch& b) {
  const auto m = QueryPhases::Mark(phases_);
  int64_t at = 0;
  while (at < b.N) {
    const Take t = batchTake(b, at);
    // Nothing fits beside the pending rows, so they are sent and the same row is tried again. With
    // none pending, batchTake accepts at least one row, so the loop moves on.
    if (t.End == at) {
      flushColumns();
      continue;
    }
    // Stopping short of the batch's end means a limit was met, so the frame is full; reaching the
    // end leaves it open unless the row limit is met too. With nothing pending and kValueBatchRows
    // + 10 small rows within the budget, the first pass sends a full frame and the second keeps 10
    // rows.
    const bool fills = !(t.End == b.N && (t.End - at) + accRows_ < kValueBatchRows);
    if (accRows_ > 0 || !fills) {
      accumulate(b, at, t.End);
      // t.Bytes already includes the bytes pending before, so it replaces accBytes_ instead of
      // being added to it. It is set before the flush, which puts the count back to 0.
      accBytes_ = t.Bytes;
      if (fills) flushColumns();
    } else {
      // A full frame with nothing pending is encoded directly from b, which avoids copying its
      // rows and texts into acc_.
      sendBatchFrame(b, at, t.End);
    }
    // Counts rows as they are accepted, whether they have been sent or are still pending in acc_.
    added_ += t.End - at;
    at = t.End;
  }
  QueryPhases::Record(phases_, Phase::Encode, m);
}

}  // namespace rovel::dbrpc
