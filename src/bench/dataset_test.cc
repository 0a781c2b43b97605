#include "bench/dataset.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/testdata/golden_ads.h"
#include "rovel/text.h"

namespace bench {
namespace {

constexpr int64_t kWindowStart = 1766620800;  // seven days before 2026-01-01
constexpr int64_t kWindowEnd = 1767225600;

// The first `count` records of a generator, in index order.
std::vector<GeneratedAd> generate(GenConfig cfg, int64_t rows, int64_t count) {
  Generator gen = NewGenerator(std::move(cfg), rows);
  std::vector<GeneratedAd> out;
  for (int64_t i = 0; i < count; ++i) {
    auto ad = gen.Ad(i);
    EXPECT_TRUE(ad.has_value()) << ad.error().message();
    if (!ad) break;
    out.push_back(std::move(*ad));
  }
  return out;
}

std::string oldText(const rovel::Rovel& ad) {
  auto text = rovel::MarshalOld(ad);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text.value_or("");
}

int64_t intAttr(const GeneratedAd& g, std::string_view name) {
  auto v = g.Ad->EvaluateAttrInt(name);
  EXPECT_TRUE(v.has_value()) << g.Key << " " << name;
  return v.value_or(-1);
}

std::string stringAttr(const GeneratedAd& g, std::string_view name) {
  auto v = g.Ad->EvaluateAttrString(name);
  EXPECT_TRUE(v.has_value()) << g.Key << " " << name;
  return v.value_or("");
}

bool has(const GeneratedAd& g, std::string_view name) { return g.Ad->Lookup(name).has_value(); }

TEST(Generator, GoldenRecords) {
  for (const auto& golden : testdata::kGoldenAds) {
    SCOPED_TRACE(testing::Message() << "seed " << golden.Seed << " " << golden.Shape << " row "
                                    << golden.Index);
    GenConfig cfg = DefaultGenConfig(golden.Shape);
    cfg.Seed = golden.Seed;
    auto ads = generate(cfg, testdata::kGoldenRows, golden.Index + 1);
    ASSERT_EQ(ads.size(), static_cast<size_t>(golden.Index + 1));
    auto want = rovel::ParseOld(golden.Text);
    ASSERT_TRUE(want.has_value()) << want.error().message();
    EXPECT_EQ(oldText(*ads.back().Ad), oldText(**want));
    EXPECT_EQ(ads.back().Key, fmt::format("{}.{}", 1000 + golden.Index / 10, golden.Index % 10));
  }
}

TEST(Generator, EqualConfigurationsGiveEqualRecords) {
  for (const char* shape : {"jobs", "history", "epoch_history"}) {
    GenConfig cfg = DefaultGenConfig(shape);
    cfg.Seed = -42;
    cfg.SparseFraction = 0.3;
    auto a = generate(cfg, 500, 500);
    auto b = generate(cfg, 500, 500);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(a[i].Key, b[i].Key);
      ASSERT_TRUE(a[i].Ad->Equal(*b[i].Ad)) << shape << " row " << i;
      ASSERT_EQ(oldText(*a[i].Ad), oldText(*b[i].Ad)) << shape << " row " << i;
    }
  }
}

TEST(Generator, DifferentSeedsGiveDifferentRecords) {
  std::set<std::string> firstRows;
  for (int64_t seed : {0, 1, 2, 7, -1}) {
    GenConfig cfg = DefaultGenConfig("history");
    cfg.Seed = seed;
    auto ads = generate(cfg, 100, 20);
    std::string all;
    for (const auto& g : ads) all += oldText(*g.Ad);
    EXPECT_TRUE(firstRows.insert(all).second) << "seed " << seed;
  }
}

TEST(Generator, KeysAndIds) {
  auto ads = generate(DefaultGenConfig("jobs"), 100, 20);
  ASSERT_EQ(ads.size(), 20u);
  EXPECT_EQ(ads[0].Key, "1000.0");
  EXPECT_EQ(intAttr(ads[0], "ClusterId"), 1000);
  EXPECT_EQ(intAttr(ads[0], "ProcId"), 0);
  EXPECT_EQ(ads[3].Key, "1000.3");
  EXPECT_EQ(ads[19].Key, "1001.9");
  EXPECT_EQ(intAttr(ads[19], "ClusterId"), 1001);
  EXPECT_EQ(intAttr(ads[19], "ProcId"), 9);
  EXPECT_EQ(stringAttr(ads[19], "GlobalJobId"),
            fmt::format("bench.example.org#1001.9#{}", intAttr(ads[19], "QDate")));
}

TEST(Generator, TimesRiseAcrossTheWindow) {
  constexpr int64_t kRows = 1000;
  auto ads = generate(DefaultGenConfig("jobs"), kRows, kRows);
  ASSERT_EQ(ads.size(), static_cast<size_t>(kRows));
  EXPECT_EQ(intAttr(ads[0], "QDate"), kWindowStart);
  // Row 500 of 1000 lies half the window (302400 s) later.
  EXPECT_EQ(intAttr(ads[500], "QDate"), kWindowStart + 302400);
  int64_t prev = kWindowStart;
  for (const auto& g : ads) {
    const int64_t q = intAttr(g, "QDate");
    ASSERT_GE(q, prev) << g.Key;
    ASSERT_LT(q, kWindowEnd) << g.Key;
    for (const char* same : {"EnteredCurrentStatus", "JobCurrentStartDate", "ServerTime"}) {
      ASSERT_EQ(intAttr(g, same), q) << g.Key << " " << same;
    }
    prev = q;
  }
  EXPECT_GT(prev, kWindowEnd - 1000);
}

TEST(Generator, WindowAndEndAreTheConfigurations) {
  GenConfig cfg = DefaultGenConfig("jobs");
  cfg.Now = std::chrono::sys_seconds{std::chrono::seconds{2000000000}};
  cfg.Window = std::chrono::hours{1};
  auto ads = generate(cfg, 4, 4);
  ASSERT_EQ(ads.size(), 4u);
  for (int64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(intAttr(ads[static_cast<size_t>(i)], "QDate"), 2000000000 - 3600 + 900 * i);
  }
}

TEST(Generator, RowsBelowOneAreOne) {
  // With one row, row 1 already lies at the end of the window.
  auto one = generate(DefaultGenConfig("jobs"), 1, 2);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(intAttr(one[0], "QDate"), kWindowStart);
  EXPECT_EQ(intAttr(one[1], "QDate"), kWindowEnd);
  for (int64_t rows : {0, -5}) {
    auto ads = generate(DefaultGenConfig("jobs"), rows, 2);
    ASSERT_EQ(ads.size(), 2u);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(oldText(*ads[i].Ad), oldText(*one[i].Ad)) << rows;
  }
}

TEST(Generator, AttributesOfEachShape) {
  const std::vector<std::string> common = {
      "ClusterId",       "ProcId",          "Owner",           "AccountingGroup",
      "ProjectName",     "JobStatus",       "JobUniverse",     "JobPrio",
      "RequestCpus",     "RequestMemory",   "RequestDisk",     "ImageSize",
      "ResidentSetSize", "DiskUsage",       "Cmd",             "Iwd",
      "GlobalJobId",     "QDate",           "EnteredCurrentStatus", "NumJobStarts",
      "NumShadowStarts", "BytesSent",       "BytesRecvd",      "MemoryUsage",
      "Requirements"};
  const std::vector<std::string> jobs = {"JobCurrentStartDate", "ServerTime"};
  const std::vector<std::string> history = {"CompletionDate", "JobStartDate", "RemoteWallClockTime",
                                            "ExitCode",       "ExitBySignal", "LastRemoteHost",
                                            "CpusUsage"};
  const std::vector<std::string> epoch = {"NumRestarts", "EpochId"};
  struct Case {
    const char* shape;
    bool jobs, history, epoch;
  };
  for (const Case& c : {Case{"jobs", true, false, false}, Case{"history", false, true, false},
                        Case{"epoch_history", false, true, true},
                        Case{"queue", false, false, false}, Case{"", false, false, false}}) {
    GenConfig cfg = DefaultGenConfig(c.shape);
    cfg.SparseFraction = 0;
    auto ads = generate(cfg, 10, 10);
    ASSERT_EQ(ads.size(), 10u);
    for (const auto& g : ads) {
      SCOPED_TRACE(testing::Message() << "shape " << c.shape << " " << g.Key);
      size_t want = common.size();
      for (const auto& name : common) EXPECT_TRUE(has(g, name)) << name;
      for (const auto& name : jobs) EXPECT_EQ(has(g, name), c.jobs) << name;
      for (const auto& name : history) EXPECT_EQ(has(g, name), c.history) << name;
      for (const auto& name : epoch) EXPECT_EQ(has(g, name), c.epoch) << name;
      want += (c.jobs ? jobs.size() : 0) + (c.history ? history.size() : 0) +
              (c.epoch ? epoch.size() : 0);
      EXPECT_EQ(g.Ad->Size(), want);
    }
  }
}

// Every generated value within the ranges its draws allow, over enough rows that
// each range is met at both ends.
TEST(Generator, ValuesStayInTheirRanges) {
  constexpr int64_t kRows = 3000;
  GenConfig cfg = DefaultGenConfig("epoch_history");
  cfg.Seed = 7;
  cfg.SparseFraction = 0.5;
  auto ads = generate(cfg, kRows, kRows);
  ASSERT_EQ(ads.size(), static_cast<size_t>(kRows));
  std::set<std::string> owners, projects, commands;
  std::set<int64_t> statuses, exitCodes;
  int exits = 0;
  for (size_t i = 0; i < ads.size(); ++i) {
    const GeneratedAd& g = ads[i];
    SCOPED_TRACE(g.Key);
    owners.insert(stringAttr(g, "Owner"));
    projects.insert(stringAttr(g, "ProjectName"));
    commands.insert(stringAttr(g, "Cmd"));
    const std::string owner = stringAttr(g, "Owner");
    ASSERT_EQ(owner.size(), 7u);
    EXPECT_EQ(stringAttr(g, "Iwd"), "/home/" + owner);
    const std::string project = stringAttr(g, "ProjectName");
    const int projectNo = std::stoi(project.substr(4));
    EXPECT_EQ(stringAttr(g, "AccountingGroup"), fmt::format("group{:02}.{}", projectNo % 8, owner));

    const int64_t status = intAttr(g, "JobStatus");
    statuses.insert(status);
    EXPECT_TRUE(status >= 1 && status <= 5) << status;
    EXPECT_EQ(intAttr(g, "JobUniverse"), 5);
    const int64_t prio = intAttr(g, "JobPrio");
    EXPECT_TRUE(prio >= -10 && prio <= 9) << prio;
    const int64_t cpus = intAttr(g, "RequestCpus");
    EXPECT_TRUE(cpus >= 1 && cpus <= 8) << cpus;
    const int64_t memory = intAttr(g, "RequestMemory");
    EXPECT_TRUE(memory >= 1024 && memory <= 8704 && (memory - 1024) % 512 == 0) << memory;
    const int64_t disk = intAttr(g, "RequestDisk");
    EXPECT_TRUE(disk >= 10240 && disk <= 74752 && (disk - 10240) % 1024 == 0) << disk;
    EXPECT_EQ(intAttr(g, "DiskUsage"), disk / 2);
    const int64_t rss = intAttr(g, "ResidentSetSize");
    EXPECT_TRUE(rss >= 50000 && rss < 150000) << rss;
    const int64_t image = intAttr(g, "ImageSize");
    EXPECT_TRUE(image >= rss && image < rss + 20000) << image;
    const int64_t starts = intAttr(g, "NumJobStarts");
    EXPECT_TRUE(starts >= 1 && starts <= 3) << starts;
    EXPECT_EQ(intAttr(g, "NumShadowStarts"), starts);
    const int64_t sent = intAttr(g, "BytesSent");
    EXPECT_TRUE(sent >= 0 && sent < (int64_t{1} << 28)) << sent;
    const int64_t recvd = intAttr(g, "BytesRecvd");
    EXPECT_TRUE(recvd >= 0 && recvd < (int64_t{1} << 26)) << recvd;

    const int64_t done = intAttr(g, "CompletionDate");
    EXPECT_EQ(done, intAttr(g, "QDate"));
    const int64_t started = intAttr(g, "JobStartDate");
    EXPECT_TRUE(started <= done && started >= done - 259199) << started;
    auto wall = g.Ad->EvaluateAttr("RemoteWallClockTime");
    ASSERT_TRUE(wall.IsReal());
    EXPECT_EQ(g.Ad->EvaluateAttrReal("RemoteWallClockTime"), static_cast<double>(done - started));
    const int64_t exitCode = intAttr(g, "ExitCode");
    EXPECT_TRUE(exitCode >= 0 && exitCode <= 40) << exitCode;
    exitCodes.insert(exitCode);
    exits += exitCode != 0;
    EXPECT_EQ(g.Ad->EvaluateAttrBool("ExitBySignal"), false);
    const std::string host = stringAttr(g, "LastRemoteHost");
    ASSERT_EQ(host.size(), std::string("slot1_1@node000.example.org").size()) << host;
    EXPECT_EQ(host.substr(0, 6), "slot1_");
    EXPECT_TRUE(host[6] >= '1' && host[6] <= '8') << host;
    EXPECT_LT(std::stoi(host.substr(12, 3)), 512) << host;
    auto cpuUsage = g.Ad->EvaluateAttr("CpusUsage");
    ASSERT_TRUE(cpuUsage.IsReal());
    const double usage = g.Ad->EvaluateAttrReal("CpusUsage").value_or(-1);
    EXPECT_TRUE(usage >= 0 && usage < static_cast<double>(cpus)) << usage;
    const int64_t restarts = intAttr(g, "NumRestarts");
    EXPECT_TRUE(restarts >= 0 && restarts <= 2) << restarts;
    EXPECT_EQ(intAttr(g, "EpochId"), static_cast<int64_t>(i % 7));

    EXPECT_EQ(has(g, "HoldReasonCode"), has(g, "HoldReason"));
    if (has(g, "HoldReasonCode")) {
      const int64_t code = intAttr(g, "HoldReasonCode");
      EXPECT_TRUE(code >= 1 && code <= 20) << code;
      const std::string reason = stringAttr(g, "HoldReason");
      EXPECT_TRUE(reason.size() == 16 && reason.starts_with("benchmark hold ") &&
                  reason[15] >= '0' && reason[15] <= '4')
          << reason;
    }
    if (has(g, "TransferInputSizeMB")) {
      const int64_t size = intAttr(g, "TransferInputSizeMB");
      EXPECT_TRUE(size >= 0 && size < 4096) << size;
    }
  }
  EXPECT_EQ(owners.size(), 256u);
  EXPECT_EQ(projects.size(), 32u);
  EXPECT_EQ(commands.size(), 64u);
  EXPECT_EQ(statuses.size(), 5u);
  // About 8% of the rows fail, with codes from 1 to 40.
  EXPECT_TRUE(exits > kRows * 0.05 && exits < kRows * 0.11) << exits;
  EXPECT_EQ(exitCodes.size(), 41u);
}

TEST(Generator, SparseGroups) {
  struct Case {
    double fraction;
    bool all, none;
  };
  for (const Case& c : {Case{0, false, true}, Case{1, true, false}, Case{0.5, false, false}}) {
    GenConfig cfg = DefaultGenConfig("jobs");
    cfg.SparseFraction = c.fraction;
    auto ads = generate(cfg, 400, 400);
    int holds = 0, transfers = 0, both = 0;
    for (const auto& g : ads) {
      const bool hold = has(g, "HoldReasonCode");
      const bool transfer = has(g, "TransferInputSizeMB");
      EXPECT_EQ(has(g, "HoldReason"), hold) << g.Key;
      holds += hold;
      transfers += transfer;
      both += hold && transfer;
    }
    SCOPED_TRACE(testing::Message() << "fraction " << c.fraction);
    if (c.all) {
      EXPECT_EQ(holds, 400);
      EXPECT_EQ(transfers, 400);
    } else if (c.none) {
      EXPECT_EQ(holds + transfers, 0);
    } else {
      // Drawn independently: about half each, and about a quarter both.
      EXPECT_TRUE(holds > 160 && holds < 240) << holds;
      EXPECT_TRUE(transfers > 160 && transfers < 240) << transfers;
      EXPECT_TRUE(both > 60 && both < 140) << both;
    }
  }
}

TEST(Generator, CountsBelowOneAreOne) {
  GenConfig ones = DefaultGenConfig("history");
  ones.Owners = ones.Projects = ones.Commands = 1;
  auto want = generate(ones, 50, 50);
  GenConfig cfg = DefaultGenConfig("history");
  cfg.Owners = 0;
  cfg.Projects = -1;
  cfg.Commands = 0;
  auto ads = generate(cfg, 50, 50);
  ASSERT_EQ(ads.size(), 50u);
  ASSERT_EQ(want.size(), 50u);
  for (size_t i = 0; i < ads.size(); ++i) {
    const GeneratedAd& g = ads[i];
    EXPECT_EQ(stringAttr(g, "Owner"), "user000");
    EXPECT_EQ(stringAttr(g, "ProjectName"), "proj00");
    EXPECT_EQ(stringAttr(g, "AccountingGroup"), "group00.user000");
    EXPECT_EQ(stringAttr(g, "Cmd"), "/opt/payload/run-00.sh");
    // The same draws as with counts of one, so every other value agrees too.
    EXPECT_EQ(oldText(*g.Ad), oldText(*want[i].Ad)) << g.Key;
  }
}

TEST(Generator, ExpressionsAreStoredUnevaluated) {
  auto ads = generate(DefaultGenConfig("history"), 100, 100);
  ASSERT_EQ(ads.size(), 100u);
  for (const auto& g : ads) {
    auto memory = g.Ad->Lookup("MemoryUsage");
    ASSERT_TRUE(memory.has_value());
    EXPECT_EQ(memory->UnparseOld(), "(ResidentSetSize + 1023) / 1024");
    auto requirements = g.Ad->Lookup("Requirements");
    ASSERT_TRUE(requirements.has_value());
    EXPECT_EQ(requirements->UnparseOld(),
              "TARGET.Arch == \"X86_64\" && TARGET.Memory >= RequestMemory");
    EXPECT_EQ(intAttr(g, "MemoryUsage"), (intAttr(g, "ResidentSetSize") + 1023) / 1024) << g.Key;
  }
}

}  // namespace
}  // namespace bench
