#include "rovel/collections/query/raw_stream.h"

#include <cctype>
#include <cmath>
#include <optional>
#include <vector>

#include "rovel/collections/shard/read_failures.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/render.h"
#include "rovel/collections/shard/wire_ctx.h"
#include "rovel/parser/old_syntax.h"
#include "rovel/private_attrs.h"
#include "rovel/text.h"

namespace rovel::collections {

namespace {

bool plainName(std::string_view n) {
  return !n.empty() && n.find_first_of("\\\n") == std::string_view::npos;
}

bool plainFunctionName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char ch : n) {
    if (!std::isalnum(ch) && ch != '_' && ch != '.') return false;
  }
  return true;
}

// Whether the text of a literal holds what can mislead the reader and so
// must be checked: a backslash, a "#", a parenthesis, a control byte, or a
// byte outside ASCII. Every other value is checked whole.
bool mayMislead(std::string_view text) {
  for (unsigned char ch : text) {
    if (ch == '\\' || ch == '#' || ch == '(' || ch < 0x20 || ch >= 0x7f) return true;
  }
  return false;
}

// Whether the old-syntax text of an expression reads back to it, checked
// where the text holds a byte that can mislead the reader: the old syntax
// escapes only a double quote, so a string ending in a backslash reads its
// closing quote as escaped unless the string ends the entry; a name inside
// the value cannot hold a backslash or a line feed; and an operator outside
// the language is written in a form no reader accepts.
// A real's text reads back as the same real unless it is not finite ("NaN",
// "+Inf" read as names) or a negative zero ("-0" reads as the integer 0).
bool realReadsBack(double d) { return std::isfinite(d) && !(d == 0 && std::signbit(d)); }

// For a string literal, whether the text read back is the same string.
bool sameString(const ast::Expr& stored, const ast::Expr& back) {
  if (stored.kind() != ast::NodeKind::StringLiteral) return true;
  return back.kind() == ast::NodeKind::StringLiteral &&
         ast::As<ast::StringLiteral>(back).Value == ast::As<ast::StringLiteral>(stored).Value;
}

bool readsBack(const ast::Expr& e) {
  if (e.kind() == ast::NodeKind::StringLiteral) return true;  // ends the entry
  if (e.kind() == ast::NodeKind::RealLiteral) return realReadsBack(ast::As<ast::RealLiteral>(e).Value);
  std::vector<const ast::Node*> stack{&e};
  while (!stack.empty()) {
    const ast::Node* n = stack.back();
    stack.pop_back();
    if (n == nullptr) continue;
    switch (n->kind()) {
      case ast::NodeKind::StringLiteral: {
        const std::string& s = ast::As<ast::StringLiteral>(*n).Value;
        if (!s.empty() && s.back() == '\\') return false;
        break;
      }
      case ast::NodeKind::RealLiteral:
        if (!realReadsBack(ast::As<ast::RealLiteral>(*n).Value)) return false;
        break;
      case ast::NodeKind::AttributeReference:
        if (!plainName(ast::As<ast::AttributeReference>(*n).Name)) return false;
        break;
      case ast::NodeKind::AttributeAssignment:
        if (!plainName(ast::As<ast::AttributeAssignment>(*n).Name)) return false;
        break;
      case ast::NodeKind::SelectExpr:
        if (!plainName(ast::As<ast::SelectExpr>(*n).Attr)) return false;
        break;
      case ast::NodeKind::FunctionCall:
        if (!plainFunctionName(ast::As<ast::FunctionCall>(*n).Name)) return false;
        break;
      case ast::NodeKind::BinaryOp:
        if (ast::As<ast::BinaryOp>(*n).Op == ast::BinaryOperator::Other) return false;
        break;
      case ast::NodeKind::UnaryOp:
        if (ast::As<ast::UnaryOp>(*n).Op == ast::UnaryOperator::Other) return false;
        break;
      default:
        break;
    }
    ast::ForEachChild(*n, [&](const ast::Node* ch) { stack.push_back(ch); });
  }
  return true;
}

}  // namespace

bool appendOldEntry(std::string& buf, std::string_view name, std::string_view node,
                    const wire::InternTable* table, const wire::Sealer* sealer, bool withhold) {
  const std::size_t start = buf.size();
  auto refuse = [&] {
    buf.resize(start);
    return false;
  };
  if (OldNameProblem(name) != nullptr) return refuse();
  buf.append(name);
  buf.append(" = ");
  const std::size_t exprAt = buf.size();
  base::Status st = table != nullptr
                        ? wire::AppendNodeTextOldEnc(buf, node, table, sealer, withhold)
                        : wire::AppendNodeTextInlineOldEnc(buf, node, sealer, withhold);
  if (!st) return refuse();
  const auto tag = node.empty() ? 0 : static_cast<std::uint8_t>(node[0]);
  if (tag == wire::TagReal) {
    auto lit = wire::LiteralValue(node);
    if (lit && lit->Kind == wire::kLitReal && !realReadsBack(lit->Real)) return refuse();
  }
  // A sealed value without the key is written as the undefined literal.
  const bool withheld = tag == wire::TagSealed && sealer == nullptr;
  if (!withheld &&
      (!wire::IsLiteralNode(node) || mayMislead(std::string_view(buf).substr(exprAt)))) {
    // The text must parse, a string to the same bytes, and the tree must hold
    // nothing the old syntax misreads.
    auto e = table != nullptr ? wire::DecodeNode(node, table) : wire::DecodeNodeInlineEnc(node, sealer);
    auto back = parser::ParseExprOld(std::string_view(buf).substr(exprAt));
    if (!e || !*e || !back || !*back || !readsBack(**e) || !sameString(**e, **back)) {
      return refuse();
    }
  }
  return true;
}

bool appendWireAd(const Collection& c, std::string_view rec, rawLines& out, bool redact) {
  out.buf.clear();
  out.offs.assign(1, 0);
  out.myType = {};
  out.targetType = {};
  const wire::Ad ad(rec);
  const bool interned = ad.Interned();
  const wire::InternTable* table = c.hasIntern() ? &c.internTable() : nullptr;
  const wire::Sealer* sealer = c.renderKey(redact);
  bool ok = true;
  auto each = [&](std::string_view name, std::string_view node) {
    if (redact) {
      if (IsPrivateAttribute(name)) return true;
      if (c.keylessHides(name)) node = undefinedNode();
    }
    const bool my = name == "MyType", target = name == "TargetType";
    if (my || target) {
      if (auto s = wire::StringLiteralValue(node)) {
        (my ? out.myType : out.targetType) = *s;
        return true;
      }
    }
    if (!appendOldEntry(out.buf, name, node, interned ? table : nullptr, sealer, redact)) {
      ok = false;
      return false;
    }
    out.offs.push_back(out.buf.size());
    return true;
  };
  if (!ad.ForEachNamed(table, each) || !ok) {
    out.buf.clear();
    out.offs.assign(1, 0);
    out.myType = {};
    out.targetType = {};
    return false;
  }
  return true;
}

namespace {

// The per-walk scratch and the per-record conversion of one walk.
class rawYield {
 public:
  rawYield(const Collection& c, const RawVisitor& visit, bool redact)
      : c_(c), visit_(visit), redact_(redact) {}

  // A stored record (no segment dictionary left); false to stop.
  bool record(std::string_view stored) {
    auto rec = c_.wireToInlineRead(nullptr, stored, redact_, inl_);
    if (!rec) return true;
    return render(*rec);
  }

  // A record as a tree, as walks of stores with parents hand them on.
  bool tree(const ast::RovelPtr& ad) {
    enc_.clear();
    if (!wire::EncodeInline(enc_, ad.get())) {
      countUnreadableRecord(kReasonDecode);
      return true;
    }
    return render(enc_);
  }

 private:
  bool render(std::string_view rec) {
    if (!appendWireAd(c_, rec, lines_, redact_)) {
      countUnreadableRecord(kReasonDecode);
      return true;
    }
    exprs_.clear();
    for (std::size_t k = 0; k + 1 < lines_.offs.size(); k++) {
      exprs_.push_back(std::string_view(lines_.buf).substr(
          lines_.offs[k], lines_.offs[k + 1] - lines_.offs[k]));
    }
    return visit_(RawAd{exprs_, lines_.myType, lines_.targetType});
  }

  const Collection& c_;
  const RawVisitor& visit_;
  const bool redact_;
  rawLines lines_;
  std::vector<std::string_view> exprs_;
  std::string inl_, enc_;
};

void walkRaw(const Collection& c, std::shared_ptr<const vm::Query> q, bool redact,
             ScanStats* stats, const RawVisitor& visit) {
  rawYield y(c, visit, redact);
  ScanPlan plan;
  plan.query = std::move(q);
  plan.keyless = redact;
  plan.stats = stats;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    bool go;
    if (c.hasParents()) {
      go = scanShardChained(
          c, i, [&](const ast::RovelPtr& ad) { return y.tree(ad); }, redact, plan);
    } else {
      go = scanShard(
          c, i, [&](std::string_view, std::string_view rec) { return y.record(rec); }, plan);
    }
    if (!go) return;
  }
}

}  // namespace

RawSeq QueryRawStats(const Collection& c, std::shared_ptr<const vm::Query> q, bool redact,
                     ScanStats* stats) {
  return [&c, q = std::move(q), redact, stats](const RawVisitor& visit) {
    walkRaw(c, q, redact, stats, visit);
  };
}

RawSeq QueryRaw(const Collection& c, std::shared_ptr<const vm::Query> q) {
  return QueryRawStats(c, std::move(q), false, nullptr);
}

RawSeq QueryRawRedacted(const Collection& c, std::shared_ptr<const vm::Query> q) {
  return QueryRawStats(c, std::move(q), true, nullptr);
}

RawSeq ScanRawStats(const Collection& c, bool redact, ScanStats* stats) {
  return QueryRawStats(c, nullptr, redact, stats);
}

RawSeq ScanRaw(const Collection& c) { return ScanRawStats(c, false, nullptr); }

RawSeq ScanRawRedacted(const Collection& c) { return ScanRawStats(c, true, nullptr); }

}  // namespace rovel::collections
