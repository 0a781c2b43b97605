// Queries as a keyless reader must run them: on a store that seals values, every
// reference to a sealed attribute reads as undefined, and answers kept in computed
// columnar fields are not given out while sealed values may sit in them unsealed.
#pragma once

#include <memory>

#include "rovel/collections/store/collection.h"

namespace rovel::vm {
class Query;
}

namespace rovel::collections {

// q unchanged when q is null, when the store seals nothing, or when q reads no
// sealed attribute; otherwise q recompiled with each sealed reference undefined.
std::shared_ptr<const vm::Query> keylessQuery(const Collection& c,
                                              std::shared_ptr<const vm::Query> q);

// Whether a keyless evaluation of q (may be null) over the names must not be
// answered from computed fields: the store seals values, is not certified
// seal-clean at its current seal generation, has computed fields, and q or the
// names touch one of them (a query that reads the whole record always does).
bool keylessComputedHides(const Collection& c, const std::shared_ptr<const vm::Query>& q,
                          const NameList& names);

// Whether a keyless reader runs q (not null) exactly as a full reader does: q
// reads a listed set of attributes, none of them sealed, and no computed field
// hides anything from it. Then the indexes, built over the full values, name
// every record that may match for that reader too.
bool keylessReadsAsFull(const Collection& c, const std::shared_ptr<const vm::Query>& q);

}  // namespace rovel::collections
