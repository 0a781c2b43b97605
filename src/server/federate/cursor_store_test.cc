/*
 * Checks the directory names, the memory and file stores, and what survives a crash. The plain
 * tests work on a temporary directory and look at the files directly, past the store. The crash
 * tests pass a fault-injecting file system to the same functions, make a call fail or leave out a
 * sync, drop whatever was not synced, and then inspect what is left.
 */
#include "server/federate/cursor_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "base/fault_fs.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "server/federate/log_capture_test_support.h"

namespace federate {
namespace {

using rovel::replicate::CursorStore;
using rovel::replicate::MemCursorStore;

using testing::LogCapture;

std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(CursorDir, Names) {
  const std::string l60(60, 'q');
  struct Case {
    std::string name, want;
  } cases[] = {
      {"ap1+q", "/r/ap1_q-040c67f1b699"},
      {"ap1", "/r/ap1-1b91b567dda6"},
      {"a.b-c_d", "/r/a.b-c_d-"},
      {l60, "/r/" + std::string(48, 'q') + "-"},
      {"sch\xc3\xbcler", "/r/sch_ler-"},      // ü, two bytes, one "_"
      {"x\xff" "y", "/r/x_y-"},                // an invalid byte is one code point
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "/r/__-"},  // three- and four-byte code points
      {"a/../b", "/r/a_.._b-"},
      {"", "/r/-"},
  };
  for (const auto& c : cases) {
    std::string got = cursorDirOf("/r", c.name);
    // Guards the offsets below: size() - 13 would wrap around on a shorter string.
    ASSERT_GE(got.size(), 13u) << c.name;
    // Only the prefix is compared. The first two cases spell out the whole digest; the others end
    // at the dash and leave the digest to the shape checks that follow.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name;
    std::string digest = got.substr(got.size() - 12);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << c.name;
    EXPECT_EQ(got[got.size() - 13], '-') << c.name;
  }
  // 3 bytes for "/r/", 48 kept from the 60, 1 dash and 12 hex digits.
  EXPECT_EQ(cursorDirOf("/r", l60).size(), 3 + 48 + 1 + 12);
  EXPECT_EQ(cursorDirOf("/r/", "ap1"), "/r/ap1-1b91b567dda6");
  EXPECT_EQ(cursorDirOf("", "ap1"), "");
  // Names that sanitise alike still differ through the digest.
  EXPECT_NE(cursorDirOf("/r", "a+b"), cursorDirOf("/r", "a*b"));
  // Both names are cut to the same 48 letters, so only a digest taken over the full name can tell
  // them apart.
  EXPECT_NE(cursorDirOf("/r", l60), cursorDirOf("/r", l60 + "x"));
}

TEST(CursorDir, CaseAndLegacy) {
  EXPECT_EQ(cursorDir("/r", "AP1"), cursorDir("/r", "ap1"));
  EXPECT_EQ(cursorDir("/r", "AP1"), "/r/ap1-1b91b567dda6");
  EXPECT_EQ(legacyCursorDir("/r", "ap1"), "");
  EXPECT_EQ(legacyCursorDir("/r", "AP1"), "/r/AP1-9d0c69624451");
  EXPECT_EQ(legacyCursorDir("", "AP1"), "");
  // "ap1" is already lower-case and is skipped, and the second "AP1" repeats the display name,
  // which leaves two directories with the display name's first.
  EXPECT_EQ(legacyCursorDirs("/r", "AP1", {"ap1", "Ap1", "AP1"}),
            (std::vector<std::string>{cursorDirOf("/r", "AP1"), cursorDirOf("/r", "Ap1")}));
  EXPECT_TRUE(legacyCursorDirs("/r", "ap1", {"ap1"}).empty());
}

TEST(CursorStore, EmptyRootIsInMemory) {
  base::TempDir tmp;
  auto s = cursorStore("", "ap1", {}, "jobs");
  ASSERT_TRUE(s);
  EXPECT_NE(dynamic_cast<MemCursorStore*>(s->get()), nullptr);
  ASSERT_TRUE((*s)->Save("c1"));
  // Each start gets a fresh, empty store: the table replays.
  auto again = cursorStore("", "ap1", {}, "jobs");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Load().value(), "");
}

TEST(CursorStore, FileStoreRoundTrip) {
  base::TempDir tmp;
  const std::string root = tmp.Join("federate");
  auto s = cursorStore(root, "AP1", {"AP1"}, "jobs");
  ASSERT_TRUE(s) << s.error().message();
  auto* f = dynamic_cast<fileCursorStore*>(s->get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Path(), cursorDir(root, "ap1") + "/jobs.cursor");
  struct stat st;
  ASSERT_EQ(::stat(cursorDir(root, "ap1").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ((*s)->Load().value(), "");  // missing file: empty
  // The explicit length is needed because the data starts with a zero byte, where construction
  // from a plain C string would stop.
  const std::string bytes("\x00\x01cursor\xff\n", 10);
  ASSERT_TRUE((*s)->Save(bytes));
  EXPECT_EQ(readFile(f->Path()), bytes);  // no header, no trailer
  ASSERT_EQ(::stat(f->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A leftover temporary file would mean that the replacement did not run to its end.
  EXPECT_FALSE(std::filesystem::exists(f->Path() + ".tmp"));
  EXPECT_EQ((*s)->Load().value(), bytes);
  // A second table of the source shares the directory, not the file.
  auto h = cursorStore(root, "ap1", {}, "history");
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->Load().value(), "");
}

TEST(CursorStore, RefusesWhatItCouldNotReadBack) {
  base::TempDir tmp;
  fileCursorStore f(tmp.Join("t.cursor"));
  ASSERT_TRUE(f.Save("old"));
  // One byte over the limit is refused and the earlier cursor stays readable; exactly the limit,
  // tested below, is accepted.
  auto s = f.Save(std::string(fileCursorStore::kMaxBytes + 1, 'x'));
  ASSERT_FALSE(s);
  EXPECT_EQ(f.Load().value(), "old");
  ASSERT_TRUE(f.Save(std::string(fileCursorStore::kMaxBytes, 'x')));
  EXPECT_EQ(f.Load().value().size(), fileCursorStore::kMaxBytes);
}

TEST(CursorStore, UnreadableFails) {
  base::TempDir tmp;
  const std::string p = tmp.Join("t.cursor");
  // Something exists at the path but cannot be read as a file. That must be an error, since an
  // empty cursor would silently restart the source from the beginning.
  std::filesystem::create_directory(p);  // a directory where the file should be
  fileCursorStore f(p);
  EXPECT_FALSE(f.Load());
  // The oversized file is written directly to the path next, because Save would refuse to produce
  // it.
  std::filesystem::remove(p);
  { std::ofstream(p) << std::string(fileCursorStore::kMaxBytes + 1, 'x'); }
  EXPECT_FALSE(f.Load());
}

TEST(CursorStore, SaveIntoRemovedDirectoryFails) {
  base::TempDir tmp;
  const std::string root = tmp.Join("federate");
  auto s = cursorStore(root, "ap1", {}, "jobs");
  ASSERT_TRUE(s);
  // The store object outlives its directory here. Its Save must fail and not recreate the
  // directory, or a removed source would leave files behind again.
  ASSERT_TRUE(removeDirDurably(cursorDir(root, "ap1")));
  auto saved = (*s)->Save("c");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find("jobs.cursor.tmp"), std::string::npos) << saved.error().message();
  EXPECT_FALSE(std::filesystem::exists(cursorDir(root, "ap1")));
}

TEST(CursorStore, LegacyDirectoryIsDroppedWithAWarning) {
  base::TempDir tmp;
  const std::string root = tmp.Join("federate");
  const std::string legacy = cursorDirOf(root, "AP1");
  std::filesystem::create_directories(legacy);
  { std::ofstream(legacy + "/jobs.cursor") << "old"; }
  LogCapture logs;
  auto s = cursorStore(root, "AP1", {"AP1"}, "jobs");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(std::filesystem::exists(legacy));
  // The "old" cursor is not carried over to the lower-case directory.
  EXPECT_EQ((*s)->Load().value(), "");  // the source replays once
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, base::LogLevel::kWarn);
  EXPECT_EQ(recs[0].message, "federate: dropping cursors kept under a case-sensitive name; the source replays once");
  ASSERT_EQ(recs[0].attrs.size(), 2u);
  EXPECT_EQ(recs[0].attrs[0].key, "jobqd");
  EXPECT_EQ(recs[0].attrs[0].value, "AP1");
  EXPECT_EQ(recs[0].attrs[1].key, "dir");
  EXPECT_EQ(recs[0].attrs[1].value, legacy);
  // A later start finds nothing to drop.
  ASSERT_TRUE(cursorStore(root, "AP1", {"AP1"}, "jobs"));
  // The count is still the one from the first start, so the second logged nothing.
  EXPECT_EQ(logs.records().size(), 1u);
}

TEST(CursorStore, ClearCursor) {
  base::TempDir tmp;
  fileCursorStore f(tmp.Join("t.cursor"));
  ASSERT_TRUE(f.Save("c1"));
  std::mutex mu;
  std::string cur = "c1";
  ASSERT_TRUE(clearCursor(f, mu, cur));
  EXPECT_EQ(cur, "");
  EXPECT_TRUE(std::filesystem::exists(f.Path()));
  // Clearing keeps the file at zero length and does not delete it; Load gives an empty cursor in
  // either case.
  EXPECT_EQ(std::filesystem::file_size(f.Path()), 0u);

  // The directory "missing" is never created, so the save fails and cur must keep "c2".
  fileCursorStore gone(tmp.Join("missing/t.cursor"));
  cur = "c2";
  auto s = clearCursor(gone, mu, cur);
  ASSERT_FALSE(s);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the cause
  // follows the prefix.
  EXPECT_EQ(s.error().message().rfind("federate: clearing the cursor for a Reset: ", 0), 0u) << s.error().message();
  EXPECT_EQ(cur, "c2");
}

TEST(CursorStore, RemoveDirDurably) {
  base::TempDir tmp;
  EXPECT_TRUE(removeDirDurably(tmp.Join("none")));
  // Here the parent is absent too, the case in which removeDirDurably skips the sync.
  EXPECT_TRUE(removeDirDurably(tmp.Join("none/deeper")));
  const std::string d = tmp.Join("src");
  std::filesystem::create_directories(d + "/a/b");
  { std::ofstream(d + "/a/b/f") << "x"; }
  { std::ofstream(d + "/g") << "y"; }
  // The link points at the directory that contains d, so a removal that followed it would delete
  // the whole temporary tree.
  std::filesystem::create_directory_symlink(tmp.path(), d + "/link");
  ASSERT_TRUE(removeDirDurably(d));
  EXPECT_FALSE(std::filesystem::exists(d));
  EXPECT_TRUE(std::filesystem::exists(tmp.path()));  // the link was not followed
}

// Crash points over the fault-injecting file system: a failing call stands
// for a crash just before it; DropUnsynced is the crash.
TEST(CursorStoreCrash, OldOrNewAfterAnyCrashPoint) {
  using Op = base::FaultFs::Op;
  int checked = 0;
  for (bool first : {true, false}) {
    for (Op op : {Op::kOpen, Op::kWrite, Op::kFsync, Op::kRename, Op::kSyncDir}) {
      for (int skip = 0; skip < 3; ++skip) {
        base::TempDir tmp;
        base::FaultFs fs(base::PosixFs());
        fs.TrackDirs();
        const std::string root = tmp.Join("federate");
        ASSERT_TRUE(fs.MkdirAll(tmp.path()));
        std::string old;
        // Without an earlier save, old stays empty and a missing file is a valid outcome.
        // Otherwise "old-cursor" is saved before any fault is set, so it has to survive.
        if (!first) {
          auto s = cursorStore(root, "ap1", {}, "jobs", nullptr, &fs);
          ASSERT_TRUE(s);
          ASSERT_TRUE((*s)->Save("old-cursor"));
          old = "old-cursor";
        }
        // Raising skip moves the failure to a later call of the same kind, so directory creation
        // and the save are both interrupted at several points.
        fs.FailCalls(op, EIO, skip);
        bool ok = false;
        // ok becomes true only when both the opening and the save report success.
        if (auto s = cursorStore(root, "ap1", {}, "jobs", nullptr, &fs); s) ok = bool((*s)->Save("new-cursor"));
        // The faults are lifted before the crash is simulated, so that the Load below reads what
        // survived and does not run into the injected error.
        fs.Heal();
        fs.DropUnsynced();
        auto got = fileCursorStore(cursorDir(root, "ap1") + "/jobs.cursor", &fs).Load();
        ASSERT_TRUE(got) << got.error().message();
        // A reported success promises the new cursor. A reported failure allows either one, since
        // the failing step may come after the new file has taken the old one's place.
        if (ok) {
          EXPECT_EQ(*got, "new-cursor") << "op " << int(op) << " skip " << skip;
        } else {
          EXPECT_TRUE(*got == old || *got == "new-cursor") << "op " << int(op) << " skip " << skip << ": " << *got;
        }
        ++checked;
      }
    }
  }
  // 2 starting states, 5 operations and 3 skips make 30, which shows that no combination was
  // passed over.
  EXPECT_EQ(checked, 30);
}

TEST(CursorStoreCrash, RemovedDirectoryStaysRemoved) {
  base::TempDir tmp;
  base::FaultFs fs(base::PosixFs());
  fs.TrackDirs();
  const std::string root = tmp.Join("federate");
  auto s = cursorStore(root, "ap1", {}, "jobs", nullptr, &fs);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Save("c"));
  const std::string dir = cursorDir(root, "ap1");
  ASSERT_TRUE(removeDirDurably(dir, &fs));
  fs.DropUnsynced();
  // The directory and its saved cursor stay gone because removeDirDurably synced the parent.
  EXPECT_FALSE(fs.Exists(dir));

  // Without the parent's sync a crash brings the directory back: the model
  // the test above relies on.
  auto again = cursorStore(root, "ap1", {}, "jobs", nullptr, &fs);
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Save("c"));
  ASSERT_TRUE(base::RemoveAll(fs, dir));
  fs.DropUnsynced();
  EXPECT_TRUE(fs.Exists(dir));
}

TEST(CursorStoreCrash, FailedRemovalIsReported) {
  base::TempDir tmp;
  base::FaultFs fs(base::PosixFs());
  const std::string dir = tmp.Join("src");
  ASSERT_TRUE(fs.MkdirAll(dir));
  fs.FailCalls(base::FaultFs::Op::kRemoveDir, EIO);
  EXPECT_FALSE(removeDirDurably(dir, &fs));
  fs.Heal();
  // This time the removal itself works and only the parent's sync fails. The error must still be
  // returned although the directory is no longer visible, because a crash could bring it back.
  fs.FailCalls(base::FaultFs::Op::kSyncDir, EIO);
  EXPECT_FALSE(removeDirDurably(dir, &fs));
  EXPECT_FALSE(fs.Exists(dir));
}

}  // namespace
}  // namespace federate
