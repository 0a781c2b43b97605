/*
 * Picks the side a chain of inner joins should read FROM and rebuilds the spec around it.
 * planChainOrder drives the work: chainToStar reduces the chain to one shared key per side, using
 * a union-find over (side, attribute) pairs, and hands back a reason when it can't. priceSides
 * must then fill the star's facts before chainCostFrom or spokeOrder read them. rewriteOrder turns
 * the chosen side and spoke order into a new JoinSpec. When planning gives up or finds nothing to
 * change, the spec goes back as it came, with the reason in stats.ChainOrderWhy.
 */
#include "rovel/db/join/join_chain.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "rovel/ast/ast.h"
#include "rovel/collections/vm/query.h"
#include "rovel/db/join/join_compile.h"
#include "rovel/db/join/join_cost.h"
#include "rovel/db/join/join_planners.h"
#include "rovel/parser/parser.h"
#include "rovel/text.h"

namespace rovel::db {

namespace {

// Makes two spellings comparable as text: " A.Id == b.ID " becomes "a.id==b.id".
std::string normalised(std::string_view t) {
  std::string out;
  for (char c : t) {
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  }
  return ast::LowerName(out);
}

const ast::Expr* unparen(const ast::Expr* e) {
  while (e && e->kind() == ast::NodeKind::ParenExpr) e = ast::As<ast::ParenExpr>(*e).Inner.get();
  return e;
}

// Better FROM choice: the one that fits, then the smaller total, then the
// fewer rows held.
bool betterThan(const chainCost& a, const chainCost& b) {
  if (a.fits != b.fits) return a.fits;
  if (a.total != b.total) return a.total < b.total;
  return a.hashRows < b.hashRows;
}

}  // namespace

// Returns the representative of k's class, entering an unseen key as a class of its own, so a
// lookup can grow the map. The way back from the recursion points each key passed straight at the
// root, which keeps later lookups short.
keyRef ufFind(keyUnion& uf, const keyRef& k) {
  auto it = uf.find(k);
  if (it == uf.end()) {
    uf.emplace(k, k);
    return k;
  }
  if (it->second == k) return k;
  keyRef root = ufFind(uf, it->second);
  uf[k] = root;
  return root;
}

// Links root to root, never key to key, so the classes of both keys merge whole. Joining a.id to
// b.id and then b.id to c.id leaves all three under one root.
void ufUnion(keyUnion& uf, const keyRef& a, const keyRef& b) {
  keyRef ra = ufFind(uf, a);
  keyRef rb = ufFind(uf, b);
  if (ra != rb) uf[ra] = rb;
}

// Resolves the left half of a step's equality to one side and one attribute. The caller must test
// why first: when it is set, side and attr mean nothing.
rowHalf rowHalfRef(const std::string& text, const std::vector<std::string>& aliases, int side) {
  rowHalf out;
  // At the first step the row so far is side 0 alone, so an unqualified name can only mean that
  // side.
  if (side == 1) {
    std::string a = bareAttrName(text);
    if (!a.empty()) {
      out.side = 0;
      out.attr = ast::LowerName(a);
      out.written = a;
      return out;
    }
  }
  const std::string notPlain = fmt::format(
      "the row half {} is not a plain reference to a named side, so the chain cannot be re-centred on it",
      Quote(text));
  auto q = vm::ParseAliases(text, aliases);
  if (!q || !*q || !(*q)->AliasNative()) {
    out.why = notPlain;
    return out;
  }
  auto refs = (*q)->AliasRefs();
  if (refs.size() != 1 || refs[0].Name.empty()) {
    out.why = fmt::format("the row half {} does not read exactly one attribute of one table, so it is not a key "
                          "the other tables could be joined to",
                          Quote(text));
    return out;
  }
  // Reading one attribute isn't enough, since j.Cpus + 1 does that too. The tree must be a plain
  // select on a name, parentheses aside, or the key would stand for a different value than the
  // condition compares.
  auto e = parser::ParseExpr(text);
  const ast::Expr* n = e ? unparen(e->get()) : nullptr;
  const bool single = n && n->kind() == ast::NodeKind::SelectExpr &&
                      unparen(ast::As<ast::SelectExpr>(*n).Record.get()) &&
                      unparen(ast::As<ast::SelectExpr>(*n).Record.get())->kind() == ast::NodeKind::AttributeReference;
  if (!single) {
    out.why = notPlain;
    return out;
  }
  out.side = static_cast<int>(refs[0].Alias);
  out.attr = ast::LowerName(refs[0].Name);
  out.written = refs[0].Name;
  return out;
}

// Tells whether term merely restates the step's key equality, in either operand order. The match
// is on text, so an equality spelled some other way is not recognised; the caller then keeps it as
// an extra condition, which repeats a test but loses none.
bool isEquality(const std::string& term, const std::vector<std::string>& aliases, int r, const std::string& ra,
                bool first, int s, const std::string& sa) {
  const std::string t = normalised(term);
  const std::string a = normalised(aliases[static_cast<size_t>(r)]) + "." + normalised(ra);
  const std::string b = normalised(aliases[static_cast<size_t>(s)]) + "." + normalised(sa);
  if (t == a + "==" + b || t == b + "==" + a) return true;
  if (first && r == 0) {
    const std::string bare = normalised(ra);
    if (t == bare + "==" + b || t == b + "==" + bare) return true;
  }
  return false;
}

// Gives the sides a term reads, ascending and without repeats: reads of sides 2, 0 and 2 give {0,
// 2}. An empty list (a blank term) and nullopt (a term that can't be read by alias) differ: the
// first can go on any step, the second stops the re-ordering.
std::optional<std::vector<int>> condSides(const std::string& term, const std::vector<std::string>& aliases) {
  if (blankText(term)) return std::vector<int>{};
  auto q = vm::ParseAliases(term, aliases);
  if (!q || !*q || !(*q)->AliasNative()) return std::nullopt;
  std::vector<int> out;
  for (const auto& r : (*q)->AliasRefs()) out.push_back(static_cast<int>(r.Alias));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::pair<std::optional<chainStar>, std::string> chainToStar(const JoinSpec& spec) {
  auto ch = chain(spec);
  if (!ch) return {std::nullopt, "the chain could not be read"};
  std::vector<std::string> aliases;
  for (const auto& s : ch->sides) {
    if (s.Alias.empty()) return {std::nullopt, "a side of the chain has no alias"};
    aliases.push_back(s.Alias);
  }
  chainStar star;
  star.sides = ch->sides;
  star.attrs.assign(ch->sides.size(), std::string());
  keyUnion uf;
  std::map<keyRef, std::string> written;
  for (size_t i = 0; i < ch->steps.size(); ++i) {
    const JoinStep& st = ch->steps[i];
    // Side 0 is the FROM table, so step i folds in side i + 1.
    const int s = static_cast<int>(i) + 1;
    const std::string& alias = aliases[static_cast<size_t>(s)];
    if (st.Kind != JoinInner) {
      return {std::nullopt, fmt::format("the step folding in {} is not an inner join, and only an inner join may be "
                                        "re-ordered: an outer join's preserved side is the one written first",
                                        alias)};
    }
    if (st.Equi.size() != 1) {
      return {std::nullopt, fmt::format("the step folding in {} has {} equalities and a chain is re-centred on one "
                                        "join key",
                                        alias, st.Equi.size())};
    }
    if (!st.Band.empty()) {
      return {std::nullopt, fmt::format("the step folding in {} is windowed on {}, which is not a join key a chain "
                                        "can be re-centred on",
                                        alias, st.Band[0].Attr)};
    }
    const std::string right = bareAttrName(st.Equi[0].Right);
    if (right.empty()) {
      return {std::nullopt, fmt::format("{}'s half of the equality is computed, so there is no attribute to "
                                        "re-attach it by",
                                        alias)};
    }
    rowHalf r = rowHalfRef(st.Equi[0].Left, aliases, s);
    if (!r.why.empty()) return {std::nullopt, r.why};
    const keyRef sk{s, ast::LowerName(right)};
    const keyRef rk{r.side, r.attr};
    // Equalities are merged across steps because the key is transitive: a.id == b.id with b.id ==
    // c.id lets c be joined to a directly.
    ufUnion(uf, rk, sk);
    written[sk] = right;
    written[rk] = r.written;
    // The key equality is dropped here because rewriteOrder writes a fresh one for each spoke.
    // Other terms are kept with the sides they read, which decide the step they land on later.
    for (const auto& term : st.Cond) {
      if (isEquality(term, aliases, r.side, r.attr, i == 0, s, sk.attr)) continue;
      auto sides = condSides(term, aliases);
      if (!sides) {
        return {std::nullopt, fmt::format("the ON term {} cannot be read as references to named sides, so there is "
                                          "no step it can safely be moved to",
                                          Quote(term))};
      }
      star.extra.push_back({term, std::move(*sides)});
    }
  }
  std::string why = star.readKeyClass(uf, written, aliases);
  if (!why.empty()) return {std::nullopt, why};
  return {std::move(star), {}};
}

// Fills attrs with each side's key attribute as written, or returns why there is no single key.
// With n sides there are n - 1 equalities, so one connected class holds at most n keys; once every
// side is seen to have one, each has exactly one and the assignment below can't be ambiguous.
std::string chainStar::readKeyClass(keyUnion& uf, const std::map<keyRef, std::string>& written,
                                    const std::vector<std::string>& aliases) {
  std::vector<keyRef> keys;
  for (const auto& [k, v] : uf) keys.push_back(k);
  std::sort(keys.begin(), keys.end());  // side, then attribute bytes
  if (!keys.empty()) {
    const keyRef root = ufFind(uf, keys[0]);
    for (size_t i = 1; i < keys.size(); ++i) {
      if (ufFind(uf, keys[i]) != root) {
        return fmt::format("the chain joins on more than one key ({}.{} is not equal to {}.{} through any of the "
                           "conditions), so there is no attribute every table could be re-attached by",
                           aliases[static_cast<size_t>(keys[i].side)], keys[i].attr,
                           aliases[static_cast<size_t>(keys[0].side)], keys[0].attr);
      }
    }
  }
  for (const auto& k : keys) {
    auto it = written.find(k);
    if (it != written.end()) attrs[static_cast<size_t>(k.side)] = it->second;
  }
  for (size_t i = 0; i < attrs.size(); ++i) {
    if (attrs[i].empty()) {
      return fmt::format("{} is joined to no other table by an equality, so every order pairs it by the condition "
                         "alone",
                         aliases[i]);
    }
  }
  return {};
}

// Stops at the first side that can't be priced, leaving the facts after it at zero. The star must
// not be costed after a false return.
bool priceSides(Catalog& cat, chainStar& star) {
  star.facts.assign(star.sides.size(), chainSideFacts{});
  for (size_t i = 0; i < star.sides.size(); ++i) {
    const joinSideFacts f = joinSideStats(cat, star.sides[i].Table, star.attrs[i]);
    if (!f.ok) return false;
    const sizedRows r = sideRows(cat, f.records, star.sides[i]);
    if (!r.why.empty()) return false;
    star.facts[i] = {r.records, f.segments, f.probeable};
  }
  return true;
}

// Estimates the records read from side i when side from drives the join: a full read, or index
// probes if those are cheaper. With 10 segments and 50 driving rows, probing costs 500 *
// probeLookupCost, provided probeMaxKeys is at least 50; the side's own row count caps it.
int64_t chainStar::readFrom(size_t i, size_t from) const {
  const int64_t b = facts[from].rows;
  int64_t read = facts[i].rows;
  if (facts[i].indexed) read = std::min(read, facts[i].segments * probeLookupCost * std::min(probeMaxKeys, b));
  return read;
}

// The FROM side is streamed and the others are held. Without indexes the total is the same from
// any side: rows of 100, 20 and 5 cost 125 each way, but reading FROM the first holds 25 rows and
// FROM the last 120. That is why hashRows has to break ties.
chainCost chainStar::chainCostFrom(size_t from, int64_t maxHashRows) const {
  chainCost c;
  c.streamRows = facts[from].rows;
  for (size_t i = 0; i < facts.size(); ++i) {
    if (i != from) c.hashRows += readFrom(i, from);
  }
  c.total = c.streamRows + c.hashRows;
  c.fits = c.hashRows <= maxHashRows;
  return c;
}

// Cheapest read first. The sort is stable so that equal sides keep their written order: reads of
// 40, 10 and 10 for sides 1, 2 and 3 give 2, 3, 1.
std::vector<size_t> chainStar::spokeOrder(size_t from) const {
  std::vector<std::pair<size_t, int64_t>> spokes;
  for (size_t i = 0; i < facts.size(); ++i) {
    if (i != from) spokes.emplace_back(i, readFrom(i, from));
  }
  std::stable_sort(spokes.begin(), spokes.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<size_t> out;
  for (const auto& s : spokes) out.push_back(s.first);
  return out;
}

// order must list every side but from exactly once. Each spoke is joined straight to the centre's
// key, so no step depends on which spokes came before it.
JoinSpec chainStar::rewriteOrder(size_t from, const std::vector<size_t>& order, const JoinSpec& spec) const {
  std::vector<size_t> pos(sides.size(), 0);
  pos[from] = 0;
  for (size_t j = 0; j < order.size(); ++j) pos[order[j]] = j + 1;
  const std::string fromKey = fmt::format("{}.{}", sides[from].Alias, attrs[from]);
  std::vector<JoinStep> steps;
  for (size_t j = 0; j < order.size(); ++j) {
    const size_t i = order[j];
    JoinStep st;
    st.Kind = JoinInner;
    st.Side = sides[i];
    st.Cond = {fmt::format("{} == {}.{}", fromKey, sides[i].Alias, attrs[i])};
    st.Equi = {JoinEqui{fromKey, attrs[i]}};
    steps.push_back(std::move(st));
  }
  // An extra term goes on the earliest step where every side it reads is present. Reading FROM
  // side 2 with order {0, 1}, a term on sides 0 and 2 goes on step 1 and one on 0 and 1 on step 2.
  // Starting p at 1 puts terms on the centre alone, or on no side, on the first step.
  for (const auto& x : extra) {
    size_t p = 1;
    for (int s : x.sides) p = std::max(p, pos[static_cast<size_t>(s)]);
    if (!steps.empty()) steps[std::min(p, steps.size()) - 1].Cond.push_back(x.src);
  }
  // Copying spec carries over the settings that have nothing to do with order; the joins
  // themselves now live in Steps alone.
  JoinSpec out = spec;
  out.Kind = JoinInner;
  out.Left = sides[from];
  out.Right = JoinSide{};
  out.Cond.clear();
  out.Equi.clear();
  out.Steps = std::move(steps);
  return out;
}

JoinSpec planChainOrder(Catalog& cat, const JoinSpec& spec, const JoinLimits& limits, bool free,
                        JoinStats& stats) {
  auto keep = [&](std::string why) {
    stats.ChainOrderWhy = std::move(why);
    return spec;
  };
  if (!free && !orderFree(cat, spec.Left)) return keep(fixedOrderWhy(spec.Left.Alias));
  auto [star, why] = chainToStar(spec);
  if (!star) return keep(why);
  if (!priceSides(cat, *star)) return keep("the chain's tables could not all be priced");
  const size_t n = star->sides.size();
  std::vector<chainCost> cost;
  int64_t most = 0;
  for (size_t i = 0; i < n; ++i) {
    cost.push_back(star->chainCostFrom(i, limits.MaxHashRows));
    most = std::max(most, cost.back().hashRows);
  }
  // most is the worst choice's held rows, so nothing is re-ordered when even that one is small.
  if (most < chainSmallRows) {
    return keep(fmt::format("every table is under {} rows, which is small enough to read in any order",
                            chainSmallRows));
  }
  // Starting at side 0 with a strict comparison means a tie leaves the written FROM in place.
  size_t f = 0;
  for (size_t i = 1; i < n; ++i) {
    if (betterThan(cost[i], cost[f])) f = i;
  }
  stats.ChainOrderAsWrittenCost = static_cast<double>(cost[0].total);
  stats.ChainOrderCost = static_cast<double>(cost[f].total);
  const double m = joinCostMargin;
  if (f != 0) {
    // stays is about f, the cheaper side, and not about the written order. Fitting the row limit
    // settles it outright; otherwise f must win by the margin m, first on total, then on held
    // rows. If m were 1.5, totals of 300 against 180 would move the FROM (300 > 270), while 300
    // against 250 would leave it to the held rows.
    bool stays;
    if (cost[f].fits != cost[0].fits) {
      stays = cost[f].fits;
    } else if (static_cast<double>(cost[0].total) > m * static_cast<double>(cost[f].total)) {
      stays = true;
    } else if (static_cast<double>(cost[f].total) > m * static_cast<double>(cost[0].total)) {
      stays = false;
    } else {
      stays = static_cast<double>(cost[0].hashRows) > m * static_cast<double>(cost[f].hashRows);
    }
    // Going back to side 0 doesn't end the planning: its steps may still be folded in a better
    // order below.
    if (!stays) {
      f = 0;
      stats.ChainOrderCost = static_cast<double>(cost[0].total);
    }
  }
  const std::vector<size_t> order = star->spokeOrder(f);
  const auto& alias = [&](size_t i) -> const std::string& { return star->sides[i].Alias; };
  // Ascending spokes around side 0 are the written order, so a rewrite would change nothing.
  if (f == 0 && std::is_sorted(order.begin(), order.end())) {
    // g becomes the best side other than 0, for the message only; 0 means none picked yet, so side
    // 1 is taken first.
    size_t g = 0;
    for (size_t i = 1; i < n; ++i) {
      if (g == 0 || betterThan(cost[i], cost[g])) g = i;
    }
    return keep(fmt::format("{} is already the table to read FROM (~{} records, against ~{} from {}), and its steps "
                            "are already in order",
                            alias(0), cost[0].total, cost[g].total, alias(g)));
  }
  // The reasons below are tested in the same sequence as the decision above, so the text names the
  // rule that won.
  JoinSpec out = star->rewriteOrder(f, order, spec);
  stats.ChainFromAlias = alias(f);
  if (f == 0) {
    stats.ChainOrderWhy = fmt::format(
        "{} is the table to read FROM, and folding its steps smallest first carries fewer rows between them",
        alias(0));
  } else if (cost[0].fits != cost[f].fits) {
    stats.ChainOrderWhy = fmt::format(
        "the chain as written would hold ~{} rows, more than one join may, and reading FROM {} holds ~{}",
        cost[0].hashRows, alias(f), cost[f].hashRows);
  } else if (static_cast<double>(cost[0].total) > m * static_cast<double>(cost[f].total)) {
    stats.ChainOrderWhy = fmt::format(
        "reading FROM {} touches ~{} records against ~{} FROM {}, because {}'s {} keys narrow each other table's "
        "read",
        alias(f), cost[f].total, cost[0].total, alias(0), alias(f), std::min(probeMaxKeys, cost[f].streamRows));
  } else {
    stats.ChainOrderWhy = fmt::format(
        "no order reads less -- every table is read once and no index narrows one -- so the chain streams the "
        "largest: reading FROM {} holds ~{} rows against {}'s ~{}",
        alias(f), cost[f].hashRows, alias(0), cost[0].hashRows);
  }
  return out;
}

}  // namespace rovel::db
