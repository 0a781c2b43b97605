/*
 * Checks the explain calls against a scripted client: each case names the operation and strings
 * the request must carry, and the status and body to answer with. The results show which replies
 * decode, and how cut, malformed and refused ones surface as errors.
 */
#include "rovel/dbrpc/server/explain_client.h"

#include <gtest/gtest.h>

#include "rovel/dbrpc/testing/test_conn.h"

namespace rovel::dbrpc {
namespace {

using testing::FakeClient;
using testing::idOf;
using testing::scripted;
using testing::texts;

base::ContextPtr bg() { return base::Context::Background(); }

TEST(ExplainClient, QueryExplain) {
  // The reply mixes key cases, has a null probe list and carries an unknown member, all of which
  // the decoder has to accept.
  auto e = scripted([](auto& c) { return Explain(c, bg(), "Cpus > 2"); }, op::Explain, texts({"ads", "Cpus > 2"}),
                    kStatusOK,
                    texts({R"({"native":true,"probes":null,"IndexUsable":0,"plan":"full scan","parallelism":4,)"
                           R"("shards":8,"totalAds":120,"future":{"x":1}})"}));
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_TRUE(e->Native);
  EXPECT_EQ(e->Plan, "full scan");
  EXPECT_EQ(e->Parallelism, 4);
  EXPECT_EQ(e->Shards, 8);
  EXPECT_EQ(e->TotalAds, 120);

  // A cut reply and a malformed text are the decoder's errors.
  for (std::string_view body : {std::string_view(""), std::string_view("\x05\0\0", 3)}) {
    // One body is empty and the other three bytes long; its explicit length is needed because the
    // view would otherwise end at the first zero byte.
    auto cut = scripted([](auto& c) { return ExplainTable(c, bg(), "jobs", ""); }, op::Explain, texts({"jobs", ""}),
                        kStatusOK, body);
    EXPECT_FALSE(cut.has_value());
  }
  // A number where the plan's text belongs makes the JSON library throw, and the error must carry
  // decode's prefix.
  auto bad = scripted([](auto& c) { return ExplainTable(c, bg(), "jobs", ""); }, op::Explain, texts({"jobs", ""}),
                      kStatusOK, texts({R"({"plan":3})"}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("dbrpc: explain reply: ")) << bad.error().message();

  // A refusal has its own status and a plain string as its body, so the message reaches the caller
  // without the decoder's prefix.
  std::string refusal;
  putStr(refusal, "no such table: jobs");
  auto refused = scripted([](auto& c) { return ExplainTable(c, bg(), "jobs", ""); }, op::Explain,
                          texts({"jobs", ""}), kStatusError, refusal);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "dbrpc: no such table: jobs");
}

TEST(ExplainClient, MatchExplain) {
  const std::string js =
      R"({"hasRequirements":true,"slotPredicate":"Cpus >= 2","probes":[{"attr":"Arch","op":"==","indexed":false,)"
      R"("hasSelectivity":true,"selectivity":0.25}],"indexUsable":1,"plan":"scan","parallelism":1,"shards":2,)"
      R"("totalResources":40,"evalOrder":[{"text":"Cpus >= 2","probed":false,"indexed":false,)"
      R"("hasSelectivity":true,"trueFrac":0.5,"resourceSide":true}]})";
  // The two tables and two constraints differ from each other, so a swapped argument would show in
  // the expected request.
  auto m = scripted([](auto& c) { return MatchExplain(c, bg(), "jobs", "Owner == \"alice\"", "slots", "State == 1"); },
                    op::MatchExplain, texts({"jobs", "Owner == \"alice\"", "slots", "State == 1"}), kStatusOK,
                    texts({js}));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_TRUE(m->HasRequirements);
  EXPECT_EQ(m->SlotPredicate, "Cpus >= 2");
  ASSERT_EQ(m->Probes.size(), 1u);
  EXPECT_EQ(m->Probes[0].Attr, "Arch");
  EXPECT_DOUBLE_EQ(m->Probes[0].Selectivity, 0.25);
  EXPECT_EQ(m->TotalResources, 40);
  ASSERT_EQ(m->EvalOrder.size(), 1u);
  EXPECT_TRUE(m->EvalOrder[0].ResourceSide);
  EXPECT_DOUBLE_EQ(m->EvalOrder[0].TrueFrac, 0.5);
  // The encoder's own form reads back.
  auto back = decodeMatchExplain(collections::ToJSON(*m));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->EvalOrder.size(), 1u);
  EXPECT_EQ(back->Plan, "scan");
  // Valid JSON of the wrong shape fails too: an object where a list belongs, and a list at the top
  // level.
  EXPECT_FALSE(decodeMatchExplain(R"({"probes":{}})").has_value());
  EXPECT_FALSE(decodeMatchExplain("[]").has_value());
}

}  // namespace
}  // namespace rovel::dbrpc
