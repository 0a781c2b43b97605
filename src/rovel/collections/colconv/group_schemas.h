// Record-shape group schemas: sets of attributes outside the base schema
// that occur together in the same records, each with a schema of its own so
// that a columnar block holds them as columns of a per-group block. Derived
// from samples (attributes present in exactly the same sample records form
// one candidate; near candidates may merge), installed only when a similar
// group was derived in each of the last recorded derivations, and remembered
// in "groupschemas.json" beside the shard directories: the last 16
// derivations, the last 64 changes of the installed set with a one-line
// explanation, and the last agreement measurement.
//
// The derivation and the file functions are pure or work on one file
// through base::Fs; saves of one store are serialised by a per-directory
// mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "rovel/collections/columnar/ad_schema.h"
#include "rovel/collections/columnar/col_build.h"
#include "rovel/collections/tuning/base_schema.h"

namespace rovel::collections {

class Collection;
struct SegWindow;

inline constexpr std::string_view kGroupSchemaFile = "groupschemas.json";
inline constexpr std::size_t kGroupHistoryKept = 16;
inline constexpr std::size_t kGroupChangesKept = 64;
inline constexpr std::size_t kGroupFileMaxBytes = 16 << 20;

struct groupSchema {
  schemaRef schema;
  std::vector<std::uint32_t> ids;  // the schema's field ids, ascending
  std::int64_t in = 0, none = 0, partial = 0, cells = 0;
};

struct groupCand {
  std::vector<std::uint32_t> ids;
  std::int64_t holder = 0;
  std::string pat;  // bit i: sample record i carries every attribute
};

// Effective settings: below 0 off (0 groups), 0 the default 4.
std::int64_t groupCountOf(std::int64_t configured);
std::int64_t groupStabilityOf(std::int64_t configured);
double groupJaccardOf(double configured);
double groupMaxPartialOf(double configured);

double jaccardBits(std::string_view a, std::string_view b);
// Greater cells first, then more attributes, then the smaller first id.
void sortCands(std::vector<groupCand>& c);
std::vector<groupCand> mergeNearPatterns(std::vector<groupCand> cands, std::int64_t sampleCount, double threshold,
                                         double maxPartial);
// The schema of the given attributes over the samples (interned-id records).
schemaRef buildAdSchemaFor(const std::vector<std::string_view>& samples, const std::vector<std::uint32_t>& ids);

struct groupDeriveOptions {
  std::int64_t n = 4;
  double jaccard = 0.99;  // 0 or less: no merging
  double maxPartial = 0.001;
  std::function<bool(std::uint32_t)> excluded;  // never in a group
};
// At most n groups, best first; base may be null.
std::vector<groupSchema> deriveGroupSchemas(const std::vector<std::string_view>& samples, const adSchema* base,
                                            const groupDeriveOptions& o);

// Whether a group of these names recurs in every derivation of history
// (each a list of groups, each a list of names) with a Jaccard overlap of at
// least threshold; true for an empty history.
bool groupRecurs(const std::vector<std::string>& names,
                 const std::vector<std::vector<std::vector<std::string>>>& history, double threshold);
// The lower-cased, sorted names joined by zero bytes.
std::string groupKey(std::vector<std::string> names);

// ---- the file ----
struct groupEntry {
  std::vector<std::string> attrs;
  double inFrac = 0, noneFrac = 0, partialFrac = 0;
  std::int64_t cells = 0;
  double cellsFrac = 0;
  bool operator==(const groupEntry&) const = default;
};
struct groupDerivation {
  std::int64_t unix = 0, sampled = 0, baseFields = 0, baseCells = 0, totalCells = 0;
  std::vector<groupEntry> groups;
  bool operator==(const groupDerivation&) const = default;
};
struct groupDelta {
  std::vector<std::string> before, after, added, removed;
  bool operator==(const groupDelta&) const = default;
};
struct groupChange {
  std::int64_t unix = 0;
  std::string reason;
  std::vector<std::vector<std::string>> added, removed;
  std::vector<groupDelta> changed;
  bool operator==(const groupChange&) const = default;
};
struct groupAgreement {
  std::int64_t unix = 0, segments = 0;
  std::vector<std::pair<std::vector<std::string>, double>> groups;
  bool operator==(const groupAgreement&) const = default;
};
struct groupFile {
  std::vector<groupDerivation> history;
  std::vector<groupChange> changes;
  std::optional<groupAgreement> lastAgreement;
};

std::string encodeGroupFile(const groupFile& f);
std::optional<groupFile> decodeGroupFile(std::string_view data);
// nullopt when the directory is empty, the file is missing, too large, does
// not decode or is not version 1.
std::optional<groupFile> readGroupSchemaFile(base::Fs& fs, const std::string& dir);
// Reads (a fresh record when unreadable), changes and replaces the file
// atomically; nothing for an empty directory; failures are dropped.
void mutateGroupSchemaFile(base::Fs& fs, const std::string& dir, const std::function<void(groupFile&)>& change);

// The change from the old to the new installed groups (each a sorted name
// list), and whether there is one.
std::pair<groupChange, bool> diffGroupSets(const std::vector<std::vector<std::string>>& oldSet,
                                           const std::vector<std::vector<std::string>>& newSet, std::int64_t unixNow);
std::string explainGroupChange(std::string_view reason, const groupDerivation* last, const groupChange& c);
// The last count derivations as name lists, oldest first; count below 2
// needs none.
std::optional<std::vector<std::vector<std::vector<std::string>>>> retainedGroupSets(const std::optional<groupFile>& f,
                                                                                    std::int64_t count);

// ---- a store's groups ----
// Up to n recent records of c with interned ids (4096 when n is 0 or less),
// within 64 MiB.
std::vector<std::string> schemaSamples(Collection& c, std::int64_t n);
// Whether c keeps an attribute out of every schema: private or sealed.
bool schemaExcludes(const Collection& c, std::uint32_t id);
// The kind an expression-valued attribute computes to in a sample record
// (interned ids), for schema derivation.
std::function<sampledValue(std::string_view, std::uint32_t)> computedKindOf(const Collection& c);
// The canonical names of ids (unknown ids left out), sorted.
std::vector<std::string> groupNames(const Collection& c, const std::vector<std::uint32_t>& ids);
// The groups to install with base: none when group schemas are off, there
// are no samples or the history is shorter than the stability asks.
std::vector<colGroup> groupSchemasFor(Collection& c, const adSchema& base);
// Records a change of the installed groups in c's file, when there is one.
void recordGroupChange(Collection& c, const std::vector<colGroup>& old, const std::vector<colGroup>& now,
                       std::string_view reason);
// Whether two installed group lists are the same set of groups.
bool sameGroupSet(const Collection& c, const std::vector<colGroup>& a, const std::vector<colGroup>& b);
// The derivation report: derives the groups of up to n recent records (4096
// when n is 0 or less; at most maxGroups, 4 when 0 or less) against the
// installed base schema (else one derived from the same samples) and
// records it in the file. Zero with nothing recorded for an empty table.
groupDerivation GroupSchemasReport(Collection& c, std::int64_t n, std::int64_t maxGroups);


// How stable the recorded derivations are: the first against the last.
struct groupDriftReport {
  std::int64_t derivations = 0, committedChanges = 0, firstUnix = 0, lastUnix = 0, retained = 0, ofFirst = 0;
  double maxPartialFrac = 0;
};
// Zero for a store without a directory or without a recorded derivation.
groupDriftReport GroupSchemaDriftReport(const Collection& c);

// Per derived group, the fraction of stored segments from whose own records
// (up to n each) it is derived again.
struct groupAgreementReport {
  std::int64_t segments = 0;
  std::vector<double> perGroup;
};
// Runs the derivation report (recording it), then measures every segment
// of every shard and records the result; zero when no group is derived or
// no segment yields samples.
groupAgreementReport GroupSchemaAgreementReport(Collection& c, std::int64_t n, std::int64_t maxGroups);
// The first n readable records of w in storage order, with interned ids.
std::vector<std::string> windowSamples(Collection& c, const SegWindow& w, std::int64_t n);

}  // namespace rovel::collections
