#include "server/jobqdsync/history_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/db/archive.h"
#include "rovel/parser/old_syntax.h"
#include "rovel/record.h"

namespace jobqdsync {
namespace {

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::trunc | std::ios::binary);
  f << text;
}
void appendFile(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

std::string rec(int cluster, int proc, std::string_view extra = "") {
  return fmt::format("ClusterId = {}\nProcId = {}\nCompletionDate = {}\n{}*** banner\n", cluster, proc,
                     1000 + cluster, extra);
}

// ---- Splitting ----

std::vector<std::string> splitAll(std::string_view data, size_t cut, std::int64_t* held = nullptr,
                                  std::int64_t max = recordSplitter::kMaxRecordBytes) {
  recordSplitter s(max);
  std::vector<std::string> out;
  auto on = [&](std::string_view r) { out.emplace_back(r); };
  if (cut > data.size()) cut = data.size();
  s.feed(data.substr(0, cut), on);
  for (size_t i = cut; i < data.size(); i++) s.feed(data.substr(i, 1), on);
  if (held) *held = s.held();
  return out;
}

TEST(RecordSplitter, Table) {
  struct Case {
    std::string name, input;
    std::vector<std::string> records;
    std::int64_t held;
  };
  const std::vector<Case> cases = {
      {"one record", "A = 1\n*** x\n", {"A = 1\n"}, 0},
      {"banner without text after the blank", "A = 1\n*** \n", {"A = 1\n"}, 0},
      {"three stars without blank are record text", "A = 1\n***\nB = 2\n*** \n", {"A = 1\n***\nB = 2\n"}, 0},
      {"banner at file start gives an empty record", "*** x\nA = 1\n*** y\n", {"", "A = 1\n"}, 0},
      {"carriage return stays in the line", "A = 1\r\n*** x\r\n", {"A = 1\r\n"}, 0},
      {"unfinished record is held", "A = 1\n*** x\nB = 2\n", {"A = 1\n"}, 6},
      {"banner without its newline is held", "A = 1\n*** x", {}, 11},
      {"short line is not a banner", "A = 1\n**\n*** \n", {"A = 1\n**\n"}, 0},
      {"banner text is ignored", "A = 1\n*** ClusterId = 9 junk\n", {"A = 1\n"}, 0},
  };
  for (const auto& c : cases) {
    for (size_t cut = 0; cut <= c.input.size(); cut++) {
      std::int64_t held = -1;
      EXPECT_EQ(splitAll(c.input, cut, &held), c.records) << c.name << " cut " << cut;
      EXPECT_EQ(held, c.held) << c.name << " cut " << cut;
    }
  }
}

TEST(RecordSplitter, OversizedRecordIsSkippedToItsBanner) {
  const std::string big = "A = \"" + std::string(100, 'x') + "\"\n";
  const std::string input = "B = 1\n*** \n" + big + big + "*** \nC = 2\n*** \n";
  for (size_t cut : {size_t{0}, size_t{5}, size_t{40}, input.size()}) {
    std::int64_t held = -1;
    EXPECT_EQ(splitAll(input, cut, &held, 64), (std::vector<std::string>{"B = 1\n", "C = 2\n"})) << cut;
    EXPECT_EQ(held, 0);
  }
  // While skipping, the held count still runs from the record's start.
  recordSplitter s(64);
  int over = 0;
  s.feed("B = 1\n*** \n" + big, [](std::string_view) {}, [&](std::int64_t) { over++; });
  EXPECT_EQ(over, 1);
  EXPECT_EQ(s.held(), static_cast<std::int64_t>(big.size()));
}

TEST(ParseHistoryRecord, SameTreeAsTheParser) {
  const std::vector<std::string> cases = {
      "A = 1\nB = -5\nC = 2.5\nD = -2.5\nE = \"x y\"\nF = true\nG = false\nH = undefined\nI = error\n",
      "A = -9223372036854775808\nB = 9223372036854775807\n",
      "A = -0\nB = -0.0\nC = 0\n",
      "# comment\n\nA = 1\na = 2\n",
      "A = \"quote \\\" inside\"\nB = 1 + 2\nC = {1, 2}\n",
      "Requirements = (TARGET.Memory >= 1024) && Arch == \"X86_64\"\n",
      "A = 1e10\nB = 1.5E-3\nC = \"\"\n",
      "A = 1\r\nB = 2\r\n",
  };
  std::vector<rovel::parser::OldLiteralAttr> scratch;
  for (const auto& text : cases) {
    auto want = rovel::parser::ParseOldRovel(text);
    auto got = parseHistoryRecord(text, scratch);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (want) {
      EXPECT_EQ((*got)->String(), (*want)->String()) << text;
    }
  }
}

// ---- Positions ----

TEST(HistoryPos, RoundTripAndBounds) {
  historyPos p{{64, 77, 900}, 880, std::string(64, 'a'), 4096};
  EXPECT_EQ(encode(p), R"({"file":{"dev":64,"ino":77,"size":900},"offset":880,"head":")" + std::string(64, 'a') +
                           R"(","head_len":4096})");
  auto d = decodeHistoryPos(encode(p));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->File.Ino, 77u);
  EXPECT_EQ(d->Offset, 880);
  EXPECT_EQ(d->Head, p.Head);
  EXPECT_EQ(d->HeadLen, 4096);
  EXPECT_EQ(encode(historyPos{{1, 2, 3}, 0, "", 0}), R"({"file":{"dev":1,"ino":2,"size":3},"offset":0})");
  for (std::string_view bad : {"", "x", "[]", R"({"offset":"1"})", R"({"head_len":4097})", R"({"head_len":-1})",
                               R"({"file":{"dev":-1}})", R"({"head":5})"}) {
    EXPECT_FALSE(decodeHistoryPos(bad).has_value()) << bad;
  }
}

TEST(RecordBoundary, Table) {
  base::TempDir dir;
  const std::string f = dir.Join("h");
  const std::string longLine(20000, 'x');
  struct Case {
    std::string name, content;
    std::int64_t offset;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"zero", "", 0, ""},
      {"negative", "A = 1\n", -1, "negative offset"},
      {"beyond", "A = 1\n", 7, "offset is beyond the end of the file (6 bytes)"},
      {"at the end after a banner", "A = 1\n*** x\n", 12, ""},
      {"not after a newline", "A = 1\n*** x\n", 11, "the byte before the offset is not a newline"},
      {"after an ordinary line", "A = 1\n*** x\n", 6, "the line ending at the offset is not a record banner"},
      {"banner at the file start", "*** x\n", 6, ""},
      {"long line not from the start", "A = 1\n" + longLine + "\n", 20007,
       "the line ending at the offset is too long to be a record banner"},
      {"long banner from the start", "*** " + std::string(16000, 'y') + "\n", 16005, ""},
  };
  for (const auto& c : cases) {
    writeFile(f, c.content);
    EXPECT_EQ(recordBoundaryProblem(f, c.offset), c.problem) << c.name;
  }
  EXPECT_NE(recordBoundaryProblem(dir.Join("missing"), 5), "");
}

TEST(HistoryHelpers, FirstAndLastRecord) {
  base::TempDir dir;
  const std::string f = dir.Join("h");
  writeFile(f, rec(1, 0) + rec(2, 0) + "ClusterId = 3\n");
  EXPECT_EQ(firstCompletionDate(f), 1001);
  auto last = lastRecordAd(f);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(rovel::Rovel::FromAST(*last)->EvaluateAttrInt("ClusterId").value_or(-1), 2);
  writeFile(f, "ClusterId = 3\n");
  EXPECT_FALSE(lastRecordAd(f).has_value());
  EXPECT_FALSE(firstCompletionDate(f).has_value());
  EXPECT_FALSE(lastRecordAd(dir.Join("missing")).has_value());
}

// ---- The syncer ----

struct LogSeen {
  std::mutex mu;
  std::vector<base::LogRecord> records;
  base::LogSink sink() {
    return [this](const base::LogRecord& r) {
      std::lock_guard l(mu);
      records.push_back(r);
    };
  }
  int count(std::string_view message) {
    std::lock_guard l(mu);
    return static_cast<int>(std::count_if(records.begin(), records.end(),
                                          [&](const base::LogRecord& r) { return r.message == message; }));
  }
};

struct Fixture {
  Fixture() {
    archive = *rovel::db::openArchiveTable(dir.Join("history_archive"), std::nullopt, {});
    path = dir.Join("history");
    store = std::make_shared<FileStore>(dir.Join("jobqdsync/history.pos"));
  }
  std::shared_ptr<HistorySync> make(bool epoch = false, bool withStore = true) {
    auto ctor = epoch ? &HistorySync::NewJobEpochSync : &HistorySync::NewHistorySync;
    auto s = ctor(archive, path, std::chrono::milliseconds(5), std::chrono::milliseconds(20), true, logs.sink(),
                  withStore ? store : nullptr, [this](const ResyncEvent& e) { events.push_back(e); });
    s->setNow([] { return std::chrono::system_clock::time_point(std::chrono::seconds(777)); });
    return s;
  }
  // ClusterId.ProcId of every archived record, in no particular order, sorted.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    auto seq = archive->Query("true");
    EXPECT_TRUE(seq.has_value());
    (*seq)([&](const rovel::ast::RovelPtr& r) {
      auto x = rovel::Rovel::FromAST(r);
      out.push_back(std::to_string(x->EvaluateAttrInt("ClusterId").value_or(-1)) + "." +
                    std::to_string(x->EvaluateAttrInt("ProcId").value_or(-1)));
      return true;
    });
    std::sort(out.begin(), out.end());
    return out;
  }
  historyPos saved() {
    auto bytes = store->Load();
    EXPECT_TRUE(bytes && *bytes);
    auto p = decodeHistoryPos(**bytes);
    EXPECT_TRUE(p.has_value());
    return p ? *p : historyPos{};
  }
  base::Status poll(HistorySync& s) { return s.Poll(base::Context::Background()); }

  base::TempDir dir;
  std::shared_ptr<rovel::db::ArchiveTable> archive;
  std::string path;
  std::shared_ptr<FileStore> store;
  LogSeen logs;
  std::vector<ResyncEvent> events;
};

TEST(HistorySync, HeldRecordWaitsForItsBannerAndPositionStaysAtItsStart) {
  Fixture f;
  auto s = f.make();
  ASSERT_TRUE(f.poll(*s));  // no file yet
  EXPECT_EQ(f.logs.count("jobqdsync: history file not present yet; waiting"), 1);
  ASSERT_TRUE(f.poll(*s));
  EXPECT_EQ(f.logs.count("jobqdsync: history file not present yet; waiting"), 1);
  writeFile(f.path, rec(1, 0) + "ClusterId = 2\nProcId = 0\n");
  ASSERT_TRUE(f.poll(*s));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"1.0"}));
  EXPECT_EQ(f.saved().Offset, static_cast<std::int64_t>(rec(1, 0).size()));
  EXPECT_EQ(f.saved().HeadLen, static_cast<std::int64_t>(rec(1, 0).size() + 25));
  appendFile(f.path, "*** \n");
  ASSERT_TRUE(f.poll(*s));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"1.0", "2.0"}));
  auto st = s->Status();
  EXPECT_EQ(st.Kind, "history");
  EXPECT_EQ(st.Source, f.path);
  EXPECT_TRUE(st.CaughtUp);
  EXPECT_EQ(st.Offset, st.FileSize);
  EXPECT_TRUE(server::isSet(st.LastSync));
}

TEST(HistorySync, EventTimeReplacesEnteredHistoryTime) {
  struct Case {
    bool epoch;
    std::string text;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {false, "ClusterId = 1\nProcId = 0\nEnteredCurrentStatus = 50\nCompletionDate = 60\nEnteredHistoryTime = 9\n",
       50},
      {false, "ClusterId = 1\nProcId = 0\nEnteredCurrentStatus = 0\nCompletionDate = 60\n", 60},
      {false, "ClusterId = 1\nProcId = 0\nCompletionDate = \"60\"\nEnteredHistoryTime = 9\n", 777},
      {true, "ClusterId = 1\nProcId = 0\nRunInstanceID = 3\nEpochWriteDate = 70\nEnteredCurrentStatus = 50\n", 70},
      {true, "ClusterId = 1\nProcId = 0\nRunInstanceID = 3\nEpochWriteDate = -2\n", 777},
  };
  for (const auto& c : cases) {
    Fixture f;
    writeFile(f.path, c.text + "*** \n");
    auto s = f.make(c.epoch);
    ASSERT_TRUE(f.poll(*s));
    auto seq = f.archive->Query("true");
    ASSERT_TRUE(seq.has_value());
    std::vector<std::int64_t> got;
    (*seq)([&](const rovel::ast::RovelPtr& r) {
      got.push_back(rovel::Rovel::FromAST(r)->EvaluateAttrInt("EnteredHistoryTime").value_or(-1));
      return true;
    });
    EXPECT_EQ(got, std::vector<std::int64_t>{c.want}) << c.text;
  }
}

TEST(HistorySync, ResyncSuppressesDuplicatesByKind) {
  // Records the duplicate check can find are not appended again; a record
  // without a key always is, and ends suppression.
  struct Case {
    bool epoch;
    std::string records;
    size_t after;  // records archived after a resync
  };
  const std::string e1 = "ClusterId = 1\nProcId = 0\nRunInstanceID = 3\nEpochAdType = \"a\\\"b\"\n*** \n";
  const std::string e2 = "ClusterId = 1\nProcId = 0\nRunInstanceID = 3\n*** \n";
  const std::vector<Case> cases = {
      {false, rec(1, 0) + rec(2, 0), 2},
      // No EpochAdType: looked up as "", never found, and appended again.
      {true, e1 + e2, 3},
      {false, "ClusterId = 5\n*** \n" + rec(1, 0), 4},
  };
  for (const auto& c : cases) {
    Fixture f;
    writeFile(f.path, c.records);
    auto s = f.make(c.epoch);
    ASSERT_TRUE(f.poll(*s));
    s->Resync();
    ASSERT_TRUE(f.poll(*s));  // rewinds and re-reads
    EXPECT_EQ(f.ids().size(), c.after) << c.records;
    EXPECT_EQ(f.logs.count("jobqdsync: history resync requested; re-reading history file from the start (dedup "
                           "against the archive)"),
              1);
  }
}

TEST(HistorySync, RestartResumesWithoutDuplicates) {
  Fixture f;
  writeFile(f.path, rec(1, 0) + rec(2, 0));
  {
    auto s = f.make();
    ASSERT_TRUE(f.poll(*s));
  }
  appendFile(f.path, rec(3, 0));
  auto s = f.make();
  ASSERT_TRUE(f.poll(*s));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"1.0", "2.0", "3.0"}));
  EXPECT_EQ(f.logs.count("jobqdsync: saved history file rotated out of retention while down; some completed jobs may "
                         "be missing"),
            0);
}

TEST(HistorySync, RestartWithoutStoreReadsFromTheStart) {
  Fixture f;
  writeFile(f.path, rec(1, 0));
  for (int i = 0; i < 2; i++) {
    auto s = f.make(false, false);
    ASSERT_TRUE(f.poll(*s));
  }
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"1.0", "1.0"}));
}

TEST(HistorySync, RotationWhileRunning) {
  Fixture f;
  writeFile(f.path, rec(1, 0));
  auto s = f.make();
  ASSERT_TRUE(f.poll(*s));
  appendFile(f.path, rec(2, 0) + "ClusterId = 99\nProcId = 0\n");  // unfinished when moved
  ASSERT_EQ(::rename(f.path.c_str(), (f.path + ".1").c_str()), 0);
  writeFile(f.path, rec(3, 0));
  ASSERT_TRUE(f.poll(*s));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"1.0", "2.0", "3.0"}));
}

TEST(HistorySync, RotationWhileDownResumesInTheRotatedFile) {
  Fixture f;
  writeFile(f.path, rec(1, 0));
  {
    auto s = f.make();
    ASSERT_TRUE(f.poll(*s));
  }
  appendFile(f.path, rec(2, 0));
  ASSERT_EQ(::rename(f.path.c_str(), (f.path + ".1").c_str()), 0);
  writeFile(f.path + ".2", rec(3, 0));
  struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (f.path + ".2").c_str(), later, 0), 0);
  writeFile(f.path, rec(4, 0));
  later[1].tv_sec += 5;
  ASSERT_EQ(::utimensat(AT_FDCWD, f.path.c_str(), later, 0), 0);
  auto s = f.make();
  ASSERT_TRUE(f.poll(*s));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"1.0", "2.0", "3.0", "4.0"}));
  EXPECT_TRUE(f.events.empty());
}

TEST(HistorySync, RetentionGapReportsAndReadsTheChainWithSuppression) {
  Fixture f;
  writeFile(f.path, rec(1, 0));
  {
    auto s = f.make();
    ASSERT_TRUE(f.poll(*s));
  }
  // The saved file is gone; what remains overlaps the archive. The new files
  // are made before the old one goes, so that none reuses its inode.
  writeFile(f.path + ".1", rec(1, 0) + rec(5, 0));
  struct timespec earlier[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 50, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (f.path + ".1").c_str(), earlier, 0), 0);
  writeFile(f.dir.Join("next"), rec(6, 0));
  ASSERT_EQ(::rename(f.dir.Join("next").c_str(), f.path.c_str()), 0);
  auto s = f.make();
  ASSERT_TRUE(f.poll(*s));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"1.0", "5.0", "6.0"}));
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].Reason, "history-file-rotated-out-of-retention");
  EXPECT_EQ(f.events[0].OldestAvailableCompletion, 1001);
  EXPECT_EQ(s->Status().Resyncs, 1);
}

TEST(HistorySync, EmptyArchiveWithoutPositionReadsOnlyTheCurrentFile) {
  for (std::string_view position : {"", "not json", "none"}) {
    Fixture f;
    if (position != "none") {
      ASSERT_TRUE(f.store->Save(position));
    }
    writeFile(f.path + ".1", rec(1, 0));
    writeFile(f.path, rec(2, 0));
    auto s = f.make();
    ASSERT_TRUE(f.poll(*s));
    EXPECT_EQ(f.ids(), (std::vector<std::string>{"2.0"})) << position;
  }
}

TEST(HistorySync, ShortFileFingerprintIsCheckedOverItsLength) {
  Fixture f;
  writeFile(f.path, rec(1, 0));
  {
    auto s = f.make();
    ASSERT_TRUE(f.poll(*s));
  }
  EXPECT_EQ(f.saved().HeadLen, static_cast<std::int64_t>(rec(1, 0).size()));
  // Same inode, other first bytes: the position is judged lost.
  {
    std::fstream io(f.path, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(0);
    io << "ClusterId = 7";
  }
  appendFile(f.path, rec(8, 0));
  auto s = f.make();
  ASSERT_TRUE(f.poll(*s));
  EXPECT_EQ(f.logs.count("jobqdsync: saved position rejected: its inode was reused by a different file (the saved "
                         "file was deleted)"),
            1);
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"1.0", "7.0", "8.0"}));
}

TEST(HistorySync, ArchiveEmptiedUnderTheSyncerRereadsWithoutSuppression) {
  Fixture f;
  writeFile(f.path, rec(1, 0) + rec(2, 0));
  auto s = f.make();
  ASSERT_TRUE(f.poll(*s));
  f.archive->Truncate();
  ASSERT_TRUE(f.poll(*s));  // notices and rewinds
  ASSERT_TRUE(f.poll(*s));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"1.0", "2.0"}));
  EXPECT_EQ(f.logs.count("jobqdsync: history archive emptied under the syncer; re-reading history from the start"), 1);
}

TEST(HistorySync, TruncateThroughRun) {
  Fixture f;
  writeFile(f.path, rec(1, 0) + rec(2, 0));
  auto s = f.make();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Status runResult;
  std::thread t([&, c = ctx] { runResult = s->Run(c); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (f.ids().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(f.ids().size(), 2u);
  auto [tctx, tcancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(2));
  EXPECT_TRUE(s->Truncate(tctx));
  tcancel();
  while (f.ids().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"1.0", "2.0"}));
  EXPECT_EQ(f.logs.count("jobqdsync: archive truncated by operator; re-reading from the start"), 1);
  cancel();
  t.join();
  EXPECT_FALSE(runResult.has_value());
  auto gone = s->Truncate(base::Context::Background());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "the history syncer is not running");
}

TEST(HistorySync, TruncateNotTakenBeforeTheDeadline) {
  Fixture f;
  auto s = f.make();  // never run: nobody takes the request
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20));
  auto st = s->Truncate(ctx);
  cancel();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(st.error().message(),
            "the history syncer did not take the truncate (busy?); nothing was truncated: context deadline exceeded");
}

TEST(HistorySync, UnparseableRecordIsSkipped) {
  Fixture f;
  writeFile(f.path, "ClusterId = = =\n*** \n" + rec(1, 0) + "   \n\n*** \n");
  auto s = f.make();
  ASSERT_TRUE(f.poll(*s));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"1.0"}));
  EXPECT_EQ(f.logs.count("history: skipping unparseable record"), 1);
}

}  // namespace
}  // namespace jobqdsync
