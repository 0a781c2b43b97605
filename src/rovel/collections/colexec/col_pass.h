// The steps every columnar pass over a table's segment windows shares: the
// columnar form of a window, the visible rows of a block, the record read
// for a row or frame the columns cannot serve, zone exclusion, and the tests
// whether a table's columns may answer at all and whether a keyless reader
// may see what a pass reads. Inline so that the per-row visitors inline.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colexec/col_scope.h"
#include "rovel/collections/colexec/field_pred.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/query/keyless_query.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/access.h"
#include "rovel/private_attrs.h"

namespace rovel::collections {

bool wholeWindowVisible(const SegWindow& w, std::uint64_t s);

inline std::shared_ptr<const colSegment> colFormOf(const SegWindow& w) {
  return w.seg ? w.seg->colblk.load(std::memory_order_acquire) : nullptr;
}

// Each predicate's field index in the block's schema, when every one is an
// integer or real field of it.
inline std::optional<std::vector<int>> resolveFields(const columnarBlock& b, const std::vector<fieldPred>& preds) {
  if (!b.schema) return std::nullopt;
  std::vector<int> idx;
  idx.reserve(preds.size());
  for (const fieldPred& p : preds) {
    const int f = b.schema->byID(p.fieldID);
    if (f < 0) return std::nullopt;
    const std::uint8_t k = b.schema->fields[f].kind;
    if (k != kFieldInt && k != kFieldReal) return std::nullopt;
    idx.push_back(f);
  }
  return idx;
}

inline int rowsWithFrames(const colSegment& cs, int base, int rows) {
  const auto have = static_cast<std::int64_t>(cs.rows()) - base;
  return static_cast<int>(std::clamp<std::int64_t>(have, 0, rows));
}

// The rows of the segment whose frames hold system records (a load's
// idempotency markers, say): a converted segment gives them rows like any
// record, yet they are no row of the table.
inline const std::vector<std::uint32_t>& systemRowsOf(const colSegment& cs, const SegWindow& w) {
  return cs.systemRows.get([&] {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < cs.rows(); i++) {
      auto key = recKey(w.data, cs.offsetAt(i));
      if (key && !key->empty() && (*key)[0] == '\0') out.push_back(static_cast<std::uint32_t>(i));
    }
    return out;
  });
}

// Clears the block's system rows (block rows [base, base + rows)).
inline void dropSystemRows(candSet& cand, const colSegment& cs, const SegWindow& w, int base, int rows) {
  const auto& sys = systemRowsOf(cs, w);
  auto it = std::lower_bound(sys.begin(), sys.end(), static_cast<std::uint32_t>(base));
  for (; it != sys.end() && *it < static_cast<std::uint32_t>(base + rows); ++it) {
    const auto i = static_cast<std::size_t>(*it - static_cast<std::uint32_t>(base));
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    if ((cand.w[i / 64] & bit) != 0) {
      cand.w[i / 64] &= ~bit;
      cand.live--;
    }
  }
}

inline void setVisibleFrames(candSet& cand, const colSegment& cs, const SegWindow& w, std::uint64_t s, int base,
                             int rows, bool whole) {
  cand.reset(rows);
  const int lim = rowsWithFrames(cs, base, rows);
  if (whole) {
    // Every frame of the window is visible and none is read here, so a row
    // needs no look at its frame. The offset table runs in frame order: its
    // first and last entries of the block stand for the rest (reading every
    // entry would cost as much memory traffic as the slots themselves).
    const auto inWindow = [&w](std::uint64_t off) { return off < w.used && w.used - off >= kFrameHeader; };
    const bool inside = lim == 0 || (inWindow(cs.offsetAt(static_cast<std::size_t>(base))) &&
                                     inWindow(cs.offsetAt(static_cast<std::size_t>(base + lim - 1))));
    if (inside) {
      const auto full = static_cast<std::size_t>(lim) / 64;
      std::fill(cand.w.begin(), cand.w.begin() + static_cast<std::ptrdiff_t>(full), ~std::uint64_t{0});
      if (lim % 64 != 0) cand.w[full] = (std::uint64_t{1} << (lim % 64)) - 1;
      cand.live = lim;
      return;
    }
  }
  std::int64_t live = 0;
  for (int i = 0; i < lim; i++) {
    if (!visibleAt(w, cs.offsetAt(static_cast<std::size_t>(base + i)), s)) continue;
    cand.w[static_cast<std::size_t>(i) / 64] |= std::uint64_t{1} << (i % 64);
    live++;
  }
  cand.live = live;
}

// The visible user rows of a block: its visible frames less system records.
inline void setVisible(candSet& cand, const colSegment& cs, const SegWindow& w, std::uint64_t s, int base, int rows,
                bool whole) {
  setVisibleFrames(cand, cs, w, s, base, rows, whole);
  dropSystemRows(cand, cs, w, base, rows);
}

// The cell of a block row from its record (the row is visible at s).
inline rowCellFn recordCells(const Collection& c, std::uint64_t s, const colSegment& cs, const SegWindow& w, int base,
                      std::string& scratch) {
  return [&c, s, &cs, &w, base, &scratch](int r, std::uint32_t id, std::string_view name) -> std::pair<colVal, int> {
    const auto row = static_cast<std::size_t>(base + r);
    if (row >= cs.rows()) return {colVal{}, kCellAbsent};
    auto rec = c.wireAt(s, scratch, false, w, cs.offsetAt(row));
    if (!rec) return {colVal{}, kCellAbsent};  // unreadable: as the row scan, no row
    auto node = recordAttr(*rec, id, name);
    if (!node) return {colVal{}, kCellAbsent};
    if (!wire::IsLiteralNode(*node)) return {colVal{}, kCellUndecided};
    if (auto v = nodeColVal(*node)) return {*v, kCellNum};
    return {colVal{}, kCellNotNum};
  };
}

// Reads whole records of one window with the segment's dictionary and
// columnar state loaded once: read at every record, the dictionary's atomic
// shared pointer (a spin lock in libstdc++) was a fifth of a grouped pass
// over row windows, most of it waiting on the other workers of the window.
class windowRecords {
 public:
  windowRecords(const Collection& c, std::uint64_t s, const SegWindow& w) : c_(c), s_(s), w_(w) {
    if (w.seg != nullptr) seg_ = Collection::segReadStateOf(w);
  }
  // The record at off (visible at s), as wireAt gives it; nullopt when it
  // cannot be read.
  std::optional<std::string_view> at(std::uint32_t off, std::string& scratch) const {
    if (w_.seg == nullptr) return std::nullopt;
    auto rec = c_.wireIn(s_, scratch, false, w_, off, seg_);
    if (!rec) return std::nullopt;
    return *rec;
  }

 private:
  const Collection& c_;
  std::uint64_t s_;
  const SegWindow& w_;
  Collection::segReadState seg_;
};

// Whole records of one window visible at s, system records left out; false
// when visit stopped.
// Only the frames that start in [from, to) when a range is given, so that
// several workers can share one large window. The window's checksums are
// marked first, so that a later pass checks no frame's checksum again.
template <typename Visit>
bool eachWindowRecord(const Collection& c, std::uint64_t s, const SegWindow& w, std::string& scratch, Visit&& visit,
                      std::uint64_t from = 0, std::uint64_t to = UINT64_MAX) {
  const std::string_view filled = w.data.substr(0, std::min<std::uint64_t>(w.used, w.data.size()));
  markChecksums(w, c.VerifyingReads());
  const windowRecords records(c, s, w);
  bool stopped = false;
  (void)forEachVisibleWindowRef(
      s,
      [&](const SegWindow&, std::uint32_t off) {
        // Frames come in ascending order: past the range nothing is left.
        if (off >= to) return false;
        if (off < from) return true;
        auto key = recKey(filled, off);
        if (key && !key->empty() && (*key)[0] == '\0') return true;
        auto rec = records.at(off, scratch);
        if (!rec) return true;  // unreadable: no row
        if (!visit(*rec)) {
          stopped = true;
          return false;
        }
        return true;
      },
      w);
  return !stopped;
}

// The visible records of a block's rows; false when visit stopped.
template <typename Visit>
bool eachBlockRecord(const Collection& c, std::uint64_t s, const colSegment& cs, const SegWindow& w, int base,
                     int rows, std::string& scratch, Visit&& visit) {
  const int lim = rowsWithFrames(cs, base, rows);
  const windowRecords records(c, s, w);
  for (int i = 0; i < lim; i++) {
    const std::uint32_t off = cs.offsetAt(static_cast<std::size_t>(base + i));
    if (!visibleAt(w, off, s) || !userFrame(w, off)) continue;
    auto rec = records.at(off, scratch);
    if (!rec) continue;
    if (!visit(*rec)) return false;
  }
  return true;
}

// The visible user records of a window that no block row maps to (the delta
// records a column copy gives no row); false when visit stopped.
template <typename Visit>
bool eachUncoveredRecord(const Collection& c, std::uint64_t s, const colSegment& cs, const SegWindow& w,
                         std::string& scratch, Visit&& visit) {
  // A converted segment gives every data frame a row.
  if (cs.remnants) return true;
  bool going = true;
  const windowRecords records(c, s, w);
  forEachUncovered(cs, w, s, [&](std::uint32_t off) {
    if (!going || !userFrame(w, off)) return;
    auto rec = records.at(off, scratch);
    if (rec && !visit(*rec)) going = false;  // unreadable: as the row scan, no row
  });
  return going;
}

// The workers of a parallel aggregate pass over tasks, with the query slots
// they hold until the pass ends (given back on every path). Slots are taken
// without waiting, only with two tasks and aggMinBytes of windows at least,
// up to queryPar; fewer than two taken are given back at once and the pass
// runs serially. A positive force sets the count (tests) and takes no slot.
class passSlots {
 public:
  passSlots(const Collection& c, const ScanTasks& tasks, int force) : c_(c) {
    const auto n = static_cast<std::int64_t>(tasks.tasks.size());
    if (force > 0) {
      workers_ = std::min<std::int64_t>(force, n);
      return;
    }
    if (c.querySem().capacity() == 0 || n < 2 || tasks.bytes < static_cast<std::uint64_t>(c.aggMinBytes())) return;
    const std::int64_t want = std::min<std::int64_t>(n, c.queryPar());
    while (held_ < want && c.querySem().tryTake()) held_++;
    if (held_ < 2) {
      if (held_ > 0) c.querySem().give(held_);
      held_ = 0;
    }
    workers_ = held_;
  }
  passSlots(const passSlots&) = delete;
  passSlots& operator=(const passSlots&) = delete;
  ~passSlots() {
    if (held_ > 0) c_.querySem().give(held_);
  }
  std::int64_t workers() const { return workers_; }

 private:
  const Collection& c_;
  std::int64_t held_ = 0, workers_ = 0;
};

inline std::vector<vm::Probe> probesOf(const std::vector<fieldPred>& preds) {
  std::vector<vm::Probe> zp;
  for (const fieldPred& p : preds) zp.insert(zp.end(), p.probes.begin(), p.probes.end());
  return zp;
}

inline bool anyCT(const std::vector<fieldPred>& preds) {
  for (const fieldPred& p : preds) {
    if (p.ct) return true;
  }
  return false;
}

inline bool zoneExcludes(const Collection& c, const zoneScope& scope, const SegWindow& w) {
  return !scope.probes.empty() && c.zoneScopeExcludes(&scope, w);
}

inline bool blockZoneExcludes(const columnarBlock& b, const std::vector<int>& idx, const std::vector<fieldPred>& preds) {
  for (std::size_t k = 0; k < preds.size(); k++) {
    if (!b.mayMatch(idx[k], preds[k].tests)) return true;
  }
  return false;
}

// Whether the table's columns may answer for a caller at all.
inline std::shared_ptr<const schemaScanState> usableState(const Collection& c) {
  if (!c.hasIntern() || c.hasParents()) return nullptr;
  return c.schemaScanNow();
}

// A keyless reader may see neither the attribute nor anything the query reads.
// Whether a keyless reader may not see one of the names or something the
// query (may be null) reads: a private attribute, a sealed one, or a
// computed column over a sealed value (over the names alone, without a
// query, only when namesComputed).
inline bool hiddenFromKeyless(const Collection& c, const vm::Query* q, const NameList& names, bool namesComputed) {
  const auto hidden = [&c](std::string_view n) { return IsPrivateAttribute(n) || (c.SealsValues() && c.shouldEncrypt(n)); };
  for (const std::string& n : names) {
    if (hidden(n)) return true;
  }
  std::shared_ptr<const vm::Query> shared;
  if (q != nullptr) {
    for (const std::string& n : q->ReadAttrs()) {
      if (hidden(n)) return true;
    }
    shared = q->shared_from_this();
  }
  return (q != nullptr || namesComputed) && keylessComputedHides(c, shared, names);
}
inline bool hiddenFromKeyless(const Collection& c, const vm::Query* q, std::string_view attr) {
  NameList names;
  if (!attr.empty()) names.emplace_back(attr);
  return hiddenFromKeyless(c, q, names, false);
}

}  // namespace rovel::collections
