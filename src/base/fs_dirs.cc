/*
 * Deletes directories and whole trees through an Fs. RemoveAll works depth first: entries are
 * unlinked or descended into, and the emptied directory then goes to RemoveDir, which uses rmdir
 * for the real file system and the Fs's own DirRemover otherwise.
 */
#include "base/fs_dirs.h"

#include <cerrno>
#include <unistd.h>

namespace base {

namespace {

// Far deeper than any directory this system makes; a deeper tree is refused
// rather than walked with unbounded recursion.
constexpr int kMaxDepth = 64;

Status removeAll(Fs& fs, const std::string& dir, int depth) {
  // The top directory has depth 0, so depth 64 is still handled and 65 refused; entries removed
  // before that point stay removed.
  if (depth > kMaxDepth) return std::unexpected(Errorf("remove {}: directory tree too deep", dir));
  auto entries = fs.ListDir(dir);
  if (!entries) {
    if (Is(entries.error(), ErrNotFound)) return {};
    return std::unexpected(entries.error());
  }
  for (const auto& e : *entries) {
    std::string path = dir + "/" + e.name;
    if (e.isDir) {
      VELMAR_TRY(removeAll(fs, path, depth + 1));
    } else if (auto s = fs.Unlink(path); !s && !Is(s.error(), ErrNotFound)) {
      return s;
    }
  }
  if (auto s = RemoveDir(fs, dir); !s && !Is(s.error(), ErrNotFound)) return s;
  return {};
}

}  // namespace

Status RemoveDir(Fs& fs, const std::string& dir) {
  // Compares identity, not type: an Fs wrapping PosixFs() has its own address and takes the
  // DirRemover path.
  if (&fs == &PosixFs()) {
    if (::rmdir(dir.c_str()) != 0) return std::unexpected(SysError("remove directory " + dir, errno));
    return {};
  }
  if (auto* r = dynamic_cast<DirRemover*>(&fs)) return r->RemoveDir(dir);
  return std::unexpected(Error::Wrap("remove directory " + dir, ErrNotSupported));
}

Status RemoveAll(Fs& fs, const std::string& dir) { return removeAll(fs, dir, 0); }

}  // namespace base
