/*
 * Drives HandleControlAs with request records and compares each reply, written out as one line of
 * text, with the expected one. A fake node gives preset answers and notes the calls it gets, so a
 * case shows both what the client is told and whether the node was touched. That second part
 * matters for refusals, which must come before any proposal. The last test checks that the batch
 * reaches the node unchanged.
 */
#include "ha/consistent/control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rovel/record.h"
#include "rovel/text.h"

namespace consistent {
namespace {

// The attributes of a reply in written order, as name=value joined by "; ".
std::string shape(const rovel::Rovel& r) {
  std::string out;
  if (!r.tree()) return out;
  for (const auto& a : r.tree()->Attributes) {
    if (!out.empty()) out += "; ";
    // Values are written in record syntax, so strings keep their quotes and Result=true cannot be
    // mistaken for the string "true". A value that cannot be written shows as a question mark.
    out += a->Name + "=" + rovel::UnparseValue(r.EvaluateAttr(a->Name)).value_or("?");
  }
  return out;
}

// A node with no consensus group behind it. Calls are noted before the preset result is returned,
// so a call that fails is counted as well. The batch is copied, because the handler's own is gone
// when the test looks. A status left as constructed means success, so a case sets one only to make
// a call fail.
class FakeTarget : public ControlTarget {
 public:
  std::string leaderAddr, leaderID;
  base::Status registerResult, applyResult;
  std::vector<std::string> registered;
  std::vector<Batch> applied;

  std::pair<std::string, std::string> Leader() const override { return {leaderAddr, leaderID}; }
  base::Status RegisterPeer(const std::string& id, const std::string& addr) override {
    registered.push_back(id + " " + addr);
    return registerResult;
  }
  base::Status Apply(const Batch& b) override {
    applied.push_back(b);
    return applyResult;
  }
  std::string DefaultTable() const override { return "ads"; }
};

// ErrNotLeader sits below another error, so the handler has to search the chain. Comparing just
// the outer error would turn a redirect into a plain failure.
const base::Error kNotLeader = base::Error::Wrap("raft: apply", ErrNotLeader);

// Dereferences without a check, so it must be given only batches that encode, with UTF-8 in their
// text members.
std::string batchText(const Batch& b) { return *b.Encode(); }

TEST(HandleControlAs, AnswersEachCase) {
  struct Case {
    const char* what;
    std::function<void(rovel::Rovel&)> request;
    std::function<void(FakeTarget&)> setUp;
    TableGate gate;
    std::string wantReply;
    std::vector<std::string> wantRegistered = {};
    // Counts calls, not ops: the batch of two ops counts 1, and so does an empty batch, which is
    // still proposed. A follower counts 1 too, since its redirect comes from the failed call.
    size_t wantApplied = 0;
  };
  // The helpers capture by value, because the function they return runs after their arguments are
  // gone.
  auto op = [](std::string v) { return [v](rovel::Rovel& r) { r.InsertAttrString("ControlOp", v); }; };
  auto leaderIs = [](std::string addr, std::string id) {
    return [addr, id](FakeTarget& t) {
      t.leaderAddr = addr;
      t.leaderID = id;
    };
  };
  auto reg = [](std::string id, std::string addr) {
    return [id, addr](rovel::Rovel& r) {
      r.InsertAttrString("ControlOp", "register");
      r.InsertAttrString("PeerID", id);
      r.InsertAttrString("PeerAddress", addr);
    };
  };
  auto apply = [](std::string text) {
    // The text is sent as it stands, so a case can also send broken JSON or a kind no builder
    // makes.
    return [text](rovel::Rovel& r) {
      r.InsertAttrString("ControlOp", "apply");
      r.InsertAttrString("Batch", text);
    };
  };
  auto nothing = [](FakeTarget&) {};
  // The first op names no table and falls to ads, the fake's default; the second names jobs. One
  // batch thus serves for refusing either table.
  const std::string two = batchText(NewBatch().SetAttribute("j1", "Status", "2").DestroyRovelIn("jobs", "j2"));
  // The refusal cases place a good op before the bad one, or a permitted table before a forbidden
  // one, and still expect no call to Apply. Operation names are matched exactly, so Leader is
  // unknown while leader is answered.
  const std::vector<Case> cases = {
      {"leader known", op("leader"), leaderIs("submit01.example.org:9618", "n1"), {},
       R"(Result=true; LeaderAddress="submit01.example.org:9618"; LeaderID="n1")"},
      {"leader unknown", op("leader"), nothing, {}, R"(Result=false; LeaderAddress=""; LeaderID="")"},
      {"no ControlOp", [](rovel::Rovel&) {}, nothing, {}, R"(Result=false; ErrorString="unknown ControlOp: ")"},
      {"ControlOp not a string", [](rovel::Rovel& r) { r.InsertAttr("ControlOp", 3); }, nothing, {},
       R"(Result=false; ErrorString="unknown ControlOp: ")"},
      {"unknown ControlOp", op("Leader"), nothing, {}, R"(Result=false; ErrorString="unknown ControlOp: Leader")"},
      {"register without PeerID", reg("", "submit02.example.org:9618"), nothing, {},
       R"(Result=false; ErrorString="register requires PeerID and PeerAddress")"},
      {"register with a PeerAddress that is not a string",
       [](rovel::Rovel& r) {
         r.InsertAttrString("ControlOp", "register");
         r.InsertAttrString("PeerID", "n2");
         // A boolean is read as an empty address, so the request is refused as if the attribute
         // were absent.
         r.InsertAttrBool("PeerAddress", true);
       },
       nothing, {}, R"(Result=false; ErrorString="register requires PeerID and PeerAddress")"},
      {"register on the leader", reg("n2", "submit02.example.org:9618"), nothing, {}, "Result=true",
       {"n2 submit02.example.org:9618"}},
      {"register on a follower", reg("n2", "submit02.example.org:9618"),
       [](FakeTarget& t) {
         t.leaderAddr = "submit01.example.org:9618";
         t.leaderID = "n1";
         t.registerResult = std::unexpected(kNotLeader);
       },
       {}, R"(Result=false; Redirect=true; LeaderAddress="submit01.example.org:9618"; LeaderID="n1")",
       {"n2 submit02.example.org:9618"}},
      {"register refused", reg("n4", "submit04.example.org:9618"),
       [](FakeTarget& t) {
         // An error without ErrNotLeader in its chain reaches the client as text, with no
         // redirect.
         t.registerResult = std::unexpected(base::Error::New("consistent: cluster is full (3 members); refusing n4"));
       },
       {}, R"(Result=false; ErrorString="consistent: cluster is full (3 members); refusing n4")",
       {"n4 submit04.example.org:9618"}},
      {"apply on the leader", apply(two), nothing, {}, "Result=true", {}, 1},
      {"apply of an empty batch", apply(R"({"ops":null})"), nothing, {}, "Result=true", {}, 1},
      {"apply on a follower that knows no leader", apply(two),
       [](FakeTarget& t) { t.applyResult = std::unexpected(kNotLeader); }, {},
       R"(Result=false; Redirect=true; LeaderAddress=""; LeaderID="")", {}, 1},
      {"apply failing", apply(two),
       [](FakeTarget& t) { t.applyResult = std::unexpected(base::Error::New("timed out enqueuing operation")); },
       {}, R"(Result=false; ErrorString="timed out enqueuing operation")", {}, 1},
      {"apply of text that is not JSON", apply("not json"), nothing, {},
       R"(Result=false; ErrorString="consistent: decoding batch: parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'")"},
      {"apply without a batch", op("apply"), nothing, {},
       R"(Result=false; ErrorString="consistent: decoding batch: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal")"},
      {"apply of a wire record", apply(batchText(NewBatch().DestroyRovel("a").NewRovelWireIn("", "k2", "", "\x01"))),
       nothing, {},
       R"(Result=false; ErrorString="op on key \"k2\" carries a wire record; a DBControl batch carries ads as old-Rovel text only; batch not applied")"},
      {"apply of a system key",
       apply(batchText(NewBatch().NewRovel("a", "A = 1").SetAttribute(std::string("\0seq", 4), "N", "1"))), nothing,
       {},
       R"(Result=false; ErrorString="system key: SetAttribute \"\\x00seq\": clients may not write system keys; batch not applied")"},
      {"apply of an unknown kind", apply(R"({"ops":[{"k":1,"key":"a"},{"k":9,"key":"b"}]})"), nothing, {},
       R"(Result=false; ErrorString="op on key \"b\" has unknown kind 9; batch not applied")"},
      {"gate refuses the second table", apply(two), nothing,
       [](std::string_view t) { return t != "jobs"; },
       R"(Result=false; ErrorString="read-only table \"jobs\": it has an owner (a writer inside the daemon, or the identities VELMARDB_TABLE_<NAME>_OWNER names) and this client may not modify it; batch not applied")"},
      {"gate refuses the default table", apply(two), nothing, [](std::string_view t) { return t != "ads"; },
       R"(Result=false; ErrorString="read-only table \"ads\": it has an owner (a writer inside the daemon, or the identities VELMARDB_TABLE_<NAME>_OWNER names) and this client may not modify it; batch not applied")"},
      {"gate allows both", apply(two), nothing, [](std::string_view) { return true; }, "Result=true", {}, 1},
  };
  for (const auto& c : cases) {
    // A new node for each case, so noted calls do not carry over to the next one.
    FakeTarget t;
    c.setUp(t);
    auto req = rovel::Rovel::New();
    c.request(*req);
    auto reply = HandleControlAs(t, *req, c.gate);
    ASSERT_NE(reply, nullptr) << c.what;
    // Attributes appear in written order, so this also fixes their order in the reply.
    EXPECT_EQ(shape(*reply), c.wantReply) << c.what;
    EXPECT_EQ(t.registered, c.wantRegistered) << c.what;
    EXPECT_EQ(t.applied.size(), c.wantApplied) << c.what;
  }
}

// The table above only counts proposals; here the ops themselves are compared after their way
// through the request's text.
TEST(HandleControlAs, AppliesTheBatchAsSent) {
  FakeTarget t;
  const Batch b = NewBatch().SetAttribute("j1", "Status", "2").DestroyRovelIn("jobs", "j2");
  auto req = rovel::Rovel::New();
  req->InsertAttrString("ControlOp", "apply");
  req->InsertAttrString("Batch", *b.Encode());
  auto reply = HandleControlAs(t, *req, {});
  EXPECT_EQ(shape(*reply), "Result=true");
  // Must hold before the first element is read.
  ASSERT_EQ(t.applied.size(), 1u);
  EXPECT_EQ(t.applied[0], b);
}

}  // namespace
}  // namespace consistent
