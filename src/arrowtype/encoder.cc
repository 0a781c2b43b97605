#include "arrowtype/encoder.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "rovel/ast/ast.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace arrowtype {

namespace {

const base::Error kReleased = base::Error::New("arrowtype: the encoder was released");

constexpr double kTwo53 = 9007199254740992.0;
constexpr int64_t kTwo53Int = int64_t{1} << 53;
// Utf8 offsets are 32-bit: the text of one batch's column must stay below this.
constexpr size_t kMaxTextBytes = static_cast<size_t>(std::numeric_limits<int32_t>::max());

std::string_view kindName(const rovel::Value& v) {
  switch (v.Type()) {
    case rovel::ValueType::Undefined:
      return "undefined";
    case rovel::ValueType::Error:
      return "error";
    case rovel::ValueType::Boolean:
      return "bool";
    case rovel::ValueType::Integer:
      return "int";
    case rovel::ValueType::Real:
      return "real";
    case rovel::ValueType::String:
      return "string";
    case rovel::ValueType::List:
      return "list";
    case rovel::ValueType::Rovel:
      return "rovel";
  }
  return "?";
}

// A real that an integer column or a seconds column holds without loss.
bool exactInteger(double r) { return std::isfinite(r) && std::trunc(r) == r && std::fabs(r) <= kTwo53; }

// The real truncated toward zero, saturated at the ends of the 64-bit range
// (NaN gives 0): the seconds stored for a real that does not fit exactly.
int64_t truncSeconds(double r) {
  if (std::isnan(r)) return 0;
  double t = std::trunc(r);
  if (t >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (t < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

bool bitSet(std::string_view bitmap, int64_t row) {
  auto byte = static_cast<size_t>(row / 8);
  return byte < bitmap.size() && (static_cast<unsigned char>(bitmap[byte]) >> (row % 8)) & 1;
}

}  // namespace

std::string_view String(NullCause c) {
  switch (c) {
    case NullCause::Absent:
      return "absent";
    case NullCause::Undefined:
      return "undefined";
    case NullCause::Error:
      return "error";
    case NullCause::Uncoercible:
      return "uncoercible";
    case NullCause::NonNullable:
      return "non-nullable";
  }
  return "?";
}

// The buffers of one column of the batch under construction, in the layout
// the IPC writer takes. Grows with the batch only.
struct Encoder::Column {
  TypeId type = TypeId::None;
  bool nullable = true;
  int64_t length = 0;
  int64_t nulls = 0;
  std::string validity;
  std::string offsets;  // utf8
  std::string values;

  void reset() {
    length = 0;
    nulls = 0;
    validity.clear();
    values.clear();
    offsets.clear();
    if (type == TypeId::Utf8) offsets.assign(4, '\0');
  }
  void mark(bool valid) {
    if (length % 8 == 0) validity.push_back('\0');
    if (valid)
      validity.back() = static_cast<char>(static_cast<unsigned char>(validity.back()) | (1u << (length % 8)));
    else
      ++nulls;
  }
  void put8(uint64_t bits) {
    char b[8];
    std::memcpy(b, &bits, 8);
    values.append(b, 8);
  }
  void endOffset() {
    auto o = static_cast<int32_t>(values.size());
    char b[4];
    std::memcpy(b, &o, 4);
    offsets.append(b, 4);
  }
  void putBit(bool v) {
    if (length % 8 == 0) values.push_back('\0');
    if (v) values.back() = static_cast<char>(static_cast<unsigned char>(values.back()) | (1u << (length % 8)));
  }
  void appendInt(int64_t v) {
    mark(true);
    put8(static_cast<uint64_t>(v));
    ++length;
  }
  void appendReal(double v) {
    mark(true);
    put8(std::bit_cast<uint64_t>(v));
    ++length;
  }
  void appendBool(bool v) {
    mark(true);
    putBit(v);
    ++length;
  }
  // False, appending nothing, when the column's text would pass 32-bit offsets.
  [[nodiscard]] bool appendStr(std::string_view s) {
    if (s.size() > kMaxTextBytes - values.size()) return false;
    mark(true);
    values.append(s);
    endOffset();
    ++length;
    return true;
  }
  void appendNull() {
    mark(false);
    switch (type) {
      case TypeId::Utf8:
        endOffset();
        break;
      case TypeId::Bool:
        putBit(false);
        break;
      default:
        put8(0);
    }
    ++length;
  }
};

Encoder::Encoder() = default;
Encoder::~Encoder() = default;

std::unique_ptr<Encoder> NewEncoder(const std::vector<Decision>& decisions, EncodeOptions options) {
  std::unique_ptr<Encoder> e(new Encoder());
  e->options_ = options;
  for (const Decision& d : decisions) {
    if (d.Verdict != VerdictColumn) continue;
    Field f = d.Field;
    if (d.Tail) {
      e->tail_ = static_cast<int>(e->names_.size());
      // The tail holds record text whatever type its decision names.
      f.Type = Utf8();
    } else {
      e->typed_.insert(rovel::normalizeName(d.Name));
    }
    Encoder::Column c;
    c.type = f.Type.Id;
    c.nullable = f.Nullable;
    c.reset();
    e->cols_.push_back(std::move(c));
    e->schema_.Fields.push_back(std::move(f));
    e->names_.push_back(d.Name);
    e->stats_.push_back(ColumnStats{.Name = d.Name, .Direct = 0, .CoercedExact = 0, .CoercedLossy = 0, .Nulls = {}});
  }
  return e;
}

base::Status Encoder::appendNull(size_t col, NullCause c) {
  cols_[col].appendNull();
  if (cols_[col].nullable) {
    ++stats_[col].Nulls[c];
    return {};
  }
  ++stats_[col].Nulls[NullCause::NonNullable];
  return std::unexpected(base::Error::New(
      fmt::format("{}: declared non-nullable but this row's value is {}", names_[col], String(c))));
}

base::Status Encoder::uncoercible(size_t col, const rovel::Value& v) {
  cols_[col].appendNull();
  ++stats_[col].Nulls[NullCause::Uncoercible];
  if (!options_.Strict) return {};
  return std::unexpected(base::Error::New(fmt::format("{}: a {} value cannot be stored as {}", names_[col],
                                                      kindName(v), schema_.Fields[col].Type.ToString())));
}

base::Status Encoder::coerce(size_t col, const rovel::Value& v) {
  Column& c = cols_[col];
  ColumnStats& st = stats_[col];
  switch (c.type) {
    case TypeId::Utf8: {
      bool direct = v.IsString();
      bool ok = direct ? c.appendStr(v.StringView()) : c.appendStr(v.String());
      if (!ok) {
        c.appendNull();
        ++st.Nulls[NullCause::Uncoercible];
        return std::unexpected(base::Error::New(
            fmt::format("{}: the column's text in one batch would pass {} bytes", names_[col], kMaxTextBytes)));
      }
      ++(direct ? st.Direct : st.CoercedExact);
      return {};
    }
    case TypeId::Timestamp:
      if (v.IsInteger()) {
        c.appendInt(v.intVal);
        ++st.Direct;
        return {};
      }
      if (v.IsReal()) {
        double r = v.AsReal();
        c.appendInt(truncSeconds(r));
        if (exactInteger(r)) {
          ++st.CoercedExact;
          return {};
        }
        ++st.CoercedLossy;
        if (!options_.Strict) return {};
        return std::unexpected(base::Error::New(
            fmt::format("{}: {} loses sub-second precision in a seconds column", names_[col], v.String())));
      }
      return uncoercible(col, v);
    case TypeId::Int64:
      if (v.IsBool()) {
        c.appendInt(v.intVal != 0 ? 1 : 0);
        ++st.CoercedExact;
        return {};
      }
      if (v.IsInteger()) {
        c.appendInt(v.intVal);
        ++st.Direct;
        return {};
      }
      if (v.IsReal() && exactInteger(v.AsReal())) {
        c.appendInt(static_cast<int64_t>(v.AsReal()));
        ++st.CoercedExact;
        return {};
      }
      return uncoercible(col, v);
    case TypeId::Float64:
      if (v.IsBool()) {
        c.appendReal(v.intVal != 0 ? 1.0 : 0.0);
        ++st.CoercedExact;
        return {};
      }
      if (v.IsReal()) {
        c.appendReal(v.AsReal());
        ++st.Direct;
        return {};
      }
      if (v.IsInteger()) {
        c.appendReal(static_cast<double>(v.intVal));
        if (v.intVal >= -kTwo53Int && v.intVal <= kTwo53Int) {
          ++st.CoercedExact;
          return {};
        }
        ++st.CoercedLossy;
        if (!options_.Strict) return {};
        return std::unexpected(
            base::Error::New(fmt::format("{}: integer {} exceeds 2^53 in a float column", names_[col], v.intVal)));
      }
      return uncoercible(col, v);
    case TypeId::Bool:
      if (v.IsBool()) {
        c.appendBool(v.intVal != 0);
        ++st.Direct;
        return {};
      }
      return uncoercible(col, v);
    case TypeId::None:
      break;
  }
  return uncoercible(col, v);
}

base::Status Encoder::appendValue(size_t col, const rovel::Value& v) {
  if (v.IsUndefined()) return appendNull(col, NullCause::Undefined);
  if (v.IsError()) return appendNull(col, NullCause::Error);
  return coerce(col, v);
}

base::Status Encoder::appendCell(size_t col, const rovel::Rovel& record) {
  const std::string& name = names_[col];
  if (!record.Lookup(name)) return appendNull(col, NullCause::Absent);
  return appendValue(col, record.EvaluateAttr(name));
}

base::Status Encoder::appendTail(size_t col, const rovel::Rovel& record) {
  tailText_.clear();
  bool any = false;
  if (rovel::ast::RovelPtr tree = record.AST()) {
    for (const auto& a : tree->Attributes) {
      char buf[128];
      std::optional<std::string_view> folded = rovel::foldIntoScratch(a->Name, buf);
      if (folded ? typed_.contains(*folded) : typed_.contains(rovel::normalizeName(a->Name))) continue;
      tailText_.append(any ? "; " : "[ ");
      any = true;
      rovel::ast::AppendQuoteAttributeName(tailText_, a->Name);
      tailText_.append(" = ");
      if (a->Value) {
        size_t from = tailText_.size();
        a->Value->AppendString(tailText_);
        rovel::rawNulInCompactText(tailText_, from);
      } else {
        tailText_.append("undefined");
      }
    }
  }
  if (!any) {
    cols_[col].appendNull();
    ++stats_[col].Nulls[NullCause::Absent];
    return {};
  }
  tailText_.append(" ]");
  if (!cols_[col].appendStr(tailText_)) {
    cols_[col].appendNull();
    ++stats_[col].Nulls[NullCause::Uncoercible];
    return std::unexpected(base::Error::New(
        fmt::format("{}: the column's text in one batch would pass {} bytes", names_[col], kMaxTextBytes)));
  }
  ++stats_[col].Direct;
  return {};
}

base::Status Encoder::Append(const rovel::Rovel& record) {
  if (released_) return std::unexpected(kReleased);
  base::Status first;
  for (size_t i = 0; i < cols_.size(); ++i) {
    base::Status st = static_cast<int>(i) == tail_ ? appendTail(i, record) : appendCell(i, record);
    if (!st && first) first = st;
  }
  ++rows_;
  return first;
}

base::Status Encoder::AppendValues(const std::vector<rovel::Value>& values) {
  if (released_) return std::unexpected(kReleased);
  if (tail_ >= 0)
    return std::unexpected(
        base::Error::New("arrowtype: this encoder has a tail column, which values alone cannot fill"));
  if (values.size() != names_.size())
    return std::unexpected(
        base::Error::New(fmt::format("arrowtype: {} values for {} columns", values.size(), names_.size())));
  base::Status first;
  for (size_t i = 0; i < cols_.size(); ++i) {
    base::Status st = appendValue(i, values[i]);
    if (!st && first) first = st;
  }
  ++rows_;
  return first;
}

namespace {

// Which value list a column batch carries: 0 ints, 1 reals, 2 bools, 3 texts;
// -1 for none or several.
template <typename C>
int onlyList(const C& c) {
  int n = 0, which = -1;
  if (c.Ints) ++n, which = 0;
  if (c.Reals) ++n, which = 1;
  if (c.Bools) ++n, which = 2;
  if (c.Strs) ++n, which = 3;
  return n == 1 ? which : -1;
}

template <typename C>
size_t listSize(const C& c, int which) {
  switch (which) {
    case 0:
      return c.Ints->size();
    case 1:
      return c.Reals->size();
    case 2:
      return c.Bools->size();
    default:
      return c.Strs->size();
  }
}

// Whether a list suits a builder: texts for utf8, integers for timestamps and
// int64, reals for float64, booleans for bool.
bool suits(TypeId t, int which) {
  switch (t) {
    case TypeId::Utf8:
      return which == 3;
    case TypeId::Timestamp:
    case TypeId::Int64:
      return which == 0;
    case TypeId::Float64:
      return which == 1;
    case TypeId::Bool:
      return which == 2;
    case TypeId::None:
      break;
  }
  return false;
}

}  // namespace

bool Encoder::fitsValues(size_t col, int64_t n, const ColumnValues& cv) const {
  int which = onlyList(cv);
  if (which < 0 || !suits(cols_[col].type, which)) return false;
  if (!cv.Nulls.empty() && !cols_[col].nullable) return false;
  return static_cast<int64_t>(listSize(cv, which) + cv.Nulls.size()) == n;
}

bool Encoder::fitsRows(size_t col, int64_t n, const ColumnRows& cr) const {
  bool nullable = cols_[col].nullable;
  int which = onlyList(cr);
  bool none = !cr.Ints && !cr.Reals && !cr.Bools && !cr.Strs;
  if (none) return nullable && static_cast<int64_t>(cr.Nulls.size()) == n;
  if (which < 0 || !suits(cols_[col].type, which)) return false;
  if (static_cast<int64_t>(listSize(cr, which)) != n) return false;
  if (cr.Valid && static_cast<int64_t>(cr.Valid->size()) != n) return false;
  if (!cr.Nulls.empty() && (!nullable || !cr.Valid)) return false;
  return true;
}

// Appends the value at index i of the batch column's one list.
template <typename C>
static base::Status putListValue(Encoder::Column& c, const C& cv, int which, size_t i, const std::string& name) {
  switch (which) {
    case 0:
      c.appendInt((*cv.Ints)[i]);
      return {};
    case 1:
      c.appendReal((*cv.Reals)[i]);
      return {};
    case 2:
      c.appendBool((*cv.Bools)[i]);
      return {};
    default:
      if (c.appendStr((*cv.Strs)[i])) return {};
      c.appendNull();
      return std::unexpected(base::Error::New(
          fmt::format("{}: the column's text in one batch would pass {} bytes", name, kMaxTextBytes)));
  }
}

ColumnsAppended Encoder::AppendColumns(int64_t n, const std::vector<ColumnValues>& cols) {
  ColumnsAppended out;
  if (released_ || tail_ >= 0 || n < 0 || cols.size() != cols_.size()) return out;
  for (size_t i = 0; i < cols.size(); ++i)
    if (!fitsValues(i, n, cols[i])) return out;
  out.Appended = true;
  for (size_t i = 0; i < cols.size(); ++i) {
    const ColumnValues& cv = cols[i];
    Column& c = cols_[i];
    int which = onlyList(cv);
    size_t have = listSize(cv, which);
    stats_[i].Direct += static_cast<int64_t>(have);
    for (const NullCell& nc : cv.Nulls) ++stats_[i].Nulls[nc.Cause];
    // Values go to the valid rows in order; a valid row past the last value is
    // left null rather than given a value nobody sent.
    size_t next = 0;
    for (int64_t r = 0; r < n; ++r) {
      if (bitSet(cv.Valid, r) && next < have) {
        if (auto st = putListValue(c, cv, which, next++, names_[i]); !st && !out.Err) out.Err = st.error();
      } else {
        c.appendNull();
      }
    }
  }
  rows_ += n;
  ++columnBatches_;
  return out;
}

ColumnsAppended Encoder::AppendColumnRows(int64_t n, const std::vector<ColumnRows>& cols) {
  ColumnsAppended out;
  if (released_ || tail_ >= 0 || n < 0 || cols.size() != cols_.size()) return out;
  for (size_t i = 0; i < cols.size(); ++i)
    if (!fitsRows(i, n, cols[i])) return out;
  out.Appended = true;
  for (size_t i = 0; i < cols.size(); ++i) {
    const ColumnRows& cr = cols[i];
    Column& c = cols_[i];
    for (const NullCell& nc : cr.Nulls) ++stats_[i].Nulls[nc.Cause];
    int which = onlyList(cr);
    if (which < 0) {
      for (int64_t r = 0; r < n; ++r) c.appendNull();
      continue;
    }
    stats_[i].Direct += n - static_cast<int64_t>(cr.Nulls.size());
    for (int64_t r = 0; r < n; ++r) {
      auto at = static_cast<size_t>(r);
      if (cr.Valid && !(*cr.Valid)[at]) {
        c.appendNull();
      } else if (auto st = putListValue(c, cr, which, at, names_[i]); !st && !out.Err) {
        out.Err = st.error();
      }
    }
  }
  rows_ += n;
  ++columnBatches_;
  return out;
}

RecordBatch Encoder::TakeBatch() {
  RecordBatch b;
  b.Rows = rows_;
  b.Columns.reserve(cols_.size());
  for (Column& c : cols_) {
    ArrayData a;
    a.Length = c.length;
    a.NullCount = c.nulls;
    if (c.nulls > 0) a.Validity = std::move(c.validity);
    a.Offsets = std::move(c.offsets);
    a.Values = std::move(c.values);
    b.Columns.push_back(std::move(a));
    c.reset();
  }
  rows_ = 0;
  return b;
}

void Encoder::Release() {
  if (released_) return;
  released_ = true;
  rows_ = 0;
  cols_.clear();
  cols_.shrink_to_fit();
  tailText_ = std::string();
}

}  // namespace arrowtype
