// Testing one resource record against the request of a match. The request's
// compiled Requirements runs first straight on the resource's encoded bytes:
// request reads answer from the request values worked out once per match
// (job_scope.h), TARGET. reads from the resource's stored literals. Whatever
// that cannot decide faithfully is decided by the tree evaluator over the
// decoded resource, so every path gives the answer the tree test gives.
//
// Threads: a jobPlan is shared read-only by every worker of a match; a
// matchWorker, its scope and its request record belong to one worker task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/collections/match/conjunct_order.h"
#include "rovel/collections/match/job_scope.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/store/wire_scope.h"
#include "rovel/evaluator.h"
#include "rovel/match.h"
#include "rovel/value.h"

namespace rovel::collections {

class Collection;
class SegDictHandle;

// The request side of a match, compiled once per call.
struct jobPlan {
  vm::QueryPtr req;   // the request's Requirements in evaluation order; null when not native
  vm::QueryPtr rank;  // the request's Rank; null when not native
  bool rankPresent = false;
  std::vector<std::string> rankRefs;  // resource attributes the Rank reads
  bool rankOpaque = false;            // rankRefs is incomplete
  jobScope vals;
  std::vector<depAttr> deps;
  ConjunctOrder order;
  bool redact = false;
  // Only the best keep survivors are wanted (0: all of them).
  std::int64_t keep = 0;
};

// One survivor of a match. While materialisation is deferred it holds a
// private copy of the resource's encoded bytes instead of the record.
struct rankedMatch {
  std::shared_ptr<Rovel> ad;
  std::string wire;
  const wireCtx* ctx = nullptr;
  double rank = 0;
  bool hasRank = false;
};

// The reader a worker's scopes find a resource's attributes through: the
// record's entries are listed once, on the first look-up after setRecord,
// instead of walking the record for every look-up (a match reads several).
// Records it cannot list (interned names, a hot table, malformed) and records
// other than the current one go to the base reader. One worker's.
class indexedCtx final : public wireCtx {
 public:
  explicit indexedCtx(const wireCtx* base) : base_(base) {}
  void setRecord(std::string_view rec) {
    cur_ = rec;
    state_ = unlisted;
  }

  [[nodiscard]] base::Result<ast::ExprPtr> decodeNode(std::string_view node) const override {
    return base_->decodeNode(node);
  }
  [[nodiscard]] base::Result<ast::ExprPtr> decodeNodeDict(const SegDictHandle* dict,
                                                          std::string_view node) const override {
    return base_->decodeNodeDict(dict, node);
  }
  [[nodiscard]] base::Result<ast::RovelPtr> decodeWire(std::string_view rec) const override {
    return base_->decodeWire(rec);
  }
  [[nodiscard]] base::Result<ast::RovelPtr> decodeWireDict(const SegDictHandle* dict,
                                                           std::string_view rec) const override {
    return base_->decodeWireDict(dict, rec);
  }
  std::optional<std::string_view> wireLookup(std::string_view rec, std::string_view name) const override;
  const Collection* keylessOf() const override { return base_->keylessOf(); }

 private:
  enum listState { unlisted, listed, unlistable };
  void list() const;

  const wireCtx* base_;
  std::string_view cur_;
  // The current record's entries in record order; filled by the first look-up.
  mutable listState state_ = unlisted;
  mutable std::vector<std::pair<std::string_view, std::string_view>> entries_;
  mutable std::vector<std::uint32_t> hotBuf_;
};

// The resolver of native evaluation: request reads from the request values,
// TARGET. reads from the resource under test.
class matchScope {
 public:
  matchScope(const wireCtx* ctx, const jobScope* job) : target_(ctx), job_(job) {}

  Value resolve(std::string_view name, ast::AttributeScope scope);
  // The stored literal of a resource attribute, undefined when absent;
  // anything but a literal sets fellBack.
  Value resolveTarget(std::string_view name);
  // The stored node of a resource attribute (undefined for one a keyless
  // reader may not see), or none.
  std::optional<std::string_view> lookupTarget(std::string_view name) const;

  void setSlot(std::string_view slot) {
    slot_ = slot;
    target_.fellBack = false;
  }
  bool fellBack() const { return target_.fellBack; }
  void clearFellBack() { target_.fellBack = false; }
  std::string_view slot() const { return slot_; }

 private:
  struct cachedJobRef {
    Value v;
    jobScope::LookupKind kind;
  };

  std::string_view slot_;
  // Reads the resource's literals through the worker's reader.
  wireScope target_;
  const jobScope* job_;
  std::unordered_map<std::string, cachedJobRef> jobCache_;
};

// The resolver of a resource's own Requirements run on its encoded bytes:
// the resource's names from its stored literals, TARGET. reads (and
// unscoped names the resource lacks) from the request values. Whatever the
// tree evaluator would answer otherwise (an expression, a target-dependent
// request attribute, a bare scope name, the clock) sets fellBack.
class resourceScope {
 public:
  resourceScope(const wireCtx* ctx, const jobScope* job) : own_(ctx), job_(job) {}

  Value resolve(std::string_view name, ast::AttributeScope scope);
  void setSlot(std::string_view slot) {
    slot_ = slot;
    own_.fellBack = false;
  }
  bool fellBack() const { return own_.fellBack; }

 private:
  Value jobValue(std::string_view name);
  Value fall() {
    own_.fellBack = true;
    return NewUndefinedValue();
  }

  std::string_view slot_;
  wireScope own_;
  const jobScope* job_;
  // The request values read so far, by the name as written: a table's
  // resources share a few forms, which read a few names.
  std::vector<std::pair<std::string, std::pair<Value, jobScope::LookupKind>>> jobCache_;
};

// A resource Requirements compiled from its stored form; no matcher when it
// cannot run through a resolver alone.
struct compiledReq {
  vm::QueryPtr q;
  std::optional<vm::Matcher> m;
};

// Heterogeneous look-up of the compiled forms by their stored bytes.
struct bytesHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One worker's state for testing resources, reused from one to the next.
struct matchWorker {
  MatchRovel mc{nullptr, nullptr};
  ast::ExprPtr leftReq;  // the request's Requirements in the plan's order, or null
  std::optional<vm::Matcher> jm, rankM;
  bool rankPresent = false;
  bool deferMat = false;
  std::unique_ptr<indexedCtx> ictx;  // what ms and rs read resources through
  std::unique_ptr<matchScope> ms;  // present only with jm
  rovel::Resolver resolver;         // ms->resolve, made once
  const wireCtx* ctx = nullptr;
  bool keyless = false;
  const Collection* table = nullptr;
  // Inputs of partial decoding; empty seeds when the Rank's reads are not
  // all known.
  std::vector<std::string> closureSeeds, rankRefs;
  std::vector<depAttr> deps;
  // Partial-decoding scratch, cleared and reused for each resource.
  std::unordered_map<std::uint32_t, std::string_view> nodeIdx;
  std::unordered_set<std::uint32_t> seenIDs;
  std::vector<std::uint32_t> closureWork;
  // Lower-cased names in the partial record, with their expressions; the
  // names whose references were followed; the names still to follow.
  std::unordered_map<std::string, ast::ExprPtr> hotPresent;
  std::unordered_set<std::string> hotWalked;
  std::vector<std::string> hotWork;
  // With a limit of topK, a result list is cut back to its best topK once it
  // holds twice as many; after that a survivor of that list that does not
  // beat the worst kept one is dropped before its bytes are copied (it comes
  // later in scan order, so it loses ties too).
  std::int64_t topK = 0;
  const std::vector<rankedMatch>* cutList = nullptr;
  int worstClass = 0;
  double worstRank = 0;
  // The resources' own Requirements by their stored bytes (a table's
  // resources share a few forms), bounded in count and size; present only
  // with ms.
  std::unordered_map<std::string, compiledReq, bytesHash, std::equal_to<>> resReqs;
  std::unique_ptr<resourceScope> rs;
  rovel::Resolver resResolver;  // rs->resolve, made once
};

// Most forms a worker keeps compiled, and the largest stored form it compiles.
inline constexpr std::size_t kMaxCompiledReqs = 256;
inline constexpr std::size_t kMaxCompiledReqBytes = 4096;

// A worker over job (linked to the resources it tests; its target link is
// cleared here) for a match on table with plan, which must outlive it.
std::unique_ptr<matchWorker> newMatchWorker(std::shared_ptr<Rovel> job, const Collection& table,
                                            const jobPlan& plan, bool deferMat);

// A stored body in the table's encoded form; none when it cannot be
// converted (out receives the bytes when they change).
std::optional<std::string_view> matchInline(const matchWorker& w, const SegDictHandle* dict,
                                            std::string_view body, std::string& out);

// Tests the encoded resource and appends a survivor to out when it matches.
void matchCandidate(std::string_view rec, matchWorker& w, std::vector<rankedMatch>& out);

struct matchOutcome {
  bool matched = false;
  bool hasRank = false;
  double rank = 0;
};

// The tree test of resource against mc's left record; with leftKnown the
// request side is taken as true, else leftReq (when given) stands for the
// request's Requirements. The resource's target link is cleared again.
matchOutcome matchOneLeftKnown(MatchRovel& mc, std::shared_ptr<Rovel> resource, bool leftKnown,
                               const ast::ExprPtr& leftReq);

struct nativeOutcome {
  bool matched = false;
  bool hasRank = false;
  bool decided = false;
  double rank = 0;
};
// Decides a resource whose request side is known true from its own
// Requirements run on its bytes (a literal, or a stored form compiled once)
// and the native Rank, when it can; the scope's slot is the resource.
nativeOutcome wireNativeSurvivor(matchWorker& w);

// (hasRank, rank): integers and reals rank, anything else does not.
std::pair<bool, double> rankValue(const Value& v);

void appendSurvivor(matchWorker& w, std::string_view rec, bool hasRank,
                    std::vector<rankedMatch>& out, double rank);

// The place of a survivor in the result order: 0 ranked by a number, 1 NaN,
// 2 unranked.
int rankClass(const rankedMatch& m);
// The first k survivors of s in result order (ties by position), kept in
// their scan order.
void keepBest(std::vector<rankedMatch>& s, std::size_t k);

// The survivor's record, decoded now when it was deferred; null when it
// cannot be decoded.
std::shared_ptr<Rovel> materialize(rankedMatch& s, const Collection& table);

// Whether a value is the boolean true (an integer 1 is not).
inline bool isMatchTrue(const Value& v) { return v.IsBool() && v.intVal != 0; }

}  // namespace rovel::collections
