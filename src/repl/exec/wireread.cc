/*
 * Streams query rows in wire form, offering each row's bytes to a callback first and decoding a
 * record only when the callback leaves the row. For a projection, a decoded record must also pass
 * selfContained, or the stream stops with an error that wireFallback recognises. Records can
 * already have been handed out by then, so a caller that repeats the query has to discard them, as
 * queryAdsWire does by dropping its vector.
 */
#include "repl/exec/wireread.h"

#include <unordered_set>

#include "repl/exec/rowstream.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/vm/read_plan.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/dbrpc/client/wire_rows_client.h"
#include "rovel/record.h"

namespace repl {

namespace dbrpc = rovel::dbrpc;

// Tells whether the names a record's values read are all among its own attributes. A missing
// record or tree reads nothing and passes. A row with Mem = Cpus * 2 but no Cpus is the kind
// refused.
bool selfContained(const rovel::Rovel* record) {
  if (!record) return true;
  const rovel::ast::RovelPtr tree = record->attrs();
  if (!tree) return true;
  // Most projected rows hold plain values, which refer to nothing: no sets.
  bool plain = true;
  for (const auto& a : tree->Attributes) {
    if (!a || !a->Value) continue;
    switch (a->Value->kind()) {
      case rovel::ast::NodeKind::IntegerLiteral:
      case rovel::ast::NodeKind::RealLiteral:
      case rovel::ast::NodeKind::StringLiteral:
      case rovel::ast::NodeKind::BooleanLiteral:
      case rovel::ast::NodeKind::UndefinedLiteral:
      case rovel::ast::NodeKind::ErrorLiteral: continue;
      default: plain = false;
    }
    // The default case leaves only the switch, so the loop has to be ended here.
    if (!plain) break;
  }
  if (plain) return true;
  std::unordered_set<std::string> own;
  for (const auto& a : tree->Attributes)
    if (a) own.insert(rovel::ast::LowerName(a->Name));
  std::unordered_set<std::string> seen;
  rovel::vm::ReadPlan plan;
  for (const auto& a : tree->Attributes)
    if (a && a->Value) rovel::vm::walkPlan(a->Value.get(), seen, plan);
  // Without PartialSafe the collected names are not relied on, and the row is refused whatever it
  // holds.
  if (!plan.PartialSafe) return false;
  for (const auto& name : plan.Seeds)
    if (!own.contains(rovel::ast::LowerName(name))) return false;
  return true;
}

bool wireFallback(const base::Error& err) {
  return base::Is(err, dbrpc::ErrNoWireRows) || base::Is(err, ErrProjectedWireMissingRef);
}

base::Status Executor::queryRowsWire(std::string_view table, std::string_view where,
                                     const std::vector<std::string>& attrs, int64_t limit,
                                     const std::function<bool(std::string_view)>& onBytes,
                                     const std::function<void(rovel::RovelPtr)>& onRecord, bool kept) {
  // The row callback can only answer true or false, so the reason for stopping is kept here.
  std::optional<base::Error> stop;
  auto st = dbrpc::QueryRawWireStream(c, ctx(), table, constraintOf(where), protocolLimit(limit), false, attrs,
                                      [&](std::string_view row) {
                                        if (auto h = kept ? holdRow(row.size(), table) : base::Status(); !h) {
                                          stop = std::move(h.error());
                                          return false;
                                        }
                                        // A row taken as bytes skips both the decoding and the
                                        // selfContained check, so onBytes must decline values that
                                        // need other attributes.
                                        if (onBytes && onBytes(row)) return true;
                                        auto tree = rovel::wire::DecodeInline(row);
                                        if (!tree) {
                                          stop = base::Error::Wrap("decoding a wire row", tree.error());
                                          return false;
                                        }
                                        auto rec = rovel::Rovel::FromAST(std::move(*tree));
                                        // An empty attrs is no projection, so the check is
                                        // skipped.
                                        if (!attrs.empty() && !selfContained(rec.get())) {
                                          stop = ErrProjectedWireMissingRef;
                                          return false;
                                        }
                                        onRecord(std::move(rec));
                                        return true;
                                      });
  // This comes before the stream's own status so that the callback's reason is the error reported.
  if (stop) return std::unexpected(*stop);
  if (!st) return std::unexpected(st.error());
  return {};
}

base::Result<std::vector<rovel::RovelPtr>> Executor::queryAdsWire(std::string_view table, std::string_view where,
                                                                   const std::vector<std::string>& attrs,
                                                                   int64_t limit) {
  std::vector<rovel::RovelPtr> out;
  // No byte reader is given, so each row is decoded; kept is true because the records stay in out.
  VELMAR_TRY(queryRowsWire(
      table, where, attrs, limit, {}, [&](rovel::RovelPtr rec) { out.push_back(std::move(rec)); }, true));
  return out;
}

}  // namespace repl
