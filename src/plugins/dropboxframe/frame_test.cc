/*
 * Checks the framed stream from both ends: the writer's thresholds, frame cuts, exact bytes and
 * recovery from a sink error, and the reader's handling of damaged, cut or overclaiming input.
 * Most streams come from the real writer through framed and are then cut, flipped or joined by
 * hand; frames the writer would not make are built with zstdOf and frameOf. Tests that join frames
 * strip the 8-byte stream magic from each piece and put one in front, since a stream carries it
 * only at its start. readAll and readFromFile put the outcome of the two readers into the same
 * readOut, so one case can be held against both.
 */
#include "plugins/dropboxframe/frame.h"

#include <zstd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crc.h"

namespace dropboxframe {
namespace {

using ::testing::ElementsAre;

// The sink keeps a reference to out, so out must outlive the returned writer. The stream magic is
// already in out on return. Pass only a threshold that New accepts, since the result is moved out
// whatever the check above it finds.
Writer newWriter(std::string& out, std::int64_t min) {
  auto w = Writer::New(
      [&out](std::string_view b) -> base::Status {
        out.append(b);
        return {};
      },
      min);
  EXPECT_TRUE(w.has_value());
  return std::move(*w);
}

// Writes each group of records as one frame.
std::string framed(const std::vector<std::vector<std::string>>& frames) {
  std::string out;
  // A threshold of 0 means 262144 bytes, so small groups are cut by the Flush below and nowhere
  // else. An empty group adds no frame, because Flush writes nothing when nothing is queued.
  Writer w = newWriter(out, 0);
  for (const auto& f : frames) {
    for (const auto& r : f) EXPECT_TRUE(w.Write(r).has_value());
    EXPECT_TRUE(w.Flush().has_value());
  }
  return out;
}

// err is set only when the reader itself returned an error; damage in the stream leaves it empty
// and shows in stats.
struct readOut {
  ReadStats stats;
  std::vector<std::string> records;
  std::optional<base::Error> err;
};

// The same, through ReadFile over a temporary file holding data.
readOut readFromFile(std::string_view data) {
  readOut r;
  std::FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  // ReadFile reads the descriptor with pread and does not see what stdio still buffers, so the
  // bytes must be flushed to the file first.
  std::fflush(f);
  auto st = ReadFile(
      fileno(f), data.size(),
      [&](std::string rec) -> base::Status {
        r.records.push_back(std::move(rec));
        return {};
      },
      r.stats);
  if (!st) r.err = st.error();
  std::fclose(f);
  return r;
}

readOut readAll(std::string_view data) {
  readOut r;
  auto st = Read(
      data,
      [&](std::string rec) -> base::Status {
        r.records.push_back(std::move(rec));
        return {};
      },
      r.stats);
  if (!st) r.err = st.error();
  return r;
}

// Reads a little-endian integer at any offset that has four bytes left. The cast to unsigned char
// matters: a byte of 0x80 or more would otherwise be sign-extended where char is signed and spoil
// the higher bits.
std::uint32_t u32(std::string_view d, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(d[at + i])} << (8 * i);
  return v;
}

// Overwrites four bytes in place and never grows the string, so d must already reach at + 4.
void putU32(std::string& d, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A frame header over the given compressed bytes, with a good checksum.
std::string frameOf(std::string_view compressed, std::uint32_t records, std::uint32_t raw) {
  std::string f(kFrameMagic);
  // Makes room for the four fields behind the magic, at offsets 4, 8, 12 and 16, before putU32
  // writes them. The record count and raw length are taken as given, which lets a test claim false
  // ones under a checksum that still holds.
  f.resize(kHeaderSize);
  putU32(f, 4, records);
  putU32(f, 8, raw);
  putU32(f, 12, static_cast<std::uint32_t>(compressed.size()));
  putU32(f, 16, base::Crc32c(compressed));
  f.append(compressed);
  return f;
}

// The bound gives the compressor room for its worst case; the second resize then cuts the string
// to the length really produced, which frameOf records as the compressed length.
std::string zstdOf(std::string_view raw) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
  return out;
}

TEST(FrameWriter, Thresholds) {
  struct tc {
    // The last row pins the upper bound as inclusive: 268435456 is accepted as it stands, and one
    // byte more is refused below.
    std::int64_t asked, used;
  } cases[] = {{0, 262144}, {-5, 262144}, {100, 4096}, {5000, 5000}, {kMaxFramePayload, kMaxFramePayload}};
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(newWriter(out, c.asked).minFrameBytes(), c.used) << c.asked;
  }
  // A threshold above what the restore reads back is refused.
  auto w = Writer::New([](std::string_view) -> base::Status { return {}; }, kMaxFramePayload + 1);
  ASSERT_FALSE(w.has_value());
  EXPECT_THAT(w.error().message(), ::testing::HasSubstr("over the 268435456 a frame can hold"));
  // This is 2^32, which would become 0 if it were narrowed to 32 bits and then pass as a request
  // for the default. It has to be refused at its full width.
  auto big = Writer::New([](std::string_view) -> base::Status { return {}; }, std::int64_t{4} << 30);
  EXPECT_FALSE(big.has_value());
}

TEST(FrameWriter, EmptyStreamIsTheMagic) {
  std::string out;
  Writer w = newWriter(out, 0);
  ASSERT_TRUE(w.Flush().has_value());
  EXPECT_EQ(out, kStreamMagic);
  auto r = readAll(out);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.stats.Frames + r.stats.Records + r.stats.Damaged + r.stats.SkippedBytes, 0);
  EXPECT_TRUE(r.stats.Notes.empty());
}

// The exact bytes of a one-frame stream of the records "ab" and "".
TEST(FrameWriter, GoldenBytes) {
  std::string out;
  Writer w = newWriter(out, 0);
  ASSERT_TRUE(w.Write("ab").has_value());
  ASSERT_TRUE(w.Write("").has_value());
  ASSERT_TRUE(w.Flush().has_value());
  // The payload is 4 + 2 bytes for "ab" and 4 + 0 for the empty record, 10 in all. The literal is
  // split before "ab" because a and b are hex digits and would be taken into the escape, and the
  // explicit length keeps the zero bytes.
  const std::string raw("\x02\x00\x00\x00" "ab" "\x00\x00\x00\x00", 10);
  // zstd keeps a payload this small as one raw block: magic, frame header
  // with its content size, block header, the bytes.
  const std::string z = std::string("\x28\xb5\x2f\xfd\x20\x0a\x51\x00\x00", 9) + raw;
  std::string want(kStreamMagic);
  // The fields are 2 records, 10 raw bytes and 19 compressed bytes, which are the 9 bytes zstd
  // puts in front plus the 10 of the payload.
  want += std::string("FRM\x01" "\x02\x00\x00\x00" "\x0a\x00\x00\x00" "\x13\x00\x00\x00", 16);
  want += std::string("\x01\x55\xc7\x0c", 4) + z;  // CRC-32C 0x0cc75501
  EXPECT_EQ(out, want);
  // written counts the stream magic too: 8 + 20 for the frame header + 19 compressed bytes make
  // 47.
  EXPECT_EQ(w.written(), static_cast<std::int64_t>(want.size()));
  EXPECT_EQ(w.frames(), 1);
  EXPECT_EQ(w.records(), 2);
  auto r = readAll(out);
  EXPECT_THAT(r.records, ElementsAre("ab", ""));
}

TEST(FrameWriter, CutsBySize) {
  std::string out;
  Writer w = newWriter(out, 4096);
  ASSERT_TRUE(w.Write(std::string(100, 'a')).has_value());
  EXPECT_EQ(w.frames(), 0);
  // One record over the threshold goes out at once, with what was pending.
  ASSERT_TRUE(w.Write(std::string(5000, 'b')).has_value());
  // 100 + 5000 queued bytes pass the 4096 threshold, so this Write flushes by itself. The one-byte
  // record after it stays queued until the explicit Flush.
  EXPECT_EQ(w.frames(), 1);
  ASSERT_TRUE(w.Write("c").has_value());
  ASSERT_TRUE(w.Flush().has_value());
  EXPECT_EQ(w.frames(), 2);
  auto r = readAll(out);
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(r.records[1], std::string(5000, 'b'));
  EXPECT_EQ(r.stats.Frames, 2);
  // Skips the 8-byte stream magic and the 4-byte frame magic to reach the first frame's record
  // count.
  EXPECT_EQ(u32(out, 8 + 4), 2u);  // the first frame holds both records
}

TEST(FrameWriter, SinkErrorKeepsRecordsQueued) {
  int calls = 0;
  bool fail = false;
  std::string out;
  auto w = Writer::New(
      [&](std::string_view b) -> base::Status {
        ++calls;
        if (fail) return std::unexpected(base::Error::New("disk full"));
        out.append(b);
        return {};
      },
      0);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->Write("x").has_value());
  // Set only after New, which has already sent the stream magic through this sink; failing earlier
  // would make New fail instead of Flush.
  fail = true;
  auto st = w->Flush();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "disk full");
  fail = false;
  // The failed call appended nothing to out, so the second Flush leaves the magic and one whole
  // frame, and "x" is read back exactly once.
  ASSERT_TRUE(w->Flush().has_value());
  EXPECT_THAT(readAll(out).records, ElementsAre("x"));
}

TEST(FrameReader, Damage) {
  const std::string f1 = framed({{"one", "two"}}).substr(8);
  const std::string f2 = framed({{"three"}}).substr(8);
  const std::string f3 = framed({{"four", "five", "six"}}).substr(8);
  const std::string m(kStreamMagic);
  std::string flipped = f2;
  // Byte 23 of the frame lies behind the 20-byte header, in the compressed bytes. The header stays
  // readable, so the reader can still step over the frame to f3 and name the record count in its
  // note.
  flipped[kHeaderSize + 3] ^= 0x10;
  const std::string garbage(13, 'g');
  // A payload whose last prefix claims more than remains.
  const std::string cutRaw = std::string("\x01\x00\x00\x00" "a" "\x09\x00\x00\x00" "bc", 11);
  // Both header fields are true here (2 records, 4 + 1 + 4 + 2 = 11 raw bytes) and the checksum
  // holds, so the fault first shows when the payload is split into records.
  const std::string cutFrame = frameOf(zstdOf(cutRaw), 2, 11);
  // A frame whose payload decodes to more than its raw length says.
  const std::string longFrame = frameOf(zstdOf(std::string("\x02\x00\x00\x00" "ab", 6)), 1, 3);
  // A frame whose compressed bytes are no zstd frame.
  const std::string junkFrame = frameOf("not zstd", 1, 10);

  struct tc {
    std::string name;
    std::string data;
    std::vector<std::string> records;
    // A frame that yields its leading records still counts in frames and not in damaged, as in the
    // row cut mid-record. A tail shorter than a header goes to skipped, while a frame with a whole
    // header but too few bytes goes to damaged.
    std::int64_t frames, damaged, skipped;
    std::vector<std::string> notes;
  };
  // Notes give offsets from the start of the stream, so the 8 bytes of its magic are counted in.
  const std::size_t o2 = 8 + f1.size();
  std::vector<tc> cases = {
      {"three good frames", m + f1 + f2 + f3, {"one", "two", "three", "four", "five", "six"}, 3, 0, 0, {}},
      {"cut in the last frame",
       m + f1 + f2 + f3.substr(0, f3.size() - 2),
       {"one", "two", "three"},
       2,
       1,
       0,
       {"frame at offset " + std::to_string(o2 + f2.size()) + " is truncated (wants " +
        std::to_string(f3.size() - kHeaderSize) + " bytes, " + std::to_string(f3.size() - kHeaderSize - 2) +
        " remain)"}},
      {"flipped bit in a middle frame",
       m + f1 + flipped + f3,
       {"one", "two", "four", "five", "six"},
       2,
       1,
       0,
       {"frame at offset " + std::to_string(o2) + " failed its checksum; 1 records in it are lost"}},
      {"garbage between frames",
       m + f1 + garbage + f2,
       {"one", "two", "three"},
       2,
       0,
       13,
       {"skipped 13 bytes of damage at offset " + std::to_string(o2)}},
      {"short tail that begins with the magic",
       m + f1 + "FRM\x01xyz",
       {"one", "two"},
       1,
       0,
       7,
       {"trailing 7 bytes at offset " + std::to_string(o2) + " are not a frame"}},
      {"payload cut mid-record",
       m + cutFrame + f2,
       {"a", "three"},
       2,
       0,
       0,
       {"frame at offset 8: dropboxframe: record 1 claims 9 bytes, 2 remain"}},
      {"payload longer than its raw length",
       m + longFrame + f2,
       {"three"},
       1,
       1,
       0,
       {"frame at offset 8 did not decompress: dropboxframe: payload is longer than its raw length 3"}},
      {"not zstd", m + junkFrame, {}, 0, 1, 0, {}},
  };
  for (const auto& c : cases) {
    auto r = readAll(c.data);
    EXPECT_FALSE(r.err) << c.name;
    EXPECT_EQ(r.records, c.records) << c.name;
    EXPECT_EQ(r.stats.Frames, c.frames) << c.name;
    EXPECT_EQ(r.stats.Records, static_cast<std::int64_t>(c.records.size())) << c.name;
    EXPECT_EQ(r.stats.Damaged, c.damaged) << c.name;
    EXPECT_EQ(r.stats.SkippedBytes, c.skipped) << c.name;
    // An empty list leaves the note text unchecked here. The "not zstd" row relies on that, and
    // its damaged count of 1 must still hold.
    if (!c.notes.empty()) {
      EXPECT_EQ(r.stats.Notes, c.notes) << c.name;
    }
    // A file read as a stream gives the same, note for note.
    auto fromFile = readFromFile(c.data);
    EXPECT_FALSE(fromFile.err) << c.name;
    EXPECT_EQ(fromFile.records, r.records) << c.name;
    EXPECT_EQ(fromFile.stats.Frames, r.stats.Frames) << c.name;
    EXPECT_EQ(fromFile.stats.Damaged, r.stats.Damaged) << c.name;
    EXPECT_EQ(fromFile.stats.SkippedBytes, r.stats.SkippedBytes) << c.name;
    EXPECT_EQ(fromFile.stats.Notes, r.stats.Notes) << c.name;
  }
}

// The file reader looks for a frame across its read blocks: a frame whose
// magic straddles a block's end after damage is found, and a header's claim
// past what the reader holds is damage, not an allocation.
TEST(FrameReader, FileStreamAcrossBlocksAndOverlargeClaims) {
  const std::string f1 = framed({{"one", "two"}}).substr(8);
  const std::string f2 = framed({{"three"}}).substr(8);
  const std::string m(kStreamMagic);
  const std::size_t block = std::size_t{1} << 20;
  // Sized so that f2 starts 2 bytes before the 1 MiB mark, at offset 1048574: "FR" ends one block
  // and the rest of the frame magic opens the next.
  const std::string garbage(block - m.size() - f1.size() - 2, 'g');
  auto r = readFromFile(m + f1 + garbage + f2);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.records, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(r.stats.SkippedBytes, static_cast<std::int64_t>(garbage.size()));

  // Replaces only the compressed length, now 0x40000000 or 1073741824. The limit is 268435456 +
  // 268435456 / 256 = 269484032, so the claim is refused, and the search goes on to find f2.
  const std::string huge = frameOf(std::string(16, 'x'), 1, 16).replace(12, 4, std::string("\x00\x00\x00\x40", 4));
  auto big = readFromFile(m + huge + f2);
  EXPECT_FALSE(big.err);
  EXPECT_EQ(big.records, (std::vector<std::string>{"three"}));
  EXPECT_EQ(big.stats.Damaged, 1);
  ASSERT_FALSE(big.stats.Notes.empty());
  EXPECT_EQ(big.stats.Notes[0], "frame at offset 8 claims 1073741824 bytes (16 raw), over the 269484032 this reader holds");

  // At 1009 bytes the input is longer than the stream magic, so it is refused for its content and
  // not for its length.
  auto bad = readFromFile("NOTFRAMED" + std::string(1000, '\0'));
  ASSERT_TRUE(bad.err.has_value());
  EXPECT_EQ(bad.err->message(), "dropboxframe: not a framed stream (bad stream magic)");
}

TEST(FrameReader, CompressedLengthPastTheEndStopsReading) {
  std::string f1 = framed({{"one"}}).substr(8);
  const std::string f2 = framed({{"two"}}).substr(8);
  // Claims 1 GiB of compressed bytes for a frame in a short stream. The in-memory reader reports
  // it as truncated and does not look behind it, so the sound f2 is not handed over either.
  putU32(f1, 12, 1u << 30);
  auto r = readAll(std::string(kStreamMagic) + f1 + f2);
  EXPECT_TRUE(r.records.empty());
  EXPECT_EQ(r.stats.Damaged, 1);
  ASSERT_EQ(r.stats.Notes.size(), 1u);
  EXPECT_THAT(r.stats.Notes[0], ::testing::HasSubstr("is truncated (wants 1073741824 bytes"));
}

TEST(FrameReader, RawLengthSizesNothing) {
  // A small frame that claims a raw length of 4 GiB - 1: the reader grows
  // with what the decoder gives and calls the frame damaged.
  std::string z = zstdOf(std::string("\x01\x00\x00\x00" "q", 5));
  auto r = readAll(std::string(kStreamMagic) + frameOf(z, 1, 0xFFFFFFFFu));
  EXPECT_EQ(r.stats.Damaged, 1);
  ASSERT_EQ(r.stats.Notes.size(), 1u);
  EXPECT_THAT(r.stats.Notes[0], ::testing::HasSubstr("over the 268435456 a frame can hold"));
  // A raw length above the truth but within the cap: the records read.
  auto ok = readAll(std::string(kStreamMagic) + frameOf(z, 1, 1u << 27));
  // The raw length is an upper limit and not an exact size: 134217728 is claimed and 5 bytes come
  // out. The opposite case, more bytes than claimed, is damage and is covered in the Damage test.
  EXPECT_THAT(ok.records, ElementsAre("q"));
}

TEST(FrameReader, Errors) {
  // One magic is a byte short, one has a wrong byte and one is empty. The lengths are given
  // because a zero byte would otherwise end the string early.
  for (std::string bad : {std::string("ZUVAOX\x01", 7), std::string("ZUVAOX\x02\x00", 8), std::string()}) {
    auto r = readAll(bad);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message(), "dropboxframe: not a framed stream (bad stream magic)");
  }
  const std::string data = framed({{"a", "b", "c"}});
  ReadStats stats;
  int n = 0;
  auto st = Read(
      data,
      [&](std::string) -> base::Status {
        // The handler takes "a" and fails on "b". Records must then be 1, since a record whose
        // handler failed is not counted, and the error must come back with its own message.
        if (++n == 2) return std::unexpected(base::Error::New("stop here"));
        return {};
      },
      stats);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "stop here");
  EXPECT_EQ(stats.Records, 1);
}

}  // namespace
}  // namespace dropboxframe
