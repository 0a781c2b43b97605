#include "rovel/collections/aggregate/index_count.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "rovel/collections/colexec/col_pass.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/index/ranges.h"
#include "rovel/collections/index/val_walk.h"
#include "rovel/collections/query/index_planner.h"
#include "rovel/collections/query/keyless_query.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/vm/query.h"

namespace rovel::collections {

namespace {

// 2^53: from here on one posted double stands for several integers.
constexpr double kExactDouble = 9007199254740992.0;

bool comparison(std::string_view op) { return op == "<" || op == "<=" || op == ">" || op == ">=" || op == "=="; }

bool admits(std::string_view op, double k, double x) {
  if (op == "<") return k < x;
  if (op == "<=") return k <= x;
  if (op == ">") return k > x;
  if (op == ">=") return k >= x;
  return k == x;
}

// The candidates of one window are what the postings cannot vouch for; what
// they vouch for is counted on the way, checked only on its frame.
class postingsSource final : public candidateSource {
 public:
  postingsSource(const Collection& c, const probeList& probes, std::vector<std::pair<std::string, double>> tests)
      : c_(c), probes_(probes), tests_(std::move(tests)) {}

  std::uint64_t snapshot = 0;
  mutable std::int64_t counted = 0;
  mutable bool failed = false;

  const readIndex* index(const SegWindow& w) const override { return windowIndex(probes_, false, w); }

  std::optional<Bitmap> prefix(const readIndex& idx, ScanStats* stats, const SegWindow& w) const override {
    const std::uint32_t upto = idx.coveredUpto();
    const std::uint64_t covered = std::min<std::uint64_t>(upto, w.used);
    const usableProbe& p = probes_[0];
    Bitmap certain, check;
    const bool walked = walkValRange(idx, p.attrID, p, [&](double key, const Bitmap& records) {
      for (const auto& [op, x] : tests_) {
        if (!admits(op, key, x)) return true;
      }
      // A boolean is posted as 0 or 1, and past 2^53 the key is rounded:
      // those records are judged on their values.
      if (key == 0.0 || key == 1.0 || std::fabs(key) >= kExactDouble) {
        check.orWith(records);
      } else {
        certain.orWith(records);
      }
      return true;
    });
    auto exc = valExceptions(idx, p.attrID);
    if (!walked || !exc) {
      failed = true;
      return std::nullopt;
    }
    check.orWith(*exc);
    // A delta frame's postings may lack what it inherits.
    if (auto d = deltaCandidates(c_, upto, w)) {
      certain.andNotWith(*d);
      check.orWith(*d);
    }
    if (stats != nullptr) {
      stats->SegmentsIndexed++;
      stats->IndexCandidates += static_cast<std::int64_t>(certain.cardinality() + check.cardinality());
    }
    forEachMember(certain, [&](std::uint32_t off) {
      if (off >= covered) return false;  // members ascend; the tail is read on its own
      if (w.dmg != nullptr && w.dmg->find(off).second) {
        check.add(off);  // the read counts what it cannot read
        return true;
      }
      if (!visibleAt(w, off, snapshot)) return true;
      auto key = recKey(w.data, off);
      if (!key) {
        check.add(off);
        return true;
      }
      if (!key->empty() && (*key)[0] == '\0') return true;  // a system record
      counted++;
      return true;
    });
    return check;
  }

 private:
  const Collection& c_;
  const probeList& probes_;
  std::vector<std::pair<std::string, double>> tests_;
};

// Bytes of records read in full that never make a count decline: a few
// tails too short for the indexes to be extended over.
constexpr std::uint64_t kSmallUncovered = 64 << 10;

// Whether a count through probes would read more than share of the table's
// records in full (and more than kSmallUncovered): the windows without a
// usable index and the tails past their coverage.
bool readsTooMuch(const std::vector<Shard::Snapshot>& snaps, const probeList& probes, double share) {
  std::uint64_t used = 0, uncovered = 0;
  for (const auto& snap : snaps) {
    for (const SegWindow& w : snap.windows) {
      used += w.used;
      const readIndex* idx = windowIndex(probes, false, w);
      const std::uint64_t covered = idx == nullptr ? 0 : std::min<std::uint64_t>(idx->coveredUpto(), w.used);
      uncovered += w.used - covered;
    }
  }
  return uncovered > kSmallUncovered && static_cast<double>(uncovered) > share * static_cast<double>(used);
}

}  // namespace

std::optional<postingsCount> CountFromPostings(const Collection& c, const std::shared_ptr<const vm::Query>& q,
                                               bool keyless, ScanStats* stats, double maxReadShare) {
  if (q == nullptr || c.hasParents() || !c.hasIntern() || q->ReadsCurrentTime()) return std::nullopt;
  const IndexSpecPtr spec = c.spec();
  if (!spec) return std::nullopt;
  auto [probes, exact] = q->ExactProbes();
  if (!exact || probes.empty()) return std::nullopt;
  const std::string attr = probes[0].Attr;
  if (attr.empty() || attr.find('.') != std::string::npos) return std::nullopt;
  if (c.SealsValues() && c.shouldEncrypt(attr)) return std::nullopt;
  if (keyless && (hiddenFromKeyless(c, q.get(), attr) || !keylessReadsAsFull(c, q))) return std::nullopt;
  std::optional<std::uint32_t> id;
  std::vector<std::pair<std::string, double>> tests;
  for (const vm::Probe& p : probes) {
    // A number on the other side: a posted key then compares as the value.
    if (p.Nested() || p.Text || !comparison(p.Op) || p.Vals.size() != 1 || !p.Vals[0].IsNumber() ||
        !base::AsciiEqualFold(p.Attr, attr))
      return std::nullopt;
    const auto pid = probeAttrID(c, *spec, p);
    if (!pid || (id && *id != *pid)) return std::nullopt;
    id = pid;
    const auto u = valUsable(*pid, p);
    if (!u || u->cat || u->inexact || u->unsat || u->fvals.size() != 1 || !u->hiOp.empty() || std::isnan(u->fvals[0]))
      return std::nullopt;
    tests.emplace_back(p.Op, u->fvals[0]);
  }
  // The planner's one range over the attribute (its indexes caught up): the
  // keys walked, each then tested against every comparison.
  const queryPlan qp = newQueryPlan(c, q, nullptr, keyless);
  const readPlan rp = planReadQuery(c, qp);
  const probeList& usable = rp.probes;
  if (usable.size() != 1 || usable[0].cat || usable[0].compOnly || usable[0].text || usable[0].attrID != *id)
    return std::nullopt;

  std::vector<Shard::Snapshot> snaps;
  snaps.reserve(c.shardCount());
  for (std::size_t s = 0; s < c.shardCount(); s++) snaps.push_back(c.shard(s).snapshot());
  if (readsTooMuch(snaps, usable, maxReadShare)) return std::nullopt;

  ScanStats own;
  postingsSource src(c, usable, std::move(tests));
  std::int64_t read = 0;
  for (auto& snap : snaps) {
    src.snapshot = snap.seq;
    own.SegmentsTotal += static_cast<std::int64_t>(snap.windows.size());
    TaskWalker walker(c, qp.scan(), false);
    forEachCandidateRef(snap.seq, snap.windows, src, false, &own, [&](const SegWindow& w, std::uint32_t off) {
      return walker.visitRef(snap.seq, w, off, [&](std::string_view, std::string_view) {
        read++;
        return true;
      });
    });
    own.addRecordCounters(walker.stats());
    if (src.failed) return std::nullopt;
  }
  if (stats != nullptr) stats->Add(own);
  return postingsCount{src.counted + read, src.counted};
}

}  // namespace rovel::collections
