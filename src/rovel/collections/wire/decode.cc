/*
 * Turns encoded bytes back into a syntax tree by recursive descent. The public functions check the
 * header of a record, settle how names are read, fill a Decoder and start it at AdBody, or at Node
 * for a lone expression. Node picks a reader by the tag byte, and the readers call back into Node
 * for their children. Input, read position, resolver, sealer and the running reservation total
 * travel in the Decoder, so a reader must consume exactly the bytes of its node or what follows is
 * misread. An error passes straight up, and no partial tree is returned.
 */
#include "rovel/collections/wire/decode.h"

#include <bit>

#include <fmt/format.h>

#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/internal/cursor.h"
#include "rovel/collections/wire/internal/decoder.h"
#include "rovel/collections/wire/internal/encoder.h"
#include "rovel/collections/wire/seal.h"

namespace rovel::wire {

namespace internal {

namespace {

base::Error EndOfInput() { return Malformed("unexpected end of input"); }

// Widens a freshly made node to the const base pointer the tree holds, so that a reader can return
// it as an ExprResult in one step.
template <typename T>
std::shared_ptr<const ast::Expr> Share(std::shared_ptr<T> p) {
  return std::shared_ptr<const ast::Expr>(std::move(p));
}

}  // namespace

// Checks magic and version and hands back the third byte as it is. Bits are not examined here;
// each caller tests those it cares about and starts the body at position 3.
base::Result<uint8_t> HeaderFlags(std::string_view b) {
  if (b.size() < 3) return std::unexpected(Malformed("short header"));
  // Where char is signed, a byte such as 0xCA would otherwise compare and print as a negative
  // number.
  const auto magic = static_cast<uint8_t>(b[0]);
  if (magic != kMagic) return std::unexpected(Malformed(fmt::format("bad magic 0x{:02x}", magic)));
  const auto version = static_cast<uint8_t>(b[1]);
  if (version != kVersion) {
    return std::unexpected(Malformed(fmt::format("unsupported version {}", version)));
  }
  return static_cast<uint8_t>(b[2]);
}

base::Result<uint8_t> Decoder::Byte() {
  if (pos >= b.size()) return std::unexpected(EndOfInput());
  return static_cast<uint8_t>(b[pos++]);
}

base::Result<uint64_t> Decoder::Uvarint() {
  uint64_t v = 0;
  if (!ReadUvarint(b, &pos, &v)) return std::unexpected(Malformed("bad uvarint"));
  return v;
}

base::Result<int64_t> Decoder::Varint() {
  uint64_t v = 0;
  if (!ReadUvarint(b, &pos, &v)) return std::unexpected(Malformed("bad varint"));
  // ZigZag keeps the sign in the lowest bit: a stored 10 gives 5 and a stored 9 gives -5.
  return UnZigZag(v);
}

base::Result<double> Decoder::Real() {
  // The subtraction relies on pos not passing b.size(), which the readers keep by checking before
  // they advance. If it did pass, the unsigned result would wrap and the test would let the load
  // run past the end.
  if (b.size() - pos < 8) return std::unexpected(Malformed("short float64"));
  const uint64_t bits = LoadU64(b.data() + pos);
  pos += 8;
  // The bits are taken over unchanged, so negative zero and the payload of a NaN survive a round
  // trip.
  return std::bit_cast<double>(bits);
}

// Returns a view into b, not a copy; whoever puts it in the tree has to copy it first.
base::Result<std::string_view> Decoder::StringBytes() {
  VELMAR_ASSIGN_OR_RETURN(const uint64_t n, Uvarint());
  // Compared with the bytes left instead of testing pos + n, which could wrap: a length of 2^63 is
  // refused here, before it is narrowed to size_t.
  if (n > b.size() - pos) {
    return std::unexpected(Malformed(fmt::format("string length {} exceeds remaining input", n)));
  }
  std::string_view s = b.substr(pos, static_cast<size_t>(n));
  pos += static_cast<size_t>(n);
  return s;
}

// An element takes at least one byte, so a count above the bytes left cannot be true: 5 with four
// bytes to go fails at once. A count that passes is still only a claim, and the element loops find
// out whether it holds.
base::Result<uint64_t> Decoder::Count() {
  VELMAR_ASSIGN_OR_RETURN(const uint64_t n, Uvarint());
  if (n > b.size() - pos) {
    return std::unexpected(Malformed(fmt::format("count {} exceeds remaining input", n)));
  }
  return n;
}

// Hands out vector slots from one budget of a slot per input byte, shared by all nesting levels of
// this decoder. Count alone would let nested lists each claim nearly the whole input, and the
// reservations would add up level by level. With 100 input bytes a claim of 90 gets 90, a claim of
// 80 inside it gets 10, and later ones get 0. A small grant is no error, since push_back grows the
// vector as needed.
size_t Decoder::ReserveFor(uint64_t n) {
  const uint64_t room = b.size() > reserved ? b.size() - reserved : 0;
  const uint64_t r = n < room ? n : room;
  reserved += r;
  return static_cast<size_t>(r);
}

// Turns an id into a name through the resolver; `what` only words the error. The view returned
// comes from the resolver, so the callers here copy it at once.
base::Result<std::string_view> Decoder::ResolveID(uint64_t id, std::string_view what) {
  if (resolve == nullptr || !*resolve) {
    return std::unexpected(Malformed(fmt::format("{} id {} in an ad with no intern table", what, id)));
  }
  // Has to precede the narrowing cast: 4294967296 would become 0 and could resolve to some other
  // name.
  if (id > UINT32_MAX) return std::unexpected(Malformed(fmt::format("{} id {} out of range", what, id)));
  auto [name, found] = (*resolve)(static_cast<uint32_t>(id));
  if (!found) return std::unexpected(Malformed(fmt::format("unknown {} id {}", what, id)));
  return name;
}

// The key form holds for the whole record and comes from inlineKeys, whereas ReadName goes by the
// tag of the single node.
base::Result<std::string> Decoder::Key() {
  if (inlineKeys) {
    VELMAR_ASSIGN_OR_RETURN(const std::string_view name, StringBytes());
    return std::string(name);
  }
  VELMAR_ASSIGN_OR_RETURN(const uint64_t id, Uvarint());
  VELMAR_ASSIGN_OR_RETURN(const std::string_view name, ResolveID(id, "intern"));
  return std::string(name);
}

// Reads the hot count and its pairs, then the entry count and the entries, each a key followed by
// a node. Inline, 00 01 01 61 04 02 is no hot pairs, one entry, key "a", integer 1. Entries keep
// their stored order and duplicate names are kept too. Values are read at `depth` itself, because
// ReadRecord has already added the level for a nested record.
base::Result<ast::RovelPtr> Decoder::AdBody(int depth, bool outer) {
  if (!outer && depth > kMaxDepth) return std::unexpected(ErrTooDeep);
  VELMAR_ASSIGN_OR_RETURN(const uint64_t hot, Uvarint());
  // Pairs are only checked to be well formed; each takes at least two bytes, so
  // a hostile count ends at the end of the input.
  for (uint64_t i = 0; i < hot; ++i) {
    VELMAR_TRY(Uvarint());
    VELMAR_TRY(Uvarint());
  }
  VELMAR_ASSIGN_OR_RETURN(const uint64_t count, Count());
  std::vector<ast::AssignmentPtr> attrs;
  attrs.reserve(ReserveFor(count));
  for (uint64_t i = 0; i < count; ++i) {
    VELMAR_ASSIGN_OR_RETURN(std::string name, Key());
    VELMAR_ASSIGN_OR_RETURN(ast::ExprPtr value, Node(depth));
    attrs.push_back(std::make_shared<const ast::AttributeAssignment>(std::move(name), std::move(value)));
  }
  return std::make_shared<const ast::Rovel>(std::move(attrs));
}

// An empty optional means "read this value as undefined"; it is returned only when undefSealed is
// set. Both strings are read before the sealer is looked at, so that pos stands behind the sealed
// value and its siblings can still be decoded.
base::Result<std::optional<std::string>> Decoder::OpenSealed() {
  VELMAR_ASSIGN_OR_RETURN(const std::string_view a, StringBytes());
  VELMAR_ASSIGN_OR_RETURN(const std::string_view sealedB, StringBytes());
  if (sealer == nullptr) {
    if (undefSealed) return std::optional<std::string>();
    // Carries both causes, so that a caller can tell a missing key from other malformed input with
    // base::Is.
    return std::unexpected(
        base::Error::WithCauses(ErrMalformed.message() + ": " + ErrSealedNoKey.message(), {ErrMalformed, ErrSealedNoKey}));
  }
  auto plain = sealer->Open(a, sealedB);
  if (!plain) {
    // Covers only a failure to open. Plaintext that opens but does not parse is still an error, in
    // redacting calls too.
    if (undefSealed) return std::optional<std::string>();
    return std::unexpected(Malformed("decrypting attribute", plain.error()));
  }
  return std::optional<std::string>(std::move(*plain));
}

// Decodes an opened plaintext as exactly one node, first in the key form of the record around it
// and then, for an interned record, with inline names. The tree must hold copies, because the
// caller wipes `plain` right afterwards.
base::Result<ast::ExprPtr> Decoder::ReadSealedPlain(std::string_view plain, int depth,
                                                    bool* inlineForm) {
  *inlineForm = false;
  // The copy keeps resolver, sealer and flags. Input and position change, and the reservation
  // budget starts again because the plaintext is an input with a length of its own. With sealNest
  // at 1, a sealed value inside this one costs a level; otherwise seals within seals could recurse
  // without reaching kMaxDepth.
  Decoder inner = *this;
  inner.b = plain;
  inner.pos = 0;
  inner.sealNest = 1;
  inner.reserved = 0;
  auto r = inner.Node(depth);
  // Node stops after one node, so bytes behind it have to be caught here.
  if (r && inner.pos != plain.size()) {
    r = std::unexpected(
        Malformed(fmt::format("{} bytes left over after a sealed value", plain.size() - inner.pos)));
  }
  if (r) return r;
  // An inline record has no second form to try, and a nesting error is reported as it stands.
  if (!inlineKeys && !base::Is(r.error(), ErrTooDeep)) {
    // A value written with inline names may ride in an interned-names record.
    static const Resolver kRefuse = refuseIDs;
    // Any id met in this attempt is refused, so it succeeds only for a value that carries its
    // names as text. It has no sealer, so a further sealed value fails it, and inlineKeys is set,
    // so it does not retry in turn.
    Decoder alt{plain, 0, &kRefuse, true, nullptr, false, old, 1};
    auto r2 = alt.Node(depth);
    if (r2 && alt.pos == plain.size()) {
      *inlineForm = true;
      return r2;
    }
  }
  // With both attempts failed, the error of the first is kept, as that is the form the record
  // declares.
  return r;
}

namespace {

// Each node kind is read by its own small function so that the frame that
// recurses once per level stays small: a record nested to the limit must fit the
// stack even in instrumented builds.
using ExprResult = base::Result<ast::ExprPtr>;

// The default arm is TagString. A scalar tag newly routed here from Node needs its own case, or
// its bytes would be read as a string.
[[gnu::noinline]] ExprResult ReadScalar(Decoder& dec, uint8_t tag) {
  switch (tag) {
    case TagUndefined:
      return ast::Undefined();
    case TagError:
      return ast::Error();
    case TagFalse:
    case TagTrue:
      return Share(std::make_shared<ast::BooleanLiteral>(tag == TagTrue));
    case TagInt: {
      VELMAR_ASSIGN_OR_RETURN(const int64_t v, dec.Varint());
      return Share(std::make_shared<ast::IntegerLiteral>(v));
    }
    case TagReal: {
      VELMAR_ASSIGN_OR_RETURN(const double v, dec.Real());
      return Share(std::make_shared<ast::RealLiteral>(v));
    }
    default: {
      VELMAR_ASSIGN_OR_RETURN(const std::string_view s, dec.StringBytes());
      return Share(std::make_shared<ast::StringLiteral>(std::string(s)));
    }
  }
}

// A name carried as an id (resolved as `what`) or as text.
[[gnu::noinline]] base::Result<std::string> ReadName(Decoder& dec, bool byID, std::string_view what) {
  if (byID) {
    VELMAR_ASSIGN_OR_RETURN(const uint64_t id, dec.Uvarint());
    VELMAR_ASSIGN_OR_RETURN(const std::string_view n, dec.ResolveID(id, what));
    return std::string(n);
  }
  VELMAR_ASSIGN_OR_RETURN(const std::string_view n, dec.StringBytes());
  return std::string(n);
}

// The scope byte is not checked against the known scopes, so that a value such as 7 is kept and
// can be written back.
[[gnu::noinline]] ExprResult ReadAttrRef(Decoder& dec, uint8_t tag) {
  VELMAR_ASSIGN_OR_RETURN(const uint8_t scope, dec.Byte());
  VELMAR_ASSIGN_OR_RETURN(std::string name, ReadName(dec, tag == TagAttrRefID, "attr-ref"));
  return Share(std::make_shared<ast::AttributeReference>(std::move(name),
                                                         static_cast<ast::AttributeScope>(scope)));
}

// An operator text outside the tables is kept in the tree (an operator that
// evaluates to error), so a record holding one reads back and is written again
// with the same text.
[[gnu::noinline]] ExprResult ReadBinOp(Decoder& dec, uint8_t tag, int d) {
  ast::BinaryOperator op{};
  std::string_view text;
  if (tag == TagBinOp) {
    VELMAR_ASSIGN_OR_RETURN(const uint8_t id, dec.Byte());
    // Tested before the cast, so the tree gets no id from outside the table; 21 is the first one
    // refused.
    if (id >= kBinaryOpCount) return std::unexpected(Malformed(fmt::format("bad operator id {}", id)));
    op = static_cast<ast::BinaryOperator>(id);
  } else {
    VELMAR_ASSIGN_OR_RETURN(text, dec.StringBytes());
  }
  VELMAR_ASSIGN_OR_RETURN(ast::ExprPtr left, dec.Node(d));
  VELMAR_ASSIGN_OR_RETURN(ast::ExprPtr right, dec.Node(d));
  if (tag == TagBinOp) return Share(std::make_shared<ast::BinaryOp>(op, std::move(left), std::move(right)));
  // Going by the text gives a table operator its usual identity: 3C 3D ("<=") becomes Le, while 3D
  // 7E ("=~") becomes Other and keeps its text.
  return Share(std::make_shared<ast::BinaryOp>(text, std::move(left), std::move(right)));
}

// A minus over a positive literal, which writers store as the negated
// literal, reads as that literal however it was written: the record read is
// then the one an encoder writes back.
[[gnu::noinline]] ExprResult ReadUnOp(Decoder& dec, uint8_t tag, int d) {
  // The result of the text lookup is ignored below, so op needs a definite value for a text that
  // names no table operator.
  ast::UnaryOperator op = ast::UnaryOperator::Other;
  std::string_view text;
  if (tag == TagUnOp) {
    VELMAR_ASSIGN_OR_RETURN(const uint8_t id, dec.Byte());
    if (id >= kUnaryOpCount) return std::unexpected(Malformed(fmt::format("bad operator id {}", id)));
    op = static_cast<ast::UnaryOperator>(id);
  } else {
    VELMAR_ASSIGN_OR_RETURN(text, dec.StringBytes());
    (void)ast::UnaryOperatorFromText(text, &op);
  }
  VELMAR_ASSIGN_OR_RETURN(ast::ExprPtr operand, dec.Node(d));
  if (internal::FoldsNegation(op, operand.get())) {
    // The operand is positive, so negating it cannot overflow; only the smallest int64 has no
    // counterpart.
    if (operand->kind() == ast::NodeKind::IntegerLiteral)
      return Share(std::make_shared<ast::IntegerLiteral>(-ast::As<ast::IntegerLiteral>(*operand).Value));
    // Sets the sign bit instead of computing a minus, which gives a NaN a definite pattern as
    // well: 7FF8000000000000 becomes FFF8000000000000.
    return Share(std::make_shared<ast::RealLiteral>(internal::WithSignBit(ast::As<ast::RealLiteral>(*operand).Value)));
  }
  if (tag == TagUnOp) return Share(std::make_shared<ast::UnaryOp>(op, std::move(operand)));
  return Share(std::make_shared<ast::UnaryOp>(text, std::move(operand)));
}

[[gnu::noinline]] base::Result<std::vector<ast::ExprPtr>> ReadNodes(Decoder& dec, int d) {
  VELMAR_ASSIGN_OR_RETURN(const uint64_t n, dec.Count());
  std::vector<ast::ExprPtr> out;
  out.reserve(dec.ReserveFor(n));
  for (uint64_t i = 0; i < n; ++i) {
    VELMAR_ASSIGN_OR_RETURN(ast::ExprPtr e, dec.Node(d));
    out.push_back(std::move(e));
  }
  return out;
}

[[gnu::noinline]] ExprResult ReadList(Decoder& dec, int d) {
  VELMAR_ASSIGN_OR_RETURN(std::vector<ast::ExprPtr> elems, ReadNodes(dec, d));
  return Share(std::make_shared<ast::ListLiteral>(std::move(elems)));
}

// Here d is already one deeper, and AdBody tests it even for a record without entries. A record
// node at depth 1000 is therefore refused, while an empty list at that depth is accepted.
[[gnu::noinline]] ExprResult ReadRecord(Decoder& dec, int d) {
  VELMAR_ASSIGN_OR_RETURN(ast::RovelPtr r, dec.AdBody(d, false));
  return Share(std::make_shared<ast::RecordLiteral>(std::move(r)));
}

[[gnu::noinline]] ExprResult ReadCall(Decoder& dec, uint8_t tag, int d) {
  VELMAR_ASSIGN_OR_RETURN(std::string name, ReadName(dec, tag == TagCallID, "func"));
  VELMAR_ASSIGN_OR_RETURN(std::vector<ast::ExprPtr> args, ReadNodes(dec, d));
  return Share(std::make_shared<ast::FunctionCall>(std::move(name), std::move(args)));
}

// The children of the fixed-arity nodes, read in stored order.
[[gnu::noinline]] ExprResult ReadFixed(Decoder& dec, uint8_t tag, int d) {
  const int n = tag == TagCond ? 3 : (tag == TagParen ? 1 : 2);
  ast::ExprPtr kids[3];
  // One statement per child fixes the reading order. As constructor arguments the calls could run
  // in any order and swap the children.
  for (int i = 0; i < n; ++i) {
    VELMAR_ASSIGN_OR_RETURN(kids[i], dec.Node(d));
  }
  switch (tag) {
    case TagCond:
      return Share(std::make_shared<ast::ConditionalExpr>(std::move(kids[0]), std::move(kids[1]),
                                                          std::move(kids[2])));
    case TagElvis:
      return Share(std::make_shared<ast::ElvisExpr>(std::move(kids[0]), std::move(kids[1])));
    case TagSubscript:
      return Share(std::make_shared<ast::SubscriptExpr>(std::move(kids[0]), std::move(kids[1])));
    default:
      return Share(std::make_shared<ast::ParenExpr>(std::move(kids[0])));
  }
}

// The record expression comes first and the name after it, the reverse of a call, where the name
// leads.
[[gnu::noinline]] ExprResult ReadSelect(Decoder& dec, uint8_t tag, int d) {
  VELMAR_ASSIGN_OR_RETURN(ast::ExprPtr rec, dec.Node(d));
  VELMAR_ASSIGN_OR_RETURN(std::string name, ReadName(dec, tag == TagSelectID, "select attr"));
  return Share(std::make_shared<ast::SelectExpr>(std::move(rec), std::move(name)));
}

// Takes the depth of the sealed node, not of its children: the opened value replaces the node.
// Only inside another plaintext does sealNest add a level.
[[gnu::noinline]] ExprResult ReadSealed(Decoder& dec, int depth) {
  VELMAR_ASSIGN_OR_RETURN(std::optional<std::string> plain, dec.OpenSealed());
  if (!plain) return ast::Undefined();
  bool inlineForm = false;
  auto r = dec.ReadSealedPlain(*plain, depth + dec.sealNest, &inlineForm);
  // Runs whether or not the decoding worked, and only after it, since the nodes are built from
  // these bytes. A return placed before it would leave the plaintext unwiped.
  WipeString(*plain);
  return r;
}

}  // namespace

// The depth is tested before the tag is read, so nodes at kMaxDepth are the deepest accepted. An
// unknown tag ends the decoding, because a node states no length by which it could be skipped.
base::Result<ast::ExprPtr> Decoder::Node(int depth) {
  if (depth > kMaxDepth) return std::unexpected(ErrTooDeep);
  if (pos >= b.size()) return std::unexpected(EndOfInput());
  const auto tag = static_cast<uint8_t>(b[pos++]);
  const int d = depth + 1;
  switch (tag) {
    case TagUndefined:
    case TagError:
    case TagFalse:
    case TagTrue:
    case TagInt:
    case TagReal:
    case TagString:
      return ReadScalar(*this, tag);
    case TagAttrRefID:
    case TagAttrRefName:
      return ReadAttrRef(*this, tag);
    case TagBinOp:
    case TagBinOpText:
      return ReadBinOp(*this, tag, d);
    case TagUnOp:
    case TagUnOpText:
      return ReadUnOp(*this, tag, d);
    case TagList:
      return ReadList(*this, d);
    case TagRecord:
      return ReadRecord(*this, d);
    case TagCallID:
    case TagCallName:
      return ReadCall(*this, tag, d);
    case TagCond:
    case TagElvis:
    case TagSubscript:
    case TagParen:
      return ReadFixed(*this, tag, d);
    case TagSelectID:
    case TagSelectName:
      return ReadSelect(*this, tag, d);
    case TagSealed:
      return ReadSealed(*this, depth);
    default:
      return std::unexpected(Malformed(fmt::format("unknown node tag 0x{:02x}", tag)));
  }
}

}  // namespace internal

namespace {

using internal::Decoder;
using internal::HeaderFlags;

base::Error Standalone() { return Malformed("standalone ad; use DecodeStandalone"); }

base::Result<ast::RovelPtr> DecodeResolveEncImpl(std::string_view b, const Resolver* resolve,
                                                 const Sealer* sealer, bool undefSealed) {
  // Comes before the header check, so a missing resolver is reported even when the bytes are no
  // record. A resolver object that holds no callable counts as missing.
  if (resolve == nullptr || !*resolve) {
    return std::unexpected(Malformed("interned ad requires a resolver"));
  }
  VELMAR_ASSIGN_OR_RETURN(const uint8_t flags, HeaderFlags(b));
  // Tested before the inline flag because both can be set, as in flags 03.
  if (flags & FlagStandalone) return std::unexpected(Standalone());
  if (flags & FlagInlineNames) return std::unexpected(Malformed("inline ad; use DecodeInline"));
  // The values follow the field order of Decoder: input, position, resolver, inlineKeys, sealer,
  // undefSealed, old, sealNest. Several neighbours are bools, so a reordered field would still
  // compile here with another meaning.
  Decoder d{b, 3, resolve, false, sealer, undefSealed, false, 0};
  return d.AdBody(0, true);
}

base::Result<ast::RovelPtr> DecodeInlineEncImpl(std::string_view b, const Sealer* sealer,
                                                bool undefSealed) {
  VELMAR_ASSIGN_OR_RETURN(const uint8_t flags, HeaderFlags(b));
  if (flags & FlagStandalone) return std::unexpected(Standalone());
  if (!(flags & FlagInlineNames)) {
    return std::unexpected(Malformed("DecodeInlineEnc requires an inline-names ad"));
  }
  Decoder d{b, 3, nullptr, true, sealer, undefSealed, false, 0};
  return d.AdBody(0, true);
}

// A bare node has no header, so the caller must know its key form. A null resolver is accepted and
// matters only once an id turns up; names carried as text still decode.
base::Result<ast::ExprPtr> DecodeNodeWith(std::string_view node, const Resolver* resolve,
                                          bool inlineKeys, const Sealer* sealer) {
  Decoder d{node, 0, resolve, inlineKeys, sealer, false, false, 0};
  return d.Node(0);
}

}  // namespace

// The pointer leads to a resolver that belongs to the table, so the table has to outlive its use.
const Resolver* tableResolver(const InternTable* table) {
  return table == nullptr ? nullptr : &table->resolve();
}

std::pair<std::string_view, bool> refuseIDs(uint32_t) { return {std::string_view(), false}; }

base::Result<ast::RovelPtr> Decode(std::string_view b, const InternTable* table) {
  VELMAR_ASSIGN_OR_RETURN(const uint8_t flags, HeaderFlags(b));
  if (flags & FlagStandalone) return std::unexpected(Standalone());
  // With no sealer and undefSealed off, a sealed value fails with the missing-key error in either
  // key form.
  Decoder d{b, 3, nullptr, false, nullptr, false, false, 0};
  if (flags & FlagInlineNames) {
    d.inlineKeys = true;
  } else {
    if (table == nullptr) return std::unexpected(Malformed("interned ad requires an intern table"));
    d.resolve = &table->resolve();
  }
  return d.AdBody(0, true);
}

// The null table is what turns away an interned record.
base::Result<ast::RovelPtr> DecodeInline(std::string_view b) { return Decode(b, nullptr); }

base::Result<ast::RovelPtr> DecodeInlineEnc(std::string_view b, const Sealer* sealer) {
  return DecodeInlineEncImpl(b, sealer, false);
}

base::Result<ast::RovelPtr> DecodeInlineRedact(std::string_view b) {
  return DecodeInlineEncImpl(b, nullptr, true);
}

base::Result<ast::RovelPtr> DecodeResolveEnc(std::string_view b, const Resolver* resolve,
                                             const Sealer* sealer) {
  return DecodeResolveEncImpl(b, resolve, sealer, false);
}

base::Result<ast::RovelPtr> DecodeResolveEncRedact(std::string_view b, const Resolver* resolve,
                                                   const Sealer* sealer) {
  return DecodeResolveEncImpl(b, resolve, sealer, true);
}

base::Result<ast::ExprPtr> DecodeNode(std::string_view node, const InternTable* table) {
  return DecodeNodeWith(node, tableResolver(table), false, nullptr);
}

base::Result<ast::ExprPtr> DecodeNodeResolve(std::string_view node, const Resolver* resolve) {
  return DecodeNodeWith(node, resolve, false, nullptr);
}

base::Result<ast::ExprPtr> DecodeNodeResolveEnc(std::string_view node, const Resolver* resolve,
                                                const Sealer* sealer) {
  return DecodeNodeWith(node, resolve, false, sealer);
}

base::Result<ast::ExprPtr> DecodeNodeInline(std::string_view node) {
  return DecodeNodeWith(node, nullptr, true, nullptr);
}

base::Result<ast::ExprPtr> DecodeNodeInlineEnc(std::string_view node, const Sealer* sealer) {
  return DecodeNodeWith(node, nullptr, true, sealer);
}

}  // namespace rovel::wire
