// Table matching on the server: every request record selected by a
// constraint is matched both ways against a resource table, and each request
// is given the best-ranked resource that no earlier request of the same call
// has taken (greedy, in the order the request read yields them). One reply
// row per request: its key, the resource's key and the rank, as texts.
//
// Requests whose using attributes are written identically share one ranked
// candidate list; the lists are kept in a cache bounded in bytes, found by
// the checksum of those texts and confirmed by comparing the texts.
//
// A call's state belongs to its one task; calls run concurrently and claim
// independently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rovel/dbrpc/catalog.h"

namespace rovel {
class Rovel;
}

namespace rovel::dbrpc {

inline constexpr int32_t kMaxMatchUsing = 1024;
// What one call's candidate lists may hold at once; a list that would not fit
// is used once and not kept.
inline constexpr size_t kMatchCacheBytes = size_t{64} << 20;

// The attribute evaluated in the record, as the reply's key text.
std::string attrKey(const Rovel& rec, std::string_view name);
// A rank as the reply writes it: the shortest real that reads back, with an
// exponent below 1e-4 and from 1e+06 on.
std::string rankText(double rank);

struct MatchCandidate {
  std::string Key;
  std::string Rank;  // empty when the match has no rank
};

// A ranked candidate list and where its first unclaimed candidate may be:
// every candidate before Next is claimed, and stays so for the whole call.
struct MatchCandidates {
  std::vector<MatchCandidate> List;
  size_t Next = 0;
};

// The candidate lists of one call, least recently used evicted first once
// their bytes pass the budget.
class MatchCache {
 public:
  explicit MatchCache(size_t budgetBytes = kMatchCacheBytes) : budget_(budgetBytes) {}
  // The list kept for these using texts; null when none is.
  MatchCandidates* Find(uint64_t sum, std::string_view texts);
  // Keeps list under the texts and returns where it now lives; a list larger
  // than the whole budget comes back in a slot that the next Put reuses.
  MatchCandidates* Put(uint64_t sum, std::string texts, MatchCandidates list);
  size_t Bytes() const { return bytes_; }
  size_t Lists() const { return lru_.size(); }

 private:
  struct entry {
    uint64_t sum = 0;
    std::string texts;
    MatchCandidates cands;
    size_t bytes = 0;
  };
  void evict();

  size_t budget_;
  size_t bytes_ = 0;
  std::list<entry> lru_;  // most recently used first
  std::unordered_multimap<uint64_t, std::list<entry>::iterator> bySum_;
  entry oversize_;  // the last list too large to keep
};

// The candidate pairs (a request against a resource) one call may test:
// VELMARDB_MATCH_MAX_PAIRS, read at start-up. Every request whose candidate
// list is not already kept counts the resource table's records. A call that
// is sure to pass the bound is refused before it tests anything, any other
// when it reaches it, with the rows sent so far standing.
inline constexpr int64_t kDefaultMatchMaxPairs = 50000000;
inline constexpr std::string_view kMatchMaxPairsSetting = "VELMARDB_MATCH_MAX_PAIRS";
void SetMatchMaxPairs(int64_t pairs);  // 0 or less: the default
int64_t MatchMaxPairs();

// Operation MatchTables over the live tables of cat.
void streamMatchTables(Catalog* cat, Request& r, const FrameWriter& w);

}  // namespace rovel::dbrpc
