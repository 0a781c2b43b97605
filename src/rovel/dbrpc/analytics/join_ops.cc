#include "rovel/dbrpc/analytics/join_ops.h"

#include <chrono>

#include "base/ascii.h"
#include "rovel/collections/vm/query.h"
#include "rovel/dbrpc/analytics/agg_ops.h"
#include "rovel/dbrpc/join_codec.h"
#include "rovel/dbrpc/join_stats.h"
#include "rovel/dbrpc/private_ref.h"
#include "rovel/dbrpc/query_log.h"
#include "rovel/dbrpc/read_table.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"

namespace rovel::dbrpc {

namespace {

void addEqui(std::vector<std::string>& out, const std::vector<db::JoinEqui>& equi) {
  for (const auto& e : equi) {
    out.push_back(e.Left);
    out.push_back(e.Right);
  }
}

void addBands(std::vector<std::string>& out, const std::vector<db::JoinBand>& bands) {
  for (const auto& b : bands) {
    out.push_back(b.Attr);
    out.push_back(b.Lo);
    out.push_back(b.Hi);
  }
}

void joinAppend(std::string& out, std::string_view sep, std::string_view s) {
  if (!out.empty()) out.append(sep);
  out.append(s);
}

// A side's record without its private attributes; the tree itself when it has none.
ast::RovelPtr withoutPrivateAttrs(const ast::RovelPtr& t) {
  if (!t) return t;
  bool any = false;
  for (const auto& a : t->Attributes) any = any || (a && IsPrivateAttribute(a->Name));
  if (!any) return t;
  std::vector<ast::AssignmentPtr> keep;
  for (const auto& a : t->Attributes)
    if (a && !IsPrivateAttribute(a->Name)) keep.push_back(a);
  return std::make_shared<ast::Rovel>(std::move(keep));
}

}  // namespace

std::string joinedRowText(const RovelPtr& row, bool includePrivate) {
  if (!row) return "";
  if (includePrivate) return row->StringWithPrivate();
  ast::RovelPtr tree = row->AST();
  if (!tree) return row->String();
  // Each side's record sits under its alias: its private attributes go too,
  // as a read of that side would leave them out.
  auto out = Rovel::New();
  for (const auto& a : tree->Attributes) {
    if (!a || IsPrivateAttribute(a->Name)) continue;
    ast::ExprPtr v = a->Value;
    if (v && v->kind() == ast::NodeKind::RecordLiteral) {
      const auto& lit = static_cast<const ast::RecordLiteral&>(*v);
      v = std::make_shared<ast::RecordLiteral>(withoutPrivateAttrs(lit.Record));
    } else if (v && v->kind() == ast::NodeKind::Rovel) {
      v = withoutPrivateAttrs(std::static_pointer_cast<const ast::Rovel>(v));
    }
    out->Insert(a->Name, std::move(v));
  }
  return out->String();
}

std::vector<std::string> joinExprs(const db::JoinSpec& spec) {
  std::vector<std::string> out{spec.Left.Constraint, spec.Right.Constraint};
  out.insert(out.end(), spec.Cond.begin(), spec.Cond.end());
  out.insert(out.end(), spec.Post.begin(), spec.Post.end());
  addEqui(out, spec.Equi);
  for (const auto& st : spec.Steps) {
    out.push_back(st.Side.Constraint);
    out.insert(out.end(), st.Cond.begin(), st.Cond.end());
    addEqui(out, st.Equi);
    addBands(out, st.Band);
  }
  addBands(out, spec.Band);
  return out;
}

std::vector<std::string> joinAliases(const db::JoinSpec& spec) {
  std::vector<std::string> out{spec.Left.Alias};
  if (!spec.Right.Alias.empty()) out.push_back(spec.Right.Alias);
  for (const auto& st : spec.Steps) out.push_back(st.Side.Alias);
  return out;
}

std::string joinTables(const db::JoinSpec& spec) {
  std::string out = spec.Left.Table;
  if (!spec.Right.Table.empty()) out += "," + spec.Right.Table;
  for (const auto& st : spec.Steps) out += "," + st.Side.Table;
  return out;
}

std::string joinLogConstraint(const db::JoinSpec& spec) {
  std::string out;
  auto add = [&](const std::string& s) {
    if (!s.empty()) joinAppend(out, " && ", s);
  };
  add(spec.Left.Constraint);
  add(spec.Right.Constraint);
  for (const auto& st : spec.Steps) add(st.Side.Constraint);
  for (const auto& c : spec.Cond) add(c);
  for (const auto& st : spec.Steps)
    for (const auto& c : st.Cond) add(c);
  for (const auto& c : spec.Post) add(c);
  return out;
}

bool refusePrivateAliasExprs(uint64_t id, const std::vector<std::string>& aliases,
                             const std::vector<std::string>& texts, bool includePrivate, const FrameWriter& w) {
  if (includePrivate) return false;
  for (const auto& text : texts) {
    if (base::TrimSpace(text).empty()) continue;
    auto q = vm::ParseAliases(text, aliases);
    if (!q) continue;
    if (!(*q)->AliasNative()) {
      // Parts of the text are evaluated outside the compiled program, where
      // their alias references cannot be listed.
      w(respErr(id, "cannot use this expression in a join condition: its alias references cannot be checked "
                    "against the private-attribute rules"));
      return true;
    }
    for (const auto& ref : (*q)->AliasRefs()) {
      if (IsPrivateAttribute(ref.Name)) {
        w(respErr(id, "cannot reference private attribute " + ref.Name + " in a join condition"));
        return true;
      }
    }
  }
  return false;
}

bool refusePrivateJoin(collections::QueryPhases* phases, uint64_t id, const db::JoinSpec& spec, bool includePrivate,
                       const FrameWriter& w) {
  if (includePrivate) return false;
  const std::vector<std::string> texts = joinExprs(spec);
  for (const auto& t : texts)
    if (refusePrivateConstraintTimed(phases, id, t, false, w)) return true;
  return refusePrivateAliasExprs(id, joinAliases(spec), texts, false, w);
}

bool joinCatalogServes(const CatalogJoins& joins, uint8_t layout) {
  if ((layout & kJoinLayoutChain) != 0 && !joins.JoinsChains) return false;
  if ((layout & kJoinLayoutBands) != 0 && !joins.JoinsBands) return false;
  return true;
}

void AnalyticsOps::streamJoin(Request& r, const FrameWriter& w, uint8_t layout) {
  const auto start = std::chrono::steady_clock::now();
  if (joinOpLeadsWithLayout(r.code)) layout = r.payload.u8();
  auto req = readJoinRequest(r.payload, layout);
  if (!req) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  const bool wantStats = r.payload.remaining() > 0 && r.payload.u8() != 0;
  db::JoinStats stats;
  struct logOnExit {
    const Request& r;
    const db::JoinStats& stats;
    QueryLog log;
    std::chrono::steady_clock::time_point start;
    ~logOnExit() {
      if (!r.queryLog || !*r.queryLog) return;
      log.Rows = stats.Rows;
      log.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      (*r.queryLog)(log);
    }
  } lg{r, stats, {}, start};
  lg.log.Op = std::string("Join") + ((layout & kJoinLayoutBands) ? "Band" : "") + ((layout & kJoinLayoutChain) ? "Chain" : "");
  lg.log.Table = joinTables(req->Spec);
  lg.log.Constraint = joinLogConstraint(req->Spec);
  lg.log.Limit = req->Spec.Limit;
  if (refusePrivateJoin(r.phases, r.id, req->Spec, r.includePrivate, w)) return;
  if (!cat_ || !cat_->Joins().Join || !joinCatalogServes(cat_->Joins(), layout)) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  auto seq = cat_->Join(req->Spec, req->Limits, &stats);
  if (!seq) {
    w(respErr(r.id, seq.error().message()));
    return;
  }
  bool cancelled = false;
  const db::JoinEnd end = (*seq)([&](const RovelPtr& row) {
    if (r.ctx && r.ctx->Done()) {
      cancelled = true;
      return false;
    }
    std::string f = resp(r.id, kStatusItem);
    putStr(f, joinedRowText(row, r.includePrivate));
    w(std::move(f));
    return true;
  });
  if (cancelled) return;
  if (!stats.Err && end.Err) stats.Err = end.Err;
  if (wantStats)
    if (auto t = joinStatsTrailer(r.id, stats)) w(std::move(*t));
  if (stats.Err) {
    w(respErr(r.id, stats.Err->message()));
    return;
  }
  w(resp(r.id, kStatusEnd));
}

}  // namespace rovel::dbrpc
