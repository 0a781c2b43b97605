// The columnar mode of a table (its schema scan) and the columnarization of
// its sealed segments.
//
// Installing the mode fixes the base schema under which sealed segments get
// columns, its hot fields and the block cache; the state is immutable and
// published whole (Collection::schemaScanNow), so a pass reads it once. A
// sealed segment is converted by a rewrite: every record keeps only its
// remnant (the attributes whose values are not scalar literals, and private
// ones) and one columnar payload record holds the rest; the rewrite replaces
// the segment through the crash-safe segment rewrite, after which every read
// of its records reassembles them from remnant and columns.
//
// A live delta record is stored as its full record; sealed values stay in
// the remnants as stored. Conversion is refused (the segment stays as it
// was) for segments that carry an attribute-name dictionary. A store in
// memory (names by id, no sidecars) swaps the rewritten arena in under the
// shard lock, its remnants naming attributes by id, and builds the
// replacement's posting index at once (sealed in RAM when it seals there).
//
// A sealed row segment the mode has not converted gets a column copy: the
// same blocks built from its records, kept as its colblk and in its
// sidecar's column section, read back from there at open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rovel/collections/columnar/ad_schema.h"
#include "rovel/collections/columnar/col_build.h"
#include "rovel/collections/tuning/base_schema.h"

namespace rovel::collections {

class BlockCache;
class Collection;
class Segment;

struct schemaScanState {
  schemaRef schema;
  std::vector<int> hot;  // indexes into schema's fields
  BlockCache* cache = nullptr;
  std::vector<colGroup> groups;  // schema and ids only
  std::uint64_t gen = 0;         // unique per installed state, from 1
};

// Segments per pass when the budget is 0, and bytes a pass may try.
inline constexpr std::int64_t kColBudgetDefault = 64;
inline constexpr std::int64_t kColPassBytes = std::int64_t{1} << 31;
// Records a derivation samples by default, and their byte budget.
inline constexpr std::int64_t kSchemaSamplesDefault = 4096;
inline constexpr std::int64_t kSchemaSampleBytes = 64 << 20;

struct colScanField {
  std::string Name;
  std::string Kind;
  int Width = 0;
  bool Unsigned = false;
  bool Hot = false;
};

// The mode's report: segment counts over every shard, the base schema and
// the history of its committed changes.
struct colScanReport {
  bool Enabled = false;
  std::vector<std::string> HotFields;
  std::int64_t SchemaFields = 0;
  std::int64_t SealedSegments = 0;
  std::int64_t CoveredSegments = 0;
  std::int64_t ColumnarSegments = 0;
  std::int64_t StaleSegments = 0;
  std::vector<colScanField> Schema;
  std::vector<BaseSchemaChange> BaseChanges;
};

// Whether a converted segment holds remnant cells that the current
// computed-column rule would compute (a sample of at most 16 rows).
bool computedBehind(Collection& c, const Segment& seg);

}  // namespace rovel::collections
