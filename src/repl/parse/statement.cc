/*
 * Turns parsed statements into text, either as short names for statement and subquery kinds or as
 * a complete listing of a statement's fields. The listing is built by one recursive walk: each
 * nested statement is visited with a longer path prefix, and every helper appends to the same
 * string, so the order of the calls is the order of the lines. Most fields at zero or empty are
 * left out, so a missing line stands for that value. The statement names are looked up by position
 * and depend on the numeric order of the kinds.
 */
#include "repl/parse/statement.h"

#include "base/format.h"
#include "rovel/ast/ast.h"

namespace repl {

// A kind added to the enum needs its name at the same position in the table. One added after
// StmtAdoptSchedules also needs the range check moved, or it is reported as unknown.
std::string StatementKindName(const Statement& s) {
  // Indexed by kind; INSERT's name depends on its source.
  static constexpr const char* kNames[] = {
      "a SELECT",   "",          "an UPDATE",   "a DELETE",     "CREATE TABLE",
      "ALTER TABLE", "DROP TABLE", "CREATE INDEX", "DROP INDEX",   "MATCH",
      "WATCH",      "CREATE MATERIALIZED VIEW", "DROP MATERIALIZED VIEW", "BEGIN", "COMMIT",
      "ROLLBACK",   "EXPLAIN",   "CREATE SCHEDULE", "DROP SCHEDULE", "ADOPT SCHEDULES"};
  // Decided before the table is read, because the entry for this kind is empty. A statement with
  // `Source` set takes its rows from a SELECT.
  if (s.Kind == StmtInsert) return s.Source ? "INSERT ... SELECT" : "INSERT ... VALUES";
  // Keeps a value outside the enum from reading past either end of the table.
  if (s.Kind < 0 || s.Kind > StmtAdoptSchedules) return "an unknown statement";
  return kNames[s.Kind];
}

// Supplies the words used in error messages. The pointers refer to string literals, so callers
// need not copy or free them. EXISTS is the default, which also covers a value with no case of its
// own.
const char* SubqueryKindString(SubqueryKind k) {
  switch (k) {
    case SubNotExists: return "NOT EXISTS";
    case SubIn: return "IN";
    case SubNotIn: return "NOT IN";
    case SubScalar: return "a scalar subquery";
    default: return "EXISTS";
  }
}

namespace {

// Writes "path value" lines for the fields that differ from their zero value.
struct dumper {
  // Shared by every method and only ever appended to, so moving a call below changes the order of
  // the output.
  std::string out;

  void line(const std::string& path, std::string_view value) {
    out += path;
    out += ' ';
    out += value;
    out += '\n';
  }
  // An empty string writes nothing, so the listing does not tell an empty field from one that was
  // not set.
  void str(const std::string& path, const std::string& v) {
    if (!v.empty()) line(path, base::Quote(v));
  }
  void boolean(const std::string& path, bool v) {
    if (v) line(path, "true");
  }
  // Enum fields pass through here too, so one whose number is 0 leaves no line.
  void integer(const std::string& path, int64_t v) {
    if (v != 0) line(path, std::to_string(v));
  }
  void real(const std::string& path, double v) {
    if (v != 0) {
      std::string t;
      rovel::ast::AppendRealG(t, v);
      line(path, t);
    }
  }
  // Unlike str, this writes a line for every element, even an empty one, so the indexes have no
  // gaps and the length of the list can be read off.
  void strs(const std::string& path, const std::vector<std::string>& v) {
    for (size_t i = 0; i < v.size(); i++) line(path + "[" + std::to_string(i) + "]", base::Quote(v[i]));
  }
  // Builds the path of one element: `at("Items", 2)` gives `Items[2]`.
  static std::string at(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

  void agg(const std::string& p, const AggCall& a) {
    str(p + ".Func", a.Func);
    str(p + ".Arg", a.Arg);
    str(p + ".Filter", a.Filter);
    boolean(p + ".ArgExpr", a.ArgExpr);
    real(p + ".Param", a.Param);
  }
  // Here `p` is a complete path with no trailing dot, so each field adds its own, as in
  // `Items[0].Col`.
  void item(const std::string& p, const SelectItem& it) {
    boolean(p + ".Star", it.Star);
    str(p + ".Agg", it.Agg);
    str(p + ".Col", it.Col);
    str(p + ".Alias", it.Alias);
    str(p + ".Expr", it.Expr);
    str(p + ".Window", it.Window);
    strs(p + ".WinPartition", it.WinPartition);
    // Window order terms hold items themselves, so item and order call each other. The recursion
    // ends when an item has no `WinOrder`.
    for (size_t i = 0; i < it.WinOrder.size(); i++) order(at(p + ".WinOrder", i), it.WinOrder[i]);
    str(p + ".AggFilter", it.AggFilter);
    boolean(p + ".AggArgExpr", it.AggArgExpr);
    real(p + ".AggParam", it.AggParam);
    for (size_t i = 0; i < it.Aggs.size(); i++) agg(at(p + ".Aggs", i), it.Aggs[i]);
    boolean(p + ".fromOrderBy", it.fromOrderBy);
    boolean(p + ".Bucket", it.Bucket);
    integer(p + ".BucketWidth", it.BucketWidth);
    boolean(p + ".BucketExpr", it.BucketExpr);
  }
  void order(const std::string& p, const OrderTerm& t) {
    item(p + ".Item", t.Item);
    boolean(p + ".Desc", t.Desc);
  }
  // Here `p` is a prefix, either empty or already ending in a dot, so field names are added
  // directly. A derived table's name in the first FROM entry, for instance, gets the path
  // `From[0].Derived.Table`.
  void stmt(const std::string& p, const Statement& s) {
    // Written even when the kind is 0, unlike the other numbers, so every statement leaves at
    // least one line and a nested one is visible even if all else in it is empty.
    line(p + "Kind", std::to_string(s.Kind));
    if (s.Inner) stmt(p + "Inner.", *s.Inner);
    boolean(p + "Analyze", s.Analyze);
    str(p + "Table", s.Table);
    str(p + "IndexKind", s.IndexKind);
    boolean(p + "InMemory", s.InMemory);
    str(p + "ViewName", s.ViewName);
    if (s.ViewSelect) stmt(p + "ViewSelect.", *s.ViewSelect);
    integer(p + "ViewMaxSeries", s.ViewMaxSeries);
    integer(p + "ViewGrace", s.ViewGrace);
    integer(p + "ViewRetention", s.ViewRetention);
    if (s.Schedule) {
      // Marks that a schedule is present, even if each of its fields is empty and writes nothing.
      line(p + "Schedule", "{}");
      str(p + "Schedule.Name", s.Schedule->Name);
      integer(p + "Schedule.Every", s.Schedule->Every);
      str(p + "Schedule.EveryText", s.Schedule->EveryText);
      str(p + "Schedule.Body", s.Schedule->Body);
      if (s.Schedule->Inner) stmt(p + "Schedule.Inner.", *s.Schedule->Inner);
    }
    str(p + "MatchResource", s.MatchResource);
    str(p + "TargetWhere", s.TargetWhere);
    str(p + "Key", s.Key);
    strs(p + "MatchUsing", s.MatchUsing);
    boolean(p + "NoPreempt", s.NoPreempt);
    for (size_t i = 0; i < s.SetBranches.size(); i++) {
      const std::string b = at(p + "SetBranches", i);
      // A zero `Kind` and a false `All` leave no line; the branch then shows through the `Kind`
      // line of its nested statement.
      integer(b + ".Kind", s.SetBranches[i].Kind);
      boolean(b + ".All", s.SetBranches[i].All);
      if (s.SetBranches[i].Stmt) stmt(b + ".Stmt.", *s.SetBranches[i].Stmt);
    }
    for (size_t i = 0; i < s.From.size(); i++) {
      const std::string f = at(p + "From", i);
      str(f + ".Table", s.From[i].Table);
      str(f + ".Alias", s.From[i].Alias);
      if (s.From[i].Derived) stmt(f + ".Derived.", *s.From[i].Derived);
    }
    for (size_t i = 0; i < s.Joins.size(); i++) {
      const std::string j = at(p + "Joins", i);
      const JoinClause& jc = s.Joins[i];
      integer(j + ".Kind", jc.Kind);
      str(j + ".Table", jc.Table);
      str(j + ".Alias", jc.Alias);
      if (jc.Derived) stmt(j + ".Derived.", *jc.Derived);
      str(j + ".On", jc.On);
      // Bands are indexed within their join, which gives paths such as `Joins[0].Bands[1].Lo`.
      for (size_t k = 0; k < jc.Bands.size(); k++) {
        const std::string b = at(j + ".Bands", k);
        str(b + ".Attr", jc.Bands[k].Attr);
        str(b + ".Lo", jc.Bands[k].Lo);
        str(b + ".Hi", jc.Bands[k].Hi);
        str(b + ".Raw", jc.Bands[k].Raw);
      }
    }
    for (size_t i = 0; i < s.Items.size(); i++) item(at(p + "Items", i), s.Items[i]);
    boolean(p + "Distinct", s.Distinct);
    strs(p + "GroupBy", s.GroupBy);
    for (size_t i = 0; i < s.OrderBy.size(); i++) order(at(p + "OrderBy", i), s.OrderBy[i]);
    // A limit of 0 leaves no line.
    integer(p + "Limit", s.Limit);
    strs(p + "Columns", s.Columns);
    strs(p + "Values", s.Values);
    if (s.Source) stmt(p + "Source.", *s.Source);
    strs(p + "PrimaryKey", s.PrimaryKey);
    str(p + "AlterAction", s.AlterAction);
    for (size_t i = 0; i < s.Assignments.size(); i++) {
      const std::string a = at(p + "Assignments", i);
      str(a + ".Col", s.Assignments[i].Col);
      str(a + ".Expr", s.Assignments[i].Expr);
    }
    str(p + "Where", s.Where);
    // Elements keep their order in the vector. `Placeholder` ties a scalar subquery to the
    // condition text, where a name such as `__sub_0` stands for its value; kinds that filter rows
    // have none and leave that line out.
    for (size_t i = 0; i < s.Subqueries.size(); i++) {
      const std::string sq = at(p + "Subqueries", i);
      integer(sq + ".Kind", s.Subqueries[i].Kind);
      str(sq + ".Expr", s.Subqueries[i].Expr);
      str(sq + ".Raw", s.Subqueries[i].Raw);
      if (s.Subqueries[i].Inner) stmt(sq + ".Inner.", *s.Subqueries[i].Inner);
      str(sq + ".Placeholder", s.Subqueries[i].Placeholder);
    }
    str(p + "WhereRaw", s.WhereRaw);
    str(p + "TargetWhereRaw", s.TargetWhereRaw);
    str(p + "Qualify", s.Qualify);
    str(p + "Having", s.Having);
    for (size_t i = 0; i < s.HavingAggs.size(); i++) agg(at(p + "HavingAggs", i), s.HavingAggs[i]);
    str(p + "Since", s.Since);
    str(p + "AsOf", s.AsOf);
    boolean(p + "ReadDerived", s.ReadDerived);
  }
};

}  // namespace

// Starts with an empty prefix, so the outermost fields have bare names such as `Table`. The
// explicit move is needed because `out` is a member of a local object, and returning it plainly
// would copy the string.
std::string Dump(const Statement& s) {
  dumper d;
  d.stmt("", s);
  return std::move(d.out);
}

}  // namespace repl
