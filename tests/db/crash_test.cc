// Crash states of a table's own files: the first open of a new encrypted
// table, and then each settings save, run over the fault-injecting file
// system with one kind of call failing from its k-th use on, for every k; the
// crash then keeps only what was made durable. Each state must reopen with
// every acknowledged sealed value readable, and with the settings of before
// the save or of after it.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "base/fs.h"
#include "base/temp_dir.h"
#include "rovel/collections/store/collection.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/parser/parser.h"

namespace rovel::db {
namespace {

using Op = base::FaultFs::Op;

constexpr Op kCutOps[] = {Op::kOpen, Op::kWrite, Op::kFsync, Op::kRename, Op::kSyncDir,
                          Op::kMsync, Op::kTruncate, Op::kFallocate};

std::shared_ptr<const std::vector<crypt::KEK>> poolKeys() {
  auto v = std::make_shared<std::vector<crypt::KEK>>();
  v->push_back({"pool-1", crypt::Secret("first pool key material")});
  v->push_back({"pool-2", crypt::Secret("second pool key material")});
  return v;
}

TableConfig config(const std::string& dir, base::Fs* fs) {
  TableConfig c;
  c.Dir = dir;
  c.Fs = fs;
  c.PoolKeys = poolKeys();
  c.EncAttrs = {"Secret"};
  return c;
}

ast::RovelPtr record(int i) {
  return *parser::ParseRovel("[ Owner = \"alice\"; Secret = \"s" + std::to_string(i) + "\" ]");
}

// Reopens dir on the real file system and checks what a crash must keep.
void checkReopen(const std::string& dir, const std::vector<int>& acked, const NameList& hotBefore,
                 const NameList& hotAfter, const std::string& what) {
  auto db = DB::OpenConfig(config(dir, nullptr));
  ASSERT_TRUE(db.has_value()) << what << ": " << db.error().message();
  auto tx = (*db)->Begin();
  for (int i : acked) {
    auto v = tx->LookupAttr("k" + std::to_string(i), "Secret");
    ASSERT_TRUE(v.has_value()) << what << ": key " << i;
    EXPECT_EQ(*v, "\"s" + std::to_string(i) + "\"") << what;
  }
  auto enc = (*db)->store().EncryptedAttrNames();
  EXPECT_EQ(enc, NameList{"secret"}) << what;
  auto hot = (*db)->HotAttrs();
  EXPECT_TRUE(hot == hotBefore || hot == hotAfter) << what << ": " << hot.size();
  ASSERT_TRUE((*db)->Close().has_value());
}

// How many calls of each kind a clean run of step makes.
template <typename Step>
std::vector<int> countCalls(Step step) {
  base::TempDir root;
  base::FaultFs ffs(base::PosixFs());
  step(root.Join("t"), ffs);
  std::vector<int> n;
  for (Op op : kCutOps) n.push_back(ffs.Calls(op));
  return n;
}

TEST(TableCrash, FirstOpenCutAtEveryStep) {
  auto step = [](const std::string& dir, base::FaultFs& ffs, std::vector<int>* acked = nullptr) {
    auto db = DB::OpenConfig(config(dir, &ffs));
    if (!db) return;
    if ((*db)->Put("k1", record(1)).has_value() && acked) acked->push_back(1);
    (void)(*db)->Close();
  };
  auto counts = countCalls([&](const std::string& d, base::FaultFs& f) { step(d, f); });
  int runs = 0;
  for (std::size_t o = 0; o < std::size(kCutOps); o++) {
    for (int k = 0; k <= counts[o]; k++) {
      base::TempDir root;
      const std::string dir = root.Join("t");
      std::vector<int> acked;
      {
        base::FaultFs ffs(base::PosixFs());
        ffs.FailCalls(kCutOps[o], EIO, k);
        step(dir, ffs, &acked);
        ffs.Heal();
        ffs.DropUnsynced();
      }
      checkReopen(dir, acked, {}, {}, "open cut at call " + std::to_string(k) + " of kind " + std::to_string(o));
      runs++;
    }
  }
  EXPECT_GT(runs, 20);
}

TEST(TableCrash, SettingsSaveCutAtEveryStep) {
  // A table with one sealed record and a saved hot list, made cleanly.
  auto prepare = [](const std::string& dir) {
    auto db = DB::OpenConfig(config(dir, nullptr));
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->Put("k1", record(1)).has_value());
    (void)(*db)->AddHotAttrs({"Owner"});
    ASSERT_TRUE((*db)->Close().has_value());
  };
  auto save = [](const std::string& dir, base::FaultFs& ffs, int cutOp, int k) {
    auto db = DB::OpenConfig(config(dir, &ffs));
    ASSERT_TRUE(db.has_value());
    if (cutOp >= 0) ffs.FailCalls(kCutOps[cutOp], EIO, k);
    (void)(*db)->AddHotAttrs({"Cmd"});
    (*db).reset();
  };
  std::vector<int> counts;
  {
    base::TempDir root;
    prepare(root.Join("t"));
    base::FaultFs ffs(base::PosixFs());
    auto db = DB::OpenConfig(config(root.Join("t"), &ffs));
    ASSERT_TRUE(db.has_value());
    std::vector<int> before;
    for (Op op : kCutOps) before.push_back(ffs.Calls(op));
    (void)(*db)->AddHotAttrs({"Cmd"});
    (*db).reset();
    for (std::size_t o = 0; o < std::size(kCutOps); o++) counts.push_back(ffs.Calls(kCutOps[o]) - before[o]);
  }
  int runs = 0;
  for (std::size_t o = 0; o < std::size(kCutOps); o++) {
    for (int k = 0; k <= counts[o]; k++) {
      base::TempDir root;
      const std::string dir = root.Join("t");
      prepare(dir);
      {
        base::FaultFs ffs(base::PosixFs());
        save(dir, ffs, static_cast<int>(o), k);
        ffs.Heal();
        ffs.DropUnsynced();
      }
      checkReopen(dir, {1}, {"Owner"}, {"Owner", "Cmd"},
                  "save cut at call " + std::to_string(k) + " of kind " + std::to_string(o));
      runs++;
    }
  }
  EXPECT_GT(runs, 10);
}

TEST(TableCrash, FailedSyncOfDurableCommitIsReported) {
  base::TempDir root;
  base::FaultFs ffs(base::PosixFs());
  auto db = DB::OpenConfig(config(root.Join("t"), &ffs));
  ASSERT_TRUE(db.has_value());
  ffs.FailCalls(Op::kMsync, EIO);
  ffs.FailCalls(Op::kFsync, EIO);
  auto st = (*db)->Put("k1", record(1));
  ASSERT_FALSE(st.has_value()) << "a write that did not reach stable storage is not acknowledged";
  EXPECT_TRUE(base::IsDurabilityFailure(st.error())) << st.error().message();
  ffs.Heal();
  (*db).reset();
}

}  // namespace
}  // namespace rovel::db
