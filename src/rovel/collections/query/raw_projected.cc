/*
 * Turns stored records into lines of the old syntax and feeds them to a visitor. The public
 * functions only wrap their arguments in a sequence; running it builds one rawProjector and drives
 * it over the collection, either through the query planner or shard by shard. For each record,
 * render passes the attributes to step, which picks, redacts and writes them and notes the names
 * they reference, and the record is walked again until no new reference turns up. A record that
 * fails to render is counted and skipped, while a visitor returning false ends the scan.
 */
#include "rovel/collections/query/raw_projected.h"

#include <utility>

#include "rovel/collections/shard/read_failures.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/refs.h"
#include "rovel/collections/shard/wire_ctx.h"
#include "rovel/private_attrs.h"

namespace rovel::collections {

// The cases must cover every first byte that IsPrivateAttribute can accept: a private name
// starting with any other byte would be reported as public here.
bool isPrivateNameBytes(std::string_view name) {
  if (name.empty()) return false;
  switch (name[0]) {
    case 'C':
    case 'T':
    case '_':
    case 'c':
    case 't':
      return IsPrivateAttribute(name);
    default:
      return false;
  }
}

// wantAll_ is taken from the names as given, before private ones are dropped. A redacted request
// for private names alone therefore selects nothing, instead of turning into a request for
// everything.
rawProjector::rawProjector(const Collection& c, const NameList& names, bool chaseRefs,
                           bool redact)
    : c_(c),
      chaseRefs_(chaseRefs),
      redact_(redact),
      wantAll_(names.empty()),
      hideSealed_(redact && c.SealsValues()),
      table_(c.hasIntern() ? &c.internTable() : nullptr) {
  for (const std::string& n : names) {
    const std::uint32_t h = wire::NameHash32Bytes(n);
    // Duplicates are dropped so that inNames_.size() is the number of distinct names, which render
    // compares with the number of entries written.
    if (findWanted(h, n) != npos || (redact && IsPrivateAttribute(n))) continue;
    const auto i = static_cast<std::uint32_t>(inNames_.size());
    inNames_.push_back(n);
    inHashes_.push_back(h);
    // A new name goes to the front of its hash chain: if names 0 and 3 share a hash, the head
    // becomes 3, its next is 0, and the next of 0 is npos.
    auto [it, fresh] = wantedHead_.try_emplace(h, i);
    wantedNext_.push_back(fresh ? npos : it->second);
    it->second = i;
  }
  // 0 means never written, because render raises gen_ to at least 1 before any mark is compared.
  inDone_.assign(inNames_.size(), 0);
}

std::uint32_t rawProjector::findWanted(std::uint32_t h, std::string_view name) const {
  auto it = wantedHead_.find(h);
  for (std::uint32_t i = it == wantedHead_.end() ? npos : it->second; i != npos; i = wantedNext_[i]) {
    if (wire::foldDetail::FoldEqual<true>(inNames_[i], name)) return i;
  }
  return npos;
}

std::uint32_t rawProjector::findRef(std::uint32_t h, std::string_view name) const {
  auto it = refHead_.find(h);
  for (std::uint32_t i = it == refHead_.end() ? npos : it->second; i != npos; i = refNext_[i]) {
    if (wire::foldDetail::FoldEqual<true>(inRefNames_[i], name)) return i;
  }
  return npos;
}

// Returns true only for a name that is new to this record, which is what makes render walk again.
// Names already wanted or noted give false, so attributes referring to each other in a circle
// cannot keep the walks going.
bool rawProjector::noteInlineRef(std::string_view name) {
  const std::uint32_t h = wire::NameHash32Bytes(name);
  if (findWanted(h, name) != npos || findRef(h, name) != npos) return false;
  if (redact_ && isPrivateNameBytes(name)) return false;
  // Slots left from earlier records are reused along with their string capacity; the lists grow
  // only when this record notes more names than any before it.
  if (refCount_ == inRefNames_.size()) {
    inRefNames_.emplace_back();
    inRefHashes_.push_back(0);
    inRefDone_.push_back(false);
  }
  inRefNames_[refCount_].assign(name);
  inRefHashes_[refCount_] = h;
  inRefDone_[refCount_] = false;
  const auto i = static_cast<std::uint32_t>(refCount_);
  auto [it, fresh] = refHead_.try_emplace(h, i);
  if (refNext_.size() <= i) refNext_.resize(i + 1);
  refNext_[i] = fresh ? npos : it->second;
  it->second = i;
  refCount_++;
  return true;
}

bool rawProjector::hidden(std::string_view name) const {
  return isPrivateNameBytes(name) || (enc_ && foldedHas(enc_.get(), name));
}

// Handles one attribute during a walk. False stops the walk and is returned only when the entry
// cannot be written; an attribute that is merely not selected returns true.
bool rawProjector::step(std::string_view name, std::string_view node, bool interned) {
  // The type attributes are taken apart once each, when stored as strings.
  for (auto [want, have, into] : {std::tuple{"MyType", &haveMy_, &myType_},
                                  std::tuple{"TargetType", &haveTarget_, &targetType_}}) {
    if (*have || !wire::foldDetail::FoldEqual<true>(name, want)) continue;
    // A type attribute that is not a string literal is not captured, and goes through the ordinary
    // selection below.
    if (auto s = wire::StringLiteralValue(node)) {
      into->assign(*s);
      *have = true;
      return true;
    }
  }
  if (wantAll_) {
    if (redact_ && isPrivateNameBytes(name)) return true;
  } else {
    // A name is either wanted or a noted reference, never both.
    const std::uint32_t h = wire::NameHash32Bytes(name);
    bool selected = false;
    if (std::uint32_t i = findWanted(h, name); i != npos) {
      // Marking the name before writing it keeps later walks over the same record from emitting it
      // again.
      if (inDone_[i] != gen_) {
        inDone_[i] = gen_;
        selected = true;
      }
    } else if (std::uint32_t r = findRef(h, name); r != npos && !inRefDone_[r]) {
      inRefDone_[r] = true;
      selected = true;
    }
    if (!selected) return true;
  }
  // The entry stays, but with an undefined value. The swap comes before the reference search
  // below, so names used inside the sealed value are not pulled in either.
  if (hideSealed_ && hidden(name)) node = undefinedNode();
  if (!appendOldEntry(buf_, name, node, interned ? table_ : nullptr, c_.renderKey(redact_),
                      redact_)) {
    failed_ = true;
    return false;
  }
  // The end of this entry is also the start of the next; render starts the list with 0.
  offs_.push_back(buf_.size());
  emitted_++;
  if (chaseRefs_ && !wantAll_) {
    refNames_.clear();
    if (interned) {
      refIDs_.clear();
      wire::AppendNodeRefIDs(node, refIDs_);
      for (std::uint32_t id : refIDs_) {
        auto [n, ok] = table_->Name(id);
        // The referenced attribute may lie earlier in the record, already passed over, so a newly
        // noted name calls for another walk.
        if (ok && noteInlineRef(n)) noted_ = true;
      }
    } else {
      wire::AppendNodeRefNames(node, refNames_);
      for (std::string_view n : refNames_) {
        if (noteInlineRef(n)) noted_ = true;
      }
    }
  }
  return true;
}

bool rawProjector::walk(const wire::Ad& ad, bool interned) {
  if (interned) {
    return ad.ForEachIDNode([&](std::uint32_t id, std::string_view node) {
      auto [n, ok] = table_->Name(id);
      // An id the table does not know is skipped and the walk goes on.
      return !ok || step(n, node, true);
    });
  }
  return ad.ForEachNameNode(
      [&](std::string_view name, std::string_view node) { return step(name, node, false); });
}

bool rawProjector::render(std::string_view rec) {
  if (hideSealed_) {
    // The version is read before the set. If the store replaces the set in between, the older
    // version is kept with the newer set, and the next record simply reads it again; the other
    // order could hold on to an outdated set.
    const std::uint64_t v = c_.encAttrsVersion();
    if (!encRead_ || v != encVer_) {
      enc_ = c_.encAttrsSnapshot();
      if (enc_ && enc_->empty()) enc_.reset();
      encVer_ = v;
      encRead_ = true;
    }
  }
  // A new generation makes every mark in inDone_ stale at once, without clearing the list for each
  // record.
  gen_++;
  if (gen_ == 0) {  // wrapped: old marks could read as current
    inDone_.assign(inDone_.size(), 0);
    gen_ = 1;
  }
  buf_.clear();
  offs_.assign(1, 0);
  exprs_.clear();
  refCount_ = 0;
  // Old heads must go together with refCount_, or look-ups would find names noted for an earlier
  // record.
  refHead_.clear();
  emitted_ = 0;
  noted_ = failed_ = haveMy_ = haveTarget_ = false;
  myType_.clear();
  targetType_.clear();
  const wire::Ad ad(rec);
  const bool interned = ad.Interned();
  // Interned records carry ids in place of names, and without a table these cannot be resolved.
  if (interned && table_ == nullptr) return false;
  bool done = false;
  if (!wantAll_) {
    bool ok;
    if (interned) {
      ok = ad.ForEachHotBuf(hotScratch_, [&](std::uint32_t id, std::string_view node) {
        auto [n, known] = table_->Name(id);
        return !known || step(n, node, true);
      });
    } else {
      ok = ad.ForEachHotInlineBuf(hotScratch_,
                                  [&](std::uint32_t, std::string_view name, std::string_view node) {
                                    return step(name, node, false);
                                  });
    }
    if (failed_) return false;
    const std::size_t captured = (haveMy_ ? 1 : 0) + (haveTarget_ ? 1 : 0);
    // The full walk is skipped only if the hot attributes gave everything: with 3 names, 3 entries
    // plus both type attributes make 5 = 3 + 2. A missing name or type, or a newly noted
    // reference, leads to the full walk.
    done = ok && !noted_ && emitted_ + captured == inNames_.size() + 2;
  }
  // Each walk past the first follows references found by the one before; a
  // record whose references chain deeper than this is refused rather than
  // walked once per link (work growing with the square of its size).
  constexpr int kMaxWalks = 64;
  // If A refers to B and B to C, but they are stored as C, B, A, a request for A takes three
  // walks, each emitting one. Stored as A, B, C, the first walk emits all three and the second
  // finds nothing new.
  for (int walks = 0; !done; walks++) {
    if (walks == kMaxWalks) return false;
    noted_ = false;
    if (!walk(ad, interned) || failed_) return false;
    done = !noted_;
  }
  // The views are cut only now that buf_ is complete, since growing it earlier could move the text
  // under them. They last until the next render.
  for (std::size_t k = 0; k + 1 < offs_.size(); k++) {
    exprs_.push_back(std::string_view(buf_).substr(offs_[k], offs_[k + 1] - offs_[k]));
  }
  return true;
}

namespace {

void walkRawProjected(const Collection& c, const std::shared_ptr<const vm::Query>& q,
                      const NameList& names, bool chaseRefs, bool redact, ScanStats* stats,
                      const RawVisitor& visit) {
  QueryPhases* phases = stats ? stats->Phases : nullptr;
  const PhaseMark mark = QueryPhases::Mark(phases);
  rawProjector p(c, names, chaseRefs, redact);
  if (!names.empty()) {
    // The type attributes are taken from records whether or not they were asked for, so they are
    // reported as read too.
    NameList reads = names;
    reads.push_back("MyType");
    reads.push_back("TargetType");
    recordReadsOf(c, reads);
  }
  QueryPhases::Record(phases, Phase::Plan, mark);
  ScanPlan plan;
  plan.query = q;
  plan.keyless = redact;
  plan.stats = stats;
  std::string inl, enc;
  // Returning true after a failed record keeps the scan going; otherwise the visitor decides
  // whether it continues.
  auto emit = [&](std::string_view rec) {
    if (!p.render(rec)) {
      countUnreadableRecord(kReasonDecode);
      return true;
    }
    return visit(RawAd{p.lines(), p.myType(), p.targetType()});
  };
  auto emitStored = [&](std::string_view, std::string_view stored) {
    auto rec = c.wireToInlineRead(nullptr, stored, redact, inl);
    if (!rec) return true;
    return emit(*rec);
  };
  if (q != nullptr && !c.hasParents()) {
    // A constraint an index answers is read through it, as the binary rows'
    // read does: EXPLAIN ANALYZE reads these rows, and should take that path.
    (void)scanQuery(c, emitStored, newQueryPlan(c, q, stats, redact));
    return;
  }
  // Reached for collections with parents, or when there is no query. Chained records arrive as
  // expression trees and are encoded with inline names first, so that render can read them.
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    bool go;
    if (c.hasParents()) {
      go = scanShardChained(
          c, i,
          [&](const ast::RovelPtr& ad) {
            enc.clear();
            if (!wire::EncodeInline(enc, ad.get())) {
              countUnreadableRecord(kReasonDecode);
              return true;
            }
            return emit(enc);
          },
          redact, plan);
    } else {
      go = scanShard(c, i, emitStored, plan);
    }
    // False ends the whole scan, not just this shard.
    if (!go) return;
  }
}

}  // namespace

RawSeq QueryRawProjectedStats(const Collection& c, std::shared_ptr<const vm::Query> q,
                              NameList names, bool chaseRefs, bool redact, ScanStats* stats) {
  // Nothing is read until the sequence is run. The query and names are held by the closure, but
  // the collection and stats are only referred to, so both must outlive it.
  return [&c, q = std::move(q), names = std::move(names), chaseRefs, redact,
          stats](const RawVisitor& visit) {
    walkRawProjected(c, q, names, chaseRefs, redact, stats, visit);
  };
}

RawSeq QueryRawProjected(const Collection& c, std::shared_ptr<const vm::Query> q, NameList names,
                         bool chaseRefs, bool redact) {
  return QueryRawProjectedStats(c, std::move(q), std::move(names), chaseRefs, redact, nullptr);
}

RawSeq ScanRawProjectedStats(const Collection& c, NameList names, bool chaseRefs, bool redact,
                             ScanStats* stats) {
  // A null query selects the shard-by-shard scan with no constraint.
  return QueryRawProjectedStats(c, nullptr, std::move(names), chaseRefs, redact, stats);
}

RawSeq ScanRawProjected(const Collection& c, NameList names, bool chaseRefs, bool redact) {
  return ScanRawProjectedStats(c, std::move(names), chaseRefs, redact, nullptr);
}

}  // namespace rovel::collections
