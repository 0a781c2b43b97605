// INSERT ... SELECT and ALTER TABLE. An INSERT ... SELECT is a grouped summary
// that the server computes and stores in one request, so everything that could
// make it store something other than what the SELECT says is refused here,
// before any request: a refused statement writes nothing. ALTER TABLE declares or
// removes the primary key the stored summaries are keyed by.
#include <fmt/format.h>

#include <charconv>
#include <unordered_map>

#include "base/ascii.h"
#include "base/format.h"
#include "repl/exec/agg/agg_calls.h"
#include "repl/exec/agg/aggfuncs.h"
#include "repl/exec/agg/aggproj.h"
#include "repl/exec/define.h"
#include "repl/exec/exec.h"
#include "repl/exec/rowstream.h"

namespace repl {

namespace {

base::Error fail(std::string msg) { return base::Error::New(std::move(msg)); }

std::string joined(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ", ")); }

// Whitespace counts as absent, so a HAVING, QUALIFY or AS OF text of spaces alone passes the
// checks below.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool asciiLetter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

Result noteResult(std::string note) {
  Result r;
  r.Note = std::move(note);
  return r;
}

}  // namespace

// ---- Checks made before any request ----

base::Status checkInsertSelectShape(const Statement& insert, const Statement& sel) {
  // The checks run in order and the first that fails gives the message, so INSERT INTO s SELECT
  // Owner FROM s ORDER BY Owner is refused for the shared table and not for its ORDER BY.
  // Reordering them changes which error a user sees.
  if (sel.Kind != StmtSelect) return std::unexpected(fail("INSERT ... SELECT requires a SELECT"));
  if (sel.Table.empty()) return std::unexpected(fail("INSERT ... SELECT requires a FROM table"));
  // The comparison folds ASCII case, so reading T while writing t is refused as one table.
  if (base::AsciiEqualFold(sel.Table, insert.Table))
    return std::unexpected(
        fail(fmt::format("INSERT ... SELECT cannot read and write the same table ({})", insert.Table)));
  if (sel.IsJoin()) return std::unexpected(fail("INSERT ... SELECT reads one table and does not support JOIN"));
  if (sel.Items.empty()) return std::unexpected(fail("INSERT ... SELECT requires a column list"));
  if (sel.Distinct)
    return std::unexpected(fail("INSERT ... SELECT does not support DISTINCT (GROUP BY the same columns instead)"));
  if (!blank(sel.Having))
    return std::unexpected(fail("INSERT ... SELECT does not support HAVING; it would change which rows are stored"));
  if (!blank(sel.Qualify)) return std::unexpected(fail("INSERT ... SELECT does not support QUALIFY"));
  if (!sel.OrderBy.empty())
    return std::unexpected(fail("INSERT ... SELECT does not support ORDER BY; stored rows have no order"));
  if (sel.Limit > 0) return std::unexpected(fail("INSERT ... SELECT does not support LIMIT"));
  if (!blank(sel.AsOf)) return std::unexpected(fail("INSERT ... SELECT does not support FOR SYSTEM_TIME AS OF"));
  // One aggregate or one grouping column is enough. SELECT COUNT(*) passes through its item,
  // SELECT Owner ... GROUP BY Owner passes through effectiveGroupBy, and a bare SELECT Owner has
  // neither.
  bool aggregated = false;
  for (const auto& it : sel.Items) aggregated = aggregated || it.GroupLevel();
  if (!aggregated && effectiveGroupBy(sel).empty())
    return std::unexpected(
        fail("INSERT ... SELECT runs a grouped summary and needs GROUP BY or an aggregate; a plain row copy is not "
             "supported (grouping every column would silently collapse duplicate rows)"));
  return {};
}

// The name must start with an ASCII letter or underscore and go on with those or digits. An empty
// name fails before the loop starts. The item serves the message alone, which shows its header in
// the suggested alias.
base::Status checkInsertColumnName(std::string_view name, const SelectItem& item) {
  bool ok = !name.empty() && (asciiLetter(name[0]) || name[0] == '_');
  for (size_t i = 1; ok && i < name.size(); i++) {
    const char ch = name[i];
    ok = asciiLetter(ch) || (ch >= '0' && ch <= '9') || ch == '_';
  }
  if (ok) return {};
  return std::unexpected(fail(fmt::format(
      "INSERT ... SELECT: {} is not a usable attribute name; give the column an alias (for example: {} AS <name>)",
      base::Quote(name), item.Header())));
}

// Stops at the first repeat and quotes both spellings as written. For a, B, b, A it stops at index
// 2, finds position 1 stored under the folded name, and reports B and b.
base::Status checkDistinctNames(const std::vector<std::string>& names) {
  // Lower-cased name to the position of its first spelling.
  std::unordered_map<std::string, size_t> seen;
  seen.reserve(names.size());
  for (size_t i = 0; i < names.size(); i++) {
    auto [it, fresh] = seen.emplace(base::AsciiLower(names[i]), i);
    if (!fresh)
      return std::unexpected(
          fail(fmt::format("INSERT ... SELECT: columns {} and {} are one attribute, so only one could be stored",
                           base::Quote(names[it->second]), base::Quote(names[i]))));
  }
  return {};
}

// Splits the select items into group columns and aggregates and builds the names in that same
// order: groups first, then aggregates, each in select order. With target list (total, who) and
// SELECT SUM(Cpus), Owner, the groups are [Owner] and the names come out as who, total.
base::Result<InsertSelectColumns> insertSelectColumns(const Statement& insert, const Statement& sel) {
  InsertSelectColumns out;
  std::vector<std::string> aggNames;
  for (size_t i = 0; i < sel.Items.size(); i++) {
    const SelectItem& it = sel.Items[i];
    // The target list applies by position and wins over an alias. An item past the end of the list
    // falls back to its own header.
    const std::string name =
        !insert.Columns.empty() && i < insert.Columns.size() ? insert.Columns[i] : it.Header();
    if (it.Star)
      return std::unexpected(fail(
          "INSERT ... SELECT does not support *; name the columns so each one has an attribute to be stored under"));
    if (!it.Window.empty()) return std::unexpected(fail("INSERT ... SELECT does not support window functions"));
    // Something like COUNT(*) + 1 passes the shape check, since that one asks just whether an
    // aggregate is there, so it has to be stopped here.
    if (!it.Aggs.empty())
      return std::unexpected(fail(fmt::format(
          "INSERT ... SELECT does not support an expression over aggregates ({}); store the aggregates and compute "
          "it when reading",
          it.Header())));
    VELMAR_TRY(checkInsertColumnName(name, it));
    if (it.IsAggregate()) {
      // Held apart until the loop ends, because an aggregate may stand before a group column in
      // the select list while its name must follow all the group names.
      aggNames.push_back(name);
      continue;
    }
    GroupCol g;
    g.Attr = it.Col;
    g.BucketWidth = it.Bucket ? it.BucketWidth : 0;
    // Expr is filled when the group key is computed and stays empty for a plain attribute.
    // time_bucket(Ts - 60, '1m') gives width 60 with Expr "Ts - 60", while time_bucket(Ts, '1h')
    // gives width 3600 and no Expr.
    if (!it.Expr.empty()) {
      g.Expr = it.Expr;
    } else if (it.Bucket && it.BucketExpr) {
      g.Expr = it.Col;
    }
    out.Groups.push_back(std::move(g));
    out.Names.push_back(name);
  }
  // No value counts as no aggregates, which is right for SELECT Owner ... GROUP BY Owner. If the
  // items did include aggregates, the size comparison that follows refuses the statement, so names
  // and calls cannot slip out of step.
  out.Aggs = aggSpecsFor(sel).value_or(std::vector<AggSpec>{});
  if (out.Aggs.size() != aggNames.size())
    return std::unexpected(fail(fmt::format("INSERT ... SELECT: {} aggregate columns but {} aggregate calls",
                                            aggNames.size(), out.Aggs.size())));
  out.Names.insert(out.Names.end(), aggNames.begin(), aggNames.end());
  VELMAR_TRY(checkDistinctNames(out.Names));
  return out;
}

// ---- Statements ----

base::Result<Result> Executor::execInsertSelect(const Statement& s) {
  // Source must be set, as it is dereferenced before any check.
  const Statement& sel = *s.Source;
  // The server runs it on its own tables: through the consensus group it
  // would change one member only.
  if (applyBatch)
    return std::unexpected(base::Error::New(
        "INSERT ... SELECT cannot be sent through the consensus group (-consistent); write the rows with INSERT "
        "... VALUES"));
  VELMAR_TRY(checkInsertSelectShape(s, sel));
  VELMAR_ASSIGN_OR_RETURN(auto cols, insertSelectColumns(s, sel));
  // Both checks have passed by now, and this call is the statement's one write. The count it
  // returns becomes both Affected and the note.
  VELMAR_ASSIGN_OR_RETURN(int64_t n, aggs().InsertSelect(ctx(), s.Table, sel.Table, constraintOf(sel.Where),
                                                         cols.Groups, cols.Aggs, cols.Names));
  Result r;
  r.Affected = n;
  r.Note = fmt::format("INSERT {}", n);
  return r;
}

base::Result<Result> Executor::execAlterTable(const Statement& s) {
  if (!tableExists(s.Table)) return std::unexpected(fail("no such table: " + s.Table));
  // The declared key is read before the action is looked at, since both actions depend on it. An
  // unknown action therefore still costs this read, and a failed read ends the statement with
  // nothing changed.
  VELMAR_ASSIGN_OR_RETURN(auto declared, PrimaryKey(c, ctx(), s.Table));
  if (s.AlterAction == "add-primary-key") {
    // Declaring the same key again succeeds without a write, so the statement can be repeated. A
    // different key is refused instead of being replaced.
    if (!declared.empty()) {
      if (samePrimaryKey(declared, s.PrimaryKey))
        return noteResult(
            fmt::format("ALTER TABLE {}: PRIMARY KEY ({}) already declared", s.Table, joined(declared)));
      return std::unexpected(fail(fmt::format(
          "table {} already declares PRIMARY KEY ({}); DROP PRIMARY KEY first if you mean to change it to ({})",
          s.Table, joined(declared), joined(s.PrimaryKey))));
    }
    // The key is stored before the rows are counted. A count that fails after that just leaves the
    // note shorter, because reporting an error would suggest the key was not set.
    VELMAR_TRY(SetPrimaryKey(c, ctx(), s.Table, s.PrimaryKey));
    std::string note = fmt::format("ALTER TABLE {} ADD PRIMARY KEY ({})", s.Table, joined(s.PrimaryKey));
    // The key only applies to rows written from now on; say so when there are any.
    if (auto n = rowCount(s.Table); n && *n > 0)
      note += fmt::format(
          "; {} existing row(s) keep the keys they were written under, so a roll-up will write beside them rather "
          "than replace them",
          *n);
    return noteResult(std::move(note));
  }
  if (s.AlterAction == "drop-primary-key") {
    if (declared.empty()) return std::unexpected(fail(fmt::format("table {} declares no primary key", s.Table)));
    // An empty attribute list is what removes the key.
    VELMAR_TRY(SetPrimaryKey(c, ctx(), s.Table, {}));
    return noteResult(fmt::format("ALTER TABLE {} DROP PRIMARY KEY (was {})", s.Table, joined(declared)));
  }
  return std::unexpected(fail(fmt::format("unsupported ALTER TABLE action {}", base::Quote(s.AlterAction))));
}

// Asks for COUNT(*) over the whole table, with constraint "true" and no groups, on each call;
// nothing is cached.
base::Result<int64_t> Executor::rowCount(std::string_view table) {
  AggSpec count;
  count.Func = AggCount;
  count.Arg = "*";
  VELMAR_ASSIGN_OR_RETURN(auto rows, aggs().AggregateTable(ctx(), table, "true", {}, {count}));
  // A reply without a row, or with a row that has no values, means zero rows.
  if (rows.empty() || rows[0].Values.empty()) return 0;
  const std::string& v = rows[0].Values[0];
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Both conditions matter: "4.5" parses as 4 without an error code but stops at the dot, and a
  // number too large for int64_t sets the code.
  if (ec != std::errc() || end != v.data() + v.size())
    return std::unexpected(fail(fmt::format("row count of {}: {} is not an integer", table, base::Quote(v))));
  return n;
}

}  // namespace repl
