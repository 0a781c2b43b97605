#include "rovel/parser/old_literals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "rovel/parser/parser.h"

namespace {

using rovel::parser::OldLiteralAttr;
using rovel::parser::ReadBracketedLiterals;
using rovel::parser::ReadOldLiterals;

// One attribute as "name kind value", the value as a test would write it.
std::string show(const OldLiteralAttr& a) {
  std::string out(a.Name);
  out += " " + std::to_string(a.Value.Kind);
  if (a.Value.Kind >= 2) out += " ";
  switch (a.Value.Kind) {
    case 2: return out + (a.Value.Bool ? "true" : "false");
    case 3: return out + std::to_string(a.Value.Int);
    case 4: return out + (std::signbit(a.Value.Real) ? "neg " : "") + std::to_string(std::fabs(a.Value.Real));
    case 5: return out + "<" + std::string(a.Value.Str) + ">";
    default: return out;
  }
}

// What read gives for text, shown attribute by attribute.
void expectRead(bool (*read)(std::string_view, std::vector<OldLiteralAttr>&), const std::string& text,
                const std::vector<std::string>& want) {
  std::vector<OldLiteralAttr> got;
  ASSERT_TRUE(read(text, got)) << text;
  std::vector<std::string> shown;
  for (const auto& a : got) shown.push_back(show(a));
  EXPECT_EQ(shown, want) << text;
}

TEST(ReadOldLiterals, ReadsLinesOfLiterals) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Key = \"k1\"\nOwner = \"alice\"\nCpus = 4\nMem = 2048",
       {"Key 5 <k1>", "Owner 5 <alice>", "Cpus 3 4", "Mem 3 2048"}},
      {"", {}},
      {"\n\n  \t\n", {}},
      {"# a comment line\n  a = 1\r\n\n", {"a 3 1"}},
      {"a=-7\nb = -0\nc = 9223372036854775807\nd = -9223372036854775808",
       {"a 3 -7", "b 3 0", "c 3 9223372036854775807", "d 3 -9223372036854775808"}},
      {"a = 2.5\nb = -0.0\nc = 1e3\nd = 1.500000000000000E+00\ne = 0.25",
       {"a 4 2.500000", "b 4 neg 0.000000", "c 4 1000.000000", "d 4 1.500000", "e 4 0.250000"}},
      {"a = TRUE\nb = false\nc = Undefined\nd = error", {"a 2 true", "b 2 false", "c 0", "d 1"}},
      {"s = \"a // b /* c */ 'q' ; = x\"\nt = \"\"\nu = \"tab\there\"",
       {"s 5 <a // b /* c */ 'q' ; = x>", "t 5 <>", "u 5 <tab\there>"}},
      {"_x9 = 1\nmy = 2", {"_x9 3 1", "my 3 2"}},
  };
  for (const auto& c : cases) expectRead(ReadOldLiterals, c.text, c.want);
}

TEST(ReadOldLiterals, DeclinesWhatTheTreeMustRead) {
  const std::vector<std::string> texts = {
      "a = b",                 // a reference
      "a = 1 + 2",             // an expression
      "a = { 1, 2 }",          // a list
      "a = [ b = 1 ]",         // a record
      "a = \"x\\\"y\"",        // an escape
      "a = \"open",            // not closed
      "a = \"x\" \"y\"",       // two strings
      "a = 1 // note",         // a comment
      "a = /* c */ 1",         // a comment
      "/* c */ a = 1",         // a comment
      "a = 1;",                // a separator
      "a == 1",                // an operator
      "= 1",                   // no name
      "a b = 1",               // not a bare name
      "'a' = 1",               // a quoted name
      "true = 1",              // a reserved word
      "parent = 1",            // a reserved word
      "a = 0x1F",              // hexadecimal
      "a = 010",               // a leading zero
      "a = -010",              // a leading zero
      "a = 99999999999999999999",  // too large: the language reads 0
      "a = 1.",                // no digit after the point
      "a = .5",                // a point first
      "a = - 1",               // a minus apart from its number
      "a = --1",               // two minus signs
      "a = -true",             // a minus over a word
      "a = is",                // an operator word
      "a = my.b",              // a scoped reference
      "a = 1\nnot a line",     // a line without "="
      "a =",                   // no value
  };
  std::vector<OldLiteralAttr> got;
  for (const auto& t : texts) EXPECT_FALSE(ReadOldLiterals(t, got)) << t;
}

// The bracketed text of records as they are written; the tree reader accepts
// each (text_cells_fuzz compares their values).
TEST(ReadBracketedLiterals, ReadsRecordsOfLiterals) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"[ Key = \"k1\"; Owner = \"alice\"; Cpus = 4; Mem = 2048 ]",
       {"Key 5 <k1>", "Owner 5 <alice>", "Cpus 3 4", "Mem 3 2048"}},
      {"[ ]", {}},
      {"[]", {}},
      {" \n[a=1]\r\n", {"a 3 1"}},
      {"[ a = 2.500000000000000E+00; b = 0.0; c = 1e3; d = 9223372036854775807 ]",
       {"a 4 2.500000", "b 4 0.000000", "c 4 1000.000000", "d 3 9223372036854775807"}},
      {"[ a = TRUE; b = false; c = Undefined; d = error ]", {"a 2 true", "b 2 false", "c 0", "d 1"}},
      {"[ s = \"a ; b ] = [ c // d\"; t = \"\" ]", {"s 5 <a ; b ] = [ c // d>", "t 5 <>"}},
      {"[ A = 1; a = 2 ]", {"A 3 1", "a 3 2"}},  // the cell readers decline names met twice
  };
  for (const auto& c : cases) {
    expectRead(ReadBracketedLiterals, c.text, c.want);
    EXPECT_TRUE(rovel::parser::ParseRovel(c.text)) << c.text;
  }
}

TEST(ReadBracketedLiterals, DeclinesWhatTheTreeMustRead) {
  const std::vector<std::string> texts = {
      "a = 1",                      // no brackets
      "[ a = 1",                    // not closed
      "[ a = 1 ] x",                // text after it
      "[ a = 1; ]",                 // an empty entry
      "[ ; a = 1 ]",                // an empty entry
      "[ a = 1;; b = 2 ]",          // an empty entry
      "[ a = -7 ]",                 // a minus: an operator here
      "[ a = -0.0 ]",               // a minus: an operator here
      "[ a = b ]",                  // a reference
      "[ a = 1 + 2 ]",              // an expression
      "[ a = { 1, 2 } ]",           // a list
      "[ a = [ b = 1 ] ]",          // a record
      "[ a = \"x\\\"y\" ]",    // an escape
      "[ a = \"open ]",            // not closed
      "[ a = 1 // c\n ]",          // a comment
      "[ a = /* c */ 1 ]",          // a comment
      "[ a == 1 ]",                 // an operator
      "[ = 1 ]",                    // no name
      "[ 'a' = 1 ]",                // a quoted name
      "[ true = 1 ]",               // a reserved word
      "[ a = 0x1F ]",               // hexadecimal
      "[ a = 010 ]",                // a leading zero
      "[ a = 99999999999999999999 ]",  // too large
      "[ a = 1\v ]",               // a blank not every reader skips
      "[ a = 1 b = 2 ]",            // no separator
  };
  std::vector<OldLiteralAttr> got;
  for (const auto& t : texts) EXPECT_FALSE(ReadBracketedLiterals(t, got)) << t;
}

}  // namespace
