/*
 * Gives a compiled program its operator table, its fault texts and two tables derived from its
 * code and references. addOp fills two parallel vectors, while faultAt turns a site number and the
 * offending value into a Fault whose Error joins the texts of String and describe. vopPrefix and
 * colSlots work from their arguments alone, so their results hold only for the list they were
 * given and must be computed again if it changes.
 */
#include "rovel/collections/vm/program.h"

#include <fmt/core.h>

#include "rovel/operators.h"

namespace rovel::vm {

std::string String(FaultClass c) {
  switch (c) {
    case FaultClass::None:
      return "none";
    case FaultClass::Condition:
      return "condition";
  }
  // Reached by a value that has no case above: 7 gives "class(7)".
  return fmt::format("class({})", static_cast<int>(c));
}

std::string describe(FaultCause c) {
  switch (c) {
    case FaultCause::Undefined:
      return "the condition was undefined";
    case FaultCause::ErrorValue:
      return "the condition was an error value";
    case FaultCause::NoTruth:
      return "the condition was a string, a list or an ad, which has no truthiness";
  }
  return "the condition was neither true nor false";
}

std::string Fault::Error() const {
  return fmt::format("{} fault at {}: {}", String(Class), Where, describe(Cause));
}

std::string FaultError(const Fault* f) { return f ? f->Error() : std::string(); }

Fault Program::faultAt(int32_t site, const Value& offending) const {
  Fault f;
  // Whatever is neither undefined nor an error is reported as NoTruth, even a boolean, so pass
  // only a value that failed as a condition.
  f.Cause = offending.IsUndefined() ? FaultCause::Undefined
            : offending.IsError()   ? FaultCause::ErrorValue
                                    : FaultCause::NoTruth;
  if (site >= 0 && static_cast<size_t>(site) < faultSites.size()) {
    const faultSite& s = faultSites[static_cast<size_t>(site)];
    f.Class = s.klass;
    f.Where = fmt::format("{} #{} condition", s.kind, s.ord);
  } else {
    f.Class = FaultClass::Condition;
    f.Where = "an unrecorded site";
  }
  return f;
}

int32_t Program::addOp(std::string_view text, bool unary, bool outside) {
  opKind k;
  if (outside) {
    // stays kUnknown
  } else if (unary) {
    ast::UnaryOperator u;
    if (ast::UnaryOperatorFromText(text, &u)) k = {opKind::kUnary, static_cast<uint8_t>(u)};
  } else if (text == "+=") {
    k = {opKind::kPlusAssign, 0};
  } else {
    ast::BinaryOperator b;
    if (ast::BinaryOperatorFromText(text, &b)) k = {opKind::kBinary, static_cast<uint8_t>(b)};
  }
  // Text and kind are appended together, even when no operator matched, so that one index reads
  // both vectors. Equal texts are not merged.
  ops.emplace_back(text);
  opKinds.push_back(k);
  return static_cast<int32_t>(ops.size() - 1);
}

int conditionState(const Value& v) { return ConditionState(v); }

std::vector<int32_t> vopPrefix(const std::vector<Instr>& code) {
  std::vector<int32_t> out;
  out.reserve(code.size() + 1);
  int32_t n = 0;
  // The leading zero makes out[j] - out[i] the charged count of instructions i to j - 1, with no
  // special case for i = 0.
  out.push_back(0);
  for (const Instr& in : code) {
    if (isChargedOp(in.Op)) ++n;
    out.push_back(n);
  }
  return out;
}

std::pair<std::vector<int32_t>, int32_t> colSlots(const std::vector<refInfo>& refs) {
  struct KeyHash {
    size_t operator()(const std::pair<std::string, int32_t>& k) const {
      return std::hash<std::string>()(k.first) * 31 + static_cast<size_t>(k.second);
    }
  };
  std::unordered_map<std::pair<std::string, int32_t>, int32_t, KeyHash> count;
  std::vector<std::pair<std::string, int32_t>> keys;
  keys.reserve(refs.size());
  for (const refInfo& r : refs) {
    // CurrentTime references get a key as well, though they are not counted, so that keys[i] stays
    // beside refs[i].
    keys.emplace_back(ast::LowerName(r.name), static_cast<int32_t>(r.scope));
    if (!r.curTime) ++count[keys.back()];
  }
  std::unordered_map<std::pair<std::string, int32_t>, int32_t, KeyHash> slot;
  std::vector<int32_t> out(refs.size(), -1);
  int32_t n = 0;
  for (size_t i = 0; i < refs.size(); ++i) {
    // Needs the complete counts, since a first occurrence earns a slot only through a later one.
    // Unscoped a, b, A give 0, -1, 0 and n = 1.
    if (refs[i].curTime || count[keys[i]] < 2) continue;
    auto [it, fresh] = slot.emplace(keys[i], n);
    if (fresh) ++n;
    out[i] = it->second;
  }
  return {std::move(out), n};
}

}  // namespace rovel::vm
