/*
 * Tests the tracer and the Recorder together: spans are started under a made-up remote parent,
 * ended, and read back from a Recorder that serves as the tracer's processor. Start and end times
 * are passed in as fixed offsets from one base time, so they can be compared exactly. The last
 * test feeds the Recorder directly, without a tracer, to check which spans it keeps and how many
 * it counts as dropped.
 */
#include "server/tracing/trace.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace tracing {
namespace {

using std::chrono::milliseconds;

const WallTime kT0{std::chrono::seconds(1700000000)};

// Both ids are nonzero, so the parent is valid whatever the flags; only bit 0 of flags then
// decides whether its children record.
SpanContext remoteParent(std::uint8_t flags) {
  SpanContext c;
  c.Trace.fill(0xab);
  c.Span.fill(0xcd);
  c.Flags = flags;
  c.Remote = true;
  return c;
}

TEST(Tracer, ChildOfSampledRemoteParent) {
  auto rec = std::make_shared<Recorder>(8);
  // The injected clock stands still at 9 ms past kT0, so End(t.Now()) below gives an exact end
  // time.
  Tracer t(rec, [] { return kT0 + milliseconds(9); });
  Span s = t.Start("dbrpc.Query", remoteParent(1), kT0,
                   StartOptions{SpanKind::Server, {{"rpc.system", std::string("dbrpc")}}});
  ASSERT_TRUE(s.IsRecording());
  s.SetAttributes({{"b", std::int64_t{2}}, {"c", 1.5}});
  s.SetAttributes({{"d", true}});
  s.SetStatus(StatusCode::Error, "bad_request");
  s.End(t.Now());
  s.End(kT0 + milliseconds(20));  // a second end changes nothing
  EXPECT_FALSE(s.IsRecording());

  const auto spans = rec->Spans();
  ASSERT_EQ(spans.size(), 1u);
  const SpanData& d = spans[0];
  EXPECT_EQ(d.Name, "dbrpc.Query");
  EXPECT_EQ(d.Kind, SpanKind::Server);
  EXPECT_EQ(d.Context.Trace, remoteParent(1).Trace);
  EXPECT_EQ(d.Parent, remoteParent(1).Span);
  EXPECT_TRUE(d.ParentRemote);
  EXPECT_FALSE(d.Context.Remote);
  EXPECT_TRUE(d.Context.IsValid());
  EXPECT_NE(d.Context.Span, d.Parent);
  EXPECT_EQ(d.Start, kT0);
  EXPECT_EQ(d.End, kT0 + milliseconds(9));
  // One attribute comes from the start options and three from the two SetAttributes calls, in that
  // order.
  ASSERT_EQ(d.Attrs.size(), 4u);
  EXPECT_EQ(d.Attrs[0].Key, "rpc.system");
  EXPECT_EQ(d.Attrs[1].Key, "b");
  EXPECT_EQ(std::get<std::int64_t>(d.Attrs[1].Value), 2);
  EXPECT_EQ(std::get<double>(d.Attrs[2].Value), 1.5);
  EXPECT_EQ(std::get<bool>(d.Attrs[3].Value), true);
  EXPECT_EQ(d.Status.Code, StatusCode::Error);
  EXPECT_EQ(d.Status.Description, "bad_request");
}

TEST(Tracer, UnsampledOrInvalidParentRecordsNothing) {
  SpanContext zeroTrace = remoteParent(1);
  zeroTrace.Trace.fill(0);
  SpanContext zeroSpan = remoteParent(1);
  zeroSpan.Span.fill(0);
  // Each parent fails one condition: flags 0 and 2 leave bit 0 clear (2 sets only bit 1), and the
  // other two are sampled but have one all-zero id.
  for (const SpanContext& parent : {remoteParent(0), remoteParent(2), zeroTrace, zeroSpan}) {
    auto rec = std::make_shared<Recorder>(8);
    Tracer t(rec);
    Span s = t.Start("x", parent, kT0, {});
    EXPECT_FALSE(s.IsRecording());
    Span child = t.StartChild("y", s, kT0, SpanKind::Internal);
    EXPECT_FALSE(child.IsRecording());
    s.SetAttributes({{"a", std::int64_t{1}}});
    child.End(kT0);
    s.End(kT0);
    EXPECT_TRUE(rec->Spans().empty());
    EXPECT_EQ(rec->Dropped(), 0);
  }
}

TEST(Tracer, LocalChildSharesTheTrace) {
  auto rec = std::make_shared<Recorder>(8);
  Tracer t(rec);
  Span parent = t.Start("p", remoteParent(1), kT0, {});
  Span child = t.StartChild("c", parent, kT0 + milliseconds(1), SpanKind::Internal);
  ASSERT_TRUE(child.IsRecording());
  child.End(kT0 + milliseconds(2));
  // A child of an ended span is not recorded.
  parent.End(kT0 + milliseconds(3));
  Span late = t.StartChild("late", parent, kT0, SpanKind::Internal);
  EXPECT_FALSE(late.IsRecording());

  const auto spans = rec->Spans();
  ASSERT_EQ(spans.size(), 2u);
  // Spans are kept in the order they ended, so the child comes first and its parent is spans[1].
  EXPECT_EQ(spans[0].Name, "c");
  EXPECT_EQ(spans[0].Kind, SpanKind::Internal);
  EXPECT_EQ(spans[0].Context.Trace, spans[1].Context.Trace);
  EXPECT_EQ(spans[0].Parent, spans[1].Context.Span);
  EXPECT_FALSE(spans[0].ParentRemote);
}

TEST(Tracer, SpanIDsDifferAcrossThreads) {
  // 4 threads of 500 spans make 2000, under the capacity of 4000, so none is dropped and a
  // repeated id would show as a set smaller than 2000.
  auto rec = std::make_shared<Recorder>(4000);
  Tracer t(rec);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 500; ++j) t.Start("s", remoteParent(1), kT0, {}).End(kT0);
    });
  for (auto& th : ts) th.join();
  std::set<SpanID> ids;
  for (const auto& d : rec->Spans()) ids.insert(d.Context.Span);
  EXPECT_EQ(ids.size(), 2000u);
}

TEST(Recorder, KeepsTheNewestAndCountsTheDropped) {
  struct tc {
    std::size_t capacity;
    int ended;
    std::vector<std::string> kept;
    std::int64_t dropped;
  };
  const tc cases[] = {
      {0, 3, {}, 3},
      {1, 3, {"s2"}, 2},
      {3, 2, {"s0", "s1"}, 0},
      {3, 3, {"s0", "s1", "s2"}, 0},
      {3, 5, {"s2", "s3", "s4"}, 2},
  };
  for (const auto& c : cases) {
    Recorder r(c.capacity);
    for (int i = 0; i < c.ended; ++i) {
      SpanData d;
      d.Name = "s" + std::to_string(i);
      r.OnEnd(std::move(d));
    }
    std::vector<std::string> names;
    for (const auto& d : r.Spans()) names.push_back(d.Name);
    EXPECT_EQ(names, c.kept) << c.capacity << " " << c.ended;
    EXPECT_EQ(r.Dropped(), c.dropped) << c.capacity << " " << c.ended;
    EXPECT_EQ(r.Take().size(), c.kept.size());
    EXPECT_TRUE(r.Spans().empty());
    // Take empties the kept spans but leaves the dropped count as it was.
    EXPECT_EQ(r.Dropped(), c.dropped);
  }
}

}  // namespace
}  // namespace tracing
