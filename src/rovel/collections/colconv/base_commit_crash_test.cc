// Crash states of a base-schema change: a required attribute is added and
// the schema rebuilt (its commit, then the conversion of the sealed
// segments onto it). At every rename, unlink and directory sync the durable
// image of the store is taken, as a crash at that instant would leave it,
// and reopened: the committed schema is the old one or the new one, never a
// torn file, and every record reads back as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/fault_fs.h"
#include "base/temp_dir.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/testing/canon_record.h"
#include "rovel/collections/testing/imaging_fs.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {
namespace {

using testing::ParseAd;

constexpr int kRecords = 240;

Options CrashOptions(const std::string& dir) {
  Options o;
  o.Shards = 2;
  o.SegmentSize = 8192;
  o.Dir = dir;
  return o;
}

std::string JobText(int i) {
  std::string t = "[ Owner = \"" + std::string(i % 3 ? "alice" : "bob") + "\"; Cpus = " + std::to_string(i % 16) +
                  "; Memory = " + std::to_string(1000 * (i % 50)) + "; Seq = " + std::to_string(i) + "; Pad = \"" +
                  std::string(60, 'p') + "\"";
  if (i % 2 == 0) t += "; Rare = " + std::to_string(i);
  return t + " ]";
}

std::map<std::string, std::string> Read(const Collection& c) {
  std::map<std::string, std::string> v;
  for (int i = 0; i < kRecords; i++) {
    const std::string k = "k" + std::to_string(i);
    if (auto ad = c.Get(k)) v[k] = testing::CanonRecord(**ad);
  }
  return v;
}

// The installed schema by names, so that stores with other ids compare.
std::string Layout(const Collection& c) {
  auto st = c.schemaScanNow();
  if (st == nullptr || st->schema == nullptr) return "none";
  std::string out;
  for (const adField& f : st->schema->fields) {
    out += std::string(c.internTable().Name(f.id).first) + ":" + std::to_string(f.kind) + ":" +
           std::to_string(f.width) + (f.isUnsigned ? "u" : "") + ";";
  }
  return out;
}

TEST(BaseSchemaCrash, EveryCutOfAChangeLoadsTheOldOrTheNewSchema) {
  base::TempDir root;
  const std::string dir = root.Join("live");
  base::FaultFs fault(base::PosixFs());
  testing::imagingFs fs(fault);
  auto opened = Open(CrashOptions(dir), fs);
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<Collection> c = std::move(*opened);
  for (int i = 0; i < kRecords; i++) ASSERT_TRUE(c->Put("k" + std::to_string(i), ParseAd(JobText(i))));
  ASSERT_TRUE(c->BuildAndEnableSchemaScan(1000, 2));
  const std::string oldLayout = Layout(*c);
  const auto want = Read(*c);
  ASSERT_EQ(want.size(), static_cast<std::size_t>(kRecords));

  std::mutex mu;
  std::vector<testing::crashFiles> images;  // guarded by mu
  constexpr std::size_t kMaxImages = 400;
  fs.setHook([&] {
    std::lock_guard l(mu);
    if (images.size() < kMaxImages) images.push_back(testing::takeCrashFiles(fault));
  });
  ASSERT_TRUE(c->AddSchemaRequireAttrs({"Rare"}));
  ASSERT_TRUE(c->ReschemaScan(1000, 2));
  fs.setHook(nullptr);
  const std::string newLayout = Layout(*c);
  ASSERT_NE(oldLayout, newLayout);
  ASSERT_NE(newLayout.find("Rare:"), std::string::npos);
  ASSERT_TRUE(c->Close());
  c.reset();
  ASSERT_GT(images.size(), 2u);

  int sawOld = 0, sawNew = 0;
  for (std::size_t i = 0; i < images.size(); i++) {
    const std::string copy = root.Join("crash" + std::to_string(i));
    ASSERT_TRUE(testing::writeCrashImage(dir, copy, images[i]));
    auto r = Open(CrashOptions(copy), base::PosixFs());
    ASSERT_TRUE(r) << "image " << i << ": " << r.error().message();
    std::unique_ptr<Collection> got = std::move(*r);
    ASSERT_TRUE(readBaseSchemaFile(base::PosixFs(), copy)) << "image " << i << ": the file is torn or gone";
    got->adoptPersistedSchemaScan();
    EXPECT_TRUE(got->baseCommitted()) << "image " << i;
    const std::string layout = Layout(*got);
    if (layout == oldLayout) {
      sawOld++;
    } else if (layout == newLayout) {
      sawNew++;
    } else {
      ADD_FAILURE() << "image " << i << " loads " << layout;
    }
    EXPECT_EQ(Read(*got), want) << "image " << i;
    ASSERT_TRUE(got->Close());
    got.reset();
    std::filesystem::remove_all(copy);
  }
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
}

}  // namespace
}  // namespace rovel::collections
