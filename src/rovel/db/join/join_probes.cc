/*
 * Decides, per join step, whether the hashed side's read can be narrowed to the keys the FROM side
 * holds, and writes the constraint text that does it. planIndexProbes drives the work:
 * probeGateAll first rules out steps from the plan and catalog alone, then one pass over the FROM
 * side holds its rows and gathers key literals per attribute and per tuple. Afterwards a tuple
 * constraint is tried first and a per-attribute one second, each weighed against the scan it would
 * replace. A declined step gets no constraint and a reason in the stats. Literals that cannot
 * stand exactly for a key rule a constraint out, because a narrowed read must not lose matches.
 */
#include "rovel/db/join/join_probes.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "rovel/ast/ast.h"
#include "rovel/db/join/join_cost.h"
#include "rovel/parser/parser.h"

namespace rovel::db {

namespace {

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Keeps the order of v, so callers can pair names with attributes by position.
std::vector<std::string> namesOf(const std::vector<probeAttr>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& a : v) out.push_back(a.attr);
  return out;
}

// The plain unscoped attribute an expression is, empty for anything else.
std::string plainAttrOf(const ast::ExprPtr& e) {
  // A null expression gives empty too, which callers take as no attribute to constrain.
  if (!e || e->kind() != ast::NodeKind::AttributeReference) return {};
  const auto& ref = ast::As<ast::AttributeReference>(*e);
  return ref.Scope == ast::ScopeNone ? ref.Name : std::string();
}

// Exactly 2^53: beyond it integers and the reals keys compare as part ways.
constexpr int64_t kExactInt = int64_t{1} << 53;

// How one key value enters a probe: a literal, nothing (no key: the row
// matches nothing anyway), or unwritable (the join would match it, but no
// literal admits exactly what it matches).
enum class litKind { lit, none, unwritable };

// When no literal can be written, appendKeyValue tells the two remaining cases apart: if it can
// still form a join key the value may match rows, so the whole constraint has to be given up; if
// not, the row can be skipped. On anything but lit the contents of out are not to be used.
litKind literalOf(const Value& v, std::string& out) {
  if (joinKeyLiteral(v, out)) return litKind::lit;
  std::string key;
  return appendKeyValue(key, v) ? litKind::unwritable : litKind::none;
}

// The most spellings one string key may be asked for under.
constexpr size_t kProbeFoldForms = 64;

// The literals a membership constraint must name for one key value: == folds
// ASCII letters only, while the key lowers every code point, so a string
// with letters past ASCII that other code points lower to is named in each
// such spelling (keyFoldForms); a string without any keeps its own literal.
// Too many spellings are unwritable.
litKind literalsOf(const Value& v, std::vector<std::string>& out, std::vector<std::string>& forms) {
  // Both vectors are the caller's scratch space, reused from row to row. The result is in out, and
  // out is complete only when lit is returned: a failure in the loop below can leave some
  // spellings behind.
  out.clear();
  std::string lit;
  const litKind kind = literalOf(v, lit);
  if (kind != litKind::lit || !v.IsString()) {
    if (kind == litKind::lit) out.push_back(std::move(lit));
    return kind;
  }
  if (!keyOtherSpellings(v.StringView(), kProbeFoldForms, forms)) return litKind::unwritable;
  if (forms.empty()) {
    out.push_back(std::move(lit));
    return kind;
  }
  for (const auto& f : forms) {
    if (!joinKeyLiteral(NewStringValue(f), lit)) return litKind::unwritable;
    out.push_back(lit);
  }
  return kind;
}

}  // namespace

std::string quoteRovelString(std::string_view s) { return ast::QuoteString(s); }

bool joinKeyLiteral(const Value& v, std::string& out) {
  out.clear();
  switch (v.Type()) {
    case ValueType::Boolean:
      out = v.intVal != 0 ? "true" : "false";
      return true;
    case ValueType::Integer:
      // The bound is inclusive on both sides: 9007199254740992 gets a literal, 9007199254740993
      // does not.
      if (v.intVal > kExactInt || v.intVal < -kExactInt) return false;
      out = std::to_string(v.intVal);
      return true;
    case ValueType::Real: {
      const double d = v.AsReal();
      // NaN and the infinities have no literal, and the size limit matches the integer one so that
      // equal integer and real keys are accepted or refused alike.
      if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(kExactInt)) return false;
      appendKeyDouble(out, d);
      if (out == "-0") out = "0";  // compares equal to 0 either way
      return true;
    }
    case ValueType::String: {
      out = quoteRovelString(v.StringView());
      // Only a literal that the reader turns back into the same bytes may
      // stand for the key: anything else would admit another key.
      auto e = parser::ParseExpr(out);
      if (!e || !*e || (*e)->kind() != ast::NodeKind::StringLiteral ||
          ast::As<ast::StringLiteral>(**e).Value != v.StringView()) {
        out.clear();
        return false;
      }
      return true;
    }
    default: return false;
  }
}

// Only words the refusal. Attributes with an index still pending take precedence, since waiting
// can change that outcome; names must hold at least one entry.
std::string noIndexWhy(const std::string& alias, const std::vector<std::string>& names,
                       const std::vector<std::string>& pending) {
  if (!pending.empty()) {
    return fmt::format(
        "{}.{} is configured for an index but none is built yet (postings appear as segments seal), so a "
        "membership constraint would filter a full scan rather than replace it",
        alias, pending[0]);
  }
  if (names.size() == 1) {
    return fmt::format("no index covers {}.{}, so a membership constraint would filter a full scan rather "
                       "than replace it",
                       alias, names[0]);
  }
  return fmt::format("no index covers any of {} ({}), so a membership constraint would filter a full scan "
                     "rather than replace it",
                     alias, joined(names, ", "));
}

// Runs the cheap tests on the plan before asking the catalog. An empty why means the step passed.
// A refusal on size still carries rows and segments, so the stats can report the estimate.
probeGate probeGateAll(Catalog& cat, const joinStepPlan& step, const JoinSide& side) {
  probeGate g;
  if (step.kind == JoinRight) {
    g.why = "this side's unmatched rows are preserved, so its read may not be narrowed to the keys the "
            "streamed side holds";
    return g;
  }
  if (step.equiSide.empty()) {
    g.why = "the condition has no equality to probe an index with";
    return g;
  }
  std::vector<probeAttr> all;
  for (size_t k = 0; k < step.equiSide.size(); ++k) {
    // The key pass fills only the FROM slot, so a key whose row half reads another side has no
    // value yet. A k past the end of rowOnSide0 counts as being on the FROM side.
    if (k < step.rowOnSide0.size() && !step.rowOnSide0[k]) continue;
    std::string name = plainAttrOf(step.equiSide[k]);
    if (!name.empty()) all.push_back({k, std::move(name)});
  }
  if (all.empty()) {
    g.why = step.rowReadsOnlySide0
                ? "the equality's table half is computed, so there is no attribute to name"
                : "the equality's row half reads a side an earlier step folds in, so its key values are not "
                  "known from a scan of the FROM side";
    return g;
  }
  const joinSideFacts counts = joinSideStats(cat, side.Table, "");
  if (!counts.ok) {
    g.why = "the hashed side's size could not be learned";
    return g;
  }
  std::vector<probeAttr> probe;
  std::vector<std::string> pending;
  for (const auto& a : all) {
    const joinSideFacts f = joinSideStats(cat, side.Table, a.attr);
    if (f.ok && f.probeable) {
      probe.push_back(a);
    } else if (f.indexed) {
      pending.push_back(a.attr);
    }
  }
  // With no attribute probeable alone, a composite match over the step's attributes still lets it
  // through. The gate then has an empty probe list, and the step can be narrowed by a tuple
  // constraint or not at all.
  if (probe.empty() && !joinSideComposite(cat, side.Table, namesOf(all)).ok) {
    g.why = noIndexWhy(side.Alias, namesOf(all), pending);
    return g;
  }
  sizedRows rows = sideRows(cat, counts.records, side);
  if (!rows.why.empty()) {
    g.why = rows.why;
    return g;
  }
  g.rows = rows.records;
  g.segments = counts.segments;
  if (g.rows < probeMinRows) {
    g.why = fmt::format("the hashed side's read visits {} records, below the {} where narrowing is worth deciding",
                        g.rows, probeMinRows);
    return g;
  }
  g.probe = std::move(probe);
  g.all = std::move(all);
  return g;
}

// Picks the attributes a tuple constraint names and what one tuple costs. A composite over the
// full key list is preferred, then one over the probeable attributes, both at one lookup per
// tuple. Failing that, two or more separately probeable attributes form a tuple at one lookup per
// attribute, so three attributes cost 3. attrs and equis stay parallel: position i in both is the
// same key component.
tupleSet tupleSetFor(Catalog& cat, const std::string& table, const std::vector<probeAttr>& all,
                     const std::vector<probeAttr>& probe) {
  for (const auto* list : {&all, &probe}) {
    if (list->size() < 2) continue;
    compositeMatch c = joinSideComposite(cat, table, namesOf(*list));
    if (!c.ok) continue;
    tupleSet t;
    // Follows the composite's own order and spelling, comparing names by their lowered form.
    for (const auto& n : c.names) {
      const std::string ln = ast::LowerName(n);
      for (const auto& a : *list) {
        if (ast::LowerName(a.attr) == ln) {
          t.attrs.push_back(n);
          t.equis.push_back(a.equi);
          break;
        }
      }
    }
    t.composite = c.names;
    t.perTuple = 1;
    // Each composite component must have found a key; a partly covered composite is dropped and
    // the next list is tried.
    t.ok = t.attrs.size() == c.names.size();
    if (t.ok) return t;
  }
  if (probe.size() < 2) return {};
  tupleSet t;
  for (const auto& a : probe) {
    t.attrs.push_back(a.attr);
    t.equis.push_back(a.equi);
  }
  t.perTuple = static_cast<int64_t>(probe.size());
  t.ok = true;
  return t;
}

// Counts the combinations the per-attribute constraint would admit: 3 literals for one attribute
// and 4 for another give 12. Returns 0 when an attribute has no candidate or no literals, which
// constraint() reads as nothing to compare with.
int64_t crossProduct(const std::vector<const probeCandidate*>& candidates, const std::vector<std::string>& attrs) {
  constexpr int64_t cap = int64_t{1} << 30;
  int64_t product = 1;
  for (const auto& a : attrs) {
    const std::string la = ast::LowerName(a);
    int64_t count = 0;
    for (const auto* c : candidates) {
      if (ast::LowerName(c->attr) == la) {
        count = static_cast<int64_t>(c->lits.size());
        break;
      }
    }
    if (count == 0) return 0;
    // Divides before multiplying so the product cannot overflow; past 2^30 the result sticks at
    // the cap.
    if (cap / count < product) return cap;
    product *= count;
  }
  return product;
}

void tupleProbe::add(const std::vector<std::string>& values) {
  // The explicit length matters: a plain "\0" would convert to an empty separator, and the
  // components ("1", "23") and ("12", "3") would then share one key and lose a tuple.
  std::string key = joined(values, std::string_view("\0", 1));
  if (!seen.insert(key).second) return;
  std::string term = "(";
  for (size_t i = 0; i < attrs.size() && i < values.size(); ++i) {
    if (i) term += " && ";
    term += attrs[i] + " == " + values[i];
  }
  term += ")";
  terms.push_back(std::move(term));
}

void addSpellings(tupleProbe& t, const std::vector<std::vector<std::string>>& values) {
  size_t n = 1;
  for (const auto& v : values) {
    if (v.empty()) return;
    // Tests the product by division before growing it. Components with 4 and 16 spellings make 64
    // and pass; 4 and 20 do not, as 64 / 20 is 3 and 4 exceeds it.
    if (n > kProbeFoldForms / v.size()) {
      t.unwritable = true;
      return;
    }
    n *= v.size();
  }
  // Every combination of the components' spellings, the first component
  // varying slowest.
  std::vector<std::string> one(values.size());
  // Reads i as a mixed-radix number, last component first. With sizes 2 and 3, i = 4 gives index 1
  // for the last (4 % 3) and 1 for the first (4 / 3).
  for (size_t i = 0; i < n; ++i) {
    size_t at = i;
    for (size_t k = values.size(); k-- > 0;) {
      one[k] = values[k][at % values[k].size()];
      at /= values[k].size();
    }
    t.add(one);
  }
}

// Returns the constraint text with an empty reason, or empty text with the reason for declining.
// Unwritable and over-limit sets are refused before any costing, because collection stopped early
// for them and their terms are incomplete.
std::pair<std::string, std::string> tupleProbe::constraint() const {
  const auto n = static_cast<int64_t>(terms.size());
  const std::string a = joined(attrs, "+");
  if (unwritable) {
    return {{}, fmt::format("a {} tuple of the FROM side cannot be written as literals that read back as the "
                            "same values, so a tuple constraint could miss its matches",
                            a)};
  }
  if (n == 0) return {{}, fmt::format("no row of the FROM side has a usable value for every component of {}", a)};
  if (n > probeMaxKeys) return {{}, fmt::format("the FROM side has more than {} distinct {} tuples", probeMaxKeys, a)};
  // If 12 tuples were seen and the cross product is 12, the tuples exclude nothing the
  // per-attribute form lets in.
  if (cross > 0 && n >= cross) {
    return {{}, fmt::format("the FROM side's {} {} tuples are the whole cross product of its key values, which "
                            "the per-attribute constraint already admits for fewer lookups",
                            n, a)};
  }
  // Ten tuples over 4 segments with perTuple 2 make 80, then scaled by probeLookupCost; a
  // composite halves that to 40.
  const int64_t lookups = n * segments * perTuple * probeLookupCost;
  if (rows < lookups) {
    return {{}, fmt::format("{} {} tuples across {} segments is {} index lookups against a read of {} records, "
                            "which costs more than it saves",
                            n, a, segments, lookups, rows)};
  }
  // Sorted so the text does not depend on the order the FROM rows arrived in; the copy is needed
  // because the method is const.
  std::vector<std::string> sorted = terms;
  std::sort(sorted.begin(), sorted.end());
  return {joined(sorted, " || "), {}};
}

// Fills cons with constraint text by step index and stats with the outcome of each step. The rows
// in held are the pointers from() passed in, not copies, so they must outlive this call. from() is
// called at most once, and not at all when no step passes the gate.
joinProbes planIndexProbes(Catalog& cat, const joinPlan& plan, const std::vector<JoinSide>& sides,
                           const std::function<void(const JoinRowFn&)>& from, JoinStats& stats) {
  joinProbes out;
  const size_t nsteps = plan.steps.size();
  stats.ProbeSteps.assign(nsteps, JoinProbeStat{});
  std::map<size_t, probeGate> gated;
  std::vector<probeCandidate> cands;
  for (size_t k = 0; k < nsteps; ++k) {
    const joinStepPlan& step = plan.steps[k];
    const auto si = static_cast<size_t>(step.side);
    JoinProbeStat& e = stats.ProbeSteps[k];
    e.Alias = si < plan.aliases.size() ? plan.aliases[si] : std::string();
    if (si >= sides.size()) {
      e.Why = "the hashed side's size could not be learned";
      continue;
    }
    probeGate g = probeGateAll(cat, step, sides[si]);
    e.EstRecords = g.rows;
    e.Why = g.why;
    if (!g.why.empty()) continue;
    // Set before the outcome is known, so a step declined later still names the attribute
    // considered.
    if (!g.probe.empty()) e.Attr = g.probe[0].attr;
    for (const auto& p : g.probe) {
      probeCandidate c;
      c.step = k;
      c.equi = p.equi;
      c.attr = p.attr;
      c.rows = g.rows;
      c.segments = g.segments;
      cands.push_back(std::move(c));
    }
    gated.emplace(k, std::move(g));
  }
  // Copies the first step's outcome into the single-valued stats fields. Needs to run on each way
  // out, after the step entries are final.
  auto summarise = [&]() {
    if (stats.ProbeSteps.empty()) return;
    stats.ProbeAttr = stats.ProbeSteps[0].Attr;
    stats.ProbeKeys = stats.ProbeSteps[0].Keys;
    stats.ProbeWhy = stats.ProbeSteps[0].Why;
    if (stats.ProbeKeys == 0) stats.ProbeAttr.clear();
  };
  if (cands.empty() && gated.empty()) {
    summarise();
    return out;
  }

  // Keyed by step index, at most one tuple probe per step, prepared before the read so that both
  // kinds of key are collected in the same pass.
  std::map<size_t, tupleProbe> tuples;
  for (const auto& [u, g] : gated) {
    std::vector<probeAttr> probe = g.probe;
    tupleSet ts = tupleSetFor(cat, sides[static_cast<size_t>(plan.steps[u].side)].Table, g.all, probe);
    if (!ts.ok) continue;
    tupleProbe t;
    t.step = u;
    t.attrs = std::move(ts.attrs);
    t.equis = std::move(ts.equis);
    t.rows = g.rows;
    t.segments = g.segments;
    t.perTuple = ts.perTuple;
    t.composite = std::move(ts.composite);
    tuples.emplace(u, std::move(t));
  }

  // Read the FROM side once, holding its rows, collecting the keys.
  out.held.reserve(256);
  bool abandoned = false;
  joinSlots rows(plan.aliases.size(), nullptr);
  AliasResolver resolve = sideResolver(&rows);
  Value v;
  std::vector<std::string> lits, forms;
  std::vector<std::vector<std::string>> values;
  from([&](const joinRow* r) {
    out.held.push_back(r);
    // Checked after the push, so exactly MaxHashRows rows are accepted and the next one stops the
    // read.
    if (static_cast<int64_t>(out.held.size()) > plan.limits.MaxHashRows) {
      abandoned = true;
      return false;
    }
    rows[0] = r;
    for (auto& c : cands) {
      // Once a candidate is unwritable or over the limit its outcome is settled, so its keys are
      // no longer gathered. The pass itself goes on, because the rows are still being held.
      if (c.unwritable || static_cast<int64_t>(c.lits.size()) > probeMaxKeys) continue;
      if (!plan.rowHalfValueAt(plan.steps[c.step], rows, resolve, c.equi, v)) continue;
      switch (literalsOf(v, lits, forms)) {
        case litKind::lit:
          for (auto& lit : lits) {
            // The set copies the literal first, so moving it into the list afterwards is fine;
            // literalsOf clears lits on its next call.
            if (c.seen.insert(lit).second) c.lits.push_back(std::move(lit));
          }
          break;
        case litKind::unwritable: c.unwritable = true; break;
        case litKind::none: break;
      }
    }
    for (auto& [u, t] : tuples) {
      if (t.unwritable || static_cast<int64_t>(t.terms.size()) > probeMaxKeys) continue;
      values.clear();
      bool all = true;
      for (size_t equi : t.equis) {
        if (!plan.rowHalfValueAt(plan.steps[u], rows, resolve, equi, v)) {
          all = false;
          break;
        }
        const litKind kind = literalsOf(v, lits, forms);
        if (kind == litKind::unwritable) t.unwritable = true;
        // One component without a usable value drops the whole tuple for this row, since the row
        // cannot match on the full key.
        if (kind != litKind::lit) {
          all = false;
          break;
        }
        // Copied, not moved or referenced, because lits is overwritten for the next component.
        values.push_back(lits);
      }
      if (all) addSpellings(t, values);
    }
    rows[0] = nullptr;
    return true;
  });
  if (abandoned) {
    const std::string why = fmt::format(
        "the FROM side holds more than {} rows, so holding it to collect its keys would cost what hashing the "
        "other side costs",
        plan.limits.MaxHashRows);
    for (const auto& c : cands) stats.ProbeSteps[c.step].Why = why;
    summarise();
    // What was held is only part of the side, so it is thrown away and rescan is set; no
    // constraint is produced for any step.
    out.held.clear();
    out.rescan = true;
    return out;
  }
  // From here held contains the complete FROM side, even if every step below declines its
  // constraint.
  out.read = true;

  for (const auto& [u, g] : gated) {
    JoinProbeStat& e = stats.ProbeSteps[u];
    std::vector<const probeCandidate*> mine;
    for (const auto& c : cands) {
      if (c.step == u) mine.push_back(&c);
    }
    // A successful tuple constraint ends the step. A declined one leaves its reason in TupleWhy
    // and the per-attribute form is tried next.
    if (auto it = tuples.find(u); it != tuples.end()) {
      tupleProbe& t = it->second;
      t.cross = crossProduct(mine, t.attrs);
      auto [text, why] = t.constraint();
      if (why.empty()) {
        out.cons[u] = std::move(text);
        e.Attr = joined(t.attrs, ", ");
        e.Tuple = joined(t.attrs, "+");
        e.TupleComposite = !t.composite.empty();
        e.Keys = static_cast<int64_t>(t.terms.size());
        continue;
      }
      e.TupleWhy = std::move(why);
    }
    if (mine.empty()) {
      e.Why = "the step's key is answerable only as a whole, through a composite, and narrowing on the tuple "
              "was declined";
      continue;
    }
    int64_t keys = 0, lookups = 0;
    std::vector<std::string> attrs;
    // Keys add up across attributes rather than multiply: 3 and 4 literals over 5 segments give 7
    // keys and 35 lookups.
    for (const auto* c : mine) {
      keys += static_cast<int64_t>(c->lits.size());
      lookups += static_cast<int64_t>(c->lits.size()) * c->segments;
      attrs.push_back(c->attr);
    }
    const int64_t scan = mine[0]->rows;
    const pairEstimate pairs = probePairEstimate(cat, sides, plan.steps[u].side, attrs, keys);
    const auto over = std::find_if(mine.begin(), mine.end(), [](const probeCandidate* c) {
      return static_cast<int64_t>(c->lits.size()) > probeMaxKeys;
    });
    const auto bad = std::find_if(mine.begin(), mine.end(), [](const probeCandidate* c) { return c->unwritable; });
    // The order matters. An unwritable value stops collection, possibly before any literal was
    // kept, so it must be tested ahead of the zero-key case, and both ahead of any costing.
    if (bad != mine.end()) {
      e.Why = fmt::format("a value of {} on the FROM side cannot be written as a literal that reads back as the "
                          "same value, so a membership constraint could miss its matches",
                          (*bad)->attr);
    } else if (keys == 0) {
      e.Why = "no row of the FROM side has a usable key value";
    } else if (over != mine.end()) {
      e.Why = fmt::format("the FROM side has more than {} distinct keys", probeMaxKeys);
    } else if (pairs.ok && static_cast<double>(pairs.records + probeKeyCost * keys) >
                               static_cast<double>(scan) * probeScanShare) {
      e.Why = fmt::format("{} keys reaching about {} records is more than a {:.3f} share of the {} records the "
                          "scan it replaces would read",
                          keys, pairs.records, probeScanShare, scan);
    } else if (!pairs.ok && scan < probeLookupCost * lookups) {
      e.Why = fmt::format("{} keys across {} segments is {} index lookups against a read of {} records, which "
                          "costs more than it saves",
                          keys, mine[0]->segments, lookups, scan);
    } else {
      // Literals of one attribute are alternatives and the attributes are combined: a in {1, 2}
      // and b in {3} gives "(a == 1 || a == 2) && (b == 3)". This can admit combinations no FROM
      // row holds, which is what the tuple form avoids. Sorting is by text, so "10" comes before
      // "9".
      std::vector<std::string> groups;
      for (const auto* c : mine) {
        std::vector<std::string> ls = c->lits;
        std::sort(ls.begin(), ls.end());
        std::string g = "(";
        for (size_t i = 0; i < ls.size(); ++i) {
          if (i) g += " || ";
          g += c->attr + " == " + ls[i];
        }
        groups.push_back(g + ")");
      }
      out.cons[u] = joined(groups, " && ");
      e.Attr = joined(attrs, ", ");
      e.Keys = keys;
    }
  }
  summarise();
  return out;
}

}  // namespace rovel::db
