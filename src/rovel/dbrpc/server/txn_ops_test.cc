#include "rovel/dbrpc/server/txn_ops.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/memory_budget.h"
#include "base/temp_dir.h"
#include "base/typed_error.h"
#include "rovel/collections/crypt/crypt.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/old_text_encoder.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/gen_test_util.h"
#include "rovel/db/txn.h"
#include "rovel/dbrpc/testing/txn_test_util.h"
#include "rovel/parser/old_syntax.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace rovel::dbrpc {
namespace {

using testing::bg;
using testing::call;
using testing::TxnServer;
using testing::committed;


std::string refusal(const base::Status& st) {
  if (st) return "";
  const auto* se = AsServerError(st.error());
  return se ? se->Msg : "not a refusal: " + st.error().message();
}

ServeOptions privateOpts() {
  ServeOptions o;
  o.IncludePrivate = true;
  return o;
}
ServeOptions readOnlyOpts() {
  ServeOptions o;
  o.ReadOnly = true;
  return o;
}


TEST(TxnOps, BeginNumbersFromOneAndRefusesUnknownTables) {
  TxnServer s;
  auto c = s.connect();
  auto t1 = BeginTable(c, bg(), "ads");
  ASSERT_TRUE(t1.has_value());
  EXPECT_EQ(t1->ID(), 1u);
  auto t2 = Begin(c, bg());
  ASSERT_TRUE(t2.has_value());
  EXPECT_EQ(t2->ID(), 2u);
  auto bad = BeginTable(c, bg(), "nope");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(refusal(std::unexpected(bad.error())), "no such table: nope");
  EXPECT_EQ(call(c, op::Begin, [](std::string&) {}).status, kStatusBadRequest);
}

TEST(TxnOps, WritesAreStagedUntilCommit) {
  TxnServer s;
  auto c = s.connect(privateOpts());
  auto tx = *Begin(c, bg());
  ASSERT_TRUE(tx.NewRovel(bg(), "k1", "A = 1\nB = \"x\""));
  auto got = tx.LookupRovel(bg(), "k1");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Found);
  EXPECT_NE(got->Text.find("A = 1"), std::string::npos);
  EXPECT_FALSE(committed(s, "k1"));
  auto attr = tx.LookupAttr(bg(), "k1", "B");
  ASSERT_TRUE(attr.has_value());
  EXPECT_EQ(attr->Text, "\"x\"");
  auto missing = tx.LookupAttr(bg(), "k1", "C");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->Found);
  ASSERT_TRUE(tx.SetAttribute(bg(), "k1", "C", "2 + 3"));
  ASSERT_TRUE(tx.DeleteAttribute(bg(), "k1", "A"));
  EXPECT_FALSE(tx.LookupAttr(bg(), "k1", "A")->Found);
  ASSERT_TRUE(tx.NewRovel(bg(), "k2", "A = 2"));
  ASSERT_TRUE(tx.DestroyRovel(bg(), "k2"));
  EXPECT_FALSE(tx.LookupRovel(bg(), "k2")->Found);
  ASSERT_TRUE(tx.Commit(bg()));
  EXPECT_TRUE(committed(s, "k1"));
  EXPECT_FALSE(committed(s, "k2"));
  EXPECT_EQ(refusal(tx.Commit(bg())), "no such transaction");
  EXPECT_EQ(refusal(tx.NewRovel(bg(), "k3", "A = 1")), "no such transaction");
  EXPECT_EQ(s.ops->OpenTxns(), 0u);
}

TEST(TxnOps, RefusesSystemKeysAndBadRecords) {
  TxnServer s;
  auto c = s.connect();
  auto tx = *Begin(c, bg());
  const std::string sys("\0k", 2);
  EXPECT_EQ(refusal(tx.NewRovel(bg(), sys, "A = 1")),
            "system key: NewRovel \"\\x00k\": clients may not write system keys");
  EXPECT_TRUE(base::Is(tx.DestroyRovel(bg(), sys).error(), ErrSystemKey));
  EXPECT_EQ(refusal(tx.SetAttribute(bg(), sys, "A", "1")).rfind("system key: SetAttribute ", 0), 0u);
  EXPECT_EQ(refusal(tx.DeleteAttribute(bg(), sys, "A")).rfind("system key: DeleteAttribute ", 0), 0u);
  EXPECT_FALSE(tx.NewRovel(bg(), "k", "A = = 1"));
  std::string deep = "A = ";
  for (int i = 0; i < 1001; ++i) deep += "(";
  deep += "1";
  for (int i = 0; i < 1001; ++i) deep += ")";
  const std::string why = refusal(tx.NewRovel(bg(), "deepkey", deep));
  EXPECT_EQ(why.rfind("too deep: NewRovel deepkey: ", 0), 0u) << why;
  ASSERT_TRUE(tx.Commit(bg()));
}

TEST(TxnOps, UnknownAndForeignTransactions) {
  TxnServer s;
  auto a = s.connect();
  auto b = s.connect();
  auto tx = *Begin(a, bg());
  Tx foreign(b, tx.ID());
  EXPECT_EQ(refusal(foreign.NewRovel(bg(), "k", "A = 1")), "no such transaction");
  EXPECT_EQ(refusal(foreign.Commit(bg())), "no such transaction");
  EXPECT_TRUE(foreign.Abort(bg()));
  // Still open for its own connection.
  ASSERT_TRUE(tx.NewRovel(bg(), "k", "A = 1"));
  ASSERT_TRUE(tx.Abort(bg()));
  EXPECT_TRUE(tx.Abort(bg()));
  EXPECT_EQ(refusal(tx.Commit(bg())), "no such transaction");
  Tx never(a, 999);
  EXPECT_TRUE(never.Abort(bg()));
  EXPECT_EQ(refusal(never.CommitIdempotent(bg(), "t")), "no such transaction");
  EXPECT_FALSE(committed(s, "k"));
  // A payload without its transaction id.
  EXPECT_EQ(call(a, op::NewRovel, [](std::string&) {}).status, kStatusBadRequest);
  EXPECT_EQ(call(a, op::Commit, [](std::string&) {}).status, kStatusBadRequest);
}

TEST(TxnOps, ConflictListsKeysInOrder) {
  TxnServer s;
  auto c = s.connect();
  auto t1 = *Begin(c, bg());
  auto t2 = *Begin(c, bg());
  for (auto* t : {&t1, &t2}) {
    ASSERT_TRUE(t->NewRovel(bg(), "b", "A = 1"));
    ASSERT_TRUE(t->NewRovel(bg(), "a", "A = 1"));
  }
  ASSERT_TRUE(t1.Commit(bg()));
  auto st = t2.Commit(bg());
  ASSERT_FALSE(st);
  const auto* conflict = base::As<db::ConflictError>(st.error());
  ASSERT_NE(conflict, nullptr) << st.error().message();
  EXPECT_EQ(conflict->Keys, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(refusal(t2.Commit(bg())), "no such transaction");
}

TEST(TxnOps, IdempotentCommitAppliesOnce) {
  TxnServer s;
  auto c = s.connect();
  auto t1 = *Begin(c, bg());
  ASSERT_TRUE(t1.NewRovel(bg(), "k1", "A = 1"));
  ASSERT_TRUE(t1.CommitIdempotent(bg(), "tok"));
  EXPECT_TRUE(committed(s, "k1"));
  EXPECT_TRUE(committed(s, idemMarkerKey("tok")));
  auto t2 = *Begin(c, bg());
  ASSERT_TRUE(t2.NewRovel(bg(), "k2", "A = 2"));
  ASSERT_TRUE(t2.CommitIdempotent(bg(), "tok"));
  EXPECT_FALSE(committed(s, "k2"));
  EXPECT_EQ(s.ops->OpenTxns(), 0u);
}

TEST(TxnOps, RacingIdempotentCommitsApplyOnce) {
  TxnServer s;
  auto c = s.connect();
  auto t1 = *Begin(c, bg());
  auto t2 = *Begin(c, bg());
  ASSERT_TRUE(t1.NewRovel(bg(), "k1", "A = 1"));
  ASSERT_TRUE(t2.NewRovel(bg(), "k2", "A = 2"));
  base::Status r1, r2;
  std::thread a([&] { r1 = t1.CommitIdempotent(bg(), "same"); });
  std::thread b([&] { r2 = t2.CommitIdempotent(bg(), "same"); });
  a.join();
  b.join();
  EXPECT_TRUE(r1);
  EXPECT_TRUE(r2);
  EXPECT_NE(committed(s, "k1"), committed(s, "k2"));
}

TEST(TxnOps, BatchRejectsPerRecord) {
  TxnServer s;
  auto c = s.connect();
  auto tx = *Begin(c, bg());
  auto [rejects, err] = tx.NewRovelBatch(bg(), {{"r0", "A = 1"}, {"r1", "A = = 1"}, {std::string("\0s", 2), "A = 3"}});
  EXPECT_FALSE(err.has_value());
  ASSERT_EQ(rejects.size(), 2u);
  EXPECT_EQ(rejects[0].Index, 1);
  EXPECT_EQ(rejects[1].Index, 2);
  EXPECT_TRUE(base::Is(rejects[1].Cause(), ErrSystemKey));
  ASSERT_TRUE(tx.Commit(bg()));
  EXPECT_TRUE(committed(s, "r0"));
  EXPECT_FALSE(committed(s, "r1"));

  auto t2 = *Begin(c, bg());
  auto zero = call(c, op::NewRovelBatch, [&](std::string& f) {
    putU64(f, t2.ID());
    putU32(f, 0);
  });
  ASSERT_EQ(zero.status, kStatusOK);
  EXPECT_EQ(zero.frame.size(), kRespHeadLen + 4);
  auto negative = call(c, op::NewRovelBatch, [&](std::string& f) {
    putU64(f, t2.ID());
    putI32(f, -1);
  });
  EXPECT_EQ(negative.status, kStatusBadRequest);
  // A huge claimed count with one record: that record stays staged.
  auto huge = call(c, op::NewRovelBatch, [&](std::string& f) {
    putU64(f, t2.ID());
    putI32(f, 0x7fffffff);
    putStr(f, "h1");
    putStr(f, "A = 1");
  });
  EXPECT_EQ(huge.status, kStatusBadRequest);
  EXPECT_TRUE(t2.LookupRovel(bg(), "h1")->Found);
  ASSERT_TRUE(t2.Abort(bg()));
}

// The client sends every batch before it reads a reply; a session that runs
// one request at once and queues two stops reading it, and the client's
// reader still takes the replies that let the queue drain, in every case.
TEST(TxnOps, PipelinedBatchesPastTheSessionCapsAllLand) {
  struct tc {
    const char* name;
    int64_t cap;
    size_t queueFrames, queueBytes;
  };
  for (const tc& c : {tc{"one running, two queued", 1, 2, 1 << 20}, tc{"bytes bound", 2, 1024, 4096},
                      tc{"defaults", kSessionRequests, kSessionQueueFrames, kSessionQueueBytes}}) {
    SCOPED_TRACE(c.name);
    TxnServer s;
    ServeOptions opts;
    opts.MaxRunning = c.cap;
    opts.QueueFrames = c.queueFrames;
    opts.QueueBytes = c.queueBytes;
    auto conn = s.connect(opts);
    // About 2 MiB in 500 batches: far more than the socket holds.
    std::vector<AdKV> ads;
    for (int i = 0; i < 2000; ++i)
      ads.push_back({"p" + std::to_string(i), "N = " + std::to_string(i) + "\nPad = \"" + std::string(1000, 'p') + "\""});
    auto tx = Begin(conn, bg());
    ASSERT_TRUE(tx.has_value());
    auto [rejects, err] = tx->NewRovelBatchPipelined(bg(), ads, 4);
    ASSERT_FALSE(err.has_value()) << err->message();
    EXPECT_TRUE(rejects.empty());
    ASSERT_TRUE(tx->Commit(bg()));
    EXPECT_TRUE(committed(s, "p0"));
    EXPECT_TRUE(committed(s, "p1999"));
  }
}

TEST(TxnOps, PrivateAttributesNeedIncludePrivate) {
  TxnServer s;
  auto priv = s.connect(privateOpts());
  auto tx = *Begin(priv, bg());
  ASSERT_TRUE(tx.NewRovel(bg(), "k", "A = 1\nClaimId = \"secret\""));
  ASSERT_TRUE(tx.Commit(bg()));
  auto plain = s.connect();
  auto t2 = *Begin(plain, bg());
  auto attr = t2.LookupAttr(bg(), "k", "ClaimId");
  ASSERT_TRUE(attr.has_value());
  EXPECT_FALSE(attr->Found);
  auto whole = t2.LookupRovel(bg(), "k");
  ASSERT_TRUE(whole.has_value() && whole->Found);
  EXPECT_EQ(whole->Text.find("secret"), std::string::npos);
  auto t3 = *Begin(priv, bg());
  EXPECT_EQ(t3.LookupAttr(bg(), "k", "ClaimId")->Text, "\"secret\"");
}

TEST(TxnOps, DeleteWhereCountsAndRefusesUnknownTables) {
  TxnServer s;
  auto c = s.connect();
  auto tx = *Begin(c, bg());
  ASSERT_TRUE(tx.NewRovel(bg(), "x1", "A = 1"));
  ASSERT_TRUE(tx.NewRovel(bg(), "x2", "A = 2"));
  ASSERT_TRUE(tx.Commit(bg()));
  auto none = DeleteWhere(c, bg(), "A == 7");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(*none, 0);
  auto one = DeleteWhere(c, bg(), "A == 2");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, 1);
  EXPECT_FALSE(committed(s, "x2"));
  auto bad = DeleteWhereTable(c, bg(), "gone", "true");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(refusal(std::unexpected(bad.error())), "no such table: gone");
}

TEST(TxnOps, DeleteWhereRefusesPrivateConstraintsWithoutIncludePrivate) {
  TxnServer s;
  auto priv = s.connect(privateOpts());
  auto tx = *Begin(priv, bg());
  ASSERT_TRUE(tx.NewRovel(bg(), "k", "A = 1\nClaimId = \"secret\""));
  ASSERT_TRUE(tx.Commit(bg()));
  auto plain = s.connect();
  const struct {
    const char* constraint;
    const char* refusal;
  } cases[] = {
      {"ClaimId == \"secret\"", "cannot reference private attribute ClaimId in a constraint"},
      {"eval(Which) == 1", "cannot use a dynamic attribute reference in a constraint"},
  };
  for (const auto& c : cases) {
    auto n = DeleteWhere(plain, bg(), c.constraint);
    ASSERT_FALSE(n.has_value()) << c.constraint;
    EXPECT_EQ(refusal(std::unexpected(n.error())), c.refusal);
  }
  EXPECT_TRUE(committed(s, "k"));
  auto n = DeleteWhere(priv, bg(), "ClaimId == \"secret\"");
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 1);
}

TEST(TxnOps, ReadOnlyConnectionsAndTables) {
  TxnServer s;
  auto ro = s.connect(readOnlyOpts());
  auto tx = *Begin(ro, bg());
  EXPECT_EQ(refusal(tx.NewRovel(bg(), "k", "A = 1")), "read-only connection: NewRovel not permitted");
  ASSERT_TRUE(tx.Abort(bg()));
  ServeOptions gated;
  gated.TableWritable = [](std::string_view t) { return t != "ads"; };
  auto g = s.connect(gated);
  auto t2 = *Begin(g, bg());
  EXPECT_TRUE(base::Is(t2.NewRovel(bg(), "k", "A = 1").error(), ErrTableReadOnly));
  ASSERT_TRUE(t2.Commit(bg()));  // wrote nothing
}

TEST(TxnOps, IdleTransactionsAreReapedAtTheCutoff) {
  TxnServer s;
  std::atomic<int64_t> now{1'000'000'000'000};
  s.ops->clock = [&] { return now.load(); };
  auto c = s.connect();
  auto old = *Begin(c, bg());
  now += 10;
  auto fresh = *Begin(c, bg());
  // old was touched exactly idle ago: reaped; fresh is younger.
  EXPECT_EQ(s.ops->reapIdleTxns(std::chrono::nanoseconds(10)), 1);
  EXPECT_EQ(refusal(old.NewRovel(bg(), "k", "A = 1")), "no such transaction");
  EXPECT_EQ(refusal(old.Commit(bg())), "no such transaction");
  ASSERT_TRUE(fresh.NewRovel(bg(), "k", "A = 1"));
  ASSERT_TRUE(fresh.Commit(bg()));
}

TEST(TxnOps, ReaperTaskAbortsIdleTransactions) {
  TxnServer s;
  auto stop = s.ops->StartTxnReaper(std::chrono::milliseconds(5), std::chrono::milliseconds(1));
  s.server->addStopBG(stop);
  auto c = s.connect();
  auto tx = *Begin(c, bg());
  for (int i = 0; i < 400 && s.ops->OpenTxns() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(s.ops->OpenTxns(), 0u);
  EXPECT_EQ(refusal(tx.Commit(bg())), "no such transaction");
  stop();
  stop();
}

TEST(TxnOps, LostConnectionAbortsItsTransactions) {
  TxnServer s;
  auto c = s.connect();
  std::vector<uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto tx = *Begin(c, bg());
    ASSERT_TRUE(tx.NewRovel(bg(), "lost" + std::to_string(i), "A = 1"));
    ids.push_back(tx.ID());
  }
  auto other = s.connect();
  auto keep = *Begin(other, bg());
  ASSERT_EQ(s.ops->OpenTxns(), 4u);
  ASSERT_TRUE(c->Close());
  for (int i = 0; i < 400 && s.ops->OpenTxns() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(s.ops->OpenTxns(), 1u);
  for (uint64_t id : ids) EXPECT_EQ(refusal(Tx(other, id).Commit(bg())), "no such transaction");
  EXPECT_FALSE(committed(s, "lost0"));
  ASSERT_TRUE(keep.Commit(bg()));
}

TEST(TxnOps, ConcurrentWritesAndCommitOnOneTransaction) {
  // A write that waits for the transaction while a commit ends it is either
  // applied by that commit or refused; never answered done and dropped.
  TxnServer s;
  auto c = s.connect();
  for (int round = 0; round < 20; ++round) {
    auto tx = *Begin(c, bg());
    const std::string key = "w" + std::to_string(round);
    base::Status wr, cm;
    std::thread w([&] { wr = tx.NewRovel(bg(), key, "A = 1"); });
    std::thread m([&] { cm = tx.Commit(bg()); });
    w.join();
    m.join();
    ASSERT_TRUE(cm);
    if (wr) EXPECT_TRUE(committed(s, key)) << round;
    else EXPECT_EQ(refusal(wr), "no such transaction");
  }
}

}  // namespace
}  // namespace rovel::dbrpc

namespace rovel::dbrpc {
namespace {

// What the record tree gives for key: the old text, "absent", or the refusal.
std::string treeLookup(db::DB& d, std::string_view key, bool withPrivate) {
  auto t = d.Begin();
  auto got = t->LookupRovel(key);
  t->Abort();
  if (!got || !*got) return "absent";
  auto rec = Rovel::FromAST(*got);
  auto text = withPrivate ? MarshalOldWithPrivate(*rec) : MarshalOld(*rec);
  return text ? *text : "refused: " + text.error().message();
}

std::string servedLookup(Tx& tx, std::string_view key) {
  auto got = tx.LookupRovel(bg(), key);
  if (!got) {
    const auto* se = AsServerError(got.error());
    return "refused: " + (se ? se->Msg : got.error().message());
  }
  return got->Found ? got->Text : "absent";
}

TEST(TxnOps, KeyReadsGiveTheRecordTreesTextOverVariedRecords) {
  testing::TxnServer s;
  auto d = s.table("ads");
  const std::vector<std::string> fixed = {
      "[ Owner = \"alice\"; Cmd = \"/bin/sh\"; Args = \"-c \\\"echo \\\\ x\\\"\"; Cpus = 4; Mem = 2.5e3 ]",
      "[ r = -0.0; big = 1e300; tiny = 5e-324; whole = 3.0; neg = -17; list = { 1, { }, \"x\", [ q = 1 ] } ]",
      "[ Requirements = (TARGET.Arch == \"X86_64\") && (TARGET.Memory >= RequestMemory); Rank = Memory * 2 ]",
      "[ e = error; u = undefined; f = strcat(\"a\", b); c = x ? y : z; el = a ?: 1; sub = l[2]; sel = r.Name ]",
      "[ ClaimId = \"secret\"; Pub = 1 ]",
      "[ s = \"line\\nfeed\" ]",
      "[ s = { \"ends\\\\\", 1 } ]",
      "[ a = 1; A = 2; b = 3 ]",
      "[ n = [ z = 1; a = [ y = -(5) ] ]; m = - -x; o = -0 ]",
  };
  std::vector<std::string> keys;
  {
    auto t = d->Begin();
    for (std::size_t i = 0; i < fixed.size(); i++) {
      auto tree = parser::ParseRovel(fixed[i]);
      ASSERT_TRUE(tree.has_value()) << fixed[i];
      keys.push_back("f" + std::to_string(i));
      t->NewRovel(keys.back(), *tree);
    }
    for (uint32_t seed = 0; seed < 400; seed++) {
      rovel::wire::testing::RecordGen gen(seed);
      auto tree = parser::ParseRovel(gen.Record(seed % 4));
      if (!tree) continue;
      keys.push_back("g" + std::to_string(seed));
      t->NewRovel(keys.back(), *tree);
    }
    // Records stored straight from the old line syntax, as loads write them.
    ASSERT_TRUE(t->NewRovelEncoded("o1", "A = 1\nB = \"x\"\nC = { 1,2 }\nD = A + 1"));
    keys.push_back("o1");
    ASSERT_TRUE(t->Commit());
  }
  {
    // Attribute edits after the commit, stored as changes on the record.
    auto t = d->Begin();
    ASSERT_TRUE(t->SetAttribute("f0", "Cpus", "8"));
    ASSERT_TRUE(t->SetAttribute("o1", "E", "\"new\""));
    t->DeleteAttribute("f1", "big");
    ASSERT_TRUE(t->Commit());
  }
  keys.push_back("nope");
  {
    // The bytes path answers most of them (the rest take the tree).
    auto t = d->Begin();
    int fromBytes = 0;
    for (const auto& key : keys) fromBytes += t->LookupRovelOldText(key, false).has_value() ? 1 : 0;
    t->Abort();
    EXPECT_GT(fromBytes, 150);
    EXPECT_LT(fromBytes, static_cast<int>(keys.size()));
  }
  for (bool withPrivate : {false, true}) {
    SCOPED_TRACE(withPrivate);
    ServeOptions o;
    o.IncludePrivate = withPrivate;
    auto c = s.connect(o);
    auto tx = *Begin(c, bg());
    for (const auto& key : keys) {
      EXPECT_EQ(servedLookup(tx, key), treeLookup(*d, key, withPrivate)) << key;
    }
    // The transaction's own writes are read through its buffer.
    ASSERT_TRUE(tx.NewRovel(bg(), "g1", "Z = 1\nY = \"own\""));
    ASSERT_TRUE(tx.SetAttribute(bg(), "f2", "Rank", "0"));
    ASSERT_TRUE(tx.DestroyRovel(bg(), "f3"));
    EXPECT_EQ(servedLookup(tx, "g1"), "Y = \"own\"\nZ = 1");
    EXPECT_EQ(servedLookup(tx, "f3"), "absent");
    const std::string rank = servedLookup(tx, "f2");
    EXPECT_NE(rank.find("Rank = 0"), std::string::npos) << rank;
    ASSERT_TRUE(tx.Abort(bg()));
  }
}

// What the record tree of a reader with or without private access gives for
// key: the old text, "absent", or the refusal.
std::string readerTreeLookup(db::DB& d, std::string_view key, bool withPrivate) {
  auto t = withPrivate ? d.Begin() : d.BeginRedacted();
  auto got = t->LookupRovel(key);
  t->Abort();
  if (!got || !*got) return "absent";
  auto rec = Rovel::FromAST(*got);
  auto text = withPrivate ? MarshalOldWithPrivate(*rec) : MarshalOld(*rec);
  return text ? *text : "refused: " + text.error().message();
}

// A store with a data key seals private values. A reader without private
// access reads by key what its record tree gives, from the stored bytes where
// it can, before and after attributes are named for sealing (values of them
// already stored in clear are then withheld from it).
TEST(TxnOps, KeyReadsOfASealingStoreGiveTheReadersTreeText) {
  testing::TxnServer s;
  db::TableConfig cfg;
  auto pool = std::make_shared<std::vector<crypt::KEK>>();
  pool->push_back({"pool-a", crypt::Secret("material-of-pool-a")});
  cfg.PoolKeys = pool;
  auto opened = db::DB::OpenConfig(std::move(cfg));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::shared_ptr<db::DB> d = *opened;
  s.cat->Add("sealed", d);
  std::vector<std::string> keys;
  auto write = [&](const std::string& key, const std::string& text) {
    auto tree = parser::ParseRovel(text);
    ASSERT_TRUE(tree.has_value()) << text;
    auto t = d->Begin();
    t->NewRovel(key, *tree);
    ASSERT_TRUE(t->Commit());
    keys.push_back(key);
  };
  write("plain", "[ Owner = \"alice\"; Cpus = 4; Mem = 2.5e3 ]");
  write("cmd", "[ Owner = \"bob\"; Cmd = \"/bin/sh\"; Env = \"A=1\" ]");
  write("private", "[ ClaimId = \"secret\"; Pub = 1 ]");
  write("both", "[ Cmd = \"x\"; ClaimId = \"s2\"; n = -0.0 ]");
  for (uint32_t seed = 0; seed < 120; seed++) {
    rovel::wire::testing::RecordGen gen(seed);
    const std::string text = gen.Record(static_cast<int>(seed % 4));
    if (parser::ParseRovel(text)) write("g" + std::to_string(seed), text);
  }
  keys.push_back("nope");
  // The fixture seals: a full reader's bytes path meets the sealed value.
  {
    auto t = d->Begin();
    EXPECT_FALSE(t->LookupRovelOldText("private", true).has_value());
    t->Abort();
  }
  struct Case {
    const char* when;
    std::vector<std::string> sealedNames;
    bool bytesAnswer;  // the redacted bytes path answers the plain records
  };
  const Case cases[] = {
      {"no attributes named for sealing", {}, true},
      {"Cmd and Env named for sealing", {"Cmd", "Env"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    if (!c.sealedNames.empty()) {
      ASSERT_TRUE(d->SetEncryptedAttrs(c.sealedNames));
      write("cmd2", "[ Cmd = \"/bin/true\"; Owner = \"carol\" ]");
    }
    // The path KeyRead takes: the redacted transaction's bytes, else its tree.
    {
      auto t = d->BeginRedacted();
      for (const auto& key : keys) {
        auto text = t->LookupRovelOldText(key, false);
        if (text) {
          EXPECT_EQ(*text, readerTreeLookup(*d, key, false)) << key;
        }
        if (key == "plain") {
          EXPECT_EQ(text.has_value(), c.bytesAnswer);
        }
      }
      t->Abort();
    }
    for (bool withPrivate : {false, true}) {
      SCOPED_TRACE(withPrivate);
      ServeOptions o;
      o.IncludePrivate = withPrivate;
      auto conn = s.connect(o);
      auto tx = BeginTable(conn, bg(), "sealed");
      ASSERT_TRUE(tx.has_value()) << tx.error().message();
      for (const auto& key : keys) EXPECT_EQ(servedLookup(*tx, key), readerTreeLookup(*d, key, withPrivate)) << key;
      ASSERT_TRUE(tx->Abort(bg()));
    }
  }
  // Named for sealing, the value stored in clear before is withheld.
  EXPECT_EQ(readerTreeLookup(*d, "cmd", false).find("/bin/sh"), std::string::npos);
}

// The stored (decompressed) bytes of every key, or "absent".
std::vector<std::string> storedBytes(db::DB& d, const std::vector<std::string>& keys) {
  auto t = d.store().Begin();
  std::vector<std::string> out;
  collections::Txn::StoredBytes scratch;
  for (const auto& k : keys) {
    auto v = t->GetStoredBytes(k, scratch);
    out.push_back(v ? std::string(v->Bytes) : "absent");
  }
  return out;
}

// Old-syntax texts as loads send them and as people write them: every shape
// the store's fast encoder reads, and the shapes only the parser may judge.
std::vector<std::string> batchTexts() {
  std::vector<std::string> texts = {
      "Owner = \"alice\"\nCpus = 4\nMem = 2.5e3\nOk = TRUE\nU = undefined\nE = error\nZ = 0\nF = false",
      "Requirements = (TARGET.Arch == \"X86_64\") && (TARGET.Memory >= RequestMemory)\nRank = Memory * 2",
      "  Spaced   =   -17  \n\n# a comment line\nL = { 1, \"x\", [ q = 1 ] }\n",
      "Q = \"say \\\"hi\\\"\"\nEnd = \"trailing \\\"\"",
      "A = 1\na = 2", "A = 1\r\nB = 2\r\n", "_u = 1\nx_1 = 2", "'quoted name' = 3\nplain = 'single'",
      "N = 007\nR = 01.5\nH = 0x1f\nT = 1.\nX = 1e\nY = 1e+5\nW = .5\nBig = 99999999999999999999",
      "S = \"a\" ; B = 2", "S = \"a\"; B = 2;", "A = 1 // comment\nB = /* c */ 2\nC = \"// not a comment\"",
      "A = /* open", "/* block\nA = 1 */\nB = 2", "A =", "= 1", "A == 1", "A = = 1", "no equals here",
      "P = \"back\\\\slash\"\nR = x\\y", "S = \"tab\there\"\nU = \"caf\xc3\xa9\"", "S = \"unclosed",
      "true = 1\nundefined = 2\nerror = 3\nis = 4", "A = -(5)\nB = - -x\nC = -0\nD = -0.0\nE = !true",
      "Ref = MY.Cpus + TARGET.Mem\nSub = l[2]\nSel = r.Name\nCond = a ? b : c\nElvis = a ?: 1",
      "Call = strcat(\"a\", b, 3)\nNest = [ a = [ b = { } ] ]\nEmpty = { }", "", "\n\n", "# only a comment",
      "A = 1\n\nB = 2", "A\t=\t1", "A = 1\nA = 1", "ClaimId = \"secret\"\nPub = 1",
      std::string("N = 12\nS = \"alice8\x01\0\0\x01" "8truor\"\nT = 0\n", 36), "A = \"x\x7fy\"",
  };
  std::string deep = "D = ";
  for (int i = 0; i < 600; ++i) deep += "(";
  deep += "1";
  for (int i = 0; i < 600; ++i) deep += ")";
  texts.push_back(deep);
  std::string deepList = "L = ";
  for (int i = 0; i < 300; ++i) deepList += "{ ";
  for (int i = 0; i < 300; ++i) deepList += "} ";
  texts.push_back(deepList);
  // A bulk load's records repeat their expressions, more distinct ones than
  // an encoder keeps, in either order.
  for (int i = 0; i < 24; ++i) {
    const std::string req = "Requirements = TARGET.Memory >= " + std::to_string(i % 11) + " && TARGET.Arch == \"X86_64\"";
    const std::string rank = "Rank = TARGET.KFlops * " + std::to_string(i % 3);
    texts.push_back("Seq = " + std::to_string(i) + "\n" + (i % 2 ? req + "\n" + rank : rank + "\n" + req));
  }
  std::string longText;
  for (int i = 0; i < 80; ++i) longText += "Attr" + std::to_string(i) + " = \"value number " + std::to_string(i) + "\"\n";
  texts.push_back(longText);
  for (uint32_t seed = 0; seed < 300; seed++) {
    rovel::wire::testing::RecordGen gen(seed);
    auto rec = rovel::Parse(gen.Record(static_cast<int>(seed % 4)));
    if (!rec) continue;
    auto old = rovel::MarshalOldWithPrivate(**rec);
    if (!old) continue;
    texts.push_back(*old);
    // The same record as people vary it: comments, spacing, line ends, a name
    // written twice.
    std::string v = "# from seed " + std::to_string(seed) + "\n";
    for (char ch : *old) v += ch == '\n' ? std::string(seed % 2 ? " // c\r\n" : "  \n") : std::string(1, ch);
    texts.push_back(v);
    if (const size_t eq = old->find(" = "); eq != std::string::npos) texts.push_back(*old + "\n" + old->substr(0, eq) + " = 1");
  }
  return texts;
}

// An insert batch stores what the records' parsed trees store, byte for byte,
// and refuses exactly what the parser refuses, with the same words.
TEST(TxnOps, BatchInsertsStoreWhatParsedTreesStore) {
  base::TempDir dir;
  TxnServer s;
  db::TableConfig disk;
  disk.Dir = dir.Join("disk");
  auto viaBatch = db::DB::OpenConfig(disk);
  ASSERT_TRUE(viaBatch.has_value());
  disk.Dir = dir.Join("tree");
  auto viaTree = db::DB::OpenConfig(disk);
  ASSERT_TRUE(viaTree.has_value());
  s.cat->Add("disk", *viaBatch);

  const std::vector<std::string> texts = batchTexts();
  std::vector<AdKV> ads;
  std::vector<std::string> keys;
  for (size_t i = 0; i < texts.size(); ++i) {
    keys.push_back("k" + std::to_string(i));
    ads.push_back({keys.back(), texts[i]});
  }
  // The encoder answers for most of them, so both paths are exercised.
  {
    collections::OldTextEncoder enc((*viaBatch)->store());
    size_t fast = 0;
    std::string out;
    for (const auto& t : texts) fast += enc.Encode(t, out) ? 1 : 0;
    EXPECT_GT(fast, texts.size() / 3);
    EXPECT_LT(fast, texts.size());
  }
  auto c = s.connect(privateOpts());
  // The in-memory table interns its names, so the tree path answers there:
  // the refusals of both tables must agree.
  std::map<std::string, std::vector<std::pair<int, std::string>>> refused;
  for (const std::string table : {"disk", "ads"}) {
    auto tx = BeginTable(c, bg(), table);
    ASSERT_TRUE(tx.has_value());
    auto [rejects, err] = tx->NewRovelBatchPipelined(bg(), ads, 50);
    ASSERT_FALSE(err.has_value()) << err->message();
    for (const auto& r : rejects) refused[table].emplace_back(r.Index, r.Err);
    ASSERT_TRUE(tx->Commit(bg()));
  }
  EXPECT_EQ(refused["disk"], refused["ads"]);
  EXPECT_FALSE(refused["disk"].empty());

  // The same records staged as the trees the batch made of them before it
  // encoded any (a long text as its canonical record), in a table of the
  // same kind.
  std::set<int> treeRefused;
  std::vector<bool> fast(texts.size());
  {
    collections::OldTextEncoder enc((*viaTree)->store());
    auto t = (*viaTree)->Begin();
    for (size_t i = 0; i < texts.size(); ++i) {
      std::string out;
      fast[i] = enc.Encode(texts[i], out);
      auto rec = rovel::ParseOld(texts[i]);
      ast::RovelPtr tree;
      if (rec) tree = texts[i].size() <= 1000 ? *parser::ParseOldRovel(texts[i]) : (*rec)->AST();
      if (!tree || !wire::CheckDepth(tree.get())) {
        treeRefused.insert(static_cast<int>(i));
        continue;
      }
      t->NewRovel(keys[i], tree);
    }
    ASSERT_TRUE(t->Commit());
  }
  std::set<int> batchRefused;
  for (const auto& [i, why] : refused["disk"]) batchRefused.insert(i);
  EXPECT_EQ(batchRefused, treeRefused);
  // Byte for byte; a sealed value is sealed afresh by each writer, so records
  // with one are compared as the reader gets them.
  const auto got = storedBytes(**viaBatch, keys);
  const auto want = storedBytes(**viaTree, keys);
  auto gt = (*viaBatch)->Begin(), wt = (*viaTree)->Begin();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (fast[i] || texts[i].find("ClaimId") == std::string::npos) {
      EXPECT_EQ(got[i], want[i]) << texts[i];
    } else {
      const auto text = [&](db::Txn& t) -> std::string {
        auto r = t.LookupRovel(keys[i]);
        if (!r || !*r) return "absent";
        auto m = rovel::MarshalOldWithPrivate(*rovel::Rovel::FromAST(*r));
        return m ? *m : m.error().message();
      };
      EXPECT_EQ(text(*gt), text(*wt)) << texts[i];
    }
  }
  gt->Abort();
  wt->Abort();
}

// A table kept in a directory of its own under dir, served by s as name.
bool addDirTable(TxnServer& s, base::TempDir& dir, const std::string& name) {
  db::TableConfig disk;
  disk.Dir = dir.Join(name);
  auto d = db::DB::OpenConfig(disk);
  if (!d) return false;
  s.cat->Add(name, *d);
  return true;
}

// Batches staged into a directory table are encoded and compressed as they
// arrive; however the transaction ends, its records are stored exactly when
// its commit succeeded: not after an abort, a lost connection, or a commit
// refused because another session committed one of its keys meanwhile.
TEST(TxnOps, StagedBatchesLandOnlyWithASuccessfulCommit) {
  enum class End { Commit, Abort, ConnLost, Conflict };
  const struct {
    const char* name;
    End end;
  } cases[] = {
      {"committed", End::Commit},
      {"aborted", End::Abort},
      {"connection lost", End::ConnLost},
      {"conflicting commit", End::Conflict},
  };
  constexpr int kRecords = 1200;
  std::vector<AdKV> ads;
  for (int i = 0; i < kRecords; ++i)
    ads.push_back({"job" + std::to_string(i), "Owner = \"alice\"\nHost = \"submit01.example.org\"\nSeq = " +
                                                  std::to_string(i)});
  base::TempDir dir;
  TxnServer s;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string table = std::string("t_") + std::to_string(static_cast<int>(tc.end));
    ASSERT_TRUE(addDirTable(s, dir, table));
    auto c = s.connect();
    auto tx = BeginTable(c, bg(), table);
    ASSERT_TRUE(tx.has_value());
    auto [rejects, err] = tx->NewRovelBatchPipelined(bg(), ads, 200);
    ASSERT_FALSE(err.has_value()) << err->message();
    ASSERT_TRUE(rejects.empty());
    bool stored = false;
    switch (tc.end) {
      case End::Commit:
        ASSERT_TRUE(tx->Commit(bg()));
        stored = true;
        break;
      case End::Abort:
        ASSERT_TRUE(tx->Abort(bg()));
        break;
      case End::ConnLost: {
        const size_t open = s.ops->OpenTxns();
        ASSERT_TRUE(c->Close());
        for (int i = 0; i < 4000 && s.ops->OpenTxns() >= open; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_LT(s.ops->OpenTxns(), open);
        break;
      }
      case End::Conflict: {
        auto other = s.connect();
        auto o = BeginTable(other, bg(), table);
        ASSERT_TRUE(o.has_value());
        ASSERT_TRUE(o->NewRovel(bg(), "job7", "Owner = \"bob\""));
        ASSERT_TRUE(o->Commit(bg()));
        EXPECT_FALSE(tx->Commit(bg()));
        break;
      }
    }
    auto t = s.table(table)->Begin();
    int present = 0;
    for (const auto& a : ads) {
      if (tc.end == End::Conflict && a.Key == "job7") continue;
      present += t->LookupRovel(a.Key).has_value() ? 1 : 0;
    }
    t->Abort();
    EXPECT_EQ(present, stored ? kRecords : 0);
  }
}

// Staged writes are held until their transaction ends, so they are charged
// to the memory budget as they arrive: past the budget a write is refused
// with nothing of it staged, the writes before it stay and commit, and the
// bytes go back however the transaction ends. One query's share does not
// bound a transaction.
TEST(TxnOps, StagedWritesAreChargedToTheMemoryBudget) {
  const std::string filler(2000, 'x');
  const std::string text = "Owner = \"alice\"\nNote = \"" + filler + "\"";
  using write = std::function<base::Status(Tx&, const std::string& key)>;
  const struct {
    const char* name;
    write w;
  } writes[] = {
      {"NewRovel", [&](Tx& tx, const std::string& k) { return tx.NewRovel(bg(), k, text); }},
      {"SetAttribute", [&](Tx& tx, const std::string& k) { return tx.SetAttribute(bg(), k, "Note", "\"" + filler + "\""); }},
      {"DestroyRovel", [&](Tx& tx, const std::string& k) { return tx.DestroyRovel(bg(), k + filler); }},
      {"DeleteAttribute", [&](Tx& tx, const std::string& k) { return tx.DeleteAttribute(bg(), k, filler); }},
      {"NewRovelBatch",
       [&](Tx& tx, const std::string& k) -> base::Status {
         auto [rejects, err] = tx.NewRovelBatch(bg(), {{k, text}, {k + "b", text}});
         if (err) return std::unexpected(*err);
         return {};
       }},
      {"NewRovelBatchWire",
       [&](Tx& tx, const std::string& k) -> base::Status {
         auto rec = rovel::ParseOld(text);
         if (!rec) return std::unexpected(rec.error());
         std::shared_ptr<const rovel::Rovel> r = std::move(*rec);
         auto [rejects, err] = tx.NewRovelBatchWire(bg(), {{k, r}, {k + "b", r}});
         if (err) return std::unexpected(*err);
         return {};
       }},
  };
  base::MemoryBudget budget(int64_t{2} << 20);
  budget.SetQueryShare(int64_t{64} << 10);
  budget.SetWait(std::chrono::milliseconds(1));
  TxnServer s;
  s.ops->budget = &budget;
  auto c = s.connect();
  auto released = [&] {
    for (int i = 0; i < 4000 && budget.Used() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return budget.Used();
  };
  for (const auto& tc : writes) {
    SCOPED_TRACE(tc.name);
    auto tx = *Begin(c, bg());
    int accepted = 0;
    base::Status last;
    for (; accepted < 10000; ++accepted) {
      last = tc.w(tx, std::string(tc.name) + std::to_string(accepted));
      if (!last) break;
    }
    ASSERT_FALSE(last) << "never refused";
    ASSERT_GT(accepted, 10) << refusal(last);
    EXPECT_NE(refusal(last).find("a transaction's staged writes: the server's memory budget "
                                 "VELMARDB_MEMORY_BUDGET of 2.0 MiB is in use"),
              std::string::npos)
        << refusal(last);
    // The refused write staged nothing; the transaction goes on.
    const std::string refusedKey = std::string(tc.name) + std::to_string(accepted);
    EXPECT_FALSE(tx.LookupRovel(bg(), refusedKey)->Found);
    EXPECT_LE(budget.Used(), int64_t{2} << 20);
    ASSERT_TRUE(tx.Commit(bg()));
    EXPECT_EQ(released(), 0);
  }

  // Every way a transaction ends gives its bytes back.
  std::atomic<int64_t> now{1'000'000'000'000};
  s.ops->clock = [&] { return now.load(); };
  enum class End { Abort, ConnLost, Reaped };
  for (End end : {End::Abort, End::ConnLost, End::Reaped}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto conn = s.connect();
    auto tx = *Begin(conn, bg());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.NewRovel(bg(), "e" + std::to_string(i), text));
    EXPECT_GT(budget.Used(), 0);
    if (end == End::Abort) {
      ASSERT_TRUE(tx.Abort(bg()));
    } else if (end == End::ConnLost) {
      ASSERT_TRUE(conn->Close());
    } else {
      now += 1000;
      EXPECT_EQ(s.ops->reapIdleTxns(std::chrono::nanoseconds(1000)), 1);
    }
    EXPECT_EQ(released(), 0);
  }

  // Transactions together stay within the server's budget: the second is
  // refused once the first holds it, and goes on once it is gone.
  auto first = *Begin(c, bg());
  auto second = *Begin(c, bg());
  int held = 0;
  while (held < 10000 && first.NewRovel(bg(), "f" + std::to_string(held), text)) ++held;
  base::Status over;
  int more = 0;
  for (; more < 10000; ++more)
    if (!(over = second.NewRovel(bg(), "s" + std::to_string(more), text))) break;
  ASSERT_FALSE(over);
  EXPECT_NE(refusal(over).find("VELMARDB_MEMORY_BUDGET"), std::string::npos) << refusal(over);
  EXPECT_GT(held, 10);
  // An open transaction is charged before it writes: none opens now.
  auto third = Begin(c, bg());
  ASSERT_FALSE(third.has_value());
  EXPECT_NE(refusal(std::unexpected(third.error())).find("VELMARDB_MEMORY_BUDGET"), std::string::npos)
      << refusal(std::unexpected(third.error()));
  ASSERT_TRUE(first.Abort(bg()));
  ASSERT_TRUE(second.NewRovel(bg(), "s_after", text));
  ASSERT_TRUE(second.Commit(bg()));
  EXPECT_TRUE(committed(s, "s_after"));
}

// The text a table stores for key, "absent" when it has none.
std::string storedText(TxnServer& s, const std::string& table, const std::string& key) {
  auto t = s.table(table)->Begin();
  auto r = t->LookupRovel(key);
  t->Abort();
  if (!r || !*r) return "absent";
  auto m = rovel::MarshalOld(*rovel::Rovel::FromAST(*r));
  return m ? *m : m.error().message();
}

// A key written more than once in one transaction, in one batch or in
// batches in flight together, is stored as its last write; of two sessions
// that staged the same key, the first commit lands whole and the second is
// refused and stores none of its records.
TEST(TxnOps, StagedBatchesKeepTheLastWriteAndConflictWhole) {
  base::TempDir dir;
  TxnServer s;
  ASSERT_TRUE(addDirTable(s, dir, "jobs"));
  auto text = [](int seq) {
    return "Seq = " + std::to_string(seq) + "\nRequirements = TARGET.Memory >= " + std::to_string(seq % 5) +
           "\nRank = TARGET.KFlops";
  };

  auto c = s.connect();
  auto tx = BeginTable(c, bg(), "jobs");
  ASSERT_TRUE(tx.has_value());
  std::vector<AdKV> ads;
  // 100 keys written three times each, a key's writes 100 records apart
  // (other frames) and, for job0 to job9, twice more within one frame.
  for (int i = 0; i < 300; ++i) {
    ads.push_back({"job" + std::to_string(i % 100), text(i)});
    if (i >= 200 && i < 210) ads.push_back({"job" + std::to_string(i % 100), text(1000 + i)});
  }
  auto [rejects, err] = tx->NewRovelBatchPipelined(bg(), ads, 50);
  ASSERT_FALSE(err.has_value()) << err->message();
  ASSERT_TRUE(rejects.empty());
  ASSERT_TRUE(tx->Commit(bg()));
  for (int k = 0; k < 100; ++k) {
    const int last = k < 10 ? 1200 + k : 200 + k;
    auto want = rovel::MarshalOld(**rovel::ParseOld(text(last)));
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(storedText(s, "jobs", "job" + std::to_string(k)), *want) << k;
  }

  auto a = s.connect(), b = s.connect();
  auto ta = BeginTable(a, bg(), "jobs"), tb = BeginTable(b, bg(), "jobs");
  ASSERT_TRUE(ta.has_value() && tb.has_value());
  std::vector<AdKV> first, second;
  for (int i = 0; i < 20; ++i) first.push_back({"a" + std::to_string(i), text(5000 + i)});
  first.push_back({"shared", text(1)});
  for (int i = 0; i < 20; ++i) second.push_back({"b" + std::to_string(i), text(6000 + i)});
  second.push_back({"shared", text(2)});
  ASSERT_FALSE(ta->NewRovelBatchPipelined(bg(), first, 8).second.has_value());
  ASSERT_FALSE(tb->NewRovelBatchPipelined(bg(), second, 8).second.has_value());
  ASSERT_TRUE(tb->Commit(bg()));
  EXPECT_FALSE(ta->Commit(bg()));
  EXPECT_EQ(storedText(s, "jobs", "shared"), *rovel::MarshalOld(**rovel::ParseOld(text(2))));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(storedText(s, "jobs", "a" + std::to_string(i)), "absent") << i;
    EXPECT_NE(storedText(s, "jobs", "b" + std::to_string(i)), "absent") << i;
  }
}

}  // namespace
}  // namespace rovel::dbrpc
