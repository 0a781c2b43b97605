/*
 * Answers join requests as text rows, wire rows, grouped aggregates or an explained plan. A
 * handler decodes the payload front to back under a layout byte, refuses references to private
 * attributes when the connection lacks the right to them, checks that the catalogue serves that
 * shape of join, and then runs it. The three streaming handlers share one JoinStats between the
 * run, which fills it, the statistics trailer and the query-log entry, which reads it on leaving
 * the handler. Explaining a join returns a single frame and writes no log entry here.
 */
#include "rovel/dbrpc/analytics/join_ops.h"

#include <chrono>

#include "base/ascii.h"
#include "rovel/collections/vm/query.h"
#include "rovel/dbrpc/analytics/agg_ops.h"
#include "rovel/dbrpc/agg_codec.h"
#include "rovel/dbrpc/reads/wire_rows.h"
#include "rovel/dbrpc/server/diag.h"
#include "rovel/dbrpc/wire_names.h"
#include "rovel/db/join/join_agg.h"
#include "rovel/db/join/join_explain.h"
#include "rovel/db/join/join_wire.h"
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
  // Only the list is new; the attribute nodes are shared with the original tree, which is left
  // unchanged.
  std::vector<ast::AssignmentPtr> keep;
  for (const auto& a : t->Attributes)
    if (a && !IsPrivateAttribute(a->Name)) keep.push_back(a);
  return std::make_shared<ast::Rovel>(std::move(keep));
}

}  // namespace

// Turns one joined record into the text sent to the client. A null row gives an empty text, and a
// caller with the right gets the record's own text with private attributes included. Otherwise a
// new record is built without the private attributes of the row itself and of the records it holds
// as values.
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
    // A side's record can appear as a record literal wrapping a tree or as the tree node itself,
    // and both must be stripped. The value is replaced by a new node because the row's tree is
    // const and may be shared. Other kinds of value pass through as they are.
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

// The private-attribute checks see only the texts gathered here, so a new expression field in
// JoinSpec has to be added to this list too. An equality key adds its two sides and a band its
// attribute and both bounds.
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

// Gives the tables as one comma-separated text for the query log. With Left "jobs", no Right and
// steps over "m" and "n", the result is "jobs,m,n".
std::string joinTables(const db::JoinSpec& spec) {
  std::string out = spec.Left.Table;
  if (!spec.Right.Table.empty()) out += "," + spec.Right.Table;
  for (const auto& st : spec.Steps) out += "," + st.Side.Table;
  return out;
}

// Joins the non-empty texts with " && ", all side constraints first, then conditions, then
// post-filters. A left constraint "A > 1", an empty right one and a condition "a.X == b.X" give "A
// > 1 && a.X == b.X". Equality keys and bands are not included.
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

// Returns true once a refusal has been sent, and the caller must then return without another
// frame. It stops at the first offending text, so at most one refusal goes out.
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
  // The constraint check runs over all the texts before the alias check starts, so its refusal
  // wins when both would apply. The first refusal ends the loop.
  for (const auto& t : texts)
    if (refusePrivateConstraintTimed(phases, id, t, false, w)) return true;
  return refusePrivateAliasExprs(id, joinAliases(spec), texts, false, w);
}

// The two layout bits are tested independently, so a chain with bands needs both abilities and a
// layout with neither bit passes. Handlers test separately that the catalogue has the operation
// itself.
bool joinCatalogServes(const CatalogJoins& joins, uint8_t layout) {
  if ((layout & kJoinLayoutChain) != 0 && !joins.JoinsChains) return false;
  if ((layout & kJoinLayoutBands) != 0 && !joins.JoinsBands) return false;
  return true;
}

namespace {

// The query-log entry of a join request, written on every way out once the
// request was read.
struct joinLog {
  joinLog(const Request& r, const db::JoinStats& stats, std::string op, uint8_t layout, const db::JoinSpec& spec)
      : r_(r), stats_(stats), start_(std::chrono::steady_clock::now()) {
    // Bands are named before chains, so a "JoinWire" request with both bits set is logged as
    // "JoinWireBandChain".
    log_.Op = std::move(op) + ((layout & kJoinLayoutBands) ? "Band" : "") + ((layout & kJoinLayoutChain) ? "Chain" : "");
    log_.Table = joinTables(spec);
    log_.Constraint = joinLogConstraint(spec);
    log_.Limit = spec.Limit;
  }
  ~joinLog() {
    if (!r_.queryLog || !*r_.queryLog) return;
    // The row count is read here and not in the constructor because the run fills it in between.
    // Refused and cancelled requests pass through here as well.
    log_.Rows = stats_.Rows;
    log_.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
    (*r_.queryLog)(log_);
  }
  joinLog(const joinLog&) = delete;
  joinLog& operator=(const joinLog&) = delete;

 private:
  // Both references are borrowed from the handler. The stats must be declared before the log
  // entry, so that they are still alive when its destructor reads them.
  const Request& r_;
  const db::JoinStats& stats_;
  std::chrono::steady_clock::time_point start_;
  QueryLog log_;
};

// The texts of a joined aggregate's columns that name attributes: group
// columns, then per aggregate its argument (unless "*") and filter.
std::vector<std::string> joinAggTexts(const std::vector<collections::GroupCol>& groups,
                                      const std::vector<collections::AggSpec>& aggs) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.Attr);
  for (const auto& a : aggs) {
    if (a.Arg != "*") out.push_back(a.Arg);
    if (!a.Filter.empty()) out.push_back(a.Filter);
  }
  return out;
}

// The run-time end of a join stream: the trailer when asked, then the error
// the run recorded or the end reply.
void finishJoinStream(uint64_t id, const FrameWriter& w, bool wantStats, db::JoinStats& stats,
                      const std::optional<base::Error>& runErr) {
  // An error already in the stats wins over the one the run returned. It is settled before the
  // trailer is built, so the trailer and the final reply work from the same error.
  if (!stats.Err && runErr) stats.Err = runErr;
  if (wantStats)
    if (auto t = joinStatsTrailer(id, stats)) w(std::move(*t));
  if (stats.Err) {
    w(respErr(id, stats.Err->message()));
    return;
  }
  w(resp(id, kStatusEnd));
}

}  // namespace

void AnalyticsOps::streamJoin(Request& r, const FrameWriter& w, uint8_t layout) {
  // For some operations the layout is implied by the code and arrives as the argument; for the
  // others it is the first payload byte and replaces the argument. It must be taken before the
  // request, whose decoding depends on it.
  if (joinOpLeadsWithLayout(r.code)) layout = r.payload.u8();
  auto req = readJoinRequest(r.payload, layout);
  if (!req) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  // The statistics byte is optional: a payload that ends here asks for none.
  const bool wantStats = r.payload.remaining() > 0 && r.payload.u8() != 0;
  db::JoinStats stats;
  joinLog lg(r, stats, "Join", layout, req->Spec);
  if (refusePrivateJoin(r.phases, r.id, req->Spec, r.includePrivate, w)) return;
  if (!cat_ || !cat_->Joins().Join || !joinCatalogServes(cat_->Joins(), layout)) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  // Without the right, every side is read as such a reader reads it, so that
  // no term tests a value sealed at rest and no row carries one opened.
  if (auto texts = cat_->JoinText(req->Spec, req->Limits, !r.includePrivate, r.includePrivate, &stats)) {
    // There are two levels of result. An empty outer one skips this block and the join runs over
    // records below; an error inside is the join's own and is answered without trying the other
    // path.
    if (!*texts) {
      w(respErr(r.id, texts->error().message()));
      return;
    }
    bool stopped = false;
    const db::JoinEnd end = (**texts)([&](std::string_view text) {
      if (r.ctx && r.ctx->Done()) {
        stopped = true;
        return false;
      }
      std::string f = resp(r.id, kStatusItem);
      putStr(f, text);
      w(std::move(f));
      return true;
    });
    // A cancelled stream just stops, with no trailer and no end reply.
    if (stopped) return;
    finishJoinStream(r.id, w, wantStats, stats, end.Err);
    return;
  }
  // The path over composite records. Its texts must equal those of the text path above, since the
  // client cannot tell which of the two served it.
  auto seq = r.includePrivate ? cat_->Join(req->Spec, req->Limits, &stats)
                              : cat_->JoinRedacted(req->Spec, req->Limits, &stats);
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
  finishJoinStream(r.id, w, wantStats, stats, end.Err);
}

void AnalyticsOps::streamJoinWire(Request& r, const FrameWriter& w, uint8_t layout) {
  if (joinOpLeadsWithLayout(r.code)) layout = r.payload.u8();
  auto req = readJoinRequest(r.payload, layout);
  // Unlike in streamJoin, the byte after the request is required here, so a payload that ends
  // early is a bad request. The statistics and names bytes after it are optional.
  if (!req || r.payload.remaining() == 0) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  const bool withhold = r.payload.u8() != 0;
  const bool wantStats = r.payload.remaining() > 0 && r.payload.u8() != 0;
  uint8_t names = 0;
  if (r.payload.remaining() > 0) names = r.payload.u8();
  if (names != 0 && names != 2) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  db::JoinStats stats;
  joinLog lg(r, stats, "JoinWire", layout, req->Spec);
  if (refusePrivateJoin(r.phases, r.id, req->Spec, r.includePrivate, w)) return;
  if (!cat_ || !cat_->Joins().JoinWire || !joinCatalogServes(cat_->Joins(), layout)) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  // Withholding can be asked for but not waived: a connection with the right may request it, while
  // one without it gets it whatever the byte says.
  auto seq = cat_->JoinWire(req->Spec, req->Limits, withhold || !r.includePrivate, &stats);
  if (!seq) {
    // This one error is answered as a bad request, without a message; the others carry their text.
    if (base::Is(seq.error(), db::ErrRedactedWireJoinUnprojected)) {
      w(resp(r.id, kStatusBadRequest));
    } else {
      w(respErr(r.id, seq.error().message()));
    }
    return;
  }
  // The encoder is declared before the frames, which keep a pointer to it.
  std::optional<WireNameEnc> enc;
  if (names == 2) enc.emplace(std::span<const std::string>{});
  WireRowFrames frames(r.id, enc ? &*enc : nullptr, w);
  bool cancelled = false;
  const db::JoinEnd end = (*seq)([&](std::string_view row) {
    if (r.ctx && r.ctx->Done()) {
      cancelled = true;
      return false;
    }
    frames.add(row);
    return true;
  });
  if (cancelled) return;
  // Rows are gathered into frames, so the last, partly filled one must go out before the trailer
  // and the end reply.
  frames.flush();
  finishJoinStream(r.id, w, wantStats, stats, end.Err);
}

void AnalyticsOps::streamJoinAggregate(Request& r, const FrameWriter& w) {
  const uint8_t layout = r.payload.u8();
  if (r.payload.failed() || layout > 3) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  auto req = readJoinRequest(r.payload, layout);
  if (!req) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  db::JoinAggSpec spec;
  // The join spec is moved out here, so the code below uses spec.Join. Only the limits are still
  // read from req.
  spec.Join = std::move(req->Spec);
  spec.MaxGroups = r.payload.i32();
  spec.MaxListValues = r.payload.i32();
  auto groups = readGroupCols(r.payload, true, false);
  if (r.payload.failed() || !groups) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  spec.GroupCols = std::move(*groups);
  auto aggs = readAggSpecs(r.payload, r.id, w, 2);
  if (!aggs) return;
  spec.Aggs = std::move(*aggs);
  const bool wantStats = r.payload.remaining() > 0 && r.payload.u8() != 0;
  db::JoinStats stats;
  joinLog lg(r, stats, "JoinAggregate", layout, spec.Join);
  // The same checks as in refusePrivateJoin, written out because the group columns, aggregate
  // arguments and filters must pass them as well as the join's own texts.
  if (!r.includePrivate) {
    std::vector<std::string> texts = joinExprs(spec.Join);
    const std::vector<std::string> cols = joinAggTexts(spec.GroupCols, spec.Aggs);
    for (const auto& t : texts)
      if (refusePrivateConstraintTimed(r.phases, r.id, t, false, w)) return;
    for (const auto& t : cols)
      if (refusePrivateConstraintTimed(r.phases, r.id, t, false, w)) return;
    const std::vector<std::string> aliases = joinAliases(spec.Join);
    if (refusePrivateAliasExprs(r.id, aliases, texts, false, w)) return;
    if (refusePrivateAliasExprs(r.id, aliases, cols, false, w)) return;
  }
  if (!cat_ || !cat_->Joins().JoinAggregate || !joinCatalogServes(cat_->Joins(), layout)) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  auto cancelled = [&r] { return r.ctx && r.ctx->Done(); };
  auto rows = cat_->JoinAggregate(spec, req->Limits, &stats, cancelled);
  if (!rows) {
    w(respErr(r.id, aggErrMsg(rows.error())));
    return;
  }
  // The aggregate is complete before the first frame is written, so an error is always the only
  // reply. A cancel noticed here drops the finished rows and sends nothing.
  if (cancelled()) return;
  writeJoinAggRows(r.id, *rows, w);
  if (wantStats)
    if (auto t = joinStatsTrailer(r.id, stats)) w(std::move(*t));
  w(resp(r.id, kStatusEnd));
}

std::string AnalyticsOps::explainJoin(Request& r, uint8_t layout) {
  if (joinOpLeadsWithLayout(r.code)) layout = r.payload.u8();
  auto req = readJoinRequest(r.payload, layout);
  if (!req) return resp(r.id, kStatusBadRequest);
  if (!cat_ || !cat_->Joins().ExplainJoin || !joinCatalogServes(cat_->Joins(), layout)) {
    return resp(r.id, kStatusBadRequest);
  }
  std::string refusal;
  const FrameWriter keep = [&refusal](std::string f) { refusal = std::move(f); };
  if (refusePrivateJoin(r.phases, r.id, req->Spec, r.includePrivate, keep)) return refusal;
  auto e = cat_->ExplainJoin(req->Spec, req->Limits);
  if (!e) return respErr(r.id, e.error().message());
  std::string f = resp(r.id, kStatusOK);
  putStr(f, joinExplainJSON(*e));
  return f;
}

}  // namespace rovel::dbrpc
