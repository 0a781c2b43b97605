// A SELECT with ranking windows: every matching record is fetched, each window
// item ranked here, QUALIFY applied to the ranks, the select items rendered, and
// the statement's ORDER BY and LIMIT applied last.
#include "repl/exec/window.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "base/format.h"
#include "repl/exec/exec.h"
#include "rovel/expr.h"
#include "rovel/record.h"

namespace repl {

namespace {

using Clock = std::chrono::steady_clock;

// Parses the text once; the error names the clause and the text.
base::Result<rovel::Expr> parseOnce(std::string_view what, std::string_view text) {
  auto e = rovel::ParseExpr(text);
  if (!e) return std::unexpected(base::Error::Wrap(std::string(what) + " " + base::Quote(text), std::move(e).error()));
  return std::move(*e);
}

// A null record reads as undefined instead of being dereferenced, so partition keys, order keys
// and rendered cells share one rule for it.
rovel::Value attrOf(const rovel::Rovel* record, std::string_view name) {
  return record ? record->EvaluateAttr(name) : rovel::NewUndefinedValue();
}

}  // namespace

// The window check must come first: other items have slot -1, and rank() would turn that into a
// huge unsigned index.
std::string windowTable::cell(size_t rec, size_t item) const {
  return isWindow(item) ? std::to_string(rank(rec, item)) : std::string();
}

base::Result<orderKeyTable> orderKeys(const std::vector<rovel::RovelPtr>& records,
                                      const std::vector<OrderTerm>& terms) {
  // An empty optional marks a term that is a plain column, read by name through Item.Col. Parsing
  // happens before the record loop, so a bad expression fails even when there are no records.
  std::vector<std::optional<rovel::Expr>> exprs(terms.size());
  for (size_t t = 0; t < terms.size(); ++t) {
    if (terms[t].Item.Expr.empty()) continue;
    VELMAR_ASSIGN_OR_RETURN(exprs[t], parseOnce("window ORDER BY", terms[t].Item.Expr));
  }
  orderKeyTable out;
  out.terms = terms.size();
  out.keys.reserve(records.size() * terms.size());
  for (const auto& r : records) {
    for (size_t t = 0; t < terms.size(); ++t) {
      const rovel::Value v = exprs[t] ? exprs[t]->Eval(r.get()) : attrOf(r.get(), terms[t].Item.Col);
      // Keys are appended record by record with the terms in order, the layout orderKeyTable::of
      // slices. With 3 terms, record 2 owns keys 6 to 8.
      out.keys.push_back(cellKey(valueDisplay(v)));
    }
  }
  return out;
}

std::string partitionKey(const rovel::Rovel* record, const std::vector<std::string>& attrs) {
  std::string key;
  for (size_t i = 0; i < attrs.size(); ++i) {
    // The separator keeps neighbouring values apart: without it ("a", "bc") and ("ab", "c") would
    // both give "abc" and share a partition.
    if (i > 0) key.push_back('\0');
    appendValueDisplay(key, attrOf(record, attrs[i]));
  }
  return key;
}

bool keysLess(std::span<const CellKey> a, std::span<const CellKey> b, const std::vector<OrderTerm>& terms) {
  for (size_t t = 0; t < terms.size() && t < a.size() && t < b.size(); ++t) {
    const int c = compareCellKeys(a[t], b[t]);
    // DESC flips only its own term. Equal keys fall through to the next term, and records equal in
    // every term give false both ways, as std::stable_sort requires of its comparison.
    if (c != 0) return terms[t].Desc ? c > 0 : c < 0;
  }
  return false;
}

// The item must be a window and the records already sorted by these same keys, because a tie is
// looked for only between neighbours. For keys 10, 20, 20, 30, count runs 1, 2, 3, 4, runStart 1,
// 2, 2, 4 and runs 1, 2, 2, 3; these are ROW_NUMBER, RANK and DENSE_RANK.
void assignRanks(std::string_view fn, const std::vector<size_t>& sorted, const orderKeyTable& keys, size_t item,
                 windowTable& values) {
  const size_t col = static_cast<size_t>(values.slot[item]);
  int64_t count = 0, runStart = 0, runs = 0;
  for (size_t k = 0; k < sorted.size(); ++k) {
    count++;
    bool tie = k > 0;
    if (tie) {
      const auto a = keys.of(sorted[k - 1]);
      const auto b = keys.of(sorted[k]);
      for (size_t t = 0; t < keys.terms && tie; ++t) tie = compareCellKeys(a[t], b[t]) == 0;
    }
    if (!tie) {
      runStart = count;
      runs++;
    }
    // Any name other than the two below gets the plain count, so ROW_NUMBER is the default.
    int64_t n = count;
    if (fn == "RANK") n = runStart;
    if (fn == "DENSE_RANK") n = runs;
    // The target is the record's fetch position, not its sorted position k, so ranks can later be
    // read by record index.
    values.ranks[sorted[k] * values.windows + col] = n;
  }
}

base::Result<windowTable> windowValues(const Statement& s, const std::vector<rovel::RovelPtr>& records) {
  windowTable out;
  out.records = records.size();
  out.slot.assign(s.Items.size(), -1);
  // Slots number the window items alone: for Key, RANK, Mem, ROW_NUMBER they are -1, 0, -1, 1 and
  // windows ends at 2. That count must be final before ranks is sized, since it is the row width.
  for (size_t i = 0; i < s.Items.size(); ++i)
    if (!s.Items[i].Window.empty()) out.slot[i] = static_cast<int>(out.windows++);
  out.ranks.assign(out.records * out.windows, 0);

  for (size_t i = 0; i < s.Items.size(); ++i) {
    const SelectItem& it = s.Items[i];
    if (it.Window.empty()) continue;
    VELMAR_ASSIGN_OR_RETURN(auto keys, orderKeys(records, it.WinOrder));

    std::vector<std::vector<size_t>> parts;
    if (it.WinPartition.empty()) {
      parts.emplace_back(records.size());
      std::iota(parts[0].begin(), parts[0].end(), size_t{0});
    } else {
      std::unordered_map<std::string, size_t> index;
      for (size_t r = 0; r < records.size(); ++r) {
        // The next free partition number is offered and stored only if the key is new. The new
        // partition must be appended before the next lookup, or two keys would get the same
        // number.
        auto [at, fresh] = index.try_emplace(partitionKey(records[r].get(), it.WinPartition), parts.size());
        if (fresh) parts.emplace_back();
        parts[at->second].push_back(r);
      }
    }
    for (auto& part : parts) {
      // Only indices move, so the records and their keys stay in fetch order. Stability makes tied
      // records keep that order, which decides their ROW_NUMBER.
      std::stable_sort(part.begin(), part.end(),
                       [&](size_t a, size_t b) { return keysLess(keys.of(a), keys.of(b), it.WinOrder); });
      assignRanks(it.Window, part, keys, i, out);
    }
  }
  return out;
}

base::Result<std::vector<size_t>> qualifyKeep(const Statement& s, const std::vector<rovel::RovelPtr>& records,
                                              const windowTable& values) {
  std::vector<size_t> kept;
  if (s.Qualify.empty()) {
    kept.resize(records.size());
    std::iota(kept.begin(), kept.end(), size_t{0});
    return kept;
  }
  VELMAR_ASSIGN_OR_RETURN(auto cond, parseOnce("QUALIFY", s.Qualify));
  std::vector<std::pair<std::string, size_t>> binds;  // name, item
  for (size_t i = 0; i < s.Items.size(); ++i) {
    if (!values.isWindow(i)) continue;
    // A window with an alias is bound twice to the same rank, so a condition may use its header or
    // its alias. Items that are not windows are not bound.
    binds.emplace_back(s.Items[i].Header(), i);
    if (!s.Items[i].Alias.empty()) binds.emplace_back(s.Items[i].Alias, i);
  }
  // One scratch record, its attributes replaced for each record: a rank text is a
  // decimal integer, so it binds as that integer.
  const auto scratch = rovel::Rovel::New();
  for (size_t r = 0; r < records.size(); ++r) {
    for (const auto& [name, item] : binds) scratch->InsertAttr(name, values.rank(r, item));
    const rovel::Value v = cond.Eval(scratch.get());
    // Only a boolean true keeps the record; an undefined result or a bare integer such as a rank
    // drops it.
    if (v.IsBool() && v.intVal != 0) kept.push_back(r);
  }
  return kept;
}

base::Result<Result> Executor::execSelectWindow(const Statement& s) {
  auto holding = holdingFor("window");
  VELMAR_ASSIGN_OR_RETURN(auto records, queryAdsForClientScan(s));
  // Taken before ranking, so the sortDur reported below covers ranking, QUALIFY, rendering and the
  // final sort.
  const auto fetchEnd = Clock::now();
  {
    // Each window's order keys, partition index and ranks, per record.
    int64_t perRecord = 0;
    for (const auto& it : s.Items) {
      if (it.Window.empty()) continue;
      perRecord += static_cast<int64_t>(it.WinOrder.size() * sizeof(rovel::Value)) + 48;
    }
    // Reserved before windowValues builds its tables, so a refusal ends the statement first. Each
    // window adds 48 bytes plus one Value per order term: windows with one and two terms come to
    // 96 bytes and three Values per record.
    VELMAR_TRY(hold(perRecord * static_cast<int64_t>(records.size()), s.Table));
  }
  VELMAR_ASSIGN_OR_RETURN(auto values, windowValues(s, records));
  VELMAR_ASSIGN_OR_RETURN(auto kept, qualifyKeep(s, records, values));

  Result res;
  res.IsSelect = true;
  res.Columns.reserve(s.Items.size());
  std::vector<std::optional<rovel::Expr>> exprs(s.Items.size());
  for (size_t i = 0; i < s.Items.size(); ++i) {
    const SelectItem& it = s.Items[i];
    res.Columns.push_back(it.Header());
    // Windows and plain columns leave their optional empty; the row loop tells them apart by
    // isWindow.
    if (!values.isWindow(i) && !it.Expr.empty()) {
      VELMAR_ASSIGN_OR_RETURN(exprs[i], parseOnce("SELECT expression", it.Expr));
    }
  }
  res.Rows.reserve(kept.size());
  std::vector<rovel::RovelPtr> ads;
  ads.reserve(kept.size());
  // The values in kept are fetch positions, so they index both records and the rank table; a row's
  // own number in the result would not.
  for (size_t r : kept) {
    const rovel::Rovel* rec = records[r].get();
    std::vector<std::string> row;
    row.reserve(s.Items.size());
    for (size_t i = 0; i < s.Items.size(); ++i) {
      if (values.isWindow(i)) {
        row.push_back(values.cell(r, i));
      } else {
        row.push_back(valueDisplay(exprs[i] ? exprs[i]->Eval(rec) : attrOf(rec, s.Items[i].Col)));
      }
    }
    res.Rows.push_back(std::move(row));
    // The record is moved out only after its row is rendered, because rec points into it.
    // Positions in kept are distinct, so none is moved twice.
    ads.push_back(std::move(records[r]));
  }
  res.Ads = std::move(ads);
  if (!s.OrderBy.empty()) {
    VELMAR_TRY(hold(static_cast<int64_t>(res.Rows.size() * s.OrderBy.size()) * 48, s.Table));
    VELMAR_TRY(sortRows(res, s.OrderBy));
  }
  // A limit of zero or less means no limit, and testing that first keeps a negative value out of
  // the unsigned cast. Ads is cut along with Rows so that both keep the same length.
  if (s.Limit > 0 && static_cast<uint64_t>(s.Limit) < res.Rows.size()) {
    res.Rows.resize(static_cast<size_t>(s.Limit));
    res.Ads->resize(static_cast<size_t>(s.Limit));
  }
  if (explain) {
    explain->sortDur = Clock::now() - fetchEnd;
    explain->rowsReturned = static_cast<int64_t>(res.Rows.size());
  }
  return res;
}

}  // namespace repl
