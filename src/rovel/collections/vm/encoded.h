// Evaluation straight over encoded records: the references of a query are answered
// from the literal values an inline-names record holds, read in place, so that a
// scan decides most records without decoding them. Where the record alone cannot
// answer (an attribute defined by an expression or a list, a reference to another
// scope, an unreadable record), the run reports that it fell back and the caller
// takes the decoding path.
//
// For a yes/no verdict the query's top-level conjuncts are judged one by one: the
// conjunction is true exactly when every conjunct is, so the commonest shapes (an
// attribute compared with a constant, a membership test of an attribute against a
// constant list or string list, a bare attribute) are decided first, each by a
// kernel over the literal read in place, and any other conjunct then runs as its
// own compiled program. Steps are charged as the whole program would charge them.
//
// Threads: an encodedPlan is immutable once built and shared by every worker of a
// query; the per-record state lives in each worker's Matcher.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/vm/program.h"
#include "rovel/collections/wire/access.h"
#include "rovel/operators.h"
#include "rovel/value.h"

namespace rovel::vm {

struct memberSet;
struct strListSet;

// A run over an encoded record: the verdict (or value) holds only when the run did
// not fall back.
struct EncodedMatch {
  bool matched = false;
  bool fellBack = false;
};

// One distinct attribute the query reads from the record.
struct encodedSlot {
  enum Kind : uint8_t {
    kAttr,      // the record's attribute; undefined when absent
    kCurTime,   // CurrentTime: the attribute when defined, else the pinned time
    kBareName,  // my, self, root, parent, toplevel: the attribute, else fall back
    kForeign,   // another scope (TARGET, PARENT, ROOT): always fall back
  };
  Kind kind = kAttr;
  wire::NameLookup::Key key;
  std::shared_ptr<const ast::AttributeReference> node;  // for the pinned time
};

// One top-level conjunct.
struct encodedConjunct {
  enum Shape : uint8_t {
    kCompare,     // slot <op> constant
    kCompareRev,  // constant <op> slot
    kMember,      // member / identicalMember of a constant list
    kStrList,     // stringListMember of a constant string
    kTruth,       // the attribute itself
    kProgram,     // anything else: run `prog`
  };
  Shape shape = kProgram;
  int32_t slot = -1;
  int cmpKind = 0;      // comparison kind (see comparisonKind)
  Value constant;       // the compared constant
  ScalarOperand constOp;  // its scalar view, for the kernels
  const memberSet* members = nullptr;
  const strListSet* strList = nullptr;
  std::shared_ptr<const Program> prog;  // the conjunct alone (every shape)
  std::vector<int32_t> refSlots;        // prog's reference index to slot
  int64_t steps = 0;                    // steps of a kernel shape
  int64_t andsBefore = 0;               // && instructions the whole program runs first
};

struct encodedPlan {
  // False when no record alone can answer the program (delegated nodes, aliases,
  // calls that read the whole record): every run falls back.
  bool usable = false;
  std::vector<encodedSlot> slots;
  std::vector<encodedConjunct> conjuncts;  // in source order
  int64_t ands = 0;                        // && instructions of the whole program
  int64_t kernelSteps = 0;                 // steps of every kernel-shaped conjunct
  bool programs = false;                   // some conjunct runs as a program
  // One conjunct is the whole expression, whose value must be the boolean true; of
  // two or more, each need only be true as && reads it (a non-zero number too).
  bool single = false;

  static std::shared_ptr<const encodedPlan> build(const std::shared_ptr<const Program>& p);
};

}  // namespace rovel::vm
