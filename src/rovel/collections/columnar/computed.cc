// Computable expressions, the evaluation of computed cells at conversion,
// and the writing of a block's computed values while it is encoded.
#include "rovel/collections/columnar/computed.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/internal/cursor.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

// walkRefs admits a call only if its name is here, and computedCapability hashes the same list, so
// adding or removing a name changes both what is computed and the fingerprint. The declared array
// size has to match the number of entries, because a surplus slot would hold an empty name.
constexpr std::array<std::string_view, 21> kComputableFns = {
    "ifthenelse", "isundefined", "iserror", "isstring", "isinteger", "isreal", "isboolean",
    "int",        "real",        "floor",   "ceiling",  "ceil",      "round",  "strcat",
    "tolower",    "toupper",     "substr",  "min",      "max",       "sum",    "avg"};
constexpr std::array<std::string_view, 23> kComputableBinOps = {
    "+", "-", "*", "/", "%", "<", ">", "<=", ">=", "==", "!=", "&", "|", "^", "<<", ">>", ">>>",
    "&&", "||", "is", "isnt", "=?=", "=!="};
constexpr std::string_view kComputableUnOps = "-+!~";

// At most this many attributes in one evaluation (the attribute and its
// transitive references), and this many analysed nodes cached.
constexpr std::size_t kMaxClosure = 64;
constexpr std::size_t kMaxInfo = 1024;

bool computableFn(std::string_view name) {
  for (auto f : kComputableFns) {
    if (asciiEqualFold(f, name)) return true;
  }
  return false;
}

// Operators must match exactly, unlike function names, which computableFn compares without regard
// to letter case.
bool computableBinOp(std::string_view op) {
  return std::find(kComputableBinOps.begin(), kComputableBinOps.end(), op) != kComputableBinOps.end();
}

void putUvarintStr(std::string& d, std::uint64_t v) { wire::internal::AppendUvarint(d, v); }

bool isLiteralKind(std::uint8_t k) { return k == kFieldBool || k == kFieldInt || k == kFieldReal || k == kFieldString; }

// Whether an integer fits a numeric field's slot.
bool fitsField(std::int64_t v, const adField& f) {
  // Widths 1, 2, 4 and 6 get a range check; any other width accepts what the sign test lets
  // through, which also keeps the shifts below 64 bits. With width 1, a signed field takes -128 to
  // 127 and an unsigned one 0 to 255.
  const int w = f.width;
  const bool sized = w == 1 || w == 2 || w == 4 || w == 6;
  if (f.isUnsigned) {
    if (v < 0) return false;
    return !sized || static_cast<std::uint64_t>(v) < (std::uint64_t{1} << (8 * w));
  }
  if (!sized) return true;
  const std::int64_t lim = std::int64_t{1} << (8 * w - 1);
  return v >= -lim && v < lim;
}

// Each row's part of the bits stream starts with its escape bytes, one bit per field, so field 10
// is bit 2 of the row's byte 1. A position past the end of the stream reads as not escaped.
bool rowEscaped(const computedTarget& t, int row, int field) {
  const std::size_t at = static_cast<std::size_t>(row) * t.layout->bitsStride + static_cast<std::size_t>(field) / 8;
  return at < t.bits->size() && (static_cast<std::uint8_t>((*t.bits)[at]) >> (field % 8)) & 1;
}

// NaN is sticky here: once one operand is NaN the result stays NaN, whereas a bare comparison
// would silently drop it from the range that applyComputed gathers.
double fmin2(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return b < a ? b : a;
}
double fmax2(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return b > a ? b : a;
}

}  // namespace

bool asciiEqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Recurses over the tree and stops at the first part that is not computable, so after a false
// return refs may hold names from the parts already visited and must not be used. A null child
// counts as not computable. Names are appended as often as they occur; callers remove duplicates.
bool walkRefs(const ast::Expr* e, std::vector<std::string>& refs, bool allowScoped) {
  if (e == nullptr) return false;
  switch (e->kind()) {
    case ast::NodeKind::StringLiteral:
    case ast::NodeKind::ErrorLiteral:
    case ast::NodeKind::BooleanLiteral:
    case ast::NodeKind::RealLiteral:
    case ast::NodeKind::UndefinedLiteral:
    case ast::NodeKind::IntegerLiteral:
      return true;
    case ast::NodeKind::AttributeReference: {
      const auto* r = static_cast<const ast::AttributeReference*>(e);
      if (r->Scope == ast::ScopeNone || r->Scope == ast::ScopeMy) {
        // The current time is not a property of the record, so a stored result would go stale. The
        // test ignores letter case and covers both the unscoped and the MY form.
        if (asciiEqualFold(r->Name, "currenttime")) return false;
        refs.push_back(r->Name);
        return true;
      }
      if (r->Scope == ast::ScopeTarget || r->Scope == ast::ScopeParent || r->Scope == ast::ScopeRoot)
        return allowScoped;
      return false;
    }
    case ast::NodeKind::ParenExpr:
      return walkRefs(static_cast<const ast::ParenExpr*>(e)->Inner.get(), refs, allowScoped);
    case ast::NodeKind::UnaryOp: {
      const auto* u = static_cast<const ast::UnaryOp*>(e);
      const std::string_view op = u->Text();
      if (op.size() != 1 || kComputableUnOps.find(op[0]) == std::string_view::npos) return false;
      return walkRefs(u->Operand.get(), refs, allowScoped);
    }
    case ast::NodeKind::BinaryOp: {
      const auto* b = static_cast<const ast::BinaryOp*>(e);
      if (!computableBinOp(b->Text())) return false;
      return walkRefs(b->Left.get(), refs, allowScoped) && walkRefs(b->Right.get(), refs, allowScoped);
    }
    case ast::NodeKind::ConditionalExpr: {
      const auto* c = static_cast<const ast::ConditionalExpr*>(e);
      return walkRefs(c->Condition.get(), refs, allowScoped) && walkRefs(c->TrueExpr.get(), refs, allowScoped) &&
             walkRefs(c->FalseExpr.get(), refs, allowScoped);
    }
    case ast::NodeKind::ElvisExpr: {
      const auto* v = static_cast<const ast::ElvisExpr*>(e);
      return walkRefs(v->Left.get(), refs, allowScoped) && walkRefs(v->Right.get(), refs, allowScoped);
    }
    case ast::NodeKind::ListLiteral: {
      for (const auto& el : static_cast<const ast::ListLiteral*>(e)->Elements) {
        if (!walkRefs(el.get(), refs, allowScoped)) return false;
      }
      return true;
    }
    case ast::NodeKind::FunctionCall: {
      const auto* f = static_cast<const ast::FunctionCall*>(e);
      if (!computableFn(f->Name)) return false;
      for (const auto& a : f->Args) {
        if (!walkRefs(a.get(), refs, allowScoped)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// Hashes every function and binary operator name into 64 bits. The "f:" and "o:" prefixes keep a
// function and an operator of the same spelling apart.
std::uint64_t computedCapability() {
  std::vector<std::string> keys;
  for (auto f : kComputableFns) keys.push_back("f:" + std::string(f));
  for (auto o : kComputableBinOps) keys.push_back("o:" + std::string(o));
  // Sorting first makes the result independent of the order in which the tables list their
  // entries.
  std::sort(keys.begin(), keys.end());
  std::uint64_t h = 14695981039346656037ull;
  const auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  for (const auto& k : keys) {
    for (char c : k) mix(static_cast<unsigned char>(c));
    // The separator marks where a key ends, so that moving a character from one key to the next
    // changes the byte sequence.
    mix(0x0A);
  }
  // Zero is mapped to 1, so callers never receive 0 as a fingerprint.
  return h == 0 ? 1 : h;
}

std::optional<std::string> valueNode(const Value& v) {
  std::string out;
  if (v.IsInteger()) {
    const auto i = static_cast<std::uint64_t>(v.intVal);
    out.push_back(static_cast<char>(wire::TagInt));
    // Zigzag coding keeps small negative numbers short: 3 becomes 6, -3 becomes 5 and -1 becomes
    // 1. Working on the unsigned form avoids signed overflow at the extremes.
    putUvarintStr(out, (i << 1) ^ (0 - (i >> 63)));
    return out;
  }
  if (v.IsReal()) {
    const double d = v.AsReal();
    if (std::isnan(d)) return std::nullopt;
    out.push_back(static_cast<char>(wire::TagReal));
    const auto bits = std::bit_cast<std::uint64_t>(d);
    char b[8];
    std::memcpy(b, &bits, 8);
    out.append(b, 8);
    return out;
  }
  if (v.IsString()) {
    const std::string_view s = v.StringView();
    out.push_back(static_cast<char>(wire::TagString));
    putUvarintStr(out, s.size());
    out.append(s);
    return out;
  }
  if (v.IsBool()) {
    out.push_back(static_cast<char>(v.intVal != 0 ? wire::TagTrue : wire::TagFalse));
    return out;
  }
  return std::nullopt;
}

std::uint8_t nodeKind(std::string_view node) {
  // Only the four kinds a column slot can hold get a field kind; undefined and error literals fall
  // to kFieldNone like a node that is no literal at all.
  auto lit = wire::LiteralValue(node);
  if (!lit) return kFieldNone;
  switch (lit->Kind) {
    case wire::kLitBool: return kFieldBool;
    case wire::kLitInt: return kFieldInt;
    case wire::kLitReal: return kFieldReal;
    case wire::kLitString: return kFieldString;
    default: return kFieldNone;
  }
}

// ---- the computer ----

cellComputer::cellComputer(const wire::InternTable* names, std::function<bool(std::string_view)> sealed)
    : names_(names), sealed_(std::move(sealed)) {}

// Decodes a node once and remembers whether it is computable and which ids it refers to. The cache
// is keyed by the node's bytes and survives from record to record, which works because the answer
// depends on the node and the name table, not on the record's values.
const exprInfo& cellComputer::analyze(std::string_view node) {
  if (auto it = info_.find(std::string(node)); it != info_.end()) return it->second;
  exprInfo r;
  auto tree = wire::DecodeNode(node, names_);
  std::vector<std::string> refs;
  if (tree && walkRefs(tree->get(), refs, false)) {
    r.pure = true;
    for (const auto& n : refs) {
      // A reference whose name has no id in the table makes the whole expression impure, and the
      // ids gathered so far are dropped.
      auto [id, ok] = names_->LookupID(n);
      if (!ok) {
        r.pure = false;
        r.refs.clear();
        break;
      }
      r.refs.push_back(id);
    }
  }
  // Once the cache is full, a new result goes to scratch_, and the returned reference then lasts
  // only until another uncached node is analysed. References into info_ stay valid, since entries
  // are not erased and a rehash does not move them.
  if (info_.size() < kMaxInfo) return info_.emplace(std::string(node), std::move(r)).first->second;
  scratch_ = std::move(r);
  return scratch_;
}

bool cellComputer::load(std::string_view record) {
  // attrs_ keeps views into the record's bytes, so the record has to outlive every value call made
  // after this load.
  attrs_.clear();
  return wire::Ad(record).ForEach([this](std::uint32_t id, std::string_view node) {
    attrs_.emplace(id, node);  // the first occurrence wins
    return true;
  });
}

// Evaluates one attribute of the record last given to load. It first collects the attribute and
// everything it refers to, directly or through others, then builds a small record from just those
// attributes and evaluates the first. Any member of the set that is absent, sealed, unnamed or not
// computable gives up the whole value.
std::optional<std::string> cellComputer::value(std::uint32_t id) {
  if (names_ == nullptr) return std::nullopt;
  seen_.clear();
  queue_.assign(1, id);
  seen_.insert(id);
  // queue_ grows while it is walked, so the index is used rather than an iterator. seen_ admits
  // each id once, which also ends the walk on cycles such as a referring to b and b back to a.
  for (std::size_t i = 0; i < queue_.size(); i++) {
    const std::uint32_t a = queue_[i];
    auto it = attrs_.find(a);
    // A reference to an attribute the record lacks yields no value here, unlike recordValueNode,
    // which evaluates it as undefined.
    if (it == attrs_.end() || a >= names_->Len()) return std::nullopt;
    const std::string_view node = it->second;
    if (node.empty() || static_cast<std::uint8_t>(node[0]) == wire::TagSealed) return std::nullopt;
    auto [name, known] = names_->Name(a);
    if (!known || (sealed_ && sealed_(name))) return std::nullopt;
    // A scalar literal refers to nothing, so it needs no analysis, but it stays in queue_ and goes
    // into the small record below.
    if (wire::ScalarValue(node)) continue;
    const exprInfo& inf = analyze(node);
    if (!inf.pure) return std::nullopt;
    // analyze may hand back its scratch entry: copy the refs before the
    // next call can replace it.
    const std::vector<std::uint32_t> refs = inf.refs;
    for (std::uint32_t r : refs) {
      if (seen_.contains(r)) continue;
      if (seen_.size() >= kMaxClosure) return std::nullopt;
      seen_.insert(r);
      queue_.push_back(r);
    }
  }
  std::vector<ast::AssignmentPtr> list;
  list.reserve(queue_.size());
  std::string first;
  for (std::uint32_t a : queue_) {
    auto [name, known] = names_->Name(a);
    if (!known) return std::nullopt;
    auto e = wire::DecodeNode(attrs_[a], names_);
    if (!e) return std::nullopt;
    // queue_ starts with the requested id, so the first name stored is the attribute to evaluate.
    if (first.empty()) first = std::string(name);
    list.push_back(std::make_shared<ast::AttributeAssignment>(std::string(name), *e));
  }
  auto rec = Rovel::FromAST(std::make_shared<ast::Rovel>(std::move(list)));
  return valueNode(rec->evaluateAttr(first, true, 0));
}

rowCells cellComputer::cells(std::string_view record, const adSchema& s) {
  rowCells out;
  if (names_ == nullptr) return out;
  bool loaded = false;
  (void)wire::Ad(record).ForEach([&](std::uint32_t id, std::string_view node) {
    // Only fields of the schema held as an expression are evaluated; literals already have their
    // value and sealed nodes are left alone. An attribute outside the schema gets no cell, though
    // it can still be read as a reference.
    const int f = s.byID(id);
    if (f < 0 || node.empty() || static_cast<std::uint8_t>(node[0]) == wire::TagSealed || wire::ScalarValue(node))
      return true;
    // The attribute map is built when the first expression turns up, so a record without any is
    // walked only once.
    if (!loaded) {
      (void)load(record);
      loaded = true;
    }
    if (auto v = value(id)) out.push_back({f, std::move(*v)});
    return true;
  });
  std::stable_sort(out.begin(), out.end(), [](const computedCell& a, const computedCell& b) { return a.idx < b.idx; });
  return out;
}

std::optional<std::pair<std::uint8_t, std::string>> cellComputer::computedKind(std::string_view record,
                                                                                std::uint32_t id) {
  if (names_ == nullptr || !load(record)) return std::nullopt;
  auto v = value(id);
  if (!v) return std::nullopt;
  const std::uint8_t k = nodeKind(*v);
  if (k == kFieldNone) return std::nullopt;
  return std::pair<std::uint8_t, std::string>{k, std::move(*v)};
}

// ---- building ----

std::optional<computedBuild> newComputedBuild(const adSchema& s, const std::vector<std::string>& rows,
                                              const std::vector<rowCells>& cells) {
  // rows and cells run in parallel, cells[i] belonging to rows[i], so different lengths mean there
  // is no build.
  if (rows.size() != cells.size()) return std::nullopt;
  computedBuild b;
  b.s = &s;
  b.n = static_cast<int>(rows.size());
  b.cells.resize(rows.size());
  bool any = false;
  for (std::size_t i = 0; i < rows.size(); i++) {
    const std::string_view esc = std::string_view(rows[i]).substr(0, s.escBytes);
    for (const computedCell& c : cells[i]) {
      // A cell that is not escaped already has its ordinary value in the slot, and a computed one
      // must not overwrite it.
      if (c.idx < 0 || static_cast<std::size_t>(c.idx) >= s.fields.size()) continue;
      // A row shorter than its escape bytes is wholly escaped.
      if (esc.size() == s.escBytes && !escBit(esc, static_cast<std::size_t>(c.idx))) continue;
      const adField& f = s.fields[c.idx];
      const std::uint8_t k = nodeKind(c.node);
      // A misfit is a value the field's slot cannot hold: another kind, such as a real for an
      // integer field, or an integer out of range, such as 300 for an unsigned field of width 1.
      // It is kept as a node beside the column.
      bool misfit = k != f.kind || !isLiteralKind(k);
      auto lit = wire::LiteralValue(c.node);
      if (!misfit && !lit) misfit = true;
      if (!misfit && k == kFieldInt && !fitsField(lit->Int, f)) misfit = true;
      if (!misfit && k == kFieldReal && std::isnan(lit->Real)) misfit = true;
      any = true;
      if (misfit) {
        b.mis[c.idx].push_back({static_cast<int>(i), c.node});
        continue;
      }
      if (k == kFieldString) {
        computedStrs& cs = b.strs[c.idx];
        // The string vectors are sized to the whole block on the field's first string, so they are
        // indexed by row, and present tells an empty string from a row without one.
        if (cs.vals.empty()) {
          cs.vals.resize(rows.size());
          cs.present.assign(rows.size(), 0);
        }
        cs.vals[i] = lit->Str;
        cs.present[i] = 1;
      }
      b.cells[i].push_back(c);
    }
  }
  if (!any) return std::nullopt;
  return b;
}

std::unordered_map<std::string, int> dictIndex(std::string_view dict, const strDictField& f) {
  std::unordered_map<std::string, int> out;
  std::size_t pos = f.dictStart;
  if (pos > dict.size()) return out;
  for (std::uint32_t i = 0; i < f.count; i++) {
    std::uint64_t len;
    // A damaged length ends the scan, and the entries read up to there are kept. The comparison
    // subtracts pos from the size instead of adding len to pos, which a huge len could overflow.
    if (!wire::internal::ReadUvarint(dict, &pos, &len) || len > dict.size() - pos) break;
    out.emplace(std::string(dict.substr(pos, len)), static_cast<int>(i));
    pos += len;
  }
  return out;
}

std::optional<std::int64_t> slotIntIn(const computedTarget& t, int row, int field) {
  const adField& f = t.s->fields[field];
  const bool uns = f.isUnsigned && f.kind == kFieldInt;
  const std::size_t n = static_cast<std::size_t>(t.n);
  if (t.layout->hotStartW[field] >= 0) {
    // The layout gives a column's start in bytes per row, so it is multiplied by the row count: a
    // start of 4 with 100 rows and width 2 puts row 3 at 4 * 100 + 3 * 2 = 406.
    const std::size_t at = static_cast<std::size_t>(t.layout->hotStartW[field]) * n + static_cast<std::size_t>(row) * f.width;
    if (at + f.width > t.hot->size()) return std::nullopt;
    return loadCell(t.hot->data() + at, f.width, uns);
  }
  if (t.layout->coldStartW[field] >= 0) {
    const std::size_t at = static_cast<std::size_t>(t.layout->coldStartW[field]) * n + static_cast<std::size_t>(row) * f.width;
    if (at + f.width > t.cold->size()) return std::nullopt;
    return loadCell(t.cold->data() + at, f.width, uns);
  }
  return std::nullopt;
}

// Works in three passes: it writes each fitting value into its slot and marks the row, it lays out
// the misfits, and then it scans every row of each touched field for the exact flag and the range.
// The range reads the slots back, so the ordinary numeric values must be in the target streams
// before this is called.
std::string applyComputed(computedBuild& build, const computedTarget& t) {
  const adSchema& s = *t.s;
  const colLayout& l = *t.layout;
  const std::size_t n = static_cast<std::size_t>(t.n);
  struct col {
    computedCol c;
    std::string bits, recs, offs, nodes;
  };
  std::map<int, col> cols;
  const auto colOf = [&](int f) -> col& {
    auto it = cols.find(f);
    if (it != cols.end()) return it->second;
    col& c = cols[f];
    c.c.idx = static_cast<std::uint32_t>(f);
    c.bits.assign((n + 7) / 8, '\0');
    return c;
  };
  // A dictionary is indexed at most once per field, when its first computed string arrives.
  std::map<int, std::unordered_map<std::string, int>> indexes;
  for (std::size_t i = 0; i < build.cells.size() && i < n; i++) {
    for (const computedCell& cell : build.cells[i]) {
      const int f = cell.idx;
      const adField& fd = s.fields[f];
      auto lit = wire::LiteralValue(cell.node);
      if (!lit) continue;
      bool wrote = false;
      switch (fd.kind) {
        case kFieldBool: {
          // Only a true value sets a bit; a false one relies on that bit being zero already.
          if (lit->Bool) {
            const std::size_t at = i * l.bitsStride + s.escBytes + fd.boolBit / 8;
            if (at < t.bits->size()) (*t.bits)[at] = static_cast<char>((*t.bits)[at] | (1u << (fd.boolBit % 8)));
          }
          wrote = true;
          break;
        }
        case kFieldInt:
        case kFieldReal: {
          const std::uint64_t v = fd.kind == kFieldInt ? static_cast<std::uint64_t>(lit->Int)
                                                       : std::bit_cast<std::uint64_t>(lit->Real);
          std::string* dst = nullptr;
          std::size_t at = 0;
          if (l.hotStartW[f] >= 0) {
            dst = t.hot;
            at = static_cast<std::size_t>(l.hotStartW[f]) * n + i * fd.width;
          } else if (l.coldStartW[f] >= 0) {
            dst = t.cold;
            at = static_cast<std::size_t>(l.coldStartW[f]) * n + i * fd.width;
          }
          // A value with no slot, or one past the end of the stream, is not marked as written. Its
          // row remains escaped, so the field cannot become exact.
          if (dst == nullptr || at + fd.width > dst->size()) break;
          putIntLE(dst->data() + at, v, fd.width);
          wrote = true;
          break;
        }
        case kFieldString: {
          const int d = t.dicts ? t.dicts->of(static_cast<std::uint32_t>(f)) : -1;
          // Without a dictionary the field has no codes to write, so the string joins the misfits.
          // That is why the misfits are sorted only after this loop.
          if (d < 0) {
            build.mis[f].push_back({static_cast<int>(i), cell.node});
            break;
          }
          const strDictField& df = t.dicts->fields[static_cast<std::size_t>(d)].f;
          auto ix = indexes.find(f);
          if (ix == indexes.end()) ix = indexes.emplace(f, dictIndex(t.dicts->dict, df)).first;
          auto hit = ix->second.find(lit->Str);
          if (hit == ix->second.end()) break;
          // Codes are stored low byte first, one or two bytes each, so code 300 becomes 44 and
          // then 1.
          const std::size_t at = df.codeStart + i * df.codeWidth;
          if (at + df.codeWidth > t.codes->size()) break;
          (*t.codes)[at] = static_cast<char>(hit->second);
          if (df.codeWidth == 2) (*t.codes)[at + 1] = static_cast<char>(hit->second >> 8);
          wrote = true;
          break;
        }
        default:
          break;
      }
      if (wrote) {
        col& c = colOf(f);
        c.bits[i / 8] = static_cast<char>(c.bits[i / 8] | (1u << (i % 8)));
      }
    }
  }
  for (auto& [f, list] : build.mis) {
    if (list.empty()) continue;
    // misfitNode finds its row by binary search, which needs ascending rows.
    std::stable_sort(list.begin(), list.end(), [](const misfitCell& a, const misfitCell& b) { return a.k < b.k; });
    col& c = colOf(f);
    // There is one more offset than there are misfits: nodes of 5 and 4 bytes give 0, 5, 9, and
    // entry k spans offsets k to k + 1.
    appendU32(c.offs, 0);
    for (const misfitCell& m : list) {
      appendU32(c.recs, static_cast<std::uint32_t>(m.k));
      c.nodes.append(m.node);
      appendU32(c.offs, static_cast<std::uint32_t>(c.nodes.size()));
    }
  }
  if (cols.empty()) return {};
  std::vector<computedCol> out;
  for (auto& [f, c] : cols) {
    const adField& fd = s.fields[f];
    const bool numeric = fd.kind == kFieldInt || fd.kind == kFieldReal;
    c.c.exact = true;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t r = 0; r < n; r++) {
      // One escaped row without a value in its slot ends exactness. A misfit has no bit in the
      // bitmap, so it counts as such a row.
      if (rowEscaped(t, static_cast<int>(r), f) && !((static_cast<std::uint8_t>(c.bits[r / 8]) >> (r % 8)) & 1)) {
        c.c.exact = false;
        break;
      }
      if (!numeric) continue;
      auto v = slotIntIn(t, static_cast<int>(r), f);
      if (!v) {
        c.c.exact = false;
        break;
      }
      // A real's slot holds the bit pattern of the double, so it is reinterpreted, while an
      // integer is converted.
      const double d = fd.kind == kFieldInt ? static_cast<double>(*v) : std::bit_cast<double>(*v);
      lo = fmin2(lo, d);
      hi = fmax2(hi, d);
    }
    if (c.c.exact && numeric) {
      c.c.min = lo;
      c.c.max = hi;
    }
    // These assignments make views of strings held in cols, so cols has to live until
    // encodeComputedCols has copied the bytes.
    c.c.bits = c.bits;
    c.c.misRecs = c.recs;
    c.c.misOffs = c.offs;
    c.c.misNodes = c.nodes;
    out.push_back(c.c);
  }
  return encodeComputedCols(out, t.n);
}

}  // namespace rovel::collections
