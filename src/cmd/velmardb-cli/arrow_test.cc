/*
 * Checks the report text on hand-built results, the terminal test on real descriptors, and
 * arrowWith as a whole against a fake server. The helpers column, none, stats and resultOf build
 * the input of the report cases. The ArrowWith fixture keeps one server, one temporary directory
 * and one report stream per test; its run method passes them to arrowWith, and the tests then read
 * back the file, the report and what the server was asked.
 */
#include "cmd/velmardb-cli/arrow.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "arrowstream/fake_server.h"
#include "base/read_file.h"
#include "base/temp_dir.h"

namespace cli {
namespace {

// A decision that gives the attribute a column. The type is Int64 whatever the name, as the report
// prints only the field's name.
arrowtype::Decision column(const std::string& name) {
  arrowtype::Decision d;
  d.Name = name;
  d.Verdict = arrowtype::VerdictColumn;
  d.Field.Name = name;
  d.Field.Type = arrowtype::Int64();
  d.Reason = "single-class";
  return d;
}

// A decision without a column: any verdict other than VerdictColumn makes the report list the name
// under its reason.
arrowtype::Decision none(const std::string& name, const std::string& reason) {
  arrowtype::Decision d;
  d.Name = name;
  d.Verdict = arrowtype::VerdictTail;
  d.Reason = reason;
  return d;
}

// A negative uncoercible leaves the key out of Nulls, while 0 stores a zero count. The report must
// stay silent for both, so the cases use each of them.
arrowtype::ColumnStats stats(const std::string& name, int64_t lossy, int64_t uncoercible) {
  arrowtype::ColumnStats s;
  s.Name = name;
  // Direct and exactly coerced values are nonzero here, yet no expected text mentions them: they
  // are no loss.
  s.Direct = 7;
  s.CoercedExact = 3;
  s.CoercedLossy = lossy;
  // Nulls of the other causes never reach the report.
  s.Nulls[arrowtype::NullCause::Absent] = 5;
  s.Nulls[arrowtype::NullCause::Undefined] = 2;
  if (uncoercible >= 0) s.Nulls[arrowtype::NullCause::Uncoercible] = uncoercible;
  return s;
}

// A result whose columns are the typed decisions, in order.
arrowstream::Result resultOf(int64_t rows, int64_t batches, std::vector<arrowtype::Decision> decisions,
                             std::vector<arrowtype::ColumnStats> st = {}, int64_t unparsed = 0) {
  arrowstream::Result r;
  r.Rows = rows;
  r.Batches = batches;
  r.Unparsed = unparsed;
  // Fields are added in the order of the decisions, so the stats passed in must follow the order
  // of the typed decisions to line up with them.
  for (const auto& d : decisions)
    if (d.Verdict == arrowtype::VerdictColumn) r.Schema.Fields.push_back(d.Field);
  // Moved only after the loop above has read the decisions.
  r.Decisions = std::move(decisions);
  r.Stats = std::move(st);
  return r;
}

TEST(WriteArrowReport, Lines) {
  struct Case {
    std::string name;
    arrowstream::Result result;
    std::string want;
  };
  // Each expected text is compared whole, so a stray line fails as surely as a missing one.
  // Reasons are padded to 20 characters and followed by one blank: "duplicate-name" has 14, so 7
  // blanks stand before the name.
  const Case cases[] = {
      {"empty table", resultOf(0, 0, {}), "jobs: 0 rows in 0 batches, 0 columns\n"},
      {"columns only",
       resultOf(5000, 3, {column("Cpus"), column("Owner")}, {stats("Cpus", 0, 0), stats("Owner", 0, -1)}),
       "jobs: 5000 rows in 3 batches, 2 columns\n"},
      {"unparsed rows", resultOf(4, 1, {column("Cpus")}, {}, 2),
       "jobs: 4 rows in 1 batches, 1 columns\n"
       "  WARNING: 2 rows could not be parsed and are missing from the stream\n"},
      {"reasons sorted, names sorted within each",
       resultOf(3, 1,
                {column("Cpus"), none("Zeta", "no-value-observed"), none("Args", "expression-valued"),
                 none("owner", "duplicate-name"), none("Alpha", "no-value-observed"),
                 none("Env", "composite-value")}),
       "jobs: 3 rows in 1 batches, 1 columns\n"
       "  5 attributes have no column:\n"
       "    composite-value      Env\n"
       "    duplicate-name       owner\n"
       "    expression-valued    Args\n"
       "    no-value-observed    Alpha Zeta\n"},
      {"a name counted once however often it has no column",
       resultOf(1, 1, {none("Env", "composite-value"), none("Env", "composite-value"), none("env", "duplicate-name")}),
       "jobs: 1 rows in 1 batches, 0 columns\n"
       "  2 attributes have no column:\n"
       "    composite-value      Env\n"
       "    duplicate-name       env\n"},
      {"a reason longer than its padding keeps one blank",
       resultOf(1, 1, {none("Big", "int-real-lossy-refused-and-more")}),
       "jobs: 1 rows in 1 batches, 0 columns\n"
       "  1 attributes have no column:\n"
       "    int-real-lossy-refused-and-more Big\n"},
      {"altered and nulled values per column in schema order",
       resultOf(9, 1, {column("Owner"), column("Cpus"), column("Memory"), column("Disk")},
                {stats("Owner", 0, 4), stats("Cpus", 0, 0), stats("Memory", 2, 0), stats("Disk", 1, 6)}),
       "jobs: 9 rows in 1 batches, 4 columns\n"
       "  Owner: 4 values nulled (wrong kind for the column)\n"
       "  Memory: 2 values altered to fit\n"
       "  Disk: 1 values altered to fit 6 values nulled (wrong kind for the column)\n"},
      {"every part",
       resultOf(2, 1, {column("Cpus"), none("cpus", "duplicate-name")}, {stats("Cpus", 1, 0)}, 1),
       "jobs: 2 rows in 1 batches, 1 columns\n"
       "  WARNING: 1 rows could not be parsed and are missing from the stream\n"
       "  1 attributes have no column:\n"
       "    duplicate-name       cpus\n"
       "  Cpus: 1 values altered to fit\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream w;
    writeArrowReport(w, "jobs", c.result);
    EXPECT_EQ(w.str(), c.want) << c.name;
  }
}

// A regular file, a pipe and an invalid descriptor must all give false, or redirected output would
// be refused.
TEST(IsTerminal, CharacterDevicesOnly) {
  base::TempDir tmp;
  const std::string path = tmp.Join("plain");
  const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // /dev/null is a character device without being a terminal, and isTerminal is true for it.
  const int dev = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(dev, 0);
  EXPECT_FALSE(isTerminal(file));
  EXPECT_FALSE(isTerminal(p[1]));
  EXPECT_TRUE(isTerminal(dev));
  EXPECT_FALSE(isTerminal(-1));
  ::close(file);
  ::close(p[0]);
  ::close(p[1]);
  ::close(dev);
}

// The subcommand after its session is open, against a server of fixed
// profiles and records.
class ArrowWith : public ::testing::Test {
 protected:
  // Owner and owner differ only in case, so one of them loses its column and the report has a
  // duplicate-name line to show.
  void SetUp() override {
    served_.ops->profileJSON = R"({"profiles":[
        {"name":"Owner","present":2,"classes":{"string":2}},
        {"name":"Cpus","present":2,"classes":{"int":2}},
        {"name":"owner","present":1,"classes":{"string":1}}],"sampled":2})";
    served_.ops->texts = {"[ Owner = \"alice\"; Cpus = 4 ]", "[ Owner = \"bob\"; Cpus = 8 ]"};
  }
  // report_ is never cleared between runs, so a test that calls this more than once must check the
  // report after the first call.
  base::Status run(const Flags& f, int stdoutFd) {
    return arrowWith(base::Context::Background(), served_.client, f, stdoutFd, report_);
  }

  base::TempDir tmp_;
  arrowstream::fake::Served served_;
  std::ostringstream report_;
};

TEST_F(ArrowWith, ToAFileWithTheReport) {
  Flags f;
  f.loadTable = "slots";
  f.arrowOut = tmp_.Join("slots.arrows");
  f.arrowWhere = "Cpus > 2";
  f.arrowLimit = 5;
  // A terminal on standard output does not matter when the stream goes to a file.
  int master = -1, slave = -1;
  // The slave end is a real terminal. It would be refused as output, so success shows that -o
  // takes precedence.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The file is created with mode 0666, and the umask takes away 022, which leaves the 0644
  // checked below. Fixing the umask makes that independent of the environment.
  const mode_t old = ::umask(022);
  auto st = run(f, slave);
  ::umask(old);
  ::close(slave);
  ::close(master);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(report_.str(),
            "slots: 2 rows in 1 batches, 3 columns\n"  // the two typed ones and "_ad"
            "  1 attributes have no column:\n"
            "    duplicate-name       owner\n");
  {
    // The recorded request is shared with the server, so it is read under its mutex.
    std::lock_guard l(served_.ops->mu);
    EXPECT_EQ(served_.ops->table, "slots");
    EXPECT_EQ(served_.ops->constraint, "Cpus > 2");
    EXPECT_EQ(served_.ops->limit, 5);
  }
  struct stat sb {};
  ASSERT_EQ(::stat(f.arrowOut.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  auto bytes = base::ReadFile(f.arrowOut);
  ASSERT_TRUE(bytes.has_value());
  // The length 8 is given because the literal holds NUL bytes and would otherwise end at the
  // first. Finding these bytes last shows that the buffered tail reached the file.
  EXPECT_TRUE(bytes->ends_with(std::string("\xff\xff\xff\xff\0\0\0\0", 8)));
  // Under the ANSI dialect the same text is SQL, lowered by the columns' types.
  f.dialect = "ansi";
  // AND, NOT and the single equals sign are SQL spellings; the server must receive them as &&, !
  // and ==.
  f.arrowWhere = "Cpus > 2 AND NOT (Cpus = 7)";
  // With -o set the descriptor passed for standard output is not used, so -1 does no harm.
  ASSERT_TRUE(run(f, -1).has_value());
  {
    std::lock_guard l(served_.ops->mu);
    EXPECT_EQ(served_.ops->constraint, "(Cpus > 2 && !((Cpus == 7)))");
  }
  // Owner is a string column by the served profile, and an ordering comparison on it is refused
  // instead of being sent with another meaning.
  f.arrowWhere = "Owner < 'm'";
  auto refused = run(f, -1);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::StartsWith("in -where: unsupported predicate: ordering"));
}

// With default flags the table is "ads", the empty -where reaches the server as "true" and the
// limit is 0.
TEST_F(ArrowWith, DefaultTableToStandardOutput) {
  const std::string path = tmp_.Join("out");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // arrowWith does not close a descriptor it was given, so the test closes it itself.
  auto st = run(Flags{}, fd);
  ::close(fd);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_THAT(report_.str(), ::testing::StartsWith("ads: 2 rows in 1 batches, 3 columns\n"));
  std::lock_guard l(served_.ops->mu);
  EXPECT_EQ(served_.ops->table, "ads");
  EXPECT_EQ(served_.ops->constraint, "true");
  EXPECT_EQ(served_.ops->limit, 0);
}

// Covers the three refusals that come before the export: a terminal as output, a directory that
// does not exist and a name with a NUL byte.
TEST_F(ArrowWith, RefusedBeforeAnythingIsAsked) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  auto st = run(Flags{}, slave);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "arrow output is binary: redirect it or pass -o <file>");
  ::close(slave);
  ::close(master);

  Flags f;
  f.arrowOut = tmp_.Join("no/such/dir/x.arrows");
  st = run(f, -1);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "open " + f.arrowOut + ": no such file or directory");
  // The explicit length keeps the NUL byte in the name; without it the string would be just "x".
  f.arrowOut = std::string("x\0y", 3);
  EXPECT_FALSE(run(f, -1).has_value());

  // No operation reached the server in any of the three runs, and no report was written.
  EXPECT_TRUE(served_.opsRun().empty());
  EXPECT_EQ(report_.str(), "");
}

// A failed export writes no report.
TEST_F(ArrowWith, NoReportAfterAFailure) {
  // The output file opens normally here, so the error comes from the query and not from the
  // output.
  served_.ops->queryRefusal = "scan aborted by the operator";
  Flags f;
  f.arrowOut = tmp_.Join("x.arrows");
  auto st = run(f, -1);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("scan ads: "));
  EXPECT_EQ(report_.str(), "");
}

}  // namespace
}  // namespace cli
