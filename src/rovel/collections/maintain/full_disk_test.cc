// A directory store on a disk without room (every fallocate fails with
// ENOSPC): a write is refused whole and says how much free disk it needs, the
// refused reservations take no segment numbers, writes resume on the same open
// store once room is back, and a rewrite ends at the first refusal instead of
// trying every key.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fault_fs.h"
#include "base/temp_dir.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/collection.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

ast::RovelPtr padded(int n, std::size_t pad) {
  return *parser::ParseRovel(fmt::format("[ Owner = \"alice\"; N = {}; Pad = \"{}\" ]", n, std::string(pad, 'p')));
}

// Segment file numbers by shard directory, ascending.
std::map<std::string, std::vector<long>> segNumbers(const std::string& dir) {
  std::map<std::string, std::vector<long>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("seg-") || !name.ends_with(".dat")) continue;
    out[e.path().parent_path().string()].push_back(std::stol(name.substr(4)));
  }
  for (auto& [d, v] : out) std::sort(v.begin(), v.end());
  return out;
}

TEST(FullDisk, RefusedWritesSayWhatTheyNeedTakeNoNumbersAndResume) {
  base::TempDir root;
  base::FaultFs fault(base::PosixFs());
  Options o;
  o.Dir = root.Join("store");
  o.Shards = 2;
  o.SegmentSize = 16384;
  auto c = Open(o, fault);
  ASSERT_TRUE(c) << c.error().message();
  for (int i = 0; i < 40; i++) ASSERT_TRUE((*c)->Put("k" + std::to_string(i), padded(i, 600)));
  const auto before = segNumbers(o.Dir);

  // Six records of 6 KB over both shards: neither active segment holds them.
  std::vector<AdUpdate> batch;
  for (int i = 0; i < 6; i++) batch.push_back({"big" + std::to_string(i), padded(i, 6000)});
  fault.FailCalls(base::FaultFs::Op::kFallocate, ENOSPC);
  for (int attempt = 0; attempt < 20; attempt++) {
    auto st = (*c)->Update(batch);
    ASSERT_FALSE(st.has_value());
    const std::string msg = st.error().message();
    EXPECT_NE(msg.find("byte(s) of free disk"), std::string::npos) << msg;
    EXPECT_NE(msg.find("no space left on device"), std::string::npos) << msg;
  }
  for (const auto& u : batch) EXPECT_FALSE((*c)->Get(u.Key).has_value()) << u.Key;
  EXPECT_EQ(segNumbers(o.Dir), before);

  // Rewriting every record needs more room than the active segments have
  // left, and every key after the first refusal would meet it again: that
  // one ends the pass.
  const int calls = fault.Calls(base::FaultFs::Op::kFallocate);
  auto rewrote = (*c)->Rewrite();
  ASSERT_FALSE(rewrote.has_value());
  EXPECT_NE(rewrote.error().message().find("no space left on device"), std::string::npos)
      << rewrote.error().message();
  EXPECT_LE(fault.Calls(base::FaultFs::Op::kFallocate) - calls, 4);

  // Room is back: the same open store takes the batch, in the next numbers.
  fault.Heal();
  ASSERT_TRUE((*c)->Update(batch));
  for (const auto& u : batch) EXPECT_TRUE((*c)->Get(u.Key).has_value()) << u.Key;
  for (const auto& [dir, nums] : segNumbers(o.Dir)) {
    for (std::size_t i = 1; i < nums.size(); i++) EXPECT_EQ(nums[i], nums[i - 1] + 1) << dir;
  }
  ASSERT_TRUE((*c)->Close());
}

}  // namespace
}  // namespace rovel::collections
