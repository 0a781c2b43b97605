/*
 * Builds the heartbeat row and stores it. Each beat advances the sequence, collects the live
 * statuses, checks which source files are missing and notes when each kind was last caught up;
 * BuildAd then makes the row from plain values, without reading a clock or a file. Run repeats
 * this until its context ends. The sequence can resume from the stored row after a restart, but
 * the caught-up times live only in the Writer.
 */
#include "server/heartbeat.h"

#include <sys/stat.h>

#include <cerrno>
#include <stop_token>

#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/record.h"
#include "server/beat.h"
#include "velmarkit/logging/logger.h"

namespace server {
namespace {

constexpr std::string_view kJobQueueKind = "job_queue.log";

std::int64_t wholeSecondsUp(std::chrono::nanoseconds d) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  const std::int64_t n = d.count();
  // Rounds up: 1500 ms gives 1 + 1 = 2, and exactly 2 s stays 2.
  return n / kSecond + (n % kSecond > 0 ? 1 : 0);
}

// Only "does not exist" counts as missing: a file that cannot be examined for
// another reason may well be there.
bool fileMissing(const std::string& path) {
  struct stat sb {};
  // errno means something only after stat has failed, so the order of the two tests matters.
  return ::stat(path.c_str(), &sb) != 0 && errno == ENOENT;
}

}  // namespace

std::string cutUTF8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[n] is the first byte to be dropped, and it exists because text is longer than max. While
  // it is a continuation byte (10xxxxxx) the cut would split a character, so n steps back to that
  // character's first byte.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  return std::string(text.substr(0, n));
}

std::optional<std::int64_t> LagSeconds(TimePoint caughtUpAt, TimePoint now, const SyncStatus& status) {
  const TimePoint ref = status.CaughtUp && isSet(status.LastSync) ? status.LastSync : caughtUpAt;
  if (!isSet(ref)) return std::nullopt;
  return secondsSince(now, ref);
}

std::shared_ptr<rovel::Rovel> BuildAd(const std::string& mirroredName, const std::string& mirroredAddress,
                                      const std::string& version, const std::string& rovelVersion, std::int64_t seq,
                                      TimePoint now, std::chrono::nanoseconds interval,
                                      const std::vector<SyncStatus>& statuses, const std::vector<bool>& missing,
                                      const std::vector<TimePoint>& caughtUpTimes) {
  auto r = rovel::Rovel::New();
  if (!mirroredName.empty()) r->InsertAttrString("MirroredJobqdName", mirroredName);
  if (!mirroredAddress.empty()) r->InsertAttrString("MirroredJobqdAddress", mirroredAddress);
  if (!version.empty()) r->InsertAttrString("SpokeVersion", version);
  if (!rovelVersion.empty()) r->InsertAttrString("SpokeRovelVersion", rovelVersion);
  r->InsertAttr("HeartbeatSeq", seq);
  r->InsertAttr("HeartbeatTime", unixSeconds(now));
  r->InsertAttr("HeartbeatIntervalSeconds", wholeSecondsUp(interval));

  // SpokeLagSeconds is the largest lag of all published sources. One unknown lag withholds it,
  // since the maximum of the rest could understate it.
  bool lagKnown = true;
  std::int64_t maxLag = 0;
  for (std::size_t i = 0; i < statuses.size(); i++) {
    const SyncStatus& s = statuses[i];
    const std::string p(syncPrefix(s.Kind));
    if (p.empty()) continue;
    // A list shorter than statuses is allowed: absent entries read as not missing here and as
    // never caught up below.
    const bool isMissing = i < missing.size() && missing[i];
    if (isMissing && !isSet(s.LastSync)) {
      r->InsertAttrBool(p + "FilePresent", false);
      // A queue log that was never read leaves the spoke's lag unknown; a
      // history or epoch file appears only once there is history.
      if (s.Kind == kJobQueueKind) lagKnown = false;
      continue;
    }
    r->InsertAttrBool(p + "CaughtUp", s.CaughtUp);
    r->InsertAttr(p + "LagBytes", s.LagBytes);
    if (!s.LastError.empty()) r->InsertAttrString(p + "LastError", cutUTF8(s.LastError, kHeartbeatErrorMax));
    if (isSet(s.LastSync)) r->InsertAttr(p + "LastSyncTime", unixSeconds(s.LastSync));
    const TimePoint caughtUpAt = i < caughtUpTimes.size() ? caughtUpTimes[i] : TimePoint{};
    if (auto lag = LagSeconds(caughtUpAt, now, s)) {
      r->InsertAttr(p + "LagSeconds", *lag);
      maxLag = std::max(maxLag, *lag);
    } else {
      lagKnown = false;
    }
    if (p == "History" || p == "Epoch") r->InsertAttrBool(p + "GapDetected", s.Resyncs > 0);
  }
  if (!statuses.empty() && lagKnown) r->InsertAttr("SpokeLagSeconds", maxLag);
  return r;
}

std::chrono::nanoseconds Writer::interval() const {
  return Interval > std::chrono::nanoseconds::zero() ? Interval
                                                     : std::chrono::nanoseconds(kDefaultHeartbeatInterval);
}

base::Status Writer::WriteOnce() {
  if (!Table) return std::unexpected(base::Error::New("syncstatus: no table"));
  if (!started_) {
    // Read only on the first call. Without a row, or with a HeartbeatSeq that is not an integer,
    // seq_ stays 0 and the first beat is 1.
    if (auto row = Table->LookupRovel(kHeartbeatKey)) {
      if (auto stored = rovel::Rovel::FromAST(*row)->EvaluateAttrInt("HeartbeatSeq")) seq_ = *stored;
    }
    started_ = true;
  }
  // A stored sequence at the top of the range starts over rather than wrap.
  if (__builtin_add_overflow(seq_, 1, &seq_)) seq_ = 1;

  std::string name, address;
  if (Mirrored) std::tie(name, address) = Mirrored();
  const std::vector<SyncStatus> statuses = LiveStatuses(Sources);
  std::vector<bool> missing(statuses.size(), false);
  std::vector<TimePoint> caughtUpTimes(statuses.size());
  for (std::size_t i = 0; i < statuses.size(); i++) {
    const SyncStatus& s = statuses[i];
    missing[i] = !s.Source.empty() && fileMissing(s.Source);
    // A kind seen for the first time gets a zero time here, which LagSeconds takes as no
    // reference. Later beats only move the time forward.
    TimePoint& at = caughtUpAt_[s.Kind];
    if (s.CaughtUp && isSet(s.LastSync) && s.LastSync > at) at = s.LastSync;
    caughtUpTimes[i] = at;
  }
  const TimePoint now = Now ? Now() : std::chrono::system_clock::now();
  auto row = BuildAd(name, address, Version, RovelVersion, seq_, now, interval(), statuses, missing, caughtUpTimes);

  // seq_ has already advanced, so a failed commit leaves its number unused.
  auto tx = Table->Begin();
  tx->NewRovel(kHeartbeatKey, row->tree());
  return tx->CommitNondurable();
}

void Writer::Run(const base::ContextPtr& ctx) {
  std::shared_ptr<Ticker> ticker = NewTicker ? NewTicker(interval()) : nullptr;
  if (!ticker) ticker = std::make_shared<Ticker>(interval());
  std::stop_source stop;
  // Ends the wait for the next tick as soon as ctx ends. The callback refers to the local stop, so
  // it must be removed before Run returns.
  const auto cb = ctx->AddCallback([&stop] { stop.request_stop(); });
  // The body runs before the first wait, so one row is written even if ctx has already ended.
  do {
    if (auto st = WriteOnce(); !st && Logger) {
      Logger->Warn(velmarkit::logging::General, "syncstatus: writing heartbeat row failed", "err",
                   st.error().message());
    }
  } while (ticker->Wait(stop.get_token()));
  ctx->RemoveCallback(cb);
}

}  // namespace server
