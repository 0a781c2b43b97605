/*
 * Exercises a Collection's record operations: single puts, batches, deletes, closing, inheritance
 * from a parent record and the counts that each of these leaves. Records are written as source
 * text, parsed, and then read back through the store. Most tests use the store that Make builds
 * from options alone. The two durability tests place segments in a temporary directory behind a
 * fault-injecting file system, so that unsynced bytes can be dropped or syncs made to fail.
 */
#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/wire/format.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

using testing::TempDir;

std::unique_ptr<Collection> Make(Options o = {}) {
  auto c = Collection::New(std::move(o));
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

// A store whose segments are files in dir through fs.
std::unique_ptr<Collection> MakeDir(base::Fs& fs, const TempDir& dir, Options o = {}) {
  auto c = Make(std::move(o));
  // Both lambdas hold fs and dir by reference, so a test must declare them before the store and
  // let them outlive it. The shard number is copied, as the inner lambda outlives the call that
  // received it.
  c->setSegmentAllocForOpen([&fs, &dir](std::uint32_t shard) {
    return [&fs, &dir, shard](std::uint32_t id, std::uint64_t size,
                              const Codec* codec) -> base::Result<std::shared_ptr<Segment>> {
      // Shard 2 and id 7 give the file name "2-7", so equal ids in different shards do not
      // collide.
      auto seg = Segment::NewMmap(fs, id, size, codec,
                                  dir / (std::to_string(shard) + "-" + std::to_string(id)));
      // Syncing a file does not make its directory entry durable, so the directory is synced
      // before the segment is handed out.
      if (seg) VELMAR_TRY(fs.SyncDir(dir.path()));
      return seg;
    };
  });
  return c;
}

ast::RovelPtr Parse(std::string_view text) {
  auto r = parser::ParseRovel(text);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : nullptr;
}

bool Has(const ast::RovelPtr& r, std::string_view name) {
  for (const auto& a : r->Attributes) {
    if (a->Name == name) return true;
  }
  return false;
}

// Deep(2) parses "[ X = {{1}} ]". The text has to get through the parser, so that the refusal a
// test looks for comes from the store.
ast::RovelPtr Deep(int depth) {
  std::string t = "[ X = ";
  for (int i = 0; i < depth; i++) t += "{";
  t += "1";
  for (int i = 0; i < depth; i++) t += "}";
  return Parse(t + " ]");
}

TEST(RecordOpsTest, PutGetDelete) {
  auto c = Make();
  EXPECT_TRUE(c->Update({}));
  ASSERT_TRUE(c->Put("alice", Parse("[ Owner = \"alice\"; Cpus = 4 ]")));
  auto got = c->Get("alice");
  ASSERT_TRUE(got);
  EXPECT_TRUE(Has(*got, "Owner"));
  EXPECT_TRUE(Has(*got, "Cpus"));
  // Deleting an absent key succeeds and yields false: the outer result tells whether the operation
  // ran, the inner one whether a record was there.
  auto gone = c->Delete("bob");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto del = c->Delete("alice");
  ASSERT_TRUE(del);
  EXPECT_TRUE(*del);
  EXPECT_FALSE(c->Get("alice"));
}

TEST(RecordOpsTest, BatchWithATooDeepRecordWritesNothing) {
  auto c = Make();
  std::vector<AdUpdate> batch{{"a", Parse("[ A = 1 ]")},
                              {"b", Parse("[ B = 1 ]")},
                              {"c", Deep(wire::kMaxDepth + 5)}};
  auto st = c->Update(batch);
  ASSERT_FALSE(st);
  // rfind from position 0 is a prefix test. The 2 is the zero-based place of "c" in the batch.
  EXPECT_EQ(st.error().message().rfind("collections: ad 2: ", 0), 0u) << st.error().message();
  // "a" and "b" are valid and stand ahead of the bad record, so a count of 0 shows the batch is
  // all or nothing.
  EXPECT_EQ(c->StoredLen(), 0);
}

TEST(RecordOpsTest, BatchAcrossShardsKeepsEveryRecord) {
  auto c = Make();
  std::vector<AdUpdate> batch;
  for (int i = 0; i < 100; i++)
    batch.push_back({"job" + std::to_string(i), Parse("[ N = " + std::to_string(i) + " ]")});
  ASSERT_TRUE(c->Update(batch));
  EXPECT_EQ(c->Len(), 100);
  EXPECT_EQ(c->Keys().size(), 100u);
}

TEST(RecordOpsTest, CollectSamplesStopsAtN) {
  auto c = Make();
  for (int i = 0; i < 10; i++) ASSERT_TRUE(c->Put("k" + std::to_string(i), Parse("[ A = 1 ]")));
  EXPECT_EQ(c->CollectSamples(4).size(), 4u);
  EXPECT_EQ(c->CollectSamples(40).size(), 10u);
  for (const auto& s : c->CollectSamples(3)) EXPECT_FALSE(s.empty());
}

TEST(RecordOpsTest, SystemRecordsAreStoredButNotCounted) {
  auto c = Make();
  // The explicit length keeps the leading NUL; built from the bare literal, the key would be
  // empty.
  ASSERT_TRUE(c->Put(std::string("\0sys", 4), Parse("[ A = 1 ]")));
  ASSERT_TRUE(c->Put("user", Parse("[ A = 1 ]")));
  EXPECT_EQ(c->Len(), 1);
  EXPECT_EQ(c->StoredLen(), 2);
  EXPECT_EQ(c->Keys().size(), 2u);
}

TEST(RecordOpsTest, ClosedStoreRefusesPutAndUpdate) {
  auto c = Make();
  ASSERT_TRUE(c->Close());
  EXPECT_TRUE(c->Close());  // again: none
  auto st = c->Put("a", Parse("[ A = 1 ]"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrClosed));
  auto up = c->Update({{"a", Parse("[ A = 1 ]")}});
  ASSERT_FALSE(up);
  EXPECT_TRUE(Is(up.error(), ErrClosed));
  EXPECT_EQ(c->StoredLen(), 0);
}

Options ParentOptions() {
  Options o;
  // The parent is everything before the last slash: "a/b/c" gives "a/b", and "a" has none.
  o.ParentKeyFor = [](std::string_view k) -> std::optional<std::string> {
    auto slash = k.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return std::string(k.substr(0, slash));
  };
  o.IsStructural = [](std::string_view k) { return k.find('/') == std::string_view::npos; };
  o.ParentPrivate = {"Secret"};
  return o;
}

TEST(RecordOpsTest, ChildrenInheritAndDeletingTheLastChildRemovesItsParent) {
  auto c = Make(ParentOptions());
  ASSERT_TRUE(c->Put("a", Parse("[ X = 1; secret = 2; Y = 3 ]")));
  ASSERT_TRUE(c->Put("a/b", Parse("[ Y = 4 ]")));
  ASSERT_TRUE(c->Put("a/c", Parse("[ Z = 5 ]")));
  auto b = c->Get("a/b");
  ASSERT_TRUE(b);
  EXPECT_TRUE(Has(*b, "X"));
  // The parent spells the attribute "secret" while ParentPrivate lists "Secret", so private names
  // must match whatever their case.
  EXPECT_FALSE(Has(*b, "secret"));
  // The child's Y hides the parent's Y = 3; a leaked secret would make this 3.
  EXPECT_EQ((*b)->Attributes.size(), 2u);  // Y of its own, X inherited
  EXPECT_EQ(c->Keys().size(), 2u);           // the structural key is left out
  ASSERT_TRUE(c->Delete("a/b"));
  // "a/c" still needs its parent, so "a" stays until that child goes too.
  EXPECT_TRUE(c->Get("a"));
  ASSERT_TRUE(c->Delete("a/c"));
  EXPECT_FALSE(c->Get("a"));
}

std::string ReadAll(base::Fs& fs, const TempDir& dir) {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    // Files that fs reports as absent are skipped even if the directory lists them.
    if (!fs.Exists(e.path().string())) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

TEST(RecordOpsTest, DirectoryWritesAreDurableWhenTheyReturn) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  {
    auto c = MakeDir(fs, dir);
    ASSERT_TRUE(c->Put("alice", Parse("[ Marker = \"durable-put-marker\" ]")));
    ASSERT_TRUE(c->Update({{"bob", Parse("[ Marker = \"durable-batch-marker\" ]")}}));
  }
  // What was never synced is discarded here, so a marker found below must have reached a sync.
  fs.DropUnsynced();
  const std::string all = ReadAll(fs, dir);
  // The search runs over raw file bytes, so it relies on the records being stored with their
  // strings legible.
  EXPECT_NE(all.find("durable-put-marker"), std::string::npos);
  EXPECT_NE(all.find("durable-batch-marker"), std::string::npos);
}

TEST(RecordOpsTest, WritesAndDeletesReportSyncFailures) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = MakeDir(fs, dir);
  // This put comes before the fault, so the delete has a record to remove and is the first write
  // to meet the failing sync.
  ASSERT_TRUE(c->Put("alice", Parse("[ A = 1 ]")));
  fs.FailCalls(base::FaultFs::Op::kMsync, EIO);
  auto del = c->Delete("alice");
  ASSERT_FALSE(del);
  EXPECT_TRUE(base::IsDurabilityFailure(del.error()));
  ASSERT_TRUE(c->writeError());
  // With syncs working again, the refusals below can only come from the failure the store has
  // kept.
  fs.Heal();
  // The store keeps the failure and refuses further writes.
  EXPECT_FALSE(c->Put("bob", Parse("[ A = 1 ]")));
  EXPECT_FALSE(c->Update({{"carol", Parse("[ A = 1 ]")}}));
}

}  // namespace
}  // namespace rovel::collections
