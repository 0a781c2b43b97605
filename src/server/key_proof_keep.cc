/*
 * Ties saved key proofs to the exact state of their tables' files through a 64-bit hash.
 * KeepKeyProofs stamps each proof with that hash and writes them all in one file;
 * TakeKeptKeyProofs reads the file, deletes it, computes the hashes afresh and returns the proofs
 * that still match. Both sides get their hashes from proofFingerprints, so any change to the
 * hashing, its field order or the settings bytes makes proofs saved earlier mismatch and be
 * dropped. The functions keep no state between calls, and each failure ends in fewer or no proofs
 * rather than an error for the caller.
 */
#include "server/key_proof_keep.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string_view>
#include <system_error>

#include "base/atomic_file.h"
#include "base/fs.h"

namespace server {

namespace {

using velmarkit::logging::General;
namespace dbrpc = rovel::dbrpc;

// Far more than the segments, indexes and sidecars of any table.
constexpr size_t kMaxTableFiles = 200000;

std::string filePath(const std::string& dataDir) { return dataDir + "/" + std::string(dbrpc::kKeyProofFile); }

// Order matters: h carries over from one call to the next, so the same bytes folded in another
// order give another result.
void fold(uint64_t& h, std::string_view bytes) {
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
}

// Splits v into bytes lowest first by shifting, so the result does not depend on the machine's
// byte order.
void foldU64(uint64_t& h, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; i++) b[i] = static_cast<char>(v >> (8 * i));
  fold(h, std::string_view(b, 8));
}

// One entry's path (relative to the table's directory, empty for itself) and
// what stat says of it.
bool foldEntry(uint64_t& h, const std::string& path, std::string_view rel) {
  struct stat st {};
  // lstat describes a symbolic link itself, not its target.
  if (::lstat(path.c_str(), &st) != 0) return false;
  fold(h, rel);
  // A path cannot contain a NUL, so this byte marks where the name ends and the stat values begin.
  fold(h, std::string_view("\0", 1));
  // The change time moves even when a writer puts the old size and modification time back. A
  // copied directory gets new change times, so it does not match although its contents are equal.
  for (const uint64_t v : {static_cast<uint64_t>(st.st_mode), static_cast<uint64_t>(st.st_size),
                           static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_mtim.tv_sec),
                           static_cast<uint64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_ctim.tv_sec),
                           static_cast<uint64_t>(st.st_ctim.tv_nsec)})
    foldU64(h, v);
  return true;
}

// The table's files' fingerprint folded with the settings, walked once per
// table however many proofs (key attributes, views) it has.
class proofFingerprints {
 public:
  // Only a reference and a view are stored, so both arguments must outlive this object.
  proofFingerprints(const std::string& dataDir, std::string_view settings) : dataDir_(dataDir), settings_(settings) {}

  std::optional<uint64_t> of(const std::string& table) {
    auto it = byTable_.find(table);
    // A failed walk is cached too, so a table without a fingerprint is not walked again for its
    // next proof.
    if (it == byTable_.end()) it = byTable_.emplace(table, walk(table)).first;
    return it->second;
  }

 private:
  std::optional<uint64_t> walk(const std::string& table) const {
    const std::string dir = TableDirIn(dataDir_, table);
    auto fp = dir.empty() ? std::nullopt : TableFilesFingerprint(dir);
    if (!fp) return std::nullopt;
    uint64_t h = *fp;
    // Settings go in after the files, so a change of sealed attributes or key ids refuses a proof
    // even when no file has changed.
    fold(h, settings_);
    return h;
  }

  const std::string& dataDir_;
  std::string_view settings_;
  std::map<std::string, std::optional<uint64_t>, std::less<>> byTable_;
};

}  // namespace

std::string KeyProofSettings(const std::vector<std::string>& encryptAttrs, const std::vector<std::string>& keyIDs) {
  std::string out;
  for (const auto* list : {&encryptAttrs, &keyIDs}) {
    // Sorted copies make the order of the configured lists irrelevant. Counts and lengths keep the
    // joins unambiguous: attributes {"b", "a"} with no key ids give "2:1:a:1:b;0;".
    std::vector<std::string> sorted = *list;
    std::sort(sorted.begin(), sorted.end());
    out += std::to_string(sorted.size());
    for (const std::string& s : sorted) out += ":" + std::to_string(s.size()) + ":" + s;
    out += ";";
  }
  return out;
}

std::optional<uint64_t> TableFilesFingerprint(const std::string& tableDir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // symlink_status does not follow links, so a table directory that is itself a symbolic link
  // yields no fingerprint.
  if (!fs::is_directory(fs::symlink_status(tableDir, ec))) return std::nullopt;
  std::vector<std::string> rel;
  fs::recursive_directory_iterator it(tableDir, fs::directory_options::none, ec);
  if (ec) return std::nullopt;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec || rel.size() >= kMaxTableFiles) return std::nullopt;
    rel.push_back(fs::relative(it->path(), tableDir, ec).string());
    if (ec) return std::nullopt;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check can see ec; without this line a partial listing would be hashed as complete.
  if (ec) return std::nullopt;
  // Directory iteration has no defined order, so equal trees could otherwise hash differently.
  std::sort(rel.begin(), rel.end());
  uint64_t h = 0xcbf29ce484222325ULL;
  if (!foldEntry(h, tableDir, "")) return std::nullopt;
  for (const std::string& r : rel)
    if (!foldEntry(h, tableDir + "/" + r, r)) return std::nullopt;
  return h;
}

std::string TableDirIn(const std::string& dataDir, const std::string& table) {
  // The view is given its length because the NUL in it would otherwise end the literal. "jobs"
  // under "/data" gives "/data/tables/jobs", while "a/b" and ".." give an empty string.
  if (dataDir.empty() || table.empty() || table.size() > 255 || table == "." || table == ".." ||
      table.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return "";
  return dataDir + "/tables/" + table;
}

void KeepKeyProofs(const std::string& dataDir, std::string_view settings, std::vector<dbrpc::SavedKeyProof> proofs,
                   velmarkit::logging::Logger* log) {
  if (dataDir.empty() || proofs.empty()) return;
  std::vector<dbrpc::SavedKeyProof> kept;
  proofFingerprints fingerprints(dataDir, settings);
  for (dbrpc::SavedKeyProof& p : proofs) {
    auto fp = fingerprints.of(p.Table);
    if (!fp) continue;
    p.Fingerprint = *fp;
    kept.push_back(std::move(p));
  }
  // With nothing to keep, no file is written and one already there is left alone.
  if (kept.empty()) return;
  const std::string bytes = dbrpc::EncodeKeyProofFile(kept);
  if (auto st = base::WriteFileAtomic(base::PosixFs(), filePath(dataDir), bytes, 0600); !st) {
    if (log) log->Warn(General, "velmardb key proofs not kept for the next start", "err", st.error());
    return;
  }
  if (log)
    log->Info(General, "velmardb kept key proofs for the next start", "proofs", static_cast<int64_t>(kept.size()),
              "bytes", static_cast<int64_t>(bytes.size()));
}

std::vector<dbrpc::SavedKeyProof> TakeKeptKeyProofs(const std::string& dataDir, std::string_view settings,
                                                    velmarkit::logging::Logger* log) {
  if (dataDir.empty()) return {};
  base::Fs& fs = base::PosixFs();
  const std::string path = filePath(dataDir);
  auto bytes = base::ReadSmallFile(fs, path, dbrpc::kMaxKeyProofFileBytes);
  // A missing file is the plain case of nothing saved and is not logged. Other read errors wait
  // until the file has been removed.
  if (!bytes && base::Is(bytes.error(), base::ErrNotFound)) return {};
  // Whatever it held, the file goes before any write can land: a proof must
  // never outlive the records it describes.
  const auto rm = fs.Unlink(path);
  // The directory is synced only after a successful unlink; otherwise the placeholder status is a
  // success and the unlink error is the one logged.
  const auto sync = rm ? fs.SyncDir(dataDir) : base::Status{};
  if (!rm || !sync) {
    if (log) log->Warn(General, "velmardb key proofs of the last stop not removed; not adopted", "err",
                       !rm ? rm.error() : sync.error());
    return {};
  }
  if (!bytes) {
    if (log) log->Warn(General, "velmardb key proofs of the last stop unreadable; rebuilt when asked", "err", bytes.error());
    return {};
  }
  auto decoded = dbrpc::DecodeKeyProofFile(*bytes);
  if (!decoded) {
    if (log) log->Warn(General, "velmardb key proofs of the last stop refused; rebuilt when asked", "err", decoded.error());
    return {};
  }
  std::vector<dbrpc::SavedKeyProof> out;
  proofFingerprints fingerprints(dataDir, settings);
  for (dbrpc::SavedKeyProof& p : *decoded) {
    auto fp = fingerprints.of(p.Table);
    // A table that can no longer be fingerprinted counts as changed. Other tables' proofs are
    // still judged on their own.
    if (!fp || *fp != p.Fingerprint) {
      if (log)
        log->Info(General, "velmardb key proof of the last stop refused: the table's files or sealing changed",
                  "table", p.Table);
      continue;
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace server
