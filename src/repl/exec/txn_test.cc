/*
 * Drives transactions through an Executor against a scripted server and checks them from three
 * sides: the result or error text, the requests the server received, and the keys a second session
 * sees committed. A test's executor is either plain, so staged writes go into a server transaction
 * at once, or built by Recording, whose callback keeps the batches it is handed. Writes mostly
 * enter by calling commit with hand-built WriteOps, while BEGIN, COMMIT and ROLLBACK run as
 * statements. Tests that count requests clear the log after their setup, and tests that refuse an
 * operation call Serve before they need it again.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "repl/exec/exec.h"
#include "repl/testing/exec_test_util.h"
#include "repl/testing/scripted_server.h"

namespace repl {
namespace {

using testing::column;
using testing::run;
using testing::ScriptedServer;
namespace dbrpc = rovel::dbrpc;

// Success gives a fixed text, because a result that holds a value has no error to read; a test
// expecting a message then fails with a readable difference.
std::string errOf(const base::Result<Result>& r) { return r ? std::string("(no error)") : r.error().message(); }
std::string errOf(const base::Status& st) { return st ? std::string("(no error)") : st.error().message(); }

// The key goes both into the write and into the record text. newRec("k1", "alice") carries Key =
// "k1" and Owner = "alice" on two lines; neither argument is escaped, so a quote inside one would
// break the text.
WriteOp newRec(const std::string& key, const std::string& owner) {
  return {WriteNew, key, "", "Key = \"" + key + "\"\nOwner = \"" + owner + "\"\n"};
}
// The value is expression text and is passed on as it stands: a later test sets "2 + 2" and reads
// back 4.
WriteOp setAttr(const std::string& key, const std::string& name, const std::string& value) {
  return {WriteSet, key, name, value};
}
WriteOp destroy(const std::string& key) { return {WriteDestroy, key, "", ""}; }

// The keys a fresh session sees committed in table, in key order.
std::vector<std::string> committedKeys(ScriptedServer& srv, const std::string& table) {
  // A new executor has no transaction open, so its SELECT cannot read through the one under test.
  auto other = NewExecutor(srv.Connect());
  auto r = run(*other, "SELECT Key FROM " + table + " ORDER BY Key");
  // A failed SELECT becomes one odd key, so it cannot pass for an empty table and the message
  // shows up in the comparison.
  if (!r) return {"error: " + r.error().message()};
  return column(*r);
}

// The keys this executor's own SELECT sees, in key order.
std::vector<std::string> ownKeys(Executor& e, const std::string& table) {
  // Runs on the executor under test, so inside a server transaction the SELECT also sees writes
  // that are not committed yet.
  auto r = run(e, "SELECT Key FROM " + table + " ORDER BY Key");
  if (!r) return {"error: " + r.error().message()};
  return column(*r);
}

void expectNote(const base::Result<Result>& r, const std::string& note) {
  // ASSERT leaves only this helper, not the test that called it, but it does keep the lines below
  // from reading a missing result.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Note, note);
  EXPECT_FALSE(r->IsSelect);
  EXPECT_EQ(r->Affected, 0);
  EXPECT_TRUE(r->Rows.empty());
}

// An executor whose apply-batch callback records every batch and answers with
// the error the test sets.
struct Recording {
  // Copies, since the callback is given only a reference to the writes.
  std::vector<std::vector<WriteOp>> batches;
  std::vector<std::string> tables;  // the table of each batch
  std::optional<base::Error> fail;
  // The callback holds a pointer to this Recording, which must therefore outlive the executor and
  // stay where it is; the tests declare it first for that reason.
  std::unique_ptr<Executor> exec(std::shared_ptr<dbrpc::Client> c) {
    return NewExecutor(std::move(c), "", nullptr,
                       [this](std::string_view table, const std::vector<WriteOp>& w) -> base::Status {
                         batches.push_back(w);
                         tables.emplace_back(table);
                         // Tested after the batch is recorded, so a refused batch is still
                         // counted.
                         if (fail) return std::unexpected(*fail);
                         return {};
                       },
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, PlaceDecide, nullptr, 0, 0);
  }
};

// Order counts: the same writes in another sequence are a different batch.
bool sameWrites(const std::vector<WriteOp>& a, const std::vector<WriteOp>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].Kind != b[i].Kind || a[i].Key != b[i].Key || a[i].Name != b[i].Name || a[i].Value != b[i].Value)
      return false;
  }
  return true;
}

TEST(TxnTest, EmptyTransactionsMakeNoServerCall) {
  ScriptedServer srv;
  Recording rec;
  auto plain = NewExecutor(srv.Connect());
  auto batch = rec.exec(srv.Connect());
  for (Executor* e : {plain.get(), batch.get()}) {
    srv.Ops().ClearRequests();
    expectNote(run(*e, "BEGIN"), "BEGIN");
    EXPECT_TRUE(e->InTransaction());
    // COMMIT WORK, START TRANSACTION and ABORT are other spellings; each answers with the note of
    // the plain statement.
    expectNote(run(*e, "COMMIT WORK"), "COMMIT");
    EXPECT_FALSE(e->InTransaction());
    expectNote(run(*e, "START TRANSACTION"), "BEGIN");
    expectNote(run(*e, "ABORT"), "ROLLBACK");
    EXPECT_TRUE(srv.Ops().Requests().empty());
  }
  // With nothing staged, COMMIT skips the callback altogether rather than handing it an empty
  // batch.
  EXPECT_TRUE(rec.batches.empty());
}

TEST(TxnTest, Refusals) {
  ScriptedServer srv;
  auto e = NewExecutor(srv.Connect());
  EXPECT_EQ(errOf(run(*e, "COMMIT")), "no transaction is open (COMMIT without BEGIN)");
  EXPECT_EQ(errOf(run(*e, "END")), "no transaction is open (COMMIT without BEGIN)");
  EXPECT_EQ(errOf(run(*e, "ROLLBACK")), "no transaction is open (ROLLBACK without BEGIN)");

  // A second BEGIN leaves the first transaction open, and COMMIT still commits it.
  ASSERT_TRUE(run(*e, "BEGIN"));
  // Staged before the second BEGIN, so that a refusal which also reset the transaction would lose
  // k1 and fail the last check.
  ASSERT_TRUE(e->commit("ads", {newRec("k1", "alice")}));
  EXPECT_EQ(errOf(run(*e, "BEGIN")),
            "a transaction is already open (COMMIT or ROLLBACK it first); nested transactions are not supported");
  EXPECT_TRUE(e->InTransaction());
  expectNote(run(*e, "COMMIT"), "COMMIT");
  EXPECT_EQ(committedKeys(srv, "ads"), std::vector<std::string>{"k1"});
}

TEST(TxnTest, OneTableIgnoringCase) {
  ScriptedServer srv;
  // Both tables exist beforehand, so the refusal for b comes from the one-table rule and not from
  // a missing table.
  srv.AddTable("a");
  srv.AddTable("b");
  Recording rec;
  auto plain = NewExecutor(srv.Connect());
  auto batch = rec.exec(srv.Connect());
  for (Executor* e : {plain.get(), batch.get()}) {
    ASSERT_TRUE(run(*e, "BEGIN"));
    ASSERT_TRUE(e->commit("a", {newRec("k1", "alice")}));
    EXPECT_TRUE(e->commit("A", {newRec("k2", "bob")})) << "the table comparison ignores case";
    // The first statement's spelling is kept, and the error message quotes it.
    EXPECT_EQ(e->txTable, "a");
    EXPECT_EQ(errOf(e->commit("b", {newRec("k3", "carol")})),
              "this transaction is writing to table \"a\"; a transaction cannot span tables (COMMIT or ROLLBACK "
              "before writing to \"b\")");
    // The refused statement did not end the transaction. On the plain path this undoes k1 and k2,
    // which the server already has; on the callback path it only drops the buffer.
    expectNote(run(*e, "ROLLBACK"), "ROLLBACK");
    EXPECT_TRUE(e->txTable.empty());
  }
  EXPECT_TRUE(rec.batches.empty());
  EXPECT_TRUE(committedKeys(srv, "a").empty());
  EXPECT_TRUE(committedKeys(srv, "b").empty());
}

TEST(TxnTest, CallbackPathBatchesUntilCommit) {
  // COMMIT on the callback path first looks the table up on the server, and ads is found there
  // without an AddTable.
  ScriptedServer srv;
  Recording rec;
  auto e = rec.exec(srv.Connect());

  // Outside a transaction one statement's writes go to the callback at once.
  ASSERT_TRUE(e->commit("ads", {newRec("k0", "alice"), setAttr("k0", "Cpus", "4")}));
  ASSERT_EQ(rec.batches.size(), 1u);
  EXPECT_TRUE(sameWrites(rec.batches[0], {newRec("k0", "alice"), setAttr("k0", "Cpus", "4")}));
  // Emptied so that batch 0 below is the transaction's own.
  rec.batches.clear();

  srv.Ops().ClearRequests();
  ASSERT_TRUE(run(*e, "BEGIN"));
  ASSERT_TRUE(e->commit("ads", {newRec("k1", "alice")}));
  // That k9 was never created does not matter here: staging checks the table and appends the
  // writes without looking into them.
  ASSERT_TRUE(e->commit("ads", {setAttr("k1", "Cpus", "Cpus + 1"), destroy("k9")}));
  EXPECT_TRUE(srv.Ops().Requests().empty()) << "nothing reaches the server before COMMIT";
  EXPECT_TRUE(rec.batches.empty());
  EXPECT_FALSE(e->txReads("ads"));
  EXPECT_TRUE(ownKeys(*e, "ads").empty()) << "reads see committed state, not the staged writes";

  expectNote(run(*e, "COMMIT"), "COMMIT");
  ASSERT_EQ(rec.batches.size(), 1u);
  // Two statements with one and two writes arrive as a single batch of three, in the order they
  // were staged.
  EXPECT_TRUE(sameWrites(rec.batches[0], {newRec("k1", "alice"), setAttr("k1", "Cpus", "Cpus + 1"), destroy("k9")}));
  EXPECT_TRUE(e->txBuf.empty());
}

TEST(TxnTest, FailedCallbackAtCommitEndsTheTransaction) {
  ScriptedServer srv;
  Recording rec;
  auto e = rec.exec(srv.Connect());
  rec.fail = base::Error::New("consistent write refused");
  // Outside a transaction the callback's error is the statement's.
  EXPECT_EQ(errOf(e->commit("ads", {newRec("k0", "alice")})), "consistent write refused");

  ASSERT_TRUE(run(*e, "BEGIN"));
  ASSERT_TRUE(e->commit("ads", {newRec("k1", "alice")}));
  // execCommit takes the buffer and resets the transaction before it calls the callback, so the
  // error leaves nothing open and a second COMMIT could not send the batch again.
  EXPECT_EQ(errOf(run(*e, "COMMIT")), "consistent write refused");
  EXPECT_FALSE(e->InTransaction());
  EXPECT_TRUE(e->txBuf.empty());
  EXPECT_EQ(errOf(run(*e, "ROLLBACK")), "no transaction is open (ROLLBACK without BEGIN)");
}

TEST(TxnTest, ServerPathReadsItsOwnWrites) {
  ScriptedServer srv;
  // Committed beforehand, so that the destroy inside the transaction has a record to hide from its
  // own reads while others still see it.
  ASSERT_TRUE(srv.Put("ads", "k0", "[ Key = \"k0\"; Owner = \"zed\" ]"));
  auto e = NewExecutor(srv.Connect());

  srv.Ops().ClearRequests();
  ASSERT_TRUE(run(*e, "BEGIN"));
  EXPECT_TRUE(srv.Ops().Requests().empty()) << "BEGIN chooses no table";
  ASSERT_TRUE(e->commit("ads", {newRec("k1", "alice")}));
  // The server transaction is opened by the first write, because only that names the table.
  EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::Begin).size(), 1u);
  ASSERT_TRUE(e->commit("ADS", {newRec("k2", "bob"), destroy("k0")}));
  EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::Begin).size(), 1u) << "one server transaction per transaction";
  EXPECT_TRUE(e->txReads("Ads"));
  EXPECT_FALSE(e->txReads("other"));

  EXPECT_EQ(ownKeys(*e, "ads"), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_FALSE(srv.Ops().RequestsOf(dbrpc::op::TxnQuery).empty()) << "the SELECT reads through the transaction";
  // Projection, ordering and a limit, which the store would otherwise answer.
  auto top = run(*e, "SELECT Key, Owner FROM ads ORDER BY Key DESC LIMIT 1");
  ASSERT_TRUE(top) << top.error().message();
  ASSERT_EQ(top->Rows.size(), 1u);
  EXPECT_EQ(top->Rows[0], (std::vector<std::string>{"k2", "bob"}));
  EXPECT_EQ(committedKeys(srv, "ads"), std::vector<std::string>{"k0"}) << "others see nothing before COMMIT";

  expectNote(run(*e, "COMMIT"), "COMMIT");
  // COMMIT lets go of the server transaction, so later SELECTs read committed state again.
  EXPECT_FALSE(e->txReads("ads"));
  EXPECT_EQ(committedKeys(srv, "ads"), (std::vector<std::string>{"k1", "k2"}));

  // Rolled back: seen inside, gone after.
  ASSERT_TRUE(run(*e, "BEGIN"));
  ASSERT_TRUE(e->commit("ads", {newRec("k3", "carol")}));
  EXPECT_EQ(ownKeys(*e, "ads"), (std::vector<std::string>{"k1", "k2", "k3"}));
  expectNote(run(*e, "ROLLBACK"), "ROLLBACK");
  // The log was last cleared before the first transaction, which ended in a Commit, so the one
  // Abort belongs to this ROLLBACK.
  EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::Abort).size(), 1u);
  EXPECT_EQ(ownKeys(*e, "ads"), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(committedKeys(srv, "ads"), (std::vector<std::string>{"k1", "k2"}));
}

TEST(TxnTest, ServerPathSendsEachWriteKind) {
  ScriptedServer srv;
  auto e = NewExecutor(srv.Connect());
  srv.Ops().ClearRequests();
  // Kind 7 matches no case in applyOps and is passed over without an error: of the five writes
  // below, four are sent.
  const WriteOp odd{static_cast<WriteKind>(7), "k9", "", ""};
  ASSERT_TRUE(e->commit("ads", {newRec("k1", "alice"), odd, setAttr("k1", "Cpus", "2 + 2"), newRec("k2", "bob"),
                                destroy("k2")}));
  EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::NewRovel).size(), 2u);
  EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::SetAttribute).size(), 1u);
  EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::DestroyRovel).size(), 1u);
  EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::Commit).size(), 1u);
  auto r = run(*e, "SELECT Key, Owner, Cpus FROM ads");
  ASSERT_TRUE(r) << r.error().message();
  // k2 is created and destroyed in the same commit, which leaves k1 as the only row.
  ASSERT_EQ(r->Rows.size(), 1u);
  EXPECT_EQ(r->Rows[0], (std::vector<std::string>{"k1", "alice", "4"}));
}

TEST(TxnTest, FailedWriteOutsideTransactionAppliesNothing) {
  ScriptedServer srv;
  auto e = NewExecutor(srv.Connect());
  srv.Ops().Refuse(dbrpc::op::SetAttribute);
  srv.Ops().ClearRequests();
  // Two writes take the path of separate requests: the server accepts the first, refuses the
  // second, and the Abort undoes the first.
  EXPECT_FALSE(e->commit("ads", {newRec("k1", "alice"), setAttr("k1", "Cpus", "4")}));
  EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::Abort).size(), 1u);
  EXPECT_TRUE(srv.Ops().RequestsOf(dbrpc::op::Commit).empty());
  EXPECT_TRUE(committedKeys(srv, "ads").empty());

  srv.Ops().Refuse(dbrpc::op::Begin);
  // Without a Begin there is no transaction to write into, so the record is never sent.
  EXPECT_FALSE(e->commit("ads", {newRec("k1", "alice")}));
  EXPECT_TRUE(committedKeys(srv, "ads").empty());
}

TEST(TxnTest, FailedBeginTableLeavesTheTransactionBound) {
  ScriptedServer srv;
  srv.AddTable("b");
  auto e = NewExecutor(srv.Connect());
  ASSERT_TRUE(run(*e, "BEGIN"));
  srv.Ops().Refuse(dbrpc::op::Begin);
  EXPECT_FALSE(e->commit("ads", {newRec("k1", "alice")}));
  EXPECT_TRUE(e->InTransaction());
  // stage binds the table before it asks the server for a transaction, so the binding survives the
  // failed Begin.
  EXPECT_EQ(e->txTable, "ads");
  EXPECT_EQ(e->tx, nullptr);
  EXPECT_FALSE(e->commit("b", {newRec("k1", "alice")})) << "still bound to its table";
  srv.Ops().Serve(dbrpc::op::Begin);
  // With tx still null, this write sends a new Begin. The failed statement's k1 was not kept for a
  // second try, so only k2 is committed.
  ASSERT_TRUE(e->commit("ads", {newRec("k2", "bob")}));
  expectNote(run(*e, "COMMIT"), "COMMIT");
  EXPECT_EQ(committedKeys(srv, "ads"), std::vector<std::string>{"k2"});
}

TEST(TxnTest, StatementFailingPartWayMarksTheTransactionFailed) {
  ScriptedServer srv;
  auto e = NewExecutor(srv.Connect());
  ASSERT_TRUE(run(*e, "BEGIN"));
  ASSERT_TRUE(e->commit("ads", {newRec("k1", "alice")}));
  srv.Ops().Refuse(dbrpc::op::SetAttribute);
  // The new record is accepted before the attribute is refused. One write of two has arrived, and
  // that is what marks the transaction as failed.
  const std::string cause = errOf(e->commit("ads", {newRec("k2", "bob"), setAttr("k2", "Cpus", "4")}));
  EXPECT_NE(cause, "(no error)");
  // Served again, so the refusals that follow come from the executor's own mark and not from the
  // server.
  srv.Ops().Serve(dbrpc::op::SetAttribute);

  // Nothing more is written into it, and COMMIT rolls it back and says why.
  EXPECT_EQ(errOf(e->commit("ads", {newRec("k3", "carol")})),
            "this transaction can only be rolled back (ROLLBACK or COMMIT ends it), because a statement's writes "
            "failed part-way: " +
                cause);
  srv.Ops().ClearRequests();
  EXPECT_EQ(errOf(run(*e, "COMMIT")),
            "COMMIT: the transaction was rolled back, because a statement's writes failed part-way: " + cause);
  EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::Abort).size(), 1u);
  EXPECT_TRUE(srv.Ops().RequestsOf(dbrpc::op::Commit).empty());
  EXPECT_FALSE(e->InTransaction());
  // k1 is gone as well, although its own statement succeeded: the rollback covers the whole
  // transaction.
  EXPECT_TRUE(committedKeys(srv, "ads").empty());

  // The next transaction starts clean; ROLLBACK of a failed one is plain.
  ASSERT_TRUE(run(*e, "BEGIN"));
  ASSERT_TRUE(e->commit("ads", {newRec("k4", "dan")}));
  srv.Ops().Refuse(dbrpc::op::DestroyRovel);
  EXPECT_FALSE(e->commit("ads", {newRec("k5", "eve"), destroy("k4")}));
  srv.Ops().Serve(dbrpc::op::DestroyRovel);
  // ROLLBACK does not report the failure, since undoing the writes is what was asked for; it also
  // clears the mark for the next BEGIN.
  expectNote(run(*e, "ROLLBACK"), "ROLLBACK");
  ASSERT_TRUE(run(*e, "BEGIN"));
  ASSERT_TRUE(e->commit("ads", {newRec("k6", "fay")}));
  expectNote(run(*e, "COMMIT"), "COMMIT");
  EXPECT_EQ(committedKeys(srv, "ads"), std::vector<std::string>{"k6"});
}

TEST(TxnTest, UpdateFailingPartWayIsNeverCommitted) {
  ScriptedServer srv;
  auto e = NewExecutor(srv.Connect());
  ASSERT_TRUE(run(*e, "BEGIN"));
  ASSERT_TRUE(run(*e, "INSERT INTO ads (Key, Cpus) VALUES ('k1', 1)"));
  ASSERT_TRUE(run(*e, "INSERT INTO ads (Key, Cpus) VALUES ('k2', 1)"));
  // The server takes the first of the UPDATE's two writes and refuses the second.
  int calls = 0;
  // The handler counts in a local of this test, so it must not be called after the test ends;
  // Serve replaces it further down.
  srv.Ops().Answer(dbrpc::op::SetAttribute, [&calls](dbrpc::Request& r, const dbrpc::FrameWriter& w) {
    w(dbrpc::resp(r.id, ++calls == 1 ? dbrpc::kStatusOK : dbrpc::kStatusBadRequest));
  });
  // k1 and k2 are not committed yet, so the UPDATE finds them only by reading through the
  // transaction, and that gives it two writes.
  auto upd = run(*e, "UPDATE ads SET Cpus = 4");
  ASSERT_FALSE(upd);
  EXPECT_EQ(calls, 2);
  // The statement puts "updating: " before its error, while the transaction remembers the bare
  // one, so the prefix is cut off for the comparisons.
  const std::string cause = upd.error().message().substr(std::string("updating: ").size());
  srv.Ops().Serve(dbrpc::op::SetAttribute);
  EXPECT_EQ(errOf(run(*e, "INSERT INTO ads (Key, Cpus) VALUES ('k3', 1)")),
            "this transaction can only be rolled back (ROLLBACK or COMMIT ends it), because a statement's writes "
            "failed part-way: " +
                cause);
  EXPECT_EQ(errOf(run(*e, "COMMIT")),
            "COMMIT: the transaction was rolled back, because a statement's writes failed part-way: " + cause);
  EXPECT_TRUE(committedKeys(srv, "ads").empty());
}

TEST(TxnTest, StatementRefusedBeforeAnyWriteLeavesTheTransactionUsable) {
  ScriptedServer srv;
  srv.AddTable("b");
  auto e = NewExecutor(srv.Connect());
  ASSERT_TRUE(run(*e, "BEGIN"));
  ASSERT_TRUE(e->commit("ads", {newRec("k1", "alice")}));
  // Refused by the server at its first write, and refused here before any.
  srv.Ops().Refuse(dbrpc::op::SetAttribute);
  // The same two kinds of write as in the part-way failure, but with the refused one first: the
  // count of sent writes is still 0, so the transaction is not marked and k2 is never sent.
  EXPECT_FALSE(e->commit("ads", {setAttr("k1", "Cpus", "4"), newRec("k2", "bob")}));
  srv.Ops().Serve(dbrpc::op::SetAttribute);
  EXPECT_FALSE(e->commit("b", {newRec("k3", "carol")}));
  ASSERT_TRUE(e->commit("ads", {setAttr("k1", "Cpus", "8")}));
  expectNote(run(*e, "COMMIT"), "COMMIT");
  auto r = run(*e, "SELECT Key, Cpus FROM ads");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Rows.size(), 1u);
  EXPECT_EQ(r->Rows[0], (std::vector<std::string>{"k1", "8"}));
}

TEST(TxnTest, WritesIgnoreTheOperationContext) {
  ScriptedServer srv;
  auto e = NewExecutor(srv.Connect());
  ASSERT_TRUE(run(*e, "BEGIN"));
  // Opens the server transaction while the context is still live, because Begin is sent under the
  // operation context and the writes are not.
  ASSERT_TRUE(e->commit("ads", {newRec("k1", "alice")}));
  // A write already under way runs to its end whatever becomes of the context.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto restore = e->SetOpContext(ctx);
  EXPECT_TRUE(e->commit("ads", {newRec("k2", "bob")}));
  // Puts the earlier context back before COMMIT, which is sent under it.
  restore();
  expectNote(run(*e, "COMMIT"), "COMMIT");
  EXPECT_EQ(committedKeys(srv, "ads"), (std::vector<std::string>{"k1", "k2"}));
}

}  // namespace
}  // namespace repl
