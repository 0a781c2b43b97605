// A table's index definition: which attributes carry a categorical index
// (postings by string or boolean value), which a numeric value index, which
// composite indexes exist, which attributes are indexed only as composite
// components, which index names are dotted paths into nested records, and
// which indexes automatic tuning made. It maps names to the 32-bit attribute
// ids under which postings are kept, finds an indexed attribute's value node in
// an encoded record, and carries the 64-bit generation signature `gen` that
// every segment index records. The signature is stored in sidecar files, so
// its algorithm is an on-disk contract.
//
// Two id forms: interned (ids of the store's InternTable) and inline (the
// 32-bit FNV-1a hash of the lower-cased name, for stores whose records carry
// names inline; the definition then keeps its own name maps).
//
// A published definition never changes: a change clones it, changes the
// clone, recomputes `gen` and swaps the store's pointer by compare-and-swap.
// Any number of threads may read a published definition without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace rovel::wire {
class InternTable;
}

namespace rovel::collections {

// The attribute-name dictionary of one segment, as the value lookups need it:
// the dictionary id of a name, letter case ignored.
class nameDict {
 public:
  virtual ~nameDict() = default;
  virtual std::optional<std::uint32_t> idOf(std::string_view name) const = 0;
};

// The components of a dotted index name (at least two) and, interned, the id
// of each; the lists are shared between clones and never changed.
struct attrPath {
  std::shared_ptr<const std::vector<std::string>> comps;
  std::shared_ptr<const std::vector<std::uint32_t>> ids;
};

struct compositeSpec {
  std::vector<std::uint32_t> ids;
  std::vector<bool> cats;  // per component: categorical (true) or value
  std::string key;         // ids as consecutive u32 little-endian values
  std::vector<std::string> names;
  bool isAuto = false;
};

// A text index: its key (lower-cased names sorted and joined with "+", or
// "*" for every string attribute), names as first spelled and their ids.
struct textSpec {
  std::string key;
  bool all = false;
  std::vector<std::string> names;
  std::vector<std::uint32_t> ids;
};

// A refused composite name list.
struct CompositeRefusal {
  std::vector<std::string> Attrs;
  std::string Reason;
  std::string Attr;
  // "a+b: reason" and, when Attr is set, " " Attr.
  std::string String() const;
  bool operator==(const CompositeRefusal&) const = default;
};

// Where an indexed attribute's value lies in a record.
enum class nodeState : std::uint8_t { absent = 0, found = 1, notIndexable = 2 };

// The 32-bit FNV-1a hash of the name with ASCII letters folded to lower case.
std::uint32_t fnv32Lower(std::string_view name);

// A name split at its points, or empty for a plain name (no point, or an empty
// part: two points in a row, a leading or a trailing point).
std::vector<std::string> splitAttrPath(std::string_view name);

// Whether the store seals a named attribute's values at rest. A value
// written before its name was sealed is still plain; its tokens must not
// reach postings (and so a sidecar) all the same.
class sealedNames {
 public:
  virtual ~sealedNames() = default;
  virtual bool sealedName(std::string_view name) const = 0;
};

class indexSpec {
 public:
  std::uint64_t gen = 0;
  std::vector<std::uint32_t> catIDs;
  std::vector<std::uint32_t> valIDs;
  absl::flat_hash_set<std::uint32_t> cat;
  absl::flat_hash_set<std::uint32_t> val;
  bool inlineIDs = false;
  absl::flat_hash_map<std::uint32_t, std::string> names;     // inline: name as first given
  absl::flat_hash_map<std::string, std::uint32_t> nameToID;  // inline: lower-cased name
  absl::flat_hash_set<std::uint32_t> autoIDs;
  std::vector<compositeSpec> comps;  // sorted by key
  absl::flat_hash_map<std::uint32_t, bool> compOnly;  // true: categorical component
  std::vector<std::uint32_t> compOnlyIDs;
  absl::flat_hash_map<std::uint32_t, attrPath> paths;
  std::vector<textSpec> texts;  // sorted by key
  // The store's intern table, which the every-attribute text index reads
  // names through; null for inline definitions. Lives as long as the store.
  const wire::InternTable* textIntern = nullptr;
  // The store's sealed names for text postings; null: no name is sealed.
  // Lives as long as the store.
  const sealedNames* textSealed = nullptr;

  // Registers component-only attributes; recomputes gen.
  void setComponentAttrs(wire::InternTable* intern, const std::vector<std::string>& catNames,
                         const std::vector<std::string>& valNames);
  // Replaces comps (unless nameLists is empty) and recomputes gen; the refused
  // lists in input order.
  std::vector<CompositeRefusal> setComposites(wire::InternTable* intern,
                                              const std::vector<std::vector<std::string>>& nameLists,
                                              bool isAuto);
  // The composites of the lists that resolve, sorted by key, and the refusals.
  std::pair<std::vector<compositeSpec>, std::vector<CompositeRefusal>> newCompositeSpecs(
      wire::InternTable* intern, const std::vector<std::vector<std::string>>& nameLists,
      bool isAuto) const;
  // Keeps the composites whose components still resolve with their recorded
  // kinds; gen is left to the caller.
  void pruneComposites();

  // The id of an index name, created when needed, with its path shape
  // registered; none when the inline hash collides or the shape conflicts.
  std::optional<std::uint32_t> indexID(wire::InternTable* intern, std::string_view name);
  std::optional<std::uint32_t> inlineID(std::string_view name);
  // Never creates anything.
  std::optional<std::uint32_t> resolveID(const wire::InternTable* intern, std::string_view name) const;
  // Resolves and has a categorical or value index.
  std::optional<std::uint32_t> resolveIndexed(const wire::InternTable* intern,
                                              std::string_view name) const;
  struct component {
    std::uint32_t id = 0;
    bool cat = false;
  };
  // A composite component: categorical when the id has a categorical index, a
  // value component with a value index, else its component-only kind.
  std::optional<component> resolveComponent(const wire::InternTable* intern,
                                            std::string_view name) const;
  bool isAutoName(const wire::InternTable* intern, std::string_view name) const;
  // Whether a composite covers exactly this set of ids (order and kinds aside).
  bool coversTupleIDs(const std::vector<std::uint32_t>& ids) const;

  // The value node of indexed attribute id in an encoded record, a view of its
  // bytes. dict: the segment's attribute-name dictionary or null; it is
  // consulted only in the inline form, the one form whose segments carry
  // dictionaries.
  std::pair<std::string_view, nodeState> indexNode(std::string_view record, std::uint32_t id,
                                                   const nameDict* dict) const;

  std::uint64_t signature() const;
  // A copy that may be changed; shares only the immutable inner lists.
  indexSpec clone() const { return *this; }
  bool equalIDs(const indexSpec& o) const;
  // Any categorical, value, composite or text index.
  bool any() const { return !catIDs.empty() || !valIDs.empty() || !comps.empty() || !texts.empty(); }

 private:
  bool setShape(std::uint32_t id, const std::vector<std::string>* parts,
                std::shared_ptr<const std::vector<std::uint32_t>> partIDs);
  std::pair<std::string_view, nodeState> componentNode(std::string_view record, std::uint32_t id,
                                                       std::string_view name,
                                                       const nameDict* dict) const;
  std::optional<std::string_view> directNode(std::string_view record, std::uint32_t id,
                                             const nameDict* dict) const;
  friend indexSpec newIndexSpec(wire::InternTable*, const std::vector<std::string>&,
                                const std::vector<std::string>&);
  friend indexSpec newInlineIndexSpec(const std::vector<std::string>&,
                                      const std::vector<std::string>&);
};

using IndexSpecPtr = std::shared_ptr<const indexSpec>;

// An interned definition: each categorical name, then each value name (an
// attribute in both lists gets both kinds).
indexSpec newIndexSpec(wire::InternTable* intern, const std::vector<std::string>& catNames,
                       const std::vector<std::string>& valNames);
// An inline definition; an attribute in both lists is categorical only.
indexSpec newInlineIndexSpec(const std::vector<std::string>& catNames,
                             const std::vector<std::string>& valNames);

// The composite key of ids: consecutive u32 little-endian values.
std::string compositeKey(const std::vector<std::uint32_t>& ids);

}  // namespace rovel::collections
