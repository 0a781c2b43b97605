// Crash states of a mutable store under compaction: writers put, update,
// delete and commit transactions over keys of their own while compaction
// passes, rewrites of every record and dictionary retraining (every shard
// rewritten with the new dictionary) run beside them. At every
// rename, unlink and directory sync the durable image of the files is taken,
// as a crash at that instant would leave it, and reopened: every write
// acknowledged before the instant is there with its last value (or a later
// one that was under way), no deleted key is back, no record is there twice.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "rovel/collections/testing/imaging_fs.h"
#include "base/temp_dir.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/maintain/compact.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/txn.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

using testing::imagingFs;

// Writes a crash image's files under copy in place of dir.
void writeImage(const std::string& dir, const std::string& copy, const std::map<std::string, std::string>& files,
                const std::map<std::string, std::uint64_t>& sizes) {
  for (const auto& [path, bytes] : files) {
    ASSERT_TRUE(path.starts_with(dir)) << path;
    const std::string to = copy + path.substr(dir.size());
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::ofstream out(to, std::ios::binary);
    out << bytes;
    const std::uint64_t size = sizes.at(path);
    if (size > bytes.size()) out << std::string(size - bytes.size(), '\0');
  }
  std::filesystem::create_directories(copy);
}

constexpr int kDeleted = -1;

// One writer per key: the values it was given in order (kDeleted for a
// delete) and how many of them were acknowledged.
struct keyHistory {
  std::vector<int> vals;
  int acked = -1;  // index into vals; -1: nothing acknowledged
};

struct crashImage {
  std::map<std::string, std::pair<int, int>> window;  // key -> [acked, last issued]
  std::map<std::string, std::string> files;
  std::map<std::string, std::uint64_t> sizes;
};

ast::RovelPtr rec(int n) {
  return *parser::ParseRovel(
      fmt::format("[ N = {}; Owner = \"{}\"; Pad = \"{}\" ]", n, n % 2 ? "alice" : "bob", std::string(150, 'q')));
}

Options storeOptions(const std::string& dir) {
  Options o;
  o.Dir = dir;
  o.Shards = 2;
  o.SegmentSize = 8192;
  return o;
}

TEST(CompactCrash, EveryAcknowledgedWriteSurvivesACrashAnywhere) {
  base::TempDir root;
  const std::string dir = root.Join("live");
  base::FaultFs fault(base::PosixFs());
  imagingFs fs(fault);
  auto opened = Open(storeOptions(dir), fs);
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<Collection> c = std::move(*opened);

  std::mutex ackMu;
  std::map<std::string, keyHistory> hist;  // guarded by ackMu
  std::vector<crashImage> images;
  constexpr std::size_t kMaxImages = 2000;
  std::atomic<int> calls{0};
  std::atomic<bool> taking{true};
  std::atomic<bool> inPass{false};
  std::atomic<int> midPass{0};
  auto window = [&] {
    std::map<std::string, std::pair<int, int>> w;
    for (const auto& [k, h] : hist) w[k] = {h.acked, static_cast<int>(h.vals.size()) - 1};
    return w;
  };
  fs.setHook([&] {
    if (!taking.load()) return;
    crashImage img;
    std::map<std::string, std::pair<int, int>> before;
    {
      std::lock_guard l(ackMu);
      if (images.size() >= kMaxImages) return;
      before = window();
    }
    auto taken = testing::takeCrashFiles(fault);
    img.files = std::move(taken.files);
    img.sizes = std::move(taken.sizes);
    std::lock_guard l(ackMu);
    // A write may have become durable while the image was taken: what was
    // issued by then may be there too.
    const auto after = window();
    for (const auto& [k, w] : after) {
      auto b = before.find(k);
      img.window[k] = {b == before.end() ? -1 : b->second.first, w.second};
    }
    if (images.size() < kMaxImages) {
      if (inPass.load()) midPass++;
      images.push_back(std::move(img));
    }
  });

  constexpr int kWriters = 3, kKeys = 24, kOps = 1200;
  std::atomic<int> next{0};
  auto writer = [&](int w) {
    auto keyOf = [&](int i) { return fmt::format("w{}-{:02}", w, i); };
    auto issue = [&](const std::string& k, int v) {
      std::lock_guard l(ackMu);
      hist[k].vals.push_back(v);
    };
    auto ack = [&](const std::string& k) {
      std::lock_guard l(ackMu);
      hist[k].acked = static_cast<int>(hist[k].vals.size()) - 1;
    };
    std::uint64_t rnd = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(w + 1);
    auto rand = [&] {
      rnd ^= rnd << 13;
      rnd ^= rnd >> 7;
      rnd ^= rnd << 17;
      return rnd;
    };
    for (int op = 0; op < kOps; op++) {
      const int kind = static_cast<int>(rand() % 10);
      if (kind < 6) {
        const std::string k = keyOf(static_cast<int>(rand() % kKeys));
        const int v = next.fetch_add(1);
        issue(k, v);
        ASSERT_TRUE(c->Put(k, rec(v))) << k;
        ack(k);
      } else if (kind < 8) {
        const std::string k = keyOf(static_cast<int>(rand() % kKeys));
        issue(k, kDeleted);
        ASSERT_TRUE(c->Delete(k).has_value()) << k;
        ack(k);
      } else {
        // Three keys at once, one of them deleted.
        std::set<std::string> ks;
        while (ks.size() < 3) ks.insert(keyOf(static_cast<int>(rand() % kKeys)));
        std::vector<std::pair<std::string, int>> writes;
        bool first = true;
        for (const auto& k : ks) {
          const int v = first ? kDeleted : next.fetch_add(1);
          first = false;
          issue(k, v);
          writes.emplace_back(k, v);
        }
        // A rewrite writing the same keys meanwhile makes the commit conflict:
        // it is tried again with the same values.
        for (int attempt = 0;; attempt++) {
          ASSERT_LT(attempt, 1000);
          auto tx = c->Begin();
          for (const auto& [k, v] : writes) {
            if (v == kDeleted) {
              tx->Delete(k);
            } else {
              tx->Put(k, rec(v));
            }
          }
          const CommitResult r = tx->Commit();
          ASSERT_FALSE(r.Err) << r.Err->message();
          ASSERT_FALSE(r.HasUnapplied());
          if (!r.Conflicted()) break;
        }
        for (const auto& k : ks) ack(k);
      }
    }
  };
  std::atomic<bool> writing{true};
  std::atomic<int> compacted{0}, rewrites{0}, retrains{0};
  auto compactor = [&] {
    int round = 0;
    while (writing.load()) {
      inPass = true;
      const int kind = round++ % 6;
      if (kind == 2) {
        // Every record written again, then every shard rewritten.
        (void)c->Rewrite();
        rewrites++;
      } else if (kind == 5) {
        // A new dictionary, every shard rewritten with it.
        if (c->RetrainDict(64)) retrains++;
      } else {
        compacted += static_cast<int>(c->Compact());
      }
      inPass = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; w++) ts.emplace_back(writer, w);
  std::thread m(compactor);
  for (auto& t : ts) t.join();
  writing = false;
  m.join();
  taking = false;
  fs.setHook(nullptr);
  EXPECT_GT(compacted.load(), 0);
  EXPECT_GT(rewrites.load(), 0);
  EXPECT_GT(retrains.load(), 0);
  ASSERT_TRUE(c->Close());
  c.reset();

  ASSERT_GT(images.size(), 400u);
  // Some crash instants fell inside a compaction pass or a shard rewrite.
  EXPECT_GT(midPass.load(), 0);

  // The clean close as one more image, every write acknowledged.
  {
    crashImage last;
    for (const auto& [k, h] : hist) last.window[k] = {h.acked, h.acked};
    images.push_back(std::move(last));
  }
  const bool failedBefore = ::testing::Test::HasFailure();
  int checked = 0;
  for (std::size_t n = 0; n < images.size(); n++) {
    const crashImage& img = images[n];
    const bool lastImage = n + 1 == images.size();
    const std::string copy = lastImage ? dir : root.Join("crash" + std::to_string(n));
    writeImage(dir, copy, img.files, img.sizes);
    {
      auto re = Open(storeOptions(copy));
      ASSERT_TRUE(re) << "image " << n << ": " << re.error().message();
      std::map<std::string, int> seen;
      std::map<std::string, int> val;
      (*re)->ForEachAd([&](std::string k, ast::RovelPtr ad) {
        seen[k]++;
        val[k] = static_cast<int>(Rovel::FromAST(ad)->EvaluateAttrInt("N").value_or(-2));
        return true;
      });
      EXPECT_EQ((*re)->Len(), static_cast<std::int64_t>(seen.size())) << "image " << n;
      for (const auto& [k, times] : seen) EXPECT_EQ(times, 1) << "image " << n << ": " << k << " twice";
      for (const auto& [k, h] : hist) {
        auto wi = img.window.find(k);
        const int lo = wi == img.window.end() ? -1 : wi->second.first;
        const int hi = wi == img.window.end() ? -1 : wi->second.second;
        auto got = val.find(k);
        const int have = got == val.end() ? kDeleted : got->second;
        bool ok = false;
        // Never written before lo = -1 reads as absent.
        if (lo < 0 && have == kDeleted) ok = true;
        for (int j = std::max(lo, 0); j <= hi && !ok; j++) ok = h.vals[j] == have;
        EXPECT_TRUE(ok) << "image " << n << ": " << k << " holds " << have << ", acknowledged "
                        << (lo < 0 ? kDeleted - 1 : h.vals[lo]);
      }
      (void)(*re)->Close();
    }
    if (!lastImage) std::filesystem::remove_all(copy);
    checked++;
    if (!failedBefore && ::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(checked, static_cast<int>(images.size()));
}

// An append-only store whose sealed segments the codec upgrade pass rewrites
// to a newly trained dictionary while appends go on: after a crash at any
// directory change every acknowledged record is there exactly once.
TEST(UpgradeCrash, EveryAcknowledgedAppendSurvivesOnce) {
  base::TempDir root;
  const std::string dir = root.Join("arch");
  base::FaultFs fault(base::PosixFs());
  imagingFs fs(fault);
  Options o;
  o.Dir = dir;
  o.Shards = 1;
  o.AppendOnly = true;
  o.SegmentSize = 8192;
  auto opened = Open(o, fs);
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<Collection> c = std::move(*opened);
  for (int i = 0; i < 200; i++) ASSERT_TRUE(c->put(std::nullopt, rec(i), false));
  // Interned first, so that the retrain leaves the sealed segments on the
  // codec they were written with, for the upgrade pass to rewrite.
  c->InternSealed();
  ASSERT_TRUE(c->RetrainDict(0));

  std::mutex ackMu;
  int acked = 200;  // records 0 .. acked-1 are durable
  struct image {
    int acked = 0;
    std::map<std::string, std::string> files;
    std::map<std::string, std::uint64_t> sizes;
  };
  std::vector<image> images;
  std::atomic<bool> inPass{false};
  std::atomic<int> midPass{0};
  fs.setHook([&] {
    image img;
    {
      std::lock_guard l(ackMu);
      if (images.size() >= 600) return;
      img.acked = acked;
    }
    auto taken = testing::takeCrashFiles(fault);
    img.files = std::move(taken.files);
    img.sizes = std::move(taken.sizes);
    std::lock_guard l(ackMu);
    if (inPass.load()) midPass++;
    images.push_back(std::move(img));
  });
  std::atomic<bool> writing{true};
  std::thread w([&] {
    for (int i = 200; i < 700; i++) {
      ASSERT_TRUE(c->put(std::nullopt, rec(i), false));
      std::lock_guard l(ackMu);
      acked = i + 1;
    }
    writing = false;
  });
  std::int64_t upgraded = 0;
  while (writing.load()) {
    inPass = true;
    upgraded += c->upgradeCodecPass(16, 1 << 30, 2, 0.01);
    inPass = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  w.join();
  inPass = true;
  upgraded += c->upgradeCodecPass(16, 1 << 30, 32, 0.01);
  inPass = false;
  fs.setHook(nullptr);
  EXPECT_GT(upgraded, 0);
  EXPECT_GT(midPass.load(), 0);
  ASSERT_TRUE(c->Close());
  c.reset();
  ASSERT_GT(images.size(), 50u);

  const bool failedBefore = ::testing::Test::HasFailure();
  for (std::size_t n = 0; n <= images.size(); n++) {
    const bool last = n == images.size();
    const std::string copy = last ? dir : root.Join("crash" + std::to_string(n));
    if (!last) writeImage(dir, copy, images[n].files, images[n].sizes);
    Options ro = o;
    ro.Dir = copy;
    auto re = Open(ro);
    ASSERT_TRUE(re) << "image " << n << ": " << re.error().message();
    std::map<int, int> seen;
    (*re)->ForEachAd([&](std::string, ast::RovelPtr ad) {
      seen[static_cast<int>(Rovel::FromAST(ad)->EvaluateAttrInt("N").value_or(-1))]++;
      return true;
    });
    const int want = last ? 700 : images[n].acked;
    for (int i = 0; i < want; i++) EXPECT_TRUE(seen.contains(i)) << "image " << n << ": record " << i << " lost";
    for (const auto& [i, times] : seen) EXPECT_EQ(times, 1) << "image " << n << ": record " << i;
    EXPECT_EQ((*re)->Len(), static_cast<std::int64_t>(seen.size())) << "image " << n;
    (void)(*re)->Close();
    if (!last) std::filesystem::remove_all(copy);
    if (!failedBefore && ::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace rovel::collections
