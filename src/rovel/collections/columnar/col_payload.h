// The columnar form of a sealed segment (`colSegment`) and its one binary
// form, the columnar payload: optionally the magic "COLN" and a u32 version
// (none means version 0), then the body: base schema, names table, hot list,
// base blocks, record offsets, record-shape groups, and by version the
// remnant-dictionary section, the list-body section, a flags word with the
// held section, and optional trailers. Versions 0 to 5 are read; version 5 is
// written as a segment's payload record and version 1 as the body of a
// sidecar column section ("XLOC").
//
// List columns (list_col.h), computed columns (computed.h), held sections
// (held.h) and remnant dictionaries (rem_dict.h) are read into the blocks;
// the extension trailer is carried as the bytes it was read from. Either way
// a payload re-encodes to the bytes it was read from. Reading copies no
// stream: every block stream, the offsets and the
// carried sections are views of the payload, which must outlive the result
// (or be owned by it through `keep`).
//
// A payload whose version or flags this build does not know fails with an
// error that compares equal to ErrColPayloadVersion, so a newer format is told
// apart from damage (ErrColPayloadMalformed).
//
// Column streams are compressed either with the segment's record codec (the
// older form) or with the store's region codec (plain zstd). The region form
// is marked, so a build that does not know it refuses it rather than decoding
// with the wrong codec: flag bit 2 of a version-5 payload, and section version
// 8 of a sidecar column section (7 is the older form).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/collections/columnar/col_block.h"
#include "rovel/collections/columnar/col_build.h"
#include "rovel/collections/columnar/held.h"

namespace rovel::ast {
class Expr;
}

namespace rovel::collections {

class Codec;

inline constexpr std::uint32_t kColPayloadMagic = 0x4E4C4F43;  // "COLN"
inline constexpr std::uint32_t kColPayloadMaxVersion = 5;
inline constexpr std::uint32_t kColSectionMagic = 0x434F4C58;  // "XLOC"
inline constexpr std::uint16_t kColSectionVersion = 7;        // streams in the segment's codec
inline constexpr std::uint16_t kColSectionRegionVersion = 8;  // streams in the region codec
inline constexpr std::uint32_t kColFlagRegionCodec = 0x4;
inline constexpr std::uint32_t kColKnownFlags = 0x7;

inline const base::Error ErrColPayloadVersion = base::Error::Sentinel(
    "collections: columnar payload format version is not one this build reads");
inline const base::Error ErrColPayloadMalformed =
    base::Error::Sentinel("collections: columnar payload is malformed");

struct remnantSet {
  std::vector<std::string> names;
  std::vector<std::uint32_t> ids;
};

// What is found once about a segment's frames on first use (a copy starts
// empty: its offsets may differ).
template <typename T>
class segMemo {
 public:
  segMemo() = default;
  segMemo(const segMemo&) : b_(std::make_unique<body>()) {}
  segMemo& operator=(const segMemo&) {
    b_ = std::make_unique<body>();
    return *this;
  }
  segMemo(segMemo&&) noexcept : b_(std::make_unique<body>()) {}
  segMemo& operator=(segMemo&&) noexcept {
    b_ = std::make_unique<body>();
    return *this;
  }
  // find runs once, under the memo's flag.
  const T& get(const std::function<T()>& find) const {
    std::call_once(b_->once, [&] { b_->val = find(); });
    return b_->val;
  }

 private:
  struct body {
    std::once_flag once;
    T val;
  };
  std::unique_ptr<body> b_ = std::make_unique<body>();
};

struct colSegment {
  bool schemaOnly = false;
  bool dictKeyed = false;
  bool sidecarMapped = false;
  std::vector<blockRef> blocks;
  std::string_view offsB;
  std::vector<colGroup> groups;
  std::optional<remnantSet> remnants;
  bool listsInBody = false;
  bool rawRecords = false;
  bool heldBitmaps = false;
  // The streams are compressed with the region codec, not the segment's.
  bool regionCodec = false;
  std::string_view heldSec;
  std::uint32_t heldSecBytes = 0;
  std::shared_ptr<const std::string> heldOwn;  // holds heldSec when built here
  // Set when published from its own segment: the held state and the walk
  // over the segment's remnants.
  std::shared_ptr<heldIndex> heldIdx;
  remnantWalker remnantWalk;
  // The value of an attribute evaluated in a row's whole record (set with
  // remnantWalk); nullopt when it cannot be.
  std::function<std::optional<std::string>(std::uint32_t row, std::uint32_t id)> heldEval;
  // The syntax tree of attribute name in a row's whole record (set with
  // remnantWalk), for the rows a list column cannot hold; nullopt when the
  // record, the attribute or its value cannot be read, or it is sealed.
  std::function<std::optional<std::shared_ptr<const ast::Expr>>(std::uint32_t row, std::string_view name)>
      exceptTree;
  std::shared_ptr<const idRemap> remap;
  // Sections as read: the list-body section ("COLT", written again from the
  // blocks) and the extension trailer ("XTRL", carried when the blocks have
  // no list columns).
  std::string_view listSection;
  std::string_view extTrailer;
  std::shared_ptr<const void> keep;  // owns the payload bytes, when owned
  // The rows whose frames hold system records, in ascending order (see
  // systemRowsOf, col_pass.h).
  segMemo<std::vector<std::uint32_t>> systemRows;
  // The data frames below the last row that no row maps to (see
  // forEachUncovered, col_scope.h); nullopt when they must be walked for.
  segMemo<std::optional<std::vector<std::uint32_t>>> rowless;

  std::size_t rows() const { return offsB.size() / 4; }
  std::uint32_t offsetAt(std::size_t row) const;
};

using colInterner = std::function<std::uint32_t(std::string_view)>;
using colNamer = std::function<std::optional<std::string_view>(std::uint32_t id)>;

// Builds a colSegment from a builder's result (group schemas and ids from
// groups); the record offsets are copied into owned bytes.
colSegment makeColSegment(colBuildResult r, const std::vector<colGroup>& groups);

// ---- writers (deterministic: the same colSegment gives the same bytes) ----
// "COLN", 5, the body. Empty without blocks or schema. The flags word
// carries regionCodec.
std::string marshalColPayload(const colSegment& c, const colNamer& nameOf);
// Appends the body of version 0 to 5; false (dst unchanged) as above.
bool appendColSegmentAs(std::string& dst, const colSegment& c, const colNamer& nameOf,
                        std::uint32_t version);
void appendColBlock(std::string& dst, const columnarBlock& b);
void marshalAdSchema(std::string& dst, const adSchema& s, const colNamer& nameOf);
// The section around a version-1 body; region: its streams are in the region
// codec (section version 8, else 7).
std::string wrapColSection(std::string_view body, std::uint32_t used, bool region = false);

// ---- readers ----
struct colPayloadSplit {
  std::string_view payload;  // the body
  std::uint32_t version = 0;
};
[[nodiscard]] base::Result<colPayloadSplit> splitColPayload(std::string_view payload);
// codec is the segment's, region the store's region codec; the blocks get the
// one the payload's flags name. A payload in the region codec read without
// one (region null) is refused as a format this reader cannot take.
[[nodiscard]] base::Result<colSegment> unmarshalColPayload(std::string_view payload, const Codec& codec,
                                                           const colInterner& internOf,
                                                           const Codec* region = nullptr);
// nullopt for a body that does not parse; unknown flag bits of version 5 go
// to *unknownFlags (and nullopt), and so does the region-codec bit when
// region is null. A body without flags (a sidecar's, whose section says which
// codec) is read with codec.
std::optional<colSegment> unmarshalColSegmentFlags(std::string_view body, const Codec& codec,
                                                   const colInterner& internOf, std::uint32_t version,
                                                   std::uint32_t* unknownFlags, const Codec* region = nullptr);
// (unknown bits or 1 for raw records or 0, ok).
std::pair<std::uint32_t, bool> colPayloadFlags(std::string_view body);
bool colPayloadAdmitsRaw(std::string_view payload);

// The body of a sound section. With region null only the older form (version
// 7) is taken: a caller that cannot tell the codecs apart gets no body;
// otherwise versions 7 and 8, and *region says which.
std::optional<std::string_view> readColSection(std::string_view section, std::uint32_t used,
                                               bool* region = nullptr);
std::optional<std::string_view> readColSectionSchemaOnly(std::string_view section, std::uint32_t used);
std::optional<std::pair<adSchema, std::vector<int>>> unmarshalColSchemaOnly(std::string_view body,
                                                                            const colInterner& internOf);

// ---- the offline checker's view ----
// One block as far as its list columns go.
struct colBlock {
  std::vector<std::uint32_t> listIDs;
  std::string listComp;
  std::vector<std::string> listNames;
  int rows = 0;
};
struct colCheckView {
  std::vector<std::uint32_t> offsets;  // one record frame offset per row
  bool listsInBody = false;
  bool regionCodec = false;  // the streams are in the region codec
  std::vector<colBlock> blocks;
};
colCheckView checkView(const colSegment& c, const colInterner& internOf);
// Whether a block's decompressed list bytes render into per-row list values.
[[nodiscard]] bool renderListNodes(const colBlock& block, std::string_view lists);

}  // namespace rovel::collections
