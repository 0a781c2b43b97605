// The probe side of composite indexes: which probes of a conjunction are
// equalities a composite component can serve, the tuple key built from them,
// the answer of one composite's postings, and whether that answer beats the
// single-attribute postings. Tuple keys, per component in order: categorical
// 's', u32 LE length, the folded string; value 'f', the IEEE-754 double most
// significant byte first (negative zero written as zero). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "rovel/collections/index/bitmap.h"
#include "rovel/collections/index/index_spec.h"
#include "rovel/collections/index/usable_probe.h"

namespace rovel::collections {

// Appends a categorical / value part of a tuple key.
void appendTupleCat(std::string& key, std::string_view folded);
void appendTupleVal(std::string& key, double v);

// An equality ("==" or a one-value "in") that a composite component can serve.
bool compositeEqProbe(const usableProbe& p);

struct tupleKey {
  std::string key;
  std::vector<std::size_t> used;  // probe positions, in component order
};
// The tuple key of spec from the probes, or none when a component has no probe.
std::optional<tupleKey> compositeTupleKey(const std::vector<usableProbe>& probes,
                                          const compositeSpec& spec);

// Every component id of every composite whose tuple key the probes can build.
void compositePinned(const indexSpec& spec, const std::vector<usableProbe>& probes,
                     absl::flat_hash_set<std::uint32_t>& set);

struct compositeMatch {
  const compositeSpec* spec = nullptr;
  std::vector<std::size_t> used;
  BitmapPtr post;  // none: no record holds the tuple
  BitmapPtr exc;   // only when excN is not 0
  std::uint64_t excN = 0;
  bool certainWin = false;

  std::uint64_t count() const { return excN + (post ? post->cardinality() : 0); }
  // A fresh set: post ∪ exc.
  Bitmap candidates() const;
};

// Whether the composite's answer beats the single postings, given one
// estimate per probe of the conjunction.
bool compositeWins(const std::vector<double>& estimates, const compositeMatch& m);

}  // namespace rovel::collections
