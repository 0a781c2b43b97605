/*
 * Checks the JSON form of a batch, the record a create op yields, the two control requests and the
 * client's walk from member to member. Batches made with the chained builders are compared with
 * exact text, hand-written JSON is decoded into lists of ops, and one batch is taken through both
 * directions. The client tests replace the network by an Exchange function that looks up replies
 * by address and notes who was asked, so a case fixes both the final error and the order of
 * contacts. Most tests are a table of cases and one loop, with the case's name printed on failure.
 */
#include "ha/consistent/consistent.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "rovel/collections/wire/encode.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace consistent {
namespace {

// A record's attribute names in the order they were added.
std::vector<std::string> writtenNames(const rovel::Rovel& r) {
  std::vector<std::string> out;
  // A record may hold no tree; it then gives an empty list instead of a null dereference.
  if (!r.tree()) return out;
  for (const auto& a : r.tree()->Attributes) out.push_back(a->Name);
  return out;
}

// The text is compared byte for byte, so the order of members (k, key, n, v, with t after k) is
// fixed too, not just their values. The kind and the key are written even when they are 0 or
// empty; the table, name and value are dropped when empty.
TEST(Batch, EncodesOpsInOrderWithEmptyMembersLeftOut) {
  struct Case {
    const char* what;
    // Changes the batch it is handed. The builders work in place, so a case may chain them or call
    // them in separate statements, with the same effect.
    std::function<void(Batch&)> fill;
    std::string want;
  };
  // A batch without ops is written with null, not an empty list. An op in the default table has no
  // t at all, as the first op of the second case shows beside the second op, which names jobs.
  const std::vector<Case> cases = {
      {"empty", [](Batch&) {}, R"({"ops":null})"},
      {"set in the default table, then destroy in jobs",
       [](Batch& b) { b.SetAttribute("j1", "Status", "2").DestroyRovelIn("jobs", "j2"); },
       R"({"ops":[{"k":2,"key":"j1","n":"Status","v":"2"},{"k":1,"t":"jobs","key":"j2"}]})"},
      {"markup characters escaped", [](Batch& b) { b.SetAttribute("a<b>", "A", "x && y"); },
       R"({"ops":[{"k":2,"key":"a\u003cb\u003e","n":"A","v":"x \u0026\u0026 y"}]})"},
      {"insert then set",
       [](Batch& b) {
         // Record text is full of quotes and line ends, so it must come out escaped. The expected
         // text is a raw string, in which \" and \n are the two characters that appear in the
         // JSON.
         b.NewRovel("job1", "Owner = \"bob\"\nProcId = 1\n");
         b.SetAttribute("job1", "Prio", "Prio + 1");
       },
       R"({"ops":[{"k":0,"key":"job1","v":"Owner = \"bob\"\nProcId = 1\n"},)"
       R"({"k":2,"key":"job1","n":"Prio","v":"Prio + 1"}]})"},
      {"destroy has key only", [](Batch& b) { b.DestroyRovel("slot1@host7"); },
       R"({"ops":[{"k":1,"key":"slot1@host7"}]})"},
      {"empty key stays", [](Batch& b) { b.DestroyRovel(""); }, R"({"ops":[{"k":1,"key":""}]})"},
      {"set with empty value", [](Batch& b) { b.SetAttribute("k", "A", ""); },
       R"({"ops":[{"k":2,"key":"k","n":"A"}]})"},
  };
  for (const auto& c : cases) {
    Batch b = NewBatch();
    c.fill(b);
    auto got = b.Encode();
    // The assertion ends the test at once, because the comparison after it dereferences the
    // result, which holds no text on failure.
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

// Replacing bytes would write another key or value than the caller's: the
// encoder refuses instead.
TEST(Batch, EncodeRefusesTextThatIsNotUTF8) {
  struct Case {
    const char* what;
    // Held by value, so the batch outlives the temporary that the builder chain in the case list
    // starts from.
    Batch b;
    std::string wantErr;
  };
  // One bad form for each text member: a byte that UTF-8 never uses (ff), an overlong zero (c0
  // 80), an encoded surrogate (ed a0 80) and a three-byte sequence cut after two bytes (e2 82).
  // The message names the member, the op's index counted from 0 and its key. In the table case the
  // first op is good, so the index is 1. The bad byte in the key is itself shown escaped, as \xff.
  const std::vector<Case> cases = {
      {"key", NewBatch().DestroyRovel("a\xff"), "consistent: encoding batch: the key of op 0 (key \"a\\xff\") is not UTF-8"},
      {"table", NewBatch().DestroyRovel("k").DestroyRovelIn("t\xc0\x80", "k2"),
       "consistent: encoding batch: the table of op 1 (key \"k2\") is not UTF-8"},
      {"surrogate in a value", NewBatch().NewRovel("k", "A = \"\xed\xa0\x80\""),
       "consistent: encoding batch: the value of op 0 (key \"k\") is not UTF-8"},
      {"truncated sequence in a name", NewBatch().DeleteAttribute("k", "N\xe2\x82"),
       "consistent: encoding batch: the attribute name of op 0 (key \"k\") is not UTF-8"},
  };
  for (const auto& c : cases) {
    auto got = c.b.Encode();
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().message(), c.wantErr) << c.what;
  }
}

// Calls each builder once with its own key, k0 to k8, so an op that is lost, doubled or out of
// order shows up as a difference at a known place.
TEST(Batch, BuildersAppendOneOpEach) {
  Batch b = NewBatch();
  EXPECT_TRUE(b.Empty());
  b.NewRovel("k0", "A = 1")
      .DestroyRovel("k1")
      .SetAttribute("k2", "A", "3")
      .DeleteAttribute("k3", "B")
      .NewRovelIn("t4", "k4", "C = 4")
      .NewRovelWireIn("t5", "k5", "D = 5", "wire")
      .DestroyRovelIn("t6", "k6")
      .SetAttributeIn("t7", "k7", "E", "7")
      .DeleteAttributeIn("t8", "k8", "F");
  EXPECT_FALSE(b.Empty());
  // The fields are given by position: kind, table, key, attribute name, value, wire bytes. A
  // create keeps its record text in the value, and the builders without In in their name leave the
  // table empty.
  const std::vector<Op> want = {
      {OpNewRovel, "", "k0", "", "A = 1", ""},
      {OpDestroyRovel, "", "k1", "", "", ""},
      {OpSetAttribute, "", "k2", "A", "3", ""},
      {OpDeleteAttribute, "", "k3", "B", "", ""},
      {OpNewRovel, "t4", "k4", "", "C = 4", ""},
      {OpNewRovel, "t5", "k5", "", "D = 5", "wire"},
      {OpDestroyRovel, "t6", "k6", "", "", ""},
      {OpSetAttribute, "t7", "k7", "E", "7", ""},
      {OpDeleteAttribute, "t8", "k8", "F", "", ""},
  };
  EXPECT_EQ(b.Ops, want);
}

// Fixes how lenient the decoder is. Another writer may use other letter case, add members of its
// own or write null, and the batch must still be read.
TEST(DecodeBatch, ReadsWhatPeersWrite) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<Op> want;
  };
  // The w member is base64: ygE= stands for the two bytes ca 01, and the op holds the bytes. A
  // second ops member replaces the first instead of adding to it, even when its name differs in
  // case. A null kind stays 0, which is OpNewRovel. Strings with a zero byte are built with a
  // length, as the C string would end there; in the escapes case the length is 1+1+1+1+2+4 = 10,
  // the surrogate pair becoming one four-byte character.
  const std::vector<Case> cases = {
      {"null ops", R"({"ops":null})", {}},
      {"no ops", R"({})", {}},
      {"null document", "null", {}},
      {"empty list", R"({"ops":[]})", {}},
      {"every member", R"({"ops":[{"k":0,"t":"ads","key":"k","n":"N","v":"A = 1","w":"ygE="}]})",
       {{OpNewRovel, "ads", "k", "N", "A = 1", std::string("\xca\x01", 2)}}},
      {"names in any case", R"({"OPS":[{"K":2,"T":"jobs","Key":"j1","N":"Status","V":"2"}]})",
       {{OpSetAttribute, "jobs", "j1", "Status", "2", ""}}},
      {"unknown members ignored, nested too",
       R"({"x":{"ops":[1,{"k":3}]},"ops":[{"k":1,"key":"a","extra":[[{"k":2}],null,true,1.5,-3,"s"]}],"y":[]})",
       {{OpDestroyRovel, "", "a", "", "", ""}}},
      {"null members keep their zero value", R"({"ops":[{"k":null,"t":null,"key":"a","w":null}]})",
       {{OpNewRovel, "", "a", "", "", ""}}},
      {"a null op is an empty op", R"({"ops":[null,{"k":1,"key":"b"}]})",
       {{}, {OpDestroyRovel, "", "b", "", "", ""}}},
      {"the last ops wins", R"({"ops":[{"k":1,"key":"a"}],"Ops":[{"k":1,"key":"b"}]})",
       {{OpDestroyRovel, "", "b", "", "", ""}}},
      {"kinds beyond the four decode", R"({"ops":[{"k":255,"key":"a"}]})", {{static_cast<OpKind>(255), "", "a", "", "", ""}}},
      {"escapes", R"({"ops":[{"k":1,"key":"\u003c\u0000\n\"\u00e9\ud83d\ude00"}]})",
       {{OpDestroyRovel, "", std::string("<\0\n\"\xc3\xa9\xf0\x9f\x98\x80", 10), "", "", ""}}},
      {"white space", " { \"ops\" : [ { \"k\" : 1 , \"key\" : \"a\" } ] } \n", {{OpDestroyRovel, "", "a", "", "", ""}}},
  };
  for (const auto& c : cases) {
    auto got = DecodeBatch(c.text);
    // Prints the decoder's message as well, since a case that fails here was expected to be
    // readable.
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
    EXPECT_EQ(got->Ops, c.want) << c.what;
  }
}

// A batch is refused whole: one bad op, as in the case of an object followed by the number 7,
// leaves no partial batch to apply.
TEST(DecodeBatch, RefusesWhatIsNotABatch) {
  struct Case {
    const char* what;
    std::string text;
    std::string wantIn;  // part of the text after the common prefix
  };
  // A kind must be written as an integer from 0 to 255, so 256, -1, "1" and 1.0 are all refused,
  // the last although its value is whole. Kinds within the range but unknown pass here and are
  // turned down by the control command. Members are reported by their lower-case names, so a bad T
  // is called t. An ignored member is still parsed: 100 nested lists in x break the limit of 64
  // levels though nothing in x is kept.
  const std::vector<Case> cases = {
      {"not JSON", "ops: [k1]", "syntax error"},
      {"empty text", "", "syntax error"},
      {"ops not a list", R"({"ops":{"k":1}})", "member ops: cannot read a object as a list of ops"},
      {"ops a string", R"({"ops":"x"})", "member ops: cannot read a string as a list of ops"},
      {"a list at the top", R"([{"k":1}])", "cannot read a array as a batch"},
      {"an op that is a number", R"({"ops":[{"k":1,"key":"a"},7]})", "op 1: cannot read a number as an op"},
      {"kind a string", R"({"ops":[{"k":"1","key":"a"}]})", "op 0 member k: not an operation kind"},
      {"kind too large", R"({"ops":[{"k":256,"key":"a"}]})", "op 0 member k: not an operation kind"},
      {"kind negative", R"({"ops":[{"k":-1,"key":"a"}]})", "op 0 member k: not an operation kind"},
      {"kind with a fraction", R"({"ops":[{"k":1.0,"key":"a"}]})", "op 0 member k: not an operation kind"},
      {"key a number", R"({"ops":[{"k":1,"key":5}]})", "op 0 member key: cannot read a number as a string"},
      {"table a list", R"({"ops":[{"k":1,"T":[]}]})", "op 0 member t: cannot read a array as a string"},
      {"wire not base64", R"({"ops":[{"k":0,"key":"a","w":"yg="}]})", "op 0 member w: illegal base64 data"},
      {"text after the object", R"({"ops":null} x)", "syntax error"},
      {"cut short", R"({"ops":[{"k":1,"key":"a"})", "syntax error"},
      {"not UTF-8", "{\"ops\":[{\"k\":1,\"key\":\"a\xff\"}]}", "syntax error"},
      {"deep nesting in an ignored member", "{\"x\":" + std::string(100, '[') + std::string(100, ']') + "}",
       "nesting deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    auto got = DecodeBatch(c.text);
    ASSERT_FALSE(got.has_value()) << c.what;
    const std::string& msg = got.error().message();
    // The prefix is checked in full, the rest only by a fragment, because the details of a syntax
    // error come from the JSON parser and include positions.
    EXPECT_TRUE(msg.starts_with("consistent: decoding batch: ")) << c.what << ": " << msg;
    EXPECT_NE(msg.find(c.wantIn), std::string::npos) << c.what << ": " << msg;
  }
}

TEST(DecodeBatch, RefusesTooManyOps) {
  std::string text = "{\"ops\":[";
  // Runs up to and including the limit, so the list has one op too many: with a limit of 2 it
  // would be {},{},{}. The first element has no comma before it.
  for (size_t i = 0; i <= kMaxBatchOps; ++i) text.append(i ? ",{}" : "{}");
  text.append("]}");
  auto got = DecodeBatch(text);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "consistent: decoding batch: more than 1048576 ops");
}

// Uses text that is easy to damage: a zero byte, quotes, a backslash, control characters, the line
// separators U+2028 and U+2029, and a four-byte character. The wire bytes are not UTF-8, which is
// allowed because they travel as base64.
TEST(Batch, EncodeThenDecodeGivesTheSameBatch) {
  Batch b = NewBatch();
  b.NewRovel("plain", "A = 1\nB = \"x\"")
      .NewRovelWireIn("ads", std::string("\0sys", 4), "", std::string("\x00\xff\x01\x80", 4))
      .SetAttributeIn("t\"q\\", "k\t\r\b\f\x01", "N\xe2\x80\xa8", "\"\xe2\x80\xa9\"")
      .DeleteAttributeIn("jobs", "<&>", "\xf0\x9f\x98\x80")
      .DestroyRovel("");
  // Pushed by hand, since no builder makes an op of another kind. Neither direction may reject or
  // change the number.
  b.Ops.push_back({static_cast<OpKind>(200), "", "odd", "", "", ""});
  auto text = b.Encode();
  ASSERT_TRUE(text.has_value()) << text.error().message();
  auto back = DecodeBatch(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, b);
  // Encoding the decoded batch must give the same bytes again, so the text form of a batch is
  // stable and does not depend on whether it was built or read.
  auto again = back->Encode();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *text);
}

TEST(Op, RecordOfACreate) {
  auto tree = rovel::ParseOld("Owner = \"alice\"\nProcId = 3");
  ASSERT_TRUE(tree.has_value());
  // The wire form says alice while the texts in the cases say bob, so the owner found later tells
  // which of the two the record was made from.
  std::string wire;
  ASSERT_TRUE(rovel::wire::EncodeInline(wire, (*tree)->AST().get()).has_value());

  struct Case {
    const char* what;
    Op op;
    std::string wantErrPrefix;  // empty: success
    std::string wantOwner;
  };
  // When wire bytes are present they alone count. Damaged bytes are an error even beside good
  // text; falling back to the text would hide the damage.
  const std::vector<Case> cases = {
      {"old text", {OpNewRovel, "", "k", "", "Owner = \"bob\"", ""}, "", "bob"},
      {"wire", {OpNewRovel, "", "k", "", "", wire}, "", "alice"},
      {"wire wins over text", {OpNewRovel, "", "k", "", "Owner = \"bob\"", wire}, "", "alice"},
      {"bad wire with good text", {OpNewRovel, "", "k", "", "Owner = \"bob\"", "\x01\x02garbage"},
       "decoding wire record: ", ""},
      {"bad text", {OpNewRovel, "", "k", "", "Owner = = =", ""}, "?", ""},
  };
  for (const auto& c : cases) {
    auto got = c.op.ad();
    if (c.wantErrPrefix.empty()) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
      EXPECT_EQ((*got)->EvaluateAttrString("Owner"), c.wantOwner) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      // A question mark accepts any error, as the wording for bad record text is not fixed here.
      if (c.wantErrPrefix != "?") {
        EXPECT_TRUE(got.error().message().starts_with(c.wantErrPrefix)) << c.what << ": " << got.error().message();
      }
    }
  }
}

// The order of the attributes is checked as well as their values, so adding or moving one in the
// request makes this test fail.
TEST(BuildRegisterRequest, ControlOpPeerIDPeerAddress) {
  auto req = BuildRegisterRequest("n2", "submit02.example.org:9618");
  EXPECT_EQ(writtenNames(*req), (std::vector<std::string>{"ControlOp", "PeerID", "PeerAddress"}));
  EXPECT_EQ(req->EvaluateAttrString("ControlOp"), "register");
  EXPECT_EQ(req->EvaluateAttrString("PeerID"), "n2");
  EXPECT_EQ(req->EvaluateAttrString("PeerAddress"), "submit02.example.org:9618");
}

// Fixes the places of the two rarer members: t directly after k, and w last, after the value.
TEST(Batch, EncodesTableAndWireWhenSet) {
  Batch b;
  b.NewRovel("k", "A = 1\n");
  // The shell never sets these; other writers do.
  b.Ops.front().Table = "ads";
  b.Ops.front().Wire = std::string("\xca\x01", 2);
  EXPECT_EQ(*b.Encode(), R"({"ops":[{"k":0,"t":"ads","key":"k","v":"A = 1\n","w":"ygE="}]})");
}

TEST(BuildApplyRequest, ControlOpAndBatch) {
  Batch b;
  b.DestroyRovel("k1");
  auto req = BuildApplyRequest(b);
  // Unlike the register request, this one comes as a result that may hold an error. Hence the
  // check, and the two dereferences below: one for the result, one for the pointer in it.
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(writtenNames(**req), (std::vector<std::string>{"ControlOp", "Batch"}));
  EXPECT_EQ((*req)->EvaluateAttrString("ControlOp"), "apply");
  EXPECT_EQ((*req)->EvaluateAttrString("Batch"), R"({"ops":[{"k":1,"key":"k1"}]})");
}

// A reply record from old-syntax lines.
std::shared_ptr<rovel::Rovel> reply(std::map<std::string, std::string> attrs) {
  auto r = rovel::Rovel::New();
  // The map is sorted by name, so Result, Redirect and LeaderAddress are inserted as
  // LeaderAddress, Redirect, Result. Replies made here do not have the attribute order of a real
  // server.
  for (const auto& [k, v] : attrs) {
    // The words true and false become booleans, as in the replies of HandleControlAs; other values
    // become strings. A record with a number in it has to be built by hand.
    if (v == "true" || v == "false") {
      r->InsertAttrBool(k, v == "true");
    } else {
      r->InsertAttrString(k, v);
    }
  }
  return r;
}

TEST(ControlClient, FollowsRedirects) {
  using Replies = std::map<std::string, std::shared_ptr<rovel::Rovel>>;
  const auto ok = reply({{"Result", "true"}});
  // A redirect as a follower sends it, but without LeaderID, which the client can do without.
  auto to = [](const std::string& leader) {
    return reply({{"Result", "false"}, {"Redirect", "true"}, {"LeaderAddress", leader}});
  };
  struct Case {
    const char* what;
    Replies replies;  // by address; an address not listed fails the exchange
    std::string wantErr;
    // Holds repeats too, so an attempt too many or too few fails the case even when the final
    // error is right.
    std::vector<std::string> wantAsked;
  };
  // One call makes at most six exchanges here: the first and five redirects. With n0 to n5 the
  // sixth node answers and the call succeeds; when n5 redirects as well, the call ends and n6 is
  // never asked. A ring of two nodes uses up the same six. A redirect to the node that just
  // answered, or to an empty address, ends the call at once.
  const std::vector<Case> cases = {
      {"leader at once", {{"n0", ok}}, "", {"n0"}},
      {"one redirect", {{"n0", to("n1")}, {"n1", ok}}, "", {"n0", "n1"}},
      {"five redirects",
       {{"n0", to("n1")}, {"n1", to("n2")}, {"n2", to("n3")}, {"n3", to("n4")}, {"n4", to("n5")}, {"n5", ok}},
       "",
       {"n0", "n1", "n2", "n3", "n4", "n5"}},
      {"six redirects",
       {{"n0", to("n1")},
        {"n1", to("n2")},
        {"n2", to("n3")},
        {"n3", to("n4")},
        {"n4", to("n5")},
        {"n5", to("n6")},
        {"n6", ok}},
       "consistent: too many leader redirects",
       {"n0", "n1", "n2", "n3", "n4", "n5"}},
      {"a ring never settles",
       {{"n0", to("n1")}, {"n1", to("n0")}},
       "consistent: too many leader redirects",
       {"n0", "n1", "n0", "n1", "n0", "n1"}},
      {"names itself", {{"n0", to("n0")}}, "consistent: redirected but no leader address available", {"n0"}},
      {"no address", {{"n0", to("")}}, "consistent: redirected but no leader address available", {"n0"}},
      {"refused",
       {{"n0", reply({{"Result", "false"}, {"ErrorString", "read-only table \"jobs\""}})}},
       "consistent: read-only table \"jobs\"",
       {"n0"}},
      {"refused without a word", {{"n0", reply({})}}, "consistent: ", {"n0"}},
      {"exchange fails", {}, "dial n0: refused", {"n0"}},
      {"an error text that is not a string", {{"n0", [] {
          auto r = rovel::Rovel::New();
          r->InsertAttrBool("Result", false);
          // A number instead of text. It reads as missing, so the error is the bare prefix.
          r->InsertAttr("ErrorString", 5);
          return r;
        }()}}, "consistent: ", {"n0"}},
      {"redirect to a follower that knows no leader",
       {{"n0", to("n1")}, {"n1", reply({{"Result", "false"}, {"Redirect", "true"}, {"LeaderAddress", ""}})}},
       "consistent: redirected but no leader address available",
       {"n0", "n1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    std::vector<std::string> bodies;
    ControlClient cc{
        .Addr = "n0",
        .Exchange = [&](const base::ContextPtr&, const std::string& addr,
                        const rovel::Rovel& req) -> base::Result<std::shared_ptr<rovel::Rovel>> {
          asked.push_back(addr);
          // A request without the attribute gives an empty body, which then fails the comparison
          // below.
          bodies.push_back(req.EvaluateAttrString("Batch").value_or(""));
          auto it = c.replies.find(addr);
          // The client must hand this error on unchanged, without its own prefix.
          if (it == c.replies.end()) return std::unexpected(base::Error::New("dial " + addr + ": refused"));
          return it->second;
        },
    };
    Batch b;
    b.NewRovel("k", "A = 1\n");
    auto st = cc.Apply(base::Context::Background(), b);
    // Success counts as an empty message, so an unexpected error is printed in the failure.
    EXPECT_EQ(st ? "" : st.error().message(), c.wantErr) << c.what;
    EXPECT_EQ(asked, c.wantAsked) << c.what;
    // Every node is sent the same request.
    for (const auto& body : bodies) EXPECT_EQ(body, R"({"ops":[{"k":0,"key":"k","v":"A = 1\n"}]})") << c.what;
  }
}

// With other members known, one that cannot be reached (a stopped leader
// that never finishes the handshake) or knows no leader costs one attempt:
// the next member is asked, each at most once; an error that is not
// unreachability ends the call as before.
TEST(ControlClient, AsksTheOtherMembers) {
  using Replies = std::map<std::string, std::shared_ptr<rovel::Rovel>>;
  const auto ok = reply({{"Result", "true"}});
  // Redirects without naming anyone, as a follower does while no leader is known.
  const auto noLeader = reply({{"Result", "false"}, {"Redirect", "true"}, {"LeaderAddress", ""}});
  auto to = [](const std::string& leader) {
    return reply({{"Result", "false"}, {"Redirect", "true"}, {"LeaderAddress", leader}});
  };
  struct Case {
    const char* what;
    Replies replies;  // by address; an address not listed is unreachable
    std::vector<std::string> others;
    std::string wantErr;
    std::vector<std::string> wantAsked;
  };
  // In the second case n0 points to n2, which is unreachable, so the list is taken up at n1. In
  // the third, n2 is reached through a redirect although it is not in the list. An address already
  // asked is skipped, as with n0 in the fifth case. When nobody can be reached, the error of the
  // last member asked is returned.
  const std::vector<Case> cases = {
      {"first unreachable", {{"n1", ok}}, {"n1", "n2"}, "", {"n0", "n1"}},
      {"redirect to a hung leader", {{"n0", to("n2")}, {"n1", ok}}, {"n1", "n2"}, "", {"n0", "n2", "n1"}},
      {"no leader known, the next one knows", {{"n0", noLeader}, {"n1", to("n2")}, {"n2", ok}}, {"n1"}, "",
       {"n0", "n1", "n2"}},
      {"every member unreachable", {}, {"n1", "n2"}, "n2: unreachable", {"n0", "n1", "n2"}},
      {"the first again among the others", {}, {"n0", "n1"}, "n1: unreachable", {"n0", "n1"}},
      {"no other member", {}, {}, "n0: unreachable", {"n0"}},
      {"a refusal is final", {{"n0", reply({{"Result", "false"}, {"ErrorString", "read-only table"}})}, {"n1", ok}},
       {"n1"}, "consistent: read-only table", {"n0"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    ControlClient cc{
        .Addr = "n0",
        .Exchange = [&](const base::ContextPtr&, const std::string& addr,
                        const rovel::Rovel&) -> base::Result<std::shared_ptr<rovel::Rovel>> {
          asked.push_back(addr);
          auto it = c.replies.find(addr);
          // The cause is what counts: an error carrying ErrUnreachable sends the client on to the
          // next member.
          if (it == c.replies.end())
            return std::unexpected(base::Error::WithCauses(addr + ": unreachable", {ErrUnreachable}));
          return it->second;
        },
        .Others = c.others,
    };
    Batch b;
    b.NewRovel("k", "A = 1\n");
    auto st = cc.Apply(base::Context::Background(), b);
    EXPECT_EQ(st ? "" : st.error().message(), c.wantErr) << c.what;
    EXPECT_EQ(asked, c.wantAsked) << c.what;
  }
}

TEST(ControlClient, RegisterSendsTheRegisterRequest) {
  std::vector<std::string> ops;
  ControlClient cc{
      .Addr = "n0",
      .Exchange = [&](const base::ContextPtr&, const std::string& addr,
                      const rovel::Rovel& req) -> base::Result<std::shared_ptr<rovel::Rovel>> {
        // Address and attributes go into one string, so a single comparison covers who was asked
        // and what was sent.
        ops.push_back(addr + " " + req.EvaluateAttrString("ControlOp").value_or("") + " " +
                      req.EvaluateAttrString("PeerID").value_or("") + " " +
                      req.EvaluateAttrString("PeerAddress").value_or(""));
        // Registration follows a redirect just as a batch does, and n1 must get the same request
        // as n0.
        if (addr == "n0") return reply({{"Result", "false"}, {"Redirect", "true"}, {"LeaderAddress", "n1"}});
        return reply({{"Result", "true"}});
      },
  };
  ASSERT_TRUE(cc.Register(base::Context::Background(), "n3", "submit03.example.org:9618").has_value());
  EXPECT_EQ(ops, (std::vector<std::string>{"n0 register n3 submit03.example.org:9618",
                                           "n1 register n3 submit03.example.org:9618"}));
}

}  // namespace
}  // namespace consistent
