/*
 * Checks the client's read, watch and attribute-type calls byte by byte against a fake connection.
 * A blocking call runs on a second thread while the test takes the frame it sent, compares what
 * follows the eight-byte request id, and pushes reply frames carrying that id; then the result is
 * collected. Watch tests hand the connection to a helper thread that counts and answers stop
 * requests, so a test must take its own watch request first. The last test swaps the fake for a
 * real server on a socket pair.
 */
#include "rovel/dbrpc/client/reads.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "rovel/dbrpc/client/watch_client.h"
#include "rovel/dbrpc/testing/test_conn.h"
#include "rovel/dbrpc/testing/test_server.h"

namespace rovel::dbrpc {
namespace {

using testing::idOf;
using testing::item;

struct Fixture : testing::FakeClient {
  using FakeClient::FakeClient;
  // The body runs before the base is destroyed, so the client is closed while FakeClient's members
  // still exist.
  ~Fixture() { (void)c->Close(); }
};
// n is the number of frames the stream sent before its end, whatever their status: three items and
// one scan-stats frame make 4, a lone refusal makes 1.
std::string endCounted(uint64_t id, uint32_t n) {
  std::string f = resp(id, kStatusEnd);
  putU32(f, n);
  return f;
}
// After the reply head come a kind byte and three string fields, in this order.
std::string watchItem(uint64_t id, uint8_t kind, std::string_view key, std::string_view text,
                      std::string_view cursor) {
  std::string f = resp(id, kStatusItem);
  putU8(f, kind);
  putStr(f, key);
  putStr(f, text);
  putStr(f, cursor);
  return f;
}
// The parts are views, and the temporary strings passed in live only to the end of the calling
// expression. Copying them here makes that long enough; a list kept for later would dangle.
std::string bytesOf(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}
std::string strField(std::string_view s) {
  std::string f;
  putStr(f, s);
  return f;
}
std::string i32Field(int32_t v) {
  std::string f;
  putI32(f, v);
  return f;
}

const auto bg = base::Context::Background;

TEST(Reads, QuerySendsTheDefaultTableAndCollectsItems) {
  Fixture f;
  // Query blocks until its stream ends, and this thread has to supply that stream. The async
  // policy forces a second thread; a deferred call would not start before get(), and next() would
  // have no request to take.
  auto call = std::async(std::launch::async, [&] { return Query(f.c, bg(), "true"); });
  std::string sent = f.conn->next();
  const uint64_t id = idOf(sent);
  // Byte 8 is the operation, behind the id. No table was named, yet "ads" is sent, and the limit 0
  // goes before the constraint.
  EXPECT_EQ(sent.substr(8), bytesOf({std::string(1, '\x0a'), strField("ads"), i32Field(0), strField("true")}));
  f.conn->push(item(id, "[ Key = \"a\" ]"));
  f.conn->push(item(id, "[ Key = \"b\" ]"));
  f.conn->push(endCounted(id, 2));
  auto got = call.get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"[ Key = \"a\" ]", "[ Key = \"b\" ]"}));
}

TEST(Reads, QueryAsOfSendsNanoseconds) {
  Fixture f;
  // One second after the epoch has to go out as 1,000,000,000 nanoseconds, whatever tick the
  // system clock uses.
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1));
  auto call = std::async(std::launch::async, [&] { return QueryAsOfTable(f.c, bg(), "jobs", "x > 1", 5, at); });
  std::string sent = f.conn->next();
  std::string want(1, '\x2b');
  want += strField("jobs") + i32Field(5);
  putU64(want, 1'000'000'000);
  want += strField("x > 1");
  EXPECT_EQ(sent.substr(8), want);
  // An end that counts no frames is an empty result, not an error.
  f.conn->push(endCounted(idOf(sent), 0));
  auto got = call.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

TEST(Reads, StreamSkipsScanStatsAndStopsEarly) {
  Fixture f;
  std::vector<std::string> seen;
  auto call = std::async(std::launch::async, [&] {
    // The callback's result asks for more: after "one" the size is 1 and it returns true, after
    // "two" it is 2 and it returns false. "three" is then dropped, and stopping early still counts
    // as success.
    return QueryTableStream(f.c, bg(), "jobs", "true", 0, [&](std::string_view s) {
      seen.emplace_back(s);
      return seen.size() < 2;
    });
  });
  std::string sent = f.conn->next();
  const uint64_t id = idOf(sent);
  f.conn->push(item(id, "one"));
  f.conn->push(resp(id, kStatusScanStats));
  f.conn->push(item(id, "two"));
  f.conn->push(item(id, "three"));
  f.conn->push(endCounted(id, 4));
  ASSERT_TRUE(call.get().has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

TEST(Reads, RefusalsBecomeErrors) {
  Fixture f;
  auto call = std::async(std::launch::async, [&] { return MatchSorted(f.c, bg(), "[ Cpus = 2 ]", 10); });
  std::string sent = f.conn->next();
  EXPECT_EQ(static_cast<uint8_t>(sent[8]), 11);
  f.conn->push(respErr(idOf(sent), "no such table: ads"));
  f.conn->push(endCounted(idOf(sent), 1));
  auto got = call.get();
  ASSERT_FALSE(got.has_value());
  // The server's text comes back behind a "dbrpc: " prefix, and the error is still recognisable as
  // a server error, so a caller need not match on the text.
  EXPECT_EQ(got.error().message(), "dbrpc: no such table: ads");
  ASSERT_NE(AsServerError(got.error()), nullptr);
}

TEST(Reads, OrderedRowsAndBadRequest) {
  Fixture f;
  auto call = std::async(std::launch::async, [&] { return Ordered(f.c, bg(), 1, "east"); });
  std::string sent = f.conn->next();
  EXPECT_EQ(sent.substr(8), bytesOf({std::string(1, '\x0e'), strField("ads"), i32Field(1), strField("east")}));
  // An ordered row puts an eight-byte signature before its text.
  std::string row = resp(idOf(sent), kStatusItem);
  putU64(row, 0xfeedULL);
  putStr(row, "[ Key = \"m1\" ]");
  f.conn->push(row);
  f.conn->push(endCounted(idOf(sent), 1));
  auto got = call.get();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Signature, 0xfeedULL);
  EXPECT_EQ((*got)[0].AdText, "[ Key = \"m1\" ]");

  // The second call shares the connection, so its id is read afresh from its own frame. Its
  // refusal carries no message and has to surface as the ErrBadRequest sentinel.
  auto bad = std::async(std::launch::async, [&] { return OrderedTable(f.c, bg(), "jobs", 0, ""); });
  sent = f.conn->next();
  f.conn->push(resp(idOf(sent), kStatusBadRequest));
  f.conn->push(endCounted(idOf(sent), 1));
  auto r = bad.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrBadRequest));
}

// Counts the WatchStop requests the client sends and answers each.
struct WatchServer {
  // Borrowed, so a WatchServer must be declared after its Fixture and is thereby destroyed before
  // it.
  Fixture& f;
  std::atomic<int> stops{0};
  std::thread th;
  std::atomic<bool> quit{false};
  uint64_t watchID = 0;
  explicit WatchServer(Fixture& fx, uint64_t watch) : f(fx), watchID(watch) {
    // Started in the body, when the members declared after th are initialised too. From here on
    // this thread takes the frames the client writes; a test that still called next() would
    // compete with it.
    th = std::thread([this] {
      while (!quit.load()) {
        std::string m = f.conn->next();
        // Leaving on an empty frame also keeps m[8] from being read out of an empty string.
        if (m.empty()) return;
        // 13 is the stop operation; other requests are consumed without an answer.
        if (static_cast<uint8_t>(m[8]) != 13) continue;
        // Counted before the answers go out, so a client that has its answer can rely on the count
        // being raised. StopTwiceSendsOneStop reads it with no wait.
        stops.fetch_add(1);
        // Skips eight id bytes and the operation byte. The payload names the watch to stop, while
        // the request's own id is the one the OK below answers.
        reader p(std::string_view(m).substr(9));
        EXPECT_EQ(p.u64(), watchID);
        // The server ends the watch's stream, then answers the stop.
        f.conn->push(resp(watchID, kStatusEnd));
        f.conn->push(resp(idOf(m), kStatusOK));
      }
    });
  }
  // The flag is looked at only between frames, so a thread waiting in next() depends on the close
  // to wake it. The join keeps it from touching f after this object is gone.
  ~WatchServer() {
    quit.store(true);
    (void)f.conn->Close();
    th.join();
  }
};

TEST(Watch, EventsArriveAndCancelSendsOneStop) {
  Fixture f;
  auto [ctx, cancel] = base::Context::WithCancel(bg());
  auto w = Watch(f.c, ctx, "");
  ASSERT_TRUE(w.has_value());
  std::string sent = f.conn->next();
  // An empty cursor is an empty bytes field.
  EXPECT_EQ(sent.substr(8), bytesOf({std::string(1, '\x0c'), strField("ads"), std::string(4, '\0')}));
  const uint64_t id = idOf(sent);
  // Answers the stop the cancel sends: left unanswered, the stop's call
  // would still wait when the test ends.
  WatchServer srv(f, id);
  f.conn->push(watchItem(id, 0, "k1", "[ A = 1 ]", "c1"));
  f.conn->push(respErr(id, "ignored"));  // not a refusal once items flowed? still ends it
  WatchEvent ev;
  ASSERT_TRUE(w->Events->Next(bg(), ev));
  EXPECT_EQ(ev.Kind, 0);
  EXPECT_EQ(ev.Key, "k1");
  EXPECT_EQ(ev.AdText, "[ A = 1 ]");
  EXPECT_EQ(ev.Cursor, "c1");
  // The cancel and the explicit Stop both ask for the end of the same watch; together they may
  // send one request.
  cancel();
  w->Stop();
  // Waits up to 60 seconds (12000 times 5 ms) and leaves at the first stop.
  for (int i = 0; i < 12000 && srv.stops.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop ended at the first stop, so a second one gets a moment to show itself before the
  // count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(srv.stops.load(), 1);
}

TEST(Watch, ContextEndStopsOnceAndClosesEvents) {
  Fixture f;
  auto [ctx, cancel] = base::Context::WithCancel(bg());
  auto w = Watch(f.c, ctx, "cur0");
  ASSERT_TRUE(w.has_value());
  std::string sent = f.conn->next();
  const uint64_t id = idOf(sent);
  WatchServer srv(f, id);
  f.conn->push(watchItem(id, 1, "gone", "", "c2"));
  WatchEvent ev;
  ASSERT_TRUE(w->Events->Next(bg(), ev));
  EXPECT_EQ(ev.Kind, 1);
  EXPECT_TRUE(ev.AdText.empty());
  cancel();
  // Next waits on the background context, not the cancelled one, so this false comes from the
  // events having closed.
  EXPECT_FALSE(w->Events->Next(bg(), ev));
  EXPECT_TRUE(w->Events->Closed());
  // A cancelled context is a clean end: Err stays empty, unlike after a refusal.
  EXPECT_FALSE(w->Events->Err().has_value());
  w->Stop();
  for (int i = 0; i < 200 && srv.stops.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(srv.stops.load(), 1);
}

TEST(Watch, StopTwiceSendsOneStop) {
  Fixture f;
  auto w = Watch(f.c, bg(), "");
  ASSERT_TRUE(w.has_value());
  std::string sent = f.conn->next();
  WatchServer srv(f, idOf(sent));
  std::thread other([&] { w->Stop(); });
  w->Stop();
  other.join();
  EXPECT_EQ(srv.stops.load(), 1);
  WatchEvent ev;
  EXPECT_FALSE(w->Events->Next(bg(), ev));  // the server ended the stream
  EXPECT_EQ(srv.stops.load(), 1);
}

TEST(Watch, RefusedWatchReportsItsError) {
  Fixture f;
  // Opening succeeds before the server has answered, so a refusal cannot be this call's result. It
  // shows up later as a failed Next and a set Err.
  auto w = WatchTable(f.c, bg(), "nosuch", "");
  ASSERT_TRUE(w.has_value());
  std::string sent = f.conn->next();
  f.conn->push(respErr(idOf(sent), "no such table: nosuch"));
  WatchEvent ev;
  EXPECT_FALSE(w->Events->Next(bg(), ev));
  ASSERT_TRUE(w->Events->Err().has_value());
  EXPECT_EQ(w->Events->Err()->message(), "dbrpc: no such table: nosuch");
}

// A reply that no watch sends ends either form of the watch with an error
// that says so, after the events before it, and stops the watch.
TEST(Watch, AReplyNoWatchSendsEndsTheStreamWithAnError) {
  struct tc {
    const char* what;
    // A function and not a ready frame, because the watch's id is known only once its request has
    // been sent.
    std::function<std::string(uint64_t id)> bad;
    std::string err;
  };
  // The first case overwrites byte 8, the status, with 0x4d, which is 4 x 16 + 13 = 77, the number
  // in its message. The third keeps ten bytes, the id, the status and one more, too few for a
  // reply head.
  const std::vector<tc> cases = {
      {"an unknown status", [](uint64_t id) { return watchItem(id, 0, "k2", "[ A = 2 ]", "c2").replace(8, 1, "\x4d"); },
       "dbrpc: watch: a reply with status 77, which a watch never sends"},
      {"the status of a page", [](uint64_t id) { return resp(id, kStatusPage); },
       "dbrpc: watch: a reply with status 4, which a watch never sends"},
      {"a reply head cut short", [](uint64_t id) { return resp(id, kStatusItem).substr(0, 10); },
       "dbrpc: watch: a reply that does not parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool wire : {false, true}) {
      SCOPED_TRACE(wire ? "wire" : "text");
      Fixture f;
      std::optional<WatchHandle> text;
      std::optional<WireWatch> wireWatch;
      // Opened on another thread so that the first item can be pushed before the call returns; a
      // form that waited for its first frame would otherwise hang the test.
      std::thread opener([&] {
        if (wire) {
          auto w = WatchWireTable(f.c, bg(), "ads", "");
          ASSERT_TRUE(w.has_value());
          wireWatch = std::move(*w);
        } else {
          auto w = WatchTable(f.c, bg(), "ads", "");
          ASSERT_TRUE(w.has_value());
          text = std::move(*w);
        }
      });
      const uint64_t id = idOf(f.conn->next());
      f.conn->push(watchItem(id, 0, "k1", wire ? "" : "[ A = 1 ]", "c1"));
      // The opener writes the handles, so it has to be joined before they are read below.
      opener.join();
      WatchServer srv(f, id);
      f.conn->push(c.bad(id));
      if (wire) {
        WireWatchEvent ev;
        ASSERT_TRUE(wireWatch->Events->Next(bg(), ev));
        EXPECT_EQ(ev.Key, "k1");
        EXPECT_FALSE(wireWatch->Events->Next(bg(), ev));
        ASSERT_TRUE(wireWatch->Events->Err().has_value());
        EXPECT_EQ(wireWatch->Events->Err()->message(), c.err);
      } else {
        WatchEvent ev;
        ASSERT_TRUE(text->Events->Next(bg(), ev));
        EXPECT_EQ(ev.Key, "k1");
        EXPECT_FALSE(text->Events->Next(bg(), ev));
        ASSERT_TRUE(text->Events->Err().has_value());
        EXPECT_EQ(text->Events->Err()->message(), c.err);
      }
      // The test never calls Stop, so the one request counted here is sent by the client on its
      // own after the bad reply.
      for (int i = 0; i < 2000 && srv.stops.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(srv.stops.load(), 1);
    }
  }
}

TEST(WatchHeadCall, EmptyCursorIsAbsent) {
  Fixture f;
  auto call = std::async(std::launch::async, [&] { return WatchHead(f.c, bg(), "jobs"); });
  std::string sent = f.conn->next();
  EXPECT_EQ(sent.substr(8), bytesOf({std::string(1, '\x18'), strField("jobs")}));
  std::string r = resp(idOf(sent), kStatusOK);
  // The field is present but empty, which means no head: the outer result holds a value and the
  // inner optional does not. The third call below gets a reply without the field, and that is an
  // error.
  putStr(r, "");
  f.conn->push(r);
  auto got = call.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());

  auto call2 = std::async(std::launch::async, [&] { return WatchHead(f.c, bg(), "jobs"); });
  sent = f.conn->next();
  r = resp(idOf(sent), kStatusOK);
  putStr(r, "head");
  f.conn->push(r);
  got = call2.get();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, "head");

  auto call3 = std::async(std::launch::async, [&] { return WatchHead(f.c, bg(), "jobs"); });
  sent = f.conn->next();
  f.conn->push(resp(idOf(sent), kStatusOK));
  got = call3.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrShortFrame));
}

// The whole report is one string field in a single reply frame, with no end frame after it.
std::string reportReply(uint64_t id, std::string_view json) {
  std::string r = resp(id, kStatusOK);
  putStr(r, json);
  return r;
}

TEST(AttrTypes, EvaluatedNeedsTheFeature) {
  // The full feature list minus one, so the client knows before asking that its peer lacks this
  // feature.
  std::vector<Feature> fs;
  for (const auto& x : ServerFeatures())
    if (x != "evaltypes") fs.push_back(x);
  Fixture f({Client::WithPeerSessionAttrs(sessionAttrsFor(fs))});
  // Runs on this thread because no answer is needed: the call has to fail before it writes
  // anything, as the count of 0 below confirms.
  auto got = AttrTypeProfilesEvaluated(f.c, bg(), "jobs", 10);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrEvalTypesUnavailable));
  EXPECT_EQ(f.conn->written(), 0u);
}

TEST(AttrTypes, UnknownFeaturesSendAndCheckTheAnswer) {
  // No session attributes are given, so the client cannot tell beforehand what the server supports
  // and has to send the request.
  Fixture f;
  auto call = std::async(std::launch::async, [&] { return AttrTypeProfilesEvaluated(f.c, bg(), "jobs", 10); });
  std::string sent = f.conn->next();
  std::string want(1, '\x44');
  want += strField("jobs");
  putU32(want, 10);
  putU32(want, 1);
  EXPECT_EQ(sent.substr(8), want);
  // A well-formed report without an "evaluated" member: the OK status alone does not prove
  // support, so the call still fails.
  f.conn->push(reportReply(idOf(sent), R"({"profiles":[{"name":"Cpus","present":3,"ints":3}],"sampled":3})"));
  auto got = call.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrEvalTypesUnavailable));

  auto call2 = std::async(std::launch::async, [&] { return AttrTypeProfilesEvaluated(f.c, bg(), "jobs", 10); });
  sent = f.conn->next();
  // The extra "x" member must not fail the parse. "classes" comes back as its JSON text, not as
  // parsed counts.
  f.conn->push(reportReply(idOf(sent), R"({"profiles":[{"name":"Cpus","present":3,"ints":3,"intMin":1,
      "intMax":8,"classes":{"int":3},"dominant":"int","evaluated":{"ints":2,"reals":1}}],"sampled":3,"x":1})"));
  got = call2.get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Sampled, 3);
  ASSERT_EQ(got->Profiles.size(), 1u);
  const auto& p = got->Profiles[0];
  EXPECT_EQ(p.Name, "Cpus");
  EXPECT_EQ(p.Present, 3);
  EXPECT_EQ(p.Counts.IntMax, 8);
  EXPECT_EQ(p.Counts.Dominant, "int");
  EXPECT_EQ(p.Counts.Classes, R"({"int":3})");
  ASSERT_TRUE(p.Evaluated.has_value());
  EXPECT_EQ(p.Evaluated->Reals, 1);

  auto call3 = std::async(std::launch::async, [&] { return AttrTypeProfiles(f.c, bg(), "jobs", 0); });
  sent = f.conn->next();
  EXPECT_EQ(sent.back(), '\0');
  f.conn->push(reportReply(idOf(sent), "not json"));
  EXPECT_FALSE(call3.get().has_value());
}

TEST(AttrTypes, FilterPrivateProfiles) {
  EXPECT_TRUE(filterPrivateProfiles({}, false).empty());
  std::vector<AttrTypeProfile> ps(3);
  ps[0].Name = "Owner";
  ps[1].Name = "ClaimId";
  ps[2].Name = "Cpus";
  // Of the three names only ClaimId is dropped, and the others keep their order. Passing true
  // returns the list whole.
  auto kept = filterPrivateProfiles(ps, false);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Name, "Owner");
  EXPECT_EQ(kept[1].Name, "Cpus");
  EXPECT_EQ(filterPrivateProfiles(ps, true).size(), 3u);
}

// A test server serving the record-text query stream: items, then the
// counted end; an unknown table is refused.
class QueryOps : public Operations {
 public:
  void streamed(Request& r, const FrameWriter& w) override {
    // The fields are read in the order the client writes them, and one check after the three reads
    // covers a payload that is short anywhere.
    std::string table = r.payload.str();
    const int32_t limit = r.payload.i32();
    std::string constraint = r.payload.str();
    if (r.payload.failed()) return w(resp(r.id, kStatusBadRequest));
    if (table != "jobs") {
      w(respErr(r.id, "no such table: " + table));
      return w(resp(r.id, kStatusEnd));
    }
    // A limit of 0 or less means no limit, and there are three rows to give: 0 yields 3, 2 yields
    // 2, 5 yields 3.
    const int n = limit <= 0 ? 3 : std::min(limit, 3);
    for (int i = 0; i < n; ++i) {
      std::string f = resp(r.id, kStatusItem);
      // Echoes the constraint, so the client side can see that it arrived intact.
      putStr(f, "[ Key = \"j" + std::to_string(i) + "\"; C = " + constraint + " ]");
      w(std::move(f));
    }
    w(resp(r.id, kStatusEnd));
  }
};

TEST(Reads, OverLoopback) {
  auto server = Server::New(nullptr, std::make_shared<QueryOps>());
  server->CloseGrace = std::chrono::milliseconds(400);
  auto p = tolvan::stream::SocketPair();
  ASSERT_TRUE(p.has_value());
  std::shared_ptr<tolvan::stream::NetConn> a = std::move(p->first), b = std::move(p->second);
  std::shared_ptr<MsgConn> sside = NewStreamConn(a);
  auto c = Client::NewClient(NewStreamConn(b), {Client::WithPeerSessionAttrs(server->SessionAttrs())});
  std::thread serving([&] { (void)server->ServeConn(sside); });
  auto got = QueryTable(c, bg(), "jobs", "true", 2);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"[ Key = \"j0\"; C = true ]", "[ Key = \"j1\"; C = true ]"}));
  // A second call on the same connection; the refusal reads the same over a real stream as it does
  // with the fake.
  auto refused = QueryTable(c, bg(), "nosuch", "true", 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "dbrpc: no such table: nosuch");
  (void)c->Close();
  // ServeConn occupies its thread while it serves, so both ends are closed before the join.
  server->Close();
  serving.join();
}

}  // namespace
}  // namespace rovel::dbrpc
