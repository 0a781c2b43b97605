// Crash states of transactions over several shards under maintenance: a
// committed transaction over every shard, then one maintenance action
// (compaction of some shards, a compaction pass, a rewrite of every record, a
// dictionary retraining), then a second transaction that overwrites, deletes
// and adds keys. The durable image of the files is taken at every directory
// change and before every msync of the action and of the second commit, as a
// crash at that instant would leave it, and reopened: the first transaction is
// whole, the second is whole or absent (only absent before its commit
// returned), and nothing else moved.
//
// Then a crash that leaves the second transaction unfinished: the open leaves
// it out, maintenance runs over the result, and at every later crash instant
// it stays out while the first stays whole.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "base/temp_dir.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/testing/imaging_fs.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

using testing::crashFiles;
using testing::imagingFs;

constexpr int kFiller = 200;
constexpr int kTxnKeys = 8;
constexpr std::size_t kMaxImages = 300;

ast::RovelPtr rec(int n) {
  return *parser::ParseRovel(fmt::format("[ N = {}; Pad = \"{}\" ]", n, std::string(300, 'q')));
}

Options storeOptions(const std::string& dir) {
  Options o;
  o.Dir = dir;
  o.Shards = 4;
  o.SegmentSize = 32768;
  return o;
}

using State = std::map<std::string, int>;  // key -> N; absent keys are not there

// The keys and values of the two transactions.
std::string t1Key(int i) { return fmt::format("t1-{}", i); }
std::string t2Key(int i) { return fmt::format("t2-{}", i); }

// State before the second transaction, and after it: it overwrites t1-0 and
// t1-1, deletes t1-2 and adds t2-*.
State before(const State& filler) {
  State s = filler;
  for (int i = 0; i < kTxnKeys; i++) s[t1Key(i)] = 1000 + i;
  return s;
}
State after(const State& filler) {
  State s = before(filler);
  s[t1Key(0)] = 2000;
  s[t1Key(1)] = 2001;
  s.erase(t1Key(2));
  for (int i = 0; i < kTxnKeys; i++) s[t2Key(i)] = 3000 + i;
  return s;
}

std::set<std::size_t> shardsOf(const Collection& c, const std::vector<std::string>& keys) {
  std::set<std::size_t> out;
  for (const auto& k : keys) out.insert(c.shardOf(k, c.hash(k)));
  return out;
}

// Both commit all or nothing, as the table above the store asks.
void commitFirst(Collection& c) {
  auto tx = c.Begin();
  tx->SetAtomic(true);
  std::vector<std::string> keys;
  for (int i = 0; i < kTxnKeys; i++) {
    tx->Put(t1Key(i), rec(1000 + i));
    keys.push_back(t1Key(i));
  }
  const CommitResult r = tx->Commit();
  ASSERT_FALSE(r.Err) << r.Err->message();
  ASSERT_FALSE(r.Conflicted());
  ASSERT_GE(shardsOf(c, keys).size(), 3u);
}

void commitSecond(Collection& c) {
  auto tx = c.Begin();
  tx->SetAtomic(true);
  tx->Put(t1Key(0), rec(2000));
  tx->Put(t1Key(1), rec(2001));
  tx->Delete(t1Key(2));
  for (int i = 0; i < kTxnKeys; i++) tx->Put(t2Key(i), rec(3000 + i));
  const CommitResult r = tx->Commit();
  ASSERT_FALSE(r.Err) << r.Err->message();
  ASSERT_FALSE(r.Conflicted());
}

// Three rounds over the filler keys: most bytes of every shard dead. The
// last value of each is in filler.
void writeFiller(Collection& c, State& filler, int round0) {
  for (int r = 0; r < 3; r++) {
    for (int i = 0; i < kFiller; i++) {
      const std::string k = fmt::format("f{:03}", i);
      const int v = (round0 + r) * 10000 + i;
      ASSERT_TRUE(c.Put(k, rec(v))) << k;
      filler[k] = v;
    }
  }
}

State readAll(const Collection& c) {
  State s;
  c.ForEachAd([&](std::string k, ast::RovelPtr ad) {
    s[k] = static_cast<int>(Rovel::FromAST(ad)->EvaluateAttrInt("N").value_or(-2));
    return true;
  });
  return s;
}

// What differs between got and want, for a failure message (a few keys).
std::string diff(const State& got, const State& want) {
  std::string out;
  int n = 0;
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) {
      if (n++ < 6) out += fmt::format(" {} lost (want {});", k, v);
    } else if (it->second != v) {
      if (n++ < 6) out += fmt::format(" {} holds {} (want {});", k, it->second, v);
    }
  }
  for (const auto& [k, v] : got) {
    if (!want.contains(k) && n++ < 6) out += fmt::format(" {} is back ({});", k, v);
  }
  return out;
}

struct image {
  crashFiles files;
  bool secondStarted = false;
  bool secondAcked = false;
};

// Takes an image at every directory change and before every msync while on.
class imager {
 public:
  explicit imager(base::FaultFs& fault, imagingFs& fs) : fault_(fault) {
    fs.setHook([this] { shot(false); });
    fs.setMsyncHook([this] { shot(true); });
  }
  // Images at directory changes, and also before each msync.
  void on(bool dirs, bool msyncs) {
    std::lock_guard l(mu_);
    dirs_ = dirs;
    msyncs_ = msyncs;
  }
  void secondStarted() {
    std::lock_guard l(mu_);
    started_ = true;
  }
  // The second commit returned: one more image of that instant.
  void secondAcked() {
    std::lock_guard l(mu_);
    acked_ = true;
    images_.push_back({testing::takeCrashFiles(fault_), true, true});
  }
  std::vector<image> take() {
    std::lock_guard l(mu_);
    return std::move(images_);
  }

 private:
  void shot(bool msync) {
    std::lock_guard l(mu_);
    if (!(msync ? msyncs_ : dirs_) || images_.size() >= kMaxImages) return;
    images_.push_back({testing::takeCrashFiles(fault_), started_, acked_});
  }
  base::FaultFs& fault_;
  std::mutex mu_;  // guards everything below
  bool dirs_ = false, msyncs_ = false, started_ = false, acked_ = false;
  std::vector<image> images_;
};

// Reopens every image and checks it against the states it may hold; the
// number of images checked, or -1 after the first failing one.
int checkImages(const base::TempDir& root, const std::string& dir, const std::vector<image>& images,
                const State& pre, const State& post, const std::string& what) {
  int n = 0;
  for (const image& img : images) {
    const std::string copy = root.Join(fmt::format("crash-{}", n));
    EXPECT_TRUE(testing::writeCrashImage(dir, copy, img.files));
    auto re = Open(storeOptions(copy));
    if (!re) {
      ADD_FAILURE() << what << ", image " << n << ": " << re.error().message();
      return -1;
    }
    const State got = readAll(**re);
    const bool ok = (!img.secondAcked && got == pre) || (img.secondStarted && got == post);
    EXPECT_TRUE(ok) << what << ", image " << n << " of " << images.size()
                    << (img.secondAcked ? " (second commit acknowledged):" : ":")
                    << (img.secondAcked ? diff(got, post) : diff(got, pre));
    EXPECT_EQ((*re)->Len(), static_cast<std::int64_t>(got.size())) << what << ", image " << n;
    (void)(*re)->Close();
    std::filesystem::remove_all(copy);
    if (!ok) return -1;
    n++;
  }
  return n;
}

struct action {
  const char* name;
  std::function<void(Collection&)> run;
};

const action kActions[] = {
    {"compaction of two shards",
     [](Collection& c) {
       c.compactShard(0, c.codec());
       c.compactShard(2, c.codec());
     }},
    {"compact", [](Collection& c) { (void)c.Compact(); }},
    {"rewrite", [](Collection& c) { (void)c.Rewrite(); }},
    {"codec.retrain", [](Collection& c) { ASSERT_TRUE(c.RetrainDict(64)); }},
};

TEST(TxnMaintCrash, CommittedTransactionsStayWholeThroughEveryActionAndCrash) {
  for (const action& a : kActions) {
    SCOPED_TRACE(a.name);
    base::TempDir root;
    const std::string dir = root.Join("live");
    base::FaultFs fault(base::PosixFs());
    imagingFs fs(fault);
    imager shots(fault, fs);
    State filler;
    {
      auto opened = Open(storeOptions(dir), fs);
      ASSERT_TRUE(opened) << opened.error().message();
      std::unique_ptr<Collection> c = std::move(*opened);
      writeFiller(*c, filler, 0);
      commitFirst(*c);
      // Later writes leave the transaction's frames behind every floor.
      writeFiller(*c, filler, 3);
      // A commit's every msync is a crash instant; the action's are its
      // directory changes (its single-key commits would only repeat them).
      shots.on(true, false);
      a.run(*c);
      shots.on(true, true);
      shots.secondStarted();
      commitSecond(*c);
      shots.secondAcked();
      shots.on(false, false);
      ASSERT_TRUE(c->Close());
    }
    const std::vector<image> images = shots.take();
    ASSERT_GT(images.size(), 4u);
    const int checked = checkImages(root, dir, images, before(filler), after(filler), a.name);
    EXPECT_EQ(checked, static_cast<int>(images.size()));
    // And the clean close.
    auto re = Open(storeOptions(dir));
    ASSERT_TRUE(re) << re.error().message();
    EXPECT_EQ(readAll(**re), after(filler)) << diff(readAll(**re), after(filler));
    (void)(*re)->Close();
  }
}

TEST(TxnMaintCrash, AnUnfinishedTransactionStaysOutThroughLaterMaintenance) {
  base::TempDir root;
  // Which sync instants cut the second commit part way depends on how the
  // shards' syncs happen to fall, so a run whose images hold none is made again.
  int torn = 0;
  for (int attempt = 0; attempt < 8 && torn == 0 && !::testing::Test::HasFailure(); attempt++) {
    const std::string dir = root.Join(fmt::format("live-{}", attempt));
    State filler0;
    std::vector<image> images;
    {
      base::FaultFs fault(base::PosixFs());
      imagingFs fs(fault);
      imager shots(fault, fs);
      auto opened = Open(storeOptions(dir), fs);
      ASSERT_TRUE(opened) << opened.error().message();
      std::unique_ptr<Collection> c = std::move(*opened);
      writeFiller(*c, filler0, 0);
      commitFirst(*c);
      shots.on(true, true);
      shots.secondStarted();
      commitSecond(*c);
      shots.on(false, false);
      ASSERT_TRUE(c->Close());
      images = shots.take();
    }
    // The instants at which the second commit was durable on some shards only.
    for (std::size_t n = 0; n < images.size() && torn < 1; n++) {
      SCOPED_TRACE("image " + std::to_string(n));
      State filler = filler0;
      const std::string copy = root.Join(fmt::format("torn-{}-{}", attempt, n));
      ASSERT_TRUE(testing::writeCrashImage(dir, copy, images[n].files));
      base::FaultFs fault(base::PosixFs());
      imagingFs fs(fault);
      imager shots(fault, fs);
      {
        OpenReport rep;
        auto opened = Open(storeOptions(copy), fs, &rep);
        ASSERT_TRUE(opened) << opened.error().message();
        std::unique_ptr<Collection> c = std::move(*opened);
        std::uint64_t left = 0;
        for (const auto& s : rep.shards) left += s.rebuild.UnfinishedTxnFrames;
        if (left == 0) {
          (void)c->Close();
          std::filesystem::remove_all(copy);
          continue;
        }
        torn++;
        ASSERT_EQ(readAll(*c), before(filler)) << diff(readAll(*c), before(filler));
        // Maintenance over every shard, and crashes all through it.
        writeFiller(*c, filler, 3);
        shots.on(true, false);
        (void)c->Compact();
        (void)c->Rewrite();
        ASSERT_TRUE(c->RetrainDict(64));
        shots.on(false, false);
        ASSERT_TRUE(c->Close());
      }
      std::vector<image> later = shots.take();
      ASSERT_GT(later.size(), 4u);
      const int checked = checkImages(root, copy, later, before(filler), before(filler), "after the open left it out");
      EXPECT_EQ(checked, static_cast<int>(later.size()));
      auto re = Open(storeOptions(copy));
      ASSERT_TRUE(re) << re.error().message();
      EXPECT_EQ(readAll(**re), before(filler)) << diff(readAll(**re), before(filler));
      (void)(*re)->Close();
      std::filesystem::remove_all(copy);
      if (::testing::Test::HasFailure()) break;
    }
  }
  EXPECT_GT(torn, 0) << "no crash instant cut the second commit part way";
}

}  // namespace
}  // namespace rovel::collections
