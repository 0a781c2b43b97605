// How many records a scan had to rebuild from the record arena instead of
// deciding them from columns: the measure of how far a table is from the
// columnar state that a maintained deployment reaches.
#pragma once

#include <cstdint>

#include "rovel/collections/query/query_phases.h"

namespace bench {

struct Escape {
  bool Measured = false;
  std::int64_t Visited = 0;
  std::int64_t Reassembled = 0;
  std::int64_t ClosureReassembled = 0;
  std::int64_t ColumnDecided = 0;
  std::int64_t RowsMatched = 0;

  // The counters of one scan, measured when it visited a record.
  static Escape FromStats(const rovel::collections::ScanStats& s) {
    return Escape{s.RecordsVisited > 0,
                  s.RecordsVisited,
                  s.RecordsReassembled,
                  s.RecordsClosureReassembled,
                  s.RecordsColumnDecided,
                  s.RowsMatched};
  }

  double Rate() const { return share(Reassembled); }
  double ClosureRate() const { return share(ClosureReassembled); }

 private:
  double share(std::int64_t n) const {
    if (!Measured || Visited <= 0) return 0;
    return static_cast<double>(n) / static_cast<double>(Visited);
  }
};

}  // namespace bench
