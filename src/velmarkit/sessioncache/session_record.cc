/*
 * Converts cached security sessions to versioned bytes and back, and copies whole caches to and
 * from a SessionStore. On the way out, Snapshot picks the entries worth keeping and EntryToRecord
 * flattens each one, after which a store can use EncodeRecord for the bytes. On the way back,
 * DecodeRecord checks the bytes, and RecordToEntry parses the policy text again and builds the
 * entry that Restore puts into the cache. The bytes carry no field names, so encoder and decoder
 * must handle the fields in the same order.
 */
#include "velmarkit/sessioncache/session_record.h"

#include <cstring>
#include <limits>

#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "tolvan/security/session_cache.h"

namespace velmarkit::sessioncache {
namespace {

// DecodeRecord accepts only this number, so a change of layout needs a new one, or stored bytes
// would be read with the wrong meaning.
constexpr unsigned char kVersion = 1;

// Lowest byte first, by shifts and not by a memory copy, so the bytes do not depend on the
// machine: 0x01020304 is written as 04 03 02 01.
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>(v >> (8 * i)));
}
void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A cursor over bytes it does not own, so the input must outlive it. Each read cuts what it took
// off the front and returns false when too little is left.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool u32(uint32_t& v) {
    if (b_.size() < 4) return false;
    v = 0;
    // The cast to unsigned char must come first. Where char is signed, 0xff would otherwise widen
    // to 0xffffffff and set the bits of the other bytes too.
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(static_cast<unsigned char>(b_[i])) << (8 * i);
    b_.remove_prefix(4);
    return true;
  }
  bool u64(uint64_t& v) {
    if (b_.size() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(static_cast<unsigned char>(b_[i])) << (8 * i);
    b_.remove_prefix(8);
    return true;
  }
  // The length is checked against what is left before anything is copied.
  bool text(std::string& s) {
    // A length of zero is valid and gives an empty string. The test is against what remains after
    // the four length bytes.
    uint32_t n = 0;
    if (!u32(n) || n > b_.size()) return false;
    s.assign(b_.substr(0, n));
    b_.remove_prefix(n);
    return true;
  }
  bool byte(unsigned char& c) {
    if (b_.empty()) return false;
    c = static_cast<unsigned char>(b_[0]);
    b_.remove_prefix(1);
    return true;
  }
  bool done() const { return b_.empty(); }

 private:
  std::string_view b_;
};

}  // namespace

// Layout: version byte 1; ID, Addr, KeyData, KeyProtocol, PolicyText as u32
// little-endian length and bytes; Expiration as i64 seconds and u32
// nanoseconds since the Unix epoch (UTC); LeaseSecs i64; Tag, PeerVersion.
base::Result<std::string> EncodeRecord(const SessionRecord& r) {
  std::string out;
  out.push_back(static_cast<char>(kVersion));
  auto text = [&](const std::string& s) -> bool {
    // The length field has 32 bits, and a longer text would be written with a cut length that the
    // decoder could not detect as such.
    if (s.size() > std::numeric_limits<uint32_t>::max()) return false;
    putU32(out, static_cast<uint32_t>(s.size()));
    out.append(s);
    return true;
  };
  if (!text(r.ID) || !text(r.Addr) || !text(r.KeyData) || !text(r.KeyProtocol) || !text(r.PolicyText)) {
    return std::unexpected(base::Error::New("sessioncache: record field too long"));
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(r.Expiration.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  // Division truncates towards zero, so a time before the epoch leaves a negative remainder, which
  // the unsigned field cannot hold. For -1.5 s the division gives -1 and -500000000, and this step
  // turns them into -2 and 500000000.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  putU64(out, static_cast<uint64_t>(secs));
  putU32(out, static_cast<uint32_t>(nanos));
  putU64(out, static_cast<uint64_t>(r.LeaseSecs));
  if (!text(r.Tag) || !text(r.PeerVersion)) return std::unexpected(base::Error::New("sessioncache: record field too long"));
  return out;
}

base::Result<SessionRecord> DecodeRecord(std::string_view bytes) {
  Reader rd(bytes);
  SessionRecord r;
  unsigned char v = 0;
  // The version comes first because the meaning of the remaining bytes depends on it.
  if (!rd.byte(v) || v != kVersion) return std::unexpected(base::Error::New("sessioncache: unknown record version"));
  uint64_t secs = 0, lease = 0;
  uint32_t nanos = 0;
  // The chain stops at the first read that fails, so no later field is taken from the wrong place.
  bool ok = rd.text(r.ID) && rd.text(r.Addr) && rd.text(r.KeyData) && rd.text(r.KeyProtocol) &&
            rd.text(r.PolicyText) && rd.u64(secs) && rd.u32(nanos) && rd.u64(lease) && rd.text(r.Tag) &&
            rd.text(r.PeerVersion);
  if (!ok) return std::unexpected(base::Error::New("sessioncache: truncated record"));
  if (!rd.done()) return std::unexpected(base::Error::New("sessioncache: trailing bytes after record"));
  // The nanosecond clock spans about ±292 years; a time outside it cannot be held.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  auto s = static_cast<int64_t>(secs);
  // kMaxSecs is 9223372035, one whole second below the limit, so adding up to 999999999
  // nanoseconds cannot overflow. The bound on the nanoseconds also gives each time a single
  // encoding.
  if (nanos >= 1000000000 || s > kMaxSecs || s < -kMaxSecs) {
    return std::unexpected(base::Error::New("sessioncache: expiration out of range"));
  }
  r.Expiration = std::chrono::system_clock::time_point{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(s) +
                                                                      std::chrono::nanoseconds(nanos))};
  r.LeaseSecs = static_cast<int64_t>(lease);
  return r;
}

// A session without a key or without a policy leaves those texts empty, and RecordToEntry reads
// empty as absent.
SessionRecord EntryToRecord(const tolvan::security::SessionEntry& e) {
  SessionRecord r;
  r.ID = e.ID();
  r.Addr = e.Addr();
  r.Tag = e.Tag();
  r.Expiration = e.Expiration();
  r.PeerVersion = e.LastPeerVersion();
  r.LeaseSecs = e.Lease().count();
  if (e.KeyInfo()) {
    r.KeyData = e.KeyInfo()->Data;
    r.KeyProtocol = e.KeyInfo()->Protocol;
  }
  if (e.Policy()) r.PolicyText = e.Policy()->String();
  return r;
}

base::Result<std::shared_ptr<tolvan::security::SessionEntry>> RecordToEntry(const SessionRecord& r) {
  std::optional<tolvan::security::KeyInfo> ki;
  // The key data alone decides: a protocol name without data gives an entry without a key.
  if (!r.KeyData.empty()) ki = tolvan::security::KeyInfo{r.KeyData, r.KeyProtocol};
  std::shared_ptr<const rovel::Rovel> policy;
  if (!r.PolicyText.empty()) {
    auto tree = rovel::parser::ParseRovel(r.PolicyText);
    if (!tree) return std::unexpected(tree.error());
    policy = rovel::Rovel::FromAST(std::move(*tree));
  }
  // The record has no field for this last time, so the moment of restoring is passed. The lease
  // count is read back as seconds.
  auto e = tolvan::security::NewSessionEntry(r.ID, r.Addr, std::move(ki), std::move(policy), r.Expiration,
                                             std::chrono::seconds(r.LeaseSecs), r.Tag,
                                             std::chrono::system_clock::now());
  if (!r.PeerVersion.empty()) e->SetLastPeerVersion(r.PeerVersion);
  return e;
}

std::vector<SessionRecord> Snapshot(const tolvan::security::SessionCache& cache) {
  std::vector<SessionRecord> out;
  // The time is taken once, so every entry is judged against the same moment.
  auto now = std::chrono::system_clock::now();
  for (const auto& e : cache.Snapshot()) {
    if (e->IsInherited() || e->IsExpiredAt(now)) continue;
    out.push_back(EntryToRecord(*e));
  }
  return out;
}

// A store that cannot be loaded returns its error before the cache is touched. A single bad record
// is only reported and left out of the count, so the sessions after it are still restored.
base::Result<size_t> Restore(const base::ContextPtr& ctx, SessionStore& store, tolvan::security::SessionCache& cache,
                             const SkipFunc& onSkip) {
  VELMAR_ASSIGN_OR_RETURN(auto records, store.Load(ctx));
  size_t n = 0;
  for (const auto& r : records) {
    auto e = RecordToEntry(r);
    if (!e) {
      // Calling an empty std::function throws, so it is tested first.
      if (onSkip) onSkip(e.error(), r);
      continue;
    }
    cache.Store(std::move(*e));
    n++;
  }
  return n;
}

}  // namespace velmarkit::sessioncache
