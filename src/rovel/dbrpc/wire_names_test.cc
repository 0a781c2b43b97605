/*
 * Checks the name table from both ends: exact trailer bytes, index assignment, the limits, the
 * fallback to inline rows and the decoder's refusals. Rows are built from record text by
 * inlineRow, passed through encode and accept, and read back either as raw bytes or through a
 * WireNameDec. Expected trailers are spelled out with le32 so that a change to the wire layout
 * shows up as a byte difference.
 */
#include "rovel/dbrpc/wire_names.h"

#include <gtest/gtest.h>

#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::dbrpc {
namespace {

std::string inlineRow(std::string_view text) {
  auto rec = parser::ParseRovel(text);
  EXPECT_TRUE(rec.has_value()) << text;
  std::string out;
  EXPECT_TRUE(wire::EncodeInline(out, rec->get()).has_value());
  return out;
}

// Rows are compared through their printed text, so a round trip is judged by the record it decodes
// to and not by its bytes.
std::string textOf(std::string_view row) {
  auto tree = wire::Decode(row, nullptr);
  EXPECT_TRUE(tree.has_value());
  if (!tree) return "";
  return Rovel::FromAST(*tree)->String();
}

// Writing the trailer also marks the names as sent, so a second call without new accepted names
// gives a zero count.
std::string trailerOf(WireNameEnc& e) {
  std::string t;
  e.appendTrailer(t);
  return t;
}

std::string le32(uint32_t v) {
  std::string s;
  putU32(s, v);
  return s;
}

TEST(WireNames, SeedKeepsFirstOccurrencesByteForByte) {
  const std::vector<std::string> proj = {"A", "b", "A"};
  EXPECT_EQ(wireNameSeed(proj), (std::vector<std::string>{"A", "b"}));
  WireNameEnc e(proj);
  EXPECT_EQ(e.size(), 2u);
  EXPECT_EQ(e.InternName("A"), (std::pair<uint32_t, bool>{0, true}));
  EXPECT_EQ(e.InternName("b"), (std::pair<uint32_t, bool>{1, true}));
  // A different spelling is a different name.
  EXPECT_EQ(e.InternName("a").first, 2u);
  WireNameDec d(proj);
  EXPECT_EQ(d.size(), 2u);
}

TEST(WireNames, TrailerGoldenBytes) {
  const std::vector<std::string> proj = {"A", "b"};
  WireNameEnc e(proj);
  const std::string row = inlineRow("[ A = 1; b = 2 ]");
  auto got = e.encode(row, wireBatchBytes, 4);
  EXPECT_EQ(got.trailer, 4u);
  e.accept();
  // Only seed names: the trailer is a zero count.
  EXPECT_EQ(trailerOf(e), std::string("\0\0\0\0", 4));

  const std::string row2 = inlineRow("[ A = 1; Zed = \"x\"; qq = 3 ]");
  got = e.encode(row2, wireBatchBytes, 4);
  // Four bytes of count, then 4 + 3 for Zed and 4 + 2 for qq, 17 in all. A is in the seed and adds
  // nothing.
  EXPECT_EQ(got.trailer, 4u + 4 + 3 + 4 + 2);
  EXPECT_LT(got.bytes.size(), row2.size());
  e.accept();
  EXPECT_EQ(e.trailerBytes(), 4u + 4 + 3 + 4 + 2);
  EXPECT_EQ(trailerOf(e), std::string("\x02\0\0\0\x03\0\0\0Zed\x02\0\0\0qq", 17));
  EXPECT_EQ(e.trailerBytes(), 4u);
}

TEST(WireNames, RoundTripThroughDecoder) {
  const std::vector<std::string> proj = {"n"};
  WireNameEnc e(proj);
  WireNameDec d(proj);
  // The second row reuses x from the first and also uses it inside a nested record; the third
  // brings in z. The table therefore grows across rows that share one trailer.
  const std::vector<std::string> rows = {
      inlineRow("[ n = 1; x = \"a\" ]"),
      inlineRow("[ n = 2; x = \"b\"; y = [ inner = 3; x = 4 ] ]"),
      inlineRow("[ n = 3; z = {1, 2} ]"),
  };
  std::string frame;
  for (const auto& r : rows) {
    auto enc = e.encode(r, wireBatchBytes, 4);
    putStr(frame, enc.bytes);
    e.accept();
  }
  // One trailer serves all three rows, which works only because every row was accepted before it
  // was written.
  e.appendTrailer(frame);
  reader r(frame);
  auto rr = d.frameRows(r, 3);
  ASSERT_TRUE(rr.has_value());
  for (const auto& want : rows) {
    std::string_view b = rr->strView();
    EXPECT_NE(static_cast<uint8_t>(b[2]) & 2, 2);  // travelled interned
    auto back = d.row(b);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(textOf(*back), textOf(want));
  }
  EXPECT_EQ(d.size(), e.size());
}

TEST(WireNames, FullTableSendsInlineAndKeepsInterningKnownNames) {
  WireNameEnc e({});
  // Fill the table to its name limit with one-name rows.
  for (size_t i = 0; i < kEncMaxNames; ++i) {
    const std::string name = "a" + std::to_string(i);
    ASSERT_TRUE(e.InternName(name).second);
  }
  e.accept();
  (void)trailerOf(e);
  const std::string row = inlineRow("[ a1 = 1; brandnew = 2 ]");
  auto got = e.encode(row, wireBatchBytes, 4);
  EXPECT_EQ(got.bytes, row);  // inline, unchanged
  EXPECT_EQ(got.trailer, 4u);
  // The table was exactly full after the loop, but the flag is set only when brandnew is refused.
  EXPECT_TRUE(e.full());
  e.accept();
  EXPECT_EQ(trailerOf(e), le32(0));
  // Both names are in the table already, so the row can still be interned although nothing can be
  // added.
  const std::string known = inlineRow("[ a1 = 1; a2 = 2 ]");
  got = e.encode(known, wireBatchBytes, 4);
  EXPECT_NE(got.bytes, known);
  EXPECT_EQ(static_cast<uint8_t>(got.bytes[2]) & 2, 0);
}

TEST(WireNames, NameBytesLimitFillsTheTable) {
  WireNameEnc e({});
  const std::string big(kEncMaxNameBytes - 10, 'x');
  ASSERT_TRUE(e.InternName(big).second);
  e.accept();
  // 4194294 bytes are used, so 11 more would make 4194305, one past the limit; a ten-byte name
  // would have fitted.
  EXPECT_FALSE(e.InternName(std::string(11, 'y')).second);
  EXPECT_TRUE(e.full());
  // Full stays full, even for a name that would fit.
  EXPECT_FALSE(e.InternName("z").second);
}

TEST(WireNames, FallbackRollsBackNamesOfTheRow) {
  WireNameEnc e({});
  // Budget too small for the row alone and the interned form not shorter:
  // one long name used once costs its bytes twice in interned form.
  const std::string row = inlineRow("[ " + std::string(200, 'q') + " = 1 ]");
  // The new name alone adds 4 + 200 trailer bytes, far above the budget of 16, so only being
  // shorter than inline could keep the row interned.
  auto got = e.encode(row, 16, 4);
  EXPECT_EQ(got.bytes, row);
  e.accept();
  EXPECT_EQ(trailerOf(e), le32(0));
  // A later interned row adds another name at the next free index.
  const std::string r2 = inlineRow("[ k = 1 ]");
  got = e.encode(r2, wireBatchBytes, 4);
  e.accept();
  // The rollback emptied the table, so k takes index 0 and is the sole name in the trailer.
  EXPECT_EQ(trailerOf(e), le32(1) + le32(1) + "k");
}

TEST(WireNames, LargeRowStaysInternedWhenShorter) {
  WireNameEnc e({});
  // Many uses of one long name: interned is much shorter even though the row
  // does not fit a frame.
  std::string text = "[ ";
  for (int i = 0; i < 40; ++i) text += "r" + std::to_string(i) + " = [ " + std::string(100, 'w') + " = 1 ]; ";
  text += "]";
  const std::string row = inlineRow(text);
  // The trailer would need 104 bytes for the long name and 270 for r0 to r39, 374 in all, while
  // the inline row repeats the long name 40 times, at least 4000 bytes.
  auto got = e.encode(row, 64, 4);
  EXPECT_LT(got.bytes.size(), row.size());
  EXPECT_EQ(static_cast<uint8_t>(got.bytes[2]) & 2, 0);
}

struct BadTrailer {
  const char* name;
  std::string bytes;
};

TEST(WireNames, DecoderRejectsMalformedTrailers) {
  // The cases fail at different checks: no count to read, a count below zero, 2 names claimed with
  // 4 bytes left, and a count of 1 that passes but whose name claims 5 bytes where 2 remain.
  const std::vector<BadTrailer> cases = {
      {"empty", ""},
      {"negative count", le32(0x80000000u)},
      {"count past a quarter of the rest", le32(2) + le32(0)},
      {"short name", le32(1) + le32(5) + "ab"},
  };
  for (const auto& c : cases) {
    WireNameDec d({});
    reader r(c.bytes);
    auto st = d.readNames(r);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(base::Is(st.error(), ErrWireNames)) << c.name;
  }
  // Rows that run past the frame.
  WireNameDec d({});
  // The frame is 7 bytes long, so a count of 1 passes the 7 / 4 check and the row's length of 100
  // is what fails. The huge count below is refused before any row is read.
  std::string f = le32(100) + "abc";
  reader r(f);
  EXPECT_FALSE(d.frameRows(r, 1).has_value());
  reader r2(f);
  EXPECT_FALSE(d.frameRows(r2, 0xffffffffu).has_value());
}

TEST(WireNames, DecoderPassesInlineAndShortRowsThrough) {
  WireNameDec d({});
  const std::string in = inlineRow("[ a = 1 ]");
  EXPECT_EQ(*d.row(in), in);
  EXPECT_EQ(*d.row("ab"), "ab");
  EXPECT_EQ(*d.row(""), "");
}

TEST(WireNames, IndexBeyondTheTableFailsToReinline) {
  WireNameEnc e({});
  // The encoder gives a index 0 and b index 1. The decoder below knows just a, so index 1 has no
  // name there.
  auto got = e.encode(inlineRow("[ a = 1; b = 2 ]"), wireBatchBytes, 4);
  const std::string interned(got.bytes);
  WireNameDec d(std::vector<std::string>{"a"});
  auto back = d.row(interned);
  ASSERT_FALSE(back.has_value());
  EXPECT_TRUE(base::Is(back.error(), ErrWireNames));
  EXPECT_EQ(back.error().message(),
            "dbrpc: malformed wire-row name table: a row did not re-inline against the stream's 1 names");
}

}  // namespace
}  // namespace rovel::dbrpc
