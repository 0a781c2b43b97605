/*
 * Answers attribute references from the encoded bytes of a record, and gives a keyless reader that
 * shows hidden or sealed values as undefined. wireScope::resolve picks the record by scope,
 * tryResolve finds the node through wireLookupDictCtx and turns a literal into a Value, and
 * fellBack collects the cases that need the decoded record. The caller sets ad, parent and the
 * dictionaries and clears fellBack before each evaluation, since the code here only sets it.
 */
#include "rovel/collections/store/wire_scope.h"

#include <cstring>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

std::string_view undefinedNode() {
  // The length is passed explicitly because a view built from a zero byte as a C string would be
  // empty, and tryResolve treats an empty node as a fallback. Static storage keeps the view valid
  // after the return.
  static constexpr char kNode[1] = {'\0'};
  return std::string_view(kNode, 1);
}

// ---- keylessCtx ----

base::Result<ast::RovelPtr> keylessCtx::decodeWire(std::string_view rec) const {
  return c->decodeWireDictAs(nullptr, rec, true);
}

base::Result<ast::RovelPtr> keylessCtx::decodeWireDict(const SegDictHandle* dict,
                                                       std::string_view rec) const {
  return c->decodeWireDictAs(dict, rec, true);
}

base::Result<ast::ExprPtr> keylessCtx::decodeNode(std::string_view node) const {
  return decodeNodeDict(nullptr, node);
}

base::Result<ast::ExprPtr> keylessCtx::decodeNodeDict(const SegDictHandle* dict,
                                                      std::string_view node) const {
  // The sealed tag is tested before any decoder runs, so the answer is the same with or without a
  // dictionary. The empty check comes first because node[0] needs at least one byte.
  if (!node.empty() && static_cast<std::uint8_t>(node[0]) == wire::TagSealed) {
    return ast::Undefined();
  }
  if (dict != nullptr) {
    // The resolver borrows dict and lives only for this call; it turns the attribute ids in the
    // node back into names.
    const wire::Resolver r = [dict](std::uint32_t id) { return dict->resolve(id); };
    return wire::DecodeNodeResolveEnc(node, &r, nullptr);
  }
  if (!c->Persistent()) {
    return wire::DecodeNode(node, c->hasIntern() ? &c->internTable() : nullptr);
  }
  return wire::DecodeNodeInline(node);
}

std::optional<std::string_view> keylessCtx::wireLookup(std::string_view rec,
                                                       std::string_view name) const {
  auto node = c->wireLookup(rec, name);
  // Hiding applies only to an attribute that is present; an absent one stays nullopt. The
  // difference matters to wireScope::resolve, which goes on to the parent after an absence but
  // stops at a found undefined.
  if (node && c->keylessHides(name)) return undefinedNode();
  return node;
}

// ---- lookups and literals ----

std::optional<std::string_view> wireLookupDictCtx(const wireCtx& ctx, const SegDictHandle* dict,
                                                  std::string_view record, std::string_view name) {
  if (dict == nullptr) return ctx.wireLookup(record, name);
  // A name without an id in this dictionary is reported as absent before the record is read.
  auto id = dict->idOf(name);
  if (!id) return std::nullopt;
  auto node = wire::Ad(record).Lookup(*id);
  if (!node) return std::nullopt;
  // This path reads the record directly and so bypasses keylessCtx::wireLookup; the hiding has to
  // be repeated here or a segment with a dictionary would show the value.
  if (const Collection* c = ctx.keylessOf(); c != nullptr && c->keylessHides(name)) {
    return undefinedNode();
  }
  return node;
}

// Each kind reads only its own argument and ignores the others. Any nonzero boolean byte counts as
// true, so 7 gives true, and an unknown kind gives undefined.
Value litToValue(std::uint8_t kind, std::uint8_t boolean, std::int64_t integer, double real,
                 std::string_view text) {
  switch (kind) {
    case wire::kLitError:
      return NewErrorValue();
    case wire::kLitBool:
      return NewBoolValue(boolean != 0);
    case wire::kLitInt:
      return NewIntValue(integer);
    case wire::kLitReal:
      return NewRealValue(real);
    case wire::kLitString:
      return NewStringValue(text);
    default:
      return NewUndefinedValue();
  }
}

namespace {

// Unsigned LEB128 of at most 10 bytes; false when truncated or past 64 bits.
bool readUvarint(std::string_view b, std::size_t* pos, std::uint64_t* out) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; i++) {
    if (*pos >= b.size()) return false;
    const auto byte = static_cast<std::uint8_t>(b[(*pos)++]);
    // Nine bytes carry 63 bits, so the tenth may add only the top bit: 0 or 1. A larger value
    // would overflow, and a continuation bit there would ask for an eleventh byte.
    if (i == 9 && byte > 1) return false;
    v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      *out = v;
      return true;
    }
  }
  return false;
}

}  // namespace

bool isCurrentTime(std::string_view name) { return wire::FoldEqualsLower(name, "currenttime"); }

bool isBareScopeName(std::string_view name) {
  for (std::string_view bare : {"my", "self", "root", "parent", "toplevel"}) {
    if (wire::FoldEqualsLower(name, bare)) return true;
  }
  return false;
}

// ---- wireScope ----

std::pair<Value, bool> wireScope::tryResolve(std::string_view record, const SegDictHandle* d,
                                             std::string_view name) {
  auto found = wireLookupDictCtx(*ctx, d, record, name);
  if (!found) return {NewUndefinedValue(), false};
  const std::string_view node = *found;
  // Reports found = true although the value is only a placeholder. With false, resolve would go on
  // to the parent and could answer with its attribute of the same name in place of the record's
  // own expression or list.
  auto fall = [&] {
    fellBack = true;
    return std::pair<Value, bool>{NewUndefinedValue(), true};
  };
  if (node.empty()) return fall();
  std::size_t pos = 1;
  switch (static_cast<std::uint8_t>(node[0])) {
    case wire::TagUndefined:
      return {NewUndefinedValue(), true};
    case wire::TagError:
      return {NewErrorValue(), true};
    case wire::TagFalse:
      return {NewBoolValue(false), true};
    case wire::TagTrue:
      return {NewBoolValue(true), true};
    case wire::TagInt: {
      std::uint64_t u = 0;
      if (!readUvarint(node, &pos, &u)) return fall();
      // Undoes zigzag coding, where the low bit holds the sign: u = 5 gives 2 ^ all ones = -3, and
      // u = 600 gives 300.
      return {NewIntValue(static_cast<std::int64_t>((u >> 1) ^ (0 - (u & 1)))), true};
    }
    case wire::TagReal: {
      // A real needs nine bytes, the tag and eight of payload. The payload is assembled low byte
      // first, whatever the host's byte order, and then copied bit for bit into the double.
      if (node.size() <= 8) return fall();
      std::uint64_t bits = 0;
      for (int i = 0; i < 8; i++) {
        bits |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(node[1 + i])) << (8 * i);
      }
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return {NewRealValue(d), true};
    }
    case wire::TagString: {
      std::uint64_t n = 0;
      // A successful read leaves pos at or below node.size(), so the subtraction cannot wrap.
      // Comparing n itself, not pos + n, keeps a huge stored length from overflowing.
      if (!readUvarint(node, &pos, &n) || n > node.size() - pos) return fall();
      return {NewStringValue(node.substr(pos, static_cast<std::size_t>(n))), true};
    }
    default:
      return fall();
  }
}

Value wireScope::definedValue(std::string_view name, Value v) {
  if (v.valueType == ValueType::Undefined && isCurrentTime(name)) fellBack = true;
  return v;
}

Value wireScope::resolve(std::string_view name, ast::AttributeScope scope) {
  switch (scope) {
    case ast::ScopeTarget:
      return NewUndefinedValue();
    case ast::ScopeParent: {
      if (!parent) return NewUndefinedValue();
      auto [v, found] = tryResolve(*parent, parentDict, name);
      // CurrentTime missing from an existing parent is left to the decoded evaluation; without a
      // parent the answer is plain undefined.
      if (!found && isCurrentTime(name)) fellBack = true;
      return v;
    }
    case ast::ScopeRoot:
      // The root is the parent when there is one, otherwise the record itself. The found flag can
      // be dropped because an absent attribute already comes back as undefined.
      if (parent) return tryResolve(*parent, parentDict, name).first;
      return tryResolve(ad, dict, name).first;
    default:
      break;
  }
  // Unscoped and MY references share this path: the record's own attribute wins, then the
  // parent's. With A = 3 in the record and A = 100, P = 7 in the parent, MY.A is 3 and MY.P is 7.
  if (auto [v, found] = tryResolve(ad, dict, name); found) return definedValue(name, std::move(v));
  if (parent) {
    if (auto [v, found] = tryResolve(*parent, parentDict, name); found) {
      return definedValue(name, std::move(v));
    }
  }
  // An unscoped bare scope name that no attribute defines stands for a whole
  // record, which only the decoded evaluation has.
  if (scope != ast::ScopeMy && isBareScopeName(name)) fellBack = true;
  return NewUndefinedValue();
}

}  // namespace rovel::collections
