/*
 * Works out which attributes each side of a join has to be read with, and opens table and archive
 * reads limited to them. The planner gathers references per side from conditions, equalities and
 * bands, then merges them with that side's projection; an entry without a list means the side is
 * read whole. Doubt is settled by reading more: a reference that cannot be placed widens one side,
 * several, or the whole plan. The readers refuse an empty list, so a side that needs nothing gets
 * a placeholder name instead.
 */
#include "rovel/db/join/join_read_plan.h"

#include "base/ascii.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/vm/read_plan.h"
#include "rovel/collections/query/wire_rows.h"
#include "rovel/db/archive.h"
#include "rovel/db/internal.h"
#include "rovel/db/join/join_probe_walk.h"
#include "rovel/db/join/join_row.h"
#include "rovel/db/join/join_spec.h"
#include "rovel/parser/parser.h"

namespace rovel::db {

namespace {

// The alias references of an alias-native compile; nullopt when the text does
// not compile that way.
std::optional<std::vector<vm::AliasRef>> aliasRefs(std::string_view text,
                                                   std::span<const std::string> aliases) {
  auto q = vm::ParseAliases(text, aliases);
  if (!q || !*q || !(*q)->AliasNative()) return std::nullopt;
  return (*q)->AliasRefs();
}

// Adds every reference to its side's set; false when one names no side.
bool addRefs(std::vector<attrSet>& sets, const std::vector<vm::AliasRef>& refs) {
  for (const auto& r : refs) {
    // A failure can leave earlier references already added, so the planner gives up on the whole
    // plan when this returns false.
    if (r.Alias < 0 || static_cast<size_t>(r.Alias) >= sets.size()) return false;
    sets[static_cast<size_t>(r.Alias)].add(r.Name);
  }
  return true;
}

}  // namespace

void attrSet::add(std::string_view name) {
  std::string low = ast::LowerName(name);
  // Names are compared in lower case but kept as first spelled: Owner followed by OWNER leaves
  // just Owner.
  if (seen.insert(low).second) names.emplace_back(name);
}

std::optional<std::vector<std::string>> attrSet::unionWith(
    const std::optional<std::vector<std::string>>& projection) const {
  // No projection means the whole row is wanted, so the collected references cannot narrow it.
  if (!projection) return std::nullopt;
  attrSet out;
  for (const auto& n : names) out.add(n);
  for (const auto& n : *projection) out.add(n);
  if (out.names.empty()) return std::vector<std::string>{std::string(kJoinReadsNothing)};
  return std::move(out.names);
}

bool walkSideRefs(attrSet& set, const ast::Expr* expr) {
  // Only a lone reference passes once its parentheses are stripped: (k) adds k, while k + 1
  // returns false and leaves the set unchanged.
  while (expr && expr->kind() == ast::NodeKind::ParenExpr) {
    expr = static_cast<const ast::ParenExpr*>(expr)->Inner.get();
  }
  if (!expr || expr->kind() != ast::NodeKind::AttributeReference) return false;
  const auto* ref = static_cast<const ast::AttributeReference*>(expr);
  if (ref->Scope != ast::ScopeNone && ref->Scope != ast::ScopeMy) return false;
  if (base::AsciiLower(ref->Name) == "currenttime") return false;
  set.add(ref->Name);
  return true;
}

bool addSideRefs(attrSet& set, std::string_view text) {
  if (blankText(text)) return true;
  auto e = parser::ParseExpr(text);
  if (!e) return false;
  return walkSideRefs(set, e->get());
}

bool addRowHalfRefs(std::vector<attrSet>& sets, std::span<const std::string> aliases,
                    std::string_view text) {
  auto refs = aliasRefs(text, aliases);
  if (!refs) return false;
  // Text with alias references is settled here. Otherwise its names carry no alias and are
  // credited to the first side, provided the walk reports that a partial read is enough.
  if (!refs->empty()) return addRefs(sets, *refs);
  auto e = parser::ParseExpr(text);
  if (!e) return false;
  std::unordered_set<std::string> seen;
  vm::ReadPlan plan;
  vm::walkPlan(e->get(), seen, plan);
  if (!plan.PartialSafe || sets.empty()) return false;
  for (const auto& n : plan.Seeds) sets[0].add(n);
  return true;
}

joinReadPlan planJoinRead(const JoinSpec& spec) {
  auto ch = chain(spec);
  // Without a valid chain the answer is two entries with no list, so both sides are read whole.
  if (!ch) return joinReadPlan(2);
  const auto& sides = ch->sides;
  const auto& steps = ch->steps;
  const size_t n = sides.size();
  joinReadPlan whole(n);

  std::vector<std::optional<std::vector<std::string>>> proj(n);
  for (size_t i = 0; i < n; ++i) proj[i] = sides[i].Project;
  for (size_t i = 0; i < steps.size(); ++i) {
    // Step i joins side i + 1. When the kind does not carry that side into the output, only the
    // attributes used for matching are needed, whatever its own projection says.
    if (!carriesSide(steps[i].Kind) && i + 1 < n) proj[i + 1] = std::vector<std::string>{};
  }
  bool anyProj = false;
  for (const auto& p : proj) anyProj = anyProj || p.has_value();
  if (!anyProj) return whole;

  std::vector<std::string> aliases;
  aliases.reserve(n);
  for (const auto& s : sides) aliases.push_back(s.Alias);
  std::vector<attrSet> sets(n);
  std::vector<bool> narrow(n, true);

  std::vector<const std::string*> conds;
  for (const auto& t : spec.Post) conds.push_back(&t);
  for (const auto& st : steps)
    for (const auto& t : st.Cond) conds.push_back(&t);
  for (const std::string* t : conds) {
    if (blankText(*t)) continue;
    auto refs = aliasRefs(*t, aliases);
    // A condition that cannot be attributed might read any side, so no side may be narrowed.
    if (!refs || !addRefs(sets, *refs)) return whole;
  }

  for (size_t i = 0; i < steps.size(); ++i) {
    const JoinStep& st = steps[i];
    size_t h = 0;
    const std::string low = ast::LowerName(st.Side.Alias);
    for (size_t k = 0; k < n; ++k) {
      if (ast::LowerName(sides[k].Alias) == low) {
        h = k;
        break;
      }
    }
    for (const auto& eq : st.Equi) {
      if (!addSideRefs(sets[h], eq.Right)) narrow[h] = false;
      // The first joined side has only side 0 before it, so a plain name on the left must belong
      // there.
      if (h == 1) {
        auto refs = aliasRefs(eq.Left, aliases);
        if (refs && !refs->empty()) {
          if (!addRefs(sets, *refs)) return whole;
          continue;
        }
        if (!addSideRefs(sets[0], eq.Left)) narrow[0] = false;
      } else {
        auto refs = aliasRefs(eq.Left, aliases);
        if (!refs || refs->empty()) {
          // In a later step a name without an alias could come from any earlier side, so sides 0
          // to h - 1 are all read whole.
          for (size_t j = 0; j < h; ++j) narrow[j] = false;
        } else if (!addRefs(sets, *refs)) {
          return whole;
        }
      }
    }
    for (const auto& b : st.Band) {
      if (blankText(b.Attr) || !addSideRefs(sets[h], b.Attr)) narrow[h] = false;
      for (const std::string* bound : {&b.Lo, &b.Hi}) {
        // A blank bound reads nothing. One that cannot be placed abandons the plan, whereas an
        // unusable band attribute widens just its own side.
        if (!blankText(*bound) && !addRowHalfRefs(sets, aliases, *bound)) return whole;
      }
    }
  }

  joinReadPlan out(n);
  for (size_t i = 0; i < n; ++i) {
    // References j.k and a projection of Owner give k and Owner. A side marked as not narrow keeps
    // no list even if names were collected for it.
    if (narrow[i]) out[i] = sets[i].unionWith(proj[i]);
  }
  return out;
}

std::pair<DB::WireSeq, bool> narrowTableRead(DB& table, std::string_view constraint,
                                             const std::vector<std::string>& attrs, bool redacted) {
  // False with a null sequence covers both an empty list and a query that could not be opened, so
  // the caller has to test the flag before reading.
  if (attrs.empty()) return {nullptr, false};
  auto seq = table.QueryRawWireRefsStats(constraint, attrs, redacted, nullptr);
  if (!seq) return {nullptr, false};
  return {std::move(*seq), true};
}

StoredRowFan narrowTableFan(std::shared_ptr<DB> table, std::string constraint, std::vector<std::string> attrs,
                            bool redacted) {
  if (attrs.empty()) return nullptr;
  // The closure owns the table handle, constraint and names, so it can run after the arguments are
  // gone.
  return [table = std::move(table), constraint = std::move(constraint), attrs = std::move(attrs),
          redacted](const storedRowWorkers& to) {
    auto q = internal::compileRawConstraint(constraint, nullptr, false);
    // Compiling comes first, so a bad constraint returns before the gate is taken. The guard below
    // is built only after the gate was acquired, and releases it on each later return.
    if (!q || !table->AcquireRead()) return false;
    // Inside the table's read gate, as its own reads are.
    struct release {
      DB* t;
      ~release() { t->ReleaseRead(); }
    } held{table.get()};
    // An unconstrained side is walked in the store's windows with each
    // record read where it lies.
    if (*q == nullptr && !redacted) return fanStoredProbeRows(table->store(), attrs, to);
    collections::WireRowWorkers narrowed;
    narrowed.make = [&to]() -> collections::WireRowVisitor {
      // Each call asks the caller for a fresh visitor, so one is not shared between workers.
      return [visit = to.make().visit](std::string_view row) { return visit(row, nullptr); };
    };
    narrowed.keepGoing = to.keepGoing;
    // The walk runs inside the return expression, before the guard is destroyed, and so stays
    // within the read gate.
    return collections::QueryRawWireRefsInWorkers(table->store(), std::move(*q), attrs, redacted, nullptr)(narrowed);
  };
}

std::pair<DB::WireSeq, bool> narrowArchiveRead(ArchiveTable& table, std::string_view constraint,
                                               const std::vector<std::string>& attrs, bool redacted) {
  // Same contract as the table read: false means no sequence was opened.
  if (attrs.empty()) return {nullptr, false};
  auto seq = table.QueryRawWireRefsStats(constraint, attrs, redacted, nullptr);
  if (!seq) return {nullptr, false};
  return {std::move(*seq), true};
}

}  // namespace rovel::db
