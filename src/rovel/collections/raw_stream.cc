/*
 * Turns stored records into old-syntax text, one "name = expression" entry per attribute, and
 * hands each record to a visitor. The public functions only build a sequence; running it calls
 * walkRaw, which goes through the shards in index order and feeds a rawYield. That converts each
 * record to inline wire form, renders it with appendWireAd into buffers shared by the whole walk,
 * and calls the visitor. A record that cannot be rendered is passed over, while a false from the
 * visitor ends the walk.
 */
#include "rovel/collections/raw_stream.h"

#include <optional>
#include <vector>

#include "rovel/collections/read_failures.h"
#include "rovel/collections/scan.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/render.h"
#include "rovel/collections/wire_ctx.h"
#include "rovel/private_attrs.h"
#include "rovel/text.h"

namespace rovel::collections {

namespace {

// Whether an expression text holding a backslash reads back unchanged: the
// old syntax escapes only a double quote, so a string ending in a backslash
// reads its closing quote as escaped unless the string ends the entry, and a
// name inside the value cannot hold a backslash or a line feed.
bool backslashesReadBack(const ast::Expr& e) {
  if (e.kind() == ast::NodeKind::StringLiteral) return true;  // ends the entry
  // An explicit stack keeps deeply nested expressions from using up the call stack. The order of
  // visits does not matter, as one bad node decides the result.
  std::vector<const ast::Node*> stack{&e};
  while (!stack.empty()) {
    const ast::Node* n = stack.back();
    stack.pop_back();
    if (n == nullptr) continue;
    if (n->kind() == ast::NodeKind::StringLiteral) {
      const std::string& s = ast::As<ast::StringLiteral>(*n).Value;
      // In a list such as {"a\", "b"} the backslash would escape the closing quote and the string
      // would run on into the next element. A backslash further inside, as in "a\b", does no harm.
      if (!s.empty() && s.back() == '\\') return false;
    } else if (n->kind() == ast::NodeKind::AttributeReference) {
      const std::string& s = ast::As<ast::AttributeReference>(*n).Name;
      if (s.find_first_of("\\\n") != std::string::npos) return false;
    }
    ast::ForEachChild(*n, [&](const ast::Node* ch) { stack.push_back(ch); });
  }
  return true;
}

}  // namespace

// Entry k of the result is the text from offs[k] up to offs[k + 1], so offs always holds one
// element more than there are entries. On failure out is reset to an empty ad, so a caller never
// sees half a record.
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
      // A private attribute disappears altogether, while one hidden by the table keeps its name
      // and reads as undefined. This runs before the type names are picked out, so a hidden MyType
      // does not reach out.myType.
      if (IsPrivateAttribute(name)) return true;
      if (c.keylessHides(name)) node = undefinedNode();
    }
    const bool my = name == "MyType", target = name == "TargetType";
    if (my || target) {
      // A type attribute that is not a string literal falls through and is written as an ordinary
      // entry.
      if (auto s = wire::StringLiteralValue(node)) {
        (my ? out.myType : out.targetType) = *s;
        return true;
      }
    }
    if (OldNameProblem(name) != nullptr) {
      ok = false;
      return false;
    }
    const std::size_t start = out.buf.size();
    out.buf.append(name);
    out.buf.append(" = ");
    const std::size_t exprAt = out.buf.size();
    base::Status st = interned
                          ? wire::AppendNodeTextOldEnc(out.buf, node, table, sealer, redact)
                          : wire::AppendNodeTextInlineOldEnc(out.buf, node, sealer, redact);
    if (!st) {
      ok = false;
      return false;
    }
    // Decoding the node is needed only when the text holds a backslash, so other entries skip that
    // cost. A node that does not decode counts as a failure as well.
    if (std::string_view(out.buf).substr(exprAt).find('\\') != std::string_view::npos) {
      auto e = interned ? wire::DecodeNode(node, table) : wire::DecodeNodeInlineEnc(node, sealer);
      if (!e || !*e || !backslashesReadBack(**e)) {
        out.buf.resize(start);
        ok = false;
        return false;
      }
    }
    // After "A = 1" and "Bc = 2" offs is {0, 5, 11}; the entries lie back to back with no
    // separator.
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
    // True means continue: a record that does not convert must not end the walk for those after
    // it.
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
    // An ad without entries has offs = {0}, so the loop does not run and the visitor still gets
    // the ad, with no expressions.
    for (std::size_t k = 0; k + 1 < lines_.offs.size(); k++) {
      exprs_.push_back(std::string_view(lines_.buf).substr(
          lines_.offs[k], lines_.offs[k + 1] - lines_.offs[k]));
    }
    // The expressions are views into lines_.buf, which the next record overwrites, so a visitor
    // that keeps them has to copy the text.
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
    // Chained walks deliver trees, which tree() encodes to inline form first, so both kinds of
    // store share render().
    if (c.hasParents()) {
      go = scanShardChained(
          c, i, [&](const ast::RovelPtr& ad) { return y.tree(ad); }, redact, plan);
    } else {
      go = scanShard(
          c, i, [&](std::string_view, std::string_view rec) { return y.record(rec); }, plan);
    }
    // A stop holds for the whole table, not just for this shard.
    if (!go) return;
  }
}

}  // namespace

RawSeq QueryRawStats(const Collection& c, std::shared_ptr<const vm::Query> q, bool redact,
                     ScanStats* stats) {
  // Nothing is read until the sequence is run. It shares ownership of q but holds only a reference
  // to c and the bare stats pointer, so both must outlive it.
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
  // A null query stands for a scan of the table without a filter.
  return QueryRawStats(c, nullptr, redact, stats);
}

RawSeq ScanRaw(const Collection& c) { return ScanRawStats(c, false, nullptr); }

RawSeq ScanRawRedacted(const Collection& c) { return ScanRawStats(c, true, nullptr); }

}  // namespace rovel::collections
