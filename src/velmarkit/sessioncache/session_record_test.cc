/*
 * Checks the record format and the conversions between records and cache entries. Round trips show
 * that nothing is lost, fixed bytes hold the layout in place, and damaged inputs must be refused.
 * The last test runs Snapshot and Restore against real caches and a store held in memory.
 */
#include "velmarkit/sessioncache/session_record.h"

#include <gtest/gtest.h>

#include "rovel/record.h"
#include "tolvan/security/session_cache.h"

namespace velmarkit::sessioncache {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

SessionRecord sample() {
  SessionRecord r;
  r.ID = "s1";
  r.Addr = "<127.0.0.1:9618>";
  // The length is given because the text starts with a zero byte, where a plain literal would end.
  // The 0xff byte would show a sign error in the byte handling.
  r.KeyData = std::string("\x00\x01\xff key", 7);
  r.KeyProtocol = "AES";
  r.PolicyText = "[User = \"alice@example.org\"; ValidCommands = \"74000\"]";
  r.Expiration = Clock::time_point{std::chrono::seconds(1900000000) + std::chrono::nanoseconds(123456789)};
  r.LeaseSecs = 3600;
  r.Tag = "t";
  r.PeerVersion = "1.2.3";
  return r;
}

TEST(SessionRecord, RoundTripTable) {
  SessionRecord empty;
  SessionRecord before = sample();
  // One day before the epoch plus 5 ns is a negative count that is not a whole second. Division
  // gives -86399 and -999999995, which the encoder must store as -86400 and 5.
  before.Expiration = Clock::time_point{-std::chrono::seconds(86400) + std::chrono::nanoseconds(5)};
  // A negative lease checks the trip through the unsigned 64-bit field.
  before.LeaseSecs = -7;
  SessionRecord big = sample();
  // 70000 does not fit in 16 bits, so the third byte of the length field is used as well.
  big.KeyData.assign(70000, 'k');
  for (const auto& r : {empty, sample(), before, big}) {
    auto enc = EncodeRecord(r);
    ASSERT_TRUE(enc.has_value());
    auto dec = DecodeRecord(*enc);
    ASSERT_TRUE(dec.has_value()) << dec.error().message();
    EXPECT_EQ(*dec, r);
    // Encoding the decoded record again must give the same bytes, which Store::Save relies on when
    // it compares fingerprints.
    EXPECT_EQ(*EncodeRecord(*dec), *enc);
  }
}

// A round trip would still pass if encoder and decoder changed together, so the layout is also
// held against bytes written by hand.
TEST(SessionRecord, GoldenBytes) {
  SessionRecord r;
  r.ID = "a";
  r.Expiration = Clock::time_point{std::chrono::seconds(1) + std::chrono::nanoseconds(2)};
  r.LeaseSecs = 3;
  // Explicit lengths keep the zero bytes. The 16 zeros are four empty texts with a four byte
  // length each, and the last 8 are two more, which makes 50 bytes in all.
  std::string want = std::string("\x01", 1) + std::string("\x01\x00\x00\x00", 4) + "a" +
                     std::string(16, '\0') +                             // Addr, KeyData, KeyProtocol, PolicyText
                     std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\x02\0\0\0", 4) +
                     std::string("\x03\0\0\0\0\0\0\0", 8) + std::string(8, '\0');  // Tag, PeerVersion
  EXPECT_EQ(*EncodeRecord(r), want);
}

TEST(SessionRecord, DecodeRefusals) {
  std::string good = *EncodeRecord(sample());
  std::string badNanos = *EncodeRecord(SessionRecord{});
  // Nanoseconds sit after the version byte, five empty texts and the seconds.
  size_t nanosAt = 1 + 5 * 4 + 8;
  // Written low byte first, these four bytes make 0x7fffffff, or 2147483647, which is more than a
  // second's worth of nanoseconds.
  badNanos[nanosAt] = '\xff';
  badNanos[nanosAt + 1] = '\xff';
  badNanos[nanosAt + 2] = '\xff';
  badNanos[nanosAt + 3] = '\x7f';
  std::string hugeLen = good;
  // Bytes 1 to 4 hold the length of the ID. They now claim 4294967295 bytes, which must be refused
  // before any copy is tried.
  hugeLen[1] = '\xff';
  hugeLen[2] = '\xff';
  hugeLen[3] = '\xff';
  hugeLen[4] = '\xff';
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"empty", ""},
      {"version", "\x02" + good.substr(1)},
      {"truncated", good.substr(0, good.size() - 1)},
      {"trailing", good + "x"},
      {"nanos", badNanos},
      {"length past the end", hugeLen},
  };
  // Apart from the empty input, each case changes one thing in a valid record, so the refusal has
  // a single cause.
  for (const auto& c : cases) EXPECT_FALSE(DecodeRecord(c.bytes).has_value()) << c.name;
}

TEST(SessionRecord, EntryConversions) {
  auto r = sample();
  auto e = RecordToEntry(r);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_FALSE((*e)->IsInherited());
  ASSERT_TRUE((*e)->KeyInfo().has_value());
  EXPECT_EQ((*e)->KeyInfo()->Data, r.KeyData);
  EXPECT_EQ((*e)->Policy()->EvaluateAttrString("User").value_or(""), "alice@example.org");
  EXPECT_EQ((*e)->LastPeerVersion(), "1.2.3");
  auto back = EntryToRecord(**e);
  EXPECT_EQ(back.ID, r.ID);
  EXPECT_EQ(back.Expiration, r.Expiration);
  EXPECT_EQ(back.LeaseSecs, 3600);
  EXPECT_EQ(back.KeyData, r.KeyData);
  auto again = RecordToEntry(back);
  ASSERT_TRUE(again.has_value());
  // Two printed policies are compared, not the sample text, so the test does not depend on how the
  // printer sets its spaces.
  EXPECT_EQ((*again)->Policy()->String(), (*e)->Policy()->String());

  // Only the ID is set, so the entry must have no key and no policy, as opposed to empty ones.
  SessionRecord bare;
  bare.ID = "b";
  auto b = RecordToEntry(bare);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE((*b)->KeyInfo().has_value());
  EXPECT_EQ((*b)->Policy(), nullptr);

  SessionRecord broken = sample();
  broken.PolicyText = "[User = ";
  EXPECT_FALSE(RecordToEntry(broken).has_value());
}

// Save replaces the whole list, as the interface asks, and Load hands out a copy, so recs can be
// set up and read directly by a test.
class MemStore : public SessionStore {
 public:
  std::vector<SessionRecord> recs;
  base::Result<std::vector<SessionRecord>> Load(const base::ContextPtr&) override { return recs; }
  base::Status Save(const base::ContextPtr&, const std::vector<SessionRecord>& r) override {
    recs = r;
    return {};
  }
  void Close() override {}
};

TEST(SessionRecord, SnapshotAndRestore) {
  tolvan::security::SessionCache cache;
  cache.Store(tolvan::security::NewSessionEntry("live", "a", std::nullopt, nullptr, Clock::now() + 1h, 0s, "", Clock::now()));
  // Expired by one second, so Snapshot must leave it out. The entries added next are inherited
  // ones, which it leaves out too.
  cache.Store(tolvan::security::NewSessionEntry("dead", "a", std::nullopt, nullptr, Clock::now() - 1s, 0s, "", Clock::now()));
  for (auto& e : tolvan::security::parseInheritedSessions("SessionKey:inh*61***0**1")) cache.Store(e);
  auto snap = Snapshot(cache);
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].ID, "live");

  MemStore store;
  store.recs = {sample(), sample(), sample()};
  // The copies need different IDs, as the cache finds sessions by ID and the count below expects
  // separate entries.
  store.recs[1].ID = "s2";
  store.recs[2].ID = "bad";
  store.recs[2].PolicyText = "][";
  // A second cache makes sure that what is found later came from the store.
  tolvan::security::SessionCache into;
  std::vector<std::string> skipped;
  auto n = Restore(base::Context::Background(), store, into,
                   [&](const base::Error&, const SessionRecord& r) { skipped.push_back(r.ID); });
  ASSERT_TRUE(n.has_value());
  // s1 and s2 are stored and the record with the broken policy goes to the callback, so one
  // failure does not stop the run.
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(skipped, std::vector<std::string>{"bad"});
  EXPECT_NE(into.Lookup("s2"), nullptr);
}

}  // namespace
}  // namespace velmarkit::sessioncache
