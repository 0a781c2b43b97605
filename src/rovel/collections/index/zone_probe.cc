/*
 * Decides from numeric ranges alone whether stored records can be skipped unread. zonePrune turns
 * each probe into a test with zoneProbe and puts it, with the range of its attribute, to
 * zoneMayMatch; one failing test is enough, since all probes must hold. A probe that cannot be
 * tested is passed over and so prunes nothing.
 */
#include "rovel/collections/index/zone_probe.h"

#include "rovel/collections/index/usable_probe.h"

namespace rovel::collections {

std::optional<zoneCheck> zoneProbe(const zoneIdOf& idOf, const vm::Probe& p) {
  if (p.Nested() || p.Text || p.Vals.empty()) return std::nullopt;
  auto [id, known] = idOf(p.Attr);
  if (!known) return std::nullopt;
  zoneCheck t;
  t.attr = id;
  t.vals.reserve(p.Vals.size());
  // One literal without a numeric form gives up the whole probe: an in-list tested by its other
  // literals could rule out records that match this one.
  for (const Value& v : p.Vals) {
    auto f = numericFloat(v);
    if (!f) return std::nullopt;
    t.vals.push_back(*f);
  }
  const floatOp op = floatKeyOp(p.Op, p.Vals);
  if (!op.usable) return std::nullopt;
  t.op = op.op;
  return t;
}

bool zoneMayMatch(bool full, std::string_view op, const std::vector<double>& vals, double min, double max) {
  if (vals.empty()) return true;
  const double v = vals.front();
  if (op == "<") return min < v;
  if (op == ">") return max > v;
  if (op == "<=") return min <= v;
  if (op == ">=") return max >= v;
  if (op == "==" || op == "in") {
    for (double w : vals)
      if (min <= w && w <= max) return true;
    return false;
  }
  if (op == "!<" || op == "!>" || op == "!<=" || op == "!>=") {
    if (!full) return true;
    // With range [0, 10] and full set, !< 15 becomes >= 15, which 10 fails.
    const std::string_view neg = op == "!<" ? ">=" : op == "!>" ? "<=" : op == "!<=" ? ">" : "<";
    return zoneMayMatch(full, neg, vals, min, max);
  }
  return true;
}

bool zonePrune(const zoneMap& zones, const std::vector<vm::Probe>& probes, const zoneIdOf& idOf) {
  if (zones.empty()) return false;
  for (const vm::Probe& p : probes) {
    auto t = zoneProbe(idOf, p);
    if (!t) continue;
    auto it = zones.find(t->attr);
    if (it == zones.end()) continue;
    if (!zoneMayMatch(it->second.Full, t->op, t->vals, it->second.Min, it->second.Max)) return true;
  }
  return false;
}

}  // namespace rovel::collections
