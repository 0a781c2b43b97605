// The per-stream name table of the wire-form row streams. A stream that asks
// for it sends its rows in interned form: every attribute name inside a row is
// a small index into a table that the two ends of the one stream build up
// together. The table starts with the distinct names of the request's
// projection (first occurrence in list order, compared byte for byte), grows
// as rows bring new names, and each item frame ends with a trailer listing the
// names added for that frame's rows:
//
//   u32 count, then count × (u32 length, bytes), in index order.
//
// The client reads the trailer before the rows and turns every row back into
// inline form, so callers above see ordinary self-contained records.
//
// A WireNameEnc belongs to the one task writing its stream, a WireNameDec to
// the one task reading its stream; neither locks and neither outlives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/dbrpc/frame.h"

namespace rovel::dbrpc {

// The payload budget of one batched wire-row reply frame, after its 16-byte
// head (request id, status, row count).
inline constexpr size_t wireBatchBytes = 65536;
inline constexpr size_t kWireBatchMax = 1044464;
static_assert(wireBatchBytes <= kWireBatchMax);
inline constexpr size_t kWireRowHead = 16;

inline const base::Error ErrWireNames = base::Error::Sentinel("dbrpc: malformed wire-row name table");

// Limits of the table. The decoder's are wider, so that it accepts every
// stream an encoder produces.
inline constexpr size_t kEncMaxNames = 65536;      // names beyond the seed
inline constexpr size_t kEncMaxNameBytes = 4194304;
inline constexpr size_t kDecMaxNames = 1048576;
inline constexpr size_t kDecMaxNameBytes = 67108864;

// The distinct names of a projection, first occurrences in order.
std::vector<std::string> wireNameSeed(std::span<const std::string> projection);

// Server side: one per stream that uses the table.
class WireNameEnc final : public wire::NameInterner {
 public:
  explicit WireNameEnc(std::span<const std::string> seed);

  struct Encoded {
    std::string_view bytes;  // the interned row, or the row unchanged; valid until the next call
    size_t trailer = 0;      // the trailer's size if this row joins the frame
  };
  // row is one inline-form record; budget the frame's byte budget; overhead
  // the bytes the frame adds per row (4 for a u32 length).
  Encoded encode(std::string_view row, size_t budget, size_t overhead);
  // The row went into the frame: its names become the frame's.
  void accept();
  size_t trailerBytes() const { return 4 + pending_; }
  // Appends the names placed since the last trailer and marks them sent.
  void appendTrailer(std::string& frame);

  std::pair<uint32_t, bool> InternName(std::string_view name) override;

  size_t size() const { return names_.size(); }
  bool full() const { return full_; }

 private:
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::pair<uint32_t, bool> lookup(std::string_view name);
  size_t newBytes() const;
  void rollback();
  void add(std::string_view name);

  std::unordered_map<std::string, uint32_t, hash, std::equal_to<>> ids_;
  std::vector<std::string> names_;
  size_t seed_ = 0;
  size_t nameBytes_ = 0;  // of the names beyond the seed
  size_t sent_ = 0;
  size_t accepted_ = 0;
  size_t pending_ = 0;  // trailer bytes owed for the names from sent_ to accepted_
  std::string scratch_;
  std::vector<uint32_t> pred_;  // the index last given at each position within a row
  size_t pos_ = 0;
  bool full_ = false;
};

// Client side: one per stream that uses the table.
class WireNameDec {
 public:
  explicit WireNameDec(std::span<const std::string> seed);
  WireNameDec(const WireNameDec&) = delete;
  WireNameDec& operator=(const WireNameDec&) = delete;

  // For a frame laid out as count rows (u32 length and bytes each) and then
  // the trailer: reads the trailer and returns a reader at the first row.
  base::Result<reader> frameRows(reader& r, uint32_t count);
  // Reads one trailer and adds its names.
  base::Status readNames(reader& r);
  // The row in inline form: an inline-form row, or one shorter than 3 bytes
  // or without the format's magic, is returned as it is; otherwise the view
  // lives in the decoder until the next call.
  base::Result<std::string_view> row(std::string_view bytes);

  size_t size() const { return names_.size(); }

 private:
  std::vector<std::string> names_;
  size_t seed_ = 0;
  size_t nameBytes_ = 0;
  std::string buf_;
  wire::Resolver resolve_;
};

// frameRows without a decoder: the reader itself, no trailer expected.
base::Result<reader> frameRows(WireNameDec* dec, reader& r, uint32_t count);

class Client;
// Whether the peer serves the table (it advertised "wirenames").
bool wireNamesWanted(const Client& c);

}  // namespace rovel::dbrpc
