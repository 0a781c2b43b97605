/*
 * Checks ArchiveTable against archives built in temporary directories: records are written as
 * text, parsed and appended, then the table is asked for plans, grouped counts, index reports and
 * settings. Some settings are compared both live and after closing and reopening the same
 * directory, which shows what was really saved. The later tests use small segments and thousands
 * of records, so that several segments seal and index work has something to do. There the order is
 * append, add the index, reindex, and then ask.
 */
#include <set>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/db/archive.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/value.h"

namespace rovel::db {
namespace {

// The parse result is dereferenced unchecked, so the text has to be a well-formed record.
ast::RovelPtr rec(std::string_view text) { return *parser::ParseRovel(text); }

std::shared_ptr<ArchiveTable> open(const std::string& dir, ArchiveConfig cfg = {}) {
  // EXPECT is used because ASSERT needs a function returning void. The streamed message is
  // evaluated on failure alone, so error() is not read from a result that holds a table; a failed
  // open returns null.
  auto t = openArchiveTable(dir, std::nullopt, std::move(cfg));
  EXPECT_TRUE(t.has_value()) << t.error().message();
  return t ? *t : nullptr;
}

TEST(ArchiveReports, ExplainIsAScanOrAParseError) {
  base::TempDir root;
  auto t = open(root.Join("a"));
  ASSERT_TRUE(t->Append(rec("[ Owner = \"alice\" ]")).has_value());
  auto ex = t->Explain("Owner == \"alice\"");
  ASSERT_TRUE(ex.has_value()) << ex.error().message();
  EXPECT_EQ(ex->Shards, 1);
  EXPECT_EQ(ex->TotalAds, 1);
  EXPECT_FALSE(ex->Plan.empty());
  auto bad = t->Explain("Owner ==");
  ASSERT_FALSE(bad.has_value());
  // rfind with start 0 can match at the front and nowhere else, so this tests for the prefix and
  // leaves the parser's own wording free.
  EXPECT_EQ(bad.error().message().rfind("archive: parsing constraint: ", 0), 0u)
      << bad.error().message();
}

TEST(ArchiveReports, GroupedQuestionsPlainAndRedactedAreDeclined) {
  base::TempDir root;
  ArchiveConfig cfg;
  cfg.CategoricalAttrs = {"Owner"};
  auto t = open(root.Join("a"), cfg);
  ASSERT_TRUE(t->Append(rec("[ Owner = \"alice\"; Cpus = 2 ]")).has_value());
  auto none = [](const auto& r) { return !r.second && r.first.empty(); };
  EXPECT_TRUE(none(t->GroupCountConstraint("Cpus > 1", "Owner")));
  EXPECT_TRUE(none(t->GroupCountAll("Owner")));
  EXPECT_TRUE(none(t->GroupStatsConstraint("true", "Owner", {"Cpus"})));
  // The constraint does not parse, yet the expected answer is the same decline: these calls return
  // a pair and have no error to give.
  EXPECT_TRUE(none(t->GroupStatsConstraintBucketed("Cpus >", "Cpus", 10, {"Cpus"})));
  EXPECT_TRUE(none(t->GroupStatsAll("Owner", {"Cpus"})));
  EXPECT_TRUE(none(t->GroupStatsAllBucketed("Cpus", 4, {})));
  EXPECT_TRUE(none(t->GroupStatsAllCols({GroupSpec{"Owner", 0}}, {})));
  EXPECT_TRUE(none(t->GroupStatsConstraintAggs("true", {GroupSpec{"Owner", 0}},
                                               {GroupAggCol{"sum", "Cpus"}}, {})));
  EXPECT_TRUE(none(t->GroupValuesAllAggs({GroupSpec{"Owner", 0}}, {}, {}, {}, {})));
  EXPECT_TRUE(none(t->GroupValuesConstraintAggs("true", {GroupSpec{"Owner", 0}}, {}, {}, {}, {})));
  // The wrapper offers the redacted grouping under the plain method names; the direct Redacted
  // calls below must decline in the same way.
  const redactedGroupValues redacted{t};
  const std::vector<GroupSpec> specs{GroupSpec{"Owner", 0}};
  EXPECT_TRUE(none(redacted.GroupValuesConstraintAggs("true", specs, {}, {}, {}, {})));
  EXPECT_TRUE(none(redacted.GroupValuesAllAggs(specs, {}, {}, {}, {})));
  EXPECT_TRUE(none(t->GroupValuesConstraintAggsRedacted("Owner ==", specs, {}, {}, {}, {})));
  EXPECT_TRUE(none(t->GroupValuesAllAggsRedacted(specs, {}, {}, {}, {})));
  // The index-only counts answer from the categorical index.
  EXPECT_EQ(t->CategoricalGroupCounts("Owner"), (std::pair<CategoryCounts, bool>{{{"alice", 1}}, true}));
  EXPECT_TRUE(none(t->CategoricalGroupCounts("Cpus")));
}

TEST(ArchiveReports, EmptyReportsAndCodecStats) {
  base::TempDir root;
  auto t = open(root.Join("a"));
  ASSERT_TRUE(t->Append(rec("[ Owner = \"alice\" ]")).has_value());
  EXPECT_EQ(t->StaleIndexSegments(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(t->StaleIndexSegmentsByPolicy(), 0);
  EXPECT_EQ(t->IndexBackfillPending(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(t->SidecarBytes(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(t->SidecarSizes().Segments, 0);
  EXPECT_FALSE(t->HasSealedSidecar());
  EXPECT_TRUE(t->IndexSizes().PerIndex.empty());
  EXPECT_TRUE(t->SuggestIndexes(10).empty());
  EXPECT_TRUE(t->SchemaRequireSkipped().empty());
  const auto p = t->MaintProgress();
  EXPECT_FALSE(p.Active);
  EXPECT_TRUE(p.Phase.empty());
  EXPECT_EQ(p.Done, 0);
  EXPECT_EQ(t->CodecStats(100).SampleRecords, 1);
}

TEST(ArchiveReports, DroppedTextIndexIsForgottenAcrossReopen) {
  base::TempDir root;
  const std::string dir = root.Join("a");
  {
    auto t = open(dir);
    ASSERT_TRUE(t->AddTextIndex({"Cmd"}).value());
    // A second index makes the drop selective: if dropping Cmd took everything with it, the checks
    // after the reopen would find an empty list.
    ASSERT_TRUE(t->AddTextIndex({"*"}).value());
    EXPECT_TRUE(t->DropTextIndex({"Cmd"}));
    EXPECT_FALSE(t->DropTextIndex({"Cmd"}));
    ASSERT_TRUE(t->Close().has_value());
  }
  // Opened with a default config, so the index list has to come from the saved settings.
  // TextIndexes shows the live set and Settings the recorded one; the two must agree.
  auto t = open(dir);
  EXPECT_EQ(t->TextIndexes(), (std::vector<NameList>{{"*"}}));
  EXPECT_EQ(t->Settings().TextIndexes, (std::vector<NameList>{{"*"}}));
}

TEST(ArchiveReports, RequiredAttributesAreRecordedAndSurviveReopen) {
  base::TempDir root;
  const std::string dir = root.Join("a");
  ArchiveConfig cfg;
  cfg.SchemaRequireAttrs = {"owner"};
  {
    auto t = open(dir, cfg);
    // OWNER is already declared as owner. Adding it moves it to the run-time list, and the names
    // come back in lower case, so the result below is {cluster, owner} with no declared names.
    auto added = t->AddSchemaRequireAttrs({"Cluster", "OWNER"});
    ASSERT_TRUE(added.has_value());
    EXPECT_TRUE(*added);
    auto again = t->AddSchemaRequireAttrs({"cluster"});
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
    // Added names are run-time ones, a declared one among them.
    auto s = t->Settings();
    EXPECT_EQ(s.SchemaRequireAttrs, NameList{});
    EXPECT_EQ(s.SchemaRequireRuntime, (NameList{"cluster", "owner"}));
    ASSERT_TRUE(t->Close().has_value());
  }
  {
    // No required names are passed in this time; whatever is found comes from the settings saved
    // before Close.
    auto t = open(dir);
    EXPECT_EQ(t->SchemaRequireAttrs(), (NameList{"cluster", "owner"}));
    auto dropped = t->DropSchemaRequireAttrs({"Owner"});
    ASSERT_TRUE(dropped.has_value());
    EXPECT_TRUE(*dropped);
    EXPECT_EQ(t->Settings().SchemaRequireAttrs, NameList{});
    EXPECT_EQ(t->Settings().SchemaRequireRuntime, (NameList{"cluster"}));
    // cluster is already required as a run-time name and no declared name is left to replace, so
    // setting it changes nothing.
    auto set = t->SetSchemaRequireAttrs({"cluster"});
    ASSERT_TRUE(set.has_value());
    EXPECT_FALSE(*set);
    auto replaced = t->SetSchemaRequireAttrs({"Site"});
    ASSERT_TRUE(replaced.has_value());
    EXPECT_TRUE(*replaced);
    ASSERT_TRUE(t->Close().has_value());
  }
  // Set replaces the declared names; the run-time ones stay.
  auto t = open(dir);
  EXPECT_EQ(t->SchemaRequireAttrs(), (NameList{"cluster", "site"}));
  EXPECT_EQ(t->Settings().SchemaRequireAttrs, (NameList{"site"}));
}

TEST(ArchiveReports, ProjectionsWithStatisticsCountAndWithholdPrivateAttributes) {
  base::TempDir root;
  auto t = open(root.Join("a"));
  // N runs from 0 to 3, so N >= 2 keeps the rows 2 and 3. No index is configured, and all four
  // records are visited to find them.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(t->Append(rec("[ N = " + std::to_string(i) + "; ClaimId = \"c\" ]")).has_value());
  }
  struct Case {
    bool redacted;
    std::string second;  // text of the ClaimId column
  };
  // Both cases run the same projection; the redacted one must still return the rows, with
  // undefined in place of ClaimId, so the columns keep their positions.
  for (const Case& c : {Case{false, "\"c\""}, Case{true, "undefined"}}) {
    collections::QueryPhases ph;
    collections::ScanStats st;
    // ph and st are filled through pointers, so both have to outlive the walk over seq further
    // down.
    st.Phases = &ph;
    auto seq = c.redacted ? t->QueryProjectStatsRedacted("N >= 2", {"N", "ClaimId"}, &st)
                          : t->QueryProjectStats("N >= 2", {"N", "ClaimId"}, &st);
    ASSERT_TRUE(seq.has_value()) << seq.error().message();
    std::vector<std::string> rows;
    (*seq)([&](const std::vector<Value>& row) {
      rows.push_back(row.at(0).String() + " " + row.at(1).String());
      return true;
    });
    EXPECT_EQ(rows, (std::vector<std::string>{"2 " + c.second, "3 " + c.second})) << c.redacted;
    EXPECT_EQ(st.RecordsVisited, 4);
    EXPECT_NE(ph.Start, collections::PhaseTime{});  // the parse was booked
  }
  // A null stats pointer is accepted, and the constraint error comes back from the call itself,
  // before any row is asked for.
  auto bad = t->QueryProjectStats("N >", {"N"}, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("archive: parsing constraint: "))
      << bad.error().message();
  EXPECT_FALSE(t->QueryProjectStatsRedacted("N >", {"N"}, nullptr).has_value());
  // The sequence is taken before Close and walked after it: it must yield no rows once the archive
  // is closed. The comma expression counts a row and returns true to go on.
  auto seq = *t->QueryProjectStats("true", {"N"}, nullptr);
  ASSERT_TRUE(t->Close().has_value());
  int n = 0;
  seq([&](const std::vector<Value>&) { return ++n, true; });
  EXPECT_EQ(n, 0);
}

TEST(ArchiveReports, ColumnReadsAreRefusedAndNoAttributeHasAnEstimate) {
  base::TempDir root;
  auto t = open(root.Join("a"));
  ASSERT_TRUE(t->Append(rec("[ N = 1 ]")).has_value());
  const std::string refusal = "rovel-db: table cannot serve a column scan for this query";
  struct Case {
    std::string constraint;
    NameList attrs;
    bool redact;
  };
  // Empty, blank and real constraints, with and without attributes or redaction, must all meet the
  // same refusal.
  for (const Case& c : {Case{"", {"N"}, false}, Case{"  ", {}, true}, Case{"N > 0", {"N"}, true}}) {
    auto r = t->QueryColumns(c.constraint, c.attrs, c.redact);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), refusal) << c.constraint;
  }
  collections::QueryPhases ph;
  collections::ScanStats st;
  st.Phases = &ph;
  auto timed = t->QueryColumnsStats("N > 0", {"N"}, false, &st);
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().message(), refusal);
  EXPECT_NE(ph.Start, collections::PhaseTime{});
  // A malformed constraint is reported ahead of the refusal, with a prefix of its own that quotes
  // the text, unlike the one Explain gives.
  auto bad = t->QueryColumns("N >", {"N"}, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("rovel-db: bad constraint \"N >\": "))
      << bad.error().message();
  auto [est, found] = t->AttrNDV("N");
  EXPECT_FALSE(found);
  EXPECT_EQ(est.Distinct, 0);
}

TEST(ArchiveReports, SchemaScanDerivesItsBaseSchemaFromTheRecords) {
  base::TempDir root;
  ArchiveConfig cfg;
  cfg.SchemaRequireAttrs = {"owner"};
  auto t = open(root.Join("a"), cfg);
  ASSERT_TRUE(t->Append(rec("[ Owner = \"alice\"; Cpus = 2 ]")).has_value());
  // The one record is the sample: Owner and Cpus become fields, Cpus hot.
  EXPECT_TRUE(t->BuildAndEnableSchemaScan(100, 4));
  // A rebuild derives the same schema again and installs it.
  EXPECT_TRUE(t->ReschemaScan(100, 4));
  const auto info = t->SchemaScanInfo();
  EXPECT_TRUE(info.Enabled);
  EXPECT_EQ(info.HotFields, (NameList{"Cpus"}));
  EXPECT_EQ(info.SchemaFields, 2);
  EXPECT_EQ(info.Require, (NameList{"owner"}));
  const auto fit = t->SchemaFit(100);
  // second is the number of records sampled; first has one entry for each base field.
  EXPECT_EQ(fit.second, 1);
  ASSERT_EQ(fit.first.size(), 2u);
  for (const auto& f : fit.first) {
    EXPECT_EQ(f.Escaped, 0) << f.Name;
    EXPECT_EQ(f.Missing, 0) << f.Name;
  }
  // Every attribute is a base field: nothing is left to group.
  const auto g = t->GroupSchemas(100, 8);
  EXPECT_EQ(g.Sampled, 1);
  EXPECT_EQ(g.BaseFields, 2);
  EXPECT_TRUE(g.Groups.empty());
  // The derivation above is recorded: it is the drift's first and last.
  const auto drift = t->GroupSchemaDrift();
  EXPECT_EQ(drift.Derivations, 1);
  EXPECT_EQ(drift.FirstUnix, drift.LastUnix);
  EXPECT_EQ(drift.OfFirst, 0);
  EXPECT_EQ(t->GroupSchemaAgreement(100, 8).Segments, 0);
  EXPECT_TRUE(t->GroupSchemaChanges().empty());
  EXPECT_FALSE(t->GroupSchemaLastAgreement().second);
}

TEST(ArchiveReports, AttrTypeProfilesSampleTheAppendedRecords) {
  base::TempDir root;
  auto t = open(root.Join("a"), ArchiveConfig{});
  ASSERT_TRUE(t->Append(rec("[ Owner = \"alice\"; Cpus = 2 ]")).has_value());
  ASSERT_TRUE(t->Append(rec("[ Owner = \"bob\"; Cpus = 2.5; Load = Cpus * 2 ]")).has_value());
  auto [plain, sampled] = t->AttrTypeProfiles(100);
  EXPECT_EQ(sampled, 2);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].Name, "Cpus");
  EXPECT_EQ(plain[0].Classes, (std::map<std::string, std::int64_t>{{"int", 1}, {"real", 1}}));
  EXPECT_EQ(plain[1].Name, "Owner");
  EXPECT_EQ(plain[2].Name, "Load");
  EXPECT_EQ(plain[2].Dominant, "expr");
  EXPECT_EQ(plain[2].Evaluated, nullptr);
  auto [evaluated, n] = t->AttrTypeProfilesWith(AttrTypeOptions{100, true, true});
  EXPECT_EQ(n, 2);
  ASSERT_EQ(evaluated.size(), 3u);
  ASSERT_NE(evaluated[2].Evaluated, nullptr);
  EXPECT_EQ(evaluated[2].Evaluated->Dominant, "real");
  // Load is Cpus * 2 in the record where Cpus is 2.5, which gives 5.0 and so a real.
  EXPECT_EQ(evaluated[2].Evaluated->RealMax, 5.0);
}

}  // namespace
}  // namespace rovel::db

namespace rovel::db {
namespace {

TEST(ArchiveReports, IndexSizesOfAnIndexedArchive) {
  base::TempDir root;
  ArchiveConfig cfg;
  // Padding alone comes to 2000 times 60, or 120000 bytes, against a segment size of 65536, so the
  // records are expected to fill more than one segment.
  cfg.SegmentSize = 65536;
  auto t = open(root.Join("a"), cfg);
  for (int i = 0; i < 2000; i++)
    ASSERT_TRUE(t->Append(rec("[ K = \"d" + std::to_string(i) + "\"; Owner = \"o" + std::to_string(i % 5) +
                              "\"; Title = \"amber dune\"; Pad = \"" + std::string(60, 'p') + "\" ]"))
                    .has_value());
  ASSERT_TRUE(t->AddIndex({"Owner"}, {}));
  ASSERT_TRUE(t->AddTextIndex({"Title"}).has_value());
  (void)t->store().Reindex();
  const auto z = t->IndexSizes();
  const auto s = t->SidecarSizes();
  EXPECT_TRUE(!z.PerIndex.empty() || s.Segments > 0) << z.PerIndex.size() << " " << s.Segments;
  EXPECT_GT(t->Stats().Segments, 1);
}

}  // namespace
}  // namespace rovel::db

namespace rovel::db {
namespace {

// Indexes added to a live archive answer after it is closed and opened again:
// the sealed segments from their sidecars, the segment still open for
// appends from the index its reopening builds. With and without the data key
// the server's catalog gives every archive.
TEST(ArchiveReports, IndexesAnswerAfterAReopen) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "data key" : "no data key");
    base::TempDir root;
    ArchiveConfig cfg;
    cfg.SegmentSize = 65536;
    const std::string dir = root.Join("a");
    const std::optional<ArchiveKeyOptions> keys =
        keyed ? std::optional<ArchiveKeyOptions>(ArchiveKeyOptions{}) : std::nullopt;
    // The same directory, keys and config serve both openings, so a difference in the answers
    // comes from the reopen.
    auto openIt = [&] {
      auto t = openArchiveTable(dir, keys, cfg);
      EXPECT_TRUE(t.has_value()) << t.error().message();
      return t ? *t : nullptr;
    };
    {
      auto t = openIt();
      ASSERT_NE(t, nullptr);
      // Owner takes five values, Cpus runs from 0 to 99, and zircon falls on multiples of 97,
      // which is 21 of the 2000 titles, so each question asked later selects a minority of the
      // records.
      for (int i = 0; i < 2000; i++)
        ASSERT_TRUE(t->Append(rec("[ K = \"d" + std::to_string(i) + "\"; Owner = \"o" + std::to_string(i % 5) +
                                  "\"; Cpus = " + std::to_string(i % 100) + "; Title = \"amber dune" +
                                  (i % 97 == 0 ? " zircon" : "") + "\"; Pad = \"" + std::string(60, 'p') + "\" ]"))
                        .has_value());
      // One change at a time, each followed by a reindex, as the server
      // applies them: the later ones rebuild sealed sidecars in place.
      ASSERT_TRUE(t->AddIndex({"Owner"}, {}));
      (void)t->store().Reindex();
      // Owner went into the first list and Cpus goes into the second; below, the one is asked for
      // equality and the other for a range.
      ASSERT_TRUE(t->AddIndex({}, {"Cpus"}));
      (void)t->store().Reindex();
      ASSERT_TRUE(t->AddTextIndex({"Title"}).has_value());
      (void)t->store().Reindex();
      auto ex = t->Explain("Owner == \"o1\"");
      ASSERT_TRUE(ex.has_value());
      EXPECT_EQ(ex->UnindexedSegments, 0) << "before the reopen";
    }
    auto t = openIt();
    ASSERT_NE(t, nullptr);
    // With at least three segments there are sealed ones besides the one open for appends, so the
    // sidecars are put to use.
    ASSERT_GT(t->Stats().Segments, 2);
    for (const char* where : {"Owner == \"o1\"", "Cpus > 95", "textmatch(Title, \"zircon\")"}) {
      auto ex = t->Explain(where);
      ASSERT_TRUE(ex.has_value()) << ex.error().message();
      EXPECT_EQ(ex->Plan, "indexed") << where << ": " << ex->Reason;
      EXPECT_EQ(ex->UnindexedSegments, 0) << where;
      // Zero unindexed segments would also hold if no segment were counted, so some must have been
      // read or skipped through an index.
      EXPECT_GT(ex->IndexSegments + ex->IndexSkippedSegments, 0) << where;
    }
    const auto s = t->SidecarSizes();
    EXPECT_GT(s.Segments, 0);
    EXPECT_GT(s.MappedBytes, 0);
    EXPECT_FALSE(t->IndexSizes().PerIndex.empty());
  }
}

// An index added over sealed segments past the backfill horizon is no
// reindex's work: maintenance backfills them within its budget, newest
// first, until none is pending, and the old segments then answer from the
// index with the rows a scan found.
TEST(ArchiveReports, MaintenanceBackfillsAnIndexOverSegmentsPastTheHorizon) {
  base::TempDir root;
  ArchiveConfig cfg;
  cfg.SegmentSize = 65536;
  cfg.IndexBackfillBytes = 1;  // only the newest segment is within the horizon
  // Segments seal with an index, one that does not cover Owner.
  cfg.ValueAttrs = {"N"};
  auto t = open(root.Join("a"), cfg);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 3000; i++)
    ASSERT_TRUE(t->Append(rec("[ K = \"d" + std::to_string(i) + "\"; N = " + std::to_string(i % 100) +
                              "; Owner = \"o" + std::to_string(i % 5) + "\"; Pad = \"" + std::string(60, 'p') +
                              "\" ]"))
                    .has_value());
  const char* where = "Owner == \"o1\"";
  // Runs the query afresh at each call and gathers the K values, which are unique per record, so
  // two results can be compared whatever the row order. A missing K shows as ?.
  auto keys = [&] {
    std::set<std::string> out;
    auto q = t->Query(where);
    EXPECT_TRUE(q.has_value());
    if (q)
      (*q)([&](const ast::RovelPtr& r) {
        out.insert(Rovel::FromAST(r)->EvaluateAttrString("K").value_or("?"));
        return true;
      });
    return out;
  };
  const std::set<std::string> scanned = keys();
  // Owner is o followed by i % 5, so o1 falls on one record in five: 3000 / 5 = 600.
  ASSERT_EQ(scanned.size(), 600u);
  ASSERT_TRUE(t->AddIndex({"Owner"}, {}));
  // As the server follows an index change: the open segment gets the new
  // index, the sealed ones past the horizon keep theirs.
  (void)t->store().Reindex();
  auto [pending, pendingBytes] = t->IndexBackfillPending();
  ASSERT_GE(pending, 3) << "too few sealed segments to watch the count fall";
  EXPECT_GT(pendingBytes, 0);
  EXPECT_EQ(t->StaleIndexSegmentsByPolicy(), pending);

  MaintainOptions o;
  // Rotation, merging and the other steps are off, since they could change the segments and so the
  // count being watched.
  o.ArchiveRotateDisabled = o.ArchiveMergeDisabled = o.ArchiveSealMigrateDisabled = true;
  o.ArchiveHotRefreshDisabled = true;
  // Switched off, the step leaves the segments pending.
  o.ArchiveIndexBackfillBytes = -1;
  t->Maintain(o);
  EXPECT_EQ(t->IndexBackfillPending().first, pending);
  // A budget of one byte is smaller than a segment, yet a pass is expected to backfill one;
  // otherwise a small budget would make no progress.
  o.ArchiveIndexBackfillBytes = 1;  // one segment a pass
  int passes = 0;
  // With 3 pending, left goes 3, 2, 1, 0 in three passes. The cap of 100 ends the loop if the
  // count stops falling.
  for (std::int64_t left = pending; left > 0 && passes < 100; passes++) {
    t->Maintain(o);
    const std::int64_t now = t->IndexBackfillPending().first;
    EXPECT_EQ(now, left - 1) << "pass " << passes;
    left = now;
  }
  EXPECT_EQ(passes, pending);
  EXPECT_EQ(t->IndexBackfillPending(), (std::pair<std::int64_t, std::int64_t>{0, 0}));

  auto ex = t->Explain(where);
  ASSERT_TRUE(ex.has_value()) << ex.error().message();
  EXPECT_EQ(ex->Plan, "indexed") << ex->Reason;
  EXPECT_EQ(ex->UnindexedSegments, 0);
  // The segments that were pending must now be answered or ruled out through the index, and the
  // rows must equal those of the scan.
  EXPECT_GE(ex->IndexSegments + ex->IndexSkippedSegments, pending);
  EXPECT_EQ(keys(), scanned);
}

}  // namespace
}  // namespace rovel::db
