/*
 * Writes numbered values to a cluster from several threads, disturbs a node on request and brings
 * the nodes to one final state that a checker can judge. Each writer logs every attempt in the
 * shared History with ticks before and after it, and moves to the leader or another target after a
 * failure. The writers must be stopped before Settle, or writes after its fence could keep the
 * contents changing.
 */
#include "workload.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include "ha/consistent/consistent.h"

namespace hatest {
namespace {

using namespace std::chrono_literals;

bool Has(const base::Status& st, std::string_view text) {
  return !st && st.error().message().find(text) != std::string::npos;
}

// A refusal that means the write was never proposed or applied; any other
// failure leaves its outcome unknown.
Outcome Classify(const base::Status& st) {
  if (st) return Outcome::kOk;
  // The match is on message text: a wording not listed here falls through to kUnknown, so the
  // write may still turn up later without counting as invented.
  if (Has(st, "node is not the leader") || Has(st, "redirected but no leader address available") ||
      Has(st, "too many leader redirects") || Has(st, "read-only connection"))
    return Outcome::kFailed;
  return Outcome::kUnknown;
}

}  // namespace

Workload::Workload(Cluster& c, History& h, WorkloadOptions o, uint64_t seed) : c_(c), h_(h), o_(std::move(o)), rng_(seed) {
  if (o_.targets.empty()) {
    for (int i = 0; i < c.size(); i++) o_.targets.push_back(i);
  }
}

void Workload::start() {
  // Joins the writers of an earlier start. It sets stop_, so the flag has to be cleared after this
  // call and before the new threads read it.
  stop();
  stop_ = false;
  for (int w = 0; w < o_.writers; w++) threads_.emplace_back(&Workload::run, this, w, rng_());
}

void Workload::stop() {
  stop_ = true;
  // Waits out each writer's request in flight, so its Operation is in the history on return.
  for (auto& t : threads_) t.join();
  threads_.clear();
}

bool Workload::progress(long n, std::chrono::milliseconds limit) {
  // Counts from now: with 120 acknowledged and n = 5 it waits for 125, so earlier writes don't
  // count as progress after a heal.
  const long want = acked_.load() + n;
  return velmardb_home::WaitFor([&] { return acked_.load() >= want; }, limit, 20ms);
}

void Workload::run(int w, uint64_t seed) {
  Network::ClientScope scope(c_.net());
  if (!scope.ok()) return;
  std::mt19937_64 rng(seed);
  std::vector<DBClient> db;
  for (int i = 0; i < c_.size(); i++) db.emplace_back(c_.addr(i), o_.limit);
  int guess = o_.targets[static_cast<std::size_t>(w) % o_.targets.size()];
  const char* pathsEnv = std::getenv("VELMAR_HA_PATHS");
  const std::string paths = pathsEnv != nullptr ? pathsEnv : "";
  while (!stop_.load()) {
    const int64_t v = next_++;
    // The value comes from a counter shared by the writers. If writer 2 draws 17, its key is w2n17
    // with uniqueKeys; otherwise, with keysPerWriter 5, it is one of w2k0 to w2k4, so two writers
    // never share a key.
    const std::string key = o_.uniqueKeys ? "w" + std::to_string(w) + "n" + std::to_string(v)
                                          : "w" + std::to_string(w) + "k" + std::to_string(rng() % o_.keysPerWriter);
    // VELMAR_HA_PATHS set to db or control fixes the path, else each write tosses a coin; control
    // can't be forced where o_.control is off.
    const bool control = o_.control && paths != "db" && (paths == "control" || rng() % 2 == 0);
    Operation op{true, key, v, Outcome::kUnknown, (control ? "control@" : "db@") + std::to_string(guess), h_.tick(), 0,
                 false, {}};
    const base::Status st = control
                                ? ApplyBatch(c_.addr(guess), consistent::NewBatch().NewRovelIn(kTable, key, RecordText(key, v)),
                                             o_.limit)
                                : db[guess].put(key, v);
    op.completed = h_.tick();
    op.outcome = Classify(st);
    if (!st) op.note = op.node + ": " + st.error().message();
    h_.add(op);
    if (st) {
      acked_++;
      if (o_.pause.count() > 0) std::this_thread::sleep_for(o_.pause);
      continue;
    }
    // Find the leader, or try another node.
    int next = -1;
    if (o_.control) {
      auto l = AskLeader(c_.addr(guess), 5s);
      if (l) next = c_.indexOf(*l);
    }
    // With no known leader, or one outside the targets, a random target is taken; with targets {0}
    // the writer stays on node 0.
    if (next < 0 || std::find(o_.targets.begin(), o_.targets.end(), next) == o_.targets.end())
      next = o_.targets[rng() % o_.targets.size()];
    guess = next;
    std::this_thread::sleep_for(50ms);
  }
}

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : def;
}

std::vector<int> FaultList(std::vector<int> def) {
  std::vector<int> out;
  const char* v = std::getenv("VELMAR_HA_FAULTS");
  if (v == nullptr || *v == '\0') return def;
  for (const char* p = v; p != nullptr && *p != '\0';) {
    // atoi stops at the comma and strchr finds the next one: 0,4,2 gives {0, 4, 2}, and the empty
    // item in 0,,4 counts as 0.
    out.push_back(std::atoi(p));
    p = std::strchr(p, ',');
    if (p != nullptr) p++;
  }
  return out;
}

// Blocks the caller for hold and undoes the fault before a successful return, while writers on
// their own threads keep going.
base::Status Inject(Cluster& c, Fault f, int victim, std::chrono::milliseconds hold) {
  switch (f) {
    case Fault::kKill:
      c.kill(victim);
      std::this_thread::sleep_for(hold);
      if (!c.start(victim)) return std::unexpected(base::Error::New("node " + std::to_string(victim) + " did not restart"));
      return {};
    case Fault::kPause:
      c.pause(victim);
      std::this_thread::sleep_for(hold);
      c.resume(victim);
      return {};
    case Fault::kIsolate:
      if (auto st = c.net().isolate(victim); !st) return st;
      std::this_thread::sleep_for(hold);
      return c.net().healPartitions();
    case Fault::kDelay:
      if (auto st = c.net().delay(victim, true); !st) return st;
      std::this_thread::sleep_for(hold);
      return c.net().healAll();
  }
  return {};
}

int FindLeader(Cluster& c) {
  Network::ClientScope scope(c.net());
  for (int i = 0; i < c.size(); i++) {
    if (!c.running(i)) continue;
    auto l = AskLeader(c.addr(i), 5s);
    if (l && c.indexOf(*l) >= 0) return c.indexOf(*l);
  }
  return -1;
}

base::Status Settle(Cluster& c, History& h, Workload& w, const std::vector<int>& nodes, bool control, int writeTo,
                    std::chrono::milliseconds limit) {
  Network::ClientScope scope(c.net());
  if (!scope.ok()) return std::unexpected(base::Error::New("cannot enter the client namespace"));
  const auto end = velmardb_home::Clock::now() + limit;
  std::string why;
  // The fence: once it is acknowledged, every earlier write is in the log
  // for good or gone for good.
  const int64_t fence = w.nextValue();
  bool fenced = false;
  DBClient writer(c.addr(writeTo), 15s);
  for (int i = 0; velmardb_home::Clock::now() < end; i++) {
    // With control, attempts rotate: nodes {0, 1, 2} are tried as 0, 1, 2, 0. Retries carry the
    // same value, so an earlier attempt that did land does no harm.
    const int to = control ? nodes[static_cast<std::size_t>(i) % nodes.size()] : writeTo;
    Operation op{true, "fence", fence, Outcome::kUnknown, std::to_string(to), h.tick(), 0, false, {}};
    const base::Status st =
        control ? ApplyBatch(c.addr(to), consistent::NewBatch().NewRovelIn(kTable, "fence", RecordText("fence", fence)), 15s)
                : writer.put("fence", fence);
    op.completed = h.tick();
    op.outcome = st ? Outcome::kOk : Outcome::kUnknown;
    h.add(op);
    if (st) {
      fenced = true;
      break;
    }
    why = st.error().message();
    std::this_thread::sleep_for(500ms);
  }
  if (!fenced) why = "no write was acknowledged after the faults: " + why;

  std::vector<DBClient> readers;
  for (int i : nodes) readers.emplace_back(c.addr(i), 15s);
  std::vector<std::optional<Values>> last(nodes.size());
  std::vector<uint64_t> at(nodes.size());
  bool settled = false;
  while (fenced) {
    for (std::size_t k = 0; k < nodes.size(); k++) {
      at[k] = h.tick();
      auto r = readers[k].readAll();
      last[k] = r ? std::optional<Values>(*r) : std::nullopt;
      if (!r) why = "node " + std::to_string(nodes[k]) + ": " + r.error().message();
    }
    bool same = true;
    for (std::size_t k = 0; k < nodes.size(); k++) {
      // Equal contents aren't enough, since nodes may agree on a state from before the fence. If
      // last[0] is empty, k = 0 already makes same false and it is never dereferenced. contains
      // runs before operator[], which would insert a missing key.
      same = same && last[k] && *last[k] == *last[0] && last[k]->contains("fence") &&
             (*last[k])["fence"] == std::optional<int64_t>(fence);
    }
    if (same) {
      settled = true;
      break;
    }
    if (velmardb_home::Clock::now() >= end) break;
    if (why.empty()) why = "the nodes did not come to hold the same records";
    std::this_thread::sleep_for(500ms);
  }
  // Every key anyone wrote or read, as each node showed it last.
  std::set<std::string> keys;
  for (const Operation& op : h.ops()) keys.insert(op.key);
  for (std::size_t k = 0; k < nodes.size(); k++) {
    if (!last[k]) continue;
    for (const auto& [key, v] : *last[k]) keys.insert(key);
  }
  for (std::size_t k = 0; k < nodes.size(); k++) {
    if (!last[k]) continue;
    for (const std::string& key : keys) {
      auto it = last[k]->find(key);
      // A key the node lacks is logged as a strict read without a value, so a lost write shows up,
      // even when the nodes never settled.
      h.add(Operation{false, key, it == last[k]->end() ? std::nullopt : it->second, Outcome::kOk,
                      std::to_string(nodes[k]), at[k], at[k], true, {}});
    }
  }
  if (settled) return {};
  return std::unexpected(base::Error::New("not settled: " + why));
}

}  // namespace hatest
