// Little-endian binary encoding for file and wire formats. ByteWriter appends
// fixed-width integers, raw bytes and varints to a caller's std::string;
// ByteReader decodes them from a borrowed std::string_view, checking every
// length before touching a byte, so truncated or hostile input yields an
// error and never a read past the end. Varints are the LEB128 form (seven
// bits per byte, low group first, high bit set on all but the last byte);
// signed varints are zig-zag encoded first, so small magnitudes stay short.
//
// A writer or reader is a cursor with no locking: use each from one thread at
// a time. Readers over the same bytes may run on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Returned by every ByteReader call that needs more bytes than remain.
// Its message is "unexpected end of data".
inline const Error ErrUnexpectedEnd = Error::Sentinel("unexpected end of data");

// Returned when a varint has more than ten bytes or bits beyond the 64th.
// Its message is "varint overflows a 64-bit integer".
inline const Error ErrVarintOverflow = Error::Sentinel("varint overflows a 64-bit integer");

// The most bytes a 64-bit varint can take.
inline constexpr std::size_t kMaxVarintLen64 = 10;

class ByteWriter {
 public:
  // Appends to *out, which must outlive the writer.
  explicit ByteWriter(std::string* out) noexcept : out_(out) {}

  void PutU8(std::uint8_t v);
  void PutU16(std::uint16_t v);
  void PutU32(std::uint32_t v);
  void PutU64(std::uint64_t v);
  void PutI8(std::int8_t v);
  void PutI16(std::int16_t v);
  void PutI32(std::int32_t v);
  void PutI64(std::int64_t v);
  void PutBytes(std::string_view bytes);
  void PutUvarint(std::uint64_t v);
  void PutVarint(std::int64_t v);

 private:
  std::string* out_;
};

class ByteReader {
 public:
  // Reads data, which must stay valid while the reader and any view returned
  // by ReadBytes are in use.
  explicit ByteReader(std::string_view data) noexcept : data_(data) {}

  // Each read consumes its bytes on success. On failure it consumes nothing
  // and returns ErrUnexpectedEnd (or ErrVarintOverflow for the varints).
  [[nodiscard]] Result<std::uint8_t> ReadU8();
  [[nodiscard]] Result<std::uint16_t> ReadU16();
  [[nodiscard]] Result<std::uint32_t> ReadU32();
  [[nodiscard]] Result<std::uint64_t> ReadU64();
  [[nodiscard]] Result<std::int8_t> ReadI8();
  [[nodiscard]] Result<std::int16_t> ReadI16();
  [[nodiscard]] Result<std::int32_t> ReadI32();
  [[nodiscard]] Result<std::int64_t> ReadI64();
  // The next n bytes, borrowed from the reader's data.
  [[nodiscard]] Result<std::string_view> ReadBytes(std::size_t n);
  [[nodiscard]] Result<std::uint64_t> ReadUvarint();
  [[nodiscard]] Result<std::int64_t> ReadVarint();

  // Bytes not yet consumed.
  [[nodiscard]] std::size_t remaining() const noexcept { return data_.size() - offset_; }
  // Bytes consumed so far.
  [[nodiscard]] std::size_t offset() const noexcept { return offset_; }

 private:
  template <typename T>
  Result<T> ReadFixed();

  std::string_view data_;
  std::size_t offset_ = 0;
};

}  // namespace base
