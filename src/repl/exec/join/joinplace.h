// Where a join is paired, and how the client-side pipeline narrows a later
// side. Pairing in the store ships every left row about k times when the right
// side holds k rows per left row, while pairing here reads each side once, so
// the store is chosen only when the link can carry the extra copies. A key
// batch narrows the next side's scan to the key values of the rows joined so
// far when the rows it lets the scan skip outweigh what the constraint costs.
// Each decision carries the one sentence EXPLAIN prints.
//
// Pure functions of their inputs, except for the executor's per-statement
// row-count memo that the counting fills.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "repl/exec/exec.h"
#include "repl/parse/statement.h"

namespace repl {

// Fixed values of the cost model.
inline constexpr double keyProbeRowsPerKey = 20;
inline constexpr int64_t keyProbeLinearKeys = 512;
inline constexpr int64_t keyProbeRefKeys = 1024;
inline constexpr double keyProbeRefRows = 80000.0;
inline constexpr double keyProbeExponent = 1.47;
inline constexpr double ndvHighReadShare = 0.5;
inline constexpr double linkMbpsPerExtraCopy = 91.0;
inline constexpr int64_t defaultLinkMbps = 500;
inline constexpr int64_t maxBatchKeys = 1024;

// What the distinct-value source said of a key attribute.
enum NDVState : int {
  ndvNotAsked = 0,     // no source, or no batch attribute
  ndvUnknown = 1,      // the source found no estimate
  ndvNoKeyable = 2,    // the estimate counts zero distinct values
  ndvTrusted = 3,      // cannot read high; ndv is Distinct
  ndvMayReadHigh = 4,  // may read high; ndv is half of Distinct, at least 1
};

struct joinPlacementDecision {
  bool inStore = false;
  std::string why;
  bool priced = false;  // k, leftRows and rightRows are valid
  double k = 0;
  int64_t leftRows = 0;
  int64_t rightRows = 0;
};

struct keyBatchDecision {
  std::string constraint;  // empty: the side is scanned whole
  int64_t keys = 0;
  int64_t rows = 0;
  bool rowsKnown = false;
  int ndvState = ndvNotAsked;
  double ndv = 0;
  NDVEstimate estimate;
  double readRows = 0;
  double costRows = 0;
  std::string why;

  bool batching() const { return !constraint.empty(); }
  // The clause that ends a priced decision's reason.
  std::string ndvPhrase() const;
};

// The distinct-value reading of a key attribute.
struct keyNDV {
  int state = ndvNotAsked;
  double ndv = 0;
  NDVEstimate estimate;
};

// The cost of a key constraint of n keys, in rows' worth of scan.
double keyProbeCostRows(int64_t keys);

// Reads the distinct values of batchAttr in table through the source;
// nullptr or an empty attribute is not asked.
keyNDV readKeyNDV(const ndvSource* source, std::string_view table, std::string_view batchAttr);

// The distinct-value line of EXPLAIN for alias.attr with the given reading.
std::string keyNDVLine(std::string_view alias, std::string_view attr, const keyNDV& r);

struct joinPlan;

// Empty when the plan can be sent as one join request, else why not.
std::string unsendableJoinWhy(const Executor& e, const Statement& s, const joinPlan& plan);
// The open transaction's table is one of the join's tables.
bool readsInTx(const joinPlan& plan, const Executor& e);

// The peer advertises the feature (a peer that announced no list has the
// baseline features only, none of them a join feature).
bool peerSupports(const Executor& e, std::string_view feature);

// The placement by the link model, given both row counts: right rows per left
// row against the link in Mbps.
joinPlacementDecision placeByLink(int64_t leftRows, std::string_view leftTable, int64_t rightRows,
                                  std::string_view rightTable, int64_t linkMbps);

}  // namespace repl
