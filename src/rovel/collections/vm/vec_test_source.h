// In-memory column sources for tests and benchmarks of the vector engine: columns of
// row values held in one of the shapes storage may hand out (data cells, a raw plane,
// dictionary codes, a constant, a row mask), and list columns in the typed list form.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rovel/collections/vm/vec.h"
#include "rovel/operators.h"

namespace rovel::vm::testing {

// A dictionary sorted by CompareStringsFold.
class SortedDict final : public DictResolver {
 public:
  // An entry's code is its index after this sort, not its place in the argument. Entries that
  // compare equal end up side by side, which Range depends on, and the stable sort keeps them in
  // the order given.
  explicit SortedDict(std::vector<std::string> entries) : e_(std::move(entries)) {
    std::stable_sort(e_.begin(), e_.end(),
                     [](const std::string& a, const std::string& b) { return CompareStringsFold(a, b) < 0; });
  }
  std::pair<std::string_view, bool> At(int64_t code) const override {
    // Negative codes and codes past the end are reported through the flag, so callers must test it
    // before using the view.
    if (code < 0 || code >= Len()) return {{}, false};
    return {e_[static_cast<size_t>(code)], true};
  }
  int64_t Len() const override { return static_cast<int64_t>(e_.size()); }
  // Gives the half-open range of codes whose entries compare equal to s. With entries a, b, m,
  // asking for "b" gives 1 to 2, and asking for the absent "c" gives the empty range 2 to 2.
  DictRange Range(std::string_view s) const override {
    auto lo = std::lower_bound(e_.begin(), e_.end(), s,
                               [](const std::string& a, std::string_view b) { return CompareStringsFold(a, b) < 0; });
    // upper_bound passes the searched value first, so the parameter types are swapped compared
    // with lower_bound above.
    auto hi = std::upper_bound(e_.begin(), e_.end(), s,
                               [](std::string_view a, const std::string& b) { return CompareStringsFold(a, b) < 0; });
    return {lo - e_.begin(), hi - e_.begin(), true};
  }
  // The code of an entry equal byte for byte; -1 when absent.
  int64_t codeOf(std::string_view s) const {
    for (size_t i = 0; i < e_.size(); i++) {
      if (e_[i] == s) return static_cast<int64_t>(i);
    }
    return -1;
  }

 private:
  std::vector<std::string> e_;
};

// The shape decides which branch of LoadColumn fills the vector, and so which form the engine has
// to cope with.
enum class Shape { Data, Raw, Dict, Const, Mask };

// For Dict the rows hold integer codes into dict instead of the strings, and for Raw they stay
// empty because the bytes are in plane.
struct Column {
  Shape shape = Shape::Data;
  std::vector<Value> rows;  // the value of every row (row 0 only for Const)
  int64_t width = 0;        // Raw
  bool isUnsigned = false;  // Raw
  std::vector<uint8_t> plane;
  std::shared_ptr<SortedDict> dict;
};

// Loads look names up in lower case while the setters store them as given, so register columns
// under lower-case names. Vectors and list columns handed out point into this source, so it must
// outlive them.
class MemSource final : public ColumnSource, public ListColumnSource {
 public:
  // Loads run over n rows without checking a column's length, so a registered column needs at
  // least n values; a constant needs just one.
  explicit MemSource(int64_t n) : n_(n) {}

  void data(const std::string& name, std::vector<Value> rows) { cols_[name] = column(Shape::Data, std::move(rows)); }
  void mask(const std::string& name, std::vector<Value> rows) { cols_[name] = column(Shape::Mask, std::move(rows)); }
  void constant(const std::string& name, Value v) { cols_[name] = column(Shape::Const, {std::move(v)}); }
  // Integers as a raw little-endian plane of `width` bytes.
  void raw(const std::string& name, const std::vector<int64_t>& vals, int64_t width, bool isUnsigned) {
    Column c = column(Shape::Raw, {});
    c.width = width;
    c.isUnsigned = isUnsigned;
    c.plane.resize(vals.size() * static_cast<size_t>(width));
    for (size_t i = 0; i < vals.size(); i++) {
      // Shifting the unsigned form yields the two's complement bytes, lowest first: -2 at width 2
      // is stored as FE FF. Bytes above the width are dropped, so values must fit it.
      auto u = static_cast<uint64_t>(vals[i]);
      for (int64_t b = 0; b < width; b++) c.plane[i * static_cast<size_t>(width) + static_cast<size_t>(b)] = static_cast<uint8_t>(u >> (8 * b));
    }
    cols_[name] = std::move(c);
  }
  // Strings as codes of a sorted dictionary of their distinct values.
  void dict(const std::string& name, const std::vector<std::string>& vals) {
    // Only byte-for-byte duplicates are removed, so strings differing in case keep separate codes.
    // For m, a, m the dictionary is a, m and the codes are 1, 0, 1.
    std::vector<std::string> uniq = vals;
    std::sort(uniq.begin(), uniq.end());
    uniq.erase(std::unique(uniq.begin(), uniq.end()), uniq.end());
    Column c = column(Shape::Dict, {});
    c.dict = std::make_shared<SortedDict>(uniq);
    // Every string was put into the dictionary above, so codeOf finds it and no row gets -1.
    for (const std::string& s : vals) c.rows.push_back(NewIntValue(c.dict->codeOf(s)));
    cols_[name] = std::move(c);
  }
  // Lists of one element kind (0 integers, 1 reals, 2 booleans, 5 strings) in the typed
  // form; undefined elements clear their valid bit. Undefined rows are absent; rows
  // holding anything else are carried as exceptions. Loading it as a plain column fails.
  void list(const std::string& name, const std::vector<Value>& rows, uint8_t kind) {
    auto lc = std::make_shared<ListColumn>();
    lc->N = n_;
    lc->Kind = kind;
    // One bit per row, rounded up to whole bytes: 70 rows take 9 bytes.
    lc->Present.assign(static_cast<size_t>((n_ + 7) / 8), 0);
    lc->Other.assign(static_cast<size_t>((n_ + 7) / 8), 0);
    std::vector<Value> elems;
    // Starting with 0 gives one more offset than there are rows, so row r spans offs[r] to offs[r
    // + 1].
    std::vector<uint32_t> offs{0};
    // One element of another kind disqualifies the whole list: in an integer column, a list of 1
    // and 1.0 is carried as an exception.
    auto fits = [kind](const Value& e) {
      switch (e.valueType) {
        case ValueType::Undefined:
          return true;
        case ValueType::Integer:
          return kind == 0;
        case ValueType::Real:
          return kind == 1;
        case ValueType::Boolean:
          return kind == 2;
        case ValueType::String:
          return kind == 5;
        default:
          return false;
      }
    };
    // Each pass adds exactly one offset, also for rows without typed elements, or all later rows
    // would shift. The rows [5, 6], undefined, [7] give 0, 2, 2, 3.
    for (int64_t r = 0; r < n_; r++) {
      const Value& v = rows[static_cast<size_t>(r)];
      if (v.IsList()) {
        auto xs = v.ListValue();
        // An empty list passes this test and gets its Present bit, which is what tells it apart
        // from an absent row with the same empty span.
        if (xs && std::all_of(xs->begin(), xs->end(), fits)) {
          lc->Present[static_cast<size_t>(r >> 3)] |= static_cast<uint8_t>(1u << (r & 7));
          elems.insert(elems.end(), xs->begin(), xs->end());
          offs.push_back(static_cast<uint32_t>(elems.size()));
          continue;
        }
      }
      // An undefined row sets neither bit. An exception row sets its Other bit and keeps its value
      // in Except under the row number.
      if (!v.IsUndefined()) {
        lc->Other[static_cast<size_t>(r >> 3)] |= static_cast<uint8_t>(1u << (r & 7));
        lc->Except[r] = v;
      }
      offs.push_back(static_cast<uint32_t>(elems.size()));
    }
    for (uint32_t o : offs) {
      for (int b = 0; b < 4; b++) lc->Offs.push_back(static_cast<uint8_t>(o >> (8 * b)));
    }
    if (kind == 5) {
      for (const Value& e : elems) {
        if (e.IsString()) lc->Dict.emplace_back(e.StringView());
      }
      // This is plain byte order, not the order SortedDict uses; the lower_bound that assigns the
      // codes below relies on it.
      std::sort(lc->Dict.begin(), lc->Dict.end());
      lc->Dict.erase(std::unique(lc->Dict.begin(), lc->Dict.end()), lc->Dict.end());
      // Up to 255 distinct strings use one-byte codes; from 256 on each code takes two bytes.
      lc->CodeWidth = lc->Dict.size() > 255 ? 2 : 1;
    }
    bool anyUndef = false;
    std::vector<uint8_t> valid((elems.size() + 7) / 8, 0);
    if (kind == 2) lc->Bits.assign((elems.size() + 7) / 8, 0);
    for (size_t k = 0; k < elems.size(); k++) {
      const Value& e = elems[k];
      if (e.IsUndefined()) {
        anyUndef = true;
      } else {
        valid[k >> 3] |= static_cast<uint8_t>(1u << (k & 7));
      }
      // Undefined elements still write a zero word, or a code of zero, so that element k stays at
      // position k in the payload; only the valid bit marks them.
      int64_t word = e.IsUndefined() ? 0 : e.intVal;
      if (kind == 5) {
        word = 0;
        if (e.IsString()) {
          word = std::lower_bound(lc->Dict.begin(), lc->Dict.end(), std::string(e.StringView())) - lc->Dict.begin();
        }
        for (int64_t b = 0; b < lc->CodeWidth; b++) lc->Codes.push_back(static_cast<uint8_t>(word >> (8 * b)));
      } else if (kind == 2) {
        if (word) lc->Bits[k >> 3] |= static_cast<uint8_t>(1u << (k & 7));
      } else {
        for (int b = 0; b < 8; b++) lc->Fixed.push_back(static_cast<uint8_t>(static_cast<uint64_t>(word) >> (8 * b)));
      }
    }
    // Valid is filled only when some element is undefined; left empty, it means that all elements
    // are defined.
    if (anyUndef) lc->Valid = std::move(valid);
    lists_[name] = std::move(lc);
  }
  // Counts successful list loads only, whereas loads below also counts in-scope requests that are
  // then refused.
  int listLoads = 0;

  // The pointer is borrowed from lists_ and stays good until the same name is registered again or
  // the source is destroyed.
  std::pair<const ListColumn*, bool> LoadListColumn(std::string_view name, ast::AttributeScope scope) override {
    if (scope != ast::ScopeNone && scope != ast::ScopeMy) return {nullptr, false};
    auto it = lists_.find(ast::LowerName(name));
    if (it == lists_.end()) return {nullptr, false};
    listLoads++;
    return {it->second.get(), true};
  }

  const Column* column(const std::string& name) const {
    auto it = cols_.find(name);
    return it == cols_.end() ? nullptr : &it->second;
  }
  int loads = 0;

  bool LoadColumn(std::string_view name, ast::AttributeScope scope, Vec* out) override {
    if (scope != ast::ScopeNone && scope != ast::ScopeMy) return false;
    loads++;
    std::string lower = ast::LowerName(name);
    // A list name is refused even if a plain column has the same name, which forces callers to go
    // through LoadListColumn.
    if (lists_.count(lower)) return false;
    auto it = cols_.find(lower);
    // An unknown attribute is not a failure: it loads as a constant undefined, so every row reads
    // undefined.
    if (it == cols_.end()) {
      out->Const = true;
      out->St[0] = kStUndef;
      return true;
    }
    const Column& c = it->second;
    switch (c.shape) {
      case Shape::Raw:
        // The vector views the plane without copying it. The other raw fields are all set here, so
        // a reused vector keeps no old width or sign.
        out->Raw = c.plane;
        out->RawWidth = c.width;
        out->RawUnsigned = c.isUnsigned;
        out->RawReal = false;
        return true;
      case Shape::Dict:
        for (int64_t i = 0; i < n_; i++) {
          out->St[static_cast<size_t>(i)] = kStCode;
          out->I[static_cast<size_t>(i)] = c.rows[static_cast<size_t>(i)].intVal;
        }
        // Codes mean nothing without their dictionary, which the vector only borrows.
        out->Dict = c.dict.get();
        return true;
      case Shape::Const:
        out->Const = true;
        // Only row 0 is written; Const makes it stand for all rows.
        return out->setValueData(0, c.rows[0]);
      case Shape::Mask:
        // The two-bit state of a row is split into a high bit in Hi and a low bit in Lo. Row 69
        // uses bit 5 of word 1.
        out->Hi.assign(static_cast<size_t>(MaskWords(n_)), 0);
        out->Lo.assign(static_cast<size_t>(MaskWords(n_)), 0);
        for (int64_t i = 0; i < n_; i++) {
          auto [s, ok] = valueToMaskState(c.rows[static_cast<size_t>(i)]);
          // One value without a mask state, such as an integer, refuses the whole column.
          if (!ok) return false;
          out->Hi[static_cast<size_t>(i >> 6)] |= uint64_t{static_cast<uint64_t>(s >> 1)} << (i & 63);
          out->Lo[static_cast<size_t>(i >> 6)] |= uint64_t{static_cast<uint64_t>(s & 1)} << (i & 63);
        }
        // Set last, so a load that fails halfway is not marked as a mask.
        out->Mask = true;
        return true;
      default:
        for (int64_t i = 0; i < n_; i++) {
          // A value that has no cell form, such as a list, makes the load fail.
          if (!out->setValueData(i, c.rows[static_cast<size_t>(i)])) return false;
        }
        return true;
    }
  }

 private:
  static Column column(Shape shape, std::vector<Value> rows) {
    Column c;
    c.shape = shape;
    c.rows = std::move(rows);
    return c;
  }
  int64_t n_;
  // Map nodes do not move when other names are added, so pointers handed out survive later
  // registrations of different columns.
  std::map<std::string, Column> cols_;
  std::map<std::string, std::shared_ptr<ListColumn>> lists_;
};

}  // namespace rovel::vm::testing
