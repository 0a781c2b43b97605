#include "ha/consistent/consistent.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "rovel/record.h"

namespace consistent {
namespace {

TEST(Batch, EncodesOpsInOrderWithEmptyMembersLeftOut) {
  struct Case {
    const char* what;
    std::function<void(Batch&)> fill;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", [](Batch&) {}, R"({"ops":[]})"},
      {"insert then set",
       [](Batch& b) {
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
      {"bytes that are not UTF-8", [](Batch& b) { b.DestroyRovel("a\xff"); },
       "{\"ops\":[{\"k\":1,\"key\":\"a\xef\xbf\xbd\"}]}"},
  };
  for (const auto& c : cases) {
    Batch b = NewBatch();
    c.fill(b);
    auto got = b.Encode();
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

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
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ((*req)->Size(), 2u);
  EXPECT_EQ((*req)->EvaluateAttrString("ControlOp"), "apply");
  EXPECT_EQ((*req)->EvaluateAttrString("Batch"), R"({"ops":[{"k":1,"key":"k1"}]})");
}

// A reply record from old-syntax lines.
std::shared_ptr<rovel::Rovel> reply(std::map<std::string, std::string> attrs) {
  auto r = rovel::Rovel::New();
  for (const auto& [k, v] : attrs) {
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
  auto to = [](const std::string& leader) {
    return reply({{"Result", "false"}, {"Redirect", "true"}, {"LeaderAddress", leader}});
  };
  struct Case {
    const char* what;
    Replies replies;  // by address; an address not listed fails the exchange
    std::string wantErr;
    std::vector<std::string> wantAsked;
  };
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
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    std::vector<std::string> bodies;
    ControlClient cc{
        .Addr = "n0",
        .Exchange = [&](const base::ContextPtr&, const std::string& addr,
                        const rovel::Rovel& req) -> base::Result<std::shared_ptr<rovel::Rovel>> {
          asked.push_back(addr);
          bodies.push_back(req.EvaluateAttrString("Batch").value_or(""));
          auto it = c.replies.find(addr);
          if (it == c.replies.end()) return std::unexpected(base::Error::New("dial " + addr + ": refused"));
          return it->second;
        },
    };
    Batch b;
    b.NewRovel("k", "A = 1\n");
    auto st = cc.Apply(base::Context::Background(), b);
    EXPECT_EQ(st ? "" : st.error().message(), c.wantErr) << c.what;
    EXPECT_EQ(asked, c.wantAsked) << c.what;
    // Every node is sent the same request.
    for (const auto& body : bodies) EXPECT_EQ(body, R"({"ops":[{"k":0,"key":"k","v":"A = 1\n"}]})") << c.what;
  }
}

}  // namespace
}  // namespace consistent
