/*
 * Turns the equality probes of a conjunction into one byte-string key for a composite and judges
 * whether the composite's answer is worth using. compositeEqProbe filters the probes,
 * compositeTupleKey matches them to components and writes the key through the two append
 * functions, and compositePinned needs only the fact that a key came out. compositeWins then
 * weighs a match against the estimates of the probes it replaces.
 */
#include "rovel/collections/index/composite.h"

#include <bit>
#include <cstring>
#include <limits>

namespace rovel::collections {

void appendTupleCat(std::string& key, std::string_view folded) {
  key.push_back('s');
  const auto n = static_cast<std::uint32_t>(folded.size());
  // The length keeps neighbouring parts apart: "ab" then "c" gives other bytes than "a" then "bc".
  for (int b = 0; b < 4; b++) key.push_back(static_cast<char>(n >> (8 * b)));
  key.append(folded);
}

void appendTupleVal(std::string& key, double v) {
  if (v == 0) v = 0;  // negative zero is one key with zero
  const auto bits = std::bit_cast<std::uint64_t>(v);
  key.push_back('f');
  for (int b = 7; b >= 0; b--) key.push_back(static_cast<char>(bits >> (8 * b)));
}

bool compositeEqProbe(const usableProbe& p) {
  if (p.op != "==" && p.op != "in") return false;
  if (p.unsat) return false;
  // An equality outside its own upper bound is refused: 5 with "<" 5 fails here, 5 with "<=" 5
  // passes.
  if (!p.hiOp.empty() && !p.fvals.empty()) {
    const double lo = p.fvals[0];
    if (lo > p.hiVal || (lo == p.hiVal && p.hiOp == "<")) return false;
  }
  return p.cat ? p.svals.size() == 1 : p.fvals.size() == 1;
}

std::optional<tupleKey> compositeTupleKey(const std::vector<usableProbe>& probes,
                                          const compositeSpec& spec) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> assigned(spec.ids.size(), kNone);
  for (std::size_t i = 0; i < probes.size(); i++) {
    const usableProbe& p = probes[i];
    if (!compositeEqProbe(p)) continue;
    for (std::size_t c = 0; c < spec.ids.size(); c++) {
      // The first fitting probe takes the slot; a later equality that finds it taken stays out of
      // used and counts as unserved.
      if (assigned[c] == kNone && spec.ids[c] == p.attrID && spec.cats[c] == p.cat) {
        assigned[c] = i;
        break;
      }
    }
  }
  tupleKey out;
  out.key.reserve(spec.ids.size() * 16);
  for (std::size_t c = 0; c < spec.ids.size(); c++) {
    // All or nothing: a key with a component left out would not be a tuple of this composite.
    if (assigned[c] == kNone) return std::nullopt;
    const usableProbe& p = probes[assigned[c]];
    if (spec.cats[c]) {
      appendTupleCat(out.key, p.svals[0]);
    } else {
      appendTupleVal(out.key, p.fvals[0]);
    }
    out.used.push_back(assigned[c]);
  }
  return out;
}

void compositePinned(const indexSpec& spec, const std::vector<usableProbe>& probes,
                     absl::flat_hash_set<std::uint32_t>& set) {
  for (const auto& c : spec.comps) {
    if (compositeTupleKey(probes, c)) set.insert(c.ids.begin(), c.ids.end());
  }
}

Bitmap compositeMatch::candidates() const {
  Bitmap out;
  if (post) out = *post;
  if (exc) out.orWith(*exc);
  return out;
}

bool compositeWins(const std::vector<double>& estimates, const compositeMatch& m) {
  if (m.certainWin) return true;
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t u : m.used) {
    if (u < estimates.size() && estimates[u] < best) best = estimates[u];
  }
  // A tie goes to the composite: estimates 40 and 12 against a count of 12 give true.
  return best >= static_cast<double>(m.count());
}

}  // namespace rovel::collections
