// The ANSI dialect: WHERE texts read as ANSI SQL are lowered into record-language
// constraints, typed from the kinds the table's values are measured to have. The
// measurement is asked for anew for every lowered text.
#include "ansi/lower.h"
#include "arrowtype/decision.h"
#include "base/ascii.h"
#include "base/format.h"
#include "repl/exec/exec.h"

namespace repl {

namespace {

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

base::Error refusal(std::string_view what, std::string_view why) {
  return base::Error::New("the ansi dialect does not support " + std::string(what) + " yet: " + std::string(why) +
                          ". Use `.dialect rovel` for this query");
}

}  // namespace

base::Result<Dialect> ParseDialect(std::string_view text) {
  const std::string name = base::AsciiLower(base::TrimSpace(text));
  if (name.empty() || name == "rovel") return DialectRovel;
  if (name == "sql" || name == "ansi") return DialectANSI;
  return std::unexpected(base::Error::New("unknown dialect " + base::Quote(text) + " (want rovel or ansi)"));
}

std::string String(Dialect d) { return d == DialectANSI ? "ansi" : "rovel"; }

base::Status Executor::applyDialect(Statement* s) {
  if (s == nullptr || dialect != DialectANSI) return {};
  VELMAR_TRY(applyDialect(s->Inner.get()));
  VELMAR_TRY(applyDialect(s->ViewSelect.get()));
  if (s->IsJoin() || s->IsSetOp())
    return std::unexpected(refusal("a JOIN or a set operation",
                                   "a bare column could belong to either table, and lowering it against the first "
                                   "table's types would type it from the wrong one"));
  // A flattened derived table leaves the outer WHERE text as written: lowering it
  // alone would drop the inner filter and type the exposed names from the wrong
  // table.
  if (s->ReadDerived)
    return std::unexpected(refusal("a derived table",
                                   "the outer WHERE text does not hold the derived table's own filter, and its "
                                   "exposed names would be typed as if they were the inner table's"));
  // A subquery's condition may name the outer row's columns, which its own table's
  // types cannot type; one without a condition only needs its own refusals.
  for (const auto& sub : s->Subqueries) {
    if (sub.Inner && !blank(sub.Inner->WhereRaw))
      return std::unexpected(refusal("a subquery with a WHERE clause",
                                     "its condition may name the outer table's columns, and lowering it against the "
                                     "inner table's types would type them from the wrong one"));
    VELMAR_TRY(applyDialect(sub.Inner.get()));
  }
  // The SELECT of INSERT ... SELECT: a scheduled statement's condition is read in
  // the dialect it was written in.
  VELMAR_TRY(applyDialect(s->Source.get()));
  if (!s->WhereRaw.empty()) {
    auto w = lowerPredicate(s->Table, s->WhereRaw);
    if (!w) return std::unexpected(base::Error::Wrap("in the WHERE clause", w.error()));
    s->Where = std::move(*w);
  }
  if (!s->TargetWhereRaw.empty() && !s->MatchResource.empty()) {
    auto w = lowerPredicate(s->MatchResource, s->TargetWhereRaw);
    if (!w) return std::unexpected(base::Error::Wrap("in the resource-side filter", w.error()));
    s->TargetWhere = std::move(*w);
  }
  return {};
}

base::Result<std::string> Executor::lowerPredicate(std::string_view table, std::string_view text) {
  if (blank(text)) return std::string(text);
  auto measured = measuredDecisions(table);
  if (!measured)
    return std::unexpected(base::Error::Wrap(
        "reading " + std::string(table) + "'s attribute types, which the ANSI dialect needs to lower a predicate",
        measured.error()));
  const ansi::ColumnLookup columns = arrowtype::Columns(*measured);
  return lowerer ? lowerer(text, columns) : ansi::Lower(text, columns);
}

}  // namespace repl
