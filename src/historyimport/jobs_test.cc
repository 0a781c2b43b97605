/*
 * Runs JobsFromConfig over a table of small in-memory configurations. Each case holds the
 * key-value pairs, the exact error text or an empty one for success, the number of jobs and the
 * first job in full. lookupOf turns the pairs into the lookup that the function takes, so no real
 * configuration is read.
 */
#include "historyimport/jobs.h"

#include <gtest/gtest.h>

#include <map>

namespace historyimport {
namespace {

using KV = std::map<std::string, std::string, std::less<>>;

// The returned function owns the map, so it stays usable after the argument is gone. The
// transparent comparator in KV lets find take the string_view without building a string.
ConfigLookup lookupOf(KV kv) {
  return [kv = std::move(kv)](std::string_view key) -> std::optional<std::string> {
    auto it = kv.find(key);
    if (it == kv.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ImportJobs, EdgeCases) {
  struct tc {
    const char* what;
    KV kv;
    std::string err;  // "" succeeds
    // At 0 the first job is not compared, so the blank-list cases need no expected job.
    std::size_t jobs = 0;
    Job first{};
  };
  // The pool is the same in all successful cases, so it is set here; the defaults for interval and
  // limit repeat those that JobsFromConfig falls back to.
  auto job = [](std::string name, std::string source, std::string table, std::int64_t interval = 300,
                std::int64_t max = 0, std::string constraint = "") {
    Job j;
    j.Name = std::move(name);
    j.Pool = "cm.example.org";
    j.Source = std::move(source);
    j.Table = std::move(table);
    j.Interval = interval;
    j.MaxPerCycle = max;
    j.Constraint = std::move(constraint);
    return j;
  };
  // Keys are this prefix plus the name in upper case, as in SITE-A_POOL for site-a, while the
  // resulting Name keeps its own spelling.
  const std::string P = "VELMARDB_HISTORY_IMPORT_";
  // The duplicate case sets MAIN_POOL because Main is built before main is looked at; without a
  // pool the error would be about that instead. A list of blanks is caught as unset, whereas " , "
  // gets as far as the splitting and gives no names. The bad source is quoted with its leading
  // blank, since the message shows the raw value.
  std::vector<tc> cases = {
      {"blanks only", {{"VELMARDB_HISTORY_IMPORT", "  \t "}}, ""},
      {"comma and blanks", {{"VELMARDB_HISTORY_IMPORT", " , "}}, ""},
      {"duplicate in other case", {{"VELMARDB_HISTORY_IMPORT", "Main main"}, {P + "MAIN_POOL", "cm.example.org"}},
       "VELMARDB_HISTORY_IMPORT: duplicate import job \"main\""},
      {"dashed name keeps its spelling",
       {{"VELMARDB_HISTORY_IMPORT", "site-a"}, {P + "SITE-A_POOL", " cm.example.org "}},
       "", 1, job("site-a", "history", "history")},
      {"epoch with blanks", {{"VELMARDB_HISTORY_IMPORT", "e"}, {P + "E_POOL", "cm.example.org"}, {P + "E_SOURCE", " Epoch "}},
       "", 1, job("e", "epoch", "epoch_history")},
      {"epoch with a table",
       {{"VELMARDB_HISTORY_IMPORT", "e"}, {P + "E_POOL", "cm.example.org"}, {P + "E_SOURCE", "epoch"}, {P + "E_TABLE", "ep"}},
       "", 1, job("e", "epoch", "ep")},
      {"bad source quoted as read",
       {{"VELMARDB_HISTORY_IMPORT", "e"}, {P + "E_POOL", "cm.example.org"}, {P + "E_SOURCE", " jobs"}},
       "VELMARDB_HISTORY_IMPORT_E_SOURCE \" jobs\" is invalid (want history or epoch)"},
      {"missing pool before source",
       {{"VELMARDB_HISTORY_IMPORT", "e"}, {P + "E_SOURCE", "bogus"}},
       "VELMARDB_HISTORY_IMPORT_E_POOL is required for import job \"e\""},
      {"interval 0", {{"VELMARDB_HISTORY_IMPORT", "j"}, {P + "J_POOL", "cm.example.org"}, {P + "J_INTERVAL_SECONDS", "0"}},
       "", 1, job("j", "history", "history")},
      {"interval -5", {{"VELMARDB_HISTORY_IMPORT", "j"}, {P + "J_POOL", "cm.example.org"}, {P + "J_INTERVAL_SECONDS", "-5"}},
       "", 1, job("j", "history", "history")},
      {"interval 5m", {{"VELMARDB_HISTORY_IMPORT", "j"}, {P + "J_POOL", "cm.example.org"}, {P + "J_INTERVAL_SECONDS", "5m"}},
       "", 1, job("j", "history", "history")},
      {"interval 45", {{"VELMARDB_HISTORY_IMPORT", "j"}, {P + "J_POOL", "cm.example.org"}, {P + "J_INTERVAL_SECONDS", " 45 "}},
       "", 1, job("j", "history", "history", 45)},
      {"limit abc", {{"VELMARDB_HISTORY_IMPORT", "j"}, {P + "J_POOL", "cm.example.org"}, {P + "J_MAX_RECORDS_PER_CYCLE", "abc"}},
       "", 1, job("j", "history", "history")},
      {"limit 100", {{"VELMARDB_HISTORY_IMPORT", "j"}, {P + "J_POOL", "cm.example.org"}, {P + "J_MAX_RECORDS_PER_CYCLE", "100"}},
       "", 1, job("j", "history", "history", 300, 100)},
      {"blank table keeps the default",
       {{"VELMARDB_HISTORY_IMPORT", "j"}, {P + "J_POOL", "cm.example.org"}, {P + "J_TABLE", "  "}},
       "", 1, job("j", "history", "history")},
      {"constraint trimmed",
       {{"VELMARDB_HISTORY_IMPORT", "j"}, {P + "J_POOL", "cm.example.org"}, {P + "J_CONSTRAINT", " Owner == \"u\" "}},
       "", 1, job("j", "history", "history", 300, 0, "Owner == \"u\"")},
  };
  for (const auto& c : cases) {
    auto jobs = JobsFromConfig(lookupOf(c.kv));
    if (!c.err.empty()) {
      ASSERT_FALSE(jobs) << c.what;
      // The whole message is compared, so rewording an error means changing it here too.
      EXPECT_EQ(jobs.error().message(), c.err) << c.what;
      continue;
    }
    ASSERT_TRUE(jobs) << c.what << ": " << jobs.error().message();
    ASSERT_EQ(jobs->size(), c.jobs) << c.what;
    if (c.jobs > 0) {
      // Job's defaulted equality covers all its fields, so a stray change to one that the case
      // does not mention also fails.
      EXPECT_EQ((*jobs)[0], c.first) << c.what;
    }
  }
}

}  // namespace
}  // namespace historyimport
