/*
 * Turns a syntax-tree record into bytes: a three-byte header, a hot table of pairs, an attribute
 * count, then the attributes as key and value. Most public encoders are thin wrappers over one
 * routine per key form; Encode alone writes interned names itself. Values pass through
 * internal::Encoder, which walks the tree recursively under a depth limit and holds the error for
 * its caller to fetch. Where a hot table may be filled, the body is built in a pooled scratch
 * buffer and copied behind the finished table; the direct paths write into dst and cut it back on
 * failure. ExprDepth measures nesting with its own stack, so it can report depths the recursion
 * refuses to enter.
 */
#include "rovel/collections/wire/encode.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/internal/cursor.h"
#include "rovel/collections/wire/internal/encoder.h"
#include "rovel/collections/wire/seal.h"

namespace rovel::wire {

using internal::AppendBytes;
using internal::AppendUvarint;
using internal::UvarintLen;

namespace internal {

namespace {

// An operator's tag and payload: its index in the table, or, for an operator
// outside the table (`other` set), its text under the text tag (the id tag plus 10).
static_assert(TagBinOpText - TagBinOp == TagUnOpText - TagUnOp);
// One body serves both operator kinds because the assertion above keeps the two text tags at the
// same distance from their id tags. Only the head is written here; the caller appends the operands
// after it.
template <typename Node>
inline void OpHead(std::string& o, bool other, Tag idTag, const Node& n) {
  if (other) [[unlikely]] {
    const std::string_view text = n.Text();
    o.push_back(static_cast<char>(idTag + (TagBinOpText - TagBinOp)));
    AppendBytes(o, text);
  } else {
    o.push_back(static_cast<char>(idTag));
    o.push_back(static_cast<char>(static_cast<uint8_t>(n.Op)));
  }
}

}  // namespace

// Shared by node and ExprDepth, so that a folded negation is one node in the bytes and also one
// node in the measured depth. Zero and negative integers keep their operator, which also keeps the
// smallest int64 from being negated. For a real the sign bit decides, so 0.0 folds to -0.0 while a
// minus before -1.5 stays an operator.
bool FoldsNegation(ast::UnaryOperator op, const ast::Expr* operand) {
  if (op != ast::UnaryOperator::Neg || !operand) return false;
  if (operand->kind() == ast::NodeKind::IntegerLiteral) return ast::As<ast::IntegerLiteral>(*operand).Value > 0;
  if (operand->kind() == ast::NodeKind::RealLiteral) return !std::signbit(ast::As<ast::RealLiteral>(*operand).Value);
  return false;
}

// Keeps the first error and drops later ones. The constant false result lets callers write "return
// fail(...)" and unwind the recursion in one step.
bool Encoder::fail(base::Error err) {
  if (!err_) err_ = std::move(err);
  return false;
}

void Encoder::nameOrID(std::string_view name) {
  // The table is touched only in the interned form, which is why the inline encoders can pass a
  // null table.
  if (inline_) {
    AppendBytes(*out_, name);
  } else {
    AppendUvarint(*out_, table_->Intern(name));
  }
}

void Encoder::Key(std::string_view name) { nameOrID(name); }

// On failure the bytes already appended stay in the output; the caller has to cut them off or
// throw the buffer away.
bool Encoder::Value(std::string_view attr, const ast::Expr* value) {
  if (node(value, 0)) return true;
  if (tooDeep_) {
    // Replaces the plain too-deep error set during the walk with one that names the attribute. The
    // walk stopped at the first node past the limit, so the full depth has to be measured
    // separately.
    err_ = DepthError{std::string(attr), ExprDepth(value)}.ToError();
  }
  return false;
}

// Encodes the value into a buffer of its own, because the Sealer needs the complete plain node
// before anything can be written to the output. The inner encoder shares the table and key form,
// so the sealed node has the same layout as an unsealed one.
bool Encoder::SealedValue(std::string_view attr, const ast::Expr* value, const Sealer& sealer) {
  std::string plain = getScratch();
  Encoder inner(&plain, table_, inline_);
  const bool ok = inner.Value(attr, value);
  if (!ok) {
    err_ = inner.error();
    // The wipe must come before the buffer goes back: putScratch only clears the length, and the
    // next borrower gets the same memory.
    WipeString(plain);
    putScratch(std::move(plain));
    return false;
  }
  auto sealed = sealer.Seal(plain);
  WipeString(plain);
  putScratch(std::move(plain));
  if (!sealed) {
    // The Sealer's error names no plaintext; the attribute's name is not secret.
    return fail(base::Error::WithCauses(
        ErrSealFailed.message() + ": attribute " + std::string(attr) + ": " + sealed.error().message(),
        {ErrSealFailed, sealed.error()}));
  }
  // The tag is written only once sealing has succeeded, so a failed seal adds nothing to the
  // output.
  out_->push_back(static_cast<char>(TagSealed));
  AppendBytes(*out_, sealed->a);
  AppendBytes(*out_, sealed->b);
  return true;
}

// Writes a nested record with its attributes in record order, each as key then value. Keys take
// the same form, ids or names, as those of the outer record.
bool Encoder::record(const ast::Rovel* r, int depth) {
  // The nested record's values stand one deeper; readers refuse the node itself
  // at the limit even when it is empty.
  if (depth >= kMaxDepth) {
    // Tells Value that the failure is one of depth, so that it builds the detailed error.
    tooDeep_ = true;
    return fail(ErrValueTooDeep);
  }
  out_->push_back(static_cast<char>(TagRecord));
  out_->push_back(0);
  // A null record gets a count of zero and so encodes to the same bytes as an empty one.
  AppendUvarint(*out_, r ? r->Attributes.size() : 0);
  if (!r) return true;
  for (const auto& a : r->Attributes) {
    if (!a) return fail(NotEncodable("absent attribute in a nested record"));
    nameOrID(a->Name);
    if (!node(a->Value.get(), depth + 1)) return false;
  }
  return true;
}

// Writes one node in prefix order: the tag first, then any payload, then the children one level
// deeper. Operators with a fixed number of operands store no count, so every operand must be
// written, even an absent one. A false result means that an error is set and the output ends in a
// partial node.
bool Encoder::node(const ast::Expr* e, int depth) {
  using ast::As;
  using ast::NodeKind;
  // Tested before anything is written, which also bounds the recursion. The top value stands at
  // depth 0, so a node at exactly kMaxDepth is still accepted.
  if (depth > kMaxDepth) {
    tooDeep_ = true;
    return fail(ErrValueTooDeep);
  }
  std::string& o = *out_;
  // An absent child becomes an undefined node, which keeps the operands after it in their places.
  if (e == nullptr) {
    o.push_back(static_cast<char>(TagUndefined));
    return true;
  }
  switch (e->kind()) {
    case NodeKind::UndefinedLiteral:
      o.push_back(static_cast<char>(TagUndefined));
      return true;
    case NodeKind::ErrorLiteral:
      o.push_back(static_cast<char>(TagError));
      return true;
    case NodeKind::BooleanLiteral:
      o.push_back(static_cast<char>(As<ast::BooleanLiteral>(*e).Value ? TagTrue : TagFalse));
      return true;
    case NodeKind::IntegerLiteral:
      AppendIntNode(o, As<ast::IntegerLiteral>(*e).Value);
      return true;
    case NodeKind::RealLiteral:
      AppendRealNode(o, As<ast::RealLiteral>(*e).Value);
      return true;
    case NodeKind::StringLiteral:
      AppendStringNode(o, As<ast::StringLiteral>(*e).Value);
      return true;
    case NodeKind::AttributeReference: {
      const auto& r = As<ast::AttributeReference>(*e);
      // Checked before the tag is pushed, since the cast below would silently wrap: 256 would be
      // stored as scope 0.
      if (r.Scope < 0 || r.Scope > 255) {
        return fail(NotEncodable("scope " + std::to_string(r.Scope) + " does not fit a byte"));
      }
      // The tag itself records the key form, so it must follow the same inline_ switch that
      // nameOrID uses for the name after it.
      o.push_back(static_cast<char>(inline_ ? TagAttrRefName : TagAttrRefID));
      o.push_back(static_cast<char>(static_cast<uint8_t>(r.Scope)));
      nameOrID(r.Name);
      return true;
    }
    case NodeKind::BinaryOp: {
      const auto& b = As<ast::BinaryOp>(*e);
      OpHead(o, b.Op == ast::BinaryOperator::Other, TagBinOp, b);
      // The && fixes the order, left before right, and stops at the first operand that fails.
      return node(b.Left.get(), depth + 1) && node(b.Right.get(), depth + 1);
    }
    case NodeKind::UnaryOp: {
      const auto& u = As<ast::UnaryOp>(*e);
      if (FoldsNegation(u.Op, u.Operand.get())) {
        // Stored as the literal itself: -v for an integer (v > 0 cannot overflow),
        // the sign bit set for a real.
        if (u.Operand->kind() == NodeKind::IntegerLiteral) {
          // For -5 the tree holds a Neg node over the literal 5; the bytes hold the single integer
          // node -5.
          AppendIntNode(o, -As<ast::IntegerLiteral>(*u.Operand).Value);
        } else {
          AppendRealNode(o, WithSignBit(As<ast::RealLiteral>(*u.Operand).Value));
        }
        return true;
      }
      OpHead(o, u.Op == ast::UnaryOperator::Other, TagUnOp, u);
      return node(u.Operand.get(), depth + 1);
    }
    case NodeKind::ListLiteral: {
      const auto& l = As<ast::ListLiteral>(*e);
      AppendListHeader(o, l.Elements.size());
      for (const auto& el : l.Elements) {
        if (!node(el.get(), depth + 1)) return false;
      }
      return true;
    }
    case NodeKind::RecordLiteral:
      return record(As<ast::RecordLiteral>(*e).Record.get(), depth);
    case NodeKind::Rovel:
      // A bare record in expression position is the same value as a wrapped one.
      return record(&As<ast::Rovel>(*e), depth);
    case NodeKind::FunctionCall: {
      const auto& f = As<ast::FunctionCall>(*e);
      o.push_back(static_cast<char>(inline_ ? TagCallName : TagCallID));
      nameOrID(f.Name);
      // The argument count comes before the arguments because a call has no fixed arity.
      AppendUvarint(o, f.Args.size());
      for (const auto& a : f.Args) {
        if (!node(a.get(), depth + 1)) return false;
      }
      return true;
    }
    case NodeKind::ConditionalExpr: {
      const auto& c = As<ast::ConditionalExpr>(*e);
      o.push_back(static_cast<char>(TagCond));
      return node(c.Condition.get(), depth + 1) && node(c.TrueExpr.get(), depth + 1) &&
             node(c.FalseExpr.get(), depth + 1);
    }
    case NodeKind::ElvisExpr: {
      const auto& v = As<ast::ElvisExpr>(*e);
      o.push_back(static_cast<char>(TagElvis));
      return node(v.Left.get(), depth + 1) && node(v.Right.get(), depth + 1);
    }
    case NodeKind::SelectExpr: {
      const auto& s = As<ast::SelectExpr>(*e);
      o.push_back(static_cast<char>(inline_ ? TagSelectName : TagSelectID));
      // The record expression comes before the attribute name, unlike a call, where the name
      // follows the tag directly.
      if (!node(s.Record.get(), depth + 1)) return false;
      nameOrID(s.Attr);
      return true;
    }
    case NodeKind::SubscriptExpr: {
      const auto& s = As<ast::SubscriptExpr>(*e);
      o.push_back(static_cast<char>(TagSubscript));
      return node(s.Container.get(), depth + 1) && node(s.Index.get(), depth + 1);
    }
    case NodeKind::ParenExpr:
      o.push_back(static_cast<char>(TagParen));
      return node(As<ast::ParenExpr>(*e).Inner.get(), depth + 1);
    // An assignment is not a value, so it leaves the switch and is stored as undefined.
    case NodeKind::AttributeAssignment:
      break;
  }
  o.push_back(static_cast<char>(TagUndefined));
  return true;
}

}  // namespace internal

namespace {

constexpr size_t kScratchCap = 4096;
constexpr size_t kScratchMaxKept = 1 << 20;
// With at most 64 buffers of at most 1 MiB each, the idle pool holds no more than 64 MiB of string
// capacity.
constexpr size_t kPoolMax = 64;

// Buffers are taken from and returned to the back, so the one returned last is reused first.
struct ScratchPool {
  std::mutex mu;  // guards bufs
  std::vector<std::string> bufs;
};

ScratchPool& Pool() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive at once.
  static ScratchPool pool;
  return pool;
}

// Returns the buffer to the pool on every way out of an encoder.
class ScratchLease {
 public:
  ScratchLease() : buf_(getScratch()) {}
  ~ScratchLease() { putScratch(std::move(buf_)); }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  std::string& operator*() { return buf_; }
  std::string* operator->() { return &buf_; }

 private:
  std::string buf_;
};

void AppendHeader(std::string& dst, uint8_t flags) {
  dst.push_back(static_cast<char>(kMagic));
  dst.push_back(static_cast<char>(kVersion));
  dst.push_back(static_cast<char>(flags));
}

// Writes the whole record once, grown to its exact size.
void Frame(std::string& dst, uint8_t flags, const std::vector<hotPair>& pairs, uint64_t count,
           std::string_view body) {
  // The 3 is the header that AppendHeader writes. With one pair {5, 4}, a count of 2 and a 10-byte
  // body, each varint takes one byte, so the size is 3 + 1 + 1 + 10 + 1 + 1 = 17.
  size_t size = 3 + UvarintLen(pairs.size()) + UvarintLen(count) + body.size();
  for (const auto& p : pairs) size += UvarintLen(p.id) + UvarintLen(p.off);
  dst.reserve(dst.size() + size);
  AppendHeader(dst, flags);
  AppendUvarint(dst, pairs.size());
  for (const auto& p : pairs) {
    AppendUvarint(dst, p.id);
    AppendUvarint(dst, p.off);
  }
  // This count covers every attribute in the body, hot and sealed ones included, not just those
  // the table lists.
  AppendUvarint(dst, count);
  dst.append(body);
}

base::Status AbsentAssignment() {
  return std::unexpected(NotEncodable("absent attribute assignment"));
}

base::Status OffsetTooLarge() {
  return std::unexpected(NotEncodable("hot offset past 32 bits"));
}

bool ShouldSeal(SealPredicate shouldSeal, const Sealer* sealer, std::string_view name) {
  // The tests run in this order so that an empty predicate is never called. Without a Sealer the
  // answer is false and the value is written unsealed.
  return shouldSeal && sealer != nullptr && shouldSeal(name);
}

// Builds the body first, because the pairs are known only after the values before them have been
// encoded. Nothing reaches dst until Frame runs, so the error returns need no rollback.
base::Status EncodeInterned(std::string& dst, const ast::Rovel* record, InternTable& table,
                            const HotIDSet* hotIDs, uint8_t flags, SealPredicate shouldSeal,
                            const Sealer* sealer) {
  if (record == nullptr) {
    AppendHeader(dst, 0);
    // Two zero varints: no hot pairs and no attributes.
    dst.append(2, '\0');
    return {};
  }
  ScratchLease body;
  std::vector<hotPair> pairs;
  internal::Encoder enc(&*body, &table, false);
  for (const auto& a : record->Attributes) {
    if (!a) return AbsentAssignment();
    const uint32_t id = table.Intern(a->Name);
    AppendUvarint(*body, id);
    // Taken after the id, so the offset points at the value node. It counts from the start of the
    // body, which leaves it independent of the table's size. If id 5 holds the integer 3 and id 7
    // follows, the bytes before the second value are 1 + 2 + 1, so its offset is 4.
    const size_t off = body->size();
    if (ShouldSeal(shouldSeal, sealer, a->Name)) {
      if (!enc.SealedValue(a->Name, a->Value.get(), *sealer)) return std::unexpected(enc.error());
      // Skips the pair, so a sealed attribute is not listed even when its id is in hotIDs.
      continue;
    }
    if (!enc.Value(a->Name, a->Value.get())) return std::unexpected(enc.error());
    if (hotIDs != nullptr && hotIDs->contains(id)) {
      if (off > UINT32_MAX) return OffsetTooLarge();
      // Pairs stand in record order, and a name that occurs twice gets a pair for each occurrence.
      pairs.push_back({id, static_cast<uint32_t>(off)});
    }
  }
  Frame(dst, flags, pairs, record->Attributes.size(), *body);
  return {};
}

// Whether the name, folded to lower case (ASCII only), is in the set; folds into a
// local buffer and copies only a long name that needs folding.
bool IsHotName(const HotNameSet& hot, std::string_view name) {
  constexpr size_t kLocal = 96;
  const auto hasUpper = std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  // The usual case costs neither a fold nor a copy. The set must hold lower-case names, or no
  // lookup could match them.
  if (!hasUpper) return hot.contains(name);
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c; };
  // A name of up to 96 bytes is folded on the stack; only one of 97 or more that contains an
  // upper-case letter allocates.
  if (name.size() <= kLocal) {
    char buf[kLocal];
    std::transform(name.begin(), name.end(), buf, fold);
    return hot.contains(std::string_view(buf, name.size()));
  }
  std::string copy(name);
  std::transform(copy.begin(), copy.end(), copy.begin(), fold);
  return hot.contains(copy);
}

// Without hot names it writes in record order. With them it makes two passes, hot attributes first
// and then the rest, so that the hot ones lie together at the front of the body.
base::Status EncodeInlineImpl(std::string& dst, const ast::Rovel* record, const HotNameSet* hotNames,
                              SealPredicate shouldSeal, const Sealer* sealer, uint8_t extraFlags) {
  const uint8_t flags = extraFlags | FlagInlineNames;
  if (record == nullptr) {
    AppendHeader(dst, flags);
    dst.append(2, '\0');
    return {};
  }
  // Checked up front, before dst changes, so that the loops below can dereference every attribute.
  for (const auto& a : record->Attributes) {
    if (!a) return AbsentAssignment();
  }
  const bool anyHot = hotNames != nullptr && !hotNames->empty();
  std::vector<hotPair> pairs;
  // No hot entries and no sealing: write straight into dst, no scratch copy.
  if (!anyHot) {
    // This path writes into dst itself, so a failure in any attribute must cut back to this mark.
    // Sealed attributes come through here too, as in a delta record.
    const size_t mark = dst.size();
    AppendHeader(dst, flags);
    dst.push_back(0);
    AppendUvarint(dst, record->Attributes.size());
    internal::Encoder enc(&dst, nullptr, true);
    for (const auto& a : record->Attributes) {
      AppendBytes(dst, a->Name);
      const bool ok = ShouldSeal(shouldSeal, sealer, a->Name)
                          ? enc.SealedValue(a->Name, a->Value.get(), *sealer)
                          : enc.Value(a->Name, a->Value.get());
      if (!ok) {
        dst.resize(mark);
        return std::unexpected(enc.error());
      }
    }
    return {};
  }
  ScratchLease body;
  internal::Encoder enc(&*body, nullptr, true);
  // Marks what the first pass wrote, so that the second writes each remaining attribute exactly
  // once. The predicate is asked again there and has to give the same answer.
  std::vector<char> hot(record->Attributes.size(), 0);
  for (size_t i = 0; i < record->Attributes.size(); ++i) {
    const auto& a = *record->Attributes[i];
    if (ShouldSeal(shouldSeal, sealer, a.Name) || !IsHotName(*hotNames, a.Name)) continue;
    hot[i] = 1;
    // Taken before the name, unlike in the interned form: the pair holds only a 32-bit hash, which
    // two names can share, and the name at the offset lets a reader tell them apart.
    const size_t off = body->size();
    if (off > UINT32_MAX) return OffsetTooLarge();
    AppendBytes(*body, a.Name);
    if (!enc.Value(a.Name, a.Value.get())) return std::unexpected(enc.error());
    pairs.push_back({NameHash32(a.Name), static_cast<uint32_t>(off)});
  }
  for (size_t i = 0; i < record->Attributes.size(); ++i) {
    if (hot[i]) continue;
    const auto& a = *record->Attributes[i];
    AppendBytes(*body, a.Name);
    const bool ok = ShouldSeal(shouldSeal, sealer, a.Name)
                        ? enc.SealedValue(a.Name, a.Value.get(), *sealer)
                        : enc.Value(a.Name, a.Value.get());
    if (!ok) return std::unexpected(enc.error());
  }
  Frame(dst, flags, pairs, record->Attributes.size(), *body);
  return {};
}

}  // namespace

namespace internal {
// Gives code outside this translation unit the same case folding that the encoder applies to hot
// names.
bool HotNameIn(const HotNameSet& hot, std::string_view name) { return wire::IsHotName(hot, name); }
}  // namespace internal

base::Status Encode(std::string& dst, const ast::Rovel* record, InternTable& table) {
  // With no hot table there are no offsets to collect, so the record goes straight into dst and
  // this mark is used to undo a partial one.
  const size_t mark = dst.size();
  AppendHeader(dst, 0);
  dst.push_back(0);
  AppendUvarint(dst, record ? record->Attributes.size() : 0);
  if (record == nullptr) return {};
  internal::Encoder enc(&dst, &table, false);
  for (const auto& a : record->Attributes) {
    if (!a) {
      dst.resize(mark);
      return AbsentAssignment();
    }
    AppendUvarint(dst, table.Intern(a->Name));
    if (!enc.Value(a->Name, a->Value.get())) {
      dst.resize(mark);
      return std::unexpected(enc.error());
    }
  }
  return {};
}

base::Status EncodeWithHotClosure(std::string& dst, const ast::Rovel* record, InternTable& table,
                                  const HotIDSet* hotIDs, bool closed) {
  // The empty predicate and null Sealer switch sealing off. The closed flag is taken on the
  // caller's word; nothing here checks the hot set against the references.
  return EncodeInterned(dst, record, table, hotIDs, closed ? FlagHotClosed : 0, {}, nullptr);
}

base::Status EncodeWithHot(std::string& dst, const ast::Rovel* record, InternTable& table,
                           const HotIDSet* hotIDs) {
  return EncodeWithHotClosure(dst, record, table, hotIDs, false);
}

base::Status EncodeWithHotSealed(std::string& dst, const ast::Rovel* record, InternTable& table,
                                 const HotIDSet* hotIDs, SealPredicate shouldSeal,
                                 const Sealer* sealer) {
  return EncodeInterned(dst, record, table, hotIDs, 0, shouldSeal, sealer);
}

base::Status EncodeInline(std::string& dst, const ast::Rovel* record) {
  return EncodeInlineImpl(dst, record, nullptr, {}, nullptr, 0);
}

base::Status EncodeInlineWithHot(std::string& dst, const ast::Rovel* record,
                                 const HotNameSet* hotNames) {
  return EncodeInlineImpl(dst, record, hotNames, {}, nullptr, 0);
}

base::Status EncodeInlineWithHotSealed(std::string& dst, const ast::Rovel* record,
                                       const HotNameSet* hotNames, SealPredicate shouldSeal,
                                       const Sealer* sealer) {
  return EncodeInlineImpl(dst, record, hotNames, shouldSeal, sealer, 0);
}

base::Status EncodeInlineDeltaSealed(std::string& dst, const ast::Rovel* record,
                                     SealPredicate shouldSeal, const Sealer* sealer) {
  // No hot names are passed, which is what keeps the attributes in record order.
  return EncodeInlineImpl(dst, record, nullptr, shouldSeal, sealer, FlagDelta);
}

int64_t ExprDepth(const ast::Expr* expr) {
  using ast::As;
  using ast::NodeKind;
  // Most stored values are literals or references: no walk, no allocation.
  if (expr == nullptr) return 0;
  switch (expr->kind()) {
    case NodeKind::AttributeReference:
    case NodeKind::IntegerLiteral:
    case NodeKind::RealLiteral:
    case NodeKind::StringLiteral:
    case NodeKind::BooleanLiteral:
    case NodeKind::UndefinedLiteral:
    case NodeKind::ErrorLiteral:
      return 0;
    default:
      break;
  }
  struct Item {
    const ast::Expr* e;
    int64_t depth;
  };
  // Holds nodes still to visit, each with its own depth. The order of visits does not matter,
  // since only the maximum is kept.
  std::vector<Item> stack;
  stack.push_back({expr, 0});
  int64_t deepest = 0;
  // An empty record at the top gives 1, and so does one holding a single literal. This matches the
  // encoder, which refuses a record standing at kMaxDepth itself.
  auto pushRecord = [&](const ast::Rovel* r, int64_t d) {
    // The record node counts one deeper than it stands, as its values do.
    deepest = std::max(deepest, d + 1);
    if (!r) return;
    for (const auto& a : r->Attributes) {
      if (a) stack.push_back({a->Value.get(), d + 1});
    }
  };
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    if (it.e == nullptr) continue;
    deepest = std::max(deepest, it.depth);
    const int64_t c = it.depth + 1;
    switch (it.e->kind()) {
      case NodeKind::UnaryOp: {
        const auto& u = As<ast::UnaryOp>(*it.e);
        // A folded negation adds no level, so -5 measures 0, while -x pushes its operand and
        // measures 1.
        if (!internal::FoldsNegation(u.Op, u.Operand.get())) stack.push_back({u.Operand.get(), c});
        break;
      }
      case NodeKind::ParenExpr:
        stack.push_back({As<ast::ParenExpr>(*it.e).Inner.get(), c});
        break;
      case NodeKind::SelectExpr:
        stack.push_back({As<ast::SelectExpr>(*it.e).Record.get(), c});
        break;
      case NodeKind::BinaryOp: {
        const auto& b = As<ast::BinaryOp>(*it.e);
        stack.push_back({b.Left.get(), c});
        stack.push_back({b.Right.get(), c});
        break;
      }
      case NodeKind::ElvisExpr: {
        const auto& v = As<ast::ElvisExpr>(*it.e);
        stack.push_back({v.Left.get(), c});
        stack.push_back({v.Right.get(), c});
        break;
      }
      case NodeKind::SubscriptExpr: {
        const auto& s = As<ast::SubscriptExpr>(*it.e);
        stack.push_back({s.Container.get(), c});
        stack.push_back({s.Index.get(), c});
        break;
      }
      case NodeKind::ConditionalExpr: {
        const auto& k = As<ast::ConditionalExpr>(*it.e);
        stack.push_back({k.Condition.get(), c});
        stack.push_back({k.TrueExpr.get(), c});
        stack.push_back({k.FalseExpr.get(), c});
        break;
      }
      case NodeKind::ListLiteral:
        for (const auto& el : As<ast::ListLiteral>(*it.e).Elements) stack.push_back({el.get(), c});
        break;
      case NodeKind::FunctionCall:
        for (const auto& a : As<ast::FunctionCall>(*it.e).Args) stack.push_back({a.get(), c});
        break;
      case NodeKind::RecordLiteral:
        pushRecord(As<ast::RecordLiteral>(*it.e).Record.get(), it.depth);
        break;
      case NodeKind::Rovel:
        pushRecord(&As<ast::Rovel>(*it.e), it.depth);
        break;
      // The kinds left over add no children; their own depth was already counted above.
      default:
        break;
    }
  }
  return deepest;
}

base::Status CheckExprDepth(std::string_view name, const ast::Expr* expr) {
  const int64_t d = ExprDepth(expr);
  if (d > kMaxDepth) return std::unexpected(DepthError{std::string(name), d}.ToError());
  return {};
}

base::Status CheckDepth(const ast::Rovel* record) {
  if (record == nullptr) return {};
  for (const auto& a : record->Attributes) {
    // There is no value to measure here; the encoders report an absent attribute themselves.
    if (!a) continue;
    VELMAR_TRY(CheckExprDepth(a->Name, a->Value.get()));
  }
  return {};
}

bool nodeFits(std::string_view node, bool inlineKeys) {
  internal::Cursor c{node, 0, true, inlineKeys};
  internal::SkipNode(c, 0);
  // The position test refuses bytes left over after a well-formed node, so two nodes in a row do
  // not pass as one.
  return c.ok && c.pos == node.size();
}

// Neither `count` nor the key form is checked: the caller must pass the number of attributes
// really in `body`, with keys in the form that the flags in `head` announce.
std::string BuildAd(std::string_view head, uint64_t count, std::string_view body) {
  std::string out;
  // For a 3-byte head, a count of 200 and a 40-byte body this reserves 3 + 1 + 2 + 40 = 46 bytes,
  // as 200 needs a two-byte varint.
  out.reserve(head.size() + 1 + UvarintLen(count) + body.size());
  out.append(head);
  out.push_back(0);
  AppendUvarint(out, count);
  out.append(body);
  return out;
}

// Uses either the id or the name and ignores the other. Nothing is interned here, so the id must
// already come from the table that the record belongs to.
void AppendKey(std::string& dst, bool inlineKeys, uint32_t id, std::string_view name) {
  if (inlineKeys) {
    AppendBytes(dst, name);
  } else {
    AppendUvarint(dst, id);
  }
}

void AppendIntNode(std::string& dst, int64_t v) {
  dst.push_back(static_cast<char>(TagInt));
  // ZigZag keeps small negative numbers short: -1 becomes 1 and 3 becomes 6, one byte each, where
  // -1 taken as an unsigned 64-bit value would need ten.
  AppendUvarint(dst, internal::ZigZag(v));
}

void AppendRealNode(std::string& dst, double f) {
  dst.push_back(static_cast<char>(TagReal));
  internal::AppendReal(dst, f);
}

void AppendStringNode(std::string& dst, std::string_view s) {
  dst.push_back(static_cast<char>(TagString));
  AppendBytes(dst, s);
}

// The tag carries the value, so there is no payload.
void AppendBoolNode(std::string& dst, bool b) { dst.push_back(static_cast<char>(b ? TagTrue : TagFalse)); }

void AppendUndefinedNode(std::string& dst) { dst.push_back(static_cast<char>(TagUndefined)); }

// Writes only the tag and the count; the caller must append exactly n nodes after it.
void AppendListHeader(std::string& dst, uint64_t n) {
  dst.push_back(static_cast<char>(TagList));
  AppendUvarint(dst, n);
}

std::string getScratch() {
  ScratchPool& pool = Pool();
  {
    // The lock covers only the pool access; a new buffer is allocated after it has been released.
    std::lock_guard lock(pool.mu);
    if (!pool.bufs.empty()) {
      std::string buf = std::move(pool.bufs.back());
      pool.bufs.pop_back();
      buf.clear();
      return buf;
    }
  }
  std::string buf;
  buf.reserve(kScratchCap);
  return buf;
}

void putScratch(std::string buf) {
  // The test is on capacity, not length, since one large record leaves a large allocation behind.
  // Such a buffer is freed instead of pooled.
  if (buf.capacity() > kScratchMaxKept) return;
  buf.clear();
  ScratchPool& pool = Pool();
  std::lock_guard lock(pool.mu);
  // When the pool is full the buffer is simply freed, so returning one never waits for room.
  if (pool.bufs.size() < kPoolMax) pool.bufs.push_back(std::move(buf));
}

}  // namespace rovel::wire
