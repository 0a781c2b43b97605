/*
 * Writes a SELECT result as an Arrow stream. The table's attributes are first profiled on the
 * server and turned into measured type decisions; ArrowDecisions then derives one decision per
 * selected item, or a star result takes the measured columns plus a tail. Rows reach the encoder
 * as whole records, as values streamed from records, or as cell texts read back by the column's
 * type. The stream is opened only after every row is encoded, so a failure in typing or encoding
 * leaves the output untouched.
 */
#include "repl/exec/arrow_out.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <charconv>
#include <cmath>
#include <ostream>

#include "arrowipc/stream.h"
#include "arrowtype/encoder.h"
#include "base/ascii.h"
#include "base/format.h"
#include "repl/parse/aggregate_registry.h"
#include "repl/exec/exec.h"
#include "repl/exec/format.h"
#include "repl/parse/sql.h"
#include "repl/exec/values.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/record.h"

namespace repl {

namespace {

// At most this many records are profiled for one decision.
constexpr uint32_t kTypeSample = 10000;

// Builds a decision for a column that no table attribute stands behind. The name stays empty here;
// ArrowDecisions fills it from the item's header.
arrowtype::Decision made(arrowtype::DataType t, std::string reason, std::string detail) {
  arrowtype::Decision d;
  d.Verdict = arrowtype::VerdictColumn;
  d.Field.Type = std::move(t);
  d.Reason = std::move(reason);
  d.Detail = std::move(detail);
  return d;
}

// Expects the name in upper case. A registered aggregate of the same name takes precedence over
// the built-in, and its result is then not assumed to be a real.
bool distributionAgg(std::string_view upper) {
  return (upper == "MEDIAN" || upper == "PERCENTILE" || upper == "APPROX_MEDIAN" || upper == "APPROX_PERCENTILE" ||
          upper == "STDDEV") &&
         LookupAggregate(upper) == nullptr;
}

// The item names a select item's alias: its column is the item's, not the table's.
bool namesAlias(const Statement& s, const SelectItem& term) {
  // Only a bare column name can refer to an alias; an aggregate, expression or bucket is a term of
  // its own.
  if (term.Col.empty() || !term.Agg.empty() || !term.Expr.empty() || term.Bucket) return false;
  for (const auto& it : s.Items)
    if (!it.Alias.empty() && base::AsciiEqualFold(it.Alias, term.Col)) return true;
  return false;
}

// A standard 64-bit floating-point reading: decimal or hexadecimal (with a binary
// exponent) digits, an optional sign, and Inf, Infinity and NaN in any case. A
// text out of the range of a real is not a real.
std::optional<double> readReal(std::string_view t) {
  if (t.empty()) return std::nullopt;
  bool neg = false;
  std::string_view body = t;
  // The sign is taken off by hand because std::from_chars accepts no leading plus, and because a
  // sign before 0x would hide the prefix. It is put back on the result at the end.
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::string word = base::AsciiLower(body);
  if (word == "inf" || word == "infinity") return neg ? -INFINITY : INFINITY;
  if (word == "nan" && body.size() == t.size()) return std::nan("");  // NaN takes no sign
  // Digits or a point only from here: the words are read above, and the number
  // reader below would take more of them ("-nan", "nan(1)").
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) return std::nullopt;
  double v = 0;
  std::from_chars_result r{};
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    body.remove_prefix(2);
    // The exponent is required in hexadecimal: 0x1p4 reads as 16, while 0x10 is refused.
    // std::from_chars takes the digits without their 0x, hence the prefix removed above.
    if (body.find_first_of("pP") == std::string_view::npos) return std::nullopt;
    r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::hex);
  } else {
    r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  }
  // The whole text must be consumed, so "12abc" is refused, and so is "1e999", which is out of
  // range.
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  return neg ? -v : v;
}

// Reads a decimal integer that fills the whole text. "1.5" stops at the point and gives nothing,
// as does a number beyond 64 bits; ArrowCellValue then tries both as reals.
std::optional<int64_t> readInt(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// The counts of one profile: the server sends either a map of class counts or
// only the class names; names alone count once each, the server's dominant class
// twice, so that the derivation's dominant class is the server's.
arrowtype::ValueCounts countsOf(const rovel::dbrpc::AttrValueCounts& c) {
  arrowtype::ValueCounts out;
  out.IntsLossyAsFloat = c.IntsLossyAsFloat;
  if (c.Classes.empty()) return out;
  // Parsing without exceptions yields a discarded value for malformed text. That is neither object
  // nor array, so the classes stay empty, as they do for an empty text.
  nlohmann::json j = nlohmann::json::parse(c.Classes, nullptr, false);
  if (j.is_object()) {
    for (const auto& [name, n] : j.items())
      if (n.is_number_integer() && n.get<int64_t>() >= 0) out.Classes[name] = n.get<int64_t>();
  } else if (j.is_array()) {
    for (const auto& n : j)
      if (n.is_string()) out.Classes[n.get<std::string>()] = 1;
    // With names A and B and B dominant, the counts become A 1 and B 2. A single class needs no
    // such weight, and a dominant name missing from the list adds nothing.
    if (auto it = out.Classes.find(c.Dominant); it != out.Classes.end() && out.Classes.size() > 1) it->second = 2;
  }
  return out;
}

}  // namespace

std::vector<arrowtype::Profile> profilesOf(const std::vector<rovel::dbrpc::AttrTypeProfile>& profiles) {
  std::vector<arrowtype::Profile> out;
  out.reserve(profiles.size());
  for (const auto& p : profiles) {
    arrowtype::Profile q;
    q.Name = p.Name;
    q.Present = p.Present;
    q.Counts = countsOf(p.Counts);
    // Evaluated stays unset when the server sent none, which keeps "not evaluated" apart from
    // "evaluated with no classes".
    if (p.Evaluated) q.Evaluated = countsOf(*p.Evaluated);
    out.push_back(std::move(q));
  }
  return out;
}

// Keys are lower-cased because attribute names ignore case, so lookups must lower-case too. Of two
// names that differ only in case, the later decision wins.
measuredIndex indexMeasured(const std::vector<arrowtype::Decision>& measured) {
  measuredIndex out;
  for (const auto& d : measured) out.insert_or_assign(base::AsciiLower(d.Name), d);
  return out;
}

// The prefix test also takes in COUNT DISTINCT. An item without an aggregate has an empty name and
// does not match.
bool isCount(const SelectItem& item) { return base::AsciiUpper(item.Agg).starts_with("COUNT"); }

// Finds the measured decision for a column, and fails when the table has no such column or the
// column got no typed form. The clause only shapes the message: "count" adds " in count()", and an
// empty clause adds nothing.
base::Result<arrowtype::Decision> sourceColumn(std::string_view name, const measuredIndex& measured,
                                               std::string_view clause) {
  const std::string suffix = clause.empty() ? "" : " in " + std::string(clause) + "()";
  auto it = measured.find(base::AsciiLower(name));
  if (it == measured.end())
    return std::unexpected(base::Error::New("no such column " + base::Quote(name) + suffix + " in this table"));
  if (it->second.Verdict != arrowtype::VerdictColumn)
    return std::unexpected(base::Error::New("column " + base::Quote(name) + suffix + " has no typed form (" +
                                            it->second.Reason + ": " + it->second.Detail + ")"));
  // A copy is changed, so the shared index stays as measured and can serve several items that name
  // the same column.
  arrowtype::Decision d = it->second;
  d.Tail = false;
  return d;
}

// Checks that a term's column exists and has a type, and drops the type found. Terms over a star,
// an expression or a window name no single table column and pass unchecked.
base::Status checkReferenced(const measuredIndex& measured, std::string_view clause, const SelectItem& item) {
  const bool plain = !item.Col.empty() && item.Col != "*" && item.Expr.empty() && item.Window.empty() &&
                     !(item.IsAggregate() && item.AggArgExpr) && !(item.Bucket && item.BucketExpr);
  if (!plain) return {};
  VELMAR_TRY(sourceColumn(item.Col, measured, clause));
  return {};
}

// Picks the type of one selected item; the first matching case wins, so the order matters. AVG is
// tested before computed arguments, so AVG(X + 1) is a real, while SUM(X + 1) falls to the
// expression case and is text.
base::Result<arrowtype::Decision> arrowColumn(const measuredIndex& measured, const SelectItem& item) {
  const std::string agg = base::AsciiUpper(item.Agg);
  if (!item.Window.empty())
    return made(arrowtype::Int64(), "window-function", "a ranking function numbers rows");
  if (isCount(item)) {
    if (item.Col != "*" && !item.AggArgExpr) VELMAR_TRY(sourceColumn(item.Col, measured, "count"));
    return made(arrowtype::Int64(), "aggregate-count", "a count of rows, which is an integer whatever it counted");
  }
  if (distributionAgg(agg)) {
    if (!item.AggArgExpr) VELMAR_TRY(sourceColumn(item.Col, measured, base::AsciiLower(agg)));
    return made(arrowtype::Float64(), "aggregate-distribution",
                "a median, percentile or deviation, typed as a real whatever it summarized");
  }
  if (agg == "AVG") return made(arrowtype::Float64(), "aggregate-avg", "a mean is a real number whatever it averaged");
  if (item.Bucket && item.BucketExpr)
    return made(arrowtype::Int64(), "time-bucket", "the integer floor of a computed expression's bucket");
  if (item.IsAggregate() && item.AggArgExpr)
    return made(arrowtype::Utf8(), "expression",
                "an aggregate or bucket over a computed expression, which no measurement of the table types");
  if (agg == "SUM" || agg == "MIN" || agg == "MAX") {
    // SUM, MIN and MAX keep the type of their column. MIN and MAX of a timestamp are again
    // timestamps; only SUM is refused.
    VELMAR_ASSIGN_OR_RETURN(arrowtype::Decision d, sourceColumn(item.Col, measured, base::AsciiLower(agg)));
    if (agg == "SUM" && d.Field.Type.Id == arrowtype::TypeId::Timestamp)
      return std::unexpected(
          base::Error::New("SUM(" + item.Col + ") adds timestamps together, which has no type"));
    return d;
  }
  if (item.Bucket) return sourceColumn(item.Col, measured, "time_bucket");
  if (!item.Expr.empty())
    return made(arrowtype::Utf8(), "expression", "a computed expression, which no measurement of the table types");
  if (!item.Col.empty() && !item.Star) return sourceColumn(item.Col, measured, "");
  return std::unexpected(base::Error::New("cannot type the selected term " + base::Quote(item.Header())));
}

// Checks the columns of GROUP BY, ORDER BY and HAVING before it types the items, so a bad name
// there is an error even when that column is not selected. The decisions come back in item order,
// which the row code relies on to match values to columns by index.
base::Result<std::vector<arrowtype::Decision>> ArrowDecisions(const Statement& s,
                                                              const std::vector<arrowtype::Decision>& measured) {
  const measuredIndex index = indexMeasured(measured);
  for (const auto& term : s.GroupBy) {
    const SelectItem* match = nullptr;
    // A GROUP BY term may name a selected item and not a table column. Aggregates are passed over,
    // since they cannot be grouping keys; the first match decides.
    for (const auto& it : s.Items)
      if (!it.IsAggregate() && groupItemMatches(term, it)) {
        match = &it;
        break;
      }
    if (match && match->Bucket) {
      if (!match->BucketExpr) VELMAR_TRY(sourceColumn(match->Col, index, "GROUP BY"));
    } else if (match && !match->Expr.empty()) {
      // a computed key: nothing of the table to check
    } else {
      VELMAR_TRY(sourceColumn(term, index, "GROUP BY"));
    }
  }
  // An alias stands for an item that is typed below, so looking it up in the table would wrongly
  // fail.
  for (const auto& term : s.OrderBy)
    if (!namesAlias(s, term.Item)) VELMAR_TRY(checkReferenced(index, "ORDER BY", term.Item));
  for (const auto& a : s.HavingAggs)
    if (!a.Arg.empty() && a.Arg != "*" && !a.ArgExpr) VELMAR_TRY(sourceColumn(a.Arg, index, "HAVING"));
  std::vector<arrowtype::Decision> out;
  out.reserve(s.Items.size());
  for (const auto& it : s.Items) {
    VELMAR_ASSIGN_OR_RETURN(arrowtype::Decision d, arrowColumn(index, it));
    d.Name = it.Header();
    d.Field.Name = d.Name;
    // A count always has a number, 0 over no rows, so its column alone is declared without nulls.
    d.Field.Nullable = !isCount(it);
    out.push_back(std::move(d));
  }
  return out;
}

// Turns a cell's display text back into a value for its column. Empty, undefined and error are
// settled before the type is looked at, so they mean the same in every column. A text that does
// not fit a boolean or numeric type becomes undefined and not an error.
rovel::Value ArrowCellValue(std::string_view text, const arrowtype::Decision& d) {
  if (text.empty() || text == "undefined") return rovel::NewUndefinedValue();
  if (text == "error") return rovel::NewErrorValue();
  switch (d.Field.Type.Id) {
    case arrowtype::TypeId::Bool:
      if (text == "true") return rovel::NewBoolValue(true);
      if (text == "false") return rovel::NewBoolValue(false);
      return rovel::NewUndefinedValue();
    case arrowtype::TypeId::Int64:
    case arrowtype::TypeId::Timestamp:
      // A cell that is no 64-bit integer goes on to the real reader: "2.5" in an integer column
      // comes back as the real 2.5, left for the encoder to deal with.
      if (auto i = readInt(text)) return rovel::NewIntValue(*i);
      [[fallthrough]];
    case arrowtype::TypeId::Float64:
      if (auto f = readReal(text)) return rovel::NewRealValue(*f);
      return rovel::NewUndefinedValue();
    default: return rovel::NewStringValue(text);
  }
}

// Fills values with one row, preferring the projected record's own value to the cell text, since
// the text has lost its type. The vector only grows and its first decisions.size() slots are each
// written, so the caller can reuse it from row to row.
void ArrowRowValues(const Result& r, size_t row, const std::vector<arrowtype::Decision>& decisions,
                    std::vector<rovel::Value>& values) {
  if (values.size() < decisions.size()) values.resize(decisions.size());
  const std::vector<std::string>* cells = row < r.Rows.size() ? &r.Rows[row] : nullptr;
  const rovel::Rovel* record =
      r.Projected && row < r.Projected->size() ? (*r.Projected)[row].get() : nullptr;
  // Under a header used twice, a lookup by name cannot tell the two columns apart, so those
  // columns are read from their cell texts by position.
  const auto repeated = record ? repeatedHeaders(r.Columns) : std::nullopt;
  for (size_t i = 0; i < decisions.size(); ++i) {
    std::string_view text = cells && i < cells->size() ? std::string_view((*cells)[i]) : std::string_view();
    if (record && i < r.Columns.size() && !(repeated && repeated->contains(r.Columns[i]))) {
      rovel::Value v = record->EvaluateAttr(r.Columns[i]);
      // An undefined result falls back on the text, which may still hold a value the record lacks
      // under that header.
      if (!v.IsUndefined()) {
        values[i] = std::move(v);
        continue;
      }
    }
    values[i] = ArrowCellValue(text, decisions[i]);
  }
}

base::Result<std::vector<arrowtype::Decision>> Executor::measuredDecisions(std::string_view table) {
  VELMAR_ASSIGN_OR_RETURN(rovel::dbrpc::AttrTypeReport rep, rovel::dbrpc::AttrTypeProfiles(c, ctx(), table, kTypeSample));
  // Fewer records than asked for: the sample was the whole table.
  const bool complete = rep.Sampled < static_cast<int64_t>(kTypeSample);
  auto measured = arrowtype::FromProfilesComplete(profilesOf(rep.Profiles), rep.Sampled, complete);
  return arrowtype::Schema(measured, arrowtype::Options{}).second;
}

base::Result<std::vector<arrowtype::Decision>> Executor::tableDecisions(std::string_view table) {
  if (table.empty()) return std::unexpected(base::Error::New("no table to read types from"));
  auto got = measuredDecisions(table);
  if (!got) return std::unexpected(base::Error::Wrap("reading " + std::string(table) + "'s attribute types", got.error()));
  return got;
}

base::Status Executor::WriteArrow(std::ostream& output, const Statement& s, const Result& r) {
  if (!r.IsSelect) return std::unexpected(base::Error::New("arrow output is for SELECT results"));
  VELMAR_ASSIGN_OR_RETURN(std::vector<arrowtype::Decision> measured, tableDecisions(s.Table));
  std::vector<arrowtype::Decision> decisions;
  if (r.Star) {
    decisions = std::move(measured);
    // The tail goes last, after the measured columns.
    decisions.push_back(arrowtype::TailDecision());
  } else {
    VELMAR_ASSIGN_OR_RETURN(decisions, ArrowDecisions(s, measured));
  }
  // Its builders are freed with it on every way out.
  auto enc = arrowtype::NewEncoder(decisions);
  if (r.Star) {
    // A record whose cells cannot all be coerced does not stop the output.
    if (r.Ads)
      for (const auto& rec : *r.Ads)
        if (rec) (void)enc->Append(*rec);
  } else if (r.Ads) {
    // Records without a star go through the statement's row streamer, which yields the selected
    // values in order. Here a row that cannot be appended ends the output with its error, unlike
    // in the star case above.
    VELMAR_ASSIGN_OR_RETURN(RowStream rows, RowStreamer(s));
    if (!rows.row) return std::unexpected(base::Error::New("this result's rows cannot be produced from its ads"));
    for (const auto& rec : *r.Ads)
      if (rec) VELMAR_TRY(enc->AppendValues(rows.row(*rec)));
  } else {
    // One buffer serves all rows; ArrowRowValues overwrites it each time.
    std::vector<rovel::Value> values(decisions.size());
    for (size_t row = 0; row < r.Rows.size(); ++row) {
      ArrowRowValues(r, row, decisions, values);
      VELMAR_TRY(enc->AppendValues(values));
    }
  }
  // The whole result is one batch, however many rows it has.
  arrowtype::RecordBatch batch = enc->NewRecord();
  VELMAR_ASSIGN_OR_RETURN(std::unique_ptr<arrowipc::StreamWriter> w,
                          arrowipc::StreamWriter::Start(output, enc->Schema()));
  if (auto st = w->WriteBatch(batch); !st) {
    (void)w->Close();
    return st;
  }
  // Closing can fail too, and its status is the result of the whole call.
  return w->Close();
}

}  // namespace repl
