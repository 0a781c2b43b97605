// Rewriting an encoded record from one key form into the other directly on its
// bytes: interned ids become inline names, or inline names become ids, while every
// literal, operator and structural byte is copied unchanged. No syntax tree is
// built. Sealed values are carried still sealed, opened into plaintext, or opened,
// rewritten and sealed again, as each entry point says; inline-to-interned
// rewriting refuses them.
//
// Every entry point appends to `dst`, checks every byte of its input, bounds its
// walk by the nesting limit, and on failure leaves `dst` exactly as it was. The
// functions keep no state between calls and may run on many threads at once; the
// resolver, interner, keep predicate and Sealer run on the caller's thread. A
// SubsetScratch serves one call at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/fn_ref.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::wire {

class Sealer;

// Caller-owned working space of the transcoding and subset transforms, reused
// across calls. plainBuf is wiped after every use.
struct SubsetScratch {
  std::vector<uint32_t> hot;
  std::vector<int64_t> copied;
  std::string nameBuf;
  std::string plainBuf;
};

// Decides per attribute whether it is written; sees the name and the value node
// as stored in the source (a sealed node itself, not its plaintext).
using KeepFn = FnRef<bool(std::string_view name, std::string_view node)>;

// Interned-names record to inline-names record; sealed values are carried byte for
// byte and FlagDelta is kept. False for anything malformed or unresolvable.
[[nodiscard]] bool AppendInlineFromInternedUnopened(std::string& dst, std::string_view src,
                                                    const Resolver* resolve);

struct ResealResult {
  int64_t resealed = 0;  // sealed values opened and sealed again (so far, on error)
  base::Status err;
};
// Interned-names record to inline-names record with the attributes keep accepts
// (all when keep is empty); every sealed value is opened, rewritten to inline form
// and sealed again through `sealer`. Errors pass Is for ErrMalformed or for
// ErrSealFailed.
[[nodiscard]] ResealResult AppendAdInlineFromInternedResealedErr(std::string& dst,
                                                                 std::string_view src,
                                                                 const Resolver* resolve,
                                                                 KeepFn keep,
                                                                 SubsetScratch& scratch,
                                                                 const Sealer* sealer);

// Inline-names record to interned-names record through `table`, with a hot table
// listing the entries whose id is in `hot` (may be null). False on any id form,
// sealed value or malformation.
[[nodiscard]] bool AppendInternedFromInline(std::string& dst, std::string_view src,
                                            InternTable& table, const HotIDSet* hot);
// As AppendInternedFromInline through any interner, without a hot table; a name
// the interner refuses fails the call.
[[nodiscard]] bool AppendInternedFromInlineWith(std::string& dst, std::string_view src,
                                                NameInterner& interner);

namespace internal {

// The interned-to-inline rewrite with a keep predicate and a sealed-value policy,
// shared with the subset of a record of either key form. `src` must be an
// interned-names record whose header has been checked. With reseal, sealed values
// are sealed again; without, they are opened into inline plaintext or left out
// when they do not open. Returns the number resealed.
[[nodiscard]] base::Result<int64_t> AppendSubsetInlineFromInterned(
    std::string& dst, std::string_view src, const Resolver* resolve, KeepFn keep,
    const Sealer* sealer, bool reseal, SubsetScratch& scratch);

// Writes n over the five-byte count placeholder at dst[at]: a padded uvarint.
void PatchUvarint5(std::string& dst, size_t at, uint64_t n);
inline constexpr std::string_view kCountPlaceholder{"\x80\x80\x80\x80\x00", 5};

}  // namespace internal

}  // namespace rovel::wire
