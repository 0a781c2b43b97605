// Hostile dictionary files and segment trailer bodies fed to the offline
// checker's dictionary checks: the file check, probe kits and the sample probe,
// the fingerprint check, the label facts, the trailer survey and the replica
// search must stay bounded by the input and never crash.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "fuzz_files.h"
#include "rovel/collections/fsck/fsck.h"
#include "rovel/collections/format/seg_trailer.h"

using namespace rovel::collections;

namespace {

const std::string& Dir() {
  static const FuzzScratchDir dir("fsck_dict_fuzz");
  return dir;
}

std::size_t Take16(std::string_view& in) {
  if (in.size() < 2) return in.size();
  const std::size_t n = static_cast<std::uint8_t>(in[0]) | (static_cast<std::uint8_t>(in[1]) << 8);
  in.remove_prefix(2);
  return std::min(n, in.size());
}

std::string_view Cut(std::string_view& in) {
  const std::size_t n = Take16(in);
  std::string_view out = in.substr(0, n);
  in.remove_prefix(n);
  return out;
}

}  // namespace

// Input: a flag byte (bit 0: a copy in the attic, bit 1: the dictionary file is
// mislabelled as 2), then three length-prefixed parts (u16 little-endian): the
// dictionary file, the replica section body, the fingerprint section body; the
// rest is a second segment file taken whole, trailer and all.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::uint8_t flags = data[0];
  const std::string_view dict = Cut(in), replica = Cut(in), fingerprint = Cut(in);
  const std::string& dir = Dir();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/dicts/attic");
  std::filesystem::create_directories(dir + "/0");
  WriteFuzzFile(dir + ((flags & 2) ? "/dicts/2.zst" : "/dicts/1.zst"), dict);
  if (flags & 1) WriteFuzzFile(dir + "/dicts/attic/1.zst", dict);
  const std::string seg1 = dir + "/0/seg-1.d1.dat";
  WriteFuzzFile(seg1, std::string(64, '\0') + buildSegTrailer({{kSecDictReplica, replica, {}},
                                                                {kSecDictFingerprint, fingerprint, {}}}));
  WriteFuzzFile(dir + "/0/seg-2.d1.dat", in);

  base::Fs& fs = base::PosixFs();
  auto present = fsckDicts(fs, dir + "/dicts");
  if (!present) std::abort();  // the directory exists and lists
  for (const FsckDictFile& f : present->damaged)
    if (f.Why.empty()) std::abort();
  auto attic = fsckDicts(fs, dir + "/dicts/attic");
  if (!attic) std::abort();
  dictProbeKits kits = newDictProbeKits(fs, dir + "/dicts", present->present);
  const dictProbeKit* kit = kits.contains(1) ? &kits.at(1) : nullptr;
  const dictProbeResult probe = runDictProbe(kit, {replica, fingerprint, in, dict, dict});
  if (probe.failures > probe.probed || probe.probed > kFsckProbeSamples) std::abort();
  for (const std::string& seg : {seg1, dir + "/0/seg-2.d1.dat"}) {
    FsckDictCheck c = checkSegDict(fs, seg, 1, kit, probe.probed, probe.failures);
    if (c.Matches && !c.Recorded) std::abort();
    if (dictCheckReported(c) == c.Verdict().empty()) std::abort();
  }
  for (const FsckDictLabel& l : fsckDictLabels(fs, dir + "/dicts"))
    if (l.FiledAs == l.Names) std::abort();
  (void)surveyTrailers(fs, dir);
  std::set<std::uint32_t> missing;
  for (std::uint32_t id : {1u, 2u})
    if (!std::binary_search(present->present.begin(), present->present.end(), id)) missing.insert(id);
  const missingDicts m = locateMissingDicts(fs, dir, missing, attic->present);
  if (m.missing.size() != missing.size()) std::abort();

  // The same through the table steps.
  FsckReport r;
  auto steps = fsckDictFiles(fs, dir, r);
  if (!steps) std::abort();
  std::set<std::uint32_t> seen;
  for (const char* name : {"/0/seg-1.d1.dat", "/0/seg-2.d1.dat"}) {
    FsckSegment seg;
    seg.Path = dir + name;
    seg.DictID = 1;
    seg.probed = probe.probed;
    seg.probeFailures = probe.failures;
    fsckSegmentDict(fs, seg, *steps, r, seen);
  }
  if (!fsckDictFindings(fs, dir, seen, r)) std::abort();
  if (r.DictsMissing.size() > 1) std::abort();
  return 0;
}
