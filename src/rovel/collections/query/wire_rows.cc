/*
 * Turns stored records into wire rows holding the attributes a caller asked for and, on request,
 * what those reference. A sequence only captures its arguments; running it builds a selector,
 * plans the read and picks a walk over decoded parent chains, a parallel fan-out or a serial read.
 * In the serial walks each record is narrowed, brought to inline names and cut down by the row
 * assembler before the visitor sees it. The assembler keeps state between calls for one row, so
 * each task needs its own, while the selector is only read.
 */
#include "rovel/collections/query/wire_rows.h"

#include "rovel/collections/columnar/col_project.h"

#include <algorithm>
#include <utility>

#include "rovel/collections/columnar/col_project.h"
#include "rovel/collections/query/raw_projected.h"
#include "rovel/collections/shard/read_failures.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/internal/cursor.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/refs.h"
#include "rovel/collections/wire/subset.h"
#include "rovel/collections/query/wire_scan.h"
#include "rovel/private_attrs.h"

namespace rovel::collections {

namespace {

bool isTypeName(std::string_view name) {
  return wire::FoldEqualBytes(name, "MyType") || wire::FoldEqualBytes(name, "TargetType");
}

// A walk over a record keeps testing names while references widen the row;
// past this many tests per attribute the row is refused (a reference chain
// deeper than that would cost work growing with the square of the record).
constexpr std::int64_t kKeepTestsPerAttr = 64;

}  // namespace

// A linear search in which the hash weeds out most names cheaply; the byte comparison still
// decides, since two different names can share a hash. The caller must pass the hash made by
// NameHash32Bytes.
bool wireSubsetSelector::inProjection(std::string_view name, std::uint32_t hash) const {
  for (std::size_t i = 0; i < names.size(); i++) {
    if (hashes[i] == hash && wire::FoldEqualBytes(names[i], name)) return true;
  }
  return false;
}

// The order of the tests matters: a hidden name is refused even if it is a type name or was asked
// for. Past that, the type names stay in every row. The private-name test is needed only when all
// attributes are wanted, because the selector's list had private names removed when it was built.
bool wireSubsetSelector::keepHashed(std::string_view name, std::uint32_t hash,
                                    std::string_view) const {
  if (hides(name)) return false;
  if (isTypeName(name)) return true;
  if (!wantAll) return inProjection(name, hash);
  return !(redact && isPrivateNameBytes(name));
}

bool wireSubsetSelector::keep(std::string_view name, std::string_view node) const {
  return keepHashed(name, wire::NameHash32Bytes(name), node);
}

wireSubsetSelector newWireSubsetSelectorRefs(const Collection& c, const NameList& names,
                                             bool redact, bool chaseRefs) {
  wireSubsetSelector sel;
  // Judged on the list as given, not on what survives below: a redacted read asking only for
  // private names ends with an empty list but wantAll false, so its rows hold at most the type
  // attributes instead of everything.
  sel.wantAll = names.empty();
  sel.redact = redact;
  sel.chaseRefs = chaseRefs;
  // Keeps a pointer to the collection, which must therefore outlive the selector.
  if (redact && c.SealsValues()) sel.hideIn = &c;
  for (const std::string& n : names) {
    const std::uint32_t h = wire::NameHash32Bytes(n);
    // Duplicates and private names are skipped before either push, so names and hashes stay the
    // same length and share positions.
    if (sel.inProjection(n, h)) continue;
    if (redact && IsPrivateAttribute(n)) continue;
    sel.names.push_back(n);
    sel.hashes.push_back(h);
  }
  // Reports the names as asked for, including any dropped above, plus the two type names each row
  // tests for. A read of all attributes reports nothing.
  if (!names.empty()) {
    NameList reads = names;
    reads.push_back("MyType");
    reads.push_back("TargetType");
    recordReadsOf(c, reads);
  }
  return sel;
}

wireSubsetSelector newWireSubsetSelector(const Collection& c, const NameList& names, bool redact) {
  return newWireSubsetSelectorRefs(c, names, redact, false);
}

// Looks only at the first n entries; slots past n still hold names from earlier records and must
// not match.
std::pair<std::size_t, bool> wireRefSet::index(std::string_view name, std::uint32_t hash) const {
  for (std::size_t i = 0; i < n; i++) {
    if (hashes[i] == hash && wire::FoldEqualBytes(names[i], name)) return {i, true};
  }
  return {n, false};
}

// Does not look for duplicates itself. Slots left by earlier records are reused, so the string
// keeps its storage, and found must be reset because it may still be true from the previous use.
void wireRefSet::add(std::string_view name, std::uint32_t hash) {
  if (n == names.size()) {
    names.emplace_back();
    hashes.push_back(0);
    found.push_back(false);
  }
  names[n].assign(name);
  hashes[n] = hash;
  found[n] = false;
  n++;
}

// Has to run on the record while its values are still sealed: once they are opened the tag that
// identifies them is gone. The set is emptied before the early return, so names from an earlier
// record never carry over.
void wireRowAssembler::markSealed(std::string_view rec, const SegDictHandle* dict) {
  sealed_.clear();
  if (!sel_.chaseRefs || sel_.redact || c_.renderKey(false) == nullptr) return;
  (void)wire::Ad(rec).ForEachRaw([&](std::uint32_t id, std::string name, std::string_view node) {
    if (node.empty() || static_cast<std::uint8_t>(node[0]) != wire::TagSealed) return true;
    std::string_view n = name;
    // A record with inline names gives the name directly; otherwise the id belongs to the segment
    // dictionary when there is one, else to the intern table. An id that resolves to no name is
    // left out of the set.
    if (n.empty()) {
      if (dict != nullptr) {
        n = dict->resolve(id).first;
      } else if (c_.hasIntern()) {
        n = c_.internTable().Name(id).first;
      }
    }
    if (!n.empty()) sealed_.add(n, wire::NameHash32Bytes(n));
    return true;
  });
}

// Decides on one attribute and leaves state behind for the rest of the row: the counts that
// pending reads, and noteOff_, which tells the note call for the same attribute whether its value
// was sealed.
bool wireRowAssembler::keep(std::string_view name, std::uint32_t hash, std::string_view node) {
  if (overBudget_) return false;
  // With a budget of 768, the 769th test is the first to fail; from then on all names are refused,
  // and appendChased discards the row.
  if (--budget_ < 0) {
    overBudget_ = true;
    return false;
  }
  auto sealedName = [&] { return sealed_.size() > 0 && sealed_.index(name, hash).second; };
  if (sel_.keepHashed(name, hash, node)) {
    selBase_++;
    noteOff_ = sealedName();
    return true;
  }
  auto [i, in] = refs_.index(name, hash);
  if (!in) return false;
  // Counted on the first match only, so a name met again does not make pending report fewer
  // outstanding references than there are.
  if (!refs_.found[i]) {
    refs_.found[i] = true;
    refsFound_++;
  }
  noteOff_ = sealedName();
  return true;
}

// A value that was sealed in the store adds no references, so a row does not widen on account of
// what the opened value names.
bool wireRowAssembler::note(std::string_view node) {
  if (noteOff_) return false;
  scratch_.clear();
  wire::AppendNodeRefNames(node, scratch_);
  bool grew = false;
  for (std::string_view name : scratch_) {
    if (name.empty()) continue;
    // Without this test a public expression that mentions a private or hidden attribute would pull
    // it into a redacted row, since keep accepts whatever is in refs_.
    if (sel_.redact && (isPrivateNameBytes(name) || sel_.hides(name))) continue;
    const std::uint32_t h = wire::NameHash32Bytes(name);
    // Names already selected or already noted do not count as growth, so attributes that reference
    // each other cannot widen the row forever.
    if (sel_.inProjection(name, h) || refs_.index(name, h).second) continue;
    refs_.add(name, h);
    grew = true;
  }
  return grew;
}

bool wireRowAssembler::appendChased(std::string& buf, std::string_view rec, std::int64_t needed,
                                    const wire::Sealer* sealer) {
  refs_.clear();
  selBase_ = refsFound_ = 0;
  noteOff_ = false;
  overBudget_ = false;
  // Ten attributes give 64 * (10 + 2) = 768 tests; the added 2 leaves even an empty record some
  // allowance.
  budget_ = kKeepTestsPerAttr * (static_cast<std::int64_t>(wire::Ad(rec).AttrCount()) + 2);
  auto want = [&](std::string_view name, std::uint32_t hash, std::string_view node) {
    return keep(name, hash, node);
  };
  auto noteFn = [&](std::string_view node) { return note(node); };
  // Attributes still to be found. With needed 4, three references noted, two selected attributes
  // kept and one reference found, 4 + 3 - 2 - 1 = 4 remain.
  auto pending = [&] {
    return needed + static_cast<std::int64_t>(refs_.size()) - selBase_ - refsFound_;
  };
  const std::size_t mark = buf.size();
  if (!wire::AppendAdSubsetInlineRefs(buf, rec, want, noteFn, pending, needed, sealer, sc_)) {
    return false;
  }
  // Once the budget is spent keep merely refuses names, so the append can succeed with attributes
  // missing. The buffer is cut back to where the row began rather than handing out an incomplete
  // one.
  if (overBudget_) {
    buf.resize(mark);
    return false;
  }
  return true;
}

bool wireRowAssembler::appendRow(std::string& buf, std::string_view rec, std::int64_t needed,
                                 const wire::Sealer* sealer) {
  auto keepFn = [&](std::string_view name, std::string_view node) { return sel_.keep(name, node); };
  if (wire::Ad(rec).Interned()) {
    if (!c_.hasIntern()) return false;
    const wire::Resolver* resolve = &c_.internTable().resolve();
    if (!sel_.chaseRefs) {
      return wire::AppendAdSubsetInlineFromInterned(buf, rec, resolve, keepFn, sc_, sealer);
    }
    // The order is needed: sealed names are collected first, then the whole record is flattened
    // with its values opened, as the attributes that references will need are not known yet. The
    // second step gets no sealer because nothing is left to open.
    markSealed(rec, nullptr);
    flat_.clear();
    bool ok = wire::AppendAdSubsetInlineFromInterned(flat_, rec, resolve, {}, sc_, sealer) &&
              appendChased(buf, flat_, needed, nullptr);
    sealed_.clear();
    return ok;
  }
  if (!sel_.chaseRefs) {
    return wire::AppendAdSubsetInlineHotFirst(buf, rec, keepFn, needed, sc_, sealer);
  }
  return appendChased(buf, rec, needed, sealer);
}

bool wireRowAssembler::appendRowConverted(std::string& buf, const SegDictHandle* dict,
                                          std::string_view rec, std::int64_t needed,
                                          const wire::Sealer* sealer) {
  // Done before conversion, while the dictionary that resolves the record's ids is at hand;
  // appendRow is not given it.
  if (dict != nullptr) markSealed(rec, dict);
  auto conv = c_.wireToInlineRead(dict, rec, sel_.redact, inl_);
  const bool ok = conv && appendRow(buf, *conv, needed, sealer);
  // Cleared on failure too, so the next record does not inherit these names.
  sealed_.clear();
  return ok;
}

bool wireRowYield::operator()(std::string_view rec, const SegDictHandle* dict) {
  const std::string_view narrowed = narrowProjected(narrow_, sel_, dict, rec);
  row_.clear();
  // A record that gives no row answers true so that the walk goes on; only the visitor's own false
  // ends it.
  if (!asm_.appendRowConverted(row_, dict, narrowed, sel_.neededCount(),
                               c_.renderKey(sel_.redact))) {
    return true;
  }
  return visit_(row_);
}

bool narrowAdRefs(wireNarrower& nw, std::string_view rec, const std::vector<std::uint32_t>& wanted,
                  std::string_view& out) {
  const wire::Ad ad(rec);
  const wire::Ad::Split sp = ad.SplitBody();
  if (!sp.ok) return false;
  if (sp.inlineKeys) {
    out = rec;
    return true;
  }
  narrowScratch& s = nw.scratch;
  s.ids.clear();
  s.nodes.clear();
  const bool walked = ad.ForEachRaw([&](std::uint32_t id, std::string, std::string_view node) {
    s.ids.push_back(id);
    s.nodes.push_back(node);
    return true;
  });
  if (!walked) return false;
  const std::size_t n = s.ids.size();
  s.keep.assign(n, false);
  s.byID.clear();
  // Sorting pairs of id and position puts entries with the same id side by side in stored order,
  // so a search for (id, 0) lands on the first of them.
  for (std::size_t i = 0; i < n; i++) s.byID.emplace_back(s.ids[i], static_cast<std::uint32_t>(i));
  std::sort(s.byID.begin(), s.byID.end());
  // Each id is taken up once: its entries are kept and the ids their values
  // reference queued, so the walk is linear in the record's references.
  s.refIDs.assign(wanted.begin(), wanted.end());
  // For stored ids 7, 3, 9, 3 with 9 wanted and 9 referencing 3: taking 9 keeps position 2 and
  // queues 3, taking 3 keeps positions 1 and 3, and 7 is dropped.
  while (!s.refIDs.empty()) {
    const std::uint32_t id = s.refIDs.back();
    s.refIDs.pop_back();
    auto it = std::lower_bound(s.byID.begin(), s.byID.end(), std::make_pair(id, std::uint32_t{0}));
    // Testing the first entry is enough, because all entries of an id are kept together. This also
    // ends reference cycles.
    if (it == s.byID.end() || it->first != id || s.keep[it->second]) continue;
    for (; it != s.byID.end() && it->first == id; ++it) {
      s.keep[it->second] = true;
      wire::AppendNodeRefIDs(s.nodes[it->second], s.refIDs);
    }
  }
  // The kept entries, in stored order, in narrowAd's form.
  std::size_t at = 0;
  // Relies on narrowAd asking once per entry in the order ForEachRaw gave them: the position, not
  // the id, selects the flag.
  return narrowAd(
      s, rec, [&](std::uint32_t, std::string_view) { return at < n && s.keep[at++]; }, out);
}

namespace {

// What one wire-row read is: a whole-table scan (no query) or a query, with
// or without references.
struct wireRead {
  bool scan = true;
  std::shared_ptr<const vm::Query> q;
  NameList names;
  bool redact = false;
  bool chaseRefs = false;
  ScanStats* stats = nullptr;
};

// A store whose records have parents is read over decoded records, each with
// its parent merged in, encoded again with inline names.
void walkChained(const Collection& c, const wireSubsetSelector& sel, const wireRead& r,
                 const WireRowVisitor& visit) {
  wireRowYield y(c, sel, visit);
  ScanPlan plan{r.q, r.redact, r.stats};
  std::string enc;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    const bool go = scanShardChained(
        c, i,
        [&](const ast::RovelPtr& ad) {
          enc.clear();
          // A record that cannot be encoded is counted as unreadable and passed over; the scan
          // continues.
          if (!wire::EncodeInline(enc, ad.get())) {
            countUnreadableRecord(kReasonDecode);
            return true;
          }
          // No dictionary is passed, as the fresh encoding carries its names inline.
          return y(enc, nullptr);
        },
        r.redact, plan);
    if (!go) return;
  }
}

// Converted rows may come as projections of the names and the two type
// attributes, all a row keeps; self-contained where the row keeps what its
// values reference. The plan refers to `wanted`, which must outlive it.
std::optional<projPlan> rowProjection(const Collection& c, const wireSubsetSelector& sel, NameList& wanted) {
  // With every attribute wanted there is nothing to project, so records are read whole.
  if (sel.wantAll) return std::nullopt;
  wanted = sel.names;
  wanted.push_back("MyType");
  wanted.push_back("TargetType");
  std::optional<projPlan> proj = newProjPlan(c.internTable(), wanted);
  if (proj) proj->closure = sel.chaseRefs;
  return proj;
}

void walkRawWire(const Collection& c, const wireRead& r, const WireRowVisitor& visit) {
  QueryPhases* phases = ScanStats::phases(r.stats);
  PhaseMark mark = QueryPhases::Mark(phases);
  const wireSubsetSelector sel = newWireSubsetSelectorRefs(c, r.names, r.redact, r.chaseRefs);
  QueryPhases::Record(phases, Phase::Plan, mark);
  // Tested before any projection or fan-out is set up, since rows of such a store must come from
  // the merged records.
  if (c.hasParents()) {
    walkChained(c, sel, r, visit);
    return;
  }
  NameList wanted;
  const std::optional<projPlan> proj = rowProjection(c, sel, wanted);
  const projPlan* pp = proj ? &*proj : nullptr;
  wireRowYield y(c, sel, visit);
  auto each = [&](std::string_view, std::string_view rec) { return y(rec, nullptr); };
  if (r.scan) {
    // Chasing references, a projection is rarely closed over them: trying it
    // first would only add work to the whole record's rebuild.
    if (runUnconstrainedWireFanout(c, sel, r.redact, r.stats, visit, sel.chaseRefs ? nullptr : pp)) return;
    ScanPlan plan{nullptr, r.redact, r.stats};
    plan.proj = pp;
    for (std::size_t i = 0; i < c.shardCount(); i++) {
      if (!scanShard(c, i, each, plan)) return;
    }
    return;
  }
  queryPlan qp = newQueryPlan(c, r.q, r.stats, r.redact);
  qp.proj = pp;
  // The fold holds its own projection pointer and needs the same one. Both point into this call's
  // locals, so the plan must not outlive it.
  if (qp.fold) qp.fold->proj = pp;
  readPlan rp = planReadQuery(c, qp);
  // Workers are used only for a plan that is neither indexed nor disjunctive; other plans, and a
  // fan-out that declines, fall through to the serial runQuery.
  if (c.queryPar() >= 2 && !rp.indexed() && !rp.disjunctive() &&
      runWireFanout(c, sel, sel.neededCount(), visit, qp)) {
    return;
  }
  (void)runQuery(c, each, qp, rp);
}

// walkRawWire's fan-outs with the rows left on the workers; false, having
// handed nothing over, where walkRawWire would read serially or in order.
bool fanRawWire(const Collection& c, const wireRead& r, const WireRowWorkers& to) {
  if (c.hasParents() || c.reverseScan()) return false;
  const wireSubsetSelector sel = newWireSubsetSelectorRefs(c, r.names, r.redact, r.chaseRefs);
  NameList wanted;
  const std::optional<projPlan> proj = rowProjection(c, sel, wanted);
  const projPlan* pp = proj ? &*proj : nullptr;
  // Left empty because the rows go to the visitors made by `to`.
  const WireRowVisitor none;
  if (r.scan) {
    return runParallelWireScanAs(c, sel, sel.neededCount(), ScanStats::phases(r.stats), none,
                                 sel.chaseRefs ? nullptr : pp, &to);
  }
  queryPlan qp = newQueryPlan(c, r.q, r.stats, r.redact);
  qp.proj = pp;
  if (qp.fold) qp.fold->proj = pp;
  readPlan rp = planReadQuery(c, qp);
  // Answers before a row has been handed over, so the caller can start its own read without
  // getting duplicates.
  if (c.queryPar() < 2 || rp.indexed() || rp.disjunctive()) return false;
  return runParallelWireQuery(c, sel, sel.neededCount(), none, qp, qp.stats, &to);
}

// The names and the query are owned by the sequence, but the collection and the stats are only
// referred to, so both must outlive it.
WireRowSeq seqOf(const Collection& c, wireRead r) {
  return [&c, r = std::move(r)](const WireRowVisitor& visit) { walkRawWire(c, r, visit); };
}

}  // namespace

WireRowSeq ScanRawWireStats(const Collection& c, NameList names, bool redact, ScanStats* stats) {
  return seqOf(c, wireRead{true, nullptr, std::move(names), redact, false, stats});
}
WireRowSeq ScanRawWire(const Collection& c, NameList names, bool redact) {
  return ScanRawWireStats(c, std::move(names), redact, nullptr);
}
WireRowSeq QueryRawWireStats(const Collection& c, std::shared_ptr<const vm::Query> q,
                             NameList names, bool redact, ScanStats* stats) {
  return seqOf(c, wireRead{false, std::move(q), std::move(names), redact, false, stats});
}
WireRowSeq QueryRawWire(const Collection& c, std::shared_ptr<const vm::Query> q, NameList names,
                        bool redact) {
  return QueryRawWireStats(c, std::move(q), std::move(names), redact, nullptr);
}
WireRowSeq ScanRawWireRefsStats(const Collection& c, NameList names, bool redact,
                                ScanStats* stats) {
  return seqOf(c, wireRead{true, nullptr, std::move(names), redact, true, stats});
}
WireRowSeq ScanRawWireRefs(const Collection& c, NameList names, bool redact) {
  return ScanRawWireRefsStats(c, std::move(names), redact, nullptr);
}
WireRowSeq QueryRawWireRefsStats(const Collection& c, std::shared_ptr<const vm::Query> q,
                                 NameList names, bool redact, ScanStats* stats) {
  return seqOf(c, wireRead{false, std::move(q), std::move(names), redact, true, stats});
}
WireRowFanSeq QueryRawWireRefsInWorkers(const Collection& c, std::shared_ptr<const vm::Query> q,
                                        NameList names, bool redact, ScanStats* stats) {
  // A null query means a whole-table scan. Braced initializers are evaluated left to right, so q
  // is compared with null before it is moved from; the order of these fields matters.
  wireRead r{q == nullptr, std::move(q), std::move(names), redact, true, stats};
  return [&c, r = std::move(r)](const WireRowWorkers& to) { return fanRawWire(c, r, to); };
}
WireRowSeq QueryRawWireRefs(const Collection& c, std::shared_ptr<const vm::Query> q,
                            NameList names, bool redact) {
  return QueryRawWireRefsStats(c, std::move(q), std::move(names), redact, nullptr);
}

}  // namespace rovel::collections
