/*
 * Answers top-k rows per group in one pass over a projected scan. Each row is reduced to a text
 * key for its group and a tuple of order values, then offered to that group's keeper, which holds
 * at most K rows. Groups come out in the order their first row was seen. The public overloads
 * differ only in the table they scan, and pass the scan as a callback because the projection is
 * known only once the request is resolved.
 */
#include "rovel/db/topk_rows.h"

#include <unordered_map>

#include "base/ascii.h"
#include "rovel/collections/aggregate/group_value.h"
#include "rovel/db/archive.h"
#include "rovel/db/db.h"

namespace rovel::db {

namespace {

using RowSeqFn = std::function<base::Result<DB::RowSeq>(const NameList& projection)>;

base::Result<std::vector<TopKRowsGroup>> topKRowsPerGroup(const RowSeqFn& open, const TopKRowsSpec& spec) {
  VELMAR_TRY(spec.validate());
  // The requested attributes first, then whatever groups and orders that is
  // not among them (letter case ignored; a name given twice is read at its
  // later place).
  NameList projection = spec.Attrs;
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < projection.size(); ++i) at[base::AsciiLower(projection[i])] = i;
  auto indexOf = [&](const std::string& name) {
    // The size before the push is the new column's position. With Attrs {Id, Size}, grouping by
    // Owner and ordering by size, Owner is added at 2 and size resolves to 1.
    auto [it, fresh] = at.try_emplace(base::AsciiLower(name), projection.size());
    if (fresh) projection.push_back(name);
    return it->second;
  };
  std::vector<std::size_t> groupIdx, orderIdx;
  for (const auto& g : spec.GroupCols) groupIdx.push_back(indexOf(g.Attr));
  for (const auto& t : spec.OrderBy) orderIdx.push_back(indexOf(t.Attr));
  VELMAR_ASSIGN_OR_RETURN(DB::RowSeq rows, open(projection));

  struct groupEntry {
    std::vector<Value> values;
    topKRowKeep<std::vector<Value>> keep;
  };
  // The map holds positions, not pointers, because the vector moves its entries as it grows.
  std::vector<groupEntry> groups;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<Value> order(orderIdx.size()), values(groupIdx.size());
  const std::span<const TopKOrderTerm> terms(spec.OrderBy);
  std::string key;
  const std::size_t n = spec.Attrs.size();
  rows([&](const std::vector<Value>& row) {
    for (std::size_t i = 0; i < orderIdx.size(); ++i) order[i] = row[orderIdx[i]];
    key.clear();
    for (std::size_t i = 0; i < groupIdx.size(); ++i) {
      Value v = row[groupIdx[i]];
      if (spec.GroupCols[i].BucketWidth > 0) {
        // A value without a finite numeric bucket belongs to no group.
        auto b = collections::bucketKeyText(v, spec.GroupCols[i].BucketWidth);
        if (!b) return true;
        v = collections::ParseGroupValue(*b);
      }
      // Without a separator the pairs "a", "bc" and "ab", "c" would share one key. With no group
      // columns the key stays empty and all rows form one group.
      if (i > 0) key.push_back('\0');
      key += collections::GroupValueText(v);
      values[i] = std::move(v);
    }
    auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) groups.push_back({values, {}});
    // Only the requested columns are kept; those added for grouping or ordering lie past n. With K
    // = 2, descending, order values 5, 9, 7 leave 9 and 7.
    groups[it->second].keep.offer(std::span<const Value>(order),
                                  std::vector<Value>(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(n)),
                                  spec.K, terms);
    return true;
  });
  std::vector<TopKRowsGroup> out;
  out.reserve(groups.size());
  for (auto& g : groups) out.push_back({std::move(g.values), std::move(g.keep).ordered(terms)});
  return out;
}

}  // namespace

base::Result<std::vector<TopKRowsGroup>> TopKRowsPerGroup(DB& db, std::string_view constraint,
                                                         collections::ScanStats* stats, bool redacted,
                                                         const TopKRowsSpec& spec) {
  // A blank constraint selects every record.
  const std::string text = base::TrimSpace(constraint).empty() ? std::string("true") : std::string(constraint);
  return topKRowsPerGroup(
      [&](const NameList& p) {
        return redacted ? db.QueryProjectStatsRedacted(text, p, stats) : db.QueryProjectStats(text, p, stats);
      },
      spec);
}

base::Result<std::vector<TopKRowsGroup>> TopKRowsPerGroup(ArchiveTable& t, std::string_view constraint,
                                                         collections::ScanStats* stats, bool redacted,
                                                         const TopKRowsSpec& spec) {
  const std::string text = base::TrimSpace(constraint).empty() ? std::string("true") : std::string(constraint);
  return topKRowsPerGroup(
      [&](const NameList& p) {
        return redacted ? t.QueryProjectStatsRedacted(text, p, stats) : t.QueryProjectStats(text, p, stats);
      },
      spec);
}

}  // namespace rovel::db
