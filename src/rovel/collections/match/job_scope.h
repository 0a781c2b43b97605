// The request side of a match, worked out once per match call: which of the
// request's attributes can be evaluated without knowing the resource (their
// values are computed here), which depend on the resource and which resource
// attributes they read, and how a reference written in the request's frame
// reads in the resource's frame (the resource evaluating, the request its
// target).
//
// Names are compared without regard to case; the request side is keyed by
// the lower-cased name.
//
// Threads: a jobScope is read-only once jobValues has built it and may be
// read by every worker of a match without locks; the free functions are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/value.h"

namespace rovel {
class Rovel;
}

namespace rovel::collections {

// What one request expression reads.
struct jobAttrReads {
  std::vector<std::string> slot;  // resource names as written, in order (repeats kept)
  std::vector<std::string> job;   // lower-cased request names, in order
  bool opaque = false;            // the reads cannot be listed completely
  bool clock = false;             // reads CurrentTime, which the request does not define
};

// One target-dependent request attribute and the resource names it needs.
struct depAttr {
  std::string name;  // lower-cased
  std::vector<std::string> reads;
  bool opaque = false;  // reads is incomplete
};

class jobScope {
 public:
  enum LookupKind : int { kPrecomputed = 0, kDependent = 1, kAbsent = 2 };

  // The precomputed value (kPrecomputed), or undefined for an attribute that
  // depends on the target (kDependent) or that the request lacks (kAbsent).
  std::pair<Value, LookupKind> lookup(std::string_view name) const;
  // The resource names an expression needs, directly or through the
  // request's target-dependent attributes; false when the list is incomplete.
  std::pair<std::vector<std::string>, bool> slotReads(const ast::ExprPtr& expr) const;
  std::pair<std::vector<std::string>, bool> attrSlotReads(std::string_view name) const;
  // The resource names needed to evaluate an expression whose own reads are
  // reads; visited (may be null) holds the request names already followed.
  std::pair<std::vector<std::string>, bool> closeReads(
      const jobAttrReads& reads, std::unordered_set<std::string>* visited) const;
  // The target-dependent attributes, sorted by name.
  std::vector<depAttr> depAttrs() const;

  std::unordered_map<std::string, Value> vals;
  std::unordered_set<std::string> dep;
  std::unordered_map<std::string, jobAttrReads> reads;
};

// A missing scope answers every name as absent.
std::pair<Value, jobScope::LookupKind> lookupJob(const jobScope* scope, std::string_view name);

// Builds the scope of a request. The request's target link is cleared while
// its precomputable attributes are evaluated and restored afterwards, so the
// caller must hold the request exclusively during the call.
jobScope jobValues(Rovel& job);

// The request attributes that read the target, are opaque or read the clock,
// directly or through other request attributes.
std::unordered_set<std::string> targetDependent(
    const std::unordered_map<std::string, jobAttrReads>& reads);

// Adds the reads of expr to reads; isJobAttr says whether a name is a request
// attribute.
void collectJobReads(const ast::Expr* expr, const std::function<bool(std::string_view)>& isJobAttr,
                     jobAttrReads& reads);

// One request reference that is not TARGET.-scoped, rewritten into the
// resource's frame; second: whether it now reads the resource.
std::pair<ast::ExprPtr, bool> slotFrameRef(const ast::AttributeReference& ref,
                                           const jobScope* scope);

// Whether expr holds a TARGET.-scoped reference or a record literal anywhere.
bool refersToJob(const ast::Expr* expr);

// The literal of a boolean, integer, real or string value; null otherwise.
ast::ExprPtr valueToLiteral(const Value& v);

}  // namespace rovel::collections
