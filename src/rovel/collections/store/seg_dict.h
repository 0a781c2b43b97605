// A sealed segment's own copy of the attribute names its records refer to by
// id: one frame (flags 0xC0000000) whose body maps name to id through a minimal
// perfect hash over the lower-case names (confirmed by comparing the stored
// name, with a binary search as the fallback) and id to name through an offset
// table. Body, little-endian, n names, m hash slots, S blob bytes:
//
//   u32 n | u32 24 | u32 blobOff | u32 slotOff | u32 sortedOff | u32 hashOff |
//   n x u32 name offset | m x u32 slot id | n x u32 id sorted by lower-case name |
//   blob: n x {u32 len, name} | hash image
//
// Hash image: u32 slots, u32 levels, then per level u32 bits, u32 rank base,
// u32 words W, u32 ranks R, W x u64, R x u32 (set bits before each 512 bits).
//
// Readers take the body as read from disk and check every offset against it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovel::collections {

class Codec;
class Segment;

// The 64-bit FNV-1a of key mixed with the splitmix64 finalizer.
[[nodiscard]] std::uint64_t mphHash(std::string_view key);
// A minimal perfect hash over keys: the slot of each key (-1 when unplaced) and
// the hash image.
struct MPH {
  std::vector<std::int64_t> slots;
  std::uint32_t slotCount = 0;
  std::string image;
};
[[nodiscard]] MPH buildMPH(const std::vector<std::string>& keys);
// The slot of key in the image at data[off...], or nullopt.
[[nodiscard]] std::optional<std::uint32_t> dictMphLookup(std::string_view data, std::size_t off,
                                                         std::string_view key);

// Appends the dictionary body of names (ids are positions) to buf.
std::string& appendSegDict(std::string& buf, const std::vector<std::string>& names);
// The id of name in a dictionary body, letter case ignored.
[[nodiscard]] std::optional<std::uint32_t> segDictLookup(std::string_view body,
                                                         std::string_view name);
// Binary search for a name that is already lower-case.
[[nodiscard]] std::optional<std::uint32_t> segDictSearch(std::string_view body,
                                                         std::string_view lower);
// The stored name of id (a view into body), or nullopt.
[[nodiscard]] std::optional<std::string_view> segDictName(std::string_view body, std::uint32_t id);
[[nodiscard]] std::uint32_t segDictCount(std::string_view body);

// A segment's dictionary: the body lies in the mapped arena, which outlives the
// handle's readers (they hold a pin). Safe for any number of readers.
class segDictHandle {
 public:
  segDictHandle(std::string_view body, std::uint32_t rec) : body_(body), rec_(rec) {}
  [[nodiscard]] std::optional<std::uint32_t> lookup(std::string_view name) const {
    return segDictLookup(body_, name);
  }
  [[nodiscard]] std::optional<std::string_view> resolve(std::uint32_t id) const;
  std::shared_ptr<const std::vector<std::string>> buildNameCache() const;
  std::uint32_t rec() const { return rec_; }
  std::string_view body() const { return body_; }

 private:
  std::string_view body_;
  std::uint32_t rec_;
  mutable std::atomic<std::shared_ptr<const std::vector<std::string>>> names_;
};

// A stored body of a segment whose records name attributes by the ids of its
// own dictionary, as the store's inline-names encoding (sealed values carried
// byte for byte) in dst: what every reader of the store decodes. nullopt when
// the body does not decompress or names an id the dictionary lacks.
[[nodiscard]] std::optional<std::string_view> segDictBodyToInline(const segDictHandle& dict, std::string_view body,
                                                                  const Codec* codec, std::string& dst);
// A decompressed record of a segment in the store's inline names: rec itself
// when the segment has no dictionary of its own (dict null), else converted
// into dst; nullopt when it does not convert.
[[nodiscard]] inline std::optional<std::string_view> recordInInlineNames(const segDictHandle* dict,
                                                                         std::string_view rec, std::string& dst) {
  if (dict == nullptr) return rec;
  return segDictBodyToInline(*dict, rec, nullptr, dst);
}

// Absence flags a sealed segment's key index records.
inline constexpr std::uint16_t kAbsentDict = 4;
inline constexpr std::uint16_t kAbsentColDamage = 8;

// Whether a usable dictionary record starts at off of seg.
[[nodiscard]] bool dictRecordAt(const Segment& seg, std::uint32_t off);
// Publishes the record at off when its checksum holds; false when it does not.
bool publishSegDictRec(Segment& seg, std::uint32_t off);
// Finds and publishes seg's dictionary (hint: the offset a sidecar recorded, 0
// for none); the number of frames walked.
int publishSegDictAt(Segment* seg, std::uint32_t hint, std::uint16_t flags);
// The offset of seg's first frame whose flags hold every bit of mask, walking
// frames from the start and stepping over damaged ranges; walked, when given,
// counts the frames read, the found one included.
std::optional<std::uint32_t> firstFrameFlagged(const Segment& seg, std::uint32_t mask, int* walked = nullptr);
// The first dictionary frame and the first columnar payload frame of seg, by
// one walk as firstFrameFlagged's, which ends when both are found.
struct specialFrames {
  std::optional<std::uint32_t> dict, col;
  int walked = 0;  // frames read
};
[[nodiscard]] specialFrames findSpecialFrames(const Segment& seg, std::uint32_t colMask);
// Marks a segment without a dictionary whose first sound record refers to names
// by id as dictionary-unusable; true when it marked it.
bool markSegDictNeed(Segment& seg);
// The absence flags seg qualifies for.
[[nodiscard]] std::uint16_t trailerAbsenceFlags(const Segment* seg, bool colNative,
                                                bool hasDamagedCol);

}  // namespace rovel::collections
