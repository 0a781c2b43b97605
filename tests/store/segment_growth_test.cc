// A segment file takes disk blocks as its data reaches them: a shard's first
// segment comes with its first record, a segment reserves a small first part
// and doubles it as frames fill it, and every acknowledged durable write
// survives a crash at any point of that growth (the fault-injecting file
// system keeps only what was synced). A disk too full to grow a segment
// refuses the write with the cause, writes nothing, and the next write after
// space comes back succeeds.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "base/fs.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_store_files.h"
#include "rovel/parser/parser.h"

#include "memory_tmpdir_main.h"

namespace rovel::collections {
namespace {

using testing::TempDir;
namespace fsys = std::filesystem;

constexpr std::uint64_t kSegSize = 1 << 20;

Options GrowOptions(const std::string& dir, int shards) {
  Options o;
  o.Shards = shards;
  o.SegmentSize = kSegSize;
  o.Dir = dir;
  return o;
}

std::string Pad(int i) { return std::string(900 + i % 50, static_cast<char>('a' + i % 26)); }

ast::RovelPtr Record(int i) {
  auto r = parser::ParseRovel("[ v" + std::to_string(i) + " = 1; Pad = \"" + Pad(i) + "\" ]");
  return r ? *r : nullptr;
}

// The number key's record carries, -1 when absent, -2 when unreadable.
long NOf(const Collection& c, const std::string& key) {
  auto r = c.Get(key);
  if (!r) return -1;  // not found
  if (!*r) return -2;
  if ((*r)->Attributes.empty()) return -2;
  return std::stol((*r)->Attributes[0]->Name.substr(1));
}

std::string Key(int i) { return "job" + std::to_string(i) + ".submit01.example.org"; }

// Bytes of disk a file takes (its blocks), not its length.
std::uint64_t DiskBytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

TEST(SegmentGrowth, AShardsFirstSegmentComesWithItsFirstRecordAndGrowsWithItsData) {
  TempDir dir;
  const std::string d = dir / "store";
  auto c = Open(GrowOptions(d, 4));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(testing::SegmentTestFiles(d).empty());
  ASSERT_TRUE((*c)->Put(Key(0), Record(0)));
  auto files = testing::SegmentTestFiles(d);
  ASSERT_EQ(files.size(), 1u);
  // One small record takes the first reserved part, not the whole segment.
  EXPECT_LE(DiskBytes(files[0]), 2 * Segment::kFirstReserve);
  Shard& sh = (*c)->shard((*c)->shardOf(Key(0), (*c)->hash(Key(0))));
  std::uint64_t reserved = 0;
  std::vector<std::uint64_t> steps;
  // Until the first segment is full and the shard starts its second.
  for (int i = 1; i < 100000; i++) {
    if ((*c)->shardOf(Key(i), (*c)->hash(Key(i))) != (*c)->shardOf(Key(0), (*c)->hash(Key(0)))) continue;
    ASSERT_TRUE((*c)->Put(Key(i), Record(i)));
    std::unique_lock lock(sh.mu());
    if (sh.segs().size() > 1) break;
    const auto& seg = sh.segs().front();
    if (seg->reservedBytes() != reserved) {
      reserved = seg->reservedBytes();
      steps.push_back(reserved);
    }
    EXPECT_GE(seg->reservedBytes(), seg->used());
  }
  // Doubling from the first part up to the segment's size.
  std::vector<std::uint64_t> want;
  for (std::uint64_t s = Segment::kFirstReserve; s <= kSegSize; s *= 2) want.push_back(s);
  EXPECT_EQ(steps, want);
  ASSERT_TRUE((*c)->Close());
  auto again = Open(GrowOptions(d, 4));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(NOf(**again, Key(0)), 0);
  ASSERT_TRUE((*again)->Close());
}

// A crash state: every file cut to what was durable (its synced image), the
// length kept (keepLength) or cut to the image as a crash before the size
// reached the disk would leave it.
void WriteState(const std::map<std::string, std::string>& images, const std::string& from, const std::string& to,
                bool keepLength) {
  fsys::remove_all(to);
  for (const auto& [path, image] : images) {
    if (path.rfind(from, 0) != 0) continue;
    std::string bytes = image;
    std::error_code ec;
    const auto size = fsys::file_size(path, ec);
    if (keepLength && !ec && bytes.size() < size) bytes.resize(size, '\0');
    const std::string out = to + path.substr(from.size());
    fsys::create_directories(fsys::path(out).parent_path());
    std::ofstream(out, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

TEST(SegmentGrowth, EveryAcknowledgedWriteSurvivesACrashDuringGrowth) {
  TempDir dir;
  const std::string live = dir / "live", state = dir / "state";
  base::FaultFs ffs(base::PosixFs());
  auto c = Open(GrowOptions(live, 1), ffs);
  ASSERT_TRUE(c) << c.error().message();
  // Past two segments' worth, so that growth, its end and a new segment's
  // first part all come by.
  constexpr int kPuts = 2400;
  struct Capture {
    int acked;
    std::map<std::string, std::string> images;
  };
  std::vector<Capture> caps;
  std::uint64_t lastReserved = 0;
  for (int i = 0; i < kPuts; i++) {
    ASSERT_TRUE((*c)->Put(Key(i), Record(i))) << i;
    std::uint64_t reserved;
    {
      Shard& sh = (*c)->shard(0);
      std::unique_lock lock(sh.mu());
      reserved = sh.segs().back()->reservedBytes();
    }
    // Right after each growth step, and now and then between them.
    if (reserved != lastReserved || i % 300 == 0) caps.push_back({i + 1, ffs.DurableImages()});
    lastReserved = reserved;
  }
  ASSERT_TRUE((*c)->Close());
  c->reset();
  ASSERT_GE(caps.size(), 12u);
  for (const auto& cap : caps) {
    for (bool keepLength : {true, false}) {
      SCOPED_TRACE("after " + std::to_string(cap.acked) + " puts" + (keepLength ? "" : ", files cut to their image"));
      WriteState(cap.images, live, state, keepLength);
      OpenReport rep;
      auto r = Open(GrowOptions(state, 1), base::PosixFs(), &rep);
      ASSERT_TRUE(r) << r.error().message();
      for (int i = 0; i < cap.acked; i++) ASSERT_EQ(NOf(**r, Key(i)), i) << Key(i);
      EXPECT_EQ((*r)->DamagedAtOpen(), 0);
      // The reopened store appends past what it recovered.
      ASSERT_TRUE((*r)->Put("after", Record(7)));
      ASSERT_TRUE((*r)->Close());
    }
  }
}

TEST(SegmentGrowth, ADiskTooFullToGrowRefusesTheWriteWithItsCauseAndWritesNothing) {
  TempDir dir;
  const std::string d = dir / "store";
  base::FaultFs ffs(base::PosixFs());
  auto c = Open(GrowOptions(d, 1), ffs);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Put(Key(0), Record(0)));
  ffs.FailCalls(base::FaultFs::Op::kFallocate, ENOSPC);
  int failedAt = -1;
  std::string err;
  for (int i = 1; i < 400 && failedAt < 0; i++) {
    auto st = (*c)->Put(Key(i), Record(i));
    if (!st) {
      failedAt = i;
      err = st.error().message();
    }
  }
  ASSERT_GT(failedAt, 0) << "the segment never grew";
  EXPECT_NE(err.find("reserve segment"), std::string::npos) << err;
  EXPECT_NE(err.find("no space left on device"), std::string::npos) << err;
  EXPECT_EQ(NOf(**c, Key(failedAt)), -1);
  // A transaction that needs the room fails whole.
  auto txn = (*c)->Begin();
  txn->SetDurable(true);
  txn->Put(Key(failedAt), Record(failedAt));
  txn->Put(Key(failedAt + 1), Record(failedAt + 1));
  EXPECT_TRUE(txn->Commit().Err);
  EXPECT_EQ(NOf(**c, Key(failedAt + 1)), -1);
  // Space comes back: the shard was not poisoned.
  ffs.Heal();
  ASSERT_TRUE((*c)->Put(Key(failedAt), Record(failedAt)));
  ASSERT_TRUE((*c)->Close());
  c->reset();
  ffs.DropUnsynced();
  auto r = Open(GrowOptions(d, 1), ffs);
  ASSERT_TRUE(r) << r.error().message();
  for (int i = 0; i <= failedAt; i++) ASSERT_EQ(NOf(**r, Key(i)), i) << Key(i);
  EXPECT_EQ(NOf(**r, Key(failedAt + 1)), -1);
  ASSERT_TRUE((*r)->Close());
}

}  // namespace
}  // namespace rovel::collections
