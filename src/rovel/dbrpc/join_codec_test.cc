/*
 * Pins the wire form of a join plan and the choice of operation that carries it. Hand-built
 * requests go through appendJoinPlan, are compared with fixed hex, and are read back with
 * readJoinRequest under the same layout byte. Broken bounds, cut frames and odd list counts are
 * then fed to the reader to show what it refuses. The last test drives joinSend against fake
 * clients with different feature lists and checks where joinFrameOp puts the bytes around the
 * plan. The helpers build fresh values, so the tests share no state.
 */
#include "rovel/dbrpc/join_codec.h"

#include <gtest/gtest.h>

#include <future>

#include "rovel/dbrpc/client/join_client.h"
#include "rovel/dbrpc/testing/test_conn.h"

namespace rovel::dbrpc {
namespace {

// Takes two digits at a time, so a trailing odd digit is dropped; a pair that does not start with
// a hex digit makes std::stoi throw.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// A projection of nullopt means none was asked for; on the wire it is a list count of zero.
db::JoinSide side(std::string t, std::string a, std::string c = "",
                  std::optional<std::vector<std::string>> p = std::nullopt) {
  return db::JoinSide{std::move(t), std::move(a), std::move(c), std::move(p)};
}

// Sets a different value in most limits, so that two swapped fields would show in the golden
// bytes: 05, then 64 (100), then 07.
JoinRequest twoTables() {
  JoinRequest r;
  r.Spec.Kind = db::JoinLeft;
  r.Spec.Limit = 5;
  r.Limits.MaxHashRows = 100;
  r.Limits.MaxHashBytes = 1 << 20;  // does not travel
  r.Limits.MaxRows = 7;
  r.Spec.Left = side("jobs", "j", "Mem > 1", std::vector<std::string>{"Owner"});
  r.Spec.Right = side("machines", "m");
  r.Spec.Post = {"m.Cpus > 1"};
  r.Spec.Equi = {{"j.Host", "Name"}};
  return r;
}

// Fills the second side and the condition with values the chain form must drop, so a writer that
// leaked them would break the golden bytes. With bands, the second step is the one that has a
// band, and the first writes an empty band list.
JoinRequest chainOf(bool bands) {
  JoinRequest r;
  r.Spec.Kind = db::JoinSemi;  // a chain's kind lives in its steps
  r.Spec.Left = side("a", "a");
  r.Spec.Right = side("ignored", "x");  // the chain form carries no second side
  r.Spec.Cond = {"ignored"};
  db::JoinStep s1{db::JoinInner, side("b", "b"), {}, {{"a.K", "K"}}, {}};
  r.Spec.Steps.push_back(s1);
  if (bands) {
    db::JoinStep s2{db::JoinLeft, side("c", "c", "", std::vector<std::string>{"X"}), {"c.X != 0"}, {},
                    {db::JoinBand{"T", "a.T", "", true, false}}};
    r.Spec.Steps.push_back(s2);
  }
  return r;
}

// The four plan shapes, byte for byte.
TEST(JoinPlan, GoldenBytesOfTheFourShapes) {
  JoinRequest banded = twoTables();
  // The two booleans travel as one flags byte, the first as bit 0 and the second as bit 1: false,
  // true ends this plan in 02, while true, false in the chain with bands ends it in 01.
  banded.Spec.Band = {db::JoinBand{"T", "j.T - 5", "j.T + 5", false, true}};
  struct tc {
    const char* name;
    JoinRequest req;
    uint8_t layout;
    const char* hex;
  } cases[] = {
      {"two tables", twoTables(), 0,
       "0105000000640000000000000007000000040000006a6f6273010000006a070000004d656d203e203101000000050000004f776e6572"
       "080000006d616368696e6573010000006d000000000000000000000000010000000a0000006d2e43707573203e203101000000060000"
       "006a2e486f7374040000004e616d65"},
      {"chain", chainOf(false), 1,
       "03000000000000000000000000000000000100000061010000006100000000000000000000000001000000000100000062010000006200"
       "00000000000000000000000100000003000000612e4b010000004b"},
      {"two tables with bands", banded, 2,
       "0105000000640000000000000007000000040000006a6f6273010000006a070000004d656d203e203101000000050000004f776e6572"
       "080000006d616368696e6573010000006d000000000000000000000000010000000a0000006d2e43707573203e203101000000060000"
       "006a2e486f7374040000004e616d65010000000100000054070000006a2e54202d2035070000006a2e54202b203502"},
      {"chain with bands", chainOf(true), 3,
       "03000000000000000000000000000000000100000061010000006100000000000000000000000002000000000100000062010000006200"
       "00000000000000000000000100000003000000612e4b010000004b00000000010100000063010000006300000000010000000100000058"
       "0100000008000000632e5820213d20300000000001000000010000005403000000612e540000000001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinLayoutOf(c.req.Spec), c.layout) << c.name;
    std::string buf;
    appendJoinPlan(buf, c.layout, c.req);
    EXPECT_EQ(buf, unhex(c.hex)) << c.name;
    reader r(buf);
    auto got = readJoinRequest(r, c.layout);
    ASSERT_TRUE(got.has_value()) << c.name;
    // Nothing may be left over, or fields that follow the plan in a frame would be read from the
    // wrong place.
    EXPECT_EQ(r.remaining(), 0u) << c.name;
    // twoTables sets this limit to 1 << 20, so zero here shows that it stayed behind.
    EXPECT_EQ(got->Limits.MaxHashBytes, 0) << c.name;
    const bool chain = (c.layout & 1) != 0;
    // The chain's kind byte is written (03 in the golden bytes) but not taken back: the reader
    // leaves JoinInner and the steps tell their own kinds.
    EXPECT_EQ(got->Spec.Kind, chain ? db::JoinInner : c.req.Spec.Kind) << c.name;
    EXPECT_EQ(got->Spec.Steps.size(), chain ? c.req.Spec.Steps.size() : 0u) << c.name;
    EXPECT_EQ(got->Spec.Left.Project, c.req.Spec.Left.Project) << c.name;
    if (chain) {
      EXPECT_TRUE(got->Spec.Right.Table.empty()) << c.name;
      EXPECT_TRUE(got->Spec.Cond.empty()) << c.name;
      EXPECT_EQ(got->Spec.Steps.back().Band.size(), c.req.Spec.Steps.back().Band.size()) << c.name;
    } else {
      EXPECT_EQ(got->Spec.Equi.size(), 1u);
      EXPECT_EQ(got->Spec.Band.size(), c.req.Spec.Band.size()) << c.name;
    }
    // Every cut of the plan is refused, never read as a shorter plan.
    for (size_t cut = 0; cut < buf.size(); ++cut) {
      // The shorter view still points into buf, which outlives the reader. Cut 0 covers the empty
      // frame.
      reader short_(std::string_view(buf).substr(0, cut));
      EXPECT_FALSE(readJoinRequest(short_, c.layout).has_value()) << c.name << " cut at " << cut;
    }
  }
}

TEST(JoinPlan, ReaderBounds) {
  auto withBands = [](size_t n, uint8_t flags) {
    JoinRequest r = twoTables();
    for (size_t i = 0; i < n; ++i) r.Spec.Band.push_back(db::JoinBand{"T", "1", "2", false, false});
    std::string buf;
    appendJoinPlan(buf, 2, r);
    // Under layout 2 the band list ends the plan and the flags byte ends a band, so the last byte
    // is the last band's flags. With no bands that byte belongs to the zero count and must stay as
    // it is.
    if (n > 0) buf.back() = static_cast<char>(flags);
    return buf;
  };
  auto steps = [](size_t n) {
    JoinRequest r = chainOf(false);
    r.Spec.Steps.assign(n, r.Spec.Steps.front());
    std::string buf;
    appendJoinPlan(buf, 1, r);
    return buf;
  };
  // Limits are tried from both sides: 16 bands pass and 17 fail, flags 3 pass and 4 fail.
  struct tc {
    const char* name;
    std::string plan;
    uint8_t layout;
    bool ok;
  } cases[] = {
      {"no bands under layout 2", withBands(0, 0), 2, true},
      {"16 bands", withBands(16, 0), 2, true},
      {"17 bands", withBands(17, 0), 2, false},
      {"open at both ends", withBands(1, 3), 2, true},
      {"open flags 4", withBands(1, 4), 2, false},
      {"15 steps", steps(15), 1, true},
      {"16 steps", steps(16), 1, false},
      {"no steps", steps(0), 1, false},
  };
  for (const auto& c : cases) {
    reader r(c.plan);
    auto got = readJoinRequest(r, c.layout);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got && std::string_view(c.name) == "open at both ends") {
      EXPECT_TRUE(got->Spec.Band[0].LoOpen && got->Spec.Band[0].HiOpen);
    }
  }
  // A negative list count is an empty list; a count the bytes cannot hold is
  // a short frame, not a shorter list.
  std::string neg;
  putU8(neg, 0);
  // Stands for the four i32 fields that follow the kind byte, making a fixed head of 17 bytes.
  for (int i = 0; i < 4; ++i) putI32(neg, 0);
  putStr(neg, "t");
  putStr(neg, "a");
  putStr(neg, "");
  putI32(neg, -5);  // projection
  // Copied while the -5 is still the last thing written; the oversized case below is cut from this
  // prefix.
  std::string rest = neg;
  putStr(neg, "u");
  putStr(neg, "b");
  putStr(neg, "");
  putI32(neg, 0);
  putI32(neg, -1);  // cond
  putI32(neg, 0);   // post
  putI32(neg, -2);  // equi
  reader r(neg);
  auto got = readJoinRequest(r, 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->Spec.Left.Project.has_value());
  EXPECT_TRUE(got->Spec.Cond.empty());
  putI32(rest, 0);
  // Drops the zero just added and the -5 before it, four bytes each. Of 39 bytes 31 remain, ending
  // right before the projection count, so the next i32 takes its place.
  std::string huge = rest.substr(0, rest.size() - 8);
  putI32(huge, 0x10000000);  // projection of 268 million names in a few bytes
  putStr(huge, "x");
  reader hr(huge);
  EXPECT_FALSE(readJoinRequest(hr, 0).has_value());
  // The reader itself must have run short, which tells this refusal from one for a broken bound.
  EXPECT_TRUE(hr.failed());
  // Values above the signed 32-bit range do not survive.
  JoinRequest big = twoTables();
  // The value is 4294967299, that is 2^32 + 3; its low 32 bits are 3.
  big.Spec.Limit = int64_t{1} << 32 | 3;
  std::string buf;
  appendJoinPlan(buf, 0, big);
  reader br(buf);
  auto back = readJoinRequest(br, 0);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Spec.Limit, 3);
}

TEST(JoinPlan, OperationAndLayoutChoice) {
  // Passing nullopt leaves the option out altogether, so the client knows nothing of its peer,
  // which differs from a peer known to lack a feature.
  auto client = [](std::optional<std::vector<Feature>> f) {
    std::vector<Client::Option> opts;
    if (f) opts.push_back(Client::WithPeerSessionAttrs(sessionAttrsFor(*f)));
    return std::make_unique<testing::FakeClient>(std::move(opts));
  };
  std::vector<Feature> all = ServerFeatures();
  std::vector<Feature> noBand;
  for (const auto& f : all)
    if (f != "joinband") noBand.push_back(f);
  JoinRequest banded = twoTables();
  banded.Spec.Band = {db::JoinBand{"T", "1", "", false, false}};
  JoinRequest topBandChain = chainOf(false);
  // The bands sit on the spec itself and not on a step; that alone must still pick the band
  // operation and layout 3.
  topBandChain.Spec.Band = banded.Spec.Band;
  auto rows = [](const Client& c, const JoinRequest& r) {
    return joinSend(c, op::Join, op::JoinChain, op::JoinBand, "join", "joinchain", r, ErrNoServerJoin);
  };
  {
    auto fc = client(all);
    struct tc {
      JoinRequest req;
      op want;
      uint8_t layout;
    } cases[] = {{twoTables(), op::Join, 0}, {chainOf(false), op::JoinChain, 1}, {banded, op::JoinBand, 2},
                 {chainOf(true), op::JoinBand, 3}, {topBandChain, op::JoinBand, 3}};
    for (const auto& c : cases) {
      auto got = rows(*fc->c, c.req);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->Op, c.want);
      EXPECT_EQ(got->Layout, c.layout);
    }
  }
  {
    auto fc = client(noBand);
    // The peer does offer plain joins, yet the request has to fail rather than go out with its
    // bands dropped.
    auto got = rows(*fc->c, banded);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrNoJoinBand));
    EXPECT_EQ(got.error().message(), ErrNoJoinBand.message());
  }
  {
    auto fc = client(std::nullopt);
    auto got = rows(*fc->c, twoTables());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrNoServerJoin));
    // One error must match both causes, so a caller can test for a missing join or for missing
    // peer attributes.
    EXPECT_TRUE(base::Is(got.error(), ErrNoPeerAttrs));
    EXPECT_NE(got.error().message().find("lacks \"join\" from one it was never told about"), std::string::npos)
        << got.error().message();
  }
  // The band operations lead with the layout byte; the statistics byte ends the frame.
  FrameFn f = joinFrameOp(op::JoinBand, 2, banded, std::nullopt, true);
  std::string frame = f(9);
  EXPECT_EQ(static_cast<uint8_t>(frame[8]), static_cast<uint8_t>(op::JoinBand));
  EXPECT_EQ(frame[9], 2);
  EXPECT_EQ(frame.back(), 1);
  std::string plain = joinFrameOp(op::Join, 0, twoTables(), std::nullopt, false)(9);
  std::string plan;
  appendJoinPlan(plan, 0, twoTables());
  // A plain join has neither a layout byte before the plan nor a statistics byte after it, so what
  // follows the head equals the plan exactly.
  EXPECT_EQ(plain.substr(kReqHeadLen), plan);
}

}  // namespace
}  // namespace rovel::dbrpc
