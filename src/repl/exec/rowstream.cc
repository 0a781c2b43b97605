// The record reads of the SELECT path: whole records (archive, as of an instant,
// through an open transaction, wire form, text form) and projected records (with
// scan counters under EXPLAIN ANALYZE, wire form, reference-chasing text, plain
// text), each falling back to the older form when the server refuses the newer.
#include "repl/exec/rowstream.h"

#include <algorithm>

#include "base/format.h"
#include "repl/exec/archive_calls.h"
#include "repl/exec/exec.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace repl {

namespace dbrpc = rovel::dbrpc;

namespace {

// Folds ASCII letters only: 'A' (65) + 32 is 'a' (97), and other bytes compare as they are. The
// size test has to come first, because std::equal is given no end for b and would read past a
// shorter one.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; };
           return low(x) == low(y);
         });
}

}  // namespace

base::Result<std::vector<rovel::RovelPtr>> parseAdTexts(const std::vector<std::string>& texts, bool oldSyntax,
                                                        std::string_view what) {
  std::vector<rovel::RovelPtr> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto r = oldSyntax ? rovel::ParseOld(t) : rovel::Parse(t);
    if (!r) return std::unexpected(base::Error::Wrap(what, r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

namespace {

// The texts a read returned at once are charged before they become records.
base::Status holdTexts(Executor& e, const std::vector<std::string>& texts, std::string_view table) {
  // Each text is charged by its byte length, not by the size of the record it becomes. The first
  // refused charge ends the read before anything is parsed.
  for (const auto& t : texts) VELMAR_TRY(e.holdRow(t.size(), table));
  return {};
}

}  // namespace

base::Result<std::vector<rovel::RovelPtr>> parseProjectedAds(const std::vector<std::string>& texts) {
  // Projected replies come in the old line syntax, while whole records come bracketed, hence true
  // here and false in the whole-record reads.
  return parseAdTexts(texts, true, "parsing a projected ad");
}

// Case is folded, so a transaction opened on "ADS" also covers a statement that says "ads". Reads
// of other tables do not go through the open transaction.
bool Executor::txReads(std::string_view table) const { return tx && equalFold(table, txTable); }

bool Executor::wireEligible(std::string_view table) {
  return !wireRowsOff && !isArchive(table) && !txReads(table);
}

// The order of the tests matters. An archive refuses AS OF before the timestamp is even parsed,
// and AS OF wins over an open transaction, so a dated read of the transaction's own table does not
// go through tx. The first three cases only gather texts for the shared charge and parse at the
// end; the last one returns its records itself.
base::Result<std::vector<rovel::RovelPtr>> Executor::queryAdsAsOf(std::string_view table, std::string_view where,
                                                                   int64_t limit, std::string_view asOf) {
  const std::string_view constraint = constraintOf(where);
  const int32_t lim = protocolLimit(limit);
  std::vector<std::string> texts;
  if (isArchive(table)) {
    if (!asOf.empty())
      return std::unexpected(
          base::Error::New("AS OF is not supported on the append-only " + base::Quote(table) + " table"));
    VELMAR_ASSIGN_OR_RETURN(texts, ArchiveQuery(c, ctx(), table, constraint, lim));
  } else if (!asOf.empty()) {
    VELMAR_ASSIGN_OR_RETURN(auto at, parseAsOf(asOf));
    VELMAR_ASSIGN_OR_RETURN(texts, dbrpc::QueryAsOfTable(c, ctx(), table, constraint, lim, at));
  } else if (txReads(table)) {
    auto [items, err] = tx->Query(ctx(), constraint, lim);
    if (err) return std::unexpected(*err);
    texts = std::move(items);
  } else {
    if (wireEligible(table)) {
      // The empty attribute list asks for whole records. Only an error that wireFallback accepts
      // leads on to the text read; other errors go to the caller as they are.
      auto recs = queryAdsWire(table, where, {}, limit);
      if (recs) return recs;
      if (!wireFallback(recs.error())) return std::unexpected(recs.error());
    }
    return queryAdsText(table, where, limit);
  }
  VELMAR_TRY(holdTexts(*this, texts, table));
  return parseAdTexts(texts, false, "parsing a returned ad");
}

// Looks at neither tx nor the archive list, so the caller must have ruled those cases out, as
// queryAdsAsOf does.
base::Result<std::vector<rovel::RovelPtr>> Executor::queryAdsText(std::string_view table, std::string_view where,
                                                                   int64_t limit) {
  VELMAR_ASSIGN_OR_RETURN(auto texts, dbrpc::QueryTable(c, ctx(), table, constraintOf(where), protocolLimit(limit)));
  VELMAR_TRY(holdTexts(*this, texts, table));
  return parseAdTexts(texts, false, "parsing a returned ad");
}

base::Result<std::vector<rovel::RovelPtr>> Executor::queryAdsProjectedText(std::string_view table,
                                                                            std::string_view where,
                                                                            const std::vector<std::string>& attrs,
                                                                            int64_t limit) {
  const std::string_view constraint = constraintOf(where);
  const int32_t lim = protocolLimit(limit);
  auto texts = dbrpc::QueryRawProjectRefs(c, ctx(), table, constraint, lim, attrs);
  // Only this refusal earns a second request. The retry overwrites texts, so the check below sees
  // the outcome of whichever attempt came last.
  if (!texts && base::Is(texts.error(), dbrpc::ErrNoRefsProjection))
    texts = dbrpc::QueryRawProject(c, ctx(), table, constraint, lim, attrs);
  if (!texts) return std::unexpected(texts.error());
  VELMAR_TRY(holdTexts(*this, *texts, table));
  return parseProjectedAds(*texts);
}

// Has three outcomes: an error, an empty optional when the server refuses this form and the caller
// should try another, and a filled optional. A filled one holding no records is a real answer:
// nothing matched.
base::Result<std::optional<std::vector<rovel::RovelPtr>>> Executor::queryAdsProjectedStats(
    std::string_view table, std::string_view where, const std::vector<std::string>& attrs, int64_t limit) {
  std::vector<std::string> texts;
  rovel::collections::ScanStats stats;
  std::optional<base::Error> refused;
  auto st = dbrpc::QueryRawProjectRefsStreamStats(
      c, ctx(), table, constraintOf(where), protocolLimit(limit),
      [&](std::string_view t) {
        // The callback can only answer go on or stop, so the error of a refused charge leaves
        // through refused. Charging row by row, before the copy, stops the stream at the first row
        // over the limit.
        if (auto h = holdRow(t.size(), table); !h) {
          refused = std::move(h.error());
          return false;
        }
        texts.emplace_back(t);
        return true;
      },
      attrs, &stats);
  // Tested before st, because a stream the callback stopped need not report the charge error that
  // ended it.
  if (refused) return std::unexpected(*refused);
  if (!st) {
    if (base::Is(st.error(), dbrpc::ErrNoRefsProjection)) return std::optional<std::vector<rovel::RovelPtr>>();
    return std::unexpected(st.error());
  }
  VELMAR_ASSIGN_OR_RETURN(auto recs, parseProjectedAds(texts));
  if (explain) {
    explain->scan = stats;
    // The trace outlives this call, so it does not keep the pointer that came with the counters.
    explain->scan.Phases = nullptr;
    explain->scanOK = true;
  }
  return std::optional<std::vector<rovel::RovelPtr>>(std::move(recs));
}

base::Result<std::vector<rovel::RovelPtr>> Executor::queryAdsProjected(std::string_view table,
                                                                       std::string_view where,
                                                                       const std::vector<std::string>& attrs,
                                                                       int64_t limit) {
  // Under a trace the counting read goes first, and its answer makes the wire read unnecessary. If
  // the server refuses it, the usual order follows: wire form, then text.
  if (explain) {
    VELMAR_ASSIGN_OR_RETURN(auto got, queryAdsProjectedStats(table, where, attrs, limit));
    if (got) return std::move(*got);
  }
  if (wireEligible(table)) {
    auto recs = queryAdsWire(table, where, attrs, limit);
    if (recs) return recs;
    if (!wireFallback(recs.error())) return std::unexpected(recs.error());
  }
  return queryAdsProjectedText(table, where, attrs, limit);
}

// Both reads pass limit 0, so every match is fetched whatever LIMIT the statement carries. The
// projected read has no AS OF parameter, so a statement with one relies on scanAttrs returning no
// list.
base::Result<std::vector<rovel::RovelPtr>> Executor::queryAdsForClientScan(const Statement& s) {
  const auto start = std::chrono::steady_clock::now();
  auto attrs = scanAttrs(s);
  auto records = attrs ? queryAdsProjected(s.Table, s.Where, *attrs, 0) : queryAdsAsOf(s.Table, s.Where, 0, s.AsOf);
  // The time covers refused attempts, charging and parsing as well as the answering request. A
  // failed read leaves both fields untouched.
  if (records && explain) {
    explain->fetchDur = std::chrono::steady_clock::now() - start;
    explain->rowsFetched = static_cast<int64_t>(records->size());
  }
  return records;
}

}  // namespace repl
