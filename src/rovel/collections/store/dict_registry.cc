/*
 * Maps dictionary ids to codecs and keeps the dictionary files behind them. loadDicts fills the
 * registry from a directory, checking each file before its codec is built; registerDict adds a
 * dictionary under the next id, and prune takes out unused ones and moves their files to the
 * attic. Id 0 is the base codec, which has no file. The maps, next_ and dir_ are guarded by mu_,
 * which is released for file work. The free functions read ids from file names, write the files
 * with their check files and find segments whose dictionary is absent.
 */
#include "rovel/collections/store/dict_registry.h"

#include <algorithm>

#include "base/atomic_file.h"
#include "base/crc.h"
#include "base/log.h"
#include "base/ascii.h"
#include "base/fs.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/format/zstd_dict_check.h"

namespace rovel::collections {
namespace {

// A Zstandard dictionary starts with this number, followed by its 4-byte id, so the header checks
// below need at least 8 bytes.
constexpr std::uint32_t kZstdDictMagic = 0xEC30A437;

// Reads a decimal number at s[*pos] (at least one digit) no larger than max.
std::optional<std::uint64_t> ScanDecimal(std::string_view s, std::size_t* pos, std::uint64_t max) {
  // Works on a copy, so *pos moves only when a number was read.
  std::size_t p = *pos;
  std::uint64_t v = 0;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
    std::uint64_t d = static_cast<std::uint64_t>(s[p] - '0');
    // Tests v * 10 + d > max without overflowing. With max 4294967295 and v 429496729, a digit 5
    // passes, since (max - 5) / 10 is 429496729, and a digit 6 is refused, since it gives
    // 429496728.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
    ++p;
  }
  if (p == *pos) return std::nullopt;
  *pos = p;
  return v;
}

// The id of a name "<decimal>.zst", or nullopt.
std::optional<std::uint32_t> DictFileID(std::string_view name) {
  std::size_t p = 0;
  auto v = ScanDecimal(name, &p, 0xFFFFFFFFu);
  // The suffix must follow the digits directly: "3.zst" is 3, while a backup such as
  // "3-0000abcd.zst" has no id here.
  if (!v || name.substr(p) != ".zst") return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// The empty deleter means the registry does not own the codec; the caller must keep it alive for
// as long as the registry uses it.
SharedCodec Borrow(const Codec* c) { return SharedCodec(c, [](const Codec*) {}); }

}  // namespace

std::string MissingDictionaryError::text() const {
  std::string list;
  for (std::uint32_t id : IDs) {
    if (!list.empty()) list += ", ";
    auto it = Example.find(id);
    const std::string_view ex = it == Example.end() ? std::string_view() : std::string_view(it->second);
    list += fmt::format("{} (e.g. {})", id, base::BaseName(ex));
  }
  // One id reads "dicts/5.zst" and several read "dicts/{5,7}.zst", which is why plural adds the
  // braces.
  return fmt::format("{}: missing dicts/{}.zst, needed by {} segment file(s): {}",
                     ErrMissingDictionary.message(), plural(IDs), Segments, list);
}

base::Error MissingDictionaryError::error() const {
  // The sentinel is attached as a cause so that base::Is recognizes the error whatever its text
  // says.
  return base::Error::WithCauses(text(), {ErrMissingDictionary});
}

std::string DictIDMismatchError::text() const {
  return fmt::format(
      "{}: {} carries dictionary id {}, not {}; every record in the segments naming dictionary "
      "{} would be skipped",
      ErrDictIDMismatch.message(), Path, Found, Slot, Slot);
}

base::Error DictIDMismatchError::error() const {
  return base::Error::WithCauses(text(), {ErrDictIDMismatch});
}

base::Result<SharedCodec> BuildZstdCodec(std::string_view dict) {
  VELMAR_ASSIGN_OR_RETURN(auto c, NewZSTDCodec(dict));
  return SharedCodec(std::move(c));
}

dictReg::dictReg(base::Fs& fs, SharedCodec base) : fs_(fs) {
  // The key is taken before the move below, which leaves base empty.
  idOf_[base.get()] = 0;
  byID_[0] = std::move(base);
}

dictReg::dictReg(base::Fs& fs, const Codec* base) : dictReg(fs, Borrow(base)) {}

// Looks up by address, not by content: two codecs built from the same bytes are different keys.
std::optional<std::uint32_t> dictReg::idFor(const Codec* c) const {
  std::lock_guard lock(mu_);
  auto it = idOf_.find(c);
  if (it == idOf_.end()) return std::nullopt;
  return it->second;
}

// The pointer is not owning. It stays valid across prune, which moves the codecs it drops into
// retired_.
const Codec* dictReg::codecFor(std::uint32_t id) const {
  std::lock_guard lock(mu_);
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : it->second.get();
}

std::map<std::uint32_t, std::string> dictReg::damaged() const {
  std::lock_guard lock(mu_);
  return damaged_;
}

std::uint32_t dictReg::next() const {
  std::lock_guard lock(mu_);
  return next_;
}

std::string dictReg::dir() const {
  std::lock_guard lock(mu_);
  return dir_;
}

base::Result<dictReg::Registered> dictReg::registerDict(std::string_view dict,
                                                        const CodecBuilder& build) {
  std::uint32_t id;
  std::string dir;
  {
    std::lock_guard lock(mu_);
    // The id is taken first because it goes into the stamped bytes. If a later step fails, the
    // number stays unused and is not handed out again.
    id = next_++;
    dir = dir_;
  }
  VELMAR_ASSIGN_OR_RETURN(std::string stamped, stampDictID(dict, id));
  // The codec is built from the stamped bytes, the same ones that go to disk, so memory and file
  // agree on the id.
  VELMAR_ASSIGN_OR_RETURN(SharedCodec codec, build(stamped));
  DictPinPtr pin;
  if (!dir.empty()) {
    const std::string path = dir + "/" + std::to_string(id) + ".zst";
    // Written before the maps are updated: a failed write returns here, and no caller can find a
    // codec whose dictionary was not stored.
    VELMAR_TRY(writeDictFile(fs_, path, stamped));
    // Failing to pin is not a failed registration; the codec works, but verifyFiles does not watch
    // this file.
    if (auto p = pinDictFile(fs_, path)) pin = std::move(*p);
  }
  // Read before codec is moved into the map; it is both the key and the returned pointer.
  const Codec* raw = codec.get();
  {
    std::lock_guard lock(mu_);
    idOf_[raw] = id;
    byID_[id] = std::move(codec);
  }
  if (pin) setPin(id, std::move(pin));
  return Registered{id, raw};
}

void dictReg::install(std::uint32_t id, SharedCodec codec) {
  std::lock_guard lock(mu_);
  idOf_[codec.get()] = id;
  byID_[id] = std::move(codec);
  // Keeps next_ above the installed ids: installing 7 while next_ is 3 makes the next registration
  // 8.
  if (id >= next_) next_ = id + 1;
}

void dictReg::reserveFrom(std::uint32_t first) {
  std::lock_guard lock(mu_);
  // Only raises the counter, so a lower value cannot bring used ids back.
  if (next_ < first) next_ = first;
}

// keep is called with the mutex held, so it must not call back into the registry. Id 0 is kept
// without asking.
std::vector<std::uint32_t> dictReg::prune(
    const std::function<bool(std::uint32_t, const Codec*)>& keep) {
  std::vector<std::uint32_t> gone;
  std::string dir;
  {
    std::lock_guard lock(mu_);
    for (auto it = byID_.begin(); it != byID_.end();) {
      if (it->first != 0 && !keep(it->first, it->second.get())) {
        gone.push_back(it->first);
        // Erased while it->second still holds the pointer, since the move in the next statement
        // empties it.
        idOf_.erase(it->second.get());
        retired_.push_back(std::move(it->second));
        it = byID_.erase(it);
      } else {
        ++it;
      }
    }
    dir = dir_;
  }
  // The pins go before the files are moved, otherwise a later verifyFiles would find the path
  // missing and write the pruned dictionary back.
  for (std::uint32_t id : gone) dropPin(id);
  if (!dir.empty()) {
    for (std::uint32_t id : gone) retireDictFile(fs_, dir, id);
  }
  return gone;
}

void dictReg::releaseEncodersExcept(const Codec* keep) {
  // The copies keep the codecs alive, so the encoders can be released without holding the mutex.
  // The base codec is included unless it is the one to keep.
  std::vector<SharedCodec> others;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : byID_) {
      if (c.get() != keep) others.push_back(c);
    }
  }
  for (const auto& c : others) {
    if (const ZstdCodec* z = AsZstd(c.get())) z->ReleaseEncoder();
  }
}

base::Result<std::uint32_t> dictReg::loadDicts(const std::string& dictDir,
                                               DictIDMismatchError* mismatch) {
  {
    std::lock_guard lock(mu_);
    // Set before the directory is read, so even when it does not exist yet, later registrations
    // are stored there.
    dir_ = dictDir;
  }
  auto entries = fs_.ListDir(dictDir);
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotFound)) return 0u;
    return std::unexpected(entries.error());
  }
  std::uint32_t highest = 0;
  for (const base::DirEntry& e : *entries) {
    if (e.isDir) continue;
    auto id = DictFileID(e.name);
    // A file named 0.zst is ignored, because 0 belongs to the base codec.
    if (!id || *id == 0) continue;
    const std::string path = dictDir + "/" + e.name;
    VELMAR_ASSIGN_OR_RETURN(DictPinPtr pin, pinDictFile(fs_, path));
    const std::string& bytes = pin->dict;
    if (std::string why = dictSumFault(fs_, path, bytes); !why.empty()) {
      base::LogError("collections: a dictionary file fails its integrity check and is not loaded",
                     {{"file", path}, {"why", why}});
      std::lock_guard lock(mu_);
      // A damaged file does not end the load; its reason is recorded for damaged(), and the id
      // gets no codec.
      damaged_[*id] = path + ": " + why;
      continue;
    }
    if (bytes.size() >= 8 && LoadU32(bytes.data()) == kZstdDictMagic) {
      std::uint32_t stamp = LoadU32(bytes.data() + 4);
      // An id field below kDictStampBase is no stamp and passes. A stamp must fit the name: a file
      // 3.zst stamped for 5 ends the load, since its records would be tied to the wrong
      // dictionary.
      if (stamp >= kDictStampBase && stamp != *id + kDictStampBase) {
        DictIDMismatchError m{*id, stamp - kDictStampBase, path};
        if (mismatch != nullptr) *mismatch = m;
        return std::unexpected(m.error());
      }
    }
    auto codec = BuildZstdCodec(bytes);
    if (!codec) {
      return std::unexpected(
          base::Error::Wrap(fmt::format("rebuild codec for dict {}", *id), codec.error()));
    }
    install(*id, std::move(*codec));
    // The pin is moved last, since bytes refers into it until the codec is built.
    setPin(*id, std::move(pin));
    highest = std::max(highest, *id);
  }
  // Ids in the attic and the backups are still taken: with 9.zst retired and 4 the highest loaded,
  // the next id is 10, while the return value stays 4.
  std::uint32_t retired = maxDictIDIn(fs_, {dictDir + "/attic", dictDir + "/backup"});
  // At the largest 32-bit value, adding 1 would wrap to 0, so it is left out.
  if (retired != 0 && retired < 0xFFFFFFFFu) reserveFrom(retired + 1);
  return highest;
}

base::Result<std::string> stampDictID(std::string_view dict, std::uint32_t id) {
  if (id == 0) {
    return std::unexpected(
        base::Error::New("collections: dictionary id 0 is the base codec, which has no dictionary"));
  }
  if (id > kMaxDictID) {
    return std::unexpected(base::Errorf("collections: dictionary id {} is too large to stamp", id));
  }
  if (dict.size() < 8 || LoadU32(dict.data()) != kZstdDictMagic) {
    return std::unexpected(base::Error::New("collections: not a ZSTD dictionary"));
  }
  std::string out(dict);
  // Only the id field is replaced; the magic and the tables after it stay as they were.
  StoreU32(out.data() + 4, id + kDictStampBase);
  return out;
}

std::string dictSumText(std::string_view bytes) {
  // dictSumFault compares this text as a whole, so a change of format would make existing check
  // files fail.
  return fmt::format("{} {:08x}\n", bytes.size(), base::Crc32c(bytes));
}

// An empty result means no fault was found; otherwise the text is the reason, phrased to follow
// the path.
std::string dictSumFault(base::Fs& fs, const std::string& path, std::string_view bytes) {
  const std::string sumPath = path + std::string(kDictSumSuffix);
  auto text = base::ReadSmallFile(fs, sumPath, 4096);
  if (!text) {
    // Files from before the check files: what the header itself says is all
    // there is, which a file cut short inside its tables fails.
    if (base::Is(text.error(), base::ErrNotFound)) {
      std::string why = zstdDictHeaderFault(bytes);
      return why.empty() ? why : "no check file records it, and " + why;
    }
    // An unreadable check file is a fault of its own: just its absence allows the header check
    // instead.
    return "its check file " + std::string(base::BaseName(sumPath)) + " cannot be read: " + text.error().message();
  }
  if (*text == dictSumText(bytes)) return {};
  // The recorded text comes from disk and may be anything, so it is trimmed and cut to 64
  // characters for the message.
  std::string recorded(base::TrimSpace(*text));
  return fmt::format("it holds {} byte(s) with CRC-32C {:08x}, but {} records \"{}\" (length and CRC-32C) "
                     "from when it was written",
                     bytes.size(), base::Crc32c(bytes), base::BaseName(sumPath), recorded.substr(0, 64));
}

base::Status writeDictFile(base::Fs& fs, const std::string& path, std::string_view data) {
  // Creates the directory for the first dictionary, or for the first backup.
  VELMAR_TRY(fs.MkdirAll(base::DirName(path), 0755));
  // The check first, beside the files the store loads ("<id>.zst"; a
  // preserved copy's name carries its CRC already): a crash between the two
  // leaves a check without a dictionary, which nothing reads, or the old
  // dictionary with the new check, which the open refuses as damaged and
  // restores from a copy.
  if (DictFileID(base::BaseName(path)))
    VELMAR_TRY(base::WriteFileAtomic(fs, path + std::string(kDictSumSuffix), dictSumText(data)));
  return base::WriteFileAtomic(fs, path, data);
}

void retireDictFile(base::Fs& fs, const std::string& dir, std::uint32_t id) {
  const std::string attic = dir + "/attic";
  // Retiring is best effort: if the attic cannot be made, the file stays where it is and no error
  // is returned.
  if (!fs.MkdirAll(attic, 0755)) return;
  const std::string name = std::to_string(id) + ".zst";
  // The check goes first, so that the moved file is never left without it.
  const std::string sum = name + std::string(kDictSumSuffix);
  // A dictionary without a check file is normal, hence the test before the rename.
  if (fs.Exists(dir + "/" + sum)) (void)fs.Rename(dir + "/" + sum, attic + "/" + sum);
  if (!fs.Rename(dir + "/" + name, attic + "/" + name)) return;
  (void)fs.SyncDir(attic);
  (void)fs.SyncDir(dir);
}

std::uint32_t maxDictIDIn(base::Fs& fs, const std::vector<std::string>& dirs) {
  std::uint32_t best = 0;
  for (const std::string& d : dirs) {
    auto entries = fs.ListDir(d);
    if (!entries) continue;
    for (const base::DirEntry& e : *entries) {
      // Looser than DictFileID on purpose of the scan: "3-0000abcd.zst" counts as 3, so ids found
      // only in backups are reserved too.
      if (e.isDir || e.name.size() < 4 || e.name.substr(e.name.size() - 4) != ".zst") continue;
      std::size_t p = 0;
      if (auto v = ScanDecimal(e.name, &p, 0xFFFFFFFFu)) {
        best = std::max(best, static_cast<std::uint32_t>(*v));
      }
    }
  }
  return best;
}

std::optional<MissingDictionaryError> verifyDictCoverage(base::Fs& fs, const std::string& storeDir,
                                                        int shardCount, const dictReg& reg) {
  MissingDictionaryError m;
  std::set<std::uint32_t> ids;
  for (int i = 0; i < shardCount; ++i) {
    const std::string dir = storeDir + "/" + std::to_string(i);
    auto entries = fs.ListDir(dir);
    if (!entries) continue;
    for (const base::DirEntry& e : *entries) {
      if (e.isDir) continue;
      auto id = recoveredSegmentDictID(e.name);
      // A dictionary that loadDicts set aside as damaged has no codec, so its segments are counted
      // here as well.
      if (!id || *id == 0 || reg.codecFor(*id) != nullptr) continue;
      ++m.Segments;
      ids.insert(*id);
      // Keeps the first segment listed for an id. Two segments of 5 and one of 7 give Segments 3,
      // IDs 5 and 7, and one example for each id.
      m.Example.try_emplace(*id, dir + "/" + e.name);
    }
  }
  if (ids.empty()) return std::nullopt;
  m.IDs.assign(ids.begin(), ids.end());
  return m;
}

// The whole name must have the form seg-<number>.d<id>.dat: "seg-2.d4.dat" gives 4, and anything
// between the id and ".dat" gives none.
std::optional<std::uint32_t> recoveredSegmentDictID(std::string_view name) {
  if (name.size() < 4 || name.substr(name.size() - 4) != ".dat") return std::nullopt;
  if (name.substr(0, 4) != "seg-") return std::nullopt;
  std::size_t p = 4;
  // This number is only checked to fit 64 bits; its value is not used.
  if (!ScanDecimal(name, &p, ~std::uint64_t{0})) return std::nullopt;
  if (name.substr(p, 2) != ".d") return std::nullopt;
  p += 2;
  auto id = ScanDecimal(name, &p, 0xFFFFFFFFu);
  if (!id || name.substr(p) != ".dat") return std::nullopt;
  return static_cast<std::uint32_t>(*id);
}

std::optional<std::uint32_t> dictIDFromSegmentName(std::string_view name) {
  if (name.size() < 4 || name.substr(name.size() - 4) != ".dat") return std::nullopt;
  // The suffix is cut off first because ".dat" itself begins with ".d" and the search from the end
  // would stop there.
  std::string_view stem = name.substr(0, name.size() - 4);
  std::size_t d = stem.rfind(".d");
  if (d == std::string_view::npos) return std::nullopt;
  std::size_t p = d + 2;
  auto id = ScanDecimal(stem, &p, 0xFFFFFFFFu);
  // The digits must reach the end of the stem: "x.d7.dat" gives 7, "x.d7a.dat" gives none.
  if (!id || p != stem.size()) return std::nullopt;
  return static_cast<std::uint32_t>(*id);
}

// Adds to ids without clearing it, so a caller can gather several directories in one set. Id 0 is
// included, and a directory that cannot be listed adds nothing.
void collectSegmentDictIDs(base::Fs& fs, const std::string& dir, std::set<std::uint32_t>& ids) {
  auto entries = fs.ListDir(dir);
  if (!entries) return;
  for (const base::DirEntry& e : *entries) {
    if (e.isDir) continue;
    if (auto id = dictIDFromSegmentName(e.name)) ids.insert(*id);
  }
}

std::string plural(const std::vector<std::uint32_t>& ids) {
  if (ids.size() == 1) return std::to_string(ids[0]);
  std::string out = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ",";
    out += std::to_string(ids[i]);
  }
  return out + "}";
}

}  // namespace rovel::collections
