// The early dictionary of a table compressed with plain zstd: records written
// before the training (plain frames) and after it (frames of the dictionary)
// read back as written, in the same session, after a clean restart, after a
// SIGKILL in the middle of a load, and through the passes that rewrite
// segments; a table of another codec never trains early.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/dict_registry.h"
#include "rovel/collections/store/early_dict.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_records.h"
#include "rovel/collections/testing/test_stores.h"

namespace rovel::collections {
namespace {

using namespace std::chrono_literals;

// Job-like records that differ from key to key, so that plain frames stay
// large and a dictionary has something to learn. Generation g rewrites the
// key with other values.
std::string recText(int i, int g) {
  static const char* owners[] = {"alice", "bob", "carol", "dave", "erin"};
  const char* o = owners[(i + g) % 5];
  return fmt::format(
      "[ Owner = \"{}\"; ClusterId = {}; ProcId = {}; Cmd = \"/home/{}/bin/sim{}\"; Iwd = \"/home/{}/runs/r{}\"; "
      "JobStatus = {}; QDate = {}; RequestMemory = {}; RequestDisk = {}; Gen = {}; "
      "Requirements = TARGET.Arch == \"X86_64\" && TARGET.Memory >= RequestMemory; Rank = TARGET.KFlops ]",
      o, 1000 + i / 10, i % 10, o, i % 13, o, i % 97, 1 + (i + g) % 5, 1767000000 + i, 1024 << (i % 4),
      100000 + (i * 7919) % 900000, g);
}

std::string key(int i) { return fmt::format("submit01.example.org#{}", i); }

// A record's text with its attributes in name order: the store keeps the
// attributes it reads most in front.
std::string canon(const ast::RovelPtr& r) {
  if (!r) return "<absent>";
  auto sorted = std::make_shared<ast::Rovel>(r->Attributes);
  std::sort(sorted->Attributes.begin(), sorted->Attributes.end(),
            [](const auto& a, const auto& b) { return a->Name < b->Name; });
  return sorted->String();
}
std::string canon(const std::optional<ast::RovelPtr>& r) { return r ? canon(*r) : "<absent>"; }
std::string canonText(const std::string& text) { return canon(testing::ParseAd(text)); }

Options storeOptions(const std::string& dir, const Codec* codec) {
  Options o;
  o.Dir = dir;
  o.Shards = 4;
  o.SegmentSize = 1 << 20;
  o.Codec = codec;
  return o;
}

// key -> record text; absent keys were deleted.
using Want = std::map<std::string, std::string>;

void commitRange(Collection& c, Want& want, int from, int to, int gen) {
  auto tx = c.Begin();
  for (int i = from; i < to; i++) {
    const std::string text = recText(i, gen);
    auto r = testing::ParseAd(text);
    tx->Put(key(i), r);
    want[key(i)] = canon(r);
  }
  const CommitResult res = tx->Commit();
  ASSERT_FALSE(res.Err) << res.Err->message();
  ASSERT_TRUE(res.Unapplied.empty());
}

bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 12000 && !done(); i++) std::this_thread::sleep_for(10ms);
  return done();
}

bool trained(const Collection& c) { return c.codec()->Name() == "zstd+dict"; }

// Writes batches until the dictionary is in use, then more: new keys, new
// versions of keys written before the training, and deletions.
void loadAcrossTraining(Collection& c, Want& want, int& next) {
  while (!trained(c) && next < 40000) {
    ASSERT_NO_FATAL_FAILURE(commitRange(c, want, next, next + 500, 0));
    next += 500;
  }
  ASSERT_TRUE(waitFor([&] { return trained(c); })) << "no dictionary after " << next << " records";
  ASSERT_NO_FATAL_FAILURE(commitRange(c, want, next, next + 1500, 0));
  next += 1500;
  ASSERT_NO_FATAL_FAILURE(commitRange(c, want, 0, 300, 1));
  auto tx = c.Begin();
  for (int i = 300; i < 320; i++) {
    tx->Delete(key(i));
    want.erase(key(i));
  }
  ASSERT_FALSE(tx->Commit().Err);
}

void expectAll(Collection& c, const Want& want, int upTo, const std::string& when) {
  int wrong = 0;
  for (int i = 0; i < upTo; i++) {
    auto it = want.find(key(i));
    const std::string got = canon(c.Get(key(i)));
    const std::string exp = it == want.end() ? "<absent>" : it->second;
    if (got != exp && ++wrong <= 3) ADD_FAILURE() << when << ": " << key(i) << " reads " << got << ", want " << exp;
  }
  EXPECT_EQ(wrong, 0) << when;
}

std::shared_ptr<const Codec> plainZstd() {
  auto z = NewZSTDCodec("");
  EXPECT_TRUE(z);
  return z ? *z : nullptr;
}

TEST(EarlyDict, RecordsOnBothSidesOfTheTrainingReadBackThroughRestartAndMaintenance) {
  testing::TempDir dir;
  auto zstd = plainZstd();
  Want want;
  int next = 0;
  {
    auto c = Open(storeOptions(dir.path(), zstd.get()));
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_NO_FATAL_FAILURE(loadAcrossTraining(**c, want, next));
    expectAll(**c, want, next, "same session");
    const CodecStats st = (*c)->CodecStats(100000);
    EXPECT_EQ(st.Codec, "zstd+dict");
    EXPECT_GT(st.DictBytes, 0);
    ASSERT_TRUE((*c)->Close());
  }
  // Both sides are there: segments of the plain codec and of the dictionary.
  int plain = 0, withDict = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("seg-") || !name.ends_with(".dat")) continue;
    (dictIDFromSegmentName(name).value_or(0) != 0 ? withDict : plain)++;
  }
  EXPECT_GT(plain, 0);
  EXPECT_GT(withDict, 0);
  // The dictionary stays the codec new segments are written with.
  auto c = Open(storeOptions(dir.path(), zstd.get()));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(trained(**c));
  expectAll(**c, want, next, "after a restart");
  ASSERT_NO_FATAL_FAILURE(commitRange(**c, want, next, next + 200, 2));
  next += 200;
  struct pass {
    const char* name;
    std::function<void(Collection&)> run;
  };
  const pass passes[] = {
      {"compaction", [](Collection& s) { (void)s.Compact(); }},
      {"rewrite", [](Collection& s) { ASSERT_TRUE(s.Rewrite()); }},
      {"retrain", [](Collection& s) { ASSERT_TRUE(s.RetrainDict(0)); }},
  };
  for (const pass& p : passes) {
    ASSERT_NO_FATAL_FAILURE(p.run(**c));
    expectAll(**c, want, next, std::string("after ") + p.name);
  }
  ASSERT_TRUE((*c)->Close());
  auto again = Open(storeOptions(dir.path(), zstd.get()));
  ASSERT_TRUE(again) << again.error().message();
  expectAll(**again, want, next, "reopened after maintenance");
  ASSERT_TRUE((*again)->Close());
}

// The load runs in a child killed without warning once the dictionary is in
// use and while it is still writing: every record it had committed reads
// back, and so does each of the later ones that made it.
TEST(EarlyDict, RecordsOnBothSidesOfTheTrainingSurviveASigkillMidLoad) {
  testing::TempDir dir;
  auto zstd = plainZstd();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    auto c = Open(storeOptions(dir.path(), zstd.get()));
    if (!c) _exit(2);
    Want want;
    int next = 0;
    loadAcrossTraining(**c, want, next);
    if (::testing::Test::HasFailure()) _exit(3);
    // Tells how far the acknowledged load went, then loads on until killed.
    if (write(fds[1], &next, sizeof next) != sizeof next) _exit(4);
    for (int i = next;; i += 100) commitRange(**c, want, i, i + 100, 0);
  }
  close(fds[1]);
  int done = 0;
  const bool told = read(fds[0], &done, sizeof done) == sizeof done;
  close(fds[0]);
  if (told) std::this_thread::sleep_for(50ms);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(told) << "the loading child failed, status " << status;
  ASSERT_TRUE(WIFSIGNALED(status));

  // What the child committed before it spoke, computed as it did.
  Want want;
  for (int i = 0; i < done; i++) want[key(i)] = canonText(recText(i, 0));
  for (int i = 0; i < 300; i++) want[key(i)] = canonText(recText(i, 1));
  for (int i = 300; i < 320; i++) want.erase(key(i));
  auto c = Open(storeOptions(dir.path(), zstd.get()));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(trained(**c));
  expectAll(**c, want, done, "after the kill");
  int later = 0;
  for (int i = done; i < done + 100000; i++) {
    auto r = (*c)->Get(key(i));
    if (!r) break;
    EXPECT_EQ(canon(r), canonText(recText(i, 0))) << key(i);
    later++;
  }
  // Records keep going in after the reopen, with the dictionary.
  Want more;
  ASSERT_NO_FATAL_FAILURE(commitRange(**c, more, 0, 100, 3));
  ASSERT_TRUE((*c)->Close());
  auto again = Open(storeOptions(dir.path(), zstd.get()));
  ASSERT_TRUE(again) << again.error().message();
  for (const auto& [k, v] : more) want[k] = v;
  expectAll(**again, want, done, "reopened after the kill");
  ASSERT_TRUE((*again)->Close());
}

// Tables that must keep their codec: an uncompressed one, and one in memory.
TEST(EarlyDict, OnlyAPlainZstdTableOnDiskTrainsEarly) {
  auto zstd = plainZstd();
  struct tc {
    const char* name;
    bool onDisk;
    const Codec* codec;
  };
  const tc cases[] = {
      {"identity on disk", true, nullptr},
      {"zstd in memory", false, zstd.get()},
  };
  for (const tc& t : cases) {
    testing::TempDir dir;
    Options o = storeOptions(t.onDisk ? dir.path() : "", t.codec);
    auto c = Open(o);
    ASSERT_TRUE(c) << t.name << ": " << c.error().message();
    const Codec* before = (*c)->codec();
    Want want;
    for (int i = 0; i < 12000; i += 500) ASSERT_NO_FATAL_FAILURE(commitRange(**c, want, i, i + 500, 0));
    auto got = (*c)->TrainEarlyDict();
    ASSERT_TRUE(got) << t.name;
    EXPECT_EQ(*got, 0) << t.name;
    EXPECT_EQ((*c)->codec(), before) << t.name;
    ASSERT_TRUE((*c)->Close());
    if (t.onDisk) {
      int files = 0;
      for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/dicts"))
        files += e.path().extension() == ".zst";
      EXPECT_EQ(files, 0) << t.name;
    }
  }
}

}  // namespace
}  // namespace rovel::collections
