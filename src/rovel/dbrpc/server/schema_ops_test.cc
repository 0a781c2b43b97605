/*
 * Pins the exact reply texts of the schema actions, along with the sample size, k and top N they
 * pass to a table, without a real table behind them. A fake table hands back answers that a test
 * has set and keeps the arguments of the last measuring call. Tests go through a helper that calls
 * schemaAction by name and flattens its result to one string, so a refusal, a reply and an unknown
 * action name can all be compared as text. Within a test the same fake is often changed step by
 * step, so later expectations depend on the earlier calls. Integer parsing and duration formatting
 * are checked directly at the end.
 */
#include "rovel/dbrpc/server/schema_ops.h"

#include <gtest/gtest.h>

namespace rovel::dbrpc {
namespace {

// A table whose answers the test sets, recording what it was asked.
class fakeSchemaTable final : public schemaScanTable {
 public:
  std::vector<std::string> require{"Owner"};
  std::vector<db::SchemaRequireSkip> skipped;
  // When set, adding fails with this error before the list is touched; dropping does not look at
  // it.
  std::optional<base::Error> requireErr;
  db::GroupSchemaInfo groups;
  groupSchemaDrift drift;
  groupSchemaAgreement agreement;
  std::vector<db::SchemaFieldFit> fit;
  int64_t fitSampled = 0;
  bool rebuilds = false;
  schemaScanCounts counts;
  // -1 means no measuring call has arrived yet. GroupSchemas and GroupSchemaAgreement write the
  // same two fields, so after an action that uses both, the later call's values are what remain.
  int64_t lastSample = -1, lastK = -1, lastTopN = -1;

  // Returns whether the list grew, which decides between the "unchanged" reply and the one
  // announcing a new schema. The search runs over the growing list, so a name repeated within one
  // call is added once.
  base::Result<bool> AddSchemaRequireAttrs(const ArgList& names) override {
    if (requireErr) return std::unexpected(*requireErr);
    bool changed = false;
    for (const auto& n : names) {
      if (std::find(require.begin(), require.end(), n) == require.end()) {
        require.push_back(n);
        changed = true;
      }
    }
    return changed;
  }
  // Change is detected by comparing sizes, so a name that is not in the list counts as no change
  // rather than as an error.
  base::Result<bool> DropSchemaRequireAttrs(const ArgList& names) override {
    const size_t before = require.size();
    for (const auto& n : names) std::erase(require, n);
    return require.size() != before;
  }
  groupSchemaAgreement GroupSchemaAgreement(int64_t sample, int64_t k) override {
    lastSample = sample, lastK = k;
    return agreement;
  }
  groupSchemaDrift GroupSchemaDrift() override { return drift; }
  db::GroupSchemaInfo GroupSchemas(int64_t sample, int64_t k) override {
    lastSample = sample, lastK = k;
    return groups;
  }
  bool ReschemaScan(int64_t sample, int64_t topN) override {
    lastSample = sample, lastTopN = topN;
    return rebuilds;
  }
  std::pair<std::vector<db::SchemaFieldFit>, int64_t> SchemaFit(int64_t sample) override {
    lastSample = sample;
    return {fit, fitSampled};
  }
  std::vector<std::string> SchemaRequireAttrs() override { return require; }
  std::vector<db::SchemaRequireSkip> SchemaRequireSkipped() override { return skipped; }
  schemaScanCounts SchemaScanInfo() override { return counts; }
};

// The result is an optional around a Result: the first dereference reaches the Result, the second
// its text. An empty optional means the name is no schema action, which must stay distinct from an
// action that refused its arguments.
std::string run(schemaScanTable& t, std::string_view action, const ArgList& args, int64_t topN = 0) {
  auto r = schemaAction(t, action, args, topN);
  if (!r) return "<not a schema action>";
  return r->has_value() ? **r : "error: " + r->error().message();
}

TEST(SchemaActions, ArgumentRefusals) {
  struct Case {
    std::string action;
    ArgList args;
    std::string want;
  };
  // The cases also fix which check wins. For schema.groups, {"x", "y", "z"} is refused for its
  // first argument and not for its count, while {"10", "2", "z"} gets as far as the count.
  const Case cases[] = {
      {"schema.fit", {"x"}, "error: schema.fit <sampleMax> must be an integer"},
      {"schema.fit", {"1", "2"}, "error: schema.fit takes at most <sampleMax>"},
      {"schema.rebuild", {"100"}, "error: schema.rebuild takes no arguments or <sampleMax> <topN>"},
      {"schema.rebuild", {"100", "n"}, "error: schema.rebuild arguments must be integers"},
      {"schema.rebuild", {"1", "2", "3"}, "error: schema.rebuild takes no arguments or <sampleMax> <topN>"},
      {"schema.require", {"A"}, "error: schema.require takes no arguments (use schema.require.add / schema.require.drop)"},
      {"schema.require.add", {}, "error: schema.require.add needs at least one attribute"},
      {"schema.require.drop", {}, "error: schema.require.drop needs at least one attribute"},
      {"schema.groups", {"x"}, "error: schema.groups <sampleMax> must be an integer"},
      {"schema.groups", {"x", "y", "z"}, "error: schema.groups <sampleMax> must be an integer"},
      {"schema.groups", {"10", "y"}, "error: schema.groups <sampleMax> <k>: k must be an integer"},
      {"schema.groups", {"10", "2", "z"}, "error: schema.groups takes at most <sampleMax> <k>"},
      {"schema.groups.agree", {"x"}, "error: schema.groups.agree <sampleMax> must be an integer"},
      {"schema.groups.agree", {"1", "k"}, "error: schema.groups.agree <sampleMax> <k>: k must be an integer"},
      {"schema.groups.agree", {"1", "2", "3"}, "error: schema.groups.agree takes at most <sampleMax> <k>"},
      {"schema.other", {}, "<not a schema action>"},
  };
  for (const auto& c : cases) {
    // A fresh table for each case, so that lastSample starts at -1 and a value left by one case
    // cannot affect the next.
    fakeSchemaTable t;
    EXPECT_EQ(run(t, c.action, c.args), c.want) << c.action;
    EXPECT_EQ(t.lastSample, -1) << c.action << " must not reach the table";
  }
  fakeSchemaTable t;
  // Called directly because schemaAction does not recognise this name and would return no result,
  // never showing this refusal.
  EXPECT_EQ(schemaRequireAction(t, "schema.require.other", {"A"}).error().message(),
            "unknown schema.require action \"schema.require.other\"");
}

TEST(SchemaActions, FitReportsTheFieldsOrThatColumnarIsOff) {
  fakeSchemaTable t;
  // No fields is reported as the accelerator being off, but only after the table was asked, so the
  // default sample size is still recorded.
  EXPECT_EQ(run(t, "schema.fit", {}), "columnar accelerator not enabled: no schema to measure");
  EXPECT_EQ(t.lastSample, 2000);
  // The second field has width 0 and is not hot; both keys are left out of its JSON, while zero
  // fractions are still written as 0.0.
  t.fit = {{"Owner", "string", 8, true, 0.25, 0}, {"Cpus", "int", 0, false, 0, 0.5}};
  t.fitSampled = 4;
  EXPECT_EQ(run(t, "schema.fit", {"+7"}),
            R"({"sampled":4,"fields":[{"name":"Owner","kind":"string","width":8,"hot":true,"escaped":0.25,)"
            R"("missing":0.0},{"name":"Cpus","kind":"int","escaped":0.0,"missing":0.5}]})");
  EXPECT_EQ(t.lastSample, 7);
}

TEST(SchemaActions, RebuildPassesItsSizesAndReportsCoverage) {
  fakeSchemaTable t;
  EXPECT_EQ(run(t, "schema.rebuild", {}),
            "error: schema rebuild did not run: nothing to sample, or the accelerator is unavailable here "
            "(encryption at rest)");
  EXPECT_EQ(t.lastSample, 2000);
  // The helper passes a configured top N of 0, which falls back to 32; the 12 passed next is used
  // as it stands.
  EXPECT_EQ(t.lastTopN, 32);
  (void)run(t, "schema.rebuild", {}, 12);
  EXPECT_EQ(t.lastTopN, 12);
  t.rebuilds = true;
  // In order: 9 schema fields, 3 hot, 10 sealed, 8 covered, 7 columnar, 2 stale. The reply's "3
  // still row-native" is derived as 10 sealed minus 7 columnar.
  t.counts = {9, 3, 10, 8, 7, 2};
  EXPECT_EQ(run(t, "schema.rebuild", {"-5", "0"}),
            "schema rebuilt: 9 field(s), 3 hot, 8/10 sealed segments covered, 3 still row-native, 2 still on an "
            "earlier schema (maintenance converges them)");
  // Explicit arguments reach the table unchanged, even negative or zero: the defaults stand in for
  // absent arguments only.
  EXPECT_EQ(t.lastSample, -5);
  EXPECT_EQ(t.lastTopN, 0);
}

TEST(SchemaActions, RequireShowsAddsAndDrops) {
  fakeSchemaTable t;
  EXPECT_EQ(run(t, "schema.require", {}), R"({"require":["Owner"]})");
  t.skipped = {{"Blob", "encrypted"}};
  EXPECT_EQ(run(t, "schema.require", {}), R"({"require":["Owner"],"skipped":[{"name":"Blob","reason":"encrypted"}]})");
  EXPECT_EQ(run(t, "schema.require.add", {"Owner"}), "required schema attributes unchanged: Owner");
  EXPECT_EQ(run(t, "schema.require.add", {"Cpus", "Memory"}),
            "required schema attributes: Owner, Cpus, Memory (the next maintenance pass adopts the re-derived schema "
            "and converges the sealed segments onto it a budget at a time; schema.rebuild adopts it now)");
  EXPECT_EQ(run(t, "schema.require.drop", {"Nothing"}), "required schema attributes unchanged: Owner, Cpus, Memory");
  // Dropping the last names is allowed. The joined list is then empty, which leaves two spaces
  // before the parenthesis in the expected text.
  EXPECT_EQ(run(t, "schema.require.drop", {"Owner", "Cpus", "Memory"}),
            "required schema attributes:  (the next maintenance pass adopts the re-derived schema and converges the "
            "sealed segments onto it a budget at a time; schema.rebuild adopts it now)");
  // The table's error is passed on with the action's name in front.
  t.requireErr = base::Error::New("settings: disk full");
  EXPECT_EQ(run(t, "schema.require.add", {"A"}), "error: schema.require.add: settings: disk full");
}

TEST(SchemaActions, GroupsReportsDerivationAndDrift) {
  fakeSchemaTable t;
  EXPECT_EQ(run(t, "schema.groups", {}), "no ads sampled; nothing to derive");
  EXPECT_EQ(t.lastSample, 2000);
  EXPECT_EQ(t.lastK, 0);
  // 30 of 40 attribute occurrences fall in the base schema, giving 75.0%.
  t.groups = {10, 3, 30, 40, {}};
  EXPECT_EQ(run(t, "schema.groups", {"50", "3"}),
            "sampled 10 ad(s); base schema 3 field(s) covering 75.0% of attribute occurrences\n"
            "no candidate groups: every attribute outside the base schema is either\n"
            "unique to one ad or shares no presence pattern with another\n");
  EXPECT_EQ(t.lastSample, 50);
  EXPECT_EQ(t.lastK, 3);
  // The first group adds 5 of the 40 occurrences, or 12.5%, and the second adds none, so base and
  // groups together reach 35/40 = 87.5%. Partial is printed with two decimals, the other fractions
  // with one.
  t.groups.Groups = {{{"A", "B"}, 0.5, 0.25, 0, 5, 0.125}, {{"C"}, 1, 0, 0.025, 0, 0}};
  const std::string table =
      "sampled 10 ad(s); base schema 3 field(s) covering 75.0% of attribute occurrences\n"
      "  grp   attrs      in    none  partial  coverage  members\n"
      "  1         2   50.0%   25.0%    0.00%     12.5%  A, B\n"
      "  2         1  100.0%    0.0%    2.50%      0.0%  C\n"
      "base + 2 group(s) would cover 87.5% of attribute occurrences\n"
      "  in = holds every member (storable columnar); none = holds no member (its columns are\n"
      "  provably undefined, so a query confined to them can skip the ad); partial = holds some,\n"
      "  which needs a row decode. partial is 0 at derivation, so any growth is drift.\n";
  t.drift.Derivations = 1;
  EXPECT_EQ(run(t, "schema.groups", {}),
            table + "drift: only one derivation retained; run this again later to see whether the groups hold\n");
  // The two times differ by 93790 seconds, shown as 26h3m10s; only the difference appears in the
  // reply, and 0.0125 becomes 1.25%.
  t.drift = {3, 1, 1000, 1000 + 26 * 3600 + 3 * 60 + 10, 1, 2, 0.0125};
  EXPECT_EQ(run(t, "schema.groups", {}),
            table + "drift: 3 derivations over 26h3m10s; 1 of the first 2 group(s) still present; worst partial 1.25%\n");
}

TEST(SchemaActions, GroupsWithoutCellsCoverNothing) {
  fakeSchemaTable t;
  // Ads were sampled but hold no attribute occurrences, so the share would be 0/0; it must print
  // as 0.0%. Only the first 75 characters are compared, which end inside the word "occurrences".
  t.groups = {2, 0, 0, 0, {}};
  EXPECT_EQ(run(t, "schema.groups", {}).substr(0, 75),
            "sampled 2 ad(s); base schema 0 field(s) covering 0.0% of attribute occurren");
}

TEST(SchemaActions, AgreeComparesAFreshDerivationWithSealedSegments) {
  fakeSchemaTable t;
  t.groups.Groups = {{{"A", "B"}, 1, 0, 0, 1, 0.1}};
  EXPECT_EQ(run(t, "schema.groups.agree", {"100", "2"}), "no sealed segments to compare against");
  EXPECT_EQ(t.lastSample, 100);
  EXPECT_EQ(t.lastK, 2);
  // Two fractions against one derived group: the rows follow the fractions, and the second, having
  // no group to name, ends with an empty member list.
  t.agreement = {4, {0.75, 0.05}};
  EXPECT_EQ(run(t, "schema.groups.agree", {}),
            "re-derived over 4 sealed segment(s):\n"
            "  group 1: reproduced in  75.0% of segments  A, B\n"
            "  group 2: reproduced in   5.0% of segments  \n"
            "  a group reproduced in few segments is a sampling artifact, not a property of the\n"
            "  data, and a schema pointer spent on it would buy coverage in some segments only\n");
}

TEST(SchemaActions, IntegersAndDurations) {
  EXPECT_EQ(parseIntArg("42"), 42);
  EXPECT_EQ(parseIntArg("+42"), 42);
  // The smallest value has no positive counterpart in 64 bits, so it parses only if the sign is
  // taken into account before the range is judged.
  EXPECT_EQ(parseIntArg("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseIntArg("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseIntArg("9223372036854775808"), std::nullopt);
  // A sign needs digits after it and may appear once; spaces, fractions, exponents and hex
  // prefixes are refused rather than parsed up to the first bad character.
  for (const char* bad : {"", "+", "-", "1.5", " 1", "1 ", "0x10", "--1", "+-1", "1e3"})
    EXPECT_EQ(parseIntArg(bad), std::nullopt) << bad;
  EXPECT_EQ(durationText(0), "0s");
  EXPECT_EQ(durationText(45), "45s");
  EXPECT_EQ(durationText(90), "1m30s");
  // Leading zero units are dropped, but once a larger unit is printed the smaller ones follow even
  // when zero. Hours are the largest unit, so a day is 24h0m0s.
  EXPECT_EQ(durationText(7200), "2h0m0s");
  EXPECT_EQ(durationText(86400), "24h0m0s");
}

}  // namespace
}  // namespace rovel::dbrpc
