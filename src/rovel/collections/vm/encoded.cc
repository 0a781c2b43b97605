#include "rovel/collections/vm/encoded.h"

#include <bit>
#include <unordered_map>
#include <utility>

#include "rovel/collections/vm/compiler.h"
#include "rovel/collections/vm/interp.h"
#include "rovel/collections/vm/member_set.h"
#include "rovel/collections/vm/probe.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/vm/read_plan.h"
#include "rovel/collections/wire/format.h"

namespace rovel::vm {

namespace {

bool isBareScopeName(std::string_view lower) {
  return lower == "my" || lower == "self" || lower == "root" || lower == "parent" || lower == "toplevel";
}

bool isScalarConst(const Value& v) { return v.valueType <= ValueType::String; }

class slotTable {
 public:
  explicit slotTable(std::vector<encodedSlot>& slots) : slots_(slots) {}

  int32_t of(const refInfo& r) {
    encodedSlot s;
    s.key = wire::NameLookup::Key::Of(r.name);
    if (r.scope != ast::ScopeNone && r.scope != ast::ScopeMy) {
      s.kind = encodedSlot::kForeign;
    } else if (r.curTime) {
      s.kind = encodedSlot::kCurTime;
    } else if (isBareScopeName(s.key.lower)) {
      s.kind = encodedSlot::kBareName;
    }
    std::string id = std::string(1, static_cast<char>(s.kind)) + s.key.lower;
    auto [it, fresh] = index_.try_emplace(std::move(id), static_cast<int32_t>(slots_.size()));
    if (fresh) {
      s.node = r.node;
      slots_.push_back(std::move(s));
    }
    return it->second;
  }

 private:
  std::vector<encodedSlot>& slots_;
  std::unordered_map<std::string, int32_t> index_;
};

// Recognises the kernel shapes in a conjunct's own code.
void classify(encodedConjunct& c) {
  const Program& p = *c.prog;
  const auto& code = p.code;
  auto refSlot = [&](const Instr& in) { return c.refSlots[static_cast<size_t>(in.A)]; };
  auto compareKind = [&](const Instr& in) {
    const opKind& k = p.opKinds[static_cast<size_t>(in.A)];
    return k.kind == opKind::kBinary ? comparisonKind(static_cast<ast::BinaryOperator>(k.code)) : 0;
  };
  c.shape = encodedConjunct::kProgram;
  if (code.size() == 3 && code[2].Op == OpBinary && compareKind(code[2]) != 0) {
    const bool refFirst = code[0].Op == OpRef && code[1].Op == OpConst;
    const bool constFirst = code[0].Op == OpConst && code[1].Op == OpRef;
    if (refFirst || constFirst) {
      const Value& k = p.consts[static_cast<size_t>(code[refFirst ? 1 : 0].A)];
      if (isScalarConst(k)) {
        c.shape = refFirst ? encodedConjunct::kCompare : encodedConjunct::kCompareRev;
        c.slot = refSlot(code[refFirst ? 0 : 1]);
        c.cmpKind = compareKind(code[2]);
        c.constant = k;
      }
    }
  } else if (code.size() == 2 && code[0].Op == OpRef && code[1].Op == OpMember) {
    c.shape = encodedConjunct::kMember;
    c.slot = refSlot(code[0]);
    c.members = p.members[static_cast<size_t>(code[1].A)].get();
  } else if (code.size() == 2 && code[0].Op == OpRef && code[1].Op == OpStrListMember) {
    c.shape = encodedConjunct::kStrList;
    c.slot = refSlot(code[0]);
    c.strList = p.strLists[static_cast<size_t>(code[1].A)].get();
  } else if (code.size() == 1 && code[0].Op == OpRef) {
    c.shape = encodedConjunct::kTruth;
    c.slot = refSlot(code[0]);
  }
  if (c.shape != encodedConjunct::kProgram) {
    for (const Instr& in : code) c.steps += isChargedOp(in.Op) ? 1 : 0;
  }
}

Value valueOf(const ScalarOperand& s) {
  switch (s.type) {
    case ValueType::Error:
      return NewErrorValue();
    case ValueType::Boolean:
      return NewBoolValue(s.i != 0);
    case ValueType::Integer:
      return NewIntValue(s.i);
    case ValueType::Real:
      return NewRealValue(std::bit_cast<double>(s.i));
    case ValueType::String:
      // Borrowed from the record's bytes, which outlive the run.
      return NewSharedStringValue(nullptr, s.s);
    default:
      return Value{};
  }
}

}  // namespace

std::shared_ptr<const encodedPlan> encodedPlan::build(const std::shared_ptr<const Program>& p) {
  auto plan = std::make_shared<encodedPlan>();
  if (!p || !p->expr || p->script || !p->nodes.empty() || !p->aliasRefs.empty()) return plan;
  if (!SelfRefsSafe(p->expr).PartialSafe) return plan;
  slotTable slots(plan->slots);
  auto [parts, ands] = conjunctPartsOf(p->expr);
  plan->ands = ands;
  for (auto& part : parts) {
    encodedConjunct c;
    std::shared_ptr<Program> sub = compileProgramAliases(part.expr, nullptr);
    if (!sub->nodes.empty()) return std::make_shared<encodedPlan>();
    sub->now = p->now;
    sub->foldNow = p->foldNow;
    for (const refInfo& r : sub->refs) c.refSlots.push_back(slots.of(r));
    c.prog = std::move(sub);
    c.andsBefore = part.andsBefore;
    classify(c);
    plan->kernelSteps += c.steps;
    plan->programs |= c.shape == encodedConjunct::kProgram;
    plan->conjuncts.push_back(std::move(c));
  }
  // Views into the constants, taken once the conjuncts no longer move.
  for (encodedConjunct& c : plan->conjuncts) c.constOp = scalarOf(c.constant);
  plan->single = plan->conjuncts.size() == 1;
  plan->usable = true;
  return plan;
}

// ---- Matcher over encoded records ----

// The per-record path is flattened into the kernels.
[[gnu::always_inline]] inline bool Matcher::slotOperand(int32_t slot, ScalarOperand* out) {
  slotMemo& memo = memos[static_cast<size_t>(slot)];
  if (memo.gen != gen) resolveSlot(slot);
  *out = memo.v;
  return memo.ok;
}

namespace {

// The literal at the start of `node` as an operand, read in place: false when the
// node holds no scalar (an expression or a list), which the caller falls back on.
// The common short strings and small integers are read inline.
[[gnu::always_inline]] inline bool operandOf(std::string_view node, ScalarOperand* out) {
  const auto tag = static_cast<uint8_t>(node[0]);
  if (node.size() >= 2) {
    const auto b1 = static_cast<uint8_t>(node[1]);
    if (tag == wire::TagString && b1 < 0x80 && b1 <= node.size() - 2) {
      *out = ScalarOperand{ValueType::String, b1, std::string_view(node.data() + 2, b1)};
      return true;
    }
    if (tag == wire::TagInt) {
      uint64_t u = b1;
      if (b1 >= 0x80) {
        const auto b2 = node.size() >= 3 ? static_cast<uint8_t>(node[2]) : uint8_t{0x80};
        const auto b3 = node.size() >= 4 ? static_cast<uint8_t>(node[3]) : uint8_t{0x80};
        u = (b1 & 0x7Fu) | (uint64_t{b2 & 0x7Fu} << 7) | (uint64_t{b3} << 14);
        if (b2 < 0x80) {
          u &= 0x3FFF;
        } else if (b3 >= 0x80) {
          u = ~uint64_t{0};  // longer: read below
        }
      }
      if (u != ~uint64_t{0}) {
        *out = ScalarOperand{ValueType::Integer, static_cast<int64_t>((u >> 1) ^ (0 - (u & 1))), {}};
        return true;
      }
    }
  }
  if (tag == wire::TagTrue || tag == wire::TagFalse) {
    *out = ScalarOperand{ValueType::Boolean, tag == wire::TagTrue ? 1 : 0, {}};
    return true;
  }
  std::optional<wire::ScalarView> v = wire::ScalarValue(node);
  if (!v) return false;
  ScalarOperand o;
  o.type = static_cast<ValueType>(v->Kind);
  switch (v->Kind) {
    case wire::kLitBool:
      o.i = v->Bool ? 1 : 0;
      break;
    case wire::kLitInt:
      o.i = v->Int;
      break;
    case wire::kLitReal:
      o.i = std::bit_cast<int64_t>(v->Real);
      break;
    case wire::kLitString:
      o.i = static_cast<int64_t>(v->Str.size());
      o.s = v->Str;
      break;
    default:
      break;
  }
  *out = o;
  return true;
}

}  // namespace

// A slot the hot table answers costs one look at it; the first that it does not
// answer sends every slot still open into one pass over the body.
void Matcher::resolveSlot(int32_t slot) {
  const encodedSlot& s = encoded->slots[static_cast<size_t>(slot)];
  slotMemo& memo = memos[static_cast<size_t>(slot)];
  // A record with a layout has no hot pairs.
  if (lay != nullptr && s.kind != encodedSlot::kForeign) {
    scanPending();
    return;
  }
  if (s.kind != encodedSlot::kForeign) {
    std::string_view rest;
    switch (look.HotRest(s.key, &rest)) {
      case wire::NameLookup::Status::kFound:
        memo.gen = gen;
        memo.ok = operandOf(rest, &memo.v);
        return;
      case wire::NameLookup::Status::kAbsent:
        scanPending();
        return;
      default:
        break;
    }
  }
  memo.gen = gen;
  memo.ok = false;
}

// The entry each slot's name (then each ReadAlong name) reads in the
// layout's shape, -1 for none, resolved when the shape is first met.
const int32_t* Matcher::laidEntries() {
  const auto& slots = encoded->slots;
  return layEntries.of(*lay, slots.size() + alongKeys.size(), [&](size_t j) {
    if (j >= slots.size()) return lay->entryOf(alongKeys[j - slots.size()]);
    return slots[j].kind == encodedSlot::kForeign ? -1 : lay->entryOf(slots[j].key);
  });
}

void Matcher::scanPending() {
  using Status = wire::NameLookup::Status;
  const auto& slots = encoded->slots;
  if (lay != nullptr) {
    // What one pass over the entries would find, from where they lie.
    const int32_t* e = laidEntries();
    for (size_t j = 0; j < slots.size(); ++j) {
      slotMemo& m = memos[j];
      if (m.gen == gen) continue;
      m.gen = gen;
      m.ok = false;
      if (slots[j].kind == encodedSlot::kForeign) continue;
      m.ok = e[j] >= 0 ? operandOf(lay->node(lookRecord, static_cast<size_t>(e[j])), &m.v) : absentOperand(slots[j], &m.v);
    }
    if (!alongKeys.empty() && alongGen != gen) {
      alongGen = gen;
      alongOk = true;
      for (size_t k = 0; k < alongKeys.size(); ++k) {
        const int32_t a = e[slots.size() + k];
        alongFound[k] = a >= 0;
        alongNodes[k] = a >= 0 ? lay->node(lookRecord, static_cast<size_t>(a)) : std::string_view();
      }
    }
    return;
  }
  scanKeys.clear();
  scanSlots.clear();
  for (size_t j = 0; j < slots.size(); ++j) {
    slotMemo& m = memos[j];
    if (m.gen == gen) continue;
    const encodedSlot& s = slots[j];
    m.gen = gen;
    m.ok = false;
    if (s.kind == encodedSlot::kForeign) continue;
    std::string_view rest;
    const Status st = look.HotRest(s.key, &rest);
    if (st == Status::kFound) {
      m.ok = operandOf(rest, &m.v);
    } else if (st == Status::kAbsent) {
      scanKeys.push_back(&s.key);
      scanSlots.push_back(static_cast<int32_t>(j));
    }
  }
  if (scanKeys.empty()) return;
  // The names read along go into the same pass, which reads every entry anyway.
  const size_t own = scanKeys.size();
  const bool along = !alongKeys.empty() && alongGen != gen;
  if (along) {
    for (const wire::NameLookup::Key& k : alongKeys) scanKeys.push_back(&k);
  }
  if (scanNodes.size() < scanKeys.size()) {
    scanNodes.resize(scanKeys.size());
    scanFound.resize(scanKeys.size());
  }
  const Status st = look.ScanMany(scanKeys.data(), scanKeys.size(), scanNodes.data(), scanFound.data());
  if (along) {
    alongGen = gen;
    alongOk = st == Status::kFound;
    for (size_t k = 0; alongOk && k < alongKeys.size(); ++k) {
      alongFound[k] = scanFound[own + k];
      alongNodes[k] = alongFound[k] ? scanNodes[own + k] : std::string_view();
    }
  }
  if (st != Status::kFound) return;  // unreadable: every scanned slot falls back
  for (size_t k = 0; k < scanSlots.size(); ++k) {
    const auto j = static_cast<size_t>(scanSlots[k]);
    memos[j].ok = scanFound[k] ? operandOf(scanNodes[k], &memos[j].v) : absentOperand(slots[j], &memos[j].v);
  }
}

bool Matcher::absentOperand(const encodedSlot& s, ScalarOperand* out) {
  if (s.kind == encodedSlot::kBareName) return false;
  *out = ScalarOperand{};
  if (s.kind != encodedSlot::kCurTime) return true;
  // An absent CurrentTime reads the pinned time, as the evaluator gives it.
  ev.SetScope(nullptr);
  Value now = ev.ResolveRefNode(*s.node);
  *out = scalarOf(now);
  return now.ref == nullptr;
}

LogicalState Matcher::kernel(const encodedConjunct& c, bool* fell) {
  ScalarOperand v;
  if (!slotOperand(c.slot, &v)) {
    *fell = true;
    return kStateError;
  }
  switch (c.shape) {
    case encodedConjunct::kCompare:
      // == and != of two strings fold ASCII letters only, so they are equality of
      // the folded bytes.
      if (c.cmpKind >= 5 && c.cmpKind <= 6 && v.type == ValueType::String &&
          c.constOp.type == ValueType::String) {
        return wire::FoldEqualBytes(v.s, c.constOp.s) == (c.cmpKind == 5) ? kStateTrue : kStateFalse;
      }
      return compareScalarsState(c.cmpKind, v, c.constOp);
    case encodedConjunct::kCompareRev:
      return compareScalarsState(c.cmpKind, c.constOp, v);
    case encodedConjunct::kMember:
      // A string against a few strings, the common shape, is compared in place.
      if (v.type == ValueType::String && !c.members->identical && !c.members->fewStrs.empty() &&
          c.members->fewStrs.size() == c.members->strs.size()) {
        for (const std::string& e : c.members->fewStrs) {
          if (wire::FoldEqualBytes(v.s, e)) return kStateTrue;
        }
        return kStateFalse;
      }
      return logicalView(c.members->eval(valueOf(v)));
    case encodedConjunct::kStrList:
      return logicalView(c.strList->eval(valueOf(v)));
    default:
      if (encoded->single) return v.type == ValueType::Boolean && v.i != 0 ? kStateTrue : kStateFalse;
      return logicalView(valueOf(v));
  }
}

// Answers a conjunct program's references from the record being matched.
class Matcher::slotAnswers final : public RefAnswers {
 public:
  slotAnswers(Matcher& m, const std::vector<int32_t>& slots) : m_(m), slots_(slots) {}
  Value ref(int32_t index) override {
    ScalarOperand v;
    if (!m_.slotOperand(slots_[static_cast<size_t>(index)], &v)) {
      fell = true;
      return NewErrorValue();
    }
    return valueOf(v);
  }
  bool fell = false;

 private:
  Matcher& m_;
  const std::vector<int32_t>& slots_;
};

EncodedMatch Matcher::MatchEncoded(std::string_view record, const wire::EntryLayout* layout) {
  if (!encoded) encoded = encodedPlan::build(prog);
  lay = layout != nullptr && layout->shape != nullptr ? layout : nullptr;
  if (!encoded->usable) return {false, true};
  if (memos.size() != encoded->slots.size()) memos.assign(encoded->slots.size(), slotMemo{});
  if (++gen == 0) {
    for (slotMemo& m : memos) m.gen = 0;
    alongGen = 0;
    gen = 1;
  }
  look.Reset(record);
  lookRecord = record;
  const auto& conj = encoded->conjuncts;
  // The conjunction is true exactly when every conjunct is, so any conjunct decided
  // not true settles the record, whatever the others would have done.
  bool fell = false;
  for (const encodedConjunct& c : conj) {
    if (c.shape == encodedConjunct::kProgram) continue;
    bool f = false;
    LogicalState s = kernel(c, &f);
    if (f) {
      fell = true;
    } else if (s != kStateTrue) {
      return {false, false};
    }
  }
  // Programs run in source order with the budget the whole program would have left
  // them: the steps of the conjuncts before and of the && instructions run so far.
  int64_t used = 0;
  if (encoded->programs) {
    ev.SetScope(nullptr);
    for (const encodedConjunct& c : conj) {
      if (c.shape != encodedConjunct::kProgram) {
        used += c.steps;
        continue;
      }
      slotAnswers answers(*this, c.refSlots);
      const int64_t left = defaultStepBudget - used - c.andsBefore;
      ExecResult r = left < 0 ? ExecResult{NewErrorValue(), 0, false}
                              : exec(*c.prog, ev, stack, left, &answers);
      used += r.steps;
      // After a conjunct that fell back, the steps counted so far are not the whole
      // program's, so running out of them decides nothing.
      if (answers.fell || (fell && !r.ok)) {
        fell = true;
      } else if (!r.ok || (encoded->single ? !isTrue(r.value) : logicalView(r.value) != kStateTrue)) {
        stack.clear();
        return {false, false};
      }
    }
    stack.clear();  // its values may borrow the record's bytes
  } else {
    used = encoded->kernelSteps;
  }
  if (fell) return {false, true};
  return {used + encoded->ands <= defaultStepBudget, false};
}

void Matcher::ReadAlong(const std::vector<std::string>& names) {
  alongKeys.clear();
  for (const std::string& n : names) alongKeys.push_back(wire::NameLookup::Key::Of(n));
  alongNodes.assign(alongKeys.size(), {});
  alongFound.assign(alongKeys.size(), 0);
  alongGen = 0;
}

// The ReadAlong names the query's own pass did not resolve (it found every
// slot in the hot table, or never needed one): from the hot table, else in
// one pass of their own.
void Matcher::resolveAlong() {
  using Status = wire::NameLookup::Status;
  if (lay != nullptr) {
    // Every slot of this record resolved already leaves scanPending only the
    // names read along to answer.
    scanPending();
    return;
  }
  alongGen = gen;
  alongOk = false;
  scanKeys.clear();
  scanSlots.clear();
  for (size_t k = 0; k < alongKeys.size(); ++k) {
    std::string_view rest;
    const Status st = look.HotRest(alongKeys[k], &rest);
    if (st == Status::kUnreadable) return;
    if (st == Status::kFound) {
      alongFound[k] = 1;
      alongNodes[k] = rest;  // the node and what follows it: readers stop at its end
      continue;
    }
    scanKeys.push_back(&alongKeys[k]);
    scanSlots.push_back(static_cast<int32_t>(k));
  }
  if (!scanKeys.empty()) {
    if (scanNodes.size() < scanKeys.size()) {
      scanNodes.resize(scanKeys.size());
      scanFound.resize(scanKeys.size());
    }
    if (look.ScanMany(scanKeys.data(), scanKeys.size(), scanNodes.data(), scanFound.data()) != Status::kFound) return;
    for (size_t i = 0; i < scanSlots.size(); ++i) {
      const auto k = static_cast<size_t>(scanSlots[i]);
      alongFound[k] = scanFound[i];
      alongNodes[k] = scanFound[i] ? scanNodes[i] : std::string_view();
    }
  }
  alongOk = true;
}

bool Matcher::AlongNodes(std::string_view record, std::string_view* nodes, uint8_t* found) {
  if (alongKeys.empty() || gen == 0 || record.data() != lookRecord.data() || record.size() != lookRecord.size())
    return false;
  if (alongGen != gen) resolveAlong();
  if (!alongOk) return false;
  for (size_t k = 0; k < alongKeys.size(); ++k) {
    nodes[k] = alongNodes[k];
    found[k] = alongFound[k];
  }
  return true;
}

void Matcher::MatchEncodedBatch(std::span<const std::string_view> records, EncodedMatch* out,
                                const wire::EntryLayout* lays) {
  // A record's header, hot table and hot entries sit in its first two lines; this
  // many records ahead covers a miss's latency at the per-record cost of a match.
  constexpr size_t kAhead = 16;
  const size_t n = records.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const char* p = records[i + kAhead].data();
      __builtin_prefetch(p);
      __builtin_prefetch(p + 64);
    }
    out[i] = MatchEncoded(records[i], lays != nullptr ? &lays[i] : nullptr);
  }
}

}  // namespace rovel::vm
