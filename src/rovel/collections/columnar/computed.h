// Computed columns: the escaped cells of a block whose value is an
// expression that depends only on its own record (literals, references to
// attributes of the same record, a fixed set of operators and pure built-in
// functions, never CurrentTime) are evaluated at conversion and their
// literal stored with the block: in the field's own slot when it fits the
// column, else as a separate literal node (a misfit). A per-field bitmap
// says which rows hold a computed value in the slot; the exact flag says
// every escaped cell of the field was computed, so the field reads as free
// of escapes.
//
// Stored forms: "CCOL" (the computed columns of one block) inside the
// payload's "COMP" trailer (one record per base block; older payloads carry
// a per-row node table there instead, read and written back, never built).
//
// A cellComputer and a computedBuild belong to one task; computed columns
// are fixed once a block is encoded and read without locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/collections/columnar/col_block.h"
#include "rovel/value.h"

namespace rovel::wire {
class InternTable;
}

namespace rovel::collections {

// ---- what may be computed ----

// Names compared ignoring ASCII letter case.
bool asciiEqualFold(std::string_view a, std::string_view b);

// Whether a syntax tree is computable; appends the names of its plain
// attribute references to refs. Scoped references (TARGET., PARENT., root)
// are computable without a name when allowScoped, else not.
bool walkRefs(const ast::Expr* e, std::vector<std::string>& refs, bool allowScoped);

// The fingerprint of the computable functions and operators.
std::uint64_t computedCapability();

// A value as one literal node; nullopt for undefined, error, list, record
// and NaN.
std::optional<std::string> valueNode(const Value& v);

// The literal kind of a node (kFieldBool .. kFieldString) or kFieldNone.
std::uint8_t nodeKind(std::string_view node);

// One computed value of one record.
struct computedCell {
  int idx = 0;       // field index in the block's schema
  std::string node;  // one literal node
  bool operator==(const computedCell&) const = default;
};
using rowCells = std::vector<computedCell>;

struct exprInfo {
  bool pure = false;
  std::vector<std::uint32_t> refs;
};

// The evaluator of computed cells over records with interned ids. sealed
// tells a name the store keeps sealed at rest or private (never computed).
class cellComputer {
 public:
  cellComputer(const wire::InternTable* names, std::function<bool(std::string_view)> sealed);

  // The computed cells of one encoded record for the fields of s, by
  // ascending field index.
  rowCells cells(std::string_view record, const adSchema& s);
  // The kind and value node of an attribute's computed value in one record;
  // nullopt when the record does not parse or the value is not computable.
  std::optional<std::pair<std::uint8_t, std::string>> computedKind(std::string_view record, std::uint32_t id);

 private:
  bool load(std::string_view record);
  std::optional<std::string> value(std::uint32_t id);
  const exprInfo& analyze(std::string_view node);

  const wire::InternTable* names_;
  std::function<bool(std::string_view)> sealed_;
  std::unordered_map<std::uint32_t, std::string_view> attrs_;
  std::unordered_map<std::string, exprInfo> info_;
  exprInfo scratch_;
  std::unordered_set<std::uint32_t> seen_;
  std::vector<std::uint32_t> queue_;
};

// ---- building a block's computed columns ----

struct computedStrs {
  std::vector<std::string> vals;
  std::vector<char> present;
};

struct misfitCell {
  int k = 0;
  std::string node;
};

struct computedBuild {
  const adSchema* s = nullptr;
  int n = 0;
  std::vector<rowCells> cells;
  std::map<int, computedStrs> strs;
  std::map<int, std::vector<misfitCell>> mis;
};

// String dictionaries over a block's rows and its computed strings.
strDictBuild buildStrDictsComputed(const adSchema& s, const std::vector<std::string>& rows,
                                   const std::map<int, computedStrs>* computed);

// Collects a block's cells over its fitted rows; nullopt when no cell is
// kept (no build).
std::optional<computedBuild> newComputedBuild(const adSchema& s, const std::vector<std::string>& rows,
                                              const std::vector<rowCells>& cells);

// The state of a block being encoded that the computed values go into.
struct computedTarget {
  const adSchema* s = nullptr;
  const colLayout* layout = nullptr;
  int n = 0;
  std::string* bits = nullptr;   // the bits stream
  std::string* hot = nullptr;    // hot numeric columns
  std::string* cold = nullptr;   // cold numeric bytes, before compression
  const strDictBuild* dicts = nullptr;
  std::string* codes = nullptr;  // dictionary codes, before compression
};

// Writes the computed values into the block and returns the "CCOL" encoding
// of its computed columns (empty when none).
std::string applyComputed(computedBuild& build, const computedTarget& t);

// The raw 64-bit value of a numeric slot during building.
std::optional<std::int64_t> slotIntIn(const computedTarget& t, int row, int field);

// Text to entry index of one field's dictionary.
std::unordered_map<std::string, int> dictIndex(std::string_view dict, const strDictField& f);

// ---- stored form and reads ----

std::string encodeComputedCols(const std::vector<computedCol>& cols, int n);
// The columns over bytes (views into them); nullopt when they do not parse
// for the block.
std::optional<std::vector<computedCol>> parseComputedCols(std::string_view bytes, const columnarBlock& b);
// Attaches an encoding built for b (owned by the block's extension).
void attachComputedCols(columnarBlock& b, std::string encoded);

// The "COMP" trailer over a segment's base blocks.
void appendComputedTrailer(std::string& dst, const std::vector<blockRef>& blocks);
// Whether some block has computed columns or a legacy table.
bool anyComputed(const std::vector<blockRef>& blocks);
// Reads a trailer at the start of data and attaches its columns; the bytes
// used, or nullopt (nothing attached).
std::optional<std::size_t> readComputedTrailerPrefix(std::string_view data, std::vector<blockRef>& blocks);
// Drops what the trailer attached (a later trailer failed).
void clearComputed(std::vector<blockRef>& blocks);

const computedCol* computedColOf(const columnarBlock& b, int field);
bool valueEscaped(const columnarBlock& b, int row, int field);
bool valueEscapeFree(const columnarBlock& b, int field);
// (escaped, found, min, max)
struct valueZoneResult {
  bool escaped = false;
  bool found = false;
  double min = 0, max = 0;
};
valueZoneResult valueZone(const columnarBlock& b, int field);
std::optional<std::pair<std::uint32_t, std::uint32_t>> computedEntryOf(const columnarBlock& b, int field);
std::optional<std::string> computedNode(const columnarBlock& b, int row, int field, BlockCache* cache);
std::optional<Value> computedValue(const columnarBlock& b, int row, int field, BlockCache* cache);
std::optional<std::string> slotNode(const columnarBlock& b, int row, int field, BlockCache* cache);
std::optional<std::string_view> computedNodeIn(std::string_view table, std::uint32_t start, int n, int row);
// Whether bytes are exactly one literal node.
bool oneLiteralNode(std::string_view b);

// ---- cells left in the remnants ----
// The rows of a block whose remnant holds the attribute and that have no
// computed value; -1 without a held view.
int heldUncomputed(const columnarBlock& b, int field, std::uint32_t id, BlockCache* cache);
// The attribute evaluated in the row's record, when few enough of the
// block's held cells need it (at most 8, or one row in 8).
std::optional<std::string> heldValueNode(const columnarBlock& b, int row, std::uint32_t id, BlockCache* cache);

// The value of one attribute evaluated inside one record: lookup gives an
// attribute's node by name (nullopt: the record lacks it, undefined),
// decode turns a node into an expression. Undefined is the node tag 0; a
// real keeps NaN; errors, lists and records give nullopt, as do sealed
// values and names, expressions outside the computable rule and closures
// of more than 64 attributes.
using nodeLookup = std::function<std::optional<std::string_view>(std::string_view name)>;
using nodeDecoder = std::function<std::optional<ast::ExprPtr>(std::string_view node)>;
std::optional<std::string> recordValueNode(const nodeLookup& lookup, const nodeDecoder& decode,
                                           const std::function<bool(std::string_view)>& sealed,
                                           std::string_view name);

}  // namespace rovel::collections
