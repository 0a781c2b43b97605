// A test double of the server's aggregate calls. Every request is recorded; each call
// then either computes its rows over the scripted server's table of the same name with
// the server's own row aggregation engine, answers rows the test gives, or fails with
// an error the test gives. Before any of that it makes the client's refusals before
// sending from the client's advertised features, as the stand-in does.
//
// Used by one test thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repl/exec/agg/agg_calls.h"
#include "repl/exec/exec.h"
#include "repl/testing/scripted_server.h"

namespace repl::testing {

class ScriptedServer;

// One recorded aggregate request.
struct AggRequest {
  std::string Call;  // the AggCalls method, "AggregateTable", ..., "InsertSelect"
  std::string Table;  // the table or archive read (the source of an INSERT ... SELECT)
  std::string Target;  // the target of an INSERT ... SELECT
  std::string Constraint;
  std::vector<std::string> GroupNames;  // AggregateTable only
  std::vector<GroupCol> GroupCols;
  std::vector<AggSpec> Specs;
  std::vector<std::string> Names;  // InsertSelect only
};

class ScriptedAgg final : public AggCalls {
 public:
  // srv holds the tables the rows are computed over; c is the client whose
  // advertised features decide the refusals before sending.
  ScriptedAgg(ScriptedServer& srv, std::shared_ptr<rovel::dbrpc::Client> c) : srv_(srv), c_(std::move(c)) {}

  // The call (named as in AggRequest::Call; empty: every call, replacing what was
  // scripted for single calls) fails with err.
  void Fail(std::string_view call, base::Error err);
  // The call answers these rows.
  void Answer(std::string_view call, std::vector<AggRow> rows);
  // The call computes its rows again (the default).
  void Compute(std::string_view call);
  // The call fails as the stand-in says a server answering "dbrpc: bad request" does.
  void RefuseAsBadRequest(std::string_view call);
  // The counters ArchiveAggregateStats reports.
  void SetScanStats(int64_t visited, int64_t matched);
  // Whether computed rows carry typed group values (the default).
  bool TypedGroups = true;

  std::vector<AggRequest> Requests;
  std::vector<std::string> Calls() const;

  base::Result<std::vector<AggRow>> AggregateTable(const base::ContextPtr& ctx, std::string_view table,
                                                   std::string_view constraint,
                                                   const std::vector<std::string>& groupCols,
                                                   const std::vector<AggSpec>& specs) override;
  base::Result<std::vector<AggRow>> AggregateBucketedTable(const base::ContextPtr& ctx, std::string_view table,
                                                           std::string_view constraint,
                                                           const std::vector<GroupCol>& groupCols,
                                                           const std::vector<AggSpec>& specs) override;
  base::Result<std::vector<AggRow>> ArchiveAggregateBucketed(const base::ContextPtr& ctx, std::string_view archive,
                                                             std::string_view constraint,
                                                             const std::vector<GroupCol>& groupCols,
                                                             const std::vector<AggSpec>& specs) override;
  base::Result<std::vector<AggRow>> ArchiveAggregateStats(const base::ContextPtr& ctx, std::string_view archive,
                                                          std::string_view constraint,
                                                          rovel::collections::ScanStats& stats,
                                                          const std::vector<GroupCol>& groupCols,
                                                          const std::vector<AggSpec>& specs) override;
  base::Result<int64_t> InsertSelect(const base::ContextPtr& ctx, std::string_view target, std::string_view source,
                                     std::string_view constraint, const std::vector<GroupCol>& groupCols,
                                     const std::vector<AggSpec>& specs,
                                     const std::vector<std::string>& names) override;

 private:
  enum class mode { compute, answer, fail, badRequest };
  struct script {
    mode m = mode::compute;
    std::vector<AggRow> rows;
    std::optional<base::Error> err;
  };
  void set(std::string_view call, script sc);
  const script& scriptOf(std::string_view call) const;
  // The scripted answer of a row call; bad is the call's bad-request refusal.
  base::Result<std::vector<AggRow>> rowsFor(std::string_view call, std::string_view table,
                                            std::string_view constraint, const std::vector<GroupCol>& groupCols,
                                            const std::vector<AggSpec>& specs, const base::Error& bad);
  base::Result<std::vector<AggRow>> compute(std::string_view table, std::string_view constraint,
                                            const std::vector<GroupCol>& groupCols,
                                            const std::vector<AggSpec>& specs);

  ScriptedServer& srv_;
  std::shared_ptr<rovel::dbrpc::Client> c_;
  std::map<std::string, script, std::less<>> scripts_;
  int64_t visited_ = 0, matched_ = 0;
};

// The set-up of the executor tests that read aggregates: a scripted server, one
// client of it and an executor whose aggregate calls go to a ScriptedAgg.
struct AggPeer {
  ScriptedServer srv;
  std::shared_ptr<rovel::dbrpc::Client> client;
  std::unique_ptr<Executor> e;
  std::shared_ptr<ScriptedAgg> agg;

  // A fresh client taking the peer to advertise these features (null: the
  // server's own list), and a fresh executor over it.
  void connect(const std::vector<rovel::dbrpc::Feature>* features);
  // Names "hist" as the one archive table, its three records in a scripted table;
  // false when they cannot be stored.
  [[nodiscard]] bool archiveHist();
};

}  // namespace repl::testing
