/*
 * Closes a shard in a temporary directory, keeps or edits the bytes of its snapshot, and loads the
 * same directory again to see whether the load used the snapshot or rebuilt. Both paths must give
 * the same records, so tests check the contents as well as dirRebuilt. A load consumes the
 * snapshot, so tests that load repeatedly read its bytes before the first reopen and write them
 * back later. The last tests work at the shard's own level or through a failing file system, to
 * cover record counts, refused encodings and half-done writes.
 */
#include "rovel/collections/persist/dir_snapshot.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "base/crc.h"
#include "base/fault_fs.h"
#include "base/fs.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/collections/persist/shard_load.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_shard.h"

namespace rovel::collections {
namespace {

using testing::Hex;
using testing::TempDir;

using Store = testing::FileShard;
using Reopened = testing::ReloadedShard;
// The golden bytes depend on this hasher: it gives the key "a" the hash 42, stored there as 2a.
const testing::CollidingHasher& kHasher = testing::kCollidingHasher;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary, so it is flushed and closed when the statement ends and a load that
// follows sees the whole file.
void WriteAll(const std::string& path, std::string_view b) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(b.data(), static_cast<std::streamsize>(b.size()));
}
// Puts a fresh checksum on edited snapshot bytes.
std::string Resealed(std::string b) {
  // The last four bytes are cut off whatever they hold, so b needs at least four, and a caller
  // that has already dropped the checksum must append four filler bytes first.
  b.resize(b.size() - 4);
  const std::uint32_t crc = base::Crc32(b);
  // Appended in the host's byte order, which matches the file only on a little-endian host.
  b.append(reinterpret_cast<const char*>(&crc), 4);
  return b;
}

// Gives each test its own directory and one known workload. expectWorkload depends on the exact
// writes of writeWorkload, so the two have to change together.
class DirSnapshotTest : public ::testing::Test {
 protected:
  std::string snapPath() const { return dir / kDirSnapFile; }
  // A shard over several segments with overwrites, deletes and a shared hash,
  // closed cleanly.
  void writeWorkload() {
    Store w(fs, dir);
    // Three rounds over 40 keys: k20 is written as v20, v60 and v100, so the last value of key i
    // is v(80 + i) and two thirds of these records are superseded.
    for (int i = 0; i < 120; i++) w.put("k" + std::to_string(i % 40), "v" + std::to_string(i));
    for (int i = 0; i < 10; i++) w.del("k" + std::to_string(i));
    w.put("a", "A");
    w.put("b", "B");
    // The length is given because the key starts with a zero byte; taken as a C string it would be
    // empty. This is the one record that sysCount reports.
    w.put(std::string_view("\0sys", 4), "S");
    // Tests that edit the second segment entry or compare bounds per segment need more than one
    // segment.
    ASSERT_GE(w.shard.segs().size(), 2u);
    w.close();
    ASSERT_TRUE(std::filesystem::exists(snapPath()));
  }
  // Closes the current files again through fs (a clean close without writes).
  void writeWorkloadAgain(base::Fs& f) {
    Reopened r(f, dir);
    r.s.close();
  }
  // Call it before closing r, since it also requires that the load removed the snapshot and a
  // close writes a new one.
  void expectWorkload(Reopened& r) {
    for (int i = 0; i < 10; i++) EXPECT_FALSE(r.s.get("k" + std::to_string(i)));
    for (int i = 10; i < 40; i++)
      EXPECT_EQ(r.s.get("k" + std::to_string(i)).value_or("?"), "v" + std::to_string(80 + i));
    EXPECT_EQ(r.s.get("a").value_or("?"), "A");
    EXPECT_EQ(r.s.get("b").value_or("?"), "B");
    // 120 puts, 10 deletes and 3 more puts take one sequence number each: 133.
    EXPECT_EQ(r.s.shard.commitSeq(), 133u);
    // 40 keys less the 10 deleted, plus "a", "b" and the system key: 33.
    EXPECT_EQ(r.s.shard.count(), 33);
    EXPECT_FALSE(std::filesystem::exists(snapPath()));
  }
  base::Fs& fs = base::PosixFs();
  TempDir dir;
};

TEST_F(DirSnapshotTest, GoldenBytes) {
  {
    Store w(fs, dir);
    w.put("a", "A");
    w.put("k", "v");
    // Each frame here takes 48 bytes, so the puts start at 0, 48 (30 hex) and 96 (60 hex) and the
    // used length is 144 (90 hex). This put supersedes the first, which leaves 48 dead bytes and
    // two entries: "k" at 48 and "a" at 96.
    w.put("a", "A2");
    w.close();
  }
  // Header, one segment entry (96 used bytes, lowest 1, highest 3, superseded
  // at 3, 48 dead bytes), two entries in offset order, the CRC.
  EXPECT_EQ(Hex(ReadAll(snapPath())),
            "44495253" "03000000" "0300000000000000" "0200000000000000" "0000000000000000"
            "01000000"
            "9000000000000000" "0e00" "7365672d3130302e64302e646174"
            "0100000000000000" "0300000000000000" "0300000000000000" "3000000000000000"
            "0200000000000000"
            "38a3cd73d490bd44" "00000000" "30000000"
            "2a00000000000000" "00000000" "60000000"
            "ef87ca23");
}

TEST_F(DirSnapshotTest, AnEmptyShardWritesFortyEightBytes) {
  {
    Store w(fs, dir);
    w.close();
  }
  const std::string b = ReadAll(snapPath());
  // A 36-byte header with no segment entries, the 8-byte entry count and the 4-byte checksum: 36 +
  // 8 + 4 = 48.
  ASSERT_EQ(b.size(), 48u);
  EXPECT_EQ(Hex(b.substr(0, 44)),
            "44495253" "03000000" "0000000000000000" "0000000000000000" "0000000000000000"
            "00000000" "0000000000000000");
  EXPECT_EQ(LoadU32(b.data() + 44), base::Crc32(b.substr(0, 44)));
  Reopened r(fs, dir);
  EXPECT_FALSE(r.res.dirRebuilt);
}

TEST_F(DirSnapshotTest, ACleanReopenWalksNothingAndTheSnapshotIsSingleUse) {
  writeWorkload();
  {
    Reopened r(fs, dir);
    EXPECT_FALSE(r.res.dirRebuilt);
    EXPECT_EQ(r.res.rebuild.FramesWalked, 0u);
    EXPECT_EQ(r.s.shard.sysCount(), 1);
    expectWorkload(r);
    // Writes go on after the recorded sequence and find the old keys.
    r.s.put("k20", "new");
    EXPECT_EQ(r.s.get("k20").value_or("?"), "new");
    EXPECT_EQ(r.s.shard.count(), 33);
  }
  // No close in between: the next load rebuilds.
  Reopened again(fs, dir);
  EXPECT_TRUE(again.res.dirRebuilt);
  EXPECT_GT(again.res.rebuild.FramesWalked, 0u);
  EXPECT_EQ(again.s.get("k20").value_or("?"), "new");
}

TEST_F(DirSnapshotTest, ASnapshotThatDoesNotFitIsRefusedAndRemoved) {
  writeWorkload();
  const std::string good = ReadAll(snapPath());
  // Takes the bytes by value, so good stays intact for the other cases. Resealing makes the
  // checksum match again, so the load has to refuse the edit by a later check.
  auto u32At = [](std::string b, std::size_t off, std::uint32_t v) {
    StoreU32(b.data() + off, v);
    return Resealed(b);
  };
  // Offsets in a version 3 file: the first segment entry starts at 36.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"checksum", [&] { std::string b = good; b.back() ^= 1; return b; }()},
      {"magic", u32At(good, 0, 0x53524945)},
      {"version 0", u32At(good, 4, 0)},
      {"version 5", u32At(good, 4, 5)},
      {"segment count", u32At(good, 32, 7)},
      {"used length", [&] {
         std::string b = good;
         StoreU64(b.data() + 36, LoadU64(b.data() + 36) + 8);
         return Resealed(b);
       }()},
      {"trailing bytes", [&] {
         std::string b = good;
         // Goes in before the checksum, because resealing replaces whatever the last four bytes
         // are.
         b.insert(b.size() - 4, "12345678");
         return Resealed(b);
       }()},
      {"missing entry", [&] {
         std::string b = good;
         // The last entry fills the 16 bytes before the checksum, from size - 20 to size - 4. The
         // entry count still includes it.
         b.erase(b.size() - 20, 16);
         return Resealed(b);
       }()},
      {"foreign hash", [&] {
         std::string b = good;
         // Within the last entry the hash is at size - 20, the segment number at size - 12 and the
         // frame offset at size - 8.
         StoreU64(b.data() + b.size() - 20, 12345);
         return Resealed(b);
       }()},
      {"offset of a marker or mid-frame", [&] {
         std::string b = good;
         StoreU32(b.data() + b.size() - 8, LoadU32(b.data() + b.size() - 8) + 8);
         return Resealed(b);
       }()},
      {"segment number", [&] {
         std::string b = good;
         StoreU32(b.data() + b.size() - 12, 9);
         return Resealed(b);
       }()},
      {"a segment named twice", [&] {
         // The second entry (at 92) made a copy of the first (at 36).
         std::string b = good;
         // An entry is 8 + 2 + 14 + 32 = 56 bytes with a 14-character name, so the second starts
         // at 36 + 56 = 92 and its name at 102.
         StoreU64(b.data() + 92, LoadU64(b.data() + 36));
         EXPECT_EQ(b.substr(102, 14), "seg-101.d0.dat");
         // Byte 108 is the last digit of the segment number, so seg-101 becomes seg-100, the name
         // the first entry already has.
         b[108] = '0';
         return Resealed(b);
       }()},
      {"too short", std::string("DIR")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(snapPath(), c.bytes);
    Reopened r(fs, dir);
    EXPECT_TRUE(r.res.dirRebuilt);
    expectWorkload(r);
    // Leaves the files as a clean close would for the next case.
    r.s.close();
  }
}

TEST_F(DirSnapshotTest, AGrownOrExtraSegmentMakesTheLoadRebuild) {
  writeWorkload();
  const std::string good = ReadAll(snapPath());
  {
    // A later write grew the last segment without a new snapshot.
    Reopened r(fs, dir);
    // This load has already removed the snapshot and r is not closed, so the segment grows with no
    // new snapshot written. The old bytes put back below then record a shorter extent than the
    // file holds.
    r.s.put("late", "L");
    ASSERT_TRUE(r.s.shard.sync());
  }
  WriteAll(snapPath(), good);
  {
    Reopened r(fs, dir);
    EXPECT_TRUE(r.res.dirRebuilt);
    EXPECT_EQ(r.s.get("late").value_or("?"), "L");
    r.s.close();
  }
  const std::string good2 = ReadAll(snapPath());
  // A segment file that the snapshot does not list; the load must notice it although the listed
  // ones still match.
  WriteAll(dir / "seg-999.d0.dat", std::string(4096, '\0'));
  WriteAll(snapPath(), good2);
  Reopened r(fs, dir);
  EXPECT_TRUE(r.res.dirRebuilt);
  EXPECT_EQ(r.s.get("late").value_or("?"), "L");
}

TEST_F(DirSnapshotTest, EveryFlippedByteIsRefusedOrHarmless) {
  writeWorkload();
  const std::string good = ReadAll(snapPath());
  for (std::size_t i = 0; i < good.size(); i++) {
    SCOPED_TRACE(i);
    std::string b = good;
    // Flips one bit per byte, moving through the bit positions: bit 0 of byte 0, bit 1 of byte 1,
    // bit 0 again at byte 8. A CRC-32 detects any single-bit change, including one in its own
    // stored bytes.
    b[i] = static_cast<char>(b[i] ^ (1 << (i % 8)));
    WriteAll(snapPath(), b);
    Reopened r(fs, dir);
    EXPECT_TRUE(r.res.dirRebuilt);
    expectWorkload(r);
    // Stops at the first bad byte instead of repeating the failure for the rest of the file.
    if (::testing::Test::HasFailure()) return;
  }
  // The unedited bytes still load after all those rebuilds, so the refusals came from the flips
  // and not from segments that had changed meanwhile.
  WriteAll(snapPath(), good);
  Reopened r(fs, dir);
  EXPECT_FALSE(r.res.dirRebuilt);
}

// Older files: version 2 has no system-record count, version 1 no bounds.
std::string Downgrade(const std::string& v3, std::uint32_t version) {
  // Keeps magic, version, commit sequence and record count (4 + 4 + 8 + 8 = 24 bytes); the
  // system-record count at 24 to 31 is left out, so reading goes on at 32.
  std::string out = v3.substr(0, 24);
  StoreU32(out.data() + 4, version);
  std::size_t p = 32;
  const std::uint32_t segs = LoadU32(v3.data() + p);
  out.append(v3, p, 4);
  p += 4;
  for (std::uint32_t i = 0; i < segs; i++) {
    // Used length, name length and name. The casts keep a length byte above 127 from being
    // sign-extended.
    const std::size_t name = 8 + 2 + (static_cast<unsigned char>(v3[p + 8]) |
                                      static_cast<unsigned char>(v3[p + 9]) << 8);
    // The 32 bytes after the name are the three sequence bounds and the dead bytes. They are
    // skipped in the source even when not copied.
    out.append(v3, p, version >= 2 ? name + 32 : name);
    p += name + 32;
  }
  // Copies the entry count, the entries and the old checksum, which resealing then replaces.
  out.append(v3, p, std::string::npos);
  return Resealed(out);
}

TEST_F(DirSnapshotTest, VersionsOneAndTwoLoadWithRecountedParts) {
  writeWorkload();
  const std::string v3 = ReadAll(snapPath());
  std::vector<std::array<std::uint64_t, 4>> bounds;
  {
    // The bounds as version 3 restores them are the reference: version 1 lacks them, so the load
    // has to work out the same values from the segments.
    Reopened r(fs, dir);
    for (const auto& s : r.s.shard.segs())
      bounds.push_back({s->minSeq(), s->maxSeq(), s->maxSup(),
                        static_cast<std::uint64_t>(s->dead())});
  }
  for (std::uint32_t v : {1u, 2u}) {
    SCOPED_TRACE(v);
    WriteAll(snapPath(), Downgrade(v3, v));
    Reopened r(fs, dir);
    EXPECT_FALSE(r.res.dirRebuilt);
    expectWorkload(r);
    EXPECT_EQ(r.s.shard.sysCount(), 1);
    ASSERT_EQ(r.s.shard.segs().size(), bounds.size());
    for (std::size_t i = 0; i < bounds.size(); i++) {
      const auto& s = r.s.shard.segs()[i];
      EXPECT_EQ((std::array<std::uint64_t, 4>{s->minSeq(), s->maxSeq(), s->maxSup(),
                                              static_cast<std::uint64_t>(s->dead())}),
                bounds[i]);
    }
  }
}

// An append-only shard keeps no key directory, so its snapshot names no
// record; it counts each segment's records instead. A segment deleted or cut
// short since the close has lost what it held less what is left of it; the
// same file without the counts (version 3) loads as before, counting nothing.
TEST_F(DirSnapshotTest, AnAppendOnlyShardCountsTheRecordsOfEachSegment) {
  auto config = [&] {
    ShardConfig c = testing::FileShardConfig(fs, dir);
    c.appendOnly = true;
    return c;
  };
  constexpr int kRecords = 60;
  std::vector<std::uint64_t> held;
  std::vector<std::string> paths;
  {
    Shard sh(config());
    std::unique_lock lock(sh.mu());
    for (int i = 0; i < kRecords; i++) {
      // Every fifth key again: an archive keeps every version.
      const std::string key = "k" + std::to_string(i % 5 == 4 ? 0 : i);
      ASSERT_TRUE(sh.put(kHasher.Hash(key), key, std::string(150, 'v'), i + 1, IdentityCodec(), {}));
      sh.setCommitSeq(i + 1);
    }
    ASSERT_GE(sh.segs().size(), 3u);
    for (const auto& seg : sh.segs()) {
      held.push_back(segmentRecords(*seg));
      paths.push_back(seg->path());
    }
    // The sync runs without the lock, while writing the snapshot needs the caller to hold it.
    lock.unlock();
    ASSERT_TRUE(sh.sync());
    lock.lock();
    writeDirSnapshot(sh, fs, dir.path(), kHasher);
  }
  std::uint64_t all = 0;
  for (const std::uint64_t n : held) all += n;
  ASSERT_EQ(all, std::uint64_t{kRecords});
  const std::string v4 = ReadAll(snapPath());
  {
    auto snap = parseDirSnapshot(v4);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->version, kDirSnapCountedVersion);
    EXPECT_EQ(snap->entries, 0u);
    ASSERT_EQ(snap->segs.size(), held.size());
    for (std::size_t i = 0; i < held.size(); i++) EXPECT_EQ(snap->segs[i].records, held[i]) << i;
  }
  // The counts taken out: a version 3 file of the same shard.
  std::string v3 = v4.substr(0, v4.size() - 4);
  StoreU32(v3.data() + 4, 3);
  for (std::size_t p = 36, i = 0; i < held.size(); i++) {
    // Steps over used length, name length, name and bounds to the segment's 8-byte record count.
    // Once that is erased, p already stands at the next segment entry.
    p += 8 + 2 + (static_cast<unsigned char>(v3[p + 8]) | static_cast<unsigned char>(v3[p + 9]) << 8) + 32;
    v3.erase(p, 8);
  }
  // The four characters only stand where the checksum goes; resealing cuts them off.
  v3 = Resealed(v3 + "0000");
  ASSERT_TRUE(parseDirSnapshot(v3));

  const std::string seg0 = ReadAll(paths[0]), seg1 = ReadAll(paths[1]);
  // Restores both segments first, since the previous call removed one and cut the other, so each
  // version loads from the same damage.
  auto load = [&](const std::string& snapBytes) {
    WriteAll(paths[0], seg0);
    WriteAll(paths[1], seg1);
    WriteAll(snapPath(), snapBytes);
    std::filesystem::remove(paths[0]);
    // The cut must leave at least one whole record and lose at least one, or the bounds checked on
    // lost[1].records would fail.
    std::filesystem::resize_file(paths[1], 200);
    auto sh = std::make_unique<Shard>(config());
    auto r = loadShard(*sh, fs, dir.path(), kHasher,
                       [](std::uint32_t id) { return id == 0 ? IdentityCodec() : nullptr; });
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return std::make_pair(std::move(sh), r ? std::move(*r) : ShardLoadResult{});
  };
  std::int64_t loaded = -1;
  {
    SCOPED_TRACE("version 4");
    auto [sh, res] = load(v4);
    loaded = sh->count();
    ASSERT_EQ(res.lost.size(), 2u);
    EXPECT_EQ(res.lost[0].path, paths[0]);
    EXPECT_EQ(res.lost[0].present, 0u);
    EXPECT_EQ(res.lost[0].held.value_or(0), held[0]);
    EXPECT_EQ(res.lost[0].records, held[0]);
    EXPECT_EQ(res.lost[1].path, paths[1]);
    EXPECT_EQ(res.lost[1].present, 200u);
    EXPECT_EQ(res.lost[1].held.value_or(0), held[1]);
    EXPECT_GT(res.lost[1].records, 0u);
    EXPECT_LT(res.lost[1].records, held[1]);
    // Each of the 60 records is either still counted by the shard or reported lost, none twice.
    EXPECT_EQ(static_cast<std::uint64_t>(sh->count()) + res.lost[0].records + res.lost[1].records,
              std::uint64_t{kRecords});
  }
  {
    SCOPED_TRACE("version 3");
    auto [sh, res] = load(v3);
    ASSERT_EQ(res.lost.size(), 2u);
    // The used lengths still reveal both losses, but with neither counts nor entries there is
    // nothing to say how many records went.
    for (const LostSegment& l : res.lost) {
      EXPECT_FALSE(l.held);
      EXPECT_EQ(l.records, 0u);
    }
    EXPECT_EQ(sh->count(), loaded);
  }
}

TEST_F(DirSnapshotTest, AReapedSegmentOrAnOrphanEntryWritesNoFile) {
  Store w(fs, dir);
  w.put("a", "A");
  ASSERT_TRUE(w.shard.sync());
  std::unique_lock lock(w.shard.mu());
  // Encoding works before the reap, so the refusal after it comes from the reaped segment.
  EXPECT_TRUE(encodeDirSnapshot(w.shard, kHasher));
  ASSERT_TRUE(w.shard.segs()[0]->retire());
  ASSERT_TRUE(w.shard.segs()[0]->reapAndHook());
  EXPECT_FALSE(encodeDirSnapshot(w.shard, kHasher));
  writeDirSnapshot(w.shard, fs, dir.path(), kHasher);
  EXPECT_FALSE(std::filesystem::exists(snapPath()));
  EXPECT_FALSE(std::filesystem::exists(snapPath() + ".tmp"));
}

TEST_F(DirSnapshotTest, AFailedWriteLeavesNoFile) {
  base::FaultFs ffs(fs);
  Store w(ffs, dir);
  w.put("a", "A");
  ASSERT_TRUE(w.shard.sync());
  for (auto op : {base::FaultFs::Op::kWrite, base::FaultFs::Op::kFsync,
                  base::FaultFs::Op::kRename}) {
    // One step fails per round. With a failed rename the temporary file is already written and
    // synced, so the writer has to remove it itself.
    ffs.FailCalls(op, EIO);
    {
      std::unique_lock lock(w.shard.mu());
      writeDirSnapshot(w.shard, ffs, dir.path(), kHasher);
    }
    ffs.Heal();
    EXPECT_FALSE(std::filesystem::exists(snapPath()));
    EXPECT_FALSE(std::filesystem::exists(snapPath() + ".tmp"));
  }
}

TEST_F(DirSnapshotTest, TheRemovalIsMadeDurableBeforeTheShardIsServed) {
  writeWorkload();
  base::FaultFs ffs(fs);
  ffs.FailCalls(base::FaultFs::Op::kSyncDir, EIO);
  {
    // The removal could not be synced: the snapshot might come back after a
    // crash, so it is not used now either.
    Reopened r(ffs, dir);
    EXPECT_EQ(ffs.Calls(base::FaultFs::Op::kSyncDir), 1);
    // The file is gone from the directory by now; it is the failed sync after the unlink that
    // makes the load rebuild.
    EXPECT_EQ(ffs.Calls(base::FaultFs::Op::kUnlink), 1);
    EXPECT_TRUE(r.res.dirRebuilt);
    expectWorkload(r);
  }
  ffs.Heal();
  // Loads without a snapshot and closes, which writes a new one; the load below can use it because
  // its directory sync succeeds.
  writeWorkloadAgain(ffs);
  {
    Reopened r(ffs, dir);
    EXPECT_FALSE(r.res.dirRebuilt);
    EXPECT_FALSE(std::filesystem::exists(snapPath()));
  }
}

}  // namespace
}  // namespace rovel::collections
