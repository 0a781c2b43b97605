// The columnar mode through the real velmardb and velmardb-cli, with small
// segments (VELMARDB_SEGMENT_SIZE) so that the rows seal some: a table is
// loaded, the server restarts, a maintenance pass turns the columnar mode on
// (the server's hot-field count is positive) and converts the sealed
// segments, `.schema` reports them, and every answer stays as it was, also
// after a further restart, when the mode is adopted from what the store
// kept; and a server killed while the seal-time drain converts keeps every
// acknowledged row once. Every process is stopped on every way out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "columnar_fixture.h"
#include "rovel/dbrpc/client/value_batch_client.h"
#include "rovel/dbrpc/value_batch.h"

namespace {

using namespace std::chrono_literals;
using columnar_e2e::joined;
using columnar_e2e::Screen;

class ColumnarE2E : public columnar_e2e::ServerTest {
 protected:
  // The answers compared before and after conversion.
  std::vector<Screen> answers() {
    std::vector<Screen> out;
    for (const char* q : {"SELECT Key, Owner, Cpus, Memory, Load, Idle, Req FROM jobs WHERE Cpus > 8\n",
                          "SELECT Key, Owner, Tags, Offset FROM jobs WHERE Owner == \"user3\"\n",
                          "SELECT COUNT(*) FROM jobs\n", "SELECT Key, Cmd, Note FROM jobs WHERE Key == \"j1234\"\n"})
      out.push_back(rowsOnly(shell(q)));
    return out;
  }

  // The "covered/sealed" counts of the first line of `.schema`.
  static std::pair<long, long> coverage(const Screen& schema) {
    long covered = -1, sealed = -1;
    if (!schema.empty()) {
      const std::string& l = schema[0];
      if (auto at = l.find(" — "); at != std::string::npos)
        (void)std::sscanf(l.c_str() + at + std::strlen(" — "), "%ld/%ld", &covered, &sealed);
    }
    return {covered, sealed};
  }
  // Inserts rows first..first+n-1 of the jobs table in one shell run.
  void insertRows(int first, int n) {
    std::string load;
    for (int i = first; i < first + n; i++) {
      const std::string k = std::to_string(i);
      load += "INSERT INTO jobs (Key, Owner, Cpus, Memory, Load, Idle, Offset, Cmd) VALUES ('j" + k + "', 'user" +
              std::to_string(i % 7) + "', " + std::to_string(i % 16) + ", " + std::to_string(i * 1000) + ", " +
              std::to_string(i % 100) + ".5, " + (i % 2 ? "true" : "false") + ", " + std::to_string(-(i % 50)) +
              ", '/bin/job" + std::to_string(i % 11) + "')\n";
    }
    const Screen out = shell(load);
    ASSERT_TRUE(std::none_of(out.begin(), out.end(), [](const std::string& l) { return l.starts_with("error"); }))
        << joined(out);
  }
};

TEST_F(ColumnarE2E, MaintenanceConvertsAndAnswersStayTheSame) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_FALSE(shell("CREATE TABLE jobs\n").empty());
  ASSERT_NO_FATAL_FAILURE(insertRows(0, 3000));
  // Attributes that stay in each record's remnant: an expression and a list.
  const Screen upd = shell("UPDATE jobs SET Req = Cpus * 2 + 1, Tags = {\"a\", \"b\"} WHERE Cpus > 10\n");
  ASSERT_TRUE(std::none_of(upd.begin(), upd.end(), [](const std::string& l) { return l.starts_with("error"); }))
      << joined(upd);
  const std::vector<Screen> want = answers();
  ASSERT_GT(want[0].size(), 100u) << joined(want[0]);

  ASSERT_NO_FATAL_FAILURE(restartServer());
  const Screen analyzed = shell(".analyze jobs\n");
  ASSERT_FALSE(analyzed.empty());
  EXPECT_TRUE(analyzed[0].find("analyzed: hot set = ") != std::string::npos) << joined(analyzed);
  const Screen schema = shell(".schema jobs\n");
  ASSERT_FALSE(schema.empty());
  EXPECT_TRUE(schema[0].starts_with("columnar accelerator: on — ")) << joined(schema);
  EXPECT_TRUE(std::none_of(schema.begin(), schema.end(), [](const std::string& l) {
    return l.find("none of") != std::string::npos;
  })) << joined(schema);
  EXPECT_TRUE(std::any_of(schema.begin(), schema.end(), [](const std::string& l) {
    return l.find("Cpus") != std::string::npos;
  })) << joined(schema);
  // The rows sealed segments, and the pass converted them: all but those
  // left holding only the update's delta records, which nobody reads any
  // more once the chains were collapsed (such a segment has no row to give
  // the columns and waits for compaction).
  const auto [covered, sealed] = coverage(schema);
  EXPECT_GT(sealed, 10) << joined(schema);
  EXPECT_GE(covered * 4, sealed * 3) << joined(schema);
  EXPECT_EQ(answers(), want);
  const Screen groups = shell(".schema groups jobs\n");
  ASSERT_FALSE(groups.empty());
  EXPECT_FALSE(groups[0].starts_with("columnar accelerator: off")) << joined(groups);

  ASSERT_NO_FATAL_FAILURE(restartServer());
  const Screen again = shell(".schema jobs\n");
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(again[0].starts_with("columnar accelerator: on — ")) << joined(again);
  EXPECT_EQ(coverage(again), coverage(schema)) << joined(again);
  EXPECT_EQ(answers(), want);
}

// With the columnar mode on, rows that seal segments are converted by the
// seal-time drain; the server is killed (SIGKILL) right after each batch is
// acknowledged, while conversions are likely under way. After every restart
// each acknowledged row is there exactly once.
TEST_F(ColumnarE2E, KilledWhileConvertingAtSealKeepsEveryRowOnce) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_FALSE(shell("CREATE TABLE jobs\n").empty());
  ASSERT_NO_FATAL_FAILURE(insertRows(0, 1500));
  const Screen analyzed = shell(".analyze jobs\n");
  ASSERT_FALSE(analyzed.empty());
  ASSERT_TRUE(analyzed[0].find("analyzed: hot set = ") != std::string::npos) << joined(analyzed);
  int rows = 1500;
  for (int round = 0; round < 3; round++) {
    ASSERT_NO_FATAL_FAILURE(insertRows(rows, 1000));
    rows += 1000;
    (void)client_->Close();
    client_.reset();
    server_.kill();
    ASSERT_NO_FATAL_FAILURE(startServer());
    const std::vector<std::string> got = keys();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(rows)) << "round " << round << "\n" << home_->log();
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "a row twice, round " << round;
    std::vector<std::string> want;
    for (int i = 0; i < rows; i++) want.push_back("j" + std::to_string(i));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "round " << round;
  }
  const Screen schema = shell(".schema jobs\n");
  ASSERT_FALSE(schema.empty());
  EXPECT_TRUE(schema[0].starts_with("columnar accelerator: on — ")) << joined(schema);
  EXPECT_GT(coverage(schema).second, 10) << joined(schema);
}

// Typed reads of a columnar table: SELECT in the shell and QueryValues in
// the client give what they gave before the conversion, the server serves
// QueryValues as column batches (its query log counts column blocks), and a
// read without private access gets no private value.
TEST_F(ColumnarE2E, ColumnBatchesServeTypedReads) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_FALSE(shell("CREATE TABLE jobs\n").empty());
  std::string load;
  for (int i = 0; i < 3000; i++) {
    const std::string k = std::to_string(i);
    load += "INSERT INTO jobs (Key, Owner, Cpus, Memory, Load, Idle, ClaimId) VALUES ('j" + k + "', 'user" +
            std::to_string(i % 7) + "', " + std::to_string(i % 16) + ", " + std::to_string(i * 1000) + ", " +
            std::to_string(i % 100) + ".5, " + (i % 2 ? "true" : "false") + ", 'claim" + k + "')\n";
  }
  const Screen loaded = shell(load);
  ASSERT_TRUE(std::none_of(loaded.begin(), loaded.end(), [](const std::string& l) { return l.starts_with("error"); }))
      << joined(loaded);
  const std::vector<std::string> attrs = {"Key", "Owner", "Cpus", "Memory", "Load", "Idle", "ClaimId"};
  const auto values = [&](bool redact, const char* constraint) {
    std::vector<std::string> rows;
    auto st = rovel::dbrpc::QueryValuesStreamOpts(client_, base::Context::Background(), "jobs", constraint, 0, redact,
                                                  attrs, {}, [&](const rovel::dbrpc::ValueBatch& b) {
                                                    for (int64_t r = 0; r < b.Rows; r++) {
                                                      std::string row;
                                                      for (std::size_t a = 0; a < attrs.size(); a++)
                                                        row += b.ValueAt(static_cast<int>(a), r).String() + "|";
                                                      rows.push_back(std::move(row));
                                                    }
                                                    return true;
                                                  });
    EXPECT_TRUE(st.has_value()) << st.error().message();
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  const char* constraints[] = {"", "Cpus > 8", "Owner == \"user3\" && Memory < 2000000"};
  std::vector<std::vector<std::string>> want, wantRedacted;
  for (const char* c : constraints) {
    want.push_back(values(false, c));
    wantRedacted.push_back(values(true, c));
  }
  ASSERT_EQ(want[0].size(), 3000u);
  const Screen selected = shell("SELECT Key, Owner, Cpus, Memory, Load, Idle FROM jobs WHERE Cpus > 8\n");
  Screen wantSelect = selected;
  std::sort(wantSelect.begin(), wantSelect.end());

  ASSERT_NO_FATAL_FAILURE(restartServer());
  const Screen analyzed = shell(".analyze jobs\n");
  ASSERT_FALSE(analyzed.empty());
  ASSERT_TRUE(analyzed[0].find("analyzed: hot set = ") != std::string::npos) << joined(analyzed);
  const Screen schema = shell(".schema jobs\n");
  ASSERT_FALSE(schema.empty());
  ASSERT_TRUE(schema[0].starts_with("columnar accelerator: on — ")) << joined(schema);
  EXPECT_GT(coverage(schema).first, 0) << joined(schema);

  for (std::size_t i = 0; i < std::size(constraints); i++) {
    EXPECT_EQ(values(false, constraints[i]), want[i]) << constraints[i];
    const auto red = values(true, constraints[i]);
    EXPECT_EQ(red, wantRedacted[i]) << constraints[i];
    for (const std::string& r : red) {
      EXPECT_EQ(r.find("claim"), std::string::npos) << "a private value reached a redacted read: " << r;
    }
  }
  Screen again = shell("SELECT Key, Owner, Cpus, Memory, Load, Idle FROM jobs WHERE Cpus > 8\n");
  for (auto* s : {&again, &wantSelect}) {
    for (auto& l : *s) {
      if (!l.starts_with("(")) continue;
      if (auto at = l.find(" in "); at != std::string::npos) l = l.substr(0, at) + ")";
    }
  }
  std::sort(again.begin(), again.end());
  std::sort(wantSelect.begin(), wantSelect.end());
  EXPECT_EQ(again, wantSelect);
  // The server answered the typed reads from columns.
  const std::string log = home_->log();
  EXPECT_NE(log.find("column_blocks"), std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

}  // namespace
