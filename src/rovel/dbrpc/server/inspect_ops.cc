/*
 * Answers questions about tables: diagnostics, query and match plans, the watch cursor and
 * attribute types. Each handler reads its arguments from the payload in wire order, answers bad
 * request if that fails, finds the table in the catalogue, asks it, and sends the answer as one
 * text. Failures past the parsing go back as error replies with a message. Other operations and
 * the connection callbacks are handed to the next operations when there are any.
 */
#include "rovel/dbrpc/server/inspect_ops.h"

#include <cmath>

#include "rovel/db/archive.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/authz.h"
#include "rovel/dbrpc/server/db_catalog.h"
#include "rovel/dbrpc/server/diag.h"
#include "rovel/dbrpc/diag_json.h"
#include "rovel/dbrpc/private_ref.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"

namespace rovel::dbrpc {

namespace {

std::string textReply(uint64_t id, std::string_view text) {
  std::string f = resp(id, kStatusOK);
  putStr(f, text);
  return f;
}

std::string badRequest(uint64_t id) { return resp(id, kStatusBadRequest); }

std::string noSuchTable(uint64_t id, std::string_view name) { return respErr(id, "no such table: " + std::string(name)); }

// The optional flags word: def when fewer than four bytes remain.
uint32_t flagsOr(reader& p, uint32_t def) { return p.remaining() >= 4 ? p.u32() : def; }

// The tables a resolution found, as the table layer holds them.
struct resolvedTable {
  // None means that no usable table was found; otherwise the pointer belonging to the kind is set.
  TableKind kind = TableKind::None;
  std::shared_ptr<db::DB> db;               // Table or View
  std::shared_ptr<db::ArchiveTable> archive;  // Archive
};

// Sets kind only once the matching pointer is in hand, so a handler that has checked the kind may
// dereference without a further test. A null catalogue gives None.
resolvedTable resolve(Catalog* cat, std::string_view name) {
  resolvedTable out;
  if (!cat) return out;
  tableRef ref = resolveTable(*cat, name);
  if (ref.kind == TableKind::Table || ref.kind == TableKind::View) {
    // A handle of another catalogue implementation has no database to reach, so the name then
    // counts as not found.
    if (auto* t = dynamic_cast<DBTable*>(ref.db.get())) {
      out.kind = ref.kind;
      out.db = t->db;
    }
  } else if (ref.kind == TableKind::Archive) {
    if (auto* a = dynamic_cast<DBArchive*>(ref.archive.get())) {
      out.kind = ref.kind;
      out.archive = a->archive;
    }
  }
  return out;
}

// The value counts of one attribute at the writer's current level: the class
// counts and the dominant class, then the statistics that are not zero.
void countsJSON(jsonw::Writer& w, const db::AttrValueCounts& c) {
  w.key("classes").open();
  for (const auto& [cls, n] : c.Classes) w.key(cls).i64(n);
  w.close().key("dominant").str(c.Dominant);
  // A bound that is really 0 is left out too: for the integers 0 and 5 the report has intMax 5 and
  // no intMin.
  auto count = [&](std::string_view k, int64_t v) {
    if (v != 0) w.key(k).i64(v);
  };
  count("ints", c.Ints);
  count("intMin", c.IntMin);
  count("intMax", c.IntMax);
  count("intsLossyAsFloat", c.IntsLossyAsFloat);
  count("reals", c.Reals);
  count("realNaNs", c.RealNaNs);
  // JSON has no infinities: an infinite bound is left out rather than
  // failing the whole report.
  auto bound = [&](std::string_view k, double v) {
    // isfinite also rejects NaN, which JSON cannot express either.
    if (v != 0 && std::isfinite(v)) w.key(k).real(v);
  };
  bound("realMin", c.RealMin);
  bound("realMax", c.RealMax);
}

// The attribute type report: profiles in the order produced, then the
// number of records sampled.
std::string attrTypesJSON(const std::vector<db::AttrTypeProfile>& profiles, int64_t sampled) {
  jsonw::Writer w;
  w.open().key("profiles");
  // An empty report has null for its profiles, not an empty list.
  if (profiles.empty()) {
    w.null();
  } else {
    w.openList();
    for (const auto& p : profiles) {
      w.open().key("name").str(p.Name).key("present").i64(p.Present);
      countsJSON(w, p);
      // The evaluated counts repeat the same keys one level down, so stored and evaluated figures
      // can be compared name by name.
      if (p.Evaluated) {
        w.key("evaluated").open();
        countsJSON(w, *p.Evaluated);
        w.close();
      }
      w.close();
    }
    w.closeList();
  }
  w.key("sampled").i64(sampled).close();
  return w.take();
}

}  // namespace

InspectOps::InspectOps(std::shared_ptr<Catalog> cat, std::shared_ptr<Operations> next)
    : cat_(std::move(cat)), next_(std::move(next)) {}

// Claims five codes; any other goes to next_, or without one to the base class's own answer.
std::string InspectOps::handle(Request& r) {
  switch (static_cast<op>(r.code)) {
    case op::Diagnostics: return diagnostics(r);
    case op::Explain: return explain(r);
    case op::MatchExplain: return matchExplain(r);
    case op::WatchHead: return watchHead(r);
    case op::AttrTypes: return attrTypes(r);
    default: return next_ ? next_->handle(r) : Operations::handle(r);
  }
}

void InspectOps::streamed(Request& r, const FrameWriter& w) {
  if (next_) return next_->streamed(r, w);
  Operations::streamed(r, w);
}
void InspectOps::connEnded(uint64_t conn) {
  if (next_) next_->connEnded(conn);
}
std::optional<std::string> InspectOps::txnTable(uint64_t id) {
  return next_ ? next_->txnTable(id) : std::nullopt;
}
void InspectOps::stopWatch(uint64_t conn, uint64_t id) {
  if (next_) next_->stopWatch(conn, id);
}
// The question is passed on for every code, the five handled here included; without next
// operations the answer is false.
bool InspectOps::runsShort(uint8_t code, std::string_view payload) {
  return next_ && next_->runsShort(code, payload);
}
void InspectOps::setProposeHook(ProposeFunc hook, bool wire) {
  if (next_) next_->setProposeHook(std::move(hook), wire);
}

std::string InspectOps::diagnostics(Request& r) {
  const std::string name = r.payload.str();
  if (r.payload.failed()) return badRequest(r.id);
  // The flags word is optional, and leaving it out asks for the detailed report. It is read after
  // the failure check, so that a missing word does not count as a bad request.
  const uint32_t flags = flagsOr(r.payload, 1);
  // Only the lowest bit has a meaning; a value such as 2 is refused rather than ignored.
  if (flags > 1) return respErr(r.id, "unknown diagnostics flags");
  const bool detail = flags & 1;
  resolvedTable t = resolve(cat_.get(), name);
  base::Result<std::string> rep;
  if (t.kind == TableKind::Table) {
    rep = diagJSON(*t.db, detail);
  } else if (t.kind == TableKind::Archive) {
    rep = archiveDiagJSON(*t.archive, detail);
  } else {
    return noSuchTable(r.id, name);
  }
  if (!rep) return respErr(r.id, rep.error().message());
  return textReply(r.id, *rep);
}

std::string InspectOps::explain(Request& r) {
  const std::string name = r.payload.str();
  const std::string constraint = r.payload.str();
  if (r.payload.failed()) return badRequest(r.id);
  // The constraint is checked before the table is looked up, so a private attribute gets the same
  // refusal whether or not the table exists.
  if (!r.includePrivate)
    if (auto refusal = privateConstraintError(constraint)) return respErr(r.id, *refusal);
  resolvedTable t = resolve(cat_.get(), name);
  base::Result<db::QueryExplain> ex;
  if (t.kind == TableKind::Table) {
    ex = t.db->Explain(constraint);
  } else if (t.kind == TableKind::Archive) {
    ex = archiveExplain(*t.archive, constraint);
  } else {
    return noSuchTable(r.id, name);
  }
  if (!ex) return respErr(r.id, ex.error().message());
  // The table layer's result is converted to the protocol's own struct first, as that is the form
  // the encoder writes.
  return textReply(r.id, ToJSON(fromTable(*ex)));
}

std::string InspectOps::matchExplain(Request& r) {
  const std::string reqTable = r.payload.str();
  const std::string reqConstraint = r.payload.str();
  const std::string resTable = r.payload.str();
  const std::string resConstraint = r.payload.str();
  if (r.payload.failed()) return badRequest(r.id);
  if (!r.includePrivate) {
    // The request's constraint is checked first, so if both name private attributes the reply is
    // about that one.
    if (auto refusal = privateConstraintError(reqConstraint)) return respErr(r.id, *refusal);
    if (auto refusal = privateConstraintError(resConstraint)) return respErr(r.id, *refusal);
  }
  auto lookup = [&](std::string_view name) -> std::shared_ptr<db::DB> {
    if (!cat_) return nullptr;
    // Held here: the catalogue may hand out a handle of its own per call.
    auto t = std::dynamic_pointer_cast<DBTable>(cat_->Table(name));
    return t ? t->db : nullptr;
  };
  auto requests = lookup(reqTable);
  if (!requests) return noSuchTable(r.id, reqTable);
  auto resources = lookup(resTable);
  if (!resources) return noSuchTable(r.id, resTable);
  // A blank constraint selects every request. The view points into reqConstraint, which lives
  // until the handler returns.
  const std::string_view q = reqConstraint.empty() ? std::string_view("true") : std::string_view(reqConstraint);
  // A caller without private rights gets its request record from the redacted query, and the
  // explanation is built from that record.
  auto seq = r.includePrivate ? requests->Query(q) : requests->QueryRedacted(q);
  if (!seq) return respErr(r.id, seq.error().message());
  ast::RovelPtr first;
  (*seq)([&](const ast::RovelPtr& rec) {
    // Keeping the pointer holds the record past the iteration, and returning false stops it after
    // the first one.
    first = rec;
    return false;
  });
  // The message quotes the constraint as sent, so a blank one is not shown as "true".
  if (!first) return respErr(r.id, "no request ad matches " + reqConstraint);
  // The explanation takes the request for itself while it runs.
  auto request = Rovel::FromAST(first);
  return textReply(r.id, collections::ToJSON(resources->ExplainMatch(request, resConstraint)));
}

std::string InspectOps::watchHead(Request& r) {
  const std::string name = r.payload.str();
  if (r.payload.failed()) return badRequest(r.id);
  resolvedTable t = resolve(cat_.get(), name);
  base::Result<std::string> cursor;
  // Views are accepted here, unlike in diagnostics and explain, because resolve gives them a
  // database whose cursor can be read.
  if (t.kind == TableKind::Table || t.kind == TableKind::View) {
    cursor = t.db->WatchCursor();
  } else if (t.kind == TableKind::Archive) {
    cursor = t.archive->WatchCursor();
  } else {
    return noSuchTable(r.id, name);
  }
  if (!cursor) return respErr(r.id, cursor.error().message());
  return textReply(r.id, *cursor);
}

std::string InspectOps::attrTypes(Request& r) {
  const std::string name = r.payload.str();
  const int32_t sampleMax = r.payload.i32();
  if (r.payload.failed()) return badRequest(r.id);
  const uint32_t flags = flagsOr(r.payload, 0);
  // Zero is allowed as a sample limit; only a negative one is malformed.
  if (sampleMax < 0) return badRequest(r.id);
  if (flags > 1) return respErr(r.id, "unknown attr-types flags");
  // The low flag bit asks for evaluated counts as well, and the last option is set for callers
  // without private rights.
  const db::AttrTypeOptions opts{sampleMax, (flags & 1) != 0, !r.includePrivate};
  resolvedTable t = resolve(cat_.get(), name);
  std::pair<std::vector<db::AttrTypeProfile>, std::int64_t> got;
  if (t.kind == TableKind::Table) {
    got = t.db->AttrTypeProfilesWith(opts);
  } else if (t.kind == TableKind::Archive) {
    got = archiveAttrTypes(*t.archive, opts);
  } else {
    return noSuchTable(r.id, name);
  }
  auto& [profiles, sampled] = got;
  // The profiles may name private attributes whoever asks, so they are removed here for ordinary
  // callers. The sampled count stays as it was, since it counts records and not profiles.
  if (!r.includePrivate)
    std::erase_if(profiles, [](const db::AttrTypeProfile& p) { return IsPrivateAttribute(p.Name); });
  return textReply(r.id, attrTypesJSON(profiles, sampled));
}

}  // namespace rovel::dbrpc
