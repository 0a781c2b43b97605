/*
 * Stores scalar-list attributes of a block's rows as columns and turns them back into list values.
 * captureListRow notes a record's attributes, buildBlockLists picks one element kind per attribute
 * and encodes the cells into a stream, and attachBlockLists compresses that into the block.
 * listColumnRows decodes one column, and renderListNodesRows uses it to write the columns as wire
 * nodes for listNodeAt. moveBlockLists replaces remnant lists by column references, so the columns
 * must be attached first. The remaining functions save and load names and compressed streams, in
 * the segment body or in a trailer that yields to the body form.
 */
#include "rovel/collections/columnar/list_col.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstring>
#include <map>
#include <unordered_map>

#include "rovel/ast/ast.h"
#include "rovel/evaluator.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/columnar/le_cursor.h"
#include "rovel/collections/columnar/reassemble.h"
#include "rovel/collections/columnar/rem_dict.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/internal/cursor.h"

namespace rovel::collections {
namespace {

constexpr std::uint32_t kMaxListNames = 1048576;
// Limit on the elements of one column, 268,435,456, enforced by checkListOffsets when a column is
// read.
constexpr std::uint32_t kMaxListElems = 1u << 28;
constexpr std::uint32_t kMagicCOLT = 0x544C4F43;  // "COLT"
constexpr std::uint32_t kMagicXTRL = 0x4C525458;  // "XTRL"
constexpr std::uint32_t kTagLIST = 0x5453494C;    // "LIST"
// Flag bits of one encoded field. Together they make 7 at most, so listColumnRows refuses a larger
// value rather than misread the parts that follow.
constexpr std::uint32_t kFlagUndef = 1, kFlagExcept = 2, kFlagEmpty = 4;

// Rounds up to whole bytes: 0 bits take 0 bytes, 8 take 1 and 9 take 2.
std::size_t bitBytes(std::uint64_t n) { return static_cast<std::size_t>((n + 7) / 8); }
// Bits count from the low end of a byte, so bit 10 is byte 1, mask 4. There is no range check: the
// caller must know that the string reaches bit i. The cast keeps a byte of 0x80 or more from being
// shifted as a negative number.
bool bitAt(std::string_view bits, std::uint64_t i) {
  return (static_cast<std::uint8_t>(bits[static_cast<std::size_t>(i >> 3)]) >> (i & 7)) & 1;
}
void setBit(std::string& bits, std::uint64_t i) { bits[static_cast<std::size_t>(i >> 3)] |= static_cast<char>(1u << (i & 7)); }

using rd = leCursor;

// Appends the eight bytes as they lie in memory, which is the stored order on a little-endian
// host.
void putU64(std::string& d, std::uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  d.append(b, 8);
}
// The 32-bit length in front is what leCursor::field reads to find the end of the bytes.
void putBytes(std::string& d, std::string_view b) {
  appendU32(d, static_cast<std::uint32_t>(b.size()));
  d.append(b);
}

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// One column being built: per row the index of its cell, -1 absent, -2 an
// exception.
struct colBuildState {
  std::uint32_t id = 0;
  std::string name;
  // Element kind the whole column stores. A list of another kind becomes an exception, while one
  // without defined elements fits whichever kind was chosen.
  std::uint8_t kind = 0;
  std::vector<int> cells;
};

// Writes kind, flags, present bits, exception bits if flagged, n + 1 offsets, the values, and
// validity bits if some element is undefined. The field carries no total length, so listColumnRows
// finds the next field only by walking these parts in the same order; a change here has to be
// mirrored there.
void encodeListField(std::string& dst, const colBuildState& col, const std::vector<listRow>& rows) {
  const std::size_t n = rows.size();
  std::string present(bitBytes(n), '\0'), except(bitBytes(n), '\0');
  std::string offs;
  appendU32(offs, 0);
  std::vector<std::string_view> elems;
  bool anyExcept = false, anyPresent = false;
  for (std::size_t r = 0; r < n; r++) {
    const int c = col.cells[r];
    if (c >= 0) {
      setBit(present, r);
      anyPresent = true;
      (void)wire::ScalarListElems(rows[r].lists[static_cast<std::size_t>(c)].node, [&](std::string_view e) {
        elems.push_back(e);
        return true;
      });
    } else if (c == -2) {
      setBit(except, r);
      anyExcept = true;
    }
    // Written for absent and exception rows too, which repeat the previous offset. Rows with 2
    // elements, none and 3 elements give 0, 2, 2, 5, and row r spans offsets r to r + 1.
    appendU32(offs, static_cast<std::uint32_t>(elems.size()));
  }
  const std::size_t E = elems.size();
  std::string valid(bitBytes(E), '\0');
  bool anyUndef = false;
  for (std::size_t k = 0; k < E; k++) {
    // A set bit means defined. The bitmap is stored only when some element is undefined, so a
    // reader takes a missing one as all defined.
    if (static_cast<std::uint8_t>(elems[k][0]) != wire::TagUndefined) {
      setBit(valid, k);
    } else {
      anyUndef = true;
    }
  }
  std::uint32_t flags = (anyUndef ? kFlagUndef : 0) | (anyExcept ? kFlagExcept : 0);
  // A present but empty list also leaves E at 0, yet it differs from an absent attribute. Such a
  // column therefore keeps the full form with its present bits.
  if (E == 0 && !anyPresent) flags |= kFlagEmpty;
  appendU32(dst, col.kind);
  appendU32(dst, flags);
  if (flags & kFlagEmpty) {
    // The exception bits still matter here: the attribute may occur in these rows with values the
    // column cannot hold.
    if (flags & kFlagExcept) dst += except;
    return;
  }
  dst += present;
  if (flags & kFlagExcept) dst += except;
  dst += offs;
  switch (col.kind) {
    case kFieldBool: {
      std::string bits(bitBytes(E), '\0');
      for (std::size_t k = 0; k < E; k++) {
        // An undefined element leaves the same 0 bit as false; the validity bits tell the two
        // apart.
        if (static_cast<std::uint8_t>(elems[k][0]) == wire::TagTrue) setBit(bits, k);
      }
      dst += bits;
      break;
    }
    case kFieldInt:
    case kFieldReal:
      for (std::size_t k = 0; k < E; k++) {
        auto lit = wire::LiteralValue(elems[k]);
        // An undefined element still takes a slot of eight zero bytes, so element k stays at byte
        // 8 * k.
        std::uint64_t v = 0;
        if (lit && lit->Kind == wire::kLitInt) v = static_cast<std::uint64_t>(lit->Int);
        if (lit && lit->Kind == wire::kLitReal) v = std::bit_cast<std::uint64_t>(lit->Real);
        putU64(dst, v);
      }
      break;
    default: {
      std::unordered_map<std::string_view, std::uint32_t> index;
      std::vector<std::string_view> texts;
      // Undefined elements keep code 0 as a filler, which the validity bits tell readers to
      // ignore.
      std::vector<std::uint32_t> codes(E, 0);
      for (std::size_t k = 0; k < E; k++) {
        auto t = wire::StringLiteralValue(elems[k]);
        if (!t) continue;
        // The next free code is offered with the text. A repeated text keeps its first code, so
        // "a", "b", "a" yields codes 0, 1, 0 and two dictionary entries.
        auto [it, fresh] = index.emplace(*t, static_cast<std::uint32_t>(texts.size()));
        if (fresh) texts.push_back(*t);
        codes[k] = it->second;
      }
      const std::size_t D = texts.size();
      appendU32(dst, static_cast<std::uint32_t>(D));
      for (auto t : texts) putBytes(dst, t);
      // Codes run from 0 to D - 1, so 256 entries still fit one byte, while 257 need two.
      const std::uint32_t W = D <= 256 ? 1 : D <= 65536 ? 2 : 4;
      appendU32(dst, W);
      for (auto c : codes) {
        char b[4];
        std::memcpy(b, &c, 4);
        // Appends the low W bytes, which come first in a little-endian integer.
        dst.append(b, W);
      }
      break;
    }
  }
  if (flags & kFlagUndef) dst += valid;
}

}  // namespace

std::optional<std::uint8_t> listKind(std::string_view node) {
  std::uint8_t kind = 0;
  bool mixed = false;
  auto n = wire::ScalarListElems(node, [&](std::string_view e) {
    std::uint8_t k = 0;
    switch (static_cast<std::uint8_t>(e[0])) {
      // Skipped without touching kind, so undefined elements never cause a mix.
      case wire::TagUndefined: return true;
      case wire::TagFalse:
      case wire::TagTrue: k = kFieldBool; break;
      case wire::TagInt: k = kFieldInt; break;
      case wire::TagReal: k = kFieldReal; break;
      case wire::TagString: k = kFieldString; break;
      default: mixed = true; return false;
    }
    // Kind 0 means that no defined element has been met yet, so the first one sets the kind and
    // later ones must match it.
    if (kind != 0 && kind != k) {
      mixed = true;
      return false;
    }
    kind = k;
    return true;
  });
  if (!n || mixed) return std::nullopt;
  return kind;
}

// Records the id of each attribute visited, but a cell only for lists that listKind accepts.
// buildBlockLists needs both: an id without a matching cell tells it that the row has a value the
// column cannot represent. The capacity only sizes the reservation, and a negative one counts as
// 0.
listRow captureListRow(std::string_view record, int capacity) {
  listRow row;
  row.ids.reserve(static_cast<std::size_t>(std::max(capacity, 0)));
  (void)wire::Ad(record).ForEach([&](std::uint32_t id, std::string_view node) {
    row.ids.push_back(id);
    if (!node.empty() && static_cast<std::uint8_t>(node[0]) == wire::TagList) {
      // The node is copied, so the row stays usable after the record's bytes are gone.
      if (auto k = listKind(node)) row.lists.push_back(listCell{id, *k, std::string(node)});
    }
    return true;
  });
  return row;
}

// Works in two passes: the first counts list kinds per attribute to fix each column's kind, the
// second assigns each row a cell. The result is empty when no attribute qualifies or none has a
// name.
blockLists buildBlockLists(const std::vector<listRow>& rows, const listNameFn& nameOf,
                           const std::set<std::uint32_t>& known) {
  blockLists out;
  std::map<std::uint32_t, std::array<std::uint32_t, 5>> tallies;
  // Seeds zero counts so that a known attribute gets a column even if no row here holds a list for
  // it.
  for (auto id : known) tallies.emplace(id, std::array<std::uint32_t, 5>{});
  for (const auto& r : rows) {
    // Lists without defined elements are counted in slot 0, which the vote below does not look at.
    for (const auto& c : r.lists) tallies[c.id][c.kind]++;
  }
  if (tallies.empty()) return out;
  const std::size_t n = rows.size();
  std::vector<colBuildState> cols;
  std::unordered_map<std::uint32_t, std::size_t> colOf;
  // The ordered map makes columns ascend by id, so column order does not depend on the order of
  // rows.
  for (const auto& [id, t] : tallies) {
    auto name = nameOf ? nameOf(id) : std::nullopt;
    // An id that cannot be named gets no column, since the stored forms identify columns by name
    // and not by id.
    if (!name) continue;
    colBuildState c;
    c.id = id;
    c.name = std::move(*name);
    // Stands when there are no votes, as for a column of empty lists.
    c.kind = kFieldInt;
    std::uint32_t best = 0;
    for (std::uint8_t k : {kFieldInt, kFieldReal, kFieldString, kFieldBool}) {
      // The strict comparison settles ties by the order of the loop: 3 integer lists against 3
      // real lists give an integer column, 3 against 4 a real one.
      if (t[k] > best) {
        best = t[k];
        c.kind = k;
      }
    }
    c.cells.assign(n, -1);
    colOf.emplace(id, cols.size());
    cols.push_back(std::move(c));
  }
  if (cols.empty()) return out;
  for (std::size_t r = 0; r < n; r++) {
    const auto& row = rows[r];
    for (std::size_t l = 0; l < row.lists.size(); l++) {
      auto it = colOf.find(row.lists[l].id);
      if (it == colOf.end()) continue;
      auto& col = cols[it->second];
      const std::uint8_t k = row.lists[l].kind;
      // Stores the position within row.lists, not a global index. Kind 0 passes for any column
      // because such a list has no defined value to store.
      col.cells[r] = (k != 0 && k != col.kind) ? -2 : static_cast<int>(l);
    }
    // Must follow the loop over lists: a cell still at -1 then means that the attribute is in the
    // record but has no usable list, which makes it an exception and not absent.
    for (auto id : row.ids) {
      auto it = colOf.find(id);
      if (it != colOf.end() && cols[it->second].cells[r] == -1) cols[it->second].cells[r] = -2;
    }
  }
  // Ids, names and encoded fields are appended in step, so one index picks out the same column in
  // all three.
  for (const auto& c : cols) {
    out.ids.push_back(c.id);
    out.names.push_back(c.name);
    encodeListField(out.fields, c, rows);
  }
  return out;
}

// Leaves the block as it was if the row count differs from the block's or no column results. Cell
// r of a column is row r of the block, so rows must come in block order.
void attachBlockLists(columnarBlock* block, const std::vector<listRow>& rows, const Codec& codec,
                      const listNameFn& nameOf, const std::set<std::uint32_t>& known) {
  if (block == nullptr || rows.size() != static_cast<std::size_t>(block->n)) return;
  blockLists bl = buildBlockLists(rows, nameOf, known);
  if (bl.ids.empty()) return;
  auto comp = std::make_shared<std::string>();
  codec.Compress(*comp, bl.fields);
  blockExt& e = block->xw();
  e.listIDs = std::move(bl.ids);
  e.listNames = std::move(bl.names);
  // Shares ownership of the compressed string, so that the bytes listComp refers to live as long
  // as the block's extension.
  e.listKeep = comp;
  e.listComp = *comp;
}

// Checks what later code relies on when it indexes elements by row: offsets start at 0, do not
// fall, and give elements only to present rows. Returns the last offset as the element count. For
// 3 rows, 0, 2, 2, 5 passes with 5 if rows 0 and 2 are present; 0, 2, 1, 5 fails.
std::optional<std::uint32_t> checkListOffsets(std::string_view offsets, std::string_view present, int n) {
  if (n < 0 || offsets.size() < (static_cast<std::size_t>(n) + 1) * 4 || present.size() < bitBytes(n))
    return std::nullopt;
  auto at = [&](int i) {
    std::uint32_t v;
    std::memcpy(&v, offsets.data() + static_cast<std::size_t>(i) * 4, 4);
    return v;
  };
  if (at(0) != 0) return std::nullopt;
  for (int r = 0; r < n; r++) {
    const std::uint32_t a = at(r), b = at(r + 1);
    if (b < a) return std::nullopt;
    if (b > a && !bitAt(present, static_cast<std::uint64_t>(r))) return std::nullopt;
  }
  const std::uint32_t E = at(n);
  if (E > kMaxListElems) return std::nullopt;
  return E;
}

// Decodes column index into out and reports through res.ok. Until the wanted field has passed its
// checks, out stays in the reset state set here, so a failure does not leave a half-filled column.
// The string dictionary is built in scratch, which the caller supplies and can reuse across calls.
listColumnRead listColumnRows(int n, std::string_view stream, int index, vm::ListColumn& out,
                              std::vector<std::string>& scratch) {
  out = vm::ListColumn{};
  listColumnRead res;
  if (n < 0 || index < 0) return res;
  const std::size_t nb = bitBytes(static_cast<std::uint64_t>(n));
  rd c{stream};
  // The stream has no directory, so the fields before the wanted one are walked and checked as
  // well. Damage in an earlier field makes a later one unreadable.
  for (int f = 0;; f++) {
    const bool wanted = f == index;
    const std::uint32_t kind = c.u32(), flags = c.u32();
    // An index past the last field ends here too, because the cursor fails at the end of the
    // stream.
    if (!c.ok || flags > 7) return res;
    std::string_view except;
    if (flags & kFlagEmpty) {
      // An empty field has no elements that could be undefined, so the two flags contradict each
      // other.
      if (flags & kFlagUndef) return res;
      if (flags & kFlagExcept) except = c.take(nb);
      if (!c.ok) return res;
      if (!wanted) continue;
      out.N = n;
      out.Present.assign(nb, 0);
      // All-zero offsets give each row an empty range, so code that reads row bounds needs no
      // special case for this form.
      out.Offs.assign((static_cast<std::size_t>(n) + 1) * 4, 0);
      out.Kind = 0;
      // Exception bits that are all zero count as no exceptions, and out.Other stays empty.
      if (std::any_of(except.begin(), except.end(), [](char ch) { return ch != 0; })) {
        out.Other = bytesOf(except);
        res.exceptions = true;
      }
      res.ok = true;
      return res;
    }
    const std::string_view present = c.take(nb);
    if (flags & kFlagExcept) except = c.take(nb);
    const std::string_view offs = c.take((static_cast<std::uint64_t>(n) + 1) * 4);
    if (!c.ok) return res;
    auto E = checkListOffsets(offs, present, n);
    if (!E) return res;
    std::uint8_t vk = 0;
    std::string_view fixed, bits, codes;
    std::uint32_t D = 0, W = 0;
    std::vector<std::string_view> dict;
    // Picks the value layout by the low byte of kind and maps it to the number that vm::ListColumn
    // uses: 0 integer, 1 real, 2 boolean, 5 string.
    switch (kind & 0xFF) {
      case kFieldBool:
        vk = 2;
        bits = c.take(bitBytes(*E));
        break;
      case kFieldInt:
      case kFieldReal:
        vk = (kind & 0xFF) == kFieldInt ? 0 : 1;
        fixed = c.take(std::uint64_t{*E} * 8);
        break;
      case kFieldString: {
        vk = 5;
        D = c.u32();
        // An entry takes at least its 4-byte length, so D is held against the remaining bytes
        // before it sizes an allocation.
        if (!c.ok || D > stream.size() || !c.fits(D, 4)) return res;
        if (wanted) dict.reserve(D);
        for (std::uint32_t i = 0; i < D; i++) {
          auto s = c.field();
          // Entries of an unwanted column are still stepped over, as their lengths are the only
          // way to reach the codes. A failed read yields an empty string here and is caught by the
          // check after the loop.
          if (wanted) dict.push_back(s);
        }
        W = c.u32();
        if (!c.ok || (W != 1 && W != 2 && W != 4)) return res;
        codes = c.take(std::uint64_t{*E} * W);
        break;
      }
      default:
        return res;
    }
    std::string_view valid;
    if (flags & kFlagUndef) valid = c.take(bitBytes(*E));
    if (!c.ok) return res;
    if (!wanted) continue;
    if (vk == 5) {
      // Codes of defined elements must name a dictionary entry. Undefined ones are skipped, since
      // their code is a filler that may not exist when D is 0.
      for (std::uint32_t k = 0; k < *E; k++) {
        if (!valid.empty() && !bitAt(valid, k)) continue;
        std::uint32_t code = 0;
        std::memcpy(&code, codes.data() + std::size_t{k} * W, W);
        if (code >= D) return res;
      }
      // Replacing the vector avoids moving old strings into a larger buffer. When the capacity
      // suffices, assign can reuse the storage of strings already there.
      if (scratch.capacity() < D) scratch = std::vector<std::string>();
      scratch.resize(D);
      for (std::uint32_t i = 0; i < D; i++) scratch[i].assign(dict[i]);
      // Here all elements are undefined, or the check above would have failed. One empty string
      // gives their filler codes an entry.
      if (D == 0 && *E > 0) scratch.assign(1, std::string());
      out.Dict = scratch;
      out.Codes = bytesOf(codes);
      out.CodeWidth = W;
    }
    out.N = n;
    out.Kind = vk;
    out.Present = bytesOf(present);
    out.Offs = bytesOf(offs);
    out.Fixed = bytesOf(fixed);
    out.Bits = bytesOf(bits);
    out.Valid = bytesOf(valid);
    if (std::any_of(except.begin(), except.end(), [](char ch) { return ch != 0; })) {
      out.Other = bytesOf(except);
      res.exceptions = true;
    }
    res.ok = true;
    return res;
  }
}

listColumnRead listColumn(const columnarBlock& block, std::string_view stream, int index, vm::ListColumn& out,
                          std::vector<std::string>& scratch) {
  return listColumnRows(block.n, stream, index, out, scratch);
}

// Tells whether an expression is built from literals, lists, parentheses and operators alone, so
// that its value does not depend on other attributes. Attribute references and calls fall to the
// default case. The depth limit bounds the recursion; a deeper tree is simply not treated as
// literal.
bool literalTree(const ast::Expr* e, int depth) {
  if (depth > 64 || e == nullptr) return false;
  switch (e->kind()) {
    case ast::NodeKind::StringLiteral:
    case ast::NodeKind::ErrorLiteral:
    case ast::NodeKind::BooleanLiteral:
    case ast::NodeKind::RealLiteral:
    case ast::NodeKind::UndefinedLiteral:
    case ast::NodeKind::IntegerLiteral:
      return true;
    case ast::NodeKind::ParenExpr:
      return literalTree(static_cast<const ast::ParenExpr*>(e)->Inner.get(), depth + 1);
    case ast::NodeKind::ListLiteral:
      for (const auto& x : static_cast<const ast::ListLiteral*>(e)->Elements) {
        if (!literalTree(x.get(), depth + 1)) return false;
      }
      return true;
    case ast::NodeKind::UnaryOp:
      return literalTree(static_cast<const ast::UnaryOp*>(e)->Operand.get(), depth + 1);
    case ast::NodeKind::BinaryOp: {
      const auto* b = static_cast<const ast::BinaryOp*>(e);
      return literalTree(b->Left.get(), depth + 1) && literalTree(b->Right.get(), depth + 1);
    }
    default:
      return false;
  }
}

// Fills lc.Except with the evaluated values of the exception rows, keyed by row within the block.
// A false return means the column cannot be completed this way, which includes having no
// exceptions at all. It can come midway and leave Except partly filled, so the map counts only
// after true.
bool listExceptions(const columnarBlock& block, vm::ListColumn& lc, std::string_view name) {
  const colSegment* seg = block.native;
  if (seg == nullptr || !seg->exceptTree || lc.Other.empty() || block.n < 0) return false;
  const int n = block.n;
  if (lc.Other.size() < bitBytes(static_cast<std::uint64_t>(n))) return false;
  std::vector<int> rows;
  for (int r = 0; r < n; r++) {
    if ((lc.Other[static_cast<std::size_t>(r) / 8] >> (r % 8)) & 1) rows.push_back(r);
  }
  const std::size_t x = rows.size();
  // Each exception costs a record reassembly and an evaluation.
  if (x > 8 && 8 * x > static_cast<std::size_t>(n)) return false;
  lc.Except.clear();
  lc.Except.reserve(x);
  for (const int r : rows) {
    // Exception rows count from the start of the block, while exceptTree wants a row of the
    // segment.
    const std::uint64_t segRow = static_cast<std::uint64_t>(block.segBase) + static_cast<std::uint64_t>(r);
    if (segRow >= seg->rows()) return false;
    auto tree = seg->exceptTree(static_cast<std::uint32_t>(segRow), name);
    if (!tree || !literalTree(tree->get(), 0)) return false;
    Evaluator ev;
    lc.Except.emplace(r, ev.Evaluate(*tree));
  }
  return true;
}

// ---- rendered list nodes ----

std::optional<std::string> renderListNodesRows(int F, int n, std::string_view stream) {
  if (F < 0 || n < 0) return std::nullopt;
  std::string out;
  out.reserve(8 + 4 * static_cast<std::size_t>(F) + 2 * stream.size());
  // The result starts with F, n and F column starts, followed by each column's n + 1 offsets and
  // its nodes. With F = 2 and n = 3, the first table starts at byte 16 and its nodes at byte 32.
  // listNodeAt depends on this layout.
  appendU32(out, static_cast<std::uint32_t>(F));
  appendU32(out, static_cast<std::uint32_t>(n));
  // Reserves the column starts, which are filled in once each column's position is known.
  out.append(4 * static_cast<std::size_t>(F), '\0');
  std::vector<std::string> scratch;
  vm::ListColumn lc;
  for (int i = 0; i < F; i++) {
    if (!listColumnRows(n, stream, i, lc, scratch).ok) return std::nullopt;
    const auto start = static_cast<std::uint32_t>(out.size());
    std::memcpy(out.data() + 8 + 4 * static_cast<std::size_t>(i), &start, 4);
    // Positions are kept as numbers and not pointers, because appending to out may move its
    // buffer.
    const std::size_t table = out.size();
    out.append((static_cast<std::size_t>(n) + 1) * 4, '\0');
    const std::size_t area = out.size();
    for (int r = 0; r < n; r++) {
      const auto at = static_cast<std::uint32_t>(out.size() - area);
      std::memcpy(out.data() + table + 4 * static_cast<std::size_t>(r), &at, 4);
      // An absent row adds no bytes, so its two offsets are equal. A present empty list still
      // writes its tag and a count, and thus stays distinct.
      if (!lc.Has(r)) continue;
      auto [b, e] = lc.Bounds(r);
      out.push_back(static_cast<char>(wire::TagList));
      wire::internal::AppendUvarint(out, e - b);
      for (std::uint32_t k = b; k < e; k++) {
        // Tested before the value is read, since the slot of an undefined element holds only a
        // filler.
        if (!lc.Valid.empty() && !lc.defined(k)) {
          out.push_back(static_cast<char>(wire::TagUndefined));
          continue;
        }
        switch (lc.Kind) {
          case 1:
            out.push_back(static_cast<char>(wire::TagReal));
            out.append(reinterpret_cast<const char*>(lc.Fixed.data()) + std::size_t{k} * 8, 8);
            break;
          case 0: {
            std::int64_t v;
            std::memcpy(&v, lc.Fixed.data() + std::size_t{k} * 8, 8);
            out.push_back(static_cast<char>(wire::TagInt));
            wire::internal::AppendUvarint(out, wire::internal::ZigZag(v));
            break;
          }
          case 2:
            out.push_back(static_cast<char>((lc.Bits[k >> 3] >> (k & 7)) & 1 ? wire::TagTrue : wire::TagFalse));
            break;
          case 5: {
            const std::int64_t code = lc.code(k);
            if (code < 0 || static_cast<std::size_t>(code) >= lc.Dict.size()) return std::nullopt;
            const std::string& s = lc.Dict[static_cast<std::size_t>(code)];
            out.push_back(static_cast<char>(wire::TagString));
            wire::internal::AppendUvarint(out, s.size());
            out += s;
            break;
          }
          default:
            return std::nullopt;
        }
      }
    }
    const auto end = static_cast<std::uint32_t>(out.size() - area);
    // The closing offset gives the last row an end, so a lookup can read entries row and row + 1
    // without a special case.
    std::memcpy(out.data() + table + 4 * static_cast<std::size_t>(n), &end, 4);
  }
  return out;
}

std::optional<std::string> renderListNodes(const columnarBlock& block, std::string_view stream) {
  const int F = block.ext ? static_cast<int>(block.ext->listIDs.size()) : 0;
  return renderListNodesRows(F, block.n, stream);
}

// Finds the node of column i at row in a rendering made by renderListNodesRows. Returns nullopt
// for an index out of range, an absent row or offsets that leave the buffer. The result points
// into r and lasts only as long as r's bytes.
std::optional<std::string_view> listNodeAt(std::string_view r, std::int64_t i, std::int64_t row) {
  if (r.size() < 8 || i < 0 || row < 0) return std::nullopt;
  std::uint32_t F, n;
  std::memcpy(&F, r.data(), 4);
  std::memcpy(&n, r.data() + 4, 4);
  if (i >= F || row >= n || r.size() < 8 + 4 * std::uint64_t{F}) return std::nullopt;
  std::uint32_t start;
  std::memcpy(&start, r.data() + 8 + 4 * i, 4);
  // The area follows the n + 1 offsets. A table at byte 16 with n = 3 puts it at 16 + 12 + 4 = 32,
  // and checking that it lies within r also covers the two offset reads below.
  const std::uint64_t table = start, area = table + 4 * std::uint64_t{n} + 4;
  if (area > r.size()) return std::nullopt;
  std::uint32_t a, b;
  std::memcpy(&a, r.data() + table + 4 * row, 4);
  std::memcpy(&b, r.data() + table + 4 * row + 4, 4);
  if (b <= a || area + b > r.size()) return std::nullopt;
  return r.substr(static_cast<std::size_t>(area + a), b - a);
}

// Returns the rendering from the cache or builds it from the block's list stream. A null cache is
// allowed and just means rendering on each call.
base::Result<BlockCache::Bytes> listNodes(BlockCache* cache, const columnarBlock& block) {
  // Spaces the keys of successive block ids nine apart and takes the last of the nine: id 5 gives
  // 53, and the keys of id 6 start at 54.
  const std::uint64_t key = block.id * 9 + 8;
  if (cache != nullptr) {
    if (auto hit = cache->get(key)) return hit;
  }
  VELMAR_ASSIGN_OR_RETURN(BlockCache::Bytes s, block.stream(cache, kStreamList));
  auto r = renderListNodes(block, *s);
  if (!r) return std::unexpected(ErrColExpand);
  auto bytes = std::make_shared<const std::string>(std::move(*r));
  if (cache != nullptr) (void)cache->insert(key, bytes);
  return bytes;
}

// Splits the key of a remnant entry into an id or an inline name, leaving the other half 0 or
// empty. An id must fit 32 bits; an inline name must fill the rest of part exactly.
std::optional<std::pair<std::uint32_t, std::string_view>> remnantKey(std::string_view part, bool inlineNames) {
  std::size_t pos = 0;
  std::uint64_t v = 0;
  if (!wire::internal::ReadUvarint(part, &pos, &v)) return std::nullopt;
  if (!inlineNames) {
    if (v >= (std::uint64_t{1} << 32)) return std::nullopt;
    return std::pair<std::uint32_t, std::string_view>{static_cast<std::uint32_t>(v), {}};
  }
  if (v != part.size() - pos) return std::nullopt;
  return std::pair<std::uint32_t, std::string_view>{0, part.substr(pos)};
}

// Stops at the first value whose tag is kMovedListRef or higher. A remnant that cannot be split,
// or a walk that fails before reaching one, reports false.
bool remnantHasRefs(std::string_view remnant) {
  const wire::Ad::Split sp = wire::Ad(remnant).SplitBody();
  if (!sp.ok) return false;
  bool refs = false;
  (void)remnantEntries(sp.body, sp.count, sp.inlineKeys, [&](std::string_view, std::string_view v) {
    refs = refs || static_cast<std::uint8_t>(v[0]) >= kMovedListRef;
    return !refs;
  });
  return refs;
}

// Replaces a list in a remnant by a short reference when the block's column renders to the same
// bytes. The remnants must be in block order, one per row. A block or remnant that fails a step
// keeps its lists inline, so the pass can only shorten data and does not lose it.
void moveBlockLists(const std::vector<blockRef>& blocks, std::vector<std::string>& remnants, const Codec& codec,
                    const remnantIDFn& idOf) {
  std::size_t b0 = 0;
  std::string plain, rebuilt, expanded, canon;
  for (const auto& bp : blocks) {
    columnarBlock& b = *bp;
    const auto n = static_cast<std::size_t>(b.n);
    const std::size_t base = b0;
    // Advances before the checks that may skip a block, so that the following blocks still line up
    // with their remnants.
    b0 += n;
    if (!b.ext || b.ext->listIDs.empty() || remnants.size() < base + n) continue;
    auto lists = codec.Decompress(plain, b.ext->listComp);
    if (!lists) continue;
    auto rendering = renderListNodes(b, *lists);
    if (!rendering) continue;
    std::unordered_map<std::uint32_t, std::uint32_t> indexOf;
    for (std::size_t i = 0; i < b.ext->listIDs.size(); i++) indexOf.emplace(b.ext->listIDs[i], static_cast<std::uint32_t>(i));
    std::uint64_t total = 0;
    for (std::size_t j = 0; j < n; j++) {
      std::string& R = remnants[base + j];
      const wire::Ad::Split sp = wire::Ad(R).SplitBody();
      if (!sp.ok) continue;
      rebuilt.clear();
      rebuilt.append(sp.head);
      rebuilt.push_back('\0');
      wire::internal::AppendUvarint(rebuilt, sp.count);
      std::uint64_t moved = 0;
      const bool walked = remnantEntries(sp.body, sp.count, sp.inlineKeys, [&](std::string_view name, std::string_view v) {
        rebuilt.append(name);
        // A value that already carries a reference tag stops the walk, and the remnant is left as
        // it is.
        if (static_cast<std::uint8_t>(v[0]) >= kMovedListRef) return false;
        if (static_cast<std::uint8_t>(v[0]) == wire::TagList && wire::ScalarListElems(v)) {
          auto id = idOf(name, sp.inlineKeys);
          auto it = id ? indexOf.find(*id) : indexOf.end();
          if (it != indexOf.end()) {
            auto node = listNodeAt(*rendering, it->second, static_cast<std::int64_t>(j));
            // Equal bytes are required, not just equal values: an exception row has no node, and a
            // list encoded in another way would not come back as it was.
            if (node && *node == v) {
              rebuilt.push_back(static_cast<char>(kMovedListRef));
              // The reference names the column by its position in the block, so that order must
              // survive saving and loading.
              wire::internal::AppendUvarint(rebuilt, it->second);
              moved++;
              return true;
            }
          }
        }
        rebuilt.append(v);
        return true;
      });
      if (!walked || moved == 0) continue;
      // Looks references up in the same rendering and row they were made from, as the expansion
      // below needs to undo them.
      const movedResolver resolve = [&](std::uint64_t idx) {
        return listNodeAt(*rendering, static_cast<std::int64_t>(idx), static_cast<std::int64_t>(j));
      };
      // Only a rewrite that reads back to exactly the remnant's bytes is kept.
      // The remnant writer may pad the attribute count's varint; the
      // expansion writes it minimal, so the remnant is compared in that form,
      // which differs from it in nothing else (an empty hot table).
      const std::string_view mid = std::string_view(R).substr(sp.head.size(), R.size() - sp.head.size() - sp.body.size());
      // The rebuilt form has a zero byte after the head, so a remnant with something else there is
      // left alone.
      if (mid.empty() || mid[0] != '\0') continue;
      canon.assign(sp.head);
      canon.push_back('\0');
      wire::internal::AppendUvarint(canon, sp.count);
      canon.append(sp.body);
      auto back = expandRemnantWith(rebuilt, {}, 0, &resolve, expanded);
      if (!back || back->first != canon) continue;
      // Swapping hands the old buffer to rebuilt, which is cleared and reused for the next
      // remnant.
      R.swap(rebuilt);
      total += moved;
    }
    // Set even when nothing moved, which overwrites an earlier count. The clamp keeps a huge total
    // from wrapping to a small one.
    b.xw().listMoved = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
  }
}

// ---- stored forms ----
namespace {

struct nameTable {
  std::vector<std::string> names;
  // Maps a lowercased name to its index in names, which keeps the spelling met first.
  std::unordered_map<std::string, std::uint32_t> byLower;
  std::vector<std::vector<std::uint32_t>> perBlock;
};

std::string lowerOf(std::string_view s) {
  std::string l(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return l;
}

// Gives names that differ only in case one shared entry. If one block has "Foo" and another "foo",
// both store the same index and load back as "Foo".
nameTable buildNameTable(const std::vector<blockRef>& blocks) {
  nameTable t;
  for (const auto& b : blocks) {
    // Added even for a block without lists, so that perBlock[b] always belongs to blocks[b].
    auto& idx = t.perBlock.emplace_back();
    if (!b->ext) continue;
    for (const auto& name : b->ext->listNames) {
      auto [it, fresh] = t.byLower.emplace(lowerOf(name), static_cast<std::uint32_t>(t.names.size()));
      if (fresh) t.names.push_back(name);
      // Indexes follow the block's column order, on which the references made by moveBlockLists
      // depend.
      idx.push_back(it->second);
    }
  }
  return t;
}

void appendNames(std::string& dst, const nameTable& t) {
  appendU32(dst, static_cast<std::uint32_t>(t.names.size()));
  for (const auto& n : t.names) putBytes(dst, n);
}

// One block's entry as read, kept apart from the segment until the whole section has passed its
// checks. comp points into the bytes being read.
struct perBlockRead {
  std::vector<std::uint32_t> idx;
  std::uint32_t moved = 0;
  std::string_view comp;
};

// The names, block count and per-block entries common to both forms.
bool readBlocksOf(rd& c, const colSegment& seg, bool moved, std::vector<std::string_view>& names,
                  std::vector<perBlockRead>& blocks) {
  const std::uint32_t N = c.u32();
  // A name takes at least its 4-byte length, so N is checked against the bytes left before
  // anything is reserved.
  if (!c.ok || N > kMaxListNames || !c.fits(N, 4)) return false;
  names.reserve(N);
  for (std::uint32_t i = 0; i < N; i++) names.push_back(c.field());
  // Also catches a name that ran past the end, since the cursor stays failed.
  if (c.u32() != seg.blocks.size() || !c.ok) return false;
  blocks.resize(seg.blocks.size());
  for (std::size_t b = 0; b < seg.blocks.size(); b++) {
    const std::uint32_t L = c.u32();
    if (!c.ok || L > N || !c.fits(L, 4)) return false;
    for (std::uint32_t i = 0; i < L; i++) {
      const std::uint32_t k = c.u32();
      if (k >= N) return false;
      blocks[b].idx.push_back(k);
    }
    if (moved) blocks[b].moved = c.u32();
    blocks[b].comp = c.field();
    // A block has a stream exactly when it has columns, and no more moved lists than cells: 2
    // columns over 100 rows allow up to 200.
    if (!c.ok || (L == 0) != blocks[b].comp.empty() || (L == 0 && blocks[b].moved != 0) ||
        std::uint64_t{blocks[b].moved} > std::uint64_t{L} * static_cast<std::uint64_t>(std::max(seg.blocks[b]->n, 0)))
      return false;
  }
  return true;
}

// Installs entries that readBlocksOf has accepted, which is why names[k] needs no range check
// here. Returns whether some block got columns.
bool applyBlocks(colSegment& seg, const std::vector<std::string_view>& names, const std::vector<perBlockRead>& blocks,
                 bool moved, const listInterner& idOf) {
  bool any = false;
  for (std::size_t b = 0; b < seg.blocks.size(); b++) {
    if (blocks[b].idx.empty()) continue;
    any = true;
    blockExt& e = seg.blocks[b]->xw();
    // Both vectors are rebuilt together so that position i means the same column in each; columns
    // the block had before are replaced.
    e.listNames.clear();
    e.listIDs.clear();
    for (auto k : blocks[b].idx) {
      e.listNames.emplace_back(names[k]);
      // The stored form holds names only, so the caller's idOf assigns the ids for this segment.
      e.listIDs.push_back(idOf(names[k]));
    }
    e.listComp = blocks[b].comp;
    // The bytes now belong to the buffer being read and not to a string owned by the block, so
    // that buffer has to outlive the block's use of them.
    e.listKeep = nullptr;
    if (moved) e.listMoved = blocks[b].moved;
  }
  return any;
}

}  // namespace

bool segmentHasLists(const colSegment& seg) {
  return std::any_of(seg.blocks.begin(), seg.blocks.end(),
                     [](const blockRef& b) { return b->ext && !b->ext->listIDs.empty(); });
}

// Writes the form that lies inside the segment body. It carries the moved count, which the trailer
// form leaves out.
void appendListBodySection(std::string& dst, const std::vector<blockRef>& blocks) {
  const nameTable t = buildNameTable(blocks);
  appendU32(dst, kMagicCOLT);
  appendNames(dst, t);
  appendU32(dst, static_cast<std::uint32_t>(blocks.size()));
  for (std::size_t b = 0; b < blocks.size(); b++) {
    appendU32(dst, static_cast<std::uint32_t>(t.perBlock[b].size()));
    for (auto k : t.perBlock[b]) appendU32(dst, k);
    // A block without columns gets a zero count and an empty stream, the combination readBlocksOf
    // insists on.
    const bool has = !t.perBlock[b].empty();
    appendU32(dst, has ? blocks[b]->ext->listMoved : 0);
    putBytes(dst, has ? blocks[b]->ext->listComp : std::string_view());
  }
}

// Reads the section at the cursor and moves cur only on success, so after a false return the
// caller is still at the old position. Bytes after the section are left for the caller.
bool readListBodySection(listCursor& cur, colSegment& seg, const listInterner& idOf) {
  rd c{cur.b, cur.pos};
  if (c.u32() != kMagicCOLT) return false;
  std::vector<std::string_view> names;
  std::vector<perBlockRead> blocks;
  if (!readBlocksOf(c, seg, true, names, blocks)) return false;
  // Once set, the flag stays set; readExtTrailer checks it and then ignores the lists in the
  // trailer.
  seg.listsInBody = applyBlocks(seg, names, blocks, true, idOf) || seg.listsInBody;
  cur.pos = c.pos;
  return true;
}

void appendListSection(std::string& dst, const std::vector<blockRef>& blocks) {
  const nameTable t = buildNameTable(blocks);
  appendU32(dst, 1);
  appendNames(dst, t);
  appendU32(dst, static_cast<std::uint32_t>(blocks.size()));
  for (std::size_t b = 0; b < blocks.size(); b++) {
    appendU32(dst, static_cast<std::uint32_t>(t.perBlock[b].size()));
    for (auto k : t.perBlock[b]) appendU32(dst, k);
    putBytes(dst, t.perBlock[b].empty() ? std::string_view() : blocks[b]->ext->listComp);
  }
}

// Wraps the list section in a tagged entry. The section is built in its own string first because
// its length has to precede it.
void appendExtTrailer(std::string& dst, const colSegment& seg) {
  appendU32(dst, kMagicXTRL);
  appendU32(dst, 1);
  appendU32(dst, kTagLIST);
  std::string body;
  appendListSection(body, seg.blocks);
  putBytes(dst, body);
}

// Unlike the body form, the section must use up its bytes exactly; leftovers make it fail before a
// block is changed.
bool readListSection(std::string_view body, colSegment& seg, const listInterner& idOf) {
  rd c{body};
  if (c.u32() != 1 || !c.ok) return false;
  std::vector<std::string_view> names;
  std::vector<perBlockRead> blocks;
  if (!readBlocksOf(c, seg, false, names, blocks) || c.left() != 0) return false;
  (void)applyBlocks(seg, names, blocks, false, idOf);
  return true;
}

// Walks all entries before applying one, so a truncated trailer or one with trailing bytes changes
// nothing. Needs at least the 8 bytes of magic and count. The segment body must be read first, as
// it decides whether the lists here are used.
bool readExtTrailer(std::string_view bytes, colSegment& seg, const listInterner& idOf) {
  rd c{bytes};
  if (bytes.size() <= 7 || c.u32() != kMagicXTRL) return false;
  const std::uint32_t n = c.u32();
  if (n > 1024) return false;
  std::vector<std::string_view> lists;
  for (std::uint32_t i = 0; i < n; i++) {
    const std::uint32_t tag = c.u32();
    const std::string_view body = c.field();
    if (!c.ok) return false;
    // Entries with other tags are stepped over by their length and do not make the trailer fail.
    if (tag == kTagLIST) lists.push_back(body);
  }
  if (c.left() != 0) return false;
  if (!seg.listsInBody) {
    // The outcome is dropped: a list section that does not parse leaves the blocks unchanged, and
    // the trailer still counts as read.
    for (auto body : lists) (void)readListSection(body, seg, idOf);
  }
  return true;
}

}  // namespace rovel::collections
