/*
 * Exercises record writes that travel to the server as encoded bytes: the attribute-name check,
 * the decoder, single and batch sends, archive appends and propose hooks. Most server tests start
 * a TxnServer, begin a transaction over a connection, send records through it, and then look at
 * the open transaction or at what was committed. Malformed payloads go in through call, which lets
 * a test fill the frame by hand. Two tests need another catalog or operations object, so they
 * build the server themselves and close it before joining the serving threads.
 */
#include "rovel/dbrpc/client/wire_writes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/format.h"
#include "rovel/dbrpc/testing/txn_test_util.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace rovel::dbrpc {
namespace {

using testing::bg;
using testing::call;
using testing::committed;
using testing::TxnServer;

std::shared_ptr<const rovel::Rovel> rec(std::string_view text) {
  auto r = rovel::ParseOld(text);
  EXPECT_TRUE(r.has_value()) << text;
  return *r;
}

// A record of one integer attribute under any name.
std::shared_ptr<const rovel::Rovel> named(std::string name) {
  // The tree is built by hand because a name such as "a = b" cannot be had by parsing text, and
  // the refusal tests need records that hold one.
  std::vector<ast::AssignmentPtr> attrs;
  attrs.push_back(std::make_shared<ast::AttributeAssignment>(std::move(name), std::make_shared<ast::IntegerLiteral>(1)));
  return rovel::Rovel::FromAST(std::make_shared<ast::Rovel>(std::move(attrs)));
}

// Wire bytes of the record's tree, used as decoder input and as the expected bytes in the hook
// test. A failed encoding is recorded as a test failure and gives an empty string.
std::string encoded(const rovel::Rovel& r) {
  auto b = encodeWireAd(*r.AST());
  EXPECT_TRUE(b.has_value());
  return b ? *b : "";
}

// Message of an error that the server sent. Any other error gets a prefix, so a comparison with a
// server message fails and shows what came instead.
std::string refusal(const base::Error& e) {
  const auto* se = AsServerError(e);
  return se ? se->Msg : "not a refusal: " + e.message();
}

TEST(OldTextName, Names) {
  struct Case {
    const char* name;
    bool ok;
  };
  // A leading digit and an inner space are accepted. The empty name, a leading or trailing space,
  // a control character, a quote, a backslash, an equals sign and a leading # are refused.
  const Case cases[] = {
      {"Owner", true}, {"_x1", true},  {"a9", true},    {"", false},      {"a\tb", false},
      {"a\x7f", false}, {"9a", true},  {"a b", true},   {"a'b", false},   {" a", false},
      {"a ", false},    {"a = b", false}, {"#x", false}, {"a\\b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(oldTextName(c.name), c.ok) << base::Quote(c.name);
  // Beyond the plain names, exactly what the old syntax reads back as that one name.
  for (std::string_view n : {"9a", "a.b", "$x", "a'b", "a b", " a", "a ", "a = b", "a\\b", "[x]", "#x"}) {
    // For "a = b" the parsed line is "a = b = 0", which does not come back as one attribute of
    // that name, so the check has to refuse it.
    auto r = rovel::ParseOld(std::string(n) + " = 0");
    // Parsing alone is not enough: there must be one attribute and it must carry the very same
    // name, so a name that lost a blank on the way would not count.
    const bool back = r && (*r)->AST()->Attributes.size() == 1 && (*r)->AST()->Attributes[0]->Name == n;
    EXPECT_EQ(oldTextName(n), back) << n;
  }
}

TEST(DecodeWireWrite, Errors) {
  // Only the prefix with the operation and the key is compared, since the rest of the message
  // comes from the decoder.
  auto bad = decodeWireWrite("NewRovel", "k", "\x01\x02");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("NewRovel k: decoding the wire ad: ")) << bad.error().message();

  // These bytes are well formed, so the refusal comes from the name check and not from decoding.
  auto name = decodeWireWrite("ArchiveAppend", "hist", encoded(*named("a = b")));
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(), "ArchiveAppend hist: attribute name \"a = b\" cannot be written as old-Rovel text");

  auto ok = decodeWireWrite("NewRovel", "k", encoded(*rec("A = 1\nB = \"x\"")));
  ASSERT_TRUE(ok);
  EXPECT_EQ(rovel::Rovel::FromAST(*ok)->String(), "[A = 1; B = \"x\"]");
}

TEST(WireWrites, InsertsApplyAtCommitWithValuesUnchanged) {
  TxnServer s;
  auto c = s.connect();
  auto tx = *Begin(c, bg());
  // A string with a backslash in it, a list of mixed types and a nested record are values on which
  // a change made along the way would show.
  auto r = rec("A = \"line\\nbreak\"\nB = {1, 2.5, \"x\"}\nC = [D = 1]");
  ASSERT_TRUE(tx.NewRovelWire(bg(), "w1", *r));
  // The write is still pending: the table does not have it, while a key scan through the same
  // transaction already finds it.
  EXPECT_FALSE(committed(s, "w1"));
  auto [seen, err] = tx.KeysWhere(bg(), "true");
  ASSERT_FALSE(err);
  EXPECT_EQ(seen, (std::vector<std::string>{"w1"}));
  ASSERT_TRUE(tx.Commit(bg()));
  // The record is read back from the table itself and not over the connection, so the comparison
  // covers what was stored.
  auto t = s.table("ads")->Begin();
  auto got = t->LookupRovel("w1");
  // The look-up can fail or can find nothing, so both levels are tested before the record is used.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(rovel::Rovel::FromAST(*got)->String(), r->String());
}

TEST(WireWrites, BatchRefusesItemsAndGoesOn) {
  TxnServer s;
  auto c = s.connect();
  auto tx = *Begin(c, bg());
  // An empty batch succeeds, with no rejects and no error.
  std::vector<AdWire> none;
  auto [r0, e0] = tx.NewRovelBatchWire(bg(), none);
  EXPECT_TRUE(r0.empty());
  EXPECT_FALSE(e0);

  // Rejects carry the item's position counted from zero, so the bad items here are 1 and 3. The
  // length 4 is given because the key starts with a NUL byte, which would otherwise end the string
  // at once.
  std::vector<AdWire> ads = {{"b1", rec("A = 1")}, {std::string("\0sys", 4), rec("A = 2")}, {"b3", rec("A = 3")},
                             {"b4", named("a = b")}};
  // The error is for the batch as a whole. Refused items come back in rejects with err unset, and
  // the transaction can still be committed with the items that were taken.
  auto [rejects, err] = tx.NewRovelBatchWire(bg(), ads);
  ASSERT_FALSE(err) << err->message();
  ASSERT_EQ(rejects.size(), 2u);
  EXPECT_EQ(rejects[0].Index, 1);
  EXPECT_TRUE(base::Is(rejects[0].Cause(), ErrSystemKey)) << rejects[0].Err;
  EXPECT_EQ(rejects[1].Index, 3);
  EXPECT_EQ(rejects[1].Err, "NewRovel b4: attribute name \"a = b\" cannot be written as old-Rovel text");
  ASSERT_TRUE(tx.Commit(bg()));
  EXPECT_TRUE(committed(s, "b1"));
  EXPECT_TRUE(committed(s, "b3"));
  EXPECT_FALSE(committed(s, "b4"));
}

TEST(WireWrites, BadPayloads) {
  TxnServer s;
  auto c = s.connect();
  auto tx = *Begin(c, bg());
  const std::string good = encoded(*rec("A = 1"));
  // Each fill writes what follows the transaction number; the loop puts the number in first.
  struct Case {
    const char* what;
    op o;
    std::function<void(std::string&)> fill;
    int32_t status;
  };
  // A frame that does not hold what its layout promises gets kStatusBadRequest. A complete frame
  // whose record cannot be decoded gets kStatusError.
  const Case cases[] = {
      {"single without record", op::NewRovelWire, [&](std::string& f) { putStr(f, "k"); }, kStatusBadRequest},
      {"negative count", op::NewRovelBatchWire, [&](std::string& f) { putI32(f, -1); }, kStatusBadRequest},
      {"count beyond the bytes", op::NewRovelBatchWire,
       [&](std::string& f) {
         // The count claims 2147483647 items and one follows. The whole request is refused, and c0
         // is missing from the key scan below although its item is complete.
         putI32(f, 0x7fffffff);
         putStr(f, "c0");
         putStr(f, good);
       },
       kStatusBadRequest},
      {"short second item", op::NewRovelBatchWire,
       [&](std::string& f) {
         // The first item, c1, is whole. The second announces 50 bytes and eight follow, so the
         // fault is met only after c1 has been taken.
         putI32(f, 2);
         putStr(f, "c1");
         putStr(f, good);
         putU32(f, 50);
         f += "xxxxxxxx";
       },
       kStatusBadRequest},
      {"undecodable record", op::NewRovelWire,
       [&](std::string& f) {
         putStr(f, "k");
         putStr(f, "\x01");
       },
       kStatusError},
  };
  for (const auto& tc : cases) {
    auto rep = call(c, tc.o, [&](std::string& f) {
      putU64(f, tx.ID());
      tc.fill(f);
    });
    EXPECT_EQ(rep.status, tc.status) << tc.what;
  }
  // The undecodable record is sent once more to read the message, which names the operation and
  // the key ahead of the decoder's own text.
  auto rep = call(c, op::NewRovelWire, [&](std::string& f) {
    putU64(f, tx.ID());
    putStr(f, "k");
    putStr(f, "\x01");
  });
  EXPECT_TRUE(rep.body().str().starts_with("NewRovel k: decoding the wire ad: "));
  // The item before the short one stays in the transaction.
  auto [keys, err] = tx.KeysWhere(bg(), "true");
  ASSERT_FALSE(err);
  EXPECT_EQ(keys, (std::vector<std::string>{"c1"}));
  EXPECT_EQ(refusal(Tx(c, 999).NewRovelWire(bg(), "k", *rec("A = 1")).error()), "no such transaction");
  // A transaction belongs to the connection that began it: the same valid number is unknown on a
  // second connection.
  EXPECT_EQ(refusal(Tx(s.connect(), tx.ID()).NewRovelWire(bg(), "k", *rec("A = 1")).error()), "no such transaction");
  // An unknown transaction is named before anything about the items.
  for (op o : {op::NewRovelWire, op::NewRovelBatchWire}) {
    // The record bytes are undecodable too, so the message shows which of the two checks runs
    // first.
    auto bad = call(c, o, [&](std::string& f) {
      putU64(f, 999);
      // Only the batch form has an item count ahead of its items.
      if (o == op::NewRovelBatchWire) putI32(f, 1);
      putStr(f, "k");
      putStr(f, "\x01");
    });
    EXPECT_EQ(bad.status, kStatusError);
    EXPECT_EQ(bad.body().str(), "no such transaction");
  }
}

// Batches of one transaction sent from several threads at once, so that they
// are in flight together: every record lands once, none refused.
TEST(WireWrites, BatchesInFlightTogetherAllLand) {
  TxnServer s;
  auto c = s.connect();
  auto tx = *Begin(c, bg());
  // 4 threads times 8 batches times 50 records makes 1600 keys, p0 to p1599.
  constexpr int kThreads = 4, kBatches = 8, kPer = 50;
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop goes on changing it while the threads run. The
    // rest is shared by reference and stays alive past the joins.
    senders.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<AdWire> ads;
        for (int i = 0; i < kPer; ++i) {
          // The numbers of different threads never meet: t = 1, b = 2, i = 3 gives (1 * 8 + 2) *
          // 50 + 3 = 503. A lost record therefore shows in the key count.
          const int n = (t * kBatches + b) * kPer + i;
          ads.push_back({"p" + std::to_string(n), rec("N = " + std::to_string(n))});
        }
        auto [rejects, err] = tx.NewRovelBatchWire(bg(), ads);
        if (err || !rejects.empty()) refused++;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(refused.load(), 0);
  auto [keys, err] = tx.KeysWhere(bg(), "true");
  ASSERT_FALSE(err);
  EXPECT_EQ(keys.size(), static_cast<size_t>(kThreads * kBatches * kPer));
  ASSERT_TRUE(tx.Commit(bg()));
  EXPECT_TRUE(committed(s, "p0"));
  EXPECT_TRUE(committed(s, "p" + std::to_string(kThreads * kBatches * kPer - 1)));
}

TEST(WireWrites, NestingUpToTheStoreLimitIsTaken) {
  TxnServer s;
  auto c = s.connect();
  auto tx = *Begin(c, bg());
  // Lists inside lists, 1000 deep: the deepest the store takes.
  std::string text = "A = ";
  for (int i = 0; i < 1000; ++i) text += "{";
  for (int i = 0; i < 1000; ++i) text += "}";
  ASSERT_TRUE(tx.NewRovelWire(bg(), "deep", *rec(text)));
  ASSERT_TRUE(tx.Commit(bg()));
  EXPECT_TRUE(committed(s, "deep"));
}

TEST(WireWrites, TextOnlyProposeHookRefusesBeforeReading) {
  TxnServer s;
  // The hook is set before the client connects, so the features the client is told already leave
  // wire-form writes out.
  s.server->SetProposeHook([](std::string_view, const std::vector<WriteOp>&) -> base::Status { return {}; });
  auto c = s.connect();
  auto tx = *Begin(c, bg());
  auto st = tx.NewRovelWire(bg(), "k", *rec("A = 1"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrWireWritesUnsupported));
  EXPECT_EQ(st.error().message(),
            "dbrpc: the server does not accept this wire-form write; the server advertised its features and "
            "\"wirewrites\" was not among them");
  // The server's own refusal, for a client that tries anyway.
  auto rep = call(c, op::NewRovelBatchWire, [&](std::string& f) { putU64(f, tx.ID()); });
  EXPECT_EQ(rep.status, kStatusError);
  EXPECT_EQ(rep.body().str(), kWireWritesRefusal);
  // The client recognises the refusal by its text, so the constant's wording is part of what the
  // two sides agree on.
  EXPECT_TRUE(base::Is(ServerError{std::string(kWireWritesRefusal)}.Error(), ErrWireWritesUnsupported));
}

TEST(WireWrites, WireProposeHookGetsTextAndBytes) {
  TxnServer s;
  std::vector<WriteOp> got;
  s.server->SetProposeHookWire([&](std::string_view, const std::vector<WriteOp>& batch) -> base::Status {
    // The batch is copied because the test looks at it after the commit has returned.
    got = batch;
    return {};
  });
  auto c = s.connect();
  auto tx = *Begin(c, bg());
  auto r = rec("A = 1\nClaimId = \"s\"");
  ASSERT_TRUE(tx.NewRovelWire(bg(), "p1", *r));
  ASSERT_TRUE(tx.Commit(bg()));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, WriteKind::NewRovel);
  EXPECT_EQ(got[0].Key, "p1");
  // The hook's text must hold the private attributes as well, hence the expected value from
  // MarshalOldWithPrivate.
  EXPECT_EQ(got[0].Value, *rovel::MarshalOldWithPrivate(*r));
  EXPECT_EQ(got[0].Wire, encoded(*r));
}

// A server that knows no wire-form writes answers them as bad requests.
TEST(WireWrites, ClientFallbacks) {
  auto cat = std::make_shared<MapCatalog>();
  auto server = Server::New(cat, std::make_shared<Operations>());
  std::vector<std::thread> serving;
  // The pair joins both sides in one process: a thread serves the first end and the client gets
  // the second.
  auto p = tolvan::stream::SocketPair();
  ASSERT_TRUE(p.has_value());
  std::shared_ptr<MsgConn> sside = NewStreamConn(std::move(p->first));
  // The thread holds its own references to the server and the connection, so both live as long as
  // it serves.
  serving.emplace_back([server, sside] { (void)server->ServeConnOpts(sside, {}); });
  // Told no features: the -4 means the write is not served.
  auto quiet = Client::NewClient(NewStreamConn(std::move(p->second)));
  auto st = Tx(quiet, 1).NewRovelWire(bg(), "k", *rec("A = 1"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "dbrpc: the server does not accept this wire-form write");
  // Archive appends take no transaction, yet the same status is turned into the same error.
  auto a = ArchiveAppendWire(quiet, bg(), "hist", *rec("A = 1"));
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), ErrWireWritesUnsupported));
  // Told the feature: the -4 is a bad request.
  auto told = testing::connectTo(server, serving);
  auto bad = Tx(told, 1).NewRovelBatchWire(bg(), {{"k", rec("A = 1")}});
  ASSERT_TRUE(bad.second);
  EXPECT_EQ(bad.second->message(), "dbrpc: bad request");
  // Closing has to come before the joins, which wait for the serving threads to return.
  server->Close();
  for (auto& t : serving) t.join();
}

// A catalog with one archive, hist, and no tables. Appended records are kept as text in got, where
// the test can compare them.
class OneArchive final : public Catalog {
 public:
  struct archive final : CatalogArchive {
    void StopMaintenance() override {}
    base::Status AppendRecord(const std::shared_ptr<const ast::Rovel>& r) override {
      got.push_back(rovel::Rovel::FromAST(r)->String());
      return {};
    }
    std::vector<std::string> got;
  };
  std::shared_ptr<archive> a = std::make_shared<archive>();
  std::shared_ptr<CatalogTable> Table(std::string_view) override { return nullptr; }
  std::vector<std::string> Tables() override { return {}; }
  // Null for an unknown name is what leads to the "no such archive" refusal.
  std::shared_ptr<CatalogArchive> ArchiveTable(std::string_view n) override { return n == "hist" ? a : nullptr; }
  std::vector<std::string> ArchiveTables() override { return {"hist"}; }
  std::shared_ptr<CatalogTable> ViewBacking(std::string_view) override { return nullptr; }
};

TEST(WireWrites, ArchiveAppend) {
  auto cat = std::make_shared<OneArchive>();
  // Server and operations share one catalog, so an append lands in the archive that the test
  // inspects.
  auto server = Server::New(cat, std::make_shared<TxnOps>(cat));
  std::vector<std::thread> serving;
  auto c = testing::connectTo(server, serving);
  auto r = rec("Owner = \"alice\"\nA = 1");
  ASSERT_TRUE(ArchiveAppendWire(c, bg(), "hist", *r));
  // No commit is involved: the record is in the archive when the call returns.
  EXPECT_EQ(cat->a->got, (std::vector<std::string>{r->String()}));
  auto missing = ArchiveAppendWire(c, bg(), "nope", *rec("A = 1"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(refusal(missing.error()), "no such archive: nope");
  auto name = ArchiveAppendWire(c, bg(), "hist", *named("a = b"));
  ASSERT_FALSE(name);
  // The bare text comes back only for an error sent by the server, so this name check ran there
  // and not in the client.
  EXPECT_EQ(refusal(name.error()), "ArchiveAppend hist: attribute name \"a = b\" cannot be written as old-Rovel text");
  server->Close();
  for (auto& t : serving) t.join();
}

}  // namespace
}  // namespace rovel::dbrpc
