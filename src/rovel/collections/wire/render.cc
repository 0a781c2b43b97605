/*
 * Turns an encoded node straight into expression text, without building a tree first. AppendNode
 * reads a tag and hands composite nodes to helpers, which call it again for the children; they
 * advance one Decoder and append to one string, so a node must be read to its end before the next
 * begins. A failure leaves partial text behind until Render, or RenderPlain for a sealed value,
 * cuts the string back. Sealed values are opened on the way, and their plaintext goes through the
 * same functions with a second Decoder.
 */
#include "rovel/collections/wire/render.h"

#include <charconv>

#include <fmt/format.h>

#include "rovel/ast/ast.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/internal/decoder.h"
#include "rovel/collections/wire/seal.h"

namespace rovel::wire {

namespace {

using internal::Decoder;
using Status = base::Status;

base::Error EndOfInput() { return Malformed("unexpected end of input"); }

Status AppendNode(Decoder& dec, std::string& out, int depth);

// A name carried as a uvarint id (resolved with the word "name") or as text.
base::Result<std::string_view> RefName(Decoder& dec, bool textForm) {
  if (textForm) return dec.StringBytes();
  VELMAR_ASSIGN_OR_RETURN(const uint64_t id, dec.Uvarint());
  return dec.ResolveID(id, "name");
}

const char* ScopePrefix(uint8_t scope) {
  switch (scope) {
    case 1: return "MY.";
    case 2: return "TARGET.";
    case 3: return "PARENT.";
    case 4: return ".";
    default: return "";
  }
}

Status Children(Decoder& dec, std::string& out, int d, uint64_t n, std::string_view sep) {
  for (uint64_t i = 0; i < n; ++i) {
    if (i) out.append(sep);
    VELMAR_TRY(AppendNode(dec, out, d));
  }
  return {};
}

Status AppendAdBody(Decoder& dec, std::string& out, int depth) {
  if (depth > kMaxDepth) return std::unexpected(ErrTooDeep);
  VELMAR_ASSIGN_OR_RETURN(const uint64_t hot, dec.Uvarint());
  // The hot entries do not show in the text, but their two numbers must be read to reach the
  // attribute count; a count larger than the input ends at the first failed read.
  for (uint64_t i = 0; i < hot; ++i) {
    VELMAR_TRY(dec.Uvarint());
    VELMAR_TRY(dec.Uvarint());
  }
  VELMAR_ASSIGN_OR_RETURN(const uint64_t n, dec.Uvarint());
  out.push_back('[');
  for (uint64_t i = 0; i < n; ++i) {
    if (i) out.append("; ");
    std::string_view name;
    // Record keys carry no tag, so only inlineKeys tells an id from text; references inside values
    // tell by their own tag.
    if (dec.inlineKeys) {
      VELMAR_ASSIGN_OR_RETURN(name, dec.StringBytes());
    } else {
      VELMAR_ASSIGN_OR_RETURN(const uint64_t id, dec.Uvarint());
      VELMAR_ASSIGN_OR_RETURN(name, dec.ResolveID(id, "intern"));
    }
    ast::AppendQuoteAttributeName(out, name);
    out.append(" = ");
    // The caller already added the level for this record, so its values take depth as it is.
    VELMAR_TRY(AppendNode(dec, out, depth));
  }
  out.push_back(']');
  return {};
}

// Renders a plaintext as one node: the record's key form first, then, in an
// interned-names record, the inline form with ids refused.
Status RenderPlain(const Decoder& outer, std::string& out, std::string_view plain, int depth) {
  const size_t mark = out.size();
  Decoder inner = outer;
  inner.b = plain;
  inner.pos = 0;
  inner.sealNest = 1;
  Status r = AppendNode(inner, out, depth);
  // One node must fill the plaintext exactly; leftover bytes count as a failed reading, so that
  // the inline form is tried where there is one.
  if (r && inner.pos != plain.size()) {
    r = std::unexpected(
        Malformed(fmt::format("{} bytes left over after a sealed value", plain.size() - inner.pos)));
  }
  if (r) return r;
  out.resize(mark);
  if (!outer.inlineKeys && !base::Is(r.error(), ErrTooDeep)) {
    // Static because alt keeps only a pointer to it. alt has no sealer and no undefined fallback,
    // so a sealed value within the inline form makes this reading fail.
    static const Resolver kRefuse = refuseIDs;
    Decoder alt{plain, 0, &kRefuse, true, nullptr, false, outer.old, 1};
    Status r2 = AppendNode(alt, out, depth);
    if (r2 && alt.pos == plain.size()) return r2;
    out.resize(mark);
  }
  // When both readings fail, the error of the first is the one reported.
  return r;
}

[[gnu::noinline]] Status AppendSealed(Decoder& dec, std::string& out, int depth) {
  // Both parts are read before the sealer is looked at, so that even when undefined is written the
  // position stands past this node and the next sibling is read from its start.
  VELMAR_ASSIGN_OR_RETURN(const std::string_view a, dec.StringBytes());
  VELMAR_ASSIGN_OR_RETURN(const std::string_view b, dec.StringBytes());
  if (dec.sealer == nullptr) {
    if (dec.undefSealed) {
      out.append("undefined");
      return {};
    }
    return std::unexpected(base::Error::WithCauses(
        ErrMalformed.message() + ": " + ErrSealedNoKey.message(), {ErrMalformed, ErrSealedNoKey}));
  }
  auto plain = dec.sealer->Open(a, b);
  if (!plain) {
    if (dec.undefSealed) {
      out.append("undefined");
      return {};
    }
    return std::unexpected(Malformed("opening sealed value", plain.error()));
  }
  // A sealed value takes the depth its plain form would have, as sealNest is 0 outside. Inside a
  // plaintext sealNest is 1, so a sealed value directly within another costs a level; without
  // that, such a chain would never near the nesting limit.
  Status r = RenderPlain(dec, out, *plain, depth + dec.sealNest);
  // r is held rather than returned at once, so the plaintext is wiped on failure too.
  WipeString(*plain);
  return r;
}

[[gnu::noinline]] Status AppendScalar(Decoder& dec, std::string& out, uint8_t tag) {
  switch (tag) {
    case TagInt: {
      VELMAR_ASSIGN_OR_RETURN(const int64_t v, dec.Varint());
      char tmp[24];
      // The longest int64_t, -9223372036854775808, has 20 characters, so 24 bytes always hold it
      // and the conversion result needs no check.
      auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
      out.append(tmp, static_cast<size_t>(res.ptr - tmp));
      return {};
    }
    case TagReal: {
      VELMAR_ASSIGN_OR_RETURN(const double v, dec.Real());
      ast::AppendRealLiteral(out, v);
      return {};
    }
    default: {
      VELMAR_ASSIGN_OR_RETURN(const std::string_view s, dec.StringBytes());
      ast::AppendQuoteStringOldBytes(out, s);
      return {};
    }
  }
}

// An operator text outside the language is written in the form no reader takes
// (ast::AppendOtherOperator): the text may be any bytes, and written as it stands
// it could read back as other operators or break the line.
void AppendOpText(std::string& out, std::string_view op, bool known) {
  if (known) {
    out.append(op);
  } else {
    ast::AppendOtherOperator(out, op);
  }
}

[[gnu::noinline]] Status AppendOp(Decoder& dec, std::string& out, uint8_t tag, int d) {
  std::string_view op;
  const bool binary = tag == TagBinOp || tag == TagBinOpText;
  bool known = true;
  // The operator precedes its operands in the bytes but stands between two of them in the text, so
  // it is kept in op first: +, a, b becomes (a + b).
  if (tag == TagBinOp || tag == TagUnOp) {
    VELMAR_ASSIGN_OR_RETURN(const uint8_t id, dec.Byte());
    op = binary ? BinaryOpText(id) : UnaryOpText(id);
    if (op.empty()) return std::unexpected(Malformed(fmt::format("bad operator id {}", id)));
  } else {
    VELMAR_ASSIGN_OR_RETURN(op, dec.StringBytes());
    known = (binary ? BinaryOpID(op) : UnaryOpID(op)) >= 0;
  }
  out.push_back('(');
  if (binary) {
    VELMAR_TRY(AppendNode(dec, out, d));
    out.push_back(' ');
    AppendOpText(out, op, known);
    out.push_back(' ');
  } else {
    AppendOpText(out, op, known);
  }
  VELMAR_TRY(AppendNode(dec, out, d));
  out.push_back(')');
  return {};
}

[[gnu::noinline]] Status AppendOther(Decoder& dec, std::string& out, uint8_t tag, int d) {
  switch (tag) {
    case TagAttrRefID:
    case TagAttrRefName: {
      VELMAR_ASSIGN_OR_RETURN(const uint8_t scope, dec.Byte());
      VELMAR_ASSIGN_OR_RETURN(const std::string_view name, RefName(dec, tag == TagAttrRefName));
      out.append(ScopePrefix(scope));
      ast::AppendQuoteAttributeName(out, name);
      return {};
    }
    case TagList: {
      VELMAR_ASSIGN_OR_RETURN(const uint64_t n, dec.Count());
      out.push_back('{');
      VELMAR_TRY(Children(dec, out, d, n, ", "));
      out.push_back('}');
      return {};
    }
    case TagCallID:
    case TagCallName: {
      VELMAR_ASSIGN_OR_RETURN(const std::string_view name, RefName(dec, tag == TagCallName));
      VELMAR_ASSIGN_OR_RETURN(const uint64_t n, dec.Count());
      out.append(name);
      out.push_back('(');
      VELMAR_TRY(Children(dec, out, d, n, ", "));
      out.push_back(')');
      return {};
    }
    case TagCond:
      out.push_back('(');
      VELMAR_TRY(AppendNode(dec, out, d));
      out.append(" ? ");
      VELMAR_TRY(AppendNode(dec, out, d));
      out.append(" : ");
      VELMAR_TRY(AppendNode(dec, out, d));
      out.push_back(')');
      return {};
    case TagElvis:
      out.push_back('(');
      VELMAR_TRY(AppendNode(dec, out, d));
      out.append(" ?: ");
      VELMAR_TRY(AppendNode(dec, out, d));
      out.push_back(')');
      return {};
    case TagSubscript:
      VELMAR_TRY(AppendNode(dec, out, d));
      out.push_back('[');
      VELMAR_TRY(AppendNode(dec, out, d));
      out.push_back(']');
      return {};
    default: {  // selections
      // Looks at the tag before AppendNode moves past it. The space keeps the dot from joining the
      // number: 5 with x selected gives 5 .x, since 5. would start a real.
      const bool numeric = dec.pos < dec.b.size() &&
                           (static_cast<uint8_t>(dec.b[dec.pos]) == TagInt ||
                            static_cast<uint8_t>(dec.b[dec.pos]) == TagReal);
      VELMAR_TRY(AppendNode(dec, out, d));
      VELMAR_ASSIGN_OR_RETURN(const std::string_view name, RefName(dec, tag == TagSelectName));
      out.append(numeric ? " ." : ".");
      ast::AppendQuoteAttributeName(out, name);
      return {};
    }
  }
}

Status AppendNode(Decoder& dec, std::string& out, int depth) {
  if (depth > kMaxDepth) return std::unexpected(ErrTooDeep);
  if (dec.pos >= dec.b.size()) return std::unexpected(EndOfInput());
  const auto tag = static_cast<uint8_t>(dec.b[dec.pos++]);
  const int d = depth + 1;
  switch (tag) {
    case TagUndefined:
      out.append("undefined");
      return {};
    case TagError:
      out.append("error");
      return {};
    case TagFalse:
      out.append("false");
      return {};
    case TagTrue:
      out.append("true");
      return {};
    case TagInt:
    case TagReal:
    case TagString:
      return AppendScalar(dec, out, tag);
    case TagBinOp:
    case TagUnOp:
    case TagBinOpText:
    case TagUnOpText:
      return AppendOp(dec, out, tag, d);
    case TagRecord:
      return AppendAdBody(dec, out, d);
    case TagParen:
      // Writes no parentheses of its own: operator and conditional nodes already bring theirs, so
      // a parenthesised a + b gives (a + b), not two pairs. The level still counts towards the
      // limit.
      return AppendNode(dec, out, d);
    case TagSealed:
      // Passes depth, not d; AppendSealed adds the level itself when one is due.
      return AppendSealed(dec, out, depth);
    case TagAttrRefID:
    case TagAttrRefName:
    case TagList:
    case TagCallID:
    case TagCallName:
    case TagCond:
    case TagElvis:
    case TagSubscript:
    case TagSelectID:
    case TagSelectName:
      return AppendOther(dec, out, tag, d);
    default:
      return std::unexpected(ErrMalformed);
  }
}

Status Render(std::string& dst, Decoder dec) {
  const size_t mark = dst.size();
  Status r = AppendNode(dec, dst, 0);
  // The text dst held on entry stays; only what this call added is cut.
  if (!r) dst.resize(mark);
  return r;
}

}  // namespace

Status AppendNodeTextOldEnc(std::string& dst, std::string_view node, const InternTable* table,
                            const Sealer* sealer, bool undefSealed) {
  // The values follow Decoder's field order; old is true, and sealNest is 0 because this node is
  // not inside a plaintext.
  return Render(dst, Decoder{node, 0, tableResolver(table), false, sealer, undefSealed, true, 0});
}

Status AppendNodeTextInlineOldEnc(std::string& dst, std::string_view node, const Sealer* sealer,
                                  bool undefSealed) {
  return Render(dst, Decoder{node, 0, nullptr, true, sealer, undefSealed, true, 0});
}

}  // namespace rovel::wire
