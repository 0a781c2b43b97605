// ANSI predicates against the real velmardb: seeded random predicates lowered
// and run by the server beside the same SQL run by SQLite over the same rows,
// then `velmardb-cli -dialect ansi` for statements and for the arrow export,
// whose stream the apache-arrow reader reads back. The server runs in a
// temporary directory on loopback; every process started is killed and
// reaped also when a check fails.
#include <sqlite3.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ansi/lower.h"
#include "read_arrow.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/record.h"
#include "rovel/text.h"
#include "served_fixture.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
namespace dbrpc = rovel::dbrpc;
using nlohmann::json;
using ::testing::HasSubstr;

const base::ContextPtr kCtx = base::Context::Background();

// These pools are small so that a random operand often equals a stored cell. Gen::operand draws
// its indexes with the literal sizes 7, 5 and 6, so a pool that shrinks without them is read past
// its end, and a value added to one reaches the rows but never the predicates.
const std::vector<int64_t> kInts = {-3, -2, -1, 0, 1, 2, 3};
const std::vector<double> kReals = {-1.5, 0, 0.5, 1, 2.25};
// "a" and "A" differ only in case, "" must stay distinct from an absent cell, and o'k needs its
// quote doubled inside a SQL literal.
const std::vector<std::string> kStrs = {"a", "A", "b", "ab", "", "o'k"};
// Cells and operands of ct both fall in kEpoch to kEpoch + 4, so equality and ranges on it hit
// rows.
constexpr int64_t kEpoch = 1700000000;

// One row: each column holds a value of its kind, or is absent.
struct Row {
  // Present in every row and unique within a table; both engines' answers are compared as sets of
  // it.
  int64_t rid = 0;
  std::optional<int64_t> ci;
  std::optional<double> cr;
  std::optional<bool> cb;
  std::optional<std::string> cs;
  std::optional<int64_t> ct;
};

// Keeps a whole-valued double in the real class when written as text: 0 prints as "0" and becomes
// "0.0", while 2.25 already has its point and is left as it is.
std::string realText(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";  // a real, not an integer
  return s;
}

// Writes one attribute per line. An empty optional writes no line at all, so the attribute is
// missing from the record; Lite stores the same cell as NULL, and the two must be treated alike
// for the answers to agree.
std::string rovelText(const Row& r) {
  std::string t = "Rid = " + std::to_string(r.rid);
  if (r.ci) t += "\nci = " + std::to_string(*r.ci);
  if (r.cr) t += "\ncr = " + realText(*r.cr);
  if (r.cb) t += std::string("\ncb = ") + (*r.cb ? "true" : "false");
  if (r.cs) t += "\ncs = " + ansi::RovelString(*r.cs);
  if (r.ct) t += "\nct = " + std::to_string(*r.ct);
  return t;
}

// Seeded random predicates over the five columns, with the values bound to
// their placeholders.
class Gen {
 public:
  // The standard fixes the output sequence of mt19937_64, so a seed replays the same draws on any
  // standard library.
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // Appends one value to binds for each "?" in the returned text. Values are matched to
  // placeholders by position from index 0, so pass an empty vector. Depth 3 bounds the text to at
  // most 2 * 2 * 2 = 8 atoms.
  std::string predicate(std::vector<ansi::BindValue>& binds) {
    binds_ = &binds;
    return pred(3);
  }

 private:
  // Yields 0 to n - 1; n must be positive, since it is the divisor.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  std::string pred(int depth) {
    if (depth == 0) return atom();
    switch (pick(7)) {
      case 0: return "NOT (" + pred(depth - 1) + ")";
      case 1: return "(" + pred(depth - 1) + " AND " + pred(depth - 1) + ")";
      case 2: return "(" + pred(depth - 1) + " OR " + pred(depth - 1) + ")";
      // No parentheses here, unlike case 0: this checks that NOT takes in the whole comparison, IN
      // or BETWEEN after it and not just the column name.
      case 3: return "NOT " + atom();
      default: return atom();
    }
  }

  std::string atom() {
    static const char* kCols[] = {"ci", "cr", "cb", "cs", "ct"};
    // The index picks the column name and also the kind of value operand() makes, so kCols must
    // keep the order of the cases there.
    const int c = pick(5);
    const std::string col = kCols[c];
    static const char* kOps[] = {"=", "<>", "!=", "<", ">", "<=", ">="};
    switch (pick(6)) {
      case 0: return col + (pick(2) ? " IS NULL" : " IS NOT NULL");
      case 1: {
        const bool neg = pick(4) == 0;
        std::string s = col + (neg ? " NOT IN (" : " IN (") + operand(c);
        // Adds zero to two further items, giving lists of one to three. Items may repeat, and a
        // bound null among them makes a NOT IN false or unknown for every row, which both engines
        // must agree on.
        for (int k = pick(3); k > 0; --k) s += ", " + operand(c);
        return s + ")";
      }
      case 2: {
        const bool neg = pick(4) == 0;
        // The bounds are drawn independently, so the low one can exceed the high one, as in
        // BETWEEN 3 AND -1, which matches nothing. The low bound is made in an earlier statement
        // than the high one, which keeps their bound values in the order of their placeholders.
        std::string s = col + (neg ? " NOT BETWEEN " : " BETWEEN ") + operand(c);
        return s + " AND " + operand(c);
      }
      default: {
        // Strings mostly get "=", the one operator they lower.
        const std::string op = c == 3 && pick(4) != 0 ? "=" : kOps[pick(7)];
        return col + " " + op + " " + operand(c);
      }
    }
  }

  // One operand in four is a placeholder, and one placeholder in three is bound to null, so about
  // one operand in twelve is null. Literals never spell NULL, which makes binding the only way a
  // null operand arises.
  std::string operand(int c) {
    if (pick(4) == 0) {
      if (pick(3) == 0) {
        binds_->push_back(std::monostate{});
      } else {
        switch (c) {
          case 0: binds_->push_back(kInts[static_cast<size_t>(pick(7))]); break;
          case 1: binds_->push_back(kReals[static_cast<size_t>(pick(5))]); break;
          case 2: binds_->push_back(pick(2) == 0); break;
          case 3: binds_->push_back(kStrs[static_cast<size_t>(pick(6))]); break;
          default: binds_->push_back(kEpoch + pick(5)); break;
        }
      }
      return "?";
    }
    switch (c) {
      case 0: return std::to_string(kInts[static_cast<size_t>(pick(7))]);
      // One literal in three is a bare integer 0, 1 or 2, so the real column is also compared with
      // integers.
      case 1: return pick(3) == 0 ? std::to_string(pick(3)) : realText(kReals[static_cast<size_t>(pick(5))]);
      case 2: return pick(2) ? "TRUE" : "FALSE";
      case 3: {
        std::string s = "'";
        // Doubles each quote, so o'k becomes 'o''k'.
        for (char ch : kStrs[static_cast<size_t>(pick(6))]) s += ch == '\'' ? "''" : std::string(1, ch);
        return s + "'";
      }
      default: return std::to_string(kEpoch + pick(5));
    }
  }

  std::mt19937_64 rng_;
  std::vector<ansi::BindValue>* binds_ = nullptr;
};

using served_fixture::Outcome;

class AnsiE2E : public served_fixture::ServedTest {
 protected:
  // Runs the constraint on the server and collects the Rid of each record. Checks are EXPECT
  // because a fatal ASSERT needs a void function; a failed query is therefore recorded as a
  // failure and yields an empty set.
  std::set<int64_t> serverRids(const std::string& table, const std::string& constraint) {
    std::set<int64_t> rids;
    auto rows = dbrpc::QueryTable(client_, kCtx, table, constraint, 0);
    EXPECT_TRUE(rows.has_value()) << constraint << ": " << rows.error().message();
    if (!rows) return rids;
    for (const auto& text : *rows) {
      auto rec = rovel::Parse(text);
      EXPECT_TRUE(rec.has_value()) << text;
      if (rec) rids.insert((*rec)->EvaluateAttr("Rid").intVal);
    }
    return rids;
  }

};

// SQLite over the same rows, in memory.
class Lite {
 public:
  explicit Lite(const std::vector<Row>& rows) {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    // cb has numeric affinity and holds 1 or 0, which is what SQLite's TRUE and FALSE stand for,
    // so cb = TRUE compares as intended.
    exec("CREATE TABLE t (rid INTEGER, ci INTEGER, cr REAL, cb BOOLEAN, cs TEXT, ct INTEGER)");
    sqlite3_stmt* ins = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", -1, &ins, nullptr), SQLITE_OK);
    for (const Row& r : rows) {
      // A statement must be reset before it can run again. The reset keeps the old bindings, so
      // each absent cell below is bound to null explicitly; otherwise it would inherit the value
      // of an earlier row.
      sqlite3_reset(ins);
      sqlite3_bind_int64(ins, 1, r.rid);
      r.ci ? sqlite3_bind_int64(ins, 2, *r.ci) : sqlite3_bind_null(ins, 2);
      r.cr ? sqlite3_bind_double(ins, 3, *r.cr) : sqlite3_bind_null(ins, 3);
      r.cb ? sqlite3_bind_int(ins, 4, *r.cb ? 1 : 0) : sqlite3_bind_null(ins, 4);
      // The length is passed and the pointer is not null, so an empty string is stored as '' and
      // not as NULL.
      r.cs ? sqlite3_bind_text(ins, 5, r.cs->data(), static_cast<int>(r.cs->size()), SQLITE_TRANSIENT)
           : sqlite3_bind_null(ins, 5);
      r.ct ? sqlite3_bind_int64(ins, 6, *r.ct) : sqlite3_bind_null(ins, 6);
      EXPECT_EQ(sqlite3_step(ins), SQLITE_DONE);
    }
    sqlite3_finalize(ins);
  }
  // sqlite3_close refuses while statements are open, so each method here finalizes what it
  // prepares.
  ~Lite() { sqlite3_close(db_); }

  // Returns the rows for which the predicate is true; WHERE drops those where it is false and
  // those where it is NULL. A predicate that SQLite cannot prepare records a failure and returns
  // an empty set.
  std::set<int64_t> rids(const std::string& where, const std::vector<ansi::BindValue>& binds) {
    std::set<int64_t> out;
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT rid FROM t WHERE " + where;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    if (st == nullptr) return out;
    for (size_t i = 0; i < binds.size(); ++i) {
      // SQLite numbers parameters from 1, so binds[0] goes to the first "?".
      const int at = static_cast<int>(i) + 1;
      const ansi::BindValue& v = binds[i];
      // The variant holds one alternative, so at most one of these tests binds the parameter.
      if (std::holds_alternative<std::monostate>(v)) sqlite3_bind_null(st, at);
      if (const auto* b = std::get_if<bool>(&v)) sqlite3_bind_int(st, at, *b ? 1 : 0);
      if (const auto* n = std::get_if<int64_t>(&v)) sqlite3_bind_int64(st, at, *n);
      if (const auto* d = std::get_if<double>(&v)) sqlite3_bind_double(st, at, *d);
      if (const auto* s = std::get_if<std::string>(&v))
        sqlite3_bind_text(st, at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    }
    while (sqlite3_step(st) == SQLITE_ROW) out.insert(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    return out;
  }

 private:
  void exec(const char* sql) { EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
  sqlite3* db_ = nullptr;
};

// Rids run from 0 to n - 1, and equal arguments give equal rows, so the table in the server and
// the one in Lite come from one list.
std::vector<Row> randomRows(int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t k) { return static_cast<size_t>(rng() % k); };
  auto present = [&] { return pick(5) != 0; };  // one cell in five absent
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i) {
    Row r;
    r.rid = i;
    if (present()) r.ci = kInts[pick(kInts.size())];
    if (present()) r.cr = kReals[pick(kReals.size())];
    if (present()) r.cb = pick(2) == 0;
    if (present()) r.cs = kStrs[pick(kStrs.size())];
    if (present()) r.ct = kEpoch + static_cast<int64_t>(pick(5));
    rows.push_back(std::move(r));
  }
  return rows;
}

TEST_F(AnsiE2E, LoweredPredicatesMatchWhatSQLiteMatches) {
  const std::vector<Row> rows = randomRows(300, 98);
  std::vector<std::string> texts;
  for (const Row& r : rows) texts.push_back(rovelText(r));
  ASSERT_NO_FATAL_FAILURE(fill("diff", texts));
  Lite lite(rows);

  // ct is stored as a plain integer; only this map tells the lowering that it is a timestamp.
  const ansi::ColumnLookup cols = ansi::KindsFromNames({{"ci", ansi::KindInt},
                                                        {"cr", ansi::KindReal},
                                                        {"cb", ansi::KindBool},
                                                        {"cs", ansi::KindString},
                                                        {"ct", ansi::KindTimestamp}});
  Gen gen(98);
  int lowered = 0, refused = 0, nonTrivial = 0, withNulls = 0;
  for (int i = 0; i < 500; ++i) {
    std::vector<ansi::BindValue> binds;
    const std::string sql = gen.predicate(binds);
    auto t = ansi::LowerTemplate(sql, cols);
    // A refusal may come from lowering the template or from binding its values; carrying the first
    // error over lets one check below handle both.
    auto text = t ? t->Bind(binds) : base::Result<std::string>(std::unexpected(t.error()));
    if (!text) {
      // Only an "unsupported" error counts as a refusal. Any other error, such as a failure to
      // parse the generated SQL, fails the test.
      EXPECT_TRUE(ansi::IsUnsupported(text.error())) << sql << ": " << text.error().message();
      ++refused;
      continue;
    }
    ++lowered;
    for (const auto& b : binds) withNulls += std::holds_alternative<std::monostate>(b);
    const std::set<int64_t> want = lite.rids(sql, binds);
    const std::set<int64_t> got = serverRids("diff", *text);
    // Counts predicates that select some rows but not all, here 1 to 299 of 300; an empty or full
    // answer could match by accident.
    nonTrivial += !want.empty() && want.size() < rows.size();
    ASSERT_EQ(got, want) << "SQL: " << sql << "\nlowered: " << *text;
  }
  // The run says something only when much of it lowered, with nulls bound.
  EXPECT_GT(lowered, 150) << refused << " refused";
  EXPECT_GT(nonTrivial, 100);
  EXPECT_GT(withNulls, 20);
}

// Lines that are not JSON or have no Rid are skipped without a failure, so a damaged row shows up
// as a missing rid in the caller's comparison. A last line without a newline is still read.
std::set<int64_t> ridsOfJsonLines(const std::string& out) {
  std::set<int64_t> rids;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    const json j = json::parse(out.substr(at, nl - at), nullptr, false);
    if (!j.is_discarded() && j.contains("Rid")) rids.insert(j["Rid"].get<int64_t>());
    at = nl + 1;
  }
  return rids;
}

TEST_F(AnsiE2E, ShellAnswersANSIPredicates) {
  const std::vector<Row> rows = randomRows(60, 7);
  std::vector<std::string> texts;
  for (const Row& r : rows) texts.push_back(rovelText(r));
  ASSERT_NO_FATAL_FAILURE(fill("jobs", texts));
  Lite lite(rows);
  for (const std::string where :
       {"ci > 0 AND cs = 'a'", "NOT (ci BETWEEN -1 AND 1)", "cr IN (0.5, 2.25) OR cb = TRUE", "cs IS NULL",
        "NOT (ct >= 1700000002) AND ci IS NOT NULL", "cs IN ('o''k', 'A')", "ci NOT BETWEEN -1 AND 1",
        "cr NOT IN (0.5, 2.25) AND ci > 0"}) {
    SCOPED_TRACE(where);
    const Outcome o = cli({"-dialect", "ansi", "-format", "json", "-e", "SELECT Rid FROM jobs WHERE " + where});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(ridsOfJsonLines(o.out), lite.rids(where, {}));
  }
  // What cannot be lowered is refused with its reason, and nothing runs.
  const Outcome bad = cli({"-dialect", "ansi", "-e", "SELECT Rid FROM jobs WHERE cs < 'm'"});
  EXPECT_NE(bad.code, 0);
  EXPECT_THAT(bad.err, HasSubstr("unsupported predicate: ordering comparison \"<\" on the string column \"cs\""));
  // Twenty nines exceed the largest signed 64-bit integer, about 9.2e18, so the literal has to be
  // refused instead of wrapped or rounded.
  const Outcome big = cli({"-dialect", "ansi", "-e", "SELECT Rid FROM jobs WHERE ci > 99999999999999999999"});
  EXPECT_NE(big.code, 0);
  EXPECT_THAT(big.err, HasSubstr("does not fit in 64 bits"));
}

TEST_F(AnsiE2E, ArrowExportReadsBackWithValuesAndFieldMetadata) {
  // Cpus is always an integer, Load a real, Busy a bool, QDate epoch seconds
  // (a time attribute), Owner a string missing from one row, Env a nested
  // record that only the tail carries.
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) {
    std::string t = "Rid = " + std::to_string(i) + "\nCpus = " + std::to_string(i % 4) + "\nLoad = " +
                    realText(i * 0.5) + "\nBusy = " + (i % 3 == 0 ? "true" : "false") +
                    "\nQDate = " + std::to_string(kEpoch + i) + "\nEnv = [ slot = " + std::to_string(i) + " ]";
    // Row 5 alone lacks Owner. Its Cpus is 5 % 4 = 1, so it passes the export's filter only
    // through Owner IS NULL, and it is what makes the Owner column nullable.
    if (i != 5) t += "\nOwner = \"user" + std::to_string(i % 3) + "\"";
    texts.push_back(t);
  }
  ASSERT_NO_FATAL_FAILURE(fill("jobs", texts));
  const std::string path = tmp_.Join("jobs.arrows");
  const Outcome o = cli({"-dialect", "ansi", "arrow", "-table", "jobs", "-where", "Cpus >= 2 OR Owner IS NULL",
                         "-o", path});
  ASSERT_EQ(o.code, 0) << o.err;
  const auto got = velmartest::ReadArrow(path);
  ASSERT_EQ(got.status, 0) << got.err;
  const json doc = json::parse(got.json, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << got.json;

  std::map<std::string, json> fields;
  // Keeps the schema's column order, because the cells of a row are later matched to names by
  // position.
  std::vector<std::string> order;
  for (const auto& f : doc["schema"]["fields"]) {
    fields[f["name"].get<std::string>()] = f;
    order.push_back(f["name"].get<std::string>());
  }
  struct Want {
    std::string name, type, classes, reason;
    bool nullable;
  };
  // QDate keeps the class "int" although its column type is a timestamp; the "+epoch" in its
  // reason marks that conversion.
  for (const Want& w : {Want{"Cpus", "int64", "int", "single-class", false},
                        Want{"Load", "float64", "real", "single-class", false},
                        Want{"Busy", "bool", "bool", "single-class", false},
                        Want{"QDate", "timestamp[s, tz=UTC]", "int", "single-class+epoch", false},
                        Want{"Owner", "utf8", "string", "single-class", true}}) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(fields.contains(w.name));
    const json& f = fields[w.name];
    EXPECT_EQ(f["type"], w.type);
    EXPECT_EQ(f["nullable"].get<bool>(), w.nullable);
    EXPECT_EQ(f["metadata"]["velmar:classes"], w.classes);
    EXPECT_EQ(f["metadata"]["velmar:reason"], w.reason);
  }
  // The nested record gets no column of its own; it must appear in the tail column "_ad", which
  // comes last.
  EXPECT_FALSE(fields.contains("Env"));
  ASSERT_EQ(order.back(), "_ad");
  EXPECT_EQ(fields["_ad"]["type"], "utf8");
  EXPECT_TRUE(fields["_ad"]["metadata"].empty());

  std::set<int64_t> seen;
  for (const auto& b : doc["batches"]) {
    for (const auto& r : b["rows"]) {
      std::map<std::string, json> row;
      for (size_t i = 0; i < r.size() && i < order.size(); ++i) row[order[i]] = r[i];
      const int64_t i = row["Rid"].get<int64_t>();
      seen.insert(i);
      SCOPED_TRACE(i);
      EXPECT_EQ(row["Cpus"].get<int64_t>(), i % 4);
      EXPECT_DOUBLE_EQ(row["Load"].get<double>(), i * 0.5);
      EXPECT_EQ(row["Busy"].get<bool>(), i % 3 == 0);
      EXPECT_EQ(row["QDate"].get<int64_t>(), kEpoch + i);
      if (i == 5)
        EXPECT_TRUE(row["Owner"].is_null());
      else
        EXPECT_EQ(row["Owner"], "user" + std::to_string(i % 3));
      // The tail holds only what has no column, so Env stands alone in it. Its spacing differs
      // from the input: "[ slot = 7 ]" comes back as "[slot = 7]".
      EXPECT_EQ(row["_ad"], "[ Env = [slot = " + std::to_string(i) + "] ]");
    }
  }
  // Twenty rows have Cpus 2 or 3, and row 5 joins them through its missing Owner, 21 in all.
  std::set<int64_t> want;
  for (int i = 0; i < 40; ++i)
    if (i % 4 >= 2 || i == 5) want.insert(i);
  EXPECT_EQ(seen, want);
}

}  // namespace
