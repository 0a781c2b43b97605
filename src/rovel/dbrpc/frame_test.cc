/*
 * Pins the byte layout of protocol frames and the behaviour of the code that reads them. Golden
 * tests build frames with req or resp and the put helpers and compare the hex, so a changed byte
 * order or field width shows at once. Others feed built or cut buffers to reqHeaderExt, respHeader
 * and reader and check what is accepted, ignored or refused. The last test fixes operation numbers
 * and names, which both ends of a connection have to agree on.
 */
#include "rovel/dbrpc/frame.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "rovel/collections/query/query_phases.h"

namespace rovel::dbrpc {
namespace {

std::string hexOf(std::string_view s) { return base::HexLower(s); }

// The bytes differ by position (a0 to af, then b0 to b7), so a swapped or shifted field shows in
// the hex.
TraceContext sampleTrace() {
  TraceContext tc;
  for (int i = 0; i < 16; ++i) tc.TraceID[i] = static_cast<uint8_t>(0xa0 + i);
  for (int i = 0; i < 8; ++i) tc.SpanID[i] = static_cast<uint8_t>(0xb0 + i);
  tc.Flags = 1;
  return tc;
}

TEST(Frame, CommitGolden) {
  std::string f = req(5, op::Commit);
  putU64(f, 7);
  // Eight bytes of request id, one op byte, then the u64 payload, low byte first: 5 goes out as 05
  // and seven zero bytes.
  EXPECT_EQ(hexOf(f), "0500000000000000" "02" "0700000000000000");
  EXPECT_EQ(hexOf(resp(5, kStatusOK)), "0500000000000000" "00000000");
}

TEST(Frame, TracedCommitGolden) {
  std::string f = req(5, op::Commit);
  putU64(f, 7);
  appendTraceExt(f, sampleTrace());
  // 46 = 8 (id) + 1 (op) + 8 (payload) + 27 (trace record) + 2 (block length). The record is type
  // 01, length 19 hex = 25, then 16 + 8 + 1 bytes; the closing 1b00 is 27. The top bit of the op
  // byte announces the block, so Commit's 02 becomes 82.
  ASSERT_EQ(f.size(), 46u);
  EXPECT_EQ(hexOf(f),
            "0500000000000000" "82" "0700000000000000" "0119" "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
            "b0b1b2b3b4b5b6b7" "01" "1b00");
  auto h = reqHeaderExt(f);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->id, 5u);
  // The parsed code has lost the top bit again, and the payload ends where the block begins.
  EXPECT_EQ(h->code, 2);
  EXPECT_FALSE(h->ext.malformed);
  EXPECT_TRUE(h->ext.hasTrace);
  EXPECT_EQ(h->ext.trace, sampleTrace());
  EXPECT_EQ(h->payload.u64(), 7u);
  EXPECT_EQ(h->payload.remaining(), 0u);
}

TEST(Frame, QueryGolden) {
  std::string f = req(9, op::Query);
  putStr(f, "jobs");
  putI32(f, 0);
  putStr(f, "true");
  // A string is a u32 byte count and then its bytes, with no terminator: "jobs" gives 04000000
  // 6a6f6273.
  EXPECT_EQ(hexOf(f), "0900000000000000" "0a" "040000006a6f6273" "00000000" "0400000074727565");
  std::string item = resp(9, kStatusItem);
  putStr(item, "[a=1]");
  EXPECT_EQ(hexOf(item), "0900000000000000" "01000000" "050000005b613d315d");
  std::string end = resp(9, kStatusEnd);
  putU32(end, 3);
  EXPECT_EQ(hexOf(end), "0900000000000000" "02000000" "03000000");
}

TEST(Frame, ShortRequestHead) {
  // A request head takes 9 bytes, so 8 are refused, while a bare head without payload is valid.
  EXPECT_FALSE(reqHeaderExt(std::string(8, '\0')));
  auto h = reqHeaderExt(req(1, op::Begin));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->payload.remaining(), 0u);
}

struct ExtCase {
  const char* name;
  std::string tail;  // bytes behind the op byte
  bool malformed;
  bool traced;
};

TEST(Frame, ExtensionBlocks) {
  const TraceContext tc = sampleTrace();
  std::string traceRec = std::string("\x01\x19", 2) + std::string(reinterpret_cast<const char*>(tc.TraceID.data()), 16) +
                         std::string(reinterpret_cast<const char*>(tc.SpanID.data()), 8) + "\x01";
  std::string zeroRec = std::string("\x01\x19", 2) + std::string(16, '\0') + std::string(8, '\x05') + "\x01";
  // One byte short of the 25 that a trace record needs.
  std::string rec24 = std::string("\x01\x18", 2) + std::string(24, '\x07');
  // The braces matter: they build a two-byte string, low byte first (27 gives 1b 00), where
  // parentheses would take the first value as a repeat count.
  auto len = [](size_t m) { return std::string{static_cast<char>(m), static_cast<char>(m >> 8)}; };
  // The block is found from the end: the last two bytes give its length, and the records fill that
  // many bytes before them. A record of another type or length is passed over without an error,
  // but in "valid then invalid" (27 + 27 = 54) the bad second trace cancels the good first one.
  // Malformed means that the lengths do not fit: 4 claimed with 3 bytes there, a record claiming 5
  // with 2 left, or 1 byte that cannot hold both type and length.
  const ExtCase cases[] = {
      {"empty block", "pay" + len(0), false, false},
      {"trace", "pay" + traceRec + len(27), false, true},
      {"length 24", "pay" + rec24 + len(26), false, false},
      {"zero trace id", "pay" + zeroRec + len(27), false, false},
      {"valid then invalid", "pay" + traceRec + zeroRec + len(54), false, false},
      {"other type", "pay" + std::string("\x07\x01z", 3) + traceRec + len(30), false, true},
      {"u16 too large", "pay" + len(4), true, false},
      {"record runs past", "pay" + std::string("\x02\x05zz", 4) + len(4), true, false},
      {"one stray byte", "pay" + std::string("\x02", 1) + len(1), true, false},
      {"no u16", "", true, false},
  };
  for (const auto& c : cases) {
    std::string f = req(3, op::Query);
    // Byte 8 is the op, right behind the 8-byte id.
    f[8] = static_cast<char>(f[8] | 0x80);
    f += c.tail;
    auto h = reqHeaderExt(f);
    // A malformed block does not sink the request: id and code are still given, and just the
    // payload comes back empty.
    ASSERT_TRUE(h) << c.name;
    EXPECT_EQ(h->ext.malformed, c.malformed) << c.name;
    EXPECT_EQ(h->ext.hasTrace, c.traced) << c.name;
    EXPECT_EQ(h->code, 10) << c.name;
    if (!c.malformed) EXPECT_EQ(h->payload.rest(), "pay") << c.name;
    else EXPECT_EQ(h->payload.remaining(), 0u) << c.name;
  }
}

TEST(Frame, RespHeader) {
  // A reply's head is 8 + 4 = 12 bytes, the status being a signed 32-bit number.
  EXPECT_FALSE(respHeader(std::string(11, '\0')));
  std::string f = resp(4, kStatusConflict);
  putStr(f, "k1");
  auto h = respHeader(f);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->id, 4u);
  EXPECT_EQ(h->status, -3);
  EXPECT_EQ(h->body.str(), "k1");
}

TEST(Frame, ReaderIsSticky) {
  std::string b;
  putU32(b, 10);  // a string claiming 10 bytes with 2 present
  b += "ab";
  putU8(b, 9);
  reader r(b);
  EXPECT_EQ(r.str(), "");
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.u8(), 0);  // nothing consumed after the error
  // 7 = 4 + 2 + 1: the failed string gave back its length prefix too, and u8 did not take the 9.
  EXPECT_EQ(r.remaining(), 7u);
  EXPECT_TRUE(base::Is(r.err().error(), ErrShortFrame));
}

TEST(Frame, Uvarint) {
  // Seven bits a byte, lowest group first. Nine ff bytes give 63 bits and the tenth can add just
  // bit 63, so 01 still fits and 02 overflows. 96 01 is 22 + 1 * 128 = 150, and 96 alone promises
  // a byte that is not there.
  const std::string max("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10);
  const std::string over("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 10);
  const std::string v150("\x96\x01", 2), cut("\x96", 1);
  reader a(max);
  EXPECT_EQ(a.uvarint(), UINT64_MAX);
  EXPECT_FALSE(a.failed());
  reader b(over);
  EXPECT_EQ(b.uvarint(), 0u);
  EXPECT_TRUE(b.failed());
  EXPECT_EQ(b.remaining(), 10u);
  reader c(v150);
  EXPECT_EQ(c.uvarint(), 150u);
  reader d(cut);
  EXPECT_EQ(d.uvarint(), 0u);
  EXPECT_TRUE(d.failed());
}

TEST(Frame, ScanStatsGroups) {
  collections::ScanStats full;
  full.SegmentsTotal = 1;
  full.RowsMatched = 7;
  full.SegmentsIndexed = 8;
  full.IndexCandidates = 11;
  full.Tier = collections::AggTier::Scan;
  full.SegmentsOrderSkipped = 13;
  full.ExprRowRecords = -17;
  std::string body;
  putScanStats(body, full);
  ASSERT_EQ(body.size(), 68u);
  {
    reader r(body);
    collections::ScanStats s;
    readScanStats(r, s);
    EXPECT_FALSE(r.failed());
    EXPECT_EQ(s.RowsMatched, 7);
    EXPECT_EQ(s.IndexCandidates, 11);
    EXPECT_EQ(s.Tier, collections::AggTier::Scan);
    EXPECT_EQ(s.SegmentsOrderSkipped, 13);
    EXPECT_EQ(s.ExprRowRecords, -17);
  }
  {
    // A body may end after a whole group: 28 bytes stop before SegmentsIndexed, which keeps its
    // default, and the reader does not fail.
    reader r(std::string_view(body).substr(0, 28));
    collections::ScanStats s;
    readScanStats(r, s);
    EXPECT_FALSE(r.failed());
    EXPECT_EQ(s.RowsMatched, 7);
    EXPECT_EQ(s.SegmentsIndexed, 0);
  }
  {
    // 44 bytes hold IndexCandidates but not the tier, which must then read as Unreported and not
    // as a real tier.
    reader r(std::string_view(body).substr(0, 44));
    collections::ScanStats s;
    readScanStats(r, s);
    EXPECT_EQ(s.IndexCandidates, 11);
    EXPECT_EQ(s.Tier, collections::AggTier::Unreported);
  }
  {
    // 24 bytes end inside the first group, which is required.
    reader r(std::string_view(body).substr(0, 24));
    collections::ScanStats s;
    readScanStats(r, s);
    EXPECT_TRUE(r.failed());
  }
}

TEST(Frame, OpNames) {
  EXPECT_EQ(String(static_cast<op>(0)), "op(unknown)");
  // 100 lies just past KeyRead, and 127 is the largest code possible once the top bit is taken by
  // the extension mark.
  EXPECT_EQ(String(static_cast<op>(100)), "op(unknown)");
  EXPECT_EQ(String(static_cast<op>(127)), "op(unknown)");
  EXPECT_EQ(String(op::Cancel), "Cancel");
  EXPECT_EQ(String(op::Begin), "Begin");
  EXPECT_EQ(String(op::NewRovelBatchWire), "NewRovelBatchWire");
  EXPECT_EQ(String(op::KeyProof), "KeyProof");
  EXPECT_EQ(static_cast<int>(op::KeyProof), 98);
  EXPECT_EQ(String(op::KeyRead), "KeyRead");
  EXPECT_EQ(static_cast<int>(op::KeyRead), 99);
  EXPECT_EQ(static_cast<int>(op::Cancel), 89);
  EXPECT_EQ(static_cast<int>(op::JoinBand), 81);
  EXPECT_TRUE(joinOpLeadsWithLayout(83));
  EXPECT_FALSE(joinOpLeadsWithLayout(80));
  EXPECT_EQ(replyKind(12), ReplyKind::StreamNoCount);
  EXPECT_EQ(replyKind(10), ReplyKind::Stream);
  EXPECT_EQ(replyKind(27), ReplyKind::None);
  EXPECT_EQ(String(TraceStatus::Cancelled), "cancelled");
  EXPECT_EQ(String(static_cast<TraceStatus>(9)), "unknown");
}

}  // namespace
}  // namespace rovel::dbrpc
