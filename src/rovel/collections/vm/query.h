// The compiled query: one record-language expression compiled once per request and
// shared read-only by every worker of it, with what planners derive from it without
// running it (index probes and probe plan, read plan, a twin with CurrentTime folded
// to the pinned instant). Per-record work goes through a `Matcher`, the reusable
// evaluator and value stack that one worker owns.
//
// Threads: a `Query` may be used by any number of threads at once; its caches are
// filled once under compute-once guards. A `Matcher` belongs to one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/vm/alias.h"
#include "rovel/collections/vm/encoded.h"
#include "rovel/collections/vm/probe.h"
#include "rovel/collections/vm/program.h"
#include "rovel/collections/vm/read_plan.h"
#include "rovel/collections/wire/access.h"
#include "rovel/evaluator.h"
#include "rovel/value.h"

namespace rovel {
class Rovel;
}

namespace rovel::vm {

class Query;
using QueryPtr = std::shared_ptr<const Query>;

// One worker's evaluator and stack for a query: per record it rebinds the evaluator
// and reuses the stack, so no evaluator or stack is allocated per record.
class Matcher {
 public:
  explicit Matcher(std::shared_ptr<const vm::Program> prog,
                   std::shared_ptr<const encodedPlan> encoded = nullptr);

  // The program's value against `record` (a cyclic reference or an exhausted budget
  // gives the error value).
  Value Eval(const Rovel* record);
  bool Matches(const Rovel* record) { return isTrue(Eval(record)); }
  // The value with every attribute reference answered by `resolver` and no record
  // bound; the resolver is removed again on every way out.
  Value EvalResolved(Resolver resolver);
  // The value with alias references answered by `aliasResolver` (alias position and
  // name) and every other reference by `resolver`, no record bound; both callbacks
  // are removed again on every way out. (undefined, false) without touching the
  // evaluator when the program delegates to the tree evaluator (or is absent), so
  // that the caller can take another path.
  std::pair<Value, bool> EvalAliased(AliasResolver aliasResolver, Resolver resolver);

  // The verdict of Matches on an encoded inline-names record without parent, read in
  // place (encoded.h); no verdict, only fellBack, when the record alone cannot answer
  // (the caller then decodes it). Allocates nothing per record.
  // With lay (its shape set), where the record's entries lie: its attributes are
  // then read from there, not found by a walk of the entries.
  EncodedMatch MatchEncoded(std::string_view record, const wire::EntryLayout* lay = nullptr);
  // MatchEncoded over consecutive records of a scan, out[i] for records[i] (with
  // lays, lays[i] their layouts, those without a shape none). The first lines of
  // a record a fixed distance ahead are fetched early, so that the memory misses
  // of successive records overlap.
  void MatchEncodedBatch(std::span<const std::string_view> records, EncodedMatch* out,
                         const wire::EntryLayout* lays = nullptr);

  // Names the caller reads from each record MatchEncoded matched: the pass over
  // the body that resolves the query's own attributes resolves them too, so
  // that they need not be looked up by name again.
  void ReadAlong(const std::vector<std::string>& names);
  // The value node of each ReadAlong name in `record`, the record the last
  // MatchEncoded read (found[i] 0: not there; a name written more than once
  // reads as its last entry). False when that record cannot be read in place,
  // or is not the one matched last.
  bool AlongNodes(std::string_view record, std::string_view* nodes, uint8_t* found);

  static bool isTrue(const Value& v) { return v.IsBool() && v.intVal != 0; }

 private:
  class slotAnswers;
  struct slotMemo {
    uint32_t gen = 0;
    bool ok = false;
    ScalarOperand v;
  };

  Value run();
  bool slotOperand(int32_t slot, ScalarOperand* out);
  void resolveSlot(int32_t slot);
  void scanPending();
  bool absentOperand(const encodedSlot& s, ScalarOperand* out);
  LogicalState kernel(const encodedConjunct& c, bool* fell);

  std::shared_ptr<const vm::Program> prog;
  Evaluator ev;
  std::vector<Value> stack;
  // Runs over encoded records: the plan (built on first use when not given), the
  // record being read and each slot's value for it (valid while gen matches).
  std::shared_ptr<const encodedPlan> encoded;
  wire::NameLookup look;
  std::vector<slotMemo> memos;
  uint32_t gen = 0;
  // The slots one pass over the body resolves, kept from record to record.
  std::vector<const wire::NameLookup::Key*> scanKeys;
  std::vector<int32_t> scanSlots;
  std::vector<std::string_view> scanNodes;
  std::vector<uint8_t> scanFound;
  // The ReadAlong names, their nodes for the record matched last (valid while
  // alongGen matches gen) and whether that record could be read.
  std::vector<wire::NameLookup::Key> alongKeys;
  std::vector<std::string_view> alongNodes;
  std::vector<uint8_t> alongFound;
  uint32_t alongGen = 0;
  bool alongOk = false;
  std::string_view lookRecord;  // the record `look` reads
  // The layout of the record being read, if it came with one, and the entry of
  // each slot's name then each ReadAlong name in each of its owner's shapes.
  const wire::EntryLayout* lay = nullptr;
  wire::ShapeEntries layEntries;
  const int32_t* laidEntries();
  void resolveAlong();
};

class Query : public std::enable_shared_from_this<Query> {
 public:
  // Use Compile / Parse; public only so that shared ownership can be made.
  explicit Query(std::shared_ptr<vm::Program> p) : prog(std::move(p)) {}
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  const std::shared_ptr<const vm::Program>& Program() const { return prog; }
  // The source expression (null without program).
  ast::ExprPtr Expr() const;
  const std::vector<std::string>& ReadAttrs() const;
  bool ReadsCurrentTime() const { return prog && prog->foldNow; }
  int64_t Now() const { return prog ? prog->now : 0; }
  // No delegated tree nodes and no alias references: runnable through a resolver alone.
  bool Native() const;
  // The program's alias references in program order.
  std::vector<AliasRef> AliasRefs() const { return aliasRefsOf(prog.get()); }
  // At least one alias reference.
  bool Aliased() const { return aliasedProgram(prog.get()); }
  // No delegated tree nodes (alias references allowed): runnable by EvalAliased.
  bool AliasNative() const { return aliasNativeProgram(prog.get()); }

  // The query for (E) && (expr), pinned at this query's time.
  QueryPtr And(const ast::ExprPtr& expr) const;
  // (C) && true for each top-level conjunct C; empty with at most one conjunct.
  std::vector<QueryPtr> Conjuncts() const;
  // The twin with CurrentTime folded to the pinned time; null when there is none.
  QueryPtr Folded() const;
  // A copy in which every unshadowed attribute reference that `hide` accepts reads as
  // undefined, compiled at this query's pinned time without aliases; this very query
  // when nothing was hidden (or there is no expression, or `hide` is empty).
  QueryPtr Hiding(const HideFn& hide) const;

  Value Eval(const Rovel* record) const;
  bool Matches(const Rovel* record) const { return Matcher::isTrue(Eval(record)); }
  vm::Matcher Matcher() const { return vm::Matcher(prog, EncodedPlan()); }
  // How a Matcher reads encoded records for this query; computed once.
  const std::shared_ptr<const encodedPlan>& EncodedPlan() const;

  const std::vector<Probe>& Probes() const;
  std::pair<std::vector<Probe>, bool> ExactProbes() const;
  const std::vector<ProbeGroup>& ProbePlan() const;
  vm::ReadPlan ReadPlan() const;

  // The source expression with its constants folded (CurrentTime pinned when
  // foldNow): what probes and plans are derived from.
  ast::ExprPtr probeExpr() const;

 private:
  friend QueryPtr compileAt(const ast::ExprPtr& expr, int64_t now);
// Parses and compiles with `aliases` (matched lowered; the first position of a name
// wins), so that a selection rooted at an alias name is an alias reference; pinned at
// the wall clock when the expression needs it. The parser's error unchanged on failure.
[[nodiscard]] base::Result<QueryPtr> ParseAliases(std::string_view text, std::span<const std::string> aliases);
// `q->Hiding(hide)`, and null for a null query.
QueryPtr Hiding(const QueryPtr& q, const HideFn& hide);
  friend base::Result<QueryPtr> ParseAliases(std::string_view text, std::span<const std::string> aliases);
  // Wraps a compiled program, pinning CurrentTime as its expression needs.
  static QueryPtr pinned(std::shared_ptr<vm::Program> p, int64_t now);

  // What std::call_once does, without the futex wake that glibc's
  // pthread_once makes after every first run: each query runs each of these
  // once, so every query paid that system call several times.
  class once {
   public:
    template <class F>
    void call(F&& f) {
      if (done_.load(std::memory_order_acquire)) return;
      std::lock_guard l(mu_);
      if (done_.load(std::memory_order_relaxed)) return;
      f();
      done_.store(true, std::memory_order_release);
    }

   private:
    std::atomic<bool> done_{false};
    std::mutex mu_;
  };

  std::shared_ptr<const vm::Program> prog;
  mutable once probesOnce;
  mutable std::vector<Probe> probes;  // guarded by probesOnce
  mutable once planOnce;
  mutable std::vector<ProbeGroup> plan;  // guarded by planOnce
  struct foldedQuery {
    Query::once once;
    QueryPtr q;  // guarded by once; null when folding kept CurrentTime
  };
  std::unique_ptr<foldedQuery> fold;  // present only when foldNow
  mutable once encodedOnce;
  mutable std::shared_ptr<const encodedPlan> encoded;  // guarded by encodedOnce
};

// Parses and compiles; the parser's error unchanged on failure.
[[nodiscard]] base::Result<QueryPtr> Parse(std::string_view text);
QueryPtr Compile(const ast::ExprPtr& expr);
// `now` 0: take the wall clock if the expression needs it.
QueryPtr compileAt(const ast::ExprPtr& expr, int64_t now);
// Parses and compiles with `aliases` (matched lowered; the first position of a name
// wins), so that a selection rooted at an alias name is an alias reference; pinned at
// the wall clock when the expression needs it. The parser's error unchanged on failure.
[[nodiscard]] base::Result<QueryPtr> ParseAliases(std::string_view text, std::span<const std::string> aliases);
// `q->Hiding(hide)`, and null for a null query.
QueryPtr Hiding(const QueryPtr& q, const HideFn& hide);

// Facts of the CurrentTime scan: any mention (any scope, or a selection of it), and a
// foldable reference (unscoped or MY).
struct currentTimeScan {
  bool mentions = false;
  bool foldable = false;
};
currentTimeScan scanCurrentTime(const ast::Expr* expr);

}  // namespace rovel::vm
