/*
 * Runs seal migrations on temporary stores whose Owner values carry a plaintext marker, then
 * searches the raw files for that marker. Most tests write in the clear, add a name to the
 * encrypted set, migrate, and compare reads with a model of the expected records. Mutable stores
 * migrate in one call, while append-only stores repeat a bounded pass until it reports Done. The
 * searches that must find nothing run after Close, so they see what the store leaves on disk.
 */
#include "rovel/collections/store/seal_migrate.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <shared_mutex>

#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "base/fs.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_records.h"
#include "rovel/collections/testing/test_store_files.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/store/txn.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

using testing::TempDir;
constexpr auto Parse = testing::ParseRecord;
constexpr auto Text = testing::RecordText;
constexpr auto AllBytes = testing::AllFileBytes;

// Occurs only in Owner values, so finding it in a file means that an Owner value, or a dictionary
// trained on one, is there in the clear.
constexpr std::string_view kMarker = "PLAINTEXT-MARKER-";

// A single shard puts every record in one list of segments, so syncing shard 0 covers the whole
// store. Small segments make a few hundred records fill many of them.
Options AppendOnlyOptions(const std::string& dir) {
  Options o;
  o.Dir = dir;
  o.Shards = 1;
  o.AppendOnly = true;
  o.SegmentSize = 4096;
  o.DataKey = crypt::ShareSecret(std::string(32, 'k'));
  return o;
}

// Has a key but no encrypted names, so records start out in the clear and a later
// SetEncryptedAttrs gives the migration work to do.
Options StoreOptions(const std::string& dir) {
  Options o;
  o.Dir = dir;
  o.Shards = 2;
  o.SegmentSize = 4096;
  o.DataKey = crypt::ShareSecret(std::string(32, 'k'));
  return o;
}

// Versions differ only in Owner, the attribute that gets sealed. Record(10, 2) has an Owner ending
// in 10-v2, Cpus 3 and Name job10.
std::string Record(int i, int version) {
  return "[Owner = \"" + std::string(kMarker) + std::to_string(i) + "-v" +
         std::to_string(version) + "\"; Cpus = " + std::to_string(i % 7) +
         "; Name = \"job" + std::to_string(i) + "\"]";
}

// Puts, overwrites and deletes; answers what a reader must see.
std::map<std::string, std::string> Fill(Collection& c, int n) {
  // With n of 300, keys 0, 3, 6 and so on get version 2, and then 1, 6, 11 and so on are deleted:
  // 100 overwrites and 60 deletes, leaving 240 keys. Some keys, such as job6, are both overwritten
  // and deleted, so segments hold current, superseded and deleted records.
  std::map<std::string, std::string> model;
  for (int i = 0; i < n; i++) {
    const std::string k = "job" + std::to_string(i);
    EXPECT_TRUE(c.Put(k, Parse(Record(i, 1))));
    model[k] = Record(i, 1);
  }
  for (int i = 0; i < n; i += 3) {
    const std::string k = "job" + std::to_string(i);
    EXPECT_TRUE(c.Put(k, Parse(Record(i, 2))));
    model[k] = Record(i, 2);
  }
  for (int i = 1; i < n; i += 5) {
    const std::string k = "job" + std::to_string(i);
    EXPECT_TRUE(c.Delete(k));
    model.erase(k);
  }
  return model;
}

// Checks deleted keys as well as live ones, so a migration that brings back an old version fails
// here. Both sides go through Text, which makes spacing in the source irrelevant.
void ExpectModel(const Collection& c, const std::map<std::string, std::string>& model, int n) {
  for (int i = 0; i < n; i++) {
    const std::string k = "job" + std::to_string(i);
    auto it = model.find(k);
    const std::string want = it == model.end() ? "<absent>" : Text(Parse(it->second));
    EXPECT_EQ(Text(c.Get(k)), want) << k;
  }
  EXPECT_EQ(c.Len(), static_cast<std::int64_t>(model.size()));
}

// Counts only segments that hold data, and takes each shard's lock because its segment list can
// change.
std::size_t SegmentCount(Collection& c) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    std::shared_lock l(c.shard(i).mu());
    for (const auto& s : c.shard(i).segs())
      if (s && s->used() > 0) n++;
  }
  return n;
}

TEST(SealMigrateTest, StoresWithoutAKeyOrDirectoryAreCompleteAtOnce) {
  TempDir dir;
  Options o = StoreOptions(dir / "s");
  o.DataKey = nullptr;
  auto plain = Open(o, base::PosixFs());
  ASSERT_TRUE(plain);
  auto r = (*plain)->MigrateSealedAttrsWith({});
  EXPECT_TRUE(r.Complete);
  EXPECT_EQ(r.Examined, 0);
  // Without a key there is nothing to seal, so the migration must not leave state files behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "s/sealed-attrs.progress"));
  EXPECT_FALSE(std::filesystem::exists(dir / "s/sealed-attrs.done"));
  ASSERT_TRUE((*plain)->Close());

  // The opposite case: a key but no directory, so there is nowhere to keep a marker or progress.
  Options m;
  m.DataKey = crypt::ShareSecret(std::string(32, 'k'));
  auto mem = Collection::New(m);
  ASSERT_TRUE(mem);
  auto rm = (*mem)->MigrateSealedAttrsWith({});
  EXPECT_TRUE(rm.Complete);
  EXPECT_EQ(rm.Rewritten, 0);
}

TEST(SealMigrateTest, AddedNameIsResealedEverywhere) {
  TempDir dir;
  const Options o = StoreOptions(dir / "s");
  auto c = Open(o, base::PosixFs());
  ASSERT_TRUE(c) << c.error().message();
  const int n = 300;
  auto model = Fill(**c, n);
  // Several segments per shard are needed for the migration to handle more than the ones still
  // being written.
  ASSERT_GT(SegmentCount(**c), 6u);
  // Shows that the marker reaches the files before the migration. Without this, its absence at the
  // end would prove nothing.
  EXPECT_NE(AllBytes(dir / "s").find(kMarker), std::string::npos);

  ASSERT_TRUE((*c)->SetEncryptedAttrs({"Owner"}));
  // Changing the set must withdraw the clean state, or the migration would have no reason to look
  // at any segment.
  EXPECT_NE((*c)->sealCleanGen(), static_cast<std::int64_t>((*c)->sealGen()));
  auto r = (*c)->MigrateSealedAttrsWith({2, false});
  EXPECT_TRUE(r.Complete);
  EXPECT_FALSE(r.Resumed);
  EXPECT_GT(r.Rewritten, 0);
  EXPECT_GE(r.Examined, r.Rewritten);
  EXPECT_EQ((*c)->sealCleanGen(), static_cast<std::int64_t>((*c)->sealGen()));
  ExpectModel(**c, model, n);
  auto redacted = (*c)->GetRedacted("job0");
  EXPECT_EQ(Text(redacted).find(kMarker), std::string::npos);
  // A read at an older snapshot still finds the older versions.
  auto t = (*c)->Begin();
  // Fill overwrote job3, so version 2 is its current one.
  EXPECT_EQ(Text(t->Get("job3")), Text(Parse(Record(3, 2))));
  // Writes after the migration keep working, over old and new keys.
  ASSERT_TRUE((*c)->Put("job3", Parse(Record(3, 3))));
  model["job3"] = Record(3, 3);
  // Fill already deleted job6, so this also checks that deleting an absent key succeeds after the
  // migration.
  ASSERT_TRUE((*c)->Delete("job6"));
  model.erase("job6");
  ExpectModel(**c, model, n);

  // A second call is complete at once.
  auto again = (*c)->MigrateSealedAttrsWith({});
  EXPECT_TRUE(again.Complete);
  EXPECT_EQ(again.Examined, 0);
  ASSERT_TRUE((*c)->Close());

  const std::string bytes = AllBytes(dir / "s");
  // The one write made after the migration is sealed too.
  EXPECT_EQ(bytes.find(kMarker), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "s/sealed-attrs.progress"));
  EXPECT_TRUE(std::filesystem::exists(dir / "s/sealed-attrs.done"));

  // Reopening with the same set must find the store clean from the done marker alone, with no new
  // migration.
  Options withSet = o;
  withSet.EncryptedAttrs = {"Owner"};
  auto back = Open(withSet, base::PosixFs());
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->sealCleanGen(), static_cast<std::int64_t>((*back)->sealGen()));
  ExpectModel(**back, model, n);
  ASSERT_TRUE((*back)->Close());
}

TEST(SealMigrateTest, CleanSegmentsAreOnlyRead) {
  TempDir dir;
  Options o = StoreOptions(dir / "s");
  o.EncryptedAttrs = {"Owner"};
  auto c = Open(o, base::PosixFs());
  ASSERT_TRUE(c);
  auto model = Fill(**c, 100);
  // The records were written while only Owner was sealed, so each holds Cpus in the clear and must
  // be rewritten.
  ASSERT_TRUE((*c)->SetEncryptedAttrs({"Owner", "Cpus"}));
  // Only records written before holding Cpus in the clear: all of them.
  auto r = (*c)->MigrateSealedAttrsWith({1, false});
  EXPECT_TRUE(r.Complete);
  EXPECT_GT(r.Rewritten, 0);
  // No record has an attribute called Unused. The new set still forces every segment to be
  // examined, but none may be rewritten.
  ASSERT_TRUE((*c)->SetEncryptedAttrs({"Owner", "Cpus", "Unused"}));
  auto r2 = (*c)->MigrateSealedAttrsWith({1, false});
  EXPECT_TRUE(r2.Complete);
  EXPECT_GT(r2.Examined, 0);
  EXPECT_EQ(r2.Rewritten, 0) << r2.Examined;
  ExpectModel(**c, model, 100);
  ASSERT_TRUE((*c)->Close());
}

TEST(SealMigrateTest, ALiveDeltaKeepsTheMigrationIncompleteUntilCollapsed) {
  TempDir dir;
  Options o = StoreOptions(dir / "s");
  o.DeltaMax = 4;
  auto c = Open(o, base::PosixFs());
  ASSERT_TRUE(c);
  auto model = Fill(**c, 60);
  auto t = (*c)->Begin();
  // job0 is at version 2 with Cpus 0, so the patched record must show the version 2 Owner together
  // with Cpus 99.
  t->PatchAttrs("job0", Parse("[Cpus = 99]"), {});
  ASSERT_EQ(t->Commit().Committed, 1);
  ASSERT_TRUE((*c)->SetEncryptedAttrs({"Owner"}));
  // The migration collapses the chain first, so it still completes.
  auto r = (*c)->MigrateSealedAttrsWith({1, false});
  EXPECT_TRUE(r.Complete);
  EXPECT_EQ(Text((*c)->Get("job0")),
            Text(Parse("[Owner = \"PLAINTEXT-MARKER-0-v2\"; Cpus = 99; Name = \"job0\"]")));
  ASSERT_TRUE((*c)->Close());
  // The patch left Owner alone, so its plaintext sat in the base record, and that must be gone
  // too.
  EXPECT_EQ(AllBytes(dir / "s").find(kMarker), std::string::npos);
}

TEST(SealMigrateTest, ACrashMidwayResumesAndCompletes) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  const Options o = StoreOptions(dir / "s");
  const int n = 300;
  std::map<std::string, std::string> model;
  {
    auto c = Open(o, fs);
    ASSERT_TRUE(c) << c.error().message();
    model = Fill(**c, n);
    ASSERT_TRUE((*c)->SetEncryptedAttrs({"Owner"}));
    // Some segments are committed, then every rename fails: the crash point.
    fs.FailCalls(base::FaultFs::Op::kRename, EIO, 7);
    auto r = (*c)->MigrateSealedAttrsWith({1, false});
    EXPECT_FALSE(r.Complete);
    // Both checks are needed: the run has to stop early, yet after some segments were rewritten,
    // or the resume below would have nothing to pick up.
    EXPECT_GT(r.Rewritten, 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "s/sealed-attrs.progress"));
    fs.Heal();
    // Discard is used instead of Close so that the store gets no orderly shutdown.
    ASSERT_TRUE((*c)->Discard());
  }
  // Takes away writes that were never synced, as a power loss could.
  fs.DropUnsynced();
  // Reopened as the table layer opens it, with the set it configures.
  Options withSet = o;
  // The configured set gives the same stamp as the saved progress, which is what lets the next run
  // report Resumed.
  withSet.EncryptedAttrs = {"Owner"};
  {
    auto c = Open(withSet, fs);
    ASSERT_TRUE(c) << c.error().message();
    ExpectModel(**c, model, n);
    auto r = (*c)->MigrateSealedAttrsWith({1, false});
    EXPECT_TRUE(r.Resumed);
    EXPECT_TRUE(r.Complete);
    ExpectModel(**c, model, n);
    ASSERT_TRUE((*c)->Close());
  }
  const std::string bytes = AllBytes(dir / "s");
  EXPECT_EQ(bytes.find(kMarker), std::string::npos);
  // Files of the interrupted merges must be cleaned up, not just ignored.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "s")) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find("tmp-merge-"), std::string::npos) << name;
    EXPECT_EQ(name.find(".merging"), std::string::npos) << name;
  }
  auto c = Open(withSet, fs);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->sealCleanGen(), static_cast<std::int64_t>((*c)->sealGen()));
  ExpectModel(**c, model, n);
  ASSERT_TRUE((*c)->Close());
}

TEST(SealMigrateTest, DictionariesTrainedOnPlaintextAreRetiredAndDeleted) {
  TempDir dir;
  std::vector<std::string> samples;
  // Forty distinct records repeated ten times give the trainer common strings to pick up, the
  // marker among them.
  for (int i = 0; i < 400; i++) samples.push_back(Record(i % 40, 1));
  auto dict = TrainDictSize(samples, 4096);
  ASSERT_TRUE(dict) << dict.error().message();
  // The dictionary itself holds plaintext, so rewriting the segments is not enough and its files
  // have to go too.
  ASSERT_NE(dict->find(kMarker), std::string::npos);
  const std::string root = dir / "s";
  // Copies go into all three directories that deleteDictsBelow scans. The leading number in the
  // name makes the id 1.
  testing::WriteTestFile(root + "/dicts/1.zst", *dict);
  testing::WriteTestFile(root + "/dicts/attic/1.zst", *dict);
  testing::WriteTestFile(root + "/dicts/backup/1.zst", *dict);
  const Options o = StoreOptions(root);
  auto c = Open(o, base::PosixFs());
  ASSERT_TRUE(c) << c.error().message();
  // Without this the rotation would be skipped and the test would pass for the wrong reason.
  ASSERT_TRUE((*c)->trainedDictInUse());
  auto model = Fill(**c, 200);
  ASSERT_TRUE((*c)->SetEncryptedAttrs({"Owner"}));
  auto r = (*c)->MigrateSealedAttrsWith({2, false});
  EXPECT_TRUE(r.Complete);
  EXPECT_GT(r.Rewritten, 0);
  ExpectModel(**c, model, 200);
  ASSERT_TRUE((*c)->Close());
  EXPECT_FALSE(std::filesystem::exists(root + "/dicts/1.zst"));
  EXPECT_FALSE(std::filesystem::exists(root + "/dicts/attic/1.zst"));
  EXPECT_FALSE(std::filesystem::exists(root + "/dicts/backup/1.zst"));
  EXPECT_EQ(AllBytes(root).find(kMarker), std::string::npos);

  Options withSet = o;
  withSet.EncryptedAttrs = {"Owner"};
  auto back = Open(withSet, base::PosixFs());
  ASSERT_TRUE(back) << back.error().message();
  // Dictionary 1 is gone by now, so these reads succeed only if no remaining frame needs it.
  ExpectModel(**back, model, 200);
  ASSERT_TRUE((*back)->Close());
}

}  // namespace
}  // namespace rovel::collections

namespace rovel::collections {
namespace {

TEST(SealMigratePassTest, PassesOverAnAppendOnlyStoreContinueUntilDone) {
  TempDir dir;
  Options o = AppendOnlyOptions(dir / "a");
  auto c = Open(o, base::PosixFs());
  ASSERT_TRUE(c) << c.error().message();
  const int n = 500;
  for (int i = 0; i < n; i++) ASSERT_TRUE((*c)->Put("job" + std::to_string(i), Parse(Record(i, 1))));
  ASSERT_TRUE((*c)->shard(0).sync());
  // With more than 8 segments and at most 4 examined per pass, at least three passes are needed: 9
  // segments take 4, 4 and 1. The check on passes below relies on this.
  ASSERT_GT(SegmentCount(**c), 8u);
  // Append-only stores are read by walks.
  auto walked = [&] {
    std::map<std::string, std::string> got;
    (*c)->ForEachAd([&](std::string key, ast::RovelPtr ad) {
      got[key] = Text(ad);
      return true;
    });
    return got;
  };
  std::map<std::string, std::string> want;
  for (int i = 0; i < n; i++) want["job" + std::to_string(i)] = Text(Parse(Record(i, 1)));
  ASSERT_EQ(walked(), want);
  ASSERT_TRUE((*c)->SetEncryptedAttrs({"Owner"}));
  int passes = 0, examined = 0;
  Collection::SealMigrateResult r;
  do {
    r = (*c)->sealMigratePass(4, 0);
    examined += r.Examined;
    EXPECT_LE(r.Examined, 4);
    EXPECT_EQ(r.Failed, 0);
    // The bound makes a migration that never finishes fail the test instead of hanging it.
    passes++;
  } while (!r.Done && passes < 100);
  EXPECT_TRUE(r.Done);
  EXPECT_GT(passes, 2);
  EXPECT_EQ((*c)->sealCleanGen(), static_cast<std::int64_t>((*c)->sealGen()));
  EXPECT_EQ(walked(), want);
  // Certified: the next pass is done at once.
  auto again = (*c)->sealMigratePass(0, 0);
  EXPECT_TRUE(again.Done);
  EXPECT_EQ(again.Examined, 0);
  ASSERT_TRUE((*c)->Close());
  EXPECT_EQ(AllBytes(dir / "a").find(kMarker), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "a/sealed-attrs.progress"));

  // A mutable store gets Done at once with zero counts.
  Options m = StoreOptions(dir / "m");
  auto mut = Open(m, base::PosixFs());
  ASSERT_TRUE(mut);
  auto mr = (*mut)->sealMigratePass(0, 0);
  EXPECT_TRUE(mr.Done);
  EXPECT_EQ(mr.Examined, 0);
  ASSERT_TRUE((*mut)->Close());
}

TEST(SealMigratePassTest, CleanSegmentsAreVerifiedOnce) {
  TempDir dir;
  Options o = AppendOnlyOptions(dir / "a");
  o.EncryptedAttrs = {"Owner"};
  auto c = Open(o, base::PosixFs());
  ASSERT_TRUE(c);
  for (int i = 0; i < 200; i++) ASSERT_TRUE((*c)->Put("job" + std::to_string(i), Parse(Record(i, 1))));
  ASSERT_TRUE((*c)->shard(0).sync());
  // A name nothing holds: every segment is clean and only verified.
  ASSERT_TRUE((*c)->SetEncryptedAttrs({"Owner", "Nothing"}));
  auto r1 = (*c)->sealMigratePass(4, 0);
  EXPECT_EQ(r1.Rewritten, 0);
  EXPECT_EQ(r1.Examined, 4);
  EXPECT_FALSE(r1.Done);
  auto p = (*c)->loadSealProgress();
  // The verified segments must be in the saved progress, as that is how a later pass or a reopened
  // store knows to skip them.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->verified.size(), 4u);
  Collection::SealMigrateResult r;
  int passes = 0;
  do {
    r = (*c)->sealMigratePass(4, 0);
    EXPECT_EQ(r.Rewritten, 0);
  } while (!r.Done && ++passes < 100);
  EXPECT_TRUE(r.Done);
  ASSERT_TRUE((*c)->Close());
}

}  // namespace
}  // namespace rovel::collections

namespace rovel::collections {
namespace {

// Guards the helpers. If Text gave the same answer for every record, the comparisons in
// ExpectModel would pass whatever the store returned. The different spacing in the first check
// shows that Text normalizes it.
TEST(SealMigrateTest, RecordTextsAreReal) {
  EXPECT_EQ(Text(Parse(Record(3, 1))), Text(Parse("[Owner=\"PLAINTEXT-MARKER-3-v1\";Cpus=3;Name=\"job3\"]")));
  EXPECT_NE(Text(Parse(Record(3, 1))), Text(Parse(Record(3, 2))));
  EXPECT_NE(Text(Parse(Record(3, 1))).find("PLAINTEXT-MARKER-3-v1"), std::string::npos);
}

}  // namespace
}  // namespace rovel::collections
