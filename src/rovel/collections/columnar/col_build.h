// Cutting records into columnar blocks. A builder takes the records of one
// sealed segment in order, fits each to the base schema and cuts the fitted
// rows into blocks of at most 8192 rows and about a byte target, ending a
// block on a multiple of 8 rows when the target was overshot. For every base
// block it also builds one block per record-shape group (a set of
// attributes that often occur together, with a schema of its own): which
// rows hold the whole group, and those rows' group attributes.
//
// One task drives a builder; only the block-id counter is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rovel/collections/columnar/col_block.h"
#include "rovel/collections/columnar/computed.h"

namespace rovel::collections {

class Codec;

// One group's share of one base block of n rows.
struct colGroupBlock {
  std::string members;                  // ceil(n/8) bytes: row holds the whole group
  std::vector<std::uint32_t> rank;      // n/64 + 1 counts of member bits before each 64 rows
  std::vector<std::uint32_t> exceptions;  // rows holding some, not all, of the group
  blockRef blk;                         // the member rows, fitted to the group schema

  // The row of blk that holds base row row.
  std::optional<int> index(int row) const;
  bool isException(int row) const;
};
// Fills rank from members.
void rankMembers(colGroupBlock& g, int n);

struct colGroup {
  schemaRef schema;
  std::vector<std::uint32_t> ids;  // the schema's field ids, ascending
  std::vector<colGroupBlock> blocks;  // one per base block
};

struct colGrouping {
  int targetBytes = 0;  // 0 or less: no byte limit
  int maxRows = 0;      // below 1: 8192
};

// Converts a stored record body to one with interned ids; nullopt leaves the
// record out. The result may be a view of buf.
using toInternedFn = std::function<std::optional<std::string_view>(std::string& buf, std::string_view rec)>;

struct colBuildOptions {
  schemaRef schema;
  std::vector<int> hot;
  std::vector<colGroup> groups;  // schema and ids only
  colGrouping grouping;
  toInternedFn toInterned;       // null: records are taken as they are
  idMap toLocal;                 // null: current ids are written, no remap
  std::function<bool(std::uint32_t off)> skip;  // segment walk only
  // The computed cells of the rows [first, end) fed so far, one list per
  // row (null: no computed columns).
  std::function<std::vector<rowCells>(std::size_t first, std::size_t end)> cellsFor;
};

struct colBuildResult {
  std::vector<blockRef> blocks;
  std::vector<std::vector<colGroupBlock>> groupBlocks;  // per base block, per group
  std::vector<std::uint32_t> offs;
};

class colBuild {
 public:
  colBuild(const Codec* codec, colBuildOptions opts);
  void feed(std::uint32_t off, std::string_view record);
  colBuildResult finish();
  const std::function<bool(std::uint32_t)>& skipFn() const { return o_.skip; }

 private:
  blockRef sealBlock(std::size_t k);
  void cut(std::size_t k, std::size_t kb);

  const Codec* codec_;
  colBuildOptions o_;
  std::unordered_map<std::uint32_t, int> coldToField_;
  std::shared_ptr<const idRemap> rm_;
  colLayout baseLayout_;
  std::vector<colLayout> groupLayouts_;
  colBuildResult out_;
  std::vector<std::string> recs_;
  std::vector<std::string> iws_;
  std::size_t groupBytes_ = 0, alignedRows_ = 0, alignedBytes_ = 0;
  std::string buf_;
};

// Encodes schema-fitted rows into one block. fieldMap takes a stored id of a
// cold tail to its field (null: the schema's ids).
blockRef encodeColumnarBlock(schemaRef s, const std::vector<std::string>& rows, const colLayout& l,
                             const std::unordered_map<std::uint32_t, int>* fieldMap, const Codec* codec);

// The same with the rows' computed cells (null: none).
blockRef encodeColumnarBlockComputed(schemaRef s, const std::vector<std::string>& rows,
                                     const std::vector<rowCells>* cells, const colLayout& l,
                                     const std::unordered_map<std::uint32_t, int>* fieldMap, const Codec* codec);

std::vector<colGroupBlock> buildGroupBlocks(const std::vector<colGroup>& groups,
                                            const std::vector<colLayout>& layouts,
                                            const std::vector<std::string>& records,
                                            const Codec* codec, const idMap& toLocal);

// Columnarizes the record frames of a segment's bytes up to used: frames in
// damaged spans (damageEnd gives a damaged offset's span end), marker frames
// and bodies that do not decompress are left out.
using damageEndFn = std::function<std::optional<std::uint32_t>(std::uint32_t off)>;
colBuildResult buildColumnarFromSegment(std::string_view seg, std::uint32_t used,
                                        const damageEndFn& damageEnd, const Codec* segCodec,
                                        const Codec* blockCodec, colBuildOptions opts);

}  // namespace rovel::collections
