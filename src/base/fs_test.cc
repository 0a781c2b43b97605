/*
 * Runs the Fs contract against real files in a fresh temporary directory for each test that needs
 * one, along with the path helpers, the errno causes and atomic file replacement. The FaultFs
 * tests wrap PosixFs(), make chosen calls fail, and imitate a crash with DropUnsynced. What they
 * read back through the same FaultFs is then what a restart would find, so each step before the
 * drop, synced or not, decides an expectation after it.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/fault_fs.h"

namespace base {
namespace {

// Makes a unique directory and deletes it with its contents on destruction. Tests declare it
// before any FaultFs, so it is destroyed last, when nothing uses its files any more.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fs_test.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer, not a
    // literal.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A failed read comes back as its message in angle brackets, so a comparison with the expected
// contents fails and prints the cause in the same step.
std::string ReadAll(Fs& fs, const std::string& path) {
  auto s = ReadSmallFile(fs, path);
  return s ? *s : "<" + s.error().message() + ">";
}

TEST(PosixFsTest, DescriptorsAreCloseOnExec) {
  TempDir dir;
  Fs& fs = PosixFs();
  auto fd = fs.Open(dir / "a", kReadWrite | kCreate);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(fs.Close(*fd));
}

TEST(PosixFsTest, ExclusiveCreateOfExistingFileFailsWithErrExists) {
  TempDir dir;
  Fs& fs = PosixFs();
  ASSERT_TRUE(WriteFileAtomic(fs, dir / "a", "keep"));
  auto fd = fs.Open(dir / "a", kReadWrite | kCreate | kExclusive);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(Is(fd.error(), ErrExists));
  // Pins the exact text as well as the cause: the operation and path, a colon, then the sentinel's
  // message.
  EXPECT_EQ(fd.error().message(), "open " + (dir / "a") + ": file exists");
  EXPECT_EQ(ReadAll(fs, dir / "a"), "keep");
}

TEST(PosixFsTest, MapWriteMsyncReadBack) {
  TempDir dir;
  Fs& fs = PosixFs();
  int fd = *fs.Open(dir / "m", kReadWrite | kCreate);
  // Gives the file its length before it is mapped; touching a mapped page beyond the end of the
  // file would raise SIGBUS.
  ASSERT_TRUE(fs.Fallocate(fd, 8192));
  auto m = fs.Map(fd, 8192, true);
  ASSERT_TRUE(m);
  std::memcpy(m->addr + 4096, "hello", 5);
  // Only the offset has to be page-aligned; the length may be as short as the five bytes written.
  ASSERT_TRUE(fs.Msync(*m, 4096, 5));
  char buf[5];
  // Reading through the descriptor sees bytes stored through the mapping, because the mapping is
  // shared and not a private copy.
  ASSERT_EQ(*fs.ReadAt(fd, 4096, buf, 5), 5u);
  EXPECT_EQ(std::string_view(buf, 5), "hello");
  ASSERT_TRUE(fs.Unmap(*m));
  ASSERT_TRUE(fs.Close(fd));
}

TEST(PathParts, DirNameAndBaseName) {
  struct Case {
    std::string path, dir, base;
  };
  // The "t/0/" row shows the two helpers treating a trailing slash differently: DirName cuts at
  // the last slash and gives "t/0", while BaseName skips it and gives "0".
  const std::vector<Case> cases = {
      {"t/0/000001.dat", "t/0", "000001.dat"},
      {"000001.dat", ".", "000001.dat"},
      {"/000001.dat", "/", "000001.dat"},
      {"t/0/", "t/0", "0"},  // a directory's name, trailing slash aside
      {"/", "/", "/"},
      {"", ".", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::DirName(c.path), c.dir) << c.path;
    EXPECT_EQ(base::BaseName(c.path), c.base) << c.path;
  }
}

TEST(ErrnoTest, DurabilityFailures) {
  EXPECT_TRUE(IsDurabilityFailure(SysError("msync", EIO)));
  EXPECT_TRUE(IsDurabilityFailure(SysError("msync", ENOSPC)));
  EXPECT_TRUE(IsDurabilityFailure(SysError("msync", EDQUOT)));
  // EINVAL reports a bad call, not lost data, so it must stay outside the durability causes.
  EXPECT_FALSE(IsDurabilityFailure(SysError("msync", EINVAL)));
  EXPECT_TRUE(Is(SysError("fallocate", EOPNOTSUPP), ErrNotSupported));
}

TEST(AtomicFileTest, ReplacesAndLeavesNoTemporary) {
  TempDir dir;
  Fs& fs = PosixFs();
  ASSERT_TRUE(WriteFileAtomic(fs, dir / "state", "one"));
  ASSERT_TRUE(WriteFileAtomic(fs, dir / "state", "two"));
  EXPECT_EQ(ReadAll(fs, dir / "state"), "two");
  EXPECT_FALSE(fs.Exists(dir / "state.tmp"));
}

TEST(AtomicFileTest, FailedSyncKeepsOldContents) {
  TempDir dir;
  FaultFs fs(PosixFs());
  ASSERT_TRUE(WriteFileAtomic(fs, dir / "state", "old"));
  // With no skip count given, the fsync inside the next WriteFileAtomic fails, and later ones
  // would too until Heal.
  fs.FailCalls(FaultFs::Op::kFsync, EIO);
  auto st = WriteFileAtomic(fs, dir / "state", "new");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsDurabilityFailure(st.error()));
  fs.Heal();
  EXPECT_EQ(ReadAll(fs, dir / "state"), "old");
  // The temporary must be cleaned up on the failing path as well, not just after a successful
  // rename.
  EXPECT_FALSE(fs.Exists(dir / "state.tmp"));
}

TEST(FaultFsTest, FailsAfterSkippedCallsUntilHealed) {
  TempDir dir;
  FaultFs fs(PosixFs());
  // The last argument lets one open through before the failures start: "a" opens, "b" and "c" fail
  // without further arming, and "d" opens after Heal.
  fs.FailCalls(FaultFs::Op::kOpen, ENOSPC, 1);
  auto a = fs.Open(dir / "a", kReadWrite | kCreate);
  ASSERT_TRUE(a);
  ASSERT_TRUE(fs.Close(*a));
  auto b = fs.Open(dir / "b", kReadWrite | kCreate);
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), ErrNoSpace));
  EXPECT_FALSE(fs.Open(dir / "c", kReadWrite | kCreate));
  fs.Heal();
  auto d = fs.Open(dir / "d", kReadWrite | kCreate);
  ASSERT_TRUE(d);
  ASSERT_TRUE(fs.Close(*d));
  // Failed calls count too: a, b, c and d make four.
  EXPECT_EQ(fs.Calls(FaultFs::Op::kOpen), 4);
}

TEST(FaultFsTest, DropUnsyncedForgetsUnsyncedBytesAndNames) {
  TempDir dir;
  FaultFs fs(PosixFs());
  // A durable file: written, synced, its name synced.
  ASSERT_TRUE(WriteFileAtomic(fs, dir / "kept", "durable"));
  // A mapped file whose first page is msync'd and whose second is not.
  const std::size_t page = PageSize();
  int fd = *fs.Open(dir / "seg", kReadWrite | kCreate);
  ASSERT_TRUE(fs.Fallocate(fd, 2 * page));
  // Makes the name "seg" durable, so that the drop below tests its bytes and not its existence.
  ASSERT_TRUE(fs.SyncDir(dir.path()));
  auto m = *fs.Map(fd, 2 * page, true);
  std::memcpy(m.addr, "synced", 6);
  std::memcpy(m.addr + page, "lost", 4);
  // Covers the first page only; "lost" sits one page further on and is never synced.
  ASSERT_TRUE(fs.Msync(m, 0, 6));
  ASSERT_TRUE(fs.Unmap(m));
  ASSERT_TRUE(fs.Close(fd));
  // A file whose name was never synced.
  int nf = *fs.Open(dir / "new", kReadWrite | kCreate);
  ASSERT_TRUE(fs.WriteAt(nf, 0, "x"));
  // Fsync covers the bytes but not the directory entry, so without a SyncDir the file still
  // vanishes in the drop.
  ASSERT_TRUE(fs.Fsync(nf));
  ASSERT_TRUE(fs.Close(nf));

  fs.DropUnsynced();
  EXPECT_EQ(ReadAll(fs, dir / "kept"), "durable");
  EXPECT_FALSE(fs.Exists(dir / "new"));
  std::string seg = ReadAll(fs, dir / "seg");
  // The reserved length must survive although seg was never fsynced: the second page reads as
  // zeros instead of the file being cut short.
  ASSERT_EQ(seg.size(), 2 * page);
  EXPECT_EQ(seg.substr(0, 6), "synced");
  EXPECT_EQ(seg.substr(page, 4), std::string(4, '\0'));
}

TEST(FaultFsTest, TrackedDirectoriesAreDurableOnlyAfterTheirParentSyncs) {
  TempDir dir;
  FaultFs fs(PosixFs());
  fs.TrackDirs();
  // Made, a file written durably inside, but the directory's own entry never
  // synced: a crash takes it and its file.
  ASSERT_TRUE(fs.MkdirAll(dir / "a/b"));
  ASSERT_TRUE(WriteFileAtomic(fs, dir / "a/b/f", "x"));
  EXPECT_EQ(fs.DurableImages().count(dir / "a/b/f"), 0u);
  // Made and synced into its parent: it stays (and so does "a", whose entry
  // the same sync made durable, but not "a/b").
  ASSERT_TRUE(fs.MkdirAll(dir / "c"));
  // Syncs only the top directory, which holds the entries "a" and "c". The entry "b" lives inside
  // "a", which is not synced here, so a/b is lost.
  ASSERT_TRUE(fs.SyncDir(dir.path()));
  ASSERT_TRUE(WriteFileAtomic(fs, dir / "c/f", "y"));
  fs.DropUnsynced();
  EXPECT_TRUE(fs.Exists(dir / "a"));
  EXPECT_FALSE(fs.Exists(dir / "a/b"));
  EXPECT_EQ(ReadAll(fs, dir / "c/f"), "y");

  // Removed without the parent's sync: back after a crash (empty); with it: gone.
  ASSERT_TRUE(fs.Unlink(dir / "c/f"));
  // fs is not the PosixFs() object, so this call reaches FaultFs through its DirRemover side,
  // where the removal can be tracked and undone.
  ASSERT_TRUE(RemoveDir(fs, dir / "c"));
  fs.DropUnsynced();
  EXPECT_TRUE(fs.Exists(dir / "c"));
  EXPECT_FALSE(fs.Exists(dir / "c/f"));
  // The drop brought "c" back, so this removes a directory that really exists; the parent sync
  // that follows makes the removal final.
  ASSERT_TRUE(RemoveAll(fs, dir / "c"));
  ASSERT_TRUE(fs.SyncDir(dir.path()));
  fs.DropUnsynced();
  EXPECT_FALSE(fs.Exists(dir / "c"));
  // A directory that does not exist: RemoveAll succeeds, RemoveDir does not.
  EXPECT_TRUE(RemoveAll(fs, dir / "none"));
  auto r = RemoveDir(fs, dir / "none");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotFound));
}

TEST(FaultFsTest, RenameOverDurableNameKeepsOldBytesUntilDirectorySync) {
  TempDir dir;
  FaultFs fs(PosixFs());
  ASSERT_TRUE(WriteFileAtomic(fs, dir / "cfg", "old"));
  // Fails the directory sync, so the replacement is reported as failed and the durable image must
  // still hold the old bytes.
  fs.FailCalls(FaultFs::Op::kSyncDir, EIO);
  EXPECT_FALSE(WriteFileAtomic(fs, dir / "cfg", "new"));
  EXPECT_EQ(fs.DurableImages().at(dir / "cfg"), "old");
  fs.Heal();
  fs.DropUnsynced();
  EXPECT_EQ(ReadAll(fs, dir / "cfg"), "old");
  // The same write with a working directory sync must outlast the drop, which shows that the sync
  // made the difference.
  ASSERT_TRUE(WriteFileAtomic(fs, dir / "cfg", "new"));
  fs.DropUnsynced();
  EXPECT_EQ(ReadAll(fs, dir / "cfg"), "new");
}


// A mapping must follow the file, not the path it was opened under. "first" is synced while the
// file is tmp-a, and after the rename "later" is synced through the same mapping, so it has to
// appear in the durable image of seg-a.
TEST(FaultFsTest, MappingKeepsItsFileAcrossARename) {
  TempDir dir;
  FaultFs fs(PosixFs());
  const std::size_t page = 4096;
  int fd = *fs.Open(dir / "tmp-a", kReadWrite | kCreate);
  ASSERT_TRUE(fs.Fallocate(fd, page));
  auto m = *fs.Map(fd, page, true);
  // Closing the descriptor leaves the mapping valid, so the later msyncs have no open descriptor
  // to find the file by.
  ASSERT_TRUE(fs.Close(fd));
  std::memcpy(m.addr, "first", 5);
  ASSERT_TRUE(fs.Msync(m, 0, 5));
  ASSERT_TRUE(fs.Rename(dir / "tmp-a", dir / "seg-a"));
  ASSERT_TRUE(fs.SyncDir(dir.path()));
  std::memcpy(m.addr, "later", 5);
  ASSERT_TRUE(fs.Msync(m, 0, 5));
  ASSERT_TRUE(fs.Unmap(m));
  const auto images = fs.DurableImages();
  EXPECT_FALSE(images.contains(dir / "tmp-a"));
  ASSERT_TRUE(images.contains(dir / "seg-a"));
  EXPECT_EQ(images.at(dir / "seg-a").substr(0, 5), "later");
}

}  // namespace
}  // namespace base
