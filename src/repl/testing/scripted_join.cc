#include "repl/testing/scripted_join.h"

#include "rovel/collections/wire/encode.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace repl::testing {

void ScriptedJoin::Fail(std::string_view call, base::Error err) {
  auto& sc = scriptOf(call);
  sc.answer = true;
  sc.err = std::move(err);
}

void ScriptedJoin::WireRows(std::vector<std::string> rows) {
  auto& sc = scriptOf("JoinWireStats");
  sc.answer = true;
  sc.rows = std::move(rows);
}

void ScriptedJoin::TextRows(std::vector<std::string> rows) {
  auto& sc = scriptOf("JoinStats");
  sc.answer = true;
  sc.rows = std::move(rows);
}

void ScriptedJoin::GroupRows(std::vector<AggRow> rows) {
  auto& sc = scriptOf("JoinAggregateStats");
  sc.answer = true;
  sc.groups = std::move(rows);
}

void ScriptedJoin::Report(JoinStatsReport report) { report_ = std::move(report); }

std::vector<std::string> ScriptedJoin::Calls() const {
  std::vector<std::string> out;
  for (const auto& r : Requests) out.push_back(r.Call);
  return out;
}

ScriptedJoin::script& ScriptedJoin::scriptOf(std::string_view call) {
  auto it = scripts_.find(call);
  if (it == scripts_.end()) it = scripts_.emplace(std::string(call), script{}).first;
  return it->second;
}

void ScriptedJoin::clear(JoinStatsReport* stats) {
  if (!stats) return;
  if (c_) resetJoinStats(*c_, stats);
  else *stats = JoinStatsReport{};
}

void ScriptedJoin::fill(JoinStatsReport* stats, bool ok) {
  clear(stats);
  if (!stats || !report_ || stats->Unsupported) return;
  *stats = *report_;
  stats->Unsupported = false;
  if (!ok) stats->Complete = false;
}

template <typename RowFn>
base::Status ScriptedJoin::stream(std::string_view call, const RowFn& onRow, JoinStatsReport* stats,
                                  const base::Error& bad) {
  auto& sc = scriptOf(call);
  if (!sc.answer) return std::unexpected(bad);
  for (const auto& row : sc.rows)
    if (!onRow(row)) break;
  fill(stats, !sc.err);
  if (sc.err) return std::unexpected(*sc.err);
  return {};
}

base::Status ScriptedJoin::JoinStats(const base::ContextPtr&, const JoinTextRowFn& onRow, JoinStatsReport* stats,
                                     const JoinSpec& spec, const JoinLimits& limits) {
  Requests.push_back(JoinRequest{"JoinStats", false, stats != nullptr, spec, {}, limits});
  clear(stats);
  if (c_) VELMAR_TRY(checkJoinText(*c_, spec));
  return stream("JoinStats", onRow, stats, joinTextBadRequest());
}

base::Status ScriptedJoin::JoinWireStats(const base::ContextPtr&, bool redacted, const JoinWireRowFn& onRow,
                                         JoinStatsReport* stats, const JoinSpec& spec, const JoinLimits& limits) {
  Requests.push_back(JoinRequest{"JoinWireStats", redacted, stats != nullptr, spec, {}, limits});
  clear(stats);
  if (c_) VELMAR_TRY(checkJoinWire(*c_, spec));
  return stream("JoinWireStats", onRow, stats, joinWireBadRequest());
}

base::Result<std::vector<AggRow>> ScriptedJoin::JoinAggregateStats(const base::ContextPtr&, JoinStatsReport* stats,
                                                                   const JoinAggSpec& spec,
                                                                   const JoinLimits& limits) {
  Requests.push_back(JoinRequest{"JoinAggregateStats", false, stats != nullptr, spec.Join, spec, limits});
  clear(stats);
  if (c_) VELMAR_TRY(checkJoinAgg(*c_, spec));
  auto& sc = scriptOf("JoinAggregateStats");
  if (!sc.answer) return std::unexpected(joinAggBadRequest());
  fill(stats, !sc.err);
  if (sc.err) return std::unexpected(*sc.err);
  return sc.groups;
}

std::string wireRecord(std::string_view text) {
  auto r = rovel::Parse(text);
  if (!r) return "";
  std::string out;
  if (!rovel::wire::EncodeInline(out, (*r)->AST().get())) return "";
  return out;
}

}  // namespace repl::testing
