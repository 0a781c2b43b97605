/*
 * Pins dictionary files and compares them later with what is on disk. pinDictFile opens a file and
 * keeps its bytes, size, inode and CRC, and verifyPin turns a difference from the path into a
 * DictFault. dictReg::verifyFiles runs that over a snapshot of the registry's pins, then writes a
 * missing file back or makes sure a copy of the pinned bytes exists elsewhere. The pin map is
 * guarded by mu_, while file reads, writes and closes are done without holding it.
 */
#include "rovel/collections/store/dict_pin.h"

#include <fmt/format.h>

#include "base/crc.h"
#include "base/typed_error.h"
#include "rovel/collections/store/dict_registry.h"
#include "rovel/collections/store/dict_replica.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/format/seg_trailer.h"

namespace rovel::collections {

namespace {

// Reads n bytes at 0 of fd (fewer only when the file is shorter).
base::Result<std::string> readAll(base::Fs& fs, int fd, std::uint64_t n) {
  // The buffer starts at the expected length and is cut to what was read: with n = 10 and a file
  // that now ends at 6, the result has 6 bytes. Callers notice the shortfall by size or CRC, as it
  // is not an error here.
  std::string out(static_cast<std::size_t>(n), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    VELMAR_ASSIGN_OR_RETURN(std::size_t k, fs.ReadAt(fd, got, out.data() + got, out.size() - got));
    // A read of 0 bytes is the end of the file; without this break a shortened file would loop
    // forever.
    if (k == 0) break;
    got += k;
  }
  out.resize(got);
  return out;
}

}  // namespace

// A pin whose open failed still has f = -1, and one built by hand has no fs, so neither closes
// anything.
dictPin::~dictPin() {
  if (fs != nullptr && f >= 0) (void)fs->Close(f);
}

// At most size bytes are read, so appended data goes unnoticed here; verifyPin compares the length
// first for that reason. A file renamed over the path is not seen either, since the descriptor
// still refers to the old one.
base::Result<bool> dictPin::fileMatches() const {
  if (size == 0) return crc == base::Crc32c(std::string_view());
  VELMAR_ASSIGN_OR_RETURN(std::string now, readAll(*fs, f, static_cast<std::uint64_t>(size)));
  return base::Crc32c(now) == crc;
}

base::Result<DictPinPtr> pinDictFile(base::Fs& fs, const std::string& path) {
  auto pin = std::make_shared<dictPin>();
  VELMAR_ASSIGN_OR_RETURN(pin->f, fs.Open(path, base::kRead));
  // Set straight after the open, because the destructor needs fs to close the descriptor when one
  // of the later steps returns early.
  pin->fs = &fs;
  pin->path = path;
  VELMAR_ASSIGN_OR_RETURN(std::uint64_t size, fs.FileSize(pin->f));
  // Checked before readAll, which allocates the whole length up front.
  if (size > kMaxDictFileBytes) {
    return std::unexpected(
        base::Errorf("collections: dictionary file {} holds {} bytes, more than {}", path, size,
                     kMaxDictFileBytes));
  }
  // The inode is optional: without one the pin is still usable, and verifyPin leaves out the inode
  // comparison.
  if (auto st = fs.Stat(path); st && st->hasIno) {
    pin->ino = st->ino;
    pin->hasIno = true;
  }
  VELMAR_ASSIGN_OR_RETURN(pin->dict, readAll(fs, pin->f, size));
  // Taken from the bytes read rather than from FileSize, so that size, crc and dict describe the
  // same content.
  pin->size = static_cast<std::int64_t>(pin->dict.size());
  pin->crc = base::Crc32c(pin->dict);
  return DictPinPtr(std::move(pin));
}

// A failed open, size query or read counts as no match, so a caller looking for a good copy simply
// moves on to the next place.
bool fileHasCRC(base::Fs& fs, const std::string& path, std::int64_t size, std::uint32_t crc) {
  auto fd = fs.Open(path, base::kRead);
  if (!fd) return false;
  bool ok = false;
  // A different length settles the answer without reading the content.
  if (auto n = fs.FileSize(*fd); n && *n == static_cast<std::uint64_t>(size)) {
    auto bytes = readAll(fs, *fd, *n);
    ok = bytes && bytes->size() == *n && base::Crc32c(*bytes) == crc;
  }
  (void)fs.Close(*fd);
  return ok;
}

std::string String(DictFaultKind k) {
  switch (k) {
    case DictFaultKind::kMissing: return "missing";
    case DictFaultKind::kReplaced: return "replaced";
    case DictFaultKind::kChanged: return "changed";
    case DictFaultKind::kMismatch: return "not the dictionary these records were written with";
  }
  // Reached for a value outside the enumerators, for example 9, which gives "DictFaultKind(9)".
  return fmt::format("DictFaultKind({})", static_cast<int>(k));
}

// The order of the branches decides the text. A mismatch and a missing file have their own
// wordings; for the other kinds Err comes before Preserved, so a fault with both reports the
// error.
std::string DictFault::Error() const {
  const std::string kind = String(Kind);
  if (Kind == DictFaultKind::kMismatch) {
    return fmt::format(
        "collections: dictionary file {} is not the one {} segment(s) were written with (e.g. {}) "
        "-- their recorded fingerprints do not match -- so every record in them will fail to "
        "decode; run Fsck, which probes the records as well as comparing the fingerprint",
        Path, Segments, From);
  }
  if (Kind == DictFaultKind::kMissing) {
    // From tells the two repairs apart: it names the segment when the file came back from a
    // replica, and is empty when restorePin wrote the pinned bytes.
    if (Repaired && !From.empty()) {
      return fmt::format(
          "collections: dictionary file {} was missing and was restored from the copy in {}; the "
          "primary copy was lost while this store was not running",
          Path, From);
    }
    if (Repaired) {
      return fmt::format(
          "collections: dictionary file {} had been removed and was rewritten from the open "
          "descriptor; something outside this process is deleting dictionaries",
          Path);
    }
    return fmt::format(
        "collections: dictionary file {} has been removed and could not be rewritten ({}); every "
        "segment naming dictionary {} becomes unreadable at the next open",
        Path, Err ? Err->message() : std::string("<nil>"), ID);
  }
  if (Err) return fmt::format("collections: dictionary file {}: {}: {}", Path, kind, Err->message());
  if (!Preserved.empty()) {
    return fmt::format(
        "collections: dictionary file {} was {} underneath this store; it is no longer the "
        "dictionary {} was loaded from, which is kept at {}",
        Path, kind, ID, Preserved);
  }
  return fmt::format(
      "collections: dictionary file {} was {} underneath this store; it is no longer the "
      "dictionary {} was loaded from, and this process holds the only copy",
      Path, kind, ID);
}

base::Error DictFault::error() const {
  if (Err) return base::MakeTypedError(*this, Error(), {*Err});
  return base::MakeTypedError(*this, Error());
}

// Goes from cheap to costly: stat, inode, length, and the full read with its CRC last. The first
// difference decides the kind.
std::optional<DictFault> verifyPin(const dictPin& pin) {
  DictFault f;
  f.Path = pin.path;
  auto st = pin.fs->Stat(pin.path);
  if (!st) {
    // Only a definite "not found" becomes kMissing, the kind verifyFiles answers by writing to the
    // path. Any other stat error, such as a denied access, is reported as kChanged with its cause,
    // and the path is left alone.
    if (base::Is(st.error(), base::ErrNotFound)) {
      f.Kind = DictFaultKind::kMissing;
    } else {
      f.Kind = DictFaultKind::kChanged;
      f.Err = st.error();
    }
    return f;
  }
  if (pin.hasIno && st->hasIno && st->ino != pin.ino) {
    f.Kind = DictFaultKind::kReplaced;
    return f;
  }
  // Set once for the returns below: another length, a failed read and another CRC are all
  // kChanged.
  f.Kind = DictFaultKind::kChanged;
  if (st->size != static_cast<std::uint64_t>(pin.size)) return f;
  auto same = pin.fileMatches();
  if (!same) {
    f.Err = same.error();
    return f;
  }
  if (!*same) return f;
  return std::nullopt;
}

bool checkSegFingerprint(const std::vector<segTrailerSection>& sections, std::uint32_t id,
                         const dictPin* pin) {
  for (const segTrailerSection& s : sections) {
    if (s.id != kSecDictFingerprint || s.body.size() < 12) continue;
    if (pin == nullptr) return false;
    // The body holds the id at 0, the length at 4 and the CRC at 8. With a pin of 100 bytes, a
    // recorded length of 101 is a contradiction even if id and CRC agree.
    return LoadU32(s.body.data()) != id ||
           LoadU32(s.body.data() + 4) != static_cast<std::uint32_t>(pin->size) ||
           LoadU32(s.body.data() + 8) != pin->crc;
  }
  return false;
}

// ---- the registry's pins ----

void dictReg::setPin(std::uint32_t id, DictPinPtr pin) {
  DictPinPtr old;
  {
    std::lock_guard lock(mu_);
    auto& slot = pins_[id];
    old = std::move(slot);
    slot = std::move(pin);
  }
  // old's file closes here, outside the mutex, unless a pass still holds it.
}

void dictReg::dropPin(std::uint32_t id) {
  // Declared before the guard so that it is destroyed after it: the mutex is released first, and a
  // last reference closes its file outside it.
  DictPinPtr old;
  std::lock_guard lock(mu_);
  auto it = pins_.find(id);
  if (it == pins_.end()) return;
  old = std::move(it->second);
  pins_.erase(it);
}

void dictReg::closePins() {
  // Same order as in dropPin: the swapped-out pins are released after the guard.
  std::map<std::uint32_t, DictPinPtr> old;
  std::lock_guard lock(mu_);
  old.swap(pins_);
}

// Hands out a shared reference, so the bytes and the descriptor stay usable even if the pin is
// dropped or exchanged meanwhile.
DictPinPtr dictReg::pinFor(std::uint32_t id) const {
  std::lock_guard lock(mu_);
  auto it = pins_.find(id);
  return it == pins_.end() ? nullptr : it->second;
}

std::vector<DictFault> dictReg::verifyFiles() {
  std::vector<std::pair<std::uint32_t, DictPinPtr>> pins;
  {
    std::lock_guard lock(mu_);
    // The copied references keep the descriptors open while the files are checked without the
    // mutex.
    pins.assign(pins_.begin(), pins_.end());
  }
  std::vector<DictFault> out;
  for (const auto& [id, pin] : pins) {
    auto fault = verifyPin(*pin);
    if (!fault) continue;
    fault->ID = id;
    if (fault->Kind == DictFaultKind::kMissing) {
      restorePin(id, pin, *fault);
      // When the path cannot be rewritten, the bytes are at least kept somewhere else.
      if (!fault->Repaired) preserveDict(id, *pin, *fault);
    } else {
      // A replaced or changed file is not overwritten; the pinned bytes are kept beside it, so the
      // same fault is found again on the next pass.
      preserveDict(id, *pin, *fault);
    }
    out.push_back(std::move(*fault));
  }
  return out;
}

void dictReg::restorePin(std::uint32_t id, const DictPinPtr& pin, DictFault& fault) {
  if (auto st = writeDictFile(fs_, pin->path, pin->dict); !st) {
    fault.Err = st.error();
    return;
  }
  // True from here on even if pinning fails below, because the file itself is back.
  fault.Repaired = true;
  // The rewritten file has an inode of its own, so the old pin would report it as replaced on the
  // next pass.
  auto fresh = pinDictFile(fs_, pin->path);
  if (!fresh) return;  // the old pin stays
  DictPinPtr released;
  {
    std::lock_guard lock(mu_);
    auto it = pins_.find(id);
    // The file was written without the mutex, so the slot may have been dropped or set again since
    // the snapshot. The new pin goes in only if the slot still holds the pin that was checked.
    if (it != pins_.end() && it->second == pin) {
      released = std::move(it->second);
      it->second = std::move(*fresh);
    }
  }
  // Either the replaced pin or the unused new one is released here, outside the mutex.
}

// Looks for an existing copy before writing one: the backup, the attic, then the replicas in the
// segments. Repeated passes over the same fault therefore reuse the first backup.
void dictReg::preserveDict(std::uint32_t id, const dictPin& pin, DictFault& fault) {
  const std::string dictDir = dir();
  if (dictDir.empty()) return;
  // The CRC in the name keeps two dictionaries of one id apart: id 3 with CRC 0xabcd goes to
  // backup/3-0000abcd.zst.
  const std::string backup =
      fmt::format("{}/backup/{}-{:08x}.zst", dictDir, id, pin.crc);
  for (const std::string& p : {backup, fmt::format("{}/attic/{}.zst", dictDir, id)}) {
    if (fileHasCRC(fs_, p, pin.size, pin.crc)) {
      fault.Preserved = p;
      return;
    }
  }
  const std::string storeDir = base::DirName(dictDir);
  auto found = sweepDictReplicas(fs_, storeDir, countShardDirs(fs_, storeDir), {id});
  // A replica is found by id, which does not prove its content, so its CRC must equal the pin's
  // before it counts as the copy.
  if (auto it = found.find(id); it != found.end() && base::Crc32c(it->second.dict) == pin.crc) {
    fault.Preserved = it->second.from;
    return;
  }
  auto st = fs_.MkdirAll(dictDir + "/backup", 0755);
  if (st) st = writeDictFile(fs_, backup, pin.dict);
  if (st) {
    fault.Preserved = backup;
  } else if (!fault.Err) {
    fault.Err = st.error();
  }
}

}  // namespace rovel::collections
