// Client-side transactions: BEGIN, COMMIT and ROLLBACK, and the one entry point
// through which every INSERT ... VALUES, UPDATE and DELETE write goes. With an
// apply-batch callback the writes of a transaction wait here until COMMIT hands
// them over as one ordered batch; without one they go at once into a server
// transaction on the transaction's table, so that reads of that table inside the
// transaction see them.
#include <algorithm>
#include <memory>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "repl/exec/exec.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"

namespace repl {

namespace dbrpc = rovel::dbrpc;

namespace {

Result noteOnly(std::string note) {
  Result r;
  r.Note = std::move(note);
  return r;
}

}  // namespace

base::Status applyOps(dbrpc::Tx& tx, const std::vector<WriteOp>& writes, size_t* sent) {
  // A write already on its way is finished whatever becomes of the statement.
  const base::ContextPtr bg = base::Context::Background();
  if (sent) *sent = 0;
  for (const WriteOp& w : writes) {
    base::Status st;
    switch (w.Kind) {
      case WriteNew: st = tx.NewRovel(bg, w.Key, w.Value); break;
      case WriteSet: st = tx.SetAttribute(bg, w.Key, w.Name, w.Value); break;
      case WriteDestroy: st = tx.DestroyRovel(bg, w.Key); break;
      default: continue;
    }
    if (!st) return st;
    if (sent) ++*sent;
  }
  return {};
}

void Executor::resetTxn() {
  txActive = false;
  tx.reset();
  txTable.clear();
  txBuf.clear();
  txFailed.reset();
}

base::Result<Result> Executor::execBegin() {
  if (txActive)
    return std::unexpected(base::Error::New(
        "a transaction is already open (COMMIT or ROLLBACK it first); nested transactions are not supported"));
  txActive = true;
  return noteOnly("BEGIN");
}

base::Result<Result> Executor::execCommit() {
  if (!txActive) return std::unexpected(base::Error::New("no transaction is open (COMMIT without BEGIN)"));
  std::shared_ptr<dbrpc::Tx> taken = std::move(tx);
  std::vector<WriteOp> buf = std::move(txBuf);
  const std::string table = txTable;
  std::optional<base::Error> failed = std::move(txFailed);
  resetTxn();
  if (failed) {
    // Committing would apply the first half of a statement that reported an error.
    if (taken) (void)taken->Abort(ctx());
    return std::unexpected(base::Error::Wrap(
        "COMMIT: the transaction was rolled back, because a statement's writes failed part-way", *failed));
  }
  if (taken) {
    if (auto st = taken->Commit(ctx()); !st) return std::unexpected(st.error());
    committedSinceKeyRead.insert(table);
  } else if (!buf.empty()) {
    // Checked here, not as the writes are staged: nothing reaches the server
    // before COMMIT.
    if (auto st = consensusTarget(table); !st) return std::unexpected(st.error());
    if (auto st = applyBatch(table, buf); !st) return std::unexpected(st.error());
  }
  return noteOnly("COMMIT");
}

base::Result<Result> Executor::execRollback() {
  if (!txActive) return std::unexpected(base::Error::New("no transaction is open (ROLLBACK without BEGIN)"));
  std::shared_ptr<dbrpc::Tx> taken = std::move(tx);
  resetTxn();
  if (taken) (void)taken->Abort(ctx());
  return noteOnly("ROLLBACK");
}

base::Status Executor::consensusTarget(std::string_view table) {
  // Empty: the group's default table, which every member holds.
  if (table.empty()) return {};
  if (isArchive(table))
    return std::unexpected(base::Errorf(
        "{} is an archive table: archives are not written through the consensus group (-consistent)",
        base::Quote(table)));
  // The group makes a table it is sent writes for; the direct path refuses a
  // missing one, and so does this one rather than make a table by accident.
  VELMAR_ASSIGN_OR_RETURN(std::vector<std::string> names, dbrpc::Tables(c, ctx()));
  if (std::find(names.begin(), names.end(), table) == names.end())
    return std::unexpected(base::Error::New("no such table: " + std::string(table)));
  return {};
}

std::optional<dbrpc::StreamCall> Executor::beginBeside(std::string_view table) {
  if (txActive || applyBatch) return std::nullopt;
  auto sent = dbrpc::SendBeginTable(c, ctx(), table);
  if (!sent) return std::nullopt;
  return std::move(*sent);
}

void Executor::dropBegun(std::optional<dbrpc::StreamCall>& begun) {
  if (!begun) return;
  auto t = dbrpc::BegunOf(c, ctx(), *begun);
  begun.reset();
  if (t) t->AbortUnanswered(ctx());
}

base::Status Executor::commit(std::string_view table, const std::vector<WriteOp>& writes,
                              std::optional<dbrpc::StreamCall>* begun) {
  if (txActive) return stage(table, writes);
  if (applyBatch) {
    VELMAR_TRY(consensusTarget(table));
    return applyBatch(table, writes);
  }
  auto began = [&] {
    if (!begun || !*begun) return dbrpc::BeginTable(c, ctx(), table);
    const dbrpc::StreamCall call = std::move(**begun);
    begun->reset();
    return dbrpc::BegunOf(c, ctx(), call);
  };
  VELMAR_ASSIGN_OR_RETURN(dbrpc::Tx t, began());
  // Whatever the outcome, the table's head may have moved (a hint for the
  // next key read, never relied on).
  committedSinceKeyRead.emplace(table);
  if (writes.size() == 1) {
    // A lone write and its Commit leave together, a round trip fewer; a
    // refused write leaves nothing to commit.
    const WriteOp& w = writes[0];
    const base::ContextPtr bg = base::Context::Background();
    switch (w.Kind) {
      case WriteNew: return t.WriteAndCommit(bg, ctx(), dbrpc::op::NewRovel, {w.Key, w.Value});
      case WriteSet: return t.WriteAndCommit(bg, ctx(), dbrpc::op::SetAttribute, {w.Key, w.Name, w.Value});
      case WriteDestroy: return t.WriteAndCommit(bg, ctx(), dbrpc::op::DestroyRovel, {w.Key});
      default: break;
    }
  }
  if (auto st = applyOps(t, writes); !st) {
    (void)t.Abort(ctx());
    return st;
  }
  return t.Commit(ctx());
}

base::Status Executor::stage(std::string_view table, const std::vector<WriteOp>& writes) {
  if (txFailed)
    return std::unexpected(base::Error::Wrap(
        "this transaction can only be rolled back (ROLLBACK or COMMIT ends it), because a statement's writes "
        "failed part-way",
        *txFailed));
  if (txTable.empty()) {
    txTable = std::string(table);
  } else if (!base::AsciiEqualFold(table, txTable)) {
    return std::unexpected(base::Errorf(
        "this transaction is writing to table {}; a transaction cannot span tables (COMMIT or ROLLBACK before "
        "writing to {})",
        base::Quote(txTable), base::Quote(table)));
  }
  if (applyBatch) {
    txBuf.insert(txBuf.end(), writes.begin(), writes.end());
    return {};
  }
  if (!tx) {
    VELMAR_ASSIGN_OR_RETURN(dbrpc::Tx t, dbrpc::BeginTable(c, ctx(), table));
    tx = std::make_shared<dbrpc::Tx>(std::move(t));
  }
  size_t sent = 0;
  auto st = applyOps(*tx, writes, &sent);
  // A statement none of whose writes arrived leaves the transaction as it was.
  if (!st && sent > 0) txFailed = st.error();
  return st;
}

}  // namespace repl
