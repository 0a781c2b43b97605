// The one total order on evaluated values, used wherever values are sorted or
// ranked (group keys, the worse of two rows). It takes any two values, never
// fails and is a total order: numbers first (integers and reals compared
// exactly against each other, NaN after every other number), then strings
// (ASCII case ignored first, then bytes), booleans, undefined, error, and
// last lists, records and unknown kinds by their printed text.
#pragma once

#include "rovel/value.h"

namespace rovel::collections {

// -1 when a orders before b, 1 when after, 0 when equal in this order.
int CompareValues(const Value& a, const Value& b);
// The number comparison of CompareValues; both values must be numbers.
int compareNumbers(const Value& a, const Value& b);

}  // namespace rovel::collections
