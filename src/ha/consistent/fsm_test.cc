/*
 * Runs the state machine against a real catalog in a temporary directory, with a file system that
 * can be told to fail. Batches are encoded and applied as entries with rising indexes, then the
 * tables are dumped as text and compared. The cases cover grouping by table, refusals that leave
 * the machine running, failures that halt it, skipping by index, and snapshots carried from one
 * catalog to another.
 */
#include "ha/consistent/fsm.h"

#include <gtest/gtest.h>
extern "C" {
#include <raft.h>
}

#include <cerrno>
#include <fstream>
#include <map>
#include <string>

#include "base/fault_fs.h"
#include "base/temp_dir.h"
#include "ha/consistent/fsm_testing.h"
#include "rovel/db/catalog.h"
#include "rovel/db/txn.h"

namespace consistent {
namespace {

// Members are destroyed in reverse order, so the catalog closes before the file system it uses and
// the directory it lives in. The callbacks made in config() capture this, so a Fixture must
// outlive the FSM built from it.
struct Fixture {
  base::TempDir dir;
  base::FaultFs fs{base::PosixFs()};
  std::unique_ptr<rovel::db::Catalog> cat;
  std::uint64_t index = 0;
  std::optional<base::Error> halted;

  Fixture() { reopen(); }
  void reopen() {
    cat.reset();
    rovel::db::CatalogConfig cc;
    cc.Dir = dir.Join("db");
    cc.Fs = &fs;
    auto c = rovel::db::Catalog::OpenCatalogConfig(cc);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    cat = std::move(*c);
  }
  FSMConfig config() {
    FSMConfig f;
    f.Catalog = cat.get();
    f.DataDir = dir.Join("raft");
    f.EntryIndex = [this] { return index; };
    f.OnHalt = [this](const base::Error& e) { halted = e; };
    f.Fs = &fs;
    return f;
  }
  ApplyOutcome apply(FSM& m, const Batch& b) {
    // Incremented first, so the first entry has index 1; index 0 would be skipped even with
    // SkipThrough at 0.
    ++index;
    auto text = b.Encode();
    EXPECT_TRUE(text.has_value());
    return m.ApplyEntry(*text);
  }
};

TEST(FSMTest, TablesInFirstNamedOrderEachOneTransaction) {
  Fixture f;
  FSM m(f.config());
  Batch b = NewBatch();
  // The two ops for "a" are grouped although one for "b" stands between them: X is set to 1, then
  // to 3, in one commit.
  b.NewRovelIn("a", "k1", "X = 1").NewRovelIn("b", "k1", "Y = 2").SetAttributeIn("a", "k1", "X", "3");
  auto out = f.apply(m, b);
  ASSERT_TRUE(out.has_value());
  if (out->has_value()) ADD_FAILURE() << (*out)->message();
  auto dump = DumpCatalog(*f.cat);
  EXPECT_EQ(dump["a"]["k1"], "X = 3");
  EXPECT_EQ(dump["b"]["k1"], "Y = 2");
}

TEST(FSMTest, RefusalsEveryNodeMeetsAnswerTheEntry) {
  struct Case {
    const char* name;
    std::string data;  // the entry's bytes
    const char* prefix;
  };
  Batch badRecord = NewBatch();
  badRecord.NewRovelIn("a", "k1", "X = 1").NewRovelIn("b", "k2", "[ not a record");
  Batch badExpr = NewBatch();
  badExpr.SetAttributeIn("t", "k", "A", "1 +");
  Batch badKind = NewBatch();
  badKind.NewRovelIn("t", "k", "A = 1");
  badKind.Ops[0].Kind = static_cast<OpKind>(9);
  Batch badWire = NewBatch();
  // The text would parse, but non-empty wire bytes are used in its place, so the refusal comes
  // from the wire decoder.
  badWire.NewRovelWireIn("t", "k", "A = 1", "not wire bytes");
  const Case cases[] = {
      {"not json", "{", "consistent: decoding batch: "},
      {"record does not parse", *badRecord.Encode(), "consistent: apply NewRovel k2: "},
      {"expression does not parse", *badExpr.Encode(), "consistent: apply SetAttribute k.A: "},
      {"unknown kind", *badKind.Encode(), "consistent: unknown op kind 9"},
      {"wire bytes", *badWire.Encode(), "consistent: apply NewRovel k: decoding wire record: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    FSM m(f.config());
    // Raw bytes bypass Fixture::apply, so the index is moved by hand; at 0 the entry would be
    // skipped and answer without an error.
    ++f.index;
    auto out = m.ApplyEntry(c.data);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    ASSERT_TRUE(out->has_value());
    EXPECT_TRUE((*out)->message().starts_with(c.prefix)) << (*out)->message();
    EXPECT_FALSE(m.Halted());
    EXPECT_FALSE(f.halted.has_value());
  }
}

TEST(FSMTest, FailingSecondTableKeepsTheFirst) {
  Fixture f;
  FSM m(f.config());
  Batch b = NewBatch();
  b.NewRovelIn("a", "k1", "X = 1").NewRovelIn("b", "k2", "[ broken");
  auto out = f.apply(m, b);
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->has_value());
  // Table "a" was committed before "b" was tried and stays; the record that failed to parse
  // aborted only the transaction of "b".
  auto dump = DumpCatalog(*f.cat);
  EXPECT_EQ(dump["a"]["k1"], "X = 1");
  EXPECT_TRUE(dump["b"].empty());
  // The machine goes on with the next entry.
  Batch next = NewBatch();
  next.NewRovelIn("b", "k3", "Z = 1");
  auto out2 = f.apply(m, next);
  ASSERT_TRUE(out2.has_value());
  EXPECT_FALSE(out2->has_value());
}

TEST(FSMTest, FailedSyncHaltsAndRefusesLaterEntriesAndSnapshots) {
  Fixture f;
  FSM m(f.config());
  Batch b = NewBatch();
  b.NewRovelIn("a", "k1", "X = 1");
  ASSERT_TRUE(f.apply(m, b).has_value());
  // Both ways of syncing fail, so the test does not depend on which one the store uses.
  f.fs.FailCalls(base::FaultFs::Op::kFsync, EIO);
  f.fs.FailCalls(base::FaultFs::Op::kMsync, EIO);
  auto st = m.Sync();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(m.Halted());
  ASSERT_TRUE(f.halted.has_value());
  EXPECT_TRUE(st.error().message().starts_with("consistent: syncing table \"a\": ")) << st.error().message();
  // The file system works again, yet the refusals below go on: the halt lasts for the life of the
  // object.
  f.fs.Heal();
  auto later = f.apply(m, b);
  EXPECT_FALSE(later.has_value());
  EXPECT_FALSE(m.WriteSnapshot().has_value());
  int zero = 0;
  raft_buffer* bufs = nullptr;
  unsigned n = 0;
  EXPECT_NE(m.Raft()->snapshot(m.Raft(), &bufs, &n), zero);
}

TEST(FSMTest, SkipsEntriesAtOrBelowTheAppliedIndex) {
  Fixture f;
  FSMConfig c = f.config();
  c.SkipThrough = 2;
  FSM m(c);
  Batch b = NewBatch();
  b.NewRovelIn("a", "k", "X = 1");
  ASSERT_TRUE(f.apply(m, b).has_value());  // index 1: skipped
  ASSERT_TRUE(f.apply(m, b).has_value());  // index 2: skipped
  EXPECT_TRUE(DumpCatalog(*f.cat)["a"].empty());
  Batch b3 = NewBatch();
  b3.NewRovelIn("a", "k", "X = 3");
  ASSERT_TRUE(f.apply(m, b3).has_value());
  EXPECT_EQ(DumpCatalog(*f.cat)["a"]["k"], "X = 3");
  EXPECT_EQ(m.LastIndex(), 3u);
}

TEST(FSMTest, SnapshotRestoresEqualContentAndEmptiesTablesItDoesNotName) {
  Fixture src;
  FSM m(src.config());
  Batch b = NewBatch();
  b.NewRovelIn("a", "k1", "X = 1").NewRovelIn("a", "k2", "X = 2").NewRovelIn("b", "k", "Y = 1");
  ASSERT_TRUE(src.apply(m, b).has_value());
  auto path = m.WriteSnapshot();
  ASSERT_TRUE(path.has_value()) << path.error().message();

  Fixture dst;
  FSM d(dst.config());
  Batch other = NewBatch();
  other.NewRovelIn("a", "k9", "X = 9").NewRovelIn("c", "k", "Z = 1");
  ASSERT_TRUE(dst.apply(d, other).has_value());
  // Index 1 in the file is above SkipThrough 0, so the restore runs. It replaces "a", which loses
  // k9, and truncates "c", which the file does not name.
  auto st = d.RestoreFile(*path);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto want = DumpCatalog(*src.cat);
  auto got = DumpCatalog(*dst.cat);
  got.erase("c");  // left in the catalog, but empty
  EXPECT_EQ(got, want);
  EXPECT_TRUE(DumpCatalog(*dst.cat)["c"].empty());
  EXPECT_EQ(d.LastIndex(), 1u);
}

TEST(FSMTest, RestoreAtOrBelowTheAppliedIndexIsSkipped) {
  Fixture src;
  FSM m(src.config());
  Batch b = NewBatch();
  b.NewRovelIn("a", "k", "X = 1");
  ASSERT_TRUE(src.apply(m, b).has_value());
  auto path = m.WriteSnapshot();
  ASSERT_TRUE(path.has_value());

  Fixture dst;
  FSMConfig c = dst.config();
  c.SkipThrough = 5;
  FSM d(c);
  // The file's index 1 is below 5, so success is returned with the catalog untouched.
  ASSERT_TRUE(d.RestoreFile(*path).has_value());
  EXPECT_TRUE(DumpCatalog(*dst.cat)["a"].empty());
}

TEST(FSMTest, DamagedSnapshotHalts) {
  Fixture f;
  FSM m(f.config());
  const std::string path = f.dir.Join("bogus");
  {
    std::ofstream out(path, std::ios::binary);
    // Eight bytes of magic, index 1, then a count of 0xffffffff, or 4294967295, far over the limit
    // of 1048576. The length 20 is given because the first zero byte would otherwise end the
    // string.
    out << std::string("VCFSMSN1\x01\0\0\0\0\0\0\0\xff\xff\xff\xff", 20);
  }
  EXPECT_FALSE(m.RestoreFile(path).has_value());
  EXPECT_TRUE(m.Halted());
}

}  // namespace
}  // namespace consistent
