/*
 * Checks parsing and lookup through the public interface, along with checkPCREOnly called
 * directly. ParseText feeds a string to Options::Parse, and the include test builds a temporary
 * directory tree and goes through Load. Where bad lines matter, a Collected supplies options whose
 * handler records each error and lets the parse go on, so a test can compare the rules kept with
 * the errors raised.
 */
#include "velmarkit/mapfile/mapfile.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/temp_dir.h"

namespace velmarkit::mapfile {
namespace {

struct Collected {
  std::vector<std::string> errors;
  Options opts;
  Collected() {
    // The handler captures this, so a copy of a Collected would still write to the errors of the
    // one it was copied from.
    opts.OnError = [this](const ParseError& pe) -> std::optional<base::Error> {
      errors.push_back(pe.ToError().message());
      return std::nullopt;
    };
  }
};

base::Result<MapFile> ParseText(const Options& opts, const std::string& text, const std::string& name = "map") {
  std::istringstream in(text);
  return opts.Parse(in, name);
}

TEST(MapFile, MethodsShareATableAndTheEarliestRuleWins) {
  Collected c;
  // The comment, the empty line and the line of blanks yield no rule, which leaves three. The
  // carriage return after carol is stripped before the fields are cut.
  auto m = ParseText(c.opts, "FS alice bob\nfs alice carol\r\n# note\n\n  \nSSL \"a b\" \"x\\\"y\"\n");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Map("FS", "alice"), "bob");
  EXPECT_EQ(m->Map("fs", "alice"), "bob");
  EXPECT_EQ(m->Methods(), (std::vector<std::string>{"FS", "SSL"}));
  EXPECT_EQ(m->Map("ssl", "a b"), "x\"y");
  EXPECT_EQ(m->Len(), 3u);
  EXPECT_EQ(m->Entries("fs").size(), 2u);
  EXPECT_EQ(m->Entries("fs")[1].Line, 2);
  // Literal principals are compared with case, unlike method names.
  EXPECT_FALSE(m->Map("FS", "ALICE"));
  EXPECT_FALSE(m->Map("KERBEROS", "alice"));
  EXPECT_TRUE(c.errors.empty());
}

TEST(MapFile, LiteralAgainstExpressionByLine) {
  // The X rules sit between the FS rules but have a table of their own: FS still has the
  // expression at position 0 and the literal at 1.
  auto early = ParseText(Options{}, "X y 1\nFS /.*/ any\nX y 2\nX y 3\nFS alice lit\n");
  EXPECT_EQ(early->Map("FS", "alice"), "any");
  auto late = ParseText(Options{}, "FS alice lit\nFS /.*/ any\n");
  EXPECT_EQ(late->Map("FS", "alice"), "lit");
  EXPECT_EQ(late->Map("FS", "bob"), "any");
}

TEST(MapFile, GroupsAndSubstitution) {
  // A refers to group 3 where only groups 0 to 2 exist, so the reference stays as text. B ends in
  // a lone backslash, which substitute drops.
  auto m = ParseText(Options{}, "SCITOKENS /^(.*),(.*)$/ \\2_\\1\nA /^(.*),(.*)$/ \\3\nB /^(x)$/ u\\\nC /a(b)?c/ \\1\n"
                                "D /(x)?(y)/ [\\1][\\2]\nI /ABC/i yes\nU /a+?/U ok\n");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Map("SCITOKENS", "a,b"), "b_a");
  EXPECT_EQ(m->Map("A", "a,b"), "\\3");
  EXPECT_EQ(m->Map("B", "x"), "u");
  // The optional group took no part and is last, so it is cut off and \1 finds no group. In D the
  // unmatched group precedes a matched one and is kept as empty.
  EXPECT_EQ(m->MapEntry("C", "ac")->groups, (std::vector<std::string>{"ac"}));
  EXPECT_EQ(m->Map("C", "ac"), "\\1");
  EXPECT_EQ(m->MapEntry("D", "y")->groups, (std::vector<std::string>{"y", "", "y"}));
  EXPECT_EQ(m->Map("I", "xabcx"), "yes");
  auto u = m->MapEntry("U", "aaa");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->entry.Ungreedy);
  EXPECT_EQ(u->groups[0], "aaa");  // ungreedy: +? becomes greedy
}

TEST(MapFile, RegexKeys) {
  Options o;
  o.RegexKeys = true;
  auto m = ParseText(o, "FS /x/ slashes\nFS ^b.b$ plain\n");
  // The slashes belong to the expression, and it may match in the middle of the principal; x alone
  // has no slashes and fails.
  EXPECT_EQ(m->Map("FS", "a/x/b"), "slashes");
  EXPECT_FALSE(m->Map("FS", "x"));
  EXPECT_EQ(m->Map("FS", "bob"), "plain");
}

TEST(MapFile, RefusedAndBadExpressions) {
  struct Case {
    const char* principal;
    bool stops;  // the whole load stops; otherwise the line is skipped
    const char* text;
  };
  // The repeat counts show the split: a{2000} is legal in PCRE and too large for RE2, so it stops
  // the load, while a{70000} and a{5,2} are errors in PCRE as well and only cost their line.
  const Case cases[] = {
      {"/(?=a)b/", true, "lookahead (?="},
      {"/(?<!a)b/", true, "negative lookbehind (?<!"},
      {"/(?>a)/", true, "atomic group (?>"},
      {"/(a)\\1/", true, "backreference \\1"},
      {"/(*UTF)a/", true, "verb or option (*"},
      {"/a{2000}/", true, "invalid repetition size: {2000}"},
      {"/a++/", true, "bad repetition operator"},
      {"/\\pX/", true, ""},
      {"/a{70000}/", false, "invalid repetition size"},
      {"/a{5,2}/", false, "invalid repetition size"},
      {"/(a/", false, "missing )"},
      {"/a)/", false, "unexpected )"},
      {"/[a/", false, "missing ]"},
      {"/*a/", false, "no argument for repetition operator"},
      {"/a**/", false, "bad repetition operator"},
      {"/\\i/", false, "invalid escape sequence"},
      {"/[z-a]/", false, "invalid character class range"},
  };
  for (const Case& c : cases) {
    Collected col;
    // The good second line shows whether the parse went on: after a skipped first line it is the
    // one rule in the map.
    auto m = ParseText(col.opts, std::string("FS ") + c.principal + " u\nFS ok u\n");
    if (c.stops) {
      ASSERT_FALSE(m.has_value()) << c.principal;
      EXPECT_TRUE(base::Is(m.error(), ErrUnsupportedRegex)) << m.error().message();
      EXPECT_TRUE(m.error().message().starts_with("map:1: principal ")) << m.error().message();
      EXPECT_NE(m.error().message().find(c.text), std::string::npos) << m.error().message();
    } else {
      ASSERT_TRUE(m.has_value()) << c.principal << ": " << m.error().message();
      ASSERT_EQ(col.errors.size(), 1u) << c.principal;
      EXPECT_NE(col.errors[0].find(c.text), std::string::npos) << col.errors[0];
      EXPECT_EQ(m->Len(), 1u);
    }
  }
  // Inside a class or a \Q...\E span, the checks stay quiet.
  for (const char* ok : {"[(?=]", "\\Q(?=\\E", "\\Q(?=", "[[:alpha:]\\1]", "[]\\1]x"})
    EXPECT_TRUE(checkPCREOnly(ok).has_value()) << ok;
}

TEST(MapFile, BadLinesAndErrorHandler) {
  Collected c;
  // The empty name selects the "line N" form of the message. The third line begins with an empty
  // field and is passed over without a report, hence two errors; the extra fields of the fourth
  // are ignored.
  auto m = ParseText(c.opts, "FS alice\nFS \"\" bob\n\"\" ignored\nFS a b extra fields\n", "");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(c.errors, (std::vector<std::string>{"line 1: expected <method> <principal> <canonicalization>",
                                                "line 2: expected <method> <principal> <canonicalization>"}));
  EXPECT_EQ(m->Map("FS", "a"), "b");
  Options stop;
  stop.OnError = [](const ParseError& pe) -> std::optional<base::Error> { return pe.ToError(); };
  auto stopped = ParseText(stop, "FS ok u\nFS bad\n", "f");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "f:2: expected <method> <principal> <canonicalization>");
  // Without a handler the line is skipped (and logged).
  auto logged = ParseText(Options{}, "FS bad\nFS a b\n");
  EXPECT_EQ(logged->Len(), 1u);
}

TEST(MapFile, Fields) {
  // The first principal holds a backslash and an n, not a newline, and keeps both. The third line
  // never closes its quote, so the principal takes all of it and the line is skipped for want of a
  // canonicalization.
  auto m = ParseText(Options{}, "FS \"a\\nb\" x\nFS \"q\"next y\nFS \"open \\\\ end\\\nFS back\\slash z\n");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Map("FS", "a\\nb"), "x");
  EXPECT_EQ(m->Map("FS", "q"), "next");
  EXPECT_EQ(m->Map("FS", "back\\slash"), "z");
  // The escaped slash does not end the expression, which reaches RE2 as a/b.
  auto r = ParseText(Options{}, "FS /a\\/b/ s\n");
  EXPECT_EQ(r->Map("FS", "xa/by"), "s");
}

TEST(MapFile, Includes) {
  base::TempDir dir;
  std::filesystem::create_directories(dir.Join("conf.d/sub"));
  auto write = [&](const std::string& name, const std::string& text) { std::ofstream(dir.Join(name)) << text; };
  write("map", "FS top t\n@include conf.d\n@include \"single\"\n@include missing\n@include\n");
  write("conf.d/20-b", "FS b b\n@include ../single\n");
  write("conf.d/10-a", "FS a a\nFS b first\n");
  write("conf.d/.hidden", "FS h h\n");
  write("conf.d/x.rpmnew", "FS r r\n");
  write("conf.d/sub/inner", "FS s s\n");
  // No newline at the end: the last line must still count.
  write("single", "FS single one");
  Collected c;
  auto m = c.opts.Load(dir.Join("map"));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Map("fs", "b"), "first");
  EXPECT_EQ(m->Map("fs", "single"), "one");
  EXPECT_FALSE(m->Map("fs", "h"));
  EXPECT_FALSE(m->Map("fs", "r"));
  EXPECT_FALSE(m->Map("fs", "s"));
  std::vector<std::string> entries;
  for (const auto& e : m->Entries("FS")) entries.push_back(e.Principal);
  // The rules of 10-a come before those of 20-b, so b maps to first. The nested @include in 20-b
  // is refused, so single appears only once, from the top-level file.
  EXPECT_EQ(entries, (std::vector<std::string>{"top", "a", "b", "b", "single"}));
  ASSERT_EQ(c.errors.size(), 3u);
  EXPECT_EQ(c.errors[0], dir.Join("conf.d/20-b") + ":2: @include is not allowed in an included file");
  EXPECT_EQ(c.errors[1], dir.Join("map") + ":4: @include: " + dir.Join("missing") + ": No such file or directory");
  EXPECT_EQ(c.errors[2], dir.Join("map") + ":5: @include needs a file or directory");

  Collected off;
  off.opts.DisallowInclude = true;
  auto none = off.opts.Load(dir.Join("map"));
  ASSERT_TRUE(none.has_value());
  // Each @include line is reported and skipped, leaving the one rule written in the top-level file
  // itself.
  EXPECT_EQ(none->Len(), 1u);
  EXPECT_EQ(off.errors[0], dir.Join("map") + ":2: @include is not allowed");
  EXPECT_FALSE(Options{}.Load(dir.Join("absent")).has_value());
}

}  // namespace
}  // namespace velmarkit::mapfile
