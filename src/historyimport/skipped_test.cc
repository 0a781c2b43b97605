/*
 * Checks batch naming, the saved batch with its manifest, and the status file, working on real
 * files in temporary directories. Batches are read back through the frame reader and the wire
 * decoder, so the tests cover the round trip as well as the file names. Clocks are injected, which
 * makes names and JSON predictable to the byte.
 */
#include "historyimport/skipped.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/read_file.h"
#include "base/temp_dir.h"
#include "historyimport/importer.h"
#include "plugins/dropboxframe/frame.h"
#include "plugins/dropboxmanifest/manifest.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/record.h"

namespace historyimport {
namespace {

TEST(SkippedDropbox, BatchNames) {
  struct tc {
    std::string name;
    std::optional<std::uint64_t> seq;
  };
  // The cases cover a negative time, a letter among the digits, a trailing manifest suffix, a
  // temporary name, a number beyond 64 bits and one wider than the eight-digit padding.
  const tc cases[] = {
      {"batch-00000041-1700000000.zuvf", 41},
      {"batch-00000007--5.zuvf", 7},
      {"batch-0000a007-5.zuvf", std::nullopt},
      {"batch-00000007-5.zuvf.manifest", std::nullopt},
      {".batch-abc.tmp", std::nullopt},
      {"batch-99999999999999999999999-5.zuvf", std::nullopt},
      {"batch-123456789-5.zuvf", 123456789},
  };
  for (const auto& c : cases) EXPECT_EQ(batchSeq(c.name), c.seq) << c.name;
  EXPECT_EQ(batchName(1, 1700000000), "batch-00000001-1700000000.zuvf");
  EXPECT_EQ(batchName(123456789, 5), "batch-123456789-5.zuvf");
}

TEST(SkippedDropbox, SaveWritesABatchAndItsManifest) {
  base::TempDir dir;
  const std::string box = dir.Join("skipped");
  SkippedDropbox d(box);
  d.now = [] { return std::int64_t{1700000123}; };
  Job job;
  job.Name = "main";
  job.Table = "history";
  auto r = rovel::Rovel::New();
  // The value ends in a single backslash, which has to survive the round trip.
  r->InsertAttrString("Cmd", "tail\\");
  r->InsertAttrString("ClaimId", "secret");
  // An empty list returns before the directory is created, so an import that skipped nothing
  // leaves no trace.
  ASSERT_TRUE(d.Save(job, "submit01.example.org", {}));
  EXPECT_FALSE(std::filesystem::exists(box)) << "nothing to save";
  // The same record is passed twice and both copies are kept; Save does not merge duplicates.
  ASSERT_TRUE(d.Save(job, "submit01.example.org", {r, r}));
  const std::string first = box + "/batch-00000001-1700000123.zuvf";
  auto m = dropboxmanifest::Read(first);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Seq, 1u);
  EXPECT_EQ(m->PrevSeq, 0u);
  EXPECT_EQ(m->Records, 2);
  EXPECT_EQ(m->Container, "frames");
  EXPECT_EQ(m->Exporter, "history-import main from submit01.example.org");
  EXPECT_EQ(m->Table, "history");
  EXPECT_EQ(m->RecordFormat, "wire");
  auto bytes = base::ReadFile(first);
  ASSERT_TRUE(bytes);
  std::vector<std::string> recs;
  dropboxframe::ReadStats stats;
  ASSERT_TRUE(dropboxframe::Read(*bytes, [&](std::string rec) -> base::Status {
    recs.push_back(std::move(rec));
    return {};
  }, stats));
  ASSERT_EQ(recs.size(), 2u);
  auto back = rovel::wire::DecodeInline(recs[0]);
  ASSERT_TRUE(back) << back.error().message();
  // The String form escapes the backslash, so the one character stored shows as two here, and as
  // four in this literal.
  EXPECT_EQ(rovel::Rovel::FromAST(*back)->String(), "[Cmd = \"tail\\\\\"]") << "the private attribute is left out";

  // The content is not a valid batch and need not be, since Save looks at names alone. The next
  // number follows the highest one found, 41, and not the 1 saved earlier.
  std::ofstream(box + "/batch-00000041-99.zuvf") << "x";
  ASSERT_TRUE(d.Save(job, "submit01.example.org", {r}));
  auto m42 = dropboxmanifest::Read(box + "/batch-00000042-1700000123.zuvf");
  ASSERT_TRUE(m42);
  EXPECT_EQ(m42->PrevSeq, 41u);
  // After successful saves no temporary file may remain.
  for (const auto& e : std::filesystem::directory_iterator(box)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".batch-")) << e.path();
  }
}

TEST(StatusFile, BeatsAndCycles) {
  base::TempDir dir;
  const std::string path = dir.Join("status.json");
  // The clock lambda reads this variable by reference, so each t++ below moves the beater's time
  // on by a second.
  std::int64_t t = 1700000000;
  StatusBeater b(path, [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(t)); });
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Ending the context first makes Run return after its one unconditional beat instead of waiting
  // 20 seconds.
  cancel();
  b.Run(ctx, std::chrono::seconds(20));  // beats once
  // Before the first cycle lastCycle is 0, and the zero skip totals and the empty error are
  // absent.
  EXPECT_EQ(base::ReadFile(path).value_or(""),
            R"({"beat":1700000000,"lastCycle":0,"jobqds":0,"failures":0,"importedTotal":0})");
  Stats s;
  s.Jobqds = 2;
  s.Failures = 1;
  s.Imported = 5;
  s.SkippedNotExact = 1;
  t++;
  b.RecordCycle(s, base::Error::New("discover jobqds in pool \"cm\": refused"));
  // A cycle moves the beat as well as lastCycle, so both show the new second.
  EXPECT_EQ(base::ReadFile(path).value_or(""),
            R"({"beat":1700000001,"lastCycle":1700000001,"jobqds":2,"failures":1,"importedTotal":5,)"
            R"("skippedNotExactTotal":1,"lastError":"discover jobqds in pool \"cm\": refused"})");
  // Starting from fresh figures shows what is kept and what is replaced: imported becomes 5+7=12
  // and the inexact total stays at 1, while failures returns to 0 and the error disappears.
  s = Stats{};
  s.Jobqds = 3;
  s.Imported = 7;
  s.SkippedTooDeep = 2;
  t++;
  b.RecordCycle(s, std::nullopt);
  EXPECT_EQ(base::ReadFile(path).value_or(""),
            R"({"beat":1700000002,"lastCycle":1700000002,"jobqds":3,"failures":0,"importedTotal":12,)"
            R"("skippedTooDeepTotal":2,"skippedNotExactTotal":1})");
  // Only the owner may read or write the status file.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace historyimport
