/*
 * Checks the byte encoders and decoders three ways: against fixed byte strings, against each
 * other, and on input that ends too soon or overflows. The fixed strings pin the format itself,
 * since a mistake made alike in writer and reader would pass a round trip. The failure tests check
 * the cursor as well as the error, because callers may go on reading after a failed read. Expected
 * bytes are string_view literals, which keep their length even when they hold a zero byte.
 */
#include "base/bytes.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::string_view_literals;

// The digits count upwards through the fields, so a swapped or misplaced byte shows at once:
// 0x0203 must come out as 03 02.
TEST(BaseBytes, FixedWidthLayoutIsLittleEndian) {
  std::string out;
  ByteWriter w(&out);
  w.PutU8(0x01);
  w.PutU16(0x0203);
  w.PutU32(0x04050607);
  w.PutU64(0x08090a0b0c0d0e0f);
  // As a 16-bit two's complement number -2 is 0xfffe, hence fe and then ff in the output.
  w.PutI16(-2);
  w.PutBytes("xy");
  EXPECT_EQ(out, "\x01"
                 "\x03\x02"
                 "\x07\x06\x05\x04"
                 "\x0f\x0e\x0d\x0c\x0b\x0a\x09\x08"
                 "\xfe\xff"
                 "xy"sv);
}

// One value with its exact encoding, used in both directions.
struct VarintCase {
  std::uint64_t value;
  std::string_view bytes;
};

// The cases sit where the length changes: 127 is the last value to fit in one byte and 128 the
// first to need two. For 300 the low seven bits are 0x2c, written as 0xac with the continuation
// bit, and the remaining 2 follows. The maximum fills nine bytes with 63 bits and leaves one bit
// for the tenth.
TEST(BaseBytes, UvarintGolden) {
  const VarintCase cases[] = {
      {0, "\x00"sv},
      {1, "\x01"sv},
      {127, "\x7f"sv},
      {128, "\x80\x01"sv},
      {300, "\xac\x02"sv},
      {std::numeric_limits<std::uint64_t>::max(), "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"sv},
  };
  for (const VarintCase& c : cases) {
    std::string out;
    ByteWriter(&out).PutUvarint(c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    // Decodes the expected bytes rather than the writer's output, so a fault in one direction
    // cannot hide a fault in the other.
    ByteReader r(c.bytes);
    EXPECT_EQ(r.ReadUvarint(), c.value);
    EXPECT_EQ(r.remaining(), 0u);
  }
}

// Zig-zag maps n to 2n when n is not negative and to -2n-1 otherwise. So -64 becomes 127 and fits
// one byte, while 64 becomes 128 and takes two; the 64-bit minimum becomes the largest unsigned
// value.
TEST(BaseBytes, VarintIsZigZag) {
  struct Case {
    std::int64_t value;
    std::string_view bytes;
  };
  const Case cases[] = {
      {0, "\x00"sv},
      {-1, "\x01"sv},
      {1, "\x02"sv},
      {-64, "\x7f"sv},
      {64, "\x80\x01"sv},
      {std::numeric_limits<std::int64_t>::max(), "\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01"sv},
      {std::numeric_limits<std::int64_t>::min(), "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"sv},
  };
  for (const Case& c : cases) {
    std::string out;
    ByteWriter(&out).PutVarint(c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    ByteReader r(c.bytes);
    EXPECT_EQ(r.ReadVarint(), c.value);
  }
}

// The encoding carries no type tags, so the reads must follow the order and widths of the writes
// exactly.
TEST(BaseBytes, RoundTrip) {
  std::string out;
  ByteWriter w(&out);
  w.PutU8(0xff);
  w.PutU16(0xfffe);
  w.PutU32(0xfffffffd);
  w.PutU64(0xfffffffffffffffc);
  // Each signed minimum has only its top bit set, so losing the sign bit would turn it into zero.
  w.PutI8(std::numeric_limits<std::int8_t>::min());
  w.PutI16(std::numeric_limits<std::int16_t>::min());
  w.PutI32(std::numeric_limits<std::int32_t>::min());
  w.PutI64(std::numeric_limits<std::int64_t>::min());
  w.PutI64(-1);
  w.PutBytes("payload");
  w.PutUvarint(1u << 20);
  w.PutVarint(-123456789);

  // The reader borrows the string's storage, so nothing may be appended to it from here on.
  ByteReader r(out);
  EXPECT_EQ(r.ReadU8(), 0xff);
  EXPECT_EQ(r.ReadU16(), 0xfffe);
  EXPECT_EQ(r.ReadU32(), 0xfffffffdu);
  EXPECT_EQ(r.ReadU64(), 0xfffffffffffffffcu);
  EXPECT_EQ(r.ReadI8(), std::numeric_limits<std::int8_t>::min());
  EXPECT_EQ(r.ReadI16(), std::numeric_limits<std::int16_t>::min());
  EXPECT_EQ(r.ReadI32(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(r.ReadI64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r.ReadI64(), -1);
  // The fixed-width fields before the payload take 1+2+4+8+1+2+4+8+8 bytes, so this is 38.
  const std::size_t payloadAt = r.offset();
  const Result<std::string_view> payload = r.ReadBytes(7);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(*payload, "payload");
  EXPECT_EQ(payload->data(), out.data() + payloadAt);  // borrowed, not copied
  EXPECT_EQ(r.ReadUvarint(), 1u << 20);
  EXPECT_EQ(r.ReadVarint(), -123456789);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(r.offset(), out.size());
}

// The std::function gives reads with different result types one signature, so a single table can
// hold them.
struct EndCase {
  const char* name;
  std::string_view input;  // one byte (or more) short of what the read needs
  std::function<Status(ByteReader&)> read;
};

// Drops the value and passes on the error, turning any Result into a Status.
template <typename R>
Status Discard(R result) {
  VELMAR_TRY(result);
  return {};
}

// A set high bit promises another byte, so the truncated varints end while one is still due.
// HugeBytes asks for the largest size_t, which must fail in the same way as a request that is one
// byte too long.
TEST(BaseBytes, EveryReadFailsAtTheEndWithoutConsuming) {
  const EndCase cases[] = {
      {"U8", ""sv, [](ByteReader& r) { return Discard(r.ReadU8()); }},
      {"U16", "\x01"sv, [](ByteReader& r) { return Discard(r.ReadU16()); }},
      {"U32", "\x01\x02\x03"sv, [](ByteReader& r) { return Discard(r.ReadU32()); }},
      {"U64", "\x01\x02\x03\x04\x05\x06\x07"sv, [](ByteReader& r) { return Discard(r.ReadU64()); }},
      {"I8", ""sv, [](ByteReader& r) { return Discard(r.ReadI8()); }},
      {"I16", "\x01"sv, [](ByteReader& r) { return Discard(r.ReadI16()); }},
      {"I32", "\x01\x02\x03"sv, [](ByteReader& r) { return Discard(r.ReadI32()); }},
      {"I64", "\x01\x02\x03\x04\x05\x06\x07"sv, [](ByteReader& r) { return Discard(r.ReadI64()); }},
      {"Bytes", "abc"sv, [](ByteReader& r) { return Discard(r.ReadBytes(4)); }},
      {"HugeBytes", "abc"sv,
       [](ByteReader& r) { return Discard(r.ReadBytes(std::numeric_limits<std::size_t>::max())); }},
      {"UvarintEmpty", ""sv, [](ByteReader& r) { return Discard(r.ReadUvarint()); }},
      {"UvarintTruncated", "\x80\x80"sv, [](ByteReader& r) { return Discard(r.ReadUvarint()); }},
      {"VarintTruncated", "\xff"sv, [](ByteReader& r) { return Discard(r.ReadVarint()); }},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An allocation of exactly the input's size, so the sanitizer reports any
    // byte read beyond it.
    auto exact = std::make_unique<char[]>(c.input.size());
    if (!c.input.empty()) std::memcpy(exact.get(), c.input.data(), c.input.size());
    // The reader views the copy, which lives until the end of this iteration.
    ByteReader r(std::string_view(exact.get(), c.input.size()));
    const Status status = c.read(r);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "unexpected end of data");
    EXPECT_TRUE(Is(status.error(), ErrUnexpectedEnd));
    // A truncated varint is noticed only after some of its bytes have been examined, yet the
    // offset must still be zero.
    EXPECT_EQ(r.offset(), 0u);
    EXPECT_EQ(r.remaining(), c.input.size());
  }
}

// After the first two bytes one is left. The second ReadU16 needs two and fails, and ReadU8 must
// then still find 0x03.
TEST(BaseBytes, FailedReadLeavesTheRestReadable) {
  ByteReader r("\x01\x02\x03"sv);
  ASSERT_EQ(r.ReadU16(), 0x0201);
  EXPECT_FALSE(r.ReadU16().has_value());
  EXPECT_EQ(r.ReadU8(), 0x03);
}

// Nine bytes carry 63 bits, so a tenth may add only bit 63 and must be 0 or 1.
TEST(BaseBytes, UvarintOverflow) {
  // The second input also runs out after ten bytes, but the length limit takes precedence: the
  // error is overflow, not unexpected end.
  const std::string_view cases[] = {
      "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"sv,  // eleven bytes
      "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80"sv,      // ten that all continue
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02"sv,      // bit 64 set in the tenth byte
  };
  for (const std::string_view input : cases) {
    ByteReader r(input);
    const Result<std::uint64_t> v = r.ReadUvarint();
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), "varint overflows a 64-bit integer");
    EXPECT_TRUE(Is(v.error(), ErrVarintOverflow));
    EXPECT_EQ(r.offset(), 0u);
  }
  // A tenth byte of 1 is the largest that fits.
  ByteReader r("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"sv);
  // Nine empty groups put the final 1 at shift 9 * 7 = 63.
  EXPECT_EQ(r.ReadUvarint(), std::uint64_t{1} << 63);
}

}  // namespace
}  // namespace base
