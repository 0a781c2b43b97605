/*
 * Finds sets of attributes that tend to occur together in the same sampled records and turns each
 * set into a schema that can stand beside the base schema. Candidates come from per-attribute
 * sample bitmaps: equal bitmaps form a group, near-equal ones may be merged, and the groups
 * covering the most cells win. Every report run on a collection with a store appends its
 * derivation to a JSON file in the store directory, and groupSchemasFor later admits just the
 * groups that recur in the newest of those derivations. The same file holds a log of group changes
 * and the last per-segment agreement, and all changes to it go through mutateGroupSchemaFile under
 * one mutex. The drift and agreement reports measure how steady the groups are over time and
 * across segments.
 */
#include "rovel/collections/colconv/group_schemas.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "base/atomic_file.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/columnar/computed.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/tuning/base_schema.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

namespace {

using ojson = nlohmann::ordered_json;

// Applied to a sample bitmap, this gives the number of samples that hold the attribute.
std::int64_t popcount(std::string_view b) {
  std::int64_t n = 0;
  for (char c : b) n += std::popcount(static_cast<unsigned char>(c));
  return n;
}

// The ranking weight of a candidate: attributes times the samples that hold them, so 3 ids in 10
// samples weigh 30. The size is widened before the product is taken.
std::int64_t cellsOf(const groupCand& c) { return static_cast<std::int64_t>(c.ids.size()) * c.holder; }

// The cast to unsigned char is needed because std::tolower is undefined for negative char values
// other than EOF.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

ojson namesJSON(const std::vector<std::string>& v) { return ojson(v); }

// Appends to out and treats null as an empty list, which matches how an absent list may be
// written. On failure out may already hold the strings before the bad element, so callers drop the
// whole result.
bool getStrings(const ojson& j, std::vector<std::string>& out) {
  if (j.is_null()) return true;
  if (!j.is_array()) return false;
  for (const auto& e : j) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

// An absent key succeeds and leaves v at the caller's default, while a key that is present with
// another type, null included, fails.
bool getInt(const ojson& o, const char* key, std::int64_t& v) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->is_number_integer()) return false;
  v = it->get<std::int64_t>();
  return true;
}

bool getReal(const ojson& o, const char* key, double& v) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->is_number()) return false;
  v = it->get<double>();
  return true;
}

// An absent or null key adds nothing. A null inside the array becomes an empty name list, since
// getStrings accepts null.
bool getNameLists(const ojson& o, const char* key, std::vector<std::vector<std::string>>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& e : *it) {
    std::vector<std::string> names;
    if (!getStrings(e, names)) return false;
    out.push_back(std::move(names));
  }
  return true;
}

std::mutex gFileMu;  // serialises every change of a group schema file

}  // namespace

// Zero means unset and becomes 4; a negative count becomes 0, which makes groupSchemasFor return
// before it takes samples.
std::int64_t groupCountOf(std::int64_t configured) { return configured < 0 ? 0 : configured == 0 ? 4 : configured; }
// Unset becomes 3. Negative values pass through and, like 1, make retainedGroupSets ask for no
// history at all.
std::int64_t groupStabilityOf(std::int64_t configured) { return configured == 0 ? 3 : configured; }
// A result of 0 turns merging off in deriveGroupSchemas, and negative or NaN settings select that.
// An unset 0 becomes 0.99 instead, so zero itself cannot be used to disable merging.
double groupJaccardOf(double configured) {
  if (std::isnan(configured) || configured < 0) return 0;
  return configured == 0 ? 0.99 : configured;
}
// NaN fails the comparison too and so falls back to the default.
double groupMaxPartialOf(double configured) { return configured > 0 ? configured : 0.001; }

// Shared bits divided by bits set in either bitmap, with the shorter one read as if padded with
// zero bytes. For 0111 and 0110 that is 2 / 3, about 0.67. Two bitmaps without set bits give 0,
// not 1.
double jaccardBits(std::string_view a, std::string_view b) {
  const std::string_view lo = a.size() < b.size() ? a : b, hi = a.size() < b.size() ? b : a;
  std::int64_t inter = 0, uni = 0;
  for (std::size_t i = 0; i < hi.size(); i++) {
    const auto x = static_cast<unsigned char>(hi[i]);
    const auto y = i < lo.size() ? static_cast<unsigned char>(lo[i]) : 0;
    uni += std::popcount(static_cast<unsigned char>(x | y));
    inter += std::popcount(static_cast<unsigned char>(x & y));
  }
  return uni == 0 ? 0 : static_cast<double>(inter) / static_cast<double>(uni);
}

// Orders by cells, then by number of attributes, then by first id, so the outcome does not hang on
// the input order of distinct groups. Four ids in 5 samples precede two ids in 10, as both weigh
// 20 cells. The last step expects ids to be ascending, so that the front is the smallest.
void sortCands(std::vector<groupCand>& c) {
  std::stable_sort(c.begin(), c.end(), [](const groupCand& a, const groupCand& b) {
    if (cellsOf(a) != cellsOf(b)) return cellsOf(a) > cellsOf(b);
    if (a.ids.size() != b.ids.size()) return a.ids.size() > b.ids.size();
    const std::uint32_t x = a.ids.empty() ? 0 : a.ids.front(), y = b.ids.empty() ? 0 : b.ids.front();
    return x < y;
  });
}

// Greedy merge in the given order, so callers sort first to let the heaviest candidates act as
// seeds. A later candidate joins a seed when its pattern is at least threshold similar to the
// seed's and the merged group would leave few enough samples holding just part of it. Each
// candidate ends up in exactly one result.
std::vector<groupCand> mergeNearPatterns(std::vector<groupCand> cands, std::int64_t sampleCount, double threshold,
                                         double maxPartial) {
  std::vector<bool> taken(cands.size(), false);
  std::vector<groupCand> out;
  for (std::size_t s = 0; s < cands.size(); s++) {
    if (taken[s]) continue;
    taken[s] = true;
    groupCand seed = cands[s];
    // Similarity is tested against the seed's original pattern, not the merged one, so a chain of
    // small differences cannot pull the group ever further from its seed.
    const std::string own = seed.pat;
    std::string uni = own, inter = own;
    bool merged = false;
    for (std::size_t k = s + 1; k < cands.size(); k++) {
      if (taken[k] || jaccardBits(own, cands[k].pat) < threshold) continue;
      const std::string& p = cands[k].pat;
      // Work on copies, because the union and intersection may be adopted only if the candidate
      // passes the limit below.
      std::string u = uni, x = inter;
      if (u.size() < p.size()) u.resize(p.size(), '\0');
      for (std::size_t i = 0; i < p.size(); i++) u[i] = static_cast<char>(u[i] | p[i]);
      // Bytes past the shorter pattern would be ANDed with zero, so cutting them off loses no set
      // bit.
      x.resize(std::min(x.size(), p.size()));
      for (std::size_t i = 0; i < x.size(); i++) x[i] = static_cast<char>(x[i] & p[i]);
      // Samples in the union but outside the intersection hold some of the attributes and not all.
      // With 1000 samples and a limit of 0.001, one such sample is accepted and two are not.
      const double share =
          sampleCount > 0 ? static_cast<double>(popcount(u) - popcount(x)) / static_cast<double>(sampleCount) : 0;
      if (sampleCount > 0 && share > maxPartial) continue;
      seed.ids.insert(seed.ids.end(), cands[k].ids.begin(), cands[k].ids.end());
      taken[k] = true;
      uni = std::move(u);
      inter = std::move(x);
      merged = true;
    }
    if (merged) {
      // Appending broke the ascending order that sortCands relies on. The pattern shrinks to the
      // intersection so that the cell count covers just the samples holding every merged
      // attribute.
      std::sort(seed.ids.begin(), seed.ids.end());
      seed.pat = inter;
      seed.holder = popcount(inter);
    }
    out.push_back(std::move(seed));
  }
  return out;
}

// Builds a schema for the given ids by tallying the kinds of their sampled values and taking the
// most frequent kind for each. An id with no value of a usable kind gets no field, so the schema
// can have fewer fields than ids, or none.
schemaRef buildAdSchemaFor(const std::vector<std::string_view>& samples, const std::vector<std::uint32_t>& ids) {
  const std::set<std::uint32_t> want(ids.begin(), ids.end());
  std::map<std::uint32_t, std::array<std::int64_t, 5>> counts;
  std::map<std::uint32_t, std::vector<std::int64_t>> ints;
  for (std::string_view rec : samples) {
    (void)wire::Ad(rec).ForEach([&](std::uint32_t id, std::string_view node) {
      if (!want.contains(id)) return true;
      const sampledValue v = sampledKind(node);
      counts[id][v.kind]++;
      if (v.kind == kFieldInt) ints[id].push_back(v.i);
      return true;
    });
  }
  std::vector<adField> fields;
  for (const auto& [id, c] : counts) {
    std::uint8_t kind = kFieldNone;
    // The strict comparison gives a tie to the lower-numbered kind. kFieldNone is tallied but is
    // not a contender, so even a few typed values outvote many untyped ones.
    for (std::uint8_t k = kFieldBool; k <= kFieldString; k++) {
      if (c[k] > 0 && (kind == kFieldNone || c[k] > c[kind])) kind = k;
    }
    if (kind == kFieldNone) continue;
    adField f;
    f.id = id;
    f.kind = kind;
    if (kind == kFieldInt) {
      // Just the values sampled as integers take part in the choice of width; values of other
      // kinds under the same id have no say.
      auto [w, u] = chooseIntWidth(ints[id], 0.95);
      f.width = static_cast<std::uint8_t>(w);
      f.isUnsigned = u;
    } else if (kind == kFieldReal) {
      f.width = 8;
    }
    fields.push_back(f);
  }
  return std::make_shared<const adSchema>(layoutSchema(std::move(fields)));
}

// Returns at most o.n groups, heaviest first by the candidates' estimated cells. Attributes in the
// base schema or rejected by o.excluded take no part, and a null base excludes nothing. The
// samples are read once for the bitmaps and again for each group's schema and exact counts.
std::vector<groupSchema> deriveGroupSchemas(const std::vector<std::string_view>& samples, const adSchema* base,
                                            const groupDeriveOptions& o) {
  std::vector<groupSchema> out;
  if (samples.empty() || o.n <= 0) return out;
  // One bit per sample, rounded up: 10 samples need 2 bytes. All bitmaps get this same length, so
  // two strings are equal exactly when the attributes occur in the same samples.
  const std::size_t bytes = (samples.size() + 7) / 8;
  std::map<std::uint32_t, std::string> rows;  // attribute id -> sample bitmap
  for (std::size_t i = 0; i < samples.size(); i++) {
    (void)wire::Ad(samples[i]).ForEach([&](std::uint32_t id, std::string_view) {
      if ((base != nullptr && base->byID(id) >= 0) || (o.excluded && o.excluded(id))) return true;
      std::string& b = rows[id];
      if (b.empty()) b.assign(bytes, '\0');
      // Sample 10 sets bit 2 of byte 1. Setting a bit twice changes nothing, so an attribute
      // repeated within a record counts once.
      b[i / 8] = static_cast<char>(b[i / 8] | (1 << (i % 8)));
      return true;
    });
  }
  std::unordered_map<std::string, std::size_t> byPat;
  std::vector<groupCand> cands;
  for (const auto& [id, pat] : rows) {
    // cands.size() is the index the new candidate is about to take, so the map entry is right only
    // because the push_back follows at once when the pattern is fresh.
    auto [it, fresh] = byPat.emplace(pat, cands.size());
    if (fresh) cands.push_back({{}, popcount(pat), pat});
    cands[it->second].ids.push_back(id);  // ids ascend: rows is ordered
  }
  sortCands(cands);
  const auto topCells = [&](const std::vector<groupCand>& c) {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < c.size() && static_cast<std::int64_t>(i) < o.n; i++) sum += cellsOf(c[i]);
    return sum;
  };
  if (o.jaccard > 0) {
    auto merged = mergeNearPatterns(cands, static_cast<std::int64_t>(samples.size()), o.jaccard, o.maxPartial);
    sortCands(merged);
    // Merging joins attributes but shrinks the holder count to the intersection, so it can lose
    // cells. The merged list replaces the exact patterns only if its best o.n groups cover
    // strictly more.
    if (topCells(merged) > topCells(cands)) cands = std::move(merged);
  }
  if (static_cast<std::int64_t>(cands.size()) > o.n) cands.resize(static_cast<std::size_t>(o.n));
  for (const auto& c : cands) {
    groupSchema g;
    g.schema = buildAdSchemaFor(samples, c.ids);
    // This comes after the cut to o.n, so a group dropped here is not replaced by the next
    // candidate.
    if (g.schema->fields.empty()) continue;
    // Taken from the schema rather than from the candidate, since buildAdSchemaFor may have left
    // ids out. Sorting makes the list independent of the field layout.
    for (const adField& f : g.schema->fields) g.ids.push_back(f.id);
    std::sort(g.ids.begin(), g.ids.end());
    const std::set<std::uint32_t> members(g.ids.begin(), g.ids.end());
    for (std::string_view rec : samples) {
      // A set, so that a repeated attribute cannot make a record look complete. With three
      // members, a record holding two of them is partial, whichever two they are.
      std::set<std::uint32_t> seen;
      (void)wire::Ad(rec).ForEach([&](std::uint32_t id, std::string_view) {
        if (members.contains(id)) seen.insert(id);
        return true;
      });
      if (seen.empty()) {
        g.none++;
      } else if (seen.size() == members.size()) {
        g.in++;
      } else {
        g.partial++;
      }
    }
    // Just records with every member count, so 3 ids held in full by 150 samples give 450 cells.
    g.cells = static_cast<std::int64_t>(g.ids.size()) * g.in;
    out.push_back(std::move(g));
  }
  return out;
}

// True if each past derivation has at least one group similar enough to names, ignoring case.
// Against {a,b}, the names {A,B,C} share 2 of 3, about 0.67, which passes a threshold of 0.5. One
// derivation without a match is enough to fail, while an empty history passes everything.
bool groupRecurs(const std::vector<std::string>& names,
                 const std::vector<std::vector<std::vector<std::string>>>& history, double threshold) {
  if (history.empty()) return true;
  std::set<std::string> a;
  for (const auto& n : names) a.insert(lower(n));
  for (const auto& deriv : history) {
    bool found = false;
    for (const auto& g : deriv) {
      std::set<std::string> b;
      for (const auto& n : g) b.insert(lower(n));
      std::size_t inter = 0;
      for (const auto& n : a) inter += b.contains(n);
      const std::size_t uni = a.size() + b.size() - inter;
      if (uni > 0 && static_cast<double>(inter) / static_cast<double>(uni) >= threshold) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// Gives the same key for the same names in any order or case: {B,a} and {A,b} both yield a, a zero
// byte, then b. The separator keeps {ab,c} apart from {a,bc}.
std::string groupKey(std::vector<std::string> names) {
  for (auto& n : names) n = lower(n);
  std::sort(names.begin(), names.end());
  std::string out;
  for (std::size_t i = 0; i < names.size(); i++) {
    if (i > 0) out.push_back('\0');
    out += names[i];
  }
  return out;
}

// Keys appear in the order they are assigned, because ojson keeps insertion order. An empty
// history or group list is written as null, whereas empty change lists and an absent agreement are
// left out; decodeGroupFile reads null and absent alike for these lists. A new field has to be
// added in both functions to survive the next rewrite of the file.
std::string encodeGroupFile(const groupFile& f) {
  ojson j;
  j["version"] = 1;
  if (f.history.empty()) {
    j["history"] = nullptr;
  } else {
    ojson h = ojson::array();
    for (const auto& d : f.history) {
      ojson e;
      e["unix"] = d.unix;
      e["sampled"] = d.sampled;
      e["baseFields"] = d.baseFields;
      e["baseCells"] = d.baseCells;
      e["totalCells"] = d.totalCells;
      if (d.groups.empty()) {
        e["groups"] = nullptr;
      } else {
        ojson gs = ojson::array();
        for (const auto& g : d.groups) {
          ojson ge;
          ge["attrs"] = namesJSON(g.attrs);
          ge["inFrac"] = g.inFrac;
          ge["noneFrac"] = g.noneFrac;
          ge["partialFrac"] = g.partialFrac;
          ge["cells"] = g.cells;
          ge["cellsFrac"] = g.cellsFrac;
          gs.push_back(std::move(ge));
        }
        e["groups"] = std::move(gs);
      }
      h.push_back(std::move(e));
    }
    j["history"] = std::move(h);
  }
  if (!f.changes.empty()) {
    ojson cs = ojson::array();
    for (const auto& c : f.changes) {
      ojson e;
      e["unix"] = c.unix;
      e["reason"] = c.reason;
      if (!c.added.empty()) e["added"] = c.added;
      if (!c.removed.empty()) e["removed"] = c.removed;
      if (!c.changed.empty()) {
        ojson ds = ojson::array();
        for (const auto& d : c.changed) {
          ojson de;
          de["before"] = namesJSON(d.before);
          de["after"] = namesJSON(d.after);
          if (!d.added.empty()) de["added"] = namesJSON(d.added);
          if (!d.removed.empty()) de["removed"] = namesJSON(d.removed);
          ds.push_back(std::move(de));
        }
        e["changed"] = std::move(ds);
      }
      cs.push_back(std::move(e));
    }
    j["changes"] = std::move(cs);
  }
  if (f.lastAgreement) {
    ojson a;
    a["unix"] = f.lastAgreement->unix;
    a["segments"] = f.lastAgreement->segments;
    if (!f.lastAgreement->groups.empty()) {
      ojson gs = ojson::array();
      for (const auto& [attrs, frac] : f.lastAgreement->groups) {
        ojson ge;
        ge["attrs"] = namesJSON(attrs);
        ge["frac"] = frac;
        gs.push_back(std::move(ge));
      }
      a["groups"] = std::move(gs);
    }
    j["lastAgreement"] = std::move(a);
  }
  return j.dump();
}

// All or nothing: one value of the wrong type anywhere rejects the whole file, so callers don't
// see a half-read history. Missing fields keep their defaults and unknown keys are ignored, but
// those keys are lost when the file is rewritten.
std::optional<groupFile> decodeGroupFile(std::string_view data) {
  // With exceptions off, a syntax error yields a discarded value, which is tested next.
  ojson j = ojson::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto v = j.find("version");
  if (v == j.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1) return std::nullopt;
  groupFile f;
  if (auto h = j.find("history"); h != j.end() && !h->is_null()) {
    if (!h->is_array()) return std::nullopt;
    for (const auto& e : *h) {
      if (!e.is_object()) return std::nullopt;
      groupDerivation d;
      if (!getInt(e, "unix", d.unix) || !getInt(e, "sampled", d.sampled) || !getInt(e, "baseFields", d.baseFields) ||
          !getInt(e, "baseCells", d.baseCells) || !getInt(e, "totalCells", d.totalCells))
        return std::nullopt;
      if (auto gs = e.find("groups"); gs != e.end() && !gs->is_null()) {
        if (!gs->is_array()) return std::nullopt;
        for (const auto& ge : *gs) {
          if (!ge.is_object()) return std::nullopt;
          groupEntry g;
          if (auto a = ge.find("attrs"); a != ge.end() && !getStrings(*a, g.attrs)) return std::nullopt;
          if (!getReal(ge, "inFrac", g.inFrac) || !getReal(ge, "noneFrac", g.noneFrac) ||
              !getReal(ge, "partialFrac", g.partialFrac) || !getInt(ge, "cells", g.cells) ||
              !getReal(ge, "cellsFrac", g.cellsFrac))
            return std::nullopt;
          d.groups.push_back(std::move(g));
        }
      }
      f.history.push_back(std::move(d));
    }
  }
  if (auto cs = j.find("changes"); cs != j.end() && !cs->is_null()) {
    if (!cs->is_array()) return std::nullopt;
    for (const auto& e : *cs) {
      if (!e.is_object()) return std::nullopt;
      groupChange c;
      if (!getInt(e, "unix", c.unix)) return std::nullopt;
      if (auto r = e.find("reason"); r != e.end()) {
        if (!r->is_string()) return std::nullopt;
        c.reason = r->get<std::string>();
      }
      if (!getNameLists(e, "added", c.added) || !getNameLists(e, "removed", c.removed)) return std::nullopt;
      if (auto ds = e.find("changed"); ds != e.end() && !ds->is_null()) {
        if (!ds->is_array()) return std::nullopt;
        for (const auto& de : *ds) {
          if (!de.is_object()) return std::nullopt;
          groupDelta d;
          // The four lists share one rule: absent or null leaves the list empty, and a non-string
          // element rejects the file.
          for (auto [key, dst] : {std::pair{"before", &d.before}, std::pair{"after", &d.after},
                                  std::pair{"added", &d.added}, std::pair{"removed", &d.removed}}) {
            if (auto x = de.find(key); x != de.end() && !getStrings(*x, *dst)) return std::nullopt;
          }
          c.changed.push_back(std::move(d));
        }
      }
      f.changes.push_back(std::move(c));
    }
  }
  if (auto a = j.find("lastAgreement"); a != j.end() && !a->is_null()) {
    if (!a->is_object()) return std::nullopt;
    groupAgreement g;
    if (!getInt(*a, "unix", g.unix) || !getInt(*a, "segments", g.segments)) return std::nullopt;
    if (auto gs = a->find("groups"); gs != a->end() && !gs->is_null()) {
      if (!gs->is_array()) return std::nullopt;
      for (const auto& ge : *gs) {
        if (!ge.is_object()) return std::nullopt;
        std::vector<std::string> attrs;
        double frac = 0;
        if (auto x = ge.find("attrs"); x != ge.end() && !getStrings(*x, attrs)) return std::nullopt;
        if (!getReal(ge, "frac", frac)) return std::nullopt;
        g.groups.emplace_back(std::move(attrs), frac);
      }
    }
    f.lastAgreement = std::move(g);
  }
  return f;
}

// Returns nullopt alike for no directory, no readable data and data that does not decode. It takes
// no lock, which is what lets mutateGroupSchemaFile call it while holding gFileMu.
std::optional<groupFile> readGroupSchemaFile(base::Fs& fs, const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  auto data = base::ReadSmallFile(fs, dir + "/" + std::string(kGroupSchemaFile), kGroupFileMaxBytes);
  if (!data) return std::nullopt;
  return decodeGroupFile(*data);
}

// Read, change and write form one step under gFileMu, so that two callers in this process cannot
// overwrite each other's additions. The callback must not call this function again, because the
// mutex is not recursive. If nothing could be read, change starts from an empty groupFile.
void mutateGroupSchemaFile(base::Fs& fs, const std::string& dir, const std::function<void(groupFile&)>& change) {
  if (dir.empty()) return;
  std::lock_guard l(gFileMu);
  groupFile f = readGroupSchemaFile(fs, dir).value_or(groupFile{});
  change(f);
  (void)base::WriteFileAtomic(fs, dir + "/" + std::string(kGroupSchemaFile), encodeGroupFile(f), 0644);
}

// Pairs each old group, in order, with the most similar new group not yet taken, and reports the
// pair as changed if the similarity is at least 0.5. Unpaired old groups count as removed and
// unpaired new ones as added. For {a,b,c} and {a,b,d} the similarity is 2 / (3 + 3 - 2) = 0.5, so
// this is one change that adds d and removes c. The bool is false when nothing differs.
std::pair<groupChange, bool> diffGroupSets(const std::vector<std::vector<std::string>>& oldSet,
                                           const std::vector<std::vector<std::string>>& newSet, std::int64_t unixNow) {
  groupChange c;
  c.unix = unixNow;
  std::vector<bool> matched(newSet.size(), false);
  const auto contains = [](const std::vector<std::string>& v, const std::string& n) {
    return std::find(v.begin(), v.end(), n) != v.end();
  };
  for (const auto& o : oldSet) {
    double best = 0;
    std::optional<std::size_t> partner;
    for (std::size_t k = 0; k < newSet.size(); k++) {
      if (matched[k]) continue;
      const auto& n = newSet[k];
      std::size_t common = 0;
      for (const auto& x : n) common += contains(o, x);
      // Two empty lists would divide zero by zero, so they are defined as equal.
      const double sim = o.empty() && n.empty()
                             ? 1.0
                             : static_cast<double>(common) / static_cast<double>(o.size() + n.size() - common);
      if (sim > best) {
        best = sim;
        partner = k;
      }
    }
    if (partner && best >= 0.5) {
      matched[*partner] = true;
      const auto& n = newSet[*partner];
      // The comparison depends on order, so both sides should come in the same order; groupNames
      // sorts its result for this.
      if (n == o) continue;
      groupDelta d;
      d.before = o;
      d.after = n;
      for (const auto& x : n) {
        if (!contains(o, x)) d.added.push_back(x);
      }
      for (const auto& x : o) {
        if (!contains(n, x)) d.removed.push_back(x);
      }
      c.changed.push_back(std::move(d));
    } else {
      c.removed.push_back(o);
    }
  }
  for (std::size_t k = 0; k < newSet.size(); k++) {
    if (!matched[k]) c.added.push_back(newSet[k]);
  }
  const bool changed = !c.added.empty() || !c.removed.empty() || !c.changed.empty();
  return {std::move(c), changed};
}

// Yields text such as "reason: +1 group(s), -0, ~2 changed", then cell and partial percentages for
// each added group that the last derivation lists with exactly the same attributes. Removed and
// changed groups appear only as counts, and a null last leaves just the counts.
std::string explainGroupChange(std::string_view reason, const groupDerivation* last, const groupChange& c) {
  std::string out =
      fmt::format("{}: +{} group(s), -{}, ~{} changed", reason, c.added.size(), c.removed.size(), c.changed.size());
  for (const auto& a : c.added) {
    if (last == nullptr) break;
    for (const auto& e : last->groups) {
      if (e.attrs != a) continue;
      out += fmt::format("; +{{{}}} {:.1f}% cells, {:.2f}% partial", fmt::join(a, ","), e.cellsFrac * 100,
                         e.partialFrac * 100);
      break;
    }
  }
  return out;
}

// The two empty outcomes differ. A count below 2 returns an empty list, which groupRecurs accepts
// for any group; too few stored derivations return nullopt, which makes groupSchemasFor admit
// none. Otherwise the newest count derivations come back, oldest first: with 5 stored and a count
// of 3, the last three.
std::optional<std::vector<std::vector<std::vector<std::string>>>> retainedGroupSets(const std::optional<groupFile>& f,
                                                                                    std::int64_t count) {
  std::vector<std::vector<std::vector<std::string>>> out;
  if (count < 2) return out;
  if (!f || static_cast<std::int64_t>(f->history.size()) < count) return std::nullopt;
  for (auto it = f->history.end() - count; it != f->history.end(); ++it) {
    std::vector<std::vector<std::string>> d;
    for (const auto& g : it->groups) d.push_back(g.attrs);
    out.push_back(std::move(d));
  }
  return out;
}

// Takes recent records and converts them to the interned form that the derivation reads. Records
// that fail to convert are skipped, so the result may be shorter than n or empty. A zero or
// negative n means the default size.
std::vector<std::string> schemaSamples(Collection& c, std::int64_t n) {
  RecordSamples raw = c.CollectSamplesRecent(n > 0 ? n : kSchemaSamplesDefault, kSchemaSampleBytes, 0);
  std::vector<std::string> out;
  out.reserve(raw.size());
  std::string buf;
  for (std::size_t i = 0; i < raw.size(); i++) {
    buf.clear();
    if (auto in = c.recordToInternedDict(nullptr, buf, raw[i])) out.emplace_back(*in);
  }
  return out;
}

// Ids without a known name are excluded as well, since the encryption rule can be asked only by
// name.
bool schemaExcludes(const Collection& c, std::uint32_t id) {
  auto [name, known] = c.internTable().Name(id);
  return !known || c.shouldEncrypt(name);
}

// The returned function refers to c, so the collection must outlive it. Copies of the function
// share one computer through the shared_ptr.
std::function<sampledValue(std::string_view, std::uint32_t)> computedKindOf(const Collection& c) {
  // One computer per derivation, so its analysis cache serves every sample.
  auto comp = std::make_shared<cellComputer>(&c.internTable(),
                                             [&c](std::string_view n) { return c.shouldEncrypt(n); });
  return [comp](std::string_view rec, std::uint32_t id) {
    sampledValue v;
    auto k = comp->computedKind(rec, id);
    if (!k) return v;
    v.kind = k->first;
    // Only integers carry their value along, as that is what the choice of integer width needs;
    // for other kinds the kind is enough.
    if (v.kind == kFieldInt) {
      if (auto lit = wire::LiteralValue(k->second)) v.i = lit->Int;
    }
    return v;
  };
}

// Sorted by name, so lists of the same attributes compare equal whatever order their ids have. Ids
// without a known name are dropped, so the result can be shorter than ids.
std::vector<std::string> groupNames(const Collection& c, const std::vector<std::uint32_t>& ids) {
  std::vector<std::string> out;
  for (std::uint32_t id : ids) {
    auto [name, known] = c.internTable().Name(id);
    if (known) out.emplace_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

std::vector<std::vector<std::string>> attrLists(const Collection& c, const std::vector<colGroup>& groups) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : groups) out.push_back(groupNames(c, g.ids));
  return out;
}

std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Resolves the configured thresholds to their effective values. The excluded callback refers to c,
// so the options must not outlive the collection.
groupDeriveOptions deriveOptions(const Collection& c, std::int64_t n) {
  groupDeriveOptions o;
  o.n = n;
  o.jaccard = groupJaccardOf(c.groupOptions().jaccard);
  o.maxPartial = groupMaxPartialOf(c.groupOptions().maxPartial);
  o.excluded = [&c](std::uint32_t id) { return schemaExcludes(c, id); };
  return o;
}

}  // namespace

// Derives groups from fresh samples and keeps those that recur in the stored derivations. It only
// reads that history; GroupSchemasReport is what adds to it, so with the default stability of 3 no
// group is admitted until three reports have been stored.
std::vector<colGroup> groupSchemasFor(Collection& c, const adSchema& base) {
  const std::int64_t n = groupCountOf(c.groupOptions().count);
  if (n == 0) return {};
  const std::vector<std::string> recs = schemaSamples(c, kSchemaSamplesDefault);
  if (recs.empty()) return {};
  std::optional<groupFile> file;
  // Without a store there is no file, so groups can pass only if the stability setting asks for no
  // history.
  if (c.storeFs() != nullptr) file = readGroupSchemaFile(*c.storeFs(), c.storeDir());
  auto history = retainedGroupSets(file, groupStabilityOf(c.groupOptions().stability));
  if (!history) return {};
  // These are views into recs, which must stay alive and unchanged until the derivation is done.
  const std::vector<std::string_view> samples(recs.begin(), recs.end());
  std::vector<colGroup> out;
  for (auto& g : deriveGroupSchemas(samples, &base, deriveOptions(c, n))) {
    if (g.schema->fields.empty() || !groupRecurs(groupNames(c, g.ids), *history, 0.5)) continue;
    colGroup cg;
    cg.schema = std::move(g.schema);
    cg.ids = std::move(g.ids);
    out.push_back(std::move(cg));
  }
  return out;
}

// Logs the difference between two group sets and writes nothing when they are equal or the
// collection has no store.
void recordGroupChange(Collection& c, const std::vector<colGroup>& old, const std::vector<colGroup>& now,
                       std::string_view reason) {
  if (c.storeDir().empty() || c.storeFs() == nullptr) return;
  auto [change, changed] = diffGroupSets(attrLists(c, old), attrLists(c, now), nowUnix());
  if (!changed) return;
  mutateGroupSchemaFile(*c.storeFs(), c.storeDir(), [&](groupFile& f) {
    // Built inside the callback because it quotes the latest derivation, which must come from the
    // same read of the file that the change is added to.
    change.reason = explainGroupChange(reason, f.history.empty() ? nullptr : &f.history.back(), change);
    f.changes.push_back(change);
    // Drops the oldest entries, so the log stays bounded.
    if (f.changes.size() > kGroupChangesKept)
      f.changes.erase(f.changes.begin(), f.changes.end() - static_cast<std::ptrdiff_t>(kGroupChangesKept));
  });
}

// Ignores the order of groups and the case of names. The sizes are compared first because the sets
// below would collapse duplicate keys.
bool sameGroupSet(const Collection& c, const std::vector<colGroup>& a, const std::vector<colGroup>& b) {
  if (a.size() != b.size()) return false;
  std::set<std::string> ka, kb;
  for (const auto& names : attrLists(c, a)) ka.insert(groupKey(names));
  for (const auto& names : attrLists(c, b)) kb.insert(groupKey(names));
  return ka == kb;
}

// Derives groups, measures them against the samples and appends the result to the stored history.
// Each call with samples and a store therefore also counts as one derivation towards the stability
// test in groupSchemasFor. Without samples it returns a default derivation and records nothing.
groupDerivation GroupSchemasReport(Collection& c, std::int64_t n, std::int64_t maxGroups) {
  groupDerivation d;
  const std::vector<std::string> recs = schemaSamples(c, n);
  if (recs.empty()) return d;
  const std::vector<std::string_view> samples(recs.begin(), recs.end());
  schemaRef base;
  // Prefers the base schema currently in use, so that the groups complement it; one is built from
  // the samples only if there is none.
  if (auto st = c.schemaScanNow(); st != nullptr && st->schema != nullptr) {
    base = st->schema;
  } else {
    baseSchemaOptions bo;
    bo.excluded = [&c](std::uint32_t id) { return schemaExcludes(c, id); };
    bo.computedKind = computedKindOf(c);
    base = buildAdSchemaReport(samples, bo);
  }
  // A maxGroups of zero or less means 4 here; the collection's configured count is not consulted.
  const auto groups = deriveGroupSchemas(samples, base.get(), deriveOptions(c, maxGroups > 0 ? maxGroups : 4));
  d.unix = nowUnix();
  d.sampled = static_cast<std::int64_t>(samples.size());
  d.baseFields = static_cast<std::int64_t>(base->fields.size());
  for (std::string_view rec : samples) {
    (void)wire::Ad(rec).ForEach([&](std::uint32_t id, std::string_view) {
      // Counts every attribute occurrence, excluded ones too, so the cell shares are relative to
      // all sampled data.
      d.totalCells++;
      if (base->byID(id) >= 0) d.baseCells++;
      return true;
    });
  }
  // Cannot be zero, as empty samples returned early. With 200 samples, 150 full, 30 without and 20
  // partial give 0.75, 0.15 and 0.10.
  const double sampled = static_cast<double>(d.sampled);
  for (const auto& g : groups) {
    groupEntry e;
    e.attrs = groupNames(c, g.ids);
    e.inFrac = static_cast<double>(g.in) / sampled;
    e.noneFrac = static_cast<double>(g.none) / sampled;
    e.partialFrac = static_cast<double>(g.partial) / sampled;
    e.cells = g.cells;
    e.cellsFrac = d.totalCells > 0 ? static_cast<double>(g.cells) / static_cast<double>(d.totalCells) : 0;
    d.groups.push_back(std::move(e));
  }
  if (c.storeFs() != nullptr) {
    mutateGroupSchemaFile(*c.storeFs(), c.storeDir(), [&](groupFile& f) {
      f.history.push_back(d);
      if (f.history.size() > kGroupHistoryKept)
        f.history.erase(f.history.begin(), f.history.end() - static_cast<std::ptrdiff_t>(kGroupHistoryKept));
    });
  }
  return d;
}

namespace {

// A group's names in the order given, each followed by a zero byte; unlike
// groupKey it keeps their case.
std::string attrListKey(const std::vector<std::string>& names) {
  std::string k;
  for (const auto& n : names) {
    k += n;
    k.push_back('\0');
  }
  return k;
}

}  // namespace

// Walks the frames of one window from its start and returns up to n records in interned form.
// Frames that yield no record are passed over and do not count towards n.
std::vector<std::string> windowSamples(Collection& c, const SegWindow& w, std::int64_t n) {
  std::vector<std::string> out;
  if (n <= 0) return out;
  // Clamped so that a used length beyond the mapped data cannot lead to reads past its end.
  const std::uint64_t used = std::min<std::uint64_t>(w.used, w.data.size());
  std::string scratch, buf;
  std::uint64_t off = 0;
  while (off < used && static_cast<std::int64_t>(out.size()) < n) {
    if (w.dmg != nullptr) {
      if (auto [end, in] = w.dmg->find(static_cast<std::uint32_t>(off)); in) {
        // A range that does not end past off would repeat this step for good, so the walk stops.
        if (end <= off) break;
        off = end;
        continue;
      }
    }
    // The whole header must fit before its length and flags are read.
    if (off + kFrameHeader > used) break;
    const std::uint32_t len = LoadU32(w.data.data() + off + kOffFrameLen);
    // A zero length would leave off where it is, so it ends the walk.
    if (len == 0) break;
    const std::uint32_t flags = LoadU32(w.data.data() + off + kOffFlags);
    // A frame with the top flag bit set gives no sample, but its length still moves the walk on.
    if ((flags & 0x80000000u) == 0) {
      if (auto rec = c.wireAt(~std::uint64_t{0}, scratch, false, w, static_cast<std::uint32_t>(off))) {
        buf.clear();
        if (auto in = c.recordToInternedDict(nullptr, buf, *rec)) out.emplace_back(*in);
      }
    }
    off += len;
  }
  return out;
}

// Compares the oldest and newest derivations still stored. If the first had {a,b} and {c,d} and
// the last has {a,b} and {c,d,e}, 1 of 2 is retained, because a group must match exactly. The
// highest partial share is taken from the last derivation alone. Without a store or history the
// report keeps its defaults.
groupDriftReport GroupSchemaDriftReport(const Collection& c) {
  groupDriftReport r;
  if (c.storeDir().empty() || c.storeFs() == nullptr) return r;
  auto f = readGroupSchemaFile(*c.storeFs(), c.storeDir());
  if (!f || f->history.empty()) return r;
  r.derivations = static_cast<std::int64_t>(f->history.size());
  r.committedChanges = static_cast<std::int64_t>(f->changes.size());
  const groupDerivation& first = f->history.front();
  const groupDerivation& last = f->history.back();
  r.firstUnix = first.unix;
  r.lastUnix = last.unix;
  std::set<std::string> lastKeys;
  for (const auto& g : last.groups) {
    r.maxPartialFrac = std::max(r.maxPartialFrac, g.partialFrac);
    lastKeys.insert(attrListKey(g.attrs));
  }
  r.ofFirst = static_cast<std::int64_t>(first.groups.size());
  for (const auto& g : first.groups) r.retained += lastKeys.contains(attrListKey(g.attrs)) ? 1 : 0;
  return r;
}

// Derives table-wide groups, then repeats the derivation on each segment window and reports the
// share of windows where exactly the same group appears: found in 3 of 4 gives 0.75. The first
// step goes through GroupSchemasReport and so also appends to the stored history.
groupAgreementReport GroupSchemaAgreementReport(Collection& c, std::int64_t n, std::int64_t maxGroups) {
  groupAgreementReport r;
  if (maxGroups < 1) maxGroups = 4;
  const groupDerivation d = GroupSchemasReport(c, n, maxGroups);
  if (d.groups.empty()) return r;
  // keys, counts, perGroup and d.groups share one index, and the loops below depend on that.
  std::vector<std::string> keys;
  for (const auto& g : d.groups) keys.push_back(attrListKey(g.attrs));
  std::vector<std::int64_t> counts(keys.size(), 0);
  std::int64_t measured = 0;
  baseSchemaOptions bo;
  bo.excluded = [&c](std::uint32_t id) { return schemaExcludes(c, id); };
  bo.computedKind = computedKindOf(c);
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    // The shard's windows stay pinned only while it is measured.
    const Shard::Snapshot snap = c.shard(i).snapshot();
    for (const SegWindow& w : snap.windows) {
      const std::vector<std::string> recs = windowSamples(c, w, n);
      // Windows without usable records are left out of the divisor, so they do not lower the
      // agreement.
      if (recs.empty()) continue;
      const std::vector<std::string_view> samples(recs.begin(), recs.end());
      // The segment's own base schema: attributes that are base fields of
      // the table but not of this segment may form groups here.
      const schemaRef base = buildAdSchemaReport(samples, bo);
      std::set<std::string> have;
      for (const auto& g : deriveGroupSchemas(samples, base.get(), deriveOptions(c, maxGroups)))
        have.insert(attrListKey(groupNames(c, g.ids)));
      for (std::size_t j = 0; j < keys.size(); j++) counts[j] += have.contains(keys[j]) ? 1 : 0;
      measured++;
    }
  }
  // Guards the division below and leaves any stored agreement untouched when no window could be
  // measured.
  if (measured == 0) return r;
  r.segments = measured;
  for (std::int64_t k : counts) r.perGroup.push_back(static_cast<double>(k) / static_cast<double>(measured));
  if (c.storeFs() != nullptr) {
    groupAgreement a;
    a.unix = nowUnix();
    a.segments = measured;
    for (std::size_t j = 0; j < d.groups.size(); j++) a.groups.emplace_back(d.groups[j].attrs, r.perGroup[j]);
    // Replaces the previous agreement; unlike derivations and changes, only the latest is kept.
    mutateGroupSchemaFile(*c.storeFs(), c.storeDir(), [&](groupFile& f) { f.lastAgreement = a; });
  }
  return r;
}

}  // namespace rovel::collections
