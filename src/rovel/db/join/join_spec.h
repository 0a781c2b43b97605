// The vocabulary of a join request, shared by the engine and by the SQL
// executor that pushes joins down to it: the kinds, the sides and steps of a
// chain, the per-join limits with their defaults and clamping, the statistics
// record a run fills, and the normalisation of either spelling (two tables, or
// a first side and steps) into one chain of sides and steps.
//
// Everything here is a value or a pure function of values; safe from any
// number of threads on data the caller does not change meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace rovel::db {

// The kind of one join step. Callers give 0 to 4; JoinRight exists only in a
// spec a planner rewrote (the two sides of a left join exchanged).
enum JoinKind : uint8_t {
  JoinInner = 0,
  JoinLeft = 1,
  JoinCross = 2,
  JoinSemi = 3,  // each row that has a match, once; the side does not reach the output
  JoinAnti = 4,  // each row that has no match; the side does not reach the output
  JoinRight = 5,
};

// Whether rows of the step's side reach the output (false for semi and anti).
inline bool carriesSide(JoinKind k) { return k != JoinSemi && k != JoinAnti; }

// One side of a join.
struct JoinSide {
  std::string Table;       // a mutable table, a materialized view or an archive table
  std::string Alias;       // required; distinct within a join, case ignored
  std::string Constraint;  // the side's own filter; empty or blank for every record
  // The attributes output rows carry, in this order; absent: the whole record;
  // present and empty: none.
  std::optional<std::vector<std::string>> Project;
};

// One equality key pair.
struct JoinEqui {
  std::string Left;   // over the rows joined so far
  std::string Right;  // over one record of the step's side, without alias
};

// One window condition: Lo <= Attr <= Hi, a bound left out when empty.
struct JoinBand {
  std::string Attr;
  std::string Lo;
  std::string Hi;
  bool LoOpen = false;
  bool HiOpen = false;
};

// One step of a chain: folds Side into the rows joined so far.
struct JoinStep {
  JoinKind Kind = JoinInner;
  JoinSide Side;
  std::vector<std::string> Cond;  // ON terms, all must hold
  std::vector<JoinEqui> Equi;
  std::vector<JoinBand> Band;
};

// A join request: the two-table spelling (Kind, Right, Cond, Equi, Band) or
// the chain spelling (Steps); Left and Post belong to both.
struct JoinSpec {
  JoinKind Kind = JoinInner;
  JoinSide Left;
  JoinSide Right;
  std::vector<JoinStep> Steps;
  std::vector<std::string> Cond;
  std::vector<std::string> Post;  // WHERE terms over all aliases
  std::vector<JoinEqui> Equi;
  std::vector<JoinBand> Band;
  int64_t Limit = 0;  // positive: stop scanning once this many rows are out
};

// Per-join limits. A request can lower each but never raise it; zero or a
// negative value means the default.
struct JoinLimits {
  int64_t MaxHashRows = 0;   // rows held by all build stages together
  int64_t MaxHashBytes = 0;  // bytes held by the build stages
  int64_t MaxPairs = 0;      // candidate pairs examined
  int64_t MaxRows = 0;       // output rows
};

inline constexpr JoinLimits kDefaultJoinLimits{500000, 268435456, 20000000, 1000000};

// Each requested field replaces the default when positive and smaller.
JoinLimits clamp(const JoinLimits& defaults, const JoinLimits& requested);

// The access path of one step side (filled by the probe planners).
struct JoinProbeStat {
  std::string Alias;
  std::string Attr;
  int64_t Keys = 0;        // 0 or less: not narrowed
  int64_t EstRecords = 0;  // 0 or less: not priced
  std::string Why;
  std::string Tuple;
  bool TupleComposite = false;
  std::string TupleWhy;
};

// Counters and planner reasons of one join run; the caller owns it and one
// run writes it.
struct JoinStats {
  int64_t HashRows = 0;
  int64_t HashBytes = 0;
  int64_t OuterDrivenBatches = 0;
  int64_t ScanRows = 0;
  int64_t BandWindows = 0;
  int64_t BandCandidates = 0;
  int64_t Pairs = 0;
  int64_t Rows = 0;
  int64_t Groups = 0;
  // What ended a running join early; none when it ran to its end or its
  // consumer stopped it.
  std::optional<base::Error> Err;
  std::string ProbeAttr;
  int64_t ProbeKeys = 0;
  std::string ProbeWhy;
  std::vector<JoinProbeStat> ProbeSteps;
  bool BuildSideSwapped = false;
  std::string BuildSideWhy;
  // Costs travel as reals: the client prints the planner's figures as given.
  double BuildSideCost = 0;
  double BuildSideSwapCost = 0;
  std::string ChainFromAlias;
  std::string ChainOrderWhy;
  double ChainOrderCost = 0;
  double ChainOrderAsWrittenCost = 0;
};

// "join: unknown join kind %d" / "join: step %d has unknown join kind %d".
[[nodiscard]] base::Status validateJoinKinds(const JoinSpec& spec);

// The chain form: side i+1 is the side of step i.
struct JoinChain {
  std::vector<JoinSide> sides;
  std::vector<JoinStep> steps;
};
[[nodiscard]] base::Result<JoinChain> chain(const JoinSpec& spec);

}  // namespace rovel::db
