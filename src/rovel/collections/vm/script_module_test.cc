/*
 * Exercises script modules from source text to computed value, together with the line scanner
 * beneath them. The scanner tests call scanLines with a posIndex and check offsets, indents and
 * error positions. The module tests go through two helpers: compileError folds a parse or compile
 * failure into one string, and compiled returns a ready function, or null, which the caller has to
 * assert on before calling it. Values are compared by their printed form, so a string result
 * carries its quotes and a failed evaluation prints as error.
 */
#include "rovel/collections/vm/script_module.h"

#include <gtest/gtest.h>

#include "rovel/collections/vm/script_lexer.h"

namespace rovel::vm {
namespace {

// Without a line feed, find returns npos and substr yields the whole string, so one-line messages
// pass through unchanged.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// Parses and compiles `fn` of `text`; the error text, or empty.
std::string compileError(const std::string& text, const std::string& fn = "f") {
  auto m = ParseScriptModule(text);
  // Parse and compile failures come back in the same form, so a caller cannot tell from the result
  // which stage refused the text.
  if (!m) return m.error().message();
  auto f = (*m)->Compile(fn);
  return f ? "" : f.error().message();
}

// The fatal ASSERT macros need a function that returns void, so this one records failures with
// EXPECT and returns null; callers then stop with their own ASSERT_TRUE.
std::shared_ptr<const ScriptFunc> compiled(const std::string& text, const std::string& fn = "f") {
  auto m = ParseScriptModule(text);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  if (!m) return nullptr;
  auto f = (*m)->Compile(fn);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  // The module pointer is dropped on return, so every test that calls the result also shows that
  // the caller need not keep the module alive.
  return f ? *f : nullptr;
}

TEST(ScriptLexer, PositionsAndBlanking) {
  // Five physical lines make three logical ones: the open brace joins the second and third, the
  // backslash joins the last two.
  posIndex pos("x = 1\n  y = {1,\n 2} # c\nz = a \\\n + 1\n");
  auto r = scanLines(pos.src(), pos);
  ASSERT_TRUE(std::holds_alternative<scanResult>(r));
  const auto& s = std::get<scanResult>(r);
  ASSERT_EQ(s.lines.size(), 3u);
  // The indent is that of the first physical line; the single blank before `2}` on the
  // continuation does not count.
  EXPECT_EQ(s.lines[1].indent, 2);
  // The range starts at y, past the indent, and ends after the closing brace, so the trailing
  // comment is outside it while the inner line break stays inside.
  EXPECT_EQ(s.blanked.substr(static_cast<size_t>(s.lines[1].off),
                             static_cast<size_t>(s.lines[1].end - s.lines[1].off)),
            "y = {1,\n 2}");
  // The joining backslash must not survive into the text that expressions are later cut from.
  EXPECT_EQ(s.blanked.find('\\'), std::string::npos);
  EXPECT_EQ(pos.lineCol(0), std::make_pair(1, 1));
  posIndex u("\xc3\xa9x");
  // The accented letter takes two bytes but one column, so the x at byte offset 2 is in column 2,
  // not 3.
  EXPECT_EQ(u.lineCol(2), std::make_pair(1, 2));
  // The error text has three parts: position and message, the source line, and a caret under the
  // column.
  EXPECT_EQ(u.errorAt(0, "m").Error(), "line 1, column 1: m\n\xc3\xa9x\n^");
}

TEST(ScriptLexer, EdgeCases) {
  auto scan = [](const std::string& text) { 
    posIndex pos(text);
    return scanLines(pos.src(), pos);
  };
  // Blank lines and comments only.
  auto empty = scan("\n  # c\n\t// d\n/* e */\n");
  ASSERT_TRUE(std::holds_alternative<scanResult>(empty));
  EXPECT_TRUE(std::get<scanResult>(empty).lines.empty());
  // A leading block comment: the statement starts after it, the indent counts before it.
  auto lead = scan("  /* c */ x = 1 # t\n");
  ASSERT_TRUE(std::holds_alternative<scanResult>(lead));
  const scriptLine& l = std::get<scanResult>(lead).lines.at(0);
  EXPECT_EQ(l.indent, 2);
  // The comment fills bytes 2 to 8 and a blank byte 9, so x is at 10. `x = 1` is five bytes long,
  // which puts the exclusive end at 15, ahead of the trailing comment.
  EXPECT_EQ(l.off, 10);
  EXPECT_EQ(l.end, 15);
  // '#' inside brackets is a comment and the brackets go on; inside quotes it is text.
  auto inside = scan("x = {1, # one\n 2}\ny = \"#\"\n");
  ASSERT_TRUE(std::holds_alternative<scanResult>(inside));
  EXPECT_EQ(std::get<scanResult>(inside).lines.size(), 2u);
  // Carriage returns end lines but the index counts only line feeds.
  auto cr = scan("x = 1\ry = \"a\r");
  ASSERT_TRUE(std::holds_alternative<ScriptSyntaxError>(cr));
  EXPECT_EQ(std::get<ScriptSyntaxError>(cr).Line, 1);
  EXPECT_EQ(std::get<ScriptSyntaxError>(cr).Column, 11);
  auto unclosed = scan("x = {1,\n");
  ASSERT_TRUE(std::holds_alternative<ScriptSyntaxError>(unclosed));
  EXPECT_EQ(std::get<ScriptSyntaxError>(unclosed).Msg, "unclosed '{' at end of input");
}

// An empty `want` means that the text must compile, since compileError returns an empty string on
// success.
struct ErrCase {
  const char* text;
  const char* want;  // first line of the error text
};

TEST(ScriptModule, ErrorTable) {
  // Positions are one-based and count the indentation: in `  break 1` the word ends after seven
  // bytes, so the complaint is placed at column 8. Changing a message or the offset it is reported
  // at means changing its row here.
  const ErrCase cases[] = {
      {"", "vm: script module defines no functions: the source is empty"},
      {"# only\n", "vm: script module defines no functions: the source is empty"},
      {"pass\n", "vm: script module defines no functions: the source holds no statements"},
      {"def f():\n\treturn 1\n", "line 2, column 1: tab in indentation: Rovel Script indents with spaces only"},
      {"def f(x):\n  return size(x\n", "line 2, column 14: unclosed '(' at end of input"},
      {"def f():\n  return \"ab\n", "line 2, column 10: unterminated string literal"},
      {"def f():\n  return 'ab\n", "line 2, column 10: unterminated quoted attribute name"},
      {"def f():\n  return 1 /* a\n", "line 2, column 12: a /* */ comment may not span a line break in a script; use # or // instead"},
      {" def f():\n  return 1\n", "line 1, column 2: unexpected indent: the first statement must start at column 1"},
      {"def f():\n   x = 1\n  return x\n", "line 3, column 3: unindent does not match any outer indentation level"},
      {"def f():\nx = 1\n", "line 1, column 9: expected an indented block after 'def'"},
      {"def f():\n  if 1: x = 2\n  return 1\n", "line 2, column 14: expected ':' at the end of the 'if' header"},
      {"def f():\n  if 1:\n    x = 1\n  else: x = 2\n  return 1\n", "line 4, column 7: expected ':' directly after 'else'"},
      {"def f():\n  a == 1\n", "line 2, column 3: expected a statement: an assignment, 'if', 'while', 'for', 'pass' or 'result'"},
      {"def f():\n  MY.a = 1\n", "line 2, column 3: the left-hand side of an assignment must be a local name; writing to the ad is not implemented"},
      {"def f():\n  for in x:\n    pass\n", "line 2, column 7: expected a loop variable before 'in', as in 'for x in MY.Sizes:'"},
      {"def f(a,):\n  return a\n", "line 1, column 7: expected a parameter name, found \"\""},
      {"def f():\n  break 1\n", "line 2, column 8: expected end of line after 'break': it takes no operand"},
      {"def f():\n  else:\n    pass\n", "line 2, column 3: 'else' without a matching 'if'"},
      {"def f():\n  del x\n", "line 2, column 3: 'del' is not implemented in Rovel Script"},
      {"x = 1\n", "line 1, column 1: a module holds only 'def' statements at the top level: a module is not run, so there is no point at which a statement outside a function would execute"},
      {"return 1\n", "line 1, column 1: 'return' outside a function body: the script's value is 'result'"},
      {"def f():\n  return 1 +\n", "line 2, column 12: syntax error"},
      {"def f():\n  return 1\ndef F():\n  return 2\n", "line 3, column 1: \"F\" is defined twice in this module; it was already defined as \"f\""},
      {"def size(x):\n  return 1\n", "line 1, column 1: \"size\" is a built-in function and a module may not define one: a call inside the module would mean something other than the same call outside it"},
      {"def f(a, A):\n  return a\n", "line 1, column 1: \"f\" has two parameters named \"A\""},
      {"def f(x):\n  return g(x, 1)\ndef g(y):\n  return y\n", "line 2, column 3: g takes 1 argument(s), but this call passes 2"},
      {"def f(x):\n  return 1 + f(x)\n", "line 2, column 3: f is recursive (f -> f); a call to itself is compiled only in TAIL POSITION, where `return f(...)` is the whole of what the function returns and becomes a jump back to its own entry. This call's value is needed where it stands, and the only way to have one is an expansion that contains itself"},
      {"def f(x):\n  return g(x)\ndef g(x):\n  return f(x)\n", "line 4, column 3: f is recursive (f -> g -> f); Rovel Script expands a call where it is written, and an expansion that contains itself has no end. Only a function's call to ITSELF, in tail position, is compiled as a jump rather than an expansion; a cycle through another function has no such form"},
      {"def f():\n  break\n", "line 2, column 3: 'break' in a function body with no loop in that body: a call is expanded where it is written, so a 'break' here would leave a loop at the call site and the function would mean something different everywhere it is called; put the loop in the body, or return a value and let the caller break"},
      {"def f(x):\n  return MY.a\n", "vm: f reads MY.a: a registered function has no subject ad to resolve that against, so pass the value as a parameter: vm: script function reaches the ad and cannot be registered"},
      {"def f(x):\n  n += 1\n  return n\n", "vm: f reads the attribute n: a registered function is given its arguments and nothing else, so pass what it needs as a parameter: vm: script function reaches the ad and cannot be registered"},
      {"def f(x):\n  return 1\n", ""},
  };
  for (const auto& c : cases) {
    // Syntax errors go on with the source line and a caret; only the first line is compared, which
    // keeps the table to one string per row. The script is streamed to identify a failing row.
    EXPECT_EQ(firstLine(compileError(c.text)), c.want) << c.text;
  }
  // Asking for an unknown name is an error of Compile, not of parsing, and it lists the module's
  // functions in the order they are defined.
  EXPECT_EQ(compileError("def f():\n  return 1\ndef g():\n  return 2\n", "h"),
            "vm: script module: no function named \"h\"; it exports f, g");
}

TEST(ScriptModule, ExpressionErrorShowsSourceLine) {
  std::string e = compileError("def f():\n  return 1 +\n");
  // The full text is compared here, with the caret line: eleven blanks put the caret in column 12,
  // under the dangling plus sign.
  EXPECT_EQ(e, "line 2, column 12: syntax error\n  return 1 +\n           ^");
}

TEST(ScriptModule, CallsComputeValues) {
  auto f = compiled(
      "def f(xs, sep):\n"
      "  out = \"\"\n"
      "  for x in xs:\n"
      "    if out == \"\":\n"
      "      out = x\n"
      "    else:\n"
      "      out = strcat(out, sep, x)\n"
      "  return out\n");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Arity(), 2);
  std::vector<Value> args{NewListValue({NewStringValue("a"), NewStringValue("b"), NewStringValue("c")}),
                          NewStringValue("-")};
  // The first element takes the `out == ""` branch and becomes the start of the string; the later
  // two are appended after the separator. The expected text includes the quotes that String()
  // prints.
  EXPECT_EQ(f->Call(args).String(), "\"a-b-c\"");
  // One argument for two parameters gives the error value instead of a call with an undefined
  // second argument.
  EXPECT_TRUE(f->Call(std::span<const Value>(args.data(), 1)).IsError());
}

TEST(ScriptModule, TailCallRunsInConstantStack) {
  auto f = compiled(
      "def f(n, acc):\n"
      "  if n <= 0:\n"
      "    return acc\n"
      "  return f(n - 1, acc + n)\n");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Program().hasTailCall);
  std::vector<Value> args{NewIntValue(100000), NewIntValue(0)};
  // The sum 1 + ... + 100000 is 100000 * 100001 / 2 = 5000050000. The default step budget has to
  // cover these 100000 jumps.
  EXPECT_EQ(f->Call(args).String(), "5000050000");
  // Parenthesised self call is a tail call too; both arguments see the old values.
  auto g = compiled("def f(a, b):\n  if a == 0:\n    return b\n  return (f(a - 1, b * a))\n");
  ASSERT_TRUE(g);
  std::vector<Value> five{NewIntValue(5), NewIntValue(1)};
  // The arguments go (5, 1), (4, 5), (3, 20), (2, 60), (1, 120), (0, 120). If `a` were overwritten
  // before `b * a` was computed, the last step would multiply by 0 and the result would be 0.
  EXPECT_EQ(g->Call(five).String(), "120");
}

TEST(ScriptModule, EndlessLoopsExhaustTheBudget) {
  // The loop condition is constant, so whatever x becomes, only the step budget can end this call.
  auto charged = compiled("def f(x):\n  while true:\n    x = size(x)\n  return x\n");
  ASSERT_TRUE(charged);
  std::vector<Value> args{NewStringValue("a")};
  EXPECT_TRUE(charged->Call(args).IsError());
  // A loop of local copies only still ends.
  auto copies = compiled("def f(x):\n  y = true\n  while y:\n    x = y\n  return x\n");
  ASSERT_TRUE(copies);
  EXPECT_TRUE(copies->Call(args).IsError());
  // A self tail call with unchanged arguments is a jump back to the entry and loops just like
  // `while true`; it has to use up the budget too.
  auto tail = compiled("def f(x):\n  return f(x)\n");
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->Call(args).IsError());
}

TEST(ScriptModule, ExpansionLimit) {
  // f calls g 255 times: 256 expansions with the entry succeed, one more fails.
  auto text = [](int calls) {
    std::string s = "def g(x):\n  return x\ndef f(x):\n  y = 0\n";
    for (int i = 0; i < calls; i++) s += "  y = y + g(x)\n";
    return s + "  return y\n";
  };
  EXPECT_EQ(compileError(text(255)), "");
  EXPECT_EQ(firstLine(compileError(text(256))),
            "line 260, column 3: more than 256 function calls expanded; every call is expanded where it is "
            "written, so calls nested inside calls multiply");
}

TEST(ScriptModule, FunctionsAndLoops) {
  auto f = compiled(
      "def double(v):\n"
      "  return v * 2\n"
      "def f(xs):\n"
      "  total = 0\n"
      "  for x in xs:\n"
      "    if x == 3:\n"
      "      continue\n"
      "    if x == 5:\n"
      "      break\n"
      "    total += double(x)\n"
      "  return total\n");
  ASSERT_TRUE(f);
  std::vector<Value> args{NewListValue({NewIntValue(1), NewIntValue(2), NewIntValue(3), NewIntValue(4),
                                        NewIntValue(5), NewIntValue(6)})};
  // 1, 2 and 4 are doubled to 2 + 4 + 8 = 14; 3 is skipped by `continue`, and `break` at 5 keeps 6
  // from being reached.
  EXPECT_EQ(f->Call(args).String(), "14");
  // A sequence that is not a list faults: the error value.
  std::vector<Value> bad{NewIntValue(1)};
  EXPECT_TRUE(f->Call(bad).IsError());
}

TEST(ScriptModule, AssignmentForms) {
  struct Case {
    const char* body;
    const char* want;
  };
  // Every body runs with a = 1 and b = 2. The comparison rows check that the first `=` is the
  // assignment. The `-=` row checks grouping: 10 - (1 + 2) is 7, where a plain text expansion
  // would give 10 - 1 + 2 = 11. The `for in in` row uses `in` as a variable name, and the Total
  // row shows that local names ignore case.
  const Case cases[] = {
      {"  x = a <= b\n  return x\n", "true"},
      {"  x = a != b\n  return x\n", "true"},
      {"  x = a =?= b\n  return x\n", "false"},
      {"  l = {a}\n  l += {b, 3}\n  return size(l)\n", "3"},
      {"  l = {a}\n  l += 1\n  return l\n", "error"},
      {"  x = 7\n  x %= 4\n  return x\n", "3"},
      {"  x = 10\n  x -= a + b\n  return x\n", "7"},
      {"  'my x' = a\n  return 'my x' * 5\n", "5"},
      {"  for in in {a, b}:\n    pass\n  return in\n", "2"},
      {"  for x in {}:\n    pass\n  return isUndefined(x)\n", "true"},
      {"  n = 0\n  while n < 10:\n    n += 1\n    if n == 3:\n      break\n  return n\n", "3"},
      {"  if a > b:\n    r = 1\n  elif a == b:\n    r = 2\n  else:\n    r = 3\n  return r\n", "3"},
      {"  Total = 1\n  total += 1\n  return TOTAL\n", "2"},
      {"  return sort({b, a})\n", "[1 2]"},
  };
  for (const auto& c : cases) {
    auto f = compiled(std::string("def f(a, b):\n") + c.body);
    ASSERT_TRUE(f) << c.body;
    std::vector<Value> args{NewIntValue(1), NewIntValue(2)};
    EXPECT_EQ(f->Call(args).String(), c.want) << c.body;
  }
}

TEST(ScriptModule, CallInLoopResetsItsLocals) {
  // g assigns its result only for odd values; the even iterations see undefined.
  auto f = compiled(
      "def g(v):\n"
      "  if v % 2 == 1:\n"
      "    r = v\n"
      "  return r\n"
      "def f(xs):\n"
      "  n = 0\n"
      "  for x in xs:\n"
      "    if isUndefined(g(x)):\n"
      "      n += 1\n"
      "  return n\n");
  ASSERT_TRUE(f);
  std::vector<Value> args{NewListValue({NewIntValue(1), NewIntValue(2), NewIntValue(3), NewIntValue(4)})};
  // The values 2 and 4 leave r unassigned. If r kept its value from the previous iteration, g(2)
  // would see 1 and the count would be 0.
  EXPECT_EQ(f->Call(args).String(), "2");
}

TEST(ScriptModule, NestingIsBounded) {
  // Builds `depth` nested ifs, each one blank deeper than the last; the final return goes back to
  // one blank, the indent of the function body.
  auto nested = [](int depth) {
    std::string s = "def f(x):\n";
    for (int i = 1; i <= depth; i++) s += std::string(static_cast<size_t>(i), ' ') + "if x:\n";
    return s + std::string(static_cast<size_t>(depth + 1), ' ') + "x = 1\n return x\n";
  };
  // The body of the def is a block as well, so 99 ifs make exactly the 100 blocks allowed.
  EXPECT_EQ(compileError(nested(99)), "");
  EXPECT_EQ(firstLine(compileError(nested(2000))),
            "line 102, column 102: too many nested blocks: a script nests at most 100 blocks");
  // A chain of functions, each calling the next inside nested blocks.
  std::string chain;
  // Each function stays within the parser's limit with 91 blocks, and g0 with its 255 calls stays
  // within the 256 expansions. Only the expanded whole, 255 * 90 = 22950 ifs inside each other, is
  // too deep.
  for (int i = 0; i < 255; i++) {
    chain += "def g" + std::to_string(i) + "(x):\n";
    std::string ind = "  ";
    for (int k = 0; k < 90; k++, ind += " ") chain += ind + "if x:\n";
    chain += ind + "x = g" + std::to_string(i + 1) + "(x)\n  return x\n";
  }
  chain += "def g255(x):\n  return x\n";
  // Only part of the message is matched, so its position may change without breaking the test.
  EXPECT_NE(compileError(chain, "g0").find("the script nests too deeply to compile"), std::string::npos);
}

TEST(ScriptModule, UnreachedFunctionsAreNotCompiled) {
  // h is defined nowhere, but f does not call g, so the call is never expanded or resolved.
  EXPECT_EQ(compileError("def f():\n  return 1\ndef g():\n  return h(1)\n"), "");
  // ErrorTable has the same stray `break` refused when it stands in f itself; the parser accepts
  // it, and only compiling the function finds it.
  EXPECT_EQ(compileError("def f():\n  return 1\ndef g():\n  break\n"), "");
}

}  // namespace
}  // namespace rovel::vm
