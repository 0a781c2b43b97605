// The store's numbered compression dictionaries: the registry that maps ids to
// codecs and back and hands out new ids, the dictionary files "dicts/<id>.zst"
// (retired ones moved to "dicts/attic/"), and the segment-name checks that tie
// segment files "seg-<n>.d<id>.dat" to them. Id 0 is the store's base codec and
// has no file. Ids only grow: an id once handed out, installed, or found retired
// or preserved is never given again.
//
// A dictionary file carries its id stamped in bytes 4..7 (id + 0x01000000); a
// smaller value marks an unstamped file, accepted under any id.
//
// Beside every dictionary file this build writes lies "<name>.sum", its length
// and CRC-32C, written before the dictionary itself: a file cut short or
// changed since is refused rather than decoding every record into nothing. A
// dictionary without one (from an earlier build) is taken as it is.
//
// Codecs handed out stay alive as long as the registry (retired ones too), so
// segments may hold them by plain pointer. The mutex is a leaf lock held for map
// work only; file work happens outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/store/dict_pin.h"

namespace rovel::collections {

inline const base::Error ErrMissingDictionary = base::Error::Sentinel(
    "collections: segment files name dictionaries this store does not have");
inline const base::Error ErrDictIDMismatch = base::Error::Sentinel(
    "collections: a dictionary file does not match the id it is stored under");

inline constexpr std::uint32_t kDictStampBase = 0x01000000;
inline constexpr std::uint32_t kMaxDictID = 0xFEFFFFFF;

struct MissingDictionaryError {
  std::vector<std::uint32_t> IDs;                        // ascending
  std::unordered_map<std::uint32_t, std::string> Example;  // id -> one segment path
  int Segments = 0;
  [[nodiscard]] std::string text() const;
  [[nodiscard]] base::Error error() const;  // passes Is(ErrMissingDictionary)
};

struct DictIDMismatchError {
  std::uint32_t Slot = 0, Found = 0;
  std::string Path;
  [[nodiscard]] std::string text() const;
  [[nodiscard]] base::Error error() const;  // passes Is(ErrDictIDMismatch)
};

using SharedCodec = std::shared_ptr<const Codec>;
using CodecBuilder = std::function<base::Result<SharedCodec>(std::string_view dict)>;

// The default builder: a zstd codec with the dictionary.
[[nodiscard]] base::Result<SharedCodec> BuildZstdCodec(std::string_view dict);

class dictReg {
 public:
  // Id 0 is base (a process-wide codec such as IdentityCodec(), or one owned here).
  dictReg(base::Fs& fs, SharedCodec base);
  // base borrowed (a static codec).
  dictReg(base::Fs& fs, const Codec* base);

  [[nodiscard]] std::optional<std::uint32_t> idFor(const Codec* c) const;
  [[nodiscard]] const Codec* codecFor(std::uint32_t id) const;
  // Takes a new id, stamps a copy of dict, builds its codec and, for a store with
  // a dictionary directory, writes its file durably before registering it.
  struct Registered {
    std::uint32_t id;
    const Codec* codec;
  };
  [[nodiscard]] base::Result<Registered> registerDict(std::string_view dict,
                                                      const CodecBuilder& build = BuildZstdCodec);
  void install(std::uint32_t id, SharedCodec codec);
  void reserveFrom(std::uint32_t first);
  // Retires every trained dictionary keep refuses (keep runs under the lock and
  // must not call back); returns the retired ids, ascending.
  std::vector<std::uint32_t> prune(const std::function<bool(std::uint32_t, const Codec*)>& keep);
  void releaseEncodersExcept(const Codec* keep);
  // Loads "<id>.zst" files of dictDir and makes it the directory for new ones;
  // the highest id loaded, 0 when none. A mislabelled file fails with a
  // DictIDMismatchError (also stored in *mismatch when given).
  // A file that fails its check is not loaded; it is named in damaged() and
  // logged.
  [[nodiscard]] base::Result<std::uint32_t> loadDicts(const std::string& dictDir,
                                                      DictIDMismatchError* mismatch = nullptr);
  // Id -> "<path>: <why>" of the files the last loadDicts refused.
  [[nodiscard]] std::map<std::uint32_t, std::string> damaged() const;
  std::uint32_t next() const;
  std::string dir() const;

  // ---- pins (dict_pin.cc) ----
  // Replaces the pin of id (the replaced one is released).
  void setPin(std::uint32_t id, DictPinPtr pin);
  void dropPin(std::uint32_t id);
  void closePins();
  [[nodiscard]] DictPinPtr pinFor(std::uint32_t id) const;
  // Compares every pinned file with its pin and acts on each fault: a missing
  // file is written back, the pinned bytes of a replaced or changed one are
  // kept on disk (a backup, the attic, or a segment trailer's copy).
  [[nodiscard]] std::vector<DictFault> verifyFiles();
  void restorePin(std::uint32_t id, const DictPinPtr& pin, DictFault& fault);
  void preserveDict(std::uint32_t id, const dictPin& pin, DictFault& fault);

 private:
  base::Fs& fs_;
  // Guards every member below.
  mutable std::mutex mu_;
  std::string dir_;
  std::map<std::uint32_t, SharedCodec> byID_;
  std::unordered_map<const Codec*, std::uint32_t> idOf_;
  std::vector<SharedCodec> retired_;  // kept alive for segments still using them
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, DictPinPtr> pins_;
  std::map<std::uint32_t, std::string> damaged_;
};

[[nodiscard]] base::Result<std::string> stampDictID(std::string_view dict, std::uint32_t id);
inline constexpr std::string_view kDictSumSuffix = ".sum";
// The text of a dictionary's check file: "<length> <crc32c, 8 hex digits>\n".
[[nodiscard]] std::string dictSumText(std::string_view bytes);
// Why bytes, read from the dictionary file path, fail the check recorded
// beside it, or with no check recorded, their own header's
// (zstdDictHeaderFault); empty when they pass.
[[nodiscard]] std::string dictSumFault(base::Fs& fs, const std::string& path, std::string_view bytes);
// Writes data to path through a temporary file (sync, rename, directory sync),
// creating the directory first; a dictionary the store loads ("<id>.zst")
// gets its check file first.
[[nodiscard]] base::Status writeDictFile(base::Fs& fs, const std::string& path,
                                         std::string_view data);
// Moves dir/<id>.zst to dir/attic/<id>.zst; failures leave it in place.
void retireDictFile(base::Fs& fs, const std::string& dir, std::uint32_t id);
[[nodiscard]] std::uint32_t maxDictIDIn(base::Fs& fs, const std::vector<std::string>& dirs);
[[nodiscard]] std::optional<MissingDictionaryError> verifyDictCoverage(base::Fs& fs,
                                                                      const std::string& storeDir,
                                                                      int shardCount,
                                                                      const dictReg& reg);
[[nodiscard]] std::optional<std::uint32_t> recoveredSegmentDictID(std::string_view name);
[[nodiscard]] std::optional<std::uint32_t> dictIDFromSegmentName(std::string_view name);
void collectSegmentDictIDs(base::Fs& fs, const std::string& dir, std::set<std::uint32_t>& ids);
[[nodiscard]] std::string plural(const std::vector<std::uint32_t>& ids);

}  // namespace rovel::collections
