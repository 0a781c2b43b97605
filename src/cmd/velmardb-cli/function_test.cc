/*
 * Checks the function subcommand without a daemon, covering the parts on either side of the
 * exchange. The parsing tests compare the fields a list of words produces, the request tests carry
 * parsed words on into the record that would be sent, using real files in a temporary directory,
 * and the listing test compares the printed table character by character. runFunction itself is
 * not called here.
 */
#include "cmd/velmardb-cli/function.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "rovel/record.h"

namespace {

using Words = std::vector<std::string>;

TEST(ParseFunctionArgs, Words) {
  // The defaults match those of functionArgs, so a row that leaves off the last three members
  // expects the numbers to be untouched.
  struct Case {
    Words words;
    std::string action, name, file, kind, role;
    int64_t arity = -1;
    int64_t maxArity = 0;
    bool maxAritySet = false;
  };
  // An empty list of words leaves the action empty, as "list" is filled in later by runFunction.
  // Action, kind and role come back in lower case while the name keeps its case, and for a
  // repeated -arity the last value counts.
  const Case cases[] = {
      {{}, "", "", "", "", ""},
      {{"Register", "Dbl", "-file", "x.wasm"}, "register", "Dbl", "x.wasm", "", ""},
      {{"register", "--file", "f.cas", "f", "extra", "words"}, "register", "f", "f.cas", "", ""},
      {{"-kind", "WASM", "--role", "Aggregate", "replace", "g"}, "replace", "g", "", "wasm", "aggregate"},
      // A flag takes the next word whatever it looks like.
      {{"register", "-file", "-kind", "f"}, "register", "f", "-kind", "", ""},
      {{"register", "f", "-arity", "-1", "-max-arity", "-1"}, "register", "f", "", "", "", -1, -1, true},
      {{"-arity", "+3", "-arity", "2", "-max-arity", "4"}, "", "", "", "", "", 2, 4, true},
      // Unknown flags and lone dashes are positional.
      {{"-x", "-", "f"}, "-x", "-", "", "", ""},
      {{"list", "---file", "y"}, "list", "---file", "", "", ""},
  };
  for (const auto& c : cases) {
    auto a = cli::parseFunctionArgs(c.words);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->action, c.action);
    EXPECT_EQ(a->name, c.name);
    EXPECT_EQ(a->file, c.file);
    EXPECT_EQ(a->kind, c.kind);
    EXPECT_EQ(a->role, c.role);
    EXPECT_EQ(a->arity, c.arity);
    EXPECT_EQ(a->maxArity, c.maxArity);
    EXPECT_EQ(a->maxAritySet, c.maxAritySet);
  }
  // The second -init replaces the first, and one or two dashes lead to the same key.
  auto d = cli::parseFunctionArgs({"-init", "i", "--add", "a", "-merge", "m", "-result", "r", "-init", "i2"});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->defs, (std::unordered_map<std::string, std::string>{
                         {"init", "i2"}, {"add", "a"}, {"merge", "m"}, {"result", "r"}}));
}

// The messages name the flag with a single dash even when two were typed. The rows separate a
// missing value, text that is not an integer and an integer too large for 64 bits.
TEST(ParseFunctionArgs, Errors) {
  const std::pair<Words, std::string> cases[] = {
      {{"register", "-kind"}, "-kind needs a value"},
      {{"--role"}, "-role needs a value"},
      {{"-file"}, "-file needs a path"},
      {{"-arity"}, "-arity needs a number"},
      {{"--max-arity"}, "-max-arity needs a number"},
      {{"-arity", "two"}, "-arity: parsing \"two\": invalid syntax"},
      {{"-arity", "+-2"}, "-arity: parsing \"+-2\": invalid syntax"},
      {{"-arity", ""}, "-arity: parsing \"\": invalid syntax"},
      {{"-max-arity", "1.5"}, "-max-arity: parsing \"1.5\": invalid syntax"},
      {{"-max-arity", "99999999999999999999"}, "-max-arity: parsing \"99999999999999999999\": value out of range"},
      {{"--init"}, "-init needs the name of a def"},
      {{"-add"}, "-add needs the name of a def"},
      {{"-merge"}, "-merge needs the name of a def"},
      {{"--result"}, "-result needs the name of a def"},
      // Parsing stops at the first error.
      {{"-arity", "x", "-kind"}, "-arity: parsing \"x\": invalid syntax"},
  };
  for (const auto& [words, want] : cases) {
    auto a = cli::parseFunctionArgs(words);
    // The error may be read only when there is no value, so this has to stop the test rather than
    // just record a failure.
    ASSERT_FALSE(a.has_value()) << want;
    EXPECT_EQ(a.error().message(), want);
  }
}

// GoogleTest builds a new fixture object for each test, so each one gets its own temporary
// directory.
class FunctionRequest : public ::testing::Test {
 protected:
  // Creates missing parent directories, so a case can place a file in a subdirectory. Binary mode
  // keeps the bytes unchanged, and the temporary stream closes at the end of its statement, so the
  // file is complete before a test reads it.
  std::string write(const std::string& rel, const std::string& bytes) {
    std::filesystem::path p = std::filesystem::path(tmp_.path()) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  base::TempDir tmp_;
};

// The records' text lists attributes by name.
TEST_F(FunctionRequest, RecordsPerAction) {
  // The length is given because the literal starts with a NUL byte; built from a plain C string,
  // the content would be empty.
  const std::string wasm = write("m.wasm", std::string("\0asm\1\0\0\0", 8));
  const std::string upper = write("M.WASM", std::string("\0asm", 4));
  // The ".wasm" belongs to the directory and the file has no extension, so the expected kind is
  // script.
  const std::string inDir = write("dir.wasm/x", "f(a) = a");
  const std::string script = write("f.cas", "double(x) = x * 2;\n");
  struct Case {
    Words words;
    std::string want;
  };
  // The rows pin what is left out as much as what is sent. "remove" drops its file and arity,
  // -arity -1 and an empty -init vanish, while -arity 0 and -max-arity -1 are kept. A typed "WASM"
  // overrides the ".cas" ending, so even script text is sent as Base64. Role appears when it was
  // typed and is not filled in with a default.
  const Case cases[] = {
      {{"list"}, R"([Action = "list"])"},
      {{"remove", "f", "-file", wasm, "-arity", "1"}, R"([Action = "remove"; Name = "f"])"},
      {{"register", "f", "-file", wasm, "-arity", "1"},
       R"([Action = "register"; Arity = 1; Kind = "wasm"; Name = "f"; Source = "AGFzbQEAAAA="])"},
      {{"replace", "f", "-file", upper}, R"([Action = "replace"; Kind = "wasm"; Name = "f"; Source = "AGFzbQ=="])"},
      {{"register", "f", "-file", inDir}, R"([Action = "register"; Kind = "script"; Name = "f"; Source = "f(a) = a"])"},
      {{"register", "f", "-file", script, "-kind", "WASM"},
       R"([Action = "register"; Kind = "wasm"; Name = "f"; Source = "ZG91YmxlKHgpID0geCAqIDI7Cg=="])"},
      {{"register", "double", "-file", script, "-arity", "-1", "-max-arity", "-1"},
       R"([Action = "register"; Kind = "script"; MaxArity = -1; Name = "double"; Source = "double(x) = x * 2;\n"])"},
      {{"register", "s", "-file", script, "-role", "Aggregate", "-init", "", "-add", "a1", "-result", "r1", "-arity",
        "0", "-max-arity", "3"},
       R"([Action = "register"; AddDef = "a1"; Arity = 0; Kind = "script"; MaxArity = 3; Name = "s"; ResultDef = "r1"; Role = "aggregate"; Source = "double(x) = x * 2;\n"])"},
  };
  for (const auto& c : cases) {
    auto a = cli::parseFunctionArgs(c.words);
    ASSERT_TRUE(a.has_value());
    if (a->action.empty()) a->action = "list";
    auto r = a->request();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ((*r)->String(), c.want);
  }
}

TEST_F(FunctionRequest, Errors) {
  // One byte over the limit, the smallest file that must be refused. The message gives the limit,
  // 16777216, not the size of the file.
  const std::string big = write("big.cas", std::string(cli::kMaxFunctionSource + 1, 'x'));
  // This file is not created, so the case reaches the read and gets the system's own message.
  const std::string missing = tmp_.path() + "/none.wasm";
  // The ".bin" ending makes the kind script, so the NUL bytes trigger the refusal that points to
  // -kind wasm.
  const std::string binary = write("mod.bin", std::string("\0asm\x01\0\0\0", 8));
  // In the first three cases no file is opened. The path "x" does not have to exist, because the
  // missing name is reported first.
  const std::pair<Words, std::string> cases[] = {
      {{"remove"}, "remove needs the function's name"},
      {{"register", "-file", "x"}, "register needs the function's name"},
      {{"replace", "f"}, "replace needs -file <path>"},
      {{"register", "f", "-file", missing}, "read " + missing + ": No such file or directory"},
      {{"register", "f", "-file", big}, "read " + big + ": file larger than 16777216 bytes"},
      {{"register", "f", "-file", binary},
       binary + " holds a NUL byte: a script source must be text (-kind wasm sends a WebAssembly module)"},
  };
  for (const auto& [words, want] : cases) {
    auto a = cli::parseFunctionArgs(words);
    // Parsing has to succeed in each case: incomplete requests are found by request(), not by the
    // parser.
    ASSERT_TRUE(a.has_value());
    auto r = a->request();
    ASSERT_FALSE(r.has_value()) << want;
    EXPECT_EQ(r.error().message(), want);
  }
}

// Builds a status record like those in a listing. Having an arity makes it a wasm function and
// lacking one a script aggregate; a reason makes its state "failed". Empty or absent arguments
// leave their attribute out, so the fallbacks of the listing can be tested.
std::shared_ptr<rovel::Rovel> status(const std::string& name, std::optional<int64_t> arity,
                                     std::optional<int64_t> maxArity, const std::string& checksum,
                                     const std::string& path, const std::string& reason = "") {
  auto r = rovel::Rovel::New();
  r->InsertAttrString("Name", name);
  r->InsertAttrString("Kind", arity ? "wasm" : "script");
  r->InsertAttrString("Origin", "database");
  r->InsertAttrString("Role", arity ? "function" : "aggregate");
  if (arity) r->InsertAttr("Arity", *arity);
  if (maxArity) r->InsertAttr("MaxArity", *maxArity);
  if (!checksum.empty()) r->InsertAttrString("Checksum", checksum);
  if (!path.empty()) r->InsertAttrString("Path", path);
  r->InsertAttrString("State", reason.empty() ? "ready" : "failed");
  if (!reason.empty()) r->InsertAttrString("StateReason", reason);
  return r;
}

TEST(PrintFunctionList, Listing) {
  std::ostringstream empty;
  cli::printFunctionList(empty, {});
  EXPECT_EQ(empty.str(), "no user functions are registered\n");

  // With 64 digits the checksum is long enough to be cut to 12 in the listing. The cases "any"
  // with 11 digits and "bare" with 12 sit on either side of the limit, and both stay whole.
  const std::string digest(64, 'a');
  std::ostringstream out;
  // "dbl" has both a checksum and a path and shows the checksum; "range" has no checksum and shows
  // the path.
  cli::printFunctionList(
      out, {
               status("dbl", 2, 2, "sha256:" + digest, "/srv/f/dbl.wasm"),
               status("range", 2, 4, "", "/srv/f/range.wasm", "module did not load"),
               status("any", 1, -1, "sha256:0123456789a", ""),
               status("total", std::nullopt, std::nullopt, "", ""),
               status("bare", 3, std::nullopt, "sha256:0123456789ab", "", "fuel ran out"),
           });
  // "total" has neither checksum nor path, so its line ends in the padding of the STATE column:
  // "failed" sets the width to 6, and "ready" gets one space to fill it plus the gap of 2. The
  // reasons come last, in the order of the records.
  EXPECT_EQ(out.str(),
            "NAME   KIND    ORIGIN    ARGS  STATE   IDENTITY\n"
            "dbl    wasm    database  2     ready   sha256:aaaaaaaaaaaa\n"
            "range  wasm    database  2..4  failed  /srv/f/range.wasm\n"
            "any    wasm    database  1+    ready   sha256:0123456789a\n"
            "total  script  database  -     ready   \n"
            "bare   wasm    database  3     failed  sha256:0123456789ab\n"
            "\n"
            "range: module did not load\n"
            "\n"
            "bare: fuel ran out\n");
}

}  // namespace
