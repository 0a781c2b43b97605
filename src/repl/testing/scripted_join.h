// A test double of the server's join calls. Every request is recorded; each call
// then answers the rows or the group rows the test gives, or fails with an error
// the test gives, and fills the statistics target with the report the test gives.
// A call the test scripted nothing for refuses as the stand-in does for a server
// that rejected the request as a bad request.
// Before any of that it makes the client's refusals before sending from the
// client's advertised features, as the stand-in does; without a client it makes
// none.
//
// Used by one test thread at a time.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repl/exec/join/join_calls.h"

namespace repl::testing {

// One recorded join request.
struct JoinRequest {
  std::string Call;        // "JoinStats", "JoinWireStats" or "JoinAggregateStats"
  bool Redacted = false;   // JoinWireStats only
  bool StatsAsked = false;  // a statistics target was given
  JoinSpec Spec;           // the join (of the aggregate, for JoinAggregateStats)
  JoinAggSpec Agg;         // JoinAggregateStats only
  JoinLimits Limits;
};

class ScriptedJoin final : public JoinCalls {
 public:
  explicit ScriptedJoin(std::shared_ptr<rovel::dbrpc::Client> c = nullptr) : c_(std::move(c)) {}

  // The call (named as in JoinRequest::Call) fails with err after streaming the
  // rows scripted for it, if any.
  void Fail(std::string_view call, base::Error err);
  // JoinWireStats streams these binary records, JoinStats these record texts.
  void WireRows(std::vector<std::string> rows);
  void TextRows(std::vector<std::string> rows);
  // JoinAggregateStats answers these group rows.
  void GroupRows(std::vector<AggRow> rows);
  // Every call that is given a statistics target fills it with this report (its
  // Unsupported flag is then set as the client's features say).
  void Report(JoinStatsReport report);

  std::vector<JoinRequest> Requests;
  std::vector<std::string> Calls() const;

  base::Status JoinStats(const base::ContextPtr& ctx, const JoinTextRowFn& onRow, JoinStatsReport* stats,
                         const JoinSpec& spec, const JoinLimits& limits) override;
  base::Status JoinWireStats(const base::ContextPtr& ctx, bool redacted, const JoinWireRowFn& onRow,
                             JoinStatsReport* stats, const JoinSpec& spec, const JoinLimits& limits) override;
  base::Result<std::vector<AggRow>> JoinAggregateStats(const base::ContextPtr& ctx, JoinStatsReport* stats,
                                                       const JoinAggSpec& spec, const JoinLimits& limits) override;

 private:
  struct script {
    bool answer = false;
    std::vector<std::string> rows;
    std::vector<AggRow> groups;
    std::optional<base::Error> err;
  };
  script& scriptOf(std::string_view call);
  // Streams the scripted rows to onRow; the scripted failure or none.
  template <typename RowFn>
  base::Status stream(std::string_view call, const RowFn& onRow, JoinStatsReport* stats,
                      const base::Error& bad);
  // Clears the target as the client does; fill then puts the scripted report in.
  void clear(JoinStatsReport* stats);
  void fill(JoinStatsReport* stats, bool ok);

  std::shared_ptr<rovel::dbrpc::Client> c_;
  std::map<std::string, script, std::less<>> scripts_;
  std::optional<JoinStatsReport> report_;
};

// The bytes of the record text as one self-contained binary record, the form of a
// wire row; empty when the text is not a record or does not encode.
std::string wireRecord(std::string_view text);

}  // namespace repl::testing
