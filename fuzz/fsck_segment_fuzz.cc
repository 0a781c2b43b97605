// Hostile segment, sidecar, dictionary and snapshot bytes fed to the offline
// checker's segment walk: it must never crash, never read past the file, keep
// its findings inside the file and its lists within their bounds, and stay
// bounded in work and memory by the file sizes.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "fuzz_files.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/fsck/fsck.h"
#include "rovel/collections/persist/rebuild.h"
#include "rovel/collections/index/sidecar.h"
#include "rovel/collections/testing/test_sidecar.h"

using namespace rovel::collections;

namespace {

const std::string& Dir() {
  static const FuzzScratchDir dir("fsck_segment_fuzz");
  return dir;
}

std::string_view Cut(std::string_view& in) {
  if (in.size() < 2) {
    std::string_view all = in;
    in = {};
    return all;
  }
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::uint8_t>(in[0]) | (static_cast<std::uint8_t>(in[1]) << 8),
                            in.size() - 2);
  std::string_view out = in.substr(2, n);
  in.remove_prefix(2 + n);
  return out;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// Input: a flag byte, then two length-prefixed parts (u16 little-endian): the
// sidecar part and the dictionary file; the rest is the segment file. Flag
// bits: 0 the sidecar part is the whole sidecar file, else it becomes the
// damage section of a well-formed sidecar; 1 that sidecar's extent is the
// segment's length rounded down to 8, else the part's first 8 bytes; 2 no
// sidecar at all.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view side = Cut(in), dict = Cut(in), seg = in;
  const std::string& dir = Dir();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/dicts");
  std::filesystem::create_directories(dir + "/0");
  const std::string path = dir + "/0/seg-1.d1.dat";
  WriteFuzzFile(path, seg);
  WriteFuzzFile(dir + "/dicts/1.zst", dict);
  WriteFuzzFile(dir + "/0/dir.snap", seg);
  if (!(flags & 4)) {
    if (flags & 1) {
      WriteFuzzFile(path + ".idx", side);
    } else {
      std::int64_t used = static_cast<std::int64_t>(seg.size() & ~std::size_t{7});
      if (!(flags & 2) && side.size() >= 8) used = static_cast<std::int64_t>(LoadU64(side.data()));
      WriteFuzzFile(path + ".idx", testing::TestSidecar({{kSidecarSecDamage, std::string(side)}}, used, 0, 0));
    }
  }

  base::Fs& fs = base::PosixFs();
  const dictProbeKits kits = newDictProbeKits(fs, dir + "/dicts", {1});
  auto got = fsckSegment(fs, path, 1, kits.contains(1) ? &kits.at(1) : nullptr);
  Check(got.has_value());
  const FsckSegment& s = *got;
  const auto n = static_cast<std::int64_t>(seg.size());
  Check(s.Size == n && s.Records >= 0 && s.Bytes >= 0 && s.Bytes <= n);
  Check(s.probed <= kFsckProbeSamples && s.probeFailures <= s.probed);
  Check(s.supersede.size() <= kFsckSupersedeMax);
  std::int64_t prevEnd = 0;
  for (const FsckDamage& d : s.Damage) {
    Check(d.Offset >= prevEnd && d.Length > 0 && d.Offset + d.Length <= n && d.Offset % 8 == 0);
    Check(d.Reason == "crc" ? d.Records > 0 : d.Reason == "framing" && d.Records == 0);
    prevEnd = d.Offset + d.Length;
  }
  for (const FsckSupersede& c : s.supersede) Check(c.Off >= 0 && c.Off < n && c.Path == path);
  Check(!s.ColumnarUnsupported || s.Columnar);
  Check((s.ColumnarMismatchRows == 0) == s.ColumnarMismatch.empty());
  Check(!(s.OpenStop && s.ExtentTrusted));
  if (s.OpenStop) Check(s.OpenStop->Offset >= 0 && s.OpenStop->Offset < n);
  // The forecast stops where the store's own extent walk does (a segment
  // trailer would shorten the arena that walk sees).
  if (!s.ExtentTrusted && (seg.size() < 4 || seg.substr(seg.size() - 4) != "1TGS")) {
    const RecoveryExtent r = recoveryExtent(seg);
    if (s.OpenStop) Check(r.badFrame && s.OpenStop->Offset == static_cast<std::int64_t>(r.len));
    if (!r.badFrame) Check(!s.OpenStop);
  }

  // The payload checks over rows the input names, against the walk's own
  // frame starts rebuilt from its findings.
  colCheckView col;
  for (std::size_t i = 0; i + 4 <= side.size() && col.offsets.size() < 256; i += 4)
    col.offsets.push_back(LoadU32(side.data() + i));
  col.listsInBody = flags & 8;
  col.blocks.push_back(colBlock{{1}, std::string(dict), {"Tags"}});
  fsckFrameStarts starts;
  for (std::int64_t off = 0; off + 32 <= n; off += 8) {
    const bool ok = recVerifyCRC(seg.substr(static_cast<std::size_t>(off)), 0);
    Check(fsckFrameVerified(seg, off) == ok);
    if (ok && starts.size() < 64) starts.emplace_back(off, true);
  }
  FsckSegment rows = s;
  fsckColRows(rows, seg, col, starts);
  fsckListSection(rows, col);
  Check(rows.ColumnarMismatchRows <= static_cast<std::int64_t>(col.offsets.size() + starts.size()));
  Check(!col.listsInBody || !rows.ListSectionDamage.empty());
  (void)fsckCommitSeq(fs, dir);
  return 0;
}
