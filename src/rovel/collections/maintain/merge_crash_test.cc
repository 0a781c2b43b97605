// Crash states of an append-only store under merging: a plain and a
// deferred appender write keyed records while merge passes run beside them,
// first by rows and, once the columnar mode is on, into columnar segments.
// At every rename, unlink and directory sync the durable image of the files
// is taken, as a crash at that instant would leave it, and reopened: every
// record acknowledged before the instant is there exactly once, the count
// equals what is read, and every record's key is found. A merge that came
// back half done would show as a record twice or one missing.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "base/temp_dir.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/seal_migrate.h"
#include "rovel/collections/testing/archive_options.h"
#include "rovel/collections/testing/imaging_fs.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

using testing::imagingFs;

struct crashImage {
  std::set<std::int64_t> durable;  // ids acknowledged before it
  testing::crashFiles files;
};

ast::RovelPtr jobRec(std::int64_t id) {
  return *parser::ParseRovel(fmt::format("[ Id = {}; Owner = \"{}\"; Cpus = {}; Pad = \"{}\" ]", id,
                                         id % 2 ? "alice" : "bob", id % 5, std::string(110, 'p')));
}

std::string keyOf(std::int64_t id) { return fmt::format("job{:05}", id); }

Options archiveOptions(const std::string& dir) { return testing::smallArchiveOptions(dir, "Id"); }

MergeOptions mergeOptions() {
  return MergeOptions{.TargetSegmentBytes = -1, .TargetSegments = 3, .MinMergeBytes = 12 << 10, .MaxRun = 6,
                      .KeepRecent = 1, .MaxMerges = 3}
      .withDefaults();
}

// The keys of the records in the store's sealed segments.
std::vector<std::string> sealedKeys(const Collection& c) {
  std::vector<std::string> keys;
  const Shard& sh = c.shard(0);
  std::shared_lock l(sh.mu());
  for (const auto& seg : sh.segs()) {
    if (!seg || seg == sh.act()) continue;
    const std::string_view arena(seg->data(), seg->used());
    walkSegFrames(*seg, seg->used(), [&](std::uint32_t off, std::uint32_t, std::uint32_t flags) {
      if (flags & kFlagNotData) return true;
      if (auto key = recKey(arena, off)) keys.emplace_back(*key);
      return true;
    });
  }
  return keys;
}

TEST(MergeCrash, EveryAcknowledgedAppendIsThereOnceAfterACrashAnywhere) {
  base::TempDir root;
  const std::string dir = root.Join("live");
  base::FaultFs fault(base::PosixFs());
  imagingFs fs(fault);
  auto opened = Open(archiveOptions(dir), fs);
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<Collection> c = std::move(*opened);

  std::mutex ackMu;
  std::set<std::int64_t> acked;  // guarded by ackMu
  std::vector<crashImage> images;
  constexpr std::size_t kMaxImages = 600;
  std::atomic<int> calls{0};
  fs.setHook([&] {
    if (calls.fetch_add(1) % 2 != 0) return;
    crashImage img;
    {
      std::lock_guard l(ackMu);
      if (images.size() >= kMaxImages) return;
      img.durable = acked;
    }
    img.files = testing::takeCrashFiles(fault);
    std::lock_guard l(ackMu);
    if (images.size() < kMaxImages) images.push_back(std::move(img));
  });

  constexpr std::int64_t kPerWriter = 500;
  // The writers' second halves wait for the columnar mode (for minutes at
  // most), however the threads are scheduled, so that it comes on part way.
  std::atomic<bool> columnar{false};
  auto halfWay = [&](std::int64_t i) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (i == kPerWriter / 2 && !columnar.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  auto plain = [&] {
    for (std::int64_t i = 0; i < kPerWriter; i++) {
      halfWay(i);
      const std::int64_t id = 2 * i;
      ASSERT_TRUE(c->put(keyOf(id), jobRec(id), false)) << id;
      std::lock_guard l(ackMu);
      acked.insert(id);
    }
  };
  auto deferred = [&] {
    std::vector<std::int64_t> batch;
    for (std::int64_t i = 0; i < kPerWriter; i++) {
      halfWay(i);
      const std::int64_t id = 2 * i + 1;
      ASSERT_TRUE(c->put(keyOf(id), jobRec(id), true)) << id;
      batch.push_back(id);
      if (batch.size() == 7 || i + 1 == kPerWriter) {
        ASSERT_TRUE(c->syncAll());
        std::lock_guard l(ackMu);
        acked.insert(batch.begin(), batch.end());
        batch.clear();
      }
    }
  };
  std::atomic<bool> writing{true};
  std::int64_t merged = 0;
  auto merger = [&] {
    int round = 0;
    while (writing.load()) {
      // From the third round the columnar mode comes on (once the records
      // allow a schema): later merges come out columnar.
      if (++round >= 3 && !columnar.load()) columnar = c->BuildAndEnableSchemaScan(2048, 2);
      merged += c->mergePass(mergeOptions());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  std::thread w1(plain), w2(deferred), m(merger);
  w1.join();
  w2.join();
  writing = false;
  m.join();
  merged += c->mergePass(mergeOptions());
  EXPECT_GT(merged, 3);
  EXPECT_TRUE(columnar.load());
  fs.setHook(nullptr);
  ASSERT_TRUE(c->Close());
  c.reset();

  ASSERT_GT(images.size(), 50u);
  int midMerge = 0;
  for (const auto& img : images) {
    for (const auto& [path, bytes] : img.files.files) {
      if (std::filesystem::path(path).filename().string().starts_with("tmp-merge")) {
        midMerge++;
        break;
      }
    }
  }
  EXPECT_GT(midMerge, 0);

  // The final state first, then every crash image.
  images.push_back(crashImage{});
  {
    std::lock_guard l(ackMu);
    images.back().durable = acked;
  }
  const bool failedBefore = ::testing::Test::HasFailure();
  for (std::size_t k = 0; k < images.size(); k++) {
    const crashImage& img = images[k];
    const bool last = k + 1 == images.size();
    const std::string copy = last ? dir : root.Join("crash" + std::to_string(k));
    if (!last) {
      ASSERT_TRUE(testing::writeCrashImage(dir, copy, img.files)) << k;
    }
    auto re = Open(archiveOptions(copy), base::PosixFs());
    ASSERT_TRUE(re) << "image " << k << ": " << re.error().message();
    std::map<std::int64_t, int> seen;
    std::int64_t lastOf[2] = {-1, -1};
    bool ordered = true;
    (void)(*re)->forEachAdAs(
        [&](std::string key, ast::RovelPtr ad) {
          const std::int64_t id = Rovel::FromAST(ad)->EvaluateAttrInt("Id").value_or(-1);
          seen[id]++;
          EXPECT_EQ(key, keyOf(id)) << "image " << k;
          // Each writer's records keep their order.
          if (id >= 0) {
            ordered = ordered && id > lastOf[id % 2];
            lastOf[id % 2] = id;
          }
          return true;
        },
        false);
    EXPECT_TRUE(ordered) << "image " << k;
    std::int64_t present = 0;
    for (const auto& [id, n] : seen) {
      EXPECT_EQ(n, 1) << "image " << k << ": id " << id << " " << n << " times";
      present++;
    }
    EXPECT_EQ((*re)->Len(), present) << "image " << k;
    for (std::int64_t id : img.durable) {
      EXPECT_TRUE(seen.contains(id)) << "image " << k << ": id " << id << " lost";
    }
    // Every record of a sealed segment is found by its key.
    for (const std::string& key : sealedKeys(**re)) {
      EXPECT_TRUE((*re)->Get(key).has_value()) << "image " << k << ": " << key;
    }
    ASSERT_TRUE((*re)->Close());
    if (!last) std::filesystem::remove_all(copy);
    if (!failedBefore && ::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace rovel::collections
