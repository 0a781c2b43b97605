// Records that are not the stored one, built straight from encoded bytes: the
// attributes a projection asks for (a subset), those together with everything
// their values reference (a subset closed over references), and the current state
// of a base record with delta or patch records applied (a merge). Entries are
// copied as byte runs; every output is an inline-names record (flags exactly
// FlagInlineNames) with an empty hot table and a padded five-byte count.
//
// Every operation appends to `dst`, checks every byte it reads, and reports
// failure as false, leaving `dst` exactly as it was. A subset never holds a sealed
// value: each is opened through the Sealer or left out; a merge copies sealed
// values as bytes. The operations keep no state between calls and may run on many
// threads at once; the callbacks run on the caller's thread. A scratch serves one
// call at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/wire/fn_ref.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/transcode.h"

namespace rovel::wire {

class Sealer;

// Whether an attribute belongs to a closed subset, given its name, NameHash32Bytes
// of the name, and its stored value node.
using WantFn = FnRef<bool(std::string_view name, uint32_t hash, std::string_view node)>;
// Told every plain value written; records the names it references and answers
// whether the wanted set grew.
using NoteFn = FnRef<bool(std::string_view node)>;
// How many wanted attributes have not been met yet.
using PendingFn = FnRef<int64_t()>;

// The attributes of an inline-names record that keep accepts (all when empty).
[[nodiscard]] bool AppendAdSubsetInline(std::string& dst, std::string_view src, KeepFn keep,
                                        const Sealer* sealer);
// The same with sealed values copied as stored, never opened: for records
// that are stored again (the remnants of a columnar rewrite).
[[nodiscard]] bool AppendAdSubsetInlineStored(std::string& dst, std::string_view src, KeepFn keep);
// The same subset with the source's hot entries first; `wanted` is how many
// attributes keep accepts when all are present, so a projection of hot attributes
// stops after the hot entries.
[[nodiscard]] bool AppendAdSubsetInlineHotFirst(std::string& dst, std::string_view src, KeepFn keep,
                                                int64_t wanted, SubsetScratch& scratch,
                                                const Sealer* sealer);
// The subset closed over references (see WantFn, NoteFn, PendingFn); passes over
// the body repeat while note reports growth. References inside sealed values do
// not widen the subset.
[[nodiscard]] bool AppendAdSubsetInlineRefs(std::string& dst, std::string_view src, WantFn want,
                                            NoteFn note, PendingFn pending, int64_t wanted,
                                            const Sealer* sealer, SubsetScratch& scratch);
// The subset of a record of either key form as an inline-names record; ids go
// through `resolve` for an interned-names source.
[[nodiscard]] bool AppendAdSubsetInlineFromInterned(std::string& dst, std::string_view src,
                                                    const Resolver* resolve, KeepFn keep,
                                                    SubsetScratch& scratch, const Sealer* sealer);

// Working lists of a merge, parallel by index: a name met in the updates, the
// update entry (key and value) that last set it, that entry's value node, and
// whether the merge has placed it. The views point into the update records, which
// must not change until the merge returns.
struct MergeScratch {
  std::vector<std::string_view> names;
  std::vector<std::string_view> ents;
  std::vector<std::string_view> nodes;
  std::vector<bool> used;

  void Reset();
  // Reset, after overwriting the whole capacity so that no view into record bytes
  // survives; call before pooling the scratch.
  void Release();
  // The first index whose name matches with ASCII letters folded, or -1.
  int64_t find(std::string_view name) const;
  void set(std::string_view name, std::string_view node, std::string_view entry);
};

// The base record with the updates applied in order: updated attributes in place
// with their newest value, then the attributes only the updates hold.
[[nodiscard]] bool AppendAdMergedInline(std::string& dst, std::string_view base,
                                        std::span<const std::string_view> updates,
                                        MergeScratch& scratch);
// As AppendAdMergedInline, with the named attributes removed; a deletion wins over
// every update of the same name.
[[nodiscard]] bool AppendAdPatchedInline(std::string& dst, std::string_view base,
                                         std::span<const std::string_view> updates,
                                         std::span<const std::string_view> deletes,
                                         MergeScratch& scratch);

}  // namespace rovel::wire
