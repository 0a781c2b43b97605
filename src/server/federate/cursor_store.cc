/*
 * Maps a jobqd name to a directory and hands out the store that keeps one table's cursor there.
 * The path depends on root and name alone, so the mapping itself is stored nowhere. cursorStore
 * removes the directories of mixed-case spellings, creates the current one, syncs the parents of
 * new levels and only then builds the file store; a failing step returns its error instead of a
 * store. An empty path, which an empty root produces, means "no directory" throughout.
 */
#include "server/federate/cursor_store.h"

#include <openssl/sha.h>

#include <algorithm>

#include "base/atomic_file.h"
#include "base/fs_dirs.h"
#include "base/hex.h"
#include "rovel/builtins/builtins_case.h"
#include "server/federate/log.h"

namespace federate {

namespace {

base::Fs& orReal(base::Fs* fs) { return fs ? *fs : base::PosixFs(); }

bool copied(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

std::string join(std::string_view root, std::string_view name) {
  std::string out(root);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The directories from dir up that do not exist yet, deepest first.
std::vector<std::string> missingLevels(base::Fs& fs, const std::string& dir) {
  std::vector<std::string> out;
  // Must run before MkdirAll, after which new levels look like old ones. If only /a exists, /a/b/c
  // yields /a/b/c and /a/b, so the caller syncs /a/b and then /a.
  for (std::string d = dir; !d.empty() && d != "/" && d != "." && !fs.Exists(d); d = base::DirName(d))
    out.push_back(d);
  return out;
}

}  // namespace

std::string cursorDirOf(std::string_view root, std::string_view name) {
  if (root.empty()) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  // The digest covers the whole name, not the cleaned part, so names that differ only beyond the
  // 48-byte cut still get different directories.
  std::string hex = base::HexLower(std::string_view(reinterpret_cast<const char*>(digest), 6));
  std::string clean;
  for (std::size_t i = 0; i < name.size() && clean.size() < kSanitisedMax;) {
    auto r = rovel::decodeRune(name.substr(i));
    std::size_t len = r.len > 0 ? static_cast<std::size_t>(r.len) : 1;
    // One byte is appended per code point, whatever its width, so the limit counts output bytes. A
    // '/' becomes '_', which keeps the name within a single path level.
    clean.push_back(len == 1 && copied(name[i]) ? name[i] : '_');
    i += len;
  }
  return join(root, clean + "-" + hex);
}

std::string cursorDir(std::string_view root, std::string_view jobqd) {
  return cursorDirOf(root, rovel::toLowerKeepBytes(jobqd));
}

std::string legacyCursorDir(std::string_view root, std::string_view spelling) {
  // A lower-case spelling maps to the directory in current use; returning nothing keeps it off the
  // list of directories to delete.
  if (rovel::toLowerKeepBytes(spelling) == spelling) return {};
  return cursorDirOf(root, spelling);
}

std::vector<std::string> legacyCursorDirs(std::string_view root, std::string_view displayName,
                                          const std::vector<std::string>& spellings) {
  std::vector<std::string> out;
  auto add = [&](std::string_view name) {
    std::string d = legacyCursorDir(root, name);
    if (!d.empty() && std::find(out.begin(), out.end(), d) == out.end()) out.push_back(std::move(d));
  };
  add(displayName);
  for (const auto& s : spellings) add(s);
  return out;
}

base::Result<std::shared_ptr<rovel::replicate::CursorStore>> cursorStore(
    std::string_view root, std::string_view displayName, const std::vector<std::string>& spellings,
    std::string_view table, const std::shared_ptr<velmarkit::logging::Logger>& logger, base::Fs* fsp) {
  std::string dir = cursorDir(root, displayName);
  if (dir.empty()) return std::make_shared<rovel::replicate::MemCursorStore>();
  base::Fs& fs = orReal(fsp);
  for (const auto& legacy : legacyCursorDirs(root, displayName, spellings)) {
    if (legacy == dir || !fs.Exists(legacy)) continue;
    logWarn(logger, "federate: dropping cursors kept under a case-sensitive name; the source replays once", "jobqd",
            displayName, "dir", legacy);
    VELMAR_TRY(removeDirDurably(legacy, &fs));
  }
  // A directory is durable only once its parent is synced: without that, a
  // crash could take a saved cursor away with the directory entry.
  auto made = missingLevels(fs, dir);
  VELMAR_TRY(fs.MkdirAll(dir, 0755));
  for (const auto& d : made) VELMAR_TRY(fs.SyncDir(base::DirName(d)));
  return std::make_shared<fileCursorStore>(join(dir, std::string(table) + std::string(kCursorSuffix)), fsp);
}

base::Status clearCursor(rovel::replicate::CursorStore& store, std::mutex& mu, std::string& cur) {
  // The store is cleared before the variable, so a failed save leaves cur at its former value. The
  // lock covers only the assignment, not the file write.
  if (auto s = store.Save(""); !s)
    return std::unexpected(base::Error::Wrap("federate: clearing the cursor for a Reset", s.error()));
  std::lock_guard l(mu);
  cur.clear();
  return {};
}

base::Status removeDirDurably(const std::string& dir, base::Fs* fsp) {
  base::Fs& fs = orReal(fsp);
  VELMAR_TRY(base::RemoveAll(fs, dir));
  std::string parent = base::DirName(dir);
  // With no parent there is no directory entry to make durable, so a path whose upper levels are
  // absent also succeeds.
  if (!fs.Exists(parent)) return {};
  return fs.SyncDir(parent);
}

}  // namespace federate
