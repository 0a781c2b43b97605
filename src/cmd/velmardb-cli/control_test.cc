/*
 * Checks the two pure text helpers of the control clients, so no daemon is needed. Address lists
 * go straight to splitMembers. Replies are written as record text, turned into records by parse
 * and rendered, and the result is compared with the exact expected output.
 */
#include "cmd/velmardb-cli/control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace cli {
namespace {

// The text is given without its outer brackets, which are added here. Text that does not parse
// fails the test but still yields an empty record, so callers can dereference the result without a
// check.
std::shared_ptr<rovel::Rovel> parse(std::string_view text) {
  auto tree = rovel::parser::ParseRovel("[" + std::string(text) + "]");
  EXPECT_TRUE(tree.has_value()) << text;
  return tree ? rovel::Rovel::FromAST(*tree) : rovel::Rovel::New();
}

TEST(SplitMembers, CommasOutsideBrackets) {
  struct Case {
    std::string addr;
    std::vector<std::string> want;
  };
  // The comma before x lies inside angle brackets and must not split that address. A trailing
  // comma, or a value of only blanks and a comma, adds no empty member.
  const std::vector<Case> cases = {
      {"submit01.example.org:9618", {"submit01.example.org:9618"}},
      {"n1:9618,n2:9618, n3:9618 ,", {"n1:9618", "n2:9618", "n3:9618"}},
      {"<10.0.0.1:9618?addrs=10.0.0.1-9618,x>,n2:9618", {"<10.0.0.1:9618?addrs=10.0.0.1-9618,x>", "n2:9618"}},
      {" , ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitMembers(c.addr), c.want) << c.addr;
}

TEST(RenderBackupResponse, Lines) {
  struct Case {
    const char* what;
    const char* action;
    const char* reply;
    std::string want;
  };
  // Durations are printed with one decimal: 1.25 is an exact tie in binary and goes to the even
  // digit, 1.2, while 0.06 rounds up to 0.1. Missing numbers print as 0, but a missing checksum or
  // table list drops its whole line.
  const std::vector<Case> cases = {
      {"backup with everything", "backup",
       R"(Ok = true; File = "/srv/snap/velmardb-1.zuva"; Bytes = 4096; DurationSeconds = 1.25;
          SHA256 = "ab12"; Tables = "ads,jobs"; SkippedArchives = "history")",
       "wrote /srv/snap/velmardb-1.zuva (4096 bytes) in 1.2s\n"
       "sha256 ab12\n"
       "tables: ads,jobs\n"
       "NOT in this snapshot (archives -- back these up separately): history\n"},
      {"backup without checksum or skipped archives", "backup",
       R"(Ok = true; File = "/tmp/b.zuva"; Bytes = 10; DurationSeconds = 0.06; Tables = "ads")",
       "wrote /tmp/b.zuva (10 bytes) in 0.1s\ntables: ads\n"},
      {"backup whose manifest could not be read", "backup", R"(Ok = true; File = "/tmp/b.zuva")",
       "wrote /tmp/b.zuva (0 bytes) in 0.0s\n"},
      {"integer duration", "backup", R"(File = "f"; Bytes = 1; DurationSeconds = 3)", "wrote f (1 bytes) in 3.0s\n"},
      {"verify", "verify",
       R"(Ok = true; Detail = "ok   velmardb-1.zuva\nok   velmardb-2.zuva\n"; Checked = 2; Good = 2; Bad = 0;
          Unverifiable = 0)",
       "ok   velmardb-1.zuva\nok   velmardb-2.zuva\n2 checked, 2 ok, 0 damaged, 0 unverifiable\n"},
      {"verify with missing counts", "verify", R"(Ok = true; Checked = 3; Unverifiable = 1)",
       "3 checked, 0 ok, 0 damaged, 1 unverifiable\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderBackupResponse(c.action, *parse(c.reply)), c.want) << c.what;
}

}  // namespace
}  // namespace cli
