/*
 * Checks the command-line parser, the choice of the one-shot statement and the usage text. Most
 * tests run a table of cases through one loop and label a failure with a word of the case. The
 * words are passed as parseFlags expects them, without the program name.
 */
#include "cmd/velmardb-cli/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cli {
namespace {

using Words = std::vector<std::string>;

// The pointer to member in each case names the field that should receive the value, so one loop
// can check every text flag and a new flag needs only new rows.
TEST(ParseFlags, ValueFlagsInBothSpellings) {
  struct Case {
    Words words;
    std::string Flags::*field;
    std::string want;
  };
  // The rows cover each spelling by itself, because the parser holds them as separate entries and
  // one could be lost or tied to the wrong field unnoticed. The empty word after -e is still a
  // value: what counts is that a next word exists, not what it holds.
  const Case cases[] = {
      {{"-addr", "127.0.0.1:9618"}, &Flags::addr, "127.0.0.1:9618"},
      {{"--addr", "h:1"}, &Flags::addr, "h:1"},
      {{"-pool", "cm.example.org"}, &Flags::pool, "cm.example.org"},
      {{"--pool", "cm"}, &Flags::pool, "cm"},
      {{"-name", "slot1@host7"}, &Flags::name, "slot1@host7"},
      {{"--name", "n"}, &Flags::name, "n"},
      {{"-e", "SELECT 1"}, &Flags::stmt, "SELECT 1"},
      {{"--execute", "SELECT 2"}, &Flags::stmt, "SELECT 2"},
      {{"-format", "json"}, &Flags::format, "json"},
      {{"--format", "rovel"}, &Flags::format, "rovel"},
      {{"-dialect", "ansi"}, &Flags::dialect, "ansi"},
      {{"--dialect", "rovel"}, &Flags::dialect, "rovel"},
      {{"-key-attr", "Name"}, &Flags::keyAttr, "Name"},
      {{"--key-attr", "Id"}, &Flags::keyAttr, "Id"},
      {{"-table", "jobs"}, &Flags::loadTable, "jobs"},
      {{"--table", "slots"}, &Flags::loadTable, "slots"},
      {{"-key", "GlobalJobId"}, &Flags::loadKey, "GlobalJobId"},
      {{"--key", "K"}, &Flags::loadKey, "K"},
      {{"-dir", "/data/db"}, &Flags::fsckDir, "/data/db"},
      {{"--dir", "d"}, &Flags::fsckDir, "d"},
      {{"-o", "a.arrows"}, &Flags::arrowOut, "a.arrows"},
      {{"--o", "b"}, &Flags::arrowOut, "b"},
      {{"-out", "c"}, &Flags::arrowOut, "c"},
      {{"--out", "d"}, &Flags::arrowOut, "d"},
      {{"-where", "x > 1"}, &Flags::arrowWhere, "x > 1"},
      {{"--where", "y"}, &Flags::arrowWhere, "y"},
      // A value flag takes the next word whatever it looks like.
      {{"-e", "-version"}, &Flags::stmt, "-version"},
      {{"-addr", "--pool"}, &Flags::addr, "--pool"},
      {{"-e", ""}, &Flags::stmt, ""},
      // The later of two wins.
      {{"-addr", "a", "-addr", "b"}, &Flags::addr, "b"},
  };
  for (const auto& c : cases) {
    const Flags f = parseFlags(c.words).value();
    EXPECT_EQ(f.*c.field, c.want) << c.words[0];
    // An empty args shows that the value was consumed and not also kept as a positional word. The
    // version check below matters for "-e -version", where the value must not act as a switch as
    // well.
    EXPECT_TRUE(f.args.empty()) << c.words[0];
    EXPECT_FALSE(f.version) << c.words[0];
  }
}

// Each switch is followed by an ordinary word, which must remain in args; a switch that wrongly
// took a value would swallow it.
TEST(ParseFlags, Switches) {
  struct Case {
    std::string word;
    bool Flags::*field;
  };
  const Case cases[] = {
      {"-consistent", &Flags::consistent}, {"--consistent", &Flags::consistent}, {"-debug", &Flags::debug},
      {"--debug", &Flags::debug},          {"-h", &Flags::help},                 {"-help", &Flags::help},
      {"--help", &Flags::help},            {"-version", &Flags::version},        {"--version", &Flags::version},
      {"-auto", &Flags::loadAuto},         {"--auto", &Flags::loadAuto},
  };
  for (const auto& c : cases) {
    const Flags f = parseFlags({c.word, "next"}).value();
    EXPECT_TRUE(f.*c.field) << c.word;
    EXPECT_EQ(f.args, Words{"next"}) << c.word;
  }
}

TEST(ParseFlags, PositionalWords) {
  struct Case {
    Words words;
    Words args;
  };
  // Only the remaining words are compared, in order. In the row that starts with -table, "jobs"
  // and "Name" go to their flags, which leaves "load" and "extra". In the function row the unknown
  // -file stays with its value, while the known -addr is still taken out together with "h:1".
  const Case cases[] = {
      {{"SELECT", "*", "FROM", "jobs"}, {"SELECT", "*", "FROM", "jobs"}},
      // A lone dash and negative numbers are words of a statement.
      {{"-"}, {"-"}},
      {{"SELECT", "-1", "-.5"}, {"SELECT", "-1", "-.5"}},
      // Flags mix with positional words before and after the subcommand.
      {{"-table", "jobs", "load", "-key", "Name", "extra"}, {"load", "extra"}},
      // The function subcommand reads its own flags from the words after it.
      {{"function", "register", "f", "-file", "f.wat", "-addr", "h:1"}, {"function", "register", "f", "-file", "f.wat"}},
      // A blank -e leaves the statement to the words.
      {{"-e", " ", "SELECT", "1"}, {"SELECT", "1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFlags(c.words).value().args, c.args) << c.words[0];
}

// The whole message is compared, since it must name the offending word and, where there is one,
// the form to write instead.
TEST(ParseFlags, UsageErrorsNameTheFlag) {
  struct Case {
    Words words;
    std::string message;
  };
  // Matching is exact in case and in the number of dashes, so "-H" and "---addr" are unknown
  // although "-h" and "--addr" exist. The long -limit value is all digits but exceeds the int64_t
  // maximum of about 9.2e18, so it is refused, not clamped. "nan" does parse as a number and must
  // fail on the range.
  const Case cases[] = {
      {{"-frmat", "json"}, "unknown flag -frmat"},
      {{"--format=json"}, "unknown flag --format=json: write --format json"},
      {{"-table=jobs"}, "unknown flag -table=jobs: write -table jobs"},
      {{"-execute", "x"}, "unknown flag -execute"},
      {{"--e", "x"}, "unknown flag --e"},
      {{"-H"}, "unknown flag -H"},
      {{"---addr"}, "unknown flag ---addr"},
      {{"load", "-tabel", "x"}, "unknown flag -tabel"},
      {{"-e"}, "flag -e needs a value"},
      {{"load", "-table"}, "flag -table needs a value"},
      {{"arrow", "-limit"}, "flag -limit needs a value"},
      {{"arrow", "-limit", "abc"}, "flag -limit wants a whole number of rows, not \"abc\""},
      {{"-limit", "12abc"}, "flag -limit wants a whole number of rows, not \"12abc\""},
      {{"-limit", ""}, "flag -limit wants a whole number of rows, not \"\""},
      {{"-limit", "-4"}, "flag -limit wants a whole number of rows, not \"-4\""},
      {{"-limit", "99999999999999999999"}, "flag -limit wants a whole number of rows, not \"99999999999999999999\""},
      {{"load", "-chunk"}, "flag -chunk needs a value"},
      {{"load", "-chunk", "0"}, "flag -chunk wants a whole number of records, not \"0\""},
      {{"load", "-chunk", "10k"}, "flag -chunk wants a whole number of records, not \"10k\""},
      {{"-connect-timeout"}, "flag -connect-timeout needs a value"},
      {{"-connect-timeout", "5s"}, "flag -connect-timeout wants a number of seconds from 0.1 to 3600, not \"5s\""},
      {{"-connect-timeout", "0"}, "flag -connect-timeout wants a number of seconds from 0.1 to 3600, not \"0\""},
      {{"-connect-timeout", "nan"}, "flag -connect-timeout wants a number of seconds from 0.1 to 3600, not \"nan\""},
      {{"-e", "SELECT 1", "extra"}, "-e runs one statement, but more words follow: \"extra\" (quote the whole statement)"},
  };
  for (const auto& c : cases) {
    auto f = parseFlags(c.words);
    // An ASSERT, not an EXPECT: the lines below call error(), which is valid only when parsing
    // failed.
    ASSERT_FALSE(f) << c.words[0];
    // The kind of error and its text are checked separately, because the program acts on ErrUsage
    // while the user sees only the message.
    EXPECT_TRUE(base::Is(f.error(), ErrUsage)) << c.words[0];
    EXPECT_EQ(f.error().message(), c.message) << c.words[0];
  }
}

TEST(ParseFlags, Limit) {
  struct Case {
    Words words;
    int64_t limit;
    Words args;
  };
  // Zero is a valid limit here, unlike for -chunk. A leading plus is accepted, and a repeated flag
  // keeps the last number, so 5 followed by 9 gives 9.
  const Case cases[] = {
      {{"-limit", "25"}, 25, {}},
      {{"--limit", "7", "arrow"}, 7, {"arrow"}},
      {{"-limit", "+3"}, 3, {}},
      {{"-limit", "0"}, 0, {}},
      {{"-limit", "5", "-limit", "9"}, 9, {}},
  };
  for (const auto& c : cases) {
    const Flags f = parseFlags(c.words).value();
    // Labelled by the number, since the first word is nearly the same in every case.
    EXPECT_EQ(f.arrowLimit, c.limit) << c.words[1];
    EXPECT_EQ(f.args, c.args) << c.words[1];
  }
}

TEST(ParseFlags, ConnectTimeout) {
  // Without any words the default from the Flags record must survive.
  EXPECT_EQ(parseFlags({}).value().connectTimeoutMs, 5000);
  EXPECT_EQ(parseFlags({"-connect-timeout", "2"}).value().connectTimeoutMs, 2000);
  // The fraction shows that seconds are scaled before the cast to an integer: 0.5 gives 500, not
  // 0. The -e behind it adds a check: had "0.5" stayed a positional word, the parser would have
  // returned a usage error.
  EXPECT_EQ(parseFlags({"--connect-timeout", "0.5", "-e", "x"}).value().connectTimeoutMs, 500);
}

TEST(OneShotStatements, Choice) {
  struct Case {
    std::string stmt;
    Words args;
    std::string want;
  };
  // A tab counts as blank just as spaces do. The statement is trimmed only to decide whether it is
  // blank, so its outer blanks survive when it is used.
  const Case cases[] = {
      {"SELECT 1", {}, "SELECT 1"},
      // Not trimmed when used.
      {"  SELECT 1 ", {"ignored"}, "  SELECT 1 "},
      // Blank -e falls back to the positional words.
      {"   ", {"SELECT", "*", "FROM", "jobs"}, "SELECT * FROM jobs"},
      {"", {"SELECT", "*", "FROM", "jobs"}, "SELECT * FROM jobs"},
      {"", {}, ""},
      {"\t", {}, ""},
      {"", {"a", "", "b"}, "a  b"},
  };
  for (const auto& c : cases) {
    // The record is filled by hand because parseFlags refuses a statement together with other
    // words, a pair that one of the cases needs.
    Flags f;
    f.stmt = c.stmt;
    f.args = c.args;
    EXPECT_EQ(oneShotStatements(f), c.want) << c.stmt;
  }
}

// Looks for substrings only, so wording and layout of the text may change freely, but dropping a
// flag, a default or a shell command from it fails here.
TEST(UsageText, NamesEveryFlagAndDefault) {
  const std::string& u = usageText();
  // The blank after "-e " and "-o " is deliberate: without it, a longer flag such as "-out" would
  // satisfy the search for "-o".
  for (const char* s : {"-addr", "-pool", "-name", "-e ", "-format", "table (default)", "json", "rovel-new",
                        "-dialect", "rovel (default)", "ansi", "-key-attr", "(default Key)", "-consistent", "-debug",
                        "(default is WARNING)", "-h, -help", "fsck [-dir D] [-table T]", "VELMARDB_DIR", "SPOOL",
                        "archives/jobs", "does not contact a daemon", "non-zero", "-dir", "-table", "load", "(default: ads; created if absent)",
                        "-auto", "MyType", "(default: Name)", "arrow", "-o ", "-where", "-limit", "Arrow IPC stream",
                        "standard error", "function", "-file", "-kind", "-arity", "-max-arity", "-version", ".tables",
                        ".use", ".help", ".format", ".dialect", ".output", ".quit", "WRITE"}) {
    EXPECT_NE(u.find(s), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace cli
