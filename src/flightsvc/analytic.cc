// Analytic statements: every one-table read-only SELECT the plain shape does
// not take (aggregates, GROUP BY, HAVING, ORDER BY, DISTINCT, computed
// columns), run by the statement executor over the caller's session in the
// ANSI dialect, the materialised result encoded once.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "arrowtype/encoder.h"
#include "base/context.h"
#include "base/memory_budget.h"
#include "flightsvc/internal.h"
#include "repl/exec/arrow_out.h"
#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/parse/statement.h"

namespace flightsvc {

namespace {

base::Error shapeRefusal(std::string_view opening) {
  return base::MakeTypedError(unsupportedShape{}, std::string(opening) + kEndpointSentence);
}

}  // namespace

bool isShapeRefusal(const base::Error& err) { return base::As<unsupportedShape>(err) != nullptr; }

base::Result<std::shared_ptr<const repl::Statement>> parseAnalytic(std::string_view text) {
  auto st = repl::ParseANSI(text);
  if (!st) return std::unexpected(base::Error::Wrap("unsupported SQL", st.error()));
  const repl::Statement& s = **st;
  if (s.Kind != repl::StmtSelect) {
    return std::unexpected(
        shapeRefusal("this endpoint is read-only and does not run statements that write, define or explain; "));
  }
  if (s.IsJoin() || s.IsSetOp()) {
    return std::unexpected(shapeRefusal(
        "a JOIN or a set operation is not served here: a bare column could belong to either side, and this endpoint "
        "types columns from one table's column types; "));
  }
  if (!s.AsOf.empty()) return std::unexpected(shapeRefusal("FOR SYSTEM_TIME AS OF is not served here; "));
  if (s.Table.empty() && (s.From.empty() || s.From[0].Table.empty())) {
    return std::unexpected(shapeRefusal("a statement with no FROM table is not served here; "));
  }
  for (const auto& item : s.Items) {
    if (item.Star) {
      return std::unexpected(shapeRefusal(
          "`*` cannot be combined with an aggregate, a GROUP BY or an ORDER BY here; name the columns. "));
    }
  }
  return std::shared_ptr<const repl::Statement>(std::move(*st));
}

std::string analyticTable(const repl::Statement& s) {
  return !s.From.empty() && !s.From[0].Table.empty() ? s.From[0].Table : s.Table;
}

base::Result<statementPlan> ServerImpl::planAnalytic(const CallInfo& call,
                                                     std::shared_ptr<const repl::Statement> st) {
  const std::string table = analyticTable(*st);
  auto ts = tableSchema(call, table);
  if (!ts) return std::unexpected(ts.error());
  auto decisions = repl::ArrowDecisions(*st, ts->decisions);
  if (!decisions) return std::unexpected(statementError(decisions.error()));
  statementPlan p;
  p.result = schemaOf(*decisions);
  p.q.table = table;
  p.q.limit = st->Limit;
  p.fingerprint = arrowtype::Fingerprint(*decisions);
  p.analytic = std::move(st);
  p.projected = std::move(*decisions);
  return p;
}

namespace {

// Ends ctx's statement soon after the call is cancelled: the executor waits
// on protocol calls under ctx, and gRPC only tells by being asked.
class cancelWatch {
 public:
  cancelWatch(const std::function<bool()>& cancelled, base::CancelFunc cancel)
      : t_([this, &cancelled, cancel = std::move(cancel)] {
          std::unique_lock lock(mu_);
          while (!done_) {
            if (cancelled && cancelled()) {
              cancel();
              return;
            }
            cv_.wait_for(lock, std::chrono::milliseconds(50));
          }
        }) {}
  ~cancelWatch() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  cancelWatch(const cancelWatch&) = delete;
  cancelWatch& operator=(const cancelWatch&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread t_;  // last: starts once the members it reads exist
};

}  // namespace

base::Status ServerImpl::runAnalytic(Session& s, const std::string& text, arrowtype::Encoder& enc,
                                     const std::vector<arrowtype::Decision>& decisions,
                                     const std::function<bool()>& cancelled) {
  // Exec may change the statement: it runs a fresh parse of the text.
  auto st = repl::ParseANSI(text);
  if (!st) return std::unexpected(StatusError(Code::InvalidArgument, st.error().message()));
  auto exec = repl::NewExecutor(s.Client());
  // The rows it holds to sort, rank, de-duplicate and answer draw from the
  // server's budget until the result is encoded (exec outlives the loop below).
  exec->memoryBudget = &base::MemoryBudget::Server();
  exec->SetDialect(repl::DialectANSI);
  auto [opCtx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Result<repl::Result> res = [&] {
    cancelWatch watch(cancelled, cancel);
    auto restore = exec->SetOpContext(opCtx);
    auto r = exec->Exec(**st);
    restore();
    return r;
  }();
  cancel();
  // Past the memory budget the caller may try again later; a refusal of the
  // statement itself is its own fault.
  auto refusal = [](const base::Error& err) {
    return StatusError(base::Is(err, base::ErrMemoryBudget) ? Code::ResourceExhausted : Code::InvalidArgument,
                       err.message());
  };
  if (!res) return std::unexpected(refusal(res.error()));
  if (!res->IsSelect) return std::unexpected(StatusError(Code::Internal, "the executor ran something that was not a query"));
  if (res->Columns.size() != decisions.size()) {
    return std::unexpected(StatusError(Code::Internal, fmt::format("the result has {} columns and the promised schema has {}",
                                                                   res->Columns.size(), decisions.size())));
  }
  // The typed records behind the rows are made on first use, all at once:
  // they are charged with the rest of the statement's rows before that.
  if (res->Projected && !res->Rows.empty()) {
    const auto rows = static_cast<int64_t>(res->Rows.size());
    if (auto h = exec->hold(rows * (160 + 64 * static_cast<int64_t>(res->Columns.size())), analyticTable(**st)); !h)
      return std::unexpected(refusal(h.error()));
  }
  std::vector<rovel::Value> vals;
  for (size_t row = 0; row < res->Rows.size(); ++row) {
    repl::ArrowRowValues(*res, row, decisions, vals);
    VELMAR_TRY(enc.AppendValues(vals));
  }
  return {};
}

}  // namespace flightsvc
