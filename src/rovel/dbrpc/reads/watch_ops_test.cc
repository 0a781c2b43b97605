/*
 * Drives watch streams through a client and a server, checking event order, resumption from a
 * cursor, redaction, system keys and how a watch ends. The Watcher helper opens a stream, decodes
 * its frames one at a time into Event values and sends the stop request over the same client. The
 * tests share the event kind numbers: 0 for a put record, 1 for a deleted one, 2 for the reset
 * that opens a watch without a cursor and 3 for caught up. Tests of live changes first drain the
 * watch to kind 3, so the next event read is the change itself.
 */
#include <gtest/gtest.h>

#include <set>

#include "rovel/collections/wire/decode.h"
#include "rovel/dbrpc/testing/read_test_util.h"
#include "rovel/dbrpc/client/watch_client.h"
#include "rovel/record.h"

namespace rovel::dbrpc {
namespace {

using testing::ctxBG;
using testing::ReadServer;

// Only an item frame fills kind, key, ad and cursor, and only an error frame fills error; the rest
// keep their defaults.
struct Event {
  int32_t status = 0;
  uint8_t kind = 0;
  std::string key, ad, cursor, error;
};

// A text-form or wire-form watch read frame by frame.
struct Watcher {
  std::shared_ptr<Client> c;
  StreamCall call;
  Watcher(std::shared_ptr<Client> cl, std::string_view table, std::string_view cursor, bool wire = false) : c(cl) {
    auto s = c->callStream(ctxBG(), [&](uint64_t id) {
      std::string f = req(id, wire ? op::WatchWire : op::Watch);
      putStr(f, table);
      putStr(f, cursor);
      return f;
    });
    EXPECT_TRUE(s.has_value());
    call = *s;
  }
  // nullopt once the stream has closed.
  std::optional<Event> next() {
    // The ten-second bound keeps an event that does not come from hanging the test. Every result
    // other than a frame becomes nullopt.
    auto [ctx, cancel] = base::Context::WithTimeout(ctxBG(), std::chrono::seconds(10));
    std::string f;
    auto got = call.entry->take(ctx, f);
    cancel();
    if (got != pending::Got::Frame) return std::nullopt;
    auto h = respHeader(f);
    EXPECT_TRUE(h.has_value());
    Event e;
    e.status = h->status;
    if (h->status == kStatusItem) {
      // These must be read in the order streamWatch writes them, since the frame carries no field
      // tags.
      e.kind = h->body.u8();
      e.key = h->body.str();
      e.ad = h->body.str();
      e.cursor = h->body.str();
    } else if (h->status == kStatusError) {
      e.error = h->body.str();
    }
    return e;
  }
  // Events up to and including the first of kind.
  std::vector<Event> until(uint8_t kind) {
    std::vector<Event> out;
    while (auto e = next()) {
      out.push_back(*e);
      if (e->status != kStatusItem || e->kind == kind) break;
    }
    return out;
  }
  // The stop is a request of its own whose payload is the watch's id. It must go over the same
  // client, because the server looks watches up by connection and then by id.
  void stop() {
    auto rep = c->callCtx(ctxBG(), [&](uint64_t id) {
      std::string f = req(id, op::WatchStop);
      putU64(f, call.id);
      return f;
    });
    ASSERT_TRUE(rep.has_value());
    EXPECT_EQ(rep->status, kStatusOK);
  }
};

TEST(Watch, ResetCurrentRecordsCaughtUpThenResumeLosesNothing) {
  ReadServer s;
  s.put("a", "[ n = 1; ClaimId = \"x\" ]");
  s.put("b", "[ n = 2 ]");
  auto c = s.connect();
  Watcher w(c, "ads", "");
  auto first = w.until(3);
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(first.front().kind, 2);
  std::set<std::string> keys;
  for (size_t i = 1; i + 1 < first.size(); ++i) {
    EXPECT_EQ(first[i].kind, 0);
    keys.insert(first[i].key);
    EXPECT_EQ(first[i].ad.find("ClaimId"), std::string::npos);
  }
  EXPECT_EQ(keys, (std::set<std::string>{"a", "b"}));
  // This cursor predates the put of c below, so resuming from it must deliver c and must not
  // repeat a or b.
  const std::string cursor = first.back().cursor;
  ASSERT_FALSE(cursor.empty());

  s.put("c", "[ n = 3 ]");
  auto live = w.next();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->kind, 0);
  EXPECT_EQ(live->key, "c");
  w.stop();
  auto end = w.next();
  EXPECT_FALSE(end.has_value());  // the end frame closes the stream
  EXPECT_TRUE(c->streamEnd(w.call.entry).has_value());
  w.stop();  // a second stop still answers done

  // From the stored cursor: the change after it, then caught up, nothing else.
  Watcher again(c, "ads", cursor);
  auto resumed = again.until(3);
  ASSERT_EQ(resumed.size(), 2u);
  EXPECT_EQ(resumed[0].kind, 0);
  EXPECT_EQ(resumed[0].key, "c");
  EXPECT_EQ(resumed[1].kind, 3);
  // From the newest cursor: caught up at once.
  Watcher caught(c, "ads", resumed[1].cursor);
  auto now = caught.until(3);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].kind, 3);
  again.stop();
  caught.stop();
}

TEST(Watch, ArchivesAreWatchedAndViewsFollowTheirBackingTable) {
  testing::ViewServer s;
  auto c = s.vconnect();
  struct Case {
    const char* name;
    std::string table;
    std::set<std::string> keys;
  };
  // An empty cursor replays the current records, so the keys between the first and last event show
  // which records the name covers.
  for (const auto& tc : std::vector<Case>{{"archive", "arch", {"a0"}}, {"view", "v", {"l0", "l1", "l2"}}}) {
    SCOPED_TRACE(tc.name);
    Watcher w(c, tc.table, "");
    auto got = w.until(3);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.front().kind, 2);
    EXPECT_EQ(got.back().kind, 3);
    std::set<std::string> keys;
    for (size_t i = 1; i + 1 < got.size(); ++i) keys.insert(got[i].key);
    EXPECT_EQ(keys, tc.keys);  // a view's sealed archive is not watched
    w.stop();
  }
  // A change to the backing table reaches a watch of the view.
  Watcher w(c, "v", "");
  (void)w.until(3);
  s.put("l9", "[ n = 9 ]", "backing");
  auto live = w.next();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->kind, 0);
  EXPECT_EQ(live->key, "l9");
  w.stop();
  Watcher none(c, "sealed", "");
  auto refused = none.next();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "no such table: sealed");
}

TEST(Watch, SystemKeysOnlyForPrivilegedConnections) {
  ReadServer s;
  auto plain = s.connect();
  ServeOptions po;
  po.Privileged = true;
  auto priv = s.connect(po);
  Watcher wp(plain, "ads", ""), wv(priv, "ads", "");
  (void)wp.until(3);
  (void)wv.until(3);
  // The explicit length keeps the leading zero byte, which streamWatch tests for. This key is
  // written before the user one, so if it reached the plain watch it would be the first event read
  // there.
  s.put(std::string("\0sys", 4), "[ n = 1 ]");
  s.put("user", "[ n = 2 ]");
  auto pe = wp.next();
  ASSERT_TRUE(pe);
  EXPECT_EQ(pe->key, "user");
  auto ve = wv.next();
  ASSERT_TRUE(ve);
  EXPECT_EQ(ve->key, std::string("\0sys", 4));
  wp.stop();
  wv.stop();
}

TEST(Watch, UnknownTableAndCancelDoesNotStop) {
  ReadServer s;
  auto c = s.connect();
  Watcher bad(c, "nope", "");
  auto e = bad.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, kStatusError);
  EXPECT_EQ(e->error, "no such table: nope");
  EXPECT_FALSE(bad.next().has_value());

  Watcher w(c, "ads", "");
  (void)w.until(3);
  // The watch must outlive this call: the put that follows still has to arrive, and the stream
  // closes after the stop below.
  c->cancelStream(w.call.entry);
  s.put("late", "[ n = 1 ]");
  auto live = w.next();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->key, "late");
  w.stop();
  EXPECT_FALSE(w.next().has_value());
  // The watch leaves the registry just after its end frame.
  for (int i = 0; i < 400 && s.ops->RunningWatches() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(s.ops->RunningWatches(), 0u);
}

TEST(Watch, WireFormCarriesRecordsInWireForm) {
  ReadServer s;
  s.put("a", "[ n = 7; ClaimId = \"x\" ]");
  auto c = s.connect();
  auto ww = WatchWireTable(c, ctxBG(), "ads", "");
  ASSERT_TRUE(ww.has_value()) << ww.error().message();
  WireWatchEvent ev;
  std::vector<WireWatchEvent> evs;
  while (ww->Events->Next(ctxBG(), ev)) {
    evs.push_back(ev);
    if (ev.Kind == 3) break;
  }
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].Kind, 2);
  EXPECT_TRUE(evs[0].Ad.empty());
  // An empty record field, as a reset carries, decodes to a null record and not to an error.
  auto none = DecodeWatchAd(evs[0].Ad);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  auto rec = DecodeWatchAd(evs[1].Ad);
  ASSERT_TRUE(rec.has_value());
  ASSERT_TRUE(*rec);
  EXPECT_EQ((*rec)->EvaluateAttrString("n"), std::nullopt);  // an integer, not a string
  EXPECT_EQ((*rec)->String().find("ClaimId"), std::string::npos);
  EXPECT_NE((*rec)->String().find("n = 7"), std::string::npos);
  // A delete arrives as kind 1 and carries no record, so its field is empty.
  ASSERT_TRUE(s.table("ads")->Delete("a").has_value());
  ASSERT_TRUE(ww->Events->Next(ctxBG(), ev));
  EXPECT_EQ(ev.Kind, 1);
  EXPECT_TRUE(ev.Ad.empty());
  ww->Stop();
  ww->Stop();
  while (ww->Events->Next(ctxBG(), ev)) {
  }
  // The refusal must come back from the call itself and not as an event, with the client's prefix
  // before the server's text.
  auto bad = WatchWireTable(c, ctxBG(), "nope", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "dbrpc: no such table: nope");
}

// A server that knows no wire-form watch answers -4.
TEST(Watch, WireFormClientFallsBackOnBadRequest) {
  auto cat = std::make_shared<EmptyCatalog>();
  auto server = Server::New(cat, std::make_shared<Operations>());
  auto p = tolvan::stream::SocketPair();
  ASSERT_TRUE(p.has_value());
  std::shared_ptr<MsgConn> sside = NewStreamConn(std::move(p->first));
  auto c = Client::NewClient(NewStreamConn(std::move(p->second)));
  std::thread t([&] { (void)server->ServeConn(sside); });
  auto ww = WatchWireTable(c, ctxBG(), "ads", "");
  ASSERT_FALSE(ww.has_value());
  // The distinct error lets a caller tell a server without wire-form watches from other failures.
  EXPECT_TRUE(base::Is(ww.error(), ErrNoWireWatch));
  (void)c->Close();
  // Both ends are closed before the join, since the thread stays in ServeConn while the connection
  // is served.
  server->Close();
  t.join();
}

}  // namespace
}  // namespace rovel::dbrpc
