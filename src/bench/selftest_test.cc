// The self-test's derived rates, its report text on fixed measurements, and
// real measurements over small generated tables.
#include "bench/selftest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "bench/server.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

// Builds a sample without errors whose two passes read the same number of rows. The concurrency is
// fixed at 2 because none of the derived rates uses it.
SelfTestSample sample(std::string transport, std::int64_t limit, std::int64_t rows, std::int64_t bytes,
                      std::chrono::nanoseconds elapsed, std::chrono::nanoseconds consumeElapsed) {
  SelfTestSample s;
  s.Transport = std::move(transport);
  s.Limit = limit;
  s.Concurrency = 2;
  s.Rows = rows;
  s.Bytes = bytes;
  s.Elapsed = elapsed;
  s.ConsumeElapsed = consumeElapsed;
  s.ConsumedRows = rows;
  return s;
}

// The first case by hand: 100 rows and 1048576 bytes in 1 s are 100 rows/s and 1 MB/s, 100 rows in
// 4 s are 25 rows/s, and (4 - 1) / 4 is a share of 0.75. In the last four cases the share must be
// 0, and a duration of zero must give a rate of 0 instead of a division by zero.
TEST(SelfTestSampleTest, DerivedValues) {
  struct Case {
    std::string name;
    SelfTestSample s;
    double rows, mb, consumeRows, share;
  };
  const std::vector<Case> cases = {
      {"one MiB in one second", sample("w", 0, 100, 1048576, 1s, 4s), 100, 1, 25, 0.75},
      {"no bytes", sample("v", 0, 100, 0, 500ms, 1s), 200, 0, 100, 0.5},
      {"consuming not slower", sample("w", 0, 10, 10, 2s, 2s), 5, 10.0 / 2 / 1048576, 5, 0},
      {"consuming faster", sample("w", 0, 10, 10, 2s, 1s), 5, 10.0 / 2 / 1048576, 10, 0},
      {"nothing timed", sample("w", 0, 10, 10, 0s, 0s), 0, 0, 0, 0},
      {"only the consuming pass timed", sample("w", 0, 10, 10, 0s, 1s), 0, 0, 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(c.s.RowsPerSec(), c.rows);
    EXPECT_DOUBLE_EQ(c.s.MBPerSec(), c.mb);
    EXPECT_DOUBLE_EQ(c.s.ConsumeRowsPerSec(), c.consumeRows);
    EXPECT_DOUBLE_EQ(c.s.ConsumerShare(), c.share);
  }
}

// Repeats the report's fixed text, so a change of its wording has to be made here too. The line
// before it is left out because it carries the table, constraint and reader count.
const std::string kIntro =
    "This is how fast the store PRODUCES rows, not how fast a consumer receives them.\n"
    "Run a client sweep beside it; the gap between the two is serialization and transport.\n";

// Begins with the blank line that sets the legend apart from the intro or from the sampled line,
// whichever comes before it.
const std::string kLegend =
    "\n"
    "PRODUCE = rows read, nothing done with them.  CONSUME = the same rows turned into\n"
    "usable objects (text parsed, wire decoded, values read). The gap is the consumer's\n"
    "own cost: a row form that halves production and doubles the parse has moved work.\n";

// Holds one sample for each outcome: both passes timed, consuming failed, consuming faster than
// producing, producing failed, and evaluated rows without bytes.
TEST(SelfTestReportTest, EveryKindOfLine) {
  SelfTestReport r;
  r.Spec.Table = "history";
  r.Spec.Constraint = "true";
  r.Spec.Concurrency = 2;
  r.Escape.Measured = true;
  r.Escape.Visited = 200;
  // 50 of 200 visited records print as 25%.
  r.Escape.Reassembled = 50;
  r.Samples.push_back(sample("dbrpc/text-whole", 0, 1000, 1048576, 1s, 4s));
  // 10 rows in 4 s are 2.5 rows/s, which prints as 2 because an exact tie rounds to the even
  // digit. 2097152 bytes in 4 s are 0.5 MB/s.
  SelfTestSample badParse = sample("dbrpc/text-projected", 5, 10, 2097152, 4s, 0s);
  badParse.ConsumeErr = base::Error::New("parsing a stored-form row: bad line");
  r.Samples.push_back(badParse);
  // 3000 bytes in 2 s round to 0.0 MB/s, yet the line keeps the rate because the byte count is
  // above zero. Consuming took less time than producing, so the share is 0%.
  r.Samples.push_back(sample("dbrpc/wire", 10, 30, 3000, 2s, 1s));
  // A negative limit must print as "all", just like 0.
  SelfTestSample failed = sample("dbrpc/wire-refs", -1, 0, 0, 0s, 0s);
  failed.Err = base::Error::New("archive: parsing constraint: x");
  r.Samples.push_back(failed);
  // The limit is one digit wider than its column, so the text after it moves right and nothing is
  // cut off.
  r.Samples.push_back(sample("dbrpc/values", 123456, 500, 0, 500ms, 1s));

  EXPECT_EQ(r.String(),
            "SELF-TEST (in process, no client and no network): table history, constraint \"true\", 2 reader(s)\n" +
                kIntro +
                "sampled stored-form read: 25% of 200 records rebuilt from the arena\n" +
                kLegend +
                "  dbrpc/text-whole       stored    limit=all   produce      1000 rows/s       1.0 MB/s\n"
                "                                                consume       250 rows/s  (75% of it the consumer's "
                "own work)\n"
                "  dbrpc/text-projected   stored    limit=5     produce         2 rows/s       0.5 MB/s\n"
                "                                                consume FAILED: parsing a stored-form row: bad line\n"
                "  dbrpc/wire             stored    limit=10    produce        15 rows/s       0.0 MB/s\n"
                "                                                consume        30 rows/s  (0% of it the consumer's "
                "own work)\n"
                "  dbrpc/wire-refs        stored    limit=all   FAILED: archive: parsing constraint: x\n"
                "  dbrpc/values           evaluated limit=123456 produce      1000 rows/s  (no serialized bytes)\n"
                "                                                consume       500 rows/s  (50% of it the consumer's "
                "own work)\n");
}

// Measured alone decides on the sampled line, so a visited count of 9 does not bring it back. The
// consume line is missing because that pass has neither an error nor a duration.
TEST(SelfTestReportTest, UnmeasuredEscapeAndUntimedConsumingHaveNoLine) {
  SelfTestReport r;
  r.Spec.Table = "jobs";
  // Contains quotes, so that the expected text shows them escaped inside the quoted constraint.
  r.Spec.Constraint = "Owner == \"user001\"";
  r.Spec.Concurrency = 1;
  r.Escape.Visited = 9;  // not measured
  r.Samples.push_back(sample("dbrpc/wire", 0, 0, 0, 1s, 0s));
  EXPECT_EQ(r.String(),
            "SELF-TEST (in process, no client and no network): table jobs, constraint \"Owner == \\\"user001\\\"\", 1 "
            "reader(s)\n" +
                kIntro + kLegend +
                "  dbrpc/wire             stored    limit=all   produce         0 rows/s  (no serialized bytes)\n");
}

// Lines of text that contain part.
std::int64_t linesWith(const std::string& text, const std::string& part) {
  std::int64_t n = 0;
  // Counts occurrences, which equals the number of lines only while part stands at most once in a
  // line. The search resumes after each match, so part must not be empty or it would never
  // advance.
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) n++;
  return n;
}

// Builds a new scratch catalog with one history table of 30 generated rows for each test, so a
// test can add tables without affecting the others.
class SelfTestArchiveTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kRows = 30;

  void SetUp() override {
    BuildConfig cfg;
    cfg.Dir = tmp_.Join("scratch");
    cfg.Rows = kRows;
    cfg.Shapes = {Shape(kShapeHistory)};
    auto built = Build(nullptr, cfg);
    ASSERT_TRUE(built) << built.error().message();
    srv_ = std::move(built->first);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, and then there may be no
    // server to close.
    if (srv_) {
      EXPECT_TRUE(srv_->Close());
    }
  }
  // The reference is meant for use within a test body, since Close in TearDown empties Tables.
  rovel::db::ArchiveTable& history() { return *srv_->Tables.at(Shape(kShapeHistory)); }
  // Leaves limits, iterations and concurrency unset, so that the defaults test can pass it on as
  // it is.
  static SelfTestSpec spec() {
    SelfTestSpec s;
    s.Table = "history";
    s.Constraint = "true";
    s.Projection = {"ClusterId", "Owner", "JobStatus", "MemoryUsage"};
    return s;
  }

  // Declared before srv_ and so destroyed after it: the directory must outlast the server that has
  // its catalog there.
  base::TempDir tmp_;
  std::unique_ptr<Server> srv_;
};

// Unset iterations and concurrency must come back as 1 and the empty limits as {0}. That makes one
// cell per transport, in which each side reads all 30 rows once.
TEST_F(SelfTestArchiveTest, DefaultsProduceAndConsumeEveryRowInEveryForm) {
  SelfTestReport r = SelfTestArchive(history(), spec());
  EXPECT_EQ(r.Spec.Iterations, 1);
  EXPECT_EQ(r.Spec.Concurrency, 1);
  EXPECT_EQ(r.Spec.Limits, std::vector<std::int64_t>{0});
  ASSERT_EQ(r.Samples.size(), DefaultTransports.size());
  for (std::size_t i = 0; i < r.Samples.size(); ++i) {
    const auto& s = r.Samples[i];
    SCOPED_TRACE(s.Transport);
    EXPECT_EQ(s.Transport, DefaultTransports[i]);
    // The streamed message is evaluated only when the check fails, so an absent error is not
    // dereferenced.
    EXPECT_FALSE(s.Err) << s.Err->message();
    EXPECT_FALSE(s.ConsumeErr) << s.ConsumeErr->message();
    EXPECT_EQ(s.Concurrency, 1);
    EXPECT_EQ(s.Rows, kRows);
    EXPECT_EQ(s.ConsumedRows, kRows);
    EXPECT_GT(s.Elapsed.count(), 0);
    EXPECT_GT(s.ConsumeElapsed.count(), 0);
    if (Evaluated(s.Transport)) {
      EXPECT_EQ(s.Bytes, 0);
    } else {
      EXPECT_GT(s.Bytes, 0);
    }
  }
  // The whole record is longer than its projection's closure.
  EXPECT_GT(r.Samples[0].Bytes, r.Samples[1].Bytes);

  const std::string text = r.String();
  // The spaces around the word keep out "production" and "consumer" in the fixed text, so only the
  // measured lines count.
  EXPECT_EQ(linesWith(text, " produce "), 5) << text;
  EXPECT_EQ(linesWith(text, " consume "), 5) << text;
  EXPECT_EQ(linesWith(text, "  (no serialized bytes)\n"), 1) << text;
  EXPECT_NE(text.find("  dbrpc/values           evaluated limit=all   produce "), std::string::npos) << text;
  EXPECT_EQ(text.find("FAILED"), std::string::npos) << text;
}

// Two limits give two samples per transport, so i / 2 finds the transport and an even i has the
// limit 10. Three iterations by two readers make 10 * 3 * 2 = 60 rows at that limit and 30 * 3 * 2
// = 180 without one.
TEST_F(SelfTestArchiveTest, EveryReaderReadsEveryIterationUpToTheLimit) {
  SelfTestSpec s = spec();
  s.Limits = {10, 0};
  s.Iterations = 3;
  s.Concurrency = 2;
  SelfTestReport r = SelfTestArchive(history(), s);
  ASSERT_EQ(r.Samples.size(), 2 * DefaultTransports.size());
  for (std::size_t i = 0; i < r.Samples.size(); ++i) {
    const auto& sm = r.Samples[i];
    SCOPED_TRACE(sm.Transport + " limit " + std::to_string(sm.Limit));
    EXPECT_EQ(sm.Transport, DefaultTransports[i / 2]);
    EXPECT_EQ(sm.Limit, i % 2 == 0 ? 10 : 0);
    EXPECT_EQ(sm.Concurrency, 2);
    const std::int64_t perRead = sm.Limit > 0 ? sm.Limit : kRows;
    EXPECT_EQ(sm.Rows, perRead * 3 * 2);
    EXPECT_EQ(sm.ConsumedRows, perRead * 3 * 2);
    EXPECT_FALSE(sm.Err);
    EXPECT_FALSE(sm.ConsumeErr);
  }
  EXPECT_NE(r.String().find(", 2 reader(s)\n"), std::string::npos);
  EXPECT_NE(r.String().find(" limit=10    produce "), std::string::npos);
}

// The call itself succeeds and the failure lands in the cells, five transports times two limits.
// The warm-up read fails before a timed pass starts, so rows and both durations stay at 0.
TEST_F(SelfTestArchiveTest, AConstraintThatDoesNotParseFailsEveryCell) {
  SelfTestSpec s = spec();
  s.Constraint = "ClusterId ==";
  s.Limits = {0, 5};
  SelfTestReport r = SelfTestArchive(history(), s);
  EXPECT_FALSE(r.Escape.Measured);
  ASSERT_EQ(r.Samples.size(), 10u);
  for (const auto& sm : r.Samples) {
    SCOPED_TRACE(sm.Transport);
    ASSERT_TRUE(sm.Err);
    EXPECT_TRUE(sm.Err->message().starts_with("archive: parsing constraint: ")) << sm.Err->message();
    EXPECT_EQ(sm.Rows, 0);
    EXPECT_EQ(sm.Elapsed.count(), 0);
    EXPECT_EQ(sm.ConsumeElapsed.count(), 0);
  }
  const std::string text = r.String();
  EXPECT_EQ(linesWith(text, " FAILED: archive: parsing constraint: "), 10) << text;
  // A failed producing side ends its cell, so no consuming line may follow.
  EXPECT_EQ(linesWith(text, " consume "), 0) << text;
}

// No rows is not an error: both sides run to the end, and every rate is 0. The escape sample
// counts as unmeasured here, so its line is left out.
TEST_F(SelfTestArchiveTest, AnEmptyTableGivesNoRowsAndNoEscape) {
  // Created directly in the catalog, with the settings that Build uses, and never filled.
  auto empty = srv_->Catalog->CreateArchiveTable("empty", BenchArchiveConfig());
  ASSERT_TRUE(empty) << empty.error().message();
  SelfTestSpec s = spec();
  s.Table = "empty";
  SelfTestReport r = SelfTestArchive(**empty, s);
  EXPECT_FALSE(r.Escape.Measured);
  ASSERT_EQ(r.Samples.size(), 5u);
  for (const auto& sm : r.Samples) {
    SCOPED_TRACE(sm.Transport);
    EXPECT_FALSE(sm.Err);
    EXPECT_FALSE(sm.ConsumeErr);
    EXPECT_EQ(sm.Rows, 0);
    EXPECT_EQ(sm.Bytes, 0);
    EXPECT_EQ(sm.ConsumedRows, 0);
    EXPECT_EQ(sm.RowsPerSec(), 0);
    EXPECT_EQ(sm.ConsumeRowsPerSec(), 0);
  }
  const std::string text = r.String();
  EXPECT_EQ(text.find("sampled stored-form read"), std::string::npos) << text;
  // All five cells carry the note, including the stored forms, since it depends on the byte count
  // and not on the form.
  EXPECT_EQ(linesWith(text, "  (no serialized bytes)\n"), 5) << text;
}

}  // namespace
}  // namespace bench
