/*
 * Turns a time into a Walk that runs the query over each shard's state at that time. The time is
 * resolved to one sequence per shard up front, and the Walk scans only when it is called with a
 * visitor. Both public entry points end here and differ only in the keyless flag.
 */
#include "rovel/collections/query/time_travel.h"

#include "rovel/collections/shard/read_failures.h"

namespace rovel::collections {

base::Result<Walk> queryAsOfAs(const Collection& c, std::shared_ptr<const vm::Query> q,
                               std::chrono::system_clock::time_point t, bool keyless) {
  VELMAR_ASSIGN_OR_RETURN(std::vector<std::uint64_t> seqs, c.resolveAsOf(t));
  // c is held by reference, so the collection must outlive the Walk. The query and sequences are
  // owned by it, so repeated calls scan at the same sequences.
  return Walk([&c, q = std::move(q), seqs = std::move(seqs), keyless](const RecordVisitor& visit) {
    ScanPlan plan;
    plan.query = q;
    plan.keyless = keyless;
    for (std::size_t i = 0; i < seqs.size(); i++) {
      bool go = scanShardAt(
          c, i, seqs[i],
          [&](std::string_view, std::string_view rec) {
            auto ad = c.decodeWireDictAs(nullptr, rec, keyless);
            if (!ad) {
              // An unreadable record is counted and skipped; returning true keeps the scan going.
              countUnreadableRecord(kReasonDecode);
              return true;
            }
            return visit(*ad);
          },
          plan);
      if (!go) return;
    }
  });
}

base::Result<Walk> QueryAsOf(const Collection& c, std::shared_ptr<const vm::Query> q,
                             std::chrono::system_clock::time_point t) {
  return queryAsOfAs(c, std::move(q), t, false);
}

base::Result<Walk> QueryAsOfRedacted(const Collection& c, std::shared_ptr<const vm::Query> q,
                                     std::chrono::system_clock::time_point t) {
  return queryAsOfAs(c, std::move(q), t, true);
}

}  // namespace rovel::collections
