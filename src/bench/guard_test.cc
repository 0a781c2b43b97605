/*
 * Runs GuardScratchDir on real paths under temporary directories. A missing path must be created
 * and marked, an empty directory marked, and a marked one accepted with its marker untouched. The
 * refusals are table-driven: each case builds a path, and the shared loop checks the error kind,
 * the message and that the call added or removed no entries.
 */
#include "bench/guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/temp_dir.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned modeOf(const std::string& path) {
  // lstat reports on the entry itself, so a symbolic link is not followed. The mask below drops
  // the file type bits, leaving a value comparable with literals such as 0750.
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void touch(const std::string& path) { std::ofstream(path) << "x"; }

size_t entries(const std::string& dir) {
  // Counts direct children only, hidden ones included, so the marker counts as one entry.
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(GuardScratchDir, MissingDirectoryIsMadeWithParentsAndMarked) {
  base::TempDir tmp;
  const std::string dir = tmp.Join("a/b/scratch");
  ASSERT_TRUE(GuardScratchDir(dir)) << dir;
  EXPECT_EQ(modeOf(tmp.Join("a")), 0750u);
  EXPECT_EQ(modeOf(tmp.Join("a/b")), 0750u);
  EXPECT_EQ(modeOf(dir), 0750u);
  const std::string marker = dir + "/" + std::string(kScratchMarker);
  EXPECT_EQ(modeOf(marker), 0640u);
  const std::string text = readAll(marker);
  // Matching stops after the first two digits of the year, which keeps the test independent of the
  // clock.
  EXPECT_TRUE(text.starts_with("velmardb benchmark scratch\ncreated: 20")) << text;
  EXPECT_NE(text.find("Z\n\nThis directory is served with ANONYMOUS READS while benchmark mode runs.\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("Delete this file to stop benchmark mode from reusing the directory.\n")) << text;
}

TEST(GuardScratchDir, MarkedDirectoryIsAcceptedUnchanged) {
  base::TempDir tmp;
  const std::string marker = tmp.Join(std::string(kScratchMarker));
  // The content differs from what a new marker holds, so a rewrite would show. The temporary
  // stream closes at the end of the statement, before the guard runs.
  std::ofstream(marker) << "kept";
  touch(tmp.Join("jobs"));
  ASSERT_TRUE(GuardScratchDir(tmp.path()));
  EXPECT_EQ(readAll(marker), "kept");
}

TEST(GuardScratchDir, EmptyDirectoryIsClaimed) {
  base::TempDir tmp;
  ASSERT_TRUE(GuardScratchDir(tmp.path()));
  EXPECT_TRUE(fs::exists(tmp.Join(std::string(kScratchMarker))));
  EXPECT_EQ(entries(tmp.path()), 1u);
}

TEST(GuardScratchDir, Refusals) {
  struct Case {
    std::string name;
    std::function<std::string(base::TempDir&)> setup;  // returns the path to guard
    std::string want;                                  // substring of the refusal
  };
  const std::vector<Case> cases = {
      {"blank", [](base::TempDir&) { return std::string(" \t"); },
       "bench: directory is not benchmark scratch: no directory given"},
      {"file",
       [](base::TempDir& t) {
         touch(t.Join("f"));
         return t.Join("f");
       },
       "bench: directory is not benchmark scratch: {} is not a directory"},
      {"symlink to a marked directory",
       [](base::TempDir& t) {
         // The link's target is marked and would be accepted by its own path, so the refusal here
         // can only come from the link.
         fs::create_directory(t.Join("real"));
         touch(t.Join("real/" + std::string(kScratchMarker)));
         fs::create_directory_symlink(t.Join("real"), t.Join("link"));
         return t.Join("link");
       },
       "{} is not a directory"},
      {"foreign with few entries",
       [](base::TempDir& t) {
         fs::create_directory(t.Join("d"));
         // Created in reverse order, so the expected "alpha, zeta" shows that the message sorts
         // the names.
         touch(t.Join("d/zeta"));
         touch(t.Join("d/alpha"));
         return t.Join("d");
       },
       "bench: directory is not benchmark scratch: {} is not empty and carries no .velmardb-benchmark-scratch marker "
       "(found: alpha, zeta). Benchmark mode serves generated data with anonymous reads, so it will not open a "
       "directory it did not create. Point it at an empty directory, or remove this one if it is scratch"},
      {"foreign with seven entries",
       [](base::TempDir& t) {
         fs::create_directory(t.Join("d"));
         // Five of the seven names are listed, and the remaining 7 - 5 = 2 are only counted.
         for (const char* n : {"g", "c", "a", "f", "b", "e", "d"}) touch(t.Join(std::string("d/") + n));
         return t.Join("d");
       },
       "(found: a, b, c, d, e, ... and 2 more)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir tmp;
    const std::string path = c.setup(tmp);
    const size_t before = entries(tmp.path());
    // symlink_status does not follow links, so the link case gives 0, as do the blank and plain
    // file cases.
    const size_t inside = fs::is_directory(fs::symlink_status(path)) ? entries(path) : 0;
    auto st = GuardScratchDir(path);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrNotScratch)) << st.error().message();
    std::string want = c.want;
    // The temporary path is known only now, so it replaces the placeholder here; cases without one
    // are compared as written.
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, path);
    EXPECT_NE(st.error().message().find(want), std::string::npos) << st.error().message();
    EXPECT_EQ(entries(tmp.path()), before);
    if (inside > 0) {
      // The count at the temporary root cannot see a marker written inside the refused directory;
      // this one can.
      EXPECT_EQ(entries(path), inside);
    }
  }
}

}  // namespace
}  // namespace bench
