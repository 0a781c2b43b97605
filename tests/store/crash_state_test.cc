// Crash states of a directory store: a workload of puts, updates, deletes and
// transactions runs on several threads over the fault-injecting file system;
// at many instants the durable image of every file is taken (what a crash then
// would leave), sometimes with torn 512-byte sectors of later writes mixed in.
// Each state is reopened and checked: every acknowledged write is there with
// its last acknowledged value or a later one, no deleted key comes back, no
// key is counted twice, and every dictionary in use loads.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "base/fs.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/dict_registry.h"
#include "rovel/collections/store/dict_replica.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_store_files.h"
#include "rovel/collections/store/txn.h"
#include "rovel/parser/parser.h"

#include "memory_tmpdir_main.h"

namespace rovel::collections {
namespace {

using testing::TempDir;
namespace fsys = std::filesystem;

constexpr int kThreads = 4;
constexpr int kKeysPerThread = 6;
constexpr int kOpsPerThread = 400;
constexpr int kPreKeys = 30;  // written under the first dictionary before the workload

// One key's history: the state after each of its operations (-1: absent) and
// how many of them were acknowledged. Keys belong to one thread each, so their
// operations are ordered.
struct KeyLog {
  std::mutex mu;  // guards states
  std::vector<long> states;
  std::atomic<int> acked{0};
};

std::string KeyName(int t, int k) { return "t" + std::to_string(t) + "-k" + std::to_string(k); }

ast::RovelPtr Record(long v) {
  auto r = parser::ParseRovel("[ v" + std::to_string(v) + " = 1 ]");
  return r ? *r : nullptr;
}

// The value a stored record carries, -1 when absent.
long ValueOf(const Collection& c, const std::string& key) {
  auto r = c.Get(key);
  if (!r || !*r || (*r)->Attributes.size() != 1) return r ? -2 : -1;
  const std::string& name = (*r)->Attributes[0]->Name;
  return std::stol(name.substr(1));
}

struct Capture {
  std::vector<int> acked;  // per key, before the image was taken
  std::map<std::string, std::string> images;
  std::map<std::string, std::uint64_t> sizes;
};

Options StoreOptions(const std::string& dir) {
  Options o;
  o.Shards = 2;
  o.SegmentSize = 4096;
  o.Dir = dir;
  return o;
}

void WriteState(const Capture& cap, const std::string& from, const std::string& to,
                const Capture* later, std::mt19937_64* rng) {
  fsys::remove_all(to);
  for (const auto& [path, image] : cap.images) {
    if (path.rfind(from, 0) != 0) continue;
    std::string bytes = image;
    auto sz = cap.sizes.find(path);
    if (sz != cap.sizes.end() && bytes.size() < sz->second) bytes.resize(sz->second, '\0');
    if (later != nullptr && rng != nullptr) {
      // Some sectors of what was written afterwards reached the disk.
      auto l = later->images.find(path);
      if (l != later->images.end()) {
        for (std::size_t s = 0; s < l->second.size(); s += 512) {
          if ((*rng)() % 3 != 0) continue;
          const std::size_t n = std::min<std::size_t>(512, l->second.size() - s);
          if (bytes.size() < s + n) bytes.resize(s + n, '\0');
          std::copy_n(l->second.data() + s, n, bytes.data() + s);
        }
      }
    }
    const std::string out = to + path.substr(from.size());
    fsys::create_directories(fsys::path(out).parent_path());
    std::ofstream(out, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

TEST(CrashStateTest, EveryAcknowledgedWriteSurvivesEveryCrashState) {
  TempDir dir;
  const std::string live = dir / "live";
  base::FaultFs ffs(base::PosixFs());
  {
    // Dictionary 1 compresses the first records; dictionary 2, registered
    // then, becomes the write codec at the next open.
    ASSERT_TRUE(writeDictFile(ffs, live + "/dicts/1.zst", *stampDictID(testing::TrainTestDict(1), 1)));
    auto first = Open(StoreOptions(live), ffs);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ((*first)->dictState()->reg.idFor((*first)->codec()), 1u);
    for (int i = 0; i < kPreKeys; i++)
      ASSERT_TRUE((*first)->Put("pre" + std::to_string(i), Record(1000000 + i)));
    ASSERT_TRUE((*first)->dictState()->reg.registerDict(testing::TrainTestDict(2)));
    ASSERT_TRUE((*first)->Close());
  }
  auto opened = Open(StoreOptions(live), ffs);
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<Collection> c = std::move(*opened);
  ASSERT_EQ(c->dictState()->reg.idFor(c->codec()), 2u);

  std::vector<KeyLog> logs(kThreads * kKeysPerThread);
  std::atomic<int> done{0};
  std::atomic<long> nextValue{1};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++) {
    workers.emplace_back([&, t] {
      std::mt19937_64 rng(1000 + t);
      std::vector<long> cur(kKeysPerThread, -1);
      for (int i = 0; i < kOpsPerThread; i++) {
        const int k = static_cast<int>(rng() % kKeysPerThread);
        KeyLog& lg = logs[t * kKeysPerThread + k];
        const int kind = static_cast<int>(rng() % 10);
        if (kind < 6) {
          const long v = nextValue++;
          { std::lock_guard l(lg.mu); lg.states.push_back(v); }
          ASSERT_TRUE(c->Put(KeyName(t, k), Record(v)));
          cur[k] = v;
          lg.acked++;
        } else if (kind < 8) {
          if (cur[k] < 0) continue;
          { std::lock_guard l(lg.mu); lg.states.push_back(-1); }
          auto r = c->Delete(KeyName(t, k));
          ASSERT_TRUE(r && *r);
          cur[k] = -1;
          lg.acked++;
        } else {
          // Two keys of this thread in one transaction.
          const int k2 = (k + 1) % kKeysPerThread;
          KeyLog& lg2 = logs[t * kKeysPerThread + k2];
          const long v = nextValue++, v2 = nextValue++;
          { std::lock_guard l(lg.mu); lg.states.push_back(v); }
          { std::lock_guard l(lg2.mu); lg2.states.push_back(v2); }
          auto txn = c->Begin();
          txn->SetDurable(true);
          txn->Put(KeyName(t, k), Record(v));
          txn->Put(KeyName(t, k2), Record(v2));
          CommitResult res = txn->Commit();
          ASSERT_FALSE(res.Err) << res.Err->message();
          ASSERT_EQ(res.Committed, 2);
          cur[k] = v;
          cur[k2] = v2;
          lg.acked++;
          lg2.acked++;
        }
      }
      done++;
    });
  }

  std::vector<Capture> caps;
  const auto workStart = std::chrono::steady_clock::now();
  while (done.load() < kThreads) {
    Capture cap;
    for (auto& lg : logs) cap.acked.push_back(lg.acked.load());
    cap.images = ffs.DurableImages();
    for (const auto& [path, image] : cap.images) {
      std::error_code ec;
      auto sz = fsys::file_size(path, ec);
      if (!ec) cap.sizes[path] = sz;
    }
    caps.push_back(std::move(cap));
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  for (auto& w : workers) w.join();
  const auto workEnd = std::chrono::steady_clock::now();
  std::printf("workload: %lld ms\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(workEnd - workStart).count()));
  ASSERT_TRUE(c->Close());
  c.reset();
  ASSERT_GT(caps.size(), 20u);

  const std::string state = dir / "state";
  std::mt19937_64 rng(7);
  int states = 0;
  const int tornPerCapture = std::max<int>(1, 2600 / static_cast<int>(caps.size()));
  for (std::size_t ci = 0; ci < caps.size(); ci++) {
    for (int variant = 0; variant <= tornPerCapture; variant++) {
      const Capture* later = variant > 0 && ci + 1 < caps.size() ? &caps[ci + 1] : nullptr;
      if (variant > 0 && later == nullptr) break;
      WriteState(caps[ci], live, state, later, &rng);
      OpenReport rep;
      auto r = Open(StoreOptions(state), base::PosixFs(), &rep);
      ASSERT_TRUE(r) << r.error().message();
      states++;
      // Every dictionary loads, and the records written under the first one read back.
      ASSERT_NE((*r)->dictState()->reg.codecFor(1), nullptr);
      ASSERT_NE((*r)->dictState()->reg.codecFor(2), nullptr);
      for (int i = 0; i < kPreKeys; i += 5)
        ASSERT_EQ(ValueOf(**r, "pre" + std::to_string(i)), 1000000 + i) << "state " << ci;
      std::int64_t present = kPreKeys;
      for (int t = 0; t < kThreads; t++) {
        for (int k = 0; k < kKeysPerThread; k++) {
          KeyLog& lg = logs[t * kKeysPerThread + k];
          const int a = caps[ci].acked[t * kKeysPerThread + k];
          const long got = ValueOf(**r, KeyName(t, k));
          if (got >= 0) present++;
          // Allowed: the last acknowledged state or any later one.
          bool ok = a == 0 && got == -1;
          for (std::size_t j = a == 0 ? 0 : a - 1; j < lg.states.size() && !ok; j++)
            ok = lg.states[j] == got;
          ASSERT_TRUE(ok) << "state " << ci << "/" << variant << " key " << KeyName(t, k)
                          << " read " << got << " after " << a << " acknowledged operations";
        }
      }
      EXPECT_EQ((*r)->Len(), present) << "state " << ci << "/" << variant;
      auto keys = (*r)->Keys();
      std::set<std::string> uniq(keys.begin(), keys.end());
      EXPECT_EQ(uniq.size(), keys.size());
      // The reopened store takes writes after its recovered sequence (each
      // one costs real syncs, so only now and then).
      if (states % 64 == 0) {
        ASSERT_TRUE((*r)->Put("after", Record(0)));
        ASSERT_TRUE((*r)->Close());
      }
    }
  }
  std::printf("crash states checked: %d from %zu captures\n", states, caps.size());
  EXPECT_GE(states, 2000);
}

TEST(CrashStateTest, ACleanReopenRebuildsNothingAndBitFlipsAreDamage) {
  TempDir dir;
  const std::string live = dir / "live";
  {
    auto c = Open(StoreOptions(live));
    ASSERT_TRUE(c) << c.error().message();
    for (int i = 0; i < 400; i++) ASSERT_TRUE((*c)->Put("k" + std::to_string(i % 150), Record(i)));
    for (int i = 0; i < 30; i++) ASSERT_TRUE(*(*c)->Delete("k" + std::to_string(i)));
    ASSERT_TRUE((*c)->Close());
  }
  {
    OpenReport rep;
    auto c = Open(StoreOptions(live), base::PosixFs(), &rep);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_FALSE(rep.rebuiltAnything());
    EXPECT_EQ((*c)->Len(), 120);
    for (int i = 30; i < 150; i++)
      EXPECT_EQ(ValueOf(**c, "k" + std::to_string(i)), i < 100 ? i + 300 : i + 150);
    ASSERT_TRUE((*c)->Close());
  }
  std::vector<std::string> segs;
  for (const auto& e : fsys::recursive_directory_iterator(live))
    if (e.is_regular_file() && e.path().extension() == ".dat") segs.push_back(e.path().string());
  ASSERT_FALSE(segs.empty());
  std::mt19937_64 rng(11);
  const std::string flipped = dir / "flipped";
  int damaged = 0;
  for (int trial = 0; trial < 120; trial++) {
    fsys::remove_all(flipped);
    fsys::copy(live, flipped, fsys::copy_options::recursive);
    for (int f = 0; f < 3; f++) {
      const std::string& victim = segs[rng() % segs.size()];
      const std::string p = flipped + victim.substr(live.size());
      const std::uint64_t at = rng() % fsys::file_size(p);
      testing::FlipTestBit(p, at, static_cast<int>(rng() % 8));
    }
    OpenReport rep;
    auto c = Open(StoreOptions(flipped), base::PosixFs(), &rep);
    ASSERT_TRUE(c) << c.error().message();
    if (rep.rebuiltAnything()) damaged++;
    // Whatever is served reads back as some value the key once had.
    for (int i = 0; i < 150; i++) {
      const long v = ValueOf(**c, "k" + std::to_string(i));
      EXPECT_TRUE(v == -1 || (v >= 0 && v < 400 && v % 150 == i)) << v;
    }
  }
  EXPECT_GT(damaged, 0);
}

}  // namespace
}  // namespace rovel::collections
