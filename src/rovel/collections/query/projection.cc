/*
 * Produces rows of attribute values for the records a query matches. The public query functions
 * return sequences that run walkProject, which takes one of three routes: decoded records where
 * parents must be merged, candidates from the indexes, or a scan of the shards. The last two fill
 * one shared row through projectInto, and each route blanks a keyless reader's names just before
 * the visitor gets the row. The narrowing functions work on encoded bytes instead, copying the
 * wanted entries into scratch buffers that the next call overwrites.
 */
#include "rovel/collections/query/projection.h"

#include <algorithm>
#include <utility>

#include "rovel/collections/columnar/col_project.h"
#include "rovel/collections/query/keyless_query.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/internal/cursor.h"
#include "rovel/collections/query/wire_rows.h"
#include "rovel/collections/store/wire_scope.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"

namespace rovel::collections {

namespace {

void walkProject(const Collection& c, const std::shared_ptr<const vm::Query>& q,
                 const NameList& names, bool redacted, ScanStats* stats,
                 const ProjectVisitor& visit) {
  if (!names.empty()) recordReadsOf(c, names);
  ScanPlan plan;
  plan.query = q;
  plan.keyless = redacted;
  plan.stats = stats;
  // Without stats there is nowhere to record phases; the QueryPhases calls below accept null and
  // then do nothing.
  QueryPhases* phases = stats ? stats->Phases : nullptr;
  const PhaseMark mark = QueryPhases::Mark(phases);
  // Decided once per walk rather than per record. Slot i speaks for names[i], so a row must keep
  // the order and length of names.
  std::vector<bool> hidden(names.size(), false);
  if (redacted) {
    for (std::size_t i = 0; i < names.size(); i++) hidden[i] = IsPrivateAttribute(names[i]) || c.keylessHides(names[i]);
  }
  auto hide = [&](std::vector<Value>& row) {
    for (std::size_t i = 0; i < row.size(); i++) {
      if (hidden[i]) row[i] = NewUndefinedValue();
    }
  };
  if (c.hasParents()) {
    QueryPhases::Record(phases, Phase::Plan, mark);
    // Parents are merged into decoded records, so every value is evaluated.
    queryAs(c, q, redacted)([&](const ast::RovelPtr& ad) {
      auto r = Rovel::NewView(ad);
      std::vector<Value> row;
      row.reserve(names.size());
      for (const std::string& n : names) row.push_back(r->EvaluateAttr(n));
      hide(row);
      return visit(row);
    });
    return;
  }
  // Records of converted segments come as projections of the names from
  // columns where they can: self-contained, since an expression among them
  // is evaluated within the projection. A computed column's value stands in
  // for its expression only for the full reader, as a keyless reader must
  // not see what a computed value over a sealed attribute would tell.
  std::optional<projPlan> proj = newProjPlan(c.internTable(), names);
  if (proj) {
    proj->closure = true;
    proj->evaluates = !redacted;
    plan.proj = &*proj;
  }
  std::vector<Value> row(names.size());
  wireScope scope(&c.evalCtx(redacted));
  // The serial walk below reads the projected names in the matcher's own pass.
  readAlong along;
  along.names = names;
  auto each = [&](std::string_view, std::string_view rec) {
    scope.dict = nullptr;
    // The matcher's nodes belong to the record it last read, so they are used only when address
    // and length both match this one. Otherwise projectInto looks the names up itself.
    const bool same = along.valid && along.rec.data() == rec.data() && along.rec.size() == rec.size();
    projectInto(scope, rec, names, row, same ? &along : nullptr);
    // Hiding follows filling because projectInto writes the slots afresh for each record.
    hide(row);
    return visit(row);
  };
  QueryPhases::Record(phases, Phase::Plan, mark);
  // A constraint the indexes serve reads only their candidates, as queries
  // do. A keyless reader of a store that seals values keeps the full scan
  // when its constraint reads a sealed attribute: it is judged as it stands,
  // not in the hiding form an indexed plan would give it.
  if (q && (!redacted || keylessReadsAsFull(c, q))) {
    queryPlan qp = newQueryPlan(c, q, stats, redacted);
    qp.proj = plan.proj;
    // A keyless reader's hidden names are hidden from the row below.
    qp.along = &along;
    readPlan rp = planReadQuery(c, qp);
    // A plan that is neither indexed nor disjunctive falls through to the shard scan. Otherwise
    // the walk ends here whatever runQuery returns, since scanning the shards as well would
    // deliver records twice.
    if (rp.indexed() || rp.disjunctive()) {
      (void)runQuery(c, each, qp, rp);
      return;
    }
  }
  // Shards are walked one after another, and a false result ends the walk before the next shard.
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    if (!scanShard(c, i, each, plan)) return;
  }
}

}  // namespace

// Tries the cheap way first, turning literal nodes into values without decoding the record. The
// first node that is not a literal abandons that pass, and the whole row is evaluated on the
// decoded record.
void projectInto(wireScope& scope, std::string_view rec, const NameList& names,
                 std::vector<Value>& values, const readAlong* along) {
  scope.ad = rec;
  scope.fellBack = false;
  for (std::size_t i = 0; i < names.size(); i++) {
    std::optional<std::string_view> node;
    if (along == nullptr) {
      node = wireLookupDictCtx(*scope.ctx, scope.dict, rec, names[i]);
    } else if (along->found[i] != 0) {
      node = along->nodes[i];
    }
    if (!node) {
      values[i] = NewUndefinedValue();
      continue;
    }
    auto lit = wire::LiteralValue(*node);
    if (!lit) {
      // For [ a = 1; b = a + 1 ] slot a is already 1 when b stops the loop; both slots are then
      // written again from the tree, as 1 and 2.
      scope.fellBack = true;
      break;
    }
    values[i] = litToValue(lit->Kind, lit->Bool, lit->Int, lit->Real, lit->Str);
  }
  if (!scope.fellBack) return;
  auto tree = scope.ctx->decodeWireDict(scope.dict, rec);
  if (!tree || !*tree) {
    for (Value& v : values) v = NewErrorValue();
    return;
  }
  auto r = Rovel::NewView(*tree);
  for (std::size_t i = 0; i < names.size(); i++) values[i] = r->evaluateAttr(names[i], false);
}

ProjectSeq QueryProjectStats(const Collection& c, std::shared_ptr<const vm::Query> q,
                             NameList names, ScanStats* stats) {
  // The query and names are held by value, so the sequence can be walked more than once. The store
  // and stats are only referred to, and both must outlive it.
  return [&c, q = std::move(q), names = std::move(names), stats](const ProjectVisitor& visit) {
    walkProject(c, q, names, false, stats, visit);
  };
}

ProjectSeq QueryProject(const Collection& c, std::shared_ptr<const vm::Query> q, NameList names) {
  return QueryProjectStats(c, std::move(q), std::move(names), nullptr);
}

ProjectSeq QueryProjectStatsRedacted(const Collection& c, std::shared_ptr<const vm::Query> q,
                                     NameList names, ScanStats* stats) {
  return [&c, q = std::move(q), names = std::move(names), stats](const ProjectVisitor& visit) {
    walkProject(c, q, names, true, stats, visit);
  };
}

ProjectSeq QueryProjectRedacted(const Collection& c, std::shared_ptr<const vm::Query> q,
                                NameList names) {
  return QueryProjectStatsRedacted(c, std::move(q), std::move(names), nullptr);
}

// Folds the text of each stored expression byte by byte, xor then multiply, so the order of names
// matters. Only expression texts enter the hash, not the names; an empty list returns the starting
// value.
std::uint64_t ProjectionChecksum(const Rovel& rec, const NameList& names) {
  constexpr std::uint64_t kPrime = 0x100000001B3ULL;
  std::uint64_t h = 0x14650FB0739D0383ULL;
  for (const std::string& n : names) {
    if (auto e = rec.Lookup(n)) {
      for (unsigned char ch : e->String()) {
        h ^= ch;
        h *= kPrime;
      }
    } else {
      // An absent attribute still leaves a mark, so it does not hash like a name that was never
      // listed.
      h ^= 0xFF;
      h *= kPrime;
    }
    // One more multiply closes each name, so the boundary between two neighbouring texts affects
    // the result.
    h *= kPrime;
  }
  return h;
}

// Entries are gathered in their own buffer first, because their count is written ahead of them and
// is known only after the walk. On failure out is left untouched.
bool narrowAd(narrowScratch& scratch, std::string_view rec, narrowKeep keep,
              std::string_view& out) {
  const wire::Ad ad(rec);
  const wire::Ad::Split sp = ad.SplitBody();
  if (!sp.ok) return false;
  scratch.entries.clear();
  std::uint64_t count = 0;
  const bool walked = ad.ForEachRaw([&](std::uint32_t id, std::string name, std::string_view node) {
    if (!keep(id, name)) return true;
    // The kept key is written in the form the record already uses, length and name or dictionary
    // id, because the copied head still describes that form.
    if (sp.inlineKeys) {
      wire::internal::AppendUvarint(scratch.entries, name.size());
      scratch.entries.append(name);
    } else {
      wire::internal::AppendUvarint(scratch.entries, id);
    }
    scratch.entries.append(node);
    count++;
    return true;
  });
  if (!walked) return false;
  scratch.out.assign(sp.head);
  scratch.out.push_back('\0');
  wire::internal::AppendUvarint(scratch.out, count);
  scratch.out.append(scratch.entries);
  out = scratch.out;
  return true;
}

// The cache is keyed by dictionary alone and does not look at the selector, so one wireNarrower
// must serve a single selector.
const std::vector<std::uint32_t>& wireNarrower::localWanted(const wireSubsetSelector& sel,
                                                            const SegDictHandle* d) {
  if (haveLocal && d == dict) return localIDs;
  localIDs.clear();
  auto add = [&](std::string_view name) {
    if (auto id = d->idOf(name)) localIDs.push_back(*id);
  };
  for (const std::string& n : sel.names) add(n);
  // These two are kept whatever the selector names. They may repeat a listed name, hence the
  // removal of duplicates after sorting.
  add("MyType");
  add("TargetType");
  std::sort(localIDs.begin(), localIDs.end());
  localIDs.erase(std::unique(localIDs.begin(), localIDs.end()), localIDs.end());
  dict = d;
  haveLocal = true;
  return localIDs;
}

std::string_view narrowProjected(wireNarrower& n, const wireSubsetSelector& sel,
                                 const SegDictHandle* dict, std::string_view rec) {
  if (sel.wantAll || dict == nullptr) return rec;
  const std::vector<std::uint32_t>& wanted = n.localWanted(sel, dict);
  std::string_view out;
  bool ok;
  if (sel.chaseRefs) {
    ok = narrowAdRefs(n, rec, wanted, out);
  } else {
    ok = narrowAd(
        n.scratch, rec,
        [&](std::uint32_t id, std::string_view name) {
          // An entry with an inline name has no dictionary id to search for, so it is kept.
          return !name.empty() || std::binary_search(wanted.begin(), wanted.end(), id);
        },
        out);
  }
  return ok ? out : rec;
}

}  // namespace rovel::collections
