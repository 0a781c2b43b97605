/*
 * Checks how SELECT items become Arrow columns and how the cells of a result become values in
 * those columns. The decision tests take parsed SQL or hand-built items, type them against the
 * measured columns from jobs(), and compare the outcome as text. The value tests need only a
 * column type, so they pass decisions in which nothing else is set. The WriteArrow tests go
 * through an Executor connected to a scripted server, from the attribute profiles it answers down
 * to the bytes of the stream.
 */
#include "repl/exec/arrow_out.h"

#include <gtest/gtest.h>

#include <cmath>

#include <sstream>

#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/testing/exec_test_util.h"
#include "repl/testing/scripted_profiles.h"
#include "repl/testing/scripted_server.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace repl {
namespace {

using testing::ScriptedServer;
namespace dbrpc = rovel::dbrpc;

using arrowtype::Decision;

// The measured decisions of a table of jobs: Owner strings, Mem integers, QDate
// epoch seconds, Cpus lists (no typed form).
std::vector<Decision> jobs() {
  // The option names the attribute in lower case while the measured column is QDate. The cases
  // below expect a timestamp for QDate, so the match has to ignore case.
  arrowtype::Options o;
  o.TimeAttrs = {"qdate"};
  // Each attribute is present in all 10 sampled records with a single class, and the sample is
  // marked complete. The SELECT cases still expect nullable columns from these, with COUNT as the
  // notnull one.
  auto m = [](std::string name, std::string cls) {
    arrowtype::Measured x;
    x.Name = std::move(name);
    x.Sampled = 10;
    x.Present = 10;
    x.ValueClasses[cls] = 10;
    x.Complete = true;
    return x;
  };
  // Schema returns a pair whose second half is the decisions. The list-valued Cpus has to stay
  // among them: its refusals quote the composite-value reason instead of "no such column".
  return arrowtype::Schema({m("Owner", "string"), m("Mem", "int"), m("QDate", "int"), m("Cpus", "list")}, o).second;
}

// A refusal and a list of columns share the want field, so one comparison covers success, failure
// and the number of columns.
struct DecisionCase {
  const char* sql;
  std::vector<std::string> want;  // per column "name type nullable reason", or the error text
};

// Flattens a decision so that a mismatch prints readably: an int64 column n that cannot be null,
// decided by aggregate-count, reads "n int64 notnull aggregate-count".
std::string describe(const Decision& d) {
  return d.Name + " " + d.Field.Type.ToString() + (d.Field.Nullable ? " null " : " notnull ") + d.Reason;
}

// The table pins where a type comes from. COUNT, AVG and MEDIAN fix their own type, SUM and MAX
// take the attribute's, and a computed expression is utf8. COUNT, MEDIAN and SUM refuse an unknown
// argument, but AVG(x) passes although jobs() has no x. MAX keeps the timestamp of QDate, whereas
// SUM of it is refused. GROUP BY h and ORDER BY n name aliases, which must not be refused as
// missing columns.
TEST(ArrowDecisions, EveryItemShape) {
  const std::vector<DecisionCase> cases = {
      {"SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner",
       {"Owner utf8 null single-class", "COUNT(*) int64 notnull aggregate-count"}},
      {"SELECT owner FROM jobs", {"owner utf8 null single-class"}},
      {"SELECT COUNT(DISTINCT Owner) FROM jobs", {"COUNT(DISTINCT Owner) int64 notnull aggregate-count"}},
      {"SELECT COUNT(Mem) AS n FROM jobs", {"n int64 notnull aggregate-count"}},
      {"SELECT AVG(x) FROM jobs", {"AVG(x) float64 null aggregate-avg"}},
      {"SELECT MEDIAN(Mem) FROM jobs", {"MEDIAN(Mem) float64 null aggregate-distribution"}},
      {"SELECT STDDEV(Mem) AS s FROM jobs", {"s float64 null aggregate-distribution"}},
      {"SELECT SUM(Mem) FROM jobs", {"SUM(Mem) int64 null single-class"}},
      {"SELECT MAX(QDate) AS last FROM jobs", {"last timestamp[s, tz=UTC] null single-class+epoch"}},
      {"SELECT MIN(Mem * 2) AS m FROM jobs", {"m utf8 null expression"}},
      {"SELECT time_bucket(QDate, '1h') AS h, COUNT(*) FROM jobs GROUP BY h",
       {"h timestamp[s, tz=UTC] null single-class+epoch", "COUNT(*) int64 notnull aggregate-count"}},
      {"SELECT Mem + 1 AS b FROM jobs", {"b utf8 null expression"}},
      {"SELECT Owner FROM jobs ORDER BY Mem DESC", {"Owner utf8 null single-class"}},
      {"SELECT Owner, COUNT(*) AS n FROM jobs GROUP BY Owner ORDER BY n DESC",
       {"Owner utf8 null single-class", "n int64 notnull aggregate-count"}},
      {"SELECT Owner FROM jobs GROUP BY Owner HAVING SUM(Mem) > 3", {"Owner utf8 null single-class"}},
      // refusals
      {"SELECT nosuch FROM jobs", {"no such column \"nosuch\" in this table"}},
      {"SELECT COUNT(nosuch) FROM jobs", {"no such column \"nosuch\" in count() in this table"}},
      {"SELECT MEDIAN(nosuch) FROM jobs", {"no such column \"nosuch\" in median() in this table"}},
      {"SELECT SUM(nosuch) FROM jobs", {"no such column \"nosuch\" in sum() in this table"}},
      {"SELECT SUM(QDate) FROM jobs", {"SUM(QDate) adds timestamps together, which has no type"}},
      {"SELECT Cpus FROM jobs",
       {"column \"Cpus\" has no typed form (composite-value: holds list values, which have no scalar Arrow form)"}},
      {"SELECT MAX(Cpus) FROM jobs",
       {"column \"Cpus\" in max() has no typed form (composite-value: holds list values, which have no scalar Arrow "
        "form)"}},
      {"SELECT Owner FROM jobs ORDER BY nosuch", {"no such column \"nosuch\" in ORDER BY() in this table"}},
      {"SELECT COUNT(*) FROM jobs GROUP BY nosuch", {"no such column \"nosuch\" in GROUP BY() in this table"}},
      {"SELECT Owner FROM jobs GROUP BY Owner HAVING SUM(nosuch) > 3",
       {"no such column \"nosuch\" in HAVING() in this table"}},
  };
  const auto measured = jobs();
  for (const auto& c : cases) {
    auto s = Parse(c.sql);
    // A fatal assertion ends the whole test, not just this case, because a statement that failed
    // to parse cannot be dereferenced below.
    ASSERT_TRUE(s) << c.sql << ": " << s.error().message();
    auto got = ArrowDecisions(**s, measured);
    std::vector<std::string> have;
    if (!got) {
      have.push_back(got.error().message());
    } else {
      for (const auto& d : *got) {
        have.push_back(describe(d));
        // describe() prints only d.Name, so this catches a rename to the heading that leaves the
        // name inside the Arrow field behind.
        EXPECT_EQ(d.Field.Name, d.Name) << c.sql;
        EXPECT_FALSE(d.Tail) << c.sql;
      }
    }
    EXPECT_EQ(have, c.want) << c.sql;
  }
}

// Builds items directly, so each one sets just the fields that steer arrowColumn to one branch,
// without depending on what the parser would fill in.
TEST(ArrowDecisions, HandMadeItems) {
  const auto index = indexMeasured(jobs());
  // The Window field must decide here: Col holds the whole call text, which matches no measured
  // column and would be refused if it were looked up.
  SelectItem win;
  win.Col = "ROW_NUMBER() OVER (ORDER BY Mem)";
  win.Window = "ROW_NUMBER";
  win.Alias = "r";
  auto d = arrowColumn(index, win);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Reason, "window-function");
  EXPECT_EQ(d->Detail, "a ranking function numbers rows");
  EXPECT_EQ(d->Field.Type.ToString(), "int64");

  // A bucket over a computed expression has no single attribute to take a type from, so it gets an
  // integer type with a reason of its own. time_bucket(QDate, '1h') in the table above keeps
  // QDate's timestamp instead.
  SelectItem bucket;
  bucket.Col = "Mem * 2";
  bucket.Bucket = true;
  bucket.BucketExpr = true;
  bucket.BucketWidth = 10;
  d = arrowColumn(index, bucket);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Reason, "time-bucket");
  EXPECT_EQ(d->Detail, "the integer floor of a computed expression's bucket");

  // arrowColumn types one item at a time and has no single type for a star. A star and a blank
  // item end in the same refusal, which quotes the term.
  SelectItem star;
  star.Star = true;
  EXPECT_EQ(arrowColumn(index, star).error().message(), "cannot type the selected term \"*\"");
  EXPECT_EQ(arrowColumn(index, SelectItem{}).error().message(), "cannot type the selected term \"\"");

  SelectItem user;  // an aggregate name not listed takes the attribute's type
  user.Agg = "TOPVALUE";
  user.Col = "Mem";
  d = arrowColumn(index, user);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Reason, "single-class");
  EXPECT_EQ(d->Field.Type.ToString(), "int64");
}

// Both names fold to the same key, so the utf8 decision for x is replaced by the int64 one for X.
// The result carries the stored spelling X rather than the one asked for, and the Tail flag set on
// b must not survive into the returned copy.
TEST(SourceColumn, LaterOfTwoCaseVariantsWinsAndTailIsCleared) {
  Decision a;
  a.Name = "x";
  a.Field.Type = arrowtype::Utf8();
  Decision b = a;
  b.Name = "X";
  b.Field.Type = arrowtype::Int64();
  b.Tail = true;
  auto d = sourceColumn("x", indexMeasured({a, b}), "");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Name, "X");
  EXPECT_FALSE(d->Tail);
  // isCount folds case and tests a prefix, which is why both "count" and "COUNT DISTINCT" qualify.
  auto agg = [](std::string name) {
    SelectItem it;
    it.Agg = std::move(name);
    return it;
  };
  EXPECT_TRUE(isCount(agg("count")));
  EXPECT_TRUE(isCount(agg("COUNT DISTINCT")));
  EXPECT_FALSE(isCount(agg("SUM")));
}

// Leaves every other part of the decision at its default, so the expected values below follow from
// the column type alone.
Decision typedAs(arrowtype::DataType t) {
  Decision d;
  d.Field.Type = std::move(t);
  return d;
}

// The words undefined and error are recognised before the column type is considered, even for
// utf8. Integer and timestamp columns try an integer first and then a real, so 12.5 and the
// overflowing 99999999999999999999 come back as reals. A value can therefore have another kind
// than its column. Hexadecimal reals need an exponent: 0x1p-2 is 1 times 2 to the power -2, or
// 0.25, while 0x10 is undefined. 1e400 exceeds a double and becomes undefined, not infinity.
TEST(ArrowCellValue, Table) {
  struct Case {
    const char* text;
    arrowtype::DataType type;
    // The kind is checked besides the text because text alone is ambiguous: "12" is shown both for
    // the integer read in an int64 column and for the real read in a float64 one.
    rovel::ValueType kind;
    std::string shown;
  };
  using VT = rovel::ValueType;
  const std::vector<Case> cases = {
      {"", arrowtype::Int64(), VT::Undefined, "undefined"},
      {"undefined", arrowtype::Utf8(), VT::Undefined, "undefined"},
      {"error", arrowtype::Boolean(), VT::Error, "error"},
      {"true", arrowtype::Boolean(), VT::Boolean, "true"},
      {"false", arrowtype::Boolean(), VT::Boolean, "false"},
      {"TRUE", arrowtype::Boolean(), VT::Undefined, "undefined"},
      {"abc", arrowtype::Boolean(), VT::Undefined, "undefined"},
      {"12", arrowtype::Int64(), VT::Integer, "12"},
      {"-7", arrowtype::TimestampUTC(), VT::Integer, "-7"},
      {"+7", arrowtype::Int64(), VT::Integer, "7"},
      {"12.5", arrowtype::Int64(), VT::Real, "12.5"},
      {"99999999999999999999", arrowtype::Int64(), VT::Real, "1e+20"},
      {"1e3", arrowtype::TimestampUTC(), VT::Real, "1000"},
      {"abc", arrowtype::Int64(), VT::Undefined, "undefined"},
      {"12", arrowtype::Float64(), VT::Real, "12"},
      {"0x1p-2", arrowtype::Float64(), VT::Real, "0.25"},
      {"0x10", arrowtype::Float64(), VT::Undefined, "undefined"},
      {"1e400", arrowtype::Float64(), VT::Undefined, "undefined"},
      {"abc", arrowtype::Float64(), VT::Undefined, "undefined"},
      {"--1", arrowtype::Float64(), VT::Undefined, "undefined"},
      {"-nan", arrowtype::Float64(), VT::Undefined, "undefined"},
      {"1_000", arrowtype::Float64(), VT::Undefined, "undefined"},
      {"0X1P+1", arrowtype::Float64(), VT::Real, "2"},
      {"abc", arrowtype::Utf8(), VT::String, "\"abc\""},
      {"12", arrowtype::Utf8(), VT::String, "\"12\""},
  };
  for (const auto& c : cases) {
    rovel::Value v = ArrowCellValue(c.text, typedAs(c.type));
    EXPECT_EQ(v.Type(), c.kind) << c.text << " as " << c.type.ToString();
    EXPECT_EQ(v.String(), c.shown) << c.text << " as " << c.type.ToString();
  }
  // Infinity is accepted in its short and long spelling, in any of these mixes of case, and with
  // either sign.
  for (const char* word : {"Inf", "-infinity", "INFINITY", "+inf"}) {
    rovel::Value v = ArrowCellValue(word, typedAs(arrowtype::Float64()));
    ASSERT_TRUE(v.IsReal()) << word;
    EXPECT_TRUE(std::isinf(v.AsReal())) << word;
    EXPECT_EQ(v.AsReal() < 0, word[0] == '-') << word;
  }
  // NaN is unequal to itself, so it needs isnan rather than a comparison. The int64 column also
  // shows that the fallback to a real covers this word.
  rovel::Value nan = ArrowCellValue("nan", typedAs(arrowtype::Int64()));
  ASSERT_TRUE(nan.IsReal());
  EXPECT_TRUE(std::isnan(nan.AsReal()));
}

rovel::RovelPtr record(std::string_view text) {
  auto tree = rovel::parser::ParseRovel(text);
  EXPECT_TRUE(tree) << text;
  return rovel::Rovel::FromAST(*tree);
}

// Pins the order of sources for a cell: the row's record first, then the display text, then
// undefined. In row 0 Owner comes from the record as "Alice", not "alice". The headings n and N
// differ only in case, so the record's n = 30 is used for neither and the cells give 3 and 4. The
// record's string "typed" is kept as it is even though the column is int64.
TEST(ArrowRowValues, Table) {
  Result r;
  r.IsSelect = true;
  r.Columns = {"Owner", "n", "N", "x"};
  r.Rows = {{"alice", "3", "4", "12.5"}, {"bob"}, {"carol", "1", "2", "7"}};
  // Three rows but only two records, the second of them null, so one table covers a present, a
  // null and an absent record.
  r.Projected = std::vector<rovel::RovelPtr>{record("[Owner = \"Alice\"; n = 30; x = \"typed\"]"), nullptr};
  // There are five decisions for four headings. The last has no column behind it and must come out
  // undefined in every row.
  const std::vector<Decision> decisions = {typedAs(arrowtype::Utf8()), typedAs(arrowtype::Int64()),
                                           typedAs(arrowtype::Int64()), typedAs(arrowtype::Int64()),
                                           typedAs(arrowtype::Boolean())};
  struct Case {
    size_t row;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // the record's value where the heading is not repeated (n and N repeat)
      {0, {"\"Alice\"", "3", "4", "\"typed\"", "undefined"}},
      // no record for the row; cells missing from a short row
      {1, {"\"bob\"", "undefined", "undefined", "undefined", "undefined"}},
      // beyond the records
      {2, {"\"carol\"", "1", "2", "7", "undefined"}},
      // beyond the rows
      {7, {"undefined", "undefined", "undefined", "undefined", "undefined"}},
  };
  for (const auto& c : cases) {
    // A fresh vector with one slot per decision for each case, so a value from the previous row
    // cannot pass for this one's.
    std::vector<rovel::Value> values(decisions.size());
    ArrowRowValues(r, c.row, decisions, values);
    std::vector<std::string> have;
    for (const auto& v : values) have.push_back(v.String());
    EXPECT_EQ(have, c.want) << "row " << c.row;
  }
  // a record lacking the attribute falls back to the cell text
  r.Projected = std::vector<rovel::RovelPtr>{record("[other = 1]")};
  // The record has only the attribute other, so x is read from its cell: 12.5 in an int64 column
  // becomes a real, by the same rule as in the ArrowCellValue table.
  std::vector<rovel::Value> values(decisions.size());
  ArrowRowValues(r, 0, decisions, values);
  EXPECT_EQ(values[3].String(), "12.5");
  EXPECT_TRUE(values[3].IsReal());
}


// The server's class field is JSON in one of two forms: an object of counts, taken over as it is,
// or an array of bare names. Each bare name counts 1 and the dominant one gets one more, so expr
// and int with int dominant become 1 and 2.
TEST(ProfilesOf, CountsOrClassNames) {
  rovel::dbrpc::AttrTypeProfile counted;
  counted.Name = "a";
  counted.Present = 5;
  counted.Counts.Classes = R"({"int":3,"undefined":2})";
  counted.Counts.IntsLossyAsFloat = 1;
  rovel::dbrpc::AttrTypeProfile named;
  named.Name = "b";
  named.Counts.Classes = R"(["expr","int"])";
  named.Counts.Dominant = "int";
  // Copies the names-only profile and adds evaluated counts, to show that these are converted
  // separately from the stored ones.
  rovel::dbrpc::AttrTypeProfile evaluated = named;
  evaluated.Evaluated = rovel::dbrpc::AttrValueCounts{};
  evaluated.Evaluated->Classes = R"({"real":4})";
  rovel::dbrpc::AttrTypeProfile broken;
  // A negative count and a count that is not a number are both dropped, which leaves an empty map
  // and no error.
  broken.Counts.Classes = R"({"int":-1,"real":"x"})";
  auto ps = profilesOf({counted, named, evaluated, broken});
  ASSERT_EQ(ps.size(), 4u);
  EXPECT_EQ(ps[0].Counts.Classes, (std::map<std::string, int64_t>{{"int", 3}, {"undefined", 2}}));
  EXPECT_EQ(ps[0].Counts.IntsLossyAsFloat, 1);
  EXPECT_EQ(ps[0].Present, 5);
  // Names alone: the server's dominant class stays dominant.
  EXPECT_EQ(ps[1].Counts.Classes, (std::map<std::string, int64_t>{{"expr", 1}, {"int", 2}}));
  // The extra count has to carry through the derivation as well: the column is still typed as
  // single-class although expr was also seen.
  EXPECT_EQ(arrowtype::Derive(arrowtype::FromProfileComplete(ps[1], 1, true), {}).Reason, "single-class");
  ASSERT_TRUE(ps[2].Evaluated);
  EXPECT_EQ(ps[2].Evaluated->Classes, (std::map<std::string, int64_t>{{"real", 4}}));
  EXPECT_TRUE(ps[3].Counts.Classes.empty());
}

// Gives each test its own server with a table of one record, and an executor connected to it. The
// type profiles are scripted, not computed from the record, so the two must be changed together to
// stay consistent.
class WriteArrowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.AddTable("jobs");
    ASSERT_TRUE(srv.Put("jobs", "j1", "[Owner = \"alice\"; Mem = 4]"));
    testing::AnswerProfiles(srv, {{"jobs", R"({"profiles":[{"name":"Owner","present":1,"classes":{"string":1}},)"
                                           R"({"name":"Mem","present":1,"classes":{"int":1}}],"sampled":1})"}});
    e = NewExecutor(srv.Connect());
  }
  // Declared before the executor, so it is destroyed after it and outlives the connection the
  // executor holds.
  ScriptedServer srv;
  std::unique_ptr<Executor> e;
};

TEST_F(WriteArrowTest, TableDecisions) {
  auto d = e->tableDecisions("jobs");
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0].Name, "Owner");
  EXPECT_EQ((*d)[0].Field.Type.ToString(), "utf8");
  EXPECT_FALSE((*d)[0].Field.Nullable);  // one record sampled of a sample of 10000: the whole table
  EXPECT_EQ((*d)[1].Field.Type.ToString(), "int64");
  // Both columns must come from a single request. The count is taken before the two failing
  // lookups below, which could add requests of their own.
  EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::AttrTypes).size(), 1u);
  EXPECT_EQ(e->tableDecisions("").error().message(), "no table to read types from");
  EXPECT_EQ(e->tableDecisions("nosuch").error().message(), "reading nosuch's attribute types: dbrpc: no such table nosuch");
}

// Exec accepts these statements and only WriteArrow refuses them, so every column has to be
// decided before the first byte goes out. Otherwise a reader would be left with the start of a
// stream that never ends properly.
TEST_F(WriteArrowTest, RefusalsLeaveTheOutputUntouched) {
  struct Case {
    const char* sql;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"SELECT nosuch FROM jobs", "no such column \"nosuch\" in this table"},
      {"SELECT Owner FROM jobs ORDER BY gone", "no such column \"gone\" in ORDER BY() in this table"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.sql);
    ASSERT_TRUE(s) << c.sql;
    auto r = e->Exec(**s);
    ASSERT_TRUE(r) << c.sql << ": " << r.error().message();
    std::ostringstream out;
    auto st = e->WriteArrow(out, **s, *r);
    ASSERT_FALSE(st) << c.sql;
    EXPECT_EQ(st.error().message(), c.want) << c.sql;
    EXPECT_TRUE(out.str().empty()) << c.sql;
  }
  // The DELETE is only parsed, never run; a default Result stands in for its outcome.
  auto s = Parse("DELETE FROM jobs WHERE Mem > 100");
  ASSERT_TRUE(s);
  Result notSelect;
  std::ostringstream out;
  EXPECT_EQ(e->WriteArrow(out, **s, notSelect).error().message(), "arrow output is for SELECT results");
  EXPECT_TRUE(out.str().empty());
}

// Each result is one stream: the schema message first, the end marker last.
TEST_F(WriteArrowTest, WritesOneWholeStream) {
  // The last query matches nothing, since the only record has Mem = 4. A result without rows must
  // still produce a schema and an end marker.
  for (const char* sql : {"SELECT Owner, Mem FROM jobs", "SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner",
                          "SELECT * FROM jobs", "SELECT Owner FROM jobs WHERE Mem > 100"}) {
    SCOPED_TRACE(sql);
    auto s = Parse(sql);
    ASSERT_TRUE(s);
    auto r = e->Exec(**s);
    ASSERT_TRUE(r) << r.error().message();
    std::ostringstream out;
    auto st = e->WriteArrow(out, **s, *r);
    ASSERT_TRUE(st) << st.error().message();
    std::string bytes = out.str();
    // Guards the substr below: with fewer than 8 bytes, size() - 8 would wrap around to a huge
    // offset.
    ASSERT_GE(bytes.size(), 16u);
    EXPECT_EQ(bytes.substr(0, 4), "\xff\xff\xff\xff");
    // In the Arrow stream format a message starts with four 0xFF bytes and a length, and a length
    // of zero ends the stream. The explicit 8 is needed because the literal contains zero bytes,
    // at which a plain C string would stop after four.
    EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string("\xff\xff\xff\xff\0\0\0\0", 8));
  }
}

}  // namespace
}  // namespace repl
