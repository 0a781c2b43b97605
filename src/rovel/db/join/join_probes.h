// Index and tuple probes: before the step sides are read, the FROM side's rows
// are read once and held, the distinct key values each step's equalities take
// on them are collected, and a step whose side an index serves, where the
// lookups cost less than the scan, gets a constraint admitting exactly those
// keys (a disjunction of equalities per attribute, or of key tuples). Every
// decision is a sentence in the run's JoinStats.ProbeSteps.
//
// Threads: called by the task that runs the join; reads only statistics.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rovel/db/join/join_compile.h"
#include "rovel/db/join/join_row.h"
#include "rovel/db/join/join_spec.h"
#include "rovel/value.h"

namespace rovel::db {

class Catalog;

struct probeAttr {
  size_t equi = 0;
  std::string attr;
};

struct probeGate {
  std::vector<probeAttr> probe;
  std::vector<probeAttr> all;
  int64_t rows = 0;
  int64_t segments = 0;
  std::string why;  // empty: the step may be narrowed
};
probeGate probeGateAll(Catalog& cat, const joinStepPlan& step, const JoinSide& side);

std::string noIndexWhy(const std::string& alias, const std::vector<std::string>& names,
                       const std::vector<std::string>& pending);

// A literal that reads back as the same value; false for values that have
// none (undefined, error, list, record, and numbers or strings the record
// language cannot spell exactly).
bool joinKeyLiteral(const Value& v, std::string& out);
// A double-quoted string literal with the bytes kept as they are.
std::string quoteRovelString(std::string_view s);

struct tupleSet {
  std::vector<std::string> attrs;
  std::vector<size_t> equis;
  std::vector<std::string> composite;
  int64_t perTuple = 0;
  bool ok = false;
};
tupleSet tupleSetFor(Catalog& cat, const std::string& table, const std::vector<probeAttr>& all,
                     const std::vector<probeAttr>& probe);

struct probeCandidate {
  size_t step = 0;
  size_t equi = 0;
  std::string attr;
  int64_t rows = 0;
  int64_t segments = 0;
  std::vector<std::string> lits;
  std::set<std::string> seen;
  bool unwritable = false;  // a FROM key value had a hash key but no exact literal
};
int64_t crossProduct(const std::vector<const probeCandidate*>& candidates, const std::vector<std::string>& attrs);

struct tupleProbe {
  size_t step = 0;
  std::vector<std::string> attrs;
  std::vector<size_t> equis;
  int64_t rows = 0;
  int64_t segments = 0;
  int64_t perTuple = 0;
  std::vector<std::string> composite;
  int64_t cross = 0;
  std::vector<std::string> terms;
  std::set<std::string> seen;
  bool unwritable = false;

  void add(const std::vector<std::string>& values);
  // (text, why): the constraint, or why the tuple is declined.
  std::pair<std::string, std::string> constraint() const;
};

// Adds a term for every combination of the components' literals (each
// component's spellings of one key value); more than 64 make the tuple
// unwritable.
void addSpellings(tupleProbe& t, const std::vector<std::vector<std::string>>& values);

struct joinProbes {
  std::vector<const joinRow*> held;  // the FROM side's rows, when read and kept
  bool read = false;                 // held is the FROM side
  bool rescan = false;               // read in part and given up: read the FROM side again
  std::map<size_t, std::string> cons;
};

// `from` reads the FROM side with held rows (it is called at most once).
joinProbes planIndexProbes(Catalog& cat, const joinPlan& plan, const std::vector<JoinSide>& sides,
                           const std::function<void(const JoinRowFn&)>& from, JoinStats& stats);

}  // namespace rovel::db
