// Crash states of a store that keeps delta records. One deterministic
// workload (patches stored as deltas, whole writes, deletes, collapses forced
// before a rewrite and collapses after seals of small segments) runs over the
// fault-injecting file system; it is run once per step of the file system it
// makes (every sync, rename, directory sync, unlink, open, fallocate and map),
// with that step and all later ones of its kind failing, so the workload stops
// there. The durable image at that point, and torn variants with some sectors
// of what was written but not synced, are reopened: every key must read whole
// (never a chain with a missing piece) as its last acknowledged version or the
// version of the write in flight, and no current delta may stay outside an
// active segment. A clean run is also cut between every two operations.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "base/fs.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/shard/delta.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/store/txn.h"
#include "rovel/expr.h"
#include "rovel/parser/parser.h"

#include "memory_tmpdir_main.h"

namespace rovel::collections {
namespace {

using testing::TempDir;
namespace fsys = std::filesystem;

constexpr int kKeys = 8;
constexpr int kOps = 200;

using Attrs = std::map<std::string, std::string>;  // name -> value as text
using State = std::optional<Attrs>;                 // none: absent

Options StoreOptions(const std::string& dir) {
  Options o;
  o.Shards = 2;
  o.SegmentSize = 4096;
  o.Dir = dir;
  o.DeltaMax = 3;
  return o;
}

std::string Render(const State& s) {
  if (!s) return "<absent>";
  std::string out;
  for (const auto& [n, v] : *s) out += n + "=" + v + ";";
  return out;
}

std::string Read(const Collection& c, const std::string& key) {
  auto r = c.Get(key);
  if (!r) return "<absent>";
  Attrs a;
  for (const auto& at : (*r)->Attributes) a[at->Name] = rovel::Expr(at->Value).Unparse();
  return Render(a);
}

ast::RovelPtr Parse(const std::string& text) {
  auto r = parser::ParseRovel(text);
  return r ? *r : nullptr;
}

std::string ToText(const Attrs& a) {
  std::string t = "[";
  for (const auto& [n, v] : a) t += n + " = " + v + "; ";
  return t + "]";
}

std::string KeyName(int k) { return "k" + std::to_string(k); }

// What one run leaves: every key's states (the first is absent), how many of
// them were acknowledged, the key of the write in flight when the run stopped
// (-1: none), and the file images at that point.
struct Outcome {
  std::vector<std::vector<State>> states;
  std::vector<std::size_t> acked;
  int inflight = -1;
  std::int64_t deltas = 0;  // deltas the run wrote
  std::map<std::string, std::string> durable;
  std::map<std::string, std::string> current;  // everything written, synced or not
};

std::map<std::string, std::string> CurrentImages(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fsys::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// Runs the workload on a store in dir. onStep, when given, is called after
// every acknowledged operation (the clean run's cuts). Stops at the first
// operation that fails.
Outcome RunWorkload(base::FaultFs& ffs, const std::string& dir,
                    const std::function<void()>& arm,
                    const std::function<void(const Outcome&)>& onStep = nullptr) {
  Outcome out;
  out.states.assign(kKeys, std::vector<State>{std::nullopt});
  out.acked.assign(kKeys, 1);
  auto opened = Open(StoreOptions(dir), ffs);
  EXPECT_TRUE(opened) << opened.error().message();
  if (!opened) return out;
  std::unique_ptr<Collection> c = std::move(*opened);
  arm();
  std::mt19937 rng(29);
  const std::string pad = "\"" + std::string(90, 'p') + "\"";
  auto stop = [&](int key) {
    out.inflight = key;
    out.durable = ffs.DurableImages();
    out.current = CurrentImages(dir);
  };
  for (int op = 0; op < kOps + kKeys; op++) {
    const int k = op < kKeys ? op : static_cast<int>(rng() % kKeys);
    const int kind = op < kKeys ? 1 : static_cast<int>(rng() % 20);
    const std::string key = KeyName(k);
    State prev = out.states[k].back();
    bool ok = true;
    if (kind == 0) {
      // Every chain rewritten whole, as before a rewrite of the store. A
      // failure in it is not reported; the next write meets it.
      c->collapseBeforeRewrite();
      continue;
    }
    State next;
    if (kind == 1 || kind == 2) {
      Attrs a{{"A", std::to_string(op)}, {"B", std::to_string(op % 7)}, {"Pad", pad}};
      next = a;
      out.states[k].push_back(next);
      ok = bool(c->Put(key, Parse(ToText(a))));
    } else if (kind == 3) {
      next = std::nullopt;
      out.states[k].push_back(next);
      auto t = c->Begin();
      t->Delete(key);
      auto r = t->Commit();
      ok = r.Unapplied.empty() && r.Conflicts.empty() && !r.Err;
    } else {
      const std::string attr(1, static_cast<char>('A' + rng() % 4));
      const std::string val = std::to_string(op * 10 + static_cast<int>(rng() % 10));
      Attrs a = prev.value_or(Attrs{});
      a[attr] = val;
      next = a;
      out.states[k].push_back(next);
      auto t = c->Begin();
      t->PatchAttrs(key, Parse("[" + attr + " = " + val + "]"), {});
      auto r = t->Commit();
      ok = r.Committed == 1 && !r.Err;
    }
    if (!ok) {
      stop(k);
      break;
    }
    out.acked[k] = out.states[k].size();
    EXPECT_EQ(Read(*c, key), Render(next)) << "live read after op " << op;
    if (onStep) onStep(out);
  }
  out.deltas = c->DeltaStats().first;
  if (out.inflight < 0 && out.durable.empty()) {
    out.durable = ffs.DurableImages();
    out.current = CurrentImages(dir);
  }
  c.reset();
  return out;
}

// Writes the durable images under `to` (paths re-rooted from `from`); with a
// generator, about a third of the sectors written but not synced reach it.
void WriteState(const Outcome& o, const std::string& from, const std::string& to,
                std::mt19937_64* rng) {
  fsys::remove_all(to);
  for (const auto& [path, image] : o.durable) {
    if (path.rfind(from, 0) != 0) continue;
    std::string bytes = image;
    auto cur = o.current.find(path);
    if (cur != o.current.end() && bytes.size() < cur->second.size())
      bytes.resize(cur->second.size(), '\0');
    if (rng != nullptr && cur != o.current.end()) {
      for (std::size_t s = 0; s < cur->second.size(); s += 512) {
        if ((*rng)() % 3 != 0) continue;
        const std::size_t n = std::min<std::size_t>(512, cur->second.size() - s);
        std::copy_n(cur->second.data() + s, n, bytes.data() + s);
      }
    }
    const std::string out = to + path.substr(from.size());
    fsys::create_directories(fsys::path(out).parent_path());
    std::ofstream(out, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

// Reopens the state and checks every key; returns false after the first
// failed check (reported through gtest).
bool CheckState(const Outcome& o, const std::string& state, const std::string& what) {
  OpenReport rep;
  auto r = Open(StoreOptions(state), base::PosixFs(), &rep);
  EXPECT_TRUE(r) << what << ": " << r.error().message();
  if (!r) return false;
  Collection& c = **r;
  for (int k = 0; k < kKeys; k++) {
    const std::string got = Read(c, KeyName(k));
    const std::string acked = Render(o.states[k][o.acked[k] - 1]);
    bool ok = got == acked;
    if (!ok && o.inflight == k && o.states[k].size() > o.acked[k])
      ok = got == Render(o.states[k][o.acked[k]]);
    EXPECT_TRUE(ok) << what << " key " << KeyName(k) << " read " << got << " want " << acked;
    if (!ok) return false;
  }
  std::size_t stranded = 0;
  (void)c.checkSealCollapseInvariant(100, &stranded);
  EXPECT_EQ(stranded, 0u) << what;
  // The reopened store goes on taking patches on its chains.
  auto t = c.Begin();
  t->PatchAttrs(KeyName(0), Parse("[Z = 1]"), {});
  EXPECT_EQ(t->Commit().Committed, 1) << what;
  EXPECT_NE(Read(c, KeyName(0)).find("Z=1;"), std::string::npos) << what;
  return stranded == 0;
}

TEST(DeltaCrashStateTest, EveryCutReadsTheLastAcknowledgedVersion) {
  TempDir dir;
  const std::string live = dir / "live";
  const std::string state = dir / "state";
  using Op = base::FaultFs::Op;
  const std::vector<std::pair<Op, const char*>> ops = {
      {Op::kMsync, "msync"},   {Op::kFsync, "fsync"},         {Op::kRename, "rename"},
      {Op::kSyncDir, "syncdir"}, {Op::kUnlink, "unlink"},     {Op::kOpen, "open"},
      {Op::kFallocate, "fallocate"}, {Op::kMap, "map"}};

  // The clean run: its step counts, and a cut after every operation.
  std::map<Op, int> calls;
  int cleanStates = 0;
  std::int64_t deltas = 0;
  {
    base::FaultFs ffs(base::PosixFs());
    std::map<Op, int> before;
    auto arm = [&] {
      for (auto [op, name] : ops) before[op] = ffs.Calls(op);
    };
    std::vector<Outcome> cuts;
    Outcome o = RunWorkload(ffs, live, arm, [&](const Outcome& now) {
      Outcome cut = now;
      cut.durable = ffs.DurableImages();
      cut.current = CurrentImages(live);
      cuts.push_back(std::move(cut));
    });
    ASSERT_EQ(o.inflight, -1);
    for (auto [op, name] : ops) calls[op] = ffs.Calls(op) - before[op];
    std::mt19937_64 rng(3);
    for (std::size_t i = 0; i < cuts.size(); i++) {
      WriteState(cuts[i], live, state, nullptr);
      ASSERT_TRUE(CheckState(cuts[i], state, "clean cut " + std::to_string(i)));
      WriteState(cuts[i], live, state, &rng);
      ASSERT_TRUE(CheckState(cuts[i], state, "torn clean cut " + std::to_string(i)));
      cleanStates += 2;
    }
    deltas = o.deltas;
  }
  EXPECT_GT(deltas, 20);
  EXPECT_GT(calls[Op::kMsync], 50);
  EXPECT_GT(calls[Op::kRename], 0);  // the marker, at least

  // A run per step, failing there.
  int cutStates = 0;
  std::mt19937_64 rng(5);
  for (auto [op, name] : ops) {
    for (int k = 0; k < calls[op]; k++) {
      fsys::remove_all(live);
      base::FaultFs ffs(base::PosixFs());
      const Op failing = op;
      Outcome o = RunWorkload(ffs, live, [&] { ffs.FailCalls(failing, EIO, k); });
      const std::string what = std::string(name) + " step " + std::to_string(k);
      WriteState(o, live, state, nullptr);
      ASSERT_TRUE(CheckState(o, state, what));
      WriteState(o, live, state, &rng);
      ASSERT_TRUE(CheckState(o, state, "torn " + what));
      cutStates += 2;
    }
  }
  std::printf("delta crash states: %d clean cuts, %d cuts at file-system steps\n", cleanStates,
              cutStates);
}

}  // namespace
}  // namespace rovel::collections
