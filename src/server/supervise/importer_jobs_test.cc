/*
 * Checks the job list read from configuration and the parsing of status files, using literal maps,
 * literal JSON and files in a temporary directory. The job tests go through lookupOf, which plays
 * the part of the configuration, so they depend on no environment variables. The status tests
 * first run parseImportStatus over a table of texts and then ReadStatusFile over real files.
 */
#include "server/supervise/importer_jobs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/temp_dir.h"

namespace server {
namespace {

// The returned lambda owns its map, so it stays valid after the argument is gone. An absent key
// gives nullopt while a key set to "" gives an empty string, and NoJobs relies on that difference.
// std::less<> lets find take the string_view directly.
ConfigLookup lookupOf(std::map<std::string, std::string, std::less<>> kv) {
  return [kv = std::move(kv)](std::string_view key) -> std::optional<std::string> {
    auto it = kv.find(key);
    if (it == kv.end()) return std::nullopt;
    return it->second;
  };
}

TEST(JobsFromConfig, NoJobs) {
  // An absent key, an empty value and a value made only of separators all succeed with an empty
  // list; none of them is an error.
  for (auto kv : std::vector<std::map<std::string, std::string, std::less<>>>{
           {}, {{"VELMARDB_HISTORY_IMPORT", ""}}, {{"VELMARDB_HISTORY_IMPORT", " ,\t\n\r, "}}}) {
    auto jobs = JobsFromConfig(lookupOf(kv));
    ASSERT_TRUE(jobs.has_value());
    EXPECT_TRUE(jobs->empty());
  }
}

TEST(JobsFromConfig, JobsInOrderWithDefaults) {
  // The list mixes a comma with a space, a tab and a trailing newline, and the newline must not
  // produce a fourth, empty name.
  auto jobs = JobsFromConfig(lookupOf({{"VELMARDB_HISTORY_IMPORT", "west, East\teast2\n"},
                                       {"VELMARDB_HISTORY_IMPORT_WEST_POOL", "cm.example.org"},
                                       {"VELMARDB_HISTORY_IMPORT_EAST_POOL", "cm2.example.org"},
                                       {"VELMARDB_HISTORY_IMPORT_EAST_SOURCE", "EPOCH"},
                                       {"VELMARDB_HISTORY_IMPORT_EAST_INTERVAL_SECONDS", "60"},
                                       {"VELMARDB_HISTORY_IMPORT_EAST_MAX_RECORDS_PER_CYCLE", "500"},
                                       {"VELMARDB_HISTORY_IMPORT_EAST_JOBQD_CONSTRAINT", "Machine == \"s1\""},
                                       {"VELMARDB_HISTORY_IMPORT_EAST2_POOL", "cm3.example.org"},
                                       {"VELMARDB_HISTORY_IMPORT_EAST2_SOURCE", "epoch"},
                                       {"VELMARDB_HISTORY_IMPORT_EAST2_TABLE", "east_jobs"},
                                       {"VELMARDB_HISTORY_IMPORT_EAST2_INTERVAL_SECONDS", "0"},
                                       {"VELMARDB_HISTORY_IMPORT_EAST2_MAX_RECORDS_PER_CYCLE", "-3"}}));
  ASSERT_TRUE(jobs.has_value()) << jobs.error().message();
  ASSERT_EQ(jobs->size(), 3u);
  const Job& w = (*jobs)[0];
  EXPECT_EQ(w.Name, "west");
  EXPECT_EQ(w.Pool, "cm.example.org");
  // west sets nothing but its pool, so this and the next three values are the defaults.
  EXPECT_EQ(w.Source, "history");
  EXPECT_EQ(w.Table, "history");
  EXPECT_EQ(w.Interval, 300);
  EXPECT_EQ(w.MaxPerCycle, 0);
  const Job& e = (*jobs)[1];
  EXPECT_EQ(e.Name, "East");  // as written; its keys are upper case
  // Given as EPOCH and returned in lower case. With no TABLE key the table follows the source,
  // hence epoch_history here and history for west.
  EXPECT_EQ(e.Source, "epoch");
  EXPECT_EQ(e.Table, "epoch_history");
  EXPECT_EQ(e.Interval, 60);
  EXPECT_EQ(e.MaxPerCycle, 500);
  EXPECT_EQ(e.JobqdConstraint, "Machine == \"s1\"");
  const Job& e2 = (*jobs)[2];
  EXPECT_EQ(e2.Table, "east_jobs");
  // An interval of 0 and a limit of -3 do not fail the list; they fall back to 300 and 0.
  EXPECT_EQ(e2.Interval, 300);
  EXPECT_EQ(e2.MaxPerCycle, 0);
}

TEST(JobsFromConfig, Errors) {
  struct Case {
    std::map<std::string, std::string, std::less<>> kv;
    std::string want;
  };
  // Names that differ only in case would read the same upper-case keys, so "a A" is a duplicate,
  // reported with the second spelling. A pool of blanks counts as missing.
  const Case cases[] = {
      {{{"VELMARDB_HISTORY_IMPORT", "a A"}, {"VELMARDB_HISTORY_IMPORT_A_POOL", "p"}},
       "VELMARDB_HISTORY_IMPORT: duplicate import job \"A\""},
      {{{"VELMARDB_HISTORY_IMPORT", "hist"}}, "VELMARDB_HISTORY_IMPORT_HIST_POOL is required for import job \"hist\""},
      {{{"VELMARDB_HISTORY_IMPORT", "hist"}, {"VELMARDB_HISTORY_IMPORT_HIST_POOL", "  "}},
       "VELMARDB_HISTORY_IMPORT_HIST_POOL is required for import job \"hist\""},
      {{{"VELMARDB_HISTORY_IMPORT", "hist"},
        {"VELMARDB_HISTORY_IMPORT_HIST_POOL", "p"},
        {"VELMARDB_HISTORY_IMPORT_HIST_SOURCE", "queue"}},
       "VELMARDB_HISTORY_IMPORT_HIST_SOURCE \"queue\" is invalid (want history or epoch)"},
  };
  for (const auto& c : cases) {
    auto jobs = JobsFromConfig(lookupOf(c.kv));
    ASSERT_FALSE(jobs.has_value()) << c.want;
    EXPECT_EQ(jobs.error().message(), c.want);
  }
}

TEST(ImportStatus, ParseTable) {
  struct Case {
    std::string text;
    bool found;
    std::int64_t beat = 0;
    std::uint64_t imported = 0;
    std::string lastError;
  };
  // Unknown members are ignored, but one known member of the wrong type or range refuses the whole
  // text. 18446744073709551615 is a valid unsigned JSON number that does not fit the signed
  // jobqds.
  const Case cases[] = {
      {R"({"beat":1700000000,"lastCycle":1699999990,"jobqds":3,"failures":1,"importedTotal":42,)"
       R"("skippedTooDeepTotal":2,"lastError":"jobqd s1 unreachable"})",
       true, 1700000000, 42, "jobqd s1 unreachable"},
      {R"({"beat":5,"extra":[1,2]})", true, 5, 0, ""},
      {R"({"beat":0,"importedTotal":4})", false, 0, 0, ""},
      {R"({"importedTotal":4})", false, 0, 0, ""},
      {R"({"beat":"5"})", false, 0, 0, ""},
      {R"({"beat":5,"importedTotal":-1})", false, 0, 0, ""},
      {R"({"beat":5,"jobqds":18446744073709551615})", false, 0, 0, ""},
      {R"({"beat":5,"lastError":7})", false, 0, 0, ""},
      {"[1]", false, 0, 0, ""},
      {"", false, 0, 0, ""},
      {"{\"beat\":5", false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto s = parseImportStatus(c.text);
    ASSERT_EQ(s.has_value(), c.found) << c.text;
    if (!s) continue;
    EXPECT_EQ(s->beat, c.beat);
    EXPECT_EQ(s->importedTotal, c.imported);
    EXPECT_EQ(s->lastError, c.lastError);
  }
  // The first row again, for the fields the table has no column for; its text leaves out
  // skippedNotExactTotal, which must stay 0.
  auto full = parseImportStatus(cases[0].text);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->lastCycle, 1699999990);
  EXPECT_EQ(full->jobqds, 3);
  EXPECT_EQ(full->failures, 1);
  EXPECT_EQ(full->skippedTooDeepTotal, 2u);
  EXPECT_EQ(full->skippedNotExactTotal, 0u);
}

TEST(ImportStatus, ReadStatusFile) {
  base::TempDir dir;
  EXPECT_FALSE(ReadStatusFile(dir.Join("missing.json")));
  EXPECT_FALSE(ReadStatusFile(dir.path()));  // a directory
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read back.
  std::ofstream(dir.Join("ok.json")) << R"({"beat":77,"importedTotal":3})";
  auto ok = ReadStatusFile(dir.Join("ok.json"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->beat, 77);
  // A file beyond any status file's size is not read whole.
  std::ofstream(dir.Join("big.json")) << R"({"beat":77,"lastError":")" << std::string(std::size_t{1} << 20, 'x')
                                      << "\"}";
  // The run of x alone is exactly 1 MiB and the JSON around it goes past the cap. The text is
  // otherwise valid, so its size is the only ground for refusal.
  EXPECT_FALSE(ReadStatusFile(dir.Join("big.json")));
}

}  // namespace
}  // namespace server
