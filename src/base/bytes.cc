/*
 * Appends integers to a string and reads them back, either at fixed width, low byte first, or as
 * varints with seven bits to a byte. Signed values go through the unsigned forms, by a cast at
 * fixed width and by zig-zag as varints. A read moves offset_ only once it has succeeded, so a
 * failed one leaves the position unchanged.
 */
#include "base/bytes.h"

#include <type_traits>

namespace base {
namespace {

// Shifts rather than memcpy, so the layout is little-endian on any host.
template <typename U>
void PutLittleEndian(std::string* out, U v) {
  static_assert(std::is_unsigned_v<U>);
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    out->push_back(static_cast<char>(static_cast<unsigned char>(v >> (8 * i))));
  }
}

}  // namespace

void ByteWriter::PutU8(std::uint8_t v) { PutLittleEndian(out_, v); }
void ByteWriter::PutU16(std::uint16_t v) { PutLittleEndian(out_, v); }
void ByteWriter::PutU32(std::uint32_t v) { PutLittleEndian(out_, v); }
void ByteWriter::PutU64(std::uint64_t v) { PutLittleEndian(out_, v); }
void ByteWriter::PutI8(std::int8_t v) { PutU8(static_cast<std::uint8_t>(v)); }
void ByteWriter::PutI16(std::int16_t v) { PutU16(static_cast<std::uint16_t>(v)); }
void ByteWriter::PutI32(std::int32_t v) { PutU32(static_cast<std::uint32_t>(v)); }
void ByteWriter::PutI64(std::int64_t v) { PutU64(static_cast<std::uint64_t>(v)); }
void ByteWriter::PutBytes(std::string_view bytes) { out_->append(bytes); }

void ByteWriter::PutUvarint(std::uint64_t v) {
  // The high bit marks that more bytes follow. 300 is written as 0xAC 0x02: its low seven bits,
  // 0x2C, with the mark, then 300 >> 7 = 2. Zero skips the loop and still takes one byte.
  while (v >= 0x80) {
    out_->push_back(static_cast<char>(static_cast<unsigned char>(v | 0x80)));
    v >>= 7;
  }
  out_->push_back(static_cast<char>(static_cast<unsigned char>(v)));
}

void ByteWriter::PutVarint(std::int64_t v) {
  // Zig-zag: 0, -1, 1, -2, ... map to 0, 1, 2, 3, ...; done in unsigned
  // arithmetic so no shift touches a negative value.
  const auto u = static_cast<std::uint64_t>(v);
  // For -1, u << 1 is all ones but the lowest bit, and its complement is 1.
  PutUvarint(v < 0 ? ~(u << 1) : u << 1);
}

template <typename T>
Result<T> ByteReader::ReadFixed() {
  using U = std::make_unsigned_t<T>;
  if (remaining() < sizeof(U)) return std::unexpected(ErrUnexpectedEnd);
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    // The inner cast widens the byte to U before the shift, so the high bytes of a 64-bit value
    // are not lost; the outer one narrows what promotion made of the smaller types.
    v |= static_cast<U>(static_cast<U>(static_cast<unsigned char>(data_[offset_ + i])) << (8 * i));
  }
  offset_ += sizeof(U);
  return static_cast<T>(v);
}

Result<std::uint8_t> ByteReader::ReadU8() { return ReadFixed<std::uint8_t>(); }
Result<std::uint16_t> ByteReader::ReadU16() { return ReadFixed<std::uint16_t>(); }
Result<std::uint32_t> ByteReader::ReadU32() { return ReadFixed<std::uint32_t>(); }
Result<std::uint64_t> ByteReader::ReadU64() { return ReadFixed<std::uint64_t>(); }
Result<std::int8_t> ByteReader::ReadI8() { return ReadFixed<std::int8_t>(); }
Result<std::int16_t> ByteReader::ReadI16() { return ReadFixed<std::int16_t>(); }
Result<std::int32_t> ByteReader::ReadI32() { return ReadFixed<std::int32_t>(); }
Result<std::int64_t> ByteReader::ReadI64() { return ReadFixed<std::int64_t>(); }

// The result is a view into the input, so it is valid only as long as those bytes are.
Result<std::string_view> ByteReader::ReadBytes(std::size_t n) {
  if (remaining() < n) return std::unexpected(ErrUnexpectedEnd);
  std::string_view bytes = data_.substr(offset_, n);
  offset_ += n;
  return bytes;
}

Result<std::uint64_t> ByteReader::ReadUvarint() {
  std::uint64_t x = 0;
  unsigned shift = 0;
  for (std::size_t i = 0;; ++i) {
    // Ten bytes that all continue can never fit, whatever follows them.
    if (i == kMaxVarintLen64) return std::unexpected(ErrVarintOverflow);
    if (i == remaining()) return std::unexpected(ErrUnexpectedEnd);
    const auto b = static_cast<unsigned char>(data_[offset_ + i]);
    if (b < 0x80) {
      // The tenth byte holds only bit 63.
      if (i == kMaxVarintLen64 - 1 && b > 1) return std::unexpected(ErrVarintOverflow);
      offset_ += i + 1;
      // The last byte has no mark to strip. 0xAC 0x02 gives 0x2C | 2 << 7 = 300.
      return x | (static_cast<std::uint64_t>(b) << shift);
    }
    x |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    shift += 7;
  }
}

Result<std::int64_t> ByteReader::ReadVarint() {
  VELMAR_ASSIGN_OR_RETURN(const std::uint64_t u, ReadUvarint());
  const std::uint64_t x = u >> 1;
  // The lowest bit tells the sign: 3 has it set, x is 1, and ~1 is -2.
  return static_cast<std::int64_t>((u & 1) != 0 ? ~x : x);
}

}  // namespace base
