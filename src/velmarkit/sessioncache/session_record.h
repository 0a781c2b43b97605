// Persisted security sessions: the plain record of one cached session, the
// interface of a store that keeps them, and the conversions between the
// process session cache and records (snapshot before a save, restore after
// a load).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvan::security {
class SessionCache;
class SessionEntry;
}  // namespace tolvan::security

namespace velmarkit::sessioncache {

struct SessionRecord {
  std::string ID;
  std::string Addr;
  std::string KeyData;  // a secret: never printed or logged
  std::string KeyProtocol;
  std::string PolicyText;  // bracketed record text; empty: no policy
  // The epoch means no expiration. Times are kept in UTC.
  std::chrono::system_clock::time_point Expiration{};
  int64_t LeaseSecs = 0;
  std::string Tag;
  std::string PeerVersion;

  bool operator==(const SessionRecord&) const = default;
};

// Records to bytes and back; equal records give equal bytes, and decoding
// gives back every field exactly. Decoding refuses anything else (trailing
// bytes, lengths past the end, an unknown version).
[[nodiscard]] base::Result<std::string> EncodeRecord(const SessionRecord& r);
[[nodiscard]] base::Result<SessionRecord> DecodeRecord(std::string_view bytes);

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  [[nodiscard]] virtual base::Result<std::vector<SessionRecord>> Load(const base::ContextPtr& ctx) = 0;
  // Makes the stored set equal to `records`.
  [[nodiscard]] virtual base::Status Save(const base::ContextPtr& ctx, const std::vector<SessionRecord>& records) = 0;
  virtual void Close() = 0;
};

[[nodiscard]] SessionRecord EntryToRecord(const tolvan::security::SessionEntry& e);
// A new entry (not inherited), or the parse error of the policy text.
[[nodiscard]] base::Result<std::shared_ptr<tolvan::security::SessionEntry>> RecordToEntry(const SessionRecord& r);
// Records of every entry neither inherited nor expired, in no fixed order.
[[nodiscard]] std::vector<SessionRecord> Snapshot(const tolvan::security::SessionCache& cache);

using SkipFunc = std::function<void(const base::Error&, const SessionRecord&)>;
// Loads the store's records into the cache; the number stored. onSkip (may be
// empty) hears of every record that cannot become an entry.
[[nodiscard]] base::Result<size_t> Restore(const base::ContextPtr& ctx, SessionStore& store,
                                           tolvan::security::SessionCache& cache, const SkipFunc& onSkip);

}  // namespace velmarkit::sessioncache
