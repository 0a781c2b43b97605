// GROUP BY terms, select-list alias resolution, and the checks of a finished SELECT.
#include <algorithm>

#include "repl/parser.h"
#include "repl/sql.h"
#include <unordered_map>
#include <unordered_set>

#include "rovel/collections/vm/compiler.h"
#include "rovel/parser/parser.h"

namespace repl {

// Peeks without consuming. A token that is not an identifier, or the word CASE, starts an
// expression. Any other name does so only when an operator or an opening parenthesis follows, so
// `a` alone is a name while `a + 1` and `f(a)` are expressions.
bool parser::groupTermIsExpr() const {
  const token& t = peek();
  if (t.kind != tokIdent || equalsFold(t.text, "CASE")) return true;
  return peekAheadOp() || peekAheadPunct('(');
}

// Needs at least one term, and leaves the first token that is not a comma for the caller. A
// trailing comma therefore goes on to parse another term.
base::Result<std::vector<std::string>> parser::parseGroupCols() {
  std::vector<std::string> terms;
  for (;;) {
    // This test has to come before groupTermIsExpr, which is also true for a name followed by a
    // parenthesis and would capture the bucket call as an ordinary expression.
    if (isKeyword("TIME_BUCKET") && peekAheadPunct('(')) {
      VELMAR_ASSIGN_OR_RETURN(auto b, parseBucketCall());
      // groupItemKey builds the key of a selected bucket with the same function, so term and item
      // can be compared as text. Those comparisons lower-case the term but not the item's key, so
      // they rely on the canonical form being lower case.
      terms.push_back(canonicalBucketKey(b.col, b.width));
    } else if (groupTermIsExpr()) {
      std::vector<AggCall> dropped;
      auto c = captureExpr(stopAt::groupTerm, &dropped);
      if (!c) return wrap("GROUP BY", c.error());
      terms.push_back(std::move(c->text));
    } else {
      VELMAR_ASSIGN_OR_RETURN(auto id, parseIdent());
      terms.emplace_back(id);
    }
    if (!atPunct(',')) return terms;
    pos++;
  }
}

static bool noAgg(const SelectItem& it) { return it.Agg.empty() && it.Aggs.empty(); }

// Folds ASCII letters only; other bytes must be identical.
static bool equalFoldBoth(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Rewrites GroupBy in place, replacing a term that names an alias with what the alias stands for.
// Each term is looked up once, so with `a AS b, b AS a` the term `b` becomes `a` and is not
// followed further. An alias wins over a column of the same name.
void resolveGroupAliases(Statement* s) {
  if (s->GroupBy.empty()) return;
  // The first alias target of each lower-case alias; a map keeps this linear in the
  // number of terms and items.
  std::unordered_map<std::string, const SelectItem*> byAlias;
  // The map points into Items, which must not be resized while it is in use; the loop below
  // changes only GroupBy. Aliases of aggregates are left out, so a term naming one stays as
  // written.
  for (const auto& it : s->Items)
    if (noAgg(it) && !it.Alias.empty()) byAlias.emplace(lower(it.Alias), &it);
  if (byAlias.empty()) return;
  for (auto& term : s->GroupBy) {
    auto found = byAlias.find(lower(term));
    if (found == byAlias.end()) continue;
    const SelectItem& it = *found->second;
    // The order bucket, expression, column is the same as in groupItemKey. Keep the two in step,
    // or a resolved term will no longer match its own item.
    if (it.Bucket) {
      term = canonicalBucketKey(it.Col, it.BucketWidth);
    } else if (!it.Expr.empty()) {
      term = it.Expr;
    } else {
      term = it.Col;
    }
  }
}

std::string groupItemKey(const SelectItem& item) {
  if (item.Bucket) return canonicalBucketKey(item.Col, item.BucketWidth);
  if (!item.Expr.empty()) return lower(item.Expr);
  return lower(item.Col);
}

bool groupItemMatches(std::string_view term, const SelectItem& item) {
  const std::string t = lower(term);
  if (t == groupItemKey(item)) return true;
  return !item.Alias.empty() && t == lower(item.Alias);
}

// The lower-case GROUP BY terms, each mapped to the positions where it stands.
static std::unordered_map<std::string, std::vector<size_t>> termIndex(const Statement& s) {
  std::unordered_map<std::string, std::vector<size_t>> idx;
  // Repeated terms keep all their positions: `GROUP BY a, A` gives `a` the positions 0 and 1.
  for (size_t i = 0; i < s.GroupBy.size(); i++) idx[lower(s.GroupBy[i])].push_back(i);
  return idx;
}

// Goes by the select items rather than the spelling of the terms: true once a term equals the key
// or alias of a computed item without aggregates.
bool groupByHasExpr(const Statement& s) {
  if (s.GroupBy.empty()) return false;
  const auto idx = termIndex(s);
  for (const auto& it : s.Items) {
    if (!noAgg(it) || it.Expr.empty()) continue;
    if (idx.count(groupItemKey(it)) > 0) return true;
    if (!it.Alias.empty() && idx.count(lower(it.Alias)) > 0) return true;
  }
  return false;
}

// Without GROUP BY, a DISTINCT over non-aggregate items is treated as grouping by them: `SELECT
// DISTINCT a, b` yields `a, b`. HAVING, an aggregate or a lone star gives an empty list instead.
std::vector<std::string> effectiveGroupBy(const Statement& s) {
  if (!s.GroupBy.empty()) return s.GroupBy;
  if (s.Distinct && s.Having.empty()) {
    bool agg = false;
    for (const auto& it : s.Items) agg = agg || !noAgg(it);
    const bool loneStar = s.Items.size() == 1 && s.Items[0].Star;
    if (!agg && !loneStar) {
      std::vector<std::string> cols;
      cols.reserve(s.Items.size());
      for (const auto& it : s.Items) cols.push_back(it.Col);
      return cols;
    }
  }
  return {};
}

bool distinctHasExpr(const Statement& s) {
  if (!s.GroupBy.empty() || effectiveGroupBy(s).empty()) return false;
  for (const auto& it : s.Items)
    if (!it.Expr.empty()) return true;
  return false;
}

bool computedGroupKey(const Statement& s) { return groupByHasExpr(s) || distinctHasExpr(s); }

bool groupByHasBucket(const Statement& s) {
  // Terms are plain strings, so a bucket is recognised by its 12-character prefix, in any letter
  // case.
  for (const auto& term : s.GroupBy)
    if (term.size() >= 12 && equalFoldBoth(std::string_view(term).substr(0, 12), "time_bucket("))
      return true;
  return false;
}

base::Status validateHaving(const Statement& s) {
  if (s.Having.empty()) return {};
  // Parsed and read as the compiled query would be (compiling cannot fail and adds
  // nothing the check needs): the same error, the same attributes read.
  auto tree = rovel::parser::ParseExpr(s.Having);
  if (!tree) return wrap("HAVING is not a valid expression", tree.error());
  // A join's references are attributes of its table aliases; their check comes with
  // the join planner, which knows how to resolve them.
  if (s.IsJoin()) return {};
  // Names HAVING may read: the GROUP BY terms plus the columns and aliases of items without
  // aggregates. With `SELECT a AS x, count(*) ... GROUP BY a`, both `a` and `x` pass and `b` is
  // refused.
  std::unordered_set<std::string> allowed;
  for (const auto& term : s.GroupBy) allowed.insert(lower(term));
  for (const auto& it : s.Items) {
    if (!noAgg(it)) continue;
    allowed.insert(lower(it.Col));
    if (!it.Alias.empty()) allowed.insert(lower(it.Alias));
  }
  std::unordered_set<std::string> seen;
  std::vector<std::string> reads;
  rovel::vm::collectReads(tree->get(), seen, reads);
  for (const auto& ref : reads) {
    const std::string l = lower(ref);
    // Searching backwards from position 0 is a starts-with test. References with this prefix pass
    // without being in the allowed set.
    if (l.rfind("__agg_", 0) == 0) continue;
    if (allowed.count(l) > 0) continue;
    return fail(
        "HAVING: {} is neither a GROUP BY column nor inside an aggregate (did you mean WHERE, which "
        "filters rows before grouping?)",
        q(ref));
  }
  return {};
}

base::Status validateSelect(const Statement& s) {
  VELMAR_TRY(validateWindow(s));
  VELMAR_TRY(validateAggArgs(s));
  size_t aggItems = 0, bucketItems = 0, plainItems = 0;
  for (const auto& it : s.Items) {
    // An item is counted at most once. An expression without an aggregate counts as plain, and a
    // star without one is not counted.
    if (!noAgg(it)) {
      aggItems++;
    } else if (it.Bucket) {
      bucketItems++;
    } else if (!it.Star) {
      plainItems++;
    }
  }
  const bool byBucket = bucketItems > 0 || groupByHasBucket(s);
  const bool needAllSelected = byBucket || groupByHasExpr(s);
  // With no GROUP BY terms, byBucket can only come from a selected bucket.
  if (byBucket && s.GroupBy.empty()) return fail("time_bucket(...) requires a matching GROUP BY");
  if (!s.GroupBy.empty()) {
    VELMAR_TRY(validateHaving(s));
    const auto idx = termIndex(s);
    std::vector<bool> marked(s.GroupBy.size(), false);
    for (const auto& it : s.Items) {
      if (!noAgg(it)) continue;
      if (it.Star) return fail("`*` cannot be used with GROUP BY");
      bool matched = false;
      // Marks all positions of a repeated term; otherwise the second copy would be reported below
      // as not selected.
      auto mark = [&](const std::string& k) {
        auto found = idx.find(k);
        if (found == idx.end()) return;
        for (size_t i : found->second) marked[i] = true;
        matched = true;
      };
      mark(groupItemKey(it));
      // Runs even when the key already matched, so `a AS x` covers both terms of `GROUP BY a, x`.
      if (!it.Alias.empty()) mark(lower(it.Alias));
      if (!matched) {
        if (it.Bucket) return fail("time_bucket({}, ...) must appear in GROUP BY", it.Col);
        return fail("column {} must appear in GROUP BY or be used in an aggregate", q(it.Col));
      }
    }
    // Plain grouping may leave a term unselected, as in `SELECT a ... GROUP BY a, b`. Once a
    // bucket or computed key is involved, the same omission is an error.
    if (needAllSelected) {
      for (size_t i = 0; i < marked.size(); i++)
        if (!marked[i])
          return fail("GROUP BY term {} must also be selected when grouping by time_bucket or an expression",
                      q(lower(s.GroupBy[i])));
    }
    return {};
  }
  // Reached only without GROUP BY, where a plain column next to an aggregate has no single value
  // per result row.
  if (aggItems > 0 && plainItems > 0) return fail("cannot mix aggregates with plain columns without GROUP BY");
  if (!s.Having.empty() && plainItems > 0) return fail("cannot use HAVING with plain columns without GROUP BY");
  return validateHaving(s);
}

}  // namespace repl
