/*
 * Runs the watch adapter against a fake client whose input queues the tests fill by hand. Most
 * tests queue their events and close the input before calling Watch, so the converter finishes by
 * itself and drain can read to the end. The others leave the input open and end the converter
 * through the context or by destroying the watch.
 */
#include "rovel/watchfeed/watchfeed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "rovel/collections/wire/encode.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::watchfeed {
namespace {

// Parses record text and encodes the tree, so the tests can state records readably and still feed
// real wire bytes to the decoder.
std::string wireAd(std::string_view text) {
  auto tree = parser::ParseRovel(text);
  EXPECT_TRUE(tree);
  std::string out;
  EXPECT_TRUE(wire::EncodeInline(out, tree->get()));
  return out;
}

const base::Error kBroken = base::Error::Sentinel("dbrpc: connection lost");

// A client whose watches hand out queues the test fills.
class FakeClient final : public WatchClient {
 public:
  // When set, the matching open call fails with this error instead of handing out its queue.
  std::optional<base::Error> wireErr;
  std::optional<base::Error> textErr;
  // The queues exist from construction, so a test can put events in before the watch is opened.
  std::shared_ptr<dbrpc::WireWatchEvents> wireEvents = std::make_shared<dbrpc::WireWatchEvents>();
  std::shared_ptr<dbrpc::WatchEvents> textEvents = std::make_shared<dbrpc::WatchEvents>();
  int wireCalls = 0;
  int textCalls = 0;
  std::string textTable, textCursor;
  // The stop functions capture this client by pointer and count here, so the client has to outlive
  // any watch whose Stop is called.
  std::atomic<int> stops{0};

  base::Result<dbrpc::WireWatch> WatchWireTable(const base::ContextPtr&, std::string_view,
                                                std::string_view) override {
    // Counted before the error check, so a refused attempt shows up too.
    wireCalls++;
    if (wireErr) return std::unexpected(*wireErr);
    return dbrpc::WireWatch{wireEvents, [this] { stops++; }};
  }
  base::Result<dbrpc::WatchHandle> WatchTable(const base::ContextPtr&, std::string_view table,
                                              std::string_view cursor) override {
    textCalls++;
    textTable = std::string(table);
    textCursor = std::string(cursor);
    if (textErr) return std::unexpected(*textErr);
    return dbrpc::WatchHandle{textEvents, [this] { stops++; }};
  }
};

// Reads without a context until the queue is closed and empty. It would block forever on a watch
// whose input stays open, so the input has to be closed or the converter ended first.
std::vector<Event> drain(Watching& w) {
  std::vector<Event> got;
  Event e;
  while (w.Events->Next(nullptr, e)) got.push_back(std::move(e));
  return got;
}

std::string adText(const Event& e) { return e.Ad ? e.Ad->String() : "<none>"; }

TEST(Watch, WireFormDecodesRecordsAndKeepsGoingPastDamage) {
  FakeClient fc;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(fc.wireEvents->put(ctx, {0, "a", wireAd("[ v = 1; s = \"x\" ]"), "c1"}));
  ASSERT_TRUE(fc.wireEvents->put(ctx, {1, "b", "", "c2"}));
  ASSERT_TRUE(fc.wireEvents->put(ctx, {0, "c", "\xca\x01garbage", "c3"}));
  ASSERT_TRUE(fc.wireEvents->put(ctx, {3, "", "", "c4"}));
  // No named kind has the number 9; the event checks that unknown kinds and their records still
  // come through.
  ASSERT_TRUE(fc.wireEvents->put(ctx, {9, "z", wireAd("[ w = 2 ]"), "c5"}));
  // Closing keeps the five queued events readable and just marks the end, which lets drain return.
  fc.wireEvents->close();

  auto w = Watch(ctx, fc, "jobs", "cur0");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE((*w)->Wire);
  EXPECT_EQ(fc.textCalls, 0);
  auto got = drain(**w);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE((*w)->Events->Closed());

  EXPECT_EQ(got[0].Kind, 0);
  EXPECT_EQ(got[0].Key, "a");
  EXPECT_EQ(got[0].Cursor, "c1");
  EXPECT_FALSE(got[0].Err);
  ASSERT_TRUE(got[0].Ad);
  EXPECT_EQ(got[0].Ad->EvaluateAttrInt("v"), 1);
  EXPECT_EQ(got[0].Ad->EvaluateAttrString("s"), "x");

  // A delete without bytes: no record, no error.
  EXPECT_EQ(got[1].Kind, 1);
  EXPECT_FALSE(got[1].Ad);
  EXPECT_FALSE(got[1].Err);

  // Damaged bytes: the error names the key, the event still arrives.
  EXPECT_FALSE(got[2].Ad);
  ASSERT_TRUE(got[2].Err);
  EXPECT_TRUE(got[2].Err->message().starts_with("decoding the wire ad for \"c\": "))
      << got[2].Err->message();
  EXPECT_EQ(got[2].Cursor, "c3");

  EXPECT_EQ(got[3].Kind, 3);
  EXPECT_EQ(got[3].Cursor, "c4");
  // Kinds pass through as the server sent them.
  EXPECT_EQ(got[4].Kind, 9);
  EXPECT_EQ(adText(got[4]), "[w = 2]");

  (*w)->Stop();
  // The converter had already ended by itself without calling Stop, so the count comes from the
  // one explicit call.
  EXPECT_EQ(fc.stops.load(), 1);
}

// A load's idempotency markers are system records: a watch of the table's
// rows leaves their changes out, a replica's watch keeps them.
TEST(Watch, SystemRecordsComeOnlyWhenAskedFor) {
  // The zero byte is built separately because a literal starting with it would be read as an empty
  // C string.
  const std::string marker = std::string(1, '\0') + "idem:cli-load-1";
  for (bool system : {false, true}) {
    FakeClient fc;
    auto ctx = base::Context::Background();
    ASSERT_TRUE(fc.wireEvents->put(ctx, {0, "a", wireAd("[ v = 1 ]"), "c1"}));
    ASSERT_TRUE(fc.wireEvents->put(ctx, {0, marker, wireAd("[ IdemAt = 1700000000 ]"), "c2"}));
    ASSERT_TRUE(fc.wireEvents->put(ctx, {1, marker, "", "c3"}));
    ASSERT_TRUE(fc.wireEvents->put(ctx, {3, "", "", "c4"}));
    fc.wireEvents->close();
    auto w = Watch(ctx, fc, "jobs", "", system);
    ASSERT_TRUE(w) << w.error().message();
    std::vector<std::string> keys;
    for (const Event& e : drain(**w)) keys.push_back(e.Key);
    // The event of kind 3 has an empty key and arrives in both runs, since the filter looks at
    // upserts and deletes alone.
    EXPECT_EQ(keys, system ? (std::vector<std::string>{"a", marker, marker, ""})
                           : (std::vector<std::string>{"a", ""}))
        << system;
  }
}

TEST(Watch, ServerWithoutWireFormFallsBackToText) {
  FakeClient fc;
  fc.wireErr = dbrpc::ErrNoWireWatch;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(fc.textEvents->put(ctx, {2, "", "", "c0"}));
  ASSERT_TRUE(fc.textEvents->put(ctx, {0, "a", "[ v = 1; s = \"x\" ]", "c1"}));
  // The text breaks off in the middle of an expression. The parse error has to stay with this
  // event, and the delete behind it must still arrive.
  ASSERT_TRUE(fc.textEvents->put(ctx, {0, "bad", "[ v = ", "c2"}));
  ASSERT_TRUE(fc.textEvents->put(ctx, {1, "a", "", "c3"}));
  fc.textEvents->close(std::nullopt);

  auto w = Watch(ctx, fc, "jobs", "cur0");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_FALSE((*w)->Wire);
  // The wire form was tried once before the fallback, and the text call received the same table
  // and cursor.
  EXPECT_EQ(fc.wireCalls, 1);
  EXPECT_EQ(fc.textTable, "jobs");
  EXPECT_EQ(fc.textCursor, "cur0");
  auto got = drain(**w);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Kind, 2);
  EXPECT_FALSE(got[0].Ad);
  ASSERT_TRUE(got[1].Ad);
  EXPECT_EQ(got[1].Ad->EvaluateAttrInt("v"), 1);
  EXPECT_EQ(got[1].Ad->EvaluateAttrString("s"), "x");
  EXPECT_FALSE(got[2].Ad);
  ASSERT_TRUE(got[2].Err);
  EXPECT_TRUE(got[2].Err->message().starts_with("parsing the ad for \"bad\": "))
      << got[2].Err->message();
  EXPECT_EQ(got[3].Kind, 1);
  EXPECT_FALSE(got[3].Ad);
  EXPECT_FALSE(got[3].Err);
  EXPECT_EQ(got[3].Cursor, "c3");
  (*w)->Stop();
  EXPECT_EQ(fc.stops.load(), 1);
}

TEST(Watch, OpeningErrorsComeBackUnchanged) {
  {
    FakeClient fc;
    fc.wireErr = kBroken;
    // A null context is accepted and replaced by the background context.
    auto w = Watch(nullptr, fc, "jobs", "");
    ASSERT_FALSE(w);
    EXPECT_TRUE(base::Is(w.error(), kBroken));
    EXPECT_EQ(w.error().message(), "dbrpc: connection lost");
    EXPECT_EQ(fc.textCalls, 0);  // no fallback
  }
  {
    FakeClient fc;
    // Cancellation is not a sign of an older server, so it must not lead to a second attempt
    // either.
    fc.wireErr = base::ErrCanceled;
    auto w = Watch(nullptr, fc, "jobs", "");
    ASSERT_FALSE(w);
    EXPECT_TRUE(base::Is(w.error(), base::ErrCanceled));
    EXPECT_EQ(fc.textCalls, 0);
  }
  {
    FakeClient fc;
    fc.wireErr = dbrpc::ErrNoWireWatch;
    fc.textErr = kBroken;
    auto w = Watch(nullptr, fc, "jobs", "");
    ASSERT_FALSE(w);
    // With both forms failing, the caller sees the error of the text attempt, not the one that led
    // to the fallback.
    EXPECT_TRUE(base::Is(w.error(), kBroken));
    EXPECT_EQ(w.error().message(), "dbrpc: connection lost");
  }
}

TEST(Watch, EndedContextStopsTheConverterAndClosesTheStream) {
  FakeClient fc;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto w = Watch(ctx, fc, "jobs", "");
  ASSERT_TRUE(w);
  // More events than the output holds, and the reader does not read.
  std::thread feeder([&, c = ctx] {
    // 200 events are far more than the 64 the output holds, so with nobody reading, the converter
    // gets stuck in Put.
    for (int i = 0; i < 200; i++)
      if (!fc.wireEvents->put(c, {0, "k" + std::to_string(i), wireAd("[ n = 1 ]"), "c"})) return;
  });
  // Let both queues fill: the converter then waits for room.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Wakes the converter, and the feeder too if it is waiting for room, since both wait under this
  // context. Without it the join below could hang.
  cancel();
  feeder.join();
  std::vector<Event> got;
  Event e;
  while ((*w)->Events->Next(nullptr, e)) got.push_back(std::move(e));
  EXPECT_TRUE((*w)->Events->Closed());
  // Events queued before the cancel can still be read, but the one the converter was holding is
  // dropped, so there are at most 64.
  EXPECT_LE(got.size(), Events::kCap);
  EXPECT_EQ(fc.stops.load(), 0);  // ending the context does not stop the watch
}

TEST(Watch, DestroyingTheWatchEndsTheConverter) {
  FakeClient fc;
  auto w = Watch(nullptr, fc, "jobs", "");
  ASSERT_TRUE(w);
  // Keeps the output queue alive past the watch, so its state can be checked afterwards.
  auto events = (*w)->Events;
  w->reset();  // joins the converter, which was waiting for input
  // The input was never closed, so the cancel in the destructor is what ended the converter, which
  // closed the output on its way out.
  EXPECT_TRUE(events->Closed());
}

}  // namespace
}  // namespace rovel::watchfeed
