/*
 * Runs the statements that define tables, indexes and materialized views, turning each into calls
 * to the server and answering with a Result that holds only a note. Most of the logic is in the
 * checks made beforehand. A primary key is compared with the one the table already declares, and
 * the SELECT of a view is translated into a ViewSpec, refusing what a view cannot keep up to date.
 * That translation makes no server call, so a refused view leaves the server untouched.
 */
#include "repl/exec/define.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/format.h"
#include "repl/exec/agg/aggproj.h"
#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/frame.h"

namespace repl {

namespace dbrpc = rovel::dbrpc;

namespace {

std::string joined(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ", ")); }

// Callers wrap the error in std::unexpected themselves, which lets the same helper serve every
// Result and Status type here.
base::Error fail(std::string msg) { return base::Error::New(std::move(msg)); }

Result noteResult(std::string note) {
  Result r;
  r.Note = std::move(note);
  return r;
}

}  // namespace

// ---- Client calls of the declared primary key ----

// ---- Tables ----

bool samePrimaryKey(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Columns are compared position by position without regard to case: (Owner, Id) equals (owner,
  // id) but not (Id, Owner).
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (!base::AsciiEqualFold(a[i], b[i])) return false;
  return true;
}

// Sets the key only on a table that declares none. Repeating the same key succeeds without a
// write, so the same CREATE TABLE can be run again, and a different key is refused because stored
// rows keep the keys they were written under.
base::Status Executor::applyPrimaryKey(const Statement& s) {
  // A statement without a key clause makes no server call here and leaves any declared key alone.
  if (s.PrimaryKey.empty()) return {};
  VELMAR_ASSIGN_OR_RETURN(auto declared, PrimaryKey(c, ctx(), s.Table));
  if (declared.empty()) return SetPrimaryKey(c, ctx(), s.Table, s.PrimaryKey);
  if (samePrimaryKey(declared, s.PrimaryKey)) return {};
  return std::unexpected(fail(fmt::format(
      "table {} already declares PRIMARY KEY ({}); CREATE TABLE will not change it to ({}). Use ALTER TABLE {} "
      "DROP PRIMARY KEY then ADD PRIMARY KEY (...), and note that rows already stored keep the keys they were "
      "written under",
      s.Table, joined(declared), joined(s.PrimaryKey), s.Table)));
}

// The create call has to come first, because the key is then read and set on the table by name. An
// error from the key step is returned after the create call has already succeeded.
base::Result<Result> Executor::execCreateTable(const Statement& s) {
  if (s.InMemory) {
    VELMAR_TRY(dbrpc::CreateTableInMemory(c, ctx(), s.Table));
  } else {
    VELMAR_TRY(dbrpc::CreateTable(c, ctx(), s.Table));
  }
  VELMAR_TRY(applyPrimaryKey(s));
  // The note is rebuilt from the parsed statement, for example "CREATE TABLE jobs MEMORY PRIMARY
  // KEY (Owner, Id)".
  std::string note = "CREATE TABLE " + s.Table;
  if (s.InMemory) note += " MEMORY";
  if (!s.PrimaryKey.empty()) note += " PRIMARY KEY (" + joined(s.PrimaryKey) + ")";
  return noteResult(std::move(note));
}

base::Result<Result> Executor::execDropTable(const Statement& s) {
  VELMAR_TRY(dbrpc::DropTable(c, ctx(), s.Table));
  return noteResult("DROP TABLE " + s.Table);
}

// ---- Indexes ----

base::Result<Result> Executor::execCreateIndex(const Statement& s) {
  // Any kind other than text or categorical, including none at all, asks for a value index.
  const char* action = s.IndexKind == "text"          ? "index.add.text"
                       : s.IndexKind == "categorical" ? "index.add.categorical"
                                                      : "index.add.value";
  VELMAR_ASSIGN_OR_RETURN(auto reply, dbrpc::AdminTable(c, ctx(), s.Table, action, s.Columns));
  return noteResult(std::move(reply));
}

base::Result<Result> Executor::execDropIndex(const Statement& s) {
  // Only text indexes have a drop action of their own; the other kinds share index.drop.
  const char* action = s.IndexKind == "text" ? "index.drop.text" : "index.drop";
  VELMAR_ASSIGN_OR_RETURN(auto reply, dbrpc::AdminTable(c, ctx(), s.Table, action, s.Columns));
  return noteResult(std::move(reply));
}

// ---- Materialized views ----

base::Result<std::string> viewAggFunc(std::string_view name) {
  // Accepts the name in any case and returns the lower-case form that goes into the metric. The
  // match is on the whole name, so a variant such as COUNT DISTINCT ends in the unsupported error.
  const std::string upper = base::AsciiUpper(name);
  if (upper == "COUNT") return std::string("count");
  if (upper == "SUM") return std::string("sum");
  if (upper == "AVG") return std::string("avg");
  if (upper == "MIN" || upper == "MAX")
    return std::unexpected(
        fail(upper +
             " is not supported in a materialized view: the change stream has no before-image, so it cannot be "
             "maintained on delete; use COUNT, SUM, or AVG"));
  return std::unexpected(fail("unsupported aggregate " + base::Quote(name) + " in a materialized view"));
}

// The order of the columns does not matter: the sizes must agree and each projected group must be
// found among the GROUP BY terms.
base::Status groupsMatchGroupBy(const std::vector<dbrpc::ViewGroup>& groups, const std::vector<std::string>& groupBy) {
  if (groups.size() != groupBy.size())
    return std::unexpected(fail("every non-aggregate column must appear in GROUP BY and vice versa"));
  for (const auto& g : groups) {
    // A time bucket is looked up under its canonical key, built from attribute and width, and a
    // plain column under its name. The comparison below is exact, case included.
    const std::string key = g.BucketWidth > 0 ? canonicalBucketKey(g.Attr, g.BucketWidth) : g.Attr;
    bool found = false;
    for (const auto& t : groupBy) found = found || t == key;
    if (!found) return std::unexpected(fail("column " + base::Quote(g.Attr) + " is projected but not in GROUP BY"));
  }
  return {};
}

// Builds the text kept with the view from the parsed parts, listing each item by its heading, so
// spacing and keyword case of the typed statement are not preserved.
std::string renderViewSelect(const Statement& sel) {
  std::vector<std::string> heads;
  heads.reserve(sel.Items.size());
  for (const auto& it : sel.Items) heads.push_back(it.Header());
  const std::string table = sel.From.empty() ? std::string() : sel.From.front().Table;
  return "SELECT " + joined(heads) + " FROM " + table + " GROUP BY " + joined(sel.GroupBy);
}

// Checks the shape of the SELECT first, then sorts its items into groups and metrics, and finally
// fills in the limits. The order matters: later steps call From.front() and rely on the early
// check that a FROM table exists.
base::Result<dbrpc::ViewSpec> viewSpecFromSelect(const Statement& s) {
  const Statement* sel = s.ViewSelect.get();
  if (sel == nullptr || sel->Kind != StmtSelect || sel->IsSetOp())
    return std::unexpected(fail("a materialized view must be defined by a SELECT"));
  if (sel->From.empty() || sel->From.front().Table.empty() || sel->From.front().Derived)
    return std::unexpected(fail("a materialized view requires a FROM table"));
  // The server maintains a view from one table's change stream: a join, a
  // past instant or a subquery would be dropped from the view without a word.
  if (sel->IsJoin() || sel->From.size() > 1)
    return std::unexpected(fail("a materialized view is defined over one table; it cannot use a JOIN"));
  if (!sel->AsOf.empty())
    return std::unexpected(fail("a materialized view follows its table's changes; it cannot use AS OF"));
  if (!sel->Subqueries.empty())
    return std::unexpected(fail("a materialized view does not support subqueries"));
  if (sel->GroupBy.empty()) return std::unexpected(fail("a materialized view requires GROUP BY"));
  // A Limit of 0 is read as no LIMIT clause.
  if (!sel->Where.empty() || !sel->WhereRaw.empty() || !sel->OrderBy.empty() || sel->Limit != 0)
    return std::unexpected(fail("a materialized view SELECT may not use WHERE, ORDER BY, or LIMIT"));
  VELMAR_TRY(rejectAggExprs(sel->Items, "a materialized view"));
  if (!sel->Having.empty())
    return std::unexpected(fail("a materialized view does not support HAVING; filter when querying the view instead"));

  dbrpc::ViewSpec spec;
  for (const auto& it : sel->Items) {
    if (it.Star) return std::unexpected(fail("SELECT * is not allowed in a materialized view; project explicit columns"));
    if (it.IsAggregate()) {
      VELMAR_ASSIGN_OR_RETURN(auto func, viewAggFunc(it.Agg));
      // A metric carries only its function and argument: a filter would be
      // lost, and the view would count what the statement excludes.
      if (!it.AggFilter.empty())
        return std::unexpected(fail("a materialized view does not support FILTER on an aggregate (" + it.Header() +
                                    "); aggregate every record, or filter when querying the view"));
      spec.Metrics.push_back(dbrpc::ViewMetric{std::move(func), it.Col, it.Header()});
    } else {
      // A width of 0 marks a plain column. The GROUP BY match and the grace and retention check
      // both recognise a bucket by a width above 0.
      spec.Groups.push_back(dbrpc::ViewGroup{it.Col, it.Header(), it.Bucket ? it.BucketWidth : 0});
    }
  }
  if (spec.Metrics.empty())
    return std::unexpected(fail("a materialized view requires at least one aggregate (COUNT, SUM, or AVG)"));
  // Has to wait until the loop is done, since it compares the complete list of groups.
  VELMAR_TRY(groupsMatchGroupBy(spec.Groups, sel->GroupBy));

  spec.BaseTable = sel->From.front().Table;
  // A missing or non-positive series limit becomes 10000.
  spec.Cardinality = s.ViewMaxSeries > 0 ? s.ViewMaxSeries : 10000;
  spec.SelectText = renderViewSelect(*sel);
  spec.Grace = s.ViewGrace;
  spec.Retention = s.ViewRetention;
  // Both settings need at least one bucketed group. A view grouped by Owner alone is refused if
  // either is above 0, while one that also groups by a time_bucket passes.
  if (spec.Grace > 0 || spec.Retention > 0) {
    bool bucketed = false;
    for (const auto& g : spec.Groups) bucketed = bucketed || g.BucketWidth > 0;
    if (!bucketed)
      return std::unexpected(fail(
          "WITH (grace/retention) applies only to a continuous aggregate (a view with a time_bucket GROUP BY)"));
  }
  return spec;
}

base::Result<Result> Executor::execCreateView(const Statement& s) {
  VELMAR_ASSIGN_OR_RETURN(auto spec, viewSpecFromSelect(s));
  VELMAR_TRY(dbrpc::CreateView(c, ctx(), s.ViewName, spec));
  return noteResult("CREATE MATERIALIZED VIEW " + s.ViewName);
}

base::Result<Result> Executor::execDropView(const Statement& s) {
  VELMAR_TRY(dbrpc::DropView(c, ctx(), s.ViewName));
  return noteResult("DROP MATERIALIZED VIEW " + s.ViewName);
}

}  // namespace repl
