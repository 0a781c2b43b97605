/*
 * Checks the resolution of the federation settings from small in-memory configurations, with no
 * files or servers involved. configOf builds a configuration from key and value pairs, hubWith
 * adds the keys of a minimal working hub, and resolve unwraps a result that is expected to
 * succeed. Tests of refusals call resolveFederationSettings directly, so that they can look at the
 * error. Tables of cases cover the parsing rules, and the signature test compares changed
 * configurations with one base text.
 */
#include "server/federate/settings.h"

#include <gtest/gtest.h>

#include "velmarkit/config/config.h"

namespace federate {
namespace {

using velmarkit::config::Config;
using Keys = std::vector<std::pair<std::string, std::string>>;

Config configOf(const Keys& keys) {
  Config cfg;
  for (const auto& [k, v] : keys) cfg.Set(k, v);
  return cfg;
}

// A hub of static spoke ap1 with the given keys added.
Config hubWith(Keys keys) {
  // The base keys go in front, so that a test's own value for one of them is set later and takes
  // its place.
  keys.insert(keys.begin(), {{"VELMARDB_FEDERATE_SPOKES", "ap1"},
                             {"VELMARDB_FEDERATE_SPOKE_AP1_ADDRESS", "<10.0.0.1:9700>"},
                             {"VELMARDB_DIR", "/var/lib/velmardb"}});
  return configOf(keys);
}

// For configurations that must resolve. A failure is recorded with its message, and the test goes
// on with default settings instead of reading a missing value.
resolvedFederation resolve(const Config& cfg) {
  auto r = resolveFederationSettings(cfg);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(resolvedFederation{});
}

TEST(FederationSettingsTest, OffReadsNothingElse) {
  // The list and the constraint are present but hold only separators and blanks, which must count
  // as not configured. The bad period and segment size would each be reported for a hub; an empty
  // unparseable list shows that they were not read.
  auto r = resolve(configOf({{"VELMARDB_FEDERATE_SPOKES", " , "},
                             {"VELMARDB_FEDERATE_JOBQD_CONSTRAINT", "  "},
                             {"VELMARDB_FEDERATE_RETIRE_AFTER", "-5"},
                             {"VELMARDB_JOB_METRICS_SEGMENT_SIZE", "32KiB"},
                             {"VELMARDB_DIR", "/var/lib/velmardb"}}));
  EXPECT_FALSE(r.settings.enabled);
  EXPECT_TRUE(r.unparseable.empty());
  EXPECT_TRUE(r.settings.signature.empty());
  EXPECT_TRUE(r.settings.databaseDir.empty());
  EXPECT_TRUE(r.settings.tables.empty());
  EXPECT_EQ(r.settings.retireAfter.count(), 0);
}

TEST(FederationSettingsTest, StaticSpokes) {
  // An empty err marks a case that must succeed; otherwise want is unused and the whole message is
  // compared.
  struct {
    std::string name;
    Keys keys;
    std::vector<Spoke> want;
    std::string err;
  } cases[] = {
      {"comma and blank",
       {{"VELMARDB_FEDERATE_SPOKES", "ap1, ap2 ,ap3\tap4"},
        {"VELMARDB_FEDERATE_SPOKE_AP1_ADDRESS", " <10.0.0.1:1> "},
        {"VELMARDB_FEDERATE_SPOKE_AP2_ADDRESS", "<10.0.0.2:1>"},
        {"VELMARDB_FEDERATE_SPOKE_AP2_JOBQD", "  ap2@submit02.example.org "},
        {"VELMARDB_FEDERATE_SPOKE_AP3_ADDRESS", "<10.0.0.3:1>"},
        {"VELMARDB_FEDERATE_SPOKE_AP4_ADDRESS", "<10.0.0.4:1>"}},
       {{"ap1", "<10.0.0.1:1>", "", true},
        {"ap2@submit02.example.org", "<10.0.0.2:1>", "", true},
        {"ap3", "<10.0.0.3:1>", "", true},
        {"ap4", "<10.0.0.4:1>", "", true}},
       ""},
      {"missing address after a comma",
       {{"VELMARDB_FEDERATE_SPOKES", "ap1,ap2"}, {"VELMARDB_FEDERATE_SPOKE_AP1_ADDRESS", "<10.0.0.1:1>"}},
       {},
       "VELMARDB_FEDERATE_SPOKE_AP2_ADDRESS is required for static spoke \"ap2\""},
      {"missing address after a blank",
       {{"VELMARDB_FEDERATE_SPOKES", "ap1 ap2"},
        {"VELMARDB_FEDERATE_SPOKE_AP1_ADDRESS", "<10.0.0.1:1>"},
        {"VELMARDB_FEDERATE_SPOKE_AP2_ADDRESS", "   "}},
       {},
       "VELMARDB_FEDERATE_SPOKE_AP2_ADDRESS is required for static spoke \"ap2\""},
      {"quoted name", {{"VELMARDB_FEDERATE_SPOKES", "Ap\"x"}}, {},
       "VELMARDB_FEDERATE_SPOKE_AP\"X_ADDRESS is required for static spoke \"Ap\\\"x\""},
      {"name kept as listed",
       {{"VELMARDB_FEDERATE_SPOKES", "Ap1"}, {"VELMARDB_FEDERATE_SPOKE_AP1_ADDRESS", "<h:1>"}},
       {{"Ap1", "<h:1>", "", true}},
       ""},
  };
  for (const auto& c : cases) {
    auto r = resolveFederationSettings(configOf(c.keys));
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
      // A refused result holds no settings, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_TRUE(r->settings.enabled) << c.name;
    // Compares whole spokes in listed order, including the empty third member and the true flag
    // that static spokes get.
    EXPECT_EQ(r->settings.staticSpokes, c.want) << c.name;
    // Static spokes alone need no collector.
    EXPECT_TRUE(r->settings.collectorHost.empty()) << c.name;
  }
}

TEST(FederationSettingsTest, ConstraintNeedsACollector) {
  // The same constraint is used twice, first without and then with a collector, so that the
  // missing host is the only cause of the refusal.
  auto r = resolveFederationSettings(configOf({{"VELMARDB_FEDERATE_JOBQD_CONSTRAINT", " TotalRunningJobs > 0 "}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "VELMARDB_FEDERATE_JOBQD_CONSTRAINT needs a collector to query (COLLECTOR_HOST is unset)");
  auto ok = resolve(configOf({{"VELMARDB_FEDERATE_JOBQD_CONSTRAINT", " TotalRunningJobs > 0 "},
                              {"COLLECTOR_HOST", " cm.example.org:9618 "}}));
  EXPECT_TRUE(ok.settings.enabled);
  EXPECT_EQ(ok.settings.jobqdConstraint, "TotalRunningJobs > 0");
  EXPECT_EQ(ok.settings.collectorHost, "cm.example.org:9618");
  EXPECT_TRUE(ok.settings.staticSpokes.empty());
}

TEST(FederationSettingsTest, TablesAndDirectory) {
  auto def = resolve(hubWith({}));
  EXPECT_EQ(def.settings.tables, (NameList{"jobs", "history", "syncstatus"}));
  EXPECT_EQ(def.settings.databaseDir, "/var/lib/velmardb");
  // The names are split at blanks, commas and newlines and keep their order. An unknown name such
  // as bogus passes through, as the resolver does not check names against the hub's tables.
  auto listed = resolve(hubWith({{"VELMARDB_FEDERATE_TABLES", " epoch_history,jobs\n bogus "}}));
  EXPECT_EQ(listed.settings.tables, (NameList{"epoch_history", "jobs", "bogus"}));
  // Without VELMARDB_DIR the directory is derived from SPOOL, with velmardb appended.
  auto spool = resolve(configOf({{"VELMARDB_FEDERATE_SPOKES", "ap1"},
                                 {"VELMARDB_FEDERATE_SPOKE_AP1_ADDRESS", "<h:1>"},
                                 {"SPOOL", "/var/spool/pool"}}));
  EXPECT_EQ(spool.settings.databaseDir, "/var/spool/pool/velmardb");
  // With neither key set the directory is empty, and that is not an error at this stage.
  EXPECT_TRUE(resolve(configOf({{"VELMARDB_FEDERATE_SPOKES", "ap1"}, {"VELMARDB_FEDERATE_SPOKE_AP1_ADDRESS", "<h:1>"}}))
                  .settings.databaseDir.empty());
}

TEST(FederationSettingsTest, Durations) {
  // The fallback 604800 is seven days: 7 * 24 * 3600. "1.5d" gives 1.5 * 86400 = 129600 and
  // "1h30m" gives 3600 + 1800 = 5400. "0", "" and "500ms" fall back without being reported,
  // whereas "-5" and "soon" fall back and are.
  struct {
    std::string value;
    std::int64_t want;
    bool bad;
  } cases[] = {
      {"0", 604800, false},    {"", 604800, false},      {"500ms", 604800, false}, {"-5", 604800, true},
      {"2d", 172800, false},   {"1.5d", 129600, false},  {"90m", 5400, false},     {"3600", 3600, false},
      {"soon", 604800, true},  {"1h30m", 5400, false},
  };
  for (const auto& c : cases) {
    auto r = resolve(hubWith({{"VELMARDB_FEDERATE_RETIRE_AFTER", c.value}}));
    EXPECT_EQ(r.settings.retireAfter.count(), c.want) << c.value;
    if (c.bad) {
      EXPECT_EQ(r.unparseable, (std::vector<std::string>{"VELMARDB_FEDERATE_RETIRE_AFTER=" + c.value})) << c.value;
    } else {
      EXPECT_TRUE(r.unparseable.empty()) << c.value;
    }
  }
  // Each default is checked by its number, so a change to one in the resolver has to be made here
  // as well.
  auto d = resolve(hubWith({}));
  EXPECT_EQ(d.settings.retireAfter.count(), 604800);
  EXPECT_EQ(d.settings.freshThreshold.count(), 60);
  EXPECT_EQ(d.settings.discoverInterval.count(), 60);
  EXPECT_EQ(d.settings.stateInterval.count(), 5);
  auto set = resolve(hubWith({{"VELMARDB_FEDERATE_FRESH_SECONDS", "30"},
                              {"VELMARDB_FEDERATE_DISCOVER_INTERVAL", "2m"},
                              {"VELMARDB_FEDERATE_STATE_INTERVAL", " x "}}));
  EXPECT_EQ(set.settings.freshThreshold.count(), 30);
  EXPECT_EQ(set.settings.discoverInterval.count(), 120);
  EXPECT_EQ(set.settings.stateInterval.count(), 5);
  // The blanks around x must survive in the report, although they play no part in the parsing.
  EXPECT_EQ(set.unparseable, (std::vector<std::string>{"VELMARDB_FEDERATE_STATE_INTERVAL= x "}));
}

TEST(FederationSettingsTest, JobMetricsStorage) {
  // The cases sit around the accepted range: 64KiB (65536) is taken and 32KiB (32768) refused,
  // 4294967295 is taken and 4GiB, one byte more, refused. "1MB" is decimal, 1000000 bytes. Empty
  // and "0" give 0 without a report, while a refused value gives 0 with one.
  struct {
    std::string value;
    std::int64_t want;
    bool bad;
  } cases[] = {
      {"64KiB", 65536, false}, {"32KiB", 0, true}, {"4GiB", 0, true},  {"", 0, false},
      {"0", 0, false},         {"1MB", 1000000, false}, {"huge", 0, true}, {"4294967295", 4294967295, false},
  };
  for (const auto& c : cases) {
    auto r = resolve(hubWith({{"VELMARDB_JOB_METRICS_SEGMENT_SIZE", c.value}}));
    EXPECT_EQ(r.settings.archive.Storage.at("job_metrics").SegmentSize, c.want) << c.value;
    EXPECT_EQ(r.unparseable.size(), c.bad ? 1u : 0u) << c.value;
    // EXPECT_EQ does not stop the test, so the list is checked again before its first entry is
    // read.
    if (c.bad && !r.unparseable.empty()) {
      EXPECT_EQ(r.unparseable[0], "VELMARDB_JOB_METRICS_SEGMENT_SIZE=" + c.value) << c.value;
    }
  }
  auto d = resolve(hubWith({}));
  // The reference points into d, which has to stay alive while st is used.
  const TableStorage& st = d.settings.archive.Storage.at("job_metrics");
  EXPECT_EQ(st.ExtraCategorical, (NameList{"Owner"}));
  EXPECT_TRUE(st.ExtraValue.empty());
  EXPECT_EQ(st.GroupSchemaCount, 0);
  // Only job_metrics gets storage options of its own; the other archives have no entry here.
  EXPECT_EQ(d.settings.archive.Storage.size(), 1u);
  EXPECT_EQ(d.settings.archive.MaxAge, (std::map<std::string, double, std::less<>>{{"job_metrics", 0}}));

  auto set = resolve(hubWith({{"VELMARDB_JOB_METRICS_CATEGORICAL_ATTRS", "Owner, AcctGroup"},
                              {"VELMARDB_JOB_METRICS_GROUP_SCHEMAS", "no"},
                              {"VELMARDB_JOB_METRICS_MAX_AGE", "2d"}}));
  EXPECT_EQ(set.settings.archive.Storage.at("job_metrics").ExtraCategorical, (NameList{"Owner", "AcctGroup"}));
  EXPECT_EQ(set.settings.archive.Storage.at("job_metrics").GroupSchemaCount, -1);
  EXPECT_EQ(set.settings.archive.MaxAge.at("job_metrics"), 172800.0);
  // A key that is present but empty turns grouping off, unlike the absent key above, which leaves
  // it on with 0.
  for (std::string v : {"", "off"}) {
    EXPECT_EQ(resolve(hubWith({{"VELMARDB_JOB_METRICS_GROUP_SCHEMAS", v}}))
                  .settings.archive.Storage.at("job_metrics")
                  .GroupSchemaCount,
              -1)
        << v;
  }
  // Case and surrounding blanks do not matter in the value.
  EXPECT_EQ(resolve(hubWith({{"VELMARDB_JOB_METRICS_GROUP_SCHEMAS", " Yes "}}))
                .settings.archive.Storage.at("job_metrics")
                .GroupSchemaCount,
            0);
  // The age falls back to 0 and not to a default period, but it is reported in the same way as a
  // bad period.
  auto badAge = resolve(hubWith({{"VELMARDB_JOB_METRICS_MAX_AGE", "-1"}}));
  EXPECT_EQ(badAge.settings.archive.MaxAge.at("job_metrics"), 0.0);
  EXPECT_EQ(badAge.unparseable, (std::vector<std::string>{"VELMARDB_JOB_METRICS_MAX_AGE=-1"}));
}

TEST(FederationSettingsTest, ArchiveLimitsAndAttributes) {
  using Bytes = std::map<std::string, std::int64_t, std::less<>>;
  // The sizes mix binary and decimal units: 2GiB is 2147483648 and 512MB is 512000000. The case
  // with an empty history key shows that presence, not content, decides whether the archive-wide
  // limit applies. A value that does not parse, such as "bad", ends as 0, and "1,000" reads as
  // 1000.
  struct {
    std::string name;
    Keys keys;
    Bytes want;
  } cases[] = {
      {"nothing set", {}, {{"epoch_history", 0}, {"history", 0}, {"job_metrics", 0}}},
      {"archive-wide limit for absent keys",
       {{"VELMARDB_ARCHIVE_MAX_BYTES", "2GiB"}},
       {{"epoch_history", 2147483648}, {"history", 2147483648}, {"job_metrics", 2147483648}}},
      {"present but empty gives 0",
       {{"VELMARDB_ARCHIVE_MAX_BYTES", "2GiB"}, {"VELMARDB_HISTORY_MAX_BYTES", ""}},
       {{"epoch_history", 2147483648}, {"history", 0}, {"job_metrics", 2147483648}}},
      {"own values",
       {{"VELMARDB_ARCHIVE_MAX_BYTES", "junk"},
        {"VELMARDB_HISTORY_MAX_BYTES", "512MB"},
        {"VELMARDB_EPOCH_HISTORY_MAX_BYTES", "bad"},
        {"VELMARDB_JOB_METRICS_MAX_BYTES", "1,000"}},
       {{"epoch_history", 0}, {"history", 512000000}, {"job_metrics", 1000}}},
  };
  for (const auto& c : cases) {
    auto r = resolve(hubWith(c.keys));
    EXPECT_EQ(r.settings.archive.MaxBytes, c.want) << c.name;
    EXPECT_TRUE(r.settings.archive.TargetBytes.empty()) << c.name;
    // Byte limits never count as unparseable.
    EXPECT_TRUE(r.unparseable.empty()) << c.name;
  }
  // The archive options are taken out of the temporary result into a, so they outlive the
  // statement.
  auto a = resolve(hubWith({{"VELMARDB_ARCHIVE_CATEGORICAL_ATTRS", "Owner,\tCmd"},
                            {"VELMARDB_ARCHIVE_VALUE_ATTRS", " QDate "},
                            {"VELMARDB_ARCHIVE_SEGMENT_SIZE", "1048576"},
                            {"VELMARDB_SCHEMA_REQUIRE_ATTRS", "none"}}))
               .settings.archive;
  EXPECT_EQ(a.ExtraCategorical, (NameList{"Owner", "Cmd"}));
  EXPECT_EQ(a.ExtraValue, (NameList{"QDate"}));
  EXPECT_EQ(a.SegmentSize, 1048576);
  // The word none empties the list, while leaving the key out, as checked below, gives a list that
  // is not empty. The two must not be confused.
  EXPECT_TRUE(a.SchemaRequireAttrs.empty());
  // A negative segment size becomes 0 and does not reach the archive as a negative number.
  EXPECT_EQ(resolve(hubWith({{"VELMARDB_ARCHIVE_SEGMENT_SIZE", "-4096"}})).settings.archive.SegmentSize, 0);
  EXPECT_FALSE(resolve(hubWith({})).settings.archive.SchemaRequireAttrs.empty());
}

TEST(FederationSettingsTest, SignatureFollowsEveryMemberButTheTokenFile) {
  const std::string base = resolve(hubWith({})).settings.signature;
  ASSERT_FALSE(base.empty());
  // Resolving the same keys again must give the same text, or each reconfiguration would look like
  // a change.
  EXPECT_EQ(resolve(hubWith({})).settings.signature, base);
  EXPECT_EQ(resolve(hubWith({{"VELMARDB_FEDERATE_TOKEN_FILE", "/etc/velmar/tokens.d/hub"}})).settings.signature,
            base);
  // "7d" is the default of 604800 seconds written out. The signature is built from resolved
  // values, so spelling out a default is no change.
  EXPECT_EQ(resolve(hubWith({{"VELMARDB_FEDERATE_RETIRE_AFTER", "7d"}})).settings.signature, base);
  // Each entry alone must change the signature. Among them are a reordering of the default tables
  // and a collector host that no constraint uses, since both are part of the text. The constraint
  // comes with a host because it would be refused without one.
  const Keys changes[] = {
      {{"COLLECTOR_HOST", "cm.example.org"}},
      {{"VELMARDB_FEDERATE_JOBQD_CONSTRAINT", "TotalRunningJobs > 0"}, {"COLLECTOR_HOST", "cm.example.org"}},
      {{"VELMARDB_FEDERATE_TABLES", "jobs,history"}},
      {{"VELMARDB_FEDERATE_TABLES", "history,jobs,syncstatus"}},
      {{"VELMARDB_FEDERATE_RETIRE_AFTER", "1d"}},
      {{"VELMARDB_FEDERATE_FRESH_SECONDS", "61"}},
      {{"VELMARDB_FEDERATE_DISCOVER_INTERVAL", "30"}},
      {{"VELMARDB_FEDERATE_STATE_INTERVAL", "6"}},
      {{"VELMARDB_DIR", "/srv/velmardb"}},
      {{"VELMARDB_ARCHIVE_MAX_BYTES", "1GiB"}},
      {{"VELMARDB_HISTORY_MAX_BYTES", "1GiB"}},
      {{"VELMARDB_ARCHIVE_SEGMENT_SIZE", "65536"}},
      {{"VELMARDB_ARCHIVE_CATEGORICAL_ATTRS", "Cmd"}},
      {{"VELMARDB_ARCHIVE_VALUE_ATTRS", "QDate"}},
      {{"VELMARDB_SCHEMA_REQUIRE_ATTRS", "none"}},
      {{"VELMARDB_JOB_METRICS_SEGMENT_SIZE", "64KiB"}},
      {{"VELMARDB_JOB_METRICS_MAX_AGE", "1d"}},
      {{"VELMARDB_JOB_METRICS_CATEGORICAL_ATTRS", "AcctGroup"}},
      {{"VELMARDB_JOB_METRICS_GROUP_SCHEMAS", "false"}},
      {{"VELMARDB_FEDERATE_SPOKE_AP1_ADDRESS", "<10.0.0.2:9700>"}},
      {{"VELMARDB_FEDERATE_SPOKE_AP1_JOBQD", "ap1@submit01.example.org"}},
      {{"VELMARDB_FEDERATE_SPOKES", "ap1 ap2"}, {"VELMARDB_FEDERATE_SPOKE_AP2_ADDRESS", "<h:2>"}},
  };
  for (const auto& keys : changes) {
    // Each case starts from a new base configuration, so changes do not add up. Set replaces the
    // base value where the key is already there, as with VELMARDB_DIR.
    Config cfg = hubWith({});
    for (const auto& [k, v] : keys) cfg.Set(k, v);
    EXPECT_NE(resolve(cfg).settings.signature, base) << keys.front().first << "=" << keys.front().second;
  }
}

TEST(FederationSettingsTest, ExclusiveWithJobqdSync) {
  // Written out in full, because the whole message is compared and not just a part of it.
  const std::string text =
      "VELMARDB_FEDERATE_JOBQD_CONSTRAINT / VELMARDB_FEDERATE_SPOKES and VELMARDB_SYNC_JOBQD cannot both be set: a "
      "federation hub and jobqd sync both write the jobs, history and syncstatus tables. Run the hub as a separate "
      "velmardb (its own VELMARDB_DIR and local name)";
  // The last case turns sync on without a hub and must pass: it is the combination that is
  // refused, not the sync key. The values "Yes" and " t " both count as true.
  struct {
    Keys keys;
    bool hub;
    bool refused;
  } cases[] = {
      {{{"VELMARDB_SYNC_JOBQD", "Yes"}}, true, true},
      {{{"VELMARDB_SYNC_JOBQD", " t "}}, true, true},
      {{{"VELMARDB_SYNC_JOBQD", "false"}}, true, false},
      {{}, true, false},
      {{{"VELMARDB_SYNC_JOBQD", "Yes"}}, false, false},
  };
  for (const auto& c : cases) {
    Config cfg = c.hub ? hubWith(c.keys) : configOf(c.keys);
    auto settings = resolve(cfg).settings;
    auto st = checkFederationExclusive(settings, cfg);
    // This must stop the test on a mismatch, since error() below may only be read from a failed
    // status.
    ASSERT_EQ(!st.has_value(), c.refused);
    if (c.refused) {
      EXPECT_EQ(st.error().message(), text);
    }
  }
}

TEST(FederationSettingsTest, TokenFile) {
  EXPECT_EQ(federateTokenFile(nullptr), "");
  // The value ends in a newline, which has to go together with the blanks or it would become part
  // of the path.
  Config cfg = configOf({{"VELMARDB_FEDERATE_TOKEN_FILE", "  /etc/velmar/tokens.d/hub \n"}});
  EXPECT_EQ(federateTokenFile(&cfg), "/etc/velmar/tokens.d/hub");
  Config none;
  EXPECT_EQ(federateTokenFile(&none), "");
}

}  // namespace
}  // namespace federate
