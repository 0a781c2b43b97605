/*
 * Pins the settings text of an archive byte for byte and checks the name and directory rules that
 * go with it. Two golden texts stand for the extremes, a default config and one with its fields
 * filled in: encodeConfig has to produce them, and decodeConfig followed by encodeConfig has to
 * give them back. The other cases feed both functions input they must refuse or tolerate, and run
 * mergeNames, sealingPolicy and archiveDirFresh on small inputs. A new ArchiveConfig field needs
 * its place in both fullConfig and kFullGolden, which are compared as a pair.
 */
#include "rovel/db/archive_config.h"

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/db/test_files.h"

namespace rovel::db {
namespace {

// Members absent here, such as Unordered, CompositeAttrs and EncryptedAttrs, are left out of the
// text while they hold their default; the ones shown are written even as null, 0 or an empty name.
constexpr std::string_view kEmptyGolden = R"({
  "SegmentSize": 0,
  "RowGroupBytes": 0,
  "HotAttrs": null,
  "CategoricalAttrs": null,
  "ValueAttrs": null,
  "ZoneAttrs": null,
  "AutoAttrs": null,
  "AutoHotAttrs": null,
  "IndexBackfillBytes": 0,
  "SchemaRequireAttrs": null,
  "SchemaRequireRuntime": null,
  "GroupSchemaCount": 0,
  "GroupStabilityRuns": 0,
  "GroupMergeJaccard": 0,
  "GroupMaxPartialFrac": 0,
  "Retention": {
    "MaxSegments": 0,
    "MaxBytes": 0,
    "MaxAgeAttr": "",
    "MaxAge": 0,
    "MinAgeAttr": "",
    "MinAge": 0,
    "EvictByAttr": "",
    "TargetBytes": 0
  }
})";

constexpr std::string_view kFullGolden = R"({
  "SegmentSize": 1048576,
  "RowGroupBytes": 65536,
  "HotAttrs": [
    "Owner"
  ],
  "CategoricalAttrs": [
    "Cluster"
  ],
  "ValueAttrs": [
    "QDate"
  ],
  "Unordered": true,
  "ZoneAttrs": [
    "QDate"
  ],
  "AutoAttrs": [
    "cluster"
  ],
  "CompositeAttrs": [
    [
      "Owner",
      "Cluster"
    ]
  ],
  "TextIndexes": [
    [
      "*"
    ]
  ],
  "CategoricalComponentAttrs": [
    "Site"
  ],
  "ValueComponentAttrs": [
    "Cpus"
  ],
  "AutoComposites": [
    [
      "Owner",
      "Cluster"
    ]
  ],
  "AutoHotAttrs": [
    "jobstatus"
  ],
  "IndexBackfillBytes": -1,
  "SchemaRequireAttrs": [
    "Owner"
  ],
  "SchemaRequireRuntime": [
    "QDate"
  ],
  "GroupSchemaCount": 4,
  "GroupStabilityRuns": 3,
  "GroupMergeJaccard": 0.75,
  "GroupMaxPartialFrac": 1,
  "Retention": {
    "MaxSegments": 10,
    "MaxBytes": 1073741824,
    "MaxAgeAttr": "CompletionDate",
    "MaxAge": 86400,
    "MinAgeAttr": "QDate",
    "MinAge": 1.5,
    "EvictByAttr": "Owner",
    "TargetBytes": 512
  },
  "EncryptedAttrs": [
    "Env"
  ]
})";

// Has to agree with kFullGolden value by value: 1 << 20 is written as 1048576, 1 << 30 as
// 1073741824, 24 hours as 86400 and 1500 milliseconds as 1.5.
ArchiveConfig fullConfig() {
  ArchiveConfig c;
  c.SegmentSize = 1 << 20;
  c.RowGroupBytes = 65536;
  c.HotAttrs = {"Owner"};
  c.CategoricalAttrs = {"Cluster"};
  c.ValueAttrs = {"QDate"};
  c.Unordered = true;
  c.ZoneAttrs = {"QDate"};
  c.AutoAttrs = {"cluster"};
  c.CompositeAttrs = {{"Owner", "Cluster"}};
  c.TextIndexes = {{"*"}};
  c.CategoricalComponentAttrs = {"Site"};
  c.ValueComponentAttrs = {"Cpus"};
  c.AutoComposites = {{"Owner", "Cluster"}};
  c.AutoHotAttrs = {"jobstatus"};
  c.IndexBackfillBytes = -1;
  c.SchemaRequireAttrs = {"Owner"};
  c.SchemaRequireRuntime = {"QDate"};
  c.GroupSchemaCount = 4;
  c.GroupStabilityRuns = 3;
  c.GroupMergeJaccard = 0.75;
  // A whole number held in a double is written as 1, without a decimal point.
  c.GroupMaxPartialFrac = 1;
  c.Retention.MaxSegments = 10;
  c.Retention.MaxBytes = 1 << 30;
  c.Retention.MaxAgeAttr = "CompletionDate";
  c.Retention.MaxAge = std::chrono::hours(24);
  c.Retention.MinAgeAttr = "QDate";
  c.Retention.MinAge = std::chrono::milliseconds(1500);
  c.Retention.EvictByAttr = "Owner";
  c.Retention.TargetBytes = 512;
  c.EncryptedAttrs = {"Env"};
  return c;
}

TEST(ArchiveConfig, GoldenTexts) {
  EXPECT_EQ(*encodeConfig(ArchiveConfig{}), kEmptyGolden);
  EXPECT_EQ(*encodeConfig(fullConfig()), kFullGolden);
}

// Compares re-encoded text, not fields: a member that decodeConfig dropped would come back as its
// default and change the text.
TEST(ArchiveConfig, ReadsBackWhatItWrites) {
  ArchiveConfig c;
  ASSERT_TRUE(decodeConfig(kFullGolden, c));
  EXPECT_EQ(*encodeConfig(c), kFullGolden);
  ArchiveConfig e;
  ASSERT_TRUE(decodeConfig(kEmptyGolden, e));
  EXPECT_EQ(*encodeConfig(e), kEmptyGolden);
}

TEST(ArchiveConfig, NullAndEmptyListsReadAlikeAndUnknownMembersAreIgnored) {
  ArchiveConfig a, b;
  ASSERT_TRUE(decodeConfig(R"({"HotAttrs": null, "Later": 3})", a));
  ASSERT_TRUE(decodeConfig(R"({"HotAttrs": []})", b));
  EXPECT_TRUE(a.HotAttrs.empty());
  EXPECT_TRUE(b.HotAttrs.empty());
}

TEST(ArchiveConfig, RefusesWrongTypesAndBadJSON) {
  // In order: a cut-off object, an array at the top, text for a number, a number inside a name
  // list, a number for an object, a wrong type one level down, and 1 where only true or false will
  // do.
  for (std::string_view bad : {"{", "[1]", R"({"SegmentSize": "big"})", R"({"HotAttrs": [1]})",
                               R"({"Retention": 5})", R"({"Retention": {"MaxAge": "1h"}})",
                               R"({"Unordered": 1})"}) {
    ArchiveConfig c;
    c.SegmentSize = 7;
    EXPECT_FALSE(decodeConfig(bad, c)) << bad;
  }
}

TEST(ArchiveConfig, RefusesNamesThatAreNotUTF8) {
  ArchiveConfig c;
  // The byte 0xff occurs in no valid UTF-8 sequence.
  c.HotAttrs = {"\xff"};
  EXPECT_FALSE(encodeConfig(c).has_value());
}

TEST(ArchiveNames, MergeNamesKeepsSpellingAndSkipsFoldedRepeats) {
  // "owner" folds to the "Owner" of the base list and is skipped; "Cpus" is new and keeps its
  // spelling; "CPUS" then repeats it.
  EXPECT_EQ(mergeNames({"Owner", "QDate"}, {"owner", "Cpus", "CPUS", "Site"}),
            (NameList{"Owner", "QDate", "Cpus", "Site"}));
  EXPECT_EQ(mergeNames({}, {}), NameList{});
}

TEST(ArchiveNames, SealingPolicyCoversPrivateAndListedNamesInAnyCase) {
  auto covered = sealingPolicy({"Env"});
  EXPECT_TRUE(covered("env"));
  EXPECT_TRUE(covered("ENV"));
  // Neither this name nor the next is in the list; they are covered as private attributes.
  EXPECT_TRUE(covered("ClaimId"));
  EXPECT_TRUE(covered("_velmar_privSecret"));
  EXPECT_FALSE(covered("Owner"));
  // With no listed names, private attributes are still sealed.
  EXPECT_TRUE(sealingPolicy({})("capability"));
}

TEST(ArchiveNames, FreshDirectories) {
  base::TempDir root;
  base::Fs& fs = base::PosixFs();
  EXPECT_TRUE(archiveDirFresh(fs, root.Join("missing")));
  const std::string d = root.Join("d");
  ASSERT_TRUE(fs.MkdirAll(d).has_value());
  EXPECT_TRUE(archiveDirFresh(fs, d));
  // A settings file that got no further than its ".tmp" form leaves the directory fresh too, just
  // as the key files do.
  for (const char* n : {"masterkeys.json", "masterkey.unprotected", "masterkeys.json.tmp",
                        "masterkey.unprotected.tmp", "archiveconfig.json.tmp"}) {
    testfiles::writeAll(d + "/" + n, "x");
  }
  EXPECT_TRUE(archiveDirFresh(fs, d));
  // One file outside the accepted names is enough to make the directory count as used.
  testfiles::writeAll(d + "/other", "x");
  EXPECT_FALSE(archiveDirFresh(fs, d));
}

}  // namespace
}  // namespace rovel::db
