// Request spans of a real protocol server serving an in-memory table.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>

#include "rovel/dbrpc/testing/read_test_util.h"
#include "server/tracing/request_span.h"

namespace tracing {
namespace {

namespace rpc = rovel::dbrpc;

// Records the ended spans and wakes a waiter for request spans.
class waitingRecorder final : public SpanProcessor {
 public:
  Recorder rec{64};
  void OnEnd(SpanData span) override {
    // Read before the span is moved away on the next line.
    const bool request = span.Kind == SpanKind::Server;
    // Stored before the count goes up, so a waiter that wakes finds the span already in rec.
    rec.OnEnd(std::move(span));
    std::lock_guard lock(mu_);
    if (request) ++ended_;
    cv_.notify_all();
  }
  // The count is cumulative since construction, so waiting for a second request takes n = 2. The
  // predicate is checked before sleeping, so a span that ended earlier is not missed; after 60
  // seconds without enough spans the result is false.
  bool waitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_ >= n; });
  }

 private:
  std::mutex mu_;  // guards ended_
  std::condition_variable cv_;
  int ended_ = 0;  // request spans
};

// Null when the key is absent. The pointer leads into s.Attrs and is good only while s lives
// unchanged.
const Attribute* find(const SpanData& s, std::string_view key) {
  auto it = std::find_if(s.Attrs.begin(), s.Attrs.end(), [&](const Attribute& a) { return a.Key == key; });
  return it == s.Attrs.end() ? nullptr : &*it;
}

TEST(RequestSpanServer, SampledQueryGetsARequestSpanAndUnsampledNone) {
  rpc::testing::ReadServer s;
  s.add("jobs");
  s.put("j1", "[ n = 1 ]", "jobs");
  s.put("j2", "[ n = 2 ]", "jobs");
  auto proc = std::make_shared<waitingRecorder>();
  auto tracer = std::make_shared<Tracer>(proc);
  // Atomic because the hook counts on the serving side while the test thread reads.
  std::atomic<int> untraced{0};
  rpc::ServeOptions opts;
  opts.Peer = "alice@submit01.example.org";
  opts.TraceRequest = [hook = requestHook(tracer), &untraced](const base::ContextPtr& ctx,
                                                              const rpc::TracedRequest& tr) {
    // Wraps the real hook: an empty finisher converts to false, which is how an unsampled request
    // is recognized.
    auto f = hook(ctx, tr);
    if (!f) untraced.fetch_add(1);
    return f;
  };

  auto client = rpc::testing::connectTo(s.server, s.serving, opts);
  // A raw read of jobs carrying the trace context tc, sampled or not.
  auto rawQuery = [&](std::string_view constraint, const rpc::TraceContext& tc, rpc::op o = rpc::op::QueryRaw) {
    return client->streamCtx(base::Context::Background(), [&](uint64_t id) {
      std::string f = rpc::req(id, o);
      rpc::putStr(f, "jobs");
      rpc::putI32(f, 0);
      rpc::putStr(f, constraint);
      // The trace context goes behind the request's own fields.
      rpc::appendTraceExt(f, tc);
      return f;
    });
  };

  // Flags keeps its default here, and the hook treats the request as not sampled.
  rpc::TraceContext unsampled;
  unsampled.TraceID.fill(0x11);
  unsampled.SpanID.fill(0x22);
  auto rows = rawQuery("n > 0", unsampled);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->size(), 2u);
  EXPECT_EQ(untraced.load(), 1);

  rpc::TraceContext sampled;
  sampled.TraceID.fill(0x33);
  sampled.SpanID.fill(0x44);
  sampled.Flags = 1;
  // Only j2 matches, so the row count of 1 differs from the 2 rows of the unsampled read.
  rows = rawQuery("n > 1", sampled);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_EQ(untraced.load(), 1);
  // The client can have its rows before the request span is made, since that happens once serving
  // has ended; without this wait the spans could be read too early.
  ASSERT_TRUE(proc->waitFor(1));
  (void)client->Close();

  const auto spans = proc->rec.Spans();
  auto req = std::find_if(spans.begin(), spans.end(), [](const SpanData& d) { return d.Kind == SpanKind::Server; });
  ASSERT_NE(req, spans.end());
  // Two requests were served by now, so a count of one shows that the unsampled read left no
  // request span.
  EXPECT_EQ(std::count_if(spans.begin(), spans.end(), [](const SpanData& d) { return d.Kind == SpanKind::Server; }), 1);
  // Children inherit the caller's trace ID through the request span.
  for (const auto& d : spans) EXPECT_EQ(d.Context.Trace, sampled.TraceID) << d.Name;
  EXPECT_EQ(req->Name, "dbrpc.QueryRaw");
  EXPECT_EQ(req->Parent, sampled.SpanID);
  EXPECT_TRUE(req->ParentRemote);
  // Two attributes come from the start options and four from finishSpan; the check also guards the
  // indexing below.
  ASSERT_GE(req->Attrs.size(), 6u);
  EXPECT_EQ(req->Attrs[0].Key, "rpc.system");
  EXPECT_EQ(std::get<std::string>(req->Attrs[1].Value), "QueryRaw");
  EXPECT_EQ(std::get<std::string>(find(*req, "dbrpc.status")->Value), "ok");
  ASSERT_NE(find(*req, "db.collection.name"), nullptr);
  EXPECT_EQ(std::get<std::string>(find(*req, "db.collection.name")->Value), "jobs");
  ASSERT_NE(find(*req, "dbrpc.query.rows"), nullptr);
  EXPECT_EQ(std::get<std::int64_t>(find(*req, "dbrpc.query.rows")->Value), 1);
  EXPECT_EQ(std::get<std::int64_t>(find(*req, "dbrpc.response.frames")->Value), 2);  // the row and the end
  EXPECT_NE(find(*req, "dbrpc.query.duration_ms"), nullptr);
  EXPECT_NE(find(*req, "dbrpc.phase.unaccounted_ms"), nullptr);
  // Looks for at least one real phase timing. The two excluded keys are totals that do not belong
  // to a single phase.
  EXPECT_TRUE(std::any_of(req->Attrs.begin(), req->Attrs.end(), [](const Attribute& a) {
    return a.Key.starts_with("dbrpc.phase.") && a.Key.ends_with("_ms") && a.Key != "dbrpc.phase.unaccounted_ms" &&
           a.Key != "dbrpc.phase.worker_busy_ms";
  }));
  // The reply's writes are a phase of their own.
  EXPECT_NE(find(*req, "dbrpc.phase.write_ms"), nullptr);
  EXPECT_LE(req->Start, req->End);

  // A plain query's phases reach its span too.
  auto again = rpc::testing::connectTo(s.server, s.serving, opts);
  // rawQuery captures client by reference, so this assignment sends its next request over the new
  // connection.
  client = again;
  rows = rawQuery("n > 0", sampled, rpc::op::Query);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_TRUE(proc->waitFor(2));
  (void)client->Close();
  const auto more = proc->rec.Spans();
  // Found by name, because the recorder now holds two request spans with the same trace ID.
  auto plain = std::find_if(more.begin(), more.end(), [](const SpanData& d) { return d.Name == "dbrpc.Query"; });
  ASSERT_NE(plain, more.end());
  EXPECT_EQ(std::get<std::int64_t>(find(*plain, "dbrpc.query.rows")->Value), 2);
  EXPECT_NE(find(*plain, "dbrpc.query.duration_ms"), nullptr);
  EXPECT_NE(find(*plain, "dbrpc.phase.write_ms"), nullptr);
}

}  // namespace
}  // namespace tracing
