// Reference collection: which attributes an encoded value node reads, gathered by
// walking its bytes without decoding. Used to close projections over references
// and to tell whether a read set is exact. Collected names are views into the
// node's bytes, valid as long as those bytes are.
//
// The collectors keep no state, never fail loudly (a malformed or too deep node
// stops the walk with what was gathered so far), and may run on many threads at
// once; a NodeRefs or output list serves one walk at a time.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "rovel/collections/wire/fn_ref.h"

namespace rovel::wire {

// The references of one or more nodes; the caller empties IDs and Names.
struct NodeRefs {
  std::vector<uint32_t> IDs;
  std::vector<std::string_view> Names;
  bool Sealed = false;  // a sealed value was met; its references are unknown
};

// Whether a call by function-name id reads attributes it does not name.
using WholeRecordFn = FnRef<bool(uint32_t funcID)>;

// The ids a node of an interned-names record references (unscoped and MY.
// references, and selected names), in walk order.
void AppendNodeRefIDs(std::string_view node, std::vector<uint32_t>& dst);
// The names a node of an inline-names record references.
void AppendNodeRefNames(std::string_view node, std::vector<std::string_view>& dst);
// Both forms into refs; true when the collection is exactly what the node reads
// (no call that reads the whole record, no malformation).
[[nodiscard]] bool AppendNodeRefsExact(std::string_view node, bool inlineKeys, NodeRefs& refs,
                                       WholeRecordFn wholeRecord = {});

}  // namespace rovel::wire
