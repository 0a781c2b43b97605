// What each dictionary file of a table says of itself, and the files filed
// under another number than the one their header carries: a segment naming
// the file's number would get a dictionary that decodes it to nothing.
#include <algorithm>

#include "rovel/collections/store/dict_pin.h"
#include "rovel/collections/store/dict_registry.h"
#include "rovel/collections/store/dict_replica.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/fsck/fsck.h"

namespace rovel::collections {
namespace {

constexpr std::uint32_t kZstdDictMagic = 0xEC30A437;

}  // namespace

std::vector<dictFileFacts> readDictFileFacts(base::Fs& fs, const std::string& dir) {
  std::vector<dictFileFacts> out;
  auto entries = fs.ListDir(dir);
  if (!entries) return out;
  for (const base::DirEntry& e : *entries) {
    if (e.isDir) continue;
    auto id = fsckDictName(e.name);
    if (!id) continue;
    dictFileFacts f;
    f.path = dir + "/" + e.name;
    f.filedAs = *id;
    auto pin = pinDictFile(fs, f.path);
    const std::string* bytes = pin ? &(*pin)->dict : nullptr;
    if (bytes != nullptr && bytes->size() >= 8 && LoadU32(bytes->data()) == kZstdDictMagic) {
      const std::uint32_t stamp = LoadU32(bytes->data() + 4);
      if (stamp >= kDictStampBase) {
        f.named = true;
        f.names = stamp - kDictStampBase;
        f.usable = usableDictReplica(*bytes, f.names);
      }
    }
    out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(), [](const dictFileFacts& a, const dictFileFacts& b) {
    return a.filedAs < b.filedAs;
  });
  return out;
}

std::vector<FsckDictLabel> fsckDictLabels(base::Fs& fs, const std::string& dir) {
  std::vector<FsckDictLabel> out;
  for (const dictFileFacts& f : readDictFileFacts(fs, dir)) {
    if (f.usable && f.named && f.names != f.filedAs) {
      out.push_back(FsckDictLabel{f.path, f.filedAs, f.names});
    }
  }
  return out;
}

}  // namespace rovel::collections
