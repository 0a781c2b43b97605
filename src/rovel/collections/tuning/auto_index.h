// The value profile behind index suggestions: per attribute of a sample of
// recent records, how often it occurs, how many occurrences are strings or
// numbers, and how many distinct values it holds (bounded). Exposed for
// the suggestion code and its tests; Collection::SuggestIndexes is the
// entry point.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "rovel/collections/index/index_report.h"
#include "rovel/collections/tuning/recent_samples.h"

namespace rovel::wire {
class InternTable;
}

namespace rovel::collections {

// Distinct value keys kept per attribute at most.
inline constexpr std::int64_t kProfileDistinctMax = 16384;
// Byte budget of the suggestion sample (64 MiB).
inline constexpr std::int64_t kProfileByteBudget = 67'108'864;

struct attrProfile {
  std::string name;  // as first met in the samples
  std::int64_t present = 0;
  std::int64_t strCount = 0;
  std::int64_t numCount = 0;
  std::int64_t other = 0;
  absl::flat_hash_set<std::string> distinct;
  bool capped = false;
  std::int64_t presentHalf = 0;
  std::int64_t distinctHalf = 0;

  // The distinct count has not settled: the set is full, every occurrence
  // was distinct, or the second half of the sample still brought a new key
  // for at least one in eight of its occurrences.
  bool unsettled() const;
};

// Folded attribute name to profile.
using attrProfiles = absl::flat_hash_map<std::string, attrProfile>;

// The distinct key of a number: the shortest text that reads back to the
// same real, plain between 1e-4 and 1e6, else as mantissa e sign exponent
// (1e+06, 1e-05).
std::string numKey(double v);

// The names folded and sorted ascending (a composite's names as a set).
std::vector<std::string> foldedSorted(const std::vector<std::string>& names);
// A composite's label: its names in component order joined with "+".
std::string compositeLabel(const std::vector<std::string>& names);

// The index budget: slack plus data bytes times the fraction (truncated).
// Adding is allowed below it (or without data bytes); trimming starts above.
bool budgetRoom(const IndexSizes& sz, std::int64_t slack, double high);
bool overBudget(const IndexSizes& sz, std::int64_t slack, double high);
// The automatic indexes to drop, least demand first (the larger first
// among equals), until the bytes fall to data bytes times low.
std::vector<IndexSize> trimOf(const IndexSizes& sz, std::int64_t slack, double high, double low,
                              const std::function<std::int64_t(const IndexSize&)>& demandOf);

// Profiles of the samples; intern names the ids of interned records.
attrProfiles profileSamples(const RecordSamples& samples, const wire::InternTable* intern);

}  // namespace rovel::collections
