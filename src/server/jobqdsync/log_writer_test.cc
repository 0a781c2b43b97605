/*
 * Fills tables through transactions, runs QueueLogWriter over them into a string, and checks the
 * text, the byte count and the status. Where the text must be readable, it goes through a
 * temporary file into Parser, so writer and reader are tested against each other rather than
 * against a copy of the format. A destination with a byte limit stands in for a disk that fills
 * up. Tables left null in the writer are skipped, which lets most checks work with a Jobs table
 * alone.
 */
#include "server/jobqdsync/log_writer.h"

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/parser/old_syntax.h"
#include "rovel/parser/parser.h"
#include "rovel/text.h"
#include "server/jobqdsync/queue_log.h"

namespace jobqdsync {
namespace {

using rovel::db::DB;

std::shared_ptr<DB> mem() { return *DB::OpenConfig({}); }

QueueLogWriter onlyJobs(std::shared_ptr<DB> jobs) {
  QueueLogWriter w;
  w.Jobs = std::move(jobs);
  return w;
}

// Stores one record in a transaction of its own. The bracketed text must parse, since the parse
// result is dereferenced unchecked; a failed commit is recorded as a test failure.
void put(DB& t, std::string_view key, std::string_view bracketed) {
  auto tx = t.Begin();
  tx->NewRovel(key, *rovel::parser::ParseRovel(bracketed));
  ASSERT_TRUE(tx->Commit().has_value());
}

class StringDestination final : public LogDestination {
 public:
  std::pair<size_t, base::Status> Write(std::string_view d) override {
    // Past the limit the part that fits is still taken and counted, as LogDestination asks: with
    // limit 100 and an empty string, a 5000-byte write keeps 100 bytes and reports 100 together
    // with the error. A negative limit means no limit.
    if (limit >= 0 && out.size() + d.size() > static_cast<size_t>(limit)) {
      const size_t k = static_cast<size_t>(limit) - out.size();
      out.append(d.substr(0, k));
      return {k, std::unexpected(base::Error::New("disk full"))};
    }
    out.append(d);
    return {d.size(), {}};
  }
  std::string out;
  std::int64_t limit = -1;
};

std::vector<LogEntry> parseAll(const std::string& text) {
  // Declared before the parser, so the directory outlives the parser that has the file open.
  base::TempDir dir;
  const std::string path = dir.Join("q.log");
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  Parser p(path);
  EXPECT_TRUE(p.Open().has_value());
  std::vector<LogEntry> out;
  for (;;) {
    auto e = p.ReadEntry();
    if (!e) {
      // The end of the log is itself an error value, ErrEOF. Any other error fails the test and
      // also ends the loop.
      EXPECT_TRUE(base::Is(e.error(), ErrEOF)) << e.error().message();
      break;
    }
    out.push_back(*e);
  }
  return out;
}

// Each value is written, read back and parsed in the old syntax as the job sync
// does; what comes back must be the same tree, or the writer must refuse it.
TEST(QueueLogWriter, ValuesRoundTripOrAreRefused) {
  struct Case {
    std::string value;    // bracketed expression text
    std::string refusal;  // non-empty: part of the expected error
  };
  // An empty refusal means the value must survive the round trip. Blanks count even inside a
  // string, because the reader splits a line into fields and rejoins them with one blank: two
  // blanks would come back as one.
  const std::vector<Case> cases = {
      {"1", ""},
      {"-2.5", ""},
      {"\"plain\"", ""},
      {"\"one blank\"", ""},
      {"\"two  blanks\"", "white space other than single blanks"},
      {"\" lead \"", ""},
      {"\"end  \"", "white space other than single blanks"},
      {"\"tab\\tin\"", "white space other than single blanks"},
      {"\"C:\\\\new\"", ""},
      {"\"ends in \\\\\"", ""},
      {"\"say \\\"hi\\\"\"", ""},
      {"\"q\\\"\\\\\"", ""},
      {"strcat(\"a\\\\\", x)", "ends in a backslash"},
      {"\"line\\nfeed\"", "has a multiline value"},
      {"\"cr\\rhere\"", "has a multiline value"},
      {"{ 1, \"x y\", [ nested = 2 ] }", ""},
      {"x + 1 > 2 && y isnt undefined", ""},
      {"undefined", ""},
      {"real(\"INF\")", ""},
      {"1e20", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto jobs = mem();
    put(*jobs, "1.0", "[ A = " + c.value + " ]");
    StringDestination d;
    QueueLogWriter w = onlyJobs(jobs);
    WriteResult r = w.WriteTo(d);
    // Holds for refusals too: these logs fit in the writer's buffer, which is not flushed after an
    // error, so both sides are 0.
    EXPECT_EQ(r.written, static_cast<std::int64_t>(d.out.size()));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r.status.has_value());
      EXPECT_NE(r.status.error().message().find(c.refusal), std::string::npos) << r.status.error().message();
      continue;
    }
    ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
    auto entries = parseAll(d.out);
    // The three entries are the 107 header line, the 101 creation line and the 103 line for A,
    // hence index 2 below.
    ASSERT_EQ(entries.size(), 3u) << d.out;
    EXPECT_EQ(entries[2].OpType, OpType::SetAttribute);
    EXPECT_EQ(entries[2].Name, "A");
    auto back = rovel::parser::ParseExprOld(entries[2].Value);
    ASSERT_TRUE(back.has_value()) << entries[2].Value << ": " << back.error().message();
    auto want = rovel::parser::ParseExpr(c.value);
    ASSERT_TRUE(want.has_value());
    // Trees are compared by their unparsed text, so a difference in spelling between the old and
    // the bracketed syntax does not matter.
    EXPECT_EQ(rovel::unparseExprString(back->get()), rovel::unparseExprString(want->get())) << d.out;
  }
}

TEST(QueueLogWriter, WholeLog) {
  auto jobs = mem(), clusters = mem(), header = mem(), users = mem(), meta = mem();
  put(*header, "0.0", "[ NextClusterNum = 12 ]");
  put(*clusters, "012.-1", "[ MyType = \"Job\"; Owner = \"ann\" ]");
  // The type lookup finds "mytype" for the creation line, but the writer leaves out attributes by
  // exact name, so this one appears in both places.
  put(*jobs, "12.0", "[ mytype = \"Job\"; TargetType = \"Machine\"; B = 2; A = 1 ]");
  put(*jobs, "2.0", "[ MyType = 5; TargetType = \"Machine\" ]");
  put(*jobs, "10.0", "[ TargetType = \"Machine\" ]");
  put(*meta, "sequence", "[ Key = \"sequence\"; SequenceNumber = 12; CreationTimestamp = 1700 ]");
  StringDestination d;
  QueueLogWriter w = onlyJobs(jobs);
  w.Users = users;
  w.Clusters = clusters;
  w.Header = header;
  w.LogMeta = meta;
  WriteResult r = w.WriteTo(d);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  // Attribute names sort by bytes, so the lower-case "mytype" comes last and is
  // an ordinary attribute; a type the creation line cannot carry (2.0's
  // integer MyType, 10.0's TargetType without a MyType) is one too; keys sort
  // by bytes.
  EXPECT_EQ(d.out,
            "107 12 CreationTimestamp 1700\n"
            "101 0.0\n"
            "103 0.0 NextClusterNum 12\n"
            "101 012.-1 Job\n"
            "103 012.-1 Owner \"ann\"\n"
            "101 10.0\n"
            "103 10.0 TargetType \"Machine\"\n"
            "101 12.0 Job Machine\n"
            "103 12.0 A 1\n"
            "103 12.0 B 2\n"
            "103 12.0 mytype \"Job\"\n"
            "101 2.0\n"
            "103 2.0 MyType 5\n"
            "103 2.0 TargetType \"Machine\"\n");
  auto entries = parseAll(d.out);
  ASSERT_EQ(entries.size(), 14u);
  // Entry 7 is "101 12.0 Job Machine", counting from 0 at the header line.
  EXPECT_EQ(entries[7].MyType, "Job");
  EXPECT_EQ(entries[7].TargetType, "Machine");
}

TEST(QueueLogWriter, EmptyTablesMissingJobsAndFailures) {
  StringDestination d;
  // The missing table is noticed before the first write, so the destination stays untouched.
  EXPECT_EQ(QueueLogWriter{}.WriteTo(d).status.error().message(), "jobqdsync: QueueLogWriter requires a Jobs table");
  EXPECT_TRUE(d.out.empty());
  auto jobs = mem();
  ASSERT_TRUE(onlyJobs(jobs).WriteTo(d).status.has_value());
  // Without a LogMeta table the sequence number falls back to 1 and the timestamp to 0.
  EXPECT_EQ(d.out, "107 1 CreationTimestamp 0\n");

  put(*jobs, "1.0", "[ MyType = \"A B\" ]");
  d.out.clear();
  auto r = onlyJobs(jobs).WriteTo(d);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_NE(r.status.error().message().find("is not one field"), std::string::npos);

  // Replaces the record refused above, so that the next failure comes from the destination and not
  // from the type.
  put(*jobs, "1.0", "[ A = \"" + std::string(5000, 'x') + "\" ]");
  StringDestination full;
  full.limit = 100;
  r = onlyJobs(jobs).WriteTo(full);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message(), "disk full");
  EXPECT_EQ(r.written, 100);

  base::TempDir dir;
  ASSERT_TRUE(onlyJobs(jobs).WriteFile(dir.Join("out.log")).has_value());
  // Opening the file creates no directories, so a missing parent makes WriteFile fail.
  EXPECT_FALSE(onlyJobs(jobs).WriteFile(dir.Join("no/such/out.log")).has_value());
}

}  // namespace
}  // namespace jobqdsync
