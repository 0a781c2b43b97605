// List columns of columnar blocks: attributes whose value is a list of scalar
// literals of one kind get, per block, one encoded list field (present
// bitmap, element offsets, the elements by kind, an element-defined bitmap),
// all fields of a block compressed together into its extension. Readers take
// a field as the vector engine's ListColumn; rows that hold the attribute as
// anything else are exceptions, read from their records when they are few.
//
// The moved list bodies (placeholders in remnants, resolved through the
// block's rendered list nodes) and the stored forms of the list group in a
// payload ("COLT", and "XTRL" with its "LIST" section) are here too.
//
// Building runs in the one task that converts a segment; every reader only
// reads the block and its decompressed stream and may run in any number of
// tasks at once. Stored bytes never reach a fatal error: every reader checks
// what it indexes and reports malformed input as not ok.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rovel/collections/columnar/col_block.h"
#include "rovel/collections/columnar/rem_dict.h"
#include "rovel/collections/vm/vec.h"

namespace rovel::ast {
class Expr;
}

namespace rovel::collections {

class Codec;
struct colSegment;

// One list value of one row.
struct listCell {
  std::uint32_t id = 0;
  std::uint8_t kind = 0;  // element kind, 0 (no defined element) to 4
  std::string node;       // the encoded list node
};

// The capture of one record.
struct listRow {
  std::vector<listCell> lists;    // in the record's attribute order
  std::vector<std::uint32_t> ids;  // every attribute id, in order
};

// The element kind of a scalar list node (0 when no element is defined);
// nullopt for anything else, a list of two kinds, or empty bytes.
std::optional<std::uint8_t> listKind(std::string_view node);

// The lists of an encoded record whose names are current ids.
listRow captureListRow(std::string_view record, int capacity);

using listNameFn = std::function<std::optional<std::string>(std::uint32_t id)>;

struct blockLists {
  std::vector<std::uint32_t> ids;
  std::vector<std::string> names;
  std::string fields;  // the encoded fields, in list-index order
};
// Chooses and encodes the list columns of a block of rows.size() rows; all
// empty when there is none.
blockLists buildBlockLists(const std::vector<listRow>& rows, const listNameFn& nameOf,
                           const std::set<std::uint32_t>& known);

// Gives a freshly built block its list columns (nothing when rows do not
// match its row count or no column is made).
void attachBlockLists(columnarBlock* block, const std::vector<listRow>& rows, const Codec& codec,
                      const listNameFn& nameOf, const std::set<std::uint32_t>& known);

// Element offsets: 0 first, non-decreasing, growing only in present rows,
// the last at most 2^28. The element count, or nullopt.
std::optional<std::uint32_t> checkListOffsets(std::string_view offsets, std::string_view present, int n);

struct listColumnRead {
  bool ok = false;
  bool exceptions = false;
};
// Field index of a block's decompressed list stream as a ListColumn (out is
// reset first). scratch is the caller's and holds the dictionary strings
// afterwards.
listColumnRead listColumn(const columnarBlock& block, std::string_view stream, int index,
                          vm::ListColumn& out, std::vector<std::string>& scratch);
// The same for a block of n rows known only by its row count.
listColumnRead listColumnRows(int n, std::string_view stream, int index, vm::ListColumn& out,
                              std::vector<std::string>& scratch);

// Whether a syntax tree is built of literals only (at most 65 levels).
bool literalTree(const ast::Expr* e, int depth);

// Fills lc.Except with the value of attribute name in each exception row of
// lc (a list column of block), read and evaluated from the row's record.
// False when they cannot all be given: the block is not of a published
// segment, there are more than 8 exceptions that are also more than an eighth
// of the rows, or a row's record, value or tree does not serve (the tree must
// be of literals only). After false, lc.Except may hold some entries.
bool listExceptions(const columnarBlock& block, vm::ListColumn& lc, std::string_view name);

// ---- rendered list nodes and moved bodies ----

// Every row's list value of every list column of a block of n rows with
// fields list fields, as canonical list nodes; nullopt when a field does
// not read.
std::optional<std::string> renderListNodesRows(int fields, int n, std::string_view stream);
std::optional<std::string> renderListNodes(const columnarBlock& block, std::string_view stream);
// The rendered node of one row; nullopt out of range or for an empty node.
std::optional<std::string_view> listNodeAt(std::string_view rendering, std::int64_t index, std::int64_t row);
// The block's rendering through the cache (which may be null).
[[nodiscard]] base::Result<BlockCache::Bytes> listNodes(BlockCache* cache, const columnarBlock& block);

// The name part of a remnant entry: (id, name), id 0 with inline names.
std::optional<std::pair<std::uint32_t, std::string_view>> remnantKey(std::string_view part, bool inlineNames);

// The current id of a remnant entry's name part; nullopt when unknown.
using remnantIDFn = std::function<std::optional<std::uint32_t>(std::string_view part, bool inlineNames)>;
// Replaces list values of remnants (one per segment row, in row order) by
// placeholders where the block's column renders them byte for byte, and
// sets each block's moved count. Never fails: what cannot move stays.
void moveBlockLists(const std::vector<blockRef>& blocks, std::vector<std::string>& remnants, const Codec& codec,
                    const remnantIDFn& idOf);
// Whether a remnant holds a placeholder (or a dictionary reference).
bool remnantHasRefs(std::string_view remnant);

// ---- stored forms ----
using listInterner = std::function<std::uint32_t(std::string_view)>;
void appendListBodySection(std::string& dst, const std::vector<blockRef>& blocks);
struct listCursor {
  std::string_view b;
  std::size_t pos = 0;
};
// Reads "COLT" at cur.pos, leaving cur.pos after it; nothing is applied
// unless the whole section reads.
bool readListBodySection(listCursor& cur, colSegment& seg, const listInterner& idOf);
void appendListSection(std::string& dst, const std::vector<blockRef>& blocks);
void appendExtTrailer(std::string& dst, const colSegment& seg);
bool readExtTrailer(std::string_view bytes, colSegment& seg, const listInterner& idOf);
bool readListSection(std::string_view body, colSegment& seg, const listInterner& idOf);
// Whether any base block has list columns.
bool segmentHasLists(const colSegment& seg);

}  // namespace rovel::collections
