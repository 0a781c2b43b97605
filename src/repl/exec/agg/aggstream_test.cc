/*
 * Holds the streaming reduction to the answers of aggregateAds over the same records. One fixed
 * list of awkward records is fed to aggStream twice, as records and as encoded wire rows, and the
 * texts are compared for the ungrouped and the grouped forms. The expected texts are computed in
 * each run, not written down, so a change in aggregateAds moves both sides. Buckets have no such
 * reference here: their two feeds are compared with each other and with two worked groups.
 */
#include "repl/exec/agg/aggstream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "repl/exec/agg/aggfuncs.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/expr.h"
#include "rovel/record.h"

namespace repl {
namespace {

// Source text of an expression, in a type of its own so that the variant can tell it from a string
// value: exprText{"error"} becomes the error literal, while std::string("error") stays a string.
struct exprText {
  std::string text;
};
using attrValue = std::variant<int64_t, double, std::string, bool, exprText>;
using recordSpec = std::vector<std::pair<std::string, attrValue>>;

// The variant holds one alternative, so one branch inserts per attribute. An expression that does
// not parse fails the test and leaves that attribute out, but the record is still returned.
rovel::RovelPtr makeRecord(const recordSpec& spec) {
  auto r = rovel::Rovel::New();
  for (const auto& [name, v] : spec) {
    if (auto* i = std::get_if<int64_t>(&v)) r->InsertAttr(name, *i);
    if (auto* d = std::get_if<double>(&v)) r->InsertAttrFloat(name, *d);
    if (auto* s = std::get_if<std::string>(&v)) r->InsertAttrString(name, *s);
    if (auto* b = std::get_if<bool>(&v)) r->InsertAttrBool(name, *b);
    if (auto* e = std::get_if<exprText>(&v)) {
      auto parsed = rovel::ParseExpr(e->text);
      EXPECT_TRUE(parsed) << e->text;
      if (parsed) r->Insert(name, parsed->AST());
    }
  }
  return r;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Hostile values of X, in groups by G; the fetch order is the vector's.
std::vector<rovel::RovelPtr> hostileRecords() {
  // The two largest integers in group a make a 64-bit sum overflow, and NaN joins them there. Keys
  // 1, 1.0 and "1" probe whether groups are told apart by type, and lower-case g and x whether
  // names fold case. Group c mixes a list, a computed value, a boolean and a missing X. The
  // 300-byte, escaped and non-ASCII keys exercise string reading from wire bytes.
  const std::vector<recordSpec> specs = {
      {{"G", std::string("a")}, {"X", int64_t{kMax}}},
      {{"G", std::string("a")}, {"X", int64_t{kMax}}},
      {{"g", std::string("a")}, {"x", kNaN}},
      {{"G", std::string("b")}, {"X", kInf}},
      {{"G", std::string("b")}, {"X", -kInf}},
      {{"G", std::string("b")}, {"X", std::string("12")}},
      {{"G", int64_t{1}}, {"X", 1.0}},
      {{"G", 1.0}, {"X", int64_t{1}}},
      {{"G", std::string("1")}, {"X", std::string("1")}},
      {{"G", exprText{"undefined"}}, {"X", exprText{"error"}}},
      {{"G", exprText{"error"}}, {"X", exprText{"undefined"}}},
      {{"G", std::string("c")}, {"X", exprText{"{1, 2}"}}},
      {{"G", std::string("c")}, {"X", exprText{"Y + 1"}}, {"Y", int64_t{4}}},
      {{"G", std::string("c")}, {"X", true}},
      {{"G", std::string("c")}},
      {{"G", std::string("q\"\\\n")}, {"X", -0.0}},
      {{"G", exprText{"\"a\""}}, {"X", int64_t{-3}}},
      {{"G", std::string("d")}, {"X", int64_t{7}}, {"x", int64_t{9}}},
      {{"G", std::string("\xC3\xA9\x01\t")}, {"X", int64_t{2}}},
      {{"G", std::string(300, 'z')}, {"X", int64_t{-2}}},
      {{"G", std::string(300, 'z')}, {"X", 1e300}},
      {{"G", true}, {"X", -1e300}},
      {{"G", std::string("\xC3\x89t\xC3\xA9")}, {"X", 2.5}, {"\xC3\x89t\xC3\xA9", int64_t{1}}},
  };
  std::vector<rovel::RovelPtr> out;
  for (const auto& s : specs) out.push_back(makeRecord(s));
  return out;
}

// Fields stand in the order aggregateAds takes them; an empty filter means no FILTER.
struct aggCase {
  std::string func, arg, filter;
};

// Some entries are wrong on purpose: a filter and an argument that do not parse, and an unknown
// function. The stream has to give the same text for them as aggregateAds does. The lower-case sum
// covers case folding of function names.
const std::vector<aggCase> kCases = {
    {"COUNT", "*", ""},       {"COUNT", "", ""},           {"COUNT", "X", ""},
    {"COUNT", "x", ""},       {"COUNT DISTINCT", "X", ""}, {"COUNT DISTINCT", "G", ""},
    {"SUM", "X", ""},         {"AVG", "X", ""},            {"MIN", "X", ""},
    {"MAX", "X", ""},         {"sum", "Y", ""},            {"SUM", "X + 1", ""},
    {"MAX", "X * 2", ""},     {"COUNT", "*", "X > 0"},     {"SUM", "X", "X < 100"},
    {"MIN", "X", "nonsense ("}, {"COUNT DISTINCT", "*", ""}, {"AVG", "1bad", ""},
    {"NOSUCH", "X", ""},      {"COUNT", "X", "G == \"c\""},
};

// Without FILTER and expression arguments, rows whose attributes are literals are
// read from their bytes.
const std::vector<aggCase> kPlainCases = {
    {"COUNT", "*", ""},  {"COUNT", "", ""},   {"COUNT", "X", ""},           {"COUNT", "x", ""},
    {"SUM", "X", ""},    {"AVG", "X", ""},    {"MIN", "X", ""},             {"MAX", "X", ""},
    {"sum", "Y", ""},    {"NOSUCH", "X", ""}, {"COUNT DISTINCT", "X", ""}, {"COUNT DISTINCT", "G", ""},
};

// The trailing 0 is the same parameter that reference() hands to aggregateAds; the two must agree
// for the texts to be comparable.
std::vector<AggCall> calls(const std::vector<aggCase>& cases) {
  std::vector<AggCall> out;
  for (const auto& c : cases) out.push_back(AggCall{c.func, c.arg, c.filter, false, 0});
  return out;
}

// Feeds every record, through its wire bytes when wire is set (as the executor
// does: a row the stream declines is read as a record).
// Returns how many rows were read from their bytes.
size_t feed(aggStream& st, const std::vector<rovel::RovelPtr>& records, bool wire) {
  size_t fromBytes = 0;
  for (const auto& r : records) {
    if (wire) {
      std::string row;
      EXPECT_TRUE(rovel::wire::EncodeInline(row, r->attrs().get()));
      // A declined row has added nothing to the stream, so reading it again as a record below
      // counts it once. Only accepted rows raise the count returned.
      if (st.addWire(row)) {
        fromBytes++;
        continue;
      }
      // The record is rebuilt from the encoded row and not taken from r, so the fallback sees just
      // what the wire carries.
      auto tree = rovel::wire::DecodeInline(row);
      EXPECT_TRUE(tree);
      if (tree) st.addRecord(*rovel::Rovel::FromAST(std::move(*tree)));
      continue;
    }
    st.addRecord(*r);
  }
  return fromBytes;
}

std::vector<std::string> reference(const std::vector<aggCase>& cases, const std::vector<rovel::RovelPtr>& records) {
  std::vector<std::string> out;
  for (const auto& c : cases) {
    auto text = aggregateAds(c.func, c.arg, c.filter, 0, records);
    EXPECT_TRUE(text) << c.func;
    // The placeholder keeps want[i] lined up with cases[i] after a failed reduction.
    out.push_back(text.value_or("?"));
  }
  return out;
}

TEST(AggStreamTest, UngroupedEqualsTheRecordReduction) {
  const auto records = hostileRecords();
  for (const auto* cases : {&kCases, &kPlainCases}) {
    const auto want = reference(*cases, records);
    for (bool wire : {false, true}) {
      auto st = aggStream::ungrouped(calls(*cases));
      ASSERT_TRUE(st);
      const size_t fromBytes = feed(*st, records, wire);
      // The plain cases read the rows of literals from their bytes.
      if (wire && cases == &kPlainCases) {
        // Without this bound the wire run could pass with every row declined, and would then test
        // only the record path. Eighteen of the 23 records are built without expression text, so
        // ten leaves some room.
        EXPECT_GE(fromBytes, 10u);
      }
      ASSERT_EQ(st->groupCount(), 1u);
      const auto got = st->texts(0);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(got[i], want[i]) << (*cases)[i].func << "(" << (*cases)[i].arg << ") wire=" << wire;
    }
  }
}

TEST(AggStreamTest, GroupedEqualsTheRecordReductionPerGroup) {
  const auto records = hostileRecords();
  // The reference groups: key text in first-seen order.
  std::vector<std::string> order;
  // The map sorts its keys, so the order in which groups were first seen is kept apart in order;
  // group g of the stream is compared with order[g].
  std::map<std::string, std::vector<rovel::RovelPtr>> members;
  for (const auto& r : records) {
    const std::string key = r->EvaluateAttr("G").String();
    if (!members.contains(key)) order.push_back(key);
    members[key].push_back(r);
  }
  for (const auto* cases : {&kCases, &kPlainCases}) {
    Statement s;
    for (const auto& c : *cases) {
      SelectItem it;
      it.Agg = c.func;
      it.Col = c.arg;
      it.AggFilter = c.filter;
      s.Items.push_back(it);
    }
    for (bool wire : {false, true}) {
      // The column is asked for as g while most records write G, so grouping has to ignore the
      // case of names.
      auto st = aggStream::named(s, {"g"});
      ASSERT_TRUE(st);
      const size_t fromBytes = feed(*st, records, wire);
      if (wire && cases == &kPlainCases) {
        EXPECT_GE(fromBytes, 10u);
      }
      // This stops the test on a mismatch, because g indexes both the stream's groups and order
      // below.
      ASSERT_EQ(st->groupCount(), order.size());
      for (size_t g = 0; g < order.size(); g++) {
        ASSERT_EQ(st->keys(g), std::vector<std::string>{order[g]});
        ASSERT_EQ(st->keyVals(g).size(), 1u);
        EXPECT_EQ(st->keyVals(g)[0].String(), order[g]);
        // The reference is taken over this group's members alone, in fetch order, as if the group
        // were a whole result.
        const auto want = reference(*cases, members[order[g]]);
        const auto got = st->texts(g);
        for (size_t i = 0; i < want.size(); i++)
          EXPECT_EQ(got[i], want[i]) << order[g] << ": " << (*cases)[i].func << "(" << (*cases)[i].arg
                                     << ") wire=" << wire;
      }
    }
  }
}

TEST(AggStreamTest, DistributionsAndUserAggregatesDoNotStream) {
  // Refusal must come when the stream is made, before a row is fed. The lower-case name shows that
  // the check ignores case, and COUNT is the control that does stream.
  EXPECT_FALSE(aggStream::ungrouped({AggCall{"MEDIAN", "X", "", false, 0}}));
  EXPECT_FALSE(aggStream::ungrouped({AggCall{"approx_percentile", "X", "", false, 0.5}}));
  EXPECT_TRUE(aggStream::ungrouped({AggCall{"COUNT", "*", "", false, 0}}));
}

TEST(AggStreamTest, BucketsLeaveOutNonNumbers) {
  Statement s;
  SelectItem b;
  b.Col = "X";
  b.Bucket = true;
  // Buckets are named by their lower edge. With width 10, -3 gives floor(-0.3) = -1 and so key
  // -10, where truncation toward zero would give 0.
  b.BucketWidth = 10;
  s.Items.push_back(b);
  SelectItem c;
  c.Agg = "COUNT";
  c.Col = "*";
  s.Items.push_back(c);
  std::vector<std::vector<std::string>> runs;
  for (bool wire : {false, true}) {
    auto st = aggStream::positional(s);
    ASSERT_TRUE(st);
    feed(*st, hostileRecords(), wire);
    std::vector<std::string> keys;
    // Key and count are joined into one text, such as "-10=2", so a single comparison of the lists
    // covers groups, counts and first-seen order.
    for (size_t g = 0; g < st->groupCount(); g++) keys.push_back(st->keys(g).at(0) + "=" + st->texts(g).at(0));
    runs.push_back(keys);
  }
  EXPECT_EQ(runs[0], runs[1]);
  // NaN, the infinities, strings, lists, booleans, undefined and error join no
  // group, nor do reals beyond the 64-bit range; -3 and -2 round down; 1, 1.0,
  // Y + 1, -0.0, 2, 2.5 and the twice-written X share 0.
  std::map<std::string, int> n;
  for (const auto& k : runs[0]) n[k]++;
  // The map's count answers 0 or 1, so these two lines ask whether a group with that key and that
  // number of records is present.
  EXPECT_EQ(n.count("-10=2"), 1u);
  EXPECT_EQ(n.count("0=7"), 1u);
}

}  // namespace
}  // namespace repl
