/*
 * Pairs each record of a request table with one resource and streams the answers, one item per
 * request. streamMatchTables checks the payload, the private names, the tables, the filter and the
 * work bound, then walks the requests; for each it builds a ranked candidate list, or reuses one
 * from MatchCache, and takes the first key no earlier request claimed. Requests with the same
 * using texts share a list and its position. Claims, cache and pair count live for one call; only
 * the pair bound is shared between calls.
 */
#include "rovel/dbrpc/reads/match_tables.h"

#include <atomic>
#include <unordered_set>

#include <fmt/format.h>

#include "base/ascii.h"

#include "rovel/ast/ast.h"
#include "rovel/collections/match/matchmaking.h"
#include "rovel/collections/query/projection.h"
#include "rovel/db/agg_rows.h"
#include "rovel/db/constraint_refs.h"
#include "rovel/dbrpc/private_ref.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"

namespace rovel::dbrpc {
namespace {

// Bookkeeping of one kept list beyond its texts, counted against the budget.
constexpr size_t kEntryOverhead = 96;

// An estimate: it adds up text lengths, not the capacity the strings may hold.
size_t listBytes(const std::string& texts, const MatchCandidates& c) {
  size_t n = kEntryOverhead + texts.size();
  for (const auto& m : c.List) n += sizeof(MatchCandidate) + m.Key.size() + m.Rank.size();
  return n;
}

// The using attributes' expression texts, each tagged and length-prefixed so
// that no two different sets write the same bytes.
std::string usingTexts(const Rovel& rec, const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    // With A = 1 and B absent, the names A, B write the tag 1, the length 1, the text "1" and then
    // a lone 0 tag. The expression's text is compared, not its value.
    if (auto e = rec.Lookup(n)) {
      const std::string t = e->String();
      out.push_back('\1');
      putU32(out, static_cast<uint32_t>(t.size()));
      out.append(t);
    } else {
      out.push_back('\0');
    }
  }
  return out;
}

// A request whose expressions name a private attribute, or read one whose
// name is only known when it runs, would tell through its ranks and its
// choice what a connection without private attributes may not see.
bool namesPrivate(const ast::RovelPtr& ad) {
  for (const auto& a : ad->Attributes) {
    if (!a) continue;
    const db::PrivateRef ref = db::PrivateExprRef(a->Value.get());
    if (!ref.Name.empty() || ref.Dynamic) return true;
  }
  return false;
}

MatchCandidates candidates(TableReader& resources, const std::shared_ptr<Rovel>& request,
                           std::string_view filter, bool redacted, std::string_view keyAttr) {
  MatchCandidates out;
  // Only each match's key is read, so the store need not decode them.
  auto ms = resources.MatchRankedKeys(request, filter, keyAttr, redacted);
  if (!ms) return out;
  out.List.reserve(ms->size());
  // A match without a rank keeps an empty text, so it can be told from one whose rank is 0.
  for (auto& m : *ms) out.List.push_back({std::move(m.Key), m.HasRank ? rankText(m.Rank) : std::string()});
  return out;
}

std::atomic<int64_t> matchMaxPairs{kDefaultMatchMaxPairs};

std::string tooManyPairs(int64_t requests, int64_t resources) {
  return fmt::format(
      "MATCH would test more than {} candidate pairs ({}: {} request(s) against {} resource(s)); narrow the "
      "requests with WHERE, the resources with a constraint, or set a LIMIT",
      matchMaxPairs.load(std::memory_order_relaxed), kMatchMaxPairsSetting, requests,
      resources);
}

}  // namespace

// Zero or a negative number restores the default. A running call keeps the bound it read at its
// start.
void SetMatchMaxPairs(int64_t pairs) {
  matchMaxPairs.store(pairs > 0 ? pairs : kDefaultMatchMaxPairs, std::memory_order_relaxed);
}
int64_t MatchMaxPairs() { return matchMaxPairs.load(std::memory_order_relaxed); }

std::string attrKey(const Rovel& rec, std::string_view name) { return db::ValueText(rec.EvaluateAttr(name)); }

std::string rankText(double rank) {
  std::string out;
  ast::AppendRealG(out, rank);
  return out;
}

// The checksum only narrows the search; two sets may share one, so the texts decide. A hit moves
// to the front, and splice keeps the iterators in bySum_ valid. The caller advances Next through
// the returned pointer, which is good until the next Put.
MatchCandidates* MatchCache::Find(uint64_t sum, std::string_view texts) {
  auto [lo, hi] = bySum_.equal_range(sum);
  for (auto it = lo; it != hi; ++it) {
    if (it->second->texts != texts) continue;
    lru_.splice(lru_.begin(), lru_, it->second);
    return &it->second->cands;
  }
  return nullptr;
}

MatchCandidates* MatchCache::Put(uint64_t sum, std::string texts, MatchCandidates list) {
  // Measured before the moves below empty both arguments.
  const size_t n = listBytes(texts, list);
  if (n > budget_) {
    // A list larger than the whole budget is kept for the current request only. It is not indexed,
    // so the next request with the same texts builds it again.
    oversize_ = entry{sum, std::move(texts), std::move(list), n};
    return &oversize_.cands;
  }
  bytes_ += n;
  lru_.push_front(entry{sum, std::move(texts), std::move(list), n});
  bySum_.emplace(sum, lru_.begin());
  evict();
  return &lru_.front().cands;
}

void MatchCache::evict() {
  // The newest list always fits on its own, so the loop stops before it.
  while (bytes_ > budget_ && lru_.size() > 1) {
    auto last = std::prev(lru_.end());
    // Several entries may share a checksum, so the index entry is found by its iterator, and
    // removed before the list node it points to.
    auto [lo, hi] = bySum_.equal_range(last->sum);
    for (auto it = lo; it != hi; ++it) {
      if (it->second == last) {
        bySum_.erase(it);
        break;
      }
    }
    bytes_ -= last->bytes;
    lru_.erase(last);
  }
}

void streamMatchTables(Catalog* cat, Request& r, const FrameWriter& w) {
  const std::string reqTable = r.payload.str();
  const std::string resTable = r.payload.str();
  const std::string keyAttr = r.payload.str();
  const std::string constraint = r.payload.str();
  const std::string filter = r.payload.str();
  const int32_t limit = r.payload.i32();
  std::vector<std::string> usingNames;
  // Reads the count from a copy, so that readAttrNames still starts at it and an out-of-range
  // count is refused before any name is read.
  reader peek = r.payload;
  if (const int32_t n = peek.i32(); !peek.failed() && (n < 0 || n > kMaxMatchUsing)) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  usingNames = readAttrNames(r.payload);
  if (r.payload.failed()) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  if (!r.includePrivate) {
    if (refusePrivateConstraintTimed(r.phases, r.id, constraint, false, w)) return;
    if (refusePrivateConstraintTimed(r.phases, r.id, filter, false, w)) return;
    if (IsPrivateAttribute(keyAttr)) {
      w(respErr(r.id, "cannot reference private attribute " + keyAttr));
      return;
    }
  }
  // The handles keep both tables open for the whole call.
  auto live = [&](const std::string& name, std::shared_ptr<CatalogTable>& handle) -> TableReader* {
    // Writes the error frame itself, so the callers only return. The reader is borrowed from the
    // handle, which has to outlive it.
    handle = cat ? cat->Table(name) : nullptr;
    TableReader* rd = handle ? handle->Reader() : nullptr;
    if (!rd) w(respErr(r.id, "no such table: " + name));
    return rd;
  };
  std::shared_ptr<CatalogTable> reqHandle, resHandle;
  TableReader* requests = live(reqTable, reqHandle);
  if (!requests) return;
  TableReader* resources = live(resTable, resHandle);
  if (!resources) return;
  if (!filter.empty()) {
    // Checked up front because candidates turns a failed match into an empty list: a bad filter
    // would otherwise look like requests without a match.
    if (auto ok = resources->ParseConstraint(filter); !ok) {
      w(respErr(r.id, "resource filter: " + ok.error().message()));
      return;
    }
  }
  // Refused before the requests' read starts (and with it a scan's threads):
  // the work bound is refused at once when every request must be tested against
  // every resource and that passes it, else counted as the requests come.
  const int64_t maxPairs = MatchMaxPairs();
  const int64_t resCount = resources->RecordCount();
  // Only without using names and without a constraint is the number of lists known beforehand.
  // With a limit of 10, 1000 requests and 500 resources, it is 10 lists and 5000 pairs. A product
  // that overflows counts as past the bound.
  if (resCount > 0 && usingNames.empty() && base::TrimSpace(constraint).empty()) {
    if (const int64_t reqCount = requests->RecordCount(); reqCount > 0) {
      const int64_t n = limit > 0 ? std::min<int64_t>(limit, reqCount) : reqCount;
      int64_t pairs = 0;
      if (__builtin_mul_overflow(n, resCount, &pairs) || pairs > maxPairs) {
        w(respErr(r.id, tooManyPairs(n, resCount)));
        return;
      }
    }
  }
  const bool redacted = !r.includePrivate;
  auto seq = requests->Query(constraint.empty() ? std::string_view("true") : std::string_view(constraint), redacted);
  if (!seq) {
    w(respErr(r.id, seq.error().message()));
    return;
  }
  int64_t pairs = 0;
  int64_t tested = 0;

  // Covers the whole call and all lists, so no resource key is given to two requests.
  std::unordered_set<std::string> claimed;
  MatchCache cache;
  MatchCandidates single;
  int64_t rows = 0;
  bool stopped = false;
  (*seq)([&](const ast::RovelPtr& ad) {
    if (r.ctx->Done()) {
      stopped = true;
      return false;
    }
    // Tested when the next record arrives; stopped stays false, so the reply still closes with its
    // end frame.
    if (limit > 0 && rows >= limit) return false;
    ++rows;
    if (!ad) return true;
    const std::shared_ptr<Rovel> request = Rovel::FromAST(ad);
    std::string item = resp(r.id, kStatusItem);
    putStr(item, attrKey(*request, keyAttr));
    // Stays null for a request that refers to private attributes on a redacted connection. Its
    // item then goes out with empty key and rank, like one without a match, and costs no pairs.
    MatchCandidates* cands = nullptr;
    // Charges one pass over the resources for each list built; a cached list is free. With a bound
    // of 1000 and 400 resources, the third list makes 1200 and ends the call with an error in
    // place of the end frame.
    auto withinBound = [&] {
      if (resCount <= 0) return true;
      ++tested;
      if (!__builtin_add_overflow(pairs, resCount, &pairs) && pairs <= maxPairs) return true;
      w(respErr(r.id, tooManyPairs(tested, resCount)));
      stopped = true;
      return false;
    };
    if (!redacted || !namesPrivate(ad)) {
      if (usingNames.empty()) {
        if (!withinBound()) return false;
        single = candidates(*resources, request, filter, redacted, keyAttr);
        cands = &single;
      } else {
        const uint64_t sum = collections::ProjectionChecksum(*request, usingNames);
        std::string texts = usingTexts(*request, usingNames);
        cands = cache.Find(sum, texts);
        if (!cands && !withinBound()) return false;
        if (!cands)
          cands = cache.Put(sum, std::move(texts), candidates(*resources, request, filter, redacted, keyAttr));
      }
    }
    const MatchCandidate* got = nullptr;
    if (cands) {
      auto& list = cands->List;
      // Everything before Next is already claimed, and claims are never dropped, so a shared list
      // is walked once. With A, B, C and B claimed through another list, the first request takes
      // A, the second skips B and takes C, and the third finds nothing.
      size_t i = cands->Next;
      while (i < list.size() && claimed.contains(list[i].Key)) ++i;
      cands->Next = i;
      if (i < list.size()) {
        got = &list[i];
        claimed.insert(got->Key);
        cands->Next = i + 1;
      }
    }
    putStr(item, got ? std::string_view(got->Key) : std::string_view());
    putStr(item, got ? std::string_view(got->Rank) : std::string_view());
    w(std::move(item));
    return true;
  });
  if (!stopped) w(resp(r.id, kStatusEnd));
}

}  // namespace rovel::dbrpc
