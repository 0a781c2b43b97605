#include "repl/exec/topk.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/ascii.h"
#include "repl/exec/rowstream.h"
#include "repl/exec/values.h"
#include "rovel/ast/ast.h"
#include "rovel/dbrpc/client/agg_client.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/server/diag.h"
#include "rovel/dbrpc/server/diag_client.h"

namespace repl {

namespace dbrpc = rovel::dbrpc;

std::optional<Executor::TopKPlan> Executor::topKPlan(const Statement& s) {
  if (s.Limit < 1 || s.OrderBy.size() != 1) return std::nullopt;
  auto project = projectionAttrs(s);
  if (!project) return std::nullopt;
  const OrderTerm& term = s.OrderBy[0];
  if (term.Item.Col.empty() || term.Item.IsAggregate()) return std::nullopt;
  if (!numericOrderCol(s.Table, term.Item.Col)) return std::nullopt;
  return TopKPlan{std::move(*project), term.Item.Col, term.Desc};
}

bool Executor::numericOrderCol(std::string_view table, std::string_view attr) {
  if (numericOrderCols) {
    auto it = numericOrderCols->find(table);
    if (it != numericOrderCols->end()) return it->second.contains(rovel::ast::LowerName(attr));
  }
  auto report = dbrpc::DiagnosticsBasicTable(c, ctx(), table);
  if (!report) return false;  // nothing remembered: asked again next time
  std::set<std::string, std::less<>> cols;
  for (const auto& n : report->ValueIndexes) cols.insert(rovel::ast::LowerName(n));
  for (const auto& n : report->ZoneAttrs) cols.insert(rovel::ast::LowerName(n));
  if (!numericOrderCols) numericOrderCols.emplace();
  const bool found = cols.contains(rovel::ast::LowerName(attr));
  numericOrderCols->emplace(std::string(table), std::move(cols));
  return found;
}

base::Result<std::vector<std::string>> Executor::topKRows(std::string_view table, std::string_view constraint,
                                                          const std::vector<std::string>& project, bool desc,
                                                          std::string_view orderAttr, int64_t limit) {
  const int32_t k = limit > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                                 : static_cast<int32_t>(limit);
  if (explain) {
    rovel::collections::ScanStats stats;
    auto rows = dbrpc::TopKStats(c, ctx(), table, constraint, orderAttr, project, desc, k, &stats);
    if (rows) {
      explain->scan = stats;
      explain->scan.Phases = nullptr;
      explain->scanOK = true;
      return rows;
    }
    if (!base::Is(rows.error(), dbrpc::ErrNoTopK)) return rows;
  }
  return dbrpc::TopK(c, ctx(), table, constraint, orderAttr, project, desc, k);
}

namespace {

// The largest k bounded this way: beyond it the server's keeper and the
// bounded read cost about what the plain read does.
constexpr int64_t kBoundMaxK = 65536;

// A name the condition can carry as written: letters, digits and '_', not a
// word of the record language.
bool boundName(std::string_view n) {
  if (n.empty() || std::isdigit(static_cast<unsigned char>(n[0]))) return false;
  for (char ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') return false;
  for (std::string_view w : {"true", "false", "undefined", "error", "is", "isnt", "my", "target", "parent"})
    if (base::AsciiEqualFold(n, w)) return false;
  return true;
}

// The number as a literal that reads back as the same number; none where it
// has none.
std::optional<std::string> numberLiteral(const rovel::Value& v) {
  if (v.IsInteger()) {
    if (v.intVal == std::numeric_limits<int64_t>::min()) return std::nullopt;
    return std::to_string(v.intVal);
  }
  if (!v.IsReal() || !std::isfinite(v.AsReal())) return std::nullopt;
  std::string t = fmt::format("{}", v.AsReal());
  if (t.find_first_of(".eE") == std::string::npos) t += ".0";
  return t;
}

// Whether a server that compares numbers as doubles (servers before this
// release do) orders v against every other number as the client's exact
// comparison does: a double holds it and its neighbours exactly.
bool exactNumber(const rovel::Value& v) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (v.IsInteger()) return v.intVal > -(int64_t{1} << 53) && v.intVal < (int64_t{1} << 53);
  return v.IsReal() && std::fabs(v.AsReal()) < kExact;
}

// The key of a table's order attribute in numbersOnlyHeads.
std::string numbersSeenKey(std::string_view table, std::string_view attr) {
  return fmt::format("{}\n{}", table, rovel::ast::LowerName(attr));
}

}  // namespace

std::string Executor::topKBoundWhere(std::string_view attr, bool desc, const rovel::Value& bound) {
  auto lit = numberLiteral(bound);
  if (!lit || !boundName(attr)) return {};
  const std::string number = fmt::format("(isInteger({0}) || isReal({0}))", attr);
  // The client's order puts numbers first, then strings, then everything
  // else: descending, only a number below the bound is worse than it; ascending,
  // everything but a number at most the bound is (NaN included).
  if (desc) return fmt::format("({} && {} < {}) =!= true", number, attr, *lit);
  return fmt::format("{} && {} <= {}", number, attr, *lit);
}

bool Executor::topKBoundPlan(const Statement& s) {
  if (topKBoundsOff || s.Limit < 1 || s.Limit > kBoundMaxK || s.OrderBy.empty() || s.Distinct || !s.AsOf.empty() ||
      !s.Subqueries.empty() || txReads(s.Table))
    return false;
  for (const auto& t : s.OrderBy)
    if (!plainColumn(t.Item)) return false;
  const std::string& attr = s.OrderBy[0].Item.Col;
  return boundName(attr) && numericOrderCol(s.Table, attr);
}

base::Result<Result> Executor::boundedSelect(Statement& s, std::string where) {
  std::swap(s.Where, where);
  inTopKBound = true;
  auto out = execSelect(s);
  inTopKBound = false;
  s.Where = std::move(where);
  return out;
}

base::Result<std::optional<Result>> Executor::topKNumbersOnly(Statement& s, const rovel::Value& bound,
                                                              std::optional<HeadAnswer> before) {
  using Answer = std::optional<Result>;
  const std::string& attr = s.OrderBy[0].Item.Col;
  auto lit = numberLiteral(bound);
  if (!lit || !boundName(attr)) return Answer();
  // The records the bounded read keeps that are not at or above the bound: a
  // value that is no number (or NaN), or none.
  const std::string above = fmt::format("{} >= {}", attr, *lit);
  const std::string rest = fmt::format("({}) && (({}) =!= true)", topKBoundWhere(attr, true, bound), above);
  // The head before the count and after the read: equal, no write came
  // between them, so both saw the same records. That count is the same at
  // every bound and holds while the head stands, so a table counted at this
  // head is not counted again.
  HeadAnswer head = before ? std::move(*before) : dbrpc::WatchHead(c, ctx(), s.Table);
  if (!head) return Answer();
  const std::string seenKey = numbersSeenKey(s.Table, attr);
  auto seen = numbersOnlyHeads.find(seenKey);
  const bool counted = seen != numbersOnlyHeads.end() && seen->second.Head == *head;
  if (counted && !seen->second.NumbersOnly) return Answer();
  // The table stood still since the statement that remembered its head.
  const bool fast = seen == numbersOnlyHeads.end() || seen->second.Fast || counted;
  if (!counted) {
    rovel::collections::AggSpec count;
    count.Func = rovel::collections::AggCount;
    count.Arg = "*";
    auto got = dbrpc::AggregateTable(c, ctx(), s.Table, rest, {}, {count});
    if (!got || got->size() != 1 || got->front().Values.size() != 1) return Answer();
    if (got->front().Values[0] != "0") {
      // Remembered too: the next statement at this head goes to the plain
      // read without asking again.
      numbersOnlyHeads.insert_or_assign(seenKey, numbersSeen{*head, false, 0, std::nullopt, fast});
      return Answer();
    }
  }
  auto out = boundedSelect(s, above);
  if (!out) return Answer();
  auto after = dbrpc::WatchHead(c, ctx(), s.Table);
  if (!after || *after != *head) return Answer();
  if (static_cast<int64_t>(out->Rows.size()) < s.Limit) {
    if (!counted) numbersOnlyHeads.insert_or_assign(seenKey, numbersSeen{*head, true, 0, std::nullopt, fast});
    return Answer();
  }
  numbersOnlyHeads.insert_or_assign(seenKey, numbersSeen{*head, true, s.Limit, bound, fast});
  return Answer(std::move(*out));
}

base::Result<std::optional<Result>> Executor::topKRemembered(Statement& s) {
  using Answer = std::optional<Result>;
  const std::string& attr = s.OrderBy[0].Item.Col;
  auto seen = numbersOnlyHeads.find(numbersSeenKey(s.Table, attr));
  if (seen == numbersOnlyHeads.end()) return Answer();
  numbersSeen& was = seen->second;
  if (!was.NumbersOnly || !was.Fast || !was.Bound || was.K != s.Limit) return Answer();
  auto lit = numberLiteral(*was.Bound);
  if (!lit) return Answer();
  // The head was the remembered one before this statement began; the same
  // after the read, no write came in between (a head never comes back), so
  // the read saw the records the count saw. Any bound that leaves k records
  // keeps the k best, the remembered one included.
  auto out = boundedSelect(s, fmt::format("{} >= {}", attr, *lit));
  if (!out) return Answer();
  auto after = dbrpc::WatchHead(c, ctx(), s.Table);
  const bool held = static_cast<int64_t>(out->Rows.size()) >= s.Limit;
  if (after && *after == was.Head && held) return Answer(std::move(*out));
  if (!after || !held) {
    was.Fast = false;
    return Answer();
  }
  // Writes came since: a bound that left k records before most likely still
  // does, so the table is counted again and read again under it between the
  // head just read and the next one, without asking a new top-k for a bound.
  const std::string key = seen->first;
  const std::optional<std::string> wasHead = was.Head;
  const rovel::Value bound = *was.Bound;  // the entry is replaced below
  VELMAR_ASSIGN_OR_RETURN(auto again, topKNumbersOnly(s, bound, HeadAnswer(std::move(after))));
  if (again) return again;
  // Writes keep coming: the next statements take the plain path until one
  // finds the table still.
  if (auto it = numbersOnlyHeads.find(key); it != numbersOnlyHeads.end() && it->second.Head == wasHead)
    it->second.Fast = false;
  return Answer();
}

base::Result<std::optional<Result>> Executor::tryTopKBound(Statement& s) {
  using Answer = std::optional<Result>;
  if (!topKBoundPlan(s)) return Answer();
  const OrderTerm& first = s.OrderBy[0];
  const auto fetchStart = std::chrono::steady_clock::now();

  // The k best by the first term alone. The server leaves out every value
  // that is no number, and NaN, which the client's order puts after the
  // numbers ascending and before them descending; so only one ascending term
  // can take its rows as the answer, and only when k come back, each compared
  // exactly. A server refusal leaves the plain read to say what is wrong.
  auto plan = s.OrderBy.size() == 1 && !first.Desc ? topKPlan(s) : std::nullopt;
  // Descending over the whole table the bounded read needs the table's head
  // (topKNumbersOnly): it is asked beside the top-k.
  const bool numbersOnly = first.Desc && constraintOf(s.Where) == "true" && !isArchive(s.Table);
  if (numbersOnly && !explain) {
    VELMAR_ASSIGN_OR_RETURN(auto remembered, topKRemembered(s));
    if (remembered) return remembered;
  }
  std::optional<HeadAnswer> head;
  base::Result<std::vector<std::string>> texts = std::vector<std::string>{};
  if (numbersOnly && !explain) {
    const int32_t k = static_cast<int32_t>(s.Limit);  // at most kBoundMaxK
    auto both = dbrpc::TopKBesideHead(c, ctx(), s.Table, "true", first.Item.Col, {first.Item.Col}, true, k);
    if (both) {
      texts = std::move(both->Rows);
      head = std::move(both->Head);
    } else {
      texts = std::unexpected(both.error());
    }
  } else {
    texts = topKRows(s.Table, constraintOf(s.Where), plan ? plan->Project : std::vector<std::string>{first.Item.Col},
                     first.Desc, first.Item.Col, s.Limit);
  }
  if (!texts) {
    if (plan && !base::Is(texts.error(), dbrpc::ErrNoTopK)) return std::unexpected(texts.error());
    return Answer();
  }
  auto rows = parseAdTexts(*texts, true, "parsing a TopK row");
  if (!rows) {
    if (plan) return std::unexpected(rows.error());
    return Answer();
  }
  if (static_cast<int64_t>(rows->size()) < s.Limit) return Answer();
  std::optional<rovel::Value> bound;
  bool exact = true;
  for (const auto& r : *rows) {
    rovel::Value v = r->EvaluateAttr(first.Item.Col);
    if (!v.IsNumber()) return Answer();
    exact = exact && exactNumber(v);
    const int c = bound ? compareValues(v, *bound) : 0;
    if (!bound || (first.Desc ? c < 0 : c > 0)) bound = std::move(v);
  }
  if (plan && exact) {
    if (explain) {
      explain->fetchDur = std::chrono::steady_clock::now() - fetchStart;
      explain->rowsFetched = explain->rowsReturned = static_cast<int64_t>(rows->size());
    }
    VELMAR_ASSIGN_OR_RETURN(auto out, renderSelectRows(keyAttr, s, *rows, ctx()));
    return Answer(std::move(out));
  }
  const std::string cond = topKBoundWhere(first.Item.Col, first.Desc, *bound);
  if (cond.empty()) return Answer();
  if (numbersOnly) {
    VELMAR_ASSIGN_OR_RETURN(auto numbers, topKNumbersOnly(s, *bound, std::move(head)));
    if (numbers) return numbers;
  }

  // Every record outside the bounded read is worse on the first term than
  // every record in it, and the read keeps the scan's order, so its first k
  // rows by the whole ORDER BY are the statement's whenever it holds k.
  const std::string_view orig = constraintOf(s.Where);
  auto out = boundedSelect(s, orig == "true" ? cond : fmt::format("({}) && ({})", orig, cond));
  if (!out || static_cast<int64_t>(out->Rows.size()) < s.Limit) return Answer();
  return Answer(std::move(*out));
}

}  // namespace repl
