// Pieces of the columnar concatenation of a merge run (concat.cc): one parsed
// source, the key-space operations that bring the sources into one key space
// (concat_keys.cc) and the record bodies of the output. Everything here
// works on freshly parsed columnar forms and new buffers; the live segments
// never change. Every reader of stored bytes is bounded by the bytes it was
// given and fails rather than trusts a length.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/segment_ct.h"
#include "rovel/collections/shard/segment_sidecars.h"
#include "rovel/collections/store/collection.h"

namespace rovel::wire {
class InternTable;
}

namespace rovel::collections {

class Collection;
class Codec;
class segDictHandle;
struct segProfile;

// The caches of bodies and transcodings stop growing at this many entries.
inline constexpr std::size_t kConcatCacheEntries = 16384;

// One source of a concatenation, parsed afresh from its payload record.
struct colMergeSource {
  std::shared_ptr<Segment> seg;
  colSegment cs;                       // may be changed (re-keyed, remaps replaced)
  std::vector<std::uint32_t> offs;     // record frame offsets, frame order
  std::vector<std::string> dict;       // its dictionary's names in id order
  bool hasDict = false;                // it carries a dictionary record
  const Codec* codec = nullptr;        // its body codec
  bool transcode = false;              // bodies and cold tails move into the merged key space
};

// One output body: the stored bytes and their record-header flag bits.
struct colMergeBody {
  std::string b;
  std::uint32_t flag = 0;
};

// A stored id of a source to its name; nullopt when the id is unknown.
using storedNameFn = std::function<std::optional<std::string>(std::uint32_t id)>;
// A stored id to its id in the target key space; nullopt fails the re-keying.
using renameFn = std::function<std::optional<std::uint32_t>(std::uint32_t id)>;

// Stores bodies with the output codec, each distinct body once.
class bodyCompressor {
 public:
  bodyCompressor(const Codec* codec, bool allowRaw) : codec_(codec), allowRaw_(allowRaw) {}
  colMergeBody store(std::string_view body);
  std::size_t cached() const { return cache_.size(); }
  std::size_t stored() const { return stored_; }  // bodies actually compressed

 private:
  const Codec* codec_;
  bool allowRaw_;
  std::size_t stored_ = 0;
  std::unordered_map<std::string, colMergeBody> cache_;
};

// Decompresses the bodies of one source's frames, each distinct stored body once.
class bodyDecompressor {
 public:
  explicit bodyDecompressor(const Segment& seg, const Codec* codec) : seg_(seg), codec_(codec) {}
  // The decompressed body of the record frame at off; nullopt when it has no
  // bytes or does not decompress.
  std::optional<std::string> raw(std::uint32_t off);
  std::size_t cached() const { return cache_.size(); }
  std::size_t decoded() const { return decoded_; }

 private:
  const Segment& seg_;
  const Codec* codec_;
  std::size_t decoded_ = 0;
  std::unordered_map<std::string, std::string> cache_;
};

// ---- key spaces (concat_keys.cc) ----
// The source's key space: its dictionary, nothing to rename (a dictionary-keyed
// payload without cold data), or the intern table through the first block remap.
// None when it has no key space.
std::optional<storedNameFn> storedName(const colMergeSource& src, const wire::InternTable& intern);
// Re-keys one decompressed cold stream of rows rows whose offsets are offs
// (rows + 1 entries): the new stream and offsets, or nullopt.
std::optional<std::pair<std::string, std::vector<std::uint32_t>>> rekeyColdStream(
    std::string_view cold, const std::vector<std::uint32_t>& offs, const renameFn& rename);
// Re-keys the cold tail of every block and group block of cs.
bool rekeyColdTails(colSegment& cs, const renameFn& rename);
// Whether every block remap of the sources gives each stored id one name and
// each name (ignoring case) one stored id.
bool globalRemapsAgree(const wire::InternTable& intern, const std::vector<colMergeSource>& sources);
// The base dictionary of the sources' dictionaries: the longest chain of
// prefixes from the first source with one.
std::vector<std::string> chooseBaseDict(const std::vector<const std::vector<std::string>*>& dicts);
bool isPrefixOf(const std::vector<std::string>& a, const std::vector<std::string>& b);

// ---- record bodies (concat_keys.cc) ----
// The stored body of each record of src, recompressed only where raw bodies
// are not allowed; nullopt at the first failure.
std::optional<std::vector<colMergeBody>> copyBodies(const colMergeSource& src, bool allowRaw, bodyCompressor& comp);
// The remnant bodies of src re-keyed into newIntern, block by block, each
// block's remnant dictionary dropped and, with remnantDicts, built afresh
// from the new bodies; nullopt at the first failure.
std::optional<std::vector<colMergeBody>> transcodeBodies(colMergeSource& src, wire::InternTable& newIntern,
                                                         bodyCompressor& comp, bool remnantDicts);
// The name of a remnant entry's key part: inline (a length varint and the
// name) or an id resolved through resolve.
std::optional<std::string> remnantKeyName(std::string_view key, bool inlineNames,
                                          const std::function<std::optional<std::string>(std::uint32_t)>* resolve);
// One remnant re-keyed into newIntern, its column placeholders kept in place;
// with resolve its ids are read through it (else its names are inline).
std::optional<std::string> transcodeRemnant(std::string_view body,
                                            const std::function<std::optional<std::string>(std::uint32_t)>* resolve,
                                            wire::InternTable& newIntern);

// ---- the output's side state (concat.cc) ----
// Value profiles over the same attribute and bucket joined; null otherwise.
std::shared_ptr<const segProfile> joinProfiles(const std::vector<std::shared_ptr<const segProfile>>& profiles);

// The sources' first-block schemas, hot fields and group schemas equal the
// first source's (and every block keeps the first block's schema).
bool concatShapesAgree(const std::vector<colMergeSource>& srcs, const colNamer& nameOf);
// Whether a column of the first source's schema or group schemas names an
// attribute of sealed (lower-case names).
bool columnsSealed(const colSegment& first, const wire::InternTable& names,
                   const std::set<std::string, std::less<>>* sealed);
// Brings the sources into one key space: with dictionaries, the merged
// dictionary in merged and the sources outside it marked and re-keyed;
// otherwise the sources' remaps made to agree. False refuses.
bool unifyKeySpaces(std::vector<colMergeSource>& srcs, wire::InternTable& names,
                    std::unique_ptr<wire::InternTable>& merged);

// A new staged segment of the shard (slot id, size, codec), or null.
using stageFn = std::function<std::shared_ptr<Segment>(std::uint32_t id, std::uint64_t size, const Codec* codec)>;
// The concatenation of run, every check applied, staged through stage; null
// on a refusal (a staged output is discarded). The caller holds the
// maintenance lock.
std::shared_ptr<Segment> concatColumnar(Collection& c, std::size_t shard, const std::vector<std::shared_ptr<Segment>>& run,
                                        const Collection::sealCapture& seal, const stageFn& stage);
// Whether the seal-migration bookkeeping certifies every segment of run as
// sealed under the captured stamp.
bool colMergeSealClean(Collection& c, std::size_t shard, const std::vector<std::shared_ptr<Segment>>& run,
                       const Collection::sealCapture& seal);

// The parsed source of seg, or nullopt when it cannot be concatenated.
std::optional<colMergeSource> parseColMergeSource(Collection& c, const std::shared_ptr<Segment>& seg);

}  // namespace rovel::collections
