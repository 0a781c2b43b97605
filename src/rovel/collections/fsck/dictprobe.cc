// The dictionary file check, the probe kits and the per-segment fingerprint
// check of the offline checker. Everything here only reads.
#include <zstd.h>

#include <algorithm>

#include <fmt/format.h>

#include "rovel/collections/store/dict_pin.h"
#include "rovel/collections/store/dict_registry.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/fsck/fsck.h"
#include "rovel/collections/format/seg_trailer.h"
#include "rovel/collections/format/zstd_codec.h"

namespace rovel::collections {
namespace {

constexpr std::uint32_t kZstdDictMagic = 0xEC30A437;

// Bytes of decoded output the probe holds at once.
constexpr std::size_t kProbeStep = 64 << 10;

// Whether a decoder can be built with bytes as its only dictionary.
base::Status dictLoads(std::string_view bytes) {
  // The caller has seen the magic, so the library reads it as a full
  // dictionary (entropy tables and content), not as raw content.
  ZSTD_DDict* d = ZSTD_createDDict(bytes.data(), bytes.size());
  if (d == nullptr) return std::unexpected(base::Error::New("zstd: invalid dictionary"));
  ZSTD_freeDDict(d);
  return {};
}

// Decodes every frame of body with ddict, dropping the output as it comes:
// false on a corrupt or truncated stream, or one longer than a record can be.
bool decodes(ZSTD_DCtx* d, ZSTD_DDict* ddict, std::string_view body, std::string& scratch) {
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  ZSTD_DCtx_refDDict(d, ddict);
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  std::uint64_t total = 0;
  std::size_t last = 1;
  while (in.pos < in.size || last != 0) {
    ZSTD_outBuffer out{scratch.data(), scratch.size(), 0};
    last = ZSTD_decompressStream(d, &out, &in);
    if (ZSTD_isError(last)) return false;
    total += out.pos;
    if (total > kMaxDecodedBody) return false;
    if (in.pos == in.size && out.pos < out.size) return last == 0;
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> fsckDictName(std::string_view name) {
  std::uint64_t v = 0;
  std::size_t p = 0;
  for (; p < name.size() && name[p] >= '0' && name[p] <= '9'; ++p) {
    v = v * 10 + static_cast<std::uint64_t>(name[p] - '0');
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  if (p == 0 || name.substr(p, 4) != ".zst") return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::string fsckDictFile(base::Fs& fs, const std::string& path) {
  auto pin = pinDictFile(fs, path);
  if (!pin) return "unreadable: " + pin.error().message();
  const std::string* bytes = &(*pin)->dict;
  if (bytes->empty()) return "empty file";
  if (bytes->size() < 4 || LoadU32(bytes->data()) != kZstdDictMagic) {
    return fmt::format("not a zstd dictionary ({} bytes, wrong magic)", bytes->size());
  }
  // The check first, as the open makes it: a file it fails is named in the
  // open's words, whatever else is wrong with it.
  if (std::string why = dictSumFault(fs, path, *bytes); !why.empty()) return "fails its integrity check: " + why;
  if (auto st = dictLoads(*bytes); !st) return "does not load: " + st.error().message();
  return "";
}

base::Result<fsckDictsResult> fsckDicts(base::Fs& fs, const std::string& dir) {
  fsckDictsResult r;
  VELMAR_ASSIGN_OR_RETURN(const auto entries, fsckListDir(fs, dir));
  for (const base::DirEntry& e : entries) {
    auto id = fsckDictName(e.name);
    if (!id) continue;
    const std::string path = dir + "/" + e.name;
    std::string why = fsckDictFile(fs, path);
    if (why.empty()) {
      r.present.push_back(*id);
    } else {
      r.damaged.push_back(FsckDictFile{*id, path, std::move(why)});
    }
  }
  // Two names can scan to one id ("5.zst", "05.zst"): it is present once.
  std::sort(r.present.begin(), r.present.end());
  r.present.erase(std::unique(r.present.begin(), r.present.end()), r.present.end());
  std::stable_sort(r.damaged.begin(), r.damaged.end(),
                   [](const FsckDictFile& a, const FsckDictFile& b) { return a.ID < b.ID; });
  return r;
}

dictProbeKits newDictProbeKits(base::Fs& fs, const std::string& dictDir,
                               const std::vector<std::uint32_t>& ids) {
  dictProbeKits kits;
  for (std::uint32_t id : ids) {
    auto pin = pinDictFile(fs, dictDir + "/" + std::to_string(id) + ".zst");
    if (!pin) continue;
    const std::string* bytes = &(*pin)->dict;
    auto codec = NewZSTDCodec(*bytes);
    if (!codec) continue;
    // A plain codec (empty file) has no dictionary to probe with.
    ZSTD_DDict* d = bytes->empty() ? nullptr : ZSTD_createDDict(bytes->data(), bytes->size());
    if (d == nullptr) continue;
    dictProbeKit k;
    k.codec = std::move(*codec);
    k.length = static_cast<std::uint32_t>(bytes->size());
    k.crc = (*pin)->crc;
    k.ddict = std::shared_ptr<ZSTD_DDict_s>(d, [](ZSTD_DDict* p) { ZSTD_freeDDict(p); });
    kits.emplace(id, std::move(k));
  }
  return kits;
}

dictProbeResult runDictProbe(const dictProbeKit* kit, const std::vector<std::string_view>& samples) {
  dictProbeResult r;
  if (kit == nullptr || !kit->ddict) return r;
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (d == nullptr) return r;
  std::string scratch(kProbeStep, '\0');
  const std::size_t n = std::min<std::size_t>(samples.size(), kFsckProbeSamples);
  for (std::size_t i = 0; i < n; ++i) {
    ++r.probed;
    if (!decodes(d, kit->ddict.get(), samples[i], scratch)) ++r.failures;
  }
  ZSTD_freeDCtx(d);
  return r;
}

FsckDictCheck checkSegDict(base::Fs& fs, const std::string& segPath, std::uint32_t dictID,
                           const dictProbeKit* kit, std::int64_t probed,
                           std::int64_t probeFailures) {
  FsckDictCheck c;
  c.Path = segPath;
  c.DictID = dictID;
  c.Probed = probed;
  c.ProbeFailures = probeFailures;
  segTrailer t;
  if (readSegTrailerState(fs, segPath, t) != TrailerState::kValid) return c;
  for (const segTrailerSection& s : t.sections) {
    if (s.id != kSecDictFingerprint || s.body.size() < 12) continue;
    c.Recorded = true;
    c.Matches = LoadU32(s.body.data()) == dictID && kit != nullptr &&
                LoadU32(s.body.data() + 4) == kit->length &&
                LoadU32(s.body.data() + 8) == kit->crc;
    break;
  }
  return c;
}

bool dictCheckReported(const FsckDictCheck& c) {
  return c.ProbeFailures > 0 || (c.Recorded && !c.Matches);
}

std::string FsckDictCheck::Verdict() const {
  const bool differs = Recorded && !Matches;
  if (differs && ProbeFailures > 0) {
    return fmt::format(
        "the dictionary in dicts/{}.zst is not the one these records were written with (the "
        "fingerprint differs and {} of {} sample records will not decode)",
        DictID, ProbeFailures, Probed);
  }
  if (differs && Probed > 0) {
    return fmt::format(
        "the records decode but the recorded fingerprint of dictionary {} does not match the "
        "file; the FINGERPRINT is the untrustworthy one here, not the dictionary",
        DictID);
  }
  if (differs) {
    return fmt::format(
        "the recorded fingerprint of dictionary {} does not match the file, and no record could "
        "be sampled to settle it",
        DictID);
  }
  if (ProbeFailures > 0 && Recorded) {
    return fmt::format(
        "dictionary {} is the one recorded, so the RECORDS are damaged, not the dictionary ({} "
        "of {} sample records will not decode)",
        DictID, ProbeFailures, Probed);
  }
  if (ProbeFailures > 0) {
    return fmt::format(
        "{} of {} sample records will not decode with dictionary {}, and this segment records "
        "no fingerprint to settle which of the two is wrong",
        ProbeFailures, Probed, DictID);
  }
  return "";
}

}  // namespace rovel::collections
