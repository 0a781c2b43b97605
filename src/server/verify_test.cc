/*
 * Tests snapshot verification on real files in temporary directories. The table cases put a
 * snapshot into one state each, sound, damaged or missing, and check the flags, the Problem text
 * and the error separately, since a failed check and a check that could not be made are reported
 * in different places. The directory tests then check which names count as snapshots, the order of
 * the results, and that a failing file does not hide the others.
 */
#include "server/verify.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "base/fs.h"
#include "base/temp_dir.h"
#include "server/manifest.h"
#include "server/snapshot.h"

namespace server {
namespace {

// The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed and
// the file closed before a caller hashes or truncates it.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A snapshot file holding bytes with the manifest that records them.
void snapshotWithManifest(const std::string& path, const std::string& bytes) {
  writeFile(path, bytes);
  // The digest is taken from the file just written, so the manifest matches what is on disk until
  // a test changes the file. A failed ASSERT here returns only from this helper, not from the
  // test.
  auto d = digestFile(path);
  ASSERT_TRUE(d.has_value());
  Manifest m;
  m.Format = 1;
  m.File = path.substr(path.find_last_of('/') + 1);
  m.Bytes = static_cast<std::int64_t>(d->bytes);
  m.SHA256 = d->sha256;
  m.Tables = {"ads"};
  ASSERT_TRUE(writeManifest(path, m).has_value());
}

// 8 + 1000 = 1008 bytes, the size that the expected messages below are worked out from.
const std::string kBody = "ZUVACAT1" + std::string(1000, 'r');

TEST(VerifySnapshot, Cases) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    bool ok;
    bool hasManifest;
    std::string problem;  // expected Problem
    std::string err;      // expected error text ("" for none); "<manifest>" stands for the manifest path
  };
  const Case cases[] = {
      {"good", [](const std::string& p) { snapshotWithManifest(p, kBody); }, true, true, "", ""},
      {"truncated by 10 bytes",
       [](const std::string& p) {
         snapshotWithManifest(p, kBody);
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(kBody.size() - 10)), 0);
       },
       false, true, "size is 998 bytes, manifest says 1008 -- the file is truncated or was modified", ""},
      {"one byte changed",
       [](const std::string& p) {
         snapshotWithManifest(p, kBody);
         std::string changed = kBody;
         // Flipping one bit keeps the size at 1008, so the size check passes and only the checksum
         // can tell.
         changed[500] ^= 1;
         writeFile(p, changed);
       },
       false, true, "checksum mismatch: the file's contents are not what was written", ""},
      {"no manifest", [](const std::string& p) { writeFile(p, kBody); }, false, false,
       "no manifest beside this snapshot; it cannot be verified (written before manifests, or the manifest was lost)",
       ""},
      {"manifest without Format",
       [](const std::string& p) {
         writeFile(p, kBody);
         // ReadManifest refuses this with an error other than ErrNotFound, so the text lands in
         // err and Problem stays empty.
         writeFile(p + ".manifest", "Bytes = 1008\n");
       },
       false, false, "", "server: <manifest> is not a snapshot manifest"},
      {"missing file", [](const std::string&) {}, false, false, "", "no such file or directory"},
      {"unreadable contents",
       [](const std::string& p) {
         // A directory examines fine but cannot be read while hashing.
         ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
         struct stat sb {};
         ASSERT_EQ(::stat(p.c_str(), &sb), 0);
         // The manifest repeats the directory's own size; otherwise the size check would end the
         // verification before any hashing. HasManifest is already true when hashing fails.
         writeFile(p + ".manifest", "Format = 1\nBytes = " + std::to_string(sb.st_size) + "\nSHA256 = \"ab\"\n");
       },
       false, true, "", "Is a directory"},
  };
  for (const auto& c : cases) {
    base::TempDir tmp;
    const std::string path = tmp.Join("velmardb-20240305T060708Z.zuva");
    c.make(path);
    base::Status err;
    VerifyResult r = VerifySnapshot(path, err);
    EXPECT_EQ(r.File, path) << c.what;
    EXPECT_EQ(r.Ok, c.ok) << c.what;
    EXPECT_EQ(r.HasManifest, c.hasManifest) << c.what;
    EXPECT_EQ(r.Problem, c.problem) << c.what;
    if (c.err.empty()) {
      // The streamed text is evaluated only when the expectation fails, so err.error() is not
      // reached while err holds success.
      EXPECT_TRUE(err.has_value()) << c.what << ": " << err.error().message();
    } else {
      ASSERT_FALSE(err.has_value()) << c.what;
      std::string want = c.err;
      // 10 is the length of the placeholder; the real path is known only once the temporary
      // directory exists.
      if (want.find("<manifest>") != std::string::npos) want.replace(want.find("<manifest>"), 10, path + ".manifest");
      EXPECT_NE(err.error().message().find(want), std::string::npos) << c.what << ": " << err.error().message();
    }
    if (c.ok) {
      EXPECT_EQ(r.Bytes, 1008);
      EXPECT_EQ(r.WantBytes, 1008);
      EXPECT_EQ(r.SHA256, r.WantSHA256);
      EXPECT_EQ(r.SHA256.size(), 64u);
      ASSERT_TRUE(r.Manifest.has_value());
      EXPECT_EQ(r.Manifest->Tables, std::vector<std::string>{"ads"});
    }
  }
}

TEST(VerifyDir, NewestFirstWithEveryKindOfFile) {
  base::TempDir tmp;
  const std::string d = tmp.path();
  snapshotWithManifest(d + "/velmardb-20240101T000000Z.zuva", kBody);  // good
  snapshotWithManifest(d + "/velmardb-20240102T000000Z.zuva", kBody);  // truncated below
  ASSERT_EQ(::truncate((d + "/velmardb-20240102T000000Z.zuva").c_str(), 998), 0);
  writeFile(d + "/velmardb-20240103T000000Z.zuva", kBody);  // no manifest
  writeFile(d + "/velmardb-20240104T000000Z.zuva", kBody);  // a manifest without Format
  writeFile(d + "/velmardb-20240104T000000Z.zuva.manifest", "File = \"x\"\n");
  // Not snapshots: a temporary file, another ending, a directory named like one.
  writeFile(d + "/velmardb-20240105T000000Z.zuva.tmp.abc", kBody);
  writeFile(d + "/velmardb-20240106T000000Z.zip", kBody);
  ASSERT_EQ(::mkdir((d + "/velmardb-20240107T000000Z.zuva").c_str(), 0755), 0);

  auto names = snapshotNames(d);
  ASSERT_TRUE(names.has_value());
  // The three manifests, the .tmp and .zip files and the directory are left out, leaving the four
  // snapshots.
  EXPECT_EQ(names->size(), 4u);

  auto rs = VerifyDir(d);
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  ASSERT_EQ(rs->size(), 4u);
  EXPECT_EQ((*rs)[0].File, d + "/velmardb-20240104T000000Z.zuva");
  EXPECT_FALSE((*rs)[0].HasManifest);
  EXPECT_EQ((*rs)[0].Problem, "server: " + d + "/velmardb-20240104T000000Z.zuva.manifest is not a snapshot manifest");
  EXPECT_FALSE((*rs)[1].HasManifest);
  EXPECT_NE((*rs)[1].Problem.find("no manifest beside this snapshot"), std::string::npos);
  EXPECT_TRUE((*rs)[2].HasManifest);
  EXPECT_FALSE((*rs)[2].Ok);
  EXPECT_EQ((*rs)[2].Problem, "size is 998 bytes, manifest says 1008 -- the file is truncated or was modified");
  EXPECT_TRUE((*rs)[3].Ok);
}

TEST(VerifyDir, EmptyAndMissingDirectories) {
  base::TempDir tmp;
  auto empty = VerifyDir(tmp.path());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto missing = VerifyDir(tmp.Join("nowhere"));
  ASSERT_FALSE(missing.has_value());
  // The listing's error keeps its identity through snapshotNames and VerifyDir, so callers can
  // still tell a missing directory from other failures.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotFound)) << missing.error().message();
}

}  // namespace
}  // namespace server
