/*
 * Pins the JSON of the diagnostics and explain records, then checks it against real archive
 * tables. The golden tests compare whole strings, so key order, omitted keys and number formats
 * all count. One hand-filled report serves both the golden text and the round trip through the
 * decoder. The last two tests build archives in temporary directories, ask for their report text
 * and decode it, which runs the same writer and reader on live data.
 */
#include "rovel/dbrpc/server/diag.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/temp_dir.h"
#include "rovel/db/archive.h"
#include "rovel/parser/parser.h"

namespace rovel::dbrpc {
namespace {

// The operation counters with nothing recorded. Both golden reports splice this in, which works
// because fullReport leaves OpStats untouched; setting a counter there would need its own text.
const char* const kOpStatsZero =
    R"({"shardWriteWait":{"count":0,"nanos":0},"shardWriteHold":{"count":0,"nanos":0},)"
    R"("segmentAlloc":{"count":0,"nanos":0},"sync":{"count":0,"nanos":0},"commitSync":{"count":0,"nanos":0},)"
    R"("compact":{"count":0,"nanos":0},"retrain":{"count":0,"nanos":0},"reindex":{"count":0,"nanos":0},)"
    R"("indexBackfill":{"count":0,"nanos":0},"columnarize":{"count":0,"nanos":0},"rotate":{"count":0,"nanos":0},)"
    R"("merge":{"count":0,"nanos":0},"snapshotLock":{"count":0,"nanos":0},"snapshotLockWait":{"count":0,"nanos":0}})";

// Two kinds of empty value are told apart here: lists such as hot are written as null, while
// textIndexes, encryptedAttrs, retention, archive and detail vanish altogether. A disabled
// schemaScan shrinks to its enabled key, and groupDrift loses only its two time keys. An unset
// retrain time is written as year 1, not as 1970.
TEST(DiagJSON, EmptyReportWritesEveryUnmarkedKeyAndNoMarkedOne) {
  Diagnostics d;
  d.Codec.Codec = "zstd";
  const std::string want =
      std::string(R"({"stats":{"Ads":0,"Segments":0,"ArenaBytes":0,"UsedBytes":0,"DeadBytes":0},"opStats":)") +
      kOpStatsZero +
      R"(,"hot":null,"categoricalIndexes":null,"valueIndexes":null,)"
      R"("indexSizes":{"perIndex":null,"totalBytes":0,"totalSketchBytes":0,"dataBytes":0,"frac":0},)"
      R"("codec":{"codec":"zstd","dictBytes":0,"lastRetrain":"0001-01-01T00:00:00Z","sampleRecords":0,)"
      R"("compressedBytes":0,"uncompressedBytes":0,"ratio":0},"suggestions":null,"dropSuggestions":null,)"
      R"("encryptionEnabled":false,"schemaScan":{"enabled":false},)"
      R"("groupDrift":{"derivations":0,"committedChanges":0,"retained":0,"ofFirst":0,"maxPartialFrac":0},)"
      R"("sidecarSizes":{"segments":0,"mappedBytes":0,"mphBytes":0,"bloomBytes":0}})";
  EXPECT_EQ(ToJSON(d), want);
}

// Many records are filled by position, so reordering same-typed members in the structs would shift
// values without a compile error; the golden text is what catches it. Some members are left zero
// or empty on purpose of the format: they show which keys disappear even in a full report.
Diagnostics fullReport() {
  Diagnostics d;
  d.Stats = {3, 1, 4096, 300, 20};
  d.Hot = {"Owner"};
  d.CategoricalIndexes = {"Owner", "Arch"};
  d.ValueIndexes = {"Memory"};
  d.TextIndexes = {{"Cmd", "Args"}};
  // The fractions are plain inputs, chosen to agree with the sizes: 100 index bytes over 400 data
  // bytes gives 0.25.
  d.IndexSizes.PerIndex.push_back({"Owner", "categorical", 100, 8, true, 0.25});
  d.IndexSizes.TotalBytes = 100;
  d.IndexSizes.TotalSketchBytes = 8;
  d.IndexSizes.DataBytes = 400;
  d.IndexSizes.Frac = 0.25;
  // The retrain time is in nanoseconds since 1970: 1,700,000,000.5 seconds, written as
  // 2023-11-14T22:13:20.5Z with the fraction's trailing zeros dropped.
  d.Codec = {"zstd-dict", 1024, 1'700'000'000'500'000'000, 10, 50, 200, 0.25};
  d.Suggestions.push_back({"Arch", "categorical", 4, 0, 3, 1, 0, 2, false});
  d.DropSuggestions.push_back({"Memory", "value", "unused", 0, 0, 3, 3, true});
  d.EncryptionEnabled = true;
  d.EncryptedAttrs = {"Secret"};
  d.SchemaScan.Enabled = true;
  d.SchemaScan.SealedSegments = 2;
  d.SchemaScan.Schema.push_back({"Memory", "int", 8, false, true, false});
  // The braces nest as group, then its field list, then one field. Width 0 and the false flags
  // leave no keys, so only name, kind and required are written.
  d.SchemaScan.Groups.push_back({{{"Owner", "string", 0, false, false, true}}});
  d.SchemaScan.RequireSkipped.push_back({"Cmd", "too wide"});
  // The fourth value, LastUnix, is zero, so the text has firstUnix but no lastUnix.
  d.GroupDrift = {2, 1, 1700000000, 0, 1, 1, 0.5};
  GroupSchemaChange c;
  c.Unix = 1700000001;
  c.Reason = "derived";
  c.Added = {{"A", "B"}};
  // In order: before, after, added, removed. The empty removed list is left out of the text, as is
  // the change's own Removed.
  c.Changed.push_back({{"A"}, {"A", "C"}, {"C"}, {}});
  d.GroupChanges.push_back(c);
  d.GroupAgreement = GroupSchemaLastAgreement{1700000002, 2, {{{"A", "B"}, 1}}};
  d.Archive = true;
  // 1 << 20 is written as 1048576, and 2.592e+06 seconds (30 days) as 2592000 without an exponent.
  // Unlike most optional parts, a retention that is present writes its empty and zero members too.
  d.Retention = Retention{5, 1 << 20, "QDate", 2.592e+06, "", 0, "", 0};
  d.SidecarSizes = {2, 100, 60, 40};
  d.ZoneAttrs = {"QDate"};
  d.SealedSegments = 2;
  d.StaleIndexSegments = 1;
  d.BackfillPendingSegments = 1;
  d.BackfillPendingBytes = 512;
  d.Detail = true;
  return d;
}

TEST(DiagJSON, FullReportGolden) {
  const std::string want =
      std::string(R"({"stats":{"Ads":3,"Segments":1,"ArenaBytes":4096,"UsedBytes":300,"DeadBytes":20},"opStats":)") +
      kOpStatsZero +
      R"(,"hot":["Owner"],"categoricalIndexes":["Owner","Arch"],"valueIndexes":["Memory"],)"
      R"("textIndexes":[["Cmd","Args"]],)"
      R"("indexSizes":{"perIndex":[{"attr":"Owner","kind":"categorical","bytes":100,"sketchBytes":8,"auto":true,)"
      R"("frac":0.25}],"totalBytes":100,"totalSketchBytes":8,"dataBytes":400,"frac":0.25},)"
      R"("codec":{"codec":"zstd-dict","dictBytes":1024,"lastRetrain":"2023-11-14T22:13:20.5Z","sampleRecords":10,)"
      R"("compressedBytes":50,"uncompressedBytes":200,"ratio":0.25},)"
      R"("suggestions":[{"Attr":"Arch","Kind":"categorical","QueriesEq":4,"QueriesRange":0,"SampledPresent":3,)"
      R"("StringFrac":1,"NumericFrac":0,"DistinctValues":2,"Capped":false}],)"
      R"("dropSuggestions":[{"Attr":"Memory","Kind":"value","Reason":"unused","QueriesEq":0,"QueriesRange":0,)"
      R"("SampledPresent":3,"DistinctValues":3,"Capped":true}],)"
      R"("encryptionEnabled":true,"encryptedAttrs":["Secret"],)"
      R"("schemaScan":{"enabled":true,"sealedSegments":2,"schema":[{"name":"Memory","kind":"int","width":8,"hot":true}],)"
      R"("groups":[{"fields":[{"name":"Owner","kind":"string","required":true}]}],)"
      R"("requireSkipped":[{"name":"Cmd","reason":"too wide"}]},)"
      R"("groupDrift":{"derivations":2,"committedChanges":1,"firstUnix":1700000000,"retained":1,"ofFirst":1,)"
      R"("maxPartialFrac":0.5},)"
      R"("groupChanges":[{"unix":1700000001,"reason":"derived","added":[["A","B"]],)"
      R"("changed":[{"before":["A"],"after":["A","C"],"added":["C"]}]}],)"
      R"("groupAgreement":{"unix":1700000002,"segments":2,"groups":[{"attrs":["A","B"],"frac":1}]},)"
      R"("archive":true,)"
      R"("retention":{"MaxSegments":5,"MaxBytes":1048576,"MaxAgeAttr":"QDate","MaxAge":2592000,"MinAgeAttr":"",)"
      R"("MinAge":0,"EvictByAttr":"","TargetBytes":0},)"
      R"("sidecarSizes":{"segments":2,"mappedBytes":100,"mphBytes":60,"bloomBytes":40},)"
      R"("zoneAttrs":["QDate"],"sealedSegments":2,"staleIndexSegments":1,"backfillPendingSegments":1,)"
      R"("backfillPendingBytes":512,"detail":true})";
  EXPECT_EQ(ToJSON(fullReport()), want);
}

TEST(DiagJSON, DecodeReadsBackWhatWasWritten) {
  const Diagnostics d = fullReport();
  auto back = decodeDiagnostics(ToJSON(d));
  ASSERT_TRUE(back) << back.error().message();
  // The records are compared through their JSON, so a member that the writer omits would not be
  // noticed if it were lost.
  EXPECT_EQ(ToJSON(*back), ToJSON(d));
  // The default report covers the other side: null lists must decode, and absent groupAgreement
  // and retention must stay unset rather than become zeroed records.
  Diagnostics basic;
  auto b = decodeDiagnostics(ToJSON(basic));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->GroupAgreement);
  EXPECT_FALSE(b->Retention);
  EXPECT_EQ(ToJSON(*b), ToJSON(basic));
}

TEST(DiagJSON, DecodeMatchesKeysWithoutCaseAndIgnoresUnknownOnes) {
  auto d = decodeDiagnostics(
      R"({"STATS":{"ads":7},"Hot":["A"],"future":{"x":1},"Detail":true,"RETENTION":{"maxsegments":3}})");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Stats.Ads, 7);
  EXPECT_EQ(d->Hot, NameList{"A"});
  EXPECT_TRUE(d->Detail);
  ASSERT_TRUE(d->Retention);
  EXPECT_EQ(d->Retention->MaxSegments, 3);
}

TEST(DiagJSON, DecodeRefusesBadInput) {
  // Covers empty text, a non-object, a truncated object, wrong value types, a number given as a
  // string, an unparsable time, and 18446744073709551615, which is 2^64 - 1 and does not fit
  // int64_t.
  for (const char* bad : {"", "[1]", "{", R"({"stats":[]})", R"({"hot":"A"})", R"({"sealedSegments":"2"})",
                          R"({"codec":{"lastRetrain":"yesterday"}})",
                          R"({"sealedSegments":18446744073709551615})"}) {
    EXPECT_FALSE(decodeDiagnostics(bad)) << bad;
  }
}

TEST(ExplainJSON, Golden) {
  QueryExplain e;
  e.Plan = "serial-scan";
  e.Parallelism = 1;
  e.Shards = 4;
  e.TotalAds = 10;
  // With nothing estimated, probes is still written as null, but groups, reason and the zero
  // estimates and segment counts are left out.
  EXPECT_EQ(ToJSON(e),
            R"({"native":false,"probes":null,"indexUsable":0,"plan":"serial-scan","parallelism":1,"shards":4,)"
            R"("totalAds":10})");
  // IndexUsable stays 0 although this probe is indexed: the writer reports the member as given and
  // does not count probes.
  e.Probes.push_back({"Owner", "==", true, "categorical", true, 0.5, 3, false});
  // An empty kind, a zero selectivity and a zero estimate drop their keys, while hasSelectivity is
  // written even when false; coalesced appears only when true.
  e.Groups.push_back({{{"Arch", "==", false, "", false, 0, 0, true}}, 1, true});
  e.EstCandidates = 3;
  e.CompositeIndex = "Owner,Arch";
  e.Reason = "indexed";
  e.CurrentTimeFolded = true;
  e.CurrentTimeUnprovenSegments = 2;
  const std::string want =
      R"({"native":false,"probes":[{"attr":"Owner","op":"==","indexed":true,"kind":"categorical",)"
      R"("hasSelectivity":true,"selectivity":0.5,"estCandidates":3}],"indexUsable":0,"plan":"serial-scan",)"
      R"("parallelism":1,"shards":4,"totalAds":10,"groups":[{"probes":[{"attr":"Arch","op":"==","indexed":false,)"
      R"("hasSelectivity":false,"coalesced":true}],"indexUsable":1,"unsatisfiable":true}],"estCandidates":3,)"
      R"("compositeIndex":"Owner,Arch","reason":"indexed","currentTimeFolded":true,"currentTimeUnprovenSegments":2})";
  EXPECT_EQ(ToJSON(e), want);
}

TEST(DiagJSON, TextsAreEscapedAsJSON) {
  Diagnostics d;
  d.Hot = {"a\"b\\c\n\x01", "\xff"};
  // Parsing is itself a check, since nlohmann's parser throws on a raw control character or
  // invalid UTF-8 inside a string.
  auto j = nlohmann::json::parse(ToJSON(d));
  EXPECT_EQ(j["hot"][0], "a\"b\\c\n\x01");
  // The lone byte 0xFF is not valid UTF-8, so it comes back as U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(j["hot"][1], "\xEF\xBF\xBD");
}

}  // namespace
// An archive's report shows the columnar mode it has, also after a reopen
// before any maintenance.
TEST(DiagJSON, ArchiveReportShowsItsColumnarMode) {
  base::TempDir root;
  ASSERT_FALSE(root.path().empty());
  db::ArchiveConfig cfg;
  cfg.SegmentSize = 4096;
  const std::string dir = root.Join("a");
  {
    // The inner scope ends this handle's life before the directory is opened again below.
    auto t = db::openArchiveTable(dir, std::nullopt, cfg);
    ASSERT_TRUE(t) << t.error().message();
    for (int i = 0; i < 600; i++) {
      auto r = parser::ParseRovel("[ Owner = \"user" + std::to_string(i % 7) + "\"; Cpus = " + std::to_string(i % 5) +
                                  "; Ts = " + std::to_string(i) + " ]");
      ASSERT_TRUE(r);
      ASSERT_TRUE((*t)->Append(*r).has_value());
    }
    ASSERT_TRUE((*t)->store().syncAll());
    ASSERT_TRUE((*t)->BuildAndEnableSchemaScan(4096, 4));
  }
  auto t = db::openArchiveTable(dir, std::nullopt, cfg);
  ASSERT_TRUE(t) << t.error().message();
  // No maintenance runs between the reopen and this call, so the mode must come from what opening
  // restored. Detail is false: the basic report has to carry it too.
  auto text = archiveDiagJSON(**t, false);
  ASSERT_TRUE(text) << text.error().message();
  auto d = decodeDiagnostics(*text);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->SchemaScan.Enabled);
  // Matches the three attributes each appended record has: Owner, Cpus and Ts.
  EXPECT_EQ(d->SchemaScan.SchemaFields, 3);
}

// Segments sealed before an index was added, past the backfill horizon,
// show in the archive's report as awaiting backfill until a maintenance
// pass reaches them.
TEST(DiagJSON, ArchiveReportCountsSegmentsAwaitingBackfill) {
  base::TempDir root;
  ASSERT_FALSE(root.path().empty());
  db::ArchiveConfig cfg;
  cfg.SegmentSize = 4096;
  // A horizon of one byte leaves practically all earlier segments outside what adding an index
  // covers at once.
  cfg.IndexBackfillBytes = 1;
  cfg.ValueAttrs = {"Cpus"};
  auto t = db::openArchiveTable(root.Join("a"), std::nullopt, cfg);
  ASSERT_TRUE(t) << t.error().message();
  for (int i = 0; i < 600; i++) {
    auto r = parser::ParseRovel("[ Owner = \"user" + std::to_string(i % 7) + "\"; Cpus = " + std::to_string(i % 5) +
                                " ]");
    ASSERT_TRUE(r);
    ASSERT_TRUE((*t)->Append(*r).has_value());
  }
  ASSERT_TRUE((*t)->AddIndex({"Owner"}, {}));
  (void)(*t)->store().Reindex();
  // Failures yield -1 for both numbers, which no later expectation accepts. The lambda returns a
  // value, so it cannot use ASSERT macros; the "{}" fallback lets decoding go on after a failed
  // report.
  auto pending = [&] {
    auto text = archiveDiagJSON(**t, false);
    EXPECT_TRUE(text) << text.error().message();
    auto d = decodeDiagnostics(text.value_or("{}"));
    EXPECT_TRUE(d) << d.error().message();
    return d ? std::make_pair(d->BackfillPendingSegments, d->BackfillPendingBytes)
             : std::make_pair(std::int64_t{-1}, std::int64_t{-1});
  };
  const auto before = pending();
  EXPECT_GT(before.first, 1);
  EXPECT_GT(before.second, 0);
  db::MaintainOptions o;
  // With merging, rotation and seal migration off, the drop to zero must come from the backfill,
  // not from segments being merged or rotated away.
  o.ArchiveMergeDisabled = o.ArchiveRotateDisabled = o.ArchiveSealMigrateDisabled = true;
  (*t)->Maintain(o);  // the default budget covers them all
  EXPECT_EQ(pending(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

}  // namespace rovel::dbrpc
