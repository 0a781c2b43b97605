// Top-k rows per group: the records matching a constraint split into groups
// by group columns, each group keeping its K best records under a list of
// ordering terms, from one projected scan. This is the value form (rows as
// values); the protocol's wire form keeps encoded records with the same
// keeper (topKRowKeep) and the same request rules (validateTopKRows).
//
// One call runs on its caller's thread; everything it holds lives for the call.
#pragma once

#include <cstdint>
#include <algorithm>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/collections/aggregate/agg_spec.h"
#include "rovel/collections/query/value_order.h"
#include "rovel/value.h"

namespace rovel::collections {
struct ScanStats;
}

namespace rovel::db {

class DB;
class ArchiveTable;

struct TopKOrderTerm {
  std::string Attr;
  bool Desc = false;
};

// The first rule the request breaks: K positive, at least one ordering term
// naming an attribute, group columns naming an attribute without an
// expression and with a bucket width of at least 0.
template <typename Term>
[[nodiscard]] base::Status validateTopKRows(std::span<const collections::GroupCol> groups, std::span<const Term> orderBy,
                                            std::int64_t k) {
  auto fail = [](std::string msg) -> base::Status { return std::unexpected(base::Error::New(std::move(msg))); };
  if (k <= 0) return fail("rovel-db: top-k rows needs a positive K");
  if (orderBy.empty()) return fail("rovel-db: top-k rows needs an attribute to order by");
  for (const auto& t : orderBy)
    if (t.Attr.empty() || t.Attr == "*") return fail("rovel-db: an ordering term must name an attribute");
  for (const auto& g : groups)
    if (!g.Expr.empty()) return fail("rovel-db: top-k rows cannot group by an expression (" + g.Expr + ")");
  for (const auto& g : groups) {
    if (g.Attr.empty() || g.Attr == "*") return fail("rovel-db: a group column must name an attribute");
    if (g.BucketWidth < 0) return fail("rovel-db: a group column's bucket width cannot be negative");
  }
  return {};
}

struct TopKRowsSpec {
  std::vector<collections::GroupCol> GroupCols;
  std::vector<TopKOrderTerm> OrderBy;
  std::int64_t K = 0;
  std::vector<std::string> Attrs;
  [[nodiscard]] base::Status validate() const {
    return validateTopKRows<TopKOrderTerm>(GroupCols, OrderBy, K);
  }
};

struct TopKRowsGroup {
  std::vector<Value> Values;             // one group value per group column
  std::vector<std::vector<Value>> Rows;  // best first
};

// a is worse than b under the terms (CompareValues of each term in order).
template <typename Term>
bool topKWorseRow(std::span<const Value> a, std::span<const Value> b, std::span<const Term> terms) {
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const int c = collections::CompareValues(a[i], b[i]);
    if (c == 0) continue;
    return terms[i].Desc ? c < 0 : c > 0;
  }
  return false;
}

// The kept rows of one group: their order values in one flat list, one
// tuple a row. A new row equal to the worst kept one does not displace it.
template <typename RowT>
struct topKRowKeep {
  std::vector<Value> vals;
  std::vector<RowT> rows;

  std::span<const Value> tuple(std::size_t i, std::size_t n) const { return std::span(vals).subspan(i * n, n); }

  template <typename Term, typename R>
  void offer(std::span<const Value> order, R&& row, std::int64_t k, std::span<const Term> terms) {
    const std::size_t n = terms.size();
    if (static_cast<std::int64_t>(rows.size()) < k) {
      vals.insert(vals.end(), order.begin(), order.end());
      rows.emplace_back(std::forward<R>(row));
      return;
    }
    const std::size_t w = worstIdx(n, terms);
    if (!topKWorseRow(tuple(w, n), order, terms)) return;
    std::copy(order.begin(), order.end(), vals.begin() + static_cast<std::ptrdiff_t>(w * n));
    // A byte string reuses the replaced row's buffer.
    if constexpr (requires { rows[w].assign(row); }) {
      rows[w].assign(row);
    } else {
      rows[w] = RowT(std::forward<R>(row));
    }
  }

  template <typename Term>
  std::size_t worstIdx(std::size_t n, std::span<const Term> terms) const {
    std::size_t w = 0;
    for (std::size_t i = 1; i < rows.size(); ++i)
      if (topKWorseRow(tuple(i, n), tuple(w, n), terms)) w = i;
    return w;
  }

  template <typename Term>
  std::vector<RowT> ordered(std::span<const Term> terms) && {
    const std::size_t n = terms.size();
    std::vector<std::size_t> slots(rows.size());
    std::iota(slots.begin(), slots.end(), std::size_t{0});
    std::stable_sort(slots.begin(), slots.end(),
                     [&](std::size_t i, std::size_t j) { return topKWorseRow(tuple(j, n), tuple(i, n), terms); });
    std::vector<RowT> out;
    out.reserve(slots.size());
    for (std::size_t s : slots) out.push_back(std::move(rows[s]));
    return out;
  }
};

// The value form over a mutable table or an archive table.
[[nodiscard]] base::Result<std::vector<TopKRowsGroup>> TopKRowsPerGroup(DB& db, std::string_view constraint,
                                                                       collections::ScanStats* stats, bool redacted,
                                                                       const TopKRowsSpec& spec);
[[nodiscard]] base::Result<std::vector<TopKRowsGroup>> TopKRowsPerGroup(ArchiveTable& t, std::string_view constraint,
                                                                       collections::ScanStats* stats, bool redacted,
                                                                       const TopKRowsSpec& spec);

}  // namespace rovel::db
