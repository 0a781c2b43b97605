/*
 * Judges a finished log in three passes: it groups the writes by key, holds every successful read
 * against them, and compares the last strict reads of the nodes. The grouping must be complete
 * before a read is judged, because a read may stand in the log before the write it saw. Faults of
 * single reads come out in log order, followed by the unequal ones in key order.
 */
#include "history.h"

#include <algorithm>
#include <set>

namespace hatest {
namespace {

std::string Show(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("absent"); }

struct KeyWrites {
  std::set<int64_t> possible;  // acknowledged or unknown outcome
  std::set<int64_t> refused;
  // (completion time, value) of the acknowledged writes, by completion.
  std::vector<std::pair<uint64_t, int64_t>> acked;
};

}  // namespace

std::vector<std::string> Check(const std::vector<Operation>& ops, const std::vector<std::string>& nodes) {
  std::vector<std::string> faults;
  std::map<std::string, KeyWrites> writes;
  // Why each refused write was refused, for the report.
  std::map<std::pair<std::string, int64_t>, std::string> refusedWhy;
  for (const Operation& op : ops) {
    if (!op.write || !op.value) continue;
    if (op.outcome == Outcome::kFailed && !op.note.empty()) refusedWhy[{op.key, *op.value}] = op.note;
    KeyWrites& w = writes[op.key];
    switch (op.outcome) {
      case Outcome::kOk:
        w.possible.insert(*op.value);
        w.acked.emplace_back(op.completed, *op.value);
        break;
      case Outcome::kUnknown: w.possible.insert(*op.value); break;
      case Outcome::kFailed: w.refused.insert(*op.value); break;
    }
  }
  // The floor search below stops at the first write completed too late, so it needs this order.
  for (auto& [k, w] : writes) std::sort(w.acked.begin(), w.acked.end());

  // The latest strict read of each key on each node.
  std::map<std::string, std::map<std::string, std::pair<uint64_t, std::optional<int64_t>>>> last;
  for (const Operation& op : ops) {
    if (op.write || op.outcome != Outcome::kOk) continue;
    const std::string where = op.key + " on " + op.node;
    auto it = writes.find(op.key);
    const KeyWrites* w = it == writes.end() ? nullptr : &it->second;
    if (op.strict) {
      auto& slot = last[op.node][op.key];
      // Recorded before the value is judged, so a faulty value also takes part in the node
      // comparison. On equal times the later log entry wins.
      if (op.invoked >= slot.first) slot = {op.invoked, op.value};
    }
    if (op.value) {
      // A value in both sets passes: one write of it that may have taken effect is enough.
      if (w == nullptr || !w->possible.contains(*op.value)) {
        const bool refused = w != nullptr && w->refused.contains(*op.value);
        auto why = refusedWhy.find({op.key, *op.value});
        faults.push_back((refused ? "refused write visible: " : "invented: ") + where + " holds " + Show(op.value) +
                         (refused && why != refusedWhy.end() ? " (the client was told: " + why->second + ")" : ""));
        // A value no write can explain is not measured against the floor as well.
        continue;
      }
    }
    if (!op.strict || w == nullptr) continue;
    std::optional<int64_t> floor;
    // With 1 acknowledged at time 2 and 2 at time 4, a strict read invoked at 4 has floor 1, and
    // one invoked at 5 has floor 2. The maximum is taken because completion order need not be
    // value order.
    for (const auto& [done, v] : w->acked) {
      if (done >= op.invoked) break;
      floor = std::max(floor.value_or(v), v);
    }
    if (!floor) continue;
    if (!op.value)
      faults.push_back("lost: " + where + " is absent; " + Show(floor) + " was acknowledged");
    else if (*op.value < *floor)
      faults.push_back("older: " + where + " holds " + Show(op.value) + "; " + Show(floor) + " was acknowledged");
  }

  // Every node's last view, key by key, against the first node's.
  if (!nodes.empty()) {
    std::set<std::string> keys;
    for (const auto& [node, m] : last)
      for (const auto& [k, v] : m) keys.insert(k);
    const std::string& first = nodes.front();
    for (const std::string& k : keys) {
      // The outer optional is empty when the node has no strict read of the key, the inner one
      // when the read found it absent, so "unread" and "absent" count as different.
      auto view = [&](const std::string& node) -> std::optional<std::optional<int64_t>> {
        auto n = last.find(node);
        if (n == last.end()) return std::nullopt;
        auto e = n->second.find(k);
        if (e == n->second.end()) return std::nullopt;
        return e->second.second;
      };
      const auto want = view(first);
      for (std::size_t i = 1; i < nodes.size(); i++) {
        const auto got = view(nodes[i]);
        if (got == want) continue;
        faults.push_back("unequal: " + k + " is " + (want ? Show(*want) : "unread") + " on " + first + " and " +
                         (got ? Show(*got) : "unread") + " on " + nodes[i]);
      }
    }
  }
  return faults;
}

}  // namespace hatest
