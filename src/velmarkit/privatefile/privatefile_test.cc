/*
 * Runs the mode-setting functions on real files in a temporary directory and reads the modes back.
 * The cases cover creation and tightening, refusal of links and special files, and the SQLite side
 * files. Refusals are checked twice: by the error's cause and by the untouched state of what the
 * path led to.
 */
#include "velmarkit/privatefile/privatefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/temp_dir.h"

namespace velmarkit::privatefile {
namespace {

// lstat reports on a link itself instead of its target, and the 07777 mask keeps the setuid,
// setgid and sticky bits in the comparison.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void write(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

TEST(PrivateFile, CreatesAndRestrictsWhateverTheMask) {
  base::TempDir d;
  // With an empty mask, creation strips no bits, so 0600 can only come from Ensure. The mask
  // belongs to the whole process, hence the restore at the end.
  mode_t old = ::umask(0);
  auto made = d.Join("new.db");
  ASSERT_TRUE(Ensure(made, 0600).has_value());
  EXPECT_EQ(modeOf(made), 0600u);
  auto existing = d.Join("old.db");
  write(existing, "data");
  ::chmod(existing.c_str(), 0666);
  ASSERT_TRUE(Ensure(existing, 0600).has_value());
  EXPECT_EQ(modeOf(existing), 0600u);
  ::umask(old);
}

TEST(PrivateFile, RefusesLinksAndNonRegularFiles) {
  base::TempDir d;
  auto target = d.Join("victim");
  write(target, "keep me");
  ::chmod(target.c_str(), 0644);
  auto link = d.Join("link.db");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto dangling = d.Join("dangling.db");
  ASSERT_EQ(::symlink(d.Join("nothing").c_str(), dangling.c_str()), 0);
  auto fifo = d.Join("fifo.db");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto dir = d.Join("dir.db");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // The two links fail in open with ELOOP and the directory with EISDIR, while the FIFO opens and
  // is refused by its file type.
  for (const auto& p : {link, dangling, fifo, dir}) {
    auto s = Ensure(p, 0600);
    ASSERT_FALSE(s.has_value()) << p;
    EXPECT_TRUE(base::Is(s.error(), ErrNotRegular)) << s.error().message();
  }
  EXPECT_EQ(modeOf(target), 0644u);  // the link's target keeps its mode
  EXPECT_EQ(::access(d.Join("nothing").c_str(), F_OK), -1);  // and no file was made through the dangling link
  EXPECT_EQ(modeOf(fifo), 0644u);
}

TEST(PrivateFile, SQLiteSideFiles) {
  base::TempDir d;
  auto db = d.Join("s.db");
  EXPECT_EQ(SQLiteFiles(db), (std::vector<std::string>{db, db + "-wal", db + "-shm", db + "-journal"}));
  write(db + "-wal", "");
  ::chmod((db + "-wal").c_str(), 0644);
  ASSERT_TRUE(EnsureSQLite(db, 0600).has_value());  // absent side files are no error
  EXPECT_EQ(modeOf(db), 0600u);
  EXPECT_EQ(modeOf(db + "-wal"), 0600u);
  EXPECT_EQ(::access((db + "-shm").c_str(), F_OK), -1);

  auto other = d.Join("other");
  write(other, "");
  ::chmod(other.c_str(), 0644);
  // The database and its -wal file still pass here, so the link's refusal is the single error
  // returned.
  ASSERT_EQ(::symlink(other.c_str(), (db + "-shm").c_str()), 0);
  auto s = EnsureSQLite(db, 0600);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::Is(s.error(), ErrNotRegular));
  EXPECT_EQ(modeOf(other), 0644u);
}

}  // namespace
}  // namespace velmarkit::privatefile
