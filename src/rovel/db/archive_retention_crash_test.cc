// Crash states of an archive under retention: plain and deferred appenders
// run beside full rotations (count, age, floor) and high-water passes that
// evict by attribute and trim straddling segments. At every rename, unlink
// and directory sync the durable image of the files is taken, as a crash at
// that instant would leave it, and reopened: every record made durable
// before the instant that no pass dropped by the end is there exactly once.
// A trimmed segment that came back half old and half new would show as a
// record twice or a kept record missing.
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
#include "base/temp_dir.h"
#include "rovel/collections/testing/imaging_fs.h"
#include "rovel/db/archive.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::db {
namespace {

using collections::testing::imagingFs;

struct crashImage {
  std::set<std::int64_t> durable;  // ids acknowledged durable before it
  std::map<std::string, std::string> files;
  std::map<std::string, std::uint64_t> sizes;
};

ast::RovelPtr jobRec(std::int64_t id, double ts, int prio) {
  return *parser::ParseRovel(fmt::format("[ id = {}; ts = {}; prio = {}; owner = \"{}\"; pad = \"{}\" ]", id, ts,
                                         prio, id % 2 ? "alice" : "bob", std::string(120, 'p')));
}

// The ids a reopened directory holds, with how often each is there.
std::map<std::int64_t, int> storedIds(const std::string& dir, const ArchiveConfig& cfg, std::int64_t* count) {
  std::map<std::int64_t, int> seen;
  auto t = openArchiveTable(dir, std::nullopt, cfg);
  EXPECT_TRUE(t.has_value()) << dir << ": " << t.error().message();
  if (!t) return seen;
  (*t)->store().forEachAdAs(
      [&](std::string, ast::RovelPtr ad) {
        if (auto i = Rovel::FromAST(ad)->EvaluateAttrInt("id")) seen[*i]++;
        return true;
      },
      false);
  *count = (*t)->Count();
  (void)(*t)->Close();
  return seen;
}

TEST(ArchiveRetentionCrash, EveryKeptRecordIsThereOnceAfterACrashAnywhere) {
  base::TempDir root;
  const std::string dir = root.Join("live");
  ArchiveConfig cfg;
  cfg.SegmentSize = 4096;
  cfg.ZoneAttrs = {"ts", "prio"};
  collections::Retention r;
  r.MaxBytes = 6 * 4096;
  r.TargetBytes = 4 * 4096;
  r.EvictByAttr = "prio";
  r.MaxSegments = 9;
  r.MaxAgeAttr = "ts";
  r.MaxAge = std::chrono::seconds(400);
  r.MinAgeAttr = "ts";
  cfg.Retention = r;

  base::FaultFs fault(base::PosixFs());
  imagingFs fs(fault);
  auto opened = openArchiveTable(dir, std::nullopt, cfg, &fs);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::shared_ptr<ArchiveTable> t = *opened;

  std::mutex ackMu;
  std::set<std::int64_t> acked;
  std::vector<crashImage> images;
  std::atomic<int> calls{0};
  std::size_t maxImages = 200;  // guarded by ackMu
  fs.setHook([&] {
    if (calls.fetch_add(1) % 2 != 0) return;
    crashImage img;
    {
      std::lock_guard l(ackMu);
      if (images.size() >= maxImages) return;
      img.durable = acked;
    }
    auto taken = collections::testing::takeCrashFiles(fault);
    img.files = std::move(taken.files);
    img.sizes = std::move(taken.sizes);
    std::lock_guard l(ackMu);
    if (images.size() < maxImages) images.push_back(std::move(img));
  });

  constexpr std::int64_t kPerWriter = 400, kSolo = 120;
  std::atomic<bool> writing{true};
  // ts rises with the id; prio is scattered so eviction by it straddles.
  auto plain = [&] {
    for (std::int64_t i = 0; i < kPerWriter; i++) {
      const std::int64_t id = 2 * i;
      ASSERT_TRUE(t->Append(jobRec(id, 1000 + static_cast<double>(id), static_cast<int>((id * 37) % 101)))
                      .has_value());
      std::lock_guard l(ackMu);
      acked.insert(id);
    }
  };
  auto deferred = [&] {
    std::vector<std::int64_t> batch;
    for (std::int64_t i = 0; i < kPerWriter; i++) {
      const std::int64_t id = 2 * i + 1;
      ASSERT_TRUE(t->AppendDeferred(jobRec(id, 1000 + static_cast<double>(id), static_cast<int>((id * 53) % 97)))
                      .has_value());
      batch.push_back(id);
      if (batch.size() == 7 || i + 1 == kPerWriter) {
        ASSERT_TRUE(t->Flush().has_value());
        std::lock_guard l(ackMu);
        acked.insert(batch.begin(), batch.end());
        batch.clear();
      }
    }
  };
  auto rotator = [&] {
    double now = 1000;
    while (writing.load()) {
      now += 40;
      t->SetGCFloor(now - 700);
      auto got = t->Rotate(now);
      EXPECT_TRUE(got.has_value()) << got.error().message();
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  };
  std::thread w1(plain), w2(deferred), m(rotator);
  w1.join();
  w2.join();
  writing = false;
  m.join();
  // Alone, appends past the high-water mark run its pass themselves.
  // Their times lie far ahead of the rotations' clock, so that age keeps them.
  constexpr double kLater = 1e6;
  for (std::int64_t id = 2 * kPerWriter; id < 2 * kPerWriter + kSolo; id++) {
    ASSERT_TRUE(t->Append(jobRec(id, kLater + static_cast<double>(id), static_cast<int>((id * 37) % 101))).has_value());
    std::lock_guard l(ackMu);
    acked.insert(id);
  }
  ASSERT_TRUE(t->Flush().has_value());
  // A lower mark makes the next rotation evict by prio, which every
  // segment straddles: it trims, and crash images are taken inside.
  {
    std::lock_guard l(ackMu);
    maxImages = images.size() + 120;
  }
  collections::Retention lower = r;
  lower.MaxBytes = 3 * 4096;
  lower.TargetBytes = 2 * 4096;
  ASSERT_TRUE(t->SetRetention(lower).has_value());
  auto last = t->Rotate(kLater);
  ASSERT_TRUE(last.has_value()) << last.error().message();
  EXPECT_GT(*last, 0);
  EXPECT_GT(t->archive().store().OpStats().Rotate.Count, 1);
  fs.setHook(nullptr);
  ASSERT_TRUE(t->Close().has_value());
  t.reset();

  std::int64_t finalCount = 0;
  const auto kept = storedIds(dir, cfg, &finalCount);
  std::set<std::int64_t> survivors;
  for (const auto& [id, n] : kept) {
    EXPECT_EQ(n, 1) << "id " << id << " after the clean close";
    survivors.insert(id);
  }
  EXPECT_EQ(finalCount, static_cast<std::int64_t>(survivors.size()));
  EXPECT_LT(survivors.size(), static_cast<std::size_t>(2 * kPerWriter + kSolo));  // something was dropped
  EXPECT_FALSE(survivors.empty());

  ASSERT_GT(images.size(), 40u);
  // Some crash instants fell inside a trim's rewrite (its staged copy or
  // its marker is in the image).
  int midTrim = 0;
  for (const auto& img : images) {
    for (const auto& [path, bytes] : img.files) {
      const std::string name = std::filesystem::path(path).filename().string();
      if (name.starts_with("tmp-merge")) {
        midTrim++;
        break;
      }
    }
  }
  EXPECT_GT(midTrim, 0);
  const bool failedBefore = ::testing::Test::HasFailure();
  int checked = 0;
  for (std::size_t k = 0; k < images.size(); k++) {
    const crashImage& img = images[k];
    const std::string copy = root.Join("crash" + std::to_string(k));
    for (const auto& [path, bytes] : img.files) {
      ASSERT_TRUE(path.starts_with(dir)) << path;
      const std::string to = copy + path.substr(dir.size());
      std::filesystem::create_directories(std::filesystem::path(to).parent_path());
      std::ofstream out(to, std::ios::binary);
      out << bytes;
      const std::uint64_t size = img.sizes.at(path);
      if (size > bytes.size()) out << std::string(size - bytes.size(), '\0');
    }
    std::filesystem::create_directories(copy);
    std::int64_t count = 0;
    const auto got = storedIds(copy, cfg, &count);
    std::int64_t present = 0;
    for (const auto& [id, n] : got) {
      EXPECT_EQ(n, 1) << "image " << k << ": id " << id << " twice";
      present++;
    }
    EXPECT_EQ(count, present) << "image " << k;
    for (std::int64_t id : img.durable) {
      if (survivors.contains(id)) {
        EXPECT_TRUE(got.contains(id)) << "image " << k << ": kept id " << id << " lost";
      }
    }
    std::filesystem::remove_all(copy);
    checked++;
    if (!failedBefore && ::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(checked, static_cast<int>(images.size()));
}

}  // namespace
}  // namespace rovel::db
