// Attribute value profiles: for every attribute of a sample of a table's
// recent records, how often it occurs and which classes of values it holds —
// literals by their stored kind and, when asked, expressions by the kind of
// the value they evaluate to in their own record. They tell what a schemaless
// table really holds; the attribute-types report and the Arrow schema
// derivation read them. Plain values, computed afresh per call and owned by
// the caller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace rovel::collections {

// The value counts of one attribute. Classes are lower-case names:
// "undefined", "error", "bool", "int", "real", "string", "list", "rovel",
// "encrypted", "expr", "invalid".
struct AttrValueCounts {
  std::map<std::string, std::int64_t> Classes;  // count per class, sorted by name
  std::string Dominant;  // highest count; among equal counts the name that sorts first
  std::int64_t Ints = 0;
  std::int64_t IntMin = 0;
  std::int64_t IntMax = 0;
  // Integers beyond ±2^53, which a 64-bit real cannot hold exactly.
  std::int64_t IntsLossyAsFloat = 0;
  std::int64_t Reals = 0;  // NaN included
  std::int64_t RealNaNs = 0;
  double RealMin = 0;  // smallest and largest real that is not NaN
  double RealMax = 0;

  // The class counts without "undefined" and "error".
  std::map<std::string, std::int64_t> ValueClasses() const;
  // Count of "undefined" plus count of "error".
  std::int64_t Nulls() const;
  // ValueClasses holds exactly one class.
  bool Uniform() const;
};

// The profile of one attribute: its counts as stored, embedded, and those of
// its evaluated values when evaluation was asked for and the attribute was
// seen by the evaluated pass.
struct AttrTypeProfile : AttrValueCounts {
  std::string Name;  // the canonical spelling in the table's intern table
  std::int64_t Present = 0;  // sampled records that carry the attribute
  std::shared_ptr<const AttrValueCounts> Evaluated;
};

struct AttrTypeOptions {
  std::int64_t SampleMax = 0;  // target count of sampled records; 0 or less: no count limit
  bool Evaluate = false;       // also class the values expressions evaluate to
  bool Redact = false;         // the evaluated pass reads as a caller without the data key
};

// The most records one profiling call samples, whatever it asks for: the
// byte budget alone would let a table of tiny records yield tens of millions.
inline constexpr std::int64_t kMaxProfileSamples = 1'000'000;

}  // namespace rovel::collections
