/*
 * Table tests for the functions that turn configuration text into typed settings. Each table row
 * is put into a fresh Config by with(), passed to one reader, and the result compared with the
 * expected value, with the raw text as the failure label. The readers differ in what they do with
 * unset, blank and malformed text: some fall back silently, some return an ok flag, some return an
 * error whose exact message is checked. Tests of readers that also log run on a fixture that
 * collects the log records.
 */
#include "server/settings.h"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/temp_dir.h"
#include "velmarkit/signing_keys.h"

namespace server {
namespace {

// A configuration holding key = value, or nothing when value is nullopt.
Config with(std::string_view key, std::optional<std::string> value) {
  // An unset key and a key set to "" are different inputs: configBytesOr gives its fallback 99 for
  // the first and 0 for the second. That is why nullopt must leave the key out instead of storing
  // an empty string.
  Config cfg;
  if (value) cfg.Set(key, *value);
  return cfg;
}

constexpr std::string_view kKey = "VELMARDB_TEST_KEY";

// Case and surrounding blanks are ignored, but the accepted spellings are few: "on", "y" and "2"
// read as false, just like unset.
TEST(ConfigBool, Table) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  } cases[] = {
      {std::nullopt, false}, {" Yes ", true}, {"TRUE", true}, {"1", true},    {"t", true},
      {"on", false},         {"y", false},    {"false", false}, {"", false}, {"2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(configBool(with(kKey, c.value), kKey), c.want) << c.value.value_or("<unset>");
  }
}

// The result is inverted: it is true when the key is set to something that does not read as true.
// Unset counts as true and so gives false, while "" is a set value and gives true.
TEST(ConfigBoolDefaultTrueIsFalse, Table) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  } cases[] = {
      {std::nullopt, false}, {"", true}, {"off", true}, {"maybe", true}, {"TRUE", false}, {" yes", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(configBoolDefaultTrueIsFalse(with(kKey, c.value), kKey), c.want) << c.value.value_or("<unset>");
  }
}

// Bad input gives 0 with no other signal. A number too large for int64 also gives 0 and is not
// clamped, though both int64 limits themselves are accepted. Text after the digits does not spoil
// them, so " 30s " gives 30.
TEST(ConfigInt, Table) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t want;
  } cases[] = {
      {std::nullopt, 0},
      {"42", 42},
      {"+7", 7},
      {"-3", -3},
      {" 30s ", 30},
      {"0x10", 0},
      {"abc", 0},
      {"12345678901234567890", 0},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"+-3", 0},
      {"-", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(configInt(with(kKey, c.value), kKey), c.want) << c.value.value_or("<unset>");
  }
}

// A bare number is seconds, and fractions of a second are dropped: "1500ms" gives 1 and
// "999999999ns" gives 0. A leading sign covers the whole compound, so "-1m30s" is -(60 + 30) =
// -90. Days take a fraction (0.5 * 86400 = 43200) but cannot follow another unit, so "1h2d" fails.
// "3000000h" is 10.8 billion seconds, which would fit int64 as seconds but not as nanoseconds, and
// is refused.
TEST(ConfigSeconds, Table) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t want;
    bool ok;
  } cases[] = {
      {std::nullopt, 0, true},
      {"", 0, true},
      {"  ", 0, true},
      {"3600", 3600, true},
      {"-5", -5, true},
      {"2d", 172800, true},
      {"0.5d", 43200, true},
      {"1.5d", 129600, true},
      {" 1.5 d", 129600, true},
      {"1h30m", 5400, true},
      {"1500ms", 1, true},
      {"90s", 90, true},
      {"1.5h", 5400, true},
      {"-1m30s", -90, true},
      {"2000000us", 2, true},
      {"3000000\xC2\xB5s", 3, true},
      {"999999999ns", 0, true},
      {".5m", 30, true},
      {"10x", 0, false},
      {"d", 0, false},
      {"1h2d", 0, false},
      {"1", 1, true},
      {"s", 0, false},
      {"1.s", 1, true},
      {".s", 0, false},
      {"3000000h", 0, false},
      {"1e300d", 0, false},
      {"infd", 0, false},
      {"99999999999999999999", 0, false},
  };
  for (const auto& c : cases) {
    // The value is checked on failure too: a rejected text must give 0, not a partly parsed
    // number.
    auto [got, ok] = configSeconds(with(kKey, c.value), kKey);
    EXPECT_EQ(got, c.want) << c.value.value_or("<unset>");
    EXPECT_EQ(ok, c.ok) << c.value.value_or("<unset>");
  }
}

// Units with an "i" are powers of 1024 and the others powers of 1000: "512MiB" is 512 * 1048576 =
// 536870912, "512MB" is 512000000. The largest uint64 must come through exactly and the next
// integer must be refused, which arithmetic in double could not tell apart. "16ei" is 2^64, one
// past the range. Error texts quote the unit in lower case, but the "too large" ones quote the
// input.
TEST(ParseByteCount, Table) {
  struct Case {
    std::string_view text;
    std::uint64_t want;
    std::string_view err;  // empty: success
  } cases[] = {
      {"512MB", 512000000, ""},
      {"512MiB", 536870912, ""},
      {"2 gib", 2147483648, ""},
      {"1,000", 1000, ""},
      {"1.5k", 1500, ""},
      {"0", 0, ""},
      {"7", 7, ""},
      {"7b", 7, ""},
      {"1KI", 1024, ""},
      {"1t", 1000000000000ULL, ""},
      {"1pib", 1ULL << 50, ""},
      {"15ei", 15ULL << 60, ""},
      {"16ei", 0, "too large: 16ei"},
      {"18446744073709551615", 18446744073709551615ULL, ""},
      {"18446744073709551616", 0, "too large: 18446744073709551616"},
      {"20.5eb", 0, "too large: 20.5eb"},
      {"12 parsecs", 0, "unhandled size name: parsecs"},
      {"3 XB", 0, "unhandled size name: xb"},
      {"abc", 0, "parsing \"\": invalid syntax"},
      {"1.2.3k", 0, "parsing \"1.2.3\": invalid syntax"},
      {"", 0, "parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = parseByteCount(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences the result or reads its error,
    // which needs the matching state.
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.err) << c.text;
    }
  }
}

// The fallback of configBytesOr applies only to an unset key. A blank or unparseable value gives
// 0, not 99.
TEST(ConfigBytes, DefaultsAndFallbacks) {
  EXPECT_EQ(configBytes(with(kKey, std::nullopt), kKey), 0u);
  EXPECT_EQ(configBytes(with(kKey, " 4 KiB "), kKey), 4096u);
  EXPECT_EQ(configBytes(with(kKey, "lots"), kKey), 0u);
  EXPECT_EQ(configBytesOr(with(kKey, std::nullopt), kKey, 99), 99u);
  EXPECT_EQ(configBytesOr(with(kKey, ""), kKey, 99), 0u);
  EXPECT_EQ(configBytesOr(with(kKey, "bad"), kKey, 99), 0u);
  EXPECT_EQ(configBytesOr(with(kKey, "2k"), kKey, 99), 2000u);
}

// Zero and blank are accepted as 0. Otherwise the table pins both edges: 65536 passes and 65535
// fails, 4294967295 (2^32 - 1) passes and 4GiB (2^32) fails. A refused size comes back as 0 with
// ok false.
TEST(ConfigSegmentBytes, Table) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t want;
    bool ok;
  } cases[] = {
      {std::nullopt, 0, true}, {" ", 0, true}, {"0", 0, true},          {"64KiB", 65536, true}, {"65535", 0, false},
      {"4GiB", 0, false},      {"4294967295", 4294967295ULL, true},             {"big", 0, false},
  };
  for (const auto& c : cases) {
    auto [got, ok] = configSegmentBytes(with(kKey, c.value), kKey);
    EXPECT_EQ(got, c.want) << c.value.value_or("<unset>");
    EXPECT_EQ(ok, c.ok) << c.value.value_or("<unset>");
  }
}

// The first key wins unless it is unset or empty, and its value is returned with its blanks kept,
// unlike most settings here. With neither key set the result is nullopt, not "".
TEST(BinOverride, KeyThenFallback) {
  Config cfg;
  cfg.Set("VELMARDB_EXPORTER_BIN", " /opt/bin/exporter ");
  cfg.Set("VELMARDB_EMPTY_BIN", "");
  cfg.Set("LIBEXEC_EXPORTER", "/usr/libexec/exporter");
  EXPECT_EQ(binOverride(cfg, "VELMARDB_EXPORTER_BIN", "LIBEXEC_EXPORTER"), " /opt/bin/exporter ");
  EXPECT_EQ(binOverride(cfg, "VELMARDB_EMPTY_BIN", "LIBEXEC_EXPORTER"), "/usr/libexec/exporter");
  EXPECT_EQ(binOverride(cfg, "VELMARDB_UNSET_BIN", "LIBEXEC_EXPORTER"), "/usr/libexec/exporter");
  EXPECT_EQ(binOverride(cfg, "VELMARDB_UNSET_BIN", "UNSET_TOO"), std::nullopt);
}

// Commas and white space both separate, and a run of them yields no empty items. Case is kept and
// not folded, so "jobs" and "Jobs" both stay. For a list without items splitAttrList gives an
// empty vector and splitAttrs gives nullopt.
TEST(SplitAttrs, ListRule) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitAttrList("A B,,C"), (V{"A", "B", "C"}));
  EXPECT_EQ(splitAttrList(" ,\tOwner\n,jobs ,Jobs "), (V{"Owner", "jobs", "Jobs"}));
  EXPECT_EQ(splitAttrList(" , \t\n"), V{});
  EXPECT_EQ(splitAttrs(" , \t\n"), std::nullopt);
  EXPECT_EQ(splitAttrs("x"), (V{"x"}));
}

// The extra attribute is appended only to the built-in list. "NONE" gives an empty result without
// it, and a configured list replaces the defaults and leaves it out, rejoined with single commas.
TEST(ResolveSchemaRequireAttrs, DefaultNoneAndConfigured) {
  const std::string defaults =
      "ResidentSetSize,ProportionalSetSize,CurrentResidentSetSize,MemoryUsage,ImageSize,DiskUsage,"
      "RemoteWallClockTime,CommittedTime,RemoteUserCpu,RemoteSysCpu,BytesSent,BytesRecvd";
  constexpr std::string_view k = "VELMARDB_SCHEMA_REQUIRE_ATTRS";
  EXPECT_EQ(resolveSchemaRequireAttrs(with(k, std::nullopt), "CompletionDate"), defaults + ",CompletionDate");
  EXPECT_EQ(resolveSchemaRequireAttrs(with(k, "  "), ""), defaults);
  EXPECT_EQ(resolveSchemaRequireAttrs(with(k, "NONE"), "CompletionDate"), "");
  EXPECT_EQ(resolveSchemaRequireAttrs(with(k, "A B,,C"), "CompletionDate"), "A,B,C");
}

// Unset and blank both give 0. Integers are passed through as they are, -1 included, while text
// that is not a number is an error quoting the trimmed value.
TEST(SnapshotWriteVersion, Table) {
  constexpr std::string_view k = "VELMARDB_SNAPSHOT_WRITE_VERSION";
  EXPECT_EQ(snapshotWriteVersion(with(k, std::nullopt)).value(), 0);
  EXPECT_EQ(snapshotWriteVersion(with(k, " ")).value(), 0);
  EXPECT_EQ(snapshotWriteVersion(with(k, "2")).value(), 2);
  EXPECT_EQ(snapshotWriteVersion(with(k, "3")).value(), 3);
  EXPECT_EQ(snapshotWriteVersion(with(k, "-1")).value(), -1);
  auto bad = snapshotWriteVersion(with(k, " v2 "));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "VELMARDB_SNAPSHOT_WRITE_VERSION = \"v2\" is not a format version (want 1 or 2, or unset for the latest)");
}

// Unlike configBool, an unknown word is an error here and unset means true. The message quotes the
// value trimmed and in lower case, so " Maybe " appears as "maybe".
TEST(RaftWireWrites, Table) {
  constexpr std::string_view k = "VELMARDB_RAFT_WIRE_WRITES";
  EXPECT_TRUE(raftWireWrites(with(k, std::nullopt)).value());
  EXPECT_TRUE(raftWireWrites(with(k, "")).value());
  EXPECT_TRUE(raftWireWrites(with(k, "Yes")).value());
  EXPECT_FALSE(raftWireWrites(with(k, "  FALSE ")).value());
  EXPECT_FALSE(raftWireWrites(with(k, "0")).value());
  auto bad = raftWireWrites(with(k, " Maybe "));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "VELMARDB_RAFT_WIRE_WRITES = \"maybe\" is not true or false");
}

// Collects the log records written during a test. The sink holds a pointer to the fixture, so
// TearDown must put the previous sink back before the fixture is destroyed, or later logging would
// write into a dead vector.
class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = base::SetLogSink([this](const base::LogRecord& r) { records_.push_back(r); });
  }
  void TearDown() override { base::SetLogSink(previous_); }
  base::LogSink previous_;
  std::vector<base::LogRecord> records_;
};

using ArchiveIndexBackfillBudget = CapturedLog;

// Return values carry three meanings: 0 selects the default, -1 disables the backfill, and a
// positive number is the budget. A configured "0" must therefore become -1. "15eib" is 15 * 2^60,
// above the int64 maximum of just under 8 * 2^60, and is clamped.
TEST_F(ArchiveIndexBackfillBudget, DefaultOffCountAndBadValue) {
  constexpr std::string_view k = "VELMARDB_ARCHIVE_INDEX_BACKFILL_BYTES";
  EXPECT_EQ(archiveIndexBackfillBudget(with(k, std::nullopt)), 0);
  EXPECT_EQ(archiveIndexBackfillBudget(with(k, "")), 0);
  EXPECT_EQ(archiveIndexBackfillBudget(with(k, "64MiB")), 64 << 20);
  EXPECT_EQ(archiveIndexBackfillBudget(with(k, "15eib")), std::numeric_limits<std::int64_t>::max());
  // Unset, blank and valid budgets log nothing, so the record counts below start from zero.
  EXPECT_TRUE(records_.empty());

  EXPECT_EQ(archiveIndexBackfillBudget(with(k, " 0 ")), -1);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].level, base::LogLevel::kInfo);
  EXPECT_EQ(records_[0].message, "archive index backfill disabled (VELMARDB_ARCHIVE_INDEX_BACKFILL_BYTES = 0)");

  EXPECT_EQ(archiveIndexBackfillBudget(with(k, " 12 parsecs ")), 0);
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[1].level, base::LogLevel::kWarn);
  EXPECT_EQ(records_[1].message, "unparseable archive index backfill budget; using the default");
  ASSERT_EQ(records_[1].attrs.size(), 3u);
  // The attributes are checked by position: the key, the trimmed value, then the parse error.
  EXPECT_EQ(records_[1].attrs[0].value, k);
  EXPECT_EQ(records_[1].attrs[1].value, "12 parsecs");
  EXPECT_EQ(records_[1].attrs[2].value, "unhandled size name: parsecs");
}

using DatabaseDir = CapturedLog;

// A VELMARDB_DIR of blanks counts as unset, and SPOOL then gets "/velmardb" appended, whereas
// VELMARDB_DIR is used as given after trimming. With neither set, the warning is logged on each
// call, so two calls leave two records.
TEST_F(DatabaseDir, DirThenSpoolThenMemory) {
  Config both;
  both.Set("VELMARDB_DIR", " /srv/velmardb ");
  both.Set("SPOOL", "/var/spool/velmar");
  EXPECT_EQ(databaseDir(&both), "/srv/velmardb");
  Config blankDir;
  blankDir.Set("VELMARDB_DIR", "   ");
  blankDir.Set("SPOOL", " /var/spool/velmar ");
  EXPECT_EQ(databaseDir(&blankDir), "/var/spool/velmar/velmardb");
  EXPECT_TRUE(records_.empty());
  Config none;
  EXPECT_EQ(databaseDir(&none), "");
  EXPECT_EQ(databaseDir(&none), "");
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[0].level, base::LogLevel::kWarn);
  EXPECT_EQ(records_[0].message, "no VELMARDB_DIR or SPOOL configured; database is in-memory only");
}

TEST(LocalUIDDomain, TrimmedOrEmpty) {
  EXPECT_EQ(localUIDDomain(with("UID_DOMAIN", std::nullopt)), "");
  EXPECT_EQ(localUIDDomain(with("UID_DOMAIN", " example.org ")), "example.org");
}

// The user id is an argument, so the refusal can be tested without running as root.
TEST(JobqdSyncGuardEUID, RefusesRootOnly) {
  EXPECT_TRUE(jobqdSyncGuardEUID(1000).has_value());
  auto root = jobqdSyncGuardEUID(0);
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().message(),
            "jobqd-sync refuses to run as root: it would read the jobqd's job_queue.log/history privileged; ensure "
            "the daemon drops to the velmar user (do not set DROP_PRIVILEGES=false with VELMARDB_SYNC_JOBQD)");
}

// Three outcomes: switched off gives success with no keys, switched on without a key file is an
// error, and switched on with one gives a key named after its file.
TEST(EncryptionConfig, OffMissingKeysAndKeys) {
  EXPECT_TRUE(encryptionConfig(with("VELMARDB_ENCRYPT_AT_REST", "no"))->keks.empty());

  base::TempDir keys;
  Config cfg;
  cfg.Set("VELMARDB_ENCRYPT_AT_REST", "true");
  cfg.Set("SEC_PASSWORD_DIRECTORY", keys.path());
  auto none = encryptionConfig(cfg);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "encryption at rest: VELMARDB_ENCRYPT_AT_REST is set but no signing keys found (configure "
            "SEC_PASSWORD_DIRECTORY)");

  // The same transform turns the plain key into its stored form, since reading the file must give
  // "pool-secret" back. The temporary stream is destroyed at the end of the statement, so the file
  // is flushed and closed before encryptionConfig reads it.
  std::ofstream(keys.Join("POOL")) << velmarkit::unscrambleSigningKey("pool-secret",
                                                                      velmarkit::kDefaultSigningKeyScramble);
  cfg.Set("VELMARDB_ENCRYPT_ATTRS", "Owner, Cmd");
  auto on = encryptionConfig(cfg);
  ASSERT_TRUE(on.has_value()) << on.error().message();
  ASSERT_EQ(on->keks.size(), 1u);
  EXPECT_EQ(on->keks[0].ID, "POOL");
  EXPECT_EQ(on->keks[0].Material.view(), "pool-secret");
  EXPECT_EQ(on->extraAttrs, (std::vector<std::string>{"Owner", "Cmd"}));
}

}  // namespace
}  // namespace server
