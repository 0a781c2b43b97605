// Keyless writes: a patch of a keyless transaction composed onto the stored
// encoded versions of its key, and the keyless merge of a delta chain. No
// sealed value is opened on a keyless writer's behalf except where an interned
// version must be rewritten with inline names (opened and sealed again inside
// the transcoder, never handed out).
#include "rovel/collections/store/keyless_write.h"

#include <set>
#include <shared_mutex>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/shard/delta.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/crypt/sealing.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/seal.h"
#include "rovel/collections/wire/subset.h"
#include "rovel/collections/wire/transcode.h"

namespace rovel::collections {
namespace {

const base::Error ErrUnopenedMerge = base::Error::Sentinel(
    "collections: delta chain participant could not be merged without the key");

// The flags sit in the third byte, so anything shorter than three bytes is no delta.
bool isDeltaRecord(std::string_view b) {
  return b.size() >= 3 && static_cast<std::uint8_t>(b[0]) == wire::kMagic &&
         static_cast<std::uint8_t>(b[1]) == wire::kVersion &&
         (static_cast<std::uint8_t>(b[2]) & wire::FlagDelta) != 0;
}

// Captures the bare pointer, so the caller must keep the name list alive as long as the resolver.
// An id past the end and an id with an empty name both count as not found.
wire::Resolver namesResolver(const std::vector<std::string>* names) {
  return [names](std::uint32_t id) -> std::pair<std::string_view, bool> {
    if (id >= names->size() || (*names)[id].empty()) return {std::string_view(), false};
    return {std::string_view((*names)[id]), true};
  };
}

std::shared_ptr<const std::vector<std::string>> segNames(const Segment& seg) {
  auto d = seg.dict.load();
  if (!d) return nullptr;
  return d->buildNameCache();
}

}  // namespace

// Merges bodies[0], the base, with the later bodies as updates. dicts must run parallel to bodies:
// a non-null entry means that body codes its names as ids, and it is rewritten in place with
// inline names first, while a null entry leaves the body as it is.
ReadReason Collection::spliceMergeUnopened(std::string& dst, std::vector<std::string>& bodies,
                                           const std::vector<std::shared_ptr<const segDictHandle>>&
                                               dicts) const {
  dst.clear();
  if (bodies.empty()) return kReasonDeltaNoVersions;
  for (std::size_t i = 0; i < bodies.size(); i++) {
    if (!dicts[i]) continue;
    auto names = dicts[i]->buildNameCache();
    const wire::Resolver r = namesResolver(names.get());
    std::string out;
    if (!wire::AppendInlineFromInternedUnopened(out, bodies[i], &r)) {
      noteDecodeFailure(i == 0 ? "base" : "patch", ErrUnopenedMerge);
      return i == 0 ? kReasonDeltaBaseDecode : kReasonDeltaPatchDecode;
    }
    bodies[i] = std::move(out);
  }
  // The views point into bodies, so they are taken only after the loop above has finished
  // replacing those strings. A table without inline names skips the merge and ends in the failure
  // below, with dst empty.
  if (inline_) {
    std::vector<std::string_view> updates(bodies.begin() + 1, bodies.end());
    wire::MergeScratch scratch;
    if (wire::AppendAdMergedInline(dst, bodies[0], updates, scratch)) return kReasonNone;
  }
  dst.clear();
  noteDecodeFailure("splice", ErrUnopenedMerge);
  return kReasonDecode;
}

// Copies one stored version out of its segment. rRead and rDecompress let the caller name the
// failure after its own case, a plain version or a link of a delta chain; other reasons from the
// read pass through unchanged.
ReadReason Collection::keylessPartAt(const Segment& seg, std::uint32_t off, ReadReason rRead,
                                     ReadReason rDecompress, keylessPart& out) const {
  const std::string_view arena(seg.data(), seg.used());
  StoredBody b = segStoredOrReassembledWhy(seg, arena, off, verifyReads_);
  if (b.why == kReasonReassemble) return rRead;
  if (b.why != kReasonNone) return b.why;
  out.raw.clear();
  if (b.codec->Whole()) {
    out.raw.assign(b.body);
  } else {
    auto d = b.codec->Decompress(out.raw, b.body);
    if (!d) return rDecompress;
    // The codec may hand back bytes that lie outside out.raw; those are copied in, so the part
    // owns its record either way.
    if (d->data() != out.raw.data()) out.raw.assign(*d);
  }
  out.names = segNames(seg);
  return kReasonNone;
}

// Collects the versions that make up the key at snapshot snap, base first and then its deltas in
// chain order. The shared lock is held for the whole read, and the parts are copies, so composing
// can run after it is released.
ReadReason Collection::keylessParts(std::size_t idx, std::string_view key, std::uint64_t hash,
                                    std::uint64_t snap, std::vector<keylessPart>& parts) const {
  parts.clear();
  const Shard& s = *shards_[idx];
  std::shared_lock l(s.mu());
  auto loc = s.visibleLocLocked(hash, key, snap);
  if (!loc) return kReasonNotVisible;
  const Segment* seg = s.segForLoc(*loc);
  if (seg == nullptr) return kReasonSegmentGone;
  const bool delta =
      deltaRead_ && (LoadU32(seg->data() + loc->off + kOffFlags) & kFlagDelta) != 0;
  if (delta) {
    Shard::ChainVersions cv = s.chainVersionsLocked(key, hash, snap);
    if (cv.why != kReasonNone) return cv.why;
    // Versions before cv.base are skipped. With base 2 and five versions, parts receives versions
    // 2, 3 and 4, and parts[0] is the base.
    for (std::size_t i = cv.base; i < cv.vers.size(); i++) {
      keylessPart p;
      const Shard::DeltaVer& v = cv.vers[i];
      if (ReadReason why = keylessPartAt(*v.seg, v.off, kReasonDeltaReassemble,
                                         kReasonDeltaDecompress, p);
          why)
        return why;
      // The base must be a full record and each later version a delta. Merging a chain that breaks
      // this would give a wrong record, so it is refused.
      if (isDeltaRecord(p.raw) != (i != cv.base)) return kReasonDeltaFlagMismatch;
      parts.push_back(std::move(p));
    }
    return kReasonNone;
  }
  keylessPart p;
  if (ReadReason why = keylessPartAt(*seg, loc->off, kReasonReassemble, kReasonDecode, p); why)
    return why;
  // A delta record standing alone lacks the attributes of its base. This also stops a delta
  // version that reaches here because deltaRead_ is off.
  if (isDeltaRecord(p.raw)) return kReasonDeltaFlagMismatch;
  parts.push_back(std::move(p));
  return kReasonNone;
}

// Appends to dst the record made of parts, then patch, then the removals. Parts coded with name
// ids are rewritten in place, so the caller's vector no longer holds the stored bytes afterwards.
// A failure leaves dst at its former length.
ReadReason Collection::composeKeyless(std::string& dst, std::vector<keylessPart>& parts,
                                      const ast::Rovel* patch,
                                      const std::vector<std::string>& removed,
                                      std::int64_t* resealed) const {
  if (resealed != nullptr) *resealed = 0;
  if (parts.empty()) return kReasonDeltaNoVersions;
  std::set<std::string, std::less<>> overridden;
  if (patch != nullptr) {
    for (const auto& a : patch->Attributes) overridden.insert(foldName(a->Name));
  }
  for (const auto& n : removed) overridden.insert(foldName(n));

  wire::SubsetScratch scratch;
  // Runs from the newest part to the oldest, so that overridden already holds each name that the
  // patch, the removals or a later part settles. With a base of Owner and Cpus, a delta of Owner
  // and a patch of Cpus, the base is reached with both names overridden.
  for (std::size_t k = parts.size(); k-- > 0;) {
    keylessPart& p = parts[k];
    wire::Ad ad(p.raw);
    const wire::Ad::Split sp = ad.SplitBody();
    if (!sp.ok || (!sp.inlineKeys && !p.names)) return kReasonDecode;
    const wire::Resolver r =
        p.names ? namesResolver(p.names.get()) : wire::Resolver([](std::uint32_t) {
          return std::pair<std::string_view, bool>{std::string_view(), false};
        });
    std::vector<std::string> seen;
    bool nameless = false;
    const bool walked = ad.ForEachRaw([&](std::uint32_t id, std::string name, std::string_view) {
      if (!sp.inlineKeys) {
        auto [n, found] = r(id);
        if (!found) {
          // Returning false stops the walk; a record with even one unknown id is refused, since
          // its attribute could not be carried over by name.
          nameless = true;
          return false;
        }
        name.assign(n);
      }
      seen.push_back(foldName(name));
      return true;
    });
    if (!walked || nameless) return kReasonDecode;
    if (!sp.inlineKeys) {
      std::string out;
      // A sealed value that something newer replaces or removes is left out, which spares opening
      // and sealing it again for nothing. Plain values are kept, as the merge below settles them.
      auto keep = [&](std::string_view name, std::string_view node) {
        if (!wire::IsEncryptedNode(node)) return true;
        return overridden.find(foldName(name)) == overridden.end();
      };
      wire::ResealResult rr = wire::AppendAdInlineFromInternedResealedErr(
          out, p.raw, &r, keep, scratch, sealer_.get());
      // Sealing failures are told apart from decoding failures because encodePatchKeyless answers
      // them differently.
      if (!rr.err) return base::Is(rr.err.error(), wire::ErrSealFailed) ? kReasonSealFailed
                                                                        : kReasonDecode;
      if (resealed != nullptr) *resealed += rr.resealed;
      // ad reads p.raw and r reads p.names, so both are replaced only once the transcoder is done
      // with them.
      p.raw = std::move(out);
      p.names = nullptr;
    }
    // Added only after this part is rewritten. Any earlier, keep would take the part's own sealed
    // values for overridden and drop them.
    for (auto& n : seen) overridden.insert(std::move(n));
  }

  std::string patchEnc;
  if (patch != nullptr && !patch->Attributes.empty()) {
    if (!encodeDeltaBody(patchEnc, patch)) return kReasonSealFailed;
  }
  // Updates go oldest to newest with the patch last, so that the newest value of a name wins.
  std::vector<std::string_view> updates;
  for (std::size_t k = 1; k < parts.size(); k++) updates.push_back(parts[k].raw);
  if (!patchEnc.empty()) updates.push_back(patchEnc);
  std::vector<std::string_view> deletes(removed.begin(), removed.end());
  wire::MergeScratch ms;
  const std::size_t start = dst.size();
  if (!wire::AppendAdPatchedInline(dst, parts[0].raw, updates, deletes, ms)) {
    dst.resize(start);
    return kReasonDecode;
  }
  return kReasonNone;
}

// Builds the full new version of key in buf from what is stored at the transaction's snapshot. An
// empty PatchEnc means buf holds the record; otherwise the result carries a reason, and an error
// as well when sealing or the depth check failed.
Txn::PatchEnc Txn::encodePatchKeyless(std::string& buf, std::string_view key, std::uint64_t hash,
                                      const Buf& b) {
  const std::size_t i = c_->shardOf(key, hash);
  const std::uint64_t snap = snapOf(i);
  std::vector<keylessPart> parts;
  ReadReason why = c_->keylessParts(i, key, hash, snap, parts);
  buf.clear();
  if (why == kReasonNone) {
    why = c_->composeKeyless(buf, parts, b.patch.get(), b.removed, nullptr);
    if (why == kReasonNone) return PatchEnc{};
  }
  if (why == kReasonSealFailed) {
    if (DeltaTracker* t = c_->deltaTracker()) t->mustCompose(hash);
    return PatchEnc{false, false, "seal-failed", wire::ErrSealFailed};
  }
  // Only a key that does not exist at all may start from an empty record. One that exists but is
  // not visible at this snapshot falls through to the refusal below, since a fresh record would
  // lose its sealed values.
  if (why == kReasonNotVisible && !c_->keyExists(key, hash)) {
    auto rec = std::make_shared<ast::Rovel>();
    // The removals run after the patch is merged, so a name given in both ends up absent.
    if (b.patch) mergeDelta(rec.get(), b.patch.get());
    for (const auto& name : b.removed)
      std::erase_if(rec->Attributes, [&](const auto& x) { return wire::FoldEqualBytes(x->Name, name); });
    if (auto st = wire::CheckDepth(rec.get()); !st)
      return PatchEnc{false, false, "too-deep: " + st.error().message(), st.error()};
    buf.clear();
    if (auto st = c_->encodeAdInto(buf, rec.get()); !st) {
      if (DeltaTracker* t = c_->deltaTracker()) t->mustCompose(hash);
      return PatchEnc{false, false, "seal-failed", wire::ErrSealFailed};
    }
    return PatchEnc{};
  }
  countUnreadableBase(why);
  return PatchEnc{false, false, std::string(ReadReasonName(why)), std::nullopt};
}

}  // namespace rovel::collections
