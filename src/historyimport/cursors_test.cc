/*
 * Checks the cursor store and the file replacement against real files in a temporary directory.
 * One test loads a table of good and bad contents, one follows the exact bytes and mode of the
 * file through a chain of calls in which each step builds on the one before, and one makes the
 * rename fail to see what is left behind.
 */
#include "historyimport/cursors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/read_file.h"
#include "base/temp_dir.h"

namespace historyimport {
namespace {

void write(const std::string& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// A failed read becomes a text that matches none of the expected contents, so the comparison fails
// and shows it.
std::string read(const std::string& path) { return base::ReadFile(path).value_or("<unreadable>"); }

TEST(FileCursors, Loading) {
  base::TempDir dir;
  struct tc {
    const char* what;
    const char* content;  // null: no file
    std::string err;      // after "history-import: parsing cursor file <path>: "; "" loads
  };
  const tc cases[] = {
      {"missing", nullptr, ""},
      {"empty", "", ""},
      {"empty object", "{}", ""},
      {"null", "null", ""},
      {"a list", "[1]", "a JSON array, not an object"},
      {"not JSON", "{", "not JSON"},
      {"a number member", "{\"a\":1}", "member a is not a string"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Join("c.json");
    // The cases share one path, and a case that loads ends by writing it through Set. Removing it
    // lets each case start without a file, whatever the table's order.
    std::filesystem::remove(path);
    if (c.content != nullptr) write(path, c.content);
    auto cur = FileCursors::New(path);
    if (!c.err.empty()) {
      ASSERT_FALSE(cur) << c.what;
      EXPECT_EQ(cur.error().message(), "history-import: parsing cursor file " + path + ": " + c.err) << c.what;
      continue;
    }
    ASSERT_TRUE(cur) << c.what << ": " << cur.error().message();
    EXPECT_FALSE((*cur)->Get("j", "q")) << c.what;
    ASSERT_TRUE((*cur)->Set("j", "q", "7.0")) << c.what;
    EXPECT_EQ(*(*cur)->Get("j", "q"), "7.0");
  }
}

TEST(FileCursors, FileBytes) {
  base::TempDir dir;
  const std::string path = dir.Join("c.json");
  auto cur = FileCursors::New(path);
  ASSERT_TRUE(cur);
  FileCursors& c = **cur;
  ASSERT_TRUE(c.Set("j", "q", "12.0"));
  EXPECT_EQ(read(path), R"({"j\u0000q":"12.0"})");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // "e" is set after "j" but comes first in the file, because the map sorts its keys. The cursor's
  // own JSON is stored as a string, hence the escaped quotes.
  ASSERT_TRUE(c.Set("e", "q", R"({"t":100,"keys":["q#1.0#0#"]})"));
  EXPECT_EQ(read(path), R"({"e\u0000q":"{\"t\":100,\"keys\":[\"q#1.0#0#\"]}","j\u0000q":"12.0"})");

  // The unfinished mark is a member of its own until the cursor moves.
  ASSERT_TRUE(c.SetUnfinished("j", "q", true));
  EXPECT_TRUE(c.Unfinished("j", "q"));
  EXPECT_FALSE(c.Unfinished("e", "q"));
  EXPECT_EQ(read(path),
            R"({"e\u0000q":"{\"t\":100,\"keys\":[\"q#1.0#0#\"]}","j\u0000q":"12.0","j\u0000q\u0000unfinished":"1"})");
  // A second store on the same path has only the file to learn from, so this shows that the mark
  // reached the disk.
  auto again = FileCursors::New(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->Unfinished("j", "q"));
  ASSERT_TRUE(c.Set("j", "q", "13.0"));
  EXPECT_FALSE(c.Unfinished("j", "q"));
  EXPECT_EQ(read(path), R"({"e\u0000q":"{\"t\":100,\"keys\":[\"q#1.0#0#\"]}","j\u0000q":"13.0"})");
}

TEST(FileCursors, AFailedRenameLeavesTheOldFileAndNoTemporary) {
  base::TempDir dir;
  const std::string path = dir.Join("c.json");
  std::filesystem::create_directory(path);  // the rename onto it fails
  std::filesystem::create_directory(path + "/keep");
  auto cur = FileCursors::New(dir.Join("other.json"));
  ASSERT_TRUE(cur);
  auto bad = replaceFile(path, ".history-import-cursors-", "{}", true);
  EXPECT_FALSE(bad);
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    entries++;
  }
  // The one entry is the c.json directory. New on other.json only looks for a file and creates
  // none, so a leftover temporary would make the count 2.
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(std::filesystem::is_directory(path + "/keep"));
}

}  // namespace
}  // namespace historyimport
