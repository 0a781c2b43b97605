// Plain and prepared statements: planning, the pinned ticket, and the stream
// of one statement's rows through the caller's session.
#include <fmt/format.h>
#include <re2/re2.h>

#include <bit>
#include <cctype>
#include <charconv>
#include <limits>

#include "arrowtype/budget.h"
#include "arrowtype/encoder.h"
#include "flightsvc/internal.h"
#include "flightsvc/text.h"
#include "repl/exec/arrow_out.h"
#include "repl/parse/statement.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/client/value_batch_client.h"
#include "rovel/dbrpc/client/wire_rows_client.h"
#include "rovel/dbrpc/reads/local_session.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace flightsvc {

namespace dbrpc = rovel::dbrpc;

// Part of the refusals parseQuery gives for an unsupported shape. It describes more than
// parseQuery itself takes, because planStatement and doGetQuery also try parseAnalytic before they
// report such an error.
const std::string kEndpointSentence =
    "this endpoint accepts a read-only SELECT over one table: columns, aggregates, GROUP BY, HAVING, ORDER BY, "
    "DISTINCT and LIMIT, as in `SELECT <columns|*> FROM <table> [WHERE <predicate>] [LIMIT n]`. A JOIN, a set "
    "operation, and anything that writes are refused rather than approximated, because a partly-understood query "
    "returns rows that look right";

namespace {

// A threshold for flushing, not a cap on a record's rows. It is tested after an append, and a
// column batch is appended whole: 2000 rows followed by a batch of 2000 go out as one record of
// 4000.
constexpr int64_t kBatchRows = 2048;

// The groups are the column list, the quoted table, the bare table, the predicate and the limit.
// For example, select A, B from jobs where X > 1 limit 5; gives "A, B", "", "jobs", "X > 1" and
// "5". Letter case is ignored and a dot also matches a newline, so a statement may span lines.
const RE2& shapePattern() {
  static const RE2 re(
      R"re((?is)^\s*select\s+(.+?)\s+from\s+(?:"([A-Za-z_][A-Za-z0-9_./-]*)"|([A-Za-z_][A-Za-z0-9_./-]*))(?:\s+where\s+(.+?))?(?:\s+limit\s+(\d+))?\s*;?\s*$)re");
  return re;
}
// Narrower than the table name above: no dots, slashes or hyphens. An expression such as count(x)
// or a column with an alias does not match, which sends the statement on to the analytic parser.
const RE2& identPattern() {
  static const RE2 re(R"re(^(?:"([A-Za-z_][A-Za-z0-9_]*)"|([A-Za-z_][A-Za-z0-9_]*))$)re");
  return re;
}

std::string_view trim(std::string_view s) { return trimView(s); }
std::string lower(std::string_view s) { return lowerText(s); }

std::string quoted(std::string_view s) { return quotedText(s); }


// Narrows a limit to 32 bits by clamping, since a plain cast could turn a large limit into a
// negative one: 3000000000 becomes 2147483647.
int32_t wireLimit(int64_t n) {
  if (n <= 0) return 0;
  return n > int64_t{std::numeric_limits<int32_t>::max()} ? std::numeric_limits<int32_t>::max()
                                                           : static_cast<int32_t>(n);
}

// The value of the Key attribute in a record's old-syntax text, for naming a
// row that cannot be read.
std::string keyOfText(std::string_view text) {
  // The capture keeps escapes as written, so an escaped quote neither ends the key nor is
  // unescaped. Without a match the key is empty, and the caller's message simply names an empty
  // key.
  static const RE2 re(R"re((?im)^\s*key\s*=\s*"((?:[^"\\]|\\.)*)")re");
  std::string key;
  if (RE2::PartialMatch(text, re, &key)) return key;
  return "";
}

// Whether text holds, outside quotes, a word that opens a clause after WHERE
// or joins another statement.
bool holdsClauseWord(std::string_view text) {
  // These are compared with a lowered word, so an entry added here must be lower case. A bare
  // column that has one of these names also counts, and its statement then goes to the full
  // parser.
  static constexpr std::string_view kWords[] = {"order", "group", "having", "offset", "fetch", "union",
                                               "intersect", "except", "window", "qualify"};
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      // A quote is closed by its own character; doubled it stands for itself.
      std::size_t j = i + 1;
      while (j < text.size()) {
        if (text[j] == c) {
          // In 'it''s order' the doubled quote is stepped over as a pair, so order stays inside
          // the string and does not count as a clause.
          if (j + 1 < text.size() && text[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        // A backslash takes the next character with it, so an escaped quote does not close the
        // string.
        if (text[j] == '\\') ++j;
        ++j;
      }
      // An unclosed quote leaves j at or past the end, so the outer loop stops and the rest of the
      // text counts as quoted.
      i = j + 1;
      continue;
    }
    // The cast matters: std::isalnum is undefined for a negative char, which a byte of UTF-8 text
    // can be.
    const auto word = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
    if (word(c)) {
      // Takes the longest run of word characters, so order_id is compared as one word and does not
      // match order.
      std::size_t j = i;
      while (j < text.size() && word(text[j])) ++j;
      const std::string w = lower(text.substr(i, j - i));
      for (std::string_view k : kWords)
        if (w == k) return true;
      i = j;
      continue;
    }
    ++i;
  }
  return false;
}

}  // namespace

// An error that already has a code passes unchanged; one without becomes InvalidArgument, with the
// original kept as its cause. Callers use it for errors in the statement itself and return session
// and schema errors as they are.
base::Error statementError(const base::Error& err) {
  if (CodeOf(err) != Code::Unknown) return err;
  return base::MakeTypedError(StatusDetail{Code::InvalidArgument}, err.message(), {err});
}

// ---- The plain shape ----

base::Result<query> parseQuery(std::string_view text) {
  std::string cols, qtable, table, where, limit;
  // A clause the text does not have leaves its string empty, and the steps below rely on that to
  // tell it is absent. At most one of qtable and table is filled.
  if (!RE2::FullMatch(text, shapePattern(), &cols, &qtable, &table, &where, &limit)) {
    return std::unexpected(
        base::Errorf("unsupported SQL: {} (got {})", kEndpointSentence, quoted(trim(text))));
  }
  // The WHERE group is lazy but ends only at LIMIT: a later clause (ORDER BY,
  // GROUP BY, ...) would be read as part of the predicate. Such a statement is
  // the full parser's.
  if (holdsClauseWord(where)) {
    return std::unexpected(base::Errorf("unsupported SQL: {} (got {})", kEndpointSentence, quoted(trim(text))));
  }
  query q;
  q.table = qtable.empty() ? table : qtable;
  q.where = std::string(trim(where));
  if (!limit.empty()) {
    // The pattern admits digits only, so this fails when the number does not fit, as with LIMIT
    // 99999999999999999999.
    auto [p, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), q.limit);
    if (ec != std::errc() || p != limit.data() + limit.size()) {
      return std::unexpected(base::Errorf("unsupported SQL: LIMIT {} is not a row count", quoted(limit)));
    }
  }
  const std::string_view list = trim(cols);
  // An empty column list stands for the star; project and the raw reads depend on that meaning.
  if (list == "*") return q;
  size_t from = 0;
  while (true) {
    const size_t comma = list.find(',', from);
    // A trailing or doubled comma gives an empty item, which the name pattern refuses, so A,,B is
    // an error and not two columns.
    const std::string_view item = trim(list.substr(from, comma == std::string_view::npos ? list.npos : comma - from));
    std::string quotedName, bare;
    if (!RE2::FullMatch(item, identPattern(), &quotedName, &bare)) {
      return std::unexpected(
          base::Errorf("unsupported SQL: {} is not a plain column name; {}", quoted(item), kEndpointSentence));
    }
    q.cols.push_back(quotedName.empty() ? bare : quotedName);
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return q;
}

// With named columns the result follows the statement's order, and a column named twice appears
// twice. Without any, the decisions come back whole, including those that are not typed columns;
// schemaOf leaves those out later.
base::Result<std::vector<arrowtype::Decision>> project(const std::vector<arrowtype::Decision>& decisions,
                                                       const std::vector<std::string>& cols) {
  if (cols.empty()) return decisions;
  std::map<std::string, const arrowtype::Decision*> byName;
  // Lowered keys let SELECT owner find Owner. The map holds pointers into decisions, which
  // outlives it, and copies are made only for the columns chosen.
  for (const auto& d : decisions) byName[lower(d.Name)] = &d;
  std::vector<arrowtype::Decision> out;
  for (const auto& c : cols) {
    auto it = byName.find(lower(c));
    if (it == byName.end()) return std::unexpected(base::Errorf("no such column {} in this table", quoted(c)));
    const arrowtype::Decision& d = *it->second;
    // The column exists but has no typed form. Leaving it out quietly would give the client fewer
    // columns than it asked for, so the refusal says why.
    if (d.Verdict != arrowtype::VerdictColumn) {
      return std::unexpected(base::Errorf("column {} has no typed form ({}: {}); it is available as text in {}",
                                          quoted(c), d.Reason, d.Detail, "_ad"));
    }
    out.push_back(d);
  }
  return out;
}

// No WHERE is a success holding an empty optional. Callers pass the table's full decisions, not
// the projection, so a predicate may test a column that is not selected.
base::Result<std::optional<ansi::Template>> templateFor(const query& q,
                                                        const std::vector<arrowtype::Decision>& decisions) {
  if (q.where.empty()) return std::optional<ansi::Template>();
  auto t = ansi::LowerTemplate(q.where, arrowtype::Columns(decisions));
  if (!t) return std::unexpected(base::Error::Wrap("in the WHERE clause", t.error()));
  return std::optional<ansi::Template>(std::move(*t));
}

base::Result<std::string> constraintFor(const query& q, const BindValues* args,
                                        const std::vector<arrowtype::Decision>& decisions) {
  auto t = templateFor(q, decisions);
  if (!t) return std::unexpected(t.error());
  if (*t) {
    const auto& tpl = **t;
    // A null args marks a statement that was not prepared, so a placeholder in it could never get
    // a value. An args that is present but empty is different: it goes on to Bind.
    if (args == nullptr && !tpl.Params().empty()) {
      return std::unexpected(base::Error::Wrap(
          "in the WHERE clause",
          ansi::Unsupported{fmt::format("this predicate has {} placeholder(s), and only a prepared statement can "
                                        "supply a value for one",
                                        tpl.Params().size())}
              .Error()));
    }
    auto bound = tpl.Bind(args ? *args : BindValues{});
    if (!bound) return std::unexpected(base::Error::Wrap("in the WHERE clause", bound.error()));
    return *bound;
  }
  // Without a WHERE there is nothing to bind to; values sent anyway are refused instead of being
  // dropped unseen.
  if (args != nullptr && !args->empty()) {
    return std::unexpected(StatusError(
        Code::InvalidArgument, fmt::format("{} value(s) were bound to a statement that has no parameters", args->size())));
  }
  return std::string("true");
}

// Fields keep the order of the decisions, but there may be fewer of them, so an index into one
// list is not an index into the other.
arrowtype::ArrowSchema schemaOf(const std::vector<arrowtype::Decision>& decisions) {
  arrowtype::ArrowSchema s;
  for (const auto& d : decisions)
    if (d.Verdict == arrowtype::VerdictColumn) s.Fields.push_back(d.Field);
  return s;
}

arrowtype::ArrowSchema paramSchema(const std::optional<ansi::Template>& t,
                                   const std::vector<arrowtype::Decision>& decisions) {
  arrowtype::ArrowSchema s;
  if (!t) return s;
  int i = 0;
  for (const auto& p : t->Params()) {
    arrowtype::Field f;
    // The number counts placeholders across the whole predicate, which keeps names apart when a
    // column occurs twice: Cpus > ? AND Cpus < ? AND Owner = ? gives Cpus_1, Cpus_2 and Owner_3.
    f.Name = fmt::format("{}_{}", p.Column, ++i);
    // Text is the fallback for a column that has no typed form; the loop replaces it with the
    // column's own type when there is one.
    f.Type = arrowtype::Utf8();
    for (const auto& d : decisions) {
      if (d.Verdict == arrowtype::VerdictColumn && !d.Tail && lower(d.Name) == lower(p.Column)) {
        f.Type = d.Field.Type;
        break;
      }
    }
    f.Nullable = true;
    s.Fields.push_back(std::move(f));
  }
  return s;
}

std::vector<std::pair<std::string, std::string>> tableSchemaMetadata(const std::vector<arrowtype::Decision>& decisions,
                                                                     const std::string& table, int64_t generation) {
  // This version covers the decisions of the whole table, whereas the fingerprint in a statement's
  // plan covers the projected columns only. The two are not interchangeable.
  return {{"velmardb.schema_generation", std::to_string(generation)},
          {"velmardb.schema_version", arrowtype::Fingerprint(decisions)},
          {"velmardb.table", table}};
}

// ---- Planning ----

base::Result<tableSchemaResult> ServerImpl::tableSchemaWith(Session& s, const std::string& table) {
  // Lookup here and the put further down use the same pair of table and s.Private(); changing one
  // without the other would miss or mix entries. With no cache the table is measured at each call.
  if (schemas_) {
    if (auto hit = schemas_->get(table, s.Private())) return *hit;
  }
  const auto ctx = base::Context::Background();
  // The clamp comes before the cast, because a larger setting would wrap around to a small sample.
  const auto sample = static_cast<uint32_t>(std::min<int64_t>(sampleMax(), std::numeric_limits<uint32_t>::max()));
  auto report = dbrpc::AttrTypeProfilesEvaluated(s.Client(), ctx, table, sample);
  // Only this one error leads to the plain profiles; another failure ends the planning.
  if (!report && base::Is(report.error(), dbrpc::ErrEvalTypesUnavailable)) {
    report = dbrpc::AttrTypeProfiles(s.Client(), ctx, table, sample);
  }
  if (!report) return std::unexpected(report.error());
  // Fewer records than asked for means the table ran out and was seen in full. Reaching the sample
  // size proves nothing: with a sample of 1000, 999 records are complete and 1000 are not, even if
  // the table holds exactly 1000.
  const bool complete = report->Sampled < int64_t{sample};
  const auto measured = arrowtype::FromProfilesComplete(repl::profilesOf(report->Profiles), report->Sampled, complete);
  arrowtype::Options opts = sessions_->Derive();
  opts.Tail = true;
  auto [schema, decisions] = arrowtype::Schema(measured, opts);
  (void)schema;
  tableSchemaResult r;
  // Schema, metadata and cache entry are built from what reconcile returns, not from the fresh
  // measurement, so they agree with one another.
  r.decisions = types_->reconcile(table, decisions, s.Private());
  r.schema = schemaOf(r.decisions);
  r.metadata = tableSchemaMetadata(r.decisions, table, types_->generation(table));
  if (schemas_) schemas_->put(table, s.Private(), r);
  types_->flush();
  return r;
}

base::Result<tableSchemaResult> ServerImpl::tableSchema(const CallInfo& call, const std::string& table) {
  auto s = sessions_->Open(call);
  if (!s) return std::unexpected(s.error());
  return tableSchemaWith(**s, table);
}

// Tries the plain shape first and the analytic parser second. When both refuse, the analytic error
// is reported only if isShapeRefusal accepts it; otherwise the client gets the plain parser's.
base::Result<statementPlan> ServerImpl::planStatement(const CallInfo& call, std::string_view text) {
  auto q = parseQuery(text);
  if (!q) {
    auto a = parseAnalytic(text);
    if (a) return planAnalytic(call, std::move(*a));
    return std::unexpected(statementError(isShapeRefusal(a.error()) ? a.error() : q.error()));
  }
  auto ts = tableSchema(call, q->table);
  if (!ts) return std::unexpected(ts.error());
  auto tpl = templateFor(*q, ts->decisions);
  if (!tpl) return std::unexpected(statementError(tpl.error()));
  auto proj = project(ts->decisions, q->cols);
  if (!proj) return std::unexpected(statementError(proj.error()));
  // The order below matters: the result schema and the fingerprint are read from proj before it is
  // moved into the plan.
  statementPlan p;
  p.result = schemaOf(*proj);
  p.params = paramSchema(*tpl, ts->decisions);
  p.q = std::move(*q);
  p.fingerprint = arrowtype::Fingerprint(*proj);
  p.projected = std::move(*proj);
  return p;
}

// Plans the statement without reading its rows. The ticket carries the text along with the
// fingerprint of the planned columns; doGetQuery plans the text again and has checkPin compare a
// pin with the columns it finds then.
base::Result<fp::FlightInfo> ServerImpl::flightInfoStatement(const CallInfo& call, const std::string& text,
                                                             const fp::FlightDescriptor& desc) {
  auto plan = planStatement(call, text);
  if (!plan) return std::unexpected(plan.error());
  auto schema = serializedSchema(plan->result);
  if (!schema) return std::unexpected(schema.error());
  fsql::TicketStatementQuery t;
  t.set_statement_handle(pinnedHandle(plan->fingerprint, text));
  google::protobuf::Any any;
  any.PackFrom(t);
  fp::FlightInfo fi;
  fi.set_schema(*schema);
  *fi.mutable_flight_descriptor() = desc;
  fi.add_endpoint()->mutable_ticket()->set_ticket(any.SerializeAsString());
  // In Arrow Flight, -1 means that the count is not known.
  fi.set_total_records(-1);
  fi.set_total_bytes(-1);
  return fi;
}

// ---- Streaming ----

bool columnRowsOfBatch(const rovel::db::Column& col, int64_t rows, localColumn& scratch, arrowtype::ColumnRows& out) {
  using rovel::db::CellKind;
  const auto n = static_cast<size_t>(rows);
  // The loops below index up to n without further checks, so a shorter list is refused here. After
  // a false result the caller must not use out.
  if (col.Kind.size() < n || col.Num.size() < n || col.Str.size() < n) return false;
  // One value kind besides the missing cells; an error, list or record cell
  // is left to the typed value stream, which tells them apart.
  CellKind kind = CellKind::Missing;
  scratch.nulls.clear();
  // Kinds Integer, Missing, Integer give a null at row 1, the value kind Integer and a validity of
  // true, false, true. Integer and Real in one column are refused, although both are numbers.
  for (size_t r = 0; r < n; ++r) {
    const CellKind k = col.Kind[r];
    if (k == CellKind::Missing) {
      scratch.nulls.push_back({static_cast<int64_t>(r), arrowtype::NullCause::Undefined});
      continue;
    }
    if (k == CellKind::Other || (kind != CellKind::Missing && k != kind)) return false;
    kind = k;
  }
  // scanLocal reuses out from batch to batch, so a list of another kind left from the previous
  // batch has to go first.
  out.Ints.reset();
  out.Reals.reset();
  out.Bools.reset();
  out.Strs.reset();
  out.Views.reset();
  out.Valid.reset();
  out.Nulls = scratch.nulls;
  if (!scratch.nulls.empty()) {
    scratch.valid.assign(n, true);
    for (const auto& nc : scratch.nulls) scratch.valid[static_cast<size_t>(nc.Row)] = false;
    out.Valid = scratch.valid;
  }
  switch (kind) {
    case CellKind::Missing:
      return true;  // every row null
    case CellKind::Integer:
      // Cells of missing rows come along to keep the positions aligned; Valid marks them as nulls.
      out.Ints.emplace(col.Num.begin(), col.Num.begin() + static_cast<std::ptrdiff_t>(n));
      return true;
    case CellKind::Real:
      scratch.reals.resize(n);
      // Num holds the bit pattern of a real, not its number. A numeric conversion would turn 1.0
      // into 4607182418800017408.
      for (size_t r = 0; r < n; ++r) scratch.reals[r] = std::bit_cast<double>(col.Num[r]);
      out.Reals = scratch.reals;
      return true;
    case CellKind::Boolean:
      scratch.bools.resize(n);
      for (size_t r = 0; r < n; ++r) scratch.bools[r] = col.Num[r] != 0;
      out.Bools = scratch.bools;
      return true;
    case CellKind::String:
      // A missing row must have an empty string beside it; if there is text, the column is
      // refused.
      for (const auto& nc : scratch.nulls)
        if (!col.Str[static_cast<size_t>(nc.Row)].empty()) return false;
      out.Views.emplace(col.Str.begin(), col.Str.begin() + static_cast<std::ptrdiff_t>(n));
      return true;
    case CellKind::Other:
      break;
  }
  return false;
}

bool columnValuesOf(const dbrpc::ValueColumn& col, int64_t rows, arrowtype::ColumnValues& out) {
  // One list is present; the others are dropped only when the kind changes.
  auto only = [&out](auto& keep) {
    // The lists have different types, so they are told apart by address through a void pointer.
    const void* k = &keep;
    if (k != &out.Ints) out.Ints.reset();
    if (k != &out.Reals) out.Reals.reset();
    if (k != &out.Bools) out.Bools.reset();
    if (k != &out.Views) out.Views.reset();
    out.Strs.reset();
    // An existing list is kept, so that assign can reuse its storage for the next batch of the
    // same kind.
    if (!keep) keep.emplace();
    return &*keep;
  };
  switch (col.Kind) {
    case dbrpc::ValueKind::Int: only(out.Ints)->assign(col.Ints.begin(), col.Ints.end()); break;
    case dbrpc::ValueKind::Real: only(out.Reals)->assign(col.Reals.begin(), col.Reals.end()); break;
    case dbrpc::ValueKind::Bool: only(out.Bools)->assign(col.Bools.begin(), col.Bools.end()); break;
    case dbrpc::ValueKind::String:
    case dbrpc::ValueKind::StringDict: only(out.Views)->assign(col.Strs.begin(), col.Strs.end()); break;
    default: return false;
  }
  out.Valid.assign(col.Valid);
  out.Nulls.clear();
  // Every row without a dense cell is a null: its exception cell says why,
  // and a row with none is undefined, as the row-wise append reads it.
  size_t e = 0;
  // Walks rows and exceptions together, which needs the exceptions in row order. With validity 1,
  // 0, 0, 1 and one error exception at row 2, row 1 becomes an undefined null and row 2 an error
  // null, and e ends at 1.
  for (int64_t r = 0; r < rows; ++r) {
    const bool hasExc = e < col.Exceptions.size() && col.Exceptions[e].Row == r;
    if (col.valid(r)) {
      // A dense cell and an exception for the same row contradict each other, so the column is
      // refused.
      if (hasExc) return false;
      continue;
    }
    arrowtype::NullCause cause = arrowtype::NullCause::Undefined;
    if (hasExc) {
      const dbrpc::ValueException& x = col.Exceptions[e++];
      if (x.NonScalar) return false;
      if (x.Value.IsError()) {
        cause = arrowtype::NullCause::Error;
      } else if (!x.Value.IsUndefined()) {
        // The exception holds a real value, such as a string among integers. Recording a null
        // would lose it, so the batch is left to the row-wise append.
        return false;
      }
    }
    out.Nulls.push_back({r, cause});
  }
  // An exception that is out of order, repeated or beyond the last row is never consumed, and the
  // count then falls short.
  return e == col.Exceptions.size();
}

namespace {

// A count above zero tells doGetQuery that a failed append came from a null in a column promised
// to have none, which gets its own answer there.
int64_t nonNullableNulls(const arrowtype::Encoder& enc) {
  int64_t n = 0;
  for (const auto& st : enc.Stats()) {
    auto it = st.Nulls.find(arrowtype::NullCause::NonNullable);
    if (it != st.Nulls.end()) n += it->second;
  }
  return n;
}

// One stream's read: the encoder, its flush, and what ends the stream.
struct streamRun {
  // The run holds references only; doGetQuery keeps what they refer to alive until the read is
  // over.
  const std::string& table;
  arrowtype::Encoder& enc;
  const arrowtype::ArrowSchema& schema;
  const SendFn& send;
  const std::function<bool()>& cancelled;
  std::optional<base::Error> failed;  // ends the stream after the rows already sent
  bool gone = false;                  // the client went away

  // True means go on. False leaves the reason behind: gone if the client left or cancelled, failed
  // if the batch could not be made. An encoder without rows sends nothing, so no empty batch goes
  // out.
  bool flush() {
    if (cancelled()) {
      gone = true;
      return false;
    }
    if (enc.Rows() == 0) return true;
    auto m = arrowipc::BatchMessage(schema, enc.NewRecord());
    if (!m) {
      failed = m.error();
      return false;
    }
    if (!send(*m)) {
      gone = true;
      return false;
    }
    return true;
  }
  // After an append: stops on a refusal, flushes a full batch.
  bool appended(const base::Status& st) {
    if (!st) {
      failed = st.error();
      return false;
    }
    // Cancellation is looked at in flush, so a row-wise read notices it only when a batch is full,
    // not at each row.
    return enc.Rows() < kBatchRows || flush();
  }
};

// The in-process column read: column batches of the store appended whole.
// Before any row is appended a batch that does not convert gives
// ErrNoLocalColumnScan, so the caller reads typed value batches instead;
// after rows went in, falling back would repeat them, so it is an error.
base::Status scanLocal(const dbrpc::LocalSession& local, arrowtype::Encoder& enc, const std::string& table,
                       const std::string& constraint, streamRun& run) {
  std::vector<arrowtype::ColumnRows> rows(enc.NumColumns());
  std::vector<localColumn> scratch(enc.NumColumns());
  // failed is set only for a batch that could not be taken. A stop asked for by run.appended
  // leaves it false and has its reason in run, which is why the function can return success after
  // such a stop.
  bool failed = false, appended = false;
  VELMAR_TRY(local.ScanColumns(
      base::Context::Background(), table, constraint, false,
      [&](const dbrpc::Batch& b) {
        if (b.Cols.size() != rows.size()) {
          failed = true;
          return false;
        }
        for (size_t c = 0; c < rows.size(); ++c) {
          if (!columnRowsOfBatch(b.Cols[c], b.N, scratch[c], rows[c])) {
            failed = true;
            return false;
          }
        }
        auto taken = enc.AppendColumnRows(b.N, rows);
        if (!taken.Appended) {
          failed = true;
          return false;
        }
        // Set before the error is looked at: once rows are in, an error must end the stream
        // through run and not lead to the fallback read.
        appended = true;
        if (taken.Err) return run.appended(std::unexpected(*taken.Err));
        return run.appended({});
      },
      enc.Attrs()));
  if (!failed) return {};
  if (!appended) return std::unexpected(dbrpc::ErrNoLocalColumnScan);
  return std::unexpected(base::Errorf(
      "flightsvc: the in-process column read cannot encode a batch of {} after {} rows were already appended", table,
      enc.Rows()));
}

}  // namespace

base::Status ServerImpl::doGetQuery(const CallInfo& call, const std::function<bool()>& cancelled,
                                    const std::string& text, const BindValues* args, const std::string& pin,
                                    const SendFn& send) {
  auto q = parseQuery(text);
  std::shared_ptr<const repl::Statement> analytic;
  if (!q) {
    auto a = parseAnalytic(text);
    if (!a) return std::unexpected(statementError(isShapeRefusal(a.error()) ? a.error() : q.error()));
    analytic = std::move(*a);
    q = query{analyticTable(*analytic), {}, "", analytic->Limit};
  }
  // Taken after the text has parsed and before a session is opened, so a statement that cannot be
  // read uses neither.
  auto slot = slots_.acquire();
  if (!slot) return std::unexpected(slot.error());
  auto session = sessions_->Open(call);
  if (!session) return std::unexpected(session.error());
  Session& s = **session;
  // Uses the session that will also do the read, where tableSchema would open one of its own.
  auto ts = tableSchemaWith(s, q->table);
  if (!ts) return std::unexpected(ts.error());
  base::Result<std::string> constraint = std::string("true");
  base::Result<std::vector<arrowtype::Decision>> proj = std::vector<arrowtype::Decision>{};
  if (analytic) {
    if (args != nullptr && !args->empty()) {
      return std::unexpected(StatusError(
          Code::InvalidArgument,
          fmt::format("{} value(s) were bound to an aggregate or ordered statement, which takes no parameters here; "
                      "inline the value",
                      args->size())));
    }
    proj = repl::ArrowDecisions(*analytic, ts->decisions);
  } else {
    constraint = constraintFor(*q, args, ts->decisions);
    if (!constraint) return std::unexpected(statementError(constraint.error()));
    proj = project(ts->decisions, q->cols);
  }
  if (!proj) return std::unexpected(statementError(proj.error()));
  // Comes before the first message, so a client whose planned columns no longer match gets an
  // error and no part of a stream.
  VELMAR_TRY(checkPin(pin, *proj));
  bool tail = false;
  for (const auto& d : *proj) tail = tail || d.Tail;
  // With a tail among the columns the projection is left empty, as SELECT * leaves it, and the
  // read asks for whole records.
  const std::vector<std::string> projection = tail ? std::vector<std::string>{} : q->cols;

  auto budget = arrowtype::NewBudget(nullptr, settings_.StreamBudget);
  arrowtype::EncodeOptions eo;
  eo.Alloc = budget.get();
  // Batches hold the budget's memory: they go before the encoder and the budget.
  auto enc = arrowtype::NewEncoder(*proj, eo);
  const arrowtype::ArrowSchema& schema = enc->Schema();
  // An Arrow stream starts with its schema, so a result without rows still tells the client its
  // columns.
  auto head = arrowipc::SchemaMessage(schema);
  if (!head) return std::unexpected(head.error());
  if (!send(*head)) return {};

  streamRun run{q->table, *enc, schema, send, cancelled, std::nullopt, false};
  const auto ctx = base::Context::Background();
  const std::string table = q->table;
  base::Status read;
  try {
    if (analytic) {
      // The executor has the whole result before a row is encoded: one batch.
      read = runAnalytic(s, text, *enc, *proj, cancelled);
      if (!read) {
        // Moved into run.failed so that the budget and non-nullable cases below are told apart for
        // this path too.
        run.failed = read.error();
        read = {};
      }
    } else if (enc->HasTail() || enc->NumColumns() == 0) {
      // Whole records in wire form; text only from a server that has no wire rows.
      read = dbrpc::QueryRawWireRefsStream(
          s.Client(), ctx, table, *constraint, wireLimit(q->limit), false, projection, [&](std::string_view row) {
            auto tree = rovel::wire::DecodeInline(row);
            if (!tree) {
              run.failed = base::Error::Wrap("a row of " + table + " cannot be read", tree.error());
              return false;
            }
            return run.appended(enc->Append(*rovel::Rovel::FromAST(*tree)));
          });
      // The text read starts from the first record again, so it is allowed only while no row is
      // waiting in the encoder and no row has failed.
      if (!read && base::Is(read.error(), dbrpc::ErrNoWireRows) && enc->Rows() == 0 && !run.failed) {
        read = dbrpc::QueryRawProjectRefsStream(
            s.Client(), ctx, table, *constraint, wireLimit(q->limit),
            [&](std::string_view textRow) {
              auto rec = rovel::ParseOld(textRow);
              if (!rec) {
                run.failed = base::Errorf("the row with key {} of {} cannot be read: {}", quoted(keyOfText(textRow)),
                                          table, rec.error().message());
                return false;
              }
              return run.appended(enc->Append(**rec));
            },
            projection);
      }
    } else {
      // Columns straight from the store where the table can serve them; a
      // table that cannot, before any row, is read as typed value batches.
      bool local = false;
      // ScanColumns is given no row limit, so a statement with LIMIT takes the value stream, which
      // is.
      if (s.Local() && q->limit <= 0) {
        read = scanLocal(*s.Local(), *enc, table, *constraint, run);
        // An error other than the refusal counts as the local read having run; it is reported and
        // the table is not read a second time.
        local = read.has_value() || !base::Is(read.error(), dbrpc::ErrNoLocalColumnScan);
        if (!local) read = {};
      }
      if (!local) {
        std::vector<rovel::Value> row(enc->NumColumns());
        std::vector<std::vector<rovel::Value>> cols(enc->NumColumns());
        std::vector<arrowtype::ColumnValues> views(enc->NumColumns());
        dbrpc::ValueStreamOptions vo;
        vo.Dictionary = true;
        read = dbrpc::QueryValuesStreamOpts(
            s.Client(), ctx, table, *constraint, wireLimit(q->limit), false, enc->Attrs(), vo,
            [&](const dbrpc::ValueBatch& b) {
              if (b.Cols.size() != cols.size()) {
                run.failed = base::Errorf("flightsvc: a value batch of {} columns for {} attributes", b.Cols.size(),
                                          cols.size());
                return false;
              }
              // Whole columns where every one converts and the encoder takes them.
              bool whole = true;
              for (size_t c = 0; c < cols.size() && whole; ++c) whole = columnValuesOf(b.Cols[c], b.Rows, views[c]);
              if (whole) {
                auto taken = enc->AppendColumns(b.Rows, views);
                // If the encoder did not take the batch, control falls through and the same batch
                // is appended row by row.
                if (taken.Appended) {
                  if (taken.Err) return run.appended(std::unexpected(*taken.Err));
                  return run.appended({});
                }
              }
              for (size_t c = 0; c < cols.size(); ++c) {
                cols[c].clear();
                b.Column(static_cast<int64_t>(c), cols[c]);
              }
              // Each row goes through run.appended, so a flush can happen in the middle of a value
              // batch. A column shorter than the batch is filled up with default values.
              for (int64_t r = 0; r < b.Rows; ++r) {
                for (size_t c = 0; c < cols.size(); ++c)
                  row[c] = static_cast<size_t>(r) < cols[c].size() ? cols[c][r] : rovel::Value();
                if (!run.appended(enc->AppendValues(row))) return false;
              }
              return true;
            });
      }
    }
  } catch (const std::exception& e) {
    enc->Release();
    return std::unexpected(StatusError(
        Code::Internal, fmt::format("the query failed internally (peak Arrow use {} bytes): {}", budget->Peak(), e.what())));
  }
  // The run is examined before read, because a callback that stops the scan can leave read a
  // success. A client that has gone gets no error, since nobody is left to receive it.
  if (run.gone) return {};
  if (run.failed) {
    const base::Error& err = *run.failed;
    if (const auto* over = base::As<arrowtype::ErrBudgetExceeded>(err)) {
      return std::unexpected(StatusError(
          Code::ResourceExhausted,
          fmt::format("this query needs more Arrow memory than the per-stream budget allows ({} bytes): {}",
                      over->Limit, over->Error().message())));
    }
    if (nonNullableNulls(*enc) > 0) {
      // A row stored after the sample contradicts the schema the client holds:
      // forget it, so that planning again measures the table anew.
      if (schemas_) schemas_->drop(table);
      return std::unexpected(StatusError(
          Code::FailedPrecondition,
          fmt::format("a row of {} has no value for a column promised to be non-nullable ({}); the table changed "
                      "after this statement was planned: re-plan the statement and run it again",
                      table, err.message())));
    }
    return std::unexpected(err);
  }
  // Returns without a flush, so rows encoded since the last full batch are not sent when the read
  // failed.
  if (!read) return std::unexpected(read.error());
  // Sends the last, partly filled batch. With 5000 rows appended one at a time, batches go out at
  // 2048 and 4096, and the remaining 904 leave here.
  run.flush();
  if (run.failed) return std::unexpected(*run.failed);
  return {};
}

}  // namespace flightsvc
