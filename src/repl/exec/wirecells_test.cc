/*
 * Checks two cell readers, one for rows in wire form and one for old line text, against the cells
 * a parsed record gives for the same row. The helpers turn one source text into the reader's input
 * and, by a separate path through a record, into the expected cells, in the column order of
 * kNames. Fixed texts pin which rows are read and which are declined with false. A seeded random
 * run then compares readers kept over many rows with new ones built for each row.
 */
#include "repl/exec/wirecells.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "repl/exec/values.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace {

// owner and Owner ask for one attribute in two columns, so a single value has to fill both cells.
// No fixed text sets Nope, which makes it the column of a missing attribute.
const std::vector<std::string> kNames = {"Key", "owner", "Owner", "Cpus", "Mem", "Nope"};

// A text that does not parse is recorded as a failure and yields empty bytes, which the reader is
// expected to decline. EXPECT is used because gtest's fatal assertions cannot stand in a function
// that returns a value.
std::string encoded(const std::string& text, bool hot) {
  auto tree = rovel::parser::ParseRovel(text);
  EXPECT_TRUE(tree) << text;
  if (!tree) return {};
  std::string out;
  const rovel::wire::HotNameSet hotNames = {"cpus"};
  auto st = hot ? rovel::wire::EncodeInlineWithHot(out, tree->get(), &hotNames)
                : rovel::wire::EncodeInline(out, tree->get());
  EXPECT_TRUE(st) << text;
  return out;
}

// The text must parse, since the tree is used unchecked. Callers come here only after a reader has
// accepted bytes made from the same text.
std::vector<std::string> recordCells(const std::string& text) {
  auto tree = rovel::parser::ParseRovel(text);
  auto rec = rovel::Rovel::FromAST(*tree);
  std::vector<std::string> out;
  for (const auto& n : kNames) out.push_back(repl::valueDisplay(rec->EvaluateAttr(n)));
  return out;
}

TEST(WireCellReader, LiteralsReadAsTheirRecordShowsThem) {
  // The values sit at edges of display and encoding: an integer one above the int64 minimum,
  // negative zero, a real with a whole value, escapes, UTF-8 bytes, an empty string and a row with
  // no attributes.
  const std::vector<std::string> texts = {
      "[ Key = \"k1\"; Owner = \"alice\"; Cpus = 4; Mem = 2048 ]",
      "[ key = \"k2\"; OWNER = \"a string longer than the small buffer\"; cpus = -9223372036854775807 ]",
      "[ Mem = 2.5; Cpus = true; Owner = undefined; Key = error ]",
      "[ Mem = -0.0; Cpus = 1.0; Owner = \"tab\\tsep\\\"q\"; Key = \"caf\xc3\xa9\" ]",
      "[ Mem = 1e300; Cpus = 12345678.9; Owner = \"\" ]",
      "[ ]",
  };
  // One reader takes all twelve rows, six texts in two encodings, so anything it carries over from
  // a row would show in the next.
  repl::wireCellReader reader(kNames);
  for (bool hot : {false, true})
    for (const auto& t : texts) {
      std::vector<std::string> cells;
      ASSERT_TRUE(reader.read(encoded(t, hot), cells)) << t;
      EXPECT_EQ(cells, recordCells(t)) << t;
    }
}

// False hands the row to the full record, which can evaluate it. In the first text Mem has to show
// 4, which takes reading Cpus as 2 and multiplying.
TEST(WireCellReader, DeclinesWhatTheRecordMustDecide) {
  const std::vector<std::string> texts = {
      "[ Cpus = 2; Mem = Cpus * 2 ]",          // an expression
      "[ Other = Missing + 1; Cpus = 1 ]",     // one not asked for, too
      "[ Mem = { 1, 2 } ]",                    // a list
      "[ Mem = [ a = 1 ] ]",                   // a nested record
      "[ Cpus = 1; cpus = 2 ]",                // a name twice
  };
  repl::wireCellReader reader(kNames);
  for (const auto& t : texts) {
    std::vector<std::string> cells;
    EXPECT_FALSE(reader.read(encoded(t, false), cells)) << t;
  }
  // These cells are only a place to write to; no check reads them after a declined row. The name
  // below is split before its last letter because e is a hex digit and would otherwise join the
  // escape before it.
  std::vector<std::string> cells;
  // A name beyond ASCII, which the text syntax does not write bare.
  auto tree = std::make_shared<rovel::ast::Rovel>(std::vector<rovel::ast::AssignmentPtr>{
      std::make_shared<rovel::ast::AttributeAssignment>("Gr\xc3\xb6\xc3\x9f" "e",
                                                        std::make_shared<rovel::ast::IntegerLiteral>(1))});
  std::string named;
  ASSERT_TRUE(rovel::wire::EncodeInline(named, tree.get()));
  EXPECT_FALSE(reader.read(named, cells));
  for (const std::string& bytes : {std::string(), std::string("\x01"), std::string(64, '\xff')})
    EXPECT_FALSE(reader.read(bytes, cells));
  // A row with its own name table, which the row decoder refuses (found by
  // the fuzz target).
  const std::string standalone(
      "\xca\x01\x5b\x20\x61\x20\x3d\x34\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\xae\xae\xae\xae\xae\xae\xae\xae\xae\xae\xae\xae\xae\xae\xae"
      "\xae\xae\xae\xae\xae\xae\xae\xae\xae\xae\xae\xae\xae\xae\xae\xae\xae\xae\x00\x00\x00\x00\x2f\x31"
      "\x3b\x20\x41\x20\x3d\x20\x32\x72\x18\x31\x00\xb0\x60\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x20"
      "\x31\x0c",
      218);
  // The decoder's refusal is checked first because the reader has to agree with it: cells read
  // here would show a row that the record path reports as an error. The length is given with the
  // bytes since a plain C string would end at the first zero.
  EXPECT_FALSE(rovel::wire::DecodeInline(standalone).has_value());
  EXPECT_FALSE(reader.read(standalone, cells));
}

// Old line text as the server writes a projected row, and the cells its
// record shows.
std::string oldText(const std::string& text) {
  auto tree = rovel::parser::ParseRovel(text);
  EXPECT_TRUE(tree) << text;
  auto old = rovel::MarshalOld(*rovel::Rovel::FromAST(*tree));
  EXPECT_TRUE(old) << text;
  return old ? *old : std::string();
}

// Expected cells come from parsing the old text again, not from the bracketed source, so both
// sides start from the number spellings that marshalling wrote.
std::vector<std::string> oldRecordCells(const std::string& old) {
  auto rec = rovel::ParseOld(old);
  EXPECT_TRUE(rec) << old;
  std::vector<std::string> out;
  for (const auto& n : kNames) out.push_back(repl::valueDisplay((*rec)->EvaluateAttr(n)));
  return out;
}

// One reader kept over rows whose names repeat from row to row, change case
// or place, or stand twice, reads each row as a reader made for it alone:
// what it remembers of the rows before never decides a row.
TEST(CellReaders, AReaderKeptOverManyRowsReadsEachAsAFreshOne) {
  // The seed is fixed and the remainder is taken by hand, so a failing row comes up again on
  // another standard library; the standard distributions may differ between them.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* names[] = {"Key", "key", "KEY", "Owner", "owner", "Cpus", "Mem", "mem", "Other", "Nope"};
  const char* values[] = {"1", "\"s\"", "2.5", "undefined", "Cpus + 1"};
  std::vector<std::string> prev;
  repl::wireCellReader wireKept(kNames);
  repl::oldTextCellReader oldKept(kNames);
  for (int r = 0; r < 400; ++r) {
    // Half the rows name what the row before named, a third of those with one
    // name changed.
    std::vector<std::string> row = prev;
    // An empty row must take this branch: the other one would call pick(0), a remainder by zero.
    // Names are drawn with repeats allowed, zero to five of them, which is how duplicates arise.
    if (row.empty() || pick(2) == 0) {
      row.clear();
      for (int n = pick(6); n > 0; --n) row.push_back(names[pick(10)]);
    } else if (pick(3) == 0) {
      row[static_cast<size_t>(pick(static_cast<int>(row.size())))] = names[pick(10)];
    }
    // Only the names carry over to the next row; values are drawn anew below.
    prev = row;
    std::string text = "[ ";
    // The expression, last in values, can be drawn only when the inner pick gives 0: one time in
    // four, then one in five, so 1 in 20 for each attribute. A row of five names holds one about
    // 23 times in 100, which leaves most rows readable.
    for (const auto& n : row) text += n + " = " + values[pick(pick(4) == 0 ? 5 : 4)] + "; ";
    text += "]";
    const std::string bytes = encoded(text, pick(2) == 0);
    std::vector<std::string> got, want;
    repl::wireCellReader wireFresh(kNames);
    const bool ok = wireKept.read(bytes, got);
    // Declining must agree too, so the results are compared before any cells.
    ASSERT_EQ(ok, wireFresh.read(bytes, want)) << text;
    if (ok) {
      EXPECT_EQ(got, want) << text;
      // The record is a third opinion, since two readers with the same mistake would still agree
      // with each other.
      EXPECT_EQ(got, recordCells(text)) << text;
    }
    const std::string old = oldText(text);
    repl::oldTextCellReader oldFresh(kNames);
    // Both vectors still hold the cells of the wire half.
    got.clear();
    want.clear();
    const bool oldOK = oldKept.read(old, got);
    ASSERT_EQ(oldOK, oldFresh.read(old, want)) << old;
    if (oldOK) {
      EXPECT_EQ(got, want) << old;
    }
  }
}

TEST(OldTextCellReader, LiteralsReadAsTheirRecordShowsThem) {
  // Slashes inside a string must not start a comment, and a string spelled like a number must stay
  // a string.
  const std::vector<std::string> texts = {
      "[ Key = \"k1\"; Owner = \"alice\"; Cpus = 4; Mem = 2048 ]",
      "[ key = \"k2\"; OWNER = \"a string longer than the small buffer\"; cpus = -9223372036854775807 ]",
      "[ Mem = 2.5; Cpus = true; Owner = undefined; Key = error ]",
      "[ Mem = -0.0; Cpus = 1.0; Owner = \"tab\\tsep // not a comment\"; Key = \"caf\xc3\xa9\" ]",
      "[ Mem = 1e300; Cpus = 12345678.9; Owner = \"\" ]",
      "[ Mem = 0.1; Cpus = -1.5e-7; Owner = \"1e+07\" ]",
      "[ ]",
  };
  repl::oldTextCellReader reader(kNames);
  for (const auto& t : texts) {
    const std::string old = oldText(t);
    std::vector<std::string> cells;
    ASSERT_TRUE(reader.read(old, cells)) << old;
    EXPECT_EQ(cells, oldRecordCells(old)) << old;
  }
}

TEST(OldTextCellReader, DeclinesWhatTheRecordMustDecide) {
  // These lines go to the reader directly, without oldText. An escaped quote is declined here,
  // although the wire reader above has to read one.
  const std::vector<std::string> texts = {
      "Cpus = 2\nMem = Cpus * 2",   // an expression
      "Other = Missing + 1",        // one not asked for, too
      "Mem = { 1, 2 }",             // a list
      "Mem = [ a = 1 ]",            // a nested record
      "Cpus = 1\ncpus = 2",         // a name asked for, twice
      "Owner = \"q\\\"uote\"",      // an escape
      "Cpus = 1 // note",           // a comment
  };
  repl::oldTextCellReader reader(kNames);
  for (const auto& t : texts) {
    std::vector<std::string> cells;
    EXPECT_FALSE(reader.read(t, cells)) << t;
  }
}

}  // namespace
