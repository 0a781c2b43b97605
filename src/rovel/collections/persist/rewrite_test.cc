/*
 * Checks the commit, the marker format and the recovery of segment rewrites against real files in
 * temporary directories. The central test cuts a commit off after each possible number of changing
 * calls, drops what was not synced, runs recovery and compares the whole directory with the two
 * permitted outcomes. CrashFs does the cutting on top of a FaultFs, which stays usable for the
 * recovery afterwards. The other tests build a directory or a marker by hand and check one path
 * each.
 */
#include "rovel/collections/persist/rewrite.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "base/atomic_file.h"
#include "base/crc.h"
#include "base/fault_fs.h"
#include "rovel/collections/testing/test_dir.h"

namespace rovel::collections {
namespace {

using testing::TempDir;

// Passes calls to a FaultFs until `budget` changing calls were made; from then
// on every call fails, as if the machine stopped there.
class CrashFs final : public base::Fs {
 public:
  CrashFs(base::Fs& base, int budget) : base_(base), budget_(budget) {}
  bool crashed() const { return crashed_; }
  int used() const { return used_; }

  base::Result<int> Open(const std::string& p, unsigned f, unsigned m) override {
    // Opening counts as a change only when it may create or truncate. A plain open costs no budget
    // but is still refused after the stop, which is why crashed_ is tested separately.
    if (f & (base::kCreate | base::kTruncate)) VELMAR_TRY(Step());
    if (crashed_) return std::unexpected(base::ErrIO);
    return base_.Open(p, f, m);
  }
  // Neither counted nor refused, so descriptors opened before the stop can still be closed.
  base::Status Close(int fd) override { return base_.Close(fd); }
  base::Result<std::size_t> ReadAt(int fd, std::uint64_t o, char* d, std::size_t n) override {
    if (crashed_) return std::unexpected(base::ErrIO);
    return base_.ReadAt(fd, o, d, n);
  }
  base::Status WriteAt(int fd, std::uint64_t o, std::string_view d) override {
    VELMAR_TRY(Step());
    return base_.WriteAt(fd, o, d);
  }
  base::Status Fallocate(int fd, std::uint64_t l) override {
    VELMAR_TRY(Step());
    return base_.Fallocate(fd, l);
  }
  base::Status Truncate(int fd, std::uint64_t l) override {
    VELMAR_TRY(Step());
    return base_.Truncate(fd, l);
  }
  base::Result<std::uint64_t> FileSize(int fd) override { return base_.FileSize(fd); }
  base::Status Fsync(int fd) override {
    VELMAR_TRY(Step());
    return base_.Fsync(fd);
  }
  base::Result<base::Mapping> Map(int fd, std::size_t l, bool w) override { return base_.Map(fd, l, w); }
  base::Status Unmap(base::Mapping m) override { return base_.Unmap(m); }
  base::Status Msync(base::Mapping m, std::size_t o, std::size_t l) override {
    VELMAR_TRY(Step());
    return base_.Msync(m, o, l);
  }
  base::Status Rename(const std::string& a, const std::string& b) override {
    VELMAR_TRY(Step());
    return base_.Rename(a, b);
  }
  base::Status Unlink(const std::string& p) override {
    VELMAR_TRY(Step());
    return base_.Unlink(p);
  }
  base::Status SyncDir(const std::string& d) override {
    VELMAR_TRY(Step());
    return base_.SyncDir(d);
  }
  base::Status MkdirAll(const std::string& d, unsigned m) override { return base_.MkdirAll(d, m); }
  bool Exists(const std::string& p) override { return base_.Exists(p); }
  base::Result<std::vector<base::DirEntry>> ListDir(const std::string& d) override {
    if (crashed_) return std::unexpected(base::ErrIO);
    return base_.ListDir(d);
  }

 private:
  // Charges one changing call. With a budget of 2 the first two calls pass and the third sets
  // crashed_, after which each further call fails too. A run that needs exactly its budget never
  // sets crashed_, and the crash test relies on that to recognise a complete commit.
  base::Status Step() {
    if (crashed_ || used_ >= budget_) {
      crashed_ = true;
      return std::unexpected(base::ErrIO);
    }
    ++used_;
    return {};
  }
  // Borrowed, so the wrapped file system must outlive this object.
  base::Fs& base_;
  int budget_;
  int used_ = 0;
  bool crashed_ = false;
};

// Syncs the file and then its directory, so that the contents and the name both survive
// DropUnsynced. A failing ASSERT returns from this helper only; the calling test goes on.
void WriteDurable(base::Fs& fs, const std::string& path, const std::string& data) {
  auto fd = fs.Open(path, base::kReadWrite | base::kCreate | base::kTruncate, 0644);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(fs.WriteAt(*fd, 0, data));
  ASSERT_TRUE(fs.Fsync(*fd));
  ASSERT_TRUE(fs.Close(*fd));
  ASSERT_TRUE(fs.SyncDir(base::DirName(path)));
}

// Maps each name to its full contents, so that one comparison also catches leftover or missing
// files. Subdirectories appear as a fixed placeholder and are not descended into.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_directory()) {
      out[e.path().filename().string()] = "<dir>";
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

const std::map<std::string, std::string> kSources = {
    {"seg-1.d0.dat", "AAAA"}, {"seg-1.d0.dat.idx", "i1"}, {"seg-2.d0.dat", "BBBB"}};
const std::map<std::string, std::string> kOutput = {{"seg-3.d0.dat", "AAAABBBB"}};

TEST(Rewrite, CrashAtEveryStepLeavesSourcesOrOutput) {
  int completedAt = -1;
  // Each round starts from a fresh directory and allows one more call, until a commit runs
  // through. The limit of 100 ends the loop if none does; completedAt then stays -1 and the last
  // check fails.
  for (int budget = 0; budget < 100 && completedAt < 0; ++budget) {
    TempDir dir;
    base::FaultFs fault(base::PosixFs());
    for (const auto& [name, data] : kSources) WriteDurable(fault, dir / name, data);
    WriteDurable(fault, dir / "tmp-merge-3.d0.dat", "AAAABBBB");
    CrashFs crash(fault, budget);
    RewriteHooks hooks;
    bool swapped = false;
    // The assignment's value is the hook's result, so this both records the swap and accepts it.
    hooks.swap = [&](const std::string&) { return swapped = true; };
    bool ok = commitRewriteFiles(crash, dir.path(), "tmp-merge-3.d0.dat",
                                 {"seg-1.d0.dat", "seg-2.d0.dat"}, hooks);
    // The result is checked only without a crash, because a commit stopped after the swap still
    // returns true.
    if (!crash.crashed()) {
      EXPECT_TRUE(ok);
      completedAt = budget;
    }
    fault.DropUnsynced();
    fault.Heal();
    // Recovery runs on fault, since crash refuses changes for good once it has stopped.
    MergeRecovery r = finishPendingMerges(fault, dir.path());
    EXPECT_TRUE(r.refused.empty());
    auto files = Files(dir.path());
    // Once the swap ran, readers may hold the output: it must survive.
    if (swapped) {
      EXPECT_EQ(files, kOutput) << "budget " << budget;
    } else {
      // Without a swap either outcome is right: a crash after the marker but before the rename
      // lets recovery complete the rewrite. A mixture of sources and output is not.
      EXPECT_TRUE(files == kSources || files == kOutput) << "budget " << budget;
    }
  }
  // A guard against a loop that ends too early. Besides writing the marker, a full commit makes
  // ten counted calls: four directory syncs, one rename, four unlinks for two sources and their
  // sidecars, and one for the marker.
  EXPECT_GT(completedAt, 5);
}

TEST(Rewrite, AbandonedSwapLeavesNothingBehind) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  for (const auto& [name, data] : kSources) WriteDurable(fs, dir / name, data);
  WriteDurable(fs, dir / "tmp-merge-3.d0.dat", "AAAABBBB");
  RewriteHooks hooks;
  // The swap runs after the rename, so abandoning has to remove the output under its final name.
  hooks.swap = [](const std::string&) { return false; };  // another pass moved the source
  EXPECT_FALSE(commitRewriteFiles(fs, dir.path(), "tmp-merge-3.d0.dat",
                                  {"seg-1.d0.dat", "seg-2.d0.dat"}, hooks));
  EXPECT_EQ(Files(dir.path()), kSources);
  // This refusal comes before the marker is written, so the output is removed under its temporary
  // name.
  hooks.prepare = [] { return false; };
  WriteDurable(fs, dir / "tmp-merge-4.d0.dat", "x");
  EXPECT_FALSE(commitRewriteFiles(fs, dir.path(), "tmp-merge-4.d0.dat", {"seg-1.d0.dat"}, hooks));
  EXPECT_EQ(Files(dir.path()), kSources);
}

TEST(Rewrite, MarkerFormat) {
  std::string m = encodeRewriteMarker({"seg-1.d0.dat", "seg-2.d0.dat"});
  // Two names of 12 characters, each with its newline, make 26.
  EXPECT_EQ(m.substr(0, 26), "seg-1.d0.dat\nseg-2.d0.dat\n");
  auto back = decodeRewriteMarker(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<std::string>{"seg-1.d0.dat", "seg-2.d0.dat"}));
  // Torn markers never verify.
  for (std::size_t n = 0; n < m.size(); ++n) EXPECT_FALSE(decodeRewriteMarker(m.substr(0, n))) << n;
  EXPECT_FALSE(decodeRewriteMarker(""));
  EXPECT_EQ(rewriteFinalName("tmp-merge-9.d2.dat"), "seg-9.d2.dat");
  EXPECT_EQ(rewriteFinalName("9.d2.dat"), "seg-9.d2.dat");
}

TEST(Rewrite, RecoveryCases) {
  TempDir dir;
  base::Fs& fs = base::PosixFs();
  // Marker whose output reached its final name; it also lists the output itself,
  // files that are not segments of this shard, and blank/CR-padded lines.
  std::filesystem::create_directory(dir / "elsewhere");
  WriteDurable(fs, dir / "seg-1.d0.dat", "A");
  WriteDurable(fs, dir / "seg-1.d0.dat.idx", "i");
  WriteDurable(fs, dir / "seg-5.d0.dat", "AB");
  WriteDurable(fs, dir / "notes.txt", "keep me");
  WriteDurable(fs, dir / "elsewhere/seg-2.d0.dat", "keep me too");
  // Only the first name may be deleted. The next two are refused, and the last is the output
  // itself, which recovery skips before it checks names.
  std::string marker = encodeRewriteMarker(
      {"seg-1.d0.dat", "../elsewhere/seg-2.d0.dat", "notes.txt", "seg-5.d0.dat"});
  ASSERT_TRUE(base::WriteFileAtomic(fs, dir / "tmp-merge-5.d0.dat.merging", marker));
  // A torn marker with its output still under the temporary name rolls back.
  WriteDurable(fs, dir / "tmp-merge-6.d0.dat", "new");
  // Four hex digits can never equal the eight that the decoder formats.
  WriteDurable(fs, dir / "tmp-merge-6.d0.dat.merging", "seg-1.d0.dat\nend 1 0000");
  // A marker with neither output nor final file is just removed.
  ASSERT_TRUE(base::WriteFileAtomic(fs, dir / "tmp-merge-7.d0.dat.merging",
                                    encodeRewriteMarker({"seg-1.d0.dat"})));
  // A stray output and a stray temporary marker are removed.
  WriteDurable(fs, dir / "tmp-merge-8.d0.dat", "stray");
  WriteDurable(fs, dir / "tmp-merge-8.d0.dat.merging.tmp", "half");

  MergeRecovery r = finishPendingMerges(fs, dir.path());
  EXPECT_EQ(r.rolledForward, (std::vector<std::string>{"seg-5.d0.dat"}));
  EXPECT_EQ(r.refused, (std::vector<std::string>{"../elsewhere/seg-2.d0.dat", "notes.txt"}));
  EXPECT_EQ(r.badMarkers, (std::vector<std::string>{"tmp-merge-6.d0.dat.merging"}));
  auto files = Files(dir.path());
  EXPECT_EQ(files.count("elsewhere"), 1u);
  // Taken out first, so that the comparison below covers plain files only.
  files.erase("elsewhere");
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"notes.txt", "keep me"},
                                                       {"seg-5.d0.dat", "AB"}}));
  EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere/seg-2.d0.dat"));
}

TEST(Rewrite, MarkerLinesAreTrimmed) {
  // Splits into three lines, one of them blank, so the end line counts 2. The checksum is over
  // these untrimmed bytes.
  std::string names = " seg-1.d0.dat \r\n\nseg-2.d0.dat\r";
  std::string m = names + "\n" +
                  fmt::format("end 2 {:08x}", base::Crc32c(names));
  auto got = decodeRewriteMarker(m);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"seg-1.d0.dat", "seg-2.d0.dat"}));
}

}  // namespace
}  // namespace rovel::collections
