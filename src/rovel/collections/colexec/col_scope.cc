/*
 * Counts the records of a collection that satisfy a query by evaluating it over the column blocks
 * of its segments, and turns to the stored record wherever the columns cannot settle the answer.
 * scopedCount drives the work: it snapshots one shard after another, and countWindow rules out
 * windows and blocks before it counts rows, then adds the frames that no row covers. For each row
 * a colEvalScope looks for an attribute in the block's columns, then in the record-shape groups,
 * then in the cold tail. Any doubt on that path sets fellBack, which voids the evaluated value and
 * hands the row to rowMatch. The scope must therefore be pointed at its block and groups first,
 * and have k set and fellBack cleared before each row.
 */
#include "rovel/collections/colexec/col_scope.h"

#include <bit>
#include <cstring>

#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colexec/col_active.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/query/index_planner.h"
#include "rovel/collections/query/keyless_query.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/wire_scope.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/private_attrs.h"

namespace rovel::collections {

namespace {

Value scalarToValue(const wire::ScalarView& v) {
  return litToValue(v.Kind, v.Bool ? 1 : 0, v.Int, v.Real, v.Str);
}

// Reads one length stored low seven bits first, with the high bit of a byte meaning more follow,
// and moves pos past it: bytes 0xAC 0x02 give 44 + (2 << 7) = 300. Returns false when the input
// ends early or the value does not fit 64 bits; pos may have moved by then.
bool readLen(std::string_view s, std::size_t& pos, std::uint64_t& len) {
  len = 0;
  for (int i = 0; i < 10; i++) {
    if (pos >= s.size()) return false;
    const auto b = static_cast<std::uint8_t>(s[pos++]);
    // Nine bytes supply 63 bits, so the tenth may add only bit 63. A larger value, including one
    // with its continuation bit set, would overflow.
    if (i == 9 && b > 1) return false;
    len |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

// ---- colEvalScope ----

void colEvalScope::setBlock(const columnarBlock* b) {
  blk = b;
  // Strings and dictionaries are decoded lazily, once per block. The flags and the decoded data
  // have to be dropped together, or slotString would serve the previous block's text for the new
  // one. The row k is left as it was, for the caller to set.
  strLoaded_ = numLoaded_ = dictsLoaded_ = false;
  strs_.reset();
  dicts_.reset();
  hold_ = {};
}

// Points the scope at the segment's shared state and at block number pos of each record-shape
// group. With a null segment or no groups, groups_ stays null and bindGroupField finds nothing.
void colEvalScope::setGroups(const colSegment* seg, int pos) {
  gblocks_.clear();
  groups_ = nullptr;
  seg_ = seg;
  schemaOnly = seg != nullptr && seg->schemaOnly;
  remnants = seg != nullptr && seg->remnants ? &*seg->remnants : nullptr;
  // A converted segment's remnant names are all interned; a column copy
  // names no remnants, and its records may hold names never interned.
  namesInterned = remnants != nullptr;
  // The set of remnant ids belongs to the whole segment, so it is rebuilt only when the segment
  // changes and not for each of its blocks.
  if (remnants != nullptr && remFor_ != seg) {
    remIDs_.clear();
    for (const std::string& n : remnants->names) {
      auto [id, known] = c->internTable().LookupID(n);
      if (known) remIDs_.insert(id);
    }
    for (std::uint32_t id : remnants->ids) remIDs_.insert(id);
    remFor_ = seg;
  }
  if (seg == nullptr || seg->groups.empty()) return;
  groups_ = &seg->groups;
  for (const colGroup& g : seg->groups) {
    const bool has = pos >= 0 && static_cast<std::size_t>(pos) < g.blocks.size();
    // A group without a block at pos still gets a null entry, which keeps gblocks_ aligned with
    // groups_ by index; resolveGroup treats the null as unknown and falls back.
    gblocks_.push_back(has ? &g.blocks[static_cast<std::size_t>(pos)] : nullptr);
  }
}

bool colEvalScope::remnantMayHold(std::uint32_t id) const {
  // A column copy leaves non-scalar and private values out of its columns
  // while its records keep them: without a remnant-name set, any attribute
  // the columns lack may be in the record.
  if (remnants == nullptr) return true;
  return remIDs_.contains(id);
}

// Tells whether the block or segment carries data that this scope does not read. An escaped slot's
// value might be there, so callers fall back to the record instead of trusting the cold tail
// alone.
bool colEvalScope::unreadExtras() const {
  if (blk != nullptr && blk->ext != nullptr && (!blk->ext->ccols.empty() || !blk->ext->computed.empty())) return true;
  return seg_ != nullptr && (seg_->heldBitmaps || !seg_->heldSec.empty());
}

// Finds a name's id and column, remembering the answer for as long as the block's schema stays the
// same. An interned name without a column gets -1, while a name the intern table does not know
// keeps the default index, so resolveAttr can tell the two apart. The reference points into bind_,
// which a later call may clear or grow.
const colEvalScope::boundName& colEvalScope::bound(std::string_view name) {
  const adSchema* s = blk != nullptr ? blk->schema.get() : nullptr;
  if (s != bindFor_) {
    bind_.clear();
    bindFor_ = s;
  }
  for (const boundName& b : bind_) {
    if (b.name == name) return b;
  }
  boundName b;
  b.name = std::string(name);
  if (c->hasIntern()) {
    auto [id, known] = c->internTable().LookupID(name);
    if (known) {
      b.id = id;
      b.idx = s != nullptr ? s->byID(id) : -1;
      if (b.idx < 0) b.idx = -1;
    }
  }
  bind_.push_back(std::move(b));
  return bind_.back();
}

int colEvalScope::bindField(std::string_view name) { return bound(name).idx; }

Resolver colEvalScope::resolver() {
  // The closure captures this scope by pointer: one resolver serves every row as k moves, but it
  // must not outlive the scope.
  return [this](std::string_view name, ast::AttributeScope sc) { return resolve(name, sc); };
}

Value colEvalScope::resolve(std::string_view name, ast::AttributeScope sc) {
  Value v = resolveAttr(name, sc);
  if (v.valueType == ValueType::Undefined && sc != ast::ScopeTarget && sc != ast::ScopeParent) {
    // An undefined CurrentTime is the clock's, and an unscoped bare scope
    // name stands for a whole record: only the record path has those.
    if (isCurrentTime(name) || (sc == ast::ScopeNone && isBareScopeName(name))) fellBack = true;
  }
  return v;
}

// Undefined is a final answer here only if fellBack stays clear. Target and parent scopes are
// undefined without a fallback, and an unset block or a row outside 0..n-1 always falls back.
Value colEvalScope::resolveAttr(std::string_view name, ast::AttributeScope sc) {
  if (sc == ast::ScopeTarget || sc == ast::ScopeParent) return NewUndefinedValue();
  if (blk == nullptr || blk->schema == nullptr || k < 0 || k >= blk->n) {
    fellBack = true;
    return NewUndefinedValue();
  }
  const boundName& bn = bound(name);
  const int i = bn.idx;
  if (i == -2) {
    // Names that were never interned may still occur in the records of a persistent collection, so
    // a failed lookup proves absence only when namesInterned holds.
    if (c->Persistent() && !namesInterned) fellBack = true;
    return NewUndefinedValue();
  }
  if (i == -1) {
    const std::uint32_t id = bn.id;
    // A field that some group holds is answered by the group code even when the value is
    // undefined; the cold tail is tried only if no group knows the name.
    if (auto [v, handled] = resolveGroup(name); handled) return v;
    return fromColdTail(id);
  }
  // A slot whose escape bit is clear holds the value itself. An escaped one says only that the
  // value is not in the column, so it has to be sought elsewhere.
  if (!slotEscaped(*blk, i, k)) return slotValue(i);
  if (unreadExtras()) {
    fellBack = true;
    return NewUndefinedValue();
  }
  return fromColdTail(blk->schema->fields[static_cast<std::size_t>(i)].id);
}

// Three outcomes are kept apart: an empty result means the tail could not be read, a null node
// means the tail lacks the attribute, and a node holds its value. Only scalars convert; any other
// node sends the row to its record.
Value colEvalScope::fromColdTail(std::uint32_t id) {
  auto node = blk->escapedNode(k, id, bc, &hold_);
  if (!node) {
    fellBack = true;
    return NewUndefinedValue();
  }
  if (*node) {
    if (auto v = wire::ScalarValue(**node)) return scalarToValue(*v);
    fellBack = true;
    return NewUndefinedValue();
  }
  // Absence from the tail settles the value as undefined only if the remnant cannot hold the
  // attribute either.
  if (remnantMayHold(id)) fellBack = true;
  return NewUndefinedValue();
}

// Reads column i of row k by the field's kind. The caller must have checked that the slot is not
// escaped. A slot that cannot be read, or a kind not listed, ends at the fallback below the
// switch.
Value colEvalScope::slotValue(int i) {
  if (blk == nullptr || i < 0 || static_cast<std::size_t>(i) >= blk->schema->fields.size()) {
    fellBack = true;
    return NewUndefinedValue();
  }
  switch (blk->schema->fields[static_cast<std::size_t>(i)].kind) {
    case kFieldBool:
      return NewBoolValue(slotBool(i));
    case kFieldInt:
      if (auto v = slotInt(i)) return NewIntValue(*v);
      break;
    case kFieldReal:
      // Reals travel through the same 64-bit slot as integers, so the bits are reinterpreted; a
      // numeric conversion would change the value.
      if (auto v = slotInt(i)) return NewRealValue(std::bit_cast<double>(*v));
      break;
    case kFieldString:
      if (auto s = slotString(i)) return NewStringValue(*s);
      break;
    default:
      break;
  }
  fellBack = true;
  return NewUndefinedValue();
}

std::optional<std::int64_t> colEvalScope::slotInt(int i) { return fieldIntAt(*blk, i, k, bc); }

bool colEvalScope::slotBool(int i) {
  const adField& fd = blk->schema->fields[static_cast<std::size_t>(i)];
  const std::string_view bits = blk->bytes(blk->bitsS);
  // Each row owns bitsStride bytes, escape bits first and booleans after them. A boolBit of 10 is
  // bit 2 of the second boolean byte, since 10 / 8 = 1 and 10 % 8 = 2.
  const std::size_t at =
      static_cast<std::size_t>(k) * blk->layout.bitsStride + blk->schema->escBytes + fd.boolBit / 8;
  if (at >= bits.size()) {
    // The return type has no room for failure, so the flag carries it and the false below is only
    // a filler.
    fellBack = true;
    return false;
  }
  return (static_cast<std::uint8_t>(bits[at]) >> (fd.boolBit % 8)) & 1;
}

// Takes the string from the field's dictionary if it has one, otherwise from the row's run of
// length-prefixed strings. An empty result means unreadable, not undefined, and slotValue turns it
// into a fallback. The view points into decoded block data, not into a copy.
std::optional<std::string_view> colEvalScope::slotString(int i) {
  if (!dictsLoaded_) {
    dictsLoaded_ = true;
    dicts_ = blk->decodeDicts(bc);
  }
  if (!dicts_->ok) return std::nullopt;
  const auto fi = static_cast<std::size_t>(i);
  const int d = fi < dicts_->slot.size() ? dicts_->slot[fi] : -1;
  if (d >= 0) {
    const std::string_view codes = dicts_->codeBytes[static_cast<std::size_t>(d)];
    const int w = dicts_->widths[static_cast<std::size_t>(d)];
    const std::size_t at = static_cast<std::size_t>(k) * static_cast<std::size_t>(w);
    if (at + static_cast<std::size_t>(w) > codes.size()) return std::nullopt;
    std::uint32_t code = static_cast<std::uint8_t>(codes[at]);
    // Two-byte codes are stored low byte first: 0x05 0x01 is 5 + 256 = entry 261.
    if (w == 2) code |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(codes[at + 1])) << 8;
    const auto& e = dicts_->entries[static_cast<std::size_t>(d)];
    if (code >= e.size()) return std::nullopt;
    return e[code];
  }
  if (!strLoaded_) {
    strLoaded_ = true;
    auto s = blk->stream(bc, kStreamStr);
    if (s) strs_ = *s;
  }
  if (!strs_ || !blk->offsetsShaped()) return std::nullopt;
  const std::string_view all = **strs_;
  // Offsets k and k + 1 bound the row's run, so the array needs one entry more than there are
  // rows. Both are checked before use because substr would throw on a start past the end.
  const std::uint32_t s0 = blk->u32At(blk->strOffS, k), s1 = blk->u32At(blk->strOffS, k + 1);
  if (s1 < s0 || s1 > all.size()) return std::nullopt;
  const std::string_view run = all.substr(s0, s1 - s0);
  const std::string_view esc = blk->escapeAt(k);
  std::size_t pos = 0;
  // The run holds no field markers, so the wanted string is reached by stepping over those before
  // it in schema order. Escaped and dictionary fields put nothing in the run; failing to skip one
  // would shift every later string.
  for (std::size_t g = 0; g < blk->schema->fields.size(); g++) {
    if (blk->schema->fields[g].kind != kFieldString || escBit(esc, g)) continue;
    if (g < dicts_->slot.size() && dicts_->slot[g] >= 0) continue;
    std::uint64_t len;
    if (!readLen(run, pos, len) || len > run.size() - pos) return std::nullopt;
    if (g == fi) return run.substr(pos, static_cast<std::size_t>(len));
    pos += static_cast<std::size_t>(len);
  }
  return std::nullopt;
}

// ---- record-shape groups ----

std::optional<groupBind> colEvalScope::bindGroupField(std::string_view name) {
  if (groups_ == nullptr || groups_->empty()) return std::nullopt;
  // Bindings stay good while the groups show the same schemas in the same order, so moving between
  // such blocks keeps them and any difference clears the list.
  bool same = bindGSet_ && bindGFor_.size() == groups_->size();
  for (std::size_t g = 0; same && g < groups_->size(); g++) same = bindGFor_[g] == (*groups_)[g].schema.get();
  if (!same) {
    bindG_.clear();
    bindGFor_.clear();
    for (const colGroup& g : *groups_) bindGFor_.push_back(g.schema.get());
    bindGSet_ = true;
  }
  for (const auto& [n, b] : bindG_) {
    // Misses are remembered too, with a negative gi, so a name that no group holds is searched for
    // once.
    if (n == name) return b.gi >= 0 ? std::optional<groupBind>(b) : std::nullopt;
  }
  groupBind b;
  auto [id, known] = c->internTable().LookupID(name);
  if (known) {
    // The first group in order that has the field wins.
    for (std::size_t g = 0; g < groups_->size(); g++) {
      const colGroup& grp = (*groups_)[g];
      const int fi = grp.schema ? grp.schema->byID(id) : -1;
      if (fi >= 0) {
        b = groupBind{static_cast<int>(g), fi};
        break;
      }
    }
  }
  bindG_.emplace_back(std::string(name), b);
  return b.gi >= 0 ? std::optional<groupBind>(b) : std::nullopt;
}

// Gives each group its own scope, created on first use and kept, so its decoded strings survive
// from row to row. setBlock runs only when the block changes, because it would throw that work
// away; the segment state is copied on every call.
colEvalScope& colEvalScope::groupScope(int gi, const colGroupBlock& gb) {
  while (gscope_.size() <= static_cast<std::size_t>(gi)) gscope_.push_back(nullptr);
  auto& sub = gscope_[static_cast<std::size_t>(gi)];
  if (!sub) sub = std::make_unique<colEvalScope>(c, bc);
  if (sub->blk != gb.blk.get()) sub->setBlock(gb.blk.get());
  sub->schemaOnly = schemaOnly;
  sub->remnants = remnants;
  sub->namesInterned = namesInterned;
  sub->seg_ = seg_;
  sub->remIDs_ = remIDs_;
  sub->remFor_ = remFor_;
  return *sub;
}

// The second member says whether a group knows the name; if false, the caller goes on to the cold
// tail. A row inside the group reads the group's column, an exception row reads the cold tail, and
// for other rows undefined is final only if the remnant cannot hold the attribute.
std::pair<Value, bool> colEvalScope::resolveGroup(std::string_view name) {
  auto b = bindGroupField(name);
  if (!b) return {NewUndefinedValue(), false};
  const colGroup& grp = (*groups_)[static_cast<std::size_t>(b->gi)];
  const std::uint32_t id = grp.schema->fields[static_cast<std::size_t>(b->fi)].id;
  const colGroupBlock* gb =
      static_cast<std::size_t>(b->gi) < gblocks_.size() ? gblocks_[static_cast<std::size_t>(b->gi)] : nullptr;
  if (gb != nullptr) {
    if (auto pos = gb->index(k)) {
      const columnarBlock* g = gb->blk.get();
      // The bound index refers to the segment's group schema, while this block carries a schema of
      // its own, so the column is looked up again by id.
      const int fi = g != nullptr && g->schema ? g->schema->byID(id) : -1;
      if (fi >= 0 && *pos < g->n) {
        colEvalScope& sub = groupScope(b->gi, *gb);
        sub.k = *pos;
        // The sub-scope is reused across rows; without this reset, one doubtful row would make all
        // later ones fall back.
        sub.fellBack = false;
        Value v = sub.resolveField(fi);
        if (sub.fellBack) fellBack = true;
        return {v, true};
      }
    } else if (gb->isException(k)) {
      return {fromColdTail(id), true};
    } else if (!remnantMayHold(id)) {
      return {NewUndefinedValue(), true};
    }
  }
  fellBack = true;
  return {NewUndefinedValue(), true};
}

// Follows the column path of resolveAttr for a known index and never consults groups, so a group's
// scope cannot recurse into group lookup.
Value colEvalScope::resolveField(int fi) {
  if (blk == nullptr || blk->schema == nullptr || fi < 0 || static_cast<std::size_t>(fi) >= blk->schema->fields.size() ||
      k < 0 || k >= blk->n) {
    fellBack = true;
    return NewUndefinedValue();
  }
  if (!slotEscaped(*blk, fi, k)) return slotValue(fi);
  if (unreadExtras()) {
    fellBack = true;
    return NewUndefinedValue();
  }
  return fromColdTail(blk->schema->fields[static_cast<std::size_t>(fi)].id);
}

// ---- block pruning ----

std::pair<std::vector<int>, std::vector<fieldPred>> zonePrunableTests(const Collection& c, const vm::Query& q,
                                                                      const adSchema& s) {
  // The two lists run in parallel: out.first[j] is the column that out.second[j] tests. Leaving a
  // probe out costs only pruning, never a wrong count, so any probe not expressible as an exact
  // numeric test is skipped.
  std::pair<std::vector<int>, std::vector<fieldPred>> out;
  if (!c.hasIntern()) return out;
  for (const vm::Probe& p : q.Probes()) {
    if (p.Nested() || p.Attr.empty() || p.Text) continue;
    auto [id, known] = c.internTable().LookupID(p.Attr);
    if (!known) continue;
    const int f = s.byID(id);
    if (f < 0) continue;
    const std::uint8_t kind = s.fields[static_cast<std::size_t>(f)].kind;
    if (kind != kFieldInt && kind != kFieldReal) continue;
    auto u = valUsable(id, p);
    if (!u || u->cat || u->inexact || u->unsat || !u->hiOp.empty()) continue;
    // Apart from "in", which may list several values, a test needs exactly one value and an
    // operator that numCmp accepts.
    if (u->op != "in" && (u->fvals.size() != 1 || !numCmp(u->op, u->fvals[0]))) continue;
    fieldPred fp;
    fp.fieldID = id;
    fp.name = p.Attr;
    fp.tests.push_back(zoneTest{u->op, u->fvals});
    out.first.push_back(f);
    out.second.push_back(std::move(fp));
  }
  return out;
}

// Collects the probes a string dictionary can refute. Every literal has to be a string; one of
// another type drops the whole probe, since testing only the rest could prune rows that match.
std::vector<strProbe> strEqProbes(const Collection& c, const vm::Query& q, const adSchema& s) {
  std::vector<strProbe> out;
  if (!c.hasIntern()) return out;
  for (const vm::Probe& p : q.Probes()) {
    if (p.Nested() || p.Attr.empty() || p.Text || p.Vals.empty()) continue;
    if (p.Op != "<" && p.Op != ">" && p.Op != "<=" && p.Op != ">=" && p.Op != "==" && p.Op != "in" && p.Op != "is")
      continue;
    auto [id, known] = c.internTable().LookupID(p.Attr);
    if (!known) continue;
    const int f = s.byID(id);
    if (f < 0 || s.fields[static_cast<std::size_t>(f)].kind != kFieldString) continue;
    strProbe sp;
    sp.fieldIdx = f;
    sp.op = p.Op;
    bool strings = true;
    for (const Value& v : p.Vals) {
      if (!v.IsString()) {
        strings = false;
        break;
      }
      auto sv = v.StringValue();
      if (!sv) {
        strings = false;
        break;
      }
      sp.lits.emplace_back(*sv);
    }
    if (!strings) continue;
    // Ordering operators need a single literal: "<" with two values is dropped, while "in" with
    // two is kept.
    if (p.Op == "==" || p.Op == "in" || p.Op == "is" || sp.lits.size() == 1) out.push_back(std::move(sp));
  }
  return out;
}

// The plan is cached by schema address alone, so one prunePlan must always be used with the same
// collection and query.
void prunePlan::resolve(const Collection& c, const vm::Query& q, const adSchema& s) {
  if (valid && schema == &s) return;
  std::tie(idxs, preds) = zonePrunableTests(c, q, s);
  strEq = strEqProbes(c, q, s);
  schema = &s;
  valid = true;
}

// False proves that no row of the block can match; true promises nothing. Column indexes mean
// something only in the schema the plan was built for, so a block with another schema is never
// pruned.
bool prunePlan::mayMatch(const columnarBlock& b, BlockCache* cache, std::vector<std::string_view>& scratch) const {
  if (b.schema.get() != schema) return true;
  for (std::size_t j = 0; j < idxs.size(); j++) {
    if (!b.mayMatch(idxs[j], preds[j].tests)) return false;
  }
  return strEq.empty() || !b.dictPrunes(strEq, cache, scratch);
}

bool indexCanPrune(const Collection& c, const vm::Query& q) { return !planIndex(c, q.Probes()).empty(); }

// ---- row matching ----

rowMatch::rowMatch(const Collection& c, std::shared_ptr<const vm::Query> q, bool keyless)
    : walker_(c, ScanPlan{std::move(q), keyless, nullptr, true}, false) {}

// Decides one frame from its stored record: the walker calls back only for a match.
bool rowMatch::match(std::uint64_t s, const SegWindow& w, std::uint32_t off) {
  bool matched = false;
  (void)walker_.visitRef(s, w, off, [&](std::string_view, std::string_view) {
    matched = true;
    return true;
  });
  return matched;
}

std::int64_t rowMatch::countWindow(std::uint64_t s, const SegWindow& w) {
  std::int64_t n = 0;
  (void)walker_.walk(scanTask{&w, s}, [&](std::string_view, std::string_view) {
    n++;
    return true;
  });
  return n;
}

evalSide& evalSides::forWindow(const SegWindow& w) { return fold && w.ctFree ? *fold : orig; }

namespace {

evalSide sideOf(const Collection& c, std::shared_ptr<const vm::Query> q, bool keyless) {
  evalSide s;
  s.m = std::make_unique<vm::Matcher>(q->Matcher());
  s.rm = std::make_unique<rowMatch>(c, q, keyless);
  // The move comes last because the matcher and the rowMatch above still need q.
  s.q = std::move(q);
  return s;
}

}  // namespace

// Builds the evaluation state once per count. A second side with the folded query is added only
// when the query reads the current time and its folded form is native; forWindow then picks it for
// windows marked ctFree.
evalSides newEvalSides(const Collection& c, const std::shared_ptr<const vm::Query>& q, bool redacted) {
  evalSides e{sideOf(c, q, redacted), std::nullopt, {}};
  if (q->ReadsCurrentTime()) {
    if (auto f = q->Folded(); f && f->Native()) e.fold = sideOf(c, f, redacted);
  }
  e.zones.probes = q->Probes();
  e.zones.ct = q->ReadsCurrentTime();
  return e;
}

// An empty key passes; a key that starts with a NUL byte, or that cannot be read, does not.
bool userFrame(const SegWindow& w, std::uint32_t off) {
  auto key = recKey(w.data, off);
  return key && (key->empty() || (*key)[0] != '\0');
}

std::int64_t countBlockRows(rowMatch& rm, const colSegment& cs, const columnarBlock& blk, int b, std::uint64_t s,
                            const SegWindow& w) {
  std::int64_t n = 0;
  const auto have = static_cast<std::int64_t>(cs.rows()) - b;
  // The last block may claim more rows than the segment has left: with 1000 rows, b = 900 and n =
  // 256, lim is 100. The signed subtraction lets a b past the end clamp to 0 instead of wrapping.
  const int lim = static_cast<int>(std::clamp<std::int64_t>(have, 0, blk.n));
  for (int i = 0; i < lim; i++) {
    const std::uint32_t off = cs.offsetAt(static_cast<std::size_t>(b + i));
    if (visibleAt(w, off, s) && userFrame(w, off) && rm.match(s, w, off)) n++;
  }
  return n;
}

// Finds the first row at or after off by halving. With offsets 0, 64, 200 and off = 64 it ends at
// lo = 1, which is a hit; off = 70 ends at row 2, whose offset is 200, so there is no row.
std::optional<int> rowOfFrame(const colSegment& cs, std::uint32_t off) {
  // Block rows follow the frames in offset order.
  std::size_t lo = 0, hi = cs.rows();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (cs.offsetAt(mid) < off) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo >= cs.rows() || cs.offsetAt(lo) != off) return std::nullopt;
  return static_cast<int>(lo);
}

namespace {

// The data frames of w below the last row of cs that no row maps to, framed
// by their lengths as a record walk frames them; nullopt where that framing
// could differ (damage, a length a walk refuses).
std::optional<std::vector<std::uint32_t>> rowlessFrames(const colSegment& cs, const SegWindow& w) {
  const std::size_t rows = cs.rows();
  if (rows == 0 || w.dmg != nullptr) return std::nullopt;
  const std::uint32_t last = cs.offsetAt(rows - 1);
  if (last >= w.used || last > w.data.size()) return std::nullopt;
  std::vector<std::uint32_t> out;
  std::size_t row = 0;
  std::uint64_t off = 0;
  // With frames at 0, 100, 180, 260 and rows at 0, 180, 260, the loop ends before 260 and yields
  // only 100. The last row's own frame needs no check.
  while (off < last) {
    const std::uint32_t len = frameLenAt(w.data, off, last);
    // A zero length would never advance off.
    if (len == 0) return std::nullopt;
    if ((LoadU32(w.data.data() + off + kOffFlags) & kFlagNotData) == 0) {
      while (cs.offsetAt(row) < off) row++;  // stops at the last row at most
      if (cs.offsetAt(row) != off) out.push_back(static_cast<std::uint32_t>(off));
    }
    off += len;
  }
  return out;
}

}  // namespace

void forEachUncovered(const colSegment& cs, const SegWindow& w, std::uint64_t s,
                      const std::function<void(std::uint32_t)>& fn) {
  // The walk gives frames in ascending order, as the rows are kept: one
  // cursor over the rows answers each frame in turn, where a search of the
  // rows per frame was most of a converted table's count.
  const std::size_t rows = cs.rows();
  std::size_t row = 0;
  std::uint32_t start = 0;
  // Frames below a fill mark never change: the frames without a row below
  // the last row are found once per segment, and later walks start at the
  // last row instead of crossing every frame the rows cover. Damage makes a
  // walk skip spans, so a damaged window is walked whole.
  if (rows > 0 && w.dmg == nullptr) {
    const auto& rowless = cs.rowless.get([&] { return rowlessFrames(cs, w); });
    if (rowless) {
      for (const std::uint32_t off : *rowless) {
        // The cached list does not depend on a snapshot, so visibility at s has to be tested on
        // each use.
        if (visibleAt(w, off, s)) fn(off);
      }
      // The walk resumes on the last row's frame; with the cursor already there, that frame is
      // recognised as covered and is not reported.
      row = rows - 1;
      start = cs.offsetAt(row);
    }
  }
  (void)forEachVisibleWindowRef(
      s,
      [&](const SegWindow&, std::uint32_t off) {
        while (row < rows && cs.offsetAt(row) < off) row++;
        if (row >= rows || cs.offsetAt(row) != off) fn(off);
        return true;
      },
      w, start);
}

// Counts the block's matching rows through the columns. The scope must already be set to blk and
// its groups, and b is the segment row of the block's first row, so block row i lies at segment
// row b + i.
std::int64_t countBlockScoped(colEvalScope& scope, vm::Matcher& m, rowMatch& rm, const colSegment& cs,
                              const columnarBlock& blk, int b, std::uint64_t s, const SegWindow& w) {
  std::int64_t n = 0;
  const auto have = static_cast<std::int64_t>(cs.rows()) - b;
  const int lim = static_cast<int>(std::clamp<std::int64_t>(have, 0, blk.n));
  const Resolver res = scope.resolver();
  for (int i = 0; i < lim; i++) {
    const std::uint32_t off = cs.offsetAt(static_cast<std::size_t>(b + i));
    if (!visibleAt(w, off, s) || !userFrame(w, off)) continue;
    scope.k = i;
    scope.fellBack = false;
    const Value v = m.EvalResolved(res);
    // Once anything fell back, v may rest on a filler value, so it is ignored even when true and
    // the record alone decides.
    if (scope.fellBack) {
      if (rm.match(s, w, off)) n++;
    } else if (isTrueValue(v)) {
      n++;
    }
  }
  return n;
}

// Null means that the columns may not be used for a keyless reader; columnarEvalCountAs then
// reports that no count was made.
std::shared_ptr<const vm::Query> keylessCountQuery(const Collection& c, const std::shared_ptr<const vm::Query>& q) {
  // A keyless reader never sees private attributes, which the redaction of
  // sealed ones leaves in the query.
  for (const std::string& n : q->ReadAttrs()) {
    if (IsPrivateAttribute(n)) return nullptr;
  }
  if (!q->ReadPlan().PartialSafe) return nullptr;
  auto k = keylessQuery(c, q);
  if (k == nullptr || keylessComputedHides(c, k, {})) return nullptr;
  return k;
}

std::shared_ptr<const schemaScanState> countableState(const Collection& c) {
  // Rows that inherit from a parent read the parent's attributes, which the
  // columns (a row's own attributes) do not hold.
  if (!c.hasIntern() || c.hasParents()) return nullptr;
  auto st = c.schemaScanNow();
  if (st == nullptr || st->schema == nullptr) return nullptr;
  return st;
}

std::pair<std::int64_t, bool> ColumnarEvalCount(const Collection& c, const std::shared_ptr<const vm::Query>& q) {
  return columnarEvalCountAs(c, q, false);
}

// A false second member means no count was made, and the 0 beside it is not a result.
std::pair<std::int64_t, bool> columnarEvalCountAs(const Collection& c, std::shared_ptr<const vm::Query> q,
                                                  bool redacted) {
  if (q == nullptr) return {0, false};
  if (redacted) {
    q = keylessCountQuery(c, q);
    if (q == nullptr) return {0, false};
  }
  return scopedCount(c, q, redacted, false);
}

// Counts one window at sequence s. An empty result means the block callback gave up, which voids
// the total so far.
std::optional<std::int64_t> countWindow(const Collection& c, evalSides& sides, BlockCache* cache, bool recordsOnly,
                                        const blockCounter& block, std::uint64_t s, const SegWindow& w,
                                        std::vector<std::string_view>& scratch, bool activeCopies) {
  if (!sides.zones.probes.empty() && c.zoneScopeExcludes(&sides.zones, w)) return 0;
  evalSide& side = sides.forWindow(w);
  // The pointer is loaded once, so all steps below work on the same columns.
  auto cs = w.seg ? w.seg->colblk.load(std::memory_order_acquire) : nullptr;
  if (!recordsOnly && activeCopies && cs == nullptr) cs = activeCopyOf(c, w);
  if (recordsOnly || cs == nullptr || cs->blocks.empty() || cs->blocks.front()->schema == nullptr) {
    return side.rm->countWindow(s, w);
  }
  std::int64_t total = 0;
  // The plan is built from the first block's schema; mayMatch lets blocks with a different one
  // through unpruned.
  side.plan.resolve(c, *side.q, *cs->blocks.front()->schema);
  int base = 0;
  for (std::size_t bi = 0; bi < cs->blocks.size(); bi++) {
    const columnarBlock& b = *cs->blocks[bi];
    const int first = base;
    // The base advances before any skip, as pruned blocks still occupy rows: blocks of 256, 256
    // and 100 rows start at 0, 256 and 512 even if the second is pruned.
    base += b.n;
    if (b.schema == nullptr) {
      total += countBlockRows(*side.rm, *cs, b, first, s, w);
      continue;
    }
    if (!side.plan.mayMatch(b, cache, scratch)) continue;
    auto n = block(side, *cs, static_cast<int>(bi), first, s, w);
    if (!n) return std::nullopt;
    total += *n;
  }
  // A converted segment gives every data frame a row (its delta records
  // were stored whole); a column copy gives delta records none.
  if (!cs->remnants) {
    forEachUncovered(*cs, w, s, [&](std::uint32_t off) {
      if (side.rm->match(s, w, off)) total++;
    });
  }
  return total;
}

// Adds up all windows of all shards, each shard at its own snapshot's sequence number. One window
// that cannot be counted ends the work, because a partial total would look like a real one.
std::optional<std::int64_t> countWindows(const Collection& c, evalSides& sides, BlockCache* cache, bool recordsOnly,
                                         const blockCounter& block) {
  std::vector<std::string_view> scratch;
  std::int64_t total = 0;
  for (std::size_t sh = 0; sh < c.shardCount(); sh++) {
    // One shard at a time, its windows released before the next.
    Shard::Snapshot snap = c.shard(sh).snapshot();
    const std::uint64_t s = snap.seq;
    for (const SegWindow& w : snap.windows) {
      auto n = countWindow(c, sides, cache, recordsOnly, block, s, w, scratch);
      if (!n) return std::nullopt;
      total += *n;
    }
  }
  return total;
}

std::pair<std::int64_t, bool> scopedCount(const Collection& c, const std::shared_ptr<const vm::Query>& q, bool keyless,
                                          bool recordsOnly) {
  auto st = countableState(c);
  if (q == nullptr || st == nullptr || !q->Native()) return {0, false};
  evalSides sides = newEvalSides(c, q, keyless);
  // One scope and one cache serve every block in turn. The scope is captured by reference and
  // changed on each call, so the callback must not run concurrently.
  colEvalScope scope(&c, st->cache);
  auto total = countWindows(c, sides, st->cache, recordsOnly,
                            [&](evalSide& side, const colSegment& cs, int bi, int first, std::uint64_t s,
                                const SegWindow& w) -> std::optional<std::int64_t> {
                              const columnarBlock& b = *cs.blocks[static_cast<std::size_t>(bi)];
                              // Both are set for each block: bi picks the matching block in every
                              // group, and groups left from the previous block would answer for
                              // the wrong rows.
                              scope.setBlock(&b);
                              scope.setGroups(&cs, bi);
                              return countBlockScoped(scope, *side.m, *side.rm, cs, b, first, s, w);
                            });
  return {total.value_or(0), total.has_value()};
}

}  // namespace rovel::collections
