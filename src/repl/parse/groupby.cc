// GROUP BY terms, select-list alias resolution, and the checks of a finished SELECT.
#include <algorithm>

#include "repl/exec/join/joinstore.h"
#include "repl/parse/parser.h"
#include "repl/parse/sql.h"
#include <unordered_set>

#include "rovel/collections/vm/compiler.h"
#include "rovel/parser/parser.h"

namespace repl {

// Collects GROUP BY terms as strings and checks the finished SELECT against them by comparing
// lower-case text. While parsing, a lone identifier is kept by name and other terms are captured
// as expressions or turned into canonical bucket keys. Afterwards resolveGroupAliases replaces
// select aliases with what they stand for, and validateSelect matches items to terms and has
// validateHaving check what HAVING reads. Lookups go through nameIndex, which is filled, sealed
// and only then searched. A SELECT DISTINCT is treated as a grouping by its own columns through
// effectiveGroupBy.
bool parser::groupTermIsExpr() const {
  const token& t = peek();
  if (t.kind != tokIdent || equalsFold(t.text, "CASE")) return true;
  return peekAheadOp() || peekAheadPunct('(');
}

// Reads at least one term and goes on only after a comma, so a trailing comma leads to another
// attempt to read a term.
base::Result<std::vector<std::string>> parser::parseGroupCols() {
  std::vector<std::string> terms;
  for (;;) {
    // Tested before groupTermIsExpr, which would take the name and its parenthesis for an ordinary
    // expression.
    if (isKeyword("TIME_BUCKET") && peekAheadPunct('(')) {
      VELMAR_ASSIGN_OR_RETURN(auto b, parseBucketCall());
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

// Agg marks an item that is itself one aggregate call; Aggs holds the calls found inside a larger
// expression. Either makes the item aggregated.
static bool noAgg(const SelectItem& it) { return it.Agg.empty() && it.Aggs.empty(); }

// Lower-case names with the position each came from, sorted by name and then by
// position, so that lookups stay O(log n) however wide the statement is and a few
// names cost one allocation.
class nameIndex {
 public:
  // The caller passes the name already in lower case, since lookups compare exactly.
  void add(std::string name, size_t at) { entries.emplace_back(std::move(name), at); }
  // Must run after the last add and before each or has: the binary search relies on sorted
  // entries. Pairs sort by name first and position second, which gives duplicates their position
  // order.
  void seal() { std::sort(entries.begin(), entries.end()); }
  bool empty() const { return entries.empty(); }
  // Calls f(position) for each entry of that name, in position order.
  template <typename F>
  bool each(const std::string& name, F&& f) const {
    // The comparison looks at the name alone, so the search lands on the first of several equal
    // names.
    auto it = std::lower_bound(entries.begin(), entries.end(), name,
                               [](const auto& e, const std::string& n) { return e.first < n; });
    bool any = false;
    for (; it != entries.end() && it->first == name; ++it) {
      f(it->second);
      any = true;
    }
    return any;
  }
  bool has(const std::string& name) const {
    return each(name, [](size_t) {});
  }

 private:
  std::vector<std::pair<std::string, size_t>> entries;
};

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

// An alias takes precedence over a column of the same name. Aggregated items are left out, so a
// term naming one of their aliases stays as it is. Each term is looked up once, and its
// replacement is not resolved again.
void resolveGroupAliases(Statement* s) {
  if (s->GroupBy.empty()) return;
  nameIndex byAlias;
  for (size_t i = 0; i < s->Items.size(); i++) {
    const SelectItem& it = s->Items[i];
    if (noAgg(it) && !it.Alias.empty()) byAlias.add(lower(it.Alias), i);
  }
  if (byAlias.empty()) return;
  byAlias.seal();
  for (auto& term : s->GroupBy) {
    const SelectItem* target = nullptr;
    byAlias.each(lower(term), [&](size_t i) {
      if (target == nullptr) target = &s->Items[i];  // the first item wins
    });
    if (target == nullptr) continue;
    // The order matters: an expression item also has a Col, which may hold only its source text,
    // so Expr is asked first. groupItemKey makes its choice in the same order, and a resolved term
    // therefore matches its item.
    if (target->Bucket) {
      term = canonicalBucketKey(target->Col, target->BucketWidth);
    } else if (!target->Expr.empty()) {
      term = target->Expr;
    } else {
      term = target->Col;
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
static nameIndex termIndex(const Statement& s) {
  nameIndex idx;
  for (size_t i = 0; i < s.GroupBy.size(); i++) idx.add(lower(s.GroupBy[i]), i);
  idx.seal();
  return idx;
}

// Looks for a selected expression that is also grouped by, through its text or its alias. An
// expression that merely appears in the select list does not count.
bool groupByHasExpr(const Statement& s) {
  if (s.GroupBy.empty()) return false;
  const auto idx = termIndex(s);
  for (const auto& it : s.Items) {
    if (!noAgg(it) || it.Expr.empty()) continue;
    if (idx.has(groupItemKey(it))) return true;
    if (!it.Alias.empty() && idx.has(lower(it.Alias))) return true;
  }
  return false;
}

// SELECT DISTINCT a, b yields {a, b}. The result is empty when there is nothing to group by this
// way: no DISTINCT, a HAVING, an aggregate, or a lone star, which names no columns.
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
  // 12 is the length of the prefix including its parenthesis, so a column called time_bucket_x
  // does not match.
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
  nameIndex allowed;
  for (const auto& term : s.GroupBy) {
    // Only presence is asked of this index, so the position is a plain 0.
    allowed.add(lower(term), 0);
    // A dotted group column is bound as a nested record, and HAVING reads its first
    // part as the attribute.
    if (const size_t dot = term.find('.'); dot != std::string::npos && dot > 0)
      allowed.add(lower(std::string_view(term).substr(0, dot)), 0);
  }
  for (const auto& it : s.Items) {
    if (!noAgg(it)) continue;
    allowed.add(lower(it.Col), 0);
    if (!it.Alias.empty()) allowed.add(lower(it.Alias), 0);
  }
  allowed.seal();
  std::vector<std::string> reads;
  if (s.IsJoin()) {
    // A join's references are alias.attribute selections, each read whole; a bare
    // name is left to the join planner, which refuses it as unqualified.
    for (auto& ref : joinExprRefs(s.Having))
      if (ref.find('.') != std::string::npos) reads.push_back(std::move(ref));
  } else {
    std::unordered_set<std::string> seen;
    rovel::vm::collectReads(tree->get(), seen, reads);
  }
  for (const auto& ref : reads) {
    const std::string l = lower(ref);
    // A name starting with __agg_ is the placeholder of an aggregate call, so HAVING COUNT(*) > 1
    // needs no grouped column.
    if (l.rfind("__agg_", 0) == 0) continue;
    if (allowed.has(l)) continue;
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
    if (!noAgg(it)) {
      aggItems++;
    } else if (it.Bucket) {
      bucketItems++;
    } else if (!it.Star) {
      plainItems++;
    }
  }
  const bool byBucket = bucketItems > 0 || groupByHasBucket(s);
  // With plain columns a term may be grouped by without being selected; a bucket or a grouped
  // expression requires all terms in the select list.
  const bool needAllSelected = byBucket || groupByHasExpr(s);
  if (byBucket && s.GroupBy.empty()) return fail("time_bucket(...) requires a matching GROUP BY");
  if (!s.GroupBy.empty()) {
    VELMAR_TRY(validateHaving(s));
    const auto idx = termIndex(s);
    // One flag per GROUP BY position. A term written twice has both flags set by one item, since
    // each visits all positions of a name.
    std::vector<bool> marked(s.GroupBy.size(), false);
    for (const auto& it : s.Items) {
      if (!noAgg(it)) continue;
      if (it.Star) return fail("`*` cannot be used with GROUP BY");
      bool matched = false;
      auto mark = [&](const std::string& k) {
        if (idx.each(k, [&](size_t i) { marked[i] = true; })) matched = true;
      };
      mark(groupItemKey(it));
      if (!it.Alias.empty()) mark(lower(it.Alias));
      if (!matched) {
        if (it.Bucket) return fail("time_bucket({}, ...) must appear in GROUP BY", it.Col);
        return fail("column {} must appear in GROUP BY or be used in an aggregate", q(it.Col));
      }
    }
    // If GROUP BY has a plain column and a bucket but only the bucket is selected, marked is
    // {false, true} and the column is refused.
    if (needAllSelected) {
      for (size_t i = 0; i < marked.size(); i++)
        if (!marked[i])
          return fail("GROUP BY term {} must also be selected when grouping by time_bucket or an expression",
                      q(lower(s.GroupBy[i])));
    }
    return {};
  }
  // SELECT a, COUNT(*) counts one plain and one aggregate item and is refused here.
  if (aggItems > 0 && plainItems > 0) return fail("cannot mix aggregates with plain columns without GROUP BY");
  if (!s.Having.empty() && plainItems > 0) return fail("cannot use HAVING with plain columns without GROUP BY");
  return validateHaving(s);
}

}  // namespace repl
