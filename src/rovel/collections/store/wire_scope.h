// Evaluation of compiled queries straight over encoded records: the resolver a
// compiled program asks for each attribute it reads answers from the literal
// values stored in the record, read in place. Where the stored form cannot be
// answered faithfully (an expression, a list, a record, a sealed value, a
// malformed literal, CurrentTime left to the clock, a bare scope name) the
// scope marks that it fell back, and the caller evaluates the decoded record
// instead, read through the same reader.
//
// Threads: a scope belongs to one worker and is reused record after record;
// the readers (wire_ctx.h) are shared by all.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "rovel/ast/ast.h"
#include "rovel/collections/shard/wire_ctx.h"
#include "rovel/value.h"

namespace rovel::collections {

struct wireScope {
  explicit wireScope(const wireCtx* ctx) : ctx(ctx) {}

  // The answer to one attribute reference of the program.
  Value resolve(std::string_view name, ast::AttributeScope scope);
  // A found value, marking the fallback for an undefined CurrentTime.
  Value definedValue(std::string_view name, Value v);
  // The literal value of one attribute of record and whether it is there.
  std::pair<Value, bool> tryResolve(std::string_view record, const SegDictHandle* dict,
                                    std::string_view name);

  // Set by the user for each record; borrowed bytes.
  std::string_view ad;
  std::optional<std::string_view> parent;
  const wireCtx* ctx;
  // Set when some answer could not be given faithfully; never cleared here.
  bool fellBack = false;
  const SegDictHandle* dict = nullptr;
  const SegDictHandle* parentDict = nullptr;
};

// The stored node of one attribute, through the segment's dictionary when
// there is one; a keyless reader gets the undefined node for a hidden one.
std::optional<std::string_view> wireLookupDictCtx(const wireCtx& ctx, const SegDictHandle* dict,
                                                  std::string_view record, std::string_view name);

// A literal read by wire::LiteralValue as a value (kinds as wire::kLit*).
Value litToValue(std::uint8_t kind, std::uint8_t boolean, std::int64_t integer, double real,
                 std::string_view text);

bool isCurrentTime(std::string_view name);
// Names the tree evaluator answers with a whole record when no attribute has
// them (my, self, root, parent, toplevel).
bool isBareScopeName(std::string_view name);

// Only the boolean true.
inline bool isTrueValue(const Value& v) { return v.IsBool() && v.intVal != 0; }

}  // namespace rovel::collections
