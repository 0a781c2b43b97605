/*
 * Turns the counters, query plans and index lists of the catalog's tables into record counts that
 * can be compared with one another. A name is looked up as a mutable table and as an archive
 * table; when it is neither, the caller gets an error or a result that is not ok. orientationCost
 * sits on top: it sizes both sides through sideReadSize, which takes the counts from joinSideStats
 * and lets sideRows lower them by the plan of the side's constraint. Nothing is kept between
 * calls, so each one asks the catalog again.
 */
#include "rovel/db/join/join_cost.h"

#include <algorithm>

#include <fmt/format.h>

#include "rovel/ast/ast.h"
#include "rovel/db/catalog.h"
#include "rovel/db/join/join_row.h"
#include "rovel/parser/parser.h"
#include "rovel/text.h"

namespace rovel::db {

namespace {

// The empty name is refused before the search, which lets sideReadSize pass "" when it wants only
// the counts.
bool nameIn(const NameList& list, std::string_view attr) {
  if (attr.empty()) return false;
  const std::string want = ast::LowerName(attr);
  return std::any_of(list.begin(), list.end(), [&](const std::string& n) { return ast::LowerName(n) == want; });
}

bool indexedIn(const std::pair<NameList, NameList>& lists, std::string_view attr) {
  return nameIn(lists.first, attr) || nameIn(lists.second, attr);
}

// The plain unscoped attribute a text names, empty for anything else.
std::string plainAttr(std::string_view text) {
  // A text that fails to parse, a null expression and any other node kind must all be ruled out
  // before the cast below.
  auto e = parser::ParseExpr(text);
  if (!e || !*e || (*e)->kind() != ast::NodeKind::AttributeReference) return {};
  const auto& ref = ast::As<ast::AttributeReference>(**e);
  if (ref.Scope != ast::ScopeNone) return {};
  return ref.Name;
}

}  // namespace

joinSideFacts joinSideStats(Catalog& cat, std::string_view table, std::string_view attr) {
  joinSideFacts f;
  if (auto [db, ok] = cat.Table(table); ok && db) {
    const auto st = db->Stats();
    f.records = st.Ads;
    f.segments = st.Segments;
    f.indexed = indexedIn(db->IndexedAttrs(), attr);
    // For a mutable table a configured index is also one that answers now; only archives tell the
    // two apart.
    f.probeable = f.indexed;
    f.ok = true;
    return f;
  }
  if (auto [a, ok] = cat.ArchiveTable(table); ok && a) {
    const auto st = a->Stats();
    f.records = st.Ads;
    f.segments = st.Segments;
    f.indexed = indexedIn(a->IndexedAttrs(), attr);
    // An archive's postings exist only for sealed segments.
    f.probeable = f.indexed && a->HasSealedSidecar();
    f.ok = true;
  }
  return f;
}

base::Status explainSide(Catalog& cat, const JoinSide& side, collections::QueryExplain& out) {
  const std::string text = blankText(side.Constraint) ? std::string("true") : side.Constraint;
  if (auto [db, ok] = cat.Table(side.Table); ok && db) {
    VELMAR_ASSIGN_OR_RETURN(out, db->Explain(text));
    return {};
  }
  if (auto [a, ok] = cat.ArchiveTable(side.Table); ok && a) {
    VELMAR_ASSIGN_OR_RETURN(out, a->Explain(text));
    return {};
  }
  // Clears whatever plan the caller's object held, so that a missing table cannot be read as an
  // earlier side's plan.
  out = QueryExplain{};
  return std::unexpected(base::Error::New(fmt::format("no table named {}", Quote(side.Table))));
}

// On failure the count is 0 and means nothing; callers must look at `why` first, as sideReadSize
// does.
sizedRows constrainedRows(Catalog& cat, int64_t records, const JoinSide& side) {
  QueryExplain ex;
  if (auto s = explainSide(cat, side, ex); !s) {
    return {0, fmt::format("{}'s own constraint could not be planned ({}), so the scan a membership "
                           "constraint would replace cannot be priced",
                           side.Alias, s.error().message())};
  }
  if (ex.Plan.empty()) {
    return {0, fmt::format("{}'s own constraint produced no plan, so the scan a membership constraint "
                           "would replace cannot be sized",
                           side.Alias)};
  }
  // The plan's estimate may exceed the count passed in: 50 visited against records = 3 gives 3.
  return {std::min(records, ex.EstVisited), {}};
}

sizedRows sideRows(Catalog& cat, int64_t records, const JoinSide& side) {
  if (blankText(side.Constraint)) return {records, {}};
  return constrainedRows(cat, records, side);
}

readSize sideReadSize(Catalog& cat, const JoinSide& side) {
  const joinSideFacts f = joinSideStats(cat, side.Table, "");
  if (!f.ok) return {};
  sizedRows r = sideRows(cat, f.records, side);
  return {r.records, r.why.empty()};
}

// Halves that are not plain names are dropped, so positions need not line up with `equi`; repeated
// names stay.
std::vector<std::string> equiHashAttrs(const std::vector<JoinEqui>& equi, bool left) {
  std::vector<std::string> out;
  for (const auto& e : equi) {
    std::string a = plainAttr(left ? e.Left : e.Right);
    if (!a.empty()) out.push_back(std::move(a));
  }
  return out;
}

orientationEstimate orientationCost(Catalog& cat, const std::vector<JoinEqui>& equi, bool left,
                                    bool probes, const JoinSide& streamed, const JoinSide& hashed,
                                    const JoinLimits& limits) {
  const readSize s = sideReadSize(cat, streamed);
  if (!s.ok) return {};
  const readSize h = sideReadSize(cat, hashed);
  if (!h.ok) return {};
  // Starts from a whole read of the hashed side; an index can only lower this figure.
  int64_t probe = h.records;
  if (probes) {
    for (const auto& a : equiHashAttrs(equi, left)) {
      const joinSideFacts f = joinSideStats(cat, hashed.Table, a);
      if (f.ok && f.probeable) {
        // With 3000 streamed and 2000 hashed records, one segment costs min(1024, 3000) = 1024
        // lookups, for a total of 4024. Two segments cost 2048, more than the whole read, so 2000
        // stands and the total is 5000.
        probe = std::min(probe, f.segments * probeLookupCost * std::min(probeMaxKeys, s.records));
      }
    }
  }
  // Whether the side fits is judged on its full read, even when an index made the probe cheaper.
  return {s.records + probe, h.records, h.records <= limits.MaxHashRows, true};
}

sideWidth sideAdWidth(Catalog& cat, const JoinSide& side) {
  base::Result<Seq<ast::RovelPtr>> seq = std::unexpected(base::Error::New(""));
  if (auto [a, ok] = cat.ArchiveTable(side.Table); ok && a) {
    seq = a->QueryLimit("true", 32);
  } else if (auto [db, dok] = cat.Table(side.Table); dok && db) {
    seq = db->Query("true");
  } else {
    return {};
  }
  if (!seq) return {};
  int64_t n = 0;
  int64_t w = 0;
  (*seq)([&](const ast::RovelPtr& r) {
    if (r) w += static_cast<int64_t>(r->Attributes.size());
    // Returning false on the 32nd record ends the walk; the table query above has no limit of its
    // own.
    return ++n < 32;
  });
  if (n == 0) return {};
  return {(w + n - 1) / n, true};
}

pairEstimate probePairEstimate(Catalog& cat, const std::vector<JoinSide>& sides, int side,
                               const std::vector<std::string>& candidateAttrs, int64_t keys) {
  if (candidateAttrs.size() != 1 || side < 0 || static_cast<size_t>(side) >= sides.size()) return {};
  const std::string& table = sides[static_cast<size_t>(side)].Table;
  std::pair<NDVEstimate, bool> ndv{};
  if (auto [db, ok] = cat.Table(table); ok && db) {
    ndv = db->AttrNDV(candidateAttrs[0]);
  } else if (auto [a, aok] = cat.ArchiveTable(table); aok && a) {
    ndv = a->AttrNDV(candidateAttrs[0]);
  }
  // Guards the division below, and also covers a name that matched no table, since `ndv` then
  // keeps its false flag.
  if (!ndv.second || ndv.first.Distinct == 0 || ndv.first.Records == 0) return {};
  // 100 records with 4 distinct values give 25 per key, so 10 keys reach 250. The floor of 1 keeps
  // a key from counting as nothing when the distinct estimate exceeds the record count.
  const uint64_t per = std::max<uint64_t>(1, ndv.first.Records / ndv.first.Distinct);
  return {keys * static_cast<int64_t>(per), true};
}

// A blank half drops out and the other comes back as written, without parentheses.
std::string andConstraints(std::string_view own, std::string_view extra) {
  if (blankText(own)) return std::string(extra);
  if (blankText(extra)) return std::string(own);
  return fmt::format("({}) && ({})", own, extra);
}

bool sameAttrSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  // Each name of `b` can be taken once, so {a, a} does not match {a, b}. With equal lengths, one
  // pass over `a` is then enough.
  std::vector<bool> used(b.size(), false);
  for (const auto& x : a) {
    const std::string lx = ast::LowerName(x);
    bool found = false;
    for (size_t j = 0; j < b.size() && !found; ++j) {
      if (!used[j] && ast::LowerName(b[j]) == lx) used[j] = found = true;
    }
    if (!found) return false;
  }
  return true;
}

compositeMatch joinSideComposite(Catalog& cat, std::string_view table, const std::vector<std::string>& names) {
  std::vector<NameList> comps;
  if (auto [db, ok] = cat.Table(table); ok && db) {
    comps = db->CompositeAttrs();
  } else if (auto [a, aok] = cat.ArchiveTable(table); aok && a) {
    comps = a->CompositeAttrs();
  } else {
    return {};
  }
  for (const auto& c : comps) {
    // The first match wins, and the names returned are in the index's own order and spelling, not
    // the caller's.
    if (sameAttrSet(c, names)) return {c, true};
  }
  return {};
}

}  // namespace rovel::db
